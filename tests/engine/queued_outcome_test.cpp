// What became of a run's queued writes is the run's to show and tell, from its writes' own
// answers: what went is shown once, in order; what a reset or another window's cancellation cut
// short goes again, as in a direct run; what a failure kept from the device is told once, by the
// run that wrote it, and spoils no later write.
#include "engine/rw_thread_out.h"
#include "engine/sent_writes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/usb/usb_error.h"
#include "tests/engine/engine_test_fixture.h"
#include "tests/platform/usb_test_support.h"

namespace valkyn {
namespace {

using namespace enginetest;
using namespace std::chrono_literals;

constexpr std::uint8_t kLoopEp = 1; // OUT 0x01 loops back to IN 0x81
constexpr std::uint8_t kSinkEp = 2; // OUT 0x02 is a sink

EpCfgInfoEx outConfig(std::uint8_t number, std::uint32_t length, bool continuous = false)
{
    EpCfgInfoEx c;
    c.number = number;
    c.direction = 0;
    c.transferType = 2;
    c.length = length;
    c.continuous = continuous;
    c.intervalMs = 0;
    return c;
}

// The bytes each "EP:<n> OUT端点发送失败，<bytes> B 数据未发送。Error message: ..." line tells.
std::vector<std::uint64_t> notSentLines(const RecordingOwner& owner, std::uint8_t endpoint)
{
    const std::string head = "EP:" + std::to_string(endpoint) + " OUT端点发送失败，";
    std::vector<std::uint64_t> told;
    for (const auto& line : owner.logs)
        if (line.starts_with(head)) {
            EXPECT_NE(line.find(" B 数据未发送。Error message: "), std::string::npos) << line;
            told.push_back(std::stoull(line.substr(head.size())));
        }
    return told;
}

std::uint64_t sentOf(const RWThreadOUT& e)
{
    std::uint64_t tx = 0, rx = 0;
    e.getCounts(tx, rx);
    return tx;
}

// One line of figures for the record: failure lines told and their bytes, bytes shown and taken.
void printFigures(const std::string& what, const RecordingOwner& owner, std::uint8_t endpoint, std::uint64_t shown,
                  std::uint64_t taken)
{
    std::uint64_t told = 0;
    const auto lines = notSentLines(owner, endpoint);
    for (const auto n : lines)
        told += n;
    std::cout << "[ figures  ] " << what << ": lines told " << lines.size() << ", bytes told " << told
              << ", shown " << shown << ", taken " << taken << "\n";
}

class QueuedOutcomeTest : public ::testing::Test {
protected:
    EmulatedUsb usb{200};
    RecordingOwner owner;
    TempDir dir;
    FakeOutWindow window;
};

// ---- a run tells its own loss ---------------------------------------------------------------

// Room for 1024 B, nobody reading, 3000 B sent buffered: 1976 B fail by the time-out after the
// send's last write returned. The send tells them once, at its end; the next send the device can
// take goes and is counted.
TEST_F(QueuedOutcomeTest, ASendTellsItsOwnLossOnceAtItsEndAndTheNextSendGoes)
{
    usb.device->loopback(0x01, 0x81, 1024);
    KX790SetBufDownload(usb.handle, 1);
    window.bytes = pattern(3000);
    const EpCfgInfoEx c = outConfig(kLoopEp, 512);
    RWThreadOUT engine(owner.owner(usb.handle), window, c, u"o");
    ASSERT_TRUE(engine.startWriteThread(c));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0));
    printFigures("send of 3000 B", owner, kLoopEp, sentOf(engine), usb.device->pendingIn(0x81));
    EXPECT_EQ(notSentLines(owner, kLoopEp), std::vector<std::uint64_t>{1976}) << owner.allLogs();
    EXPECT_EQ(sentOf(engine), 1024u);
    // Room again: a send of 17 B goes and is counted, and nothing more is told.
    std::vector<std::uint8_t> back(1024);
    std::uint32_t n = 1024;
    ASSERT_EQ(KX790ReadEndP(usb.handle, kLoopEp, back.data(), &n), 1);
    window.bytes = pattern(17);
    ASSERT_TRUE(engine.startWriteThread(c));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0, 2));
    printFigures("and a send of 17 B", owner, kLoopEp, sentOf(engine), usb.device->pendingIn(0x81));
    EXPECT_EQ(sentOf(engine), 1041u);
    EXPECT_EQ(usb.device->pendingIn(0x81), 17u);
    EXPECT_EQ(notSentLines(owner, kLoopEp).size(), 1u) << owner.allLogs();
}

