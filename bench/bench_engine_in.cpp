// The IN engine (read loop -> ring -> consumer -> a display that only counts) against a bare
// KX790ReadEndP loop on the same emulated endpoint. Goals: from 16 KiB reads on, the engine moves at
// least 90 % of the bare loop's bytes per second (75 % on two cores that a build also runs on); the
// capped pairs repeat the comparison with the device paced like a real link, where the engine
// takes at most 1.3 times the bare loop's CPU-seconds per GB.
#include "bench_engine_common.h"

namespace {

using namespace valkyn;
using namespace valkyn::bench;

void inBare(benchmark::State& state, std::uint64_t cap)
{
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const ScopedCap scopedCap(cap);
    const KX790_HANDLE handle = device().handle;
    std::vector<std::uint8_t> buffer(size);
    runBareLoop(state, [&]() -> std::int64_t {
        std::uint32_t n = size;
        if (!KX790ReadEndP(handle, 1, buffer.data(), &n))
            return -1;
        benchmark::DoNotOptimize(buffer.data());
        return n;
    });
}

void inEngine(benchmark::State& state, std::uint64_t cap)
{
    runEngine(state, cap, 1, nullptr);
}

void BM_InBare(benchmark::State& state)
{
    inBare(state, 0);
}
void BM_InEngine(benchmark::State& state)
{
    inEngine(state, 0);
}
void BM_InCappedBare(benchmark::State& state, std::uint64_t cap)
{
    inBare(state, cap);
}
void BM_InCappedEngine(benchmark::State& state, std::uint64_t cap)
{
    inEngine(state, cap);
}

VALKYN_ENGINE_BENCH_PAIRS(BM_InBare, BM_InEngine, BM_InCappedBare, BM_InCappedEngine);

} // namespace

int main(int argc, char** argv)
{
    return valkyn::bench::runWithRatios(argc, argv);
}

// ---- buffered upload on a link-like device (see bench_link.h) ---------------------------------
// Goal: with the driver's buffering, the bare loop and the engine read at least 0.95 of the link's
// rate and the source drops nothing; without it the turnaround of every transfer idles the link.
#include "bench_link.h"

namespace {

using namespace valkyn;
using namespace valkyn::bench;

void BM_InBufferedBare(benchmark::State& state)
{
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(1)));
    runLinkBare(state, true, [&](KX790_HANDLE handle, std::uint32_t size) -> std::int64_t {
        std::uint32_t n = size;
        return KX790ReadEndP(handle, 1, buffer.data(), &n) ? n : -1;
    });
}

void BM_InBufferedEngine(benchmark::State& state)
{
    runLinkEngine(state, 1, nullptr);
}

VALKYN_LINK_BENCH(BM_InBufferedBare);
VALKYN_LINK_BENCH(BM_InBufferedEngine);

} // namespace
