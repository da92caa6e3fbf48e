// Buffered upload and download through the driver library on the emulated bus: a streaming source
// that a one-at-a-time reader cannot follow, packet borders, switch-off and resets, every way a
// wait ends, a failing transfer in the middle of a queued download, and time-outs that count as a
// direct call's would against devices that take or give data steadily.
#include "platform/sys/last_error.h"
#include "platform/usb/buffered_transfers.h"
#include "platform/usb/kx790.h"
#include "usb_test_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace valkyn::usb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls a condition for up to 10 s.
bool eventually(const std::function<bool()>& f)
{
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        if (f())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return f();
}

std::uint32_t word(const std::vector<std::uint8_t>& v, std::size_t at)
{
    std::uint32_t w;
    std::memcpy(&w, v.data() + at, 4);
    return w;
}

class BufferedTest : public EmulatedBusTest {
protected:
    void TearDown() override
    {
        if (handle != kInvalidHandle)
            UsbStack::instance().close(handle);
        EmulatedBusTest::TearDown();
    }
    void open(const std::string& sysName, std::uint32_t timeoutMs)
    {
        handle = openBySysName(sysName);
        ASSERT_NE(handle, kInvalidHandle);
        ASSERT_EQ(KX790SetTimeoutEx(handle, timeoutMs, timeoutMs, timeoutMs, timeoutMs), 1);
    }
    std::uint32_t read(std::vector<std::uint8_t>& buf, std::uint32_t length, int& result)
    {
        buf.assign(length, 0);
        std::uint32_t n = length;
        result = KX790ReadEndP(handle, 1, buf.data(), &n);
        buf.resize(n);
        return n;
    }
    std::uint32_t write(const std::vector<std::uint8_t>& data)
    {
        std::uint32_t n = static_cast<std::uint32_t>(data.size());
        EXPECT_EQ(KX790WriteEndP(handle, 1, data.data(), &n), 1) << sys::lastError();
        return n;
    }
    std::pair<std::uint32_t, std::uint32_t> query()
    {
        std::uint32_t kept = 0, inFlight = 0;
        KX790QueryBufUploadEx(handle, 1, &kept, &inFlight);
        return {kept, inFlight};
    }
    std::shared_ptr<OpenDevice> device() { return UsbStack::instance().find(handle); }
    void resetEndpoint(std::uint8_t address)
    {
        std::uint8_t block[12];
        const std::uint32_t function = kCmdResetEndpoint, length = 4;
        const std::uint32_t value = 2 * (address & 0x0F) + 14 + ((address & 0x80) ? 0 : 1);
        std::memcpy(block, &function, 4);
        std::memcpy(block + 4, &length, 4);
        std::memcpy(block + 8, &value, 4);
        ASSERT_EQ(KX790DriverCommand(handle, block), 4u);
    }

    Handle handle = kInvalidHandle;
};

// What a run of 16 KiB reads from the stream saw.
struct StreamRun {
    std::uint64_t dropped = 0;
    bool unbroken = true;
    std::size_t bytes = 0;
};

TEST_F(BufferedTest, StreamingSourceFasterThanOneReadAtATimeDropsOnlyWithoutBuffering)
{
    // 10 MB/s into a 1 KiB FIFO, over a 53 MB/s link with a 250 µs turnaround: between two
    // one-at-a-time transfers the source makes 2.5 KB, more than its FIFO holds. Buffered, the
    // transfers in flight cover 400 ms of the source, and what the buffer keeps 800 ms: the
    // buffered run reads 1 MiB, so only a reader that falls 7 MiB behind would let the source drop.
    EmulatedBus::StreamLink link;
    link.linkBytesPerSecond = 53'000'000;
    link.sourceBytesPerSecond = 10'000'000;
    link.turnaround = 250us;
    link.fifoBytes = 1024;
    auto dev = bus->addStreamDevice(link);
    open("1-3", 2000);
    constexpr std::uint32_t kSize = 16384;
    // Reads `reads` transfers; counts what the source drops from now on, and checks that the words
    // made from now on arrive unbroken (transfers that began before may hold an earlier gap).
    auto run = [&](int reads) {
        StreamRun r;
        const std::uint64_t before = dev->streamDropped(0x81);
        const std::uint64_t first = dev->streamProduced(0x81) / 4;
        std::vector<std::uint8_t> buf;
        int ok = 0;
        std::uint64_t last = 0;
        for (int i = 0; i < reads; ++i) {
            const auto n = read(buf, kSize, ok);
            EXPECT_EQ(ok, 1) << sys::lastError();
            EXPECT_EQ(n, kSize);
            if (ok != 1 || n != kSize)
                break;
            for (std::size_t at = 0; at < n; at += 4) {
                const std::uint32_t w = word(buf, at);
                if (i + at > 0 && last >= first)
                    r.unbroken = r.unbroken && w == static_cast<std::uint32_t>(last + 1);
                last = w;
            }
            r.bytes += n;
        }
        r.dropped = dev->streamDropped(0x81) - before;
        return r;
    };
    const StreamRun direct = run(50);
    EXPECT_GT(direct.dropped, 0u);
    EXPECT_FALSE(direct.unbroken);

    KX790SetBufUploadEx(handle, 1, 1, kSize);
    // The source's FIFO overflowed while no transfer was pending between the two runs, and a busy
    // machine may still be submitting the first transfers while the device serves them; what the
    // emulation counts for those moments is accounted as late transfers start. So the count begins
    // after one round of the transfers in flight has been read.
    std::vector<std::uint8_t> first;
    int firstOk = 0;
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(read(first, kSize, firstOk), kSize);
    const StreamRun buffered = run(64);
    EXPECT_EQ(buffered.dropped, 0u);
    EXPECT_TRUE(buffered.unbroken);
    EXPECT_EQ(buffered.bytes, 64u * kSize);
    EXPECT_GT(query().second, 1u);
}

