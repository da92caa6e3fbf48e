#pragma once
// The output pane: the dockable pane at the bottom of the main frame that holds the program's log
// list. It receives every entry of logToOutput and drains the worker log queue when a worker posts
// WM_LOG_QUEUE, a slice at a time while a flood lasts.
#include "engine/log.h"
#include "engine/message_bus.h"

#include <QDockWidget>

#include <chrono>
#include <functional>
#include <memory>

namespace valkyn {

class CNewListBox;
class CtrlSFilter;

class COutputWnd : public QDockWidget, public LogReceiver, public MessageReceiver {
    Q_OBJECT
public:
    COutputWnd(const QString& caption, QWidget* parent);
    ~COutputWnd() override;

    CNewListBox* list() const { return list_; }
    // The list takes the regular interface font again (after a change of the system settings or
    // of the visual style).
    void UpdateFonts();

    void addLogEntry(const std::string& text, const LocalTime& time) override;
    void addLogEntries(const std::string& text, const LocalTime& time, std::size_t repeats) override;
    void handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override;
    ReceiverId receiverId() const { return receiver_.id(); }

    // A slice leaves the turn time to draw the list and answer the user. The event loop may run
    // two slices back to back before it serves a timer or an input event, so a slice is short:
    // a flood leaves the loop turns about as long as a drain that only counts the texts.
    static constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(1);

    // The clock that the work done between two slices of a flood is measured by: the processor
    // time of this thread. A test puts a clock of its own in its place; an empty one restores it.
    using WorkClock = std::function<std::chrono::nanoseconds()>;
    void setWorkClock(WorkClock clock);
    // The time the last slice was given to write for.
    std::chrono::nanoseconds lastSliceBudget() const { return lastBudget_; }

private:
    // How often the list is drawn while a flood lasts: about as often as a screen shows a frame.
    static constexpr std::chrono::nanoseconds kDrawEvery = std::chrono::milliseconds(16);

    // The next slice of a flood, in the turn after the last one.
    void showQueuedTexts();
    // Writes the queued worker texts for `budget`, then selects the newest; while texts are left
    // it comes back in the next turn of the event loop, so that the loop serves timers, input and
    // drawing between slices and no turn takes long.
    void writeSlice(std::chrono::nanoseconds budget);

    CNewListBox* list_;
    CtrlSFilter* filter_;
    ScopedReceiver receiver_;
    std::unique_ptr<ScopedOutputPane> registration_;
    bool slicePending_ = false;
    WorkClock workClock_;
    // The work clock's time when the last slice that left texts ended.
    std::chrono::nanoseconds sliceEnd_{0};
    std::chrono::nanoseconds lastBudget_{0};
    // When the list was last let draw during a flood.
    std::chrono::steady_clock::time_point lastDraw_;
};

} // namespace valkyn
