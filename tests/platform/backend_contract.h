#pragma once
// What every USB backend does the same behind the device setup facade and the driver library: one
// table of cases, run on each backend through a rig. A rig puts its backend behind the USB stack
// for its lifetime, with a loopback device "1-1" (bulk OUT 0x01 back to IN 0x81, four endpoints,
// port 1 of the root hub "usb1") and a function whose interface a kernel driver serves.
#include "platform/usb/device_setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace valkyn::usb::test {

inline const std::string kLoopbackId = "USB\\VID_F055&PID_7900\\1-1";
inline const std::string kLoopbackPath = "\\\\?\\USB#VID_F055&PID_7900#1-1#" + std::string(kMakerInterfaceClass);
inline const std::string kRootHubPath = "\\\\?\\USB#ROOT_HUB#usb1#" + std::string(kHubInterfaceClass);

struct PropertyCase {
    std::string id;
    DeviceProperty property;
    PropertyStatus status;
    std::string value;
};

// Checks each property through the facade: its status and its value.
inline void expectProperties(const std::vector<PropertyCase>& cases)
{
    ASSERT_TRUE(DeviceSetup::instance().refresh());
    for (const auto& c : cases) {
        std::string value;
        EXPECT_EQ(DeviceSetup::instance().property({c.id}, c.property, value), c.status) << c.id;
        EXPECT_EQ(value, c.value) << c.id;
    }
}

class BackendRig {
public:
    BackendRig(std::string manufacturer, std::string product, DevNode servedFunction, std::string servedInterface,
               std::string servedDriver)
        : manufacturer(std::move(manufacturer)),
          product(std::move(product)),
          servedFunction(std::move(servedFunction)),
          servedInterface(std::move(servedInterface)),
          servedDriver(std::move(servedDriver))
    {}
    virtual ~BackendRig() = default;

    // The device side: stalls an endpoint, says whether it is stalled.
    virtual void stall(std::uint8_t address) = 0;
    virtual bool stalled(std::uint8_t address) const = 0;
    // While on, a transfer of the endpoint that was cancelled ends only when it is off again (its
    // end waits at the host).
    virtual void holdCancelled(std::uint8_t address, bool on) = 0;
    // At most this many bytes wait on the loopback (0: its usual bound); a write that finds no room
    // waits at the device until reads make it. And the writes waiting there.
    virtual void limitLoopback(std::size_t bytes) = 0;
    virtual std::size_t pendingWrites() const = 0;
    // The driver bound to the kernel-served function's interface now ("" when none).
    virtual std::string kernelDriver() const = 0;

    // The loopback device's texts.
    const std::string manufacturer;
    const std::string product;
    // The function a kernel driver serves: its node, its interface's sysfs name and the driver.
    const DevNode servedFunction;
    const std::string servedInterface;
    const std::string servedDriver;
};

struct BackendKind {
    const char* name;
    std::function<std::unique_ptr<BackendRig>()> make;
};

inline void PrintTo(const BackendKind& kind, std::ostream* os)
{
    *os << kind.name;
}

inline std::string backendName(const ::testing::TestParamInfo<BackendKind>& info)
{
    return info.param.name;
}

class BackendContractTest : public ::testing::TestWithParam<BackendKind> {
protected:
    void SetUp() override { rig = GetParam().make(); }
    void TearDown() override
    {
        if (handle != kInvalidHandle)
            setup().closeHandle(handle);
        rig.reset();
    }
    DeviceSetup& setup() { return DeviceSetup::instance(); }
    // Opens the loopback device with this time-out for every kind of transfer.
    void openLoopback(std::uint32_t timeoutMs = 1000);

    std::unique_ptr<BackendRig> rig;
    Handle handle = kInvalidHandle;
};

} // namespace valkyn::usb::test
