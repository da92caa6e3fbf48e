#pragma once
// What the large-data display shows of one line, without Qt: the characters of a text line with
// their byte offsets and pixel positions (from the model's width table), the rows of the
// hexadecimal stream view, positions of the selection and the hit test of a point. Painting,
// selecting and copying all use these, so that columns mean the same everywhere.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace valkyn {

// One character as painting shows it.
struct ShownChar {
    std::uint32_t byte = 0; // offset in the line of its first byte in this line
    std::uint8_t bytes = 1; // bytes of the character that lie in this line
    char32_t ch = U' ';     // 0: drawn as nothing (control character)
    double x = 0;           // left edge, relative to the start of the data
    double width = 0;
};

// Bytes of a character that a painted line's end cut, carried to the next painted line.
struct CharCarry {
    std::array<std::uint8_t, 6> bytes{};
    int count = 0;
    int need = 0; // the character's full length
};

// Width of a byte as drawn (0x20..0x7E their own, 255 for every non-ASCII character).
using ByteWidth = std::function<double(std::uint8_t)>;

// Decodes a line: GBK (0) pairs a byte from 0x80 with the next, UTF-8 (1) follows the lead byte;
// a character cut by the line's end continues on the next painted line through the carry. A zero
// byte shows as a blank, other control characters as nothing; a tab advances to the next multiple
// of tabWidth counted from the start of the data.
std::vector<ShownChar> decodeShownLine(const std::uint8_t* bytes, std::size_t length, int encoding, CharCarry& carry,
                                       const ByteWidth& width, double tabWidth);

// The hexadecimal stream view outside log mode: received bytes in rows of bytesPerRow.
struct HexRows {
    std::uint64_t lines = 0;
    std::uint64_t lastColumn = 0; // bytes in the last row: the remainder, or bytesPerRow when exact
};
HexRows hexRows(std::uint64_t receivedBytes, int bytesPerRow);

// A place in the control: line and column (characters in text mode, bytes in hexadecimal).
struct TextPos {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    auto operator<=>(const TextPos&) const = default;
};

// A selection in order, start inclusive, end exclusive.
struct TextRange {
    TextPos begin;
    TextPos end;
    bool empty() const { return !(begin < end); }
    bool contains(const TextPos& p) const { return !(p < begin) && p < end; }
};
TextRange orderedRange(const TextPos& a, const TextPos& b);

// The column whose cell holds x (relative to the start of the data): for text the first character
// that ends right of x, the number of characters past the last one; for hexadecimal x / cellWidth,
// at most `bytes`.
std::uint64_t textColumnAt(const std::vector<ShownChar>& chars, double x);
std::uint64_t hexColumnAt(double x, double cellWidth, std::uint64_t bytes);

// "XX " for every byte.
std::string hexPairs(const std::uint8_t* bytes, std::size_t length);

// Upper bound of what one copy puts on the clipboard.
inline constexpr std::size_t kCopyLimitBytes = 16u << 20;

} // namespace valkyn
