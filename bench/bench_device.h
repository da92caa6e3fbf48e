#pragma once
// The emulated device the engine and chain benchmarks read from and write to.
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"

#include <memory>
#include <vector>

namespace valkyn::bench {

// Device "1-1" with the given interfaces on an emulated bus of its own, opened with time-outs of
// one second; closed again at the end.
class PluggedDevice {
public:
    explicit PluggedDevice(const std::vector<usb::emu::InterfaceDef>& interfaces)
    {
        using namespace usb;
        bus_ = std::make_shared<EmulatedBus>();
        UsbStack::instance().replaceBackend(bus_);
        EmulatedDeviceSpec s;
        s.sysName = "1-1";
        s.deviceDescriptor = emu::deviceDescriptor(EmulatedBus::kDefaultVendorId, EmulatedBus::kLoopbackProductId);
        s.configDescriptor = emu::configDescriptor(interfaces);
        device = bus_->plug(std::move(s));
        UsbError error{};
        handle = UsbStack::instance().open("1-1", {}, error);
        KX790SetTimeoutEx(handle, 1000, 1000, 1000, 1000);
    }
    ~PluggedDevice() { usb::UsbStack::instance().close(handle); }
    PluggedDevice(const PluggedDevice&) = delete;
    PluggedDevice& operator=(const PluggedDevice&) = delete;

    std::shared_ptr<usb::EmulatedDevice> device;
    KX790_HANDLE handle = usb::kInvalidHandle;

private:
    std::shared_ptr<usb::EmulatedBus> bus_;
};

} // namespace valkyn::bench
