// The whole capture path as a user runs it: an emulated bulk IN source -> the IN engine -> a shown
// display control in log mode with its capture on disk, the Qt event loop running and a 10 ms
// timer on the user-interface thread. Reported per packet size, keyword count and mode:
//  - MB/s through the chain, against the baseline measured in the same run: plain sequential
//    write()s of the same volume into the same folder, as durable as the capture (neither side
//    syncs: both hand their bytes to the page cache) (goal: at 16 KiB and 64 KiB with 4 keywords
//    at least 0.8 of it; with 30 keywords at least 53 MB/s at every size);
//  - gap_ms, the longest time between two ticks of the 10 ms timer (goal: under 50 ms);
//  - lost, the bytes where the capture differs from the source's pattern (must be 0): at the end
//    of every run the capture files are compared with what the source sent.
// "BM_Chain/text_every_line" highlights four keywords that every line holds (the other cases' keywords
// are on one line in seven or forty). "BM_ChainTwo" feeds two controls from two engines at once. Pin with taskset to
// compare runs.
#include "bench/bench_capture_common.h"
#include "bench/bench_device.h"
#include "bench/bench_short.h"
#include "display/widgets/per_edit.h"
#include "engine/engine_ports.h"
#include "engine/rw_thread_ex.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace valkyn;

constexpr std::uint64_t kMiB = 1 << 20;
// What one run moves at most, or for how long it runs, after its warm-up (a few MiB and tens of
// milliseconds in the short mode).
const std::uint64_t kVolume = bench::shortened(256 * kMiB, 4 * kMiB);
const double kMaxSeconds = bench::shortened(2.0, 0.05);
const double kWarmUpSeconds = bench::shortened(0.2, 0.02);
// Runs per case; the table at the end shows their medians, which the library makes of two or more.
const int kRepetitions = bench::shortened(3, 2);
const std::vector<std::int64_t> kSizes = {512, 16 << 10, 64 << 10, 1 << 20};
const std::vector<std::int64_t> kKeywordCounts = {0, 4, 30};