TEST_F(BufferedTest, ReadsKeepThePacketBordersOfDirectReads)
{
    // The loopback cuts writes into 512-byte packets; a write of 0 bytes is a zero-length packet,
    // one that is not a multiple of 512 ends with a short one.
    const std::vector<std::size_t> writes{1536, 100, 0, 512, 0, 0, 300, 4096, 511, 1, 1024, 0, 7};
    std::size_t total = 0;
    for (auto w : writes)
        total += w;
    open("1-1", 5000);
    using Reads = std::vector<std::pair<int, std::uint32_t>>;
    // Every read's result and length until all bytes came, and one more read that finds nothing.
    auto pass = [&](std::uint32_t length, std::uint32_t bufferSize) {
        if (bufferSize)
            KX790SetBufUploadEx(handle, 1, 1, bufferSize);
        std::vector<std::uint8_t> all;
        for (std::size_t i = 0; i < writes.size(); ++i) {
            auto data = pattern(writes[i], static_cast<std::uint8_t>(i + 1));
            std::uint32_t n = static_cast<std::uint32_t>(data.size());
            EXPECT_EQ(KX790WriteEndP(handle, 1, data.data(), &n), 1);
            all.insert(all.end(), data.begin(), data.end());
        }
        if (bufferSize) { // the last packet is short: every transfer that brought bytes has ended
            EXPECT_TRUE(eventually([&] { return query().first == total; }));
        }
        Reads reads;
        std::vector<std::uint8_t> got, buf;
        int ok = 1;
        while (got.size() < total && ok == 1) {
            const auto n = read(buf, length, ok);
            reads.emplace_back(ok, n);
            got.insert(got.end(), buf.begin(), buf.end());
        }
        EXPECT_EQ(got, all);
        KX790SetTimeoutEx(handle, 5000, 100, 5000, 5000);
        const auto n = read(buf, length, ok);
        reads.emplace_back(ok ? 0 : sys::lastError(), n);
        KX790SetTimeoutEx(handle, 5000, 5000, 5000, 5000);
        if (bufferSize) {
            KX790SetBufUploadEx(handle, 0, 1, bufferSize);
            EXPECT_TRUE(eventually([&] { return query().second == 0; }));
        }
        return reads;
    };
    for (std::uint32_t length : {3u, 511u, 512u, 513u, 1000u, 4096u}) {
        SCOPED_TRACE(length);
        const Reads direct = pass(length, 0);
        EXPECT_EQ(direct.back(), (std::pair<int, std::uint32_t>{ETIMEDOUT, 0}));
        for (std::uint32_t size : {512u, 1000u, 4096u, 65536u}) {
            SCOPED_TRACE(size);
            EXPECT_EQ(pass(length, size), direct);
        }
    }
}

TEST_F(BufferedTest, SwitchOffServesWhatWasKeptAndResetsDropIt)
{
    open("1-1", 300);
    const auto data = pattern(3 * 2048, 5);
    KX790SetBufUploadEx(handle, 1, 1, 2048);
    ASSERT_TRUE(eventually([&] { return query().second > 1; })); // several transfers wait on the device
    write(data);
    ASSERT_TRUE(eventually([&] { return query().first == data.size(); }));
    KX790SetBufUploadEx(handle, 0, 1, 2048);
    ASSERT_TRUE(eventually([&] { return query().second == 0; }));
    std::vector<std::uint8_t> got, buf;
    int ok = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read(buf, 2048, ok), 2048u);
        got.insert(got.end(), buf.begin(), buf.end());
    }
    EXPECT_EQ(got, data);
    // Off and drained: reads go to the device directly again.
    write(pattern(512, 9));
    EXPECT_EQ(read(buf, 2048, ok), 512u);
    EXPECT_EQ(buf, pattern(512, 9));

    // A reset of the endpoint and of the device drop what was kept; buffering goes on after them.
    const std::function<void()> resets[] = {[&] { resetEndpoint(0x81); },
                                            [&] { EXPECT_EQ(KX790ResetDevice(handle), 1); }};
    for (const auto& reset : resets) {
        KX790SetBufUploadEx(handle, 1, 1, 2048);
        write(pattern(2048, 3));
        ASSERT_TRUE(eventually([&] { return query().first == 2048; }));
        reset();
        EXPECT_EQ(query().first, 0u);
        EXPECT_TRUE(eventually([&] { return query().second > 1; }));
        EXPECT_EQ(read(buf, 2048, ok), 0u);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(sys::lastError(), ETIMEDOUT);
        write(pattern(2048, 4));
        EXPECT_EQ(read(buf, 2048, ok), 2048u);
        EXPECT_EQ(buf, pattern(2048, 4));
    }
}

