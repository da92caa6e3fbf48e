#include "app/output_wnd.h"

#include "app/ctrl_s_filter.h"
#include "display/widgets/new_list_box.h"

#include <QApplication>

#include <algorithm>
#include <ctime>

namespace valkyn {

namespace {

// The processor time the calling thread has used.
std::chrono::nanoseconds threadCpuTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace

COutputWnd::COutputWnd(const QString& caption, QWidget* parent)
    : QDockWidget(caption, parent), list_(new CNewListBox(this)), filter_(new CtrlSFilter(this)), receiver_(this),
      workClock_(threadCpuTime)
{
    setObjectName(QStringLiteral("OutputWnd"));
    list_->setObjectName(QStringLiteral("OutputList"));
    setWidget(list_);
    UpdateFonts();
    filter_->watch(this);
    registration_ = std::make_unique<ScopedOutputPane>(this, receiver_.id());
}

COutputWnd::~COutputWnd()
{
    registration_.reset();
}

void COutputWnd::UpdateFonts()
{
    list_->setFont(QApplication::font());
}

void COutputWnd::setWorkClock(WorkClock clock)
{
    workClock_ = clock ? std::move(clock) : WorkClock(threadCpuTime);
}

void COutputWnd::addLogEntry(const std::string& text, const LocalTime& time)
{
    list_->writeLog(text, time);
}

void COutputWnd::addLogEntries(const std::string& text, const LocalTime& time, std::size_t repeats)
{
    list_->writeLog(text, time, repeats);
}

void COutputWnd::handleMessage(std::uint32_t message, std::uint64_t, std::int64_t)
{
    // While a slice is due, it takes these texts too.
    if (message == WM_LOG_QUEUE && !slicePending_)
        writeSlice(kSlice);
}

void COutputWnd::showQueuedTexts()
{
    // The work the event loop did since the last slice (drawing the texts it wrote, above all)
    // counts against this one, so that a slice and the drawing of it together take about as long
    // as a slice alone; a slice still writes for half its time however long that work took, so
    // that a flood of lines that are slow to draw goes on. Counted in processor time of this
    // thread: a wait of the loop (a test's pause between turns, a busy machine's other tasks) is
    // no work of the pane's.
    const auto since = workClock_() - sliceEnd_;
    writeSlice(std::clamp<std::chrono::nanoseconds>(kSlice - since, kSlice / 2, kSlice));
}

void COutputWnd::writeSlice(std::chrono::nanoseconds budget)
{
    slicePending_ = false;
    lastBudget_ = budget;
    // While a flood lasts the list is drawn every kDrawEvery, and once when it ends: drawn after
    // every slice, it was drawn far more often than a screen shows it, and the drawing took most
    // of the time that short slices leave for writing.
    const auto start = std::chrono::steady_clock::now();
    const bool draw = start - lastDraw_ >= kDrawEvery;
    if (draw)
        lastDraw_ = start;
    list_->setUpdatesEnabled(draw);
    const bool more = drainLogQueueToOutputFor(budget);
    list_->FollowNewest();
    if (!more) {
        list_->setUpdatesEnabled(true);
        return;
    }
    slicePending_ = true;
    sliceEnd_ = workClock_();
    QMetaObject::invokeMethod(this, &COutputWnd::showQueuedTexts, Qt::QueuedConnection);
}

} // namespace valkyn
