#pragma once
// The device information pane: the debugged device as a tree of its speed and name, its default
// control endpoint, configurations, interfaces and endpoints. A double click on an endpoint opens a
// debug window on it; a right click opens the pane's menu (reset endpoint, reset device, single
// endpoint debug), whose commands go to the main frame.
#include "engine/usb_descriptors.h"

#include <QDockWidget>
#include <QIcon>
#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QMenu;

namespace valkyn {

class CtrlSFilter;

// The tree of the pane. Its tool tips show above every other window.
class CViewTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit CViewTree(QWidget* parent = nullptr);
};

class DeviceInfoWnd : public QDockWidget {
    Q_OBJECT
public:
    // Image indices of the tree's image strip.
    enum Image { kImageDevice = 0, kImageControl, kImageConfiguration, kImageInterface, kImageIn, kImageOut };
    static constexpr int kItemDataRole = Qt::UserRole;

    DeviceInfoWnd(const QString& caption, QWidget* parent);
    ~DeviceInfoWnd() override;

    // Loads the images and fills the tree. Shows "Failed to load PNG resource!" and returns false
    // when the image strip cannot be loaded.
    bool Create();
    // Adds the debugged device's items; does nothing while no device is open. It does not clear
    // the tree first: the pane is filled once.
    void FillDeviceTree();

    CViewTree* tree() const { return tree_; }
    // Whether the last right-clicked item was an endpoint other than the control endpoint, and
    // the endpoint index it carries (0xFF when none).
    bool resetAllowed() const { return resetAllowed_; }
    std::uint8_t menuEndpoint() const { return menuEndpoint_; }

    // The handlers of the tree (public so that tests drive them as the mouse would).
    void OnDblClick(QTreeWidgetItem* item);
    // Works out the menu for the item under the point of the tree's viewport; nullptr when no item
    // is hit. The caller shows it.
    std::unique_ptr<QMenu> OnRightClick(const QPoint& viewportPoint);

    // Where the pane sends its commands; the main frame sets them.
    std::function<void()> onNewDocument; // a debug window for SelectedEndpoints / DebugWindowKind
    std::function<void()> onResetEndpoint;
    std::function<void()> onResetDevice;
    std::function<void()> onEndpointDebug;

    static QString speedTag(int speed);

private:
    void addInterfaceItems(const DEVINFO::UsbInterfaceEntry& interface, QTreeWidgetItem* parent);
    QTreeWidgetItem* addItem(QTreeWidgetItem* parent, const QString& text, int image, int data);

    CViewTree* tree_;
    std::vector<QIcon> images_;
    bool resetAllowed_ = false;
    std::uint8_t menuEndpoint_ = 0xFF;
    CtrlSFilter* filter_;
};

} // namespace valkyn
