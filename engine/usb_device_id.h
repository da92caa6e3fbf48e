#pragma once
// Reading the pieces of a device instance id and of a hub location text.
//
// Instance ids have the shape USB\VID_1A2B&PID_3C4D\<instance> (a function of a composite device:
// USB\VID_1A2B&PID_3C4D&MI_01\<instance>); interface paths \\?\USB#VID_...&PID_...#<instance>#{class}.
// Both come from the system and describe a device, so they are read as outside input: any text
// gives a result, never a fault.
#include <cstdint>
#include <string>
#include <string_view>

namespace valkyn {

struct DeviceIdPieces {
    std::u16string vid; // text behind "VID_"
    std::u16string pid; // text behind "PID_"
    std::u16string mi;  // text behind "MI_": the first interface of a composite device's function
    // A function of a composite device: some piece of the id begins with "MI_". A serial number or
    // instance part that merely contains the letters "MI" (such as "ADMIN01") does not count.
    bool composite = false;
};

// Cuts the id at every "\", "#" and "&" and reads the pieces that begin with "VID_", "PID_" and
// "MI_" (the last such piece wins).
DeviceIdPieces parseDeviceIdPieces(std::u16string_view id);

// The leading decimal digits of a text as a number (0 when it has none), saturating at 65535 so
// that a long run of digits cannot overflow. Reads the interface number of "MI_" and hub ports.
unsigned leadingDecimal(std::u16string_view text);

// Whether a location-information text names a hub port ("Port_#0003.Hub_#0002").
bool namesHubPort(std::u16string_view locationInfo);
// The hub port of such a text: the decimal number behind "Port_#"; 0 when it names no port.
unsigned hubPortFromLocation(std::u16string_view locationInfo);

} // namespace valkyn
