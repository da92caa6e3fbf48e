// The cases every backend passes alike (see backend_contract.h); each backend's test program runs
// them on its own rig.
#include "backend_contract.h"
#include "platform/sys/last_error.h"
#include "platform/usb/buffered_transfers.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_text.h"
#include "usb_test_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace valkyn::usb::test {

using namespace std::chrono_literals;

void BackendContractTest::openLoopback(std::uint32_t timeoutMs)
{
    handle = setup().openInterface(kLoopbackPath);
    ASSERT_NE(handle, kInvalidHandle) << sys::errorText(sys::lastError());
    ASSERT_EQ(KX790SetTimeoutEx(handle, timeoutMs, timeoutMs, timeoutMs, timeoutMs), 1);
}

namespace {

using Clock = std::chrono::steady_clock;

// Polls a state for up to 10 s (each look a millisecond apart); whether it came.
bool until(const std::function<bool()>& state)
{
    for (int i = 0; i < 10000 && !state(); ++i)
        std::this_thread::sleep_for(1ms);
    return state();
}

TEST_P(BackendContractTest, PropertiesOfTheLoopbackDeviceAndTheServedFunction)
{
    expectProperties({
        {kLoopbackId, DeviceProperty::DeviceDesc, PropertyStatus::Ok, rig->product},
        {kLoopbackId, DeviceProperty::BusReportedDeviceDesc, PropertyStatus::Ok, rig->product},
        {kLoopbackId, DeviceProperty::Manufacturer, PropertyStatus::Ok, rig->manufacturer},
        {kLoopbackId, DeviceProperty::FriendlyName, PropertyStatus::NoValue, ""},
        {kLoopbackId, DeviceProperty::LocationInformation, PropertyStatus::Ok, "Port_#0001.Hub_#0001"},
        {kLoopbackId, DeviceProperty::Service, PropertyStatus::Ok, std::string(kGenericServiceName)},
        {rig->servedFunction.instanceId, DeviceProperty::Service, PropertyStatus::Ok, rig->servedDriver},
        {"USB\\VID_0000&PID_0000\\9-9", DeviceProperty::DeviceDesc, PropertyStatus::NoSuchNode, ""},
        {"usb\\vid_f055&pid_7900\\1-1", DeviceProperty::DeviceDesc, PropertyStatus::NoSuchNode, ""}, // exact match only
    });
}

TEST_P(BackendContractTest, BulkLoopbackCarriesTheBytes)
{
    openLoopback();
    for (std::size_t size :
         {std::size_t{1}, std::size_t{64}, std::size_t{512}, std::size_t{16384}, std::size_t{1000}}) {
        const auto data = pattern(size);
        std::uint32_t n = static_cast<std::uint32_t>(size);
        ASSERT_EQ(KX790WriteEndP(handle, 1, data.data(), &n), 1) << size << ": " << sys::errorText(sys::lastError());
        EXPECT_EQ(n, size);
        std::vector<std::uint8_t> back;
        while (back.size() < size) {
            std::vector<std::uint8_t> buf(size);
            n = static_cast<std::uint32_t>(size);
            ASSERT_EQ(KX790ReadEndP(handle, 1, buf.data(), &n), 1) << size << ": " << sys::errorText(sys::lastError());
            back.insert(back.end(), buf.begin(), buf.begin() + n);
        }
        EXPECT_EQ(back, data) << size;
    }
}

TEST_P(BackendContractTest, ControlRequestsVendorEchoStringAndStall)
{
    openLoopback();
    // The vendor request echoes what was sent.
    auto block = controlBlock({0x40, 0x01, 0, 0, 0, 0, 3, 0}, {0xAA, 0xBB, 0xCC});
    ASSERT_EQ(KX790DriverCommand(handle, block.data()), 11u) << sys::errorText(sys::lastError());
    block = controlBlock({0xC0, 0x01, 0, 0, 0, 0, 8, 0});
    ASSERT_EQ(KX790DriverCommand(handle, block.data()), 11u);
    EXPECT_EQ((std::vector<std::uint8_t>(block.begin() + 8, block.begin() + 11)),
              (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC}));
    // The product string (index 2, English).
    block = controlBlock({0x80, 0x06, 0x02, 0x03, 0x09, 0x04, 0xFF, 0x00});
    ASSERT_EQ(KX790DriverCommand(handle, block.data()), 8u + 2u + 2u * rig->product.size());
    EXPECT_EQ(utf16ToUtf8(stringDescriptorText(std::span(block).subspan(8))), rig->product);
    // A request the device does not know stalls.
    block = controlBlock({0xC0, 0x77, 0, 0, 0, 0, 8, 0});
    EXPECT_EQ(KX790DriverCommand(handle, block.data()), 0u);
    EXPECT_EQ(sys::lastError(), EPIPE);
}

TEST_P(BackendContractTest, StalledEndpointFailsUntilReset)
{
    openLoopback();
    rig->stall(0x81);
    std::vector<std::uint8_t> buf(512);
    std::uint32_t n = 512;
    EXPECT_EQ(KX790ReadEndP(handle, 1, buf.data(), &n), 0);
    EXPECT_EQ(sys::lastError(), EPIPE);
    EXPECT_EQ(resetEndpoint(handle, 1, false), 4u);
    EXPECT_FALSE(rig->stalled(0x81));
    // The OUT form of the value addresses the OUT endpoint.
    rig->stall(0x01);
    EXPECT_EQ(resetEndpoint(handle, 1, true), 4u);
    EXPECT_FALSE(rig->stalled(0x01));
}

