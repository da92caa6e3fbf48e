// Unpacking update packages made with the real archiver: what may be installed is unpacked byte
// for byte, and a package with a link, a special file, an absolute name or a ".." name is refused
// whole before anything of it reaches the staging folder's neighbours.
#include "package_fixture.h"

#include "online/package_unpacker.h"
#include "online/update_installer.h"
#include "platform/sys/disk_space.h"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::makePackage;
using test::PackageFiles;
using test::TempDir;

ArchiveEntry entryOf(std::string path, std::string attributes, std::optional<std::uint64_t> size = std::nullopt)
{
    ArchiveEntry entry;
    entry.path = std::move(path);
    entry.attributes = std::move(attributes);
    entry.size = size;
    return entry;
}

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
    const PackageFiles files = {
        {"valkyn", "#!/bin/sh\n"}, {"na me \"q\" 'x' ;$(id).txt", "quoted"}, {"lib/data.bin", binary}};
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
    const char* reason;    // a part of the reason given
    bool refusedByListing; // before anything was unpacked
};

class RefusedPackages : public ::testing::TestWithParam<RefusedCase> {};

// Tar packages, whose listing gives an entry's type as a "Mode" line, with entries that a check
// of the attributes alone let through, and names that the listing shows otherwise than the
// archiver writes them.
std::filesystem::path craftedTar(const TempDir& work, const std::string& kind)
{
    const std::filesystem::path src = work / "src";
    work.writeFile("src/a.txt", "a");
    std::vector<std::string> names = {"a.txt"};
    if (kind == "fifo") {
        EXPECT_EQ(::mkfifo((src / "fifo").c_str(), 0644), 0);
        names.push_back("fifo");
    } else if (kind == "device") {
        names.insert(names.end(), {"-C", "/dev", "null"}); // the character device itself
    } else if (kind == "newline") {
        work.writeFile("src/a\nb.txt", "two lines");
        names.push_back("a\nb.txt");
    } else if (kind == "del") {
        work.writeFile("src/del\x7f.txt", "rubout");
        names.push_back("del\x7f.txt");
    } else if (kind == "c1") {
        work.writeFile("src/c1\xc2\x85.txt", "next line"); // U+0085, a line break to some terminals
        names.push_back("c1\xc2\x85.txt");
    } else if (kind == "huge") {
        // 3 GiB of nothing: a few kilobytes as a sparse tar.
        const std::filesystem::path big = src / "big.bin";
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, std::int64_t(3) << 30), 0);
        ::close(fd);
        names.push_back("big.bin");
    }
    return test::makeTar(work, "p.tar", names);
}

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
        const auto made =
            sys::runProcess(ArchiverPath, {"a", "-bd", "-ttar", "-snh", (work / "p.tar").string(), "a.txt", "b.txt"},
                            std::chrono::minutes(2), src.string());
        EXPECT_EQ(made.exitCode, 0);
        return work / "p.tar";
    }
    if (kind == "fifo" || kind == "device" || kind == "newline" || kind == "del" || kind == "c1" ||
        kind == "huge")
        return craftedTar(work, kind);
    const auto package = makePackage(work, "p.7z", {{"a.txt", "a"}, {"b.txt", "b"}});
    if (kind == "trailing")
        work.writeFile("p.7z", TempDir::readFile(package) + "more bytes after the archive's end");
    else if (kind == "absolute")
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
    if (GetParam().refusedByListing) {
        EXPECT_TRUE(std::filesystem::is_empty(staging));
    }
    EXPECT_FALSE(std::filesystem::exists(work / "outside.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedPackages,
    ::testing::Values(RefusedCase{"symlink", "symbolic link", true}, RefusedCase{"hardlink", "hard link", true},
                      RefusedCase{"absolute", "absolute name", true}, RefusedCase{"dotdot", "\"..\"", true},
                      RefusedCase{"dotdot-inside", "\"..\"", true}, RefusedCase{"backslash", "\"..\"", true},
                      RefusedCase{"fifo", "special file: fifo", true},
                      RefusedCase{"device", "special file: null", true},
                      RefusedCase{"newline", "control character in a name", false},
                      RefusedCase{"del", "control character in a name", true},
                      RefusedCase{"c1", "control character in a name: c1\\u0085.txt", true},
                      RefusedCase{"huge", "more than 2147483648 bytes", true},
                      RefusedCase{"trailing", "reports a fault in the package: WARNINGS: There are data after", true}),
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
    // Each fault names the entry inside the tree, as the listing would.
    std::filesystem::create_hard_link(work / "tree/ok/a.txt", work / "hard");
    EXPECT_EQ(stagingTreeFault(work / "tree"), "a hard link: ok/a.txt");
    std::filesystem::remove(work / "hard");
    std::filesystem::create_directory_symlink("/", work / "tree/ok/root");
    EXPECT_EQ(stagingTreeFault(work / "tree"), "a symbolic link: ok/root");
    std::filesystem::remove(work / "tree/ok/root");
    ASSERT_EQ(::mkfifo((work / "tree/fifo").c_str(), 0644), 0);
    EXPECT_EQ(stagingTreeFault(work / "tree"), "a special file: fifo");
}

TEST(PackageUnpacker, ListingThatIsNotOneIsRefused)
{
    EXPECT_FALSE(parseArchiveListing("Attributes = A\n"));                // a value before any Path
    EXPECT_FALSE(parseArchiveListing("Path = a\nnext line of a name\n")); // a name with a line break
    const auto entries = parseArchiveListing("Path = a b\nAttributes = A -rw-r--r--\nSymbolic Link = \n\nPath = c\n");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].path, "a b");
    EXPECT_EQ(archiveEntryFault((*entries)[0]), "");
    EXPECT_NE(archiveEntryFault(entryOf("dev", "A crw-r--r--")).find("special file"), std::string::npos);
    EXPECT_NE(archiveEntryFault(entryOf("C:\\x", "A")).find("absolute"), std::string::npos);
    EXPECT_EQ(archiveEntryFault(entryOf("..x/y..", "A")), "");
}