TEST_F(BufferedTest, EveryWayOfEndingEndsEveryWaitAtOnceWithItsError)
{
    struct Case {
        const char* name;
        std::function<void()> end;
        int readError;
        int writeError;
    };
    const Case cases[] = {
        {"abort",
         [this] {
             KX790AbortEndPRead(handle, 1);
             KX790AbortEndPWrite(handle, 1);
         },
         ECANCELED, ECANCELED},
        {"unplug", [this] { bus->unplug("1-1"); }, ENODEV, ENODEV},
        {"reset", [this] { EXPECT_EQ(KX790ResetDevice(handle), 1); }, ECANCELED, ECANCELED},
        {"close", [this] { UsbStack::instance().close(handle); }, ECANCELED, ECANCELED},
        {"switch-off",
         [this] {
             KX790SetBufUploadEx(handle, 0, 1, 4096);
             KX790AbortEndPWrite(handle, 1);
         },
         ECANCELED, ECANCELED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        open("1-1", 60000);
        auto dev = bus->device("1-1");
        dev->blockOut(0x01); // writes never end by themselves
        KX790SetBufUploadEx(handle, 1, 1, 4096);
        KX790SetBufDownload(handle, 1);
        const auto packet = pattern(1024);
        for (std::size_t i = 0; i < kDownloadMaxQueued; ++i)
            write(packet); // the queue is full now
        std::weak_ptr<OpenDevice> opened = device();
        const Handle h = handle;
        auto reader = readLater(h, 1, 4096);
        auto writer = std::async(std::launch::async, [h, packet] {
            std::uint32_t n = static_cast<std::uint32_t>(packet.size());
            const int r = KX790WriteEndP(h, 1, packet.data(), &n);
            return std::make_pair(r, sys::lastError());
        });
        ASSERT_TRUE(eventually([&] { return opened.lock()->downloadCounts(1).inFlight == kDownloadMaxQueued; }));
        // Both calls have begun (waiting, or about to: either way the end must reach them).
        ASSERT_TRUE(eventually(
            [&] { return opened.lock()->callsInProgress(0x81) == 1 && opened.lock()->callsInProgress(0x01) == 1; }));
        c.end();
        // Their time-outs are a minute away: only the end can have ended them.
        ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
        ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
        if (std::string_view(c.name) != "reset") { // which submits again once done
            EXPECT_TRUE(eventually([&] {
                const auto d = opened.lock(); // gone (unplug, close): nothing in flight either
                return !d || d->uploadsInFlight(1) == 0;
            }));
        }
        const auto [r, re] = reader.get();
        const auto [w, we] = writer.get();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(re, c.readError);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(we, c.writeError);
        // Nothing left in flight: the device goes as soon as the last handle does.
        UsbStack::instance().close(handle);
        handle = kInvalidHandle;
        EXPECT_TRUE(eventually([&] { return opened.expired(); }));
        TearDown();
    }
}

TEST_F(BufferedTest, DownloadFailureInTheMiddleIsTheNextWritesResultWithTheBytesNotSent)
{
    open("1-1", 2000);
    auto dev = bus->device("1-1");
    dev->sink(0x01, 0);
    // 64 KiB take 262 ms: slow enough that a busy machine still halts the endpoint while the
    // third transfer is on its way.
    dev->setBandwidthCap(250'000);
    KX790SetBufDownload(handle, 1);
    constexpr std::size_t kWrite = 65536;
    const auto data = pattern(kWrite);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(write(data), kWrite);
    // Queued, not sent: the writes returned long before the link could carry their bytes.
    EXPECT_LT(dev->sunkTotal(0x01), 5 * kWrite);
    EXPECT_GT(device()->downloadCounts(1).inFlight, 2u);
    // The second transfer is on its way; the third meets a halted endpoint.
    ASSERT_TRUE(eventually([&] { return dev->sunkTotal(0x01) >= 2 * kWrite; }));
    dev->stall(0x01);
    ASSERT_TRUE(eventually([&] { return device()->downloadCounts(1).inFlight == 0; }));
    EXPECT_EQ(dev->sunkTotal(0x01), 2 * kWrite);
    EXPECT_EQ(device()->downloadCounts(1).notSent, 3 * kWrite);
    std::uint32_t n = kWrite;
    EXPECT_EQ(KX790WriteEndP(handle, 1, data.data(), &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(sys::lastError(), EPIPE);
    // Reported once: after the reset of the endpoint writes go on.
    resetEndpoint(0x01);
    EXPECT_EQ(write(data), kWrite);
    ASSERT_TRUE(eventually([&] { return device()->downloadCounts(1).inFlight == 0; }));
    EXPECT_EQ(dev->sunkTotal(0x01), 3 * kWrite);

    // What an abort kept from the device is counted once.
    dev->setBandwidthCap(0);
    dev->blockOut(0x01);
    for (int i = 0; i < 3; ++i)
        write(data);
    const auto before = device()->downloadCounts(1).notSent;
    device()->abortWrite(1);
    EXPECT_EQ(device()->downloadCounts(1).notSent - before, 3 * kWrite);
    EXPECT_EQ(write(data), kWrite); // an abort is no failure of the next write
}

TEST_F(BufferedTest, ResetsEndWhileAReaderAndAWriterGoOn)
{
    open("1-1", 500);
    KX790SetBufUploadEx(handle, 1, 1, 4096);
    KX790SetBufDownload(handle, 1);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    const Handle h = handle;
    auto reader = std::async(std::launch::async, [&, h] {
        std::vector<std::uint8_t> buf(4096);
        while (!stop) {
            std::uint32_t n = 4096;
            if (KX790ReadEndP(h, 1, buf.data(), &n))
                received += n;
        }
    });
    auto writer = std::async(std::launch::async, [&, h] {
        const auto data = pattern(2048);
        while (!stop) {
            std::uint32_t n = 2048;
            KX790WriteEndP(h, 1, data.data(), &n);
        }
    });
    // Ends the loops however the test ends: a reset that hangs behind them then ends too.
    const struct Stop {
        std::atomic<bool>& stop;
        ~Stop() { stop = true; }
    } stopper{stop};
    ASSERT_TRUE(eventually([&] { return received > 64u << 10; }));
    const std::function<bool()> resets[] = {[&] { return KX790ResetDevice(h) == 1; },
                                            [&] { return test::resetEndpoint(h, 1, false) == 4; },
                                            [&] { return test::resetEndpoint(h, 1, true) == 4; }};
    for (int round = 0; round < 5; ++round) {
        for (const auto& reset : resets) {
            auto done = std::async(std::launch::async, reset);
            // Within one transfer time-out and a little; ten times that means it hangs.
            ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "round " << round;
            EXPECT_TRUE(done.get());
            const std::uint64_t before = received;
            ASSERT_TRUE(eventually([&] { return received > before; })); // the stream goes on
        }
    }
}

TEST_F(BufferedTest, ReadingAgainAfterTheBoundRefillsTheBuffer)
{
    open("1-1", 2000);
    // 512-byte transfers: the bound is 512 of them kept, or twice the transfers in flight once a
    // fast link has made those more; the device holds more than that.
    constexpr std::uint32_t kSize = 512;
    constexpr std::size_t kChunk = 64u << 10;
    const auto data = pattern(3 * 2 * kUploadMaxInFlightGrown * kSize, 4);
    KX790SetBufUploadEx(handle, 1, 1, kSize);
    for (std::size_t at = 0; at < data.size(); at += kChunk)
        write(std::vector<std::uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(at),
                                        data.begin() + static_cast<std::ptrdiff_t>(at + kChunk)));
    // Full: nothing is asked of the device until a read makes room.
    auto dev = bus->device("1-1");
    ASSERT_TRUE(eventually([&] { return query().second == 0; }));
    EXPECT_GT(query().first, 0u);
    EXPECT_GT(dev->pendingIn(0x81), 0u);
    std::vector<std::uint8_t> got, buf;
    int ok = 1;
    while (got.size() < data.size() && ok == 1) {
        read(buf, 4 * kSize, ok);
        got.insert(got.end(), buf.begin(), buf.end());
    }
    EXPECT_EQ(ok, 1) << sys::lastError();
    EXPECT_EQ(got, data);
}

// The last slot of a full upload fails (a packet longer than its transfer): nothing more is asked
// of the device until a read has reported the failure; once one has, the upload asks again at
// once, and the read after it gets what the device has then, as a direct read would, not a
// time-out. Transfers of 8 MiB: two in flight and four kept at most, whatever the rate.
TEST_F(BufferedTest, AFailureInTheLastSlotOfAFullUploadStopsItOnlyUntilItIsReported)
{
    open("1-1", 2000);
    auto dev = bus->device("1-1");
    constexpr std::uint32_t kSize = 8u << 20;
    std::vector<std::vector<std::uint8_t>> kept;
    for (int i = 0; i < 4; ++i)
        kept.push_back(pattern(kSize, static_cast<std::uint8_t>(i)));
    dev->queueIn(0x81, kept);
    KX790SetBufUploadEx(handle, 1, 1, kSize);
    ASSERT_TRUE(eventually([&] { return query() == std::pair<std::uint32_t, std::uint32_t>{4 * kSize, 0}; }));
    std::vector<std::uint8_t> buf;
    int ok = 0;
    EXPECT_EQ(read(buf, kSize, ok), kSize);
    EXPECT_TRUE(buf == kept[0]);
    // That read made room for one transfer, the last slot; it meets the overflow.
    EXPECT_EQ(query().second, 1u);
    const auto overflowing = pattern(kSize + 512, 9), later = pattern(100, 10);
    dev->queueIn(0x81, {overflowing, later});
    ASSERT_TRUE(eventually([&] { return query().second == 0; }));
    EXPECT_EQ(dev->pendingIn(0x81), later.size());
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(read(buf, kSize, ok), kSize);
        EXPECT_TRUE(buf == kept[i]) << i;
    }
    EXPECT_EQ(read(buf, kSize, ok), kSize); // the failed transfer's bytes first
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), overflowing.begin()));
    EXPECT_EQ(read(buf, kSize, ok), 0u);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(sys::lastError(), EOVERFLOW);
    EXPECT_EQ(read(buf, kSize, ok), later.size()) << sys::lastError();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(buf, later);
}

