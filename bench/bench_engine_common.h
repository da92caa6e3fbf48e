#pragma once
// Shared pieces of the engine benchmarks: an emulated device, a display sink that only counts, and
// a console reporter that ends with a table of each engine's bytes per second as a share of the
// bare driver loop's, measured in the same run.
//
// Reading the ratios: the emulated endpoints move data at memory speed (about 10 GB/s here), far
// above any USB link, so where the bytes land matters. The bare loop reads into one buffer that
// never leaves the cache; the engine hands every block over in a buffer of its own (the ring keeps
// it until the consumer is done), so its reads rotate through a few buffers. A bare loop that
// rotates through two or three buffers alone already loses 10-30 % at 16 KiB and 1 MiB on this
// kind of machine. On a busy machine the two-task engine also suffers more than the one-thread
// loop; compare runs made while the machine is otherwise idle.
//
// The capped cases ("...CappedBare/<cap>/<size>", "...CappedEngine/<cap>/<size>") run the same
// pair on the same endpoint with the emulated device's bandwidth cap set, as on a real link (USB 2.0
// high speed moves about 40 MB/s of bulk data, a SuperSpeed link several hundred); there the ratio
// shows what the engine costs when the bus, not the memory, sets the pace.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <tuple>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_device.h"
#include "bench/bench_short.h"
#include "engine/display_sink.h"
#include "engine/engine_ports.h"
#include "engine/rw_thread_ex.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"

namespace valkyn::bench {

inline const std::vector<std::int64_t> kSizes = {512, 16 << 10, 64 << 10, 1 << 20};

// Counts what it is shown. The benchmark's own thread only sleeps while a run is measured, so that
// it takes no core from the engine's two tasks (the bare loops have no third thread).
class CountingSink : public DisplaySink {
public:
    void AppendData(const std::uint8_t*, std::uint32_t length, bool) override
    {
        total.fetch_add(length, std::memory_order_relaxed);
    }

    std::atomic<std::uint64_t> total{0};
};

class CountingPanel : public ReceivePort {
public:
    bool stopDisplay() const override { return false; }
    bool realTimeSave() const override { return false; }
    std::u16string realTimeSavePath() const override { return {}; }
    DisplaySink* display() override { return &sink; }
    CountingSink sink;
};

class BytesPanel : public SendPort {
public:
    bool hexMode() const override { return true; }
    // The same snapshot for every pass, as a panel does while its bytes stay unchanged.
    std::shared_ptr<const std::vector<std::uint8_t>> hexBytes() const override { return bytes; }
    std::u16string text() const override { return {}; }
    int textEncoding() const override { return 1; }
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

// Bulk IN 0x81 is a source that always has data, bulk OUT 0x01 a sink that takes everything and
// keeps none of it (keeping the last bytes, as the tests' sink does, copies every byte one at a
// time and would make the device slower than the engine it measures), both 512 bytes per packet.
// Every byte written is read on its way (ReadingBus), for the bare loops and the engines alike.
class BenchDevice : public PluggedDevice {
public:
    BenchDevice()
        : PluggedDevice({{0, 0xFF, {{0x01, usb::TransferType::Bulk, 512}, {0x81, usb::TransferType::Bulk, 512}}}})
    {
        device->source(0x81, [](std::size_t maxPacket) { return std::vector<std::uint8_t>(maxPacket, 0x5A); });
        device->sink(0x01, 0);
    }

