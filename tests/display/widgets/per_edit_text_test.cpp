/*
 * Checks the helpers behind the large-data display that work without a widget: hex row counts,
 * decoding a line of bytes into shown characters with x positions and widths, hit-testing an x
 * position to a column, and ordering a selection. A character cut at a line's end is held in a
 * CharCarry and finished by the next decodeShownLine call, so the same carry object must be passed
 * to consecutive lines. Every decode here uses the fixed width function below and a tab width of
 * 56, so each expected position is an exact sum of 7, 14 and 56.
 */
#include "display/widgets/per_edit_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valkyn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every ASCII character 7 pixels, every other character 14.
double width(std::uint8_t b)
{
    // Only byte 255 gets 14 pixels, printable ASCII gets 7 and every other value 0. The
    // expectations below, such as the two-byte character at 14 pixels, are sums of these widths.
    return b == 255 ? 14 : (b >= 0x20 && b <= 0x7E ? 7 : 0);
}

// Columns whose ch is 0 are skipped, so the string holds only characters that draw something, and
// not control characters or cut bytes.
std::u32string chars(const std::vector<ShownChar>& shown)
{
    std::u32string s;
    for (const ShownChar& c : shown)
        if (c.ch != 0)
            s += c.ch;
    return s;
}

TEST(PerEditHexRows, LinesAndLastColumn)
{
    struct Case {
        std::uint64_t bytes;
        int perRow;
        std::uint64_t lines;
        std::uint64_t last;
    };
    // Rows round up and a full last row reports perRow, not 0. For example, 1000 bytes at 16 per
    // row are 62 full rows plus 8 bytes, which gives 63 lines and a last column of 8. The cases of
    // 10 GiB and more check that no 32-bit overflow occurs.
    const Case cases[] = {
        {0, 16, 0, 0},
        {1, 16, 1, 1},
        {1000, 16, 63, 8},
        {1024, 16, 64, 16},
        {std::uint64_t(10) << 30, 16, (std::uint64_t(10) << 30) / 16, 16},
        {(std::uint64_t(10) << 30) + 5, 16, (std::uint64_t(10) << 30) / 16 + 1, 5},
        {7, 0, 7, 1}, // at least one byte per row
    };
    for (const Case& c : cases) {
        const HexRows r = hexRows(c.bytes, c.perRow);
        EXPECT_EQ(r.lines, c.lines) << c.bytes;
        EXPECT_EQ(r.lastColumn, c.last) << c.bytes;
    }
}

TEST(PerEditShownLine, GbkPairsAndCarriesALeadByteToTheNextLine)
{
    CharCarry carry;
    const Bytes first{'a', 0x00, 0xB0, 0xA1, 'b', 0xB0};
    // The third argument 0 selects the encoding in which B0 A1 forms one two-byte character. Byte
    // 0x00 shows as a space of 7 pixels, and the trailing B0 is a lead byte that has no partner
    // yet, so it goes into the carry.
    const auto l1 = decodeShownLine(first.data(), first.size(), 0, carry, width, 56);
    EXPECT_EQ(chars(l1), std::u32string(U"a 啊b"));
    EXPECT_EQ(l1[2].byte, 2u);
    EXPECT_EQ(l1[2].bytes, 2);
    // The x position is 28: 'a' takes 7, the zero byte 7 and the paired character 14.
    EXPECT_EQ(l1[3].x, 7 + 7 + 14);
    EXPECT_EQ(carry.count, 1);

    const Bytes second{0xA1, 'c'};
    const auto l2 = decodeShownLine(second.data(), second.size(), 0, carry, width, 56);
    EXPECT_EQ(chars(l2), std::u32string(U"啊c"));
    EXPECT_EQ(l2[0].bytes, 1) << "only the completing byte lies in this line";
    // 'c' is at byte offset 1 of this line, because offset 0 holds the byte that completes the
    // carried character.
    EXPECT_EQ(l2[1].byte, 1u);
    EXPECT_EQ(carry.count, 0);
}

