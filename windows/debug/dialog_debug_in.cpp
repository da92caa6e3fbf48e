/*
 * Receives from a single IN endpoint into a receive panel. The constructor takes the first
 * selected endpoint index and, only if the model knows it, builds a RWThreadEx that reads into the
 * panel. Start and stop requests go to that engine, and its read-task reports update the panel
 * state and endpoint hold. Without an endpoint there is no engine, so receive requests do nothing
 * and the counters run with no source.
 */
#include "windows/debug/dialog_debug_in.h"

#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/endpoint_registry.h"
#include "engine/rw_thread_ex.h"
#include "settings/setting_info.h"
#include "windows/capture_folder_name.h"
#include "windows/debug_window_support.h"
#include "windows/dialog_key_filter.h"
#include "windows/panels/dlg_rev_area.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace valkyn {

CDialogDebugIN::CDialogDebugIN(QWidget* parent, const DebugWindowArgs& args)
    : SingleEndpointWindow(parent, kDebugWindowIn)
{
    setObjectName(QStringLiteral("CDialogDebugIN"));
    // Only the first entry of SelectedEndpoints in iteration order is used; when the model has no
    // endpoint for it, endpointIndex_ stays empty.
    if (!SelectedEndpoints.empty()) {
        const int index = *SelectedEndpoints.begin();
        if (const auto endpoint = DevInfoModel::instance().getEndpoint(index)) {
            endpointIndex_ = index;
            config_ = configForEndpoint(*endpoint);
        }
    }

    group_ = new QGroupBox(QStringLiteral("接收数据"), this);
    panel_ = new CDlg_RevArea(this, args.bufferDirectory, CaptureFolderName(name_), group_);
    panel_->SetName(name_);
    panel_->SetConfig(config_);
    auto* groupLayout = new QVBoxLayout(group_);
    groupLayout->setContentsMargins(2, 2, 2, 2);
    groupLayout->addWidget(panel_);

    QHBoxLayout* counters = makeTotalSpeedRow(QStringLiteral("接收计数："), QStringLiteral("接收速度："));

    QVBoxLayout* layout = makeWindowLayout();
    if (!endpointIndex_) {
        // Nothing can be read.
        panel_->setEndpointAvailable(false);
    }
    layout->addWidget(group_, 1);
    layout->addLayout(counters);
    new DialogKeyFilter(this, DialogKeyFilter::Mode::AsTab);
    clientSize_ = layout->minimumSize();

    ApplyDisplaySettings();
    if (endpointIndex_) {
        setDriverTimeouts();
        engine_ = std::make_shared<RWThreadEx>(engineOwner(), panel_, nullptr, config_, name_.toStdU16String());
    }
    // With no engine, counting starts with null counters; 1000 is the refresh period used for the
    // once-a-second update.
    startCounting(engine_ ? &engine_->counters() : nullptr, false, 1000);
}

CDialogDebugIN::~CDialogDebugIN()
{
    stopCounting();
    // The consumer writes into the panel's display: every task has ended before the panel goes.
    if (engine_) {
        // The engine is stopped here, in the destructor body, before Qt deletes the child panel
        // that its tasks write into.
        engine_->stopThread();
        engine_.reset();
    }
}

void CDialogDebugIN::ApplyDisplaySettings()
{
    panel_->applyDisplaySettings();
}

void CDialogDebugIN::StartStopReceive(bool start, const EpCfgInfoEx& config)
{
    // Without an engine a start or stop request is ignored.
    if (engine_)
        requestLoop(*engine_, start, config_, config, &RWThreadEx::startThread);
}

void CDialogDebugIN::taskStateChanged(std::uint64_t task, std::int64_t state)
{
    // Only read-loop reports are handled, and only when the window has an endpoint.
    if (task != kThreadReadLoop || !endpointIndex_)
        return;
    // Any non-zero state counts as started: the endpoint is held on a start report and given back
    // on an end report.
    holdWhileRunning(task, endpointIndex_, state != 0);
    panel_->setTaskState(state != 0 ? PanelTask::Reading : PanelTask::Idle);
}

} // namespace valkyn
