/*
 * Builds a debug window that pairs one OUT and one IN endpoint from the selection, with a receive
 * panel, a send panel and a status row of four counters. Every selected index is held in the
 * EndpointRegistry while the window is built. Two RWThreadEx engines share both panels: one runs
 * from the OUT configuration and one from the IN configuration. The flags receiveRunning_,
 * sendRunning_ and fileRunning_ follow WM_THREAD_STATE reports and keep a loop send and a file
 * send from overlapping. held_ mirrors every add made to the registry, and the destructor removes
 * whatever is left.
 */
#include "windows/dialog_debug_mul.h"

#include "display/widgets/apply_display_settings.h"
#include "display/widgets/per_edit.h"
#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/endpoint_registry.h"
#include "engine/log.h"
#include "engine/rw_thread_ex.h"
#include "windows/capture_folder_name.h"
#include "windows/dialog_key_filter.h"
#include "windows/dlg_rev_area.h"
#include "windows/dlg_send_area.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace valkyn {

namespace {

// Logged when a send is requested while a file send runs, or a file send while a loop send runs.
const char16_t* const kSendBusy = u"当前已有发送任务正在执行，请在当前任务结束后重试.\n";
const char16_t* const kFileBusy = u"发送文件任务正在运行，请在当前任务结束后重试.\n";

// Reparents the panel into a new group with 2-pixel margins and returns the group.
QGroupBox* panelGroup(const QString& title, QWidget* panel, QWidget* parent)
{
    auto* group = new QGroupBox(title, parent);
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(2, 2, 2, 2);
    panel->setParent(group);
    layout->addWidget(panel);
    return group;
}

} // namespace

CDialogDebugWndMUL::CDialogDebugWndMUL(QWidget* parent, const DebugWindowArgs& args) : DebugWindow(parent)
{
    setObjectName(QStringLiteral("CDialogDebugWndMUL"));
    new DialogKeyFilter(this, DialogKeyFilter::Mode::AsTab, DialogKeyFilter::Scope::ChildrenOnly);
    // Every selected index is held, even one the model does not know. A later index of the same
    // direction overwrites an earlier one, so the last OUT and the last IN are the ones used.
    for (const int index : SelectedEndpoints) {
        hold(index);
        const auto endpoint = DevInfoModel::instance().getEndpoint(index);
        if (!endpoint)
            continue;
        if (endpoint->direction == kEndpointOut) {
            outMaxPacket_ = endpoint->maxPacket;
            outIndex_ = index;
            outConfig_ = configForEndpoint(*endpoint);
            // The packet size is set from the endpoint itself, whatever configForEndpoint filled
            // in.
            outConfig_.maxPacketSize = endpoint->maxPacket;
        } else if (endpoint->direction == kEndpointIn) {
            inMaxPacket_ = endpoint->maxPacket;
            inIndex_ = index;
            inConfig_ = configForEndpoint(*endpoint);
            inConfig_.maxPacketSize = endpoint->maxPacket;
        }
    }

    name_ = QString::fromStdU16String(EndpointRegistry::selectionTitle(SelectedEndpoints));
    receivePanel_ = new CDlg_RevArea(this, args.bufferDirectory, CaptureFolderName(name_));
    receivePanel_->SetName(name_);
    receivePanel_->SetConfig(inConfig_);
    sendPanel_ = new CDlg_SendArea(this);
    sendPanel_->SetName(name_);
    sendPanel_->SetConfig(outConfig_);
    receiveGroup_ = panelGroup(QStringLiteral("数据区"), receivePanel_, this);
    sendGroup_ = panelGroup(QStringLiteral("发送区"), sendPanel_, this);

    const auto counter = [this](const QString& initial) {
        auto* label = new QLabel(initial, this);
        label->setTextFormat(Qt::PlainText);
        // The label is wide enough for a twelve-digit count, so a growing count keeps the row from
        // reflowing.
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("000000000000 B")));
        return label;
    };
    sent_ = counter(QStringLiteral("123456789B"));
    received_ = counter(QStringLiteral("0B"));
    sendSpeed_ = counter(QStringLiteral("0B/s"));
    receiveSpeed_ = counter(QStringLiteral("0B/s"));
    clearCount_ = new QPushButton(QStringLiteral("清空计数"), this);
    auto* status = new QHBoxLayout;
    status->addWidget(new QLabel(QStringLiteral("发送计数："), this));
    status->addWidget(sent_);
    status->addWidget(new QLabel(QStringLiteral("接收计数："), this));
    status->addWidget(received_);
    status->addWidget(new QLabel(QStringLiteral("发送速度："), this));
    status->addWidget(sendSpeed_);
    status->addWidget(new QLabel(QStringLiteral("接收速度："), this));
    status->addWidget(receiveSpeed_);
    status->addStretch(1);
    status->addWidget(clearCount_);

    // Both groups take the window's whole width and share its height as the template does.
    auto* layout = new QVBoxLayout(this);
    // The stretch factors split any spare height 128:136; for example, 264 spare pixels give 128
    // to the receive group and 136 to the send group.
    layout->addWidget(receiveGroup_, 128);
    layout->addWidget(sendGroup_, 136);
    layout->addLayout(status);
    connect(clearCount_, &QPushButton::clicked, this, &CDialogDebugWndMUL::OnBnClickedClearCount);
    clientSize_ = layout->minimumSize();

    ApplyDisplaySettings();
    // Unlike the IN window, this is unconditional: it runs even when no endpoint of either
    // direction was found, leaving that configuration at its default.
    setDriverTimeouts();
    EngineOwner owner;
    owner.window = receiver_.id();
    owner.prompt = &prompt_;
    owner.chinese = bIsChinese.load();
    // Both engines get the same owner, so both engines' reports arrive at this window's
    // handleMessage.
    out_ = std::make_shared<RWThreadEx>(owner, receivePanel_, sendPanel_, outConfig_, name_.toStdU16String());
    in_ = std::make_shared<RWThreadEx>(owner, receivePanel_, sendPanel_, inConfig_, name_.toStdU16String());
    // The write task reads the send panel under its engine's lock.
    sendPanel_->setDataMutex(out_->dataMutex());
    connect(&timer_, &QTimer::timeout, this, &CDialogDebugWndMUL::OnTimer);
    // The counters refresh twice a second.
    timer_.start(500);
}

