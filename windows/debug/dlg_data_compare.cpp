/*
 * Implements the loop-test dialog: it lists the device's OUT and IN endpoints, checks the user's
 * lengths, interval and file paths, and drives two RWThreadEx engines that share one
 * CompareDataPathInfo. A start click runs validate, then fillConfigurations, then resets the
 * device and sets buffering and time-outs. It then starts the receiver's compare thread before the
 * sender's file thread. The engines report back through handleMessage, which drains the log queue
 * and sets running_ from the compare thread's state. A 500 ms timer turns the engines' counters
 * into totals and speeds, and the destructor stops the receiver before the sender.
 */
#include "windows/debug/dlg_data_compare.h"

#include "display/widgets/new_list_box.h"
#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/endpoint_registry.h"
#include "engine/log.h"
#include "engine/rw_thread_ex.h"
#include "engine/text_utils.h"
#include "engine/time_utils.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/message_boxes.h"
#include "settings/setting_info.h"
#include "windows/debug/queued_prompt.h"
#include "windows/debug_window_support.h"
#include "windows/dialog_key_filter.h"
#include "windows/driver_buffering.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

namespace valkyn {
namespace {

// 4194304 = 4 × 1024 × 1024, the upper limit validate applies to both the transfer length and the
// packet length.
constexpr int kMaxLength = 4194304;
constexpr auto kStartText = u"开始测试";
constexpr auto kStopText = u"停止测试";
// Both engines are created under this one name.
constexpr std::u16string_view kEngineName = u"端点测试";

QString q(std::u16string_view text)
{
    return QString::fromStdU16String(std::u16string(text));
}

// Only digits are accepted and an empty text passes the validator, so emptiness is checked later
// in validate; maxLength bounds the number of digits, not the value.
QLineEdit* digitsEdit(int maxLength, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
    edit->setMaxLength(maxLength);
    return edit;
}

// For example, 1536 gives "1536 B"; the count is shown in bytes without scaling.
QString countText(std::uint64_t bytes)
{
    return QStringLiteral("%1 B").arg(static_cast<qlonglong>(bytes));
}

// Whether two paths name one file (also through links); false when either does not exist yet.
bool sameFile(const QString& a, const QString& b)
{
    // equivalent with an error_code does not throw. When it fails or reports two files, the
    // absolute paths are compared, so two spellings of one path that does not exist yet still
    // match.
    std::error_code ec;
    if (std::filesystem::equivalent(std::filesystem::path(a.toStdString()), std::filesystem::path(b.toStdString()), ec))
        return true;
    return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
}

} // namespace

CDlgDataCompare::CDlgDataCompare(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("端点测试"));
    buildControls();
    fillEndpointCombos();

    // The edits start from the defaults of the CompareDataPathInfo that info_ is created with.
    transferLength_->setText(QString::number(info_->transferLength));
    packetLength_->setText(QString::number(info_->packetLength));
    interval_->setText(QString::number(info_->txInterval));

    // The prompt exists before the engines because their owner holds only its raw pointer; the
    // destructor resets the engines before prompt_ goes.
    prompt_ = std::make_unique<QueuedPrompt>(this);
    // receiver_.id() routes the engines' messages to handleMessage; the language flag is read once
    // here.
    const EngineOwner owner{receiver_.id(), prompt_.get(), bIsChinese.load(), {}};
    // The configurations are still default at this point; onStartStop fills them and passes them
    // again when it starts each thread.
    sender_ = std::make_unique<RWThreadEx>(owner, nullptr, nullptr, sendConfig_, std::u16string(kEngineName));
    receiverEngine_ =
        std::make_unique<RWThreadEx>(owner, nullptr, nullptr, receiveConfig_, std::u16string(kEngineName));

    // The first timer tick measures its speed from this moment.
    lastTick_ = std::chrono::steady_clock::now();
    timer_ = new QTimer(this);
    timer_->setInterval(500);
    connect(timer_, &QTimer::timeout, this, &CDlgDataCompare::OnTimerCounts);
    timer_->start();

    // Neither key starts the test or closes the dialog; it closes by its caption's close button.
    new DialogKeyFilter(this, DialogKeyFilter::Mode::AsTab);
}

CDlgDataCompare::~CDlgDataCompare()
{
    // The timer stops first, so OnTimerCounts cannot run against engines that are being stopped.
    timer_->stop();
    // The receiving engine first: its read loop and comparison end, then the sender's file task.
    receiverEngine_->stopThread();
    sender_->stopThread();
    // The engines are destroyed here, while prompt_, whose pointer they hold, is still alive.
    receiverEngine_.reset();
    sender_.reset();
}

