#pragma once
// Buffered transfers on a link-like emulated device: the "KX790 Stream" device with a bandwidth
// cap and a turnaround of 125 µs per transfer, whose IN endpoint is a source that makes 98 % of
// the link's rate into a 4 KiB FIFO and drops what finds it full, and whose OUT endpoint is a sink.
//
// Each case moves about one second of the link's bytes per iteration (a fiftieth of it in the short
// mode) and reports beside the rate:
//   link_ratio   bytes per second (IN: read; OUT: taken by the device) / the link's rate
//   cpu_s_per_GB CPU-seconds of the whole process (getrusage) per 10^9 bytes moved; the emulated
//                device's own threads are in it on every side alike
//   dropped_B    bytes the source dropped during the iteration (IN only)
// "Bare" is a plain KX790ReadEndP/KX790WriteEndP loop, "Engine" the program's engine; /buffered:1
// switches the driver's buffering on, /buffered:0 leaves it off.
#include "bench/bench_engine_common.h"

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <thread>

namespace valkyn::bench {

inline const std::vector<std::int64_t> kLinkRates = {53'000'000, 400'000'000};
inline const std::vector<std::int64_t> kLinkSizes = {16 << 10, 64 << 10};
inline constexpr std::chrono::microseconds kLinkTurnaround{125};

// The bytes one iteration moves at the link's rate.
inline std::uint64_t linkIterationBytes(std::uint64_t rate)
{
    return shortened(rate, rate / 50);
}

inline double processCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The stream device, plugged on the emulated bus of the benchmarks' device (so that it is read
// through the same reading bus), opened with time-outs of one second and the buffering of the
// direction measured as asked; unplugged again at the end. A case that finds it not opened ends
// with an error rather than running on an invalid handle.
class LinkDevice {
public:
    LinkDevice(std::uint64_t rate, bool buffered, std::uint32_t size, bool in) : bus_(device().bus())
    {
        using namespace usb;
        EmulatedBus::StreamLink link;
        link.linkBytesPerSecond = rate;
        link.sourceBytesPerSecond = rate / 100 * 98;
        link.turnaround = kLinkTurnaround;
        link.fifoBytes = 4096;
        stream = bus_.addStreamDevice(link, kSysName);
        UsbError error{};
        handle = UsbStack::instance().open(kSysName, {}, error);
        if (!opened())
            return;
        KX790SetTimeoutEx(handle, 1000, 1000, 1000, 1000);
        if (in)
            KX790SetBufUploadEx(handle, buffered ? 1 : 0, 1, size);
        else
            KX790SetBufDownload(handle, buffered ? 1 : 0);
    }
    ~LinkDevice()
    {
        if (opened())
            usb::UsbStack::instance().close(handle);
        bus_.unplug(kSysName);
    }
    LinkDevice(const LinkDevice&) = delete;
    LinkDevice& operator=(const LinkDevice&) = delete;

    bool opened() const { return stream && handle != usb::kInvalidHandle; }

