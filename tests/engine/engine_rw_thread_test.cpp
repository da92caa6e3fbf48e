// The IN/multi-endpoint engine and the OUT window's engine on the emulated bus.
#include "engine/rw_thread_ex.h"
#include "engine/rw_thread_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <future>
#include <ostream>
#include <thread>

#include "tests/engine/engine_test_fixture.h"

namespace valkyn {
namespace {

using namespace enginetest;

constexpr std::uint8_t kLoopEp = 1; // OUT 0x01 loops back to IN 0x81
constexpr std::uint8_t kSideEp = 2; // OUT 0x02 is a sink; IN 0x82 is scripted per test

EpCfgInfoEx config(std::uint8_t number, std::uint8_t direction, std::uint32_t length, bool continuous = false,
                   std::uint32_t intervalMs = 0)
{
    EpCfgInfoEx c;
    c.number = number;
    c.direction = direction;
    c.transferType = 2;
    c.length = length;
    c.continuous = continuous;
    c.intervalMs = intervalMs;
    return c;
}

// A counting source on IN 0x82: byte k of the stream is k mod 251. The count it gives is of the
// bytes the device handed out.
std::shared_ptr<std::atomic<std::uint64_t>> countingSource(usb::EmulatedDevice& device)
{
    auto next = std::make_shared<std::atomic<std::uint64_t>>(0);
    device.source(0x82, [next](std::size_t maxPacket) {
        std::vector<std::uint8_t> p(maxPacket);
        std::uint64_t k = next->fetch_add(maxPacket);
        for (auto& b : p)
            b = static_cast<std::uint8_t>(k++ % 251);
        return p;
    });
    return next;
}

bool isCountingStream(const std::vector<std::uint8_t>& bytes, std::uint64_t first)
{
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] != static_cast<std::uint8_t>((first + i) % 251))
            return false;
    return true;
}

// A display that holds every block until it is opened: the ring fills up behind it.
class GateSink : public DisplaySink {
public:
    void AppendData(const std::uint8_t* bytes, std::uint32_t length, bool received) override
    {
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return open_; });
            --waiting_;
        }
        inner.AppendData(bytes, length, received);
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool someoneWaits()
    {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }
    RecordingSink inner;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

class GatePanel : public FakeReceivePanel {
public:
    DisplaySink* display() override { return &gate; }
    GateSink gate;
};

class EngineTest : public ::testing::Test {
protected:
    std::uint64_t sent(const RWThreadEx& e) const
    {
        std::uint64_t tx = 0, rx = 0;
        e.getCounts(tx, rx);
        return tx;
    }
    std::uint64_t received(const RWThreadEx& e) const
    {
        std::uint64_t tx = 0, rx = 0;
        e.getCounts(tx, rx);
        return rx;
    }

    EmulatedUsb usb;
    RecordingOwner owner;
    TempDir dir;
    FakeReceivePanel receive;
    FakeSendPanel send;
};

TEST_F(EngineTest, SingleWriteIsCutIntoPacketsOfTheLength)
{
    send.bytes = pattern(100);
    RWThreadEx engine(owner.owner(usb.handle), &receive, &send, config(kSideEp, 0, 32), u"EP: 2 Bulk OUT");
    ASSERT_TRUE(engine.startThread(config(kSideEp, 0, 32)));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0)) << owner.allLogs();
    ASSERT_GE(owner.messages.size(), 2u);
    EXPECT_EQ(owner.messages.front(), (Message{WM_THREAD_STATE, kThreadWriteLoop, 1}));

    // The consumer shows what was sent, once the engine is stopped at the latest.
    engine.stopThread();
    ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() == 100; }));
    const auto blocks = receive.sink.blocks();
    ASSERT_EQ(blocks.size(), 4u);
    const std::size_t sizes[] = {32, 32, 32, 4};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(blocks[i].bytes.size(), sizes[i]);
        EXPECT_FALSE(blocks[i].received);
    }
    EXPECT_EQ(receive.sink.bytes(), pattern(100));
    EXPECT_EQ(sent(engine), 100u);
    EXPECT_EQ(usb.device->sunkTotal(0x02), 100u);
    EXPECT_EQ(usb.device->sunk(0x02), pattern(100));
}

TEST_F(EngineTest, TextIsSentInTheChosenEncoding)
{
    send.hex = false;
    send.textValue = u"数据";
    send.encoding = 0; // GBK
    RWThreadEx engine(owner.owner(usb.handle), &receive, &send, config(kSideEp, 0, 64), u"w");
    ASSERT_TRUE(engine.startThread(config(kSideEp, 0, 64)));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0));
    const std::string gbk = wideToGbk(u"数据");
    EXPECT_EQ(usb.device->sunk(0x02), std::vector<std::uint8_t>(gbk.begin(), gbk.end()));
}

TEST_F(EngineTest, TimedWriteRepeatsUntilStoppedAndEveryPacketIsShown)
{
    send.bytes = pattern(10);
    RWThreadEx engine(owner.owner(usb.handle), &receive, &send, config(kSideEp, 0, 64), u"w");
    ASSERT_TRUE(engine.startThread(config(kSideEp, 0, 64, true, 5)));
    ASSERT_TRUE(owner.waitFor([&] { return usb.device->sunkTotal(0x02) >= 30; }));
    engine.stopThread();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0));
    ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() == sent(engine); }));
    EXPECT_EQ(sent(engine), usb.device->sunkTotal(0x02));
    EXPECT_EQ(sent(engine) % 10, 0u);
    for (const auto& b : receive.sink.blocks())
        EXPECT_EQ(b.bytes, pattern(10));
}

TEST_F(EngineTest, SingleReadShowsOneBlockAsReceived)
{
    usb.device->queueIn(0x82, {pattern(20)});
    RWThreadEx engine(owner.owner(usb.handle), &receive, nullptr, config(kSideEp, 1, 64), u"r");
    ASSERT_TRUE(engine.startThread(config(kSideEp, 1, 64)));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0));
    EXPECT_EQ(owner.count(WM_THREAD_STATE, kThreadReadLoop, 1), 1);
    ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() == 20; }));
    const auto blocks = receive.sink.blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].received);
    EXPECT_EQ(blocks[0].bytes, pattern(20));
    EXPECT_EQ(received(engine), 20u);
}

