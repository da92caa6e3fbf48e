#pragma once
// A device model over a private emulated bus of its own, put in place of the process's USB backend
// for the test and given back afterwards.
#include "engine/dev_info_model.h"
#include "platform/usb/device_setup.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/usb_stack.h"

#include <gtest/gtest.h>

#include <memory>

namespace valkyn::test {

class EmulatedModelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousBackend = usb::UsbStack::instance().backend();
        bus = std::make_shared<usb::EmulatedBus>();
        usb::UsbStack::instance().replaceBackend(bus);
        setup = std::make_unique<usb::DeviceSetup>(bus);
        model = std::make_unique<DevInfoModel>(*setup);
    }
    void TearDown() override
    {
        model.reset();
        setup.reset();
        usb::UsbStack::instance().replaceBackend(previousBackend);
    }

    std::shared_ptr<usb::UsbBackend> previousBackend;
    std::shared_ptr<usb::EmulatedBus> bus;
    std::unique_ptr<usb::DeviceSetup> setup;
    std::unique_ptr<DevInfoModel> model;
};

} // namespace valkyn::test
