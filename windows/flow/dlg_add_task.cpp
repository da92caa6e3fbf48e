/*
 * Runs the modal editor of one flow task. buildLayout creates the widgets with sizes in dialog
 * units, and OnInitDialog fills them from a private copy of the task, loads the hex templates and
 * points the HexView at the editor's byte vector. Leaving the data length edit or choosing an
 * endpoint resizes the bytes for an OUT endpoint and detaches them for an IN endpoint. OK checks
 * description, endpoint, repeat count, length and delay in that order, writing each into the copy
 * as it passes, and accepts only when every check passes.
 */
#include "windows/flow/dlg_add_task.h"

#include "engine/app_folders.h"
#include "engine/log.h"
#include "engine/text_utils.h"
#include "platform/ui/message_boxes.h"
#include "windows/dialog_key_filter.h"
#include "windows/flow/hex_view.h"
#include "windows/widget_helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFontMetrics>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace valkyn {

namespace {

// The number of digits that typing allows in each number edit.
constexpr int kDigitsMax = 5;

// The largest repeat count and delay that OK keeps.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Dialog units of the template in pixels (a font of 8 points).
int dluX(int x)
{
    // At 8 points, 7 units across give 10 pixels; dluY(7) gives 91 / 8 = 11 pixels.
    return x * 3 / 2;
}
int dluY(int y)
{
    return y * 13 / 8;
}

QLineEdit* digitsEdit(QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    limitTyping(edit, QStringLiteral("0-9"), kDigitsMax);
    return edit;
}

// Gives the number edit the template's width, or more where the longest value it keeps needs more:
// a stored value is shown whole, though typing stops at kDigitsMax digits.
void fitNumberEdit(QLineEdit* edit, int templateWidth, std::uint64_t longest)
{
    const QFontMetrics metrics = edit->fontMetrics();
    // Uses the widest digit of the font so that any value fits. A 10-digit maximum such as
    // 4294967295 needs 10 times that width.
    int digit = 0;
    for (char c = '0'; c <= '9'; ++c)
        digit = std::max(digit, metrics.horizontalAdvance(QLatin1Char(c)));
    const int text = digit * static_cast<int>(QString::number(longest).size());
    QStyleOptionFrame option;
    option.initFrom(edit);
    // The style is asked with a frame option built as for a line edit, so it adds the frame the
    // edit really draws around its contents.
    option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    const QMargins margins = edit->textMargins() + edit->contentsMargins();
    // The edit keeps 2 pixels on either side of its text; one more for the caret at its end.
    const QSize contents(text + 2 * 2 + 1 + margins.left() + margins.right(), metrics.height());
    const int needed = edit->style()->sizeFromContents(QStyle::CT_LineEdit, &option, contents, edit).width();
    // Never narrower than the template width.
    edit->setFixedWidth(std::max(templateWidth, needed));
}

// The decimal value of a text of digits (0 for an empty text), read up to its first other
// character. Saturates above 32 bits, so that a value too large to take shows as such.
std::uint64_t decimalValue(const QString& text)
{
    // 2^33 is above every value kept (at most kMaxCount), and v stays below it before each step,
    // so v * 10 + 9 cannot overflow 64 bits.
    constexpr std::uint64_t kSaturated = std::uint64_t{1} << 33;
    std::uint64_t v = 0;
    for (QChar c : text) {
        // "12a4" reads as 12, and "a12" reads as 0.
        if (c < u'0' || c > u'9')
            break;
        v = v * 10 + static_cast<std::uint64_t>(c.unicode() - u'0');
        if (v >= kSaturated)
            return kSaturated;
    }
    return v;
}

bool digitsOnly(const QString& text)
{
    // An empty text fails here even though decimalValue gives 0 for it, so OK refuses an empty
    // repeat count or delay.
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// The refusal of a value the editor shows but cannot take: it names the value and the range.
QString outOfRange(const char* zhField, const char* enField, const QString& value, std::uint64_t least,
                   std::uint64_t most)
{
    if (bIsChinese.load())
        return QStringLiteral("%1 %2 无法使用：应为 %3 至 %4 之间的整数")
            .arg(QString::fromUtf8(zhField), value)
            .arg(least)
            .arg(most);
    return QStringLiteral("The %1 %2 cannot be used: it must be a whole number from %3 to %4")
        .arg(QString::fromUtf8(enField), value)
        .arg(least)
        .arg(most);
}

QString dataLengthRefused(const QString& value)
{
    // The refusal names the range from 1 to kMaxTransferLength.
    return outOfRange("数据长度", "data length", value, 1, kMaxTransferLength);
}

} // namespace

QString CDlg_AddTask::defaultTemplatesFolder()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Templates/");
}

