// The IN engine (read loop -> ring -> consumer -> a display that only counts) against a bare
// KX790ReadEndP loop on the same emulated endpoint. Goal: from 16 KiB reads on, the engine moves at
// least 90 % of the bare loop's bytes per second. The capped pairs repeat the comparison with the
// device paced like a real link.
#include "bench_engine_common.h"

#include "engine/rw_thread_ex.h"

namespace {

using namespace valkyn;
using namespace valkyn::bench;

void inBare(benchmark::State& state, std::uint64_t cap)
{
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const ScopedCap scopedCap(cap);
    const KX790_HANDLE handle = device().handle;
    std::vector<std::uint8_t> buffer(size);
    const std::uint64_t target = bytesPerIteration(size, cap);
    for (auto _ : state) {
        std::uint64_t got = 0;
        while (got < target) {
            std::uint32_t n = size;
            if (!KX790ReadEndP(handle, 1, buffer.data(), &n)) {
                state.SkipWithError("read failed");
                return;
            }
            got += n;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * target));
}

void inEngine(benchmark::State& state, std::uint64_t cap)
{
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const ScopedCap scopedCap(cap);
    const KX790_HANDLE handle = device().handle;
    CountingPanel panel;
    EngineOwner owner;
    owner.deviceHandle = [handle] { return handle; };
    EpCfgInfoEx cfg;
    cfg.number = 1;
    cfg.direction = 1;
    cfg.length = size;
    cfg.continuous = true;
    cfg.intervalMs = 0;
    RWThreadEx engine(owner, &panel, nullptr, cfg, u"bench");
    engine.startThread(cfg);
    const std::uint64_t target = bytesPerIteration(size, cap);
    for (auto _ : state) {
        const std::uint64_t from = panel.sink.total.load();
        waitForCount(panel.sink, from, target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * target));
    engine.stopThread();
}

void BM_InBare(benchmark::State& state) { inBare(state, 0); }
void BM_InEngine(benchmark::State& state) { inEngine(state, 0); }
void BM_InCappedBare(benchmark::State& state, std::uint64_t cap) { inBare(state, cap); }
void BM_InCappedEngine(benchmark::State& state, std::uint64_t cap) { inEngine(state, cap); }

BENCHMARK(BM_InBare)->ArgsProduct({kSizes})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(9);
BENCHMARK(BM_InEngine)->ArgsProduct({kSizes})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(9);
BENCHMARK_CAPTURE(BM_InCappedBare, hs_40MBps, 40'000'000)
    ->ArgsProduct({kSizes})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(5);
BENCHMARK_CAPTURE(BM_InCappedEngine, hs_40MBps, 40'000'000)
    ->ArgsProduct({kSizes})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(5);
BENCHMARK_CAPTURE(BM_InCappedBare, ss_400MBps, 400'000'000)
    ->ArgsProduct({kSizes})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(5);
BENCHMARK_CAPTURE(BM_InCappedEngine, ss_400MBps, 400'000'000)
    ->ArgsProduct({kSizes})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2)->Repetitions(5);

} // namespace

int main(int argc, char** argv)
{
    return valkyn::bench::runWithRatios(argc, argv);
}
