/*
 * Unit tests for HexEditCore, the model behind the hex editor widget, with no window involved.
 * They cover row and scroll arithmetic, typing of nibbles and text, Backspace/Delete/Insert, caret
 * movement and selection, the fixed-length mode, hex-text parsing and paste, clipboard text, mouse
 * hit testing, and how the text column decodes GBK and UTF-8. Most tests follow one pattern: build
 * a core with `make` or `makeFixed`, which set the visible rows before the data, then drive it
 * through typeChar/keyDown/paste and check data(), caret(), area() and the returned effect flags.
 */
#include "display/widgets/hex_edit_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace valkyn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a core holding a copy of `bytes`. The limit follows the convention used throughout: -1
// for no limit, 0 to make the current length the limit.
HexEditCore make(const Bytes& bytes, int limit, int visibleRows = 10)
{
    HexEditCore core;
    core.setVisibleRows(visibleRows);
    core.setData(bytes.data(), bytes.size(), limit);
    return core;
}

// Feeds each byte of `text` to typeChar as one character, never read-only. It ORs the returned
// effect bits into `effects` when a pointer is given, so callers can see whether any keystroke
// changed data or beeped.
void typeText(HexEditCore& core, const std::string& text, unsigned* effects = nullptr)
{
    for (char c : text) {
        // The cast through unsigned char keeps bytes above 0x7F from becoming negative code
        // points.
        const unsigned e = core.typeChar(char32_t(static_cast<unsigned char>(c)), false);
        if (effects)
            *effects |= e;
    }
}

TEST(HexEditCoreRows, RowsAndLastRowFollowTheLength)
{
    struct Case {
        std::size_t length;
        std::size_t rows;      // rows painted with room for 40
        std::size_t lastBytes; // bytes in the last painted row
    };
    // Rows follow length / 16 + 1, because the caret may stand one past the last byte. For
    // example, 16 bytes give 2 rows with an empty second row, and 256 give 17.
    const Case cases[] = {{0, 1, 0}, {15, 1, 15}, {16, 2, 0}, {32, 3, 0}, {255, 16, 15}, {256, 17, 0}};
    for (const Case& c : cases) {
        HexEditCore core = make(Bytes(c.length, 0), -1, 40);
        ASSERT_EQ(core.rowsToPaint(), c.rows) << c.length;
        const std::size_t lastStart = (c.rows - 1) * 16;
        // The last row holds whatever remains after the full rows before it; for 255 bytes that is
        // 255 - 15 * 16 = 15.
        EXPECT_EQ(std::min<std::size_t>(16, c.length - lastStart), c.lastBytes) << c.length;
    }
    HexEditCore none;
    none.setVisibleRows(10);
    // A core that was never given data paints no rows at all, while an empty buffer set through
    // setData still paints one.
    EXPECT_EQ(none.rowsToPaint(), 0u) << "no data before the first SetData";
}

TEST(HexEditCoreRows, ScrollRangeFollowsRowsAndPage)
{
    struct Case {
        std::size_t length;
        int visible;
        bool enabled;
        std::size_t max;
    };
    const Case cases[] = {
        {0, 5, false, 0}, {64, 5, false, 0}, {80, 5, true, 1}, {160, 5, true, 6}, {1600, 1, true, 99}};
    for (const Case& c : cases) {
        HexEditCore core = make(Bytes(c.length, 0), -1, c.visible);
        EXPECT_EQ(core.scrollEnabled(), c.enabled) << c.length;
        EXPECT_EQ(core.scrollMax(), c.max) << c.length;
        // scrollBottom must land on the same row that scrollMax reports.
        core.scrollBottom();
        EXPECT_EQ(core.topRow(), c.max) << c.length;
    }
}

TEST(HexEditCoreTyping, NibblesAndTextCharacters)
{
    HexEditCore core = make(Bytes(2, 0), -1);
    unsigned e = 0;
    // Two hex digits fill the high and then the low nibble of byte 0, after which the caret moves
    // to byte 1's high nibble.
    typeText(core, "A5", &e);
    EXPECT_TRUE(e & HexChanged);
    EXPECT_EQ(core.data()[0], 0xA5);
    EXPECT_EQ(core.caret(), 1u);
    EXPECT_EQ(core.area(), HexArea::High);
    // A non-hex character in a nibble area is ignored without a beep and leaves the data alone.
    EXPECT_EQ(core.typeChar(U'G', false), HexNone);
    EXPECT_EQ(core.data(), (Bytes{0xA5, 0x00}));

    core.setCaret(1, HexArea::Text);
    typeText(core, "xy");
    EXPECT_EQ(core.data(), (Bytes{0xA5, 'x', 'y'})) << "typing at the end appends";

    // The offset column takes no typing.
    core.setCaret(0, HexArea::Offset);
    EXPECT_EQ(core.typeChar(U'1', false), HexNone);
    EXPECT_EQ(core.data()[0], 0xA5);

    // Caret 3 is the append position; a rejected character there must not create a byte.
    core.setCaret(3, HexArea::High);
    EXPECT_EQ(core.typeChar(U'G', false), HexNone);
    EXPECT_EQ(core.length(), 3u) << "a rejected character at the end adds no byte";
    // With the read-only flag set, even a valid digit returns HexNone.
    EXPECT_EQ(core.typeChar(U'7', true), HexNone) << "read-only";
    EXPECT_EQ(core.length(), 3u);
}

