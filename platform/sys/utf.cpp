/*
 * Converts between UTF-16 and UTF-8 by hand, replacing each unpaired surrogate or bad UTF-8
 * sequence with U+FFFD. decodeAt is the one UTF-8 decoder: utf8ToUtf16 uses it to convert, and
 * isValidUtf8 uses it to check. A bad sequence always consumes at least one byte, so both loops
 * end.
 */
#include "platform/sys/utf.h"

namespace valkyn::sys {

namespace {
bool isHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}
} // namespace

std::string utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    // Enough for all-ASCII input; other text makes the string grow.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (isHighSurrogate(text[i]) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            // A high surrogate followed by a low one gives one code point, e.g. D83D DE00: (0x3D
            // << 10) + 0x200 + 0x10000 = 0x1F600; the low unit is skipped.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A lone or reversed surrogate has no code point, so it becomes U+FFFD, which is
            // encoded below as three bytes.
            c = 0xFFFD;
        }
        // The code point sets the byte count: 1 below 0x80, 2 below 0x800, 3 below 0x10000, else
        // 4, with six payload bits in each continuation byte.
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

namespace {

// One UTF-8 sequence: its code point and how many bytes it takes. A malformed or overlong
// sequence, a surrogate or a value past U+10FFFF is not valid; it then takes its lead byte and the
// continuation bytes that belonged to it.
struct Utf8Sequence {
    char32_t c;
    std::size_t length;
    bool valid;
};

Utf8Sequence decodeAt(const unsigned char* s, std::size_t n, std::size_t i)
{
    const unsigned char b = s[i];
    char32_t c;
    std::size_t len;
    char32_t min;
    if (b < 0x80)
        return {b, 1, true};
    if ((b & 0xE0) == 0xC0)
        c = b & 0x1F, len = 2, min = 0x80;
    else if ((b & 0xF0) == 0xE0)
        c = b & 0x0F, len = 3, min = 0x800;
    else if ((b & 0xF8) == 0xF0)
        c = b & 0x07, len = 4, min = 0x10000;
    else
        return {0, 1, false};
    std::size_t k = 1;
    // Stops at the sequence's length, at the end of the input, or at a byte that is not a
    // continuation; k then counts the bytes the sequence takes.
    for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
        c = (c << 6) | (s[i + k] & 0x3F);
    // A short sequence, an overlong form (C0 80 gives 0, below the minimum 0x80), a value past
    // U+10FFFF or a surrogate is invalid and skips k bytes. The byte that cut a sequence short is
    // decoded on its own next.
    if (k < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return {0, k, false};
    return {c, len, true};
}

} // namespace

std::u16string utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const Utf8Sequence seq = decodeAt(s, n, i);
        i += seq.length;
        char32_t c = seq.c;
        if (!seq.valid) {
            out += u'\uFFFD';
        } else if (c >= 0x10000) {
            // A supplementary code point becomes a surrogate pair: the top ten bits of c minus
            // 0x10000 go to the high unit and the low ten bits to the low unit.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

bool isValidUtf8(std::string_view text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const Utf8Sequence seq = decodeAt(s, n, i);
        if (!seq.valid)
            return false;
        i += seq.length;
    }
    return true;
}

} // namespace valkyn::sys