TEST_F(BufferedTest, ATransferThatBringsBytesAndThenFailsGivesTheBytesFirst)
{
    open("1-1", 5000);
    auto dev = bus->device("1-1");
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        if (buffered) {
            KX790SetBufUploadEx(handle, 1, 1, 4096);
            ASSERT_TRUE(eventually([&] { return query().second > 1; }));
        }
        dev->queueIn(0x81, {pattern(512), pattern(512, 2)});
        const Handle h = handle;
        auto first = std::async(std::launch::async, [h] {
            std::vector<std::uint8_t> buf(4096);
            std::uint32_t n = 4096;
            const int r = KX790ReadEndP(h, 1, buf.data(), &n);
            return std::make_pair(r, n);
        });
        // The transfer has both packets and waits for more when the endpoint halts.
        ASSERT_TRUE(eventually([&] { return dev->pendingIn(0x81) == 0; }));
        dev->stall(0x81);
        EXPECT_EQ(first.get(), (std::pair<int, std::uint32_t>{1, 1024}));
        std::vector<std::uint8_t> buf;
        int ok = 1;
        EXPECT_EQ(read(buf, 4096, ok), 0u);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(sys::lastError(), EPIPE);
        resetEndpoint(0x81);
        KX790SetBufUploadEx(handle, 0, 1, 4096);
        ASSERT_TRUE(eventually([&] { return query() == std::pair<std::uint32_t, std::uint32_t>{0, 0}; }));
    }
}

TEST_F(BufferedTest, WritesQueuedBehindAFailureNeverReachTheDevice)
{
    open("1-1", 2000);
    auto dev = bus->device("1-1");
    dev->sink(0x01, 0);
    dev->holdSubmitted(0x01);
    KX790SetBufDownload(handle, 1);
    const auto data = pattern(1024);
    for (int i = 0; i < 3; ++i)
        write(data);
    ASSERT_TRUE(eventually([&] { return dev->heldSubmitted(0x01) == 3; }));
    dev->stall(0x01);
    dev->releaseSubmitted(0x01, 1);
    ASSERT_TRUE(eventually([&] { return device()->downloadCounts(1).notSent >= data.size(); }));
    // The endpoint takes data again before the two queued behind the failure reach it.
    dev->stall(0x01, false);
    dev->releaseSubmitted(0x01);
    ASSERT_TRUE(eventually([&] { return device()->downloadCounts(1).inFlight == 0; }));
    EXPECT_EQ(dev->sunkTotal(0x01), 0u);
    EXPECT_EQ(device()->downloadCounts(1).notSent, 3 * data.size());
    std::uint32_t n = 1024;
    EXPECT_EQ(KX790WriteEndP(handle, 1, data.data(), &n), 0);
    EXPECT_EQ(sys::lastError(), EPIPE);
    EXPECT_EQ(write(data), data.size());
    EXPECT_TRUE(eventually([&] { return dev->sunkTotal(0x01) == data.size(); }));
}

TEST_F(BufferedTest, AnAbortOfAQueuedDownloadTellsTheBytesNotSentAndTheNextWriteGoes)
{
    open("1-1", 2000);
    auto dev = bus->device("1-1");
    dev->sink(0x01, 0);
    dev->holdSubmitted(0x01); // nothing reaches the device until told
    KX790SetBufDownload(handle, 1);
    constexpr std::size_t kWrite = 65536;
    const auto data = pattern(kWrite);
    for (int i = 0; i < 3; ++i)
        write(data);
    ASSERT_TRUE(eventually([&] { return dev->heldSubmitted(0x01) == 3; }));
    device()->abortWrite(1);
    EXPECT_EQ(device()->downloadCounts(1).notSent, 3 * kWrite);
    EXPECT_EQ(device()->downloadCounts(1).inFlight, 0u);
    EXPECT_EQ(write(data), kWrite); // an abort is no failure of the next write
    dev->releaseSubmitted(0x01);
    ASSERT_TRUE(eventually([&] { return device()->downloadCounts(1).inFlight == 0; }));
    EXPECT_EQ(dev->sunkTotal(0x01), kWrite);
    EXPECT_EQ(device()->downloadCounts(1).notSent, 3 * kWrite); // counted once
}

TEST_F(BufferedTest, AFailureOfTheQueueIsReportedOnce)
{
    // The first write's time-out runs from its start (the device never takes it): long enough
    // for a slow build to fill the queue before it.
    open("1-1", 2000);
    auto dev = bus->device("1-1");
    dev->blockOut(0x01);
    dev->holdSubmitted(0x01);
    KX790SetBufDownload(handle, 1);
    const auto packet = pattern(1024);
    for (std::size_t i = 0; i < kDownloadMaxQueued; ++i)
        write(packet);
    ASSERT_TRUE(eventually([&] { return dev->heldSubmitted(0x01) == kDownloadMaxQueued; }));
    // The device takes nothing for a whole time-out: the write that found no room fails.
    std::uint32_t n = 1024;
    EXPECT_EQ(KX790WriteEndP(handle, 1, packet.data(), &n), 0);
    EXPECT_EQ(sys::lastError(), ETIMEDOUT);
    EXPECT_EQ(n, 0u);
    // What was queued ahead went with that failure: let through now, it neither reaches the
    // device nor fails a second time.
    dev->releaseSubmitted(0x01);
    ASSERT_TRUE(eventually([&] { return device()->downloadCounts(1).inFlight == 0; }));
    EXPECT_EQ(device()->downloadCounts(1).notSent, kDownloadMaxQueued * packet.size());
    dev->sink(0x01, 0);
    KX790SetBufDownload(handle, 0);
    const auto text = pattern(17);
    EXPECT_EQ(write(text), 17u);
    EXPECT_EQ(dev->sunkTotal(0x01), 17u);
}

