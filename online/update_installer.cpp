/*
 * Installs an unpacked update package into the program folder in two phases. prepareUpdateInstall,
 * run by the program, refuses root and an unwritable folder, unpacks and checks the package in a
 * new staging folder and sets the modes the package does not state. runInstaller runs in a
 * detached copy of the running executable, started with the arguments installerArguments builds
 * and parseInstallerArguments reads back. It checks again, ends running instances, and moves the
 * staged files in through Installation, which backs up each replaced file and undoes every move on
 * the first failure. Every step appends to the update log, and runInstaller removes the package
 * and the staging folder whatever the outcome.
 */
#include "online/update_installer.h"

#include "online/package_file.h"
#include "online/package_unpacker.h"
#include "platform/sys/child_process.h"
#include "platform/sys/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace valkyn {

namespace fs = std::filesystem;

namespace {

// The mode argument and the six paths of installerArguments, in that order.
constexpr std::size_t InstallerArgumentCount = 7;
constexpr std::chrono::milliseconds PollStep{50};
// How long to wait for instances to vanish after SIGKILL.
constexpr std::chrono::seconds KillWait{10};

// Set by setInstallerEnvironment and not owned; null selects the default environment.
const InstallerEnvironment* installedEnvironment = nullptr;

// Starts the running executable again in installer mode; false when /proc/self/exe cannot be read.
bool defaultStartInstaller(const InstallPlan& plan)
{
    const fs::path self = runningExecutable();
    if (self.empty())
        return false;
    return sys::startDetachedProcess(self.string(), installerArguments(plan));
}

std::string errnoText(int code)
{
    return std::strerror(code);
}

// Copies the file's bytes and permission bits into a new file `target`. False with the system's
// error number of the step that failed (the library's copy reports a full disk as an I/O error).
bool copyFileContents(const fs::path& source, const fs::path& target, int& error)
{
    const sys::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
        error = errno;
        return false;
    }
    // O_EXCL makes the open fail if the file already exists, so moveFile removes any leftover
    // first. The file stays 0600 while it is written; the fchmod below then gives it the source's
    // exact bits, which the umask does not reduce. For example, a source of 0755 ends at 0755.
    sys::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        error = errno;
        return false;
    }
    std::vector<char> buffer(256 * 1024);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || !writeAllBytes(out.get(), buffer.data(), static_cast<std::size_t>(n < 0 ? 0 : n))) {
            error = errno;
            return false;
        }
        if (n == 0)
            break;
    }
    // The close result is checked because a write error can first show at close.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::close(out.release()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

// One file moved over the program folder, for putting it back.
struct MovedFile {
    // Where the new file now stands; rollBack unlinks it, or renames the backup back over it.
    fs::path target;
    fs::path backup; // empty: there was no file before
};

// Carries out one installation and records each change in order (created folders, moved files, the
// backup folder) so that rollBack can undo them in reverse. run is called once per object.
class Installation {
public:
    Installation(const InstallPlan& plan, const UpdateLog& log) : plan_(plan), log_(log) {}

