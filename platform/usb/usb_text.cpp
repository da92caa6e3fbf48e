#include "platform/usb/usb_text.h"

namespace valkyn::usb {

std::string utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::uint32_t c = 0xFFFD;
        std::size_t n = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4;
        }
        if (n > 1) {
            if (i + n > text.size()) {
                n = 1;
            } else {
                c = b & (0x3F >> (n - 1));
                for (std::size_t k = 1; k < n; ++k) {
                    const auto cb = static_cast<unsigned char>(text[i + k]);
                    if ((cb & 0xC0) != 0x80) {
                        c = 0xFFFD;
                        n = k;
                        break;
                    }
                    c = (c << 6) | (cb & 0x3F);
                }
            }
        }
        i += n;
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c > 0x10FFFF ? 0xFFFD : c);
        }
    }
    return out;
}

std::vector<std::uint8_t> makeStringDescriptor(std::u16string_view text)
{
    std::size_t chars = std::min<std::size_t>(text.size(), 126);
    if (chars > 0 && chars < text.size() && text[chars - 1] >= 0xD800 && text[chars - 1] <= 0xDBFF)
        --chars;  // never cut a surrogate pair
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
    const std::size_t len = std::min<std::size_t>(descriptor[0], descriptor.size());
    std::u16string out;
    for (std::size_t i = 2; i + 1 < len; i += 2)
        out += static_cast<char16_t>(descriptor[i] | (descriptor[i + 1] << 8));
    return out;
}

} // namespace valkyn::usb
