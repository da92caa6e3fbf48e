// The account of a run's writes: what it counts and shows is what the device took, whatever
// another window does with the buffering meanwhile.
#include "engine/sent_writes.h"
#include "engine/rw_thread_out.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <ostream>

#include "tests/engine/engine_test_fixture.h"

namespace valkyn {
namespace {

using namespace enginetest;

constexpr std::uint8_t kSink = 2; // OUT 0x02 is a sink

// A continuous send of 512-byte packets to the sink, without a pause.
EpCfgInfoEx continuousSend()
{
    EpCfgInfoEx c;
    c.number = kSink;
    c.direction = 0;
    c.transferType = 2;
    c.length = 512;
    c.continuous = true;
    c.intervalMs = 0;
    return c;
}

// A write queued while the buffering was on, the box unticked by another window before anything
// went, then the queue's transfer ended without going: the write never counts as sent.
struct FateCase {
    const char* name;
    bool buffered;                                  // the box when the write is made
    bool goes;                                      // the device then takes the held transfer
    std::function<void(EmulatedUsb&)> afterSwitchOff; // what ends the held transfer
    std::uint64_t shown;
    std::uint64_t lost;
    int error;
};

void PrintTo(const FateCase& c, std::ostream* os)
{
    *os << c.name;
}

class AccountTest : public ::testing::TestWithParam<FateCase> {};

TEST_P(AccountTest, AWriteCountsWhenItsOwnAnswerSaysItWent)
{
    const FateCase& c = GetParam();
    EmulatedUsb usb(200);
    usb.device->holdSubmitted(0x02);
    KX790SetBufDownload(usb.handle, c.buffered ? 1 : 0);
    std::uint64_t shown = 0;
    SentWrites account(usb.handle, kSink,
                       [&](const std::uint8_t*, const SentWrites::Shared*, std::size_t, std::uint32_t n) { shown += n; },
                       [] { return false; });
    if (!c.buffered)
        usb.device->releaseSubmitted(0x02); // a direct write waits for the device
    const auto data = pattern(512);
    std::uint32_t n = 512;
    ASSERT_TRUE(account.write(data.data(), nullptr, 0, n, KX790AbortCount(usb.handle, kSink, 0)));
    EXPECT_EQ(n, 512u);
    // Another window unticks its box: the write that was queued stays a queued one.
    KX790SetBufDownload(usb.handle, 0);
    if (c.goes)
        usb.device->releaseSubmitted(0x02);
    if (c.afterSwitchOff)
        c.afterSwitchOff(usb);
    const SentWrites::Loss loss = account.settle();
    usb.device->releaseSubmitted(0x02);
    EXPECT_EQ(shown, usb.device->sunkTotal(0x02));
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(account.sent(), c.shown);
    EXPECT_EQ(loss.bytes, c.lost);
    EXPECT_EQ(loss.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Fates, AccountTest,
    ::testing::Values(FateCase{"Direct", false, true, nullptr, 512, 0, 0},
                      FateCase{"QueuedThenWent", true, true, nullptr, 512, 0, 0},
                      // A cancellation the run did not ask for: the account writes the bytes again
                      // (directly now, the box being unticked), as a direct run goes on.
                      FateCase{"QueuedThenReset", true, false,
                               [](EmulatedUsb& usb) { ASSERT_EQ(KX790ResetDevice(usb.handle), 1); }, 512, 0, 0},
                      FateCase{"QueuedThenAborted", true, false,
                               [](EmulatedUsb& usb) { KX790AbortEndPWrite(usb.handle, kSink); }, 512, 0, 0},
                      // Nothing ends it but the queue's own time-out, which is a failure.
                      FateCase{"QueuedThenTimedOut", true, false, nullptr, 0, 512, ETIMEDOUT}),
    [](const ::testing::TestParamInfo<FateCase>& info) { return std::string(info.param.name); });

// Another window unticks and ticks the buffer box and stops the endpoint, over and over, while
// the OUT window sends into a slow device: what the window counts and shows is what the device took.
TEST(AccountRaceTest, SwitchesAndAbortsFromAnotherWindowNeverCountBytesThatDidNotGo)
{
    EmulatedUsb usb(500);
    RecordingOwner owner;
    FakeOutWindow window;
    usb.device->setBandwidthCap(2'000'000);
    KX790SetBufDownload(usb.handle, 1);
    window.bytes = pattern(512);
    const EpCfgInfoEx c = continuousSend();
    RWThreadOUT engine(owner.owner(usb.handle), window, c, u"o");
    ASSERT_TRUE(engine.startWriteThread(c));
    constexpr int kRounds = 300;
    for (int i = 0; i < kRounds; ++i) {
        const std::uint64_t before = usb.device->sunkTotal(0x02);
        KX790SetBufDownload(usb.handle, 0);
        KX790AbortEndPWrite(usb.handle, kSink);
        KX790SetBufDownload(usb.handle, 1);
        ASSERT_TRUE(owner.waitFor([&] { return usb.device->sunkTotal(0x02) > before; })) << i << owner.allLogs();
    }
    engine.stopThread();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0));
    std::uint64_t tx = 0, rx = 0;
    engine.getCounts(tx, rx);
    const std::uint64_t taken = usb.device->sunkTotal(0x02);
    std::cout << "[ figures  ] " << kRounds << " rounds: counted " << tx << " B, taken " << taken
              << " B, counted - taken " << static_cast<std::int64_t>(tx - taken) << " B\n";
    EXPECT_EQ(tx, taken);
    ASSERT_TRUE(owner.waitFor([&] { return window.sink.total() >= taken; }));
    EXPECT_EQ(window.sink.total(), taken);
    EXPECT_EQ(owner.logCount("失败"), 0) << owner.allLogs();
}

// A reset during a buffered send drops what it cancelled from the account; bytes after it are
// shown only once they went, and the failure that ends the send later tells exactly the bytes
// that did not go after the reset.
TEST(AccountResetTest, AfterAResetBytesAreShownWhenTheyWentAndAFailureTellsWhatDidNot)
{
    EmulatedUsb usb(60000); // the held writes wait for the test, not for a time-out
    RecordingOwner owner;
    FakeOutWindow window;
    usb.device->holdSubmitted(0x02);
    usb.device->releaseSubmitted(0x02, 8);
    KX790SetBufDownload(usb.handle, 1);
    window.bytes = pattern(512);
    const EpCfgInfoEx c = continuousSend();
    RWThreadOUT engine(owner.owner(usb.handle), window, c, u"o");
    ASSERT_TRUE(engine.startWriteThread(c));
    const auto shownWithinTaken = [&] {
        std::uint64_t tx = 0, rx = 0;
        engine.getCounts(tx, rx);
        return tx <= usb.device->sunkTotal(0x02) && window.sink.total() <= usb.device->sunkTotal(0x02);
    };
    // Eight writes went, and more are queued behind them, held.
    ASSERT_TRUE(owner.waitFor([&] { return usb.device->sunkTotal(0x02) == 8 * 512 && usb.device->heldSubmitted(0x02) > 4; }))
        << usb.device->sunkTotal(0x02) << " " << usb.device->heldSubmitted(0x02);
    EXPECT_TRUE(shownWithinTaken());
    ASSERT_EQ(KX790ResetDevice(usb.handle), 1);
    // After the reset: eight more go, then the endpoint stalls and the queue fails.
    usb.device->releaseSubmitted(0x02, 8);
    ASSERT_TRUE(owner.waitFor([&] {
        EXPECT_TRUE(shownWithinTaken());
        return usb.device->sunkTotal(0x02) == 16 * 512;
    }));
    usb.device->stall(0x02);
    usb.device->releaseSubmitted(0x02);
    ASSERT_TRUE(owner.waitFor([&] {
        EXPECT_TRUE(shownWithinTaken());
        return owner.count(WM_THREAD_STATE, kThreadWriteLoop, 0) == 1;
    })) << owner.allLogs();
    std::uint64_t tx = 0, rx = 0;
    engine.getCounts(tx, rx);
    EXPECT_EQ(tx, usb.device->sunkTotal(0x02));
    EXPECT_EQ(usb.device->sunkTotal(0x02), 16u * 512u);
    ASSERT_TRUE(owner.waitForLog("EP:2 OUT端点发送失败，")) << owner.allLogs();
    EXPECT_EQ(owner.logCount("EP:2 OUT端点发送失败，"), 1);
}

} // namespace
} // namespace valkyn
