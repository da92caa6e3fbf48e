#pragma once
// The setup packet of a control transfer and its texts: the eight bytes as hexadecimal pairs, the
// typed packet text regrouped and parsed, the description of a standard request, and the
// hexadecimal text of a data phase. No Qt.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn {

struct SetupRecord {
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    bool deviceToHost() const { return (bmRequestType & 0x80) != 0; }
    int type() const { return (bmRequestType >> 5) & 3; }
    int recipient() const { return bmRequestType & 0x1F; }
    // The packet order, little-endian words.
    std::array<std::uint8_t, 8> bytes() const;
    static SetupRecord fromBytes(const std::array<std::uint8_t, 8>& b);
    bool operator==(const SetupRecord&) const = default;
};

struct QuickCommand {
    const char* name;
    SetupRecord setup;
};
// The ten quick commands in list order.
const std::vector<QuickCommand>& quickCommands();

// "80 06 00 01 00 00 FF 00": each byte as two upper-case digits, single blanks between.
std::string FormatSetupPacket(const SetupRecord& setup);
// Blanks removed and upper-cased; exactly 16 hexadecimal digits are regrouped as eight pairs,
// anything else gives nothing.
std::optional<std::string> NormalizeSetupText(std::string_view text);
// Eight blank-separated hexadecimal tokens of a normalised text; wLength = token 8 x 256 +
// (token 7 mod 256).
std::optional<SetupRecord> ParseSetupPacket(std::string_view normalised);
// The description of a standard request ("Get Device  Descriptor: 0"); empty for others.
std::string DescribeStandardRequest(const SetupRecord& setup);
// Each byte as two upper-case digits followed by a blank; beyond 513 bytes the text stops after the
// 513th and " ..." follows.
std::string FormatHexBytes(const std::uint8_t* bytes, std::size_t count);

} // namespace valkyn
