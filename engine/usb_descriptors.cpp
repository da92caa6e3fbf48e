/*
 * Splits a configuration descriptor's bytes into nested configuration, association, interface and
 * endpoint records by walking length-prefixed descriptors. Each descriptor attaches to the most
 * recent configuration or interface, so the order of the bytes decides the nesting. Configuration,
 * interface, endpoint, device-qualifier and other-speed descriptors with a wrong length are passed
 * to the optional trace callback and not kept.
 */
#include "engine/usb_descriptors.h"

#include <algorithm>
#include <cstring>

namespace valkyn::DEVINFO {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> take(const std::uint8_t* p)
{
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), p, N);
    return out;
}

// Where the walk must stop: the configuration's own total length, never beyond what was given.
std::size_t walkLimit(std::span<const std::uint8_t> bytes)
{
    // Four bytes are needed to read the type and wTotalLength. With 40 bytes given, a wTotalLength
    // of 32 walks 32 bytes, while a wTotalLength of 64 is capped to 40.
    if (bytes.size() >= 4 && bytes[1] == kDescConfiguration)
        return std::min<std::size_t>(bytes.size(), detail::word(&bytes[2]));
    return bytes.size();
}

} // namespace

UsbDeviceDescriptorEx parseConfigDescriptor(std::span<const std::uint8_t> bytes, const DescriptorTrace& trace)
{
    UsbDeviceDescriptorEx result;
    const std::size_t limit = walkLimit(bytes);
    auto report = [&trace](int line) {
        if (trace)
            trace(__FILE__, line);
    };

    std::size_t pos = 0;
    while (pos < limit) {
        const std::size_t length = bytes[pos];
        // A zero length would never advance pos, and a length reaching past the limit would read
        // outside the walked bytes.
        if (length == 0 || length > limit - pos)
            break;
        const std::uint8_t* d = &bytes[pos];
        // A one-byte descriptor has no type byte of its own: nothing to dispatch.
        const std::uint8_t type = length >= 2 ? d[1] : 0;
        switch (type) {
        case kDescConfiguration:
            if (length == 9)
                result.configs.push_back(UsbConfigEntry{{take<9>(d)}, {}, {}});
            else
                report(__LINE__);
            break;
        case kDescInterface:
            if (length != 9)
                report(__LINE__);
            else if (!result.configs.empty())
                result.configs.back().interfaces.push_back(UsbInterfaceEntry{{take<9>(d)}, {}});
            break;
        case kDescEndpoint:
            if (length != 7)
                report(__LINE__);
            else if (!result.configs.empty() && !result.configs.back().interfaces.empty())
                result.configs.back().interfaces.back().endpoints.push_back({take<7>(d)});
            break;
        case kDescInterfaceAssociation:
            // Only the first 8 bytes are kept; a shorter one has no complete association to keep.
            if (length >= 8 && !result.configs.empty())
                result.configs.back().associations.push_back({take<8>(d)});
            break;
        case kDescDeviceQualifier:
            if (length != 10)
                report(__LINE__);
            break;
        case kDescOtherSpeedConfiguration:
            if (length != 9)
                report(__LINE__);
            break;
        default: break;
        }
        // Every kind, unknown ones included, is skipped by its own length byte, which the check
        // above keeps within the limit.
        pos += length;
    }
    return result;
}

} // namespace valkyn::DEVINFO
