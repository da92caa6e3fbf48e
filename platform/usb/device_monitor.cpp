#include "platform/usb/device_monitor.h"

#include "platform/usb/device_setup.h"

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
    subscription_.reset();  // waits for a callback that is running
}

void DeviceMonitor::onHotplug(const HotplugEvent& event)
{
    std::vector<InterfaceEvent> events;
    {
        std::lock_guard lock(mutex_);
        if (event.kind == HotplugKind::Arrived) {
            setup_.refresh();
            auto paths = setup_.makerInterfacePathsOf(event.sysName);
            for (const auto& p : paths)
                events.push_back({true, p});
            known_[event.sysName] = std::move(paths);
        } else {
            // The device is gone: its paths are those it had when last seen.
            if (auto it = known_.find(event.sysName); it != known_.end()) {
                for (const auto& p : it->second)
                    events.push_back({false, p});
                known_.erase(it);
            }
            setup_.refresh();
        }
    }
    for (const auto& e : events)
        callback_(e);
}

} // namespace valkyn::usb