CDlg_AddTask::CDlg_AddTask(const TaskInfo& task, QWidget* parent, const QString& templatesFolder)
    : QDialog(parent), task_(std::make_shared<TaskInfo>(task))
{
    setWindowTitle(QStringLiteral("添加条目"));
    buildLayout();
    new DialogKeyFilter(this, DialogKeyFilter::Mode::AsTab);
    OnInitDialog(templatesFolder);
}

CDlg_AddTask::~CDlg_AddTask()
{
    // Removed first, so that a focus-out while child widgets are torn down does not call
    // OnEnKillfocusDataLength on a dialog whose own part is already gone.
    dataLength_->removeEventFilter(this);
}

void CDlg_AddTask::buildLayout()
{
    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(dluX(7), dluY(7), dluX(7), dluY(7));

    auto* first = new QHBoxLayout;
    first->addWidget(new QLabel(QStringLiteral("端点选择"), this));
    endpoint_ = new QComboBox(this);
    endpoint_->setMinimumWidth(dluX(94));
    first->addWidget(endpoint_);
    bufferMode_ = new QCheckBox(QStringLiteral("缓冲模式"), this);
    // The box stays hidden, but its state is loaded from the task and written back at OK, so the
    // stored flag is kept.
    bufferMode_->hide();
    first->addWidget(bufferMode_);
    first->addSpacing(dluX(8));
    first->addWidget(new QLabel(QStringLiteral("描述"), this));
    description_ = new QLineEdit(this);
    description_->setMinimumWidth(dluX(225));
    first->addWidget(description_, 1);
    top->addLayout(first);

    auto* second = new QHBoxLayout;
    second->addWidget(new QLabel(QStringLiteral("数据长度 (B)"), this));
    dataLength_ = digitsEdit(this);
    // Wide enough for the largest length OK accepts.
    fitNumberEdit(dataLength_, dluX(47), kMaxTransferLength);
    second->addWidget(dataLength_);
    second->addStretch(1);
    top->addLayout(second);

    hex_ = new HexView(this);
    hex_->setMinimumSize(dluX(449), dluY(111));
    top->addWidget(hex_, 1);

    auto* last = new QHBoxLayout;
    last->addWidget(new QLabel(QStringLiteral("延时时间 (ms)"), this));
    pause_ = digitsEdit(this);
    // Wide enough for kMaxCount, which has 10 digits; the repeat edit below gets the same.
    fitNumberEdit(pause_, dluX(34), kMaxCount);
    last->addWidget(pause_);
    last->addSpacing(dluX(20));
    last->addWidget(new QLabel(QStringLiteral("重复次数"), this));
    repeat_ = digitsEdit(this);
    fitNumberEdit(repeat_, dluX(34), kMaxCount);
    last->addWidget(repeat_);
    last->addSpacing(dluX(28));
    errorStop_ = new QCheckBox(QStringLiteral("出错时停止"), this);
    last->addWidget(errorStop_);
    last->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("保存"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    ok->setMinimumWidth(dluX(57));
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setMinimumWidth(dluX(57));
    last->addWidget(ok);
    last->addWidget(cancel);
    top->addLayout(last);

    connect(ok, &QPushButton::clicked, this, &CDlg_AddTask::OnBnClickedOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(endpoint_, &QComboBox::activated, this, &CDlg_AddTask::OnCbnSelchangeEndpoint);
    // The length edit's FocusOut reaches eventFilter, which applies the length.
    dataLength_->installEventFilter(this);
}

void CDlg_AddTask::OnInitDialog(const QString& templatesFolder)
{
    endpoint_->clear();
    // Combo positions match the positions in endpoints_ one to one.
    endpoints_ = taskEndpoints();
    for (const TaskEndpoint& e : endpoints_)
        endpoint_->addItem(QString::fromStdU16String(e.text));
    endpoint_->setFocus();
    // A stored position beyond the device's endpoints leaves no selection, and OK then refuses.
    endpoint_->setCurrentIndex(task_->EndpIndex < endpoint_->count() ? task_->EndpIndex : -1);

    showStored(description_, QString::fromStdU16String(task_->TaskDesc));
    bufferMode_->setChecked(task_->bufferMode != 0);
    errorStop_->setChecked(task_->IsErrStop != 0);
    // The typing limit is for typing: a stored value is shown whole, and kept whole by OK.
    showStored(repeat_, QString::fromStdU16String(task_->RepeatTime));
    showStored(dataLength_, QString::fromStdU16String(task_->DataLen));

    hex_->SetScrollRatio(2.0);
    hex_->SetPageSize(64, QStringLiteral("Page"));
    loadTemplates(templatesFolder);

    // Shown and editable whatever the endpoint, until the endpoint is changed.
    data_ = task_->DataInfo;
    // The view is handed a span over data_, so edits in the view land directly in data_.
    handDataToView(true);
    showStored(pause_, QString::fromStdU16String(task_->DelayTime));
}

void CDlg_AddTask::loadTemplates(const QString& folder)
{
    const QDir dir(folder);
    // A missing or empty folder just means no templates.
    if (folder.isEmpty() || !dir.exists())
        return;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        // Only names whose last extension is exactly "json" are taken: "a.JSON" is skipped, and a
        // hidden ".json" is taken.
        if (dot < 0 || name.mid(dot + 1) != QLatin1String("json"))
            continue;
        QString error;
        // A template that fails is logged, and the remaining files are still loaded.
        if (!hex_->LoadTemplate(entry.absoluteFilePath(), &error))
            logToOutput("模板文件无法读取：{}（{}）", entry.absoluteFilePath().toStdString(), error.toStdString());
    }
}

void CDlg_AddTask::handDataToView(bool editable)
{
    // The span points into data_'s current buffer, so after any resize the view must be handed the
    // data again; resizeData does that.
    hex_->SetData(HexViewData{std::span<std::uint8_t>(data_.data(), data_.size()), editable});
}

void CDlg_AddTask::resizeData(std::size_t n)
{
    // Growing pads with zero bytes, and shrinking cuts from the end.
    data_.resize(n, 0);
    handDataToView(true);
}

QString CDlg_AddTask::selectedEntryText() const
{
    // Empty when nothing is selected, so the "OUT" and "- IN" tests both fail.
    return endpoint_->currentIndex() >= 0 ? endpoint_->currentText() : QString();
}

bool CDlg_AddTask::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == dataLength_ && event->type() == QEvent::FocusOut)
        OnEnKillfocusDataLength();
    // The event is passed on, not consumed, so the edit still loses focus normally.
    return QDialog::eventFilter(watched, event);
}

