#pragma once
// The byte buffer, caret, selection and editing rules behind the hexadecimal input control. No Qt:
// the widget turns key presses, clicks and clipboard contents into these calls and paints what the
// core says. Rows hold 16 bytes; a row is laid out in character cells as 9 cells of offset, 48 of
// hexadecimal pairs and 16 of text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace valkyn {

enum class HexArea : int { Offset = 0, Text = 1, High = 2, Low = 3 };

// What an operation asks of the widget besides repainting.
enum HexEffect : unsigned {
    HexNone = 0,
    HexChanged = 1,   // the bytes changed: tell the owner
    HexBeep = 2,      // the operation could not act
    HexFocusNext = 4, // move the focus to the next tab-stop widget
    HexFocusPrev = 8, // move the focus to the previous tab-stop widget
};

enum class HexKey { Tab, Left, Right, Up, Down, Home, End, PageUp, PageDown, Insert, Delete };

// One character of the text column: where it starts, how many bytes it spans, what it shows.
struct HexTextCell {
    std::size_t byte = 0;
    int length = 1;
    char32_t ch = U' ';
};

class HexEditCore {
public:
    static constexpr int kBytesPerRow = 16;
    static constexpr int kHexCell = 9;   // first cell of the hexadecimal column
    static constexpr int kTextCell = 57; // first cell of the text column
    static constexpr int kTotalCells = 73;
    static constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;

    // limit < 0: no limit; otherwise max(length, limit). Clears the selection, caret 0 in the
    // high-nibble area, top 0.
    void setData(const std::uint8_t* bytes, std::size_t length, int limit);
    // Copies min(max, length) bytes and returns the full length.
    int getData(std::uint8_t* destination, int max) const;

    const std::vector<std::uint8_t>& data() const { return data_; }
    std::size_t length() const { return data_.size(); }
    bool hasData() const { return hasData_; }
    std::uint32_t limit() const { return limit_; }

    // Fixed length: the bytes never grow or shrink. Typing overwrites, the caret stays on an
    // existing byte (a step to the right of the last one leaves it where it is), Backspace,
    // Delete, Insert, paste, cut and clear do nothing, and the scroll range ends with the last
    // byte's row (no empty row behind it). Kept across setData.
    void setFixedLength(bool fixed) { fixedLength_ = fixed; }
    bool fixedLength() const { return fixedLength_; }

    std::size_t caret() const { return caret_; }
    HexArea area() const { return area_; }
    // Moves the caret without scrolling; bringCaretIntoView scrolls after it.
    void setCaret(std::size_t caret, HexArea area);
    // Scrolls as a caret move does: a row when the caret stands just outside the view, otherwise
    // so that the caret's row stands a third down.
    void bringCaretIntoView() { ensureCaretVisible(0, 0); }

    // Text decoding of the text column: 0 GBK (code page 936), 1 UTF-8.
    void setEncoding(int encoding) { encoding_ = encoding; }
    int encoding() const { return encoding_; }

    // Selection: raw ends as set by the user (start −1: none); the selected bytes are
    // [min, max) of the two, cut to the length.
    bool hasSelection() const;
    std::size_t selectionBegin() const;
    std::size_t selectionEnd() const;
    void clearSelection()
    {
        selStart_ = -1;
        selEnd_ = -1;
    }
    void setSelection(std::int64_t start, std::int64_t end)
    {
        selStart_ = start;
        selEnd_ = end;
    }
    std::int64_t rawSelectionStart() const { return selStart_; }
    void selectAll();

    // View geometry (in rows): the widget sets the number of whole rows the client height holds.
    void setVisibleRows(int rows)
    {
        visibleRows_ = rows < 0 ? 0 : rows;
        clampTop();
    }
    int visibleRows() const { return visibleRows_; }
    std::size_t topRow() const { return top_ / kBytesPerRow; }
    std::size_t topByte() const { return top_; }
    // Scroll bar: range 0 .. length/16 − 1, page visible rows − 1; disabled when all rows fit.
    std::int64_t scrollRangeEnd() const;
    int scrollPage() const { return visibleRows_ > 0 ? visibleRows_ - 1 : 0; }
    bool scrollEnabled() const;
    std::size_t scrollMax() const;
    void scrollToRow(std::size_t row);
    void scrollLines(int delta); // line up (−1) / down (+1)
    void scrollPageUp();
    void scrollPageDown();
    void scrollBottom();

