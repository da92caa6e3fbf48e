// Display model: line breaking by mode, packet split and wrap width; the window, its relayout and
// line look-up; long records and lines.
#include "tests/display/display_fixture.h"

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::DisplayFixture;

// One table row: the packets are appended in order with the given mode, log flag and wrap width,
// and the model must then show exactly the listed lines.
struct BreakCase {
    const char* label;
    // Display mode handed to the fixture; each case's label names the byte interpretation its
    // value selects.
    int mode;
    bool log;
    int wrap;
    std::vector<std::string> packets; // all received
    std::vector<std::string> lines;
};

// Lets gtest print a failing case by its label rather than dumping its fields.
std::ostream& operator<<(std::ostream& os, const BreakCase& c)
{
    return os << c.label;
}

class LineBreaking : public ::testing::TestWithParam<BreakCase> {};

// Each case is checked twice, first as the lines built while packets arrive and then after every
// record is laid out again from record 0, so the two layout paths must agree.
TEST_P(LineBreaking, AppendsAndRelayoutAgree)
{
    const BreakCase& c = GetParam();
    DisplayFixture f(c.mode, c.log);
    for (const auto& p : c.packets)
        f.append(p, true, c.wrap);
    EXPECT_EQ(f.lines(), c.lines) << "laid out append by append";
    // Same wrap width and log flag as the appends, so any difference can only come from the layout
    // path.
    f.model.layoutFrom(0, c.wrap, c.log);
    EXPECT_EQ(f.lines(), c.lines) << "laid out from the first record";
}

