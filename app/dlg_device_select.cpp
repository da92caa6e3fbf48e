/*
 * Builds a dialog that lists the devices enumerated by the shared DevInfoModel in a combo box,
 * shows the chosen entry's details in two collapsible groups, and counts found and openable
 * devices in the status pane. Construction enumerates once. refill rebuilds the combo from the
 * model's current list, and showDetails keeps the model's selected index in step with the combo;
 * OnOK then checks that index. An enumeration failure sets cancelled_, and showEvent turns that
 * into a reject once the dialog appears. The properties view is a single non-modal child that is
 * replaced on each request.
 */
#include "app/dlg_device_select.h"

#include "app/device_properties_dlg.h"
#include "app/failure_report.h"
#include "app/list_ctrl_category_groups.h"
#include "engine/dev_info_model.h"
#include "engine/log.h"
#include "platform/ui/message_boxes.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

namespace valkyn {
namespace {
// Sets the busy cursor for the life of the object, so showDetails restores it on every return path
// after the object is made.
struct WaitCursor {
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};
QString q(const std::u16string& s)
{
    return QString::fromStdU16String(s);
}
} // namespace

DlgDeviceSelect::DlgDeviceSelect(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("DlgDeviceSelect"));
    setWindowTitle(QStringLiteral("Valkyn - KX770/KX790 设备选择界面"));
    setWindowIcon(QIcon(QStringLiteral(":/images/valkyn_32.png")));

    // The outer layout has no margins so the status bar reaches the dialog edges; the widgets sit
    // in the inner body layout with its own margins, and body takes the stretch.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(11, 11, 11, 6);
    layout->addLayout(body, 1);

    auto* selectBox = new QGroupBox(QStringLiteral("设备选择"), this);
    auto* selectLayout = new QHBoxLayout(selectBox);
    combo_ = new QComboBox(selectBox);
    combo_->setObjectName(QStringLiteral("DeviceCombo"));
    combo_->setIconSize(QSize(16, 16));
    combo_->setMinimumContentsLength(40);
    selectLayout->addWidget(combo_);
    body->addWidget(selectBox);

    auto* infoBox = new QGroupBox(QStringLiteral("设备信息"), this);
    auto* infoLayout = new QVBoxLayout(infoBox);
    // Column 0 holds the item name and column 1 its value; showDetails writes both.
    details_ = new CListCtrl_Category_Groups(infoBox);
    details_->setObjectName(QStringLiteral("DeviceDetails"));
    details_->InsertColumn(0, QStringLiteral("Item"), 100);
    details_->InsertColumn(1, QStringLiteral("Value"), 500);
    details_->setMinimumHeight(170);
    infoLayout->addWidget(details_);
    body->addWidget(infoBox, 1);

    auto* buttons = new QHBoxLayout;
    refresh_ = new QPushButton(QStringLiteral("刷新设备"), this);
    properties_ = new QPushButton(QStringLiteral("查看设备属性"), this);
    ok_ = new QPushButton(QStringLiteral("开始调试"), this);
    // Enter presses the start button.
    ok_->setDefault(true);
    buttons->addWidget(refresh_);
    buttons->addWidget(properties_);
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    body->addLayout(buttons);

    status_ = new QStatusBar(this);
    status_->setSizeGripEnabled(false);
    // refill and statusText find this label again by its object name, so the name must stay the
    // same in all three places.
    auto* statusLabel = new QLabel(status_);
    statusLabel->setObjectName(QStringLiteral("StatusPane"));
    status_->addWidget(statusLabel, 1);
    layout->addWidget(status_);

    connect(ok_, &QPushButton::clicked, this, &DlgDeviceSelect::OnOK);
    connect(refresh_, &QPushButton::clicked, this, &DlgDeviceSelect::OnRefresh);
    connect(properties_, &QPushButton::clicked, this, &DlgDeviceSelect::OnShowProperties);
    connect(combo_, &QComboBox::currentIndexChanged, this, &DlgDeviceSelect::OnSelectionChanged);

    resize(720, 400);
    // Enumerates while the dialog is still hidden, so a failure only sets cancelled_ here;
    // showEvent does the reject.
    refreshDeviceList();
}

DlgDeviceSelect::~DlgDeviceSelect()
{
    // The properties view is the dialog's own; it goes with it.
    delete propertiesDlg_.data();
}

QString DlgDeviceSelect::statusText() const
{
    const auto* label = status_->findChild<QLabel*>(QStringLiteral("StatusPane"));
    return label ? label->text() : QString();
}

void DlgDeviceSelect::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The reject is posted to the event loop rather than called here, so the show completes before
    // the dialog closes; the creator can read cancelled() to tell this case from a user cancel.
    if (cancelled_)
        QTimer::singleShot(0, this, &QDialog::reject);
}

bool DlgDeviceSelect::refreshDeviceList()
{
    if (!DevInfoModel::instance().enumerateDevices()) {
        // The system error is read at once, before the message box and report calls can change it.
        const int error = sys::lastError();
        ui::messageBox(this, QStringLiteral("无法获取相关设备信息"), QStringLiteral("Error"));
        reportFailureReason("无法获取相关设备信息", systemErrorSuffix(error));
        cancelled_ = true;
        // Rejected only when showing; during construction the dialog is not yet visible.
        if (isVisible())
            reject();
        return false;
    }
    refill();
    return true;
}

