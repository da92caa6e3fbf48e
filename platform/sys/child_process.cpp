/*
 * Runs programs with posix_spawn from a path and an argument vector, with standard input from
 * /dev/null. streamProcess pipes standard output to a reader, polling until end of output, the
 * deadline or the reader's refusal, then reaps the child; ChildGuard kills and reaps it on any
 * early exit, an exception included. runProcess is streamProcess with a reader that collects
 * output up to a byte limit. startDetachedProcess spawns into a new session and never waits.
 */
#include "platform/sys/child_process.h"

#include "platform/sys/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn so that each child inherits the caller's environment.
extern char** environ;

namespace valkyn::sys {

namespace {

// The pointers borrow the strings' buffers, so program and arguments must outlive the spawn;
// argv[0] is the program path and a null pointer ends the list.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// posix_spawn's file actions and attributes, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A child ended by a signal has no exit status and yields -1.
int exitCodeOf(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A started child that is killed and reaped unless it was waited for: a reader that throws, or
// any other early way out, leaves neither a running program nor a zombie behind.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid_(pid) {}
    ~ChildGuard()
    {
        if (pid_ < 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Retries on EINTR so that the killed child is reaped and no zombie remains.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ChildGuard(const ChildGuard&) = delete;
    ChildGuard& operator=(const ChildGuard&) = delete;
    // It was reaped (or cannot be): nothing is left to do.
    void release() { pid_ = -1; }

private:
    pid_t pid_;
};

} // namespace

ProcessOutcome streamProcess(const std::string& program, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds limit, const OutputReader& read, const std::string& workingDir)
{
    ProcessOutcome outcome;
    int fds[2];
    // Both ends are close-on-exec; the dup2 onto fd 1 gives the child a copy without that flag, so
    // only its standard output holds the pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return outcome;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    if (!workingDir.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, workingDir.c_str());
    std::vector<char*> argv = argvOf(program, arguments);
    pid_t pid = -1;
    // On failure `started` stays false and the UniqueFd members close both ends.
    if (::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ) != 0)
        return outcome;
    ChildGuard child(pid);
    outcome.started = true;
    ::close(writeEnd.release());

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool open = true;
    char chunk[65536];
    while (open) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timedOut = true;
            break;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        // The wait is capped at one second so the deadline is checked again; with 2500 ms left,
        // poll waits at most 1000.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // End of output or a read error ends reading; the child may still be running and is reaped
        // below.
        if (n <= 0) {
            open = false;
            break;
        }
        // A reader that throws leaves through here, and ChildGuard kills and reaps the child.
        if (!read(std::string_view(chunk, static_cast<std::size_t>(n)))) {
            outcome.stopped = true;
            break;
        }
    }

    int status = 0;
    // After output ends, a running child is polled every 5 ms with WNOHANG until it exits or the
    // deadline passes; after a time-out or a stop it is killed and waited for blocking.
    for (;;) {
        if (!outcome.timedOut && !outcome.stopped && std::chrono::steady_clock::now() >= deadline)
            outcome.timedOut = true;
        const bool ending = outcome.timedOut || outcome.stopped;
        if (ending)
            ::kill(pid, SIGKILL);
        const pid_t done = ::waitpid(pid, &status, ending ? 0 : WNOHANG);
        if (done == pid) {
            child.release();
            break;
        }
        // A waitpid failure other than EINTR, such as no such child, gives up with exitCode left
        // at -1.
        if (done < 0 && errno != EINTR) {
            child.release();
            return outcome;
        }
        if (done == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.exitCode = outcome.timedOut || outcome.stopped ? -1 : exitCodeOf(status);
    return outcome;
}

ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit, const std::string& workingDir, std::size_t maxOutputBytes)
{
    std::string output;
    bool cut = false;
    ProcessOutcome outcome = streamProcess(
        program, arguments, limit,
        [&](std::string_view piece) {
            // Room never underflows: with a limit of 10, 8 bytes kept and a 5-byte piece, room is
            // 2, two bytes are appended and `cut` is set. The reader always returns true, so the
            // child is never stopped for writing too much.
            const std::size_t room = maxOutputBytes - std::min(maxOutputBytes, output.size());
            if (piece.size() > room)
                cut = true;
            output.append(piece.substr(0, room));
            return true;
        },
        workingDir);
    outcome.output = std::move(output);
    outcome.outputCut = cut;
    return outcome;
}

bool startDetachedProcess(const std::string& program, const std::vector<std::string>& arguments)
{
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // A new session detaches the child from the caller's controlling terminal and process group.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID);
    std::vector<char*> argv = argvOf(program, arguments);
    pid_t pid = -1;
    // The pid is discarded; true means only that posix_spawn created the process.
    return ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ) == 0;
}

} // namespace valkyn::sys
