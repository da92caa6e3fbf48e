/*
 * Builds the send panel: the send settings above, a text editor and a hex editor stacked in one
 * place, and a file row below, with each control wired to a handler that updates the panel's copy
 * of the endpoint configuration or of the data to send. The data is also kept outside the widgets:
 * text_ and bytes_ are refreshed under *lock_ at each edit, hex_ tells which of them is current,
 * and encoding_ tells which encoding turns text into bytes. checkStart checks interval and length
 * before a send is started or stopped and before a file send starts. setTaskState tracks the
 * owner's task in state_ and swaps the locks of a plain send and a file send.
 */
#include "windows/panels/dlg_send_area.h"

#include "display/widgets/apply_display_settings.h"
#include "display/widgets/hex_edit.h"
#include "display/widgets/per_edit.h"
#include "engine/dev_info_model.h"
#include "engine/log.h"
#include "engine/text_utils.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/message_boxes.h"
#include "settings/setting_info.h"
#include "windows/driver_buffering.h"
#include "windows/widget_helpers.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace valkyn {

namespace {

// This is the longest interval accepted: a focus-out above it is refused, while timed sending and
// start clamp to it, so 60000 becomes 50000.
constexpr int kIntervalBound = 50000;
const QString kDefaultText = QStringLiteral("Valkyn 1234567890");

std::string encodeText(const std::u16string& text, int encoding)
{
    // Encoding 1 is UTF-8 and any other value is GBK; decodeText makes the same choice, so text
    // and bytes convert by one rule in both directions.
    return encoding == 1 ? wideToUtf8(text) : wideToGbk(text);
}

std::u16string decodeText(const std::string& bytes, int encoding)
{
    return encoding == 1 ? utf8ToWide(bytes) : gbkToWide(bytes);
}

} // namespace

