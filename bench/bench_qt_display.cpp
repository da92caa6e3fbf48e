// The large-data display under load, offscreen:
//  - painting the last page of a 10 GiB capture against a 10 MiB capture (goal: at most 1.5 times,
//    and a page under 5 ms);
//  - AppendData throughput in log mode with one keyword (MB/s);
//  - resident memory while a 10 GiB capture is shown (goal: under 100 MB);
//  - resident memory, and its peak, of a control fed a stream of line feeds (one-byte lines; goal:
//    under 100 MB). It runs first, so that the process's peak is its own.
//
// The 10 GiB capture is made of repeated 16 KiB packets appended straight to the control's capture
// set. So that the run stays fast and needs no 10 GiB of disk, the received data pieces are written
// sparse (the file is only extended) except for their last 64 MiB, which hold the real bytes of
// every record the display lays out and paints. Index files are written in full.
#include "bench/bench_median.h"
#include "bench/bench_short.h"
#include "display/widgets/per_edit.h"

#include <QApplication>
#include <QImage>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_sparse{false};
std::uint64_t g_dataWritten = 0; // bytes written so far to received data pieces
std::uint64_t g_realFrom = 0;    // stream offset from which data is written for real

bool isReceivedDataPiece(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = 0;
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    if (std::strncmp(base, "tmp", 3) != 0 || base[3] == 0)
        return false;
    for (const char* p = base + 3; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

} // namespace

// Every piece write of the capture store goes through pwrite; while a sparse capture is being made
// the received data before g_realFrom only extends its file.
extern "C" ssize_t pwrite(int fd, const void* data, size_t length, off_t offset)
{
    if (g_sparse.load(std::memory_order_relaxed) && isReceivedDataPiece(fd)) {
        const std::uint64_t at = g_dataWritten;
        g_dataWritten += length;
        if (at + length <= g_realFrom) {
            if (::ftruncate(fd, offset + off_t(length)) != 0)
                return -1;
            return ssize_t(length);
        }
    }
    return ssize_t(::syscall(SYS_pwrite64, fd, data, length, offset));
}

namespace {

using valkyn::CPerEdit;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;
constexpr std::uint32_t kPacket = 16384;

class Folder {
public:
    Folder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "valkyn-bench-display-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path_ = pattern;
    }
    ~Folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    QString path() const { return QString::fromStdString(path_.string()); }

private:
    std::filesystem::path path_;
};

// Text lines of 99 characters and a line break, as a device log would send.
std::string packetBytes()
{
    std::string p;
    int line = 0;
    while (p.size() < kPacket) {
        std::string l = "line " + std::to_string(line++) + " value=0x1234ABCD status=OK ";
        while (l.size() < 99)
            l += char('a' + l.size() % 26);
        l += '\n';
        p += l;
    }
    p.resize(kPacket);
    return p;
}

long statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == field) {
            status >> value;
            return value;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

long residentKiB()
{
    return statusKiB("VmRSS:");
}

struct Shown {
    Folder folder;
    std::unique_ptr<CPerEdit> edit;
};

std::unique_ptr<Shown> makeCapture(std::uint64_t bytes)
{
    auto shown = std::make_unique<Shown>();
    shown->edit = std::make_unique<CPerEdit>(shown->folder.path(), QStringLiteral("bench"));
    CPerEdit& edit = *shown->edit;
    edit.SetDisplayFont(valkyn::makeDisplayFont(QStringLiteral("monospace"), -14));
    edit.resize(1000, 700);
    edit.show();
    QApplication::processEvents();
    const std::string packet = packetBytes();
    const auto* data = reinterpret_cast<const std::uint8_t*>(packet.data());
    const std::uint64_t packets = bytes / kPacket;
    g_dataWritten = 0;
    g_realFrom = bytes > 64 * kMiB ? bytes - 64 * kMiB : 0;
    g_sparse = true;
    {
        std::lock_guard lock(valkyn::DisplayMutex);
        valkyn::CaptureSet& captures = edit.Captures();
        const std::uint64_t time = captures.now();
        for (std::uint64_t i = 0; i < packets; ++i)
            captures.append(data, kPacket, time, 0, true);
    }
    std::vector<std::string> pieces;
    edit.GetCaptureFiles(pieces, true); // writes the last buffer out while still sparse-aware
    g_sparse = false;
    edit.RelayoutToEnd();
    edit.Refresh();
    return shown;
}

std::map<std::uint64_t, std::unique_ptr<Shown>>& captures()
{
    static std::map<std::uint64_t, std::unique_ptr<Shown>> all;
    return all;
}

Shown& captureOf(std::uint64_t bytes)
{
    auto& all = captures();
    auto it = all.find(bytes);
    if (it == all.end())
        it = all.emplace(bytes, makeCapture(bytes)).first;
    return *it->second;
}

void BM_PaintLastPage(benchmark::State& state)
{
    const std::uint64_t bytes = std::uint64_t(state.range(0)) * kMiB;
    Shown& shown = captureOf(bytes);
    CPerEdit& edit = *shown.edit;
    QImage image(edit.viewport()->size(), QImage::Format_RGB32);
    for (auto _ : state) {
        edit.viewport()->render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
    std::uint64_t shownBytes = 0;
    for (const auto& line : edit.ShownLines(edit.TopLine(), edit.TopLine() + std::uint64_t(edit.VisibleLines())))
        shownBytes += line.bytes.size();
    state.counters["page_bytes"] = double(shownBytes);
    state.counters["lines"] = double(edit.LineCount());
    state.counters["top"] = double(edit.TopLine());
    state.counters["rss_MiB"] = double(residentKiB()) / 1024.0;
}
void BM_LineFeedStream(benchmark::State& state)
{
    const std::uint64_t total = std::uint64_t(state.range(0)) * kMiB;
    const std::string feeds(65536, '\n');
    const auto* data = reinterpret_cast<const std::uint8_t*>(feeds.data());
    for (auto _ : state) {
        Folder folder;
        CPerEdit edit(folder.path(), QStringLiteral("feeds"));
        edit.SetDisplayFont(valkyn::makeDisplayFont(QStringLiteral("monospace"), -14));
        edit.resize(1000, 700);
        edit.show();
        QApplication::processEvents();
        for (std::uint64_t done = 0; done < total; done += feeds.size())
            edit.AppendData(data, std::uint32_t(feeds.size()), true);
        edit.Refresh();
        QApplication::processEvents();
        state.counters["rss_MiB"] = double(residentKiB()) / 1024.0;
        state.counters["peak_MiB"] = double(statusKiB("VmHWM:")) / 1024.0;
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * total));
}
// The sizes in MiB and the paints per case; in the short mode the large capture is 100 MiB, the
// line feeds 4 MiB, and a page is painted twice.
const std::int64_t kSmallCaptureMiB = 10;
const std::int64_t kLargeCaptureMiB = valkyn::bench::shortened<std::int64_t>(10 * 1024, 100);
const std::int64_t kLineFeedMiB = valkyn::bench::shortened<std::int64_t>(64, 4);
const std::int64_t kPaints = valkyn::bench::shortened<std::int64_t>(200, 2);

BENCHMARK(BM_LineFeedStream)->Arg(kLineFeedMiB)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PaintLastPage)
    ->Arg(kSmallCaptureMiB)
    ->Arg(kLargeCaptureMiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kPaints);

