#pragma once
// Fixture: a fresh emulated bus with the default devices behind the whole USB stack; and what the
// platform tests of every backend share: a read on another thread, driver command blocks.
#include "platform/sys/last_error.h"
#include "platform/usb/device_setup.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/kx790.h"
#include "platform/usb/usb_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <utility>
#include <vector>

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

// Plugs "1-3", a device whose interface 0 a kernel driver ("vendorserial") serves.
inline std::shared_ptr<EmulatedDevice> plugServedByKernelDriver(EmulatedBus& bus)
{
    EmulatedDeviceSpec s;
    s.sysName = "1-3";
    s.deviceDescriptor = emu::deviceDescriptor(0xF055, 0x7910);
    s.configDescriptor =
        emu::configDescriptor({{0, 0xFF, {{0x01, TransferType::Bulk, 64}, {0x81, TransferType::Bulk, 64}}}});
    s.kernelDrivers = {{0, "vendorserial"}};
    return bus.plug(std::move(s));
}

// Reads once on another thread: the driver call's result and the error it left.
inline std::future<std::pair<int, int>> readLater(Handle handle, std::uint8_t endpoint, std::uint32_t size = 512)
{
    return std::async(std::launch::async, [handle, endpoint, size] {
        std::vector<std::uint8_t> buf(size);
        std::uint32_t n = size;
        const int r = KX790ReadEndP(handle, endpoint, buf.data(), &n);
        return std::make_pair(r, sys::lastError());
    });
}

// A driver command block for a control request: function, length, the 8 setup bytes, then room
// for the data phase (holding `out` for an OUT request).
inline std::vector<std::uint8_t> controlBlock(std::vector<std::uint8_t> setup, std::vector<std::uint8_t> out = {})
{
    const std::uint16_t wLength = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));
    std::vector<std::uint8_t> block(16 + wLength);
    const std::uint32_t function = kCmdControlTransfer, length = wLength + 8u;
    std::memcpy(block.data(), &function, 4);
    std::memcpy(block.data() + 4, &length, 4);
    std::copy(setup.begin(), setup.end(), block.begin() + 8);
    std::copy(out.begin(), out.end(), block.begin() + 16);
    return block;
}

// Resets an endpoint (number, direction) through the driver command; the bytes it returns.
inline std::uint32_t resetEndpoint(Handle handle, std::uint8_t number, bool out)
{
    std::uint8_t block[12] = {};
    const std::uint32_t function = kCmdResetEndpoint, length = 4, value = 2u * number + 14u + (out ? 1u : 0u);
    std::memcpy(block, &function, 4);
    std::memcpy(block + 4, &length, 4);
    std::memcpy(block + 8, &value, 4);
    return KX790DriverCommand(handle, block);
}

} // namespace valkyn::usb::test