TEST_F(BufferedTest, FailingCallsLeaveNoStaleLength)
{
    for (bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        open("1-1", 100);
        KX790SetBufUploadEx(handle, buffered ? 1 : 0, 1, 4096);
        KX790SetBufDownload(handle, buffered ? 1 : 0);
        std::vector<std::uint8_t> buf(64);
        std::uint32_t n = 64;
        EXPECT_EQ(KX790ReadEndP(handle, 1, buf.data(), &n), 0); // nothing comes
        EXPECT_EQ(n, 0u);
        const Handle closed = handle;
        UsbStack::instance().close(handle);
        handle = kInvalidHandle;
        for (const Handle h : {closed, Handle{987654321}, kInvalidHandle}) {
            n = 64;
            EXPECT_EQ(KX790ReadEndP(h, 1, buf.data(), &n), 0);
            EXPECT_EQ(sys::lastError(), EBADF);
            EXPECT_EQ(n, 0u);
            n = 64;
            EXPECT_EQ(KX790WriteEndP(h, 1, buf.data(), &n), 0);
            EXPECT_EQ(sys::lastError(), EBADF);
            EXPECT_EQ(n, 0u);
        }
    }
}

TEST_F(BufferedTest, AnEndBetweenTheAbortCountAndTheCallEndsTheCall)
{
    // A stop that lands after the caller looked at its own stop flag, before its call began.
    struct Case {
        const char* name;
        std::function<void()> end;
        int error;
    };
    const Case cases[] = {
        {"abort",
         [this] {
             KX790AbortEndPRead(handle, 1);
             KX790AbortEndPWrite(handle, 1);
         },
         ECANCELED},
        {"reset", [this] { EXPECT_EQ(KX790ResetDevice(handle), 1); }, ECANCELED},
        {"endpoint reset",
         [this] {
             resetEndpoint(0x81);
             resetEndpoint(0x01);
         },
         ECANCELED},
    };
    for (bool buffered : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (buffered ? " buffered" : " direct"));
            open("1-1", 60000);
            bus->device("1-1")->blockOut(0x01);
            KX790SetBufUploadEx(handle, buffered ? 1 : 0, 1, 4096);
            KX790SetBufDownload(handle, buffered ? 1 : 0);
            const std::uint64_t in = KX790AbortCount(handle, 1, 1);
            const std::uint64_t out = KX790AbortCount(handle, 1, 0);
            c.end();
            const Handle h = handle;
            auto reader = std::async(std::launch::async, [h, in] {
                std::vector<std::uint8_t> buf(4096);
                std::uint32_t n = 4096;
                const int r = KX790ReadEndPSince(h, 1, buf.data(), &n, in);
                return std::make_pair(r, sys::lastError());
            });
            auto writer = std::async(std::launch::async, [h, out] {
                const auto data = pattern(1024);
                std::uint32_t n = 1024;
                const int r = KX790WriteEndPSince(h, 1, data.data(), &n, out);
                return std::make_pair(r, sys::lastError());
            });
            // A minute away from their time-outs; unended they would hold the test up that long.
            ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
            ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(reader.get(), std::make_pair(0, c.error));
            EXPECT_EQ(writer.get(), std::make_pair(0, c.error));
            // A call that takes the count afresh is not ended by what came before it.
            bus->device("1-1")->sink(0x01, 0);
            EXPECT_EQ(write(pattern(100)), 100u);
            UsbStack::instance().close(handle);
            handle = kInvalidHandle;
        }
    }
    // Stop flag, count, call against flag, abort: however the two threads meet, one abort ends
    // the call.
    open("1-1", 60000);
    for (bool buffered : {false, true}) {
        KX790SetBufUploadEx(handle, buffered ? 1 : 0, 1, 4096);
        for (int round = 0; round < 50; ++round) {
            std::atomic<bool> stop{false};
            std::mutex m;
            const Handle h = handle;
            auto reader = std::async(std::launch::async, [&, h] {
                std::vector<std::uint8_t> buf(512);
                for (;;) {
                    std::uint64_t count;
                    {
                        std::lock_guard lock(m);
                        if (stop)
                            return;
                        count = KX790AbortCount(h, 1, 1);
                    }
                    std::uint32_t n = 512;
                    KX790ReadEndPSince(h, 1, buf.data(), &n, count);
                }
            });
            {
                std::lock_guard lock(m);
                stop = true;
            }
            KX790AbortEndPRead(handle, 1);
            ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << round;
        }
    }
}

TEST_F(BufferedTest, APlainWritesFailureGoesWithTheQueueAtASwitchOrAReset)
{
    // A plain write's queued failure is the next plain write's result, once; a switch of the
    // buffering, a reset of the endpoint or of the device drops it with the queue it belonged
    // to, so the next write to a device with room goes.
    const auto failAPlainWrite = [&] {
        open("1-1", 2000);
        auto dev = bus->device("1-1");
        dev->sink(0x01, 0);
        KX790SetBufDownload(handle, 1);
        dev->stall(0x01);
        write(pattern(1024));
        EXPECT_TRUE(eventually([&] { return device()->downloadCounts(1).notSent == 1024; }));
        dev->stall(0x01, false);
        return dev;
    };
    const std::function<void()> drops[] = {
        [&] { KX790SetBufDownload(handle, 0); },
        [&] { KX790SetBufDownload(handle, 1); },
        [&] { resetEndpoint(0x01); },
        [&] { ASSERT_EQ(KX790ResetDevice(handle), 1); },
    };
    for (std::size_t i = 0; i < std::size(drops); ++i) {
        const auto dev = failAPlainWrite();
        const auto before = dev->sunkTotal(0x01);
        drops[i]();
        EXPECT_EQ(write(pattern(17)), 17u) << i;
        ASSERT_TRUE(eventually([&] { return device()->downloadCounts(1).inFlight == 0; }));
        EXPECT_EQ(dev->sunkTotal(0x01) - before, 17u) << i;
        UsbStack::instance().close(handle);
        handle = kInvalidHandle;
    }
    // Without one, the failure is the next plain write's, once.
    failAPlainWrite();
    std::uint32_t n = 17;
    const auto data = pattern(17);
    EXPECT_EQ(KX790WriteEndP(handle, 1, data.data(), &n), 0);
    EXPECT_EQ(sys::lastError(), EPIPE);
    EXPECT_EQ(write(data), 17u);
}