// ---- a head that went after its deadline ------------------------------------------------------

struct DeadlineCase {
    const char* name;
    int packets;
    bool buffered;
};

void PrintTo(const DeadlineCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeadlineTest : public QueuedOutcomeTest, public ::testing::WithParamInterface<DeadlineCase> {};

// 1 MB/s with a 50 ms turnaround, 200 ms time-outs, 170,000 B packets: each packet's data are on
// the device after 170 ms, its completion comes after 220 ms. A direct send succeeds; buffered,
// the watch thread's cancel at 200 ms takes the ones behind the head but the head went, so the
// send goes on (those are written again) and completes, and leaves no failure behind.
TEST_P(DeadlineTest, AHeadWhoseBytesWentByItsDeadlineIsASuccess)
{
    const DeadlineCase& c = GetParam();
    constexpr std::uint32_t kPacket = 170'000;
    usb::EmulatedBus::StreamLink link;
    link.linkBytesPerSecond = 1'000'000;
    link.turnaround = 50ms;
    auto stream = usb.bus->addStreamDevice(link);
    usb::UsbError error{};
    const KX790_HANDLE handle = usb::UsbStack::instance().open(stream->sysName(), {}, error);
    ASSERT_NE(handle, usb::kInvalidHandle);
    EmulatedUsb::setTimeouts(handle, 200);
    KX790SetBufDownload(handle, c.buffered ? 1 : 0);
    const auto data = pattern(std::size_t{kPacket} * c.packets);
    const auto file = dir.path() / "send.bin";
    writeFile(file, data);
    {
        const EpCfgInfoEx cfg = outConfig(1, kPacket);
        RWThreadOUT engine(owner.owner(handle), window, cfg, u"o");
        ASSERT_TRUE(engine.startFileThread(cfg, wide(file)));
        ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0));
        owner.waitFor([&] { return owner.logCount("o：文件发送") > 0; });
        printFigures(std::string(c.name) + (owner.logCount("完成") ? " (completed)" : owner.logCount("中止") ? " (aborted)" : ""),
                     owner, 1, sentOf(engine), stream->sunkTotal(0x01));
        EXPECT_TRUE(owner.waitForLog("o：文件发送完成，累计发送 " + std::to_string(data.size()) + " B 数据。"))
            << owner.allLogs();
        EXPECT_EQ(owner.logCount("失败"), 0) << owner.allLogs();
        EXPECT_EQ(stream->sunkTotal(0x01), data.size());
        EXPECT_EQ(sentOf(engine), data.size());
    }
    // Nothing was left for the next write.
    std::uint32_t n = 512;
    const int next = KX790WriteEndP(handle, 1, data.data(), &n);
    std::cout << "[ figures  ] " << c.name << ": the next write " << (next ? "goes" : "fails") << ", errno "
              << (next ? 0 : sys::lastError()) << "\n";
    EXPECT_EQ(next, 1) << sys::lastError();
    usb::UsbStack::instance().close(handle);
}

INSTANTIATE_TEST_SUITE_P(Packets, DeadlineTest,
                         ::testing::Values(DeadlineCase{"OneDirect", 1, false}, DeadlineCase{"ThreeDirect", 3, false},
                                           DeadlineCase{"OneBuffered", 1, true}, DeadlineCase{"TwoBuffered", 2, true},
                                           DeadlineCase{"ThreeBuffered", 3, true},
                                           DeadlineCase{"SixBuffered", 6, true}),
                         [](const ::testing::TestParamInfo<DeadlineCase>& info) { return std::string(info.param.name); });