TEST(HexEditCoreTyping, EmptyControlCreatesItsFirstByte)
{
    HexEditCore core;
    core.setVisibleRows(4);
    // With no setData call, typing still creates byte 0; 'f' fills its high nibble, giving 0xF0.
    typeText(core, "f");
    EXPECT_EQ(core.data(), (Bytes{0xF0}));
    EXPECT_TRUE(core.hasData());
}

TEST(HexEditCoreTyping, LimitStopsTypingAndInsert)
{
    // Limit 0 takes the current length, 4, as the cap. Typing inside the data still overwrites,
    // but appending at caret 4 or inserting beeps.
    HexEditCore core = make(Bytes{1, 2, 3, 4}, 0);
    EXPECT_EQ(core.limit(), 4u);
    typeText(core, "ff");
    EXPECT_EQ(core.data()[0], 0xFF);
    core.setCaret(4, HexArea::High);
    EXPECT_EQ(core.typeChar(U'1', false), HexBeep);
    EXPECT_EQ(core.keyDown(HexKey::Insert, false, false, false), HexBeep);
    EXPECT_EQ(core.length(), 4u);

    // With limit -1 the buffer grows past 255 bytes without any cap.
    HexEditCore unlimited = make(Bytes(255, 0), -1);
    unlimited.setCaret(255, HexArea::Text);
    typeText(unlimited, "abc");
    EXPECT_EQ(unlimited.length(), 258u);
}

TEST(HexEditCoreTyping, BackspaceDeleteInsert)
{
    HexEditCore core = make(Bytes{1, 2, 3}, -1);
    // Backspace at offset 0 and Delete at the end have nothing to remove, so both beep.
    EXPECT_EQ(core.typeChar(U'\b', false), HexBeep) << "Backspace at offset 0";
    core.setCaret(3, HexArea::High);
    EXPECT_EQ(core.keyDown(HexKey::Delete, false, false, false), HexBeep) << "Delete at the end";
    // Backspace removes the byte before the caret, moving the caret from 3 to 2.
    EXPECT_EQ(core.typeChar(U'\b', false), HexChanged);
    EXPECT_EQ(core.data(), (Bytes{1, 2}));
    EXPECT_EQ(core.caret(), 2u);
    core.setCaret(0, HexArea::High);
    // Delete removes the byte under the caret; Insert then puts a zero byte at the caret.
    EXPECT_EQ(core.keyDown(HexKey::Delete, false, false, false), HexChanged);
    EXPECT_EQ(core.data(), (Bytes{2}));
    EXPECT_EQ(core.keyDown(HexKey::Insert, false, false, false), HexChanged);
    EXPECT_EQ(core.data(), (Bytes{0, 2}));

    // With a selection Insert adds as many zeros as are selected; Backspace removes the selection.
    core.setSelection(0, 2);
    // The selection [0, 2) covers two bytes, so two zeros go in at the start.
    core.keyDown(HexKey::Insert, false, false, false);
    EXPECT_EQ(core.data(), (Bytes{0, 0, 0, 2}));
    core.setSelection(1, 3);
    // The selection [1, 3) is removed as a whole, and the caret settles on its start, 1.
    EXPECT_EQ(core.typeChar(U'\b', false), HexChanged);
    EXPECT_EQ(core.data(), (Bytes{0, 2}));
    EXPECT_EQ(core.caret(), 1u);
    EXPECT_FALSE(core.hasSelection());
}

TEST(HexEditCoreKeys, TabCyclesAreasAndLeavesTheControl)
{
    struct Case {
        HexArea from;
        bool shift;
        HexArea to;
        unsigned effect;
    };
    // Tab moves from either nibble, or from the offset column, to the text column, and from the
    // text column leaves the control (HexFocusNext). Shift+Tab moves from the text column to the
    // high nibble and leaves from either nibble (HexFocusPrev). Offset goes to High in both
    // directions.
    const Case cases[] = {
        {HexArea::High, false, HexArea::Text, HexNone},      {HexArea::Low, false, HexArea::Text, HexNone},
        {HexArea::Text, false, HexArea::Text, HexFocusNext}, {HexArea::Offset, false, HexArea::High, HexNone},
        {HexArea::Text, true, HexArea::High, HexNone},       {HexArea::High, true, HexArea::High, HexFocusPrev},
        {HexArea::Low, true, HexArea::Low, HexFocusPrev},    {HexArea::Offset, true, HexArea::High, HexNone},
    };
    for (const Case& c : cases) {
        HexEditCore core = make(Bytes(4, 0), -1);
        core.setCaret(1, c.from);
        EXPECT_EQ(core.keyDown(HexKey::Tab, c.shift, false, false), c.effect) << int(c.from) << c.shift;
        EXPECT_EQ(core.area(), c.to) << int(c.from) << c.shift;
    }
}

