// The OUT engine (write loop taking the panel's bytes at every pass -> ring -> consumer -> a
// display that only counts) against a bare KX790WriteEndP loop on the same emulated sink endpoint.
// Goal: from 16 KiB writes on, the engine moves at least 90 % of the bare loop's
// bytes per second. The capped pairs repeat the comparison with the device paced like a real link.
#include "bench_engine_common.h"

namespace {

using namespace valkyn;
using namespace valkyn::bench;

void outBare(benchmark::State& state, std::uint64_t cap)
{
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const ScopedCap scopedCap(cap);
    const KX790_HANDLE handle = device().handle;
    const std::vector<std::uint8_t> data(size, 0xA5);
    runBareLoop(state, [&]() -> std::int64_t {
        std::uint32_t n = size;
        if (!KX790WriteEndP(handle, 1, data.data(), &n))
            return -1;
        return n;
    });
}

void outEngine(benchmark::State& state, std::uint64_t cap)
{
    BytesPanel send;
    send.bytes = std::make_shared<const std::vector<std::uint8_t>>(static_cast<std::size_t>(state.range(0)), 0xA5);
    runEngine(state, cap, 0, &send);
}

void BM_OutBare(benchmark::State& state)
{
    outBare(state, 0);
}
void BM_OutEngine(benchmark::State& state)
{
    outEngine(state, 0);
}
void BM_OutCappedBare(benchmark::State& state, std::uint64_t cap)
{
    outBare(state, cap);
}
void BM_OutCappedEngine(benchmark::State& state, std::uint64_t cap)
{
    outEngine(state, cap);
}

VALKYN_ENGINE_BENCH_PAIRS(BM_OutBare, BM_OutEngine, BM_OutCappedBare, BM_OutCappedEngine);

} // namespace

int main(int argc, char** argv)
{
    return valkyn::bench::runWithRatios(argc, argv);
}

// ---- buffered download on a link-like device (see bench_link.h) -------------------------------
// Goal: with the driver's buffering, the link is busy at least 0.95 of the time; without it the
// turnaround of every transfer idles it.
#include "bench_link.h"

namespace {

using namespace valkyn;
using namespace valkyn::bench;

void BM_OutBufferedBare(benchmark::State& state)
{
    const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(1)), 0xA5);
    runLinkBare(state, false, [&](KX790_HANDLE handle, std::uint32_t size) -> std::int64_t {
        std::uint32_t n = size;
        return KX790WriteEndP(handle, 1, data.data(), &n) ? n : -1;
    });
}

void BM_OutBufferedEngine(benchmark::State& state)
{
    BytesPanel send;
    send.bytes = std::make_shared<const std::vector<std::uint8_t>>(static_cast<std::size_t>(state.range(1)), 0xA5);
    runLinkEngine(state, 0, &send);
}

VALKYN_LINK_BENCH(BM_OutBufferedBare);
VALKYN_LINK_BENCH(BM_OutBufferedEngine);

} // namespace