// The source's bytes: text lines of 100 bytes, repeated with a period that no packet size
// divides, so that a lost or doubled packet shifts everything behind it.
const std::string& pattern()
{
    static const std::string text = [] {
        std::string t;
        char line[128];
        for (int i = 0; t.size() < 99'991; ++i) {
            std::snprintf(line, sizeof line, "line %05d key%02d value=0x%08X status=%s ", i, i % 40,
                          unsigned(i) * 2654435761u, i % 7 == 0 ? "ERR" : "OK");
            std::string l = line;
            while (l.size() < 99)
                l += char('a' + l.size() % 26);
            t += l + '\n';
        }
        t.resize(99'991);
        return t;
    }();
    return text;
}

bench::BenchFolder& folder()
{
    static bench::BenchFolder f;
    return f;
}

// Two bulk IN endpoints, 0x81 and 0x82, each a source of the pattern.
class ChainDevice : public bench::PluggedDevice {
public:
    ChainDevice()
        : PluggedDevice({{0, 0xFF, {{0x81, usb::TransferType::Bulk, 512}, {0x82, usb::TransferType::Bulk, 512}}}})
    {}

    // The endpoint's pattern starts again at offset 0.
    void restart(std::uint8_t address)
    {
        auto offset = std::make_shared<std::uint64_t>(0);
        device->source(address, [offset](std::size_t maxPacket) {
            const std::string& p = pattern();
            std::vector<std::uint8_t> packet(maxPacket);
            std::size_t at = std::size_t(*offset % p.size());
            for (std::size_t done = 0; done < maxPacket;) {
                const std::size_t n = std::min(maxPacket - done, p.size() - at);
                std::memcpy(packet.data() + done, p.data() + at, n);
                done += n;
                at = 0;
            }
            *offset += maxPacket;
            return packet;
        });
    }
};

ChainDevice& device()
{
    static ChainDevice d;
    return d;
}

// The receive panel: shows every block in the control and counts it.
class ShowingPanel : public ReceivePort, public DisplaySink {
public:
    explicit ShowingPanel(CPerEdit& edit) : edit_(edit) {}
    bool stopDisplay() const override { return false; }
    bool realTimeSave() const override { return false; }
    std::u16string realTimeSavePath() const override { return {}; }
    DisplaySink* display() override { return this; }
    void AppendData(const std::uint8_t* bytes, std::uint32_t length, bool received) override
    {
        edit_.AppendData(bytes, length, received);
        shown.fetch_add(length, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> shown{0};

private:
    CPerEdit& edit_;
};

// Which keywords a case highlights: rare ones ("status=ERR" on every seventh line, then "key01",
// "key02", ... on every fortieth), or ones that every line holds, so that every line is cut into
// highlighted runs.
enum class Keywords { Rare, EveryLine };

std::vector<HighlightKeyword> keywords(int count, Keywords which)
{
    static const char* const kEveryLine[] = {"line ", " key", "value=0x", "status="};
    std::vector<HighlightKeyword> out;
    for (int i = 0; i < count; ++i) {
        HighlightKeyword k;
        const std::string text = which == Keywords::EveryLine ? kEveryLine[i % 4]
                                 : i == 0                     ? "status=ERR"
                                                              : "key" + std::to_string(100 + i).substr(1);
        std::memcpy(k.text, text.data(), text.size());
        k.colour = 0x0000FF;
        out.push_back(k);
    }
    return out;
}

// Bytes of the captured stream that differ from the pattern (a capture shorter than what was
// shown counts the missing bytes too).
std::uint64_t lostBytes(CPerEdit& edit, std::uint64_t shown)
{
    std::vector<std::string> files;
    edit.GetCaptureFiles(files, true);
    const std::string& p = pattern();
    std::uint64_t offset = 0;
    std::uint64_t wrong = 0;
    std::vector<char> buffer(4 * kMiB);
    for (const std::string& name : files) {
        std::ifstream in(name, std::ios::binary);
        while (in) {
            in.read(buffer.data(), std::streamsize(buffer.size()));
            const auto n = std::size_t(in.gcount());
            for (std::size_t i = 0; i < n; ++i, ++offset)
                if (buffer[i] != p[offset % p.size()])
                    ++wrong;
        }
    }
    return wrong + (offset < shown ? shown - offset : 0);
}

struct Control {
    explicit Control(const std::string& name, bool text, int keywordCount, Keywords which = Keywords::Rare)
        : edit(QString::fromStdString(folder().path().string()), QString::fromStdString(name)), panel(edit)
    {
        edit.SetFreeSpaceFunction([](const std::string&) { return std::optional<std::uint64_t>(1ull << 50); });
        edit.SetDisplayFont(makeDisplayFont(QStringLiteral("monospace"), -14));
        edit.SetTextMode(text);
        edit.SetHighlightKeywords(keywords(keywordCount, which));
        edit.resize(1000, 700);
        edit.show();
    }
    CPerEdit edit;
    ShowingPanel panel;
};

struct RunResult {
    double seconds = 0;
    std::uint64_t bytes = 0;
    double gapMs = 0;
    std::uint64_t lost = 0;
};

// Runs engines on the endpoints into their controls, the event loop turning, until the volume
// has moved or the time is up.
RunResult runChain(std::vector<Control*> controls, std::uint32_t size)
{
    std::vector<std::unique_ptr<RWThreadEx>> engines;
    std::vector<EpCfgInfoEx> configs;
    const KX790_HANDLE handle = device().handle;
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const auto address = std::uint8_t(0x81 + i);
        device().restart(address);
        EngineOwner owner;
        owner.deviceHandle = [handle] { return handle; };
        EpCfgInfoEx cfg;
        cfg.number = std::uint8_t(address & 0x0F);
        cfg.direction = 1;
        cfg.length = size;
        cfg.continuous = true;
        cfg.intervalMs = 0;
        configs.push_back(cfg);
        engines.push_back(std::make_unique<RWThreadEx>(owner, &controls[i]->panel, nullptr, cfg, u"chain"));
    }
    QApplication::processEvents();
    auto shown = [&] {
        std::uint64_t n = 0;
        for (Control* c : controls)
            n += c->panel.shown.load(std::memory_order_relaxed);
        return n;
    };

    RunResult result;
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 measureFrom = -1;
    std::uint64_t bytesFrom = 0;
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        const double seconds = double(now) / 1e9;
        if (measureFrom < 0) {
            if (seconds >= kWarmUpSeconds) {
                measureFrom = now;
                bytesFrom = shown();
            }
        } else {
            result.gapMs = std::max(result.gapMs, double(now - lastTick) / 1e6);
            const std::uint64_t moved = shown() - bytesFrom;
            const double measured = double(now - measureFrom) / 1e9;
            if (moved >= kVolume || measured >= kMaxSeconds) {
                result.seconds = measured;
                result.bytes = moved;
                loop.quit();
            }
        }
        lastTick = now;
    });
    for (std::size_t i = 0; i < engines.size(); ++i)
        engines[i]->startThread(configs[i]);
    tick.start();
    loop.exec();
    tick.stop();
    for (auto& e : engines)
        e->stopThread();
    engines.clear(); // joins every task
    for (Control* c : controls)
        result.lost += lostBytes(c->edit, c->panel.shown.load());
    return result;
}

void report(benchmark::State& state, const RunResult& r)
{
    state.SetIterationTime(r.seconds);
    state.SetBytesProcessed(std::int64_t(r.bytes));
    state.counters["gap_ms"] = r.gapMs;
    state.counters["lost"] = double(r.lost);
}

