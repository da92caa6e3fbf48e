/*
 * Builds the receive panel and wires each control to a handler that either switches a mode of the
 * display control or updates the panel's copy of the endpoint configuration. Length and interval
 * are parsed from their fields when the length field loses focus, when timed reading is ticked and
 * again on start, and StartStopReceive hands the owner that copy. The stop-display and
 * real-time-save flags are atomics and the save path is copied under pathMutex_, so the
 * ReceivePort getters may run off the user-interface thread. setTaskState and the driver's
 * upload-switch signal keep the captions, the locks and the buffer box in step.
 */
#include "windows/panels/dlg_rev_area.h"

#include "display/capture_copy.h"
#include "display/widgets/apply_display_settings.h"
#include "display/widgets/per_edit.h"
#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/log.h"
#include "engine/text_utils.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/message_boxes.h"
#include "windows/debug_window_support.h"
#include "windows/driver_buffering.h"
#include "windows/widget_helpers.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace valkyn {

namespace {

// These are the save dialogs' filters; chooseRealTimeFile picks between them by bIsChinese.
const QString kSaveFilter = QStringLiteral("文本文件 (*.txt)");
const QString kSaveFilterEnglish = QStringLiteral("text file (*.txt)");

} // namespace

CDlg_RevArea::CDlg_RevArea(ReceiveOwner* owner, const QString& captureDirectory, const QString& captureName,
                           QWidget* parent)
    : QWidget(parent), owner_(owner)
{
    setObjectName(QStringLiteral("CDlg_RevArea"));
    edit_ = new CPerEdit(captureDirectory, captureName, this);
    autoScroll_ = new QCheckBox(QStringLiteral("自动滚屏"), this);
    stopBox_ = new QCheckBox(QStringLiteral("停止显示"), this);
    logBox_ = new QCheckBox(QStringLiteral("日志模式"), this);
    hexBox_ = new QCheckBox(QStringLiteral("HEX显示"), this);
    saveBox_ = new QCheckBox(QStringLiteral("实时保存至文件"), this);
    pathEdit_ = new QLineEdit(this);
    browseButton_ = new QToolButton(this);
    browseButton_->setText(QStringLiteral("..."));
    saveButton_ = new QPushButton(QStringLiteral("保存"), this);
    clearButton_ = new QPushButton(QStringLiteral("清空"), this);
    lengthLabel_ = new QLabel(QStringLiteral("数据包长 (B)"), this);
    lengthEdit_ = new QLineEdit(this);
    timedBox_ = new QCheckBox(QStringLiteral("定时接收(ms)"), this);
    intervalEdit_ = new QLineEdit(this);
    bufferBox_ = new QCheckBox(QStringLiteral("缓冲模式"), this);
    startButton_ = new QPushButton(QStringLiteral("开始接收"), this);
    nameControls({{edit_, "display"},
                  {autoScroll_, "autoScrollBox"},
                  {stopBox_, "stopDisplayBox"},
                  {logBox_, "logModeBox"},
                  {hexBox_, "hexBox"},
                  {saveBox_, "realTimeSaveBox"},
                  {pathEdit_, "pathEdit"},
                  {browseButton_, "browseButton"},
                  {saveButton_, "saveButton"},
                  {clearButton_, "clearButton"},
                  {lengthLabel_, "lengthLabel"},
                  {lengthEdit_, "lengthEdit"},
                  {timedBox_, "timedBox"},
                  {intervalEdit_, "intervalEdit"},
                  {bufferBox_, "bufferBox"},
                  {startButton_, "startButton"}});

    // Top: the receive settings. Middle: the display, the display boxes at its right. Bottom: the
    // real-time save choice at the left, save and clear at the right. The display takes every
    // change of size; the boxes keep to the right, the bottom row to the bottom.
    settingsRow_ = new QWidget(this);
    auto* settings = new QHBoxLayout(settingsRow_);
    settings->setContentsMargins(0, 0, 0, 0);
    settings->addWidget(lengthLabel_);
    settings->addWidget(lengthEdit_);
    settings->addSpacing(8);
    settings->addWidget(timedBox_);
    settings->addWidget(intervalEdit_);
    settings->addSpacing(8);
    settings->addWidget(bufferBox_);
    settings->addStretch(1);
    settings->addWidget(startButton_);
    // Field widths follow the font: the length field spans 10 to 15 digit widths and the interval
    // field 7 to 10, so they keep their proportions at any display font.
    lengthEdit_->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000000000")));
    lengthEdit_->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("000000000000000")));
    intervalEdit_->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000000")));
    intervalEdit_->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000000000")));

    boxColumn_ = new QWidget(this);
    auto* boxes = new QVBoxLayout(boxColumn_);
    boxes->setContentsMargins(0, 0, 0, 0);
    boxes->addWidget(stopBox_);
    boxes->addWidget(logBox_);
    boxes->addWidget(hexBox_);
    boxes->addWidget(autoScroll_);
    boxes->addStretch(1);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(saveBox_);
    // While the path is shown, the field takes four parts of the spare width for each one part of
    // the stretch.
    bottom->addWidget(pathEdit_, 4);
    bottom->addWidget(browseButton_);
    // Keeps the buttons at their size at the right while the path field is hidden.
    bottom->addStretch(1);
    bottom->addSpacing(8);
    bottom->addWidget(saveButton_);
    bottom->addWidget(clearButton_);

    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(4, 4, 4, 4);
    // The display sits alone at row 1, column 0; SetFlowMode relies on this when it widens the
    // display across both columns.
    grid_->addWidget(settingsRow_, 0, 0, 1, 2);
    grid_->addWidget(edit_, 1, 0);
    grid_->addWidget(boxColumn_, 1, 1);
    grid_->addLayout(bottom, 2, 0, 1, 2);
    grid_->setRowStretch(1, 1);
    grid_->setColumnStretch(0, 1);
    edit_->setMinimumSize(200, 80);

    // Initialisation: log mode in hexadecimal, automatic scrolling, no path field yet.
    edit_->SetLogMode(true);
    // Text mode off is the hexadecimal view; OnHexDisplay keeps this inverse mapping, so the
    // ticked HEX box below matches it.
    edit_->SetTextMode(false);
    setPathShown(false);
    logBox_->setChecked(true);
    hexBox_->setChecked(true);
    autoScroll_->setChecked(true);
    restrictEdit(lengthEdit_, QStringLiteral("0-9"), 9);
    // The field shows config_'s default length until SetConfig replaces it.
    lengthEdit_->setText(QString::number(config_.length));
    restrictEdit(intervalEdit_, QStringLiteral("0-9"), 5);
    // Only the field gets 500: config_.intervalMs takes the value when timed reading is ticked or
    // a read is started.
    intervalEdit_->setText(QStringLiteral("500"));

    connect(logBox_, &QCheckBox::clicked, this, &CDlg_RevArea::OnLogMode);
    connect(hexBox_, &QCheckBox::clicked, this, &CDlg_RevArea::OnHexDisplay);
    connect(autoScroll_, &QCheckBox::clicked, this, &CDlg_RevArea::OnAutoScroll);
    connect(stopBox_, &QCheckBox::clicked, this, &CDlg_RevArea::OnStopDisplay);
    connect(clearButton_, &QPushButton::clicked, this, &CDlg_RevArea::OnClear);
    connect(saveButton_, &QPushButton::clicked, this, &CDlg_RevArea::OnSave);
    connect(saveBox_, &QCheckBox::clicked, this, &CDlg_RevArea::OnRealTimeSave);
    // Each edit of the path is copied into path_ under the lock, so realTimeSavePath returns the
    // path that is shown.
    connect(pathEdit_, &QLineEdit::textChanged, this, &CDlg_RevArea::OnPathChanged);
    connect(browseButton_, &QToolButton::clicked, this, [this] {
        const QString chosen = chooseRealTimeFile();
        // An empty result, whether cancelled or refused, leaves the path as it was; a new text
        // reaches path_ through OnPathChanged.
        if (!chosen.isEmpty())
            pathEdit_->setText(chosen);
    });
    // Leaving the length field parses it and warns about a length of zero.
    onFocusOut(lengthEdit_, [this] { OnLengthFocusOut(); });
    connect(bufferBox_, &QCheckBox::clicked, this, &CDlg_RevArea::OnBufferMode);
    connect(&DriverBuffering::instance(), &DriverBuffering::uploadSwitched, this, [this](std::uint8_t endpoint) {
        // The signal covers every endpoint, and only a switch of this panel's endpoint number
        // refreshes the box.
        if (endpoint == config_.number)
            showBufferedUpload();
    });
    connect(timedBox_, &QCheckBox::clicked, this, &CDlg_RevArea::OnTimedReading);
    connect(startButton_, &QPushButton::clicked, this, &CDlg_RevArea::OnStartStop);
    connect(edit_, &CPerEdit::setCheckRequested, this, [this](int box, bool checked) {
        // Only box 0 of the display control is handled, and it is treated as the auto-scroll box.
        if (box != 0)
            return;
        autoScroll_->setChecked(checked);
        // setChecked emits no clicked signal, so the handler is called by hand to pass the new
        // state to the display.
        OnAutoScroll();
    });
    // The disk guard ticks the box without its handler: the control drops the data itself.
    connect(edit_, &CPerEdit::stopDisplayRequested, this, [this] { stopBox_->setChecked(true); });
}