CDlg_SendArea::CDlg_SendArea(SendOwner* owner, QWidget* parent) : QWidget(parent), owner_(owner)
{
    setObjectName(QStringLiteral("CDlg_SendArea"));
    hexBox_ = new QCheckBox(QStringLiteral("HEX 显示"), this);
    bufferBox_ = new QCheckBox(QStringLiteral("缓冲模式"), this);
    lengthLabel_ = new QLabel(QStringLiteral("数据包长 (B)"), this);
    lengthEdit_ = new QLineEdit(this);
    timedBox_ = new QCheckBox(QStringLiteral("定时发送 (ms)"), this);
    intervalEdit_ = new QLineEdit(this);
    sendButton_ = new QPushButton(QStringLiteral("开始发送"), this);
    textEdit_ = new QPlainTextEdit(this);
    hexEdit_ = new CHexEdit(this);
    fileRowButton_ = new QPushButton(QStringLiteral("文件传输>>"), this);
    filePath_ = new QLineEdit(this);
    browse_ = new QToolButton(this);
    browse_->setText(QStringLiteral("..."));
    sendFileButton_ = new QPushButton(QStringLiteral("发送文件"), this);
    clearButton_ = new QPushButton(QStringLiteral("清空"), this);
    nameControls({{hexBox_, "hexBox"},
                  {bufferBox_, "bufferBox"},
                  {lengthLabel_, "lengthLabel"},
                  {lengthEdit_, "lengthEdit"},
                  {timedBox_, "timedBox"},
                  {intervalEdit_, "intervalEdit"},
                  {sendButton_, "sendButton"},
                  {textEdit_, "textEdit"},
                  {hexEdit_, "hexEdit"},
                  {fileRowButton_, "fileRowButton"},
                  {filePath_, "filePathEdit"},
                  {browse_, "browseButton"},
                  {sendFileButton_, "sendFileButton"},
                  {clearButton_, "clearButton"}});

    // Top: the send settings and the start button. Middle: the data, as text or as bytes in the
    // same place. Bottom: the file row and the clear button.
    auto* top = new QHBoxLayout;
    top->addWidget(hexBox_);
    top->addWidget(bufferBox_);
    top->addSpacing(8);
    top->addWidget(lengthLabel_);
    top->addWidget(lengthEdit_);
    top->addSpacing(8);
    top->addWidget(timedBox_);
    top->addWidget(intervalEdit_);
    top->addStretch(1);
    top->addWidget(sendButton_);
    lengthEdit_->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000000000")));
    lengthEdit_->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("000000000000000")));
    intervalEdit_->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000000")));
    intervalEdit_->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000000000")));

    auto* data = new QStackedLayout;
    data->addWidget(textEdit_);
    data->addWidget(hexEdit_);
    // StackAll leaves both editors visible to the layout, so OnBnClickedHex hides one and shows
    // the other by hand.
    data->setStackingMode(QStackedLayout::StackAll);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(fileRowButton_);
    bottom->addWidget(filePath_, 1);
    bottom->addWidget(browse_);
    bottom->addWidget(sendFileButton_);
    bottom->addStretch(0);
    bottom->addWidget(clearButton_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(top);
    layout->addLayout(data, 1);
    layout->addLayout(bottom);
    textEdit_->setMinimumHeight(60);

    restrictEdit(lengthEdit_, QStringLiteral("0-9"), 9);
    restrictEdit(intervalEdit_, QStringLiteral("0-9"), 5);
    // The field shows the endpoint's maximum packet size; config_.length takes a value only when
    // takeLength reads the field.
    lengthEdit_->setText(QString::number(config_.maxPacketSize));
    intervalEdit_->setText(QStringLiteral("500"));
    hexEdit_->hide();
    // The field is read-only, so the path changes only through the browse dialog.
    filePath_->setReadOnly(true);
    setFileRowShown(false);
    // encoding_ is taken here and again in each checkStart.
    encoding_.store(static_cast<int>(AppSettings.BaseSetting.Encode));

    onFocusOut(lengthEdit_, [this] { OnEnKillfocusLength(); });
    onFocusOut(intervalEdit_, [this] { OnEnKillfocusInterval(); });
    connect(timedBox_, &QCheckBox::clicked, this, &CDlg_SendArea::OnBnClickedTimedSend);
    connect(sendButton_, &QPushButton::clicked, this, &CDlg_SendArea::OnBnClickedSend);
    connect(textEdit_, &QPlainTextEdit::textChanged, this, &CDlg_SendArea::OnEnChangeSendText);
    connect(hexBox_, &QCheckBox::clicked, this, &CDlg_SendArea::OnBnClickedHex);
    connect(fileRowButton_, &QPushButton::clicked, this, &CDlg_SendArea::OnBnClickedFileRow);
    connect(filePath_, &QLineEdit::textChanged, this, &CDlg_SendArea::OnEnChangeFilePath);
    connect(browse_, &QToolButton::clicked, this, [this] {
        const QString path = ui::fileDialogs().openFile(this, QString(), filePath_->text(), QString());
        if (!path.isEmpty())
            filePath_->setText(path);
    });
    connect(sendFileButton_, &QPushButton::clicked, this, &CDlg_SendArea::OnBnClickedSendFile);
    connect(clearButton_, &QPushButton::clicked, this, &CDlg_SendArea::OnBnClickedClearSend);
    connect(bufferBox_, &QCheckBox::clicked, this, &CDlg_SendArea::OnBnClickedBufferMode);
    connect(hexEdit_, &CHexEdit::changed, this, &CDlg_SendArea::OnHexEdited);
    connect(&DriverBuffering::instance(), &DriverBuffering::downloadSwitched, this,
            &CDlg_SendArea::showBufferedDownload);
    // The text is set after the connections, so OnEnChangeSendText copies the default text into
    // text_.
    textEdit_->setPlainText(kDefaultText);
    // The box starts at the driver's current download state.
    showBufferedDownload();
}

CDlg_SendArea::~CDlg_SendArea() = default;

void CDlg_SendArea::SetConfig(const EpCfgInfoEx& config)
{
    config_ = config;
    lengthEdit_->setText(QString::number(config_.maxPacketSize));
}