TEST_F(EngineTest, ContinuousReadWithRealTimeSaveTickedMidRun)
{
    countingSource(*usb.device);
    const auto file = dir / "rt.bin";
    std::uint64_t counted = 0;
    {
        RWThreadEx engine(owner.owner(usb.handle), &receive, nullptr, config(kSideEp, 1, 512), u"r");
        ASSERT_TRUE(engine.startThread(config(kSideEp, 1, 512, true, 0)));
        ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() >= 8 * 512; }));

        receive.setPath(engine.dataMutex(), file);
        receive.save = true;
        ASSERT_TRUE(
            owner.waitFor([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 20480; }));
        engine.stopThread();
        ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0));
        counted = received(engine);
    } // the destructor joins the consumer, which writes its last batch and closes the file

    // Every counted byte reached the display, and the file holds an unbroken tail of the stream,
    // from the block that opened it to the last one.
    const auto shown = receive.sink.bytes();
    EXPECT_EQ(shown.size(), counted);
    EXPECT_TRUE(isCountingStream(shown, 0));
    const auto saved = readFile(file);
    ASSERT_GT(saved.size(), 20480u);
    ASSERT_LT(saved.size(), shown.size());
    EXPECT_EQ(saved.size() % 512, 0u);
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), shown.end() - static_cast<std::ptrdiff_t>(saved.size())));
}

TEST_F(EngineTest, StopWithBlocksStillQueuedShowsAndSavesThemAll)
{
    countingSource(*usb.device);
    GatePanel panel;
    const auto file = dir / "queued.bin";
    panel.path = wide(file);
    panel.save = true;
    {
        RWThreadEx engine(owner.owner(usb.handle), &panel, nullptr, config(kSideEp, 1, 512), u"r");
        ASSERT_TRUE(engine.startThread(config(kSideEp, 1, 512, true, 0)));
        // The display holds the first block; the ring fills up behind it and the reader waits.
        ASSERT_TRUE(owner.waitFor([&] { return panel.gate.someoneWaits() && received(engine) >= 11 * 512; }));
        engine.stopThread();
        panel.gate.open();
        ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0));
        ASSERT_TRUE(owner.waitFor([&] { return panel.gate.inner.total() == received(engine); }));
        EXPECT_GE(panel.gate.inner.total(), 11u * 512u);
    } // the destructor joins the consumer, which closes the file
    const auto shown = panel.gate.inner.bytes();
    EXPECT_EQ(readFile(file), shown);
    EXPECT_TRUE(isCountingStream(shown, 0));
}

TEST_F(EngineTest, BlockThatOpensALateSaveFileIsWritten)
{
    EmulatedUsb::setTimeouts(usb.handle, 10000); // the reader waits for each queued packet
    const auto file = dir / "late.bin";
    {
        RWThreadEx engine(owner.owner(usb.handle), &receive, nullptr, config(kSideEp, 1, 512), u"r");
        ASSERT_TRUE(engine.startThread(config(kSideEp, 1, 512, true, 0)));
        usb.device->queueIn(0x82, {pattern(16, 1)});
        ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() == 16; }));
        // The first block is shown before the consumer looks at the switch: saving goes on only
        // after that look (one at the start, one for the block), or the first block is saved too.
        ASSERT_TRUE(owner.waitFor([&] { return receive.saveLooks.load() >= 2; }));
        receive.setPath(engine.dataMutex(), file);
        receive.save = true;
        usb.device->queueIn(0x82, {pattern(16, 2)});
        ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() == 32; }));
        // The block is shown before the consumer looks at the save switch: only once the file is
        // open may the switch go off again.
        ASSERT_TRUE(owner.waitFor([&] { return std::filesystem::exists(file); }));
        receive.save = false; // an open file stays open until the consumer ends
        usb.device->queueIn(0x82, {pattern(16, 3)});
        ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() == 48; }));
        engine.stopThread(); // it ends the waiting read at once
    }
    auto expected = pattern(16, 2);
    const auto third = pattern(16, 3);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(readFile(file), expected);
}

// However a read loop ends, everything it received is in the real-time save file soon after,
// although the run is neither stopped nor started again and the engine lives on: 85 packets of
// 512 bytes, so that the last 1,536 of them are less than a whole batch.
struct RunEndCase {
    const char* name;
    std::uint32_t timeoutMs; // of the driver; long where the end must come from elsewhere
    bool continuous;
    std::function<void(EmulatedUsb&, RWThreadEx&)> end; // ends the loop (nothing: it ends itself)
};

void PrintTo(const RunEndCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunEndTest : public EngineTest, public ::testing::WithParamInterface<RunEndCase> {};

TEST_P(RunEndTest, EverythingReceivedIsInTheSaveFileWithoutAStopOrStart)
{
    const RunEndCase& c = GetParam();
    EmulatedUsb::setTimeouts(usb.handle, c.timeoutMs);
    const std::size_t packets = c.continuous ? 85 : 1;
    std::vector<std::vector<std::uint8_t>> queued;
    std::vector<std::uint8_t> stream;
    for (std::size_t k = 0; k < packets; ++k) {
        queued.push_back(pattern(512, static_cast<std::uint32_t>(k + 1)));
        stream.insert(stream.end(), queued.back().begin(), queued.back().end());
    }
    usb.device->queueIn(0x82, queued);
    const auto file = dir / "rt.bin";
    receive.path = wide(file);
    receive.save = true;
    RWThreadEx engine(owner.owner(usb.handle), &receive, nullptr, config(kSideEp, 1, 512), u"r");
    ASSERT_TRUE(engine.startThread(config(kSideEp, 1, 512, c.continuous, 0)));
    ASSERT_TRUE(owner.waitFor([&] { return received(engine) == stream.size(); }));
    if (c.end)
        c.end(usb, engine);
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0));
    const auto ended = std::chrono::steady_clock::now();
    const auto size = [&] { return std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0; };
    ASSERT_TRUE(owner.waitFor([&] { return size() == stream.size(); })) << size() << " bytes saved";
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 1s);
    EXPECT_EQ(readFile(file), stream);
    EXPECT_EQ(received(engine), stream.size());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RunEndTest,
    ::testing::Values(
        RunEndCase{"ReadFailure", 10000, true, [](EmulatedUsb& usb, RWThreadEx&) { usb.device->stall(0x82); }},
        RunEndCase{"TimeOut", 150, true, {}},
        RunEndCase{"Unplug", 10000, true, [](EmulatedUsb& usb, RWThreadEx&) { ASSERT_TRUE(usb.bus->unplug("1-1")); }},
        RunEndCase{"Stop", 150, true, [](EmulatedUsb&, RWThreadEx& engine) { engine.stopThread(); }},
        RunEndCase{"SingleRead", 10000, false, {}}),
    [](const ::testing::TestParamInfo<RunEndCase>& info) { return std::string(info.param.name); });

