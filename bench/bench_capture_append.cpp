// Appending packets to a capture set against plain sequential write()s of the same bytes to a file
// in the same folder. Goal: the capture set reaches at least 80 % of the plain writes' bytes per
// second at 512 B packets and above.
#include "bench_capture_common.h"
#include "bench_short.h"

#include "display/capture_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

using valkyn::CaptureSet;

// Bytes per iteration, and the least time a case runs (1 MiB and a few iterations in the short mode).
const std::size_t kTotalBytes = valkyn::bench::shortened(std::size_t{64} << 20, std::size_t{1} << 20);
const double kMinTime = valkyn::bench::shortened(1.0, 0.01);

valkyn::bench::BenchFolder& folder()
{
    static valkyn::bench::BenchFolder f;
    return f;
}

std::vector<std::uint8_t> packetOf(std::size_t size)
{
    std::vector<std::uint8_t> p(size);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return p;
}

void BM_CaptureSetAppend(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto packet = packetOf(size);
    const std::size_t packets = kTotalBytes / size;
    std::vector<std::string> pieces;
    for (auto _ : state) {
        state.PauseTiming();
        auto set = std::make_unique<CaptureSet>("tmp", "tmpPointer", (folder().path() / "cap").string());
        const std::uint64_t time = CaptureSet::now();
        state.ResumeTiming();
        for (std::size_t i = 0; i < packets; ++i)
            set->append(packet.data(), static_cast<std::uint32_t>(size), time, 0, true);
        set->getDataFiles(pieces, true); // every captured byte on disk, as the plain writes end
        state.PauseTiming();
        set.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packets * size));
}

void BM_PlainWrite(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto packet = packetOf(size);
    const std::size_t packets = kTotalBytes / size;
    const std::string path = (folder().path() / "plain").string();
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (std::size_t i = 0; i < packets; ++i)
            if (::write(fd, packet.data(), size) != static_cast<ssize_t>(size))
                state.SkipWithError("write failed");
        ::close(fd);
        state.PauseTiming();
        ::unlink(path.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packets * size));
}

BENCHMARK(BM_CaptureSetAppend)->Arg(64)->Arg(512)->Arg(65536)->Unit(benchmark::kMillisecond)->MinTime(kMinTime);
BENCHMARK(BM_PlainWrite)->Arg(64)->Arg(512)->Arg(65536)->Unit(benchmark::kMillisecond)->MinTime(kMinTime);

// A case's name as the library reports it: "<name>/<size>/min_time:<seconds, three decimals>".
std::string caseName(const char* name, const char* size)
{
    char minTime[32];
    std::snprintf(minTime, sizeof minTime, "/min_time:%0.3f", kMinTime);
    return std::string(name) + "/" + size + minTime;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    valkyn::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ncapture set / plain write() throughput (goal >= 0.80 at 512 B and above)\n");
    for (const char* size : {"64", "512", "65536"}) {
        const double set = reporter.bytesPerSecond(caseName("BM_CaptureSetAppend", size));
        const double plain = reporter.bytesPerSecond(caseName("BM_PlainWrite", size));
        if (set > 0 && plain > 0)
            std::printf("  %6s B packets: %8.1f MB/s vs %8.1f MB/s  ratio %.2f\n", size, set / 1e6, plain / 1e6,
                        set / plain);
    }
    benchmark::Shutdown();
    return 0;
}
