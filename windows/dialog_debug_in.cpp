/*
 * Builds the debug window of one IN endpoint: it takes the first selected index, and that
 * endpoint's configuration if the device model knows it, and places a receive panel above a
 * counter row. Only with an endpoint does it set the driver time-outs and create an RWThreadEx
 * whose reports come back through handleMessage. A one-second timer pulls the engine's counts into
 * a SpeedMeter. The read loop's start and end reports add and remove the endpoint in the
 * EndpointRegistry, and the destructor stops the engine before giving back any hold that is still
 * open.
 */
#include "windows/dialog_debug_in.h"

#include "display/widgets/apply_display_settings.h"
#include "display/widgets/per_edit.h"
#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/endpoint_registry.h"
#include "engine/rw_thread_ex.h"
#include "settings/setting_info.h"
#include "windows/capture_folder_name.h"
#include "windows/debug_window_support.h"
#include "windows/dialog_key_filter.h"
#include "windows/dlg_rev_area.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace valkyn {

CDialogDebugIN::CDialogDebugIN(QWidget* parent, const DebugWindowArgs& args) : DebugWindow(parent)
{
    setObjectName(QStringLiteral("CDialogDebugIN"));
    // The title comes from the whole selection, even when its first index resolves to no endpoint.
    name_ = QString::fromStdU16String(EndpointRegistry::selectionTitle(SelectedEndpoints));
    if (!SelectedEndpoints.empty()) {
        // Only the first index is used; if the model has no endpoint there, endpointIndex_ stays
        // empty and the window runs as one made without an endpoint.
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

    const CounterRow counters = makeCounterRow(this, QStringLiteral("接收计数："), QStringLiteral("接收速度："));
    total_ = counters.total;
    speed_ = counters.speed;
    clearCount_ = counters.clear;

    auto* layout = new QVBoxLayout(this);
    if (!endpointIndex_) {
        // Made without an endpoint (a new document from the file commands): nothing can be read.
        layout->addWidget(makeNoEndpointLabel(this));
        // Disabling these keeps the panel from asking for a receive; StartStopReceive also returns
        // early when there is no engine.
        panel_->startButton()->setEnabled(false);
        panel_->bufferBox()->setEnabled(false);
    }
    layout->addWidget(group_, 1);
    layout->addLayout(counters.layout);
    connect(clearCount_, &QPushButton::clicked, this, &CDialogDebugIN::OnBnClickedClearCount);
    new DialogKeyFilter(this, DialogKeyFilter::Mode::AsTab, DialogKeyFilter::Scope::ChildrenOnly);
    // Taken after every widget is in the layout, so initialClientSize reports the full minimum.
    clientSize_ = layout->minimumSize();

    ApplyDisplaySettings();
    if (endpointIndex_) {
        setDriverTimeouts();
        EngineOwner owner;
        // The engine addresses its WM_THREAD_STATE reports to this receiver id, which routes them
        // to handleMessage.
        owner.window = receiver_.id();
        owner.prompt = &prompt_;
        owner.chinese = bIsChinese.load();
        // No send panel is given: this window only reads.
        engine_ = std::make_shared<RWThreadEx>(owner, panel_, nullptr, config_, name_.toStdU16String());
    }
    connect(&timer_, &QTimer::timeout, this, &CDialogDebugIN::OnTimer);
    timer_.start(1000);
}

CDialogDebugIN::~CDialogDebugIN()
{
    // Stopping the timer first keeps OnTimer from calling into the engine while the engine is
    // stopped and released.
    timer_.stop();
    // The consumer writes into the panel's display: every task has ended before the panel goes.
    if (engine_) {
        engine_->stopThread();
        engine_.reset();
    }
    // An end report that can no longer arrive still gives the endpoint back.
    if (holdsEndpoint_ && endpointIndex_)
        EndpointRegistry::instance().remove(*endpointIndex_);
}

void CDialogDebugIN::ApplyDisplaySettings()
{
    DisplaySettingsTargets targets;
    targets.display = panel_->perEdit();
    // Only the receive display takes the settings; this window has no send editors.
    valkyn::ApplyDisplaySettings(targets);
}

void CDialogDebugIN::StartStopReceive(bool start, const EpCfgInfoEx& config)
{
    if (!engine_)
        return;
    if (start) {
        // The configuration is kept before the start, so config_ follows the panel's latest
        // request.
        config_ = config;
        engine_->startThread(config_);
    } else {
        engine_->stopThread();
    }
}

void CDialogDebugIN::handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam)
{
    if (message == WM_THREAD_STATE)
        OnThreadState(wparam, lparam);
}

void CDialogDebugIN::OnTimer()
{
    // Both counts are fetched, but only the received total is shown; without an engine the last
    // values stay.
    if (engine_)
        engine_->getCounts(sent_, received_);
    // When sample yields no texts, the labels keep their previous text.
    if (const auto texts = meter_.sample(received_, SpeedMeter::now())) {
        total_->setText(texts->total);
        speed_->setText(texts->speed);
    }
}

void CDialogDebugIN::OnThreadState(std::uint64_t wparam, std::int64_t lparam)
{
    // The counters are refreshed on every report, so the labels are current at each start and end.
    OnTimer();
    // Reports of other tasks, or any report in a window without an endpoint, only refresh the
    // counters.
    if (wparam != kThreadReadLoop || !endpointIndex_)
        return;
    if (lparam != 0) {
        // The flag makes repeated reports balance: start, start, end gives one add and one remove.
        if (!holdsEndpoint_)
            EndpointRegistry::instance().add(*endpointIndex_);
        holdsEndpoint_ = true;
        panel_->setReceiving(true);
    } else {
        if (holdsEndpoint_)
            EndpointRegistry::instance().remove(*endpointIndex_);
        holdsEndpoint_ = false;
        panel_->setReceiving(false);
    }
}

void CDialogDebugIN::OnBnClickedClearCount()
{
    if (engine_)
        engine_->counters().reset();
    // Without an engine only the meter is reset.
    meter_.resetCount();
}

} // namespace valkyn