void CDlg_AddTask::OnEnKillfocusDataLength()
{
    const std::uint64_t n = decimalValue(dataLength_->text());
    // A zero comes from an empty text or a leading non-digit. The text is reset to 64, but the
    // bytes are not resized here.
    if (n == 0) {
        ui::messageBox(this, QStringLiteral("数据长度不能为 0 !"));
        dataLength_->setText(QStringLiteral("64"));
        return;
    }
    if (n > kMaxTransferLength) {
        // Shown as it was stored, but more than a task can move: the bytes stay as they are.
        ui::messageBox(this, dataLengthRefused(dataLength_->text()));
        return;
    }
    // No selection (-1) is stored as 0.
    task_->EndpIndex = static_cast<std::uint8_t>(std::max(0, endpoint_->currentIndex()));
    // Only an entry naming "OUT" resizes: a length of 128 pads data_ to 128 bytes with zeros.
    if (selectedEntryText().contains(QLatin1String("OUT")))
        resizeData(n);
}

void CDlg_AddTask::OnCbnSelchangeEndpoint()
{
    task_->EndpIndex = static_cast<std::uint8_t>(std::max(0, endpoint_->currentIndex()));
    // Re-applies the typed length, so switching to an OUT endpoint brings the bytes to that
    // length.
    OnEnKillfocusDataLength();
    // Any entry without "- IN" shows editable bytes, even one that lacks "OUT" and so was not
    // resized above.
    if (!selectedEntryText().contains(QLatin1String("- IN"))) {
        handDataToView(true);
        hex_->setEnabled(true);
    } else {
        // The bytes stay in the editor; an IN task shows none.
        hex_->SetData(HexViewData{});
        hex_->setEnabled(false);
    }
}