    // Bytes per second the device moves at most; 0 lifts the cap.
    void setBandwidthCap(std::uint64_t bytesPerSecond) { device->setBandwidthCap(bytesPerSecond); }
};

inline BenchDevice& device()
{
    static BenchDevice d;
    return d;
}

// Sets the device's bandwidth cap for the life of one benchmark run.
class ScopedCap {
public:
    explicit ScopedCap(std::uint64_t bytesPerSecond) { device().setBandwidthCap(bytesPerSecond); }
    ~ScopedCap() { device().setBandwidthCap(0); }
    ScopedCap(const ScopedCap&) = delete;
    ScopedCap& operator=(const ScopedCap&) = delete;
};

// Every benchmark run measures one iteration of kMeasureTime in the steady state, after kWarmUpTime
// in which the engine's tasks start, the buffers are made and their pages are touched first (both
// a few milliseconds in the short mode).
inline const std::chrono::milliseconds kWarmUpTime =
    shortened(std::chrono::milliseconds{200}, std::chrono::milliseconds{10});
inline const std::chrono::milliseconds kMeasureTime =
    shortened(std::chrono::milliseconds{1000}, std::chrono::milliseconds{20});

// The process's CPU time (every thread, user and system), its context switches and the wall
// clock, from a start on.
class CpuMeter {
public:
    CpuMeter() : wall_(std::chrono::steady_clock::now()), start_(usage()) {}
    double wallSeconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    }
    double cpuSeconds() const { return cpuSeconds(usage()) - cpuSeconds(start_); }
    // Voluntary ones (a thread went to sleep: each costs a wake-up) and involuntary ones.
    double contextSwitches() const
    {
        const rusage now = usage();
        return double(now.ru_nvcsw - start_.ru_nvcsw) + double(now.ru_nivcsw - start_.ru_nivcsw);
    }

private:
    static rusage usage()
    {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return u;
    }
    static double cpuSeconds(const rusage& u)
    {
        const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        return seconds(u.ru_utime) + seconds(u.ru_stime);
    }
    std::chrono::steady_clock::time_point wall_;
    rusage start_;
};

// Reports one measured iteration: its time, its bytes, the CPU it took per GB moved
// ("cpu_s_per_GB", CPU-seconds of the whole process for 10^9 bytes) and per second ("cpu_cores"),
// and, given the block size, the context switches of the process per block moved
// ("switches_per_block"): where a run spends CPU beyond the bare loop's, it is mostly in these.
inline void reportMeasured(benchmark::State& state, const CpuMeter& meter, std::uint64_t bytes,
                           std::uint64_t blockBytes = 0)
{
    const double seconds = meter.wallSeconds();
    const double cpu = meter.cpuSeconds();
    const double switches = meter.contextSwitches();
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["cpu_s_per_GB"] = bytes ? cpu / (double(bytes) / 1e9) : 0.0;
    state.counters["cpu_cores"] = seconds > 0 ? cpu / seconds : 0.0;
    if (blockBytes && bytes)
        state.counters["switches_per_block"] = switches / (double(bytes) / double(blockBytes));
}

// Runs step() (which returns the bytes it moved, or -1 on a failure) for the warm-up time and then
// for the measured one, as one iteration.
template <class Step>
void runBareLoop(benchmark::State& state, Step&& step)
{
    const auto runFor = [&](std::chrono::milliseconds time, std::uint64_t& moved) {
        // The clock is read after every 256 KiB or so: often enough for a capped run, seldom
        // enough to cost a small read nothing.
        constexpr std::uint64_t kBytesPerLook = 256 << 10;
        const auto end = std::chrono::steady_clock::now() + time;
        for (std::uint64_t look = moved;;) {
            const std::int64_t n = step();
            if (n < 0)
                return false;
            moved += static_cast<std::uint64_t>(n);
            if (moved - look >= kBytesPerLook) {
                if (std::chrono::steady_clock::now() >= end)
                    return true;
                look = moved;
            }
        }
    };
    std::uint64_t warmUp = 0;
    if (!runFor(kWarmUpTime, warmUp)) {
        state.SkipWithError("transfer failed");
        return;
    }
    for (auto _ : state) {
        std::uint64_t moved = 0;
        const CpuMeter meter;
        if (!runFor(kMeasureTime, moved)) {
            state.SkipWithError("transfer failed");
            return;
        }
        reportMeasured(state, meter, moved, static_cast<std::uint64_t>(state.range(0)));
    }
}

// Prints, after the usual output, per size the medians of the runs of benchmarks named
// "<prefix>Bare/[<case>/]<size>" and "<prefix>Engine/[<case>/]<size>": their rates, "engine / bare",
// the CPU-seconds per GB of both, and the context switches per block of both.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            const auto value = [&](const char* key) {
                const auto it = run.counters.find(key);
                return it == run.counters.end() ? 0.0 : it->second.value;
            };
            medians_[run.run_name.str()] = {value("bytes_per_second"), value("cpu_s_per_GB"),
                                            value("switches_per_block")};
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        struct Row {
            std::string label;
            long long size;
            Figures bare;
            Figures engine;
            bool operator<(const Row& o) const { return std::tie(label, size) < std::tie(o.label, o.size); }
        };
        std::vector<Row> rows;
        for (const auto& [name, bare] : medians_) {
            const auto pos = name.find("Bare/");
            if (pos == std::string::npos)
                continue;
            const std::string engineName = name.substr(0, pos) + "Engine/" + name.substr(pos + 5);
            auto e = medians_.find(engineName);
            if (e == medians_.end())
                continue;
            // The parts after "Bare/" up to the options ("iterations:1", "manual_time"): [case/]size.
            std::vector<std::string> parts;
            for (std::size_t at = pos + 5; at <= name.size();) {
                const auto next = std::min(name.find('/', at), name.size());
                const std::string part = name.substr(at, next - at);
                if (part.find(':') == std::string::npos && part != "real_time" && part != "manual_time" &&
                    !part.empty())
                    parts.push_back(part);
                at = next + 1;
            }
            if (parts.empty())
                continue;
            std::string label = name.substr(0, pos);
            for (std::size_t i = 0; i + 1 < parts.size(); ++i)
                label += " " + parts[i];
            rows.push_back({label, std::atoll(parts.back().c_str()), bare, e->second});
        }
        std::sort(rows.begin(), rows.end());
        std::printf("\n%-28s %9s %12s %12s %7s %10s %10s %9s %9s %9s\n", "case (medians)", "size", "bare MiB/s",
                    "engine MiB/s", "ratio", "bare CPU", "engine CPU", "CPU ratio", "bare", "engine");
        std::printf("%-28s %9s %12s %12s %7s %10s %10s %9s %9s %9s\n", "", "", "", "", "", "s/GB", "s/GB", "",
                    "sw/block", "sw/block");
        for (const Row& r : rows)
            std::printf("%-28s %9lld %12.1f %12.1f %6.1f%% %10.3f %10.3f %9.2f %9.3f %9.3f\n", r.label.c_str(), r.size,
                        r.bare.rate / 1048576.0, r.engine.rate / 1048576.0, 100.0 * r.engine.rate / r.bare.rate,
                        r.bare.cpuPerGB, r.engine.cpuPerGB,
                        r.bare.cpuPerGB > 0 ? r.engine.cpuPerGB / r.bare.cpuPerGB : 0.0, r.bare.switchesPerBlock,
                        r.engine.switchesPerBlock);
    }

