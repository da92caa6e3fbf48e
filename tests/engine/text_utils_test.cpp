/*
 * Tests the engine's text and support helpers: conversions among UTF-16, UTF-8 and GBK with their
 * replacement rules, hex reading and writing into fixed buffers, list splitting, integer checks,
 * device-path parsing, the speed, timestamp and format texts, the DPI scale, the scope guard and
 * the application folders. Most tests loop over a local table of cases and compare each result
 * with its row, so a new case is one more row. Some tests change process-wide state (the global
 * locale, environment variables, a fixed clock, a temporary root) and restore it before they end,
 * so later tests see it unchanged. The folder tests expect DataFolder and TempFolder to report
 * paths under the root last given to createAppFolders.
 */
#include "engine/app_folders.h"
#include "engine/scope_guard.h"
#include "engine/text_utils.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>

#include <cstdlib>
#include <locale>
#include <optional>
#include <stdexcept>

namespace valkyn {
namespace {

// Builds a byte vector from int literals so tables can be written without casts; each int becomes
// a uint8_t, so values are meant to lie in 0..255, and a larger one would wrap modulo 256.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v)
{
    return {v.begin(), v.end()};
}

// ---- Conversions ---------------------------------------------------------------------------------

TEST(TextConversion, GbkUtf8AndUtf16AgreeOnChineseAndAscii)
{
    // One text in all three encodings; every row must convert the same way in each of the seven
    // directions checked below.
    struct Case {
        std::u16string wide;
        std::string gbk;
        std::string utf8;
    };
    // The rows are empty, pure ASCII, CJK only, and ASCII mixed with CJK, so a converter that
    // loses track when one-byte and two-byte GBK characters alternate fails the last row.
    const Case cases[] = {
        {u"", "", ""},
        {u"abc", "abc", "abc"},
        {u"中文", "\xD6\xD0\xCE\xC4", "中文"},
        {u"EP 1, IN 端点", "EP 1, IN \xB6\xCB\xB5\xE3", "EP 1, IN 端点"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wideToGbk(c.wide), c.gbk);
        EXPECT_EQ(wideToUtf8(c.wide), c.utf8);
        EXPECT_EQ(utf8ToWide(c.utf8), c.wide);
        EXPECT_EQ(gbkToWide(c.gbk), c.wide);
        // gbkToCString reads up to a terminator, so a row's GBK bytes must hold no zero byte or
        // this check would see a shortened text.
        EXPECT_EQ(gbkToCString(c.gbk.c_str()), c.wide);
        EXPECT_EQ(gbkToUtf8(c.gbk), c.utf8);
        EXPECT_EQ(utf8ToGbk(c.utf8), c.gbk);
    }
    // A null pointer reads as an empty text.
    EXPECT_EQ(gbkToCString(nullptr), u"");
}

// Each bad unit becomes one replacement ('?' on the GBK side, U+FFFD on the UTF side), and a byte
// that could not trail a lead byte is read again on its own: "a\x81\x20b" gives "a? b", keeping
// the space.
TEST(TextConversion, WhatCannotBeConvertedBecomesAReplacementAndNothingElseIsLost)
{
    // A character outside GBK (one '?' for the whole surrogate pair), then text that must survive.
    EXPECT_EQ(wideToGbk(u"a\U0001F600b中"), "a?b\xD6\xD0");
    // A lone surrogate.
    EXPECT_EQ(wideToGbk(std::u16string(u"x") + char16_t(0xD800) + u"y"), "x?y");
    // A lone low surrogate at the end becomes the same replacement character that utf8ToWide uses
    // for bad input.
    EXPECT_EQ(wideToUtf8(std::u16string(u"x") + char16_t(0xDC00)), "x\xEF\xBF\xBD");
    // Invalid GBK: a lead byte followed by a byte that cannot trail, and a lead byte at the end.
    EXPECT_EQ(gbkToWide("a\x81\x20"
                        "b"),
              u"a? b");
    // A lead byte with nothing after it gives one '?' and nothing is read past the end.
    EXPECT_EQ(gbkToWide("ab\xD6"), u"ab?");
    // Invalid UTF-8.
    EXPECT_EQ(utf8ToWide("a\xFF"
                         "b\xE4\xB8"),
              u"a\uFFFDb\uFFFD");
    // Characters beyond the basic plane go through UTF-16 as surrogate pairs.
    EXPECT_EQ(utf8ToWide("\xF0\x9F\x98\x80"), u"\U0001F600");
    // The reverse of the row above, so the four-byte form survives a round trip.
    EXPECT_EQ(wideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

// utf8OrGbkToWide decodes as UTF-8 when isValidUtf8 accepts the bytes and as GBK otherwise.
TEST(TextConversion, TextsThatAreNotValidUtf8AreReadAsGbk)
{
    // valid is isValidUtf8's answer; wide is what utf8OrGbkToWide must return.
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::u16string wide;
    };
    // The last four rows are forms a lenient UTF-8 decoder might accept; their expected text is
    // computed with gbkToWide itself, so these rows check only that the GBK path is taken, not
    // what GBK makes of the bytes.
    const Case cases[] = {
        {"ASCII", "EP: 1", true, u"EP: 1"},
        {"empty", "", true, u""},
        {"UTF-8 Chinese", "写数据", true, u"写数据"},
        {"UTF-8 outside the BMP", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
        {"GBK Chinese", "\xD0\xB4\xCA\xFD\xBE\xDD", false, u"写数据"},
        {"GBK behind ASCII", "EP \xB6\xCB\xB5\xE3", false, u"EP 端点"},
        {"an overlong form", "\xC0\xAF", false, gbkToWide("\xC0\xAF")},
        {"a surrogate", "\xED\xA0\x80", false, gbkToWide("\xED\xA0\x80")},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, gbkToWide("\xF4\x90\x80\x80")},
        {"cut short", "\xE5\x86", false, gbkToWide("\xE5\x86")},
    };
    for (const auto& c : cases) {
        // One loop covers all rows, so the trace names the row in any failure.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
        EXPECT_EQ(utf8OrGbkToWide(c.bytes), c.wide);
    }
}

TEST(TextConversion, Utf8ToOtherCharacterSets)
{
    // CP936 gives the same two bytes that wideToGbk makes of this character in the first test.
    EXPECT_EQ(utf8ToCharset("中a", "CP936"), "\xD6\xD0"
                                             "a");
    // A character the target set lacks becomes '?', as in wideToGbk.
    EXPECT_EQ(utf8ToCharset("中a", "ISO-8859-1"), "?a");
    // An unknown character set name returns the UTF-8 input unchanged rather than failing.
    EXPECT_EQ(utf8ToCharset("中a", "NO-SUCH-CHARSET"), "中a");
}

TEST(TextConversion, TagCharactersBecomeTheDefaultCharacter)
{
    // The system's converter skips U+E0000..U+E007F silently; like any character the code page
    // lacks, each becomes one '?'.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"a\U000E0001b", "a?b"}, {u"\U000E0000", "?"}, {u"\U000E007F\U000E007F中", "??\xD6\xD0"},
        {u"x\U000E0080y", "x?y"},                   // just past the tags: refused by the converter itself
        {u"\U0001F600", "?"},     {u"\xDB40", "?"}, // a lone high surrogate
    };
    // Each row goes three ways: wideToGbk, UTF-8 then utf8ToGbk, and the fixed-size buffer form;
    // all three must agree. Sixteen bytes hold every row's output with its terminator.
    for (const auto& [wide, gbk] : cases) {
        EXPECT_EQ(wideToGbk(wide), gbk) << wideToUtf8(wide);
        EXPECT_EQ(utf8ToGbk(wideToUtf8(wide)), gbk) << wideToUtf8(wide);
        // Zero-filled, so the string built from the returned length is the only thing compared.
        std::array<char, 16> buf{};
        EXPECT_EQ(std::string(buf.data(), wideToGbkBuffer(wide, buf.data(), buf.size())), gbk);
    }
}

TEST(TextConversion, WideToGbkBufferCutsAtACharacterBoundary)
{
    // 150 two-byte characters make 300 bytes, so every limit below 300 forces a cut.
    const std::u16string chinese150(150, u'中'); // 300 bytes of GBK
    // n is the whole buffer including the terminator, so at most n-1 bytes of text fit: {"abc", 3}
    // keeps "ab", and {"中", 2} keeps nothing because one free byte cannot hold a two-byte
    // character.
    struct Case {
        std::u16string text;
        std::size_t n;
        std::size_t expected; // bytes before the terminator
    };
    const Case cases[] = {
        {chinese150, 200, 198},        // 199 would split the 100th character
        {u"a" + chinese150, 200, 199}, // 'a' + 99 characters fill 199 bytes exactly
        {u"abc", 200, 3},
        {u"abc", 3, 2},
        {u"中", 2, 0},
        {u"abc", 1, 0},
    };
    for (const auto& c : cases) {
        // The four extra 'X' bytes past n are a guard: only n bytes are handed over, so buf[n]
        // must still be 'X' afterwards.
        std::vector<char> buf(c.n + 4, 'X');
        EXPECT_EQ(wideToGbkBuffer(c.text, buf.data(), c.n), c.expected);
        EXPECT_EQ(buf[c.expected], '\0');
        EXPECT_EQ(buf[c.n], 'X') << "wrote past the buffer";
        // The kept bytes must be a prefix of the full conversion, not a different encoding of a
        // shorter text.
        const std::string full = wideToGbk(c.text);
        EXPECT_EQ(std::string(buf.data()), full.substr(0, c.expected));
        // What was kept decodes without a broken character.
        EXPECT_EQ(gbkToCString(buf.data()).find(u'?'), std::u16string::npos);
    }
    // With a size of zero nothing may be written, not even a terminator, and the result is 0.
    char untouched = 'X';
    EXPECT_EQ(wideToGbkBuffer(u"abc", &untouched, 0), 0u);
    EXPECT_EQ(untouched, 'X');
}

TEST(TextConversion, ToLowerCaseLowersEachCharacter)
{
    // Only ASCII letters change; backslashes, ampersands, underscores and digits stay.
    EXPECT_EQ(toLowerCase(u"USB\\VID_ABCD&PID_12EF\\7&2F"), u"usb\\vid_abcd&pid_12ef\\7&2f");
    // Characters without case pass through unchanged.
    EXPECT_EQ(toLowerCase(u"中文"), u"中文");
}

// ---- Hexadecimal ---------------------------------------------------------------------------------

TEST(Hex, HexToBytes)
{
    // out starts as four 0xEE bytes, so written shows exactly which bytes hexToBytes touched: an
    // 0xEE in written means left alone. n is the number of bytes to read.
    struct Case {
        const char* text;
        int n;
        bool ok;
        std::vector<std::uint8_t> written; // the first bytes of the output afterwards
    };
    // A byte may come from one digit when the text ends right after it ("ABC", n=2 gives AB then
    // 0C), but a byte with no digit fails ("A", n=2 writes 0A, then fails); case is ignored, text
    // past n bytes is ignored, a blank, a non-hex digit, empty or null text fails, and n of zero
    // or below succeeds without writing.
    const Case cases[] = {
        {"ABC", 2, true, bytes({0xAB, 0x0C})},
        {"1g", 1, false, bytes({0xEE})},
        {"ab", 1, true, bytes({0xAB})},
        {"A", 2, false, bytes({0x0A, 0xEE})}, // the text ends before the second byte
        {"0aFf", 2, true, bytes({0x0A, 0xFF})},
        {"AB1G", 2, false, bytes({0xAB, 0xEE})}, // bytes already written stay written
        {"ABCDEF", 2, true, bytes({0xAB, 0xCD, 0xEE})},
        {"", 1, false, bytes({0xEE})},
        {" A", 1, false, bytes({0xEE})},
        {"AB", 0, true, bytes({0xEE})},
        {"AB", -3, true, bytes({0xEE})},
        {nullptr, 1, false, bytes({0xEE})},
    };
    for (const auto& c : cases) {
        // No row writes more than three bytes, so the fourth always stays 0xEE.
        std::vector<std::uint8_t> out(4, 0xEE);
        // A null text cannot be streamed, so "null" stands for it in the message.
        EXPECT_EQ(hexToBytes(c.text, out.data(), c.n), c.ok) << (c.text ? c.text : "null");
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + c.written.size()), c.written)
            << (c.text ? c.text : "null");
    }
}

