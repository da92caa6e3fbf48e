// The driver's buffering on the emulated devices, each case measured against its baseline in the
// same run.
//
// BM_LoopTest: the loop test's pattern on "KX790 Loopback": one thread writes packets of the
// test's length through KX790WriteEndP while the other reads packets of the same length back
// through KX790ReadEndP, once with the buffering the loop test switches on (KX790SetBufUploadEx
// with buffers of the packet length, KX790SetBufDownload) and once without, alternating. In both
// the writer keeps the same depth of data ahead of the reader (kAhead; it waits for the reader
// beyond it), so that the two sides move alike and the ratio of one run holds: without it the
// loopback's 4 MiB let them drift apart, and the unbuffered rate with them. Goal: buffered_ratio
// (bytes per second buffered / unbuffered) at least 0.9 at 512 B and 1.0 at 64 KiB. Counters:
//   unbuffered_MiBps, buffered_MiBps, buffered_ratio
//   unbuffered_allocs, buffered_allocs   heap allocations of the whole process per packet moved
//                                        (the emulated device's own packet store included)
//   unbuffered_switches, buffered_switches  context switches of the whole process (voluntary and
//                                        not) per packet moved: each is a thread put to sleep or
//                                        pre-empted, the cost that batching saves
//   read_failures                        reads that ended without bytes (time-outs), read again
//
// BM_StreamUpload: a bare buffered read loop on the link-like "KX790 Stream" (the link's rate,
// the source at 98 % of it into a 4 KiB FIFO, 125 µs turnaround), about a second of the link's
// bytes per iteration. Goal: nothing dropped. Counters:
//   link_ratio           bytes read per second / the link's rate
//   dropped_B            bytes the source dropped (its FIFO full, no transfer pending)
//   dropped_for_device_lag_B  of them, those that would not have been dropped had the emulated
//                        device's own thread kept its link clock (a lower bound): an artefact of
//                        emulating the device on a thread, which a device in hardware does not have
//   device_max_lag_ms    the longest the device's thread ran behind its link clock
#include "bench/bench_short.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {
std::atomic<std::uint64_t> allocations{0};
std::uint64_t readFailures = 0;

// The heap keeps what it has once grown: else the packets that one thread makes and the other
// frees make it give memory back and take it again, at a cost that depends on which threads ran
// before (the other mode's), and the two modes would not be measured alike.
const bool heapKept = [] {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    return true;
}();
} // namespace

