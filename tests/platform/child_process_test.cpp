// Running programs without a shell: arguments arrive as given, output is collected, a program that
// outlives its limit is killed, and one that cannot be run says so.
#include "platform/sys/child_process.h"

#include <gtest/gtest.h>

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