    std::shared_ptr<usb::EmulatedDevice> stream;
    KX790_HANDLE handle = usb::kInvalidHandle;

private:
    static constexpr const char* kSysName = "1-5";
    usb::EmulatedBus& bus_;
};

// What one iteration moved, against the clock, the process's CPU time and the source's drops.
class LinkMeter {
public:
    LinkMeter(benchmark::State& state, LinkDevice& link, std::uint64_t rate) : state_(state), link_(link), rate_(rate)
    {}
    void start()
    {
        t0_ = std::chrono::steady_clock::now();
        cpu0_ = processCpuSeconds();
        dropped0_ = link_.stream->streamDropped(0x81);
        sunk0_ = link_.stream->sunkTotal(0x01);
    }
    // `bytes`: what the iteration read (IN), or 0 to count what the device took (OUT).
    void stop(std::uint64_t bytes)
    {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
        in_ = bytes != 0;
        if (bytes == 0)
            bytes = link_.stream->sunkTotal(0x01) - sunk0_;
        bytes_ += bytes;
        seconds_ += seconds;
        cpu_ += processCpuSeconds() - cpu0_;
        dropped_ += link_.stream->streamDropped(0x81) - dropped0_;
    }
    ~LinkMeter()
    {
        if (seconds_ <= 0 || bytes_ == 0)
            return;
        state_.counters["link_ratio"] = static_cast<double>(bytes_) / seconds_ / static_cast<double>(rate_);
        state_.counters["cpu_s_per_GB"] = cpu_ / (static_cast<double>(bytes_) / 1e9);
        if (in_)
            state_.counters["dropped_B"] = static_cast<double>(dropped_);
        state_.SetBytesProcessed(static_cast<std::int64_t>(bytes_));
    }
    LinkMeter(const LinkMeter&) = delete;
    LinkMeter& operator=(const LinkMeter&) = delete;

private:
    benchmark::State& state_;
    LinkDevice& link_;
    std::uint64_t rate_;
    std::chrono::steady_clock::time_point t0_{};
    double cpu0_ = 0, cpu_ = 0, seconds_ = 0;
    std::uint64_t dropped0_ = 0, dropped_ = 0, sunk0_ = 0, bytes_ = 0;
    bool in_ = true;
};

// Runs a bare loop of `once` (one read or write of `size` bytes on the handle: the bytes moved, or
// -1 on failure) for linkIterationBytes per iteration.
inline void runLinkBare(benchmark::State& state, bool in,
                        const std::function<std::int64_t(KX790_HANDLE, std::uint32_t)>& once)
{
    const auto rate = static_cast<std::uint64_t>(state.range(0));
    const auto size = static_cast<std::uint32_t>(state.range(1));
    LinkDevice link(rate, state.range(2) != 0, size, in);
    if (!link.opened()) {
        state.SkipWithError("stream device not opened");
        return;
    }
    auto move = [&](std::uint64_t target) {
        std::uint64_t done = 0;
        while (done < target) {
            const std::int64_t n = once(link.handle, size);
            if (n < 0)
                return std::uint64_t{0};
            done += static_cast<std::uint64_t>(n);
        }
        return done;
    };
    move(16 * size);
    LinkMeter meter(state, link, rate);
    for (auto _ : state) {
        meter.start();
        const std::uint64_t moved = move(linkIterationBytes(rate));
        if (moved == 0) {
            state.SkipWithError(in ? "read failed" : "write failed");
            return;
        }
        meter.stop(in ? moved : 0);
    }
}

// Waits until the counting display has seen `bytes` more than `from`. It looks every 200 us, which
// is far below the link data that an iteration moves. False when the display has seen nothing new
// for kLinkStall: the engine has stopped moving data, and the case ends with an error rather than
// waiting for ever.
inline constexpr std::chrono::seconds kLinkStall{10};
inline bool waitForCount(const CountingSink& sink, std::uint64_t from, std::uint64_t bytes)
{
    std::uint64_t seen = sink.total.load(std::memory_order_relaxed);
    auto lastMove = std::chrono::steady_clock::now();
    while (seen < from + bytes) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::uint64_t now = sink.total.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            lastMove = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastMove > kLinkStall) {
            return false;
        }
    }
    return true;
}

// Runs the engine on the stream device (direction 1 reads, 0 writes the send panel's bytes) and
// times each iteration by what its counting display sees.
inline void runLinkEngine(benchmark::State& state, std::uint8_t direction, SendPort* send)
{
    const auto rate = static_cast<std::uint64_t>(state.range(0));
    const auto size = static_cast<std::uint32_t>(state.range(1));
    LinkDevice link(rate, state.range(2) != 0, size, direction == 1);
    if (!link.opened()) {
        state.SkipWithError("stream device not opened");
        return;
    }
    CountingPanel panel;
    EngineOwner owner;
    owner.deviceHandle = [h = link.handle] { return h; };
    const EpCfgInfoEx cfg = continuousConfig(direction, size);
    RWThreadEx engine(owner, &panel, send, cfg, u"bench");
    engine.startThread(cfg);
    constexpr const char* kStalled = "the engine stopped moving data";
    if (!waitForCount(panel.sink, 0, 16 * size)) { // started and past its first transfers
        state.SkipWithError(kStalled);
    } else {
        LinkMeter meter(state, link, rate);
        for (auto _ : state) {
            const std::uint64_t from = panel.sink.total.load();
            meter.start();
            if (!waitForCount(panel.sink, from, linkIterationBytes(rate))) {
                state.SkipWithError(kStalled);
                break;
            }
            meter.stop(direction == 1 ? panel.sink.total.load() - from : 0);
        }
    }
    engine.stopThread();
}

// Registers a case over the link's rates, the sizes and buffering off and on, three runs each (two
// in the short mode, for the medians).
#define VALKYN_LINK_BENCH(Case)                                                                                        \
    BENCHMARK(Case)                                                                                                    \
        ->ArgsProduct({kLinkRates, kLinkSizes, {0, 1}})                                                                \
        ->ArgNames({"Bps", "size", "buffered"})                                                                        \
        ->UseRealTime()                                                                                                \
        ->Unit(benchmark::kMillisecond)                                                                                \
        ->Iterations(1)                                                                                                \
        ->Repetitions(shortened(3, 2))

} // namespace valkyn::bench