void CDlg_SendArea::hideLengthField()
{
    // With the field off, takeLength leaves config_.length as SetConfig set it, and the running
    // locks leave the field alone.
    lengthField_ = false;
    lengthLabel_->hide();
    lengthEdit_->hide();
    lengthEdit_->setEnabled(false);
}

void CDlg_SendArea::setEndpointAvailable(bool available)
{
    sendButton_->setEnabled(available);
    fileRowButton_->setEnabled(available);
    bufferBox_->setEnabled(available);
}

void CDlg_SendArea::setTaskState(PanelTask state)
{
    // Reading belongs to the receive panel, and a repeated state would lock or unlock twice.
    if (state == PanelTask::Reading || state == state_)
        return;
    // The end of a task undoes the locks of the task that ran: they differ between the two.
    if (state_ == PanelTask::Sending)
        setSendRunning(false);
    else if (state_ == PanelTask::SendingFile)
        setFileRunning(false);
    // For example, going from Sending to SendingFile first restores the send button and fields
    // above, then applies the file send's locks here.
    if (state == PanelTask::Sending)
        setSendRunning(true);
    else if (state == PanelTask::SendingFile)
        setFileRunning(true);
    state_ = state;
}

void CDlg_SendArea::applyDisplaySettings()
{
    DisplaySettingsTargets targets;
    targets.hexEditor = hexEdit_;
    targets.textEditor = textEdit_;
    valkyn::ApplyDisplaySettings(targets);
    applyEditColours();
}

void CDlg_SendArea::applyEditColours()
{
    QPalette palette = textEdit_->palette();
    palette.setColor(QPalette::Text, colorFromRef(AppSettings.PersonalSetting.FontColor));
    palette.setColor(QPalette::Base, colorFromRef(AppSettings.PersonalSetting.BackgroundColor));
    textEdit_->setPalette(palette);
}

void CDlg_SendArea::setFileRowShown(bool shown)
{
    for (QWidget* w :
         {static_cast<QWidget*>(filePath_), static_cast<QWidget*>(browse_), static_cast<QWidget*>(sendFileButton_)}) {
        w->setEnabled(shown);
        w->setVisible(shown);
    }
}

void CDlg_SendArea::setSendRunning(bool running)
{
    sendButton_->setText(running ? QStringLiteral("停止发送") : QStringLiteral("开始发送"));
    timedBox_->setEnabled(!running);
    // The interval stays locked while timed sending is ticked, whether a send is running or not.
    intervalEdit_->setEnabled(!running && !timedBox_->isChecked());
    bufferBox_->setEnabled(!running);
    if (lengthField_)
        lengthEdit_->setEnabled(!running);
}

void CDlg_SendArea::setFileRunning(bool running)
{
    sendFileButton_->setText(running ? QStringLiteral("停止发送") : QStringLiteral("发送文件"));
    // A file send always runs timed, matching the config_.continuous set in OnBnClickedSendFile;
    // the tick stays after the send ends.
    if (running)
        timedBox_->setChecked(true);
    timedBox_->setEnabled(!running);
    intervalEdit_->setEnabled(!running);
    sendButton_->setEnabled(!running);
    bufferBox_->setEnabled(!running);
    if (lengthField_)
        lengthEdit_->setEnabled(!running);
}

void CDlg_SendArea::takeLength()
{
    // Without the length field there is nothing to read, so config_.length keeps its value.
    if (!lengthField_)
        return;
    const std::int64_t value = leadingNumber(lengthEdit_->text());
    // The rule matches the receive panel: a value from 1 to 0xFFFFFFFF is kept, while 0, a
    // negative value or anything larger gives 0, which checkStart refuses.
    config_.length = value > 0 && value <= 0xFFFFFFFFll ? static_cast<std::uint32_t>(value) : 0;
}

void CDlg_SendArea::OnEnKillfocusLength()
{
    takeLength();
    if (config_.length == 0)
        ui::messageBox(this, QStringLiteral("请设置合理的数据长度"));
}

