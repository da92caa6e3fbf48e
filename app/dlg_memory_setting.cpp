/*
 * Builds the storage page: a capture directory with a browse button, the free space measured in
 * that directory, and a 0 to 100 slider whose position is the percentage of that free space kept
 * as the stop limit. LoadValues fills the controls from record. The slider and browse handlers
 * recompute the stop-limit label from freeBytes_, and SaveValues checks the directory and writes
 * the directory, percentage and limit back into record. Every limit computation uses freeBytes_,
 * which changes only when a measurement succeeds.
 */
#include "app/dlg_memory_setting.h"

#include "engine/app_folders.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/message_boxes.h"
#include "settings/settings_store.h"
#include "windows/dialog_key_filter.h"
#include "windows/widget_helpers.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <unistd.h>

namespace valkyn {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * 1024 * 1024;

std::filesystem::path toPath(const QString& folder)
{
    return std::filesystem::path(folder.toStdU16String());
}

// The size rule's unit and number: one of the four forms, filled into one of the four texts.
QString sizeInto(std::uint64_t v, const QString& bytes, const QString& kib, const QString& mib, const QString& gib)
{
    // Each unit is chosen by the first bound the value is below, and the count is truncated toward
    // zero: 1536 bytes gives 1 KB. Only the gigabyte form keeps a fraction: the value is cut to
    // whole MiB and divided by 1024, so 3.5 GiB prints 3.50 GB.
    if (v < kKiB)
        return bytes.arg(static_cast<qulonglong>(v));
    if (v < kMiB)
        return kib.arg(static_cast<qulonglong>(v / kKiB));
    if (v < kGiB)
        return mib.arg(static_cast<qulonglong>(v / kMiB));
    return gib.arg(static_cast<double>(v / kMiB) / 1024.0, 0, 'f', 2);
}

} // namespace

CDlg_MemorySetting::CDlg_MemorySetting(QWidget* parent) : QWidget(parent)
{
    auto* grid = new QGridLayout;
    directoryLabel_ = new QLabel(QStringLiteral("接收区缓冲文件目录："), this);
    grid->addWidget(directoryLabel_, 0, 0);
    directory_ = new QLineEdit(this);
    grid->addWidget(directory_, 0, 1);
    browse_ = new QPushButton(QStringLiteral("..."), this);
    browse_->setMaximumWidth(40);
    grid->addWidget(browse_, 0, 2);
    freeLabel_ = new QLabel(QStringLiteral("剩余可用空间："), this);
    grid->addWidget(freeLabel_, 1, 0);
    freeSpace_ = new QLabel(QStringLiteral("Static"), this);
    grid->addWidget(freeSpace_, 1, 1, 1, 2);
    grid->setColumnStretch(1, 1);

    // Placeholder text; LoadValues replaces it from the record and the measured free space, as it
    // does the percent label below.
    stopLimit_ = new QLabel(QStringLiteral("捕获设置：磁盘剩余小于26.90GB时，停止数据记录"), this);
    stopLimit_->setWordWrap(true);
    slider_ = new QSlider(Qt::Horizontal, this);
    // The slider position is a percentage, which limitFor scales against freeBytes_.
    slider_->setRange(0, 100);
    slider_->setTickPosition(QSlider::NoTicks);
    slider_->setValue(0);
    percent_ = new QLabel(QStringLiteral("10 %"), this);
    percent_->setMinimumWidth(40);
    auto* sliderRow = new QHBoxLayout;
    sliderRow->addWidget(slider_, 1);
    sliderRow->addWidget(percent_);
    note_ = new QLabel(QStringLiteral("新建调试窗体时生效!"), this);
    note_->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addSpacing(12);
    layout->addWidget(stopLimit_);
    layout->addLayout(sliderRow);
    layout->addSpacing(12);
    layout->addWidget(note_);
    layout->addStretch(1);

    connect(browse_, &QPushButton::clicked, this, &CDlg_MemorySetting::OnBnClickedBrowse);
    connect(slider_, &QSlider::valueChanged, this, &CDlg_MemorySetting::onSliderMoved);
    new DialogKeyFilter(this, DialogKeyFilter::Mode::Drop);
}

void CDlg_MemorySetting::InitTexts()
{
    // Only these three labels change language here; the stop-limit label takes its language
    // whenever it is recomputed.
    const bool zh = bIsChinese.load();
    directoryLabel_->setText(zh ? QStringLiteral("数据缓冲目录：") : QStringLiteral("Buffer Directory:"));
    freeLabel_->setText(zh ? QStringLiteral("剩余可用空间：") : QStringLiteral("Remaining Space:"));
    note_->setText(zh ? QStringLiteral("新建调试窗体时生效!")
                      : QStringLiteral("Effective when creating a new serial port debugging form!"));
}

QString CDlg_MemorySetting::sizeText(std::uint64_t bytes)
{
    return sizeInto(bytes, QStringLiteral("%1 B"), QStringLiteral("%1 KB"), QStringLiteral("%1 MB"),
                    QStringLiteral("%1 GB"));
}