// ---- each write by its own time-out --------------------------------------------------------

// Two 1 MiB writes queued at 5,000 ms into a device taking 700 kB/s (1.5 s each), the time-out
// then lowered to 200 ms: the setting touches only writes made after it, so the account waits for
// both and the device took all of it.
TEST_F(QueuedOutcomeTest, SettleWaitsForEachWriteByItsOwnTimeOut)
{
    EmulatedUsb::setTimeouts(usb.handle, 5000);
    usb.device->setBandwidthCap(700'000);
    KX790SetBufDownload(usb.handle, 1);
    std::uint64_t shown = 0;
    SentWrites account(
        usb.handle, kSinkEp, [&](const std::uint8_t*, const SentWrites::Shared*, std::size_t, std::uint32_t n) { shown += n; },
        [] { return false; });
    const auto data = pattern(1 << 20);
    for (int i = 0; i < 2; ++i) {
        std::uint32_t n = static_cast<std::uint32_t>(data.size());
        ASSERT_TRUE(account.write(data.data(), nullptr, 0, n, KX790AbortCount(usb.handle, kSinkEp, 0)));
    }
    EmulatedUsb::setTimeouts(usb.handle, 200);
    const auto since = std::chrono::steady_clock::now();
    const SentWrites::Loss loss = account.settle();
    std::cout << "[ figures  ] settle after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count()
              << " ms: lost " << loss.bytes << " B (errno " << loss.error << "), shown " << shown << " B, taken "
              << usb.device->sunkTotal(0x02) << " B\n";
    EXPECT_EQ(loss.bytes, 0u);
    EXPECT_EQ(loss.error, 0);
    EXPECT_EQ(shown, 2 * data.size());
    EXPECT_EQ(usb.device->sunkTotal(0x02), 2 * data.size());
}

// ---- session doubles ----------------------------------------------------------------------

// A session whose completions of submitted transfers of 0x02 can be changed: the next
// cancellation reported as a stall (a real failure that a reset's cancel meets), or every one
// held back (a lost completion) until released.
class OutcomeSession final : public usb::test::ForwardingSession {
public:
    struct Habits {
        std::atomic<bool> stallNextCancel{false};
        std::atomic<bool> holdCompletions{false};
        std::mutex mutex;
        std::vector<std::function<void()>> held;
        void release()
        {
            std::vector<std::function<void()>> ends;
            {
                std::lock_guard lock(mutex);
                ends.swap(held);
            }
            for (auto& end : ends)
                end();
        }
    };
    OutcomeSession(std::unique_ptr<usb::UsbSession> inner, Habits& habits)
        : ForwardingSession(std::move(inner)), habits_(habits)
    {}
    usb::UsbError submit(usb::TransferRequest& r, usb::UsbSession::TransferDone done) override
    {
        if (r.endpointAddress != 0x02)
            return inner().submit(r, std::move(done));
        return inner().submit(r, [this, done = std::move(done)](usb::UsbError result) {
            if (result == usb::UsbError::Cancelled && habits_.stallNextCancel.exchange(false))
                result = usb::UsbError::Pipe;
            if (habits_.holdCompletions) {
                std::lock_guard lock(habits_.mutex);
                habits_.held.push_back([done, result] { done(result); });
                return;
            }
            done(result);
        });
    }

private:
    Habits& habits_;
};

class DoubledTest : public QueuedOutcomeTest {
protected:
    void SetUp() override
    {
        usb::UsbStack::instance().close(usb.handle);
        usb::UsbStack::instance().replaceBackend(
            std::make_shared<usb::test::WrappingBus>(usb.bus, [this](std::unique_ptr<usb::UsbSession> inner) {
                return std::make_unique<OutcomeSession>(std::move(inner), habits);
            }));
        usb.handle = usb.open();
        EmulatedUsb::setTimeouts(usb.handle, 200);
    }
    void TearDown() override
    {
        habits.holdCompletions = false;
        habits.release();
        usb::UsbStack::instance().close(usb.handle);
        usb.handle = usb::kInvalidHandle;
    }
    OutcomeSession::Habits habits;
};

// A reset ends the send's call while the head of its queue meets a real failure: the send goes on
// after the reset, but the failure is its own and is told, not dropped with the cancellation.
TEST_F(DoubledTest, AnOutsideEndKeepsARealFailureOfTheQueue)
{
    EmulatedUsb::setTimeouts(usb.handle, 60000); // nothing ends the held writes but the reset
    usb.device->holdSubmitted(0x02); // nothing goes: the queue fills and the send waits for room
    KX790SetBufDownload(usb.handle, 1);
    window.bytes = pattern(512);
    const EpCfgInfoEx c = outConfig(kSinkEp, 512, true);
    RWThreadOUT engine(owner.owner(usb.handle), window, c, u"o");
    ASSERT_TRUE(engine.startWriteThread(c));
    const auto device = usb::UsbStack::instance().find(usb.handle);
    ASSERT_TRUE(owner.waitFor([&] {
        return device->downloadCounts(kSinkEp).inFlight == usb::kDownloadMaxQueued && device->callsInProgress(0x02) == 1;
    }));
    habits.stallNextCancel = true;
    ASSERT_EQ(KX790ResetDevice(usb.handle), 1);
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0)) << owner.allLogs();
    const auto told = notSentLines(owner, kSinkEp);
    ASSERT_EQ(told.size(), 1u) << owner.allLogs();
    EXPECT_GE(told[0], 512u);
    EXPECT_NE(owner.allLogs().find(usb::usbErrorText(EPIPE, true)), std::string::npos) << owner.allLogs();
    EXPECT_EQ(sentOf(engine), 0u);
    usb.device->releaseSubmitted(0x02);
}