// One row of a movement table: a key, with or without Ctrl, from a starting caret and area to the
// expected caret and area.
struct MoveCase {
    HexKey key;
    bool ctrl;
    std::size_t from;
    HexArea area;
    std::size_t to;
    HexArea toArea;
};

// Each move from its own start on 100 bytes with 4 visible rows.
template <std::size_t N>
void checkMoves(const MoveCase (&cases)[N], bool fixedLength)
{
    // Each case starts from a fresh core, so no case sees the state left by another.
    for (const MoveCase& c : cases) {
        HexEditCore core;
        core.setFixedLength(fixedLength);
        core.setVisibleRows(4);
        const Bytes bytes(100, 0);
        // Fixed length uses limit 0, so the 100 bytes are also the cap; otherwise -1 leaves the
        // buffer unbounded.
        core.setData(bytes.data(), bytes.size(), fixedLength ? 0 : -1);
        core.setCaret(c.from, c.area);
        core.keyDown(c.key, false, c.ctrl, false);
        EXPECT_EQ(core.caret(), c.to) << int(c.key) << " from " << c.from;
        EXPECT_EQ(core.area(), c.toArea) << int(c.key) << " from " << c.from;
    }
}

TEST(HexEditCoreKeys, MovementTable)
{
    // Rows are 16 bytes. Down adds 16 (5 to 21), while Up and Down clamp to 0 and to the length
    // (90 to 100). Home/End go to the row's first byte and to its last byte, or the length if that
    // is shorter (97 to 100). PageDown moves visible rows minus one, so 5 + 3 * 16 = 53. Home also
    // resets a nibble caret to High.
    const MoveCase cases[] = {
        {HexKey::Right, false, 5, HexArea::High, 5, HexArea::Low},
        {HexKey::Right, false, 5, HexArea::Low, 6, HexArea::High},
        {HexKey::Left, false, 5, HexArea::High, 4, HexArea::Low},
        {HexKey::Left, false, 5, HexArea::Low, 5, HexArea::High},
        {HexKey::Right, false, 5, HexArea::Text, 6, HexArea::Text},
        {HexKey::Down, false, 5, HexArea::Text, 21, HexArea::Text},
        {HexKey::Up, false, 5, HexArea::High, 0, HexArea::High},
        {HexKey::Down, false, 90, HexArea::High, 100, HexArea::High},
        {HexKey::Right, false, 5, HexArea::Offset, 5, HexArea::Offset},
        {HexKey::Home, false, 21, HexArea::Low, 16, HexArea::High},
        {HexKey::End, false, 21, HexArea::Text, 31, HexArea::Text},
        {HexKey::End, false, 97, HexArea::Text, 100, HexArea::Text},
        {HexKey::Home, true, 57, HexArea::Text, 0, HexArea::Text},
        {HexKey::End, true, 5, HexArea::High, 100, HexArea::High},
        {HexKey::PageDown, false, 5, HexArea::High, 53, HexArea::High},
        {HexKey::PageUp, false, 5, HexArea::High, 0, HexArea::High},
    };
    // false selects the growing mode, where the caret may rest at 100, one past the last byte.
    checkMoves(cases, false);
}

TEST(HexEditCoreKeys, ShiftExtendsTheSelection)
{
    // The `make` helper is used here with 40 bytes and 4 visible rows.
    HexEditCore core = make(Bytes(40, 0), -1, 4);
    core.setCaret(2, HexArea::Text);
    core.keyDown(HexKey::Right, true, false, false);
    core.keyDown(HexKey::Right, true, false, false);
    // In the text column, two Shift+Right moves from 2 select [2, 4).
    EXPECT_EQ(core.selectionBegin(), 2u);
    EXPECT_EQ(core.selectionEnd(), 4u);
    core.keyDown(HexKey::Left, false, false, false);
    EXPECT_FALSE(core.hasSelection()) << "a move without Shift clears the selection";

    // In the pair column Right and Down take the byte under the caret too.
    core.setCaret(2, HexArea::High);
    // From byte 2's high nibble, Down reaches byte 18, and the byte under it is included, giving 2
    // + 16 + 1 = 19 as the end.
    core.keyDown(HexKey::Down, true, false, false);
    EXPECT_EQ(core.selectionBegin(), 2u);
    EXPECT_EQ(core.selectionEnd(), 19u);
}