    bool run()
    {
        if (!makeBackupFolder())
            return false;
        std::vector<fs::path> folders;
        std::vector<fs::path> files;
        std::error_code ec;
        // The walk stops at the first error, which is then logged. A link to a folder goes into
        // the files list, not the folders list.
        for (fs::recursive_directory_iterator it(plan_.staging, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path relative = it->path().lexically_relative(plan_.staging);
            if (it->is_directory(ec) && !it->is_symlink(ec))
                folders.push_back(relative);
            else
                files.push_back(relative);
        }
        if (ec) {
            log_.write("cannot read the staging folder: " + ec.message());
            return false;
        }
        // Path order puts a folder before the folders inside it, e.g. "lib" before "lib/plugins",
        // so each parent exists before its children are created. All folders are made before any
        // file is moved.
        std::sort(folders.begin(), folders.end());
        std::sort(files.begin(), files.end());
        for (const fs::path& folder : folders) {
            if (!makeFolder(folder))
                return rollBack();
        }
        for (const fs::path& file : files) {
            if (!moveFile(file))
                return rollBack();
        }
        log_.write("installed " + std::to_string(files.size()) + " files into " + plan_.programDir.string());
        // Backups are discarded only after every file is in place.
        removeBackups();
        return true;
    }

private:
    bool makeBackupFolder()
    {
        // The backup folder sits inside the program folder so that renaming a target into it stays
        // within one file system.
        std::string pattern = (plan_.programDir / ".valkyn-backup-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            const int error = errno;
            log_.write("cannot create a backup folder in " + plan_.programDir.string() + ": " + errnoText(error));
            return false;
        }
        backupDir_ = pattern;
        return true;
    }

    bool makeFolder(const fs::path& relative)
    {
        const fs::path target = plan_.programDir / relative;
        struct stat st {};
        // lstat is used, so a link in the way counts as a file. An existing folder is reused but
        // not recorded, so rollBack removes only the folders this installation created.
        if (::lstat(target.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                return true;
            log_.write("cannot install the folder " + relative.string() + ": a file of that name is in the way");
            return false;
        }
        if (::mkdir(target.c_str(), 0755) != 0) {
            const int error = errno;
            log_.write("cannot create the folder " + target.string() + ": " + errnoText(error));
            return false;
        }
        createdFolders_.push_back(target);
        return true;
    }

    bool moveFile(const fs::path& relative)
    {
        const fs::path source = plan_.staging / relative;
        const fs::path target = plan_.programDir / relative;
        // The new file is copied next to its target first, so that the final step is a rename in
        // one file system, whatever file systems the staging and the program folders are on.
        const fs::path fresh = target.parent_path() / (".valkyn-new-" + target.filename().string());
        std::error_code ec;
        // Clears a leftover from an interrupted run, which would otherwise make the exclusive
        // create fail.
        fs::remove(fresh, ec);
        if (int error = 0; !copyFileContents(source, fresh, error)) {
            log_.write("cannot copy " + relative.string() + ": " + errnoText(error));
            fs::remove(fresh, ec);
            return false;
        }

        MovedFile moved{target, {}};
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                log_.write("cannot replace the folder " + target.string() + " by a file");
                fs::remove(fresh, ec);
                return false;
            }
            const fs::path backup = backupDir_ / relative;
            // An error here is not checked; the rename below then fails and logs the reason.
            fs::create_directories(backup.parent_path(), ec);
            if (::rename(target.c_str(), backup.c_str()) != 0) {
                const int error = errno;
                log_.write("cannot back up " + target.string() + ": " + errnoText(error));
                fs::remove(fresh, ec);
                return false;
            }
            moved.backup = backup;
        }
        // If this rename fails, the backup is put back at once. The file is not added to moved_,
        // so rollBack restores only earlier files.
        if (::rename(fresh.c_str(), target.c_str()) != 0) {
            const int error = errno;
            log_.write("cannot put " + target.string() + " in place: " + errnoText(error));
            fs::remove(fresh, ec);
            if (!moved.backup.empty() && ::rename(moved.backup.c_str(), target.c_str()) != 0) {
                const int restoreError = errno;
                log_.write("cannot restore " + target.string() + ": " + errnoText(restoreError));
            }
            return false;
        }
        moved_.push_back(std::move(moved));
        return true;
    }

    // Files are undone from last to first; then created folders are removed in reverse, children
    // before parents. An rmdir on a folder that still holds files fails and is logged. The result
    // is always false, so run can return it directly.
    bool rollBack()
    {
        log_.write("rolling back " + std::to_string(moved_.size()) + " installed files");
        for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
            if (it->backup.empty()) {
                if (::unlink(it->target.c_str()) != 0) {
                    const int error = errno;
                    log_.write("cannot remove " + it->target.string() + ": " + errnoText(error));
                }
            } else if (::rename(it->backup.c_str(), it->target.c_str()) != 0) {
                const int error = errno;
                log_.write("cannot restore " + it->target.string() + ": " + errnoText(error));
            }
        }
        for (auto it = createdFolders_.rbegin(); it != createdFolders_.rend(); ++it) {
            if (::rmdir(it->c_str()) != 0) {
                const int error = errno;
                log_.write("cannot remove the folder " + it->string() + ": " + errnoText(error));
            }
        }
        removeBackups();
        return false;
    }

    void removeBackups()
    {
        std::error_code ec;
        fs::remove_all(backupDir_, ec);
    }

    const InstallPlan& plan_;
    const UpdateLog& log_;
    fs::path backupDir_;
    std::vector<MovedFile> moved_;
    std::vector<fs::path> createdFolders_;
};

// A package that is already gone (remove returns false with no error) is not logged. Errors while
// removing the staging folder are ignored.
void removeDownload(const InstallPlan& plan, const UpdateLog& log)
{
    std::error_code ec;
    if (!plan.package.empty() && !fs::remove(plan.package, ec) && ec)
        log.write("cannot remove the package " + plan.package.string() + ": " + ec.message());
    if (!plan.staging.empty())
        fs::remove_all(plan.staging, ec);
}

} // namespace

