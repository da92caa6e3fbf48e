/*
 * Tests that the online client fetches an offered update package and writes it under the offered
 * name only when it has the offered byte count and SHA-256 digest. The PackageDownload fixture
 * serves bytes from a local test server and fills the client's offer fields directly. Each test
 * calls serve() first, then offer(), then downloadPackage on a temporary folder. Lower-level tests
 * cover chunked writing, digest comparison and the name rule. A last test runs the real version
 * check before downloading.
 */
#include "online/online_service_client.h"
#include "online/package_file.h"
#include "online/service_endpoints.h"
#include "service_test_server.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace valkyn {
namespace {

using test::ServiceTestServer;
using test::TempFolder;

// Gives fixed, varied bytes, so a truncated or shifted write fails a byte comparison: index 0
// gives 7, index 1 gives 138, and index 2 gives 269 & 0xFF = 13.
std::string packageBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return bytes;
}

// A file that cannot be opened reads as an empty string, since the stream iterator meets end of
// input at once.
std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string upper(std::string text)
{
    // The cast keeps bytes above 0x7F out of the negative range that std::toupper does not accept.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class PackageDownload : public ::testing::Test {
protected:
    // Serves `served` at /pkg and offers a package of `size` bytes with the digest of `offered`.
    void serve(const std::string& served)
    {
        body = served;
        // The handler reads body through this when each request arrives, so it serves whatever
        // body holds at that time.
        server.onGet("/pkg", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/octet-stream");
        });
        server.start();
    }

    void offer(std::size_t size, const std::string& hashedBytes, const std::string& name = "Valkyn_V1.2.0.7z")
    {
        client.fileSize = static_cast<std::int32_t>(size);
        // Size and digest come from separate arguments, so the short-body, long-body and digest
        // tests can offer bytes that differ from those served.
        client.fileHash = sha256Hex(hashedBytes.data(), hashedBytes.size());
        client.abDwUrl = server.origin() + "/pkg";
        client.fileName = name;
    }

    ServiceTestServer server;
    TempFolder folder;
    OnlineServiceClient client;
    std::string body;
};

TEST_F(PackageDownload, WritesTheCheckedPackageUnderItsName)
{
    const std::string package = packageBytes(2500);
    serve(package);
    offer(package.size(), package);
    client.fileHash = upper(client.fileHash); // the service may state the digest in capitals
    // The trailing separator checks that a folder given with its slash still yields exactly one
    // file of the offered name.
    ASSERT_TRUE(client.downloadPackage(folder.path().string() + "/"));
    EXPECT_EQ(client.getDownloadedBytes(), 2500);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"Valkyn_V1.2.0.7z"});
    EXPECT_EQ(readAll(folder.path() / "Valkyn_V1.2.0.7z"), package);
}

TEST_F(PackageDownload, ReplacesAnOlderFileOfTheSameName)
{
    const std::string package = packageBytes(10);
    serve(package);
    offer(package.size(), package);
    // The older file is longer than the ten new bytes, so the whole-content comparison shows the
    // file is replaced, not overwritten with the old tail kept.
    std::ofstream(folder.path() / "Valkyn_V1.2.0.7z") << "an older, longer package file";
    ASSERT_TRUE(client.downloadPackage(folder.path().string()));
    EXPECT_EQ(readAll(folder.path() / "Valkyn_V1.2.0.7z"), package);
}

TEST_F(PackageDownload, BodyOneByteShortWritesNothing)
{
    const std::string package = packageBytes(2500);
    serve(package.substr(0, 2499));
    offer(2500, package);
    // A prior count of 77 shows that a failed download leaves the downloaded-byte counter as it
    // was.
    client.downloadedBytes = 77;
    EXPECT_FALSE(client.downloadPackage(folder.path().string()));
    EXPECT_EQ(client.getDownloadedBytes(), 77);
    EXPECT_TRUE(folder.entries().empty());
}

TEST_F(PackageDownload, BodyLongerThanOfferedIsAbandoned)
{
    const std::string package = packageBytes(2501);
    serve(package);
    // The digest matches the first 2500 served bytes, so only the one extra byte can cause the
    // refusal.
    offer(2500, package.substr(0, 2500));
    EXPECT_FALSE(client.downloadPackage(folder.path().string()));
    EXPECT_EQ(client.getDownloadedBytes(), 0);
    EXPECT_TRUE(folder.entries().empty());
}

TEST_F(PackageDownload, DigestMustMatch)
{
    const std::string package = packageBytes(300);
    serve(package);
    offer(package.size(), packageBytes(299) + "x"); // digest of other bytes
    EXPECT_FALSE(client.downloadPackage(folder.path().string()));
    client.fileHash.clear();
    EXPECT_FALSE(client.downloadPackage(folder.path().string()));
    // Sixty-four characters that are not hex digits must fail, though they have the length of a
    // SHA-256 hex string.
    client.fileHash = std::string(64, 'z');
    EXPECT_FALSE(client.downloadPackage(folder.path().string()));
    EXPECT_TRUE(folder.entries().empty());
}

TEST_F(PackageDownload, FailsWithoutOfferOrAnswer)
{
    // This route is registered before serve() starts the server, and it answers 404 with an empty
    // body.
    server.onGet("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("", "text/plain");
    });
    serve("");
    OnlineServiceClient fresh; // no version check: nothing offered
    EXPECT_FALSE(fresh.downloadPackage(folder.path().string()));

    // An offer of zero bytes is accepted when the body is empty and the answer succeeds, as the
    // empty-package test shows, so the failure here comes from the 404 alone.
    offer(0, "");
    client.abDwUrl = server.origin() + "/gone";
    EXPECT_FALSE(client.downloadPackage(folder.path().string()));
    EXPECT_TRUE(folder.entries().empty());
}