void CDlg_AddTask::OnBnClickedOk()
{
    const bool chinese = bIsChinese.load();
    if (description_->text().isEmpty()) {
        ui::messageBox(this, chinese ? QStringLiteral("请添加任务描述信息")
                                     : QStringLiteral("Please add a description of the task！"));
        return;
    }
    // Each field is written to task_ as soon as it passes, so a later refusal leaves the earlier
    // fields already changed in the copy.
    task_->TaskDesc = description_->text().toStdU16String();

    // A task must name an endpoint the device has.
    if (endpoint_->currentIndex() < 0) {
        ui::messageBox(this, chinese ? QStringLiteral("请选择端点，当前设备没有可用的端点")
                                     : QStringLiteral("Please select an endpoint: the device has none to offer"));
        return;
    }
    task_->EndpIndex = static_cast<std::uint8_t>(endpoint_->currentIndex());
    task_->EndpDesc = endpoint_->currentText().toStdU16String();
    task_->bufferMode = bufferMode_->isChecked() ? 1 : 0;

    const QString repeat = repeat_->text();
    // "", "0" and "00" are refused; "007" passes and is stored as typed.
    if (!digitsOnly(repeat) || decimalValue(repeat) < 1) {
        ui::messageBox(this, QStringLiteral("重复次数至少为 1，请确保输入正确"));
        return;
    }
    // A stored "5000000000" shows whole but is refused here.
    if (decimalValue(repeat) > kMaxCount) {
        ui::messageBox(this, outOfRange("重复次数", "repeat count", repeat, 1, kMaxCount));
        return;
    }
    task_->RepeatTime = repeat.toStdU16String();

    // A length that cannot be taken would resize the bytes to nothing or to more than a task moves.
    const QString length = dataLength_->text();
    const std::uint64_t n = decimalValue(length);
    // digitsOnly checks the whole text, because decimalValue stops at the first non-digit and
    // would read "12x" as 12.
    if (!digitsOnly(length) || n == 0 || n > kMaxTransferLength) {
        ui::messageBox(this, dataLengthRefused(length));
        return;
    }
    task_->DataLen = length.toStdU16String();
    // The direction follows the endpoint text. An IN task leaves DataInfo as it was.
    if (task_->EndpDesc.find(u"- IN") != std::u16string::npos) {
        task_->direction = 1;
    } else {
        task_->direction = 0;
        if (data_.size() != n)
            resizeData(n);
        // By here data_ and the view hold exactly n bytes, so DataInfo gets the first n bytes.
        task_->DataInfo = hex_->GetData(0, n);
    }
    task_->IsErrStop = errorStop_->isChecked() ? 1 : 0;

    // The delay may be 0 but not empty, so its range runs from 0 to kMaxCount.
    if (!digitsOnly(pause_->text())) {
        ui::messageBox(this, QStringLiteral("任务间隔至少为 0，请重新输入"));
        return;
    }
    if (decimalValue(pause_->text()) > kMaxCount) {
        ui::messageBox(this, outOfRange("延时时间", "delay", pause_->text(), 0, kMaxCount));
        return;
    }
    task_->DelayTime = pause_->text().toStdU16String();
    // Reached only when every check above has passed.
    accept();
}

} // namespace valkyn
