// Looking up and reading record N of a 1 GiB capture against a 1 MiB capture of the same 512-byte
// packets (both directions, arrival order). Goal: flat, the big capture at most 1.5 times the small
// one. Three access patterns:
//   Same       record N = the middle record, again and again (what repainting a still view does);
//   Uncached   the middle record with every read cache discarded first (page cache still warm);
//   Spread     records spread over the whole capture (a fixed pseudo-random walk).
// The big capture is made once from repeated blocks in a temporary folder, removed at the end.
#include "bench_capture_common.h"
#include "bench_short.h"

#include "display/capture_set.h"

#include <memory>
#include <random>
#include <vector>

namespace {

using valkyn::CaptureSet;

constexpr std::uint32_t kPacket = 512;

struct Capture {
    valkyn::bench::BenchFolder folder;
    std::unique_ptr<CaptureSet> set;
    std::uint64_t records = 0;
};

// The captures made so far, by size. Released before main returns: their pieces are listed in a
// registry of the process that is itself a static, and may be gone at exit.
std::map<std::uint64_t, std::unique_ptr<Capture>>& captures()
{
    static std::map<std::uint64_t, std::unique_ptr<Capture>> made;
    return made;
}

Capture& capture(std::uint64_t bytes)
{
    auto& slot = captures()[bytes];
    if (!slot) {
        slot = std::make_unique<Capture>();
        slot->set = std::make_unique<CaptureSet>("tmp", "tmpPointer", (slot->folder.path() / "cap").string());
        std::vector<std::uint8_t> block(kPacket);
        for (std::uint32_t i = 0; i < kPacket; ++i)
            block[i] = static_cast<std::uint8_t>(i);
        const std::uint64_t time = CaptureSet::now();
        for (std::uint64_t done = 0; done < bytes; done += kPacket) {
            slot->set->append(block.data(), kPacket, time, 0, (slot->records & 3) != 0);
            ++slot->records;
        }
    }
    return *slot;
}

void lookup(benchmark::State& state, Capture& c, std::uint64_t n)
{
    static std::vector<std::uint8_t> buffer(0x11000);
    std::uint64_t time = 0, length = 0;
    if (!c.set->readRecord(n, time, buffer.data(), static_cast<std::uint32_t>(buffer.size()), length, false) ||
        length != kPacket)
        state.SkipWithError("record not found");
    benchmark::DoNotOptimize(buffer.data());
}

void BM_LookupSame(benchmark::State& state)
{
    Capture& c = capture(static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state)
        lookup(state, c, c.records / 2);
}

void BM_LookupUncached(benchmark::State& state)
{
    Capture& c = capture(static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) {
        c.set->discardCaches();
        lookup(state, c, c.records / 2);
    }
}

void BM_LookupSpread(benchmark::State& state)
{
    Capture& c = capture(static_cast<std::uint64_t>(state.range(0)));
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> walk(4096);
    for (auto& n : walk)
        n = random() % c.records;
    std::size_t i = 0;
    for (auto _ : state)
        lookup(state, c, walk[i++ % walk.size()]);
}

// The big capture is 16 MiB in the short mode.
constexpr std::int64_t kSmall = std::int64_t{1} << 20;
const std::int64_t kBig = valkyn::bench::shortened(std::int64_t{1} << 30, std::int64_t{16} << 20);

BENCHMARK(BM_LookupSame)->Arg(kSmall)->Arg(kBig);
BENCHMARK(BM_LookupUncached)->Arg(kSmall)->Arg(kBig);
BENCHMARK(BM_LookupSpread)->Arg(kSmall)->Arg(kBig);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    valkyn::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n1 GiB / 1 MiB time per look-up and read (goal <= 1.5)\n");
    for (const char* pattern : {"Same", "Uncached", "Spread"}) {
        const std::string base = std::string("BM_Lookup") + pattern + "/";
        const double small = reporter.timePerIteration(base + std::to_string(kSmall));
        const double big = reporter.timePerIteration(base + std::to_string(kBig));
        if (small > 0 && big > 0)
            std::printf("  %-9s %9.0f ns vs %9.0f ns  ratio %.2f\n", pattern, big, small, big / small);
    }
    captures().clear();
    benchmark::Shutdown();
    return 0;
}
