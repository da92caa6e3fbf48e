#pragma once
// Endpoints named by index, the rules of a composite device's function, and endpoint titles.
//
// With n open pipes (in the order the hub lists them), indices 0 .. n-1 are those pipes and index n
// is the default control endpoint {number 0, control, direction 3, maxPacket 8}; the count is n + 1,
// or 0 while there is no connection information. On a composite device the numbering stays the
// hub's, but an index whose pipe is not among the debugged function's endpoints yields none.
#include "engine/usb_descriptors.h"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn {

inline constexpr std::uint8_t kEndpointOut = 0;
inline constexpr std::uint8_t kEndpointIn = 1;
inline constexpr std::uint8_t kEndpointBoth = 3; // only the default control endpoint

struct EndpointInfo {
    std::uint8_t number = 0;     // 0 .. 15
    std::uint8_t type = 0;       // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    std::uint8_t direction = 0;  // 0 OUT, 1 IN, 3 both
    std::uint16_t maxPacket = 0; // the whole wMaxPacketSize, high-bandwidth bits included
    bool operator==(const EndpointInfo&) const = default;
};

// Transfer type to name: 0 "Control", 1 "Isochronous", 2 "Bulk", 3 "Interrupt".
extern const std::array<std::u16string_view, 4> EndpointTypeNames;

inline constexpr EndpointInfo kDefaultControlEndpoint{0, 0, kEndpointBoth, 8};

// Which endpoints the debugged device entry lets through. Without an entry only the default
// control endpoint is known; a plain device lets every pipe through; a composite function only the
// pipes that equal one of its endpoint descriptors.
struct EndpointScope {
    enum class Kind { NoEntry, Plain, Function } kind = Kind::NoEntry;
    std::vector<DEVINFO::EndpointDescriptor> functionEndpoints;
};

// Count of endpoint indices: pipes + 1, or 0 without connection information (pipes absent).
int endpointCount(const std::optional<std::vector<DEVINFO::EndpointDescriptor>>& pipes);

// The endpoint at an index, or none (index out of range, no information, or outside the function).
std::optional<EndpointInfo> endpointAtIndex(const std::optional<std::vector<DEVINFO::EndpointDescriptor>>& pipes,
                                            int index, const EndpointScope& scope);

// Index of the first open pipe equal to the descriptor in address, attributes, maximum packet size
// and interval; -1 when none.
int findOpenPipeIndex(const std::optional<std::vector<DEVINFO::EndpointDescriptor>>& pipes,
                      const DEVINFO::EndpointDescriptor& descriptor);

// The function of a composite device whose first interface is `firstInterface`, in the first
// configuration: its interface count is bInterfaceCount of the first association whose
// bFirstInterface equals the number, or 1 without one.
std::vector<DEVINFO::EndpointDescriptor> functionEndpoints(const DEVINFO::UsbDeviceDescriptorEx& descriptor,
                                                           unsigned firstInterface);
std::set<int> functionInterfaces(const DEVINFO::UsbDeviceDescriptorEx& descriptor, unsigned firstInterface);

// "EP: %d %s " of number and type name, then "OUT", "IN" or "OUT/IN": e.g. "EP: 2 Bulk OUT".
std::u16string endpointTitle(const EndpointInfo& endpoint);
// "OUT", "IN" or "OUT/IN" for direction 0, 1 and anything else.
std::u16string_view directionText(std::uint8_t direction);
// The type's name; a type outside 0..3 has none (empty).
std::u16string_view endpointTypeName(std::uint8_t type);

} // namespace valkyn