TEST(PackageUnpacker, APlainTarPackageIsUnpacked)
{
    TempDir work("valkyn-unpack");
    work.writeFile("src/bin/valkyn", "#!/bin/sh\n");
    work.writeFile("src/share/notes.txt", "notes");
    const auto package = test::makeTar(work, "p.tar", {"bin", "share/notes.txt"});
    const auto staging = freshStaging(work);
    std::string why;
    ASSERT_TRUE(unpackPackage(package, staging, why)) << why;
    EXPECT_EQ(TempDir::readFile(staging / "share/notes.txt"), "notes");
    EXPECT_EQ(TempDir::readFile(staging / "bin/valkyn"), "#!/bin/sh\n");
}

// Reports a fixed amount of free space.
class FixedFreeSpace : public sys::DiskSpace {
public:
    explicit FixedFreeSpace(std::uint64_t bytes) : bytes_(bytes) { sys::setDiskSpace(this); }
    ~FixedFreeSpace() override { sys::setDiskSpace(nullptr); }
    std::optional<std::uint64_t> freeBytes(const std::string&) const override { return bytes_; }

private:
    std::uint64_t bytes_;
};

TEST(PackageUnpacker, APackageLargerThanTheFreeSpaceIsRefusedBeforeUnpacking)
{
    TempDir work("valkyn-unpack");
    const auto package =
        makePackage(work, "p.7z", {{"a.bin", std::string(5000, 'a')}, {"b.bin", std::string(5000, 'b')}});
    const auto staging = freshStaging(work);
    std::string why;
    {
        const FixedFreeSpace nearlyFull(9999);
        EXPECT_FALSE(unpackPackage(package, staging, why));
        EXPECT_NE(why.find("needs 10000 bytes, but only 9999 are free"), std::string::npos) << why;
        EXPECT_TRUE(std::filesystem::is_empty(staging));
    }
    const FixedFreeSpace enough(10000);
    EXPECT_TRUE(unpackPackage(package, staging, why)) << why;
}

