#include "platform/ui/device_notifier.h"

#include "platform/usb/device_monitor.h"
#include "platform/usb/device_setup.h"

namespace valkyn::ui {

DeviceNotifier::DeviceNotifier(QObject* parent) : DeviceNotifier(usb::DeviceSetup::instance(), parent) {}

DeviceNotifier::DeviceNotifier(usb::DeviceSetup& setup, QObject* parent) : QObject(parent)
{
    // The monitor reports on a thread of the backend; each report is queued to this object's
    // thread. A report still queued when this object goes is dropped with it.
    monitor_ = std::make_unique<usb::DeviceMonitor>(setup, [this](const usb::InterfaceEvent& e) {
        const QString path = QString::fromStdString(e.interfacePath);
        const bool arrived = e.arrived;
        QMetaObject::invokeMethod(
            this,
            [this, path, arrived] {
                if (arrived)
                    emit interfaceArrived(path);
                else
                    emit interfaceRemoved(path);
            },
            Qt::QueuedConnection);
    });
}

DeviceNotifier::~DeviceNotifier()
{
    monitor_.reset(); // no report after this
}

bool DeviceNotifier::active() const
{
    return monitor_ && monitor_->active();
}

} // namespace valkyn::ui