    // Typing a character (the window's character message), Backspace included as '\b'. Ctrl
    // combinations are the widget's (clipboard); readOnly covers disabled too.
    unsigned typeChar(char32_t ch, bool readOnly);
    unsigned keyDown(HexKey key, bool shift, bool ctrl, bool readOnly);
    // Removes the selection (the clear command); nothing without one.
    unsigned clearCommand(bool readOnly);
    // Pastes bytes at the caret within the limit.
    unsigned paste(const std::vector<std::uint8_t>& bytes, bool readOnly);
    // Copy: the selected bytes, and the text form of the current area.
    std::vector<std::uint8_t> selectedBytes() const;
    std::string selectionText() const; // hex pairs with a blank each, or the raw bytes in area 1
    // Cut: the copy is the widget's; this removes the selected bytes and keeps the caret index.
    unsigned cutRemove(bool readOnly);

    // Mouse: maps a cell (column in cells incl. horizontal scroll, row from the top) to a caret.
    // False when the point maps to nothing (no data, or right of the text column).
    bool hitTest(int cell, int row, std::size_t& caret, HexArea& area) const;
    // Press: with shift the selection runs from the old caret; with drag it starts at the new
    // caret; otherwise the selection is cleared. Returns false when nothing was hit.
    bool press(int cell, int row, bool shift, bool drag);
    // Drag: extends the selection end; rows < 0 or ≥ visible rows first scroll a row.
    void dragTo(int cell, int row);

    // Painting helpers.
    std::size_t rowsToPaint() const; // rows from the top whose offset is at most the length
    // The characters of the text column of the row starting at byte rowStart. Every byte keeps its
    // cell: a character spans the cells of its bytes, and a lead byte whose sequence makes no
    // character (or is cut short) is a '.' of its own, the bytes behind it shown by themselves.
    std::vector<HexTextCell> rowText(std::size_t rowStart) const;
    // The character of the text column that starts at `bytes` (byte index `at`), from at most
    // `available` bytes.
    static HexTextCell textCellAt(const std::uint8_t* bytes, std::size_t available, std::size_t at, int encoding);

    // Parses clipboard text as hexadecimal: non-digits are skipped, digits pair up (a pair may be
    // split), a lone last digit that is the text's last character becomes a byte of its value.
    static std::vector<std::uint8_t> parseHexText(const std::string& text);
    // Length of the character that the lead byte starts in the given encoding.
    static int sequenceLength(std::uint8_t lead, int encoding);
    // Decodes one character from at most `available` bytes, as the text column shows it: control
    // characters and bytes that make no character (or are cut short) show as '.'.
    static char32_t decodeChar(const std::uint8_t* bytes, int length, int encoding);
    // Decodes one character as it stands (control characters kept); U+FFFD when it cannot.
    static char32_t decodeRawChar(const std::uint8_t* bytes, int length, int encoding);
    // Decodes a byte string as it stands (control characters kept), for the clipboard.
    static std::u32string decodeText(const std::uint8_t* bytes, std::size_t length, int encoding);

private:
    void moveCaret(int dx, int dy);
    void ensureCaretVisible(int dx, int dy);
    void removeRange(std::size_t a, std::size_t b);
    unsigned insertZeros(std::size_t at, std::size_t count);
    void clampTop();
    std::size_t roomLeft() const;
    // The last place the caret may stand: behind the last byte, or on it with a fixed length.
    std::size_t lastCaret() const;
    void touch() { textCache_.valid = false; }

    // Where the text of the row after the last one asked for begins (a character start).
    struct TextCache {
        bool valid = false;
        int encoding = 0;
        std::size_t row = 0;
        std::size_t pos = 0;
    };
    mutable TextCache textCache_;

    std::vector<std::uint8_t> data_;
    bool hasData_ = false;
    std::uint32_t limit_ = kNoLimit;
    std::size_t top_ = 0;
    std::size_t caret_ = 0;
    HexArea area_ = HexArea::High;
    std::int64_t selStart_ = -1;
    std::int64_t selEnd_ = -1;
    int visibleRows_ = 0;
    int encoding_ = 0;
    bool fixedLength_ = false;
};

} // namespace valkyn
