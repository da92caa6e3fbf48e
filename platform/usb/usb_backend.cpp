/*
 * Decodes little-endian fields of raw descriptors and packs or unpacks the eight-byte setup
 * packet, each word low byte first.
 */
#include "platform/usb/usb_backend.h"

namespace valkyn::usb {

std::uint16_t UsbDeviceInfo::vendorId() const
{
    // vendorId is bytes 8 and 9, low byte first (0x34, 0x12 give 0x1234); a descriptor shorter
    // than ten bytes gives 0.
    return deviceDescriptor.size() >= 10 ? static_cast<std::uint16_t>(deviceDescriptor[8] | (deviceDescriptor[9] << 8))
                                         : 0;
}

std::uint16_t UsbDeviceInfo::productId() const
{
    return deviceDescriptor.size() >= 12
               ? static_cast<std::uint16_t>(deviceDescriptor[10] | (deviceDescriptor[11] << 8))
               : 0;
}

const std::vector<std::uint8_t>& UsbDeviceInfo::activeConfigDescriptor() const
{
    // A static empty vector lets the function return a reference even when no configuration
    // matches.
    static const std::vector<std::uint8_t> none;
    // Byte 5 of each descriptor of at least nine bytes is its bConfigurationValue; the first match
    // wins.
    for (const auto& c : configDescriptors)
        if (c.size() >= 9 && c[5] == activeConfiguration)
            return c;
    return none;
}

std::array<std::uint8_t, 8> SetupPacket::bytes() const
{
    return {bmRequestType,
            bRequest,
            static_cast<std::uint8_t>(wValue & 0xFF),
            static_cast<std::uint8_t>(wValue >> 8),
            static_cast<std::uint8_t>(wIndex & 0xFF),
            static_cast<std::uint8_t>(wIndex >> 8),
            static_cast<std::uint8_t>(wLength & 0xFF),
            static_cast<std::uint8_t>(wLength >> 8)};
}

// b must point at eight readable bytes; the result round-trips with bytes().
SetupPacket SetupPacket::fromBytes(const std::uint8_t* b)
{
    SetupPacket s;
    s.bmRequestType = b[0];
    s.bRequest = b[1];
    s.wValue = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
    s.wIndex = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
    s.wLength = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
    return s;
}

} // namespace valkyn::usb
