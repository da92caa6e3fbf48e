// The log list of the output pane under a flood of texts, shown offscreen.
//
// Workers hand their texts to the pane through the log queue; each turn of the event loop drains
// what is queued. BM_QueueFlood queues `batch` texts per turn until `total` texts are in, drains
// them into the list as the pane does, and lets the turn end (the list follows its newest entry,
// paints). It reports the time until every text is in the list with the newest selected and in
// view, and the longest turn (the longest the user interface does not answer).
// Goal: 100,000 texts in under 1 s, no turn over 50 ms.
//
// BM_PerLineFollow is the baseline: the same texts through the same list, each added through the
// public per-line call and then selected and scrolled to at once, as the list did for every line
// before it followed its newest entry once per turn. The ratio of the two at the same number of
// texts is printed at the end.
#include "bench/bench_capture_common.h"
#include "display/widgets/new_list_box.h"
#include "engine/log.h"

#include <QApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using valkyn::CNewListBox;

// The pane's part that matters here: the list and what the log layer hands it.
class BenchPane : public valkyn::LogReceiver {
public:
    BenchPane()
    {
        list_.resize(900, 240);
        list_.show();
        QCoreApplication::processEvents();
        valkyn::registerOutputPane(this, valkyn::kNoReceiver);
    }
    ~BenchPane() override { valkyn::unregisterOutputPane(this); }
    void addLogEntry(const std::string& text, const valkyn::LocalTime& time) override { list_.writeLog(text, time); }
    void addLogEntries(const std::string& text, const valkyn::LocalTime& time, std::size_t repeats) override
    {
        list_.writeLog(text, time, repeats);
    }
    CNewListBox& list() { return list_; }

private:
    CNewListBox list_;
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
        auto pane = std::make_unique<BenchPane>();
        valkyn::LogQueue::clear();
        state.ResumeTiming();
        QElapsedTimer whole;
        whole.start();
        for (int sent = 0; sent < total;) {
            const int n = std::min(batch, total - sent);
            QElapsedTimer turn;
            turn.start();
            for (int i = 0; i < n; ++i)
                valkyn::LogQueue::push(floodText(sent + i));
            sent += n;
            valkyn::drainLogQueueToOutput();
            QCoreApplication::processEvents();
            longestTurn = std::max(longestTurn, turn.nsecsElapsed() / 1e6);
        }
        finish(state, pane, whole, total);
    }
    state.counters["longest_turn_ms"] = longestTurn;
    state.counters["texts"] = total;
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

BENCHMARK(BM_QueueFlood)
    ->Args({4000, 1000})
    ->Args({16000, 1000})
    ->Args({100000, 1000})
    ->Args({100000, 10000})
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerLineFollow)->Arg(4000)->Arg(16000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The log layer writes to the pane only while a main frame exists.
    int frame = 0;
    valkyn::MainFrameWindow.store(&frame);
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
    valkyn::MainFrameWindow.store(nullptr);
    benchmark::Shutdown();
    return 0;
}