// However a continuous read is ended (a stop, the window's close, a stop while the display lags
// behind), what the device handed out reaches the display and the save file, with the buffer box
// ticked as without it: what completed buffered transfers brought is read before the engine ends,
// what is still in flight is cancelled and nothing is asked for afterwards. The blocks (the lines
// of the log mode) are cut as direct reads cut them, up to the last one, also for read lengths
// that are no whole number of packets.
struct KeptCase {
    const char* name;
    bool buffered;
    bool displayBehind; // the display holds the blocks until the stop: the ring and the driver keep bytes
    bool close;         // the engine goes (the window closes) instead of a stop
    std::uint32_t transferSize = 512; // of the buffered transfers
    std::uint32_t readLength = 512;
};

// The first block that a direct read of `length` bytes could not have given at its place in a
// stream of full packets of 512 bytes; -1 when there is none. A read that begins on a packet's
// border asks for the length rounded up to whole packets and gives up to the length of what came
// (fewer packets when a stop cut it short); the rest of the last packet waits for the next reads,
// which take it up to the length and end with the packet.
long firstBlockNoDirectReadGives(const std::vector<RecordingSink::Block>& blocks, std::uint32_t length)
{
    constexpr std::uint64_t kPacket = 512;
    const std::uint64_t packets = (length + kPacket - 1) / kPacket;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::uint64_t n = blocks[i].bytes.size();
        const std::uint64_t inPacket = at % kPacket;
        bool direct = false;
        if (inPacket != 0) {
            direct = n == std::min<std::uint64_t>(length, kPacket - inPacket);
        } else {
            for (std::uint64_t k = 1; k <= packets && !direct; ++k)
                direct = n == std::min<std::uint64_t>(length, k * kPacket);
        }
        if (!direct)
            return static_cast<long>(i);
        at += n;
    }
    return -1;
}

void PrintTo(const KeptCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeptTest : public EngineTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptTest, EveryByteTheDeviceHandedOutIsShownAndSaved)
{
    const KeptCase& c = GetParam();
    EmulatedUsb::setTimeouts(usb.handle, 1000);
    // A counting stream on a link slow enough that transfers are in flight whenever the run ends.
    usb.device->setBandwidthCap(2 * 1024 * 1024);
    const auto handedOut = countingSource(*usb.device);
    if (c.buffered)
        KX790SetBufUploadEx(usb.handle, 1, kSideEp, c.transferSize);
    const auto queryKept = [&] {
        std::uint32_t kept = 0, inFlight = 0;
        KX790QueryBufUploadEx(usb.handle, kSideEp, &kept, &inFlight);
        return std::pair{kept, inFlight};
    };
    GatePanel panel;
    const auto file = dir / "kept.bin";
    panel.path = wide(file);
    panel.save = true;
    if (!c.displayBehind)
        panel.gate.open();
    const EpCfgInfoEx reading = config(kSideEp, 1, c.readLength, true, 0);
    auto engine = std::make_unique<RWThreadEx>(owner.owner(usb.handle), &panel, nullptr, reading, u"r");
    ASSERT_TRUE(engine->startThread(reading));
    if (c.displayBehind) // the reader waits on the full ring while the driver keeps what comes
        ASSERT_TRUE(
            owner.waitFor([&] { return panel.gate.someoneWaits() && (!c.buffered || queryKept().first >= 8192); }));
    else
        ASSERT_TRUE(owner.waitFor([&] { return panel.gate.inner.total() >= 64 * 1024; }));
    if (c.close) {
        panel.gate.open();
        engine.reset();
    } else {
        engine->stopThread();
        panel.gate.open();
        ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0));
        ASSERT_TRUE(owner.waitFor([&] { return panel.gate.inner.total() == received(*engine); }));
        engine.reset(); // joins the consumer, which closes the file
    }
    // Nothing is kept for a read that no one makes, and nothing more is asked for.
    EXPECT_EQ(queryKept(), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    const auto shown = panel.gate.inner.bytes();
    EXPECT_EQ(shown.size(), handedOut->load());
    EXPECT_TRUE(isCountingStream(shown, 0));
    EXPECT_EQ(readFile(file), shown);
    const auto blocks = panel.gate.inner.blocks();
    const long wrong = firstBlockNoDirectReadGives(blocks, c.readLength);
    EXPECT_EQ(wrong, -1) << "block " << wrong << " of " << blocks.size() << ": "
                         << (wrong < 0 ? 0 : blocks[static_cast<std::size_t>(wrong)].bytes.size()) << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Ends, KeptTest,
                         ::testing::Values(KeptCase{"Stop", false, false, false}, KeptCase{"Close", false, false, true},
                                           KeptCase{"StopBuffered", true, false, false},
                                           KeptCase{"CloseBuffered", true, false, true},
                                           KeptCase{"StopBufferedDisplayBehind", true, true, false},
                                           KeptCase{"CloseBufferedDisplayBehind", true, true, true},
                                           KeptCase{"StopBuffered64KiB", true, false, false, 65536},
                                           KeptCase{"CloseBuffered64KiB", true, false, true, 65536},
                                           KeptCase{"StopBuffered64KiBDisplayBehind", true, true, false, 65536},
                                           KeptCase{"CloseBuffered64KiBDisplayBehind", true, true, true, 65536},
                                           KeptCase{"StopLength3", false, false, false, 3, 3},
                                           KeptCase{"StopBufferedLength3", true, false, false, 3, 3},
                                           KeptCase{"StopBufferedLength3DisplayBehind", true, true, false, 3, 3},
                                           KeptCase{"CloseBufferedLength3DisplayBehind", true, true, true, 3, 3},
                                           KeptCase{"StopLength513", false, false, false, 513, 513},
                                           KeptCase{"StopBufferedLength513", true, false, false, 513, 513},
                                           KeptCase{"StopBufferedLength513DisplayBehind", true, true, false, 513, 513},
                                           KeptCase{"CloseBufferedLength513DisplayBehind", true, true, true, 513, 513}),
                         [](const ::testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// Aborts of the IN endpoint from elsewhere that land while the run's end reads what the driver
// kept: a read they cut short is made again, and every byte the device handed out is counted and
// shown. The display holds the blocks until the stop, so that much is kept; the reads of 64 bytes
// take it in thousands of calls, and the aborts go on until the run has ended.
TEST_F(EngineTest, AbortsWhileTheRunsEndReadsWhatWasKeptLoseNoByte)
{
    EmulatedUsb::setTimeouts(usb.handle, 1000);
    const auto handedOut = countingSource(*usb.device);
    KX790SetBufUploadEx(usb.handle, 1, kSideEp, 512);
    const auto kept = [&] {
        std::uint32_t bytes = 0;
        KX790QueryBufUploadEx(usb.handle, kSideEp, &bytes, nullptr);
        return bytes;
    };
    GatePanel panel;
    const EpCfgInfoEx reading = config(kSideEp, 1, 64, true, 0);
    RWThreadEx engine(owner.owner(usb.handle), &panel, nullptr, reading, u"r");
    ASSERT_TRUE(engine.startThread(reading));
    ASSERT_TRUE(owner.waitFor([&] { return panel.gate.someoneWaits() && kept() >= 128 * 1024; }));
    engine.stopThread();
    std::atomic<bool> runEnded{false};
    std::thread aborter([&] {
        while (!runEnded.load())
            KX790AbortEndPRead(usb.handle, kSideEp);
    });
    panel.gate.open();
    const bool reported = owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0);
    runEnded = true;
    aborter.join();
    ASSERT_TRUE(reported) << owner.allLogs();
    ASSERT_TRUE(owner.waitFor([&] { return panel.gate.inner.total() == received(engine); }));
    EXPECT_EQ(kept(), 0u);
    EXPECT_EQ(received(engine), handedOut->load());
    const auto shown = panel.gate.inner.bytes();
    EXPECT_EQ(shown.size(), handedOut->load());
    EXPECT_TRUE(isCountingStream(shown, 0));
}

// A stop that lands in a buffered read which has taken the bytes of some transfers and waits for
// the next one (held back on its way to the device) ends that read with its bytes: they are shown
// and saved as the run's last block, and nothing is left kept.
TEST_F(EngineTest, AStopDuringAReadThatWaitsForTheNextTransferKeepsWhatTheReadTook)
{
    constexpr std::uint32_t kTransfer = 512, kRead = 8 * kTransfer;
    constexpr std::size_t kReleased = 3 * 8 + 5; // three whole reads, and five transfers of the fourth
    EmulatedUsb::setTimeouts(usb.handle, 60000); // only the stop ends the waiting read in time
    const auto handedOut = countingSource(*usb.device);
    usb.device->holdSubmitted(0x82);
    usb.device->releaseSubmitted(0x82, kReleased);
    KX790SetBufUploadEx(usb.handle, 1, kSideEp, kTransfer);
    const auto file = dir / "held.bin";
    receive.path = wide(file);
    receive.save = true;
    const auto device = usb::UsbStack::instance().find(usb.handle);
    {
        RWThreadEx engine(owner.owner(usb.handle), &receive, nullptr, config(kSideEp, 1, kRead), u"r");
        ASSERT_TRUE(engine.startThread(config(kSideEp, 1, kRead, true, 0)));
        // The fourth read has taken what the released transfers brought and waits for the next.
        ASSERT_TRUE(owner.waitFor([&] {
            std::uint32_t kept = 0;
            KX790QueryBufUploadEx(usb.handle, kSideEp, &kept, nullptr);
            return received(engine) == 3 * kRead && handedOut->load() == kReleased * kTransfer && kept == 0 &&
                   usb.device->heldSubmitted(0x82) > 0 && device->callsInProgress(0x82) == 1;
        })) << received(engine);
        engine.stopThread();
        ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0));
        ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() == received(engine); }));
    }
    EXPECT_EQ(owner.logCount("失败"), 0) << owner.allLogs();
    const auto shown = receive.sink.bytes();
    EXPECT_EQ(shown.size(), kReleased * kTransfer);
    EXPECT_TRUE(isCountingStream(shown, 0));
    EXPECT_EQ(readFile(file), shown);
    const auto blocks = receive.sink.blocks();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks.back().bytes.size(), 5 * kTransfer);
}

