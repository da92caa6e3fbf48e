#include "app/output_wnd.h"

#include "app/ctrl_s_filter.h"
#include "display/widgets/new_list_box.h"

#include <QApplication>

namespace valkyn {

COutputWnd::COutputWnd(const QString& caption, QWidget* parent)
    : QDockWidget(caption, parent), list_(new CNewListBox(this)), filter_(new CtrlSFilter(this)), receiver_(this)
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
        showQueuedTexts();
}

void COutputWnd::showQueuedTexts()
{
    // A slice leaves the turn time to draw the list and answer the user. The event loop may run
    // two slices back to back before it serves a timer or an input event, so a slice is short.
    constexpr auto kSlice = std::chrono::milliseconds(5);
    slicePending_ = false;
    const bool more = drainLogQueueToOutputFor(kSlice);
    list_->FollowNewest();
    if (more) {
        slicePending_ = true;
        QMetaObject::invokeMethod(this, &COutputWnd::showQueuedTexts, Qt::QueuedConnection);
    }
}

} // namespace valkyn
