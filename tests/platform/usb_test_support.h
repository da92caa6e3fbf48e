#pragma once
// Fixture: a fresh emulated bus with the default devices behind the whole USB stack.
#include "platform/usb/device_setup.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/usb_stack.h"

#include <gtest/gtest.h>

namespace valkyn::usb::test {

class EmulatedBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus = EmulatedBus::withDefaultDevices();
        UsbStack::instance().replaceBackend(bus);
        DeviceSetup::instance().refresh();
    }
    void TearDown() override
    {
        UsbStack::instance().replaceBackend(EmulatedBus::withDefaultDevices());
        DeviceSetup::instance().restoreDetachedDrivers();
    }
    // Opens a served device or function by its sysfs name (first maker path of it).
    Handle openBySysName(const std::string& sysName, std::size_t function = 0)
    {
        auto& setup = DeviceSetup::instance();
        setup.refresh();
        auto paths = setup.makerInterfacePathsOf(sysName);
        if (paths.size() <= function)
            return kInvalidHandle;
        return setup.openInterface(paths[function]);
    }
    std::shared_ptr<EmulatedBus> bus;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

} // namespace valkyn::usb::test