void CDlg_SendArea::OnEnKillfocusInterval()
{
    const std::int64_t v = leadingNumber(intervalEdit_->text());
    // lastInterval_ is the value the timed-send log shows, kept within 0 to 99999 whether or not
    // the value is accepted.
    lastInterval_ = static_cast<int>(std::clamp<std::int64_t>(v, 0, 99999));
    // For example, 70000 is above the bound, so the user is warned, the field is reset to 500 and
    // config_.intervalMs keeps its former value.
    if (v <= kIntervalBound) {
        config_.intervalMs = static_cast<std::uint32_t>(std::max<std::int64_t>(0, v));
        return;
    }
    ui::messageBox(this, QStringLiteral("间隔时间不支持"));
    intervalEdit_->setText(QStringLiteral("500"));
}

void CDlg_SendArea::OnBnClickedTimedSend()
{
    timed_ = timedBox_->isChecked();
    intervalEdit_->setEnabled(!timed_);
    const QString text = intervalEdit_->text();
    if (isInteger(text.toStdU16String())) {
        // For example, 60000 typed without leaving the field becomes 50000 here.
        config_.intervalMs =
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(leadingNumber(text), 0, kIntervalBound));
    } else {
        // Text that isInteger rejects resets both the field and the interval to 0.
        intervalEdit_->setText(QStringLiteral("0"));
        config_.intervalMs = 0;
    }
    // Timed sending is the configuration's continuous mode.
    config_.continuous = timed_;
    if (timed_)
        logToOutput("{}: 启用发送间隔{} (ms)", name_.toStdU16String(), lastInterval_);
    else
        logToOutput("{}: 关闭发送间隔", name_.toStdU16String());
}

bool CDlg_SendArea::checkStart()
{
    // The interval text is checked first, then the length is read, and only then are the interval
    // and the encoding taken; a failure returns before either of those changes.
    const QString interval = intervalEdit_->text();
    if (!isInteger(interval.toStdU16String())) {
        ui::messageBox(this, QStringLiteral("请设置合理的发送间隔"));
        return false;
    }
    // The field is what the user sees: a length typed without leaving the field counts as well.
    takeLength();
    if (config_.length == 0) {
        ui::messageBox(this, QStringLiteral("请设置合理的数据长度"));
        return false;
    }
    config_.intervalMs =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(leadingNumber(interval), 0, kIntervalBound));
    {
        std::lock_guard lock(*lock_);
        // The encoding is stored under *lock_, as hex_ is, so a holder of the lock sees the
        // encoding and the data view together.
        encoding_.store(static_cast<int>(AppSettings.BaseSetting.Encode));
    }
    return true;
}

void CDlg_SendArea::OnBnClickedSend()
{
    timed_ = timedBox_->isChecked();
    // The interval field unlocks only when timed sending is off and the timed box itself is not
    // locked.
    intervalEdit_->setEnabled(!timed_ && timedBox_->isEnabled());
    if (!checkStart())
        return;
    config_.continuous = timed_;
    // Whether this is a start or a stop is told by the button's caption, which setTaskState
    // switches.
    const bool start = sendButton_->text().contains(QStringLiteral("开始发送"));
    if (owner_)
        owner_->StartStopSend(start, config_);
}

void CDlg_SendArea::OnBnClickedSendFile()
{
    // A running file send shows the stop caption; stopping skips every check and passes the
    // current configuration.
    if (!sendFileButton_->text().contains(QStringLiteral("发送文件"))) {
        if (owner_)
            owner_->SendFile(false, config_);
        return;
    }
    if (!checkStart())
        return;
    // File sends are always continuous, whatever the timed box shows.
    config_.continuous = true;
    if (owner_)
        owner_->SendFile(true, config_);
}

void CDlg_SendArea::OnEnChangeSendText()
{
    std::lock_guard lock(*lock_);
    // text_ follows every change of the editor, including changes made by setPlainText.
    text_ = textEdit_->toPlainText().toStdU16String();
}

