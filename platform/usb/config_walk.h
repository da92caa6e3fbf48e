#pragma once
// A defensive walk over a raw configuration descriptor (bytes from a device are outside input:
// truncated or malformed descriptors end the walk, never read past the end).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace valkyn::usb {

struct WalkedInterface {
    std::uint8_t number = 0;
    std::uint8_t alternate = 0;
    std::uint8_t interfaceClass = 0, interfaceSubClass = 0, interfaceProtocol = 0;
    std::uint8_t iInterface = 0;
    std::vector<std::array<std::uint8_t, 7>> endpoints;
};
struct WalkedAssociation {
    std::uint8_t firstInterface = 0;
    std::uint8_t count = 0;
    std::uint8_t functionClass = 0;
};
struct WalkedConfig {
    std::uint8_t configurationValue = 0;
    std::vector<WalkedInterface> interfaces; // every alternate setting, in order
    std::vector<WalkedAssociation> associations;
    // Alternate setting 0 of each interface, in order.
    std::vector<const WalkedInterface*> primaryInterfaces() const;
};

WalkedConfig walkConfig(std::span<const std::uint8_t> config);

// The interface count of the function whose first interface is `first`: bInterfaceCount of the
// first association that begins there (0 too: such a function has no interface), or 1 without one.
// The device model's endpoint look-ups use the same rule, so both agree on every function.
unsigned functionInterfaceCount(std::span<const WalkedAssociation> associations, std::uint8_t first);

// The interfaces of the function whose first interface is `first`: the association's range, or
// `first` alone.
std::vector<std::uint8_t> functionInterfaces(const WalkedConfig& config, std::uint8_t first);
// Whether the device (class from the device descriptor) has composite functions.
bool isComposite(std::span<const std::uint8_t> deviceDescriptor, const WalkedConfig& config);
// First interface number of each function of a composite device, in order.
std::vector<std::uint8_t> functionFirstInterfaces(const WalkedConfig& config);

} // namespace valkyn::usb