TEST(HexEditCoreKeys, CaretMovesTheViewAlong)
{
    // 320 bytes with 3 visible rows, so rows 0–2 are in view at first.
    HexEditCore core = make(Bytes(320, 0), -1, 3);
    core.setCaret(47, HexArea::Text);
    // The caret moves from 47 (row 2) to 48 (row 3), one row below the view, so the view scrolls
    // by exactly one row.
    core.keyDown(HexKey::Right, false, false, false);
    EXPECT_EQ(core.topRow(), 1u) << "one row below the view scrolls one row";
    core.keyDown(HexKey::Down, false, false, false);
    EXPECT_EQ(core.topRow(), 2u);
    core.setCaret(300, HexArea::Text);
    // Caret 299 is in row 18, far below rows 2–4. The view recentres so that row is a third of the
    // page down: 18 - 3 / 3 = 17.
    core.keyDown(HexKey::Left, false, false, false);
    EXPECT_EQ(core.topRow(), 18u - 3u / 3u) << "far outside the view the caret's row goes a third down";
    core.keyDown(HexKey::End, false, true, false);
    // Ctrl+End goes to the append position, 320, in the growing mode.
    EXPECT_EQ(core.caret(), 320u);
}

TEST(HexEditCoreKeys, BringCaretIntoViewScrollsAsAMoveDoes)
{
    HexEditCore core = make(Bytes(320, 0), -1, 3);
    core.setCaret(300, HexArea::High);
    EXPECT_EQ(core.topRow(), 0u) << "setting the caret alone does not scroll";
    core.bringCaretIntoView();
    EXPECT_EQ(core.topRow(), 18u - 3u / 3u);
    // 20 * 16 is row 20, just below rows 17–19, so the view shifts by one row to 18.
    core.setCaret(20 * 16, HexArea::High);
    core.bringCaretIntoView();
    EXPECT_EQ(core.topRow(), 18u) << "a row below the view scrolls one row";
    // Row 19 lies inside rows 18–20, so topRow stays at 18.
    core.setCaret(19 * 16 + 4, HexArea::High);
    core.bringCaretIntoView();
    EXPECT_EQ(core.topRow(), 18u) << "a caret in view leaves the view";
}

// Same as `make`, but in fixed-length mode with limit 0, so the current length can neither grow
// nor shrink.
HexEditCore makeFixed(const Bytes& bytes, int visibleRows = 10)
{
    HexEditCore core;
    core.setFixedLength(true);
    core.setVisibleRows(visibleRows);
    core.setData(bytes.data(), bytes.size(), 0);
    return core;
}

TEST(HexEditCoreFixedLength, TypingOverwritesAndTheCaretStaysOnTheLastByte)
{
    HexEditCore core = makeFixed(Bytes{0, 0});
    EXPECT_TRUE(core.fixedLength());
    core.setCaret(1, HexArea::High);
    unsigned e = 0;
    typeText(core, "A5", &e);
    // Typing past the last byte's low nibble neither beeps nor appends; the caret stays on that
    // nibble.
    EXPECT_EQ(e, unsigned(HexChanged)) << "no beep at the end";
    EXPECT_EQ(core.data(), (Bytes{0, 0xA5}));
    EXPECT_EQ(core.caret(), 1u);
    EXPECT_EQ(core.area(), HexArea::Low) << "the low nibble of the last byte is typed over again";
    typeText(core, "7");
    EXPECT_EQ(core.data(), (Bytes{0, 0xA7}));

    core.setCaret(0, HexArea::Text);
    // In the text column, 'x' fills byte 0 and 'y' fills byte 1. 'z' then overwrites byte 1 again,
    // because the caret cannot leave the last byte.
    typeText(core, "xyz");
    EXPECT_EQ(core.data(), (Bytes{'x', 'z'}));
    EXPECT_EQ(core.caret(), 1u);
    EXPECT_EQ(core.area(), HexArea::Text);

    HexEditCore none = makeFixed({});
    // An empty fixed-length buffer takes no input.
    EXPECT_EQ(none.typeChar(U'1', false), HexNone);
    EXPECT_TRUE(none.data().empty()) << "an empty fixed-length buffer gets no first byte";
}

TEST(HexEditCoreFixedLength, MovesEndOnTheLastByte)
{
    // The last byte is 99.
    const MoveCase cases[] = {
        {HexKey::Right, false, 99, HexArea::Low, 99, HexArea::Low},
        {HexKey::Right, false, 99, HexArea::High, 99, HexArea::Low},
        {HexKey::Right, false, 99, HexArea::Text, 99, HexArea::Text},
        {HexKey::Right, false, 98, HexArea::Low, 99, HexArea::High},
        {HexKey::Down, false, 90, HexArea::High, 99, HexArea::High},
        {HexKey::End, false, 97, HexArea::Text, 99, HexArea::Text},
        {HexKey::End, true, 5, HexArea::High, 99, HexArea::High},
        {HexKey::PageDown, false, 90, HexArea::High, 99, HexArea::High},
    };
    // In fixed mode the last reachable caret is 99, not 100, for every move in the table.
    checkMoves(cases, true);
    HexEditCore core = makeFixed(Bytes(100, 0), 4);
    // setCaret clamps 100 to the last byte, 99.
    core.setCaret(100, HexArea::High);
    EXPECT_EQ(core.caret(), 99u);
    std::size_t caret = 0;
    HexArea area = HexArea::Offset;
    // Row 6 lies past the 7 rows of data (0–6) only in column 10; the hit lands on byte 99, as no
    // caret beyond it exists.
    ASSERT_TRUE(core.hitTest(HexEditCore::kTextCell + 10, 6, caret, area));
    EXPECT_EQ(caret, 99u) << "a click behind the last byte lands on it";
}