// The order must match the indices that parseInstallerArguments reads.
std::vector<std::string> installerArguments(const InstallPlan& plan)
{
    return {InstallerModeArgument,    plan.log.string(),         plan.package.string(), plan.staging.string(),
            plan.programDir.string(), plan.programFile.string(), plan.restart.string()};
}

// Needs exactly seven arguments led by the mode argument. Every path must be absolute except
// restart, which may also be empty, meaning no restart.
std::optional<InstallPlan> parseInstallerArguments(const std::vector<std::string>& arguments)
{
    if (arguments.size() != InstallerArgumentCount || arguments[0] != InstallerModeArgument)
        return std::nullopt;
    InstallPlan plan{arguments[1], arguments[2], arguments[3], arguments[4], arguments[5], arguments[6]};
    for (const fs::path* path : {&plan.log, &plan.package, &plan.staging, &plan.programDir, &plan.programFile}) {
        if (!path->is_absolute())
            return std::nullopt;
    }
    if (!plan.restart.empty() && !plan.restart.is_absolute())
        return std::nullopt;
    return plan;
}

// The file is opened, appended to and closed on each call, so every line reaches the file on its
// own. A failed write is ignored.
void UpdateLog::write(std::string_view line) const
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::ofstream out(path_, std::ios::app | std::ios::binary);
    out << stamp << ' ' << line << '\n';
}

// Reads the log and deletes it. Blank lines are dropped, and a missing file gives an empty list.
std::vector<std::string> takeUpdateLog(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            lines.push_back(std::move(line));
    }
    in.close();
    std::error_code ec;
    fs::remove(path, ec);
    return lines;
}

InstallerEnvironment::InstallerEnvironment()
    : runningAsRoot([] { return ::geteuid() == 0; }),
      startProgram([](const fs::path& program) { return sys::startDetachedProcess(program.string(), {}); }),
      startInstaller(defaultStartInstaller)
{}

// Root is checked first. access() uses the real user ID; W_OK | X_OK means files can be created in
// the folder and the folder entered.
InstallRefusal installRefusal(const fs::path& programDir, const InstallerEnvironment& env)
{
    if (env.runningAsRoot && env.runningAsRoot())
        return InstallRefusal::Root;
    if (::access(programDir.c_str(), W_OK | X_OK) != 0)
        return InstallRefusal::FolderNotWritable;
    return InstallRefusal::None;
}

// Lists processes whose /proc entry belongs to this process's real user, excluding this process,
// whose executable link equals the canonical program path. If canonicalising fails, the list is
// empty.
std::vector<pid_t> programInstances(const fs::path& programFile)
{
    std::vector<pid_t> pids;
    std::error_code ec;
    const fs::path wanted = fs::weakly_canonical(programFile, ec);
    if (ec)
        return pids;
    const pid_t self = ::getpid();
    const uid_t user = ::getuid();
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        if (pid == self)
            continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != user)
            continue;
        std::error_code linkError;
        // A process that has ended but is not reaped yet has no executable link any more.
        const fs::path exe = fs::read_symlink(it->path() / "exe", linkError);
        if (!linkError && exe == wanted)
            pids.push_back(pid);
    }
    return pids;
}

// Sends SIGTERM and re-reads the list every PollStep until closeWait passes. Any that remain get
// SIGKILL and up to KillWait more. True only when none remain. Each re-read can drop ended
// processes and pick up newly started ones.
bool endProgramInstances(const fs::path& programFile, std::chrono::milliseconds closeWait, const UpdateLog& log)
{
    std::vector<pid_t> running = programInstances(programFile);
    if (running.empty())
        return true;
    log.write("asking " + std::to_string(running.size()) + " running instances to close");
    for (const pid_t pid : running)
        ::kill(pid, SIGTERM);
    // If the list is already empty, this returns true without sleeping.
    auto waitUntilGone = [&](std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(PollStep);
            running = programInstances(programFile);
        }
        return running.empty();
    };
    if (waitUntilGone(closeWait))
        return true;
    log.write("ending " + std::to_string(running.size()) + " instances that did not close");
    for (const pid_t pid : running)
        ::kill(pid, SIGKILL);
    if (waitUntilGone(KillWait))
        return true;
    log.write("instances of " + programFile.string() + " still run; nothing was installed");
    return false;
}