TEST(PackageUnpacker, AFailedUnpackingSaysWhy)
{
    TempDir work("valkyn-unpack");
    std::string noise(40000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    const auto package = makePackage(work, "p.7z", {{"r.bin", noise}}, {"-mx0"});
    // A damaged byte in the stored data: the listing reads, the unpacking fails its check.
    std::string bytes = TempDir::readFile(package);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
    work.writeFile("p.7z", bytes);
    std::string why;
    EXPECT_FALSE(unpackPackage(package, freshStaging(work), why));
    EXPECT_NE(why.find("cannot be unpacked: ERROR: CRC Failed"), std::string::npos) << why;
}

// What the listing states of an entry: only a regular file or a folder passes.
struct ListingCase {
    const char* lines; // the entry's lines after its "Path"
    const char* fault; // a part of the fault, empty: passes
    const char* path = "x";
    std::optional<EntryType> type = std::nullopt; // what the entry is taken for, where it tells
};

class ListedTypes : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListedTypes, OnlyFilesAndFoldersPass)
{
    const auto entries = parseArchiveListing("Path = " + std::string(GetParam().path) + "\n" + GetParam().lines);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    const std::string fault = archiveEntryFault(entries->front());
    if (*GetParam().fault == '\0') {
        EXPECT_EQ(fault, "");
    } else {
        EXPECT_NE(fault.find(GetParam().fault), std::string::npos) << GetParam().lines << " -> " << fault;
    }
    if (GetParam().type) {
        EXPECT_EQ(archiveEntryType(entries->front()), *GetParam().type) << GetParam().path << ": " << GetParam().lines;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ListedTypes,
    ::testing::Values(
        ListingCase{"Attributes = A -rw-r--r--\n", ""}, ListingCase{"Attributes = D drwxr-xr-x\n", ""},
        ListingCase{"Attributes =  -rw-r--r--\nFolder = -\n", ""}, // zip made on Unix
        ListingCase{"Attributes = A\n", ""},                       // zip made on Windows
        ListingCase{"Attributes = RHD\nFolder = +\n", ""}, ListingCase{"Folder = -\nMode = -rw-r--r--\n", ""},
        ListingCase{"Folder = +\nMode = drwxr-xr-x\n", ""},
        ListingCase{"Folder = -\nMode = prw-r--r--\n", "special file"},
        ListingCase{"Folder = -\nMode = crw-rw-rw-\n", "special file"},
        ListingCase{"Folder = -\nMode = brw-rw----\n", "special file"},
        ListingCase{"Folder = -\nMode = srwxr-xr-x\n", "special file"},
        ListingCase{"Mode = lrwxrwxrwx\n", "symbolic link"},
        ListingCase{"Attributes = A lrwxrwxrwx\n", "symbolic link"}, ListingCase{"Mode = ?rw-r--r--\n", "unknown type"},
        ListingCase{"Mode = 0100644\n", "unknown type"},
        ListingCase{"Attributes = AL\n", "unknown type"},           // a reparse point
        ListingCase{"Attributes = Ad\n", "unknown type"},           // a device
        ListingCase{"Attributes = A drwxr-xr-x\n", "unknown type"}, // file and folder
        ListingCase{"Folder = +\nMode = -rw-r--r--\n", "unknown type"},
        ListingCase{"Size = 3\nFolder = -\n", "does not state"}, ListingCase{"Size = 3\n", "does not state"}));

TEST(PackageUnpacker, ControlCharactersInNamesIncludeDelete)
{
    // U+0085 (a line break to some terminals) and U+009B (an escape sequence's start) are C1 controls.
    for (const char* name : {"a\x7f", "a\tb", "\x1b[31m", "a\rb", "a\xc2\x85" "b", "\xc2\x9b" "31m", "a\xc2\x80"})
        EXPECT_NE(archiveEntryFault(entryOf(name, "A")).find("control character"), std::string::npos) << name;
    // No control character: U+00E9, U+6587, U+00A0 (after the C1 range), U+00C5 (whose second byte
    // is that of U+0085).
    for (const char* name : {"caf\xc3\xa9 \xe6\x96\x87.txt", "a\xc2\xa0" "b", "\xc3\x85ngstr\xc3\xb6m"})
        EXPECT_EQ(archiveEntryFault(entryOf(name, "A")), "") << name;
}

// The staged tree against the listing: exactly the listed names (and the folders above them),
// each of its listed type and size.
struct TreeCase {
    const char* name;
    const char* listing;
    const char* fault; // a part of the fault, empty: matches
};

class StagedTrees : public ::testing::TestWithParam<TreeCase> {};

TEST_P(StagedTrees, MustHoldExactlyTheListedEntries)
{
    TempDir work("valkyn-unpack");
    work.writeFile("tree/lib/a.bin", "abc");
    work.writeFile("tree/b.txt", "");
    const auto entries = parseArchiveListing(GetParam().listing);
    ASSERT_TRUE(entries);
    const std::string fault = stagingTreeFault(work / "tree", *entries);
    if (*GetParam().fault == '\0') {
        EXPECT_EQ(fault, "");
    } else {
        EXPECT_NE(fault.find(GetParam().fault), std::string::npos) << fault;
    }
}

#define FILE_A "Path = lib/a.bin\nSize = 3\nAttributes = A\n\n"
#define FILE_B "Path = b.txt\nSize = 0\nAttributes = A\n\n"
INSTANTIATE_TEST_SUITE_P(
    Listings, StagedTrees,
    ::testing::Values(
        TreeCase{"listed", FILE_A FILE_B, ""},
        TreeCase{"folderListed", "Path = lib\nAttributes = D\n\n" FILE_A FILE_B, ""},
        TreeCase{"dotPrefixed", "Path = .\nAttributes = D\n\nPath = ./lib/a.bin\nSize = 3\nAttributes = A\n\n" FILE_B,
                 ""},
        TreeCase{"oneMore", FILE_A, "does not name: "},
        TreeCase{"otherName", FILE_A "Path = b_txt\nSize = 0\nAttributes = A\n\n", "does not name"},
        TreeCase{"missing", FILE_A FILE_B "Path = c.txt\nSize = 1\nAttributes = A\n", "did not arrive: c.txt"},
        TreeCase{"otherType", FILE_A "Path = b.txt\nAttributes = D\n", "another type"},
        TreeCase{"folderAsFile", "Path = lib\nSize = 0\nAttributes = A\n\n" FILE_A FILE_B, "another type"},
        TreeCase{"otherSize", "Path = lib/a.bin\nSize = 4\nAttributes = A\n\n" FILE_B, "another size"},
        TreeCase{"twice", FILE_A FILE_B FILE_B, "listed twice"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef FILE_A
#undef FILE_B

TEST(PackageUnpacker, TheSizeBoundCountsEveryEntryAndNeedsAllSizes)
{
    const ArchiveEntry half = entryOf("a", "A", MaxUnpackedBytes / 2);
    const ArchiveEntry rest = entryOf("b", "A", MaxUnpackedBytes / 2);
    const ArchiveEntry oneMore = entryOf("c", "A", 1);
    const ArchiveEntry huge = entryOf("d", "A", ~std::uint64_t(0));
    const ArchiveEntry unsized = entryOf("e", "A");
    const ArchiveEntry folder = entryOf("f", "D");
    const FixedFreeSpace plenty(~std::uint64_t(0));
    EXPECT_EQ(unpackedSizeFault({half, rest, folder}, "/"), "");
    EXPECT_NE(unpackedSizeFault({half, rest, oneMore}, "/").find("more than"), std::string::npos);
    EXPECT_NE(unpackedSizeFault({oneMore, huge}, "/").find("more than"), std::string::npos);
    EXPECT_NE(unpackedSizeFault({unsized}, "/").find("size is not listed"), std::string::npos);
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

// Packages whose listing is longer than a collected output keeps (a 5.7 MB listing of 20,000
// entries), with the fault in the last entry: it is found before anything is unpacked.
struct LastEntryCase {
    const char* name;
    const char* reason;
};

class FaultAtTheEndOfALongListing : public ::testing::TestWithParam<LastEntryCase> {};

TEST_P(FaultAtTheEndOfALongListing, IsFoundBeforeUnpacking)
{
    TempDir work(test::inMemoryPrefix("valkyn-unpack"));
    work.writeFile("src/valkyn", "#!/bin/sh\n");
    test::writeManyFiles(work, "many", 20000);
    const std::filesystem::path last = work / "src" / "zz-last";
    if (std::string(GetParam().name) == "fifo") {
        ASSERT_EQ(::mkfifo(last.c_str(), 0644), 0);
    } else {
        // 3 GiB of nothing, a few kilobytes as a sparse tar.
        const int fd = ::open(last.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, std::int64_t(3) << 30), 0);
        ::close(fd);
    }
    const auto package = test::makeTar(work, "p.tar", {"valkyn", "many", "zz-last"});
    const auto staging = freshStaging(work);
    std::string why;
    EXPECT_FALSE(unpackPackage(package, staging, why));
    EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
    EXPECT_TRUE(std::filesystem::is_empty(staging));
}

INSTANTIATE_TEST_SUITE_P(LastEntries, FaultAtTheEndOfALongListing,
                         ::testing::Values(LastEntryCase{"fifo", "the package holds a special file: zz-last"},
                                           LastEntryCase{"sparse", "too large: more than 2147483648 bytes"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only what an update package is made as is unpacked, by the type the listing states: whatever
// else the archiver opens (a file-system image, a compressed single file, a disk image of
// Windows) is refused whole, though it holds nothing but the program.
struct TypeCase {
    const char* name;   // the archiver's "-t" type, or "ext4" for a file-system image
    const char* listed; // what the listing's "Type" line says
    bool accepted;
};

class PackageTypesTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(PackageTypesTest, OnlyArchivesOfAnUpdatePackagesTypeAreUnpacked)
{
    TempDir work("valkyn-unpack");
    const std::string name = GetParam().name;
    std::filesystem::path package;
    if (name == "ext4") {
        if (::access("/usr/sbin/mkfs.ext4", X_OK) != 0)
            GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is not installed";
        work.writeFile("src/valkyn", "#!/bin/sh\n");
        package = work / "p.img";
        const auto made =
            sys::runProcess("/usr/sbin/mkfs.ext4", {"-q", "-F", "-d", (work / "src").string(), package.string(), "2M"},
                            std::chrono::minutes(2));
        ASSERT_EQ(made.exitCode, 0);
    } else {
        package = makePackage(work, "p." + name, {{"valkyn", "#!/bin/sh\n"}}, {"-t" + name});
    }
    const auto staging = freshStaging(work);
    std::string why;
    const bool unpacked = unpackPackage(package, staging, why);
    EXPECT_EQ(unpacked, GetParam().accepted) << why;
    if (GetParam().accepted) {
        EXPECT_EQ(TempDir::readFile(staging / "valkyn"), "#!/bin/sh\n");
    } else {
        EXPECT_EQ(why, std::string("the package is of type ") + GetParam().listed +
                           ", which no update package is made as (7z, zip or tar)");
        EXPECT_TRUE(std::filesystem::is_empty(staging));
    }
}

INSTANTIATE_TEST_SUITE_P(Types, PackageTypesTest,
                         ::testing::Values(TypeCase{"7z", "7z", true}, TypeCase{"zip", "zip", true},
                                           TypeCase{"tar", "tar", true}, TypeCase{"ext4", "Ext", false},
                                           TypeCase{"wim", "wim", false}, TypeCase{"gzip", "gzip", false},
                                           TypeCase{"xz", "xz", false}, TypeCase{"bzip2", "bzip2", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The listing is read in whatever pieces the pipe gives: split anywhere, it reads the same.
TEST(ListingCheck, ReadsTheSameInPiecesOfAnySize)
{
    TempDir work("valkyn-unpack");
    const std::string listing = "\n7-Zip (z) : Copyright\n\nScanning the drive for archives:\n1 file\n\n"
                                "Listing archive: p.7z\n\n--\nPath = p.7z\nType = 7z\nPhysical Size = 9\n\n"
                                "----------\nPath = lib\nSize = 0\nAttributes = D drwxr-xr-x\n\n"
                                "Path = lib/a b.txt\nSize = 12\nAttributes = A -rw-r--r--\n\n"
                                "Path = valkyn\nSize = 30\nAttributes = A -rwxr-xr-x\n";
    for (const std::size_t pieceSize : {std::size_t(1), std::size_t(7), listing.size()}) {
        ListingCheck check(work.path());
        for (std::size_t at = 0; at < listing.size(); at += pieceSize)
            ASSERT_TRUE(check.read(std::string_view(listing).substr(at, pieceSize))) << check.fault();
        ASSERT_TRUE(check.finish()) << check.fault();
        ASSERT_TRUE(check.packageType());
        EXPECT_EQ(check.packageType()->archiverSwitch, "-t7z");
        ASSERT_EQ(check.entries().size(), 3u) << pieceSize;
        EXPECT_EQ(check.entries()[1].path, "lib/a b.txt");
        EXPECT_EQ(check.entries()[2].size, 30u);
    }
    // A listing that ends before its entries, or holds nothing, is refused.
    ListingCheck cut(work.path());
    EXPECT_TRUE(cut.read(listing.substr(0, listing.find("----------"))));
    EXPECT_FALSE(cut.finish());
    EXPECT_EQ(cut.fault(), "the package's listing cannot be read");
    ListingCheck empty(work.path());
    EXPECT_TRUE(empty.read(listing.substr(0, listing.find("Path = lib"))));
    EXPECT_FALSE(empty.finish());
    EXPECT_EQ(empty.fault(), "the package is empty");
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

// The archiver's listing of a package of this type, up to its entries.
std::string listingHead(const std::string& type = "7z")
{
    return "\n7-Zip (z) : Copyright\n\nListing archive: p\n\n--\nPath = p\nType = " + type + "\n\n----------\n";
}

// Feeds the listing in pieces of this size (0: whole) and ends it; the fault, empty when accepted.
std::string checkInPieces(const std::filesystem::path& staging, std::string_view listing, std::size_t pieceSize)
{
    ListingCheck check(staging);
    if (pieceSize == 0)
        pieceSize = listing.size();
    for (std::size_t at = 0; at < listing.size(); at += pieceSize) {
        if (!check.read(listing.substr(at, pieceSize)))
            return check.fault();
    }
    check.finish();
    return check.fault();
}

// A line's bound holds however the pipe cuts the listing: a line over it is refused read whole as
// read in pieces, and a line at the bound passes both ways.
TEST(ListingCheck, GivesOneVerdictOnALongLineWhateverThePieces)
{
    TempDir work("valkyn-unpack");
    const std::string tooLong = "a line of more than 65536 bytes";
    struct Case {
        std::size_t lineBytes; // the whole "Path = …" line, without its line break
        bool accepted;
    };
    const Case cases[] = {{65536, true}, {65537, false}, {70000, false}};
    for (const Case& c : cases) {
        const std::string listing =
            listingHead() + "Path = " + std::string(c.lineBytes - 7, 'n') + "\nSize = 1\nAttributes = A\n";
        for (const std::size_t pieceSize : {std::size_t(0), std::size_t(1000), std::size_t(65536), std::size_t(4096 * 3)}) {
            SCOPED_TRACE(std::to_string(c.lineBytes) + " bytes in pieces of " + std::to_string(pieceSize));
            const std::string fault = checkInPieces(work.path(), listing, pieceSize);
            if (c.accepted)
                EXPECT_EQ(fault, "");
            else
                EXPECT_NE(fault.find(tooLong), std::string::npos) << fault;
        }
    }
}

TEST(ListingCheck, HoldsAtMostTheBoundOfEntries)
{
    TempDir work("valkyn-unpack");
    std::string listing = listingHead();
    std::vector<std::size_t> ends; // where the listing of each count of entries ends
    for (std::size_t i = 0; i <= MaxPackageEntries; ++i) {
        listing += "Path = f" + std::to_string(i) + "\nSize = 0\nAttributes = A\n\n";
        ends.push_back(listing.size());
    }
    EXPECT_EQ(checkInPieces(work.path(), std::string_view(listing).substr(0, ends[MaxPackageEntries - 1]), 0), "");
    EXPECT_EQ(checkInPieces(work.path(), listing, 0), "the package holds more than 250000 entries");
}

// The properties' part must state one type of an update package: a second "Type" line, which
// could make a disk image pass as an archive, is refused.
TEST(ListingCheck, ThePackagesTypeIsStatedOnce)
{
    TempDir work("valkyn-unpack");
    struct Case {
        const char* properties;
        const char* fault; // empty: accepted
    };
    const Case cases[] = {
        {"Type = zip\n", ""},
        {"Type = Ext\nType = 7z\n", "the package's listing states more than one type"},
        {"Type = 7z\nType = zip\n", "the package's listing states more than one type"},
        {"Physical Size = 9\n", "the package's listing does not state its type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.properties);
        const std::string listing =
            std::string("--\nPath = p\n") + c.properties + "\n----------\nPath = a\nSize = 1\nAttributes = A\n";
        EXPECT_EQ(checkInPieces(work.path(), listing, 0), c.fault);
    }
}

// The archiver states each property of an entry once: a second statement, which would replace
// what the first said (a FIFO restated as a file, a link as none), refuses the package.
TEST(ListingCheck, APropertyStatedTwiceInOneEntryIsRefused)
{
    TempDir work("valkyn-unpack");
    struct Case {
        const char* lines; // the entry's lines after "Path = x"
        const char* property;
    };
    const Case cases[] = {
        {"Size = 1\nMode = prw-r--r--\nMode = -rw-r--r--\n", "Mode"},
        {"Size = 1\nAttributes = A\nSymbolic Link = /etc/passwd\nSymbolic Link =\n", "Symbolic Link"},
        {"Size = 1\nAttributes = A\nHard Link = a.txt\nHard Link = \n", "Hard Link"},
        {"Size = 1\nAttributes = A lrwxrwxrwx\nAttributes = A -rw-r--r--\n", "Attributes"},
        {"Size = 1\nFolder = +\nFolder = -\nAttributes = A\n", "Folder"},
        {"Size = 99999999999\nSize = 1\nAttributes = A\n", "Size"},
        {"Size = 1\nAttributes = A\nModified = 2024-01-01\nModified = 2025-01-01\n", "Modified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        const std::string entry = std::string("Path = x\n") + c.lines;
        const std::string listing = listingHead() + "Path = a\nSize = 1\nAttributes = A\n\n" + entry;
        for (const std::size_t pieceSize : {std::size_t(0), std::size_t(5)}) {
            EXPECT_EQ(checkInPieces(work.path(), listing, pieceSize),
                      "the package's listing states \"" + std::string(c.property) + "\" twice for one entry: x");
        }
        EXPECT_FALSE(parseArchiveListing(entry));
    }
    // Each property once in each entry is what every listing holds.
    const std::string sound = "Path = a\nSize = 1\nAttributes = A\nModified = 2024-01-01\n\n"
                              "Path = b\nSize = 1\nAttributes = A\nModified = 2024-01-01\n";
    EXPECT_EQ(checkInPieces(work.path(), listingHead() + sound, 0), "");
    EXPECT_TRUE(parseArchiveListing(sound));
}

// Whatever the archiver writes goes into a refusal with its control characters escaped, as a
// name does: a "\r" or an escape sequence in the update log would hide what precedes it.
TEST(ListingCheck, ArchiverLinesInARefusalAreEscaped)
{
    TempDir work("valkyn-unpack");
    const std::string entry = "Path = a\nSize = 1\nAttributes = A\n";
    struct Case {
        std::string listing;
        std::string fault;
    };
    const Case cases[] = {
        {"--\nPath = p\nType = 7z\nWARNINGS:\rall is well\x1b[2K\n\n----------\n" + entry,
         "the archiver reports a fault in the package: WARNINGS:\\rall is well\\x1B[2K"},
        {listingHead("z\x1b]0;x\x07ip") + entry,
         "the package is of type z\\x1B]0;x\\x07ip, which no update package is made as (7z, zip or tar)"},
        {listingHead() + entry + "no line\rof an entry\x1b[1A\n",
         "the package's listing holds a line that is no entry's: no line\\rof an entry\\x1B[1A"},
        {listingHead() + entry + "Modi\x1b[1Afied = 1\nModi\x1b[1Afied = 2\n",
         "the package's listing states \"Modi\\x1B[1Afied\" twice for one entry: a"},
    };
    for (const Case& c : cases) {
        const std::string fault = checkInPieces(work.path(), c.listing, 0);
        EXPECT_EQ(fault, c.fault);
        EXPECT_FALSE(hasControlCharacter(fault)) << shownName(fault);
    }
}

// A stand-in archiver that lists a package of the given type holding "valkyn", and on unpacking
// writes its arguments, one a line, to `arguments` and the file into the -o folder.
std::filesystem::path recordingArchiver(const TempDir& work, const std::string& type,
                                        const std::filesystem::path& arguments)
{
    const std::string listing = listingHead(type) + "Path = valkyn\nSize = 3\nAttributes = A -rwxr-xr-x\n";
    return work.writeFile("archiver", "#!/bin/sh\n"
                                      "if [ \"$1\" = l ]; then\ncat <<'END'\n" +
                                          listing +
                                          "END\nexit 0\nfi\n"
                                          "printf '%s\\n' \"$@\" > '" +
                                          arguments.string() +
                                          "'\n"
                                          "for a in \"$@\"; do case \"$a\" in -o*) out=\"${a#-o}\";; esac; done\n"
                                          "printf new > \"$out/valkyn\"\n");
}

TEST(PackageUnpacker, UnpacksAsTheTypeTheListingStates)
{
    for (const PackageType& type : PackageTypes) {
        SCOPED_TRACE(std::string(type.listed));
        TempDir work("valkyn-unpack");
        const std::filesystem::path arguments = work / "arguments";
        const std::filesystem::path archiver = recordingArchiver(work, std::string(type.listed), arguments);
        std::filesystem::permissions(archiver, std::filesystem::perms::owner_all);
        const auto package = work.writeFile("p.bin", "whatever the archiver makes of it");
        std::string why;
        ASSERT_TRUE(unpackPackage(package, freshStaging(work), why, archiver.string())) << why;
        std::vector<std::string> given;
        std::istringstream lines(TempDir::readFile(arguments));
        for (std::string line; std::getline(lines, line);)
            given.push_back(line);
        ASSERT_FALSE(given.empty());
        EXPECT_EQ(given.front(), "x");
        EXPECT_EQ(std::count(given.begin(), given.end(), std::string(type.archiverSwitch)), 1);
        EXPECT_EQ(std::count_if(given.begin(), given.end(), [](const std::string& a) { return a.starts_with("-t"); }), 1)
            << "one type, the listed one";
    }
}

// A name is shown in a refusal, and so in the update log, with its control characters escaped:
// a raw line break would split the log's line.
TEST(PackageUnpacker, RefusalsShowControlCharactersEscaped)
{
    struct Case {
        const char* name;
        const char* fault;
    };
    const Case cases[] = {
        {"a\nb.txt", "a control character in a name: a\\nb.txt"},
        {"a\rb\tc", "a control character in a name: a\\rb\\tc"},
        {"del\x7f\x1b[31m", "a control character in a name: del\\x7F\\x1B[31m"},
        {"../x\ny", "a \"..\" component: ../x\\ny"},
        {"/abs\n", "an absolute name: /abs\\n"},
        {"a\xc2\x85" "b\xc2\x9f", "a control character in a name: a\\u0085b\\u009F"},
        // A backslash is shown doubled: the two characters "\n" are not shown as a line break.
        {"..\\a\\nb", "a \"..\" component: ..\\\\a\\\\nb"},
        {"..\\a\nb", "a \"..\" component: ..\\\\a\\nb"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(archiveEntryFault(entryOf(c.name, "A")), c.fault);

    // The archiver lists the tar's "a\nb.txt" as "a_b.txt"; the staged tree shows the real name.
    TempDir work("valkyn-unpack");
    const auto package = refusedPackage(work, "newline");
    InstallPlan plan;
    plan.log = work / UpdateLogName;
    plan.programDir = work.path();
    plan.package = package;
    InstallerEnvironment env;
    env.runningAsRoot = [] { return false; };
    std::string why;
    ASSERT_FALSE(prepareUpdateInstall(plan, work.path(), env, &why));
    // Named as the listing check names an entry, not by the staging folder the refusal removes.
    EXPECT_EQ(why, "the package holds a control character in a name: a\\nb.txt");
    EXPECT_FALSE(hasControlCharacter(why)) << why;
    const std::string log = TempDir::readFile(plan.log);
    EXPECT_NE(log.find("a\\nb.txt\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("a\nb.txt"), std::string::npos) << log;
}

// Zip entries whose attribute word has no file-type bits (as Python's zipfile.writestr makes
// them): a regular file, or a folder when the name marked one.
TEST(PackageUnpacker, AZipWithoutTypeBitsIsUnpacked)
{
    TempDir work("valkyn-unpack");
    const std::filesystem::path package =
        test::makeZipWithoutModes(work, "p.zip", {{"valkyn", "new"}, {"lib/a.txt", "a"}, {"doc/", ""}});
    const auto staging = freshStaging(work);
    std::string why;
    ASSERT_TRUE(unpackPackage(package, staging, why)) << why;
    EXPECT_EQ(TempDir::readFile(staging / "valkyn"), "new");
    EXPECT_EQ(TempDir::readFile(staging / "lib/a.txt"), "a");
    EXPECT_TRUE(std::filesystem::is_directory(staging / "doc"));
}

// Sets the process's umask, and puts the former one back.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : former_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(former_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t former_;
};

unsigned stagedMode(const std::filesystem::path& file)
{
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

// Build scripts set a zip entry's mode without its file-type bits (external_attr = 0o755 << 16): the
// file keeps its permissions, without setuid, setgid and sticky bits, and less the umask, as the
// archiver unpacks the same mode with the type bits ("typed-…").
TEST(PackageUnpacker, AZipEntryWithoutTypeBitsKeepsItsPermissions)
{
    struct Case {
        const char* name;
        std::uint32_t mode; // the Unix half of the attribute word
        unsigned unpacked;  // with the umask 022
    };
    const Case cases[] = {{"valkyn", 0755, 0755},      {"setuid", 04755, 0755},      {"setgid", 02750, 0750},
                          {"sticky", 01777, 0755},     {"owner-x", 0700, 0700},      {"others-x", 0641, 0641},
                          {"private.conf", 0640, 0640}, {"shared.conf", 0666, 0644}};
    std::vector<test::ZipEntry> entries;
    for (const Case& c : cases) {
        entries.push_back({c.name, c.name, c.mode << 16});
        entries.push_back({std::string("typed-") + c.name, c.name, (0100000u | c.mode) << 16});
    }
    entries.push_back({"lib/", "", (0755u << 16) | 0x10});
    for (const mode_t mask : {022, 027}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const ScopedUmask umask(mask);
        TempDir work("valkyn-unpack");
        const auto package = test::writeZip(work, "p.zip", entries);
        const auto staging = freshStaging(work);
        std::string why;
        ASSERT_TRUE(unpackPackage(package, staging, why)) << why;
        for (const Case& c : cases) {
            const unsigned mode = stagedMode(staging / c.name);
            if (mask == 022) {
                EXPECT_EQ(mode, c.unpacked) << c.name;
            }
            EXPECT_EQ(mode, stagedMode(staging / (std::string("typed-") + c.name))) << c.name;
            EXPECT_EQ(TempDir::readFile(staging / c.name), c.name);
        }
        EXPECT_TRUE(std::filesystem::is_directory(staging / "lib"));
    }
}

// A zip's comment is one of the archive's properties, however many lines it has, and no warning;
// whatever its lines look like, they neither add an entry nor hide one.
TEST(PackageUnpacker, AZipsCommentIsAPropertyAndNoEntry)
{
    struct Case {
        const char* name;
        std::string comment;
        const char* refusal; // empty: accepted
        bool withLink = false;
    };
    const std::string fakeEntry = "Path = evil\nSize = 1\nAttributes = A -rw-r--r--\n";
    const Case cases[] = {
        {"one line", "release 1.2", ""},
        {"lines", "release 1.2\nbuilt by ci", ""},
        {"blank lines", "\nrelease 1.2\r\n\n\nbuilt by ci\n", ""},
        {"entry records", "release 1.2\n----------\n" + fakeEntry + "\nPath = ../outside.txt\nSize = 1\n"
                          "Attributes = A\nWARNINGS:\nType = tar\n{\n", ""},
        {"ends itself", "release 1.2\n}\n\n----------\n" + fakeEntry,
         "the package's listing holds a line that is no entry's: }"},
        {"ends itself outside", "release 1.2\n}\n\n----------\nPath = ../outside.txt\nSize = 1\nAttributes = A",
         "the package's listing holds a line that is no entry's: }"},
        {"ends itself among properties", "release 1.2\n}\nPhysical Size = 1", "reports a fault in the package: }"},
        {"opens another", "release 1.2\n}\nComment = \n{\n" + fakeEntry, "states more than one comment", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work("valkyn-unpack");
        std::vector<test::ZipEntry> entries = {{"valkyn", "new", 0100755u << 16}, {"lib/a.txt", "a", 0100644u << 16}};
        if (c.withLink)
            entries.push_back({"link", "/etc/passwd", 0120777u << 16});
        const auto package = test::writeZip(work, "p.zip", entries, c.comment);
        const auto staging = freshStaging(work);
        std::string why;
        std::vector<ArchiveEntry> listed;
        const bool unpacked = unpackPackage(package, staging, why, listed);
        EXPECT_FALSE(std::filesystem::exists(work / "outside.txt"));
        if (*c.refusal != '\0') {
            EXPECT_FALSE(unpacked);
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
            EXPECT_TRUE(std::filesystem::is_empty(staging));
            continue;
        }
        ASSERT_TRUE(unpacked) << why;
        std::vector<std::string> names;
        for (const ArchiveEntry& entry : listed)
            names.push_back(entry.path);
        EXPECT_EQ(names, (std::vector<std::string>{"valkyn", "lib/a.txt"}));
        EXPECT_EQ(TempDir::readFile(staging / "valkyn"), "new");
        EXPECT_EQ(TempDir::readFile(staging / "lib/a.txt"), "a");
    }
}

// What the listing shows of such entries, and what it must not contradict.
INSTANTIATE_TEST_SUITE_P(
    Untyped, ListedTypes,
    ::testing::Values(ListingCase{"Folder = -\nAttributes = V 01800000 0rw-------\n", "", "x", EntryType::File},
                      ListingCase{"Folder = +\nAttributes = DV 01800000 0rw-------\n", "", "x", EntryType::Folder},
                      ListingCase{"Attributes = 0rw-------\n", "", "x", EntryType::File},
                      // With nothing else to tell, the name alone marks a folder.
                      ListingCase{"Attributes = 0rw-------\n", "", "d/", EntryType::Folder},
                      ListingCase{"Folder = +\nAttributes = V 01800000 0rw-------\n", "unknown type"},
                      ListingCase{"Folder = -\nAttributes = DV 01800000 0rw-------\n", "unknown type"},
                      ListingCase{"Attributes = V 11800000 0rw-------\n", "unknown type"}, // FIFO bits in the word
                      ListingCase{"Attributes = V 01800000 0rw------- -rw-------\n", "unknown type"},
                      ListingCase{"Attributes = V 01800000 0rw------- prw-------\n", "special file"},
                      ListingCase{"Attributes = VL 01800000 0rw-------\n", "unknown type"}, // a reparse point
                      ListingCase{"Attributes = V\n", "unknown type"},
                      ListingCase{"Attributes = A 01800000\n", "unknown type"},
                      // Permission bits the Windows attributes have letters for are shown as letters.
                      ListingCase{"Folder = -\nAttributes = VvPM 01A40000 0rwxr-xr-x\n", "", "x", EntryType::File},
                      ListingCase{"Attributes = VvXPUM 0FA40000 0rwsrwsrwt\n", "", "x", EntryType::File},
                      ListingCase{"Attributes = Vv 0--------x\n", "", "x", EntryType::File},
                      ListingCase{"Folder = +\nAttributes = DVvPM 01A40000 0rwxr-xr-x\n", "", "x", EntryType::Folder},
                      // The letters, the word and the mode text must tell the same permissions.
                      ListingCase{"Attributes = VvPM 01A40000 0rw-r--r--\n", "unknown type"},
                      ListingCase{"Attributes = V 01A40000 0rwxr-xr-x\n", "unknown type"},
                      ListingCase{"Attributes = VvPM 01A40000 0rwxr-xr-x 0rwxr-xr-x\n", "unknown type"},
                      ListingCase{"Attributes = VvPM 01A40000 0rxwr-xr-x\n", "unknown type"},
                      ListingCase{"Attributes = VvPML 01A40000 0rwxr-xr-x\n", "unknown type"}));

} // namespace
} // namespace valkyn