// Widths: printable ASCII 1, every other character 2, prefix "2023-12-15 15:56:36[Out]:" + 6 = 31.
INSTANTIATE_TEST_SUITE_P(
    Modes, LineBreaking,
    ::testing::Values(
        BreakCase{"gbk_crlf_and_lf", 0, false, 100, {"ab\r\ncd\n", "ef"}, {"ab\r\n", "cd\n", "ef"}},
        BreakCase{"gbk_wrap_after_exceeding", 0, false, 3, {"abcdef"}, {"abcd", "ef"}},
        BreakCase{"gbk_lead_pairs_with_control", 0, false, 100, {"a\xB0\nb"}, {"a\xB0\nb"}},
        BreakCase{"gbk_pair_split_over_packets",
                  0,
                  false,
                  100,
                  {"ab\xB0", "\xA1"
                             "cd"},
                  {"ab\xB0\xA1"
                   "cd"}},
        BreakCase{"gbk_pairs_wrap", 0, false, 3, {"\xB0\xA1\xB0\xA1\xB0\xA1"}, {"\xB0\xA1\xB0\xA1", "\xB0\xA1"}},
        BreakCase{"gbk_tab_from_zero", 0, false, 8, {"\tab"}, {"\ta", "b"}},
        BreakCase{"gbk_tab_from_three", 0, false, 8, {"abc\tde"}, {"abc\td", "e"}},
        BreakCase{"gbk_two_small_packets_one_line", 0, false, 100, {"ab", "cd"}, {"abcd"}},
        BreakCase{"gbk_wrap_over_packets", 0, false, 3, {"ab", "cd", "ef"}, {"abcd", "ef"}},
        BreakCase{"utf8_lone_lf_does_not_break", 1, false, 100, {"ab\ncd"}, {"ab\ncd"}},
        BreakCase{"utf8_crlf_begins_next_line", 1, false, 100, {"ab\r\ncd"}, {"ab", "\r\ncd"}},
        BreakCase{"utf8_cr_then_lf_over_packets", 1, false, 100, {"ab\r", "\ncd"}, {"ab\r", "\ncd"}},
        BreakCase{"utf8_three_bytes_split_1_2",
                  1,
                  false,
                  3,
                  {"a\xE5", "\x95\x8A"
                            "bc"},
                  {"a\xE5\x95\x8A"
                   "b",
                   "c"}},
        BreakCase{"utf8_wide_wraps",
                  1,
                  false,
                  3,
                  {"\xE5\x95\x8A\xE5\x95\x8A"
                   "x"},
                  {"\xE5\x95\x8A\xE5\x95\x8A", "x"}},
        BreakCase{"hex_byte_crossing_starts_next_line", 2, false, 10, {"0123456"}, {"012", "345", "6"}},
        BreakCase{"hex_over_packets", 2, false, 10, {"01", "2345"}, {"012", "345"}},
        BreakCase{"log_gbk_prefix_then_wrap", 0, true, 33, {"abcd", "xy"}, {"abc", "d", "xy"}},
        BreakCase{"log_record_ending_in_break", 0, true, 100, {"ab\n", "c"}, {"ab\n", "", "c"}},
        BreakCase{"log_empty_record_gets_a_line", 0, true, 100, {"", "c"}, {"", "c"}},
        BreakCase{"log_hex_breaks_after_crossing", 2, true, 37, {"01234"}, {"012", "34"}},
        BreakCase{"log_utf8_crlf", 1, true, 100, {"a\r\nb"}, {"a", "\r\nb"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Widths that differ between printable characters: 1, 2 or 3 pixels.
class VaryingMeasurer : public FontMeasurer {
public:
    // Gives each ASCII code its own width so breaks depend on which characters a line holds: 'a'
    // (97) measures 1 + 97 % 3 = 2, 'A' (65) and space (32) measure 3, and every code from 0x80 up
    // measures 4.
    int textWidth(std::u16string_view text) const override
    {
        int w = 0;
        for (char16_t c : text)
            w += c < 0x80 ? 1 + c % 3 : 4;
        return w;
    }
};

// The lines a byte-by-byte layout gives for packets of printable ASCII and line feeds (text
// modes) or any bytes (hexadecimal): a character adds its width and the line breaks after the
// character that crosses the wrap width or fills the line's byte cap, except that outside log
// mode a hexadecimal cell that would cross the width begins the next line; a line feed ends the
// line in GBK mode; in log mode every packet begins a line at the prefix width and ends one.
std::vector<std::string> referenceLines(const DisplayModel& model, const std::vector<std::string>& packets, int wrap,
                                        bool log)
{
    // Byte-by-byte model of the expected layout, using the model's own measured widths so it holds
    // for any measurer.
    const bool hex = model.mode() == DisplayModel::Hex;
    // The widest single byte sets the floor for the wrap width in the text modes.
    int widest = 0;
    for (int b = 0; b < 256; ++b)
        widest = std::max(widest, model.charWidth(std::uint8_t(b)));
    // A hexadecimal cell is two digits and a space; with the default widths that is 2 * 1 + 1 = 3,
    // and with VaryingMeasurer 2 * 3 + 3 = 9.
    const int cell = 2 * model.charWidth('A') + model.charWidth(' ');
    // A wrap below one character or cell is raised to it, so widths of 0, 1 or less never give one
    // byte per line; with the default table in a text mode, wrap 0 becomes 2.
    wrap = std::max({wrap, hex ? cell : widest, 1});
    std::vector<std::string> lines;
    std::string line;
    int x = 0;
    for (const std::string& packet : packets) {
        // In log mode each packet is its own record and starts on a fresh line already indented by
        // the timestamp prefix.
        if (log) {
            line.clear();
            x = model.prefixWidth();
        }
        for (const char c : packet) {
            const auto b = std::uint8_t(c);
            line += c;
            // The line feed adds no width and the next line restarts at zero; in the other text
            // mode a line feed is measured like any byte and does not end the line here.
            if (!hex && b == '\n' && model.mode() == DisplayModel::Gbk) {
                lines.push_back(line);
                line.clear();
                x = 0;
                continue;
            }
            x += hex ? cell : model.charWidth(b);
            // Outside log mode a cell that would cross the width moves whole to the next line; in
            // log mode it stays and the break follows it, e.g. prefix 31, wrap 37, cells of 3:
            // "01234" reaches 34, 37, 40, so the line ends after "012".
            if (hex && !log && x > wrap) {
                line.pop_back();
                if (!line.empty())
                    lines.push_back(line);
                line = std::string(1, c);
                x = cell;
            }
            // Text breaks after the byte that crosses the width: with wrap 3 and widths of 1,
            // "abcdef" reaches 4 at 'd', giving "abcd" then "ef". The byte cap also breaks runs of
            // zero-width bytes.
            if (x > wrap || line.size() >= DisplayModel::kMaxLineBytes) {
                lines.push_back(line);
                line.clear();
                x = 0;
            }
        }
        // The remainder is pushed even when empty, which is why a log record ending in a line feed
        // is followed by an empty line.
        if (log)
            lines.push_back(line);
    }
    // Outside log mode packets run together, so only the last unfinished line is added at the end.
    if (!log && !line.empty())
        lines.push_back(line);
    return lines;
}

// Runs of plain characters and hexadecimal cells break exactly where a byte-by-byte layout breaks
// them, for equal and unequal character widths, wrap widths around the character widths, packets
// of a few bytes and of more than a line's byte cap, appended and laid out anew.
TEST(LineBreaking, RunsBreakWhereAByteByByteLayoutBreaks)
{
    // Fixed seed, so the random cases are the same on every run and a failure can be replayed.
    std::uint32_t seed = 4242;
    // Linear congruential step; dropping the low eight bits skips the bits that repeat with short
    // periods in such a generator.
    auto random = [&](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    // Each combination runs twelve rounds; varying swaps in VaryingMeasurer so characters differ
    // in width.
    struct Case {
        int mode;
        bool log;
        bool varying;
    } cases[] = {{DisplayModel::Gbk, false, false},  {DisplayModel::Gbk, true, false},
                 {DisplayModel::Gbk, false, true},   {DisplayModel::Gbk, true, true},
                 {DisplayModel::Utf8, false, false}, {DisplayModel::Utf8, true, true},
                 {DisplayModel::Hex, true, false},   {DisplayModel::Hex, true, true},
                 {DisplayModel::Hex, false, false},  {DisplayModel::Hex, false, true}};
    for (const Case& c : cases) {
        for (int round = 0; round < 12; ++round) {
            DisplayFixture f(c.mode, c.log);
            if (c.varying)
                f.model.measureFont(VaryingMeasurer{});
            // 0 and 1 fall below one character and get raised; 1 << 24 is never reached, so only
            // the byte cap breaks lines.
            const int wraps[] = {0, 1, 2, 3, 5, 7, 40, 97, 100, 1000, 1 << 24};
            // The first round fills lines to the byte cap.
            const int wrap = round == 0 ? wraps[std::size(wraps) - 1] : wraps[random(std::size(wraps))];
            std::vector<std::string> packets;
            const int count = 1 + int(random(6));
            for (int p = 0; p < count; ++p) {
                // About one packet in eight, and always the first packet of round 0, is 16384 to
                // 46383 bytes long so lines reach the byte cap; the rest are under 300 bytes.
                const std::uint32_t size =
                    random(8) == 0 || (round == 0 && p == 0) ? 16384 + random(30000) : random(300);
                std::string packet;
                for (std::uint32_t i = 0; i < size; ++i) {
                    // Text packets hold only printable ASCII plus, in GBK mode, about one line
                    // feed per 60 bytes, so the reference needs no multi-byte characters;
                    // hexadecimal packets take any byte.
                    if (c.mode == DisplayModel::Hex)
                        packet += char(random(256));
                    else if (c.mode == DisplayModel::Gbk && random(60) == 0)
                        packet += '\n';
                    else
                        packet += char(0x20 + random(0x5F));
                }
                packets.push_back(packet);
                f.append(packet, true, wrap);
            }
            SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.log ? " log" : "")
                                            << (c.varying ? " varying" : "") << " wrap " << wrap << " round " << round);
            // Computed after measureFont, so the reference sees the same character widths and
            // prefix width as the layout.
            const auto expected = referenceLines(f.model, packets, wrap, c.log);
            EXPECT_EQ(f.lines(), expected) << "laid out append by append";
            f.model.layoutFrom(0, wrap, c.log);
            EXPECT_EQ(f.lines(), expected) << "laid out from the first record";
        }
    }
}

TEST(DisplayModel, EmptyCapture)
{
    DisplayFixture f;
    // With no records there are no lines, getLine has nothing to return, and a relayout leaves the
    // count at zero.
    EXPECT_EQ(f.model.lineCount(false), 0u);
    EXPECT_TRUE(f.model.isRxLine(0));
    EXPECT_FALSE(f.model.getLine(0, false).has_value());
    f.model.relayout(0, 100, false);
    EXPECT_EQ(f.model.lineCount(false), 0u);
}

TEST(DisplayModel, LogModeShowsBothDirectionsWithPrefixes)
{
    DisplayFixture f(DisplayModel::Gbk, true);
    TimeStampFlags flags{true, true, true, false};
    f.model.setTimeStampFlags(flags);
    f.append("in", true);
    f.append("out", false);
    ASSERT_EQ(f.lines(), (std::vector<std::string>{"in", "out"}));
    EXPECT_TRUE(f.model.isRxLine(0));
    EXPECT_FALSE(f.model.isRxLine(1));
    // The sent record's first line carries the prefix, which getLinePrefix returns as text.
    EXPECT_TRUE(f.model.isPrefixLine(1));
    const auto prefix = f.model.getLinePrefix(1);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(prefix->size(), std::string("2026-12-14 09:05:03.007").size());

    // Outside log mode only received data is displayed, so the sent packet adds no line and there
    // is no prefix to fetch.
    DisplayFixture rxOnly(DisplayModel::Gbk, false);
    rxOnly.append("in", true);
    rxOnly.append("out", false);
    EXPECT_EQ(rxOnly.lines(), (std::vector<std::string>{"in"})) << "outside log mode a sent packet is not shown";
    EXPECT_FALSE(rxOnly.model.getLinePrefix(0));
}

TEST(DisplayModel, PrefixWidthFollowsTheFlags)
{
    DisplayFixture f;
    struct Case {
        TimeStampFlags flags;
        int width;
    } cases[] = {
        {{true, true, false, false}, 19 + 6 + 6},
        {{false, false, false, false}, 6 + 6},
        {{true, false, true, false}, 14 + 6 + 6},
        {{true, true, true, true}, 29 + 6 + 6},
    };
    // Each case changes the flags and measures again; the width with no flag set is 12, and each
    // case adds its amount for the flags set.
    for (const auto& c : cases) {
        f.model.setTimeStampFlags(c.flags);
        f.model.measureFont(test::TableMeasurer{});
        EXPECT_EQ(f.model.prefixWidth(), c.width);
    }
    // Table widths: a printable character 1, the control byte 0x10 zero, byte 255 two.
    EXPECT_EQ(f.model.charWidth('a'), 1);
    EXPECT_EQ(f.model.charWidth(0x10), 0);
    EXPECT_EQ(f.model.charWidth(255), 2);
}

TEST(DisplayModel, WindowBeyondTenThousandRecordsIsLaidOutAnew)
{
    DisplayFixture f(DisplayModel::Gbk, true);
    // In log mode both directions are shown, and each "r\n" record takes two lines, its text and
    // the empty line after the break.
    for (int i = 0; i < 10001; ++i)
        f.append("r\n", i % 3 != 0);
    EXPECT_EQ(f.model.firstRecord(), 0u);
    EXPECT_EQ(f.model.windowRecordCount(), 10001u);
    // The 10002nd record pushes the window past its limit, so it is laid out anew over the last
    // 2500 records, 7502 to 10001.
    f.append("last", true);
    const std::uint64_t count = 10002;
    EXPECT_EQ(f.model.firstRecord(), count - 2500);
    EXPECT_EQ(f.model.windowRecordCount(), 2500u);
    // Records before the window count one line each: 7502, plus two lines for each of the 2499
    // "r\n" records in the window, plus one for "last".
    EXPECT_EQ(f.model.lineCount(true), (count - 2500) + 2499 * 2 + 1);
    const auto last = f.model.getLine(f.model.lineCount(true) - 1, true);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last->data()), last->size()), "last");
}

