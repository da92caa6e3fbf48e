/*
 * Shows the debugged device in a one-column tree and turns mouse actions on it into commands for
 * the main frame. Create cuts six 16-pixel icons from an image strip and, when a device is already
 * open, calls FillDeviceTree. FillDeviceTree walks the model's parsed configuration descriptor
 * into device, configuration, interface and endpoint items. Each item stores an int under
 * kItemDataRole: the model's pipe index for an endpoint, and -1 for the other items and for
 * endpoints with no open pipe. A double click turns that index into SelectedEndpoints and
 * DebugWindowKind before calling onNewDocument. A right click builds a menu whose actions call the
 * frame's callbacks, and records whether resetting an endpoint is allowed.
 */
#include "app/device_info_wnd.h"

#include "app/app_state.h"
#include "app/ctrl_s_filter.h"
#include "engine/dev_info_model.h"
#include "engine/usb_endpoints.h"
#include "platform/ui/message_boxes.h"
#include "windows/debug_window.h"

#include <QBitmap>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QPixmap>

namespace valkyn {

// The header is hidden and the single column is sized to its content without stretching, so long
// item texts are not cut at the pane's width.
CViewTree::CViewTree(QWidget* parent) : QTreeWidget(parent)
{
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(true);
    setItemsExpandable(true);
    setUniformRowHeights(true);
    setIconSize(QSize(16, 16));
    setIndentation(16);
    setSelectionMode(QAbstractItemView::SingleSelection);
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
}

DeviceInfoWnd::DeviceInfoWnd(const QString& caption, QWidget* parent)
    : QDockWidget(caption, parent), tree_(new CViewTree(this)), filter_(new CtrlSFilter(this))
{
    setObjectName(QStringLiteral("DeviceInfoWnd"));
    tree_->setObjectName(QStringLiteral("DeviceTree"));
    setWidget(tree_);
    // The docking library's own pane menu does not appear on this pane.
    setContextMenuPolicy(Qt::PreventContextMenu);
    // With a custom policy the tree emits customContextMenuRequested with a viewport position; the
    // lambda passes it to OnRightClick and maps it to global coordinates for exec.
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) { OnDblClick(item); });
    connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        auto menu = OnRightClick(pos);
        // exec blocks, and the menu is a unique_ptr, so the menu is destroyed when the lambda
        // returns.
        if (menu)
            menu->exec(tree_->viewport()->mapToGlobal(pos));
    });
    // watch covers only the pane and the children that exist now, so it runs after the tree has
    // been made.
    filter_->watch(this);
}

DeviceInfoWnd::~DeviceInfoWnd() = default;

bool DeviceInfoWnd::Create()
{
    const QPixmap strip(QStringLiteral(":/images/device_tree.png"));
    // The strip must hold six 16-pixel cells side by side, in the order of the Image enum, so at
    // least 96 by 16 pixels.
    if (strip.isNull() || strip.width() < 96 || strip.height() < 16) {
        ui::messageBox(this, QStringLiteral("Failed to load PNG resource!"));
        return false;
    }
    images_.clear();
    for (int i = 0; i < 6; ++i) {
        // Cell i starts at x = i * 16; for example kImageIn (4) is cut from x 64.
        QPixmap cell = strip.copy(i * 16, 0, 16, 16);
        // Black is the strip's mask colour.
        cell.setMask(cell.createMaskFromColor(Qt::black, Qt::MaskInColor));
        images_.emplace_back(cell);
    }
    // Filled at creation only for a device of the command line; otherwise after the first
    // selection.
    if (IsDebugging)
        FillDeviceTree();
    return true;
}

// Maps speed codes 0 to 3 to a tag. Any other code gives an empty string, and the root text then
// begins with the space that joins tag and name.
QString DeviceInfoWnd::speedTag(int speed)
{
    switch (speed) {
    case 0: return QStringLiteral("(LS)");
    case 1: return QStringLiteral("(FS)");
    case 2: return QStringLiteral("(HS)");
    case 3: return QStringLiteral("(SS)");
    default: return QString();
    }
}

QTreeWidgetItem* DeviceInfoWnd::addItem(QTreeWidgetItem* parent, const QString& text, int image, int data)
{
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
    item->setText(0, text);
    // An image index outside the loaded icons leaves the item without an icon instead of failing.
    if (image >= 0 && image < static_cast<int>(images_.size()))
        item->setIcon(0, images_[static_cast<std::size_t>(image)]);
    item->setData(0, kItemDataRole, data);
    return item;
}

