/*
 * Builds the flow debug window. A receive panel in flow mode goes above the task panel, each in
 * its own group box. The task panel gets this window's receiver id and the receive panel as the
 * place its flow writes to. Incoming messages are routed to the task panel, and the destructor
 * deletes the task panel before the receive panel.
 */
#include "windows/flow/dialog_debug_flow.h"

#include "windows/capture_folder_name.h"
#include "windows/debug_window_support.h"
#include "windows/dialog_key_filter.h"
#include "windows/flow/dlg_rw_flow.h"
#include "windows/panels/dlg_rev_area.h"

#include <QGroupBox>
#include <QVBoxLayout>

#include <utility>

namespace valkyn {

CDialogDebugWndRWFlow::CDialogDebugWndRWFlow(QWidget* parent, const DebugWindowArgs& args) : DebugWindow(parent)
{
    setObjectName(QStringLiteral("CDialogDebugWndRWFlow"));
    // Before the task panel's own rule, so that the panel is asked first.
    new DialogKeyFilter(this, DialogKeyFilter::Mode::AsTab);

    dataGroup_ = new QGroupBox(QStringLiteral("数据区"), this);
    configGroup_ = new QGroupBox(QStringLiteral("配置区"), this);
    // The capture folder is named from the view's title, which nothing sets: the time part alone.
    receivePanel_ = new CDlg_RevArea(nullptr, args.bufferDirectory, CaptureFolderName(QString()), dataGroup_);
    receivePanel_->SetFlowMode();
    // The receiver id lets the flow's state reports and the list's button messages come back to
    // this window through handleMessage.
    taskPanel_ = new CDlg_RWFlow(configGroup_, receiver_.id(), receivePanel_);
    for (auto [group, panel] :
         {std::pair<QGroupBox*, QWidget*>{dataGroup_, receivePanel_}, {configGroup_, taskPanel_}}) {
        auto* layout = new QVBoxLayout(group);
        layout->setContentsMargins(2, 2, 2, 2);
        layout->addWidget(panel);
    }

    auto* layout = new QVBoxLayout(this);
    // The stretch factors split any extra height between the two groups in the ratio 149 to 123.
    layout->addWidget(dataGroup_, 149);
    layout->addWidget(configGroup_, 123);
    // The window's initial client size is the layout's minimum once all widgets are in place.
    clientSize_ = layout->minimumSize();

    ApplyDisplaySettings();
    setDriverTimeouts();
}

CDialogDebugWndRWFlow::~CDialogDebugWndRWFlow()
{
    delete taskPanel_;
    // Nulled so that a message arriving during teardown stops at the check in handleMessage.
    taskPanel_ = nullptr;
    delete receivePanel_;
    receivePanel_ = nullptr;
}

void CDialogDebugWndRWFlow::ApplyDisplaySettings()
{
    receivePanel_->applyDisplaySettings();
}

void CDialogDebugWndRWFlow::handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam)
{
    if (!taskPanel_)
        return;
    // Only WM_LIST_BUTTON with wparam 1 runs a row, and lparam carries the row, which RunTaskRow
    // checks against the entries.
    if (message == WM_FLOW_STATE)
        taskPanel_->OnFlowState(lparam);
    else if (message == WM_LIST_BUTTON && wparam == 1)
        taskPanel_->RunTaskRow(static_cast<int>(lparam));
}

} // namespace valkyn
