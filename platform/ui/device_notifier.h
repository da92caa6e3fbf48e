#pragma once
// Arrival and removal of devices of the maker's interface class, delivered on the user-interface
// thread: the Qt side of valkyn::usb::DeviceMonitor (udev monitor on the linux backend, the bus's
// own events on the emulated one). The main frame connects to the two signals; the path is the
// device-interface path (\\?\USB#VID_...#<sysfs name>#{46DD7EB2-...}) that parseDevicePath reads.
#include <QObject>
#include <QString>

#include <memory>

namespace valkyn::usb {
class DeviceMonitor;
class DeviceSetup;
} // namespace valkyn::usb

namespace valkyn::ui {

class DeviceNotifier : public QObject {
    Q_OBJECT
public:
    // Watches through the process-wide DeviceSetup (or the one given, which must outlive this).
    explicit DeviceNotifier(QObject* parent = nullptr);
    DeviceNotifier(usb::DeviceSetup& setup, QObject* parent);
    ~DeviceNotifier() override;

    // False when the backend cannot report arrival and removal.
    bool active() const;

signals:
    void interfaceArrived(const QString& interfacePath);
    void interfaceRemoved(const QString& interfacePath);

private:
    std::unique_ptr<usb::DeviceMonitor> monitor_; // stopped first in the destructor
};

} // namespace valkyn::ui