CDialogDebugWndMUL::~CDialogDebugWndMUL()
{
    in_->stopThread();
    out_->stopThread();
    timer_.stop();
    // The IN engine's consumer is left to its stop, which ends it only after the read loop: a read
    // still under way is then shown and saved instead of dropped.
    out_->stopConsumer();
    if (receiveRunning_)
        in_->stopThread();
    if (sendRunning_)
        out_->stopThread();
    // The engines' tasks write into the panels: all of them have ended before the panels go.
    in_.reset();
    out_.reset();
    // The indices of a window that is gone are free again, whatever reports never arrived.
    for (const int index : held_)
        EndpointRegistry::instance().remove(index);
    // Clearing the list leaves nothing for a later release to remove.
    held_.clear();
}

// Each call adds to the registry once and appends once, so an index can appear several times in
// held_. For example, the construction hold plus a write-loop start gives two entries for the OUT
// index.
void CDialogDebugWndMUL::hold(int index)
{
    EndpointRegistry::instance().add(index);
    held_.push_back(index);
}

void CDialogDebugWndMUL::release(int index)
{
    // Removes one occurrence only; an index that is not held changes nothing, so an end report
    // without a start leaves the registry alone.
    const auto it = std::find(held_.begin(), held_.end(), index);
    if (it == held_.end())
        return;
    held_.erase(it);
    EndpointRegistry::instance().remove(index);
}

void CDialogDebugWndMUL::ApplyDisplaySettings()
{
    DisplaySettingsTargets targets;
    targets.display = receivePanel_->perEdit();
    targets.hexEditor = sendPanel_->hexEdit();
    targets.textEditor = sendPanel_->textEdit();
    valkyn::ApplyDisplaySettings(targets);
    // Edit colours are applied after the shared settings so that the colours are set last.
    sendPanel_->applyEditColours();
}

