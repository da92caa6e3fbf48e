/*
 * Keeps the data and temp folder paths in one mutex-guarded static. createAppFolders sets them,
 * and DataFolder and TempFolder read them from any thread. The base folder comes from
 * XDG_DATA_HOME when it is absolute, otherwise from HOME or the user database entry.
 */
#include "engine/app_folders.h"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace valkyn {

std::atomic<bool> bIsChinese{true};

namespace {

struct Folders {
    std::mutex mutex;
    std::filesystem::path data; // guarded by mutex
    std::filesystem::path temp; // guarded by mutex
};

Folders& folders()
{
    // A function-local static is built once, on first use and thread-safely, so the getters can
    // lock it even before createAppFolders has run.
    static Folders f;
    return f;
}

std::string homeFolder()
{
    // An empty HOME counts as unset.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit; a 16384-byte buffer is used then.
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd pw{};
    passwd* result = nullptr;
    // A missing entry or an empty home directory gives an empty string, which
    // getLocalAppDataFolder turns into an exception.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir && *result->pw_dir)
        return result->pw_dir;
    return {};
}

// True when `dir` is a directory afterwards.
bool ensureDirectory(const std::filesystem::path& dir)
{
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        return true;
    // Creation errors land in ec and are ignored. Only the final is_directory check decides the
    // result, so a folder that someone else created meanwhile still counts.
    std::filesystem::create_directories(dir, ec);
    return std::filesystem::is_directory(dir, ec);
}

} // namespace

std::filesystem::path getLocalAppDataFolder()
{
    // Relative values of XDG_DATA_HOME are invalid and ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg);
    const std::string home = homeFolder();
    if (home.empty())
        throw std::runtime_error(std::string(kNoUserFolderText));
    return std::filesystem::path(home) / ".local" / "share";
}

std::vector<std::string> createAppFolders(const std::optional<std::filesystem::path>& root)
{
    const std::filesystem::path base = root ? *root : getLocalAppDataFolder();
    const std::filesystem::path data = base / "Valkyn";
    const std::filesystem::path temp = data / "temp";
    std::vector<std::string> warnings;
    {
        auto& f = folders();
        std::lock_guard lock(f.mutex);
        // The path is stored before the folder is made, so DataFolder returns it even when
        // creation fails and a warning is returned.
        f.data = data;
    }
    if (!ensureDirectory(data))
        warnings.emplace_back(kCreateFolderFailedText);
    {
        auto& f = folders();
        std::lock_guard lock(f.mutex);
        f.temp = temp;
    }
    if (!ensureDirectory(temp))
        warnings.emplace_back(kCreateFolderFailedText);
    // Holds zero, one or two warnings, one for each folder that is not a directory afterwards.
    return warnings;
}

std::filesystem::path DataFolder()
{
    auto& f = folders();
    std::lock_guard lock(f.mutex);
    return f.data;
}

std::filesystem::path TempFolder()
{
    auto& f = folders();
    std::lock_guard lock(f.mutex);
    return f.temp;
}

} // namespace valkyn