TEST_F(EngineTest, SaveFileThatCannotBeOpenedOnlyDisablesSaving)
{
    usb.device->queueIn(0x82, {pattern(16)});
    receive.path = wide(dir / "missing-folder" / "x.bin");
    receive.save = true;
    RWThreadEx engine(owner.owner(usb.handle), &receive, nullptr, config(kSideEp, 1, 64), u"r");
    ASSERT_TRUE(engine.startThread(config(kSideEp, 1, 64)));
    ASSERT_TRUE(owner.waitForLog("保存文件打开失败，请重新打开保存文件"));
    EXPECT_NE(owner.allLogs().find("Error "), std::string::npos);
    ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() == 16; }));
}

TEST_F(EngineTest, StartRightAfterStopRunsAgain)
{
    countingSource(*usb.device);
    RWThreadEx engine(owner.owner(usb.handle), &receive, nullptr, config(kSideEp, 1, 512), u"r");
    ASSERT_TRUE(engine.startThread(config(kSideEp, 1, 512, true, 0)));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 1));
    engine.stopThread();
    engine.stopThread(); // a second stop while the first runs changes nothing
    ASSERT_TRUE(engine.startThread(config(kSideEp, 1, 512, true, 0)));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 1, 2));
    const std::uint64_t before = receive.sink.total();
    ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() > before + 4096; }));
    engine.stopThread();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0, 2));
}

TEST_F(EngineTest, StartWhileATaskRunsIsRefused)
{
    countingSource(*usb.device);
    RWThreadEx engine(owner.owner(usb.handle), &receive, &send, config(kSideEp, 1, 512), u"EP: 2 Bulk IN");
    ASSERT_TRUE(engine.startThread(config(kSideEp, 1, 512, true, 0)));
    EXPECT_FALSE(engine.startThread(config(kSideEp, 1, 512, true, 0)));
    EXPECT_FALSE(engine.startFileThread(config(kSideEp, 0, 512), wide(dir / "none")));
    ASSERT_TRUE(owner.waitForLog("EP: 2 Bulk IN：当前已有任务正在执行，请在当前任务结束后重试"));
    engine.stopThread();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0));
    EXPECT_EQ(owner.count(WM_THREAD_STATE, kThreadReadLoop, 1), 1);
}

TEST_F(EngineTest, StopDuringABlockedReadEndsTheLoop)
{
    EmulatedUsb::setTimeouts(usb.handle, 400); // nothing is queued on IN 0x82: the read waits
    RWThreadEx engine(owner.owner(usb.handle), &receive, nullptr, config(kSideEp, 1, 64), u"r");
    ASSERT_TRUE(engine.startThread(config(kSideEp, 1, 64, true, 0)));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 1));
    engine.stopThread();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0));
    EXPECT_EQ(receive.sink.total(), 0u);
}