void CDialogDebugWndMUL::StartStopReceive(bool start, const EpCfgInfoEx& config)
{
    if (!start) {
        in_->stopThread();
        return;
    }
    // The previous value is restored, not false, so a refused restart does not clear the flag of a
    // receive that is already running.
    const bool before = receiveRunning_;
    receiveRunning_ = true;
    inConfig_ = config;
    // A refused start sends no reports: the flag must not stay set.
    if (!in_->startThread(inConfig_))
        receiveRunning_ = before;
}

void CDialogDebugWndMUL::StartStopSend(bool start, const EpCfgInfoEx& config)
{
    // While a file send runs, even a stop request for the loop send is refused and logged.
    if (fileRunning_) {
        logToOutput(kSendBusy);
        return;
    }
    if (!start) {
        out_->stopThread();
        return;
    }
    const bool before = sendRunning_;
    sendRunning_ = true;
    outConfig_ = config;
    if (!out_->startThread(outConfig_))
        sendRunning_ = before;
}

void CDialogDebugWndMUL::SendFile(bool start, const EpCfgInfoEx& config)
{
    // A stop request reaches the OUT engine whatever task it runs.
    if (!start) {
        out_->stopThread();
        return;
    }
    // Checked before the file flag, so with both flags set the loop-send message is the one
    // logged.
    if (sendRunning_) {
        logToOutput(kSendBusy);
        return;
    }
    if (fileRunning_) {
        logToOutput(kFileBusy);
        return;
    }
    outConfig_ = config;
    // An empty path starts nothing and logs nothing.
    if (outConfig_.filePath.empty())
        return;
    // fileRunning_ is not set here; it waits for the kThreadFileSend start report.
    out_->startFileThread(outConfig_, outConfig_.filePath);
}

void CDialogDebugWndMUL::handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam)
{
    if (message == WM_THREAD_STATE)
        OnThreadState(wparam, lparam);
}

void CDialogDebugWndMUL::OnTimer()
{
    std::uint64_t sent = 0, received = 0, unused = 0;
    // unused takes the counts that are not shown: what the IN engine sent and what the OUT engine
    // received.
    in_->getCounts(unused, received);
    out_->getCounts(sent, unused);
    // One timestamp serves both meters, so the two speeds cover the same interval.
    const auto now = SpeedMeter::now();
    if (const auto texts = receiveMeter_.sample(received, now)) {
        received_->setText(texts->total);
        receiveSpeed_->setText(texts->speed);
    }
    if (const auto texts = sendMeter_.sample(sent, now)) {
        sent_->setText(texts->total);
        sendSpeed_->setText(texts->speed);
    }
}

void CDialogDebugWndMUL::OnThreadState(std::uint64_t task, std::int64_t state)
{
    OnTimer();
    // Any nonzero state counts as a start report, zero as an end report.
    const bool started = state != 0;
    switch (task) {
    case kThreadWriteLoop:
        sendRunning_ = started;
        if (outIndex_)
            started ? hold(*outIndex_) : release(*outIndex_);
        sendPanel_->setSendRunning(started);
        // The length field is locked for as long as a write task runs.
        sendPanel_->lengthEdit()->setEnabled(!started);
        break;
    case kThreadReadLoop:
        receiveRunning_ = started;
        if (inIndex_)
            started ? hold(*inIndex_) : release(*inIndex_);
        receivePanel_->setReceiving(started);
        break;
    case kThreadFileSend:
        fileRunning_ = started;
        if (outIndex_)
            started ? hold(*outIndex_) : release(*outIndex_);
        sendPanel_->setFileRunning(started);
        sendPanel_->lengthEdit()->setEnabled(!started);
        break;
    // Other tasks only refresh the counters.
    default:
        break;
    }
}

void CDialogDebugWndMUL::OnBnClickedClearCount()
{
    // Both engines and both meters are reset, so each send and receive pair starts over together.
    in_->counters().reset();
    out_->counters().reset();
    receiveMeter_.resetCount();
    sendMeter_.resetCount();
}

} // namespace valkyn
