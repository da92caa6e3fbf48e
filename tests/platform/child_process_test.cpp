// Running programs without a shell: arguments arrive as given, output is collected, a program that
// outlives its limit is killed, and one that cannot be run says so.
#include "platform/sys/child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <sys/wait.h>

namespace valkyn::sys {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedAndOutputIsCollected)
{
    const ProcessOutcome run = runProcess("/bin/echo", {"a b", "$(id)", "'q'\"", ";x"}, 60s);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "a b $(id) 'q'\" ;x\n");
    EXPECT_EQ(runProcess("/bin/pwd", {}, 60s, "/tmp").output, "/tmp\n");
    EXPECT_EQ(runProcess("/bin/sh", {"-c", "exit 3"}, 60s).exitCode, 3);
    // Standard input is /dev/null: a program that reads it gets its end at once.
    EXPECT_EQ(runProcess("/bin/cat", {}, 60s).output, "");
}

// Output of any length is read whole by a reader, or collected up to the limit with the cut told.
TEST(ChildProcess, OutputIsReadWholeOrItsCutIsReported)
{
    const std::vector<std::string> tenMegabytes = {"-c", "yes 0123456789abcdef | head -c 10000000"};
    std::size_t streamed = 0;
    bool onlyLines = true;
    const ProcessOutcome read = streamProcess("/bin/sh", tenMegabytes, 60s, [&](std::string_view piece) {
        streamed += piece.size();
        onlyLines = onlyLines && piece.find_first_not_of("0123456789abcdef\n") == std::string_view::npos;
        return true;
    });
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_FALSE(read.stopped);
    EXPECT_EQ(streamed, 10000000u);
    EXPECT_TRUE(onlyLines);

    const ProcessOutcome collected = runProcess("/bin/sh", tenMegabytes, 60s, {}, 1000);
    EXPECT_EQ(collected.exitCode, 0);
    EXPECT_TRUE(collected.outputCut);
    EXPECT_EQ(collected.output.size(), 1000u);
    const ProcessOutcome whole = runProcess("/bin/sh", {"-c", "head -c 1000 /dev/zero"}, 60s, {}, 1000);
    EXPECT_FALSE(whole.outputCut);
    EXPECT_EQ(whole.output, std::string(1000, '\0'));
    EXPECT_TRUE(runProcess("/bin/sh", tenMegabytes, 60s).outputCut) << "4 MiB is the default limit";
}

TEST(ChildProcess, AReaderThatStopsEndsTheProgram)
{
    int pieces = 0;
    const ProcessOutcome run = streamProcess("/usr/bin/yes", {}, 300s, [&](std::string_view) { return ++pieces < 3; });
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.stopped);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_EQ(pieces, 3);
}

// A reader that throws ends the program and reaps it before the exception leaves: no program runs
// on and no zombie stays behind.
TEST(ChildProcess, AReaderThatThrowsLeavesNoChild)
{
    std::string said;
    pid_t pid = -1;
    EXPECT_THROW(streamProcess("/bin/sh", {"-c", "echo $$; exec /bin/sleep 300"}, 300s,
                               [&](std::string_view piece) {
                                   said.append(piece);
                                   if (said.find('\n') == std::string::npos)
                                       return true;
                                   pid = static_cast<pid_t>(std::stol(said));
                                   throw std::runtime_error("the reader gives up");
                               }),
                 std::runtime_error);
    ASSERT_GT(pid, 0);
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    const int waitError = errno;
    if (waited == 0) { // still running: end it here, so that the failure leaves nothing behind either
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_EQ(waited, -1) << "the child was left " << (waited == 0 ? "running" : "unreaped");
    EXPECT_EQ(waitError, ECHILD);
}

TEST(ChildProcess, AProgramPastItsLimitIsKilled)
{
    const auto start = std::chrono::steady_clock::now();
    const ProcessOutcome run = runProcess("/bin/sleep", {"300"}, 200ms);
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.exitCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(ChildProcess, AProgramThatCannotBeRunIsReported)
{
    EXPECT_FALSE(runProcess("/nonexistent/program", {}, 60s).started);
    EXPECT_FALSE(startDetachedProcess("/nonexistent/program", {}));
    EXPECT_TRUE(startDetachedProcess("/bin/true", {}));
}

} // namespace
} // namespace valkyn::sys