void CDlgDataCompare::buildControls()
{
    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(QStringLiteral("下传端点："), this), 0, 0);
    outCombo_ = new QComboBox(this);
    grid->addWidget(outCombo_, 0, 1, 1, 3);
    grid->addWidget(new QLabel(QStringLiteral("上传端点："), this), 0, 4);
    inCombo_ = new QComboBox(this);
    grid->addWidget(inCombo_, 0, 5, 1, 2);

    grid->addWidget(new QLabel(QStringLiteral("测试数据包长(B)："), this), 1, 0);
    // Seven digits allow up to 9999999, more than kMaxLength; validate rejects values above it.
    transferLength_ = digitsEdit(7, this);
    grid->addWidget(transferLength_, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("-"), this), 1, 2, Qt::AlignCenter);
    packetLength_ = digitsEdit(7, this);
    grid->addWidget(packetLength_, 1, 3);
    grid->addWidget(new QLabel(QStringLiteral("每包数据间隔(ms)："), this), 1, 4);
    // Four digits limit the interval to 9999 ms.
    interval_ = digitsEdit(4, this);
    grid->addWidget(interval_, 1, 5, 1, 2);

    bufferMode_ = new QCheckBox(QStringLiteral("启用缓冲模式"), this);
    grid->addWidget(bufferMode_, 2, 1, 1, 3);
    stopOnError_ = new QCheckBox(QStringLiteral("出错时停止"), this);
    grid->addWidget(stopOnError_, 2, 5, 1, 2);

    grid->addWidget(new QLabel(QStringLiteral("下传数据文件："), this), 3, 0);
    txEdit_ = new QLineEdit(this);
    // Both path fields are read-only, so they change only through the browse buttons and
    // onTxChanged.
    txEdit_->setReadOnly(true);
    grid->addWidget(txEdit_, 3, 1, 1, 5);
    txBrowse_ = new QPushButton(QStringLiteral("..."), this);
    txBrowse_->setMaximumWidth(40);
    grid->addWidget(txBrowse_, 3, 6);

    grid->addWidget(new QLabel(QStringLiteral("上传比对文件："), this), 4, 0);
    rxEdit_ = new QLineEdit(this);
    rxEdit_->setReadOnly(true);
    grid->addWidget(rxEdit_, 4, 1, 1, 5);
    rxBrowse_ = new QPushButton(QStringLiteral("..."), this);
    rxBrowse_->setMaximumWidth(40);
    grid->addWidget(rxBrowse_, 4, 6);

    auto* counts = new QGridLayout;
    // Each call adds a caption and an empty value label in the next column, and returns the value
    // label for OnTimerCounts to fill.
    auto addCount = [&](int row, int column, const QString& label) {
        counts->addWidget(new QLabel(label, this), row, column);
        auto* value = new QLabel(this);
        value->setMinimumWidth(120);
        counts->addWidget(value, row, column + 1);
        return value;
    };
    sentCount_ = addCount(0, 0, QStringLiteral("发送计数："));
    receivedCount_ = addCount(0, 2, QStringLiteral("接收计数："));
    sendSpeed_ = addCount(1, 0, QStringLiteral("发送速度："));
    receiveSpeed_ = addCount(1, 2, QStringLiteral("接收速度："));
    counts->setColumnStretch(1, 1);
    counts->setColumnStretch(3, 1);

    start_ = new QPushButton(q(kStartText), this);
    start_->setDefault(true);
    reset_ = new QPushButton(QStringLiteral("复位计数"), this);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(start_);
    buttons->addWidget(reset_);
    auto* countRow = new QHBoxLayout;
    countRow->addLayout(counts, 1);
    countRow->addLayout(buttons);

    auto* logBox = new QGroupBox(QStringLiteral("日志信息"), this);
    log_ = new CNewListBox(logBox);
    log_->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    auto* logLayout = new QVBoxLayout(logBox);
    logLayout->addWidget(log_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(countRow);
    layout->addWidget(logBox, 1);
    resize(620, 460);

    // textChanged also fires on setText, so every Tx choice replaces the Rx name, even one picked
    // earlier with the Rx browse button.
    connect(txEdit_, &QLineEdit::textChanged, this, &CDlgDataCompare::onTxChanged);
    connect(txBrowse_, &QPushButton::clicked, this, &CDlgDataCompare::onBrowseTx);
    connect(rxBrowse_, &QPushButton::clicked, this, &CDlgDataCompare::onBrowseRx);
    connect(start_, &QPushButton::clicked, this, &CDlgDataCompare::onStartStop);
    connect(reset_, &QPushButton::clicked, this, &CDlgDataCompare::onResetCounts);
}