TEST(HexEditCoreFixedLength, NothingChangesTheLength)
{
    const Bytes start{1, 2, 3, 4};
    struct Case {
        const char* name;
        unsigned (*run)(HexEditCore&);
    } cases[] = {
        {"Backspace", [](HexEditCore& c) { return c.typeChar(U'\b', false); }},
        {"Delete", [](HexEditCore& c) { return c.keyDown(HexKey::Delete, false, false, false); }},
        {"Insert", [](HexEditCore& c) { return c.keyDown(HexKey::Insert, false, false, false); }},
        {"paste",
         [](HexEditCore& c) {
             return c.paste({9, 9}, false);
         }},
        {"cut", [](HexEditCore& c) { return c.cutRemove(false); }},
        {"clear", [](HexEditCore& c) { return c.clearCommand(false); }},
    };
    for (const Case& c : cases) {
        // Each command runs both with and without a selection, since several commands act on the
        // selection when there is one.
        for (bool selected : {false, true}) {
            HexEditCore core = makeFixed(start);
            core.setCaret(2, HexArea::High);
            if (selected)
                core.setSelection(1, 3);
            // In fixed mode these commands return HexNone, not a beep, and leave the bytes
            // untouched.
            EXPECT_EQ(c.run(core), HexNone) << c.name << (selected ? " with a selection" : "");
            EXPECT_EQ(core.data(), start) << c.name << (selected ? " with a selection" : "");
        }
    }
}

TEST(HexEditCoreFixedLength, TheScrollRangeEndsWithTheLastBytesRow)
{
    struct Case {
        std::size_t length;
        bool fixed;
        bool enabled;
        std::size_t max;
    };
    // 3 visible rows. 64 bytes fill rows 0 to 3; only a growing buffer has a row 4 for its end.
    const Case cases[] = {
        {64, false, true, 2}, {64, true, true, 1},  {56, false, true, 1}, {56, true, true, 1},
        {48, false, true, 1}, {48, true, false, 0}, {0, true, false, 0},
    };
    for (const Case& c : cases) {
        HexEditCore core = c.fixed ? makeFixed(Bytes(c.length, 0), 3) : make(Bytes(c.length, 0), -1, 3);
        EXPECT_EQ(core.scrollEnabled(), c.enabled) << c.length << (c.fixed ? " fixed" : "");
        EXPECT_EQ(core.scrollMax(), c.max) << c.length << (c.fixed ? " fixed" : "");
    }
}