void DeviceInfoWnd::FillDeviceTree()
{
    DevInfoModel& model = DevInfoModel::instance();
    const int count = model.getEndpointCount();
    // A count of zero means no device is open; the method returns before adding any item.
    if (count == 0)
        return;
    const QString name = QString::fromStdU16String(model.getDisplayName());
    const DEVINFO::UsbDeviceDescriptorEx descriptor = model.parseConfigDescriptor();
    const std::optional<DeviceListEntry> entry = model.getDebuggedDevice();
    const int speed = model.getSpeed();

    QTreeWidgetItem* root = addItem(nullptr, speedTag(speed) + QLatin1Char(' ') + name, kImageDevice, -1);
    QFont bold = root->font(0);
    bold.setBold(true);
    root->setFont(0, bold);

    // The control endpoint carries index count - 1; with three endpoints it is 2.
    addItem(root, QStringLiteral("Endpoint: 0, Control"), kImageControl, count - 1);

    // For a composite device only interfaces in the model's function interface set are listed. A
    // missing device entry counts as not composite.
    const bool composite = entry && entry->composite;
    const std::set<int> functionInterfaces = composite ? model.getFunctionInterfaces() : std::set<int>{};
    for (const DEVINFO::UsbConfigEntry& config : descriptor.configs) {
        QTreeWidgetItem* configItem =
            addItem(root, QString::asprintf("Configuration: %d ", config.descriptor.bConfigurationValue()),
                    kImageConfiguration, -1);
        for (const DEVINFO::UsbInterfaceEntry& interface : config.interfaces) {
            if (composite && !functionInterfaces.count(interface.descriptor.bInterfaceNumber()))
                continue;
            addInterfaceItems(interface, configItem);
        }
        configItem->setExpanded(true);
    }
    root->setExpanded(true);
}

void DeviceInfoWnd::addInterfaceItems(const DEVINFO::UsbInterfaceEntry& interface, QTreeWidgetItem* parent)
{
    QTreeWidgetItem* item = addItem(parent, QString::asprintf("Interface: %d", interface.descriptor.bInterfaceNumber()),
                                    kImageInterface, -1);
    const DevInfoModel& model = DevInfoModel::instance();
    for (const DEVINFO::EndpointDescriptor& ep : interface.endpoints) {
        // Per USB, bit 7 of the address gives the direction, its low four bits the number, and the
        // low two bits of bmAttributes the transfer type. For example, address 0x81 with
        // attributes 0x03 is endpoint 1 IN, type 3 (interrupt).
        const bool in = (ep.bEndpointAddress() & 0x80) != 0;
        const int type = ep.bmAttributes() & 3;
        const QString typeName =
            QString::fromStdU16String(std::u16string(EndpointTypeNames[static_cast<std::size_t>(type)]));
        const QString dir = in ? QStringLiteral("IN") : QStringLiteral("OUT");
        QString text;
        // Only interrupt (3) and isochronous (1) endpoints are polled at an interval, so only they
        // show bInterval.
        if (type == 3 || type == 1)
            text = QStringLiteral("Endpoint: %1,%2 %3, %4B, bInterval=%5")
                       .arg(ep.bEndpointAddress() & 0x0F)
                       .arg(typeName, dir)
                       .arg(ep.wMaxPacketSize())
                       .arg(ep.bInterval());
        else
            text = QStringLiteral("Endpoint: %1,%2 %3, %4B")
                       .arg(ep.bEndpointAddress() & 0x0F)
                       .arg(typeName, dir)
                       .arg(ep.wMaxPacketSize());
        const int index = model.findOpenPipeIndex(ep);
        // -1 means the endpoint has no open pipe. It is marked in its text, and its item carries
        // -1, so a double click on it does nothing.
        if (index == -1)
            text += QStringLiteral(" (未启用 !)");
        addItem(item, text, in ? kImageIn : kImageOut, index);
    }
    item->setExpanded(true);
}

void DeviceInfoWnd::OnDblClick(QTreeWidgetItem* item)
{
    // A null item falls back to the tree's current item, so the handler can be called without one.
    if (!item)
        item = tree_->currentItem();
    if (!item)
        return;
    const int data = item->data(0, kItemDataRole).toInt();
    // -1 marks the device, configuration and interface items and unopened endpoints, none of which
    // opens a window.
    if (data == -1)
        return;
    SelectedEndpoints = {data};
    DebugWindowKind = debugWindowKindOf(DevInfoModel::instance().getEndpoint(data));
    if (onNewDocument)
        onNewDocument();
}

std::unique_ptr<QMenu> DeviceInfoWnd::OnRightClick(const QPoint& viewportPoint)
{
    QTreeWidgetItem* item = tree_->itemAt(viewportPoint);
    if (!item)
        return nullptr;
    // Making the hit item current keeps the right-clicked item selected while its menu is open.
    tree_->setCurrentItem(item);
    auto menu = std::make_unique<QMenu>(this);
    QAction* reset = menu->addAction(QStringLiteral("复位端点"), this, [this] {
        if (onResetEndpoint)
            onResetEndpoint();
    });
    menu->addAction(QStringLiteral("复位设备"), this, [this] {
        if (onResetDevice)
            onResetDevice();
    });
    menu->addSeparator();
    menu->addAction(QStringLiteral("单端点调试"), this, [this] {
        if (onEndpointDebug)
            onEndpointDebug();
    });
    const int data = item->data(0, kItemDataRole).toInt();
    // -1 becomes 0xFF here, the value that means no endpoint.
    menuEndpoint_ = static_cast<std::uint8_t>(data);
    // Reset endpoint is disabled, and resetAllowed_ cleared, for items without an endpoint and for
    // the control endpoint. The other two actions stay enabled for any hit item.
    if (data == -1 || debugWindowKindOf(DevInfoModel::instance().getEndpoint(data)) == kDebugWindowControl) {
        resetAllowed_ = false;
        reset->setEnabled(false);
    } else {
        resetAllowed_ = true;
        reset->setEnabled(true);
    }
    return menu;
}

} // namespace valkyn
