/*
 * Holds the editing rules and text decoding behind the byte editor. typeChar, keyDown, paste,
 * clearCommand, cutRemove, press and dragTo change the bytes, caret, selection and top row, and
 * return HexEffect bits that the widget acts on. Each change to the bytes calls touch(), which
 * drops the text cache that rowText uses to resume its walk between rows. Scroll positions come
 * from scrollMax, which depends on visibleRows_, so the widget must set the visible rows before
 * scrolling means anything. The text column goes through sequenceLength and decodeValid; GBK pairs
 * go through a per-thread iconv descriptor.
 */
#include "display/widgets/hex_edit_core.h"

#include "engine/text_utils.h"

#include <algorithm>
#include <cstring>
#include <iconv.h>
#include <optional>

namespace valkyn {

namespace {

// kBytesPerRow as std::size_t, so row arithmetic on byte indices stays unsigned.
constexpr std::size_t kRow = HexEditCore::kBytesPerRow;

// One conversion descriptor per thread: the text column decodes a character at a time.
class GbkDecoder {
public:
    // If iconv_open fails, the descriptor is (iconv_t)-1 and decode yields nothing. Every
    // non-ASCII GBK pair then shows as '.' in the column and as U+FFFD on the clipboard.
    GbkDecoder() : cd_(iconv_open("UTF-32LE", "CP936")) {}
    ~GbkDecoder()
    {
        if (cd_ != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd_);
    }
    // The descriptor is owned and closed exactly once by the destructor, so copies are forbidden.
    GbkDecoder(const GbkDecoder&) = delete;
    GbkDecoder& operator=(const GbkDecoder&) = delete;

