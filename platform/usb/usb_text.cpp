/*
 * Builds and reads USB string descriptors: a length byte, the descriptor type 3, then 16-bit units
 * low byte first, for text or for the language codes of descriptor 0.
 */
#include "platform/usb/usb_text.h"

namespace valkyn::usb {

std::vector<std::uint8_t> makeStringDescriptor(std::u16string_view text)
{
    // 126 units give 2 + 252 = 254 bytes, the largest even size bLength can hold; 127 would need
    // 256.
    std::size_t chars = std::min<std::size_t>(text.size(), 126);
    if (chars > 0 && chars < text.size() && text[chars - 1] >= 0xD800 && text[chars - 1] <= 0xDBFF)
        --chars; // never cut a surrogate pair
    std::vector<std::uint8_t> d(2 + 2 * chars);
    d[0] = static_cast<std::uint8_t>(d.size());
    d[1] = 3;
    for (std::size_t i = 0; i < chars; ++i) {
        d[2 + 2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
        d[3 + 2 * i] = static_cast<std::uint8_t>(text[i] >> 8);
    }
    return d;
}

std::vector<std::uint8_t> makeLanguageTable(std::span<const std::uint16_t> languages)
{
    const std::size_t n = std::min<std::size_t>(languages.size(), 126);
    std::vector<std::uint8_t> d(2 + 2 * n);
    d[0] = static_cast<std::uint8_t>(d.size());
    d[1] = 3;
    for (std::size_t i = 0; i < n; ++i) {
        d[2 + 2 * i] = static_cast<std::uint8_t>(languages[i] & 0xFF);
        d[3 + 2 * i] = static_cast<std::uint8_t>(languages[i] >> 8);
    }
    return d;
}

std::u16string stringDescriptorText(std::span<const std::uint8_t> descriptor)
{
    if (descriptor.size() < 2 || descriptor[1] != 3)
        return {};
    // A bLength beyond the bytes received is bounded by their count, and the loop drops an odd
    // last byte.
    const std::size_t len = std::min<std::size_t>(descriptor[0], descriptor.size());
    std::u16string out;
    for (std::size_t i = 2; i + 1 < len; i += 2)
        out += static_cast<char16_t>(descriptor[i] | (descriptor[i + 1] << 8));
    return out;
}

} // namespace valkyn::usb