TEST(PerEditShownLine, Utf8CutSequenceContinues)
{
    CharCarry carry;
    const Bytes first{'x', 0xE5};
    // With encoding 1 the bytes decode as UTF-8, and 0xE5 opens a three-byte sequence that this
    // line cuts off.
    const auto l1 = decodeShownLine(first.data(), first.size(), 1, carry, width, 56);
    EXPECT_EQ(chars(l1), std::u32string(U"x"));
    ASSERT_EQ(l1.size(), 2u) << "the cut bytes keep an empty column";
    EXPECT_EQ(l1[1].width, 0);
    const Bytes second{0x95, 0x8A, '\r', '\n'};
    const auto l2 = decodeShownLine(second.data(), second.size(), 1, carry, width, 56);
    // The four bytes give three columns. The first is the finished character, which counts the two
    // bytes in this line, and the other two are '\r' and '\n'.
    ASSERT_EQ(l2.size(), 3u);
    EXPECT_EQ(l2[0].ch, U'啊');
    EXPECT_EQ(l2[0].bytes, 2);
    EXPECT_EQ(l2[1].ch, 0) << "control characters draw as nothing";
    EXPECT_EQ(l2[1].width, 0);
}

TEST(PerEditShownLine, TabAdvancesToTheNextStop)
{
    CharCarry carry;
    const Bytes line{'\t', 'a', 'b', 'c', '\t', 'd'};
    const auto shown = decodeShownLine(line.data(), line.size(), 0, carry, width, 56);
    // A tab at x 0 runs to the first stop at 56.
    EXPECT_EQ(shown[0].width, 56);
    // After 'a', 'b' and 'c' (3 × 7), the second tab starts at 77 and runs to the next stop at
    // 112.
    EXPECT_EQ(shown[4].x, 56 + 21);
    EXPECT_EQ(shown[5].x, 112);
}

TEST(PerEditHitTest, ColumnsOfTextAndHex)
{
    CharCarry carry;
    const Bytes line{'a', 0xB0, 0xA1, 'b'};
    const auto shown = decodeShownLine(line.data(), line.size(), 0, carry, width, 56);
    struct Case {
        int x;
        std::uint64_t column;
    };
    // x values below 0 clamp to column 0. 'a' covers 0–6, the paired character 7–20 and 'b' 21–27.
    // From 28 on, x maps to column 3, one past the last character. Columns count shown characters,
    // not bytes.
    const Case cases[] = {{-3, 0}, {0, 0}, {6, 0}, {7, 1}, {20, 1}, {21, 2}, {27, 2}, {28, 3}, {500, 3}};
    for (const Case& c : cases)
        EXPECT_EQ(textColumnAt(shown, c.x), c.column) << c.x;
    // With arguments 21 and 10, x values 0–20 fall in column 0 and 21 starts column 1. Negative x
    // clamps to 0 and a far x clamps to 10.
    EXPECT_EQ(hexColumnAt(-1, 21, 10), 0u);
    EXPECT_EQ(hexColumnAt(20, 21, 10), 0u);
    EXPECT_EQ(hexColumnAt(21, 21, 10), 1u);
    EXPECT_EQ(hexColumnAt(9999, 21, 10), 10u);
}

TEST(PerEditSelection, OrderedRangeAndContains)
{
    // Positions order by line first and then by column. The range is half-open, so it contains its
    // begin but not its end, and equal ends make it empty.
    const TextRange r = orderedRange({5, 2}, {3, 7});
    EXPECT_EQ(r.begin, (TextPos{3, 7}));
    EXPECT_EQ(r.end, (TextPos{5, 2}));
    EXPECT_TRUE(r.contains({4, 0}));
    EXPECT_TRUE(r.contains({3, 7}));
    EXPECT_FALSE(r.contains({5, 2}));
    EXPECT_TRUE(orderedRange({1, 1}, {1, 1}).empty());
    // Each byte becomes two upper-case hex digits followed by a space, including after the last
    // byte.
    EXPECT_EQ(hexPairs(Bytes{0x0A, 0xFF}.data(), 2), "0A FF ");
}

} // namespace
} // namespace valkyn