    // Precondition: length is at most 2, the size of the local input buffer. decodeValid always
    // passes 2.
    std::optional<char32_t> decode(const std::uint8_t* bytes, int length)
    {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            return std::nullopt;
        // Resets the descriptor's shift state so that an earlier failed conversion cannot affect
        // this one.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char in[2] = {};
        std::memcpy(in, bytes, std::size_t(length));
        unsigned char out[8] = {};
        char* inPtr = in;
        char* outPtr = reinterpret_cast<char*>(out);
        std::size_t inLeft = std::size_t(length);
        std::size_t outLeft = sizeof out;
        // Success needs all input consumed and exactly 4 output bytes, that is, one code point.
        // Two bytes that iconv reads as two characters give 8 bytes and are rejected.
        if (iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0 ||
            outLeft != sizeof out - 4)
            return std::nullopt;
        // Assembles the UTF-32LE output, least significant byte first.
        return char32_t(out[0]) | char32_t(out[1]) << 8 | char32_t(out[2]) << 16 | char32_t(out[3]) << 24;
    }

private:
    iconv_t cd_;
};

} // namespace

// In UTF-8 (encoding 1), continuation bytes 0x80–0xBF and 0xFE/0xFF count as length 1. 0xE4, for
// example, gives 3. In any other encoding, every byte at 0x80 or above is taken as a two-byte GBK
// lead.
int HexEditCore::sequenceLength(std::uint8_t lead, int encoding)
{
    if (encoding == 1) {
        if (lead >= 0xC0 && lead <= 0xDF)
            return 2;
        if (lead >= 0xE0 && lead <= 0xEF)
            return 3;
        if (lead >= 0xF0 && lead <= 0xF7)
            return 4;
        if (lead >= 0xF8 && lead <= 0xFB)
            return 5;
        if (lead == 0xFC || lead == 0xFD)
            return 6;
        return 1;
    }
    return lead >= 0x80 ? 2 : 1;
}

namespace {

// Nothing when the bytes are no character of the encoding (or are cut short).
std::optional<char32_t> decodeValid(const std::uint8_t* bytes, int length, int encoding);

// Used by the clipboard paths: bytes that make no character become U+FFFD instead of '.'.
char32_t decodeRaw(const std::uint8_t* bytes, int length, int encoding)
{
    return decodeValid(bytes, length, encoding).value_or(U'\uFFFD');
}

} // namespace

char32_t HexEditCore::decodeChar(const std::uint8_t* bytes, int length, int encoding)
{
    // A cell with no bytes, such as one behind the end of the data, paints as a blank.
    if (length <= 0)
        return U' ';
    const std::uint8_t lead = bytes[0];
    // Checked before decoding, so 0x00–0x1F and 0x7F show as '.' in every encoding.
    if (lead < 0x20 || lead == 0x7F)
        return U'.';
    // Bytes that make no character show as a control character does: a replacement glyph in
    // the text column reads as a fault of the view rather than as data.
    return decodeValid(bytes, length, encoding).value_or(U'.');
}

char32_t HexEditCore::decodeRawChar(const std::uint8_t* bytes, int length, int encoding)
{
    return length > 0 ? decodeRaw(bytes, length, encoding) : U' ';
}

// An invalid sequence consumes its whole claimed length, unlike rowText, which restarts after one
// byte. For example, UTF-8 E4 41 42 claims 3 bytes, fails on 0x41 and becomes a single U+FFFD. A
// sequence cut short by the end is clamped to the bytes left and also becomes U+FFFD.
std::u32string HexEditCore::decodeText(const std::uint8_t* bytes, std::size_t length, int encoding)
{
    std::u32string text;
    std::size_t pos = 0;
    while (pos < length) {
        // Clamping to length - pos keeps the decoder from reading past the buffer when the last
        // sequence is incomplete.
        const int n = int(std::min<std::size_t>(std::size_t(sequenceLength(bytes[pos], encoding)), length - pos));
        text += decodeRaw(bytes + pos, n, encoding);
        pos += std::size_t(n);
    }
    return text;
}

namespace {

std::optional<char32_t> decodeValid(const std::uint8_t* bytes, int length, int encoding)
{
    const std::uint8_t lead = bytes[0];
    // Bytes below 0x80 are themselves in both encodings.
    if (lead < 0x80)
        return char32_t(lead);
    if (encoding == 1) {
        const int need = HexEditCore::sequenceLength(lead, 1);
        // need == 1 rejects stray continuation bytes and 0xFE/0xFF; need > 4 rejects the 5- and
        // 6-byte lead forms.
        if (need == 1 || need > 4 || length < need)
            return std::nullopt;
        // The mask keeps the lead's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4. For E4
        // B8 AD: c = 0x4, then 0x138, then 0x4E2D.
        char32_t c = lead & (0x7F >> need);
        for (int i = 1; i < need; ++i) {
            if ((bytes[i] & 0xC0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (bytes[i] & 0x3F);
        }
        return c;
    }
    if (length < 2)
        return std::nullopt;
    // Created on first use in each thread and closed when that thread ends.
    thread_local GbkDecoder decoder;
    return decoder.decode(bytes, 2);
}

} // namespace

std::vector<std::uint8_t> HexEditCore::parseHexText(const std::string& text)
{
    std::vector<std::uint8_t> out;
    int high = -1;
    // Digits pair up across any non-digit characters. "1 2 3" gives 0x12 and then 0x03, because
    // the 3 is the last character. "ABC " gives only 0xAB: the C is followed by a blank, so it
    // stays pending and is dropped.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int v = hexDigitValue(text[i]);
        if (v < 0)
            continue;
        if (high < 0) {
            // A lone digit that is the text's very last character is a byte of its own.
            if (i + 1 == text.size())
                out.push_back(std::uint8_t(v));
            else
                high = v;
        } else {
            out.push_back(std::uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

void HexEditCore::setData(const std::uint8_t* bytes, std::size_t length, int limit)
{
    // A null pointer gives empty data whatever the length is.
    data_.assign(bytes, bytes + (bytes ? length : 0));
    touch();
    // Set even for empty data, so rowsToPaint yields the caret's row and clicks hit-test.
    hasData_ = true;
    if (limit < 0)
        limit_ = kNoLimit;
    else
        limit_ = std::max<std::uint32_t>(std::uint32_t(data_.size()), std::uint32_t(limit));
    clearSelection();
    caret_ = 0;
    area_ = HexArea::High;
    top_ = 0;
}

int HexEditCore::getData(std::uint8_t* destination, int max) const
{
    // A max of 0 or less copies nothing, as does a null destination; the full length is still
    // returned.
    const std::size_t n = std::min<std::size_t>(max > 0 ? std::size_t(max) : 0, data_.size());
    if (n > 0 && destination)
        std::memcpy(destination, data_.data(), n);
    return int(data_.size());
}

void HexEditCore::setCaret(std::size_t caret, HexArea area)
{
    // Clamped to lastCaret; the selection and the view are left untouched.
    caret_ = std::min(caret, lastCaret());
    area_ = area;
}

bool HexEditCore::hasSelection() const
{
    return selStart_ >= 0 && selectionBegin() < selectionEnd();
}

std::size_t HexEditCore::selectionBegin() const
{
    if (selStart_ < 0)
        return 0;
    // A negative end counts as 0. For example, start 5 with end -1 selects [0, 5).
    const std::int64_t b = std::min(selStart_, std::max<std::int64_t>(selEnd_, 0));
    return std::min<std::size_t>(std::size_t(std::max<std::int64_t>(b, 0)), data_.size());
}

std::size_t HexEditCore::selectionEnd() const
{
    if (selStart_ < 0)
        return 0;
    const std::int64_t e = std::max(selStart_, selEnd_);
    return std::min<std::size_t>(std::size_t(e), data_.size());
}

void HexEditCore::selectAll()
{
    selStart_ = 0;
    selEnd_ = std::int64_t(data_.size());
}

std::int64_t HexEditCore::scrollRangeEnd() const
{
    // One less than the caret's last row. Example: 100 bytes, not fixed, so lastCaret is 100, row
    // 6, and the range end is 5.
    return std::int64_t(lastCaret() / kRow) - 1;
}

bool HexEditCore::scrollEnabled() const
{
    // Enabled when the range's positions (end + 1) outnumber the page. With that example and 4
    // visible rows the page is 3, and 6 > 3.
    return scrollRangeEnd() + 1 > scrollPage();
}

std::size_t HexEditCore::scrollMax() const
{
    if (!scrollEnabled())
        return 0;
    // The last position a scroll bar of this range and page reaches.
    return std::size_t(scrollRangeEnd() - std::max(scrollPage() - 1, 0));
}

void HexEditCore::clampTop()
{
    // Keeps top_ a whole multiple of 16 and no further than scrollMax rows.
    top_ = std::min(top_ / kRow, scrollMax()) * kRow;
}

void HexEditCore::scrollToRow(std::size_t row)
{
    top_ = std::min(row, scrollMax()) * kRow;
}

// Moves a single row per call and does nothing at either end, whatever the size of delta.
void HexEditCore::scrollLines(int delta)
{
    const std::size_t row = topRow();
    if (delta < 0) {
        if (row > 0)
            scrollToRow(row - 1);
    } else if (delta > 0) {
        if (row < scrollMax())
            scrollToRow(row + 1);
    }
}

void HexEditCore::scrollPageUp()
{
    const std::size_t row = topRow();
    // Page Up steps back by all visible rows, while Page Down steps by scrollPage, one fewer.
    const std::size_t rows = std::size_t(std::max(visibleRows_, 1));
    scrollToRow(row > rows ? row - rows : 0);
}

void HexEditCore::scrollPageDown()
{
    if (!scrollEnabled())
        return;
    // Capped first at the range end; scrollToRow then caps it again at scrollMax.
    const std::int64_t target = std::min<std::int64_t>(std::int64_t(topRow()) + scrollPage(), scrollRangeEnd());
    scrollToRow(std::size_t(std::max<std::int64_t>(target, 0)));
}

void HexEditCore::scrollBottom()
{
    scrollToRow(scrollMax());
}

// In the hexadecimal areas a horizontal step toggles the nibble. From High, right goes to Low of
// the same byte and left to Low of the previous byte. From Low, right goes to High of the next
// byte and left to High of the same byte. Only dx == ±1 is looked at there.
void HexEditCore::moveCaret(int dx, int dy)
{
    const HexArea from = area_;
    std::int64_t c = std::int64_t(caret_);
    switch (area_) {
    case HexArea::Text: c += dx + std::int64_t(kRow) * dy; break;
    case HexArea::High:
        if (dx != 0) {
            area_ = HexArea::Low;
            if (dx == -1)
                c -= 1;
        }
        c += std::int64_t(kRow) * dy;
        break;
    case HexArea::Low:
        if (dx != 0) {
            area_ = HexArea::High;
            if (dx == 1)
                c += 1;
        }
        c += std::int64_t(kRow) * dy;
        break;
    // The offset column has no caret position to move to.
    case HexArea::Offset: return;
    }
    // Example: a fixed length of 4 bytes, caret 3 in Low, step right gives c = 4 > 3. The area
    // goes back to Low and the caret stays on byte 3.
    if (fixedLength_ && dy == 0 && c > std::int64_t(lastCaret())) {
        // There is no place behind the last byte: the caret stays on it.
        area_ = from;
        return;
    }
    // Steps beyond either end land on 0 or on lastCaret. For example, Up from byte 3 in the text
    // area gives -13, which becomes 0.
    caret_ = std::size_t(std::clamp<std::int64_t>(c, 0, std::int64_t(lastCaret())));
    ensureCaretVisible(dx, dy);
}

// First tries a single-row scroll, then centres a third down if that is not enough. Example: 9
// visible rows, top 0, caret 200 (row 12). One row makes top 1, which still misses, so top becomes
// (192 - 3*16)/16 = row 9, then clampTop.
void HexEditCore::ensureCaretVisible(int, int)
{
    const std::size_t caretRow = caret_ / kRow;
    const std::size_t rows = std::size_t(std::max(visibleRows_, 1));
    if (caretRow < topRow() && topRow() > 0)
        top_ -= kRow;
    else if (caretRow >= topRow() + rows)
        top_ += kRow;
    if (caretRow < topRow() || caretRow >= topRow() + rows) {
        const std::int64_t t =
            std::int64_t(caret_ - caret_ % kRow) - std::int64_t(visibleRows_ / 3) * std::int64_t(kRow);
        top_ = std::size_t(std::max<std::int64_t>(t, 0));
    }
    clampTop();
}

std::size_t HexEditCore::lastCaret() const
{
    // Empty fixed-length data still allows caret 0.
    if (fixedLength_)
        return data_.empty() ? 0 : data_.size() - 1;
    return data_.size();
}

std::size_t HexEditCore::roomLeft() const
{
    // With kNoLimit the room is about four billion bytes.
    return data_.size() >= limit_ ? 0 : std::size_t(limit_) - data_.size();
}

// Clears the selection and drops the text cache even when the range is empty. The caret is only
// clamped to the new length; callers set it themselves.
void HexEditCore::removeRange(std::size_t a, std::size_t b)
{
    b = std::min(b, data_.size());
    if (a < b)
        data_.erase(data_.begin() + std::ptrdiff_t(a), data_.begin() + std::ptrdiff_t(b));
    touch();
    clearSelection();
    caret_ = std::min(caret_, data_.size());
    clampTop();
}

unsigned HexEditCore::insertZeros(std::size_t at, std::size_t count)
{
    // Inserts as many zeros as the limit leaves room for, and beeps only when none fit. The caret
    // and the selection are left alone.
    const std::size_t n = std::min(count, roomLeft());
    if (n == 0)
        return HexBeep;
    at = std::min(at, data_.size());
    data_.insert(data_.begin() + std::ptrdiff_t(at), n, std::uint8_t(0));
    touch();
    return HexChanged;
}

unsigned HexEditCore::typeChar(char32_t ch, bool readOnly)
{
    // Tab is handled as a key by keyDown, never as a typed character.
    if (ch == U'\t')
        return HexNone;
    if (readOnly)
        return HexNone;
    // With a fixed length, Backspace and typing behind the last byte would change the length, so
    // both are ignored.
    if (fixedLength_ && (ch == U'\b' || caret_ >= data_.size()))
        return HexNone;
    caret_ = std::min(caret_, data_.size());
    if (ch == U'\b') {
        if (hasSelection())
            return clearCommand(readOnly);
        if (caret_ == 0)
            return HexBeep;
        --caret_;
        removeRange(caret_, caret_ + 1);
        ensureCaretVisible(-1, 0);
        return HexChanged;
    }
    // Only a caret at or past the limit beeps. With limit 8 and 8 bytes, caret 8 beeps while caret
    // 3 still overwrites.
    if (caret_ >= limit_)
        return HexBeep;
    // Typing drops the selection without removing the selected bytes; only the caret's byte
    // changes.
    clearSelection();
    if (area_ == HexArea::Offset)
        return HexNone;
    // Nibble areas accept hexadecimal digits only. The text area stores the low 8 bits of any
    // character: U+00E9 gives 0xE9 and U+4E2D gives 0x2D.
    const bool hex = ch < 128 && hexDigitValue(char(ch)) >= 0;
    if (area_ != HexArea::Text && !hex)
        return HexNone;
    hasData_ = true;
    // A caret behind the last byte appends a zero byte, which the digit then fills in.
    if (caret_ == data_.size())
        data_.push_back(0);
    touch();
    std::uint8_t& b = data_[caret_];
    if (area_ == HexArea::Text)
        b = std::uint8_t(ch & 0xFF);
    else if (area_ == HexArea::High)
        b = std::uint8_t((b & 0x0F) | hexDigitValue(char(ch)) << 4);
    else
        b = std::uint8_t((b & 0xF0) | hexDigitValue(char(ch)));
    // After High the caret moves to Low of the same byte; after Low or text, to the next byte.
    moveCaret(1, 0);
    return HexChanged;
}

unsigned HexEditCore::clearCommand(bool readOnly)
{
    if (readOnly || fixedLength_ || !hasSelection())
        return HexNone;
    const std::size_t a = selectionBegin();
    const std::size_t b = selectionEnd();
    // Set before removeRange, which only clamps the caret, so it ends up where the removed bytes
    // began.
    caret_ = a;
    removeRange(a, b);
    return HexChanged;
}

unsigned HexEditCore::cutRemove(bool readOnly)
{
    if (readOnly || fixedLength_ || !hasSelection())
        return HexNone;
    const std::size_t keep = caret_;
    removeRange(selectionBegin(), selectionEnd());
    // The caret keeps its index and is not moved to the selection start. With 10 bytes, [2, 6)
    // selected and the caret at 6, the cut leaves 6 bytes and caret 6.
    caret_ = std::min(keep, data_.size());
    return HexChanged;
}

unsigned HexEditCore::paste(const std::vector<std::uint8_t>& bytes, bool readOnly)
{
    if (readOnly || fixedLength_ || bytes.empty())
        return HexNone;
    hasData_ = true;
    const std::size_t n = bytes.size();
    caret_ = std::min(caret_, data_.size());
    // In the Low area the bytes go in behind the caret's byte.
    std::size_t p = caret_ + (area_ == HexArea::Low ? 1 : 0);
    p = std::min(p, data_.size());
    // Zeros make room, up to the limit; the pasted bytes then overwrite from p. Example: limit 10,
    // 8 bytes, caret 3 in High, paste 5. Two zeros are inserted, bytes 3–7 are overwritten, and
    // the caret goes to 8. With no room at all, the result is HexBeep together with HexChanged.
    unsigned effect = insertZeros(p, n);
    const std::size_t room = p >= limit_ ? 0 : std::size_t(limit_) - p;
    const std::size_t copy = std::min({n, room, data_.size() - p});
    std::copy_n(bytes.begin(), copy, data_.begin() + std::ptrdiff_t(p));
    touch();
    if (copy > 0)
        effect |= HexChanged;
    // At the limit fewer bytes fit than were pasted; the caret stays within the data so that a
    // following Backspace removes a byte that exists.
    caret_ = std::min(p + n, data_.size());
    // Start equals end, so nothing is selected, but the anchor is set: a following Shift move
    // selects from the caret.
    selStart_ = selEnd_ = std::int64_t(caret_);
    ensureCaretVisible(0, 0);
    return effect;
}

std::vector<std::uint8_t> HexEditCore::selectedBytes() const
{
    if (!hasSelection())
        return {};
    return {data_.begin() + std::ptrdiff_t(selectionBegin()), data_.begin() + std::ptrdiff_t(selectionEnd())};
}

std::string HexEditCore::selectionText() const
{
    const auto bytes = selectedBytes();
    if (area_ == HexArea::Text)
        return std::string(bytes.begin(), bytes.end());
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        // Each byte becomes two uppercase digits and a blank, so {0x0A, 0xFF} gives "0A FF ".
        text += digits[b >> 4];
        text += digits[b & 15];
        text += ' ';
    }
    return text;
}

unsigned HexEditCore::keyDown(HexKey key, bool shift, bool ctrl, bool readOnly)
{
    // Forward: High or Low goes to Text, Text leaves the control, Offset goes to High. Backward:
    // Text goes to High, High or Low leaves the control.
    if (key == HexKey::Tab) {
        if (!shift) {
            if (area_ == HexArea::High || area_ == HexArea::Low)
                area_ = HexArea::Text;
            else if (area_ == HexArea::Text)
                return HexFocusNext;
            else
                area_ = HexArea::High;
        } else {
            if (area_ == HexArea::Text)
                area_ = HexArea::High;
            else if (area_ == HexArea::High || area_ == HexArea::Low)
                return HexFocusPrev;
            else
                area_ = HexArea::High;
        }
        return HexNone;
    }
    if (key == HexKey::Insert) {
        if (readOnly || fixedLength_)
            return HexNone;
        // Inserts as many zeros as bytes are selected, at the caret; the selection itself stays.
        const std::size_t count = hasSelection() ? std::max<std::size_t>(1, selectionEnd() - selectionBegin()) : 1;
        hasData_ = true;
        return insertZeros(caret_, count);
    }
    if (key == HexKey::Delete) {
        // The selection path goes through clearCommand, which does nothing when read-only or
        // fixed.
        if (hasSelection())
            return clearCommand(readOnly);
        if (readOnly || fixedLength_)
            return HexNone;
        if (caret_ >= data_.size())
            return HexBeep;
        removeRange(caret_, caret_ + 1);
        return HexChanged;
    }

    // Movement keys extend the selection with Shift and clear it without.
    const std::size_t before = caret_;
    if (shift) {
        // The anchor is set only when none exists, so repeated Shift moves keep the first one.
        if (selStart_ < 0)
            selStart_ = std::int64_t(before);
    } else {
        clearSelection();
    }
    const std::size_t len = lastCaret();
    switch (key) {
    case HexKey::Left: moveCaret(-1, 0); break;
    case HexKey::Right: moveCaret(1, 0); break;
    case HexKey::Up: moveCaret(0, -1); break;
    case HexKey::Down: moveCaret(0, 1); break;
    case HexKey::Home:
        if (area_ == HexArea::Low)
            area_ = HexArea::High;
        if (ctrl) {
            // Goes to the start directly, without ensureCaretVisible; plain Home also leaves the
            // view where it is.
            caret_ = 0;
            top_ = 0;
        } else {
            caret_ -= caret_ % kRow;
        }
        break;
    case HexKey::End:
        if (area_ == HexArea::Low)
            area_ = HexArea::High;
        if (ctrl) {
            // Ctrl+End scrolls a single page down, which need not reach the caret's row.
            caret_ = len;
            scrollPageDown();
        } else {
            // The row's last byte, capped at the end. For example, caret 20 gives 31.
            caret_ = std::min(caret_ - caret_ % kRow + kRow - 1, len);
        }
        break;
    case HexKey::PageUp: {
        if (topRow() == 0) {
            caret_ = 0;
        } else {
            const std::size_t oldTop = top_;
            scrollPageUp();
            const std::size_t moved = oldTop - top_;
            // The caret moves back by the bytes the view scrolled, keeping its place on screen.
            caret_ = caret_ > moved ? caret_ - moved : 0;
        }
        break;
    }
    case HexKey::PageDown: {
        const std::size_t oldTop = top_;
        scrollPageDown();
        caret_ = std::min(caret_ + (top_ - oldTop), len);
        break;
    }
    default: break;
    }
    if (shift) {
        // In the hexadecimal areas, a right or down Shift move takes in the byte under the caret.
        // Example: anchor 2, Right from High on byte 2 goes to Low on byte 2, and the end becomes
        // 3.
        const bool plusOne =
            (key == HexKey::Right || key == HexKey::Down) && (area_ == HexArea::High || area_ == HexArea::Low);
        selEnd_ = std::int64_t(caret_) + (plusOne ? 1 : 0);
    }
    return HexNone;
}

bool HexEditCore::hitTest(int cell, int row, std::size_t& caret, HexArea& area) const
{
    if (!hasData_)
        return false;
    const std::size_t base = top_ + kRow * std::size_t(std::max(row, 0));
    if (cell < kHexCell) {
        area = HexArea::Offset;
        caret = base;
    } else if (cell < kTextCell) {
        area = HexArea::High;
        // Three cells per byte; both digits and the blank after them map to the byte's High area.
        // Cell 22 is byte base + 4.
        caret = base + std::size_t(cell - kHexCell) / 3;
    } else if (cell < kTotalCells) {
        area = HexArea::Text;
        caret = base + std::size_t(cell - kTextCell);
    } else {
        return false;
    }
    // Clicks beyond the data land on the last caret place.
    caret = std::min(caret, lastCaret());
    return true;
}

bool HexEditCore::press(int cell, int row, bool shift, bool drag)
{
    const std::size_t before = caret_;
    std::size_t c = 0;
    HexArea a = area_;
    if (!hitTest(cell, row, c, a))
        return false;
    caret_ = c;
    area_ = a;
    if (shift) {
        // The old caret becomes the anchor, replacing any earlier one.
        selStart_ = std::int64_t(before);
        selEnd_ = std::int64_t(caret_);
    } else if (drag) {
        selStart_ = selEnd_ = std::int64_t(caret_);
    } else {
        clearSelection();
    }
    return true;
}

void HexEditCore::dragTo(int cell, int row)
{
    // Acts only while a selection is anchored, so a drag needs a press with drag set first.
    if (selStart_ < 0)
        return;
    // Each call above or below the view scrolls a row and moves the caret a row, then hit-tests
    // the edge row.
    if (row < 0) {
        if (top_ > 0) {
            top_ -= kRow;
            caret_ = caret_ > kRow ? caret_ - kRow : 0;
        }
        row = 0;
    } else if (visibleRows_ > 0 && row >= visibleRows_) {
        if (topRow() < scrollMax()) {
            top_ += kRow;
            caret_ = std::min(caret_ + kRow, lastCaret());
        }
        row = visibleRows_ - 1;
    }
    std::size_t c = 0;
    HexArea a = area_;
    if (!hitTest(cell, row, c, a))
        return;
    caret_ = c;
    selEnd_ = std::int64_t(caret_);
}

std::size_t HexEditCore::rowsToPaint() const
{
    if (!hasData_)
        return 0;
    std::size_t rows = 0;
    // Rows whose first byte is at most the length: 32 bytes in 5 visible rows paint rows 0, 16 and
    // 32, the last one empty for the caret.
    while (rows < std::size_t(visibleRows_) && top_ + kRow * rows <= data_.size())
        ++rows;
    return rows;
}

HexTextCell HexEditCore::textCellAt(const std::uint8_t* bytes, std::size_t available, std::size_t at, int encoding)
{
    const int n = sequenceLength(bytes[0], encoding);
    // Multi-byte only when the whole sequence is present and valid. UTF-8 E4 41 gives a one-byte
    // '.' cell, and 0x41 then shows as 'A'.
    if (n > 1 && std::size_t(n) <= available && decodeValid(bytes, n, encoding))
        return {at, n, decodeChar(bytes, n, encoding)};
    return {at, 1, decodeChar(bytes, 1, encoding)};
}

std::vector<HexTextCell> HexEditCore::rowText(std::size_t rowStart) const
{
    // Characters may cross a row's end: find where the first character starting in this row
    // begins by walking the characters from the start of the data.
    std::size_t pos = 0;
    const std::size_t len = data_.size();
    // Rows are painted in order: the walk goes on from where the previous row's text ended.
    if (textCache_.valid && textCache_.encoding == encoding_ && textCache_.row <= rowStart)
        pos = textCache_.pos;
    while (pos < rowStart && pos < len)
        pos += std::size_t(textCellAt(data_.data() + pos, len - pos, pos, encoding_).length);
    std::vector<HexTextCell> cells;
    while (pos < rowStart + kRow && pos < len) {
        cells.push_back(textCellAt(data_.data() + pos, len - pos, pos, encoding_));
        pos += std::size_t(cells.back().length);
    }
    // pos may pass the row end when a character crosses it. A 3-byte character at byte 15 ends row
    // 0 at 18, so row 1's first cell starts at 18.
    textCache_ = {true, encoding_, rowStart + kRow, pos};
    return cells;
}

} // namespace valkyn