// The destructor is defaulted because every control was created with the panel as its Qt parent
// and is deleted with it.
CDlg_RevArea::~CDlg_RevArea() = default;

void CDlg_RevArea::SetConfig(const EpCfgInfoEx& config)
{
    config_ = config;
    lengthEdit_->setText(QString::number(config_.length));
    // The new configuration may name another endpoint, so the buffer box is read again for it.
    showBufferedUpload();
}

std::u16string CDlg_RevArea::realTimeSavePath() const
{
    // path_ is written on the user-interface thread; the copy is returned under the lock so a
    // reader never sees half a write.
    std::lock_guard lock(pathMutex_);
    return path_;
}

DisplaySink* CDlg_RevArea::display()
{
    return edit_;
}

void CDlg_RevArea::keyPressEvent(QKeyEvent* event)
{
    // Enter and Escape never close the panel.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CDlg_RevArea::setPathShown(bool shown)
{
    pathEdit_->setEnabled(shown);
    pathEdit_->setVisible(shown);
    browseButton_->setEnabled(shown);
    browseButton_->setVisible(shown);
}

void CDlg_RevArea::SetFlowMode()
{
    flowMode_ = true;
    for (QWidget* w : {static_cast<QWidget*>(lengthLabel_), static_cast<QWidget*>(lengthEdit_),
                       static_cast<QWidget*>(timedBox_), static_cast<QWidget*>(intervalEdit_),
                       static_cast<QWidget*>(startButton_), static_cast<QWidget*>(bufferBox_)}) {
        w->setEnabled(false);
        w->hide();
    }
    // The four boxes go into one row at the right above the display, which takes the full width.
    auto* row = static_cast<QHBoxLayout*>(settingsRow_->layout());
    for (QCheckBox* box : {autoScroll_, stopBox_, logBox_, hexBox_}) {
        boxColumn_->layout()->removeWidget(box);
        // The boxes are added after the stretch and the hidden start button, so they line up at
        // the row's right end.
        row->addWidget(box);
    }
    grid_->removeWidget(boxColumn_);
    boxColumn_->hide();
    // A grid item's span is fixed when it is added, so the display is taken out and added again to
    // cover both columns.
    grid_->removeWidget(edit_);
    grid_->addWidget(edit_, 1, 0, 1, 2);
}

void CDlg_RevArea::setEndpointAvailable(bool available)
{
    startButton_->setEnabled(available);
    // The length and interval fields stay editable; only the controls that act on the device are
    // locked.
    bufferBox_->setEnabled(available);
}

void CDlg_RevArea::setTaskState(PanelTask state)
{
    // The panel only reads, so the send states leave it as it is.
    if (state != PanelTask::Idle && state != PanelTask::Reading)
        return;
    const bool running = state == PanelTask::Reading;
    // reading_ is kept for showBufferedUpload, which logs an outside switch only during a read.
    reading_ = running;
    startButton_->setText(running ? QStringLiteral("停止接收") : QStringLiteral("开始接收"));
    lengthEdit_->setEnabled(!running);
    timedBox_->setEnabled(!running);
    // The interval stays locked while timed reading is ticked, also after the read ends.
    intervalEdit_->setEnabled(!running && !timedBox_->isChecked());
    bufferBox_->setEnabled(!running);
}

void CDlg_RevArea::applyDisplaySettings()
{
    DisplaySettingsTargets targets;
    targets.display = edit_;
    valkyn::ApplyDisplaySettings(targets);
}

void CDlg_RevArea::OnLogMode()
{
    edit_->SetLogMode(logBox_->isChecked());
}

void CDlg_RevArea::OnHexDisplay()
{
    edit_->SetTextMode(!hexBox_->isChecked());
}

void CDlg_RevArea::OnAutoScroll()
{
    edit_->SetAutoScroll(autoScroll_->isChecked());
}

void CDlg_RevArea::OnStopDisplay()
{
    stopDisplay_.store(stopBox_->isChecked());
}

void CDlg_RevArea::OnClear()
{
    edit_->ClearData();
}

QString CDlg_RevArea::chooseRealTimeFile()
{
    // The dialog adds the suffix, and the same rule holds for a name it hands back without it, so
    // that the box and the "..." button give one file for one name.
    const QString chosen = ui::saveFileName(
        ui::fileDialogs().saveFile(this, QString(), QString(), bIsChinese ? kSaveFilter : kSaveFilterEnglish, false,
                                   QStringLiteral("txt")),
        QStringLiteral("txt"));
    // The file is written later, on the receiving thread: what cannot be written is refused now,
    // and only a file that may be written is asked about.
    if (chosen.isEmpty() || !mayWriteSaveTarget(this, chosen.toStdString()))
        return {};
    return chosen;
}

void CDlg_RevArea::OnSave()
{
    // The pieces go to names made of the chosen one ("<name>.txt", "<name>_<k>.txt"): the dialog
    // asks nothing, and each of those that exists is asked about before it is replaced.
    const QString chosen = ui::fileDialogs().saveFile(this, QString(), QString(), kSaveFilter, false);
    if (chosen.isEmpty())
        return;
    std::vector<std::string> pieces;
    // The display control fills pieces with the files that hold its capture.
    edit_->GetCaptureFiles(pieces, true);
    const auto askReplace = [this](const std::string& target) { return askToReplace(this, target); };
    // The outcome of the copy is reported under the panel's name.
    reportCaptureSave(this, name_,
                      copyCapturePieces(pieces, chosen.toStdString(), CaptureSaveRule::ReceivePanel, askReplace));
}

void CDlg_RevArea::OnRealTimeSave()
{
    const bool ticked = saveBox_->isChecked();
    // The flag follows the box at once; a cancelled choice below takes it back.
    realTimeSave_.store(ticked);
    if (!ticked) {
        setPathShown(false);
        return;
    }
    const QString chosen = chooseRealTimeFile();
    if (chosen.isEmpty()) {
        // When the choice is cancelled or refused, the box and the flag are both cleared, so
        // real-time save is never on without a freshly chosen file.
        saveBox_->setChecked(false);
        realTimeSave_.store(false);
        return;
    }
    {
        std::lock_guard lock(pathMutex_);
        // The path is stored before setText, whose textChanged then stores the same path again
        // through OnPathChanged.
        path_ = chosen.toStdU16String();
    }
    pathEdit_->setText(chosen);
    setPathShown(true);
}

void CDlg_RevArea::OnPathChanged(const QString& text)
{
    std::lock_guard lock(pathMutex_);
    path_ = text.toStdU16String();
}

void CDlg_RevArea::takeLength(bool warn)
{
    // For example, "4096" gives 4096, while "0" or a value above 0xFFFFFFFF such as 5000000000
    // gives 0, the length every caller treats as unset.
    const std::int64_t value = leadingNumber(lengthEdit_->text());
    config_.length = value > 0 && value <= 0xFFFFFFFFll ? static_cast<std::uint32_t>(value) : 0;
    // Only the focus-out path warns here; the start path shows its own message.
    if (warn && config_.length == 0)
        ui::messageBox(this, QStringLiteral("请设置合理的数据包长"));
}

void CDlg_RevArea::OnLengthFocusOut()
{
    takeLength(true);
}

void CDlg_RevArea::OnBufferMode()
{
    const bool on = bufferBox_->isChecked();
    // The switch is made for the device handle, the panel's endpoint and its current packet
    // length.
    DriverBuffering::instance().switchUpload(DevInfoModel::instance().getHandle(), config_.number, on,
                                             config_.length);
    DriverBuffering::logUpload(name_, on);
}

void CDlg_RevArea::showBufferedUpload()
{
    // The flow window's runner reads by itself; its panel has no box to show.
    if (flowMode_)
        return;
    const bool on = DriverBuffering::uploadOn(config_.number);
    // Returns when the box already shows the driver's state, so only a change of the box can be
    // logged.
    if (on == bufferBox_->isChecked())
        return;
    bufferBox_->setChecked(on);
    // Switched by another window or the loop test under this panel's read: its log says so, as a
    // click on the box does.
    if (reading_)
        DriverBuffering::logUpload(name_, on);
}

void CDlg_RevArea::OnTimedReading()
{
    timed_ = timedBox_->isChecked();
    intervalEdit_->setEnabled(!timed_);
    const QString text = intervalEdit_->text();
    // For example, "250" sets 250 ms; text that isInteger rejects is replaced by "0" and the
    // interval becomes 0, and a negative number is raised to 0.
    if (isInteger(text.toStdU16String())) {
        config_.intervalMs = static_cast<std::uint32_t>(std::max<std::int64_t>(0, leadingNumber(text)));
    } else {
        intervalEdit_->setText(QStringLiteral("0"));
        config_.intervalMs = 0;
    }
    // Timed reading is the configuration's continuous mode.
    config_.continuous = timed_;
    if (timed_)
        logToOutput("{}: 启用读取间隔{} (ms)", name_.toStdU16String(), config_.intervalMs);
    else
        logToOutput("{}: 关闭读取间隔", name_.toStdU16String());
}

void CDlg_RevArea::OnStartStop()
{
    timed_ = timedBox_->isChecked();
    // The interval field unlocks only when timed reading is off and no read is locking the length
    // field.
    intervalEdit_->setEnabled(!timed_ && lengthEdit_->isEnabled());
    const QString interval = intervalEdit_->text();
    if (!isInteger(interval.toStdU16String())) {
        ui::messageBox(this, QStringLiteral("请设置合理的读取间隔"));
        return;
    }
    // Whether this is a start or a stop is told by the button's caption, which setTaskState
    // switches along with the owner's task.
    const bool start = startButton_->text().contains(QStringLiteral("开始接收"));
    // The field is what the user sees: a length typed without leaving the field counts as well.
    if (start)
        takeLength(false);
    // On stop the length is not parsed again, so the value taken at start is the one checked.
    if (config_.length == 0) {
        ui::messageBox(this, QStringLiteral("请设置合理的数据长度"));
        return;
    }
    // The interval is parsed anew on every press, start or stop.
    config_.intervalMs = static_cast<std::uint32_t>(std::max<std::int64_t>(0, leadingNumber(interval)));
    config_.continuous = timed_;
    if (owner_)
        owner_->StartStopReceive(start, config_);
}

} // namespace valkyn
