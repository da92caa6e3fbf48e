#include "platform/usb/device_monitor.h"

#include "platform/usb/device_setup.h"

#include <algorithm>

namespace valkyn::usb {

DeviceMonitor::DeviceMonitor(DeviceSetup& setup, Callback callback) : setup_(setup), callback_(std::move(callback))
{
    setup_.refresh();
    known_ = setup_.makerInterfacePaths();
    if (auto bus = setup_.backend())
        subscription_ = bus->subscribe([this](const HotplugEvent& e) { onHotplug(e); });
}

DeviceMonitor::~DeviceMonitor()
{
    subscription_.reset(); // waits for a callback that is running
}

void DeviceMonitor::onHotplug(const HotplugEvent& event)
{
    // Whatever the report (a device or one of its interfaces came or went, a kernel driver was
    // bound or unbound), the bus is read again and the device's interface paths are compared
    // with those it had: new ones arrived, missing ones were removed. A device whose interfaces
    // appear only after the device itself is then reported once they are there.
    std::vector<InterfaceEvent> events;
    {
        std::lock_guard lock(mutex_);
        setup_.refresh();
        std::vector<std::string> now = setup_.makerInterfacePathsOf(event.sysName);
        // The device's own removal report may come while sysfs still shows it.
        if (event.kind == HotplugKind::Removed && !event.interfaceOnly)
            now.clear();
        std::vector<std::string>& before = known_[event.sysName];
        for (const auto& p : before)
            if (std::find(now.begin(), now.end(), p) == now.end())
                events.push_back({false, p});
        for (const auto& p : now)
            if (std::find(before.begin(), before.end(), p) == before.end())
                events.push_back({true, p});
        if (now.empty())
            known_.erase(event.sysName);
        else
            before = std::move(now);
    }
    for (const auto& e : events)
        callback_(e);
}

} // namespace valkyn::usb