TEST_F(EngineTest, IntervalPauseEndsAtOnceOnAStop)
{
    countingSource(*usb.device);
    RWThreadEx engine(owner.owner(usb.handle), &receive, nullptr, config(kSideEp, 1, 64), u"r");
    // An hour between reads: only a stop that wakes the pause lets the test end in time.
    ASSERT_TRUE(engine.startThread(config(kSideEp, 1, 64, true, 3600000)));
    ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() == 64; }));
    engine.stopThread();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0));
}

TEST_F(EngineTest, LengthsThatCannotBeHonouredAreRefusedWithReports)
{
    RWThreadEx engine(owner.owner(usb.handle), &receive, &send, config(kSideEp, 1, 0), u"r");
    ASSERT_TRUE(engine.startThread(config(kSideEp, 1, 0)));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0));
    EXPECT_EQ(owner.logCount("r：数据长度为 0，任务未执行"), 1);

    // The end report is posted from inside the refused task, which may still be returning when it
    // arrives: the next start waits until the engine takes it.
    ASSERT_TRUE(owner.waitFor([&] { return engine.startThread(config(kSideEp, 0, kMaxTransferLength + 1)); }));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0));
    EXPECT_EQ(owner.logCount("超过上限"), 1);
}

// A panel that fails in a way no standard exception describes: the write loop still ends with its
// end report, so the window does not stay locked.
TEST_F(EngineTest, AnyExceptionInATaskStillEndsItWithItsReport)
{
    class ThrowingSendPanel : public FakeSendPanel {
    public:
        std::shared_ptr<const std::vector<std::uint8_t>> hexBytes() const override { throw 42; }
    } throwing;
    RWThreadEx engine(owner.owner(usb.handle), &receive, &throwing, config(kSideEp, 0, 32), u"w");
    ASSERT_TRUE(engine.startThread(config(kSideEp, 0, 32)));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0)) << owner.allLogs();
    EXPECT_EQ(owner.logCount("w：任务异常结束"), 1) << owner.allLogs();
    // Nothing of the failed task is left running: the next start is accepted and ends alike. The
    // end report is posted from inside the task, which may still be returning when it arrives.
    ASSERT_TRUE(owner.waitFor([&] { return engine.startThread(config(kSideEp, 0, 32)); }));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0, 2));
}

TEST_F(EngineTest, FileSendWritesTheWholeFileInPackets)
{
    const auto file = dir / "send.bin";
    writeFile(file, pattern(3000));
    RWThreadEx engine(owner.owner(usb.handle), &receive, &send, config(kSideEp, 0, 512), u"w");
    ASSERT_TRUE(engine.startFileThread(config(kSideEp, 0, 512), wide(file)));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0));
    EXPECT_EQ(owner.messages.front(), (Message{WM_THREAD_STATE, kThreadFileSend, 1}));
    EXPECT_EQ(usb.device->sunkTotal(0x02), 3000u);
    EXPECT_EQ(usb.device->sunk(0x02), pattern(3000));
    EXPECT_EQ(sent(engine), 3000u);
    ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() == 3000; }));
    EXPECT_EQ(receive.sink.blocks().back().bytes.size(), 3000u % 512u);
    EXPECT_EQ(owner.logCount("文件发送"), 0); // this engine logs no completion text
}

TEST_F(EngineTest, FileThatCannotBeOpenedIsReportedAndEnds)
{
    RWThreadEx engine(owner.owner(usb.handle), &receive, &send, config(kSideEp, 0, 512), u"EP: 2 Bulk OUT");
    ASSERT_TRUE(engine.startFileThread(config(kSideEp, 0, 512), wide(dir / "nope.bin")));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0));
    EXPECT_EQ(owner.count(WM_THREAD_STATE, kThreadFileSend, 1), 1);
    EXPECT_TRUE(owner.waitForLog("EP: 2 Bulk OUT：文件读取失败！"));
    EXPECT_EQ(owner.prompt.texts(), std::vector<std::string>{"文件读取失败！"});
}

TEST_F(EngineTest, DeviceUnpluggedMidTransferEndsEveryTask)
{
    countingSource(*usb.device);
    const auto file = dir / "big.bin";
    writeFile(file, pattern(4 << 20));
    FakeReceivePanel otherPanel;
    RWThreadEx reader(owner.owner(usb.handle), &receive, nullptr, config(kSideEp, 1, 512), u"r");
    RWThreadEx writer(owner.owner(usb.handle), &otherPanel, &send, config(kLoopEp, 0, 512), u"w");
    RWThreadEx filer(owner.owner(usb.handle), &otherPanel, &send, config(kSideEp, 0, 512), u"f");
    send.bytes = pattern(512);
    ASSERT_TRUE(reader.startThread(config(kSideEp, 1, 512, true, 0)));
    ASSERT_TRUE(writer.startThread(config(kLoopEp, 0, 512, true, 1)));
    ASSERT_TRUE(filer.startFileThread(config(kSideEp, 0, 64, true, 1), wide(file)));
    ASSERT_TRUE(owner.waitFor([&] { return received(reader) > 4096 && sent(filer) > 0 && sent(writer) > 0; }));

    ASSERT_TRUE(usb.bus->unplug("1-1"));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0));
    EXPECT_TRUE(owner.waitForLog("EP 2, IN 端点读取失败，"));
    EXPECT_TRUE(owner.waitForLog("EP:1 OUT端点发送失败"));
    EXPECT_TRUE(owner.waitForLog("EP:2 OUT端点发送失败"));
}

TEST_F(EngineTest, FileThatShrinksWhileSentEndsTheSendAsFailed)
{
    const auto file = dir / "shrinks.bin";
    writeFile(file, pattern(64 * 5000));
    FakeOutWindow window;
    RWThreadOUT engine(owner.owner(usb.handle), window, config(kSideEp, 0, 64), u"o");
    ASSERT_TRUE(engine.startFileThread(config(kSideEp, 0, 64, true, 2), wide(file)));
    ASSERT_TRUE(owner.waitFor([&] { return usb.device->sunkTotal(0x02) >= 64 * 12; }));
    std::filesystem::resize_file(file, 0);
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0));
    EXPECT_TRUE(owner.waitForLog("o：文件读取失败！"));
    EXPECT_EQ(owner.logCount("文件发送"), 0); // neither completion nor abort: it failed
}

// ---- the OUT window's engine ----------------------------------------------------------------------

class OutEngineTest : public EngineTest {
protected:
    FakeOutWindow window;
};

TEST_F(OutEngineTest, SingleSendOfMorePacketsThanOne)
{
    window.bytes = pattern(130);
    RWThreadOUT engine(owner.owner(usb.handle), window, config(kSideEp, 0, 64), u"EP: 2 Bulk OUT");
    ASSERT_TRUE(engine.startWriteThread(config(kSideEp, 0, 64)));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0));
    ASSERT_TRUE(owner.waitFor([&] { return window.sink.total() == 130; }));
    const auto blocks = window.sink.blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[2].bytes.size(), 2u);
    EXPECT_EQ(usb.device->sunk(0x02), pattern(130));
}