void DlgDeviceSelect::refill()
{
    // Both buttons stay off until showDetails accepts an index, so an empty list leaves them
    // disabled.
    ok_->setEnabled(false);
    properties_->setEnabled(false);
    // Blocks currentIndexChanged while the combo is cleared and filled, so OnSelectionChanged does
    // not run for every item; the first entry is then shown by an explicit call.
    const QSignalBlocker block(combo_);
    combo_->clear();
    const DevInfoModel& model = DevInfoModel::instance();
    int debuggable = 0;
    const QIcon icon(QStringLiteral(":/images/select_device.png"));
    for (const DeviceListEntry& entry : model.devices()) {
        combo_->addItem(icon, q(entry.deviceDesc));
        // Counts entries whose handle opened; only these pass OnOK.
        if (entry.handleValid)
            ++debuggable;
    }
    if (combo_->count() > 0) {
        combo_->setCurrentIndex(0);
        showDetails(0);
    } else {
        details_->DeleteAllItems();
    }
    auto* label = status_->findChild<QLabel*>(QStringLiteral("StatusPane"));
    // Example: three devices with two valid handles give the counts 3 and 2; the first count comes
    // from the model, the second from the loop above.
    label->setText(
        QStringLiteral("%1 个 KX770/KX790 设备被发现，%2 个设备可调试").arg(model.deviceCount()).arg(debuggable));
}

void DlgDeviceSelect::OnSelectionChanged(int index)
{
    showDetails(index);
}

void DlgDeviceSelect::showDetails(int index)
{
    DevInfoModel& model = DevInfoModel::instance();
    // Also drops index -1, which the combo reports when it is emptied.
    if (index < 0 || index >= model.deviceCount())
        return;
    // OnOK reads the model's selected index, so it must follow every change of the combo.
    model.setSelectedIndex(index);
    ok_->setEnabled(true);
    properties_->setEnabled(true);

    WaitCursor wait;
    const DeviceListEntry entry = *model.getDevice(index);
    details_->DeleteAllItems();
    details_->RemoveAllGroups();
    details_->EnableGroupView(true);
    // Rows are inserted in order and collected per group; the groups are added afterwards and each
    // row is then assigned to its group. An empty field gives no row.
    std::vector<int> infoRows, stringRows;
    auto addRow = [this](const QString& label, const std::u16string& value) {
        const int row = details_->InsertItem(details_->GetItemCount(), label);
        details_->SetItemText(row, 1, q(value));
        return row;
    };
    if (!entry.vid.empty())
        infoRows.push_back(addRow(QStringLiteral("Vendor ID"), entry.vid));
    if (!entry.pid.empty())
        infoRows.push_back(addRow(QStringLiteral("Product ID"), entry.pid));
    if (!entry.locationInfo.empty())
        infoRows.push_back(addRow(QStringLiteral("Location Info"), entry.locationInfo));
    if (!entry.busReportedDesc.empty())
        stringRows.push_back(addRow(QStringLiteral("iProduct"), entry.productString));
    if (!entry.manufacturer.empty())
        stringRows.push_back(addRow(QStringLiteral("iManufacturer"), entry.manufacturerString));
    details_->AddGroup(0, 0, QStringLiteral("Device Information"), CListCtrl_Category_Groups::kStateCollapsible,
                       Qt::AlignLeft);
    details_->AddGroup(1, 1, QStringLiteral("String Descriptor"), CListCtrl_Category_Groups::kStateCollapsible,
                       Qt::AlignLeft);
    for (int row : infoRows)
        details_->SetRowGroup(row, 0);
    for (int row : stringRows)
        details_->SetRowGroup(row, 1);
}

void DlgDeviceSelect::OnOK()
{
    const DevInfoModel& model = DevInfoModel::instance();
    // Reads the model's selection, not the combo; showDetails keeps the two equal.
    const int index = model.getSelectedIndex();
    if (index < 0 || index >= model.deviceCount())
        return;
    const DeviceListEntry entry = *model.getDevice(index);
    // A device that was found but not opened keeps the dialog open and shows why opening failed.
    if (!entry.handleValid) {
        ui::messageBox(this, q(entry.openError));
        return;
    }
    accept();
}

void DlgDeviceSelect::OnRefresh()
{
    refill();
}

void DlgDeviceSelect::OnShowProperties()
{
    const DevInfoModel& model = DevInfoModel::instance();
    // Returns without a view when getDevice gives no entry for the combo's index.
    const int index = combo_->currentIndex();
    const std::optional<DeviceListEntry> entry = model.getDevice(index);
    if (!entry)
        return;
    // The properties view does not block: the dialog and the program go on while it is open.
    delete propertiesDlg_.data();
    // The QPointer is null once the earlier view has been destroyed, so the delete above is then a
    // no-op. The new view is parented to this dialog and placed 50 by 30 pixels from its top-left
    // corner.
    propertiesDlg_ = new DevicePropertiesDlg(*entry, this);
    propertiesDlg_->move(frameGeometry().topLeft() + QPoint(50, 30));
    propertiesDlg_->show();
}

void DlgDeviceSelect::OnDeviceChange()
{
    // Unlike OnRefresh this enumerates again, and a failure closes the open dialog through reject.
    refreshDeviceList();
}

} // namespace valkyn