// A queued write whose completion never comes: the account waits for it by its time-out and a
// margin, then counts it as lost; nothing of it is shown.
TEST_F(DoubledTest, SettleCountsAWriteThatNeverEndedAsLost)
{
    KX790SetBufDownload(usb.handle, 1);
    habits.holdCompletions = true;
    std::uint64_t shown = 0;
    SentWrites account(
        usb.handle, kSinkEp, [&](const std::uint8_t*, const SentWrites::Shared*, std::size_t, std::uint32_t n) { shown += n; },
        [] { return false; });
    const auto data = pattern(512);
    std::uint32_t n = 512;
    ASSERT_TRUE(account.write(data.data(), nullptr, 0, n, KX790AbortCount(usb.handle, kSinkEp, 0)));
    const SentWrites::Loss loss = account.settle();
    EXPECT_EQ(loss.bytes, 512u);
    EXPECT_EQ(loss.error, ETIMEDOUT);
    EXPECT_EQ(shown, 0u);
}

// ---- a reset loses no byte of a send --------------------------------------------------------

class ResetSendTest : public QueuedOutcomeTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        usb.device->sink(0x02, 4u << 20);
        usb.device->setBandwidthCap(1'000'000);
        KX790SetBufDownload(usb.handle, GetParam() ? 1 : 0);
    }
    // Starts a file send of `size` bytes in packets of 4 KiB; the file's bytes.
    std::vector<std::uint8_t> startFileSend(RWThreadOUT& engine, std::size_t size)
    {
        auto data = pattern(size);
        const auto file = dir.path() / "send.bin";
        writeFile(file, data);
        EXPECT_TRUE(engine.startFileThread(outConfig(kSinkEp, 4096), wide(file)));
        return data;
    }
    // A reset of the device once 100 KiB have gone, as another window or a loop test's start makes it.
    void resetOnceUnderWay()
    {
        ASSERT_TRUE(owner.waitFor([&] { return usb.device->sunkTotal(0x02) >= 100 * 1024; }));
        ASSERT_EQ(KX790ResetDevice(usb.handle), 1);
    }
};

