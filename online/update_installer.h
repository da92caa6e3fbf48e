#pragma once
// Installing a downloaded update package.
//
// The running program unpacks and checks the package into a fresh staging folder
// (prepareUpdateInstall), then starts its own binary in the installer mode with an argument list
// (startInstaller). The installer (runInstaller) waits for every running instance of the program
// to end (it asks them with SIGTERM, so that an orderly exit gives a device its drivers back, and
// ends them with SIGKILL after a time-out), moves each staged file over the program folder keeping
// a backup of what it replaces, puts every file back when any step fails, starts the program
// again and removes the package, the staging folder and the backups. Every step and failure is
// appended to the update log, which the next start of the program reports and removes.
//
// Only instances of the same user whose executable is the program file are ended; the installer
// refuses to run as root and refuses a program folder it cannot write.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace valkyn {

// The first argument that starts the program as the installer.
inline constexpr char InstallerModeArgument[] = "--install-update";
// The update log's file name in the work folder.
inline constexpr char UpdateLogName[] = "valkyn-update.log";

struct InstallPlan {
    std::filesystem::path log;         // the update log
    std::filesystem::path package;     // the downloaded package, removed at the end
    std::filesystem::path staging;     // the unpacked, checked package, removed at the end
    std::filesystem::path programDir;  // where the staged files go
    std::filesystem::path programFile; // the program whose running instances are ended first
    std::filesystem::path restart;     // started again when done; empty: nothing is started
};

// The installer's argument list (InstallerModeArgument first) and its reading back. Nothing is
// read back from a list of another length or with a relative path in it.
std::vector<std::string> installerArguments(const InstallPlan& plan);
std::optional<InstallPlan> parseInstallerArguments(const std::vector<std::string>& arguments);

// Appends time-stamped lines to the update log; a log that cannot be written loses its lines
// without stopping the update.
class UpdateLog {
public:
    explicit UpdateLog(std::filesystem::path path) : path_(std::move(path)) {}
    void write(std::string_view line) const;

private:
    std::filesystem::path path_;
};

// The lines of the update log, which is removed; nothing when there is none.
std::vector<std::string> takeUpdateLog(const std::filesystem::path& path);

// What the program and the installer need from the system; tests replace parts of it.
struct InstallerEnvironment {
    std::function<bool()> runningAsRoot;
    // How long the instances have after SIGTERM before they are ended with SIGKILL.
    std::chrono::milliseconds closeWait{10000};
    // Starts the program again (no arguments, no shell).
    std::function<bool(const std::filesystem::path&)> startProgram;
    // Starts the installer with the plan: by default the running executable with
    // installerArguments(plan), detached.
    std::function<bool(const InstallPlan&)> startInstaller;

    InstallerEnvironment();
};

// The environment that installUpdate and the update dialog use: the default one unless a test
// installed its own (nullptr restores the default; the caller keeps ownership). User-interface
// thread only.
const InstallerEnvironment& installerEnvironment();
void setInstallerEnvironment(const InstallerEnvironment* environment);

// Why an update may not be installed into this folder by this process, or an empty text when it
// may: running as root, or a folder that cannot be written (a program installed by the system's
// package manager is updated by that manager).
enum class InstallRefusal { None, Root, FolderNotWritable };
InstallRefusal installRefusal(const std::filesystem::path& programDir, const InstallerEnvironment& env = {});

// The running processes of this user whose executable is the program file, without this one.
std::vector<pid_t> programInstances(const std::filesystem::path& programFile);

// Asks the instances to end, waits up to closeWait, ends the rest by force and waits for them.
// False when some instance still runs after that.
bool endProgramInstances(const std::filesystem::path& programFile, std::chrono::milliseconds closeWait,
                         const UpdateLog& log);

// In the program: makes a fresh staging folder in the work folder, unpacks and checks the package
// into it, and fills the plan. A staged file whose entry states no permissions takes those of the
// installed file it replaces, 0644 when it replaces none (the installer copies the staged ones).
// False (the staging folder and the package removed, the reason in the log and, when given, in
// `refusal`) when the package or the program folder is refused or anything fails.
bool prepareUpdateInstall(InstallPlan& plan, const std::filesystem::path& workDir, const InstallerEnvironment& env,
                          std::string* refusal = nullptr);

// The installer itself. True when the new files are in place (and the program started again).
bool runInstaller(const InstallPlan& plan, const InstallerEnvironment& env = {});

// main() of the installer mode: arguments after the program's name.
int runInstallerMode(const std::vector<std::string>& arguments);

// True when the path is a folder or could be created (only its last component; the parent must
// exist).
bool createDirectoryIfMissing(const std::filesystem::path& path);

// The path of the running executable; empty when the system does not tell.
std::filesystem::path runningExecutable();

} // namespace valkyn
