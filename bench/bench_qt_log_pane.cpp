// The output pane under a flood of texts, shown offscreen.
//
// Workers hand their texts to the pane through the log queue (pushLog); the pane drains it a slice
// of time per turn of the event loop. BM_QueueFlood queues up to `batch` texts per turn (as many as
// the queue has room for) until `total` texts are in, and lets each turn run (the pane drains, the
// list follows its newest entry, paints). It reports the time until every text is in the list with
// the newest selected and in view, and the longest turn (the longest the user interface does not
// answer). Goal: 100,000 texts in under 1 s, no turn over 50 ms.
//
// BM_EngineFlood is a run that logs without a pause: a worker pushes texts as fast as it can for
// two seconds while the event loop runs as in the program. It reports the longest gap between two
// changes of what the screen shows of the pane (goal: at most 250 ms, the newest lines stay in
// sight) and the longest the event loop took to come back to a 5 ms timer. Its baseline, run in the
// same iteration, is the same worker and the same event loop with the same timer and grab, the
// queue drained into a receiver that only counts the texts: turn_ratio, the pane's longest turn
// over the baseline's, is what the list adds (goal: under 1.5, and under 50 ms where the
// baseline is).
//
// BM_FollowAt adds one text to a list already holding `entries` and follows it (selects it and
// scrolls it into view), then paints: the cost of a turn's follow at that length. The ratio of
// the longest list to the shortest is printed at the end; a follow that lays out every entry
// grows with the list, one that places the rows by arithmetic does not (goal: ratio under 1.5).
//
// BM_PerLineFollow is the baseline: the same texts through the same list, each added through the
// public per-line call and then selected and scrolled to at once, as the list did for every line
// before it followed its newest entry once per turn. The ratio of the two at the same number of
// texts is printed at the end.
#include "app/output_wnd.h"
#include "bench/bench_capture_common.h"
#include "bench/bench_short.h"
#include "display/widgets/new_list_box.h"
#include "engine/log.h"
#include "engine/message_bus.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

using valkyn::CNewListBox;

// The output pane as the main frame holds it, shown alone.
class BenchPane {
public:
    BenchPane() : pane_(QStringLiteral("输出"), nullptr)
    {
        pane_.resize(900, 240);
        pane_.show();
        QCoreApplication::processEvents();
    }
    CNewListBox& list() { return *pane_.list(); }
    QWidget& window() { return pane_; }

private:
    valkyn::COutputWnd pane_;
};

// A flow run's kind of text; every one differs from the one before, so none is a repeat.
std::string floodText(int i)
{
    return "EP: 1 Bulk OUT 第 " + std::to_string(i) + " 包发送完成，长度 512 字节";
}

// The newest entry is selected and lies inside the list's viewport.
bool followsNewest(CNewListBox& list)
{
    const int last = list.count() - 1;
    if (last < 0 || list.currentRow() != last || !list.item(last)->isSelected())
        return false;
    return list.viewport()->rect().intersects(list.visualItemRect(list.item(last)));
}

// Turns until the list follows its newest entry (it does so in the turn after the texts came).
void settle(CNewListBox& list)
{
    for (int i = 0; i < 100 && !followsNewest(list); ++i)
        QCoreApplication::processEvents();
}

// Ends an iteration once the list follows its newest entry, and checks that it holds every text.
void finish(benchmark::State& state, std::unique_ptr<BenchPane>& pane, const QElapsedTimer& whole, int total)
{
    settle(pane->list());
    state.SetIterationTime(whole.nsecsElapsed() / 1e9);
    state.PauseTiming();
    if (pane->list().count() != total || !followsNewest(pane->list()))
        state.SkipWithError("the list does not hold every text with the newest selected and in view");
    pane.reset();
    state.ResumeTiming();
}

void BM_QueueFlood(benchmark::State& state)
{
    const int total = static_cast<int>(state.range(0));
    const int batch = static_cast<int>(state.range(1));
    double longestTurn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        valkyn::LogQueue::clear();
        auto pane = std::make_unique<BenchPane>();
        state.ResumeTiming();
        QElapsedTimer whole;
        whole.start();
        for (int sent = 0; sent < total || valkyn::LogQueue::size() > 0;) {
            QElapsedTimer turn;
            turn.start();
            const int room = static_cast<int>(valkyn::LogQueue::kMaxTexts - valkyn::LogQueue::size());
            const int n = std::min({batch, total - sent, room});
            for (int i = 0; i < n; ++i)
                valkyn::pushLog(floodText(sent + i));
            sent += n;
            QCoreApplication::processEvents();
            longestTurn = std::max(longestTurn, turn.nsecsElapsed() / 1e6);
        }
        finish(state, pane, whole, total);
    }
    state.counters["longest_turn_ms"] = longestTurn;
    state.counters["texts"] = total;
}

