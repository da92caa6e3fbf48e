#pragma once
// UTF-16 string descriptors and the UTF-8 texts sysfs holds.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/utf.h"

namespace valkyn::usb {

using sys::utf16ToUtf8;
using sys::utf8ToUtf16;

// A string descriptor (bLength, 3, UTF-16LE text), cut to at most 255 bytes on a character boundary.
std::vector<std::uint8_t> makeStringDescriptor(std::u16string_view text);
// The language table (string descriptor 0).
std::vector<std::uint8_t> makeLanguageTable(std::span<const std::uint16_t> languages);
// The text of a string descriptor, empty when malformed.
std::u16string stringDescriptorText(std::span<const std::uint8_t> descriptor);

} // namespace valkyn::usb