TEST(Hex, BytesToHexAppendsAndNeverOverflows)
{
    const auto data = bytes({0x00, 0x7F, 0xFF});
    // The buffer of size bytes already holds before; bytesToHex appends two digits per byte and
    // always keeps room for the terminator within size.
    struct Case {
        std::string before;
        std::size_t size;
        std::size_t count;
        std::string after;
    };
    // Size 7 is exactly three pairs and a terminator; size 2 cannot take one pair plus a
    // terminator, so nothing is added.
    const Case cases[] = {
        {"", 16, 3, "007FFF"}, {"AB", 16, 3, "AB007FFF"},
        {"", 6, 3, "007F"}, // a third pair would leave no room for the terminator
        {"", 7, 3, "007FFF"},  {"xy", 16, 0, "xy"},
        {"", 2, 3, ""},
    };
    for (const auto& c : cases) {
        // Two 'Z' bytes past size guard against writing beyond it; buf[size] must stay 'Z'.
        std::vector<char> buf(c.size + 2, 'Z');
        std::copy(c.before.begin(), c.before.end(), buf.begin());
        buf[c.before.size()] = '\0';
        bytesToHex(data.data(), c.count, buf.data(), c.size);
        EXPECT_EQ(std::string(buf.data()), c.after);
        EXPECT_EQ(buf[c.size], 'Z');
    }
    // The overload that returns a string has no size limit to respect.
    EXPECT_EQ(bytesToHex(data.data(), data.size()), "007FFF");
}

