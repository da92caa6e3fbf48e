/*
 * Turns the bytes of a line into drawn characters with pixel offsets, maps a pixel position back
 * to a column, sizes the hexadecimal stream view and formats bytes as hex text. decodeShownLine
 * walks a line from left to right. A character cut at the line's end reaches the next call through
 * the caller's CharCarry, so consecutive painted lines must share one carry and be decoded in
 * order. textColumnAt reads the x and width that decodeShownLine stored, so a hit test lands on
 * the cell that painting drew.
 */
#include "display/widgets/per_edit_text.h"

#include "display/widgets/hex_edit_core.h"

#include <algorithm>
#include <cmath>

namespace valkyn {

namespace {

int sequenceLength(std::uint8_t lead, int encoding)
{
    // Any encoding value other than 1 is passed to the core as 0.
    return HexEditCore::sequenceLength(lead, encoding == 1 ? 1 : 0);
}

} // namespace

std::vector<ShownChar> decodeShownLine(const std::uint8_t* bytes, std::size_t length, int encoding, CharCarry& carry,
                                       const ByteWidth& width, double tabWidth)
{
    std::vector<ShownChar> out;
    out.reserve(length);
    double x = 0;
    std::size_t pos = 0;
    auto push = [&](std::uint32_t byte, std::uint8_t n, char32_t ch, double w) {
        out.push_back({byte, n, ch, x, w});
        x += w;
    };
    // A character that the previous line's end cut takes its missing bytes here.
    if (carry.count > 0) {
        // The carry takes no more bytes than this line holds. Example: a carry holding 1 of 4
        // bytes and a 2-byte line give missing 2 and total 3. The carry is cleared anyway, so the
        // character is decoded from those 3 bytes.
        const int missing = std::min<int>(carry.need - carry.count, int(length));
        std::array<std::uint8_t, 6> full = carry.bytes;
        for (int i = 0; i < missing; ++i)
            full[std::size_t(carry.count + i)] = bytes[i];
        const int total = carry.count + missing;
        carry.count = 0;
        if (missing > 0) {
            // The entry starts at offset 0 and counts only the bytes that lie in this line. It
            // uses the non-ASCII width width(255).
            push(0, std::uint8_t(missing), HexEditCore::decodeRawChar(full.data(), total, encoding == 1 ? 1 : 0),
                 width(255));
            pos = std::size_t(missing);
        }
    }
    while (pos < length) {
        const std::uint8_t b = bytes[pos];
        if (b < 0x80) {
            if (b == '\t') {
                // Example: with tabWidth 32 and x 40 the step is 24, ending at 64. A tabWidth of
                // zero or less gives tabs no width.
                const double step = tabWidth > 0 ? tabWidth - std::fmod(x, tabWidth) : 0;
                push(std::uint32_t(pos), 1, 0, step);
            } else if (b == 0) {
                push(std::uint32_t(pos), 1, U' ', width(' '));
            } else if (b < 0x20 || b == 0x7F) {
                // Other control bytes and DEL get a zero-width, undrawn cell, so each byte still
                // has a column to select.
                push(std::uint32_t(pos), 1, 0, 0);
            } else {
                push(std::uint32_t(pos), 1, char32_t(b), width(b));
            }
            ++pos;
            continue;
        }
        const int need = sequenceLength(b, encoding);
        if (need == 1) {
            // A stray continuation byte of UTF-8.
            push(std::uint32_t(pos), 1, U'\uFFFD', width(255));
            ++pos;
            continue;
        }
        // have falls short of need only at the line's end; the loop then stops with the carry
        // filled.
        const std::size_t have = std::min<std::size_t>(std::size_t(need), length - pos);
        if (int(have) < need) {
            // Shown on the next painted line; an empty column here keeps the bytes selectable.
            push(std::uint32_t(pos), std::uint8_t(have), 0, 0);
            carry.count = int(have);
            carry.need = need;
            std::copy_n(bytes + pos, have, carry.bytes.begin());
            break;
        }
        push(std::uint32_t(pos), std::uint8_t(need),
             HexEditCore::decodeRawChar(bytes + pos, need, encoding == 1 ? 1 : 0), width(255));
        pos += std::size_t(need);
    }
    return out;
}

HexRows hexRows(std::uint64_t receivedBytes, int bytesPerRow)
{
    // A bytesPerRow below 1 is used as 1, which keeps the divisions defined.
    const std::uint64_t bpr = std::uint64_t(std::max(bytesPerRow, 1));
    HexRows rows;
    // Ceiling division: 10 bytes at 4 per row give 3 lines with 2 in the last; 8 bytes give 2
    // lines with a full last row of 4.
    rows.lines = (receivedBytes + bpr - 1) / bpr;
    if (receivedBytes == 0)
        rows.lastColumn = 0;
    else
        rows.lastColumn = receivedBytes % bpr == 0 ? bpr : receivedBytes % bpr;
    return rows;
}

TextRange orderedRange(const TextPos& a, const TextPos& b)
{
    return a < b ? TextRange{a, b} : TextRange{b, a};
}

std::uint64_t textColumnAt(const std::vector<ShownChar>& chars, double x)
{
    // Linear scan. Example: with cells at x 0 and x 8, each 8 wide, x 8 gives column 1 and x 20
    // gives 2, one past the last character.
    for (std::size_t i = 0; i < chars.size(); ++i)
        if (x < chars[i].x + chars[i].width)
            return i;
    return chars.size();
}

std::uint64_t hexColumnAt(double x, double cellWidth, std::uint64_t bytes)
{
    if (x <= 0 || cellWidth <= 0)
        return 0;
    // Truncates to a whole cell and clamps, so an x past the last byte gives `bytes`, the column
    // after it.
    return std::min<std::uint64_t>(std::uint64_t(x / cellWidth), bytes);
}

std::string hexPairs(const std::uint8_t* bytes, std::size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(length * 3);
    for (std::size_t i = 0; i < length; ++i) {
        // High nibble first, then low. Each byte adds exactly three characters, which matches the
        // reserve, so the text ends with a space.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
        text += ' ';
    }
    return text;
}

} // namespace valkyn