TEST_F(BufferedTest, ADrainKeepsWhatCameAndReadsItAtOnceWithoutAskingForMore)
{
    // Time-outs that no test waits out: a read that asked the device again would hang here.
    open("1-1", 60000);
    auto dev = bus->device("1-1");
    constexpr std::uint32_t kSize = 4096;
    KX790SetBufUploadEx(handle, 1, 1, kSize);
    ASSERT_TRUE(eventually([&] { return query().second > 8; }));
    // Eight whole transfers come and are kept; the rest wait in flight for bytes that never come.
    const auto data = pattern(8 * kSize, 7);
    write(data);
    ASSERT_TRUE(eventually([&] { return query().first == data.size(); }));

    ASSERT_EQ(KX790DrainBufUpload(handle, 1), 1);
    EXPECT_EQ(query(), (std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(data.size()), 0}))
        << "the cancelled transfers have ended when the drain returns, what came is kept";
    // Bytes the device gets from now on are not asked for while what was kept is read.
    const auto later = pattern(1000, 8);
    write(later);
    ASSERT_EQ(dev->pendingIn(0x81), later.size());
    // Reads longer than what was kept: each ends where the kept bytes end, at once.
    std::vector<std::uint8_t> got;
    while (query().first > 0) {
        auto reader = std::async(std::launch::async, [&] {
            std::vector<std::uint8_t> buf;
            int ok = 0;
            read(buf, 3 * kSize, ok);
            EXPECT_EQ(ok, 1) << sys::lastError();
            return buf;
        });
        if (reader.wait_for(10s) != std::future_status::ready) {
            KX790AbortEndPRead(handle, 1);
            FAIL() << "a read of what was kept waited for the device";
        }
        const auto buf = reader.get();
        ASSERT_FALSE(buf.empty());
        got.insert(got.end(), buf.begin(), buf.end());
        EXPECT_EQ(query().second, 0u);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(dev->pendingIn(0x81), later.size());
    // The next read finds nothing kept: it asks the device again, and the stream goes on.
    std::vector<std::uint8_t> buf;
    int ok = 0;
    read(buf, kSize, ok);
    EXPECT_EQ(ok, 1) << sys::lastError();
    EXPECT_EQ(buf, later);
    EXPECT_GT(query().second, 0u);
}

// ---- time-outs of queued and buffered transfers ------------------------------------------------

// A device that takes (or gives) data steadily: a chunk every 5 ms.
struct Steady {
    double megabytesPerSecond;
    std::size_t chunk; // bytes per 5 ms, whole packets
};
constexpr auto kTick = 5ms;
const Steady kSteady[] = {{0.5, 2560}, {1.6, 8192}, {8.0, 40960}};
// Each call takes about 10 ms; the time-outs leave a busy machine room.
const std::uint32_t kTimeouts[] = {200, 500};

// Each steady rate with each time-out, direct and buffered.
void forEachSteadyCase(const std::function<void(const Steady&, std::uint32_t timeoutMs, bool buffered)>& f)
{
    for (const Steady& steady : kSteady)
        for (const std::uint32_t timeoutMs : kTimeouts)
            for (const bool buffered : {false, true}) {
                SCOPED_TRACE(std::to_string(steady.megabytesPerSecond) + " MB/s, " + std::to_string(timeoutMs) +
                             " ms, " + (buffered ? "buffered" : "direct"));
                f(steady, timeoutMs, buffered);
            }
}

// Takes what arrives on the loopback's IN side at the steady rate until told to stop.
class SteadyConsumer {
public:
    SteadyConsumer(std::shared_ptr<EmulatedDevice> dev, std::size_t chunk)
        : dev_(std::move(dev)), thread_([this, chunk] { run(chunk); })
    {}
    ~SteadyConsumer()
    {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t taken() const { return taken_; }

private:
    void run(std::size_t chunk)
    {
        std::vector<std::uint8_t> buf(chunk);
        auto next = Clock::now();
        while (!stop_) {
            std::this_thread::sleep_until(next); // the device's own pace, not a wait for a state
            next += kTick;
            TransferRequest r;
            r.endpointAddress = 0x81;
            r.buffer = buf.data();
            r.length = buf.size();
            r.timeout = 100ms; // what came counts, whatever ended the transfer
            dev_->transfer(dev_->plugGeneration(), r);
            taken_ += r.transferred;
        }
    }
    std::shared_ptr<EmulatedDevice> dev_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> taken_{0};
    std::thread thread_;
};

TEST_F(BufferedTest, ASteadyDeviceTakesQueuedWritesAsItTakesDirectOnes)
{
    // Each write takes two ticks of the device; the queue holds many writes' worth, far more than
    // the device takes within one time-out. A write fails only where the same write, made
    // directly after the ones before it, would have: never here.
    constexpr int kWrites = 60;
    forEachSteadyCase([&](const Steady& steady, std::uint32_t timeoutMs, bool buffered) {
        open("1-1", timeoutMs);
        auto dev = bus->device("1-1");
        dev->loopback(0x01, 0x81, steady.chunk);
        KX790SetBufDownload(handle, buffered ? 1 : 0);
        const auto data = pattern(2 * steady.chunk);
        int failures = 0;
        {
            SteadyConsumer consumer(dev, steady.chunk);
            for (int i = 0; i < kWrites; ++i) {
                std::uint32_t n = static_cast<std::uint32_t>(data.size());
                if (KX790WriteEndP(handle, 1, data.data(), &n) != 1 || n != data.size())
                    ++failures;
            }
            EXPECT_TRUE(eventually([&] { return device()->downloadCounts(1).inFlight == 0; }));
            EXPECT_TRUE(eventually([&] { return consumer.taken() == kWrites * data.size(); }))
                << consumer.taken();
        }
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(device()->downloadCounts(1).notSent, 0u);
        UsbStack::instance().close(handle);
        handle = kInvalidHandle;
    });
}

TEST_F(BufferedTest, AQueueThatTheDeviceStopsTakingFailsAfterTheTimeOut)
{
    constexpr std::uint32_t kTimeoutMs = 200;
    open("1-1", kTimeoutMs);
    auto dev = bus->device("1-1");
    constexpr std::size_t kRoom = 2048;
    dev->loopback(0x01, 0x81, kRoom); // nobody reads: the device takes 2 KiB, then no more
    KX790SetBufDownload(handle, 1);
    const auto data = pattern(4096);
    const auto t0 = Clock::now();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(write(data), data.size());
    ASSERT_TRUE(eventually([&] { return device()->downloadCounts(1).inFlight == 0; }));
    // The first write's bytes stopped going at once: its time-out counts from its start.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(kTimeoutMs));
    EXPECT_EQ(device()->downloadCounts(1).notSent, 4 * data.size() - kRoom);
    std::uint32_t n = static_cast<std::uint32_t>(data.size());
    EXPECT_EQ(KX790WriteEndP(handle, 1, data.data(), &n), 0);
    EXPECT_EQ(sys::lastError(), ETIMEDOUT);
    EXPECT_EQ(n, 0u);
}

TEST_F(BufferedTest, ASteadySourceFillsBufferedReadsAsItFillsDirectOnes)
{
    // Reads of two ticks' worth each; what is in flight covers many reads, far more than the
    // source makes within one time-out. A read ends by its time-out only where a direct read of
    // the same length would have: never here, so every read is whole.
    constexpr int kReads = 60;
    forEachSteadyCase([&](const Steady& steady, std::uint32_t timeoutMs, bool buffered) {
        EmulatedBus::StreamLink link;
        link.sourceBytesPerSecond = static_cast<std::uint64_t>(steady.chunk * (1s / kTick));
        link.fifoBytes = 1u << 20;
        bus->addStreamDevice(link);
        open("1-3", timeoutMs);
        const auto size = static_cast<std::uint32_t>(2 * steady.chunk);
        KX790SetBufUploadEx(handle, buffered ? 1 : 0, 1, size);
        int shortReads = 0;
        std::vector<std::uint8_t> buf;
        for (int i = 0; i < kReads; ++i) {
            int ok = 0;
            if (read(buf, size, ok) != size || ok != 1)
                ++shortReads;
        }
        EXPECT_EQ(shortReads, 0);
        UsbStack::instance().close(handle);
        handle = kInvalidHandle;
        bus->unplug("1-3");
    });
}

TEST_F(BufferedTest, AReadEndsByItsTimeOutNoEarlierThanADirectOneAndWithTheBytesThatCame)
{
    constexpr std::uint32_t kTimeoutMs = 150;
    constexpr std::uint32_t kSize = 4096;
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        open("1-1", kTimeoutMs);
        auto dev = bus->device("1-1");
        KX790SetBufUploadEx(handle, buffered ? 1 : 0, 1, kSize);
        if (buffered)
            ASSERT_TRUE(eventually([&] { return query().second > 1; }));
        // One packet comes, then nothing: the transfer that has it waits for more.
        dev->queueIn(0x81, {pattern(512)});
        ASSERT_TRUE(eventually([&] { return dev->pendingIn(0x81) == 0 || !buffered; }));
        for (const std::uint32_t expected : {512u, 0u}) {
            const auto t0 = Clock::now();
            std::vector<std::uint8_t> buf;
            int ok = 0;
            EXPECT_EQ(read(buf, kSize, ok), expected);
            EXPECT_EQ(ok, expected ? 1 : 0);
            if (!expected)
                EXPECT_EQ(sys::lastError(), ETIMEDOUT);
            EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(kTimeoutMs));
        }
        UsbStack::instance().close(handle);
        handle = kInvalidHandle;
    }
}

