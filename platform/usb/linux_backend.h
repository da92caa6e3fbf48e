#pragma once
// The real bus: libusb-1.0 for opening devices and moving data (asynchronous transfers waited on,
// so that aborts and time-outs work and the bytes that arrived before a time-out are counted),
// sysfs for enumeration, properties and descriptors (root folder injectable for umockdev tests),
// a udev monitor for arrival and removal. One libusb event thread per backend, started on first
// use of libusb and joined when the backend and the last of its sessions are gone.
#include "platform/usb/usb_backend.h"

#include <memory>
#include <string>

namespace valkyn::usb {

class LinuxBackend final : public UsbBackend {
public:
    // sysfsRoot: the folder holding bus/usb/devices ("/sys"; umockdev tests keep "/sys", which the
    // preloaded fake redirects). Device nodes are /dev/bus/usb/BBB/DDD, opened through libusb.
    explicit LinuxBackend(std::string sysfsRoot = "/sys");
    ~LinuxBackend() override;

    std::string name() const override { return "linux"; }
    UsbError listDevices(std::vector<UsbDeviceInfo>& out) override;
    UsbError open(const std::string& sysName, std::span<const std::uint8_t> interfaces,
                  std::unique_ptr<UsbSession>& out) override;
    UsbError stringDescriptor(const std::string& sysName, std::uint8_t index, std::uint16_t langId,
                              std::vector<std::uint8_t>& out) override;
    UsbError detachKernelDriver(const std::string& sysName, std::uint8_t interfaceNumber) override;
    UsbError attachKernelDriver(const std::string& sysName, std::uint8_t interfaceNumber) override;
    std::unique_ptr<Subscription> subscribe(HotplugCallback callback) override;

    // Reads one device of the sysfs tree (exposed for tests). False when it is not a USB device.
    bool readDevice(const std::string& sysName, UsbDeviceInfo& out) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// libusb error → UsbError (once, at the backend).
UsbError fromLibusb(int code) noexcept;

} // namespace valkyn::usb