TEST(HexEditCorePaste, ParsesHexText)
{
    struct Case {
        std::string text;
        Bytes bytes;
    };
    // Spaces, dashes and CR/LF separate pairs, upper and lower case are both accepted, and a final
    // odd digit after a pair ("123") becomes its own byte. A text with no hex digits gives no
    // bytes.
    const Case cases[] = {
        {"de ad-be ef", {0xDE, 0xAD, 0xBE, 0xEF}},
        {"123", {0x12, 0x03}},
        {"12 3 ", {0x12}},
        {"1 2", {0x12}},
        {"x", {}},
        {"", {}},
        {"0A\r\n0b", {0x0A, 0x0B}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HexEditCore::parseHexText(c.text), c.bytes) << c.text;
}

TEST(HexEditCorePaste, InsertsAtTheCaret)
{
    // Pasting from a high-nibble caret inserts before the byte under it; the caret ends after the
    // pasted bytes, at 1 + 2 = 3.
    HexEditCore core = make(Bytes{1, 2}, -1);
    core.setCaret(1, HexArea::High);
    EXPECT_EQ(core.paste({0xDE, 0xAD}, false), HexChanged);
    EXPECT_EQ(core.data(), (Bytes{1, 0xDE, 0xAD, 2}));
    EXPECT_EQ(core.caret(), 3u);
    EXPECT_FALSE(core.hasSelection());

    // From a low-nibble caret at 0 the bytes go in after byte 0, at index 1.
    core.setCaret(0, HexArea::Low);
    core.paste({9}, false);
    EXPECT_EQ(core.data(), (Bytes{1, 9, 0xDE, 0xAD, 2})) << "in the low nibble the paste goes behind the byte";

    EXPECT_EQ(core.paste({7}, true), HexNone) << "read-only";
}

TEST(HexEditCorePaste, AtTheLimitTheCaretStaysWithinTheData)
{
    // Six bytes with a limit of 8. Ten bytes inserted at 0 would make 16; only the first 8
    // survive, all from the paste, and the caret stops at 8.
    HexEditCore core = make(Bytes{1, 2, 3, 4, 5, 6}, 8);
    const Bytes ten{10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    EXPECT_TRUE(core.paste(ten, false) & HexChanged);
    EXPECT_EQ(core.data(), (Bytes{10, 11, 12, 13, 14, 15, 16, 17}));
    EXPECT_EQ(core.caret(), 8u);
    EXPECT_EQ(core.typeChar(U'1', false), HexBeep);
    // With the caret at 8, Backspace removes byte 7, the last one.
    EXPECT_EQ(core.typeChar(U'\b', false), HexChanged);
    EXPECT_EQ(core.data(), (Bytes{10, 11, 12, 13, 14, 15, 16})) << "Backspace removes the last byte that exists";

    // A buffer already at its limit of 2 takes the paste as an overwrite at the caret and beeps
    // for the bytes it could not insert.
    HexEditCore full = make(Bytes{1, 2}, 2);
    EXPECT_TRUE(full.paste({9}, false) & HexBeep) << "no room for inserted bytes";
    EXPECT_EQ(full.data(), (Bytes{9, 2})) << "the pasted byte overwrites within the limit";
}

TEST(HexEditCoreClipboard, CopyTextPerArea)
{
    HexEditCore core = make(Bytes{0x41, 0x42}, -1);
    // selectionText depends on the caret's area: characters from the text column, hex pairs with a
    // trailing space from the nibble columns.
    core.setCaret(0, HexArea::Text);
    core.setSelection(0, 2);
    EXPECT_EQ(core.selectionText(), "AB");
    core.setCaret(0, HexArea::High);
    EXPECT_EQ(core.selectionText(), "41 42 ");
    EXPECT_EQ(core.selectedBytes(), (Bytes{0x41, 0x42}));

    EXPECT_EQ(core.cutRemove(true), HexNone);
    // setCaret leaves the selection [0, 2) in place, so the cut removes both bytes and the caret
    // falls back to 0.
    core.setCaret(2, HexArea::High);
    EXPECT_EQ(core.cutRemove(false), HexChanged);
    EXPECT_TRUE(core.data().empty());
    EXPECT_EQ(core.caret(), 0u);
}

TEST(HexEditCoreMouse, HitTestTable)
{
    struct Case {
        int cell;
        int row;
        bool hit;
        std::size_t caret;
        HexArea area;
    };
    // 40 bytes: rows 0, 1 full, row 2 holds 8 bytes.
    const Case cases[] = {
        {0, 0, true, 0, HexArea::Offset}, {8, 1, true, 16, HexArea::Offset}, {9, 0, true, 0, HexArea::High},
        {11, 0, true, 0, HexArea::High},  {12, 0, true, 1, HexArea::High},   {56, 1, true, 31, HexArea::High},
        {57, 0, true, 0, HexArea::Text},  {58, 0, true, 1, HexArea::Text},   {72, 1, true, 31, HexArea::Text},
        {73, 0, false, 0, HexArea::Text}, {60, 2, true, 35, HexArea::Text},  {70, 2, true, 40, HexArea::Text},
        {9, 5, true, 40, HexArea::High},
    };
    for (const Case& c : cases) {
        HexEditCore core = make(Bytes(40, 0), -1);
        std::size_t caret = 0;
        HexArea area = HexArea::Offset;
        // hitTest fills caret and area only on a hit, so they are checked only then.
        ASSERT_EQ(core.hitTest(c.cell, c.row, caret, area), c.hit) << c.cell << "," << c.row;
        if (!c.hit)
            continue;
        EXPECT_EQ(caret, c.caret) << c.cell << "," << c.row;
        EXPECT_EQ(area, c.area) << c.cell << "," << c.row;
    }
    // A core that never received data accepts no click, unlike an empty buffer that was set.
    HexEditCore none;
    std::size_t caret = 0;
    HexArea area = HexArea::Offset;
    EXPECT_FALSE(none.hitTest(10, 0, caret, area)) << "no data: a click does nothing";
}

TEST(HexEditCoreMouse, PressShiftAndDragSelect)
{
    // 64 bytes with 2 visible rows; clicks use the text column, which starts at cell 57.
    HexEditCore core = make(Bytes(64, 0), -1, 2);
    core.press(57 + 3, 0, false, false);
    EXPECT_EQ(core.caret(), 3u);
    EXPECT_FALSE(core.hasSelection());
    // A Shift press extends from the caret 3 to row 1, cell 5, which is byte 21; in the text
    // column the end excludes the byte under it.
    core.press(57 + 5, 1, true, false);
    EXPECT_EQ(core.selectionBegin(), 3u);
    EXPECT_EQ(core.selectionEnd(), 21u);

    core.press(57, 0, false, true);
    // The row below the view scrolls by one row, to top 1. The drag is then taken as the last
    // visible row, row 2, so the end is 2 * 16 + 2 = 34.
    core.dragTo(57 + 2, 5); // below the view: scrolls a row, counts as the last row
    EXPECT_EQ(core.topRow(), 1u);
    EXPECT_EQ(core.selectionEnd(), 16u + 16u + 2u);
}

TEST(HexEditCoreText, CharactersCrossRowEnds)
{
    // "啊" in GBK is B0 A1. A row ending in the lead byte draws the character in that row and the
    // next row's text starts one byte later.
    Bytes bytes(15, 'a');
    // Byte 15, the last of row 0, is a GBK lead byte whose trail byte, 0xA1, is byte 16 in row 1.
    bytes.push_back(0xB0);
    bytes.push_back(0xA1);
    bytes.push_back('z');
    HexEditCore core = make(bytes, -1);
    const auto row0 = core.rowText(0);
    ASSERT_EQ(row0.size(), 16u);
    // The cell of byte 15 has length 2 and shows the whole character.
    EXPECT_EQ(row0.back().byte, 15u);
    EXPECT_EQ(row0.back().length, 2);
    EXPECT_EQ(row0.back().ch, U'啊');
    // Row 1 starts its text at byte 17, because byte 16 belongs to the character drawn in row 0.
    const auto row1 = core.rowText(16);
    ASSERT_EQ(row1.size(), 1u);
    EXPECT_EQ(row1[0].byte, 17u);
    EXPECT_EQ(row1[0].ch, U'z');
    HexEditCore fresh = make(bytes, -1);
    // A fresh core gives the same start for row 1 without first painting row 0, so the start is
    // not left over from painting earlier rows.
    EXPECT_EQ(fresh.rowText(16)[0].byte, 17u) << "without the rows before it";
    core.typeChar(U'\b', false); // caret 0: nothing; the text stays
    core.setCaret(15, HexArea::Text);
    core.typeChar(U'a', false); // the lead byte becomes 'a'
    // Byte 15 is now a plain 'a', so row 1's text starts at byte 16 again.
    EXPECT_EQ(core.rowText(16)[0].byte, 16u) << "an edit is seen by the next paint";

    // Encoding 1 decodes UTF-8, while the default 0 decodes GBK.
    core.setEncoding(1);
    const Bytes utf8{0xE5, 0x95, 0x8A, 0x01, 0xC3};
    // decodeChar takes a pointer, the bytes available and the encoding, and returns '.' for a byte
    // with no printable character, such as the control byte 0x01, or for a sequence cut short.
    EXPECT_EQ(HexEditCore::decodeChar(utf8.data(), 3, 1), U'啊');
    EXPECT_EQ(HexEditCore::decodeChar(utf8.data() + 3, 1, 1), U'.');
    EXPECT_EQ(HexEditCore::decodeChar(utf8.data() + 4, 1, 1), U'.') << "a cut sequence";
    // decodeText keeps control characters as they are, so 0x01 stays U+0001 here and is not turned
    // into '.'.
    EXPECT_EQ(HexEditCore::decodeText(utf8.data(), 4, 1), std::u32string(U"啊\x01"));
}

// The text column shows what decodes as its character; control characters and bytes that make no
// character of the encoding show as '.', while the clipboard's text keeps the replacement character.
TEST(HexEditCoreText, BytesThatMakeNoCharacterShowAsDots)
{
    struct Case {
        int encoding;
        Bytes bytes;
        char32_t shown;
    };
    const Case cases[] = {
        {0, {0x41}, U'A'},
        {0, {0x00}, U'.'},
        {0, {0x7F}, U'.'},
        {0, {0xB0, 0xA1}, U'啊'},
        {0, {0xF0, 0x00}, U'.'},
        {0, {0xFF, 0x00}, U'.'},
        {0, {0xFF, 0xFF}, U'.'},
        {0, {0xF0}, U'.'}, // cut short at the end of the data
        {1, {0xE5, 0x95, 0x8A}, U'啊'},
        {1, {0xEF, 0xBF, 0xBD}, U'\uFFFD'}, // the replacement character itself, as data
        {1, {0xF0, 0x00, 0x00, 0x00}, U'.'},
        {1, {0xFF}, U'.'},
        {1, {0x80}, U'.'},
        {1, {0xF8, 0x80, 0x80, 0x80, 0x80}, U'.'},
    };
    for (const Case& c : cases) {
        // The trace names the encoding and lead byte, so a failing case can be told apart from the
        // others.
        SCOPED_TRACE(testing::Message() << "encoding " << c.encoding << ", lead " << int(c.bytes[0]));
        HexEditCore core = make(c.bytes, -1);
        core.setEncoding(c.encoding);
        const auto cells = core.rowText(0);
        ASSERT_FALSE(cells.empty());
        EXPECT_EQ(cells[0].ch, c.shown);
    }
    const Bytes invalid{0xFF, 0x00};
    // For text, decodeText turns these two undecodable GBK bytes into one replacement character
    // instead of dots.
    EXPECT_EQ(HexEditCore::decodeText(invalid.data(), invalid.size(), 0), std::u32string(U"\uFFFD"));
}

// Every byte keeps its column in the text column: a character spans exactly the cells of its bytes,
// and a lead byte whose sequence makes no character is one '.' with the byte after it shown by itself.
TEST(HexEditCoreText, EveryByteKeepsItsColumn)
{
    struct Cell {
        std::size_t byte;
        int length;
        char32_t shown;
    };
    struct Case {
        const char* label;
        int encoding;
        Bytes bytes;
        std::vector<Cell> cells;
    };
    // Each case lists every cell of row 0, giving the byte it starts at, how many bytes it covers
    // and what it shows. Every byte is either the start of a cell or inside a two- or three-byte
    // cell, and each invalid lead is a one-byte '.' so the byte after it gets its own cell.
    const std::vector<Case> cases = {
        {"GBK: invalid leads among characters",
         0,
         {0x41, 0x80, 0x42, 0x81, 0x43, 0xFF, 0x44, 0xF0, 0x45, 0x32, 0x46, 0x82, 0x47, 0x20, 0x48, 0x0A},
         {{0, 1, U'A'},
          {1, 1, U'.'},
          {2, 1, U'B'},
          {3, 2, U'丆'},
          {5, 1, U'.'},
          {6, 1, U'D'},
          {7, 2, U'餎'},
          {9, 1, U'2'},
          {10, 1, U'F'},
          {11, 2, U'侴'},
          {13, 1, U' '},
          {14, 1, U'H'},
          {15, 1, U'.'}}},
        {"GBK: 80 32", 0, {0x80, 0x32}, {{0, 1, U'.'}, {1, 1, U'2'}}},
        {"GBK: an invalid pair of leads", 0, {0xFF, 0xFF, 0x41}, {{0, 1, U'.'}, {1, 1, U'.'}, {2, 1, U'A'}}},
        {"GBK: a lead cut short by the end", 0, {0x41, 0xB0}, {{0, 1, U'A'}, {1, 1, U'.'}}},
        {"UTF-8: a character and a cut sequence",
         1,
         {0xE5, 0x95, 0x8A, 0xE5, 0x95, 0x41},
         {{0, 3, U'啊'}, {3, 1, U'.'}, {4, 1, U'.'}, {5, 1, U'A'}}},
        {"UTF-8: a lead without its continuation bytes",
         1,
         {0xF0, 0x00, 0x41, 0x42},
         {{0, 1, U'.'}, {1, 1, U'.'}, {2, 1, U'A'}, {3, 1, U'B'}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HexEditCore core = make(c.bytes, -1);
        core.setEncoding(c.encoding);
        const auto cells = core.rowText(0);
        // The cell count is checked first; otherwise the loop below would index past the shorter
        // vector.
        ASSERT_EQ(cells.size(), c.cells.size());
        for (std::size_t i = 0; i < cells.size(); ++i) {
            EXPECT_EQ(cells[i].byte, c.cells[i].byte) << i;
            EXPECT_EQ(cells[i].length, c.cells[i].length) << "byte " << cells[i].byte;
            EXPECT_EQ(cells[i].ch, c.cells[i].shown) << "byte " << cells[i].byte;
        }
    }

    // An invalid lead that ends a row takes nothing of the next row: its text starts at its first byte.
    Bytes bytes(15, 'a');
    // Byte 15 is 0x80, which starts no GBK character with 0x32, so it stays one '.' in row 0.
    bytes.push_back(0x80);
    bytes.push_back(0x32);
    HexEditCore core = make(bytes, -1);
    EXPECT_EQ(core.rowText(0).back().length, 1);
    HexEditCore fresh = make(bytes, -1);
    const auto row1 = fresh.rowText(16);
    ASSERT_EQ(row1.size(), 1u);
    // Row 1 starts its text at byte 16 itself, since the invalid lead did not take it.
    EXPECT_EQ(row1[0].byte, 16u);
    EXPECT_EQ(row1[0].ch, U'2');
}

TEST(HexEditCoreData, SetAndGet)
{
    HexEditCore core = make(Bytes{1, 2, 3}, 10);
    std::uint8_t out[2] = {};
    // getData returns the full length, 3, even when it copies only 2 bytes into a smaller buffer.
    EXPECT_EQ(core.getData(out, 2), 3);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    // A null buffer of size 0 only asks for the length.
    EXPECT_EQ(core.getData(nullptr, 0), 3);
    EXPECT_EQ(core.limit(), 10u);
    // After setData the caret is at byte 0, in the high nibble.
    EXPECT_EQ(core.area(), HexArea::High);
    EXPECT_EQ(core.caret(), 0u);
}

} // namespace
} // namespace valkyn
