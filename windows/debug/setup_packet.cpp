/*
 * Builds and reads the text forms of a control transfer's eight-byte setup packet. Typed text goes
 * through NormalizeSetupText, which strips blanks, upper-cases, requires 16 hex digits and
 * regroups them as pairs; ParseSetupPacket then turns the eight pairs into a packet.
 * FormatSetupPacket produces the same pair format from a packet. DescribeStandardRequest names
 * standard requests by direction and bRequest, looking up descriptor types in a local table.
 * FormatHexBytes renders data-phase bytes, capping how many are shown.
 */
#include "windows/debug/setup_packet.h"

#include "engine/text_utils.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <map>

namespace valkyn {

namespace {

// The most bytes FormatHexBytes writes out; any beyond are replaced by " ...".
constexpr std::size_t kShownDataBytes = 513;

// Keyed by the descriptor type taken from the high byte of wValue. The table is built once, on
// first call.
const std::map<int, const char*>& descriptorNames()
{
    static const std::map<int, const char*> names = {
        {1, "Device "},
        {2, "Configuration "},
        {3, "String "},
        {4, "Interface "},
        {5, "Endpoint "},
        {6, "Device_Qualifier "},
        {7, "Other_Speed_Configuration "},
        {8, "Interface_Power "},
        {9, "OTG "},
        {10, "DEBUG "},
        {11, "Interface_Association "},
        {15, "BOS "},
        {16, "Device_Capability "},
        {41, "Hub_Deacriptor"},
        {48, "Superspeed_Endpoint_Companion "},
        {49, "SUPERSPEEDPLUS_ISOCH_ENDPOINT_COMPANION "},
    };
    return names;
}

} // namespace

const std::vector<QuickCommand>& quickCommands()
{
    // Built once and returned by reference, so callers may keep the reference.
    static const std::vector<QuickCommand> commands = {
        {"Get Device Descriptor", {0x80, 0x06, 0x0100, 0, 255}},
        {"Get Configuration Descriptor", {0x80, 0x06, 0x0200, 0, 255}},
        {"Get String Descriptor", {0x80, 0x06, 0x0300, 0, 255}},
        {"Get Status", {0x80, 0x00, 0, 0, 2}},
        {"Clear Feature", {0x00, 0x01, 0, 0, 0}},
        {"Set Feature", {0x00, 0x03, 0, 0, 0}},
        {"Set Address", {0x00, 0x05, 0, 0, 0}},
        {"Set Descriptor", {0x00, 0x07, 0, 0, 0}},
        {"Get Configuration", {0x80, 0x08, 0, 0, 255}},
        {"Set Configuration", {0x00, 0x09, 0, 0, 0}},
    };
    return commands;
}

std::string FormatSetupPacket(const usb::SetupPacket& setup)
{
    std::string text;
    // The separator is added before every byte except the first: bytes 80 and 06 give "80 06".
    for (std::uint8_t b : setup.bytes()) {
        if (!text.empty())
            text += ' ';
        text += fmt::format("{:02X}", b);
    }
    return text;
}

std::optional<std::string> NormalizeSetupText(std::string_view text)
{
    std::string digits;
    // Only spaces are removed; a tab or other character counts as a digit here and fails the
    // length or hex check.
    for (char c : text) {
        if (c == ' ')
            continue;
        digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // For example, "80 06 00 01 00 00 ff 00" gives 16 digits and becomes "80 06 00 01 00 00 FF
    // 00", while "8006" gives nothing.
    if (digits.size() != 16)
        return std::nullopt;
    for (char c : digits)
        if (hexDigitValue(c) < 0)
            return std::nullopt;
    std::string grouped;
    for (std::size_t i = 0; i < 16; i += 2) {
        if (!grouped.empty())
            grouped += ' ';
        grouped += digits.substr(i, 2);
    }
    return grouped;
}

std::optional<usb::SetupPacket> ParseSetupPacket(std::string_view normalised)
{
    std::array<int, 8> tokens{};
    std::size_t count = 0;
    std::size_t i = 0;
    // Skips runs of blanks and reads tokens of one or two hex digits. A single digit is accepted
    // ("8" gives 8). A third digit, a non-hex character, or a token count other than eight gives
    // nothing.
    while (i < normalised.size()) {
        while (i < normalised.size() && normalised[i] == ' ')
            ++i;
        if (i == normalised.size())
            break;
        int value = 0;
        std::size_t digits = 0;
        for (; i < normalised.size() && normalised[i] != ' '; ++i, ++digits) {
            const int v = hexDigitValue(normalised[i]);
            if (v < 0 || digits >= 2)
                return std::nullopt;
            value = value * 16 + v;
        }
        // Checked before storing, so a ninth token is rejected instead of written past the array.
        if (count == tokens.size())
            return std::nullopt;
        tokens[count++] = value;
    }
    if (count != tokens.size())
        return std::nullopt;
    std::array<std::uint8_t, 8> b{};
    for (std::size_t k = 0; k < 8; ++k)
        b[k] = static_cast<std::uint8_t>(tokens[k] % 256);
    return usb::SetupPacket::fromBytes(b.data());
}

std::string DescribeStandardRequest(const usb::SetupPacket& s)
{
    // Only type() 0 is described; any other type gives an empty string.
    if (s.type() != 0)
        return {};
    // IN and OUT requests share bRequest numbers under different names, so the direction is split
    // first.
    if (s.isIn()) {
        switch (s.bRequest) {
        case 0: return "Get Status";
        case 6: {
            const auto& names = descriptorNames();
            // wValue 0x0302 selects type 3, "String ", with index 2: "Get String  Descriptor: 2".
            const auto it = names.find(s.wValue >> 8);
            // A descriptor type missing from the table still gets the generic name.
            if (it == names.end())
                return "Get Descriptor";
            return fmt::format("Get {} Descriptor: {}", it->second, s.wValue & 0xFF);
        }
        case 8: return "Get Configuration";
        case 10: return "Get Interface";
        case 12: return "Synch Frame";
        default: return {};
        }
    }
    switch (s.bRequest) {
    case 1: return "Clear Feature";
    case 3: return "Set Feature";
    case 5: return fmt::format("Set Address: {}", s.wValue);
    case 7: return "Set Descriptor";
    case 9: return fmt::format("Set Configuration: {}", s.wValue);
    // wIndex is printed as the interface and wValue as the alternate setting.
    case 11: return fmt::format("Set Interface, Interface: {} Alt: {}", s.wIndex, s.wValue);
    default: return {};
    }
}

std::string FormatHexBytes(const std::uint8_t* bytes, std::size_t count)
{
    // The reserve is 3 characters per shown byte plus 4 for " ...". A count of 600 shows 513 pairs
    // and ends "XX  ...".
    const std::size_t shown = std::min(count, kShownDataBytes);
    std::string text;
    text.reserve(shown * 3 + 4);
    for (std::size_t i = 0; i < shown; ++i)
        text += fmt::format("{:02X} ", bytes[i]);
    if (count > kShownDataBytes)
        text += " ...";
    return text;
}

} // namespace valkyn
