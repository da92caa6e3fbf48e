// The backend cases on the emulated bus: its default devices, and "1-3" served by a kernel driver.
#include "backend_contract.h"
#include "usb_test_support.h"

namespace valkyn::usb::test {
namespace {

class EmulatedRig : public BackendRig {
public:
    // The base gets the loopback's texts and the kernel-served function "1-3", whose interface
    // "1-3:1.0" the driver "vendorserial" holds.
    EmulatedRig()
        : BackendRig("Tarvo Emulated", "KX790 Loopback", {"USB\\VID_F055&PID_7910\\1-3"}, "1-3:1.0", "vendorserial"),
          served_(plugServedByKernelDriver(*bus_))
    {
        // The stack switches to this bus first, then the refresh lets the facade see its nodes,
        // "1-3" among them.
        UsbStack::instance().replaceBackend(bus_);
        DeviceSetup::instance().refresh();
    }
    ~EmulatedRig() override
    {
        // A fresh default bus replaces this one, so the next rig starts without "1-3".
        UsbStack::instance().replaceBackend(EmulatedBus::withDefaultDevices());
        DeviceSetup::instance().restoreDetachedDrivers();
    }
    void stall(std::uint8_t address) override { bus_->device("1-1")->stall(address); }
    bool stalled(std::uint8_t address) const override { return bus_->device("1-1")->stalled(address); }
    void holdCancelled(std::uint8_t address, bool on) override
    {
        bus_->device("1-1")->holdCancelledTransfers(address, on);
    }
    // 0 stands for the usual bound, 4u << 20 = 4194304 bytes (4 MiB); any other count is used as
    // given.
    void limitLoopback(std::size_t bytes) override { bus_->device("1-1")->loopback(0x01, 0x81, bytes ? bytes : 4u << 20); }
    std::size_t pendingWrites() const override { return bus_->device("1-1")->directTransfersWaiting(0x01); }
    std::string kernelDriver() const override { return served_->kernelDriver(0); }

private:
    // Declared before `served_`, so it exists when the constructor's initializer for `served_`
    // plugs "1-3" into it.
    std::shared_ptr<EmulatedBus> bus_ = EmulatedBus::withDefaultDevices();
    std::shared_ptr<EmulatedDevice> served_;
};

INSTANTIATE_TEST_SUITE_P(Emulated, BackendContractTest,
                         ::testing::Values(BackendKind{"EmulatedBus", [] { return std::make_unique<EmulatedRig>(); }}),
                         backendName);

} // namespace
} // namespace valkyn::usb::test