QString CDlg_MemorySetting::stopLimitText(std::uint64_t limit, bool chinese)
{
    if (chinese)
        return sizeInto(limit, QStringLiteral("捕获设置：磁盘剩余小于%1 B时，停止记录数据"),
                        QStringLiteral("捕获设置：磁盘剩余小于%1 KB时，停止记录数据"),
                        QStringLiteral("捕获设置：磁盘剩余小于%1 MB时，停止记录数据"),
                        QStringLiteral("捕获设置：磁盘剩余小于%1 GB时，停止记录数据"));
    return sizeInto(
        limit,
        QStringLiteral("Capture settings:When the remaining disk is less than %1 B, the data collection is stopped"),
        QStringLiteral("Capture settings:When the remaining disk is less than %1 KB, the data collection is stopped"),
        QStringLiteral("Capture settings:When the remaining disk is less than %1 MB, the data collection is stopped"),
        QStringLiteral("Capture settings:When the remaining disk is less than %1 GB, the data collection is stopped"));
}

bool CDlg_MemorySetting::usableDirectory(const std::filesystem::path& folder)
{
    if (folder.empty())
        return false;
    // The error_code forms keep a failure to create or inspect the folder from throwing; such a
    // failure falls through to the is_directory test, which then gives false.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec))
        return false;
    // Write and search permission are both needed to create files inside the folder.
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::uint64_t CDlg_MemorySetting::limitFor(int position) const
{
    // Example: position 10 with 50 GiB free gives a limit of 5 GiB; before any successful
    // measurement freeBytes_ is 0, and so is every limit.
    return static_cast<std::uint64_t>(static_cast<double>(position) * freeBytes_ / 100.0);
}

void CDlg_MemorySetting::measureFreeSpace(const QString& folder)
{
    // On failure freeBytes_ keeps the previous measurement, so the limit is then computed from the
    // last folder that could be measured.
    if (const auto free = freeSpaceFor(toPath(folder))) {
        freeBytes_ = static_cast<double>(*free);
        freeSpace_->setText(sizeText(*free));
    } else {
        freeSpace_->clear();
    }
}

void CDlg_MemorySetting::LoadValues()
{
    showStored(directory_, QString::fromStdU16String(record.BufferDirectory));
    position_ = static_cast<int>(record.Percentage);
    // setValue fires onSliderMoved only when the value changes, and then with the old freeBytes_;
    // the label is therefore set again below, after the new measurement.
    slider_->setValue(position_);
    percent_->setText(QStringLiteral("%1%").arg(position_));
    measureFreeSpace(directory_->text());
    stopLimit_->setText(stopLimitText(limitFor(position_), bIsChinese.load()));
}

void CDlg_MemorySetting::onSliderMoved(int position)
{
    position_ = position;
    percent_->setText(QStringLiteral("%1%").arg(position));
    stopLimit_->setText(stopLimitText(limitFor(position), bIsChinese.load()));
}

void CDlg_MemorySetting::badDirectory(const QString& folder)
{
    ui::messageBox(this,
                   bIsChinese.load()
                       ? QStringLiteral("缓冲文件目录无法使用，请重新指定：\n") + folder
                       : QStringLiteral("The buffer directory cannot be used, please choose another:\n") + folder);
}

void CDlg_MemorySetting::OnBnClickedBrowse()
{
    QString start = directory_->text();
    // An empty edit starts the chooser in the temporary folder.
    if (start.isEmpty())
        start = QString::fromStdU16String(TempFolder().u16string());
    const QString chosen = ui::fileDialogs().directory(this, QStringLiteral("请指定缓冲文件所在文件夹："), start);
    // An empty result means the chooser was cancelled, and the page is left as it was.
    if (chosen.isEmpty())
        return;
    // A folder that fails the check is not taken; the edit and the free space keep their old
    // values.
    if (!usableDirectory(toPath(chosen))) {
        badDirectory(chosen);
        return;
    }
    directory_->setText(chosen);
    measureFreeSpace(chosen);
    // The percentage stays; only the free space behind it changed.
    stopLimit_->setText(stopLimitText(limitFor(position_), bIsChinese.load()));
}

bool CDlg_MemorySetting::SaveValues()
{
    QString folder = directory_->text();
    // An empty edit saves the temporary folder, which is checked like any other.
    if (folder.isEmpty())
        folder = QString::fromStdU16String(TempFolder().u16string());
    if (!usableDirectory(toPath(folder))) {
        badDirectory(folder);
        // Focus goes back to the edit, and record is left untouched.
        directory_->setFocus();
        return false;
    }
    record.BufferDirectory = folder.toStdU16String();
    record.Percentage = static_cast<std::uint32_t>(position_);
    // The limit is fixed at save time from the current free-space measurement.
    record.StopLimit = limitFor(position_);
    return true;
}

} // namespace valkyn
