#include "platform/usb/linux_backend.h"

namespace valkyn::usb {

struct LinuxBackend::Impl {};
LinuxBackend::LinuxBackend(std::string) : impl_(std::make_shared<Impl>()) {}
LinuxBackend::~LinuxBackend() = default;
UsbError LinuxBackend::listDevices(std::vector<UsbDeviceInfo>& out) { out.clear(); return UsbError::NotSupported; }
UsbError LinuxBackend::open(const std::string&, std::span<const std::uint8_t>, std::unique_ptr<UsbSession>&) { return UsbError::NotSupported; }
UsbError LinuxBackend::stringDescriptor(const std::string&, std::uint8_t, std::uint16_t, std::vector<std::uint8_t>&) { return UsbError::NotSupported; }
UsbError LinuxBackend::detachKernelDriver(const std::string&, std::uint8_t) { return UsbError::NotSupported; }
UsbError LinuxBackend::attachKernelDriver(const std::string&, std::uint8_t) { return UsbError::NotSupported; }
std::unique_ptr<UsbBackend::Subscription> LinuxBackend::subscribe(HotplugCallback) { return nullptr; }
bool LinuxBackend::readDevice(const std::string&, UsbDeviceInfo&) const { return false; }
UsbError fromLibusb(int) noexcept { return UsbError::Io; }

} // namespace valkyn::usb
