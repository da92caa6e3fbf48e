/*
 * Shows one device list entry in a non-modal dialog. A bold plain-text heading sits above a
 * two-column list of label and value rows built from the entry's fields, and each value is also
 * its row's tool tip. The dialog's width is fitted to both columns when it is built, and rows
 * reads the list back in display order.
 */
#include "app/device_properties_dlg.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace valkyn {
namespace {
// Converts the entry's UTF-16 strings for Qt.
QString q(const std::u16string& s)
{
    return QString::fromStdU16String(s);
}
} // namespace

DevicePropertiesDlg::DevicePropertiesDlg(const DeviceListEntry& entry, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DevicePropertiesDlg"));
    setWindowTitle(q(entry.deviceDesc) + QStringLiteral(" 属性"));
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    // The description comes from the device: shown as it stands, never as markup.
    auto* heading = new QLabel(q(entry.deviceDesc), this);
    heading->setTextFormat(Qt::PlainText);
    QFont f = heading->font();
    f.setBold(true);
    heading->setFont(f);
    layout->addWidget(heading);

    list_ = new QTreeWidget(this);
    list_->setColumnCount(2);
    list_->setHeaderLabels({QStringLiteral("属性"), QStringLiteral("值")});
    list_->setRootIsDecorated(false);
    list_->setAlternatingRowColors(true);
    // Both columns are as wide as their widest text: a device path is long and must show whole.
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    auto add = [this](const QString& label, const QString& value) {
        auto* item = new QTreeWidgetItem(list_, {label, value});
        // The tool tip repeats the value, so a long path can still be read when the column is cut.
        item->setToolTip(1, value);
    };
    add(QStringLiteral("设备描述"), q(entry.deviceDesc));
    add(QStringLiteral("设备实例路径"), q(entry.instanceId));
    add(QStringLiteral("设备接口路径"), q(entry.interfacePath));
    add(QStringLiteral("总线报告的设备描述"), q(entry.busReportedDesc));
    add(QStringLiteral("制造商"), q(entry.manufacturer));
    add(QStringLiteral("位置信息"), q(entry.locationInfo));
    add(QStringLiteral("Vendor ID"), q(entry.vid));
    add(QStringLiteral("Product ID"), q(entry.pid));
    // The interface number row exists only for composite devices, so a composite entry has one row
    // more than a plain one.
    if (entry.composite)
        add(QStringLiteral("接口编号 (MI)"), q(entry.mi));
    add(QStringLiteral("复合设备"), entry.composite ? QStringLiteral("是") : QStringLiteral("否"));
    add(QStringLiteral("iManufacturer"), q(entry.manufacturerString));
    add(QStringLiteral("iProduct"), q(entry.productString));
    // An openable device shows a fixed text; otherwise the row shows the entry's own error text as
    // it stands.
    add(QStringLiteral("设备状态"), entry.handleValid ? QStringLiteral("设备可以打开") : q(entry.openError));
    layout->addWidget(list_, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
    // Wide enough for both columns whole, as far as the screen allows.
    int width = 620;
    if (const QScreen* shown = screen()) {
        // The scroll bar's width is counted even when none shows, so one appearing later does not
        // cover the value column.
        int columns = 2 * list_->frameWidth() + list_->verticalScrollBar()->sizeHint().width();
        for (int c = 0; c < list_->columnCount(); ++c) {
            // Each column is resized to its contents first, so the width added is its content
            // width.
            list_->resizeColumnToContents(c);
            columns += list_->columnWidth(c);
        }
        const QMargins margins = layout->contentsMargins();
        width = std::clamp(columns + margins.left() + margins.right(), width,
                           std::max(width, shown->availableGeometry().width()));
    }
    resize(width, 380);
}

// Reads only the top-level items, in list order, as label and value pairs.
QList<QPair<QString, QString>> DevicePropertiesDlg::rows() const
{
    QList<QPair<QString, QString>> out;
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        out.append({list_->topLevelItem(i)->text(0), list_->topLevelItem(i)->text(1)});
    return out;
}

} // namespace valkyn