TEST(DisplayModel, RelayoutAroundATargetAndLinesOutsideTheWindow)
{
    DisplayFixture f(DisplayModel::Gbk, false);
    for (int i = 0; i < 4000; ++i)
        f.append("ab\n", true);
    // Target record 3999: with fewer than 5000 records the window simply starts at record 0.
    f.model.relayout(3999, 100, false);
    EXPECT_EQ(f.model.firstRecord(), 0u) << "fewer than 5000 records: the window starts at record 0";
    for (int i = 0; i < 2000; ++i)
        f.append(std::string(300, static_cast<char>('A' + i % 26)) + "\n", true);
    f.model.relayout(100, 100, false);
    EXPECT_EQ(f.model.firstRecord(), 0u);
    EXPECT_EQ(f.model.windowRecordCount(), 5000u);
    // Records 5000..5999 lie after the window: one line each, their first 256 bytes.
    const std::uint64_t windowEnd = f.model.windowLineCount();
    const auto outside = f.model.getLine(windowEnd, false);
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->size(), 256u);
    EXPECT_FALSE(f.model.isInWindow(windowEnd));
    EXPECT_EQ(f.model.lineCount(false), windowEnd + 1000);
    // Moving to a line after the window centres the window on its record.
    f.model.relayout(windowEnd + 500, 100, false);
    // Line windowEnd + 500 is record 5500, and the window then begins at 5501 - 2500 = 3001.
    EXPECT_EQ(f.model.firstRecord(), 5501u - 2500u);
    // Lines before the window are records, one line each.
    const auto before = f.model.getLine(10, false);
    ASSERT_TRUE(before);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(before->data()), before->size()), "ab\n");
    // Before the window, line numbers equal record numbers.
    EXPECT_EQ(f.model.lineOfRecord(10), 10u);
    // Record 5000 was outside the old window and lies inside the one starting at 3001.
    EXPECT_TRUE(f.model.isInWindow(f.model.lineOfRecord(5000)));
}

