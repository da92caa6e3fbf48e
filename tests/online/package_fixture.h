#pragma once
// Update packages made with the real archiver, or written byte by byte as other tools make them,
// for the installer's tests, and a stand-in program.
#include "online/package_unpacker.h"
#include "platform/sys/child_process.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

namespace valkyn::test {

// Files to pack: name inside the package -> contents.
using PackageFiles = std::map<std::string, std::string>;

// Packs what is already below `work/src` by the names given (run in that folder, so that the names
// are stored as given) with `7zz a` and the extra switches into `work/<archive>`; returns its path.
inline std::filesystem::path packSource(const TempDir& work, const std::string& archive,
                                        const std::vector<std::string>& names,
                                        const std::vector<std::string>& extraSwitches = {})
{
    std::vector<std::string> arguments = {"a", "-bd", "-y"};
    arguments.insert(arguments.end(), extraSwitches.begin(), extraSwitches.end());
    const std::filesystem::path target = work / archive;
    arguments.push_back(target.string());
    arguments.push_back("--");
    arguments.insert(arguments.end(), names.begin(), names.end());
    const sys::ProcessOutcome made =
        sys::runProcess(ArchiverPath, arguments, std::chrono::minutes(2), (work / "src").string());
    EXPECT_EQ(made.exitCode, 0) << archive;
    return target;
}

// Writes the files below `work/src` and packs them with `7zz a` and the extra switches into
// `work/<archive>`; returns its path.
inline std::filesystem::path makePackage(const TempDir& work, const std::string& archive, const PackageFiles& files,
                                         const std::vector<std::string>& extraSwitches = {})
{
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) {
        const auto written = work.writeFile(std::filesystem::path("src") / name, bytes);
        // Scripts are packed executable, as a program is.
        if (bytes.rfind("#!", 0) == 0)
            std::filesystem::permissions(written, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add);
        names.push_back(name);
    }
    return packSource(work, archive, names, extraSwitches);
}

// Writes `count` one-byte files (f000000, f000001, ...) into `work/src/<folder>`: the bulk of a
// package whose listing is many megabytes long.
inline void writeManyFiles(const TempDir& work, const std::string& folder, std::size_t count)
{
    const std::filesystem::path dir = work / "src" / folder;
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%06zu", i);
        const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        EXPECT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
}

// Packs what is already below `work/src` (the names as given, any kind of file; "-C", folder
// switches to another folder for the names after it) with the system's tar into `work/<archive>`,
// sparse files kept sparse; returns its path. The archiver reads tar
// packages too, and reports their entries' types otherwise than those of its own format.
inline std::filesystem::path makeTar(const TempDir& work, const std::string& archive,
                                     const std::vector<std::string>& names)
{
    const std::filesystem::path target = work / archive;
    std::vector<std::string> arguments = {"--sparse", "-cf", target.string(), "-C", (work / "src").string()};
    arguments.insert(arguments.end(), names.begin(), names.end());
    const sys::ProcessOutcome made = sys::runProcess("/usr/bin/tar", arguments, std::chrono::minutes(2));
    EXPECT_EQ(made.exitCode, 0) << archive;
    return target;
}

// One entry of a zip written byte by byte, as a build script's zip library writes it: the Unix
// half of `attributes` holds the mode (without file-type bits if the script set none), the Windows
// half the Windows attributes; `madeBy` is the system of "version made by" (3 Unix, 0 Windows).
struct ZipEntry {
    std::string name;
    std::string data;
    std::uint32_t attributes = 0;
    std::uint8_t madeBy = 3;
};

// Writes the entries, stored, and the archive's comment as a zip into `work/<archive>`; returns its
// path.
inline std::filesystem::path writeZip(const TempDir& work, const std::string& archive,
                                      const std::vector<ZipEntry>& entries, const std::string& comment = {})
{
    std::string bytes;
    const auto put = [&bytes](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    constexpr std::uint32_t Version = 20, Utf8Names = 0x0800, Date1980 = (1 << 5) | 1;
    // Everything but the signature that the local header and the central directory share.
    const auto common = [&](const ZipEntry& entry) {
        const auto crc = ::crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size());
        put(Version, 2);
        put(Utf8Names, 2);
        put(0, 2); // stored
        put(0, 2); // time
        put(Date1980, 2);
        put(static_cast<std::uint32_t>(crc), 4);
        put(entry.data.size(), 4);
        put(entry.data.size(), 4);
        put(entry.name.size(), 2);
        put(0, 2); // no extra field
    };
    std::vector<std::uint32_t> offsets;
    for (const ZipEntry& entry : entries) {
        offsets.push_back(bytes.size());
        put(0x04034b50, 4);
        common(entry);
        bytes += entry.name + entry.data;
    }
    const std::size_t directory = bytes.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        put(0x02014b50, 4);
        put(entries[i].madeBy << 8 | Version, 2);
        common(entries[i]);
        put(0, 2); // no entry comment
        put(0, 2); // disk
        put(0, 2); // internal attributes
        put(entries[i].attributes, 4);
        put(offsets[i], 4);
        bytes += entries[i].name;
    }
    const std::size_t directorySize = bytes.size() - directory;
    put(0x06054b50, 4);
    put(0, 4); // this disk, the directory's disk
    put(entries.size(), 2);
    put(entries.size(), 2);
    put(directorySize, 4);
    put(directory, 4);
    put(comment.size(), 2);
    bytes += comment;
    return work.writeFile(archive, bytes);
}

// A zip of the files as zip tools of other systems make them, without a Unix mode (a name that
// ends in "/" a folder): as Python's zipfile.writestr makes them, with a mode text of no type
// (0600, what it gives an entry whose maker set no mode), or made on Windows, with the Windows
// attributes alone. Returns its path.
inline std::filesystem::path makeZipWithoutModes(const TempDir& work, const std::string& archive,
                                                 const PackageFiles& files, bool madeOnWindows = false)
{
    std::vector<ZipEntry> entries;
    for (const auto& [name, bytes] : files) {
        const bool folder = name.ends_with('/');
        if (madeOnWindows)
            entries.push_back({name, bytes, folder ? 0x10u : 0x20u, 0});
        else
            entries.push_back({name, bytes, 0600u << 16});
    }
    return writeZip(work, archive, entries);
}

// Renames an entry inside a package (to give it a name no file system would hand the archiver).
inline void renameInPackage(const std::filesystem::path& package, const std::string& from, const std::string& to)
{
    const sys::ProcessOutcome renamed =
        sys::runProcess(ArchiverPath, {"rn", "-bd", package.string(), from, to}, std::chrono::minutes(2));
    EXPECT_EQ(renamed.exitCode, 0) << from << " -> " << to;
}

// A TempDir prefix that puts the folder in memory (/dev/shm) where the system has one, for
// packages of very many files. (An absolute prefix replaces the temporary folder.)
inline std::string inMemoryPrefix(const std::string& prefix)
{
    return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/" + prefix : prefix;
}

// Waits (generously) until the condition holds, looking again every 20 ms: for the waits on another
// process, which need no event loop.
template <class Condition>
bool pollUntil(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A shell script that, when started, writes its first line of output to the marker file.
inline std::string standInScript(const std::filesystem::path& marker, const std::string& text)
{
    return "#!/bin/sh\necho '" + text + "' > '" + marker.string() + "'\n";
}

} // namespace valkyn::test