TEST_P(BackendContractTest, AbortFromAnotherThreadEndsAPendingRead)
{
    openLoopback(60000);
    auto reader = readLater(handle, 1);
    // The read may not have reached the device yet: abort until it returns.
    for (int i = 0; i < 3000 && reader.wait_for(10ms) != std::future_status::ready; ++i)
        ASSERT_EQ(KX790AbortEndPRead(handle, 1), 1);
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reader.get(), std::make_pair(0, ECANCELED));
}

// Two threads writing on one endpoint, an abort between their calls: the abort ends the call that
// began before it (Cancelled, nothing of it arrives) and nothing of the one that began after it,
// which moves its bytes. The loopback has room for one packet, so that both calls wait at the
// device; the earlier call's end is held at the host, so that the abort is still waiting for it
// while the later call waits. A few rounds, each a fresh chance for a second cancellation.
TEST_P(BackendContractTest, AnAbortEndsExactlyTheCallsThatBeganBeforeIt)
{
    openLoopback(60000);
    const auto device = UsbStack::instance().find(handle);
    ASSERT_TRUE(device);
    const auto writeLater = [&](std::vector<std::uint8_t> data, bool sinceNow) {
        return std::async(std::launch::async, [this, data = std::move(data), sinceNow] {
            std::uint32_t n = static_cast<std::uint32_t>(data.size());
            const int r = sinceNow ? KX790WriteEndPSince(handle, 1, data.data(), &n, KX790AbortCount(handle, 1, 0))
                                   : KX790WriteEndP(handle, 1, data.data(), &n);
            return std::make_pair(r, r ? n : static_cast<std::uint32_t>(sys::lastError()));
        });
    };
    const auto readBack = [&] {
        std::vector<std::uint8_t> buf(512);
        std::uint32_t n = 512;
        EXPECT_EQ(KX790ReadEndP(handle, 1, buf.data(), &n), 1) << sys::errorText(sys::lastError());
        buf.resize(n);
        return buf;
    };
    rig->limitLoopback(512);
    // Whatever fails, the holds end: the close waits for the calls.
    const std::unique_ptr<BackendRig, void (*)(BackendRig*)> unhold(rig.get(), [](BackendRig* r) {
        r->holdCancelled(0x01, false);
        r->limitLoopback(0);
    });
    for (int round = 0; round < 5 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        const auto waiting = pattern(512, static_cast<std::uint8_t>(3 * round)),
                   earlierData = pattern(512, static_cast<std::uint8_t>(3 * round + 1)),
                   laterData = pattern(512, static_cast<std::uint8_t>(3 * round + 2));
        std::uint32_t n = 512;
        ASSERT_EQ(KX790WriteEndP(handle, 1, waiting.data(), &n), 1) << sys::errorText(sys::lastError());
        rig->holdCancelled(0x01, true);
        auto earlier = writeLater(earlierData, false);
        ASSERT_TRUE(until([&] { return rig->pendingWrites() == 1; }));
        const std::uint64_t before = KX790AbortCount(handle, 1, 0);
        auto abort = std::async(std::launch::async, [&] { return KX790AbortEndPWrite(handle, 1); });
        ASSERT_TRUE(until([&] { return KX790AbortCount(handle, 1, 0) != before; }));
        auto later = writeLater(laterData, true);
        // The later call waits at the device, the earlier one's end at the host.
        ASSERT_TRUE(until([&] { return device->callsInProgress(0x01) == 2 && rig->pendingWrites() == 1; }));
        EXPECT_EQ(readBack(), waiting); // room for the later write
        ASSERT_EQ(later.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(later.get(), std::make_pair(1, 512u));
        EXPECT_EQ(readBack(), laterData);
        rig->holdCancelled(0x01, false);
        ASSERT_EQ(abort.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(abort.get(), 1);
        EXPECT_EQ(earlier.get(), std::make_pair(0, static_cast<std::uint32_t>(ECANCELED)));
    }
}

TEST_P(BackendContractTest, CloseDuringAPendingReadEndsItAndTheDeviceOpensAgain)
{
    openLoopback(60000);
    const Handle old = handle;
    auto reader = readLater(old, 1);
    std::this_thread::sleep_for(50ms);
    // The last handle's close cancels the pending read; the session goes once the read is back.
    setup().closeHandle(old);
    handle = kInvalidHandle;
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    const auto [r, err] = reader.get();
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(err == ECANCELED || err == EBADF) << err;
    std::uint8_t b = 0;
    std::uint32_t n = 1;
    EXPECT_EQ(KX790ReadEndP(old, 1, &b, &n), 0);
    EXPECT_EQ(sys::lastError(), EBADF);
    openLoopback();
    const auto data = pattern(64);
    std::vector<std::uint8_t> back(64);
    n = 64;
    ASSERT_EQ(KX790WriteEndP(handle, 1, data.data(), &n), 1);
    n = 64;
    ASSERT_EQ(KX790ReadEndP(handle, 1, back.data(), &n), 1) << sys::errorText(sys::lastError());
    EXPECT_EQ(back, data);
}

// A writer of counting words and a reader on the loopback, both buffered; a fault lands while both
// run. Afterwards the reader reads until the device is empty: every word a write took is read once
// and in order, or counted as not sent; no word of a refused write comes.
struct CountingRound {
    enum class Fault { SwitchOff, Abort };
    const char* name;
    std::uint32_t size; // bytes per write and per read
    Fault fault;
};

class CountingRounds {
public:
    CountingRounds(Handle handle, std::uint32_t size) : handle_(handle), size_(size) {}

    // One round: the fault once `before` writes have returned, two more writes after it, the end
    // mark, then the reader reads up to the mark.
    void run(CountingRound::Fault fault, int before)
    {
        const std::uint64_t notSentBefore = notSent();
        first_ = next_;
        accepted_.clear();
        got_.clear();
        writes_ = 0;
        stop_ = false;
        writerDone_ = false;
        KX790SetBufUploadEx(handle_, 1, 1, size_);
        KX790SetBufDownload(handle_, 1);
        std::thread writer([&] { write(); });
        std::thread reader([&] { read(); });
        waitForWrites(before);
        if (fault == CountingRound::Fault::SwitchOff) {
            KX790SetBufUploadEx(handle_, 0, 1, size_);
            KX790SetBufDownload(handle_, 0);
        } else {
            KX790AbortEndPRead(handle_, 1);
            KX790AbortEndPWrite(handle_, 1);
        }
        waitForWrites(writes_ + 2);
        stop_ = true;
        writer.join();
        // The loopback keeps the order: once the mark is read, every word before it has come.
        std::uint32_t n = 4;
        EXPECT_EQ(KX790WriteEndP(handle_, 1, &kEnd, &n), 1) << sys::errorText(sys::lastError());
        writerDone_ = true;
        reader.join();
        KX790SetBufUploadEx(handle_, 0, 1, size_);
        KX790SetBufDownload(handle_, 0);
        check(notSent() - notSentBefore);
    }

private:
    void write()
    {
        std::vector<std::uint32_t> words(size_ / 4);
        while (!stop_) {
            for (auto& w : words)
                w = next_++;
            std::uint32_t n = size_;
            const bool ok = KX790WriteEndP(handle_, 1, words.data(), &n) == 1;
            for (std::size_t i = 0; i < words.size(); ++i)
                accepted_.push_back(ok && i < n / 4);
            ++writes_;
        }
    }
    void read()
    {
        std::vector<std::uint8_t> buf(size_);
        // Until the end mark written after the last word; the bound only ends a round whose
        // end never comes.
        for (int idle = 0; idle < 5;) {
            std::uint32_t n = size_;
            KX790ReadEndP(handle_, 1, buf.data(), &n);
            got_.insert(got_.end(), buf.begin(), buf.begin() + n);
            if (got_.size() >= 4 && std::memcmp(got_.data() + got_.size() - 4, &kEnd, 4) == 0) {
                got_.resize(got_.size() - 4);
                return;
            }
            idle = n == 0 && writerDone_ ? idle + 1 : 0;
        }
        ADD_FAILURE() << "the end mark never came";
    }
    void waitForWrites(int count)
    {
        for (int i = 0; i < 100000 && writes_ < count; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::uint64_t notSent() const
    {
        auto d = UsbStack::instance().find(handle_);
        return d ? d->downloadCounts(1).notSent : 0;
    }
    void check(std::uint64_t notSentBytes)
    {
        ASSERT_EQ(got_.size() % 4, 0u);
        std::vector<std::uint32_t> words(got_.size() / 4);
        std::memcpy(words.data(), got_.data(), got_.size());
        std::size_t taken = 0;
        for (bool a : accepted_)
            taken += a;
        std::uint32_t last = 0;
        bool any = false;
        for (const std::uint32_t w : words) {
            ASSERT_TRUE(w >= first_ && w - first_ < accepted_.size()) << "word " << w << " was never written";
            ASSERT_TRUE(accepted_[w - first_]) << "word " << w << " of a refused write came";
            ASSERT_TRUE(!any || w > last) << "word " << w << " after " << last;
            last = w;
            any = true;
        }
        EXPECT_EQ((taken - words.size()) * 4, notSentBytes)
            << "written " << taken * 4 << " B, read " << words.size() * 4 << " B, not sent " << notSentBytes << " B";
    }

    const Handle handle_;
    const std::uint32_t size_;
    std::uint32_t next_ = 0, first_ = 0;
    std::vector<bool> accepted_; // per word of the round: a write took it
    std::vector<std::uint8_t> got_;
    std::atomic<int> writes_{0};
    static constexpr std::uint32_t kEnd = 0xFFFFFFFF;
    std::atomic<bool> stop_{false}, writerDone_{false};
};

TEST_P(BackendContractTest, NoWordIsLostWhenBufferingIsSwitchedOffOrAbortedWhileBothRun)
{
    const CountingRound rounds[] = {
        {"512 B, switch-off", 512, CountingRound::Fault::SwitchOff},
        {"64 KiB, switch-off", 65536, CountingRound::Fault::SwitchOff},
        {"512 B, abort", 512, CountingRound::Fault::Abort},
        {"64 KiB, abort", 65536, CountingRound::Fault::Abort},
    };
    openLoopback(1000);
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.name);
        CountingRounds counting(handle, r.size);
        for (int before = 0; before < 8 && !HasFailure(); ++before)
            counting.run(r.fault, before);
    }
}

// Each queued write's ticket tells what became of its bytes: those the device took went, the one
// it did not take in time failed by the queue's time-out, and the one behind it was cancelled.
TEST_P(BackendContractTest, QueuedWritesTellWhatBecameOfTheirBytes)
{
    openLoopback(300);
    rig->limitLoopback(1024);
    KX790SetBufDownload(handle, 1);
    const auto data = pattern(512);
    std::vector<std::shared_ptr<QueuedWrite>> tickets(4);
    for (auto& t : tickets) {
        std::uint32_t n = 512;
        ASSERT_EQ(KX790WriteEndPQueued(handle, 1, data.data(), &n, KX790AbortCount(handle, 1, 0), &t), 1)
            << sys::errorText(sys::lastError());
        ASSERT_NE(t, nullptr);
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!tickets.back()->ended.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    const std::size_t went[] = {512, 512, 0, 0};
    const UsbError result[] = {UsbError::Success, UsbError::Success, UsbError::Timeout, UsbError::Cancelled};
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        ASSERT_TRUE(tickets[i]->ended.load()) << i;
        EXPECT_EQ(tickets[i]->went, went[i]) << i;
        EXPECT_EQ(tickets[i]->result, result[i]) << i;
    }
    // The failure was the ticket's alone: once the device has room again, the next write goes,
    // queued or direct.
    std::vector<std::uint8_t> back(1024);
    std::uint32_t n = 1024;
    ASSERT_EQ(KX790ReadEndP(handle, 1, back.data(), &n), 1);
    EXPECT_EQ(n, 1024u);
    for (const int buffered : {1, 0}) {
        KX790SetBufDownload(handle, buffered);
        std::shared_ptr<QueuedWrite> t;
        n = 512;
        EXPECT_EQ(KX790WriteEndPQueued(handle, 1, data.data(), &n, KX790AbortCount(handle, 1, 0), &t), 1)
            << buffered << ": " << sys::errorText(sys::lastError());
        EXPECT_EQ(n, 512u);
        n = 512;
        ASSERT_EQ(KX790ReadEndP(handle, 1, back.data(), &n), 1) << buffered;
        EXPECT_EQ(n, 512u);
    }
}

// ---- time-outs of buffered transfers: those of direct ones ----------------------------------

// One write as its caller sees it: the result, the error it left, the bytes and how long it took.
struct Written {
    int result = 0;
    int error = 0;
    std::uint32_t length = 0;
    Clock::duration took{};
};

Written timedWrite(Handle handle, const std::vector<std::uint8_t>& data)
{
    Written w;
    w.length = static_cast<std::uint32_t>(data.size());
    const auto t0 = Clock::now();
    w.result = KX790WriteEndP(handle, 1, data.data(), &w.length);
    w.took = Clock::now() - t0;
    w.error = w.result ? 0 : sys::lastError();
    return w;
}

std::string millis(Clock::duration d)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// The loopback for one case: room for `room` bytes (0: the usual), so that a write waits at the
// device until a read makes room. At the end buffering is off, the room as usual again and the
// loopback empty, for the cases after.
class LoopbackCase {
public:
    LoopbackCase(BackendRig& rig, Handle handle, std::size_t room) : rig_(rig), handle_(handle)
    {
        rig_.limitLoopback(room);
    }
    ~LoopbackCase()
    {
        KX790SetBufDownload(handle_, 0);
        KX790SetBufUploadEx(handle_, 0, 1, 512);
        rig_.limitLoopback(0);
        KX790SetTimeoutEx(handle_, 100, 100, 100, 100);
        while (!read(64u << 10).empty()) {
        }
    }
    LoopbackCase(const LoopbackCase&) = delete;
    LoopbackCase& operator=(const LoopbackCase&) = delete;

    // One read of up to `length` bytes; none when it failed.
    std::vector<std::uint8_t> read(std::uint32_t length) const
    {
        std::vector<std::uint8_t> buf(length);
        std::uint32_t n = length;
        if (KX790ReadEndP(handle_, 1, buf.data(), &n) != 1)
            n = 0;
        buf.resize(n);
        return buf;
    }

private:
    BackendRig& rig_;
    const Handle handle_;
};

// The loopback with room for one packet and `packet` in it, writes buffered: what is written next
// waits at the device until a read makes room.
class FullLoopback : public LoopbackCase {
public:
    FullLoopback(BackendRig& rig, Handle handle, std::vector<std::uint8_t> packet)
        : LoopbackCase(rig, handle, packet.size()), packet(std::move(packet))
    {
        KX790SetBufDownload(handle, 1);
        filled = timedWrite(handle, this->packet).result == 1;
    }
    const std::vector<std::uint8_t> packet;
    bool filled = false;
};

// Reads the loopback at a steady pace, `chunk` bytes every 5 ms, as a device that takes what is
// written at that rate; keeps what it read.
class SteadyReader {
public:
    SteadyReader(const LoopbackCase& loopback, std::uint32_t chunk)
        : thread_([this, &loopback, chunk] {
              for (auto next = Clock::now(); !stop_; next += 5ms) {
                  std::this_thread::sleep_until(next); // the device's pace, not a wait for a state
                  const auto got = loopback.read(chunk);
                  std::lock_guard lock(mutex_);
                  read_.insert(read_.end(), got.begin(), got.end());
              }
          })
    {}
    ~SteadyReader()
    {
        stop_ = true;
        thread_.join();
    }
    SteadyReader(const SteadyReader&) = delete;
    SteadyReader& operator=(const SteadyReader&) = delete;
    std::vector<std::uint8_t> read() const
    {
        std::lock_guard lock(mutex_);
        return read_;
    }
    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return read_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> read_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Another window applies its time-outs while a buffered send runs: the write queued at the lower
// time-out behind nine at the higher one fails by its own, counted from when it became the head of
// the queue, as a direct write fails by its own from when it could go; not at the deadline of the
// head before it. The loopback has room for one write: each read lets the next queued one go.
TEST_P(BackendContractTest, AQueuedWriteTimesOutByItsOwnTimeOutFromWhenItBecameTheHead)
{
    constexpr std::uint32_t kLongMs = 2000, kShortMs = 200;
    constexpr auto kShort = std::chrono::milliseconds(kShortMs);
    constexpr int kAhead = 9;
    openLoopback(kLongMs);
    const auto device = UsbStack::instance().find(handle);
    ASSERT_TRUE(device);
    const LoopbackCase loopback(*rig, handle, 512);
    const auto packet = [](int i) { return pattern(512, static_cast<std::uint8_t>(i)); };
    // Directly: with the loopback full, a write at the short time-out fails by it.
    ASSERT_EQ(timedWrite(handle, packet(0)).result, 1);
    KX790SetTimeoutEx(handle, kShortMs, kLongMs, kLongMs, kLongMs);
    const Written direct = timedWrite(handle, packet(1));
    EXPECT_EQ(direct.result, 0);
    EXPECT_EQ(direct.error, ETIMEDOUT);
    EXPECT_GE(direct.took, kShort);
    ASSERT_EQ(loopback.read(512), packet(0));

    // Queued: nine at the long time-out (the first fills the loopback), then one at the short.
    KX790SetTimeoutEx(handle, kLongMs, kLongMs, kLongMs, kLongMs);
    KX790SetBufDownload(handle, 1);
    for (int i = 1; i <= kAhead; ++i)
        ASSERT_EQ(timedWrite(handle, packet(i)).result, 1);
    KX790SetTimeoutEx(handle, kShortMs, kLongMs, kLongMs, kLongMs);
    const auto last = packet(kAhead + 1);
    ASSERT_EQ(timedWrite(handle, last).result, 1);
    const std::uint64_t notSent = device->downloadCounts(1).notSent;
    for (int i = 1; i < kAhead - 1; ++i)
        ASSERT_EQ(loopback.read(512), packet(i));
    // This read lets the last long write go: the short one is the head from then on.
    const auto before = Clock::now();
    ASSERT_EQ(loopback.read(512), packet(kAhead - 1));
    const auto after = Clock::now();
    ASSERT_TRUE(until([&] { return device->downloadCounts(1).inFlight == 0; }));
    const auto ended = Clock::now();
    EXPECT_GE(ended - before, kShort);
    // The long head before it ran out about 2 s after it was written.
    EXPECT_LT(ended - after, 2 * kShort) << "failed " << millis(ended - after) << " after it became the head; "
                                         << "directly after " << millis(direct.took);
    EXPECT_EQ(device->downloadCounts(1).notSent - notSent, last.size());
    const Written report = timedWrite(handle, last);
    EXPECT_EQ(report.result, 0);
    EXPECT_EQ(report.error, ETIMEDOUT);
    EXPECT_EQ(loopback.read(512), packet(kAhead));
}

// Three long writes at a long time-out into a device that takes 400 KB/s, then the time-out
// lowered and ten short writes. Directly each goes: the long ones within their time-out, the
// short ones as soon as the long ones are through. Queued, none may fail either: no bound of the
// queue as a whole (such as the short time-out times the writes ahead) may end a write that the
// device takes in time.
TEST_P(BackendContractTest, ALoweredTimeOutFailsNoQueuedWriteThatWouldGoDirectly)
{
    constexpr std::uint32_t kLongMs = 2000, kShortMs = 200, kReadMs = 100;
    constexpr std::size_t kLong = 256u << 10, kShort = 512;
    openLoopback(kLongMs);
    const auto device = UsbStack::instance().find(handle);
    ASSERT_TRUE(device);
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        const LoopbackCase loopback(*rig, handle, kLong);
        KX790SetTimeoutEx(handle, kLongMs, kReadMs, kLongMs, kLongMs);
        KX790SetBufDownload(handle, buffered ? 1 : 0);
        const std::uint64_t notSentBefore = device->downloadCounts(1).notSent;
        std::vector<std::uint8_t> sent;
        std::vector<Written> writes;
        std::vector<std::uint8_t> read;
        {
            const SteadyReader reader(loopback, 2048);
            const auto write = [&](std::size_t size, int i) {
                const auto data = pattern(size, static_cast<std::uint8_t>(i));
                writes.push_back(timedWrite(handle, data));
                sent.insert(sent.end(), data.begin(), data.end());
            };
            for (int i = 0; i < 3; ++i)
                write(kLong, i);
            KX790SetTimeoutEx(handle, kShortMs, kReadMs, kLongMs, kLongMs);
            for (int i = 3; i < 13; ++i)
                write(kShort, i);
            ASSERT_TRUE(until([&] { return device->downloadCounts(1).inFlight == 0; }));
            const std::uint64_t notSent = device->downloadCounts(1).notSent - notSentBefore;
            EXPECT_EQ(notSent, 0u);
            EXPECT_TRUE(until([&] { return reader.size() + notSent >= sent.size(); }));
            read = reader.read();
        }
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const Written& w = writes[i];
            EXPECT_EQ(w.result, 1) << "write " << i << ": error " << w.error << " after " << millis(w.took);
            EXPECT_EQ(w.length, i < 3 ? kLong : kShort) << "write " << i;
        }
        EXPECT_TRUE(read == sent) << read.size() << " of " << sent.size() << " bytes read";
    }
}

// The device stops taking data while writes go on, one every 100 ms: the queue fails by the
// time-out of the write at its head, counted from when that write could go; the writes queued
// behind it do not put its clock back. The next write tells the failure.
TEST_P(BackendContractTest, WritesQueuedBehindAHeadTheDeviceDoesNotTakePutOffNoFailure)
{
    constexpr std::uint32_t kTimeoutMs = 400;
    constexpr auto kTimeout = std::chrono::milliseconds(kTimeoutMs);
    openLoopback(kTimeoutMs);
    const FullLoopback loopback(*rig, handle, pattern(512));
    ASSERT_TRUE(loopback.filled);
    const auto& data = loopback.packet;
    // The next write is the head from its start on (or from the first one's end).
    const auto head = Clock::now();
    Written w;
    int writes = 0;
    // Until a write fails, or for twice the time-out: a head whose clock each write put back
    // would fail only once thousands of writes had filled the queue.
    for (auto next = head;; next += 100ms) {
        std::this_thread::sleep_until(next); // the writer's pace
        w = timedWrite(handle, data);
        ++writes;
        if (!w.result || Clock::now() - head >= 2 * kTimeout)
            break;
    }
    const auto failed = Clock::now() - head;
    EXPECT_EQ(w.result, 0) << "none of " << writes << " writes in " << millis(failed) << " failed";
    EXPECT_EQ(w.error, ETIMEDOUT);
    EXPECT_GE(failed, kTimeout);
    EXPECT_EQ(loopback.read(512), data);
}

// The first write after the queue has emptied is its head at once: a device that does not take it
// fails it by its own time-out, also when the queue's watch has gone idle (here after a first
// failure), not at a bound of the backend's.
TEST_P(BackendContractTest, TheFirstWriteAfterTheQueueEmptiedFailsByItsTimeOut)
{
    constexpr std::uint32_t kTimeoutMs = 400;
    constexpr auto kTimeout = std::chrono::milliseconds(kTimeoutMs);
    openLoopback(kTimeoutMs);
    const auto device = UsbStack::instance().find(handle);
    ASSERT_TRUE(device);
    const FullLoopback loopback(*rig, handle, pattern(512));
    ASSERT_TRUE(loopback.filled);
    const auto& data = loopback.packet;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto t0 = Clock::now();
        ASSERT_EQ(timedWrite(handle, data).result, 1);
        ASSERT_TRUE(until([&] { return device->downloadCounts(1).inFlight == 0; }));
        const auto ended = Clock::now() - t0;
        EXPECT_GE(ended, kTimeout);
        EXPECT_LT(ended, 2 * kTimeout) << "failed after " << millis(ended);
        const Written report = timedWrite(handle, data);
        EXPECT_EQ(report.result, 0);
        EXPECT_EQ(report.error, ETIMEDOUT);
    }
    EXPECT_EQ(loopback.read(512), data);
}

