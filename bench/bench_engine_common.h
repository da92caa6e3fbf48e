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

#include <algorithm>
#include <tuple>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_device.h"
#include "engine/display_sink.h"
#include "engine/engine_ports.h"
#include "engine/rw_thread_ex.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"

namespace valkyn::bench {

inline const std::vector<std::int64_t> kSizes = {512, 16 << 10, 64 << 10, 1 << 20};

// Counts what it is shown and lets one thread sleep until the count reaches a goal, so that the
// waiting thread takes no core from the engine's two tasks (the bare loops have no third thread).
class CountingSink : public DisplaySink {
public:
    void AppendData(const std::uint8_t*, std::uint32_t length, bool) override
    {
        const std::uint64_t now = total.fetch_add(length) + length;
        // Only the goal seen is taken away: a new one set meanwhile stays.
        for (std::uint64_t goal = goal_.load(); now >= goal;) {
            if (goal_.compare_exchange_weak(goal, kNoGoal)) {
                { std::lock_guard pass(mutex_); }
                reached_.notify_one();
                return;
            }
        }
    }

    // Waits until the sink has counted `bytes` more than `from`.
    void waitForCount(std::uint64_t from, std::uint64_t bytes)
    {
        std::unique_lock lock(mutex_);
        goal_.store(from + bytes);
        reached_.wait(lock, [&] { return total.load() >= from + bytes; });
    }

    std::atomic<std::uint64_t> total{0};

private:
    static constexpr std::uint64_t kNoGoal = std::numeric_limits<std::uint64_t>::max();
    std::atomic<std::uint64_t> goal_{kNoGoal};
    std::mutex mutex_;
    std::condition_variable reached_;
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
// keeps the last bytes as the tests' sink does, both 512 bytes per packet.
class BenchDevice : public PluggedDevice {
public:
    BenchDevice()
        : PluggedDevice({{0, 0xFF, {{0x01, usb::TransferType::Bulk, 512}, {0x81, usb::TransferType::Bulk, 512}}}})
    {
        device->source(0x81, [](std::size_t maxPacket) { return std::vector<std::uint8_t>(maxPacket, 0x5A); });
        device->sink(0x01);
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

// Bytes one iteration moves: enough for a steady rate, few enough that a capped run stays short.
inline std::uint64_t bytesPerIteration(std::size_t size, std::uint64_t cap)
{
    if (cap != 0)
        return std::max<std::uint64_t>(cap / 20, 4 * size); // about 50 ms at the cap
    return size < 4096 ? 16u << 20 : 64u << 20;
}

// Prints, after the usual output, the medians' "engine / bare" per size for benchmarks named
// "<prefix>Bare/[<case>/]<size>" and "<prefix>Engine/[<case>/]<size>".
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                rates_[run.run_name.str()] = it->second.value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // (prefix and case, size) -> bare and engine rates
        std::vector<std::tuple<std::string, long long, double, double>> rows;
        for (const auto& [name, rate] : rates_) {
            const auto pos = name.find("Bare/");
            if (pos == std::string::npos)
                continue;
            const std::string engineName = name.substr(0, pos) + "Engine/" + name.substr(pos + 5);
            auto e = rates_.find(engineName);
            if (e == rates_.end())
                continue;
            // The parts after "Bare/" up to the options ("min_time:...", "real_time"): [case/]size.
            std::vector<std::string> parts;
            for (std::size_t at = pos + 5; at <= name.size();) {
                const auto next = std::min(name.find('/', at), name.size());
                const std::string part = name.substr(at, next - at);
                if (part.find(':') == std::string::npos && part != "real_time" && !part.empty())
                    parts.push_back(part);
                at = next + 1;
            }
            if (parts.empty())
                continue;
            std::string label = name.substr(0, pos);
            for (std::size_t i = 0; i + 1 < parts.size(); ++i)
                label += " " + parts[i];
            rows.emplace_back(label, std::atoll(parts.back().c_str()), rate, e->second);
        }
        std::sort(rows.begin(), rows.end());
        std::printf("\n%-28s %10s %14s %14s %8s\n", "case", "size", "bare MiB/s", "engine MiB/s", "ratio");
        for (const auto& [label, size, bare, engine] : rows)
            std::printf("%-28s %10lld %14.1f %14.1f %7.1f%%\n", label.c_str(), size, bare / 1048576.0,
                        engine / 1048576.0, 100.0 * engine / bare);
    }

private:
    std::map<std::string, double> rates_;
};

// Runs one engine case: a continuous transfer of `size` blocks on endpoint 1 (direction 1 reads,
// 0 writes the send panel's bytes), timed by what the counting display sees.
inline void runEngine(benchmark::State& state, std::uint64_t cap, std::uint8_t direction, SendPort* send)
{
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const ScopedCap scopedCap(cap);
    const KX790_HANDLE handle = device().handle;
    CountingPanel panel;
    EngineOwner owner;
    owner.deviceHandle = [handle] { return handle; };
    EpCfgInfoEx cfg;
    cfg.number = 1;
    cfg.direction = direction;
    cfg.length = size;
    cfg.continuous = true;
    cfg.intervalMs = 0;
    RWThreadEx engine(owner, &panel, send, cfg, u"bench");
    engine.startThread(cfg);
    const std::uint64_t target = bytesPerIteration(size, cap);
    for (auto _ : state) {
        const std::uint64_t from = panel.sink.total.load();
        panel.sink.waitForCount(from, target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * target));
    engine.stopThread();
}

// Registers the bare/engine pair uncapped and at the two link speeds.
#define VALKYN_ENGINE_BENCH_PAIRS(Bare, Engine, CappedBare, CappedEngine)                                     \
    BENCHMARK(Bare)->ArgsProduct({kSizes})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(9);   \
    BENCHMARK(Engine)->ArgsProduct({kSizes})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(9); \
    BENCHMARK_CAPTURE(CappedBare, hs_40MBps, 40'000'000)                                                      \
        ->ArgsProduct({kSizes})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(5);  \
    BENCHMARK_CAPTURE(CappedEngine, hs_40MBps, 40'000'000)                                                    \
        ->ArgsProduct({kSizes})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(5);  \
    BENCHMARK_CAPTURE(CappedBare, ss_400MBps, 400'000'000)                                                    \
        ->ArgsProduct({kSizes})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(5);  \
    BENCHMARK_CAPTURE(CappedEngine, ss_400MBps, 400'000'000)                                                  \
        ->ArgsProduct({kSizes})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(5)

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