TEST_F(OutEngineTest, StopDisplayKeepsSendingAndCountingButShowsNothing)
{
    window.bytes = pattern(64);
    window.stop = true;
    RWThreadOUT engine(owner.owner(usb.handle), window, config(kSideEp, 0, 64), u"o");
    ASSERT_TRUE(engine.startWriteThread(config(kSideEp, 0, 64, true, 0)));
    ASSERT_TRUE(owner.waitFor([&] { return usb.device->sunkTotal(0x02) >= 64 * 20; }));
    engine.stopThread();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0));
    std::uint64_t tx = 0, rx = 0;
    engine.getCounts(tx, rx);
    EXPECT_EQ(tx, usb.device->sunkTotal(0x02));
    EXPECT_EQ(window.sink.total(), 0u);
}

TEST_F(OutEngineTest, FileSendReportsCompletionOnlyForTheWholeFile)
{
    struct Case {
        std::size_t size;
        const char* text;
    };
    const Case cases[] = {
        {3000, "o：文件发送完成，累计发送 3000 B 数据。"},
        {0, "o：文件发送完成，累计发送 0 B 数据。"},
    };
    RWThreadOUT engine(owner.owner(usb.handle), window, config(kSideEp, 0, 64), u"o");
    int run = 0;
    for (const auto& c : cases) {
        const auto file = dir / ("f" + std::to_string(c.size));
        writeFile(file, pattern(c.size));
        // The end report is posted from inside the task, which may still be returning when it
        // arrives: the next start is accepted once it has.
        ASSERT_TRUE(owner.waitFor([&] { return engine.startFileThread(config(kSideEp, 0, 64), wide(file)); }));
        ++run;
        ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0, run));
        EXPECT_TRUE(owner.waitForLog(c.text)) << owner.allLogs();
    }
    EXPECT_EQ(owner.logCount("中止"), 0);
}

TEST_F(OutEngineTest, FileSendCutShortByAStopReportsTheAbortWithTheBytesWritten)
{
    const auto file = dir / "slow.bin";
    writeFile(file, pattern(64 * 5000));
    RWThreadOUT engine(owner.owner(usb.handle), window, config(kSideEp, 0, 64), u"o");
    // A pause after every packet makes the send slow enough to be stopped halfway.
    ASSERT_TRUE(engine.startFileThread(config(kSideEp, 0, 64, true, 2), wide(file)));
    ASSERT_TRUE(owner.waitFor([&] { return usb.device->sunkTotal(0x02) >= 64 * 5; }));
    engine.stopThread();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0));
    std::uint64_t tx = 0, rx = 0;
    engine.getCounts(tx, rx);
    ASSERT_LT(tx, 64u * 5000u);
    EXPECT_TRUE(owner.waitForLog("o：文件发送中止，累计发送 " + std::to_string(tx) + " B 数据。")) << owner.allLogs();
    EXPECT_EQ(owner.logCount("完成"), 0);
}

TEST_F(OutEngineTest, FailedWriteEndsTheFileSendWithoutAnEndText)
{
    const auto file = dir / "f.bin";
    writeFile(file, pattern(1000));
    RWThreadOUT engine(owner.owner(usb.handle), window, config(9, 0, 64), u"o"); // no endpoint 9
    ASSERT_TRUE(engine.startFileThread(config(9, 0, 64), wide(file)));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0));
    EXPECT_TRUE(owner.waitForLog("EP:9 OUT端点发送失败"));
    EXPECT_EQ(owner.logCount("文件发送"), 0);
}

// With the IN side of the loopback not read, the device takes writes until its buffer is full and
// then lets them time out. Buffered or not, the counter and the record hold exactly what arrived,
// a run that the device ends says how many bytes did not go, and one that it does not end counts
// what is still queued once it has gone.
struct SendCase {
    const char* name;
    bool file;     // a file send, else a continuous send of the window's bytes
    bool buffered; // the send panel's buffer box
    bool overflow; // the device fills up before the send ends
    std::size_t bytes = 0; // the data's size; 0: more than the download queue holds (overflow), else 256 KiB
};

void PrintTo(const SendCase& c, std::ostream* os)
{
    *os << c.name;
}

class SentCountTest : public OutEngineTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SentCountTest, OnlyBytesTheDeviceTookAreCountedAndShown)
{
    const SendCase& c = GetParam();
    constexpr std::size_t kRoom = 64 * 1024; // the loopback's buffer, when it fills up
    constexpr std::uint32_t kPacket = 512;
    if (c.overflow)
        usb.device->loopback(0x01, 0x81, kRoom);
    // A file that the queue holds whole: every write of it is queued long before the time-out of
    // the first one the device does not take.
    if (c.bytes)
        EmulatedUsb::setTimeouts(usb.handle, 3000);
    KX790SetBufDownload(usb.handle, c.buffered ? 1 : 0);
    // Filling the device: more than the download queue holds, so that a write of the send itself
    // meets the queue's failure.
    const auto data = pattern(c.bytes ? c.bytes : c.overflow ? 5 << 20 : 256 * 1024);
    const auto file = dir / "send.bin";
    writeFile(file, data);
    window.bytes = data;
    RWThreadOUT engine(owner.owner(usb.handle), window, config(kLoopEp, 0, kPacket), u"o");
    const ThreadStateTask task = c.file ? kThreadFileSend : kThreadWriteLoop;
    if (c.file)
        ASSERT_TRUE(engine.startFileThread(config(kLoopEp, 0, kPacket), wide(file)));
    else
        ASSERT_TRUE(engine.startWriteThread(config(kLoopEp, 0, kPacket, true, 0)));
    if (!c.overflow && !c.file) {
        ASSERT_TRUE(owner.waitFor([&] { return usb.device->pendingIn(0x81) >= 64 * 1024; }));
        engine.stopThread();
    }
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, task, 0));
    const std::uint64_t arrived = usb.device->pendingIn(0x81);
    std::uint64_t tx = 0, rx = 0;
    engine.getCounts(tx, rx);
    EXPECT_EQ(tx, arrived);
    ASSERT_TRUE(owner.waitFor([&] { return window.sink.total() >= arrived; }));
    const auto shown = window.sink.bytes();
    ASSERT_EQ(shown.size(), arrived);
    // The continuous send repeats the window's bytes; what arrived is a prefix of that stream.
    for (std::size_t i = 0; i < shown.size(); i += data.size()) {
        const std::size_t n = std::min(data.size(), shown.size() - i);
        ASSERT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n),
                               shown.begin() + static_cast<std::ptrdiff_t>(i)));
    }
    if (c.overflow) {
        EXPECT_EQ(arrived, kRoom);
        // "EP:1 OUT端点发送失败，<n> B 数据未发送。Error message: ..."
        const std::string head = "EP:1 OUT端点发送失败，";
        ASSERT_TRUE(owner.waitForLog(head)) << owner.allLogs();
        EXPECT_EQ(owner.logCount(head), 1);
        std::string line;
        for (const auto& l : owner.logs)
            if (l.starts_with(head))
                line = l.substr(head.size());
        const std::size_t digits = line.find_first_not_of("0123456789");
        ASSERT_TRUE(digits > 0 && digits != std::string::npos) << line;
        EXPECT_TRUE(line.substr(digits).starts_with(" B 数据未发送。Error message: ")) << line;
        const std::uint64_t notSent = std::stoull(line.substr(0, digits));
        std::cout << "[ figures  ] " << c.name << ": " << data.size() << " B, lines told " << owner.logCount(head)
                  << ", told " << notSent << " B, shown " << shown.size() << " B, taken " << arrived << " B, in neither "
                  << static_cast<std::int64_t>(data.size() - notSent - shown.size()) << " B\n";
        if (c.file) // direct and buffered alike
            EXPECT_EQ(notSent, data.size() - arrived) << "every byte of the file went or is told";
        else if (c.buffered)
            EXPECT_GT(notSent, kPacket) << "the writes queued behind the failure did not go either";
        else
            EXPECT_EQ(notSent, kPacket);
        EXPECT_EQ(owner.logCount("文件发送"), 0);
    } else {
        EXPECT_EQ(owner.logCount("OUT端点发送失败"), 0) << owner.allLogs();
        if (c.file)
            EXPECT_TRUE(owner.waitForLog("o：文件发送完成，累计发送 " + std::to_string(data.size()) + " B 数据。"))
                << owner.allLogs();
    }
}