// What the screen shows of the pane's list.
QImage shownList(BenchPane& pane)
{
    QWidget& top = pane.window();
    const QImage shot = top.screen()->grabWindow(top.winId()).toImage();
    const QWidget* viewport = pane.list().viewport();
    return shot.copy(QRect(viewport->mapTo(&top, QPoint(0, 0)), viewport->size()));
}

// The baseline of BM_EngineFlood: a receiver that drains the log queue as the pane does, a slice of
// time per turn of the event loop and on in the next turn while texts are left, but only counts the
// texts. What the pane's turns take beyond this one's is the list's.
class CountingReceiver : public QObject, public valkyn::MessageReceiver {
public:
    void handleMessage(std::uint32_t message, std::uint64_t, std::int64_t) override
    {
        if (message == valkyn::WM_LOG_QUEUE && !slicePending_)
            drainSlice();
    }
    valkyn::ReceiverId id() const { return receiver_.id(); }
    std::uint64_t counted() const { return counted_; }

private:
    void drainSlice()
    {
        slicePending_ = false;
        const auto slice = valkyn::LogQueue::drainFor(
            [this](const std::string&, std::size_t repeats) { counted_ += repeats; }, kPaneSlice);
        if (slice.more) {
            slicePending_ = true;
            QMetaObject::invokeMethod(this, &CountingReceiver::drainSlice, Qt::QueuedConnection);
        }
    }
    static constexpr auto kPaneSlice = valkyn::COutputWnd::kSlice;
    valkyn::ScopedReceiver receiver_{this};
    std::uint64_t counted_ = 0;
    bool slicePending_ = false;
};

struct FloodFigures {
    double longestGapMs = 0;
    double longestTurnMs = 0;
    std::uint64_t pushed = 0;
    int screenChanges = 0;
    double seconds = 0;
};

// A worker pushes texts through `push` without a pause for `runMs` while the event loop runs as in
// the program; a 5 ms timer grabs what the screen shows of the pane's list each time it comes.
template <class Push>
FloodFigures flood(BenchPane& pane, int runMs, Push push)
{
    FloodFigures f;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> count{0};
    std::thread worker([&] {
        for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            push(floodText(i));
            count.fetch_add(1, std::memory_order_relaxed);
        }
    });
    QElapsedTimer clock;
    clock.start();
    QImage last = shownList(pane);
    qint64 lastChange = 0;
    qint64 lastTick = 0;
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        f.longestTurnMs = std::max(f.longestTurnMs, (now - lastTick) / 1e6);
        lastTick = now;
        const QImage image = shownList(pane);
        if (image != last) {
            f.longestGapMs = std::max(f.longestGapMs, (now - lastChange) / 1e6);
            lastChange = now;
            last = image;
            ++f.screenChanges;
        }
        if (now >= runMs * 1'000'000LL) {
            f.longestGapMs = std::max(f.longestGapMs, (now - lastChange) / 1e6);
            loop.quit();
        }
    });
    tick.start(5);
    loop.exec();
    stop.store(true);
    worker.join();
    f.seconds = clock.nsecsElapsed() / 1e9;
    f.pushed = count.load();
    QCoreApplication::processEvents();
    valkyn::LogQueue::clear();
    return f;
}