void CDlgDataCompare::fillEndpointCombos()
{
    const DevInfoModel& model = DevInfoModel::instance();
    const int count = model.getEndpointCount();
    for (int i = 0; i < count; ++i) {
        const std::optional<EndpointInfo> ep = model.getEndpoint(i);
        // Endpoints of any other direction get no entry in either combo.
        if (!ep || (ep->direction != kEndpointOut && ep->direction != kEndpointIn))
            continue;
        const bool out = ep->direction == kEndpointOut;
        const QString text = QStringLiteral("EP: %1 - %2 - %3")
                                 .arg(ep->number)
                                 .arg(q(EndpointTypeNames[ep->type & 3]))
                                 .arg(out ? QStringLiteral("OUT") : QStringLiteral("IN"));
        QComboBox* combo = out ? outCombo_ : inCombo_;
        (out ? outEndpoints_ : inEndpoints_).insert(combo->count(), i);
        combo->addItem(text);
    }
    // An empty combo keeps index -1, which has no map entry, so fillConfigurations finds no
    // endpoint and refuses to start.
    outCombo_->setCurrentIndex(outCombo_->count() > 0 ? 0 : -1);
    inCombo_->setCurrentIndex(inCombo_->count() > 0 ? 0 : -1);
}

QString CDlgDataCompare::rxFileNameFor(const QString& txPath)
{
    // Only '/' counts as a separator. "/d/data.bin" has its dot after the slash and gives
    // "/d/dataRx0.bin". In "/d.dir/data" the dot (2) lies before the slash (6), so the result is
    // "/d.dir/dataRx0".
    const qsizetype slash = txPath.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = txPath.lastIndexOf(QLatin1Char('.'));
    if (dot > slash)
        return txPath.left(dot) + QStringLiteral("Rx0") + txPath.mid(dot);
    return txPath + QStringLiteral("Rx0");
}

void CDlgDataCompare::onTxChanged()
{
    const QString tx = txEdit_->text();
    // Clearing the Tx path clears the Rx path as well.
    const QString rx = tx.isEmpty() ? QString() : rxFileNameFor(tx);
    rxEdit_->setText(rx);
    // info_ is written directly; it is the object both engines are given at start.
    info_->txPath = tx.toStdU16String();
    info_->rxPath = rx.toStdU16String();
}

void CDlgDataCompare::onBrowseTx()
{
    const QString path = ui::fileDialogs().openFile(this, QStringLiteral("下传数据文件"), txEdit_->text(), QString());
    if (!path.isEmpty())
        txEdit_->setText(path);
}

void CDlgDataCompare::onBrowseRx()
{
    // A file chosen here is the one the received data go to.
    const QString path =
        ui::fileDialogs().saveFile(this, QStringLiteral("上传比对文件"), rxEdit_->text(), QString(), false);
    // When refuseUnsuitableSaveTarget rejects the path, the field and info_ keep their previous Rx
    // path.
    if (path.isEmpty() || refuseUnsuitableSaveTarget(this, path))
        return;
    rxEdit_->setText(path);
    info_->rxPath = path.toStdU16String();
}

void CDlgDataCompare::message(const QString& text)
{
    ui::messageBox(this, text);
}

void CDlgDataCompare::AppendLog(std::string_view text)
{
    // The list exists only after buildControls has run; calls made before that are dropped.
    if (log_)
        log_->writeLog(text, localNow());
}

