#pragma once
// The output pane: the dockable pane at the bottom of the main frame that holds the program's log
// list. It receives every entry of logToOutput and drains the worker log queue when a worker posts
// WM_LOG_QUEUE, a slice at a time while a flood lasts.
#include "engine/log.h"
#include "engine/message_bus.h"

#include <QDockWidget>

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

private:
    // Writes the queued worker texts for one slice of time, then selects the newest; while texts
    // are left it comes back in the next turn of the event loop, so that the list is drawn between
    // slices and no turn takes long.
    void showQueuedTexts();

    CNewListBox* list_;
    CtrlSFilter* filter_;
    ScopedReceiver receiver_;
    std::unique_ptr<ScopedOutputPane> registration_;
    bool slicePending_ = false;
};

} // namespace valkyn
