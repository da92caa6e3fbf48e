#pragma once
// Arrival and removal of devices of the maker's interface class, Qt-free. It subscribes to the
// backend's hotplug reports (udev monitor on the linux backend, the bus's own events on the
// emulated one), reads the bus again and compares the device's interface paths of served
// functions with those it had: new paths are reported as arrived, vanished ones as removed (so a
// kernel driver detached or attached counts too). The callback runs on the backend's thread.
// platform/ui/device_notifier.h carries them to the user-interface thread.
#include "platform/usb/usb_backend.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace valkyn::usb {

class DeviceSetup;

struct InterfaceEvent {
    bool arrived = true;
    std::string interfacePath; // \\?\USB#VID_...#<sysfs name>#{46DD7EB2-...}
};

class DeviceMonitor {
public:
    using Callback = std::function<void(const InterfaceEvent&)>;
    // Starts monitoring at once; `setup` must outlive the monitor.
    DeviceMonitor(DeviceSetup& setup, Callback callback);
    // Stops: after the destructor no callback runs any more.
    ~DeviceMonitor();
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;
    bool active() const { return subscription_ != nullptr; }

private:
    void onHotplug(const HotplugEvent& event);
    DeviceSetup& setup_;
    Callback callback_;
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> known_; // sysfs name → maker interface paths
    std::unique_ptr<UsbBackend::Subscription> subscription_;
};

} // namespace valkyn::usb