// A buffered write longer than the queue's bound in bytes goes alone once the queue is empty, and
// arrives whole.
TEST_P(BackendContractTest, ABufferedWriteLongerThanTheQueuesBoundGoesWhole)
{
    openLoopback(10000);
    const LoopbackCase loopback(*rig, handle, 0);
    KX790SetBufDownload(handle, 1);
    for (const std::size_t size : {kDownloadBytesQueued + 1, 2 * kDownloadBytesQueued}) {
        SCOPED_TRACE(size);
        const auto data = pattern(size, static_cast<std::uint8_t>(size));
        auto reader = std::async(std::launch::async, [&] {
            std::vector<std::uint8_t> got;
            for (std::vector<std::uint8_t> buf; got.size() < size; got.insert(got.end(), buf.begin(), buf.end())) {
                buf = loopback.read(64u << 10);
                if (buf.empty())
                    break;
            }
            return got;
        });
        const Written w = timedWrite(handle, data);
        EXPECT_EQ(w.result, 1) << "error " << w.error;
        EXPECT_EQ(w.length, size);
        ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
        const auto got = reader.get();
        EXPECT_TRUE(got == data) << got.size() << " of " << size << " bytes arrived";
    }
}

// However short the writes, at most 4096 are queued: one more waits for room, and with the device
// taking nothing it fails by its time-out.
TEST_P(BackendContractTest, NoMoreThan4096WritesAreQueued)
{
    openLoopback(60000);
    const auto device = UsbStack::instance().find(handle);
    ASSERT_TRUE(device);
    const FullLoopback loopback(*rig, handle, pattern(512));
    ASSERT_TRUE(loopback.filled);
    const auto& data = loopback.packet;
    ASSERT_TRUE(until([&] { return device->downloadCounts(1).inFlight == 0; }));
    const std::uint64_t notSent = device->downloadCounts(1).notSent;
    for (std::size_t i = 0; i < kDownloadMaxQueued; ++i)
        ASSERT_EQ(timedWrite(handle, data).result, 1) << i;
    EXPECT_EQ(device->downloadCounts(1).inFlight, kDownloadMaxQueued);
    KX790SetTimeoutEx(handle, 200, 60000, 60000, 60000);
    const Written more = timedWrite(handle, data);
    EXPECT_EQ(more.result, 0) << device->downloadCounts(1).inFlight << " in flight";
    EXPECT_EQ(more.error, ETIMEDOUT);
    ASSERT_TRUE(until([&] { return device->downloadCounts(1).inFlight == 0; }));
    EXPECT_EQ(device->downloadCounts(1).notSent - notSent, kDownloadMaxQueued * data.size());
    EXPECT_EQ(loopback.read(512), data);
}