// Each iteration floods the counting baseline, then the pane, for the same time; the ratio of their
// longest turns is what the pane adds (goal: under 1.5, and the pane's under 50 ms where the
// baseline's is).
void BM_EngineFlood(benchmark::State& state)
{
    const int kRunMs = valkyn::bench::shortened(2000, 100);
    FloodFigures pane;
    FloodFigures base;
    for (auto _ : state) {
        valkyn::LogQueue::clear();
        {
            // The same window shown and grabbed, its list left empty.
            BenchPane shown;
            CountingReceiver counter;
            const FloodFigures b =
                flood(shown, kRunMs, [id = counter.id()](std::string text) { valkyn::pushLog(std::move(text), id); });
            base.longestTurnMs = std::max(base.longestTurnMs, b.longestTurnMs);
            base.pushed += b.pushed;
            base.seconds += b.seconds;
        }
        auto flooded = std::make_unique<BenchPane>();
        const FloodFigures p = flood(*flooded, kRunMs, [](std::string text) { valkyn::pushLog(std::move(text)); });
        state.SetIterationTime(p.seconds);
        pane.longestGapMs = std::max(pane.longestGapMs, p.longestGapMs);
        pane.longestTurnMs = std::max(pane.longestTurnMs, p.longestTurnMs);
        pane.pushed += p.pushed;
        pane.seconds += p.seconds;
        pane.screenChanges += p.screenChanges;
    }
    state.counters["longest_gap_ms"] = pane.longestGapMs;
    state.counters["longest_turn_ms"] = pane.longestTurnMs;
    state.counters["base_turn_ms"] = base.longestTurnMs;
    state.counters["turn_ratio"] = base.longestTurnMs > 0 ? pane.longestTurnMs / base.longestTurnMs : 0;
    // Texts the worker pushed per second (the queue drops what it has no room for).
    state.counters["texts_per_s"] = pane.seconds > 0 ? pane.pushed / pane.seconds : 0;
    state.counters["base_texts_per_s"] = base.seconds > 0 ? base.pushed / base.seconds : 0;
    state.counters["screen_changes"] = pane.screenChanges;
}

void BM_PerLineFollow(benchmark::State& state)
{
    const int total = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto pane = std::make_unique<BenchPane>();
        state.ResumeTiming();
        QElapsedTimer whole;
        whole.start();
        for (int i = 0; i < total; ++i) {
            const int index = pane->list().AddLine(QString::fromStdString(floodText(i)));
            pane->list().setCurrentRow(index);
            pane->list().scrollToItem(pane->list().item(index));
        }
        QCoreApplication::processEvents();
        finish(state, pane, whole, total);
    }
    state.counters["texts"] = total;
}

void BM_FollowAt(benchmark::State& state)
{
    const int entries = static_cast<int>(state.range(0));
    BenchPane pane;
    for (int i = 0; i < entries; ++i)
        pane.list().AddLine(QString::fromStdString(floodText(i)));
    settle(pane.list());
    int i = entries;
    for (auto _ : state) {
        pane.list().AddLine(QString::fromStdString(floodText(i++)));
        pane.list().FollowNewest();
        pane.list().viewport()->repaint();
    }
    if (!followsNewest(pane.list()))
        state.SkipWithError("the list does not follow its newest entry");
    state.counters["entries"] = entries;
}

BENCHMARK(BM_QueueFlood)
    ->Args({4000, 1000})
    ->Args({16000, 1000})
    ->Args({100000, 1000})
    ->Args({100000, 10000})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFlood)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FollowAt)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PerLineFollow)->Arg(4000)->Arg(16000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The log layer writes to the pane only while a main frame exists; worker messages reach the
    // event loop as in the program.
    int frame = 0;
    valkyn::MainFrameWindow.store(&frame);
    valkyn::MessageBus::setDispatcher([](std::function<void()> closure) {
        QMetaObject::invokeMethod(qApp, std::move(closure), Qt::QueuedConnection);
    });
    benchmark::Initialize(&argc, argv);
    valkyn::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nper-line follow / queue flood of 1000 texts a turn, same number of texts (higher is better)\n");
    for (const char* n : {"4000", "16000"}) {
        const double perLine =
            reporter.timePerIteration(std::string("BM_PerLineFollow/") + n + "/iterations:1/manual_time");
        const double flood =
            reporter.timePerIteration(std::string("BM_QueueFlood/") + n + "/1000/iterations:1/repeats:3/manual_time");
        if (perLine > 0 && flood > 0)
            std::printf("  %6s texts: %9.1f ms vs %7.1f ms  ratio %.1f\n", n, perLine, flood, perLine / flood);
    }
    const double shortList = reporter.timePerIteration("BM_FollowAt/1000");
    const double longList = reporter.timePerIteration("BM_FollowAt/100000");
    if (shortList > 0 && longList > 0)
        std::printf("\nfollow with 100000 entries / with 1000 (lower is better, goal under 1.5)\n"
                    "  %.1f us vs %.1f us  ratio %.2f\n",
                    longList, shortList, longList / shortList);
    valkyn::MessageBus::setDispatcher({});
    valkyn::MainFrameWindow.store(nullptr);
    benchmark::Shutdown();
    return 0;
}
