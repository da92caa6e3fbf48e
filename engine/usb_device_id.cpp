/*
 * Reads device instance ids and hub location texts piece by piece. Every function accepts any text
 * and returns empty or zero fields rather than failing.
 */
#include "engine/usb_device_id.h"

namespace valkyn {
namespace {

constexpr std::u16string_view kPortPrefix = u"Port_#";

bool isSeparator(char16_t c)
{
    return c == u'\\' || c == u'#' || c == u'&';
}

} // namespace

DeviceIdPieces parseDeviceIdPieces(std::u16string_view id)
{
    DeviceIdPieces pieces;
    std::size_t begin = 0;
    // The <= lets the loop read a final empty piece after a trailing separator; begin then becomes
    // size + 1 and the loop ends. An id with no separators is read as one piece.
    while (begin <= id.size()) {
        std::size_t end = begin;
        while (end < id.size() && !isSeparator(id[end]))
            ++end;
        const std::u16string_view piece = id.substr(begin, end - begin);
        if (piece.starts_with(u"VID_")) {
            pieces.vid = std::u16string(piece.substr(4));
        } else if (piece.starts_with(u"PID_")) {
            pieces.pid = std::u16string(piece.substr(4));
        } else if (piece.starts_with(u"MI_")) {
            pieces.mi = std::u16string(piece.substr(3));
            pieces.composite = true;
        }
        begin = end + 1;
    }
    return pieces;
}

unsigned leadingDecimal(std::u16string_view text)
{
    unsigned value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            break;
        value = value * 10 + static_cast<unsigned>(c - u'0');
        // Clamping after each digit keeps value at most 65535, so value * 10 + 9 cannot overflow
        // unsigned.
        if (value > 65535)
            value = 65535;
    }
    return value;
}

bool namesHubPort(std::u16string_view locationInfo)
{
    return locationInfo.starts_with(kPortPrefix);
}

unsigned hubPortFromLocation(std::u16string_view locationInfo)
{
    if (!namesHubPort(locationInfo))
        return 0;
    return leadingDecimal(locationInfo.substr(kPortPrefix.size()));
}

} // namespace valkyn