INSTANTIATE_TEST_SUITE_P(Sends, SentCountTest,
                         ::testing::Values(SendCase{"FileFillsTheDevice", true, false, true},
                                           SendCase{"FileFillsTheDeviceBuffered", true, true, true},
                                           SendCase{"ContinuousFillsTheDevice", false, false, true},
                                           SendCase{"ContinuousFillsTheDeviceBuffered", false, true, true},
                                           SendCase{"FileCompletes", true, false, false},
                                           SendCase{"FileCompletesBuffered", true, true, false},
                                           SendCase{"ContinuousStopped", false, false, false},
                                           SendCase{"ContinuousStoppedBuffered", false, true, false},
                                           // Every write of the file is queued before the device
                                           // fills up: the failure comes only with the last settle.
                                           SendCase{"SmallFileFillsTheDeviceBuffered", true, true, true, 1 << 20}),
                         [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

// ---- stops that end waiting calls ---------------------------------------------------------------

// A read with nothing to read, a write and a file send that the full IN side of the loopback
// holds up: with the driver's time-outs at 60 s only the stop itself can end them in time, and a
// stop (or the window's close) ends them as an ordinary stop, with the texts of a stop and
// without a failure, buffered or not.
enum class Run { Read, Write, File };
struct StopCase {
    const char* name;
    Run run;
    bool buffered;
    bool close; // the engine goes (the window closes) instead of a stop
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopTest : public OutEngineTest, public ::testing::WithParamInterface<StopCase> {
protected:
    // Far below the time-outs: a stop that waits for one fails here instead of passing late.
    static constexpr auto kGuard = std::chrono::milliseconds(10000);
    static constexpr std::uint32_t kTimeoutMs = 60000;
    static constexpr std::size_t kRoom = 64 * 1024;

    std::size_t callsInProgress(std::uint8_t address) const
    {
        const auto device = usb::UsbStack::instance().find(usb.handle);
        return device ? device->callsInProgress(address) : 0;
    }
};

TEST_P(StopTest, EndsAWaitingCallAtOnceWithTheTextsOfAStop)
{
    const StopCase& c = GetParam();
    EmulatedUsb::setTimeouts(usb.handle, kTimeoutMs);
    usb.device->loopback(0x01, 0x81, kRoom);
    const bool read = c.run == Run::Read;
    if (read)
        KX790SetBufUploadEx(usb.handle, c.buffered ? 1 : 0, kSideEp, 512);
    else
        KX790SetBufDownload(usb.handle, c.buffered ? 1 : 0);
    // More than the download queue holds: a buffered send waits on a write when it is stopped.
    const auto data = pattern(5 << 20);
    const auto file = dir / "send.bin";
    writeFile(file, data);
    window.bytes = data;

    std::unique_ptr<RWThreadEx> reader;
    std::unique_ptr<RWThreadOUT> writer;
    ThreadStateTask task = kThreadReadLoop;
    if (read) {
        reader =
            std::make_unique<RWThreadEx>(owner.owner(usb.handle), &receive, nullptr, config(kSideEp, 1, 512), u"r");
        ASSERT_TRUE(reader->startThread(config(kSideEp, 1, 512, true, 0)));
        ASSERT_TRUE(owner.waitFor([&] { return callsInProgress(0x82) > 0; }));
    } else {
        writer = std::make_unique<RWThreadOUT>(owner.owner(usb.handle), window, config(kLoopEp, 0, 512), u"o");
        if (c.run == Run::File) {
            task = kThreadFileSend;
            ASSERT_TRUE(writer->startFileThread(config(kLoopEp, 0, 512), wide(file)));
        } else {
            task = kThreadWriteLoop;
            ASSERT_TRUE(writer->startWriteThread(config(kLoopEp, 0, 512, true, 0)));
        }
        ASSERT_TRUE(owner.waitFor([&] { return usb.device->pendingIn(0x81) == kRoom && callsInProgress(0x01) > 0; }));
    }

    if (c.close) {
        auto closed = std::async(std::launch::async, [&] {
            reader.reset();
            writer.reset();
        });
        EXPECT_EQ(closed.wait_for(kGuard), std::future_status::ready) << "the close waited for the time-out";
        closed.wait();
        owner.pump();
    } else {
        if (reader)
            reader->stopThread();
        else
            writer->stopThread();
    }
    ASSERT_TRUE(owner.waitFor([&] { return owner.count(WM_THREAD_STATE, task, 0) == 1; }, kGuard))
        << "the stop waited for the time-out";
    EXPECT_EQ(owner.logCount("失败"), 0) << owner.allLogs();
    if (read) {
        EXPECT_EQ(receive.sink.total(), 0u);
        return;
    }
    // What the device took is counted, what the stop cancelled is not.
    std::uint64_t tx = 0, rx = 0;
    if (writer)
        writer->getCounts(tx, rx);
    const std::uint64_t arrived = usb.device->pendingIn(0x81);
    EXPECT_EQ(arrived, kRoom);
    if (writer) {
        EXPECT_EQ(tx, arrived);
        ASSERT_TRUE(owner.waitFor([&] { return window.sink.total() == arrived; }));
    }
    if (c.run == Run::File) {
        const std::string text = "o：文件发送中止，累计发送 " + std::to_string(arrived) + " B 数据。";
        EXPECT_TRUE(owner.waitFor([&] { return owner.logCount(text) == 1; }, kGuard)) << owner.allLogs();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopTest,
    ::testing::Values(
        StopCase{"Read", Run::Read, false, false}, StopCase{"ReadBuffered", Run::Read, true, false},
        StopCase{"Write", Run::Write, false, false}, StopCase{"WriteBuffered", Run::Write, true, false},
        StopCase{"FileSend", Run::File, false, false}, StopCase{"FileSendBuffered", Run::File, true, false},
        StopCase{"ReadClose", Run::Read, false, true}, StopCase{"ReadBufferedClose", Run::Read, true, true},
        StopCase{"WriteClose", Run::Write, false, true}, StopCase{"WriteBufferedClose", Run::Write, true, true},
        StopCase{"FileSendClose", Run::File, false, true}, StopCase{"FileSendBufferedClose", Run::File, true, true}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A stop that lands anywhere, from before the read loop's first call to a read that waits, ends
// the run with one abort: the loop takes the endpoint's abort count before it looks at the stop.
TEST_F(EngineTest, OneStopEndsTheReadWhereverItLands)
{
    EmulatedUsb::setTimeouts(usb.handle, 60000);
    KX790SetBufUploadEx(usb.handle, 1, kSideEp, 512);
    RWThreadEx engine(owner.owner(usb.handle), &receive, nullptr, config(kSideEp, 1, 512), u"r");
    for (int i = 1; i <= 100; ++i) {
        ASSERT_TRUE(owner.waitFor([&] { return engine.startThread(config(kSideEp, 1, 512, true, 0)); }));
        for (int k = 0; k < i % 13; ++k)
            std::this_thread::yield();
        engine.stopThread();
        ASSERT_TRUE(owner.waitFor([&] { return owner.count(WM_THREAD_STATE, kThreadReadLoop, 0) == i; }, 10s))
            << "stop " << i;
    }
    EXPECT_EQ(owner.logCount("失败"), 0) << owner.allLogs();
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

// A reset that the user asks for while the IN and OUT runs go (of the device, or of each
// endpoint) ends their calls, but it is no failure of either run: both go on after it, with the
// buffer boxes ticked as without them, and nothing is logged. What the driver kept goes with the
// reset; what comes after it is read.
struct ResetCase {
    const char* name;
    bool buffered;
    std::function<void(KX790_HANDLE)> reset;
};

void PrintTo(const ResetCase& c, std::ostream* os)
{
    *os << c.name;
}

void resetEndpoint(KX790_HANDLE handle, std::uint8_t number, bool out)
{
    struct {
        usb::DriverCommandHeader header;
        std::uint32_t value;
    } block{{usb::kCmdResetEndpoint, 4}, 14u + 2u * number + (out ? 1u : 0u)};
    ASSERT_EQ(KX790DriverCommand(handle, &block), 4u);
}

void resetDevice(KX790_HANDLE handle)
{
    ASSERT_EQ(KX790ResetDevice(handle), 1);
}

void resetBothEndpoints(KX790_HANDLE handle)
{
    resetEndpoint(handle, kLoopEp, false);
    resetEndpoint(handle, kLoopEp, true);
}

class ResetTest : public EngineTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTest, RunsGoOnAfterItAndNothingIsLogged)
{
    const ResetCase& c = GetParam();
    EmulatedUsb::setTimeouts(usb.handle, 5000);
    KX790SetBufUploadEx(usb.handle, c.buffered ? 1 : 0, kLoopEp, 512);
    KX790SetBufDownload(usb.handle, c.buffered ? 1 : 0);
    send.bytes = pattern(512);
    FakeReceivePanel record; // the sending window's record
    RWThreadEx reader(owner.owner(usb.handle), &receive, nullptr, config(kLoopEp, 1, 512), u"EP: 1 Bulk IN");
    RWThreadEx writer(owner.owner(usb.handle), &record, &send, config(kLoopEp, 0, 512), u"EP: 1 Bulk OUT");
    ASSERT_TRUE(reader.startThread(config(kLoopEp, 1, 512, true, 0)));
    ASSERT_TRUE(writer.startThread(config(kLoopEp, 0, 512, true, 0)));
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t rx = received(reader), tx = sent(writer);
        ASSERT_TRUE(owner.waitFor([&] { return received(reader) >= rx + 64 * 1024 && sent(writer) >= tx + 64 * 1024; }))
            << "reset " << i << "\n"
            << owner.allLogs();
        c.reset(usb.handle);
    }
    const std::uint64_t rx = received(reader), tx = sent(writer);
    ASSERT_TRUE(owner.waitFor([&] { return received(reader) >= rx + 64 * 1024 && sent(writer) >= tx + 64 * 1024; }))
        << owner.allLogs();
    EXPECT_EQ(owner.count(WM_THREAD_STATE, kThreadReadLoop, 0), 0);
    EXPECT_EQ(owner.count(WM_THREAD_STATE, kThreadWriteLoop, 0), 0);
    writer.stopThread();
    reader.stopThread();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadWriteLoop, 0));
    EXPECT_EQ(owner.logs, std::vector<std::string>{}) << owner.allLogs();
    // Every block shown is a whole one of the data sent: a reset drops whole transfers.
    ASSERT_TRUE(owner.waitFor([&] { return receive.sink.total() == received(reader); }));
    for (const auto& b : receive.sink.blocks())
        ASSERT_EQ(b.bytes, send.bytes);
}

INSTANTIATE_TEST_SUITE_P(Resets, ResetTest,
                         ::testing::Values(ResetCase{"Device", false, resetDevice},
                                           ResetCase{"DeviceBuffered", true, resetDevice},
                                           ResetCase{"Endpoints", false, resetBothEndpoints},
                                           ResetCase{"EndpointsBuffered", true, resetBothEndpoints}),
                         [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace valkyn
