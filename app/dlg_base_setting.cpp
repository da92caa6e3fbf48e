/*
 * Builds the base settings page and moves values between its widgets and a BaseSettingInfo record.
 * The kTimeouts table ties each of the four edits to its label, error message and record field, so
 * the constructor, LoadValues and SaveValues walk the same order by index. LoadValues fills the
 * edits and the encoding from record, but the exclusive box from AppSettings. SaveValues checks
 * each edit and writes it into record. The reset button and the exclusive box act on the device
 * handle at once, not on save.
 */
#include "app/dlg_base_setting.h"

#include "engine/dev_info_model.h"
#include "engine/log.h"
#include "engine/text_utils.h"
#include "platform/ui/message_boxes.h"
#include "platform/usb/kx790.h"
#include "windows/dialog_key_filter.h"
#include "windows/widget_helpers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <limits>

namespace valkyn {
namespace {

// One row of the time-out table. field is a pointer to a BaseSettingInfo member, so a single loop
// can read and write any of the four time-outs.
struct TimeoutEdit {
    const char* label;
    const char* message;
    std::uint32_t BaseSettingInfo::*field;
};

// In the order of the page and of SaveValues.
const TimeoutEdit kTimeouts[4] = {
    {"数据块上传超时 (ms)：", "请正确设置读超时间隔", &BaseSettingInfo::iReadTimeout},
    {"数据块下传超时 (ms)：", "请正确设置写超时间隔", &BaseSettingInfo::iWriteTimeout},
    {"中断数据上传超时 (ms)：", "请正确设置中断数据上传超时", &BaseSettingInfo::iInterUpTimeout},
    {"辅助数据下传超时 (ms)：", "请正确设置辅助数据下传超时", &BaseSettingInfo::iAuxTimeout},
};

} // namespace

CDlg_BaseSetting::CDlg_BaseSetting(QWidget* parent) : QWidget(parent)
{
    auto* timeouts = new QGroupBox(QStringLiteral("超时设置"), this);
    auto* grid = new QGridLayout(timeouts);
    for (int i = 0; i < 4; ++i) {
        // Two time-outs share each grid row: i / 2 gives the row, (i % 2) * 2 the label's column,
        // and one more the edit's. For example, i = 3 puts its label at row 1, column 2 and its
        // edit at column 3.
        grid->addWidget(new QLabel(QString::fromUtf8(kTimeouts[i].label), timeouts), i / 2, (i % 2) * 2);
        auto* edit = new QLineEdit(QStringLiteral("500"), timeouts);
        limitTyping(edit, QStringLiteral("0-9"), 3);
        edit->setMaximumWidth(80);
        grid->addWidget(edit, i / 2, (i % 2) * 2 + 1);
        edits_[i] = edit;
    }

    auto* device = new QGroupBox(QStringLiteral("设备控制"), this);
    auto* deviceRow = new QHBoxLayout(device);
    reset_ = new QPushButton(QStringLiteral("复位设备"), device);
    exclusive_ = new QCheckBox(QStringLiteral("独占设备"), device);
    deviceRow->addWidget(reset_);
    deviceRow->addSpacing(24);
    deviceRow->addWidget(exclusive_);
    deviceRow->addStretch(1);

    auto* encodingBox = new QGroupBox(QStringLiteral("编码设置"), this);
    auto* encodingRow = new QHBoxLayout(encodingBox);
    encodingRow->addWidget(new QLabel(QStringLiteral("编码设置："), encodingBox));
    encoding_ = new QComboBox(encodingBox);
    encoding_->addItems({QStringLiteral("GBK"), QStringLiteral("UTF8")});
    encoding_->setCurrentIndex(0);
    encodingRow->addWidget(encoding_);
    encodingRow->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(timeouts);
    layout->addWidget(device);
    layout->addWidget(encodingBox);
    layout->addStretch(1);

    // Without a device handle the reset and exclusive controls are disabled, since both act on the
    // handle at once.
    if (!DevInfoModel::instance().hasHandle()) {
        reset_->setEnabled(false);
        exclusive_->setEnabled(false);
    }
    connect(reset_, &QPushButton::clicked, this, &CDlg_BaseSetting::OnBnClickedResetDevice);
    connect(exclusive_, &QCheckBox::clicked, this, &CDlg_BaseSetting::OnBnClickedExclusive);
    // Enter and Escape neither close the sheet nor press a button while this page has the focus.
    new DialogKeyFilter(this, DialogKeyFilter::Mode::Drop);
}

void CDlg_BaseSetting::LoadValues()
{
    for (int i = 0; i < 4; ++i)
        showStored(edits_[i], QString::number(record.*kTimeouts[i].field));
    // Any Encode other than 1 shows as GBK.
    encoding_->setCurrentIndex(record.Encode == 1 ? 1 : 0);
    // The exclusive state is read from AppSettings, the same place OnBnClickedExclusive writes it,
    // not from record.
    exclusive_->setChecked(AppSettings.BaseSetting.Exclusive != 0);
}

bool CDlg_BaseSetting::SaveValues()
{
    for (int i = 0; i < 4; ++i) {
        const QString text = edits_[i]->text();
        const QString message = QString::fromUtf8(kTimeouts[i].message);
        // The loop stops at the first bad edit, and the fields before it have already been written
        // into record.
        if (!isInteger(text.toStdU16String())) {
            ui::messageBox(this, message);
            edits_[i]->setFocus();
            return false;
        }
        // A stored value is shown whole and may be edited without growing; what no longer fits
        // the driver's 32-bit time-out is refused by name instead of being cut.
        bool fits = false;
        const qulonglong value = text.toULongLong(&fits);
        // toULongLong fails on text beyond 64 bits, and the comparison catches values from 2^32
        // up. For example, 4294967295 is taken and 4294967296 is refused.
        if (!fits || value > std::numeric_limits<std::uint32_t>::max()) {
            ui::messageBox(this, QStringLiteral("%1：%2 超出范围（0 至 %3）")
                                     .arg(message, text)
                                     .arg(std::numeric_limits<std::uint32_t>::max()));
            edits_[i]->setFocus();
            return false;
        }
        record.*kTimeouts[i].field = static_cast<std::uint32_t>(value);
    }
    // currentIndex is -1 when nothing is selected; max turns that into 0, GBK.
    record.Encode = static_cast<std::uint32_t>(std::max(0, encoding_->currentIndex()));
    return true;
}

void CDlg_BaseSetting::OnBnClickedResetDevice()
{
    // The outcome is only logged; nothing on the page changes.
    if (KX790ResetDevice(DevInfoModel::instance().getHandle()))
        logSystemError("设备复位！");
    else
        logSystemError("复位设备失败！");
}

void CDlg_BaseSetting::OnBnClickedExclusive()
{
    const bool on = exclusive_->isChecked();
    // The return of KX790SetExclusive is not checked, so AppSettings follows the checkbox either
    // way.
    KX790SetExclusive(DevInfoModel::instance().getHandle(), on ? 1 : 0);
    AppSettings.BaseSetting.Exclusive = on ? 1 : 0;
}

} // namespace valkyn