TEST_F(BufferedTest, StartMakesTheWholeSetOfTransfersAndSteadyReadingMakesNoMore)
{
    std::unique_ptr<UsbSession> session;
    ASSERT_EQ(bus->open("1-1", {}, session), UsbError::Success);
    constexpr std::size_t kSize = 64u << 10;
    const auto data = pattern(8 * kSize);
    {
        UploadStream up(*session, 0x81, TransferType::Bulk, 512);
        up.start(kSize);
        // As many as are kept at most: 8 MiB of them, of which 4 MiB in flight.
        const std::size_t set = kUploadBytesKept / kSize;
        EXPECT_EQ(up.counts().buffers, set);
        EXPECT_EQ(up.counts().inFlight, kUploadBytesInFlight / kSize);
        TransferRequest w;
        w.endpointAddress = 0x01;
        w.buffer = const_cast<std::uint8_t*>(data.data());
        w.length = data.size();
        ASSERT_EQ(session->transfer(w), UsbError::Success);
        std::vector<std::uint8_t> got(data.size());
        for (std::size_t at = 0; at < data.size(); at += kSize) {
            std::size_t n = 0;
            bool unbuffered = false;
            ASSERT_EQ(up.read(got.data() + at, kSize, 1000ms, n, unbuffered, CallTicket{}), UsbError::Success);
            ASSERT_EQ(n, kSize);
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(up.counts().buffers, set);
    }
}


// ---- the order of ends and reports ------------------------------------------------------------

// A backend's session as some backends behave within the contract: `lateCancel` acts on an
// abort only after a while (the cancellations come late); `endsInAbort` returns from an abort
// only once the transfers it cancelled have ended, their completions run (or after a bound,
// where the caller itself holds up those completions).
struct SessionHabits {
    std::atomic<bool> endsInAbort{false};
    std::atomic<bool> lateCancel{false};
    // The next completion says Success with half of its bytes (a backend that reports a short
    // transfer without a failure).
    std::atomic<bool> shortSuccessOnce{false};
};

class SessionDouble final : public ForwardingSession {
public:
    SessionDouble(std::unique_ptr<UsbSession> inner, SessionHabits& habits)
        : ForwardingSession(std::move(inner)), habits_(habits)
    {}
    ~SessionDouble() override
    {
        for (auto& t : late_)
            t.join();
    }
    UsbError submit(TransferRequest& r, TransferDone done) override
    {
        const std::uint8_t address = r.endpointAddress;
        {
            std::lock_guard lock(mutex_);
            ++pending_[address];
        }
        const UsbError e = inner().submit(r, [this, &r, address, done = std::move(done)](UsbError result) {
            if (result == UsbError::Success && habits_.shortSuccessOnce.exchange(false))
                r.transferred /= 2;
            {
                const CompletionBurst burst; // the completion has been taken when this ends
                done(result);
            }
            std::lock_guard lock(mutex_);
            --pending_[address];
            ended_.notify_all();
        });
        if (e != UsbError::Success) {
            std::lock_guard lock(mutex_);
            --pending_[address];
        }
        return e;
    }
    void abort(std::uint8_t address) override
    {
        if (habits_.lateCancel) {
            std::lock_guard lock(mutex_);
            late_.emplace_back([this, address] {
                std::this_thread::sleep_for(200ms); // a slow cancellation, part of the double
                inner().abort(address);
            });
            return;
        }
        inner().abort(address);
        if (habits_.endsInAbort) {
            std::unique_lock lock(mutex_);
            ended_.wait_for(lock, 300ms, [&] { return pending_[address] == 0; });
        }
    }

private:
    SessionHabits& habits_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::map<std::uint8_t, int> pending_;
    std::vector<std::thread> late_;
};

class OrderTest : public BufferedTest {
protected:
    void SetUp() override
    {
        BufferedTest::SetUp();
        UsbStack::instance().replaceBackend(std::make_shared<WrappingBus>(bus, [this](std::unique_ptr<UsbSession> inner) {
            return std::make_unique<SessionDouble>(std::move(inner), habits);
        }));
    }
    void TearDown() override
    {
        BufferedTest::TearDown(); // closes the handle before the habits go
    }
    // Queues `count` writes of `size` that wait before the device until released.
    std::vector<std::uint8_t> queueHeld(int count, std::size_t size)
    {
        auto dev = bus->device("1-1");
        dev->sink(0x01, 0);
        dev->holdSubmitted(0x01);
        KX790SetBufDownload(handle, 1);
        const auto data = pattern(size);
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(write(data), size);
        EXPECT_TRUE(eventually([&] { return dev->heldSubmitted(0x01) == static_cast<std::size_t>(count); }));
        return data;
    }
    SessionHabits habits;
};

TEST_F(OrderTest, AnAbortWhoseCancelledTransfersEndInsideTheBackendsAbortTellsEveryByteNotSent)
{
    // The queue must know of the abort before the backend cancels: else the cancelled ends count
    // as a failure of their own, the next write fails with it and the abort misses their bytes.
    habits.endsInAbort = true;
    open("1-1", 2000);
    const auto data = queueHeld(3, 4096);
    device()->abortWrite(1);
    EXPECT_EQ(device()->downloadCounts(1).notSent, 3 * data.size());
    bus->device("1-1")->releaseSubmitted(0x01);
    EXPECT_EQ(write(data), data.size()); // no failure of the next write
    EXPECT_TRUE(eventually([&] { return bus->device("1-1")->sunkTotal(0x01) == data.size(); }));
}

TEST_F(OrderTest, AQueuedTransferThatEndsShortWithoutAFailureIsOneAndNothingFollowsIt)
{
    // The backend says Success with half the bytes: the write failed (its ticket says so), and no
    // byte queued behind it reaches the device after the hole. A write after it goes.
    open("1-1", 2000);
    auto dev = bus->device("1-1");
    dev->sink(0x01, 0);
    dev->holdSubmitted(0x01);
    KX790SetBufDownload(handle, 1);
    const auto data = pattern(4096);
    std::vector<std::shared_ptr<QueuedWrite>> tickets(3);
    for (auto& t : tickets) {
        std::uint32_t n = 4096;
        ASSERT_EQ(KX790WriteEndPQueued(handle, 1, data.data(), &n, KX790AbortCount(handle, 1, 0), &t), 1);
    }
    ASSERT_TRUE(eventually([&] { return dev->heldSubmitted(0x01) == 3; }));
    habits.shortSuccessOnce = true;
    dev->releaseSubmitted(0x01, 1);
    ASSERT_TRUE(eventually([&] { return tickets.back()->ended.load(); }));
    EXPECT_EQ(tickets[0]->went, 2048u);
    EXPECT_EQ(tickets[0]->result, UsbError::Io);
    for (std::size_t i = 1; i < tickets.size(); ++i) {
        EXPECT_EQ(tickets[i]->went, 0u) << i;
        EXPECT_EQ(tickets[i]->result, UsbError::Cancelled) << i;
    }
    dev->releaseSubmitted(0x01);
    EXPECT_EQ(dev->sunkTotal(0x01), 4096u); // the first transfer only: it took them all, it said half
    std::shared_ptr<QueuedWrite> next;
    std::uint32_t n = 4096;
    ASSERT_EQ(KX790WriteEndPQueued(handle, 1, data.data(), &n, KX790AbortCount(handle, 1, 0), &next), 1);
    EXPECT_TRUE(eventually([&] { return next->ended.load(); }));
    EXPECT_EQ(next->result, UsbError::Success);
}

TEST_F(OrderTest, AResetOfTheOutEndpointEndsTheQueueWithoutAFailure)
{
    // The reset cancels what is queued as an abort does: its cancelled ends are no failure.
    open("1-1", 2000);
    const auto data = queueHeld(3, 4096);
    resetEndpoint(0x01);
    ASSERT_TRUE(eventually([&] { return device()->downloadCounts(1).inFlight == 0; }));
    EXPECT_EQ(device()->downloadCounts(1).notSent, 3 * data.size());
    bus->device("1-1")->releaseSubmitted(0x01);
    EXPECT_EQ(write(data), data.size());
    EXPECT_TRUE(eventually([&] { return bus->device("1-1")->sunkTotal(0x01) == data.size(); }));
}

TEST_F(OrderTest, AQueueFailureIsReportedOnlyOnceTheTransfersItCancelledHaveEnded)
{
    // The cancellations come late: the write that reports the failure waits for them, so that it
    // tells every byte that did not go and the write after it starts on an empty queue.
    habits.lateCancel = true;
    open("1-1", 2000);
    auto dev = bus->device("1-1");
    const auto data = queueHeld(3, 4096);
    dev->stall(0x01);
    dev->releaseSubmitted(0x01, 1);
    ASSERT_TRUE(eventually([&] { return device()->downloadCounts(1).notSent >= data.size(); }));
    std::uint32_t n = static_cast<std::uint32_t>(data.size());
    EXPECT_EQ(KX790WriteEndP(handle, 1, data.data(), &n), 0);
    EXPECT_EQ(sys::lastError(), EPIPE);
    EXPECT_EQ(device()->downloadCounts(1).inFlight, 0u);
    EXPECT_EQ(device()->downloadCounts(1).notSent, 3 * data.size());
    habits.lateCancel = false;
    resetEndpoint(0x01);
    dev->releaseSubmitted(0x01);
    EXPECT_EQ(write(data), data.size());
    EXPECT_TRUE(eventually([&] { return dev->sunkTotal(0x01) == data.size(); }));
}

TEST_F(BufferedTest, AnUploadGoesOnAfterReportingAFailureThatNeedsNoReset)
{
    // A packet longer than the transfer (an overflow) fails that transfer alone: the endpoint is
    // not halted, and the device's next packets are read as they would be directly, more of them
    // than were in flight when the failure came.
    open("1-1", 1000);
    auto dev = bus->device("1-1");
    constexpr std::uint32_t kSize = 4096;
    KX790SetBufUploadEx(handle, 1, 1, kSize);
    ASSERT_TRUE(eventually([&] { return query().second > 1; }));
    constexpr std::size_t kLater = kUploadMaxInFlightGrown + 100;
    std::vector<std::vector<std::uint8_t>> packets{pattern(kSize + 512)};
    packets.resize(1 + kLater, pattern(100, 3)); // short: each ends its transfer
    dev->queueIn(0x81, std::move(packets));
    std::vector<std::uint8_t> buf;
    int ok = 0;
    EXPECT_EQ(read(buf, kSize, ok), kSize); // the bytes first
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(read(buf, kSize, ok), 0u); // then the failure
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(sys::lastError(), EOVERFLOW);
    std::size_t later = 0;
    for (; later < kLater; ++later)
        if (read(buf, kSize, ok) != 100 || ok != 1 || buf != pattern(100, 3))
            break;
    EXPECT_EQ(later, kLater) << sys::lastError();
}

} // namespace
} // namespace valkyn::usb::test