TEST(DisplayModel, AppendWhileTheWindowLiesFurtherBack)
{
    DisplayFixture f(DisplayModel::Gbk, false);
    // Records go into the set directly, so the model lays nothing out until layoutFrom is called.
    for (int i = 0; i < 6000; ++i)
        f.set.append(reinterpret_cast<const std::uint8_t*>("x\n"), 2, 0, 0, true);
    f.model.layoutFrom(0, 100, false); // records 0..4999
    const std::uint64_t before = f.model.lineCount(false);
    // Record 6000 lies after the window's last record 4999, so it counts as one more line past the
    // window instead of being laid out into it.
    f.append("new\n", true);
    EXPECT_EQ(f.model.windowRecordCount(), 5000u) << "the new record is not glued onto a window that ends earlier";
    EXPECT_EQ(f.model.lineCount(false), before + 1);
    const auto last = f.model.getLine(before, false);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last->data()), last->size()), "new\n");
}

TEST(DisplayModel, RebuiltLineStartsWhereTheRemovedLineStarted)
{
    // The window starts at record 5 whose bytes form an unfinished line; the next append rebuilds
    // that line from record 5's position, not from offset 0.
    DisplayFixture f(DisplayModel::Gbk, false);
    for (int i = 0; i < 5; ++i)
        f.set.append(reinterpret_cast<const std::uint8_t*>("L\n"), 2, 0, 0, true);
    // No line feed, so this record leaves its line open.
    f.set.append(reinterpret_cast<const std::uint8_t*>("xy"), 2, 0, 0, true);
    f.model.layoutFrom(5, 100, false);
    f.append("zw", true);
    const auto line = f.model.getLine(5, false);
    ASSERT_TRUE(line);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(line->data()), line->size()), "xyzw");
}

