/*
 * Builds the debug window of a single OUT endpoint and wires together its send panel, its send
 * record and an RWThreadOUT engine. The constructor picks the endpoint and lays out the panel and
 * the record. It creates the engine only when an OUT endpoint was found, so each later handler
 * first checks engine_. The engine's tasks read the data to send through the OutWindowPort
 * getters, which forward to the panel, and write what was sent into the record that display()
 * returns. taskStateChanged keeps sendRunning_ and fileTaskState_ current, and StartStopSend uses
 * fileTaskState_ to refuse a loop send while a file send runs.
 */
#include "windows/debug/dialog_debug_out.h"

#include "display/capture_copy.h"
#include "display/widgets/apply_display_settings.h"
#include "display/widgets/per_edit.h"
#include "display/widgets/save_question.h"
#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/endpoint_registry.h"
#include "engine/log.h"
#include "engine/rw_thread_out.h"
#include "platform/ui/file_dialogs.h"
#include "windows/dialog_key_filter.h"
#include "windows/panels/dlg_send_area.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace valkyn {

CDialogDebugOUT::CDialogDebugOUT(QWidget* parent, const DebugWindowArgs& args)
    : SingleEndpointWindow(parent, kDebugWindowOut)
{
    setObjectName(QStringLiteral("CDialogDebugOUT"));
    // The last OUT endpoint of the selection; without one the window sends nothing.
    for (int index : SelectedEndpoints) {
        const auto endpoint = DevInfoModel::instance().getEndpoint(index);
        if (!endpoint || endpoint->direction != kEndpointOut)
            continue;
        endpointIndex_ = index;
        // maxPacketSize is taken from the endpoint's maxPacket after configForEndpoint, overriding
        // whatever that call put there.
        config_ = configForEndpoint(*endpoint);
        config_.maxPacketSize = endpoint->maxPacket;
    }

    auto* sendGroup = new QGroupBox(QStringLiteral("发送数据"), this);
    panel_ = new CDlg_SendArea(this, sendGroup);
    // With no length field, the size the panel works with comes from the config_ passed to it
    // next.
    panel_->hideLengthField();
    panel_->SetConfig(config_);
    panel_->SetName(name_);
    auto* sendLayout = new QVBoxLayout(sendGroup);
    sendLayout->setContentsMargins(2, 2, 2, 2);
    sendLayout->addWidget(panel_);

    auto* recordGroup = new QGroupBox(QStringLiteral("发送记录"), this);
    record_ = new CPerEdit(args.bufferDirectory, args.captureFolderName, recordGroup);
    stopBox_ = new QCheckBox(QStringLiteral("停止显示"), recordGroup);
    autoScroll_ = new QCheckBox(QStringLiteral("自动滚屏"), recordGroup);
    hexBox_ = new QCheckBox(QStringLiteral("HEX显示"), recordGroup);
    save_ = new QPushButton(QStringLiteral("保存"), recordGroup);
    clearRecord_ = new QPushButton(QStringLiteral("清空"), recordGroup);
    auto* recordBoxes = new QVBoxLayout;
    for (QWidget* w : std::initializer_list<QWidget*>{stopBox_, autoScroll_, hexBox_})
        recordBoxes->addWidget(w);
    recordBoxes->addStretch(1);
    recordBoxes->addWidget(save_);
    recordBoxes->addWidget(clearRecord_);
    auto* recordLayout = new QHBoxLayout(recordGroup);
    recordLayout->addWidget(record_, 1);
    recordLayout->addLayout(recordBoxes);
    record_->setMinimumSize(200, 100);

    QHBoxLayout* counters = makeTotalSpeedRow(QStringLiteral("发送计数："), QStringLiteral("发送速度："));

    QVBoxLayout* layout = makeWindowLayout();
    // Without an endpoint the panel is marked unavailable and no engine is created further down,
    // so sends and counters have nothing to act on.
    if (!endpointIndex_) {
        panel_->setEndpointAvailable(false);
    }
    layout->addWidget(sendGroup, 1);
    layout->addWidget(recordGroup, 1);
    layout->addLayout(counters);

    // The record: log mode in hexadecimal, refreshed every 100 ms.
    record_->SetLogMode(true);
    record_->SetTextMode(false);
    record_->SetRefreshInterval(100);
    // setChecked does not emit clicked, so these initial states do not run the handlers below; the
    // record's hex mode was set directly through SetTextMode(false).
    hexBox_->setChecked(true);
    autoScroll_->setChecked(true);
    connect(autoScroll_, &QCheckBox::clicked, this, [this](bool on) { record_->SetAutoScroll(on); });
    // stopDisplay_ is atomic because the engine's tasks read it through stopDisplay() while this
    // handler writes it from the user-interface thread.
    connect(stopBox_, &QCheckBox::clicked, this, [this](bool on) { stopDisplay_.store(on); });
    connect(hexBox_, &QCheckBox::clicked, this, [this](bool on) { record_->SetTextMode(!on); });
    connect(clearRecord_, &QPushButton::clicked, this, [this] { record_->ClearData(); });
    connect(save_, &QPushButton::clicked, this, &CDialogDebugOUT::OnBnClickedSave);
    // Only box 0, the auto-scroll box, is handled; the box and the record are both set because
    // setChecked alone would not reach the clicked handler.
    connect(record_, &CPerEdit::setCheckRequested, this, [this](int box, bool checked) {
        if (box != 0)
            return;
        autoScroll_->setChecked(checked);
        record_->SetAutoScroll(checked);
    });
    // The disk guard ticks the box without its handler: the record drops the data itself.
    connect(record_, &CPerEdit::stopDisplayRequested, this, [this] { stopBox_->setChecked(true); });
    new DialogKeyFilter(this, DialogKeyFilter::Mode::AsTab);
    clientSize_ = layout->minimumSize();

    ApplyDisplaySettings();
    if (endpointIndex_) {
        setDriverTimeouts();
        engine_ = std::make_shared<RWThreadOUT>(engineOwner(), *this, config_, name_.toStdU16String());
        // The panel is given the engine's data mutex, so the panel and the engine's tasks guard
        // the send data with the same lock.
        panel_->setDataMutex(engine_->dataMutex());
    }
    // Without an engine the counters are started with no source; 500 is the refresh period in
    // milliseconds.
    startCounting(engine_ ? &engine_->counters() : nullptr, true, 500);
}

