#pragma once
// Update packages made with the real archiver for the installer's tests, and a stand-in program.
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

// Packs the files with Python's zipfile into `work/<archive>` as zip tools of other systems make
// them, without a Unix mode (a name that ends in "/" a folder): as zipfile.writestr makes them, with
// a mode text of no type, or made on Windows, with the Windows attributes alone. Returns its path.
inline std::filesystem::path makeZipWithoutModes(const TempDir& work, const std::string& archive,
                                                 const PackageFiles& files, bool madeOnWindows = false)
{
    const std::filesystem::path target = work / archive;
    std::vector<std::string> arguments = {"-c",
                                          "import sys, zipfile\n"
                                          "windows = sys.argv[2] == 'windows'\n"
                                          "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                          "    for name, data in zip(sys.argv[3::2], sys.argv[4::2]):\n"
                                          "        folder = name.endswith('/')\n"
                                          "        entry = zipfile.ZipInfo(name) if folder or windows else name\n"
                                          "        if windows:\n"
                                          "            entry.create_system = 0\n"
                                          "            entry.external_attr = 0x10 if folder else 0x20\n"
                                          "        z.writestr(entry, data)\n",
                                          target.string(), madeOnWindows ? "windows" : "zipfile"};
    for (const auto& [name, bytes] : files) {
        arguments.push_back(name);
        arguments.push_back(bytes);
    }
    const sys::ProcessOutcome made = sys::runProcess("/usr/bin/python3", arguments, std::chrono::minutes(2));
    EXPECT_EQ(made.exitCode, 0) << archive << ": " << made.output;
    return target;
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