struct SliceCase {
    const char* label;
    int mode;
    std::string character; // repeated behind a leading 'a'; one straddles the record buffer's end
};

class LongRecords : public ::testing::TestWithParam<SliceCase> {};

TEST_P(LongRecords, AreLaidOutInSlicesWithoutCuttingCharacters)
{
    // 69,632 - 1 is a multiple of both 2 and 3, so with characters starting at offset 1 one of
    // them begins in the buffer's last byte and continues in the next slice.
    const SliceCase& c = GetParam();
    // After the leading 'a', every character starts at offset 1 + k * size.
    std::string data = "a";
    while (data.size() < 150001)
        data += c.character;
    DisplayFixture f(c.mode, false);
    // Wrap 1 << 30 is never reached, so only the byte cap and the record buffer's slices can end a
    // line.
    f.append(data, true, 1 << 30);
    std::string joined;
    std::uint64_t offset = 0;
    const auto lines = f.lines();
    for (const auto& line : lines) {
        // A line may pass the byte cap by at most one character, because the character that
        // reaches the cap is kept whole.
        EXPECT_LE(line.size(), DisplayModel::kMaxLineBytes + c.character.size());
        if (offset > 0) {
            EXPECT_EQ((offset - 1) % c.character.size(), 0u) << "line at " << offset << " begins inside a character";
        }
        joined += line;
        offset += line.size();
    }
    EXPECT_EQ(joined, data);
    // Ensures the record was cut into many lines, so the slicing path ran more than once.
    EXPECT_GT(lines.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Modes, LongRecords,
                         ::testing::Values(SliceCase{"gbk", DisplayModel::Gbk, "\xB0\xA1"},
                                           SliceCase{"utf8", DisplayModel::Utf8, "\xE5\x95\x8A"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DisplayModel, LongSentRecordInLogModeKeepsItsDirection)
{
    DisplayFixture f(DisplayModel::Hex, true);
    f.append("rx", true);
    // 100000 bytes span many entries, each of which must keep the sent direction.
    const std::string big(100000, '\x5A');
    f.append(big, false, 300);
    std::uint64_t total = 0;
    for (std::uint64_t line = 1; line < f.model.lineCount(true); ++line) {
        EXPECT_FALSE(f.model.isRxLine(line));
        const auto bytes = f.model.getLine(line, true);
        ASSERT_TRUE(bytes);
        total += bytes->size();
    }
    EXPECT_EQ(total, big.size());
    // The last entry ends exactly at the record's end: its start plus its length is 100000.
    EXPECT_EQ(f.model.entries().back().start, (big.size() - f.model.entries().back().length));
}

TEST(DisplayModel, ZeroWidthBytesBreakAtTheByteCap)
{
    DisplayFixture f(DisplayModel::Utf8, false);
    // Byte 0x01 measures zero, so width 100 is never crossed and only the byte cap splits the
    // 40000 bytes into two full lines and a remainder.
    f.append(std::string(40000, '\x01'), true, 100);
    const auto lines = f.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), DisplayModel::kMaxLineBytes);
    EXPECT_EQ(lines[1].size(), DisplayModel::kMaxLineBytes);
    EXPECT_EQ(lines[2].size(), 40000u - 2 * DisplayModel::kMaxLineBytes);
}

TEST(DisplayModel, ResetEmptiesWindow)
{
    DisplayFixture f(DisplayModel::Gbk, true);
    f.append("abc\n", true);
    // Both the model and the record set are reset; a later append must start from an empty window,
    // where in log mode the sent "z" is shown.
    f.model.reset();
    f.set.reset();
    EXPECT_EQ(f.model.lineCount(true), 0u);
    f.append("z", false);
    EXPECT_EQ(f.lines(), std::vector<std::string>{"z"});
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

TEST(DisplayModelBudget, LongPacketsKeepTheWindowWithinItsByteBudget)
{
    // 64 KiB packets: the window holds about the byte budget, not 5000 records, and an append far
    // beyond it lays the window out anew so that it still ends with the newest packet.
    test::DisplayFixture f(DisplayModel::Hex, false);
    const std::string packet(65536, '\x11');
    // Number of 64 KiB records that fill the byte budget exactly.
    const std::uint64_t budgetRecords = DisplayModel::kWindowByteBudget / packet.size();
    // Twice the budget plus one record, added to the set directly and then laid out from record 0.
    for (std::uint64_t i = 0; i < 2 * budgetRecords + 1; ++i)
        f.set.append(reinterpret_cast<const std::uint8_t*>(packet.data()), 65536, 0, 0, true);
    f.model.layoutFrom(0, 4000, false);
    // The window stops at the byte budget, not at 5000 records.
    EXPECT_EQ(f.model.windowRecordCount(), budgetRecords);
    EXPECT_EQ(f.model.windowByteCount(), DisplayModel::kWindowByteBudget);

    // Moving to the last line lays out a window ending at the newest record and holding at most
    // half the budget plus one packet.
    f.model.relayout(f.model.lineCount(false) - 1, 4000, false);
    const std::uint64_t count = f.set.recordCount(true);
    EXPECT_EQ(f.model.firstRecord() + f.model.windowRecordCount(), count) << "the window reaches the last record";
    EXPECT_LE(f.model.windowByteCount(), DisplayModel::kWindowByteBudget / 2 + packet.size());
    const std::uint64_t lines = f.model.lineCount(false);
    // Three budgets' worth of appends through the model: the window must keep ending at the newest
    // record while staying under twice the budget plus one packet.
    for (int i = 0; i < 3 * static_cast<int>(budgetRecords); ++i)
        f.append(packet, true, 4000);
    EXPECT_EQ(f.model.firstRecord() + f.model.windowRecordCount(), f.set.recordCount(true));
    EXPECT_LE(f.model.windowByteCount(), 2 * DisplayModel::kWindowByteBudget + packet.size());
    EXPECT_GT(f.model.lineCount(false), lines);
}

TEST(DisplayModelBudget, OnlyTheLayoutCapOfAHugeRecordIsLaidOut)
{
    test::DisplayFixture f(DisplayModel::Gbk, true);
    // One record 1000 bytes over the byte budget.
    const std::string huge(DisplayModel::kWindowByteBudget + 1000, 'q');
    f.append(huge, true, 1 << 30);
    f.append("next", false, 1 << 30);
    std::uint64_t shown = 0;
    const std::uint64_t lines = f.model.lineCount(true);
    // Every line except the last belongs to the huge record; their sizes add up to the budget, so
    // the 1000 bytes past it are not laid out.
    for (std::uint64_t l = 0; l + 1 < lines; ++l)
        shown += f.model.getLine(l, true)->size();
    EXPECT_EQ(shown, DisplayModel::kWindowByteBudget);
    const auto last = f.model.getLine(lines - 1, true);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last->data()), last->size()), "next");
    // The following record still starts its own prefixed line after the capped one.
    EXPECT_TRUE(f.model.isPrefixLine(lines - 1));
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

