#include "engine/driver_binding.h"

#include "engine/text_utils.h"
#include "platform/sys/last_error.h"

#include <cerrno>
#include <cstdio>

namespace valkyn {
namespace {

// An instance id that does not fit the id buffer of the walk (200 bytes of wide text) is passed over.
constexpr std::size_t kMaxWalkIdChars = 99;

} // namespace

DriverBinding::DriverBinding(usb::DeviceSetup& setup)
    : setup_(setup), genericService_(utf8ToWide(usb::kGenericServiceName))
{}

void DriverBinding::print(std::string_view text)
{
    if (output_) {
        output_(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool DriverBinding::bindGenericDriver(const std::u16string& instanceId)
{
    const std::optional<usb::DevNode> node = findDevNode(instanceId);
    if (!node)
        return false;
    auto [code, name] = getDevNodeService(*node);
    if (code != 0) {
        print(fmt::format("Failed to get service name, error code: {}\n", static_cast<unsigned>(code)));
        return false;
    }
    print(fmt::format("Device Service Name: {}\n", wideToUtf8(name)));
    previousService_ = name;
    boundInstanceId_ = instanceId;
    restored_ = false;
    setDevNodeService(*node, genericService_);
    return true;
}

void DriverBinding::setDevNodeService(const usb::DevNode& node, std::u16string_view name)
{
    // Service names are kept in buffers of 512 wide characters.
    const std::u16string service(name.substr(0, 511));
    if (service == genericService_)
        installGenericService();
    applyDevNodeService(node, service);
}

void DriverBinding::installGenericService()
{
    // The generic user-space access is always there: no kernel service to register, no driver file
    // to point at.
}

bool DriverBinding::applyDevNodeService(const usb::DevNode& node, std::u16string_view name)
{
    if (!setup_.setServiceProperty(node, wideToUtf8(name)))
        return false;
    bool present = false;
    for (const usb::DevNode& n : setup_.presentDevices("USB")) {
        if (n == node) {
            present = true;
            break;
        }
    }
    if (!present)
        return true; // takes effect when the device next starts
    return setup_.restartDevice(node);
}

std::optional<usb::DevNode> DriverBinding::findDevNode(const std::u16string& instanceId)
{
    setup_.refresh();
    const std::u16string wanted = toLowerCase(instanceId);
    std::optional<usb::DevNode> node = setup_.root();
    while (node) {
        const std::u16string id = utf8ToWide(node->instanceId);
        if (id.size() <= kMaxWalkIdChars && toLowerCase(id) == wanted)
            return node;
        if (auto child = setup_.firstChild(*node)) {
            node = child;
            continue;
        }
        // No child: the next sibling, else climb until an ancestor has one.
        std::optional<usb::DevNode> at = node;
        node.reset();
        while (at) {
            if (auto sibling = setup_.nextSibling(*at)) {
                node = sibling;
                break;
            }
            at = setup_.parent(*at);
        }
    }
    return std::nullopt;
}

std::pair<int, std::u16string> DriverBinding::getDevNodeService(const usb::DevNode& node)
{
    std::string value;
    switch (setup_.property(node, usb::DeviceProperty::Service, value)) {
    case usb::PropertyStatus::Ok: break;
    case usb::PropertyStatus::NoValue: return {ENODATA, {}};
    case usb::PropertyStatus::NoSuchNode: return {ENODEV, {}};
    }
    // Read into a buffer of 256 wide characters.
    std::u16string name = utf8ToWide(value);
    if (name.size() > 255)
        name.resize(255);
    return {0, name};
}

void DriverBinding::restorePrevious(const std::u16string& instanceId)
{
    if (previousService_.empty() || restored_)
        return;
    restored_ = true;
    if (const std::optional<usb::DevNode> node = findDevNode(instanceId))
        setDevNodeService(*node, previousService_);
}

} // namespace valkyn