// Every allocation of the process is counted, so that a steady transfer shows what it allocates.
void* operator new(std::size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using namespace valkyn::usb;
using Clock = std::chrono::steady_clock;

// A device of an emulated bus of its own, opened with time-outs of one second.
class Opened {
public:
    Opened(std::shared_ptr<EmulatedBus> bus, const std::string& sysName) : bus_(std::move(bus))
    {
        UsbStack::instance().replaceBackend(bus_);
        UsbError error{};
        handle = UsbStack::instance().open(sysName, {}, error);
        if (handle == kInvalidHandle)
            std::abort();
        KX790SetTimeoutEx(handle, 1000, 1000, 1000, 1000);
    }
    ~Opened()
    {
        UsbStack::instance().close(handle);
        UsbStack::instance().replaceBackend(nullptr);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;

    KX790_HANDLE handle = kInvalidHandle;

private:
    std::shared_ptr<EmulatedBus> bus_;
};

std::uint64_t contextSwitches()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<std::uint64_t>(u.ru_nvcsw) + static_cast<std::uint64_t>(u.ru_nivcsw);
}

struct LoopRun {
    double seconds = 0;
    std::uint64_t allocations = 0;
    std::uint64_t switches = 0;
    bool ok = false;
};

// How far the writer runs ahead of the reader: it waits beyond kAhead until the reader is back
// to half of it (one wake-up per half, not one per packet).
class Depth {
public:
    explicit Depth(std::uint64_t ahead) : ahead_(ahead) {}
    void beforeWrite(std::uint64_t written)
    {
        while (written - read_.load() >= ahead_) {
            const std::uint32_t seen = resume_.load();
            waiting_.store(true);
            if (written - read_.load() < ahead_) {
                waiting_.store(false);
                break;
            }
            resume_.wait(seen);
        }
        written_.store(written);
    }
    void afterRead(std::uint64_t read)
    {
        read_.store(read);
        if (waiting_.load() && written_.load() - read <= ahead_ / 2) {
            waiting_.store(false);
            resume_.fetch_add(1);
            resume_.notify_one();
        }
    }
    void end() // the reader gave up: the writer must not wait for it
    {
        read_.store(UINT64_MAX / 2);
        resume_.fetch_add(1);
        resume_.notify_one();
    }

private:
    const std::uint64_t ahead_;
    std::atomic<std::uint64_t> written_{0}, read_{0};
    std::atomic<bool> waiting_{false};
    std::atomic<std::uint32_t> resume_{0};
};

// Writes `total` bytes in packets on one thread and reads them back on this one; the bytes are
// checked by their sum (each packet carries its number).
LoopRun loopOnce(KX790_HANDLE h, std::uint32_t packet, std::uint64_t total, std::uint64_t ahead, bool buffered)
{
    KX790SetBufUploadEx(h, buffered ? 1 : 0, 1, packet);
    KX790SetBufDownload(h, buffered ? 1 : 0);
    std::vector<std::uint8_t> in(packet);
    std::atomic<bool> writeFailed{false};
    std::uint64_t writtenSum = 0, readSum = 0;
    LoopRun run;
    const std::uint64_t allocs0 = allocations.load(std::memory_order_relaxed);
    const std::uint64_t switches0 = contextSwitches();
    Depth depth(ahead);
    const auto t0 = Clock::now();
    std::thread writer([&] {
        std::vector<std::uint8_t> out(packet, 0x5A);
        for (std::uint64_t sent = 0, i = 0; sent < total; sent += packet, ++i) {
            depth.beforeWrite(sent + packet);
            out[0] = static_cast<std::uint8_t>(i);
            out[packet - 1] = static_cast<std::uint8_t>(i >> 8);
            writtenSum += out[0] + out[packet - 1] + 0x5Au * (packet - 2);
            std::uint32_t n = packet;
            if (!KX790WriteEndP(h, 1, out.data(), &n) || n != packet) {
                writeFailed = true;
                return;
            }
        }
    });
    std::uint64_t got = 0;
    while (got < total && !writeFailed) {
        std::uint32_t m = packet;
        if (!KX790ReadEndP(h, 1, in.data(), &m)) {
            ++readFailures;
            continue; // a time-out while the writer is slow: read again
        }
        for (std::uint32_t k = 0; k < m; ++k)
            readSum += in[k];
        got += m;
        depth.afterRead(got);
    }
    depth.end();
    writer.join();
    run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    run.allocations = allocations.load(std::memory_order_relaxed) - allocs0;
    run.switches = contextSwitches() - switches0;
    run.ok = !writeFailed && got == total && readSum == writtenSum;
    KX790SetBufUploadEx(h, 0, 1, packet);
    KX790SetBufDownload(h, 0);
    return run;
}

void BM_LoopTest(benchmark::State& state)
{
    const auto packet = static_cast<std::uint32_t>(state.range(0));
    const std::uint64_t total = packet < 4096 ? 8u << 20 : 64u << 20;
    const std::uint64_t ahead = packet < 4096 ? 1u << 20 : 2u << 20;
    Opened loop(EmulatedBus::withDefaultDevices(), "1-1");
    double seconds[2] = {0, 0};
    std::uint64_t allocs[2] = {0, 0};
    std::uint64_t switches[2] = {0, 0};
    bool flip = false;
    for (auto _ : state) {
        // Alternate the order so that neither mode always runs with the warmer cache.
        for (const bool buffered : {flip, !flip}) {
            const LoopRun r = loopOnce(loop.handle, packet, total, ahead, buffered);
            if (!r.ok) {
                state.SkipWithError(buffered ? "buffered loop failed" : "unbuffered loop failed");
                return;
            }
            seconds[buffered] += r.seconds;
            allocs[buffered] += r.allocations;
            switches[buffered] += r.switches;
        }
        flip = !flip;
    }
    const double bytes = static_cast<double>(total) * static_cast<double>(state.iterations());
    const double packets = bytes / packet;
    state.counters["unbuffered_MiBps"] = bytes / seconds[0] / (1 << 20);
    state.counters["buffered_MiBps"] = bytes / seconds[1] / (1 << 20);
    state.counters["buffered_ratio"] = seconds[0] / seconds[1];
    state.counters["unbuffered_allocs"] = static_cast<double>(allocs[0]) / packets;
    state.counters["buffered_allocs"] = static_cast<double>(allocs[1]) / packets;
    state.counters["unbuffered_switches"] = static_cast<double>(switches[0]) / packets;
    state.counters["buffered_switches"] = static_cast<double>(switches[1]) / packets;
    state.counters["read_failures"] = static_cast<double>(readFailures);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * 2);
}