bool CDlgDataCompare::validate()
{
    // A missing Tx file is reported in the log list, not in a message box, and the Rx path is not
    // checked here.
    if (info_->txPath.empty()) {
        AppendLog("请先选择 Tx 数据文件");
        return false;
    }
    // The stop-on-error flag is stored even when a later check fails.
    info_->stopOnError = stopOnError_->isChecked() ? 1 : 0;

    // Both lengths: "请正确设置单次收发长度" when empty, then at least 1 and at most 4 MiB.
    auto length = [this](QLineEdit* edit, const QString& tooSmall, const QString& tooLarge, int& out) {
        const QString text = edit->text();
        if (text.isEmpty()) {
            message(QStringLiteral("请正确设置单次收发长度"));
            return false;
        }
        // The validator leaves only digits, so the text parses as a number: "0000" gives 0 and the
        // too-small message, and "5000000" gives the too-large one.
        const qlonglong value = text.toLongLong();
        if (value == 0 || value > kMaxLength) {
            message(value == 0 ? tooSmall : tooLarge);
            return false;
        }
        // The value is at most 4194304 here, so it fits in an int.
        out = static_cast<int>(value);
        return true;
    };
    if (!length(transferLength_, QStringLiteral("单次收发长度至少为 1"),
                QStringLiteral("单次收发长度最大可设为 4194304 ( 4 MB )"), info_->transferLength))
        return false;
    if (!length(packetLength_, QStringLiteral("数据包长至少为 1"),
                QStringLiteral("数据包长最大可设为 4194304 ( 4 MB )"), info_->packetLength))
        return false;

    const QString interval = interval_->text();
    if (interval.isEmpty()) {
        message(QStringLiteral("请正确设置间隔时间"));
        return false;
    }
    // One interval serves both directions, and 0 passes.
    info_->rxInterval = interval.toInt();
    info_->txInterval = info_->rxInterval;
    return true;
}

bool CDlgDataCompare::fillConfigurations()
{
    const DevInfoModel& model = DevInfoModel::instance();
    const EndpointRegistry& registry = EndpointRegistry::instance();
    // A device without an OUT or an IN endpoint leaves its combo empty: there is nothing to test on.
    const auto outIndex = outEndpoints_.constFind(outCombo_->currentIndex());
    const std::optional<EndpointInfo> out =
        outIndex == outEndpoints_.cend() ? std::nullopt : model.getEndpoint(*outIndex);
    if (!out) {
        message(QStringLiteral("没有可用的下传端点，无法开始测试"));
        return false;
    }
    // An endpoint that another window holds for a running task is refused before anything is
    // started.
    if (!registry.isFree(*outIndex)) {
        message(q(model.endpointTitle(*outIndex)) +
                QStringLiteral(" 正在写入数据，\n为避免比对出错，请先关闭相关窗口！"));
        return false;
    }
    const auto inIndex = inEndpoints_.constFind(inCombo_->currentIndex());
    const std::optional<EndpointInfo> in = inIndex == inEndpoints_.cend() ? std::nullopt : model.getEndpoint(*inIndex);
    if (!in) {
        message(QStringLiteral("没有可用的上传端点，无法开始测试"));
        return false;
    }
    if (!registry.isFree(*inIndex)) {
        message(q(model.endpointTitle(*inIndex)) +
                QStringLiteral(" 正在读取数据，\n为避免比对出错，请先关闭相关窗口！"));
        return false;
    }

    // Only these four fields come from the endpoint; the rest is set from info_ below.
    auto fill = [](EpCfgInfoEx& config, const EndpointInfo& ep) {
        config.number = ep.number;
        config.transferType = ep.type;
        config.direction = ep.direction;
        config.maxPacketSize = ep.maxPacket;
    };
    fill(sendConfig_, *out);
    fill(receiveConfig_, *in);
    // Both directions move packetLength bytes per transfer, continuously, each with its own copy
    // of the interval.
    const auto packet = static_cast<std::uint32_t>(info_->packetLength);
    receiveConfig_.length = packet;
    receiveConfig_.continuous = true;
    receiveConfig_.intervalMs = static_cast<std::uint32_t>(info_->rxInterval);
    receiveConfig_.rxFilePath = info_->rxPath;
    sendConfig_.length = packet;
    sendConfig_.continuous = true;
    sendConfig_.intervalMs = static_cast<std::uint32_t>(info_->txInterval);
    sendConfig_.filePath = info_->txPath;
    return true;
}