// 512 KiB into a 1 MB/s sink with one reset in the middle: every byte reaches the device once, in
// order, and the send completes, buffered as direct.
TEST_P(ResetSendTest, AFileSendGoesOnThroughAReset)
{
    RWThreadOUT engine(owner.owner(usb.handle), window, outConfig(kSinkEp, 4096), u"o");
    const auto data = startFileSend(engine, 512 * 1024);
    resetOnceUnderWay();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0));
    owner.waitFor([&] { return owner.logCount("o：文件发送") > 0; });
    printFigures(std::string(GetParam() ? "buffered" : "direct") + " file of 512 KiB through a reset" +
                     (owner.logCount("完成") ? " (completed)" : owner.logCount("中止") ? " (aborted)" : ""),
                 owner, kSinkEp, sentOf(engine), usb.device->sunkTotal(0x02));
    EXPECT_TRUE(owner.waitForLog("o：文件发送完成，累计发送 524288 B 数据。")) << owner.allLogs();
    EXPECT_EQ(owner.logCount("失败"), 0) << owner.allLogs();
    EXPECT_EQ(sentOf(engine), data.size());
    EXPECT_TRUE(usb.device->sunk(0x02) == data) << usb.device->sunkTotal(0x02);
}

// A continuous send through a reset: what the reset cancelled goes once, not twice, and is never
// told; what is counted is what the device took, in the order of the stream.
TEST_P(ResetSendTest, AContinuousSendGoesOnThroughAResetAndSendsNothingTwice)
{
    const auto data = pattern(4096);
    window.bytes = data;
    const EpCfgInfoEx c = outConfig(kSinkEp, 512, true);
    RWThreadOUT engine(owner.owner(usb.handle), window, c, u"o");
    ASSERT_TRUE(engine.startWriteThread(c));
    resetOnceUnderWay();
    ASSERT_TRUE(owner.waitFor([&] { return usb.device->sunkTotal(0x02) >= 300 * 1024; }));
    engine.stopThread();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0));
    const auto got = usb.device->sunk(0x02);
    ASSERT_EQ(got.size(), usb.device->sunkTotal(0x02));
    EXPECT_EQ(sentOf(engine), got.size());
    EXPECT_EQ(owner.logCount("失败"), 0) << owner.allLogs();
    for (std::size_t i = 0; i < got.size(); i += data.size()) {
        const std::size_t n = std::min(data.size(), got.size() - i);
        ASSERT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n),
                               got.begin() + static_cast<std::ptrdiff_t>(i)))
            << "at " << i;
    }
}

// A reset, then a device that stops taking: the failure that ends the file send is the device's
// time-out, not the reset's cancellation, and every byte of the file is shown or told.
TEST_P(ResetSendTest, AResetThenADeviceThatStopsTakingEndsTheFileSendWithItsTimeOut)
{
    RWThreadOUT engine(owner.owner(usb.handle), window, outConfig(kSinkEp, 4096), u"o");
    const auto data = startFileSend(engine, 2 << 20);
    resetOnceUnderWay();
    usb.device->blockOut(0x02);
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0));
    printFigures(std::string(GetParam() ? "buffered" : "direct") + " file of 2 MiB, a reset, then no more taken", owner,
                 kSinkEp, sentOf(engine), usb.device->sunkTotal(0x02));
    const auto told = notSentLines(owner, kSinkEp);
    ASSERT_EQ(told.size(), 1u) << owner.allLogs();
    EXPECT_EQ(told[0] + sentOf(engine), data.size());
    EXPECT_EQ(sentOf(engine), usb.device->sunkTotal(0x02));
    EXPECT_NE(owner.allLogs().find(std::strerror(ETIMEDOUT)), std::string::npos) << owner.allLogs();
    EXPECT_EQ(owner.logCount("文件发送"), 0) << owner.allLogs();
}

INSTANTIATE_TEST_SUITE_P(Modes, ResetSendTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "Buffered" : "Direct");
});

} // namespace
} // namespace valkyn
