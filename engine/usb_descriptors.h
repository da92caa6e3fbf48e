#pragma once
// USB descriptors as the device sent them, and the walk that splits a configuration descriptor into
// configurations, interface associations, interfaces and endpoints.
//
// Every descriptor keeps its exact bytes (words little-endian); the accessors only read them. The
// bytes come from a device and are outside input: the walk never reads past the buffer it is given,
// whatever the length bytes claim.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace valkyn::DEVINFO {

inline constexpr std::uint8_t kDescDevice = 1;
inline constexpr std::uint8_t kDescConfiguration = 2;
inline constexpr std::uint8_t kDescString = 3;
inline constexpr std::uint8_t kDescInterface = 4;
inline constexpr std::uint8_t kDescEndpoint = 5;
inline constexpr std::uint8_t kDescDeviceQualifier = 6;
inline constexpr std::uint8_t kDescOtherSpeedConfiguration = 7;
inline constexpr std::uint8_t kDescInterfaceAssociation = 11;

namespace detail {
inline std::uint16_t word(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
} // namespace detail

// 18-byte device descriptor.
struct DeviceDescriptor {
    std::array<std::uint8_t, 18> bytes{};
    std::uint16_t bcdUSB() const { return detail::word(&bytes[2]); }
    std::uint8_t bDeviceClass() const { return bytes[4]; }
    std::uint8_t bDeviceSubClass() const { return bytes[5]; }
    std::uint8_t bDeviceProtocol() const { return bytes[6]; }
    std::uint8_t bMaxPacketSize0() const { return bytes[7]; }
    std::uint16_t idVendor() const { return detail::word(&bytes[8]); }
    std::uint16_t idProduct() const { return detail::word(&bytes[10]); }
    std::uint16_t bcdDevice() const { return detail::word(&bytes[12]); }
    std::uint8_t iManufacturer() const { return bytes[14]; }
    std::uint8_t iProduct() const { return bytes[15]; }
    std::uint8_t iSerialNumber() const { return bytes[16]; }
    std::uint8_t bNumConfigurations() const { return bytes[17]; }
    bool operator==(const DeviceDescriptor&) const = default;
};

// 9-byte configuration descriptor.
struct ConfigurationDescriptor {
    std::array<std::uint8_t, 9> bytes{};
    std::uint16_t wTotalLength() const { return detail::word(&bytes[2]); }
    std::uint8_t bNumInterfaces() const { return bytes[4]; }
    std::uint8_t bConfigurationValue() const { return bytes[5]; }
    std::uint8_t iConfiguration() const { return bytes[6]; }
    std::uint8_t bmAttributes() const { return bytes[7]; }
    std::uint8_t bMaxPower() const { return bytes[8]; }
    bool operator==(const ConfigurationDescriptor&) const = default;
};

// 8-byte interface association descriptor.
struct InterfaceAssociationDescriptor {
    std::array<std::uint8_t, 8> bytes{};
    std::uint8_t bFirstInterface() const { return bytes[2]; }
    std::uint8_t bInterfaceCount() const { return bytes[3]; }
    std::uint8_t bFunctionClass() const { return bytes[4]; }
    std::uint8_t bFunctionSubClass() const { return bytes[5]; }
    std::uint8_t bFunctionProtocol() const { return bytes[6]; }
    std::uint8_t iFunction() const { return bytes[7]; }
    bool operator==(const InterfaceAssociationDescriptor&) const = default;
};

// 9-byte interface descriptor.
struct InterfaceDescriptor {
    std::array<std::uint8_t, 9> bytes{};
    std::uint8_t bInterfaceNumber() const { return bytes[2]; }
    std::uint8_t bAlternateSetting() const { return bytes[3]; }
    std::uint8_t bNumEndpoints() const { return bytes[4]; }
    std::uint8_t bInterfaceClass() const { return bytes[5]; }
    std::uint8_t bInterfaceSubClass() const { return bytes[6]; }
    std::uint8_t bInterfaceProtocol() const { return bytes[7]; }
    std::uint8_t iInterface() const { return bytes[8]; }
    bool operator==(const InterfaceDescriptor&) const = default;
};

// 7-byte endpoint descriptor. wMaxPacketSize is the whole word, high-bandwidth bits included.
struct EndpointDescriptor {
    std::array<std::uint8_t, 7> bytes{};
    std::uint8_t bEndpointAddress() const { return bytes[2]; }
    std::uint8_t bmAttributes() const { return bytes[3]; }
    std::uint16_t wMaxPacketSize() const { return detail::word(&bytes[4]); }
    std::uint8_t bInterval() const { return bytes[6]; }
    bool operator==(const EndpointDescriptor&) const = default;

    // The four fields by which an open pipe and a descriptor are matched.
    bool sameEndpoint(const EndpointDescriptor& other) const
    {
        return bEndpointAddress() == other.bEndpointAddress() && bmAttributes() == other.bmAttributes() &&
               wMaxPacketSize() == other.wMaxPacketSize() && bInterval() == other.bInterval();
    }
    static EndpointDescriptor make(std::uint8_t address, std::uint8_t attributes, std::uint16_t maxPacket,
                                   std::uint8_t interval)
    {
        return {{7, kDescEndpoint, address, attributes, static_cast<std::uint8_t>(maxPacket & 0xFF),
                 static_cast<std::uint8_t>(maxPacket >> 8), interval}};
    }
};

struct UsbInterfaceEntry {
    InterfaceDescriptor descriptor;
    std::vector<EndpointDescriptor> endpoints;
};

struct UsbConfigEntry {
    ConfigurationDescriptor descriptor;
    std::vector<InterfaceAssociationDescriptor> associations;
    std::vector<UsbInterfaceEntry> interfaces;
};

// A configuration descriptor parsed into its configurations, in the order of the bytes.
struct UsbDeviceDescriptorEx {
    std::vector<UsbConfigEntry> configs;
};
using _USBDeviceDescriptorEx = UsbDeviceDescriptorEx;

// Told of a configuration, interface, endpoint, device-qualifier or other-speed descriptor whose
// length byte is wrong for its type; gets the source file and line of the check that refused it.
using DescriptorTrace = std::function<void(const char* file, int line)>;

// Walks the descriptors from the first byte. The walk ends at a length byte of 0, when the next
// descriptor would begin at or beyond the configuration's total length (wTotalLength, never more
// than the bytes given), or when the current one would run past it. An interface before any
// configuration, an endpoint before any interface, and an association before any configuration are
// passed over.
UsbDeviceDescriptorEx parseConfigDescriptor(std::span<const std::uint8_t> bytes, const DescriptorTrace& trace = {});

} // namespace valkyn::DEVINFO