void CDlgDataCompare::onStartStop()
{
    // Start and stop clicks both pass the checks and refill the configurations before anything
    // else happens.
    if (!validate() || !fillConfigurations())
        return;
    // running_ changes only in setRunning, which the compare thread's state messages drive, so the
    // click's direction follows the state the dialog last received.
    const bool start = !running_;
    const KX790_HANDLE handle = DevInfoModel::instance().getHandle();
    const auto packet = static_cast<std::uint32_t>(info_->packetLength);
    // Through the windows' switch, so that every buffer box of theirs shows what the test leaves.
    DriverBuffering& buffering = DriverBuffering::instance();
    if (start) {
        // The received data are appended to the Rx file: it must never be the file that is sent.
        if (sameFile(QString::fromStdU16String(info_->txPath), QString::fromStdU16String(info_->rxPath))) {
            message(QStringLiteral("上传比对文件不能与下传数据文件相同，请重新选择上传比对文件"));
            return;
        }
        // The name made from the Tx file's may lead to anything as well.
        if (refuseUnsuitableSaveTarget(this, QString::fromStdU16String(info_->rxPath)))
            return;
        // Every test starts on a freshly reset device.
        buffering.switchUpload(handle, receiveConfig_.number, false, packet);
        // Upload buffering is switched off before the reset; it is set again below to match the
        // box.
        KX790ResetDevice(handle);
    }
    const bool buffered = bufferMode_->isChecked();
    // This also runs on stop, so an unchecked box turns buffering off in both directions.
    buffering.switchUpload(handle, receiveConfig_.number, buffered, packet);
    buffering.switchDownload(handle, buffered);
    if (buffered)
        AppendLog("启用缓冲模式");
    const BaseSettingInfo& base = AppSettings.BaseSetting;
    // A failure is logged to the output pane, not to the dialog's list, and the test continues.
    if (!KX790SetTimeoutEx(handle, base.iWriteTimeout, base.iReadTimeout, base.iAuxTimeout, base.iInterUpTimeout))
        logToOutput("读写超时设置失败！");
    // Both engines hold the same shared info_, so the paths and the stop-on-error flag they read
    // come from one object.
    sender_->setCompareInfo(info_);
    receiverEngine_->setCompareInfo(info_);
    if (start) {
        // The sender starts only when the receiving compare thread has started, so no data are
        // sent without a reader.
        if (receiverEngine_->startCompareThreadRX(receiveConfig_, info_->rxPath))
            sender_->startFileThread(sendConfig_, info_->txPath);
    } else {
        // Stopping ends the sender's file thread, then turns off the comparison and stops the
        // receiver's consumer.
        sender_->stopFileThread();
        receiverEngine_->setCompareActive(false);
        receiverEngine_->stopConsumer();
    }
}

void CDlgDataCompare::setRunning(bool running)
{
    running_ = running;
    start_->setText(q(running ? kStopText : kStartText));
    // Every setting that shapes the test is frozen while it runs; the start and reset buttons stay
    // enabled.
    for (QWidget* w : std::initializer_list<QWidget*>{outCombo_, inCombo_, bufferMode_, stopOnError_, transferLength_,
                                                      packetLength_, interval_, txEdit_, txBrowse_, rxBrowse_})
        w->setEnabled(!running);
}

void CDlgDataCompare::OnTimerCounts()
{
    // unused takes the counter each engine keeps for the other direction.
    std::uint64_t sent = 0, received = 0, unused = 0;
    sender_->getCounts(sent, unused);
    receiverEngine_->getCounts(unused, received);
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - lastTick_).count();
    // A zero elapsed time would divide by zero, so the tick is skipped and lastTick_ stays as it
    // is.
    if (elapsed == 0)
        return;
    const double seconds = static_cast<double>(elapsed) / 1e6;
    receivedCount_->setText(countText(received));
    receiveSpeed_->setText(QString::fromStdU16String(
        formatSpeed(static_cast<double>(received - std::min(received, lastReceived_)) / seconds)));
    sentCount_->setText(countText(sent));
    sendSpeed_->setText(
        QString::fromStdU16String(formatSpeed(static_cast<double>(sent - std::min(sent, lastSent_)) / seconds)));
    lastTick_ = now;
    lastSent_ = sent;
    lastReceived_ = received;
}

void CDlgDataCompare::onResetCounts()
{
    // The baselines are zeroed with the counters, so the next speed counts from 0.
    sender_->counters().reset();
    receiverEngine_->counters().reset();
    lastSent_ = 0;
    lastReceived_ = 0;
}

void CDlgDataCompare::handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam)
{
    if (message == WM_LOG_QUEUE) {
        // Log lines queued by the engines are written into the dialog's own list on this thread.
        LogQueue::drain([this](const std::string& text) { AppendLog(text); });
        return;
    }
    if (message != WM_THREAD_STATE)
        return;
    // Counts are refreshed at each state change, so the totals are current when a task ends.
    OnTimerCounts();
    // Only the compare thread drives running_; 1 means running, and any other value means idle.
    if (wparam == kThreadCompare)
        setRunning(lparam == 1);
}

} // namespace valkyn
