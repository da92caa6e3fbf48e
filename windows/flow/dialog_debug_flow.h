#pragma once
// CDialogDebugWndRWFlow: the flow window. A receive panel in flow mode shows what the flow reads
// and writes and keeps the real-time save file; the task panel below it holds the task list and
// its runner. The window hands the runner's WM_FLOW_STATE and the list's WM_LIST_BUTTON to the
// task panel. It holds nothing in the EndpointRegistry and starts no timer.
#include "engine/message_bus.h"
#include "windows/debug_window.h"

class QGroupBox;

namespace valkyn {

class CDlg_RevArea;
class CDlg_RWFlow;

class CDialogDebugWndRWFlow : public DebugWindow, public MessageReceiver {
    Q_OBJECT
public:
    CDialogDebugWndRWFlow(QWidget* parent, const DebugWindowArgs& args);
    // The task panel goes first: it stops and joins the flow, which writes into the receive panel.
    ~CDialogDebugWndRWFlow() override;

    void ApplyDisplaySettings() override;
    QSize initialClientSize() const override { return clientSize_; }
    int kind() const override { return kDebugWindowFlow; }
    void handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override;

    CDlg_RevArea* receivePanel() const { return receivePanel_; }
    CDlg_RWFlow* taskPanel() const { return taskPanel_; }
    ReceiverId receiverId() const { return receiver_.id(); }

private:
    QSize clientSize_;
    ScopedReceiver receiver_{this};
    CDlg_RevArea* receivePanel_ = nullptr;
    CDlg_RWFlow* taskPanel_ = nullptr;
    QGroupBox* dataGroup_ = nullptr;
    QGroupBox* configGroup_ = nullptr;
};

} // namespace valkyn