TEST_F(PackageDownload, EmptyPackageIsWrittenAsAnEmptyFile)
{
    serve("");
    // Zero bytes still have a digest, so this offer is valid and an empty file is written.
    offer(0, "");
    ASSERT_TRUE(client.downloadPackage(folder.path().string()));
    EXPECT_EQ(readAll(folder.path() / "Valkyn_V1.2.0.7z"), "");
}

TEST_F(PackageDownload, FileThatCannotBeWrittenFailsAndLeavesNothing)
{
    const std::string package = packageBytes(100);
    serve(package);
    offer(package.size(), package);
    EXPECT_FALSE(client.downloadPackage((folder.path() / "no such folder").string()));

    // A folder of the offered name blocks the write; the folder must survive unchanged.
    std::filesystem::create_directory(folder.path() / "Valkyn_V1.2.0.7z"); // a folder in the way
    EXPECT_FALSE(client.downloadPackage(folder.path().string()));
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"Valkyn_V1.2.0.7z"});
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "Valkyn_V1.2.0.7z"));
}

TEST_F(PackageDownload, NameThatIsNotPlainIsNeverFetched)
{
    const std::string package = packageBytes(10);
    serve(package);
    // The name is refused before any request is made, so the server records no hits.
    offer(package.size(), package, "../Valkyn.7z");
    EXPECT_FALSE(client.downloadPackage(folder.path().string()));
    EXPECT_TRUE(server.hits().empty());
}

TEST(PackageFile, WritesInPiecesOf1024Bytes)
{
    TempFolder folder;
    const std::string package = packageBytes(2500);
    std::vector<std::size_t> pieces;
    std::size_t total = 0;
    std::vector<std::size_t> totals;
    // 2500 bytes in pieces of 1024 arrive as 1024, 1024 and the remaining 452, so the running
    // totals are 1024, 2048 and 2500.
    ASSERT_TRUE(writePackageFile((folder.path() / "p.7z").string(), package.data(), package.size(), 1024,
                                 [&](std::size_t piece) {
                                     pieces.push_back(piece);
                                     totals.push_back(total += piece);
                                 }));
    EXPECT_EQ(pieces, (std::vector<std::size_t>{1024, 1024, 452}));
    EXPECT_EQ(totals, (std::vector<std::size_t>{1024, 2048, 2500}));
    EXPECT_EQ(readAll(folder.path() / "p.7z"), package);
}

TEST(PackageFile, Sha256IsLowerCaseHex)
{
    EXPECT_EQ(sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The expected digest is compared without regard to case. A prefix of the right digest does
    // not match.
    EXPECT_TRUE(packageHashMatches("abc", 3, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(packageHashMatches("abc", 3, "ba7816bf"));
    // An empty expected digest never matches, even for empty data.
    EXPECT_FALSE(packageHashMatches("", 0, ""));
}

TEST(PackageFile, NameRule)
{
    // 128 characters is the longest accepted name; the last refused case adds one more.
    const std::string longest(128, 'a');
    for (const std::string& name : {std::string("Valkyn_V1.2.0.7z"), std::string("Valkyn Setup-1.2.zip"),
                                    std::string("a"), std::string("x.."), longest}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(isPlainPackageName(name));
    }
    for (const std::string& name :
         {std::string(),         std::string("."),       std::string(".."),          std::string(".hidden.7z"),
          std::string("a/b.7z"), std::string("/abs.7z"), std::string("a\\b.7z"),     std::string("C:x.7z"),
          std::string("a\"b"),   std::string("100%.7z"), std::string("a&b"),         std::string("a|b"),
          std::string("a<b"),    std::string("a>b"),     std::string("a^b"),         std::string("a\nb"),
          std::string("a\rb"),   std::string("a\tb"),    std::string("a\0b", 3),     std::string("a;b"),
          std::string("$(x)"),   std::string("a`b"),     std::string("\xc3\xbc.7z"), longest + "a"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(isPlainPackageName(name));
    }
}

TEST(PackageDownloadEndToEnd, VersionCheckThenDownload)
{
    const std::string package = packageBytes(4096);
    ServiceTestServer server;
    server.onGet("/files/pkg", [&package](const httplib::Request&, httplib::Response& res) {
        res.set_content(package, "application/octet-stream");
    });
    // The answer carries the package's size, digest, URL and name. The client keeps these, so
    // downloadPackage needs no offer() call.
    server.onPost("/prod-api/openapi/sw/checkSwVersion", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data":{"updatePackage":{"swCode":1,"fileSize":4096,"fileHash":")" +
                            sha256Hex(package.data(), package.size()) + R"(","softId":"1","abDwUrl":")" +
                            server.origin() + R"(/files/pkg","fileName":"Valkyn_V1.3.0.7z","feature":"",)" +
                            R"("version":"V1.3.0"}}})",
                        "application/json");
    });
    server.start();
    // Both service base URLs point at the test server, so checkSwVersion's POST reaches the
    // handler above.
    setServiceBaseUrls(server.base(), server.base());

    TempFolder folder;
    OnlineServiceClient client;
    ASSERT_EQ(client.checkSwVersion("u", "1", "1", "Valkyn", AppVersion, ServiceOsType, "zh"), "V1.3.0");
    ASSERT_TRUE(client.downloadPackage(folder.path().string()));
    EXPECT_EQ(readAll(folder.path() / "Valkyn_V1.3.0.7z"), package);
}

} // namespace
} // namespace valkyn
