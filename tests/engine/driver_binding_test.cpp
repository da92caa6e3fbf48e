// Driver binding on the emulated bus: a device served by a kernel driver is bound to the generic
// service for the process and gets its driver back at the explicit shutdown; a device already on the
// generic service, an unknown id, case-insensitive node search, a replug while bound.
#include "emulated_model_fixture.h"
#include "engine/dev_info_model.h"
#include "engine/driver_binding.h"

#include "platform/usb/device_setup.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/usb_stack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace valkyn {
namespace {

using usb::EmulatedBus;
using usb::EmulatedDeviceSpec;
using usb::TransferType;
namespace emu = usb::emu;

const std::u16string kId = u"USB\\VID_F055&PID_7C00\\1-4";

class DriverBindingTest : public test::EmulatedModelFixture {
protected:
    void TearDown() override
    {
        model.reset();
        setup->restoreDetachedDrivers();
        EmulatedModelFixture::TearDown();
    }

    std::shared_ptr<usb::EmulatedDevice> plugServed(const std::string& driver)
    {
        EmulatedDeviceSpec s;
        s.sysName = "1-4";
        s.deviceDescriptor = emu::deviceDescriptor(0xF055, 0x7C00, 0xFF, 1, 2, 0);
        s.configDescriptor =
            emu::configDescriptor({{0, 0xFF, {{0x01, TransferType::Bulk, 64}, {0x81, TransferType::Bulk, 64}}}});
        s.strings = {{1, u"Tarvo Test"}, {2, u"Bound Device"}};
        if (!driver.empty())
            s.kernelDrivers = {{0, driver}};
        return bus->plug(s);
    }

    // A binding of its own with captured diagnostics.
    DriverBinding binding()
    {
        DriverBinding b(*setup);
        b.setDiagnosticOutput([this](std::string_view text) { printed += text; });
        return b;
    }

    std::string printed;
};

TEST_F(DriverBindingTest, BindsForTheProcessAndGivesTheDriverBackAtShutdown)
{
    auto device = plugServed("cdc_acm");
    // Served by another driver: not a device of the maker's interface class, and not openable.
    ASSERT_TRUE(model->enumerateDevices());
    EXPECT_EQ(model->deviceCount(), 0);

    model->openInstance(kId, true);
    EXPECT_EQ(model->previousService(), u"cdc_acm");
    EXPECT_EQ(model->genericService(), u"Stelport_KX7XX");
    ASSERT_TRUE(model->hasHandle());
    EXPECT_NE(device->kernelDriver(0), "cdc_acm");
    EXPECT_EQ(model->getEndpointCount(), 3);

    model->shutdown();
    EXPECT_FALSE(model->hasHandle());
    EXPECT_EQ(device->kernelDriver(0), "cdc_acm");
    // Idempotent: a second shutdown (the destructor's) changes nothing.
    model->shutdown();
    EXPECT_EQ(device->kernelDriver(0), "cdc_acm");
}

TEST_F(DriverBindingTest, ReadsAndPrintsTheServiceName)
{
    plugServed("cdc_acm");
    DriverBinding b = binding();
    EXPECT_TRUE(b.bindGenericDriver(kId));
    EXPECT_EQ(printed, "Device Service Name: cdc_acm\n");
    EXPECT_EQ(b.boundInstanceId(), kId);
    b.restorePrevious(kId);
}

TEST_F(DriverBindingTest, DeviceAlreadyOnTheGenericService)
{
    auto device = plugServed("");
    DriverBinding b = binding();
    EXPECT_TRUE(b.bindGenericDriver(kId));
    EXPECT_EQ(b.previousService(), u"Stelport_KX7XX");
    EXPECT_EQ(printed, "Device Service Name: Stelport_KX7XX\n");
    // Applied once more at the end: the device stays free for user-space transfers.
    b.restorePrevious(kId);
    EXPECT_EQ(device->kernelDriver(0), "");
    EXPECT_EQ(setup->detachedDrivers().size(), 0u);
}

TEST_F(DriverBindingTest, UnknownIdChangesNothing)
{
    auto device = plugServed("cdc_acm");
    model->openInstance(u"USB\\VID_F055&PID_7C00\\9-9", true);
    EXPECT_TRUE(model->previousService().empty());
    EXPECT_FALSE(model->hasHandle());
    model->shutdown();
    EXPECT_EQ(device->kernelDriver(0), "cdc_acm");
    EXPECT_TRUE(setup->detachedDrivers().empty());
}

TEST_F(DriverBindingTest, NodeSearchIgnoresCase)
{
    plugServed("cdc_acm");
    DriverBinding b = binding();
    const auto node = b.findDevNode(u"usb\\vid_f055&pid_7c00\\1-4");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->instanceId, "USB\\VID_F055&PID_7C00\\1-4");
    EXPECT_FALSE(b.findDevNode(u"USB\\VID_F055&PID_7C00\\1-5"));
    EXPECT_FALSE(DriverBinding::isWow64());

    // A lower-case id given on the command line binds the same node.
    EXPECT_TRUE(b.bindGenericDriver(u"usb\\vid_f055&pid_7c00\\1-4"));
    EXPECT_EQ(b.previousService(), u"cdc_acm");
    b.restorePrevious(u"usb\\vid_f055&pid_7c00\\1-4");
}

TEST_F(DriverBindingTest, ReplugWhileBoundKeepsTheBinding)
{
    auto device = plugServed("cdc_acm");
    model->openInstance(kId, true);
    ASSERT_TRUE(model->hasHandle());

    // The device comes back with its kernel driver bound; reopening (no rebind asked) applies the
    // process's binding again.
    bus->unplug("1-4");
    device = plugServed("cdc_acm");
    model->openInstance(kId, false);
    EXPECT_TRUE(model->hasHandle());
    EXPECT_NE(device->kernelDriver(0), "cdc_acm");

    model->shutdown();
    EXPECT_EQ(device->kernelDriver(0), "cdc_acm");
}

} // namespace
} // namespace valkyn