CDialogDebugOUT::~CDialogDebugOUT()
{
    // Counting stops first, so the periodic refresh no longer reads engine_->counters() while the
    // engine is torn down.
    stopCounting();
    // The consumer writes into the record and the tasks read the panel: every task has ended
    // before either goes.
    if (engine_) {
        engine_->stopThread();
        engine_->stopConsumer();
        engine_.reset();
    }
}

void CDialogDebugOUT::ApplyDisplaySettings()
{
    DisplaySettingsTargets targets;
    targets.display = record_;
    // Qualified to reach the free function of the same name instead of calling this member again.
    valkyn::ApplyDisplaySettings(targets);
    panel_->applyDisplaySettings();
}

// The OutWindowPort getters forward to the send panel, so a task sees whatever the panel holds at
// the moment of the call.
bool CDialogDebugOUT::hexMode() const
{
    return panel_->hexMode();
}
std::shared_ptr<const std::vector<std::uint8_t>> CDialogDebugOUT::hexBytes() const
{
    return panel_->hexBytes();
}
std::u16string CDialogDebugOUT::text() const
{
    return panel_->text();
}
int CDialogDebugOUT::textEncoding() const
{
    return panel_->textEncoding();
}
DisplaySink* CDialogDebugOUT::display()
{
    return record_;
}

void CDialogDebugOUT::StartStopSend(bool start, const EpCfgInfoEx& config)
{
    if (!engine_)
        return;
    // A nonzero fileTaskState_ means the file send is active; a loop request is then refused with
    // a log line.
    if (fileTaskState_ != 0) {
        logSendBusy();
        return;
    }
    // Both the window's own config_ and the panel's config go to requestLoop, with
    // startWriteThread as the call that starts the loop task.
    requestLoop(*engine_, start, config_, config, &RWThreadOUT::startWriteThread);
}

void CDialogDebugOUT::SendFile(bool start, const EpCfgInfoEx& config)
{
    // fileTaskState_ is not checked here; sendRunning_ is handed over so requestFileSend can see
    // whether the loop task runs.
    if (engine_)
        requestFileSend(*engine_, start, sendRunning_, config_, config);
}

void CDialogDebugOUT::taskStateChanged(std::uint64_t task, std::int64_t state)
{
    if (task == kThreadWriteLoop) {
        // Any nonzero state counts as running, and the endpoint is held through holdWhileRunning
        // for as long as that is true.
        sendRunning_ = state != 0;
        holdWhileRunning(task, endpointIndex_, sendRunning_);
        panel_->setTaskState(sendRunning_ ? PanelTask::Sending : PanelTask::Idle);
    } else if (task == kThreadFileSend) {
        // The raw state is kept because StartStopSend tests it for nonzero.
        fileTaskState_ = state;
        holdWhileRunning(task, endpointIndex_, state != 0);
        panel_->setTaskState(state != 0 ? PanelTask::SendingFile : PanelTask::Idle);
    }
}

void CDialogDebugOUT::OnBnClickedSave()
{
    // The dialog asks nothing: the save first decides on every file it would write, and asks about
    // replacing the chosen one only when it may write them all.
    const QString chosen =
        ui::fileDialogs().saveFile(this, QString(), QString(), QStringLiteral("文本文件 (*.txt)"), false);
    if (chosen.isEmpty())
        return;
    std::vector<std::string> pieces;
    // These are the record's captured pieces; with none there is nothing to copy and no file is
    // written.
    record_->GetCaptureFiles(pieces, false);
    if (pieces.empty())
        return;
    // copyCapturePieces gets the replace question as a callback and returns the outcome that
    // reportCaptureSave shows under the window's name.
    const auto askReplace = [this](const std::string& target) { return askToReplace(this, target); };
    reportCaptureSave(this, name_,
                      copyCapturePieces(pieces, chosen.toStdString(), CaptureSaveRule::OutWindow, askReplace));
}

} // namespace valkyn
