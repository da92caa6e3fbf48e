#pragma once
// Binding a device to the generic driver for the life of one process, and giving it its previous
// driver back at the end.
//
// A device node's "service" is the kernel driver of its interfaces (the facade names it; a node
// whose interfaces have no kernel driver is served by the generic service "Stelport_KX7XX", i.e. it
// is free for user-space transfers). Binding remembers the node's service, then makes the generic
// service the node's: the kernel drivers of its interfaces are detached. Giving the previous
// service back attaches them again.
//
// What has no meaning here: registering the generic kernel driver as a service (the generic access
// needs no driver file), the 32-bit-on-64-bit driver path and display name (isWow64 is always
// false), and a restart of the device (detaching and attaching take effect at once; the facade's
// restartDevice is what applies the service).
//
// The two standard-output texts of the binding ("Device Service Name: ...", "Failed to get service
// name, ...") are diagnostics for a terminal only.
//
// Thread: the user-interface thread (start-up and the explicit shutdown).
#include "platform/usb/device_setup.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace valkyn {

class DriverBinding {
public:
    explicit DriverBinding(usb::DeviceSetup& setup);

    // True when the node was found, its service was read and the generic service was applied.
    bool bindGenericDriver(const std::u16string& instanceId);

    // Applies a service to a node; for the generic service the service is installed first.
    void setDevNodeService(const usb::DevNode& node, std::u16string_view name);
    // Registering the generic kernel driver: nothing to register on this system.
    void installGenericService();
    bool applyDevNodeService(const usb::DevNode& node, std::u16string_view name);
    // Depth-first pre-order walk from the root; instance ids compared without regard to case; ids of
    // 100 characters or more are passed over.
    std::optional<usb::DevNode> findDevNode(const std::u16string& instanceId);
    // The result code (0 when read, else an errno-style code) and the service name.
    std::pair<int, std::u16string> getDevNodeService(const usb::DevNode& node);
    // Always false: there is no 32-bit-on-64-bit driver path to choose.
    static bool isWow64() { return false; }

    // Gives the previous service back to the node of `instanceId` when this process rebound a
    // device (the device model's shutdown). Nothing to do when nothing was rebound; done once, so a
    // second call does nothing.
    void restorePrevious(const std::u16string& instanceId);

    const std::u16string& genericService() const { return genericService_; }
    // Empty until a binding read the node's service; then set for the life of the process.
    const std::u16string& previousService() const { return previousService_; }
    // The instance id of the bound device (empty when none).
    const std::u16string& boundInstanceId() const { return boundInstanceId_; }
    // True from a binding until its previous service is given back.
    bool holdsBinding() const { return !previousService_.empty() && !restored_; }

    // Where the standard-output diagnostics go (tests capture them); empty: standard output.
    void setDiagnosticOutput(std::function<void(std::string_view)> output) { output_ = std::move(output); }

private:
    void print(std::string_view text);

    usb::DeviceSetup& setup_;
    std::u16string genericService_;
    std::u16string previousService_;
    std::u16string boundInstanceId_;
    bool restored_ = false;
    std::function<void(std::string_view)> output_;
};

} // namespace valkyn
