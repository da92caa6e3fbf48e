/*
 * Picks the USB backend: the emulated bus with its default devices when VALKYN_USB_BACKEND is
 * exactly "emulated", otherwise the Linux backend.
 */
#include "platform/usb/emulated_bus.h"
#include "platform/usb/linux_backend.h"
#include "platform/usb/usb_stack.h"

#include <cstdlib>
#include <string_view>

namespace valkyn::usb {

std::shared_ptr<UsbBackend> makeBackendFromEnvironment()
{
    const char* choice = std::getenv("VALKYN_USB_BACKEND");
    if (choice && std::string_view(choice) == "emulated")
        return EmulatedBus::withDefaultDevices();
    return std::make_shared<LinuxBackend>();
}

} // namespace valkyn::usb
