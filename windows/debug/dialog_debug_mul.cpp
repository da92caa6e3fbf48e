/*
 * Drives one OUT endpoint from a send panel and one IN endpoint into a receive panel, each through
 * its own RWThreadEx. Start and stop requests pass through startLoop or requestFileSend. Task
 * reports come back through taskStateChanged, which sets receiveRunning_, sendRunning_ and
 * fileRunning_, updates the panels and holds or gives back endpoint uses. Those flags then decide
 * which send requests are refused and what the destructor still has to stop.
 */
#include "windows/debug/dialog_debug_mul.h"

#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/endpoint_registry.h"
#include "engine/log.h"
#include "engine/rw_thread_ex.h"
#include "windows/capture_folder_name.h"
#include "windows/dialog_key_filter.h"
#include "windows/panels/dlg_rev_area.h"
#include "windows/panels/dlg_send_area.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace valkyn {

namespace {

const char16_t* const kFileBusy = u"发送文件任务正在运行，请在当前任务结束后重试.\n";

QGroupBox* panelGroup(const QString& title, QWidget* panel, QWidget* parent)
{
    auto* group = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(2, 2, 2, 2);
    // The panel is reparented into the group, so the group owns it and deletes it with itself.
    panel->setParent(group);
    layout->addWidget(panel);
    return group;
}

// Starts a loop with its running flag set at once. A refused start sends no reports: the flag
// must not stay set.
void startLoop(RWThreadEx& engine, bool& running, EpCfgInfoEx& stored, const EpCfgInfoEx& config)
{
    const bool before = running;
    running = true;
    // The config is stored before the start, so the window's copy holds what the running loop
    // uses.
    stored = config;
    if (!engine.startThread(stored))
        running = before;
}

} // namespace

CDialogDebugWndMUL::CDialogDebugWndMUL(QWidget* parent, const DebugWindowArgs& args)
    : EndpointDebugWindow(parent, kDebugWindowMulti)
{
    setObjectName(QStringLiteral("CDialogDebugWndMUL"));
    new DialogKeyFilter(this, DialogKeyFilter::Mode::AsTab);
    // Every selected index is held at once, even one the model cannot resolve; with several of one
    // direction, the last one wins.
    for (const int index : SelectedEndpoints) {
        useEndpoint(index, true);
        const auto endpoint = DevInfoModel::instance().getEndpoint(index);
        if (!endpoint)
            continue;
        if (endpoint->direction == kEndpointOut) {
            outMaxPacket_ = endpoint->maxPacket;
            outIndex_ = index;
            outConfig_ = configForEndpoint(*endpoint);
            // The packet size is taken from the endpoint itself, overriding what configForEndpoint
            // set.
            outConfig_.maxPacketSize = endpoint->maxPacket;
        } else if (endpoint->direction == kEndpointIn) {
            inMaxPacket_ = endpoint->maxPacket;
            inIndex_ = index;
            inConfig_ = configForEndpoint(*endpoint);
            inConfig_.maxPacketSize = endpoint->maxPacket;
        }
    }

    receivePanel_ = new CDlg_RevArea(this, args.bufferDirectory, CaptureFolderName(name_));
    receivePanel_->SetName(name_);
    receivePanel_->SetConfig(inConfig_);
    sendPanel_ = new CDlg_SendArea(this);
    sendPanel_->SetName(name_);
    sendPanel_->SetConfig(outConfig_);
    receiveGroup_ = panelGroup(QStringLiteral("数据区"), receivePanel_, this);
    sendGroup_ = panelGroup(QStringLiteral("发送区"), sendPanel_, this);

    const CounterRow status = makeCounterRow({{QStringLiteral("发送计数："), QStringLiteral("123456789B")},
                                              {QStringLiteral("接收计数："), QStringLiteral("0B")},
                                              {QStringLiteral("发送速度："), QStringLiteral("0B/s")},
                                              {QStringLiteral("接收速度："), QStringLiteral("0B/s")}},
                                             QStringLiteral("000000000000 B"), 0);
    sent_ = status.values[0];
    received_ = status.values[1];
    sendSpeed_ = status.values[2];
    receiveSpeed_ = status.values[3];

    // Both groups take the window's whole width and share its height as the template does.
    auto* layout = new QVBoxLayout(this);
    // Stretch factors 128 and 136 split extra height between the two groups in that ratio.
    layout->addWidget(receiveGroup_, 128);
    layout->addWidget(sendGroup_, 136);
    layout->addLayout(status.layout);
    clientSize_ = layout->minimumSize();

    ApplyDisplaySettings();
    setDriverTimeouts();
    const EngineOwner owner = engineOwner();
    // Both engines share the same owner and both panels; each differs only in the config it is
    // given.
    out_ = std::make_shared<RWThreadEx>(owner, receivePanel_, sendPanel_, outConfig_, name_.toStdU16String());
    in_ = std::make_shared<RWThreadEx>(owner, receivePanel_, sendPanel_, inConfig_, name_.toStdU16String());
    // The write task reads the send panel under its engine's lock.
    sendPanel_->setDataMutex(out_->dataMutex());
    // The IN engine's counters feed the receive labels and the OUT engine's the send labels; the
    // bool marks the send side.
    countBytes(&in_->counters(), false, received_, receiveSpeed_);
    countBytes(&out_->counters(), true, sent_, sendSpeed_);
    startCounting(500);
}