void BM_Chain(benchmark::State& state, bool text, Keywords which)
{
    const auto size = std::uint32_t(state.range(0));
    const int keywordCount = int(state.range(1));
    for (auto _ : state) {
        Control control("chain", text, keywordCount, which);
        report(state, runChain({&control}, size));
    }
}
BENCHMARK_CAPTURE(BM_Chain, text, true, Keywords::Rare)
    ->ArgsProduct({kSizes, kKeywordCounts})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Chain, hex, false, Keywords::Rare)
    ->ArgsProduct({kSizes, kKeywordCounts})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);
// Four keywords that every line holds (each line four highlighted runs).
BENCHMARK_CAPTURE(BM_Chain, text_every_line, true, Keywords::EveryLine)
    ->ArgsProduct({kSizes, {4}})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);

void BM_ChainTwo(benchmark::State& state)
{
    const auto size = std::uint32_t(state.range(0));
    const int keywordCount = int(state.range(1));
    for (auto _ : state) {
        Control first("chain-a", true, keywordCount);
        Control second("chain-b", true, keywordCount);
        report(state, runChain({&first, &second}, size));
    }
}
BENCHMARK(BM_ChainTwo)
    ->ArgsProduct({{16 << 10, 64 << 10}, {4}})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);

// The baseline: the same volume written with plain sequential write()s of the packet size (at
// least 64 KiB a call, as the capture writes whole buffers) into a file of the same folder. The
// capture never syncs while it runs, so neither does the baseline: the ratio compares the work of
// the chain with that of plain writes into the page cache, not either with the disk.
void BM_PlainWrite(benchmark::State& state)
{
    const auto size = std::size_t(std::max<std::int64_t>(state.range(0), 64 << 10));
    const std::vector<char> block(size, 'x');
    for (auto _ : state) {
        const std::string name = (folder().path() / "plain").string();
        const auto start = std::chrono::steady_clock::now();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            std::abort();
        for (std::uint64_t done = 0; done < kVolume; done += size)
            if (::write(fd, block.data(), size) != ssize_t(size))
                std::abort();
        ::close(fd);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ::unlink(name.c_str());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kVolume));
}
BENCHMARK(BM_PlainWrite)
    ->ArgsProduct({kSizes})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);

// After the usual output: per case the medians' MB/s, the share of the baseline and the gap.
class ChainReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate)
                continue;
            const std::string name = run.run_name.str();
            auto value = [&](const char* key) {
                const auto it = run.counters.find(key);
                return it == run.counters.end() ? 0.0 : it->second.value;
            };
            if (run.aggregate_name == "median")
                rate_[name] = value("bytes_per_second") / 1e6;
        }
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration)
                continue;
            const std::string name = run.run_name.str();
            const auto it = run.counters.find("gap_ms");
            if (it != run.counters.end())
                maxGap_[name] = std::max(maxGap_[name], it->second.value);
            const auto lost = run.counters.find("lost");
            if (lost != run.counters.end())
                lostMax_[name] = std::max(lostMax_[name], lost->second.value);
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::map<long long, double> baseline;
        for (const auto& [name, rate] : rate_) {
            if (name.rfind("BM_PlainWrite/", 0) == 0)
                baseline[std::atoll(name.c_str() + 14)] = rate;
        }
        std::printf("\n%-34s %10s %10s %8s %10s %6s\n", "case (median of the repetitions)", "MB/s", "plain MB/s",
                    "ratio", "max gap ms", "lost");
        for (const auto& [name, rate] : rate_) {
            if (name.rfind("BM_PlainWrite/", 0) == 0)
                continue;
            // "<name>/<size>/<keywords>/..."
            const auto slash = name.find('/', name.find('/') + 1);
            long long size = 0;
            if (name.rfind("BM_ChainTwo/", 0) == 0)
                size = std::atoll(name.c_str() + 12);
            else
                size = std::atoll(name.c_str() + slash + 1);
            const double plain = baseline.count(size) ? baseline[size] : 0.0;
            std::string label = name.substr(0, name.find("/manual_time"));
            label = label.substr(0, label.find("/iterations"));
            std::printf("%-34s %10.1f %10.1f %7.2f %10.1f %6.0f\n", label.c_str(), rate, plain,
                        plain > 0 ? rate / plain : 0.0, maxGap_[name], lostMax_[name]);
        }
        for (const auto& [size, rate] : baseline)
            std::printf("plain write %lld: %.1f MB/s\n", size, rate);
    }

private:
    std::map<std::string, double> rate_;   // median MB/s
    std::map<std::string, double> maxGap_; // the longest gap of all repetitions
    std::map<std::string, double> lostMax_;
};

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
    argc = int(args.size());
    benchmark::Initialize(&argc, args.data());
    ChainReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