// A buffered read that goes on from a transfer that ended full into the next counts its time-out
// from its start, as a direct read does over its packets. A transfer's worth comes, then another
// every 0.3 time-outs: a read of eight transfers ends by its time-out with what came until then.
TEST_P(BackendContractTest, ABufferedReadCountsItsTimeOutFromItsStart)
{
    constexpr std::uint32_t kReadMs = 400, kSize = 4096;
    constexpr auto kRead = std::chrono::milliseconds(kReadMs);
    constexpr int kChunks = 8;
    openLoopback(5000);
    KX790SetTimeoutEx(handle, 5000, kReadMs, 5000, 5000);
    const LoopbackCase loopback(*rig, handle, 0);
    const auto inFlight = [&] {
        std::uint32_t kept = 0, flying = 0;
        KX790QueryBufUploadEx(handle, 1, &kept, &flying);
        return std::make_pair(kept, flying);
    };
    KX790SetBufUploadEx(handle, 1, 1, kSize);
    ASSERT_TRUE(until([&] { return inFlight().second > 1; }));
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < kChunks; ++i) {
        const auto chunk = pattern(kSize, static_cast<std::uint8_t>(i));
        sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    std::atomic<bool> stop{false};
    auto feeder = std::async(std::launch::async, [&] {
        for (int i = 0; i < kChunks && !stop; ++i) {
            if (i > 0)
                std::this_thread::sleep_for(kRead * 3 / 10); // the device's pace, without catching up
            std::uint32_t n = kSize;
            EXPECT_EQ(KX790WriteEndP(handle, 1, sent.data() + i * kSize, &n), 1);
        }
    });
    const struct Stop {
        std::atomic<bool>& stop;
        std::future<void>& feeder;
        ~Stop()
        {
            stop = true;
            feeder.wait();
        }
    } stopper{stop, feeder};
    ASSERT_TRUE(until([&] { return inFlight().first >= kSize; }));
    const auto t0 = Clock::now();
    const auto first = loopback.read(kChunks * kSize);
    const auto took = Clock::now() - t0;
    EXPECT_FALSE(first.empty()) << sys::errorText(sys::lastError());
    EXPECT_LT(first.size(), kChunks * kSize) << "the read took " << millis(took);
    EXPECT_GE(took, kRead);
    EXPECT_LT(took, 2 * kRead) << first.size() << " bytes";
    feeder.wait();
    std::vector<std::uint8_t> got = first;
    for (std::vector<std::uint8_t> buf; got.size() < sent.size(); got.insert(got.end(), buf.begin(), buf.end())) {
        buf = loopback.read(kChunks * kSize);
        ASSERT_FALSE(buf.empty()) << got.size() << " of " << sent.size() << " bytes read";
    }
    EXPECT_TRUE(got == sent);
}

