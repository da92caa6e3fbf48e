#pragma once
// The setup packet of a control transfer and its texts: the eight bytes as hexadecimal pairs, the
// typed packet text regrouped and parsed, the description of a standard request, and the
// hexadecimal text of a data phase. No Qt.
#include "platform/usb/usb_backend.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn {

struct QuickCommand {
    const char* name;
    usb::SetupPacket setup;
};
// The ten quick commands in list order.
const std::vector<QuickCommand>& quickCommands();

// "80 06 00 01 00 00 FF 00": each byte as two upper-case digits, single blanks between.
std::string FormatSetupPacket(const usb::SetupPacket& setup);
// Blanks removed and upper-cased; exactly 16 hexadecimal digits are regrouped as eight pairs,
// anything else gives nothing.
std::optional<std::string> NormalizeSetupText(std::string_view text);
// Eight blank-separated hexadecimal tokens of a normalised text; wLength = token 8 x 256 +
// (token 7 mod 256).
std::optional<usb::SetupPacket> ParseSetupPacket(std::string_view normalised);
// The description of a standard request ("Get Device  Descriptor: 0"); empty for others.
std::string DescribeStandardRequest(const usb::SetupPacket& setup);
// Each byte as two upper-case digits followed by a blank; beyond 513 bytes the text stops after the
// 513th and " ..." follows.
std::string FormatHexBytes(const std::uint8_t* bytes, std::size_t count);

} // namespace valkyn