// The checks and unpacking run here, before the installer starts; runInstaller later re-checks
// only the staged tree. On any refusal the log gets the full line, `refusal` gets the reason
// alone, and the package and staging folder are removed.
bool prepareUpdateInstall(InstallPlan& plan, const fs::path& workDir, const InstallerEnvironment& env,
                          std::string* refusal)
{
    const UpdateLog log(plan.log);
    // The log's line, and the reason alone for the caller.
    auto refuse = [&](const std::string& lead, const std::string& why) {
        log.write(lead + why);
        if (refusal)
            *refusal = why;
        removeDownload(plan, log);
        return false;
    };
    log.write("checking the update package " + plan.package.string());
    switch (installRefusal(plan.programDir, env)) {
    case InstallRefusal::Root: return refuse("refused: ", "an update is never installed by root");
    case InstallRefusal::FolderNotWritable:
        return refuse("refused: ", "the program folder " + plan.programDir.string() + " cannot be written");
    case InstallRefusal::None: break;
    }
    std::string pattern = (workDir / "valkyn-staging-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        const int error = errno;
        return refuse("", "cannot create a staging folder in " + workDir.string() + ": " + errnoText(error));
    }
    // The staging path is stored before unpacking so that refuse, through removeDownload, also
    // deletes a partly unpacked folder.
    plan.staging = pattern;
    std::vector<ArchiveEntry> listed;
    if (std::string why; !unpackPackage(plan.package, plan.staging, why, listed))
        return refuse("refused: ", why);
    // The program folder serves as `installed`: a file that states no mode takes the mode of the
    // file it will replace.
    if (const std::string why = setUnstatedModes(plan.staging, listed, plan.programDir); !why.empty())
        return refuse("", why);
    log.write("the package is unpacked and checked");
    return true;
}

const InstallerEnvironment& installerEnvironment()
{
    // Built once on first use; an environment set through setInstallerEnvironment takes precedence
    // over it.
    static const InstallerEnvironment standard;
    return installedEnvironment ? *installedEnvironment : standard;
}

void setInstallerEnvironment(const InstallerEnvironment* environment)
{
    installedEnvironment = environment;
}

bool runInstaller(const InstallPlan& plan, const InstallerEnvironment& env)
{
    const UpdateLog log(plan.log);
    log.write("installer started for " + plan.programDir.string());
    switch (installRefusal(plan.programDir, env)) {
    case InstallRefusal::Root:
        log.write("refused: the installer does not run as root");
        removeDownload(plan, log);
        return false;
    case InstallRefusal::FolderNotWritable:
        log.write("refused: the program folder " + plan.programDir.string() + " cannot be written");
        removeDownload(plan, log);
        return false;
    case InstallRefusal::None: break;
    }
    // The staging folder is checked again: it may have changed since the program checked it.
    if (const std::string fault = stagingTreeFault(plan.staging); !fault.empty()) {
        log.write("refused: the staged package holds " + fault);
        removeDownload(plan, log);
        return false;
    }
    // When instances still run, nothing is installed and nothing is restarted.
    const bool ended = endProgramInstances(plan.programFile, env.closeWait, log);
    bool installed = false;
    if (ended) {
        Installation installation(plan, log);
        installed = installation.run();
    }
    if (!installed)
        log.write("the update was not installed; the program is unchanged");
    // While an instance still runs, a further one is not started.
    if (ended && !plan.restart.empty()) {
        // An empty startProgram counts as a failed start.
        if (env.startProgram && env.startProgram(plan.restart))
            log.write("started " + plan.restart.string());
        else
            log.write("cannot start " + plan.restart.string());
    }
    // Runs on every path, including success, so the package and staging folder never outlive the
    // installer.
    removeDownload(plan, log);
    return installed;
}

// Exit status 2 for unusable arguments, 1 when nothing was installed, 0 on success.
int runInstallerMode(const std::vector<std::string>& arguments)
{
    const std::optional<InstallPlan> plan = parseInstallerArguments(arguments);
    if (!plan)
        return 2;
    return runInstaller(*plan) ? 0 : 1;
}

// Creates only the last component, with 0755 less the umask. A missing parent, or a non-folder
// already at the path, gives false.
bool createDirectoryIfMissing(const fs::path& path)
{
    std::error_code ec;
    if (fs::is_directory(path, ec))
        return true;
    return ::mkdir(path.c_str(), 0755) == 0;
}

// An empty path when the link cannot be read; defaultStartInstaller then gives up.
fs::path runningExecutable()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

} // namespace valkyn