// ---- the exact stop of a direct write -----------------------------------------------------

// Where a stop can be made to land: as a session's write transfer starts, and after the session
// has raised a stop's count.
struct SessionHooks {
    std::function<void()> writeStarts, countRaised;
};

// The sessions of another backend, with the hooks.
class HookedSession final : public ForwardingSession {
public:
    HookedSession(std::unique_ptr<UsbSession> inner, std::shared_ptr<const SessionHooks> hooks)
        : ForwardingSession(std::move(inner)), hooks_(std::move(hooks))
    {}
    UsbError transfer(TransferRequest& r) override
    {
        if (!(r.endpointAddress & 0x80) && hooks_->writeStarts)
            hooks_->writeStarts();
        return inner().transfer(r);
    }
    void cancelCalls(std::uint8_t address, std::atomic<std::uint64_t>& aborts) override
    {
        inner().cancelCalls(address, aborts);
        if (hooks_->countRaised)
            hooks_->countRaised();
    }

private:
    const std::shared_ptr<const SessionHooks> hooks_;
};

// A stop whose count is raised after a direct write began and before its transfer starts at the
// device ends that write, however late in between it lands: the write's transfer carries the count
// the caller took at the call's start, and the session looks at it, under the lock the stop raises
// it under, where it starts the transfer. The loopback is full, so a write that the stop missed
// would wait out its time-out at the device, and the stop with it.
TEST_P(BackendContractTest, AStopBetweenADirectWritesStartAndItsTransferEndsIt)
{
    // Set while no call runs; they outlive the test's calls (the close in the tear-down too).
    const auto hookedBy = std::make_shared<SessionHooks>();
    SessionHooks& hooks = *hookedBy;
    UsbStack::instance().replaceBackend(
        std::make_shared<WrappingBus>(UsbStack::instance().backend(), [hookedBy](std::unique_ptr<UsbSession> inner) {
            return std::make_unique<HookedSession>(std::move(inner), hookedBy);
        }));
    setup().refresh();
    openLoopback(20000);
    const auto device = UsbStack::instance().find(handle);
    ASSERT_TRUE(device);
    const LoopbackCase loopback(*rig, handle, 512);
    const auto stopped = [&] { return std::async(std::launch::async, [&] { return KX790AbortEndPWrite(handle, 1); }); };
    struct Case {
        const char* name;
        // Sets the hooks up; the stop (from `stop`) lands where they say.
        std::function<void(std::function<void()> stop)> arm;
        bool queuedAhead; // a buffered write waits at the device ahead of the direct one
    };
    std::future<std::int32_t> stop;
    const auto land = [&] { stop = stopped(); };
    // However the case ends: the hooks refer to this test's locals.
    const struct Unhook {
        SessionHooks& hooks;
        ~Unhook() { hooks = {}; }
    } unhook{hooks};
    const Case cases[] = {
        {"as the session starts the transfer", [&](std::function<void()> s) {
             // The stop raises the count; then the transfer goes on to the device.
             hooks.writeStarts = [&, s] {
                 const std::uint64_t before = KX790AbortCount(handle, 1, 0);
                 s();
                 until([&] { return KX790AbortCount(handle, 1, 0) != before; });
             };
         }, false},
        {"while the write waits for the queue ahead of it", [&](std::function<void()>) {
             // Once the stop has raised the count, the queued write goes and the queue is empty
             // before the stop cancels it: the direct write goes on to its transfer.
             hooks.countRaised = [&] {
                 EXPECT_EQ(loopback.read(512).size(), 512u);
                 until([&] { return device->downloadCounts(1).inFlight == 0; });
             };
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ahead = pattern(512, 1), queued = pattern(512, 2), direct = pattern(512, 3);
        ASSERT_EQ(timedWrite(handle, ahead).result, 1); // fills the loopback
        if (c.queuedAhead) {
            KX790SetBufDownload(handle, 1);
            ASSERT_EQ(timedWrite(handle, queued).result, 1);
            KX790SetBufDownload(handle, 0);
        }
        c.arm(land);
        const std::uint64_t count = KX790AbortCount(handle, 1, 0);
        auto write = std::async(std::launch::async, [&] {
            std::uint32_t n = static_cast<std::uint32_t>(direct.size());
            const int r = KX790WriteEndPSince(handle, 1, direct.data(), &n, count);
            return std::make_pair(r, r ? n : static_cast<std::uint32_t>(sys::lastError()));
        });
        if (c.queuedAhead) {
            ASSERT_TRUE(until([&] { return device->callsInProgress(0x01) == 1; }));
            land();
        }
        // Half the write's time-out: a write the stop missed waits for all of it.
        ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(write.get(), std::make_pair(0, static_cast<std::uint32_t>(ECANCELED)));
        ASSERT_TRUE(stop.valid());
        ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(stop.get(), 1);
        hooks = {};
        // What waited at the device is there, and nothing of the stopped write.
        EXPECT_EQ(loopback.read(512), c.queuedAhead ? queued : ahead);
        KX790SetTimeoutEx(handle, 20000, 100, 20000, 20000);
        EXPECT_TRUE(loopback.read(512).empty());
        KX790SetTimeoutEx(handle, 20000, 20000, 20000, 20000);
    }
}

TEST_P(BackendContractTest, BindingDetachesTheKernelDriverAndRestoringGivesItBack)
{
    const DevNode& fn = rig->servedFunction;
    auto listed = [&] {
        auto l = setup().presentInterfaces(kMakerInterfaceClass);
        return l && std::any_of(l->begin(), l->end(), [&](const auto& e) { return e.instanceId == fn.instanceId; });
    };
    ASSERT_TRUE(setup().deviceInfo(fn.instanceId));
    EXPECT_FALSE(listed());
    EXPECT_EQ(rig->kernelDriver(), rig->servedDriver);

    ASSERT_TRUE(setup().setServiceProperty(fn, kGenericServiceName));
    ASSERT_TRUE(setup().restartDevice(fn)) << sys::errorText(sys::lastError());
    EXPECT_EQ(rig->kernelDriver(), "");
    EXPECT_EQ(setup().detachedDrivers(),
              (std::map<std::string, std::string>{{rig->servedInterface, rig->servedDriver}}));
    std::string service;
    ASSERT_EQ(setup().property(fn, DeviceProperty::Service, service), PropertyStatus::Ok);
    EXPECT_EQ(service, kGenericServiceName);
    EXPECT_TRUE(listed());

    setup().restoreDetachedDrivers();
    EXPECT_EQ(rig->kernelDriver(), rig->servedDriver);
    EXPECT_TRUE(setup().detachedDrivers().empty());
    ASSERT_TRUE(setup().refresh());
    ASSERT_EQ(setup().property(fn, DeviceProperty::Service, service), PropertyStatus::Ok);
    EXPECT_EQ(service, rig->servedDriver);
    EXPECT_FALSE(listed());

    EXPECT_FALSE(setup().setServiceProperty({"USB\\VID_0000&PID_0000\\9-9"}, kGenericServiceName));
    EXPECT_EQ(sys::lastError(), ENOENT);
}

TEST_P(BackendContractTest, RootHubRequestsAboutTheLoopbackDevice)
{
    auto hub = setup().openHub(kRootHubPath);
    ASSERT_TRUE(hub);
    NodeConnectionInfoEx info;
    ASSERT_TRUE(setup().connectionInfoEx(*hub, 1, info));
    EXPECT_EQ(info.speed, 2);
    EXPECT_EQ(info.numberOfOpenPipes, 4u);
    EXPECT_EQ(info.pipeList[1].endpointDescriptor[2], 0x81);
    EXPECT_EQ(info.deviceDescriptor[8], 0x55); // idVendor low byte of 0xF055
    EXPECT_EQ(info.deviceAddress, 2);
    EXPECT_FALSE(setup().connectionInfoEx(*hub, 9, info));
    EXPECT_EQ(sys::lastError(), ENODEV);

    // Configuration descriptor: its header, then as much of it as the record has room for.
    std::vector<std::uint8_t> record(kDescriptorRequestHeader + 9);
    record[0] = 1;
    record[7] = 2;
    record[10] = 9;
    std::size_t returned = 0;
    ASSERT_TRUE(setup().descriptorFromNodeConnection(*hub, record, returned));
    EXPECT_EQ(returned, 21u);
    const std::size_t total = record[12 + 2] | (record[12 + 3] << 8);
    EXPECT_EQ(total, 9u + 9u + 4u * 7u);
    record[10] = 255;
    ASSERT_TRUE(setup().descriptorFromNodeConnection(*hub, record, returned));
    EXPECT_EQ(returned, 21u);

    // Language table, then the product string, then a missing string.
    record.assign(kDescriptorRequestHeader + 255, 0);
    record[0] = 1;
    record[7] = 3;
    record[10] = 255;
    ASSERT_TRUE(setup().descriptorFromNodeConnection(*hub, record, returned));
    EXPECT_EQ(returned, 12u + 4u);
    EXPECT_EQ(record[14], 0x09);
    record[6] = 2;
    record[8] = 0x09;
    record[9] = 0x04;
    ASSERT_TRUE(setup().descriptorFromNodeConnection(*hub, record, returned));
    EXPECT_EQ(returned, 12u + 2u + 2u * rig->product.size());
    EXPECT_EQ(utf16ToUtf8(stringDescriptorText(std::span(record).subspan(12, returned - 12))), rig->product);
    record[6] = 9;
    EXPECT_FALSE(setup().descriptorFromNodeConnection(*hub, record, returned));
    EXPECT_EQ(sys::lastError(), EPIPE);

    std::vector<std::uint8_t> tiny(4);
    EXPECT_FALSE(setup().descriptorFromNodeConnection(*hub, tiny, returned));
    EXPECT_EQ(sys::lastError(), EINVAL);
    EXPECT_FALSE(setup().openHub("\\\\?\\USB#ROOT_HUB#usb9#" + std::string(kHubInterfaceClass)));
}

} // namespace
} // namespace valkyn::usb::test