void CDlg_SendArea::snapshotHexBytes()
{
    // GetData with no buffer gives the length, and a negative result counts as zero bytes.
    const int length = hexEdit_->GetData(nullptr, 0);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(std::max(0, length)));
    if (length > 0)
        hexEdit_->GetData(bytes->data(), length);
    std::lock_guard lock(*lock_);
    // A new vector replaces bytes_ under the lock, so anyone still sharing the old one keeps its
    // bytes unchanged.
    bytes_ = std::move(bytes);
}

void CDlg_SendArea::OnHexEdited()
{
    snapshotHexBytes();
}

void CDlg_SendArea::OnBnClickedHex()
{
    // The conversion uses the current setting, not encoding_, which this panel refreshes at
    // construction and in checkStart.
    const int encoding = static_cast<int>(AppSettings.BaseSetting.Encode);
    if (hexBox_->isChecked()) {
        const std::string bytes = encodeText(textEdit_->toPlainText().toStdU16String(), encoding);
        // For example, "AB" becomes the bytes 41 42 in either encoding.
        hexEdit_->SetData(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()), -1);
        // bytes_ is made current before hex_ turns true, so the flag never points at stale bytes.
        snapshotHexBytes();
        {
            std::lock_guard lock(*lock_);
            hex_.store(true);
        }
        textEdit_->hide();
        hexEdit_->show();
        hexEdit_->viewport()->repaint();
    } else {
        const int length = hexEdit_->GetData(nullptr, 0);
        std::string bytes(static_cast<std::size_t>(std::max(0, length)), '\0');
        if (length > 0)
            hexEdit_->GetData(reinterpret_cast<std::uint8_t*>(bytes.data()), length);
        {
            std::lock_guard lock(*lock_);
            hex_.store(false);
        }
        hexEdit_->hide();
        textEdit_->show();
        // setPlainText fires OnEnChangeSendText, so text_ gets the decoded text too.
        textEdit_->setPlainText(QString::fromStdU16String(decodeText(bytes, encoding)));
    }
}

void CDlg_SendArea::OnBnClickedFileRow()
{
    // The caption tells whether the row is closed (">>") or open.
    const bool open = fileRowButton_->text().contains(QStringLiteral(">>"));
    fileRowButton_->setText(open ? QStringLiteral("文件传输<<") : QStringLiteral("文件传输>>"));
    setFileRowShown(open);
    // Sending a file needs an open row and a chosen path.
    sendFileButton_->setEnabled(open && !filePath_->text().isEmpty());
}

void CDlg_SendArea::OnEnChangeFilePath(const QString& path)
{
    config_.filePath = path.toStdU16String();
    // An empty path disables the file send.
    sendFileButton_->setEnabled(!path.isEmpty());
}

void CDlg_SendArea::OnBnClickedClearSend()
{
    textEdit_->clear();
    hexEdit_->SetData(nullptr, 0, -1);
    snapshotHexBytes();
    std::lock_guard lock(*lock_);
    text_.clear();
}

void CDlg_SendArea::OnBnClickedBufferMode()
{
    const bool on = bufferBox_->isChecked();
    // Unlike the upload switch, this one names no endpoint, and showBufferedDownload follows it
    // without a filter.
    DriverBuffering::instance().switchDownload(DevInfoModel::instance().getHandle(), on);
    DriverBuffering::logDownload(name_, on);
}

void CDlg_SendArea::showBufferedDownload()
{
    const bool on = DriverBuffering::downloadOn();
    // Returns when the box already matches, so only a change of the box can be logged.
    if (on == bufferBox_->isChecked())
        return;
    bufferBox_->setChecked(on);
    // Another window or the loop test switched it under this panel's send: what the send does
    // from now on changes, and its log says so as a click on the box does.
    if (state_ != PanelTask::Idle)
        DriverBuffering::logDownload(name_, on);
}

} // namespace valkyn