CDialogDebugWndMUL::~CDialogDebugWndMUL()
{
    in_->stopThread();
    out_->stopThread();
    stopCounting();
    // The IN engine's consumer is left to its stop, which ends it only after the read loop: a read
    // still under way is then shown and saved instead of dropped.
    out_->stopConsumer();
    // The flags are cleared only by end reports in taskStateChanged, so a loop whose end has not
    // been reported yet is stopped again here.
    if (receiveRunning_)
        in_->stopThread();
    if (sendRunning_)
        out_->stopThread();
    // The engines' tasks write into the panels: all of them have ended before the panels go.
    in_.reset();
    out_.reset();
}

void CDialogDebugWndMUL::ApplyDisplaySettings()
{
    receivePanel_->applyDisplaySettings();
    sendPanel_->applyDisplaySettings();
}

void CDialogDebugWndMUL::StartStopReceive(bool start, const EpCfgInfoEx& config)
{
    if (!start) {
        in_->stopThread();
        return;
    }
    startLoop(*in_, receiveRunning_, inConfig_, config);
}

void CDialogDebugWndMUL::StartStopSend(bool start, const EpCfgInfoEx& config)
{
    // While a file send runs, every loop request, including a stop, is refused with a busy log
    // line.
    if (fileRunning_) {
        logSendBusy();
        return;
    }
    if (!start) {
        out_->stopThread();
        return;
    }
    startLoop(*out_, sendRunning_, outConfig_, config);
}

void CDialogDebugWndMUL::SendFile(bool start, const EpCfgInfoEx& config)
{
    // A file start is refused when a file send runs and no loop send does; the other cases go to
    // requestFileSend.
    if (start && fileRunning_ && !sendRunning_) {
        logToOutput(kFileBusy);
        return;
    }
    requestFileSend(*out_, start, sendRunning_, outConfig_, config);
}

void CDialogDebugWndMUL::taskStateChanged(std::uint64_t task, std::int64_t state)
{
    const bool started = state != 0;
    switch (task) {
    case kThreadWriteLoop:
    case kThreadFileSend:
        // Either send task holds the OUT index while it runs (the panel locks its packet length).
        if (task == kThreadWriteLoop) {
            sendRunning_ = started;
            sendPanel_->setTaskState(started ? PanelTask::Sending : PanelTask::Idle);
        } else {
            fileRunning_ = started;
            sendPanel_->setTaskState(started ? PanelTask::SendingFile : PanelTask::Idle);
        }
        // Each start report holds the OUT index once more and each end report gives it back, for
        // either send task.
        useEndpoint(outIndex_, started);
        break;
    case kThreadReadLoop:
        receiveRunning_ = started;
        useEndpoint(inIndex_, started);
        receivePanel_->setTaskState(started ? PanelTask::Reading : PanelTask::Idle);
        break;
    // Reports of any other task are ignored.
    default: break;
    }
}

} // namespace valkyn