// ---- Lists and numbers ---------------------------------------------------------------------------

TEST(SplitString, TrimsAndDropsEmptyPieces)
{
    // out starts with "kept" to show that splitString appends to the vector rather than replacing
    // it.
    struct Case {
        std::u16string text;
        std::u16string delimiters;
        std::vector<std::u16string> pieces;
    };
    // Each piece is trimmed of blanks, tabs, CR and LF at both ends, pieces left empty are
    // dropped, and blanks inside a piece ("中 文") stay.
    const Case cases[] = {
        {u"a, ,b;;c", u",;", {u"a", u"b", u"c"}},
        {u"", u",", {}},
        {u",;, ;", u",;", {}},
        {u"  abc  ", u"|", {u"abc"}},
        {u"abc | 0D0A(HEX)||", u"|", {u"abc", u"0D0A(HEX)"}},
        {u"\t中 文 |x\r\n", u"|", {u"中 文", u"x"}},
    };
    for (const auto& c : cases) {
        std::vector<std::u16string> out{u"kept"};
        splitString(c.text, c.delimiters, out);
        std::vector<std::u16string> expected{u"kept"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, expected);
    }
    std::vector<std::string> narrow;
    // The narrow overload follows the same rules as the wide one.
    splitString(std::string_view("a, ,b;;c"), std::string_view(",;"), narrow);
    EXPECT_EQ(narrow, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(IsInteger, SignAndDigitsOnly)
{
    // An optional sign followed by ASCII digits; a bare sign is accepted, while full-width digits,
    // blanks at either end, a second sign or a decimal point are not.
    const std::pair<std::u16string, bool> cases[] = {
        {u"", false},    {u"+12", true},  {u"-0", true},    {u"-", true},    {u"+", true},          {u"12a", false},
        {u" 12", false}, {u"12 ", false}, {u"１２", false}, {u"+-1", false}, {u"0123456789", true}, {u"1.5", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(isInteger(text), expected) << wideToUtf8(text);
        // The narrow overload must agree; the full-width digits arrive there as multibyte UTF-8
        // and are refused too.
        EXPECT_EQ(isInteger(wideToUtf8(text)), expected) << wideToUtf8(text);
    }
}

// ---- Device ids ----------------------------------------------------------------------------------

TEST(ParseDevicePath, InstanceIdAndInterfaceForms)
{
    // interfaceForm selects the '#'-separated interface path instead of the backslash-separated
    // instance id; an expected value of {} means no match.
    struct Case {
        std::u16string path;
        bool interfaceForm;
        DevicePathParts expected;
    };
    // Hex digits are returned as written in either case; VID and PID need four digits each, an MI_
    // suffix or an empty instance fails, an interface path spelled in lower case fails, and the
    // instance stops at the next separator, so "1-2.3\\more" gives "1-2.3".
    const Case cases[] = {
        {u"USB\\VID_ABCD&PID_1234\\7&2F&0&2", false, {u"ABCD", u"1234", u"7&2F&0&2"}},
        {u"USB\\VID_abcd&PID_12eF\\1-2.3\\more", false, {u"abcd", u"12eF", u"1-2.3"}},
        {u"USB\\VID_ABCD&PID_1234&MI_00\\8&1F&0&0000", false, {}},
        {u"USB\\VID_ABCD&PID_123\\x", false, {}},
        {u"USB\\VID_ABCD&PID_1234\\", false, {}},
        {u"\\\\?\\USB#VID_ABCD&PID_1234#1-2#{46DD7EB2-E800-4EE4-B3A0-AC8D97B2FC4D}", true, {u"ABCD", u"1234", u"1-2"}},
        {u"\\\\?\\usb#vid_abcd&pid_1234#1-2#{46dd7eb2-e800-4ee4-b3a0-ac8d97b2fc4d}", true, {}},
        {u"\\\\?\\USB#VID_ABCD&PID_1234#序列#{x}", true, {u"ABCD", u"1234", u"序列"}},
        {u"USB\\VID_ABCD&PID_1234\\7&2F", true, {}},
        {u"", false, {}},
        // The first place that matches wins, also behind one that does not.
        {u"VID_ABCD&PID_12\\x VID_VID_0001&PID_0002\\y", false, {u"0001", u"0002", u"y"}},
        {u"#VID_ABCD&PID_1234#run VID_0001&PID_0002#z#", true, {u"ABCD", u"1234", u"run VID_0001&PID_0002"}},
        {u"#VID_ABCD&PID_1234#no-end", true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDevicePath(c.path, c.interfaceForm), c.expected) << wideToUtf8(c.path);
}

TEST(ParseDevicePath, VeryLongIdsParseWithoutExhaustingTheStack)
{
    // A recursive matcher overflows the stack on instance parts of some ten thousand characters.
    for (const std::size_t length : {30000u, 1000000u}) {
        // Ids of 30000 and 1000000 characters, far beyond what the comment above says a recursive
        // matcher survives.
        const std::u16string instance(length, u'7');
        EXPECT_EQ(parseDevicePath(u"USB\\VID_ABCD&PID_1234\\" + instance, false),
                  (DevicePathParts{u"ABCD", u"1234", instance}));
        EXPECT_EQ(parseDevicePath(u"\\\\?\\USB#VID_ABCD&PID_1234#" + instance + u"#{x}", true),
                  (DevicePathParts{u"ABCD", u"1234", instance}));
        // A backslash after USB does not match the interface form, however long the rest.
        EXPECT_EQ(parseDevicePath(u"USB\\VID_ABCD&PID_1234#" + instance, true), DevicePathParts{});
    }
}

// ---- Speed and time texts ------------------------------------------------------------------------

TEST(FormatSpeed, UnitsAndRounding)
{
    // Units step at 1024 with B/s, KB/s and MB/s only (5 GiB/s shows 5120.0MB/s); the unit is
    // chosen before rounding, so 1023.96 shows 1024.0B/s; 512.25 is exact in binary and shows
    // 512.2, so that tie is not rounded up.
    const std::pair<double, std::u16string> cases[] = {
        {0, u"0.0B/s"},
        {1023.96, u"1024.0B/s"},
        {1024, u"1.0KB/s"},
        {1048575, u"1024.0KB/s"},
        {1048576, u"1.0MB/s"},
        {512.25, u"512.2B/s"},
        {5.0 * 1048576 * 1024, u"5120.0MB/s"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(formatSpeed(value), text) << value;
}

TEST(FormatSpeed, IgnoresTheUsersNumberFormat)
{
    // A facet that makes ',' the decimal point, to stand in for a user setting.
    struct Comma : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
    };
    // std::locale::global returns the old global locale, which is put back before the check; the
    // new locale takes over the facet and deletes it with its last copy.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));
    const auto text = formatSpeed(1536);
    std::locale::global(previous);
    EXPECT_EQ(text, u"1.5KB/s");
}

TEST(CaptureTimestamp, MonthDayTimeAndMilliseconds)
{
    // Year, month, day, hour, minute, second, millisecond; the text is "_" then month, day, hour,
    // minute and second in two digits each and milliseconds in three, with the year dropped:
    // 9:05:03.007 on 14 December gives "_1214090503007".
    test::FixedClock clock({2026, 12, 14, 9, 5, 3, 7});
    EXPECT_EQ(makeCaptureTimestamp(), u"_1214090503007");
    clock.set({2027, 1, 2, 23, 59, 58, 999});
    EXPECT_EQ(makeCaptureTimestamp(), u"_0102235958999");
}

// ---- Formatting and screen -----------------------------------------------------------------------

TEST(FormatString, TakesNarrowAndWideArguments)
{
    // A uint8_t is printed as a number, 129, not as a character.
    const std::uint8_t ep = 0x81;
    const std::u16string dir = u"IN";
    EXPECT_EQ(formatString("EP: {} {} ", ep, dir), u"EP: 129 IN ");
    // Wide and narrow arguments mix, and a '%' in an argument is plain text.
    EXPECT_EQ(formatString("{}\\{}", u"目录", std::string("a%b")), u"目录\\a%b");
    EXPECT_EQ(formatString("plain"), u"plain");
    // Too few arguments give an empty text instead of an exception.
    EXPECT_EQ(formatString(fmt::runtime("{} {}"), 1), u""); // a format that does not match
}

TEST(DpiScale, QuarterStepsAboveNinetySix)
{
    // Scale rises in steps of 0.25 per 24 dpi above 96 and rounds down (119 gives 1.0, 120 gives
    // 1.25); 72 and 0 give 1.0, and so does the pair 96 and 120.
    const std::tuple<int, int, double> cases[] = {
        {96, 96, 1.0},   {119, 119, 1.0}, {120, 120, 1.25}, {144, 144, 1.5},
        {192, 192, 2.0}, {72, 72, 1.0},   {96, 120, 1.0},   {0, 0, 1.0},
    };
    for (const auto& [x, y, scale] : cases)
        EXPECT_DOUBLE_EQ(GetDpiScale(x, y), scale) << x << "/" << y;
}

// ---- ScopeGuard ----------------------------------------------------------------------------------

TEST(ScopeGuard, RunsOnceOnEveryExitPath)
{
    int runs = 0;
    {
        // The guard's action runs when the block ends, not before.
        ScopeGuard guard([&] { ++runs; });
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
    // The exception leaves the block early; the action must still run exactly once.
    try {
        ScopeGuard guard([&] { ++runs; });
        throw std::runtime_error("leave early");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(runs, 2);
    // Neither copyable nor movable, so no second guard can end up holding the same action.
    static_assert(!std::is_copy_constructible_v<ScopeGuard<>> && !std::is_move_constructible_v<ScopeGuard<>>);
}

// ---- Folders -------------------------------------------------------------------------------------

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // Keeps only the name pointer, so name must outlive the object; the literals used here do.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // getenv's result may not survive the setenv below, so the old value is copied first.
        if (const char* old = std::getenv(name))
            old_ = old;
        // A null value unsets the variable for the object's life.
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // A variable that did not exist before is unset again rather than left empty.
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AppFolders, UserDataFolderFollowsXdgThenHome)
{
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(getLocalAppDataFolder(), "/srv/data");
    }
    {
        // A relative XDG_DATA_HOME is ignored, as an unset one is below, and the folder falls back
        // to HOME/.local/share.
        ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
        ScopedEnv home("HOME", "/home/tester");
        EXPECT_EQ(getLocalAppDataFolder(), "/home/tester/.local/share");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", "/home/tester");
        EXPECT_EQ(getLocalAppDataFolder(), "/home/tester/.local/share");
    }
}

TEST(AppFolders, CreatesDataAndTempFolders)
{
    test::TempDir root;
    // An empty list of warnings means both folders exist afterwards.
    EXPECT_TRUE(createAppFolders(root.path()).empty());
    EXPECT_EQ(DataFolder(), root / "Valkyn");
    EXPECT_EQ(TempFolder(), root / "Valkyn" / "temp");
    EXPECT_TRUE(std::filesystem::is_directory(TempFolder()));
    // Existing folders are fine.
    EXPECT_TRUE(createAppFolders(root.path()).empty());
}

TEST(AppFolders, AFolderThatCannotBeMadeGivesAWarningAndStartUpGoesOn)
{
    test::TempDir root;
    // A file with the data folder's name blocks it and its temp folder below it, giving one
    // warning for each.
    root.writeFile("Valkyn", "a file where the folder should be");
    const auto warnings = createAppFolders(root.path());
    EXPECT_EQ(warnings, (std::vector<std::string>{"Failed to create directory.", "Failed to create directory."}));
    // Even after the failure the temp folder's path is reported under the root.
    EXPECT_EQ(TempFolder(), root / "Valkyn" / "temp");
}

} // namespace
} // namespace valkyn