// A view narrower than one character (the client width minus the margin goes negative for a
// viewport of 1-11 px) wraps as if it were one character wide, never one byte per line.
TEST(DisplayModelBudget, WrapWidthNeverFallsBelowOneCharacter)
{
    // Runs for both text modes.
    for (const int mode : {static_cast<int>(DisplayModel::Gbk), static_cast<int>(DisplayModel::Utf8)}) {
        test::DisplayFixture reference(mode, false);
        reference.append("abcdef", true, 2); // 2: the widest character of the table
        // Each of these widths is raised to 2, the widest character, so "abcdef" lays out as at
        // wrap 2: "abc", "def"; a literal wrap of 1 would break after every second byte instead.
        for (const int wrap : {-100, -1, 0, 1}) {
            test::DisplayFixture f(mode, false);
            f.append("abcdef", true, wrap);
            EXPECT_EQ(f.lines(), reference.lines()) << "mode " << mode << " wrap " << wrap;
            // The relayout path must apply the same floor.
            f.model.relayout(0, wrap, false);
            EXPECT_EQ(f.lines(), reference.lines()) << "mode " << mode << " wrap " << wrap;
        }
    }
}

// One-byte lines must not make the window keep one entry per byte up to its byte budget.
TEST(DisplayModelBudget, LineFeedStreamKeepsTheWindowWithinItsLineBudget)
{
    const std::uint64_t cap = DisplayModel::kMaxWindowLines;
    // Each line feed ends a line in this mode, so every 64 KiB packet adds 65536 one-byte lines,
    // plus a trailing empty line in log mode.
    const std::string feeds(65536, '\n');
    for (const bool log : {false, true}) {
        test::DisplayFixture f(DisplayModel::Gbk, log);
        std::uint64_t widest = 0;
        // Enough packets for three times the line cap.
        const std::uint64_t packets = (3 * cap) / feeds.size();
        for (std::uint64_t i = 0; i < packets; ++i) {
            f.append(feeds, true, 1000);
            // Capacity, not size, is tracked so that memory reserved for entries also stays within
            // the cap.
            widest = std::max<std::uint64_t>(widest, f.model.entries().capacity());
        }
        EXPECT_LE(widest, cap) << "log " << log;
        const std::uint64_t lines = f.model.lineCount(log);
        EXPECT_TRUE(f.model.isInWindow(lines - 1)) << "the newest packet stays laid out";
        // The window must still end at the last record after the oldest lines were dropped.
        EXPECT_EQ(f.model.firstRecord() + f.model.windowRecordCount(), f.set.recordCount(!log));

        // Moving to a line far back and to the end lays out around the target within the cap.
        f.model.relayout(lines / 2, 1000, log);
        EXPECT_LE(f.model.entries().capacity(), cap);
        // Each record spans at least one line, so the record holding line lines / 2 is at most
        // lines / 2, and the window starts no later than it.
        EXPECT_LE(f.model.firstRecord(), lines / 2);
        f.model.relayout(f.model.lineCount(log) - 1, 1000, log);
        EXPECT_LE(f.model.entries().capacity(), cap);
        EXPECT_EQ(f.model.firstRecord() + f.model.windowRecordCount(), f.set.recordCount(!log));
    }
}

TEST(DisplayModelBudget, OneHugeRecordOfLineFeedsIsLaidOutUpToTheLineCap)
{
    test::DisplayFixture f(DisplayModel::Gbk, true);
    // A single record with 300000 more line feeds than the window may hold as lines.
    const std::string feeds(DisplayModel::kMaxWindowLines + 300000, '\n');
    f.append(feeds, true, 1000);
    f.append("next", false, 1000);
    // Only up to the line cap of that record gets entries.
    EXPECT_LE(f.model.entries().capacity(), DisplayModel::kMaxWindowLines);
    const std::uint64_t lines = f.model.lineCount(true);
    const auto last = f.model.getLine(lines - 1, true);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(last->data()), last->size()), "next");
    // The next record still begins with its own prefix line.
    EXPECT_TRUE(f.model.isPrefixLine(lines - 1));
}

} // namespace
} // namespace valkyn
