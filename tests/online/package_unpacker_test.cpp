// Unpacking update packages made with the real archiver: what may be installed is unpacked byte
// for byte, and a package with a link, a special file, an absolute name or a ".." name is refused
// whole before anything of it reaches the staging folder's neighbours.
#include "package_fixture.h"

#include "online/package_unpacker.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::makePackage;
using test::PackageFiles;
using test::TempDir;

std::filesystem::path freshStaging(const TempDir& work)
{
    const std::filesystem::path staging = work / "staging";
    std::filesystem::create_directory(staging);
    return staging;
}

TEST(PackageUnpacker, UnpacksNamesWithBlanksAndQuotesByteForByte)
{
    TempDir work("valkyn-unpack");
    std::string binary(70000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 131 + 7);
    const PackageFiles files = {{"valkyn", "#!/bin/sh\n"},
                                {"na me \"q\" 'x' ;$(id).txt", "quoted"},
                                {"lib/data.bin", binary}};
    const auto package = makePackage(work, "plain.7z", files);
    const auto staging = freshStaging(work);
    std::string why;
    ASSERT_TRUE(unpackPackage(package, staging, why)) << why;
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(TempDir::readFile(staging / name), bytes) << name;
    EXPECT_TRUE(stagingTreeFault(staging).empty());
}

struct RefusedCase {
    const char* name;
    const char* reason; // a part of the reason given
};

class RefusedPackages : public ::testing::TestWithParam<RefusedCase> {};

// Builds the package of the case into the folder.
std::filesystem::path refusedPackage(const TempDir& work, const std::string& kind)
{
    const std::filesystem::path src = work / "src";
    std::filesystem::create_directories(src);
    work.writeFile("src/a.txt", "a");
    if (kind == "symlink") {
        std::filesystem::create_symlink("/etc/passwd", src / "link");
        const auto made = sys::runProcess(ArchiverPath, {"a", "-bd", "-snl", (work / "p.7z").string(), "a.txt", "link"},
                                          std::chrono::minutes(2), src.string());
        EXPECT_EQ(made.exitCode, 0);
        return work / "p.7z";
    }
    if (kind == "hardlink") {
        std::filesystem::create_hard_link(src / "a.txt", src / "b.txt");
        const auto made = sys::runProcess(ArchiverPath,
                                          {"a", "-bd", "-ttar", "-snh", (work / "p.tar").string(), "a.txt", "b.txt"},
                                          std::chrono::minutes(2), src.string());
        EXPECT_EQ(made.exitCode, 0);
        return work / "p.tar";
    }
    const auto package = makePackage(work, "p.7z", {{"a.txt", "a"}, {"b.txt", "b"}});
    if (kind == "absolute")
        test::renameInPackage(package, "b.txt", (work / "outside.txt").string());
    else if (kind == "dotdot")
        test::renameInPackage(package, "b.txt", "../../outside.txt");
    else if (kind == "dotdot-inside")
        test::renameInPackage(package, "b.txt", "lib/../../outside.txt");
    else if (kind == "backslash")
        test::renameInPackage(package, "b.txt", "lib\\..\\..\\outside.txt");
    return package;
}

TEST_P(RefusedPackages, AreRefusedWhole)
{
    TempDir work("valkyn-unpack");
    const auto package = refusedPackage(work, GetParam().name);
    const auto staging = freshStaging(work);
    std::string why;
    EXPECT_FALSE(unpackPackage(package, staging, why));
    EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
    // Refused by the listing: nothing was unpacked, inside or outside the staging folder.
    EXPECT_TRUE(std::filesystem::is_empty(staging));
    EXPECT_FALSE(std::filesystem::exists(work / "outside.txt"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedPackages,
                         ::testing::Values(RefusedCase{"symlink", "symbolic link"},
                                           RefusedCase{"hardlink", "hard link"},
                                           RefusedCase{"absolute", "absolute name"},
                                           RefusedCase{"dotdot", "\"..\""},
                                           RefusedCase{"dotdot-inside", "\"..\""},
                                           RefusedCase{"backslash", "\"..\""}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(PackageUnpacker, NotAnArchiveIsRefused)
{
    TempDir work("valkyn-unpack");
    const auto package = work.writeFile("p.7z", "this is no archive");
    std::string why;
    EXPECT_FALSE(unpackPackage(package, freshStaging(work), why));
    EXPECT_FALSE(why.empty());
}

TEST(PackageUnpacker, StagingTreeCheckFindsLinksAndSpecialFiles)
{
    TempDir work("valkyn-unpack");
    work.writeFile("tree/ok/a.txt", "a");
    EXPECT_EQ(stagingTreeFault(work / "tree"), "");
    std::filesystem::create_hard_link(work / "tree/ok/a.txt", work / "hard");
    EXPECT_NE(stagingTreeFault(work / "tree").find("hard link"), std::string::npos);
    std::filesystem::remove(work / "hard");
    std::filesystem::create_directory_symlink("/", work / "tree/ok/root");
    EXPECT_NE(stagingTreeFault(work / "tree").find("symbolic link"), std::string::npos);
    std::filesystem::remove(work / "tree/ok/root");
    ASSERT_EQ(::mkfifo((work / "tree/fifo").c_str(), 0644), 0);
    EXPECT_NE(stagingTreeFault(work / "tree").find("special file"), std::string::npos);
}

TEST(PackageUnpacker, ListingThatIsNotOneIsRefused)
{
    EXPECT_FALSE(parseArchiveListing("Attributes = A\n"));              // a value before any Path
    EXPECT_FALSE(parseArchiveListing("Path = a\nnext line of a name\n")); // a name with a line break
    const auto entries = parseArchiveListing("Path = a b\nAttributes = A -rw-r--r--\nSymbolic Link = \n\nPath = c\n");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].path, "a b");
    EXPECT_EQ(archiveEntryFault((*entries)[0]), "");
    EXPECT_NE(archiveEntryFault({"dev", "A crw-r--r--", "", ""}).find("special file"), std::string::npos);
    EXPECT_NE(archiveEntryFault({"C:\\x", "A", "", ""}).find("absolute"), std::string::npos);
    EXPECT_EQ(archiveEntryFault({"..x/y..", "A", "", ""}), "");
}

} // namespace
} // namespace valkyn