void BM_AppendLogModeOneKeyword(benchmark::State& state)
{
    Folder folder;
    CPerEdit edit(folder.path(), QStringLiteral("append"));
    edit.SetDisplayFont(valkyn::makeDisplayFont(QStringLiteral("monospace"), -14));
    edit.resize(1000, 700);
    valkyn::HighlightKeyword keyword;
    std::memcpy(keyword.text, "status=OK", 9);
    keyword.colour = 0x0000FF;
    edit.SetHighlightKeywords({keyword});
    edit.show(); // lines wrap at the shown width
    QApplication::processEvents();
    std::string packet = packetBytes();
    packet.resize(std::size_t(state.range(0)));
    const auto* data = reinterpret_cast<const std::uint8_t*>(packet.data());
    std::uint64_t sinceClear = 0;
    for (auto _ : state) {
        edit.AppendData(data, std::uint32_t(packet.size()), true);
        sinceClear += packet.size();
        if (sinceClear >= 512 * kMiB) {
            state.PauseTiming();
            edit.ClearData();
            sinceClear = 0;
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(packet.size()));
}
BENCHMARK(BM_AppendLogModeOneKeyword)->Arg(64)->Arg(512)->Arg(4096)->Arg(16384);

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            std::string name;
            if (!medians_.pick(run, name))
                continue;
            times_[name] = run.GetAdjustedRealTime();
            const auto rss = run.counters.find("rss_MiB");
            if (rss != run.counters.end())
                rss_[name] = rss->second.value;
            const auto peak = run.counters.find("peak_MiB");
            if (peak != run.counters.end())
                peak_[name] = peak->second.value;
            const auto bps = run.counters.find("bytes_per_second");
            if (bps != run.counters.end())
                mbps_[name] = bps->second.value / 1e6;
        }
    }

    void summary() const
    {
        const std::string paints = "/iterations:" + std::to_string(kPaints);
        const std::string small = "BM_PaintLastPage/" + std::to_string(kSmallCaptureMiB) + paints;
        const std::string large = "BM_PaintLastPage/" + std::to_string(kLargeCaptureMiB) + paints;
        if (times_.count(small) && times_.count(large)) {
            std::printf("\npaint last page: 10 MiB %.3f ms, 10 GiB %.3f ms, ratio %.2f (goal <= 1.5, page < 5 ms)\n",
                        times_.at(small), times_.at(large), times_.at(large) / times_.at(small));
        }
        if (rss_.count(large))
            std::printf("resident memory with the 10 GiB capture shown: %.1f MiB (goal < 100 MB)\n", rss_.at(large));
        const std::string feeds = "BM_LineFeedStream/" + std::to_string(kLineFeedMiB) + "/iterations:1";
        if (rss_.count(feeds) && peak_.count(feeds))
            std::printf("resident memory after 64 MiB of line feeds: %.1f MiB, peak %.1f MiB (goal < 100 MB)\n",
                        rss_.at(feeds), peak_.at(feeds));
        for (const auto& [name, mbps] : mbps_)
            std::printf("%s: %.1f MB/s\n", name.c_str(), mbps);
    }

private:
    valkyn::bench::MedianPicker medians_;
    std::map<std::string, double> times_;
    std::map<std::string, double> rss_;
    std::map<std::string, double> peak_;
    std::map<std::string, double> mbps_;
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.summary();
    captures().clear();
    benchmark::Shutdown();
    return 0;
}