private:
    struct Figures {
        double rate = 0;     // bytes per second
        double cpuPerGB = 0; // CPU-seconds per 10^9 bytes
        double switchesPerBlock = 0;
    };
    std::map<std::string, Figures> medians_;
};

// A continuous transfer of `size` blocks on endpoint 1 without pauses (direction 1 reads, 0 writes).
inline EpCfgInfoEx continuousConfig(std::uint8_t direction, std::uint32_t size)
{
    EpCfgInfoEx cfg;
    cfg.number = 1;
    cfg.direction = direction;
    cfg.length = size;
    cfg.continuous = true;
    cfg.intervalMs = 0;
    return cfg;
}

// Runs one engine case: a continuous transfer of `size` blocks on endpoint 1 (direction 1 reads,
// 0 writes the send panel's bytes), measured by what the counting display sees.
inline void runEngine(benchmark::State& state, std::uint64_t cap, std::uint8_t direction, SendPort* send)
{
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const ScopedCap scopedCap(cap);
    const KX790_HANDLE handle = device().handle;
    CountingPanel panel;
    EngineOwner owner;
    owner.deviceHandle = [handle] { return handle; };
    const EpCfgInfoEx cfg = continuousConfig(direction, size);
    RWThreadEx engine(owner, &panel, send, cfg, u"bench");
    engine.startThread(cfg);
    std::this_thread::sleep_for(kWarmUpTime);
    for (auto _ : state) {
        const std::uint64_t from = panel.sink.total.load();
        const CpuMeter meter;
        std::this_thread::sleep_for(kMeasureTime);
        reportMeasured(state, meter, panel.sink.total.load() - from, size);
    }
    engine.stopThread();
}

// Registers the bare/engine pair uncapped and at the two link speeds, each run one measured
// iteration (see kMeasureTime), five runs per case (two in the short mode, the fewest of which the
// library makes the medians that the table at the end is made of).
#define VALKYN_ENGINE_BENCH_RUNS                                                                                       \
    ->UseManualTime()->Iterations(1)->Repetitions(shortened(5, 2))->Unit(benchmark::kMillisecond)
#define VALKYN_ENGINE_BENCH_PAIRS(Bare, Engine, CappedBare, CappedEngine)                                              \
    BENCHMARK(Bare)->ArgsProduct({kSizes}) VALKYN_ENGINE_BENCH_RUNS;                                                   \
    BENCHMARK(Engine)->ArgsProduct({kSizes}) VALKYN_ENGINE_BENCH_RUNS;                                                 \
    BENCHMARK_CAPTURE(CappedBare, hs_40MBps, 40'000'000)->ArgsProduct({kSizes}) VALKYN_ENGINE_BENCH_RUNS;              \
    BENCHMARK_CAPTURE(CappedEngine, hs_40MBps, 40'000'000)->ArgsProduct({kSizes}) VALKYN_ENGINE_BENCH_RUNS;            \
    BENCHMARK_CAPTURE(CappedBare, ss_400MBps, 400'000'000)->ArgsProduct({kSizes}) VALKYN_ENGINE_BENCH_RUNS;            \
    BENCHMARK_CAPTURE(CappedEngine, ss_400MBps, 400'000'000)->ArgsProduct({kSizes}) VALKYN_ENGINE_BENCH_RUNS

// Repetitions of the bare loops and the engines are interleaved at random, so that a change of the
// machine's load during the run touches both sides of a ratio alike.
inline int runWithRatios(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace valkyn::bench