void BM_StreamUpload(benchmark::State& state)
{
    const auto rate = static_cast<std::uint64_t>(state.range(0));
    const auto size = static_cast<std::uint32_t>(state.range(1));
    auto bus = std::make_shared<EmulatedBus>();
    EmulatedBus::StreamLink link;
    link.linkBytesPerSecond = rate;
    link.sourceBytesPerSecond = rate / 100 * 98;
    link.turnaround = std::chrono::microseconds(125);
    link.fifoBytes = 4096;
    const auto device = bus->addStreamDevice(link, "1-3");
    Opened opened(bus, "1-3");
    const KX790_HANDLE h = opened.handle;
    KX790SetBufUploadEx(h, 1, 1, size);
    std::vector<std::uint8_t> buffer(size);
    auto read = [&](std::uint64_t target) {
        std::uint64_t done = 0;
        while (done < target) {
            std::uint32_t n = size;
            if (!KX790ReadEndP(h, 1, buffer.data(), &n))
                return false;
            done += n;
        }
        return true;
    };
    // Past the start-up: one round of what is in flight has been read.
    if (!read((4u << 20) + 16 * size)) {
        state.SkipWithError("read failed");
        return;
    }
    const std::uint64_t dropped0 = device->streamDropped(0x81);
    const std::uint64_t late0 = device->streamLag(0x81).droppedForLag;
    // A second of the link's bytes per iteration (a fiftieth of it in the short mode).
    const std::uint64_t perIteration = valkyn::bench::shortened(rate, rate / 50);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!read(perIteration)) {
            state.SkipWithError("read failed");
            return;
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const auto lag = device->streamLag(0x81);
    const double bytes = static_cast<double>(perIteration) * static_cast<double>(state.iterations());
    state.counters["link_ratio"] = bytes / seconds / static_cast<double>(rate);
    state.counters["dropped_B"] = static_cast<double>(device->streamDropped(0x81) - dropped0);
    state.counters["dropped_for_device_lag_B"] = static_cast<double>(lag.droppedForLag - late0);
    state.counters["device_max_lag_ms"] = static_cast<double>(lag.maxLag.count()) / 1000.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

} // namespace

// Several pairs per run, so that one slow pass (a busy machine) does not make the ratio.
BENCHMARK(BM_LoopTest)
    ->ArgName("packet")
    ->Arg(512)
    ->Arg(64 << 10)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StreamUpload)
    ->ArgsProduct({{400'000'000}, {16 << 10, 64 << 10}})
    ->ArgNames({"Bps", "size"})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
