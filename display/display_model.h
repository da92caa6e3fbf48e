#pragma once
// The line model behind the large-data display control. Packets live in the control's CaptureSet;
// the model lays out a window of consecutive records into display lines wrapped at a pixel width
// and keeps, per line, a small entry that addresses the capture files. Every record outside the
// window counts as one line of its first 256 bytes, so the control can scroll over any amount of
// captured data while only the window is laid out.
//
// Line numbering (lines 0 .. lineCount() - 1):
//   lines 0 .. F - 1                 records 0 .. F - 1, one line each
//   lines F .. F + E - 1             the window's E line entries, in order
//   lines F + E ..                   records F + N, F + N + 1, ..., one line each
// with F the first record of the window, N its number of records and E its number of entries.
//
// Record numbering follows the log flag that every call takes: in log mode all records in arrival
// order and line entries start at capture positions (bit 63 the direction); outside log mode only
// the received records, and entries start at offsets in the received data stream.
//
// Threads: not safe for concurrent use by itself; the control calls it under DisplayMutex. Its own
// lock guards the record-start map only.
#include "display/capture_set.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace valkyn {

class KeywordHighlighter;

// Measures text in the control's display font (the widget side passes one over its font metrics;
// tests pass a table).
class FontMeasurer {
public:
    virtual ~FontMeasurer() = default;
    virtual int textWidth(std::u16string_view text) const = 0;
};

struct LineEntry {
    std::uint64_t start = 0;  // capture position (log mode) or received-stream offset
    std::uint32_t length = 0; // bytes; never more than DisplayModel::kMaxLineBytes
    std::uint64_t record = 0; // the record the line belongs to (where it ends)
};

// Where a line's bytes are, whether in the window or not.
struct LineLocation {
    bool inWindow = false;
    bool beginsRecord = false; // a window line that begins a record (log mode), or any line outside
    std::uint64_t start = 0;   // readAt address of the line's first byte
    std::uint64_t length = 0;  // bytes shown (outside the window at most 256)
    std::uint64_t record = 0;
};

class DisplayModel {
public:
    enum Mode : int { Gbk = 0, Utf8 = 1, Hex = 2 };

    static constexpr std::uint64_t kWindowRecords = 5000;       // records laid out from a first record
    static constexpr std::uint64_t kRelayoutRecords = 10000;    // appends beyond this lay out anew
    static constexpr std::uint32_t kRecordBufferSize = 0x11000; // 69,632 bytes; longer records go in slices
    static constexpr std::uint32_t kLineBufferSize = 32768;
    static constexpr std::uint32_t kMaxLineBytes = 16384;   // a line never grows longer
    static constexpr std::uint32_t kOutsideLineBytes = 256; // bytes of a record outside the window
    // Record bytes that one layout from a first record takes in, so that the line entries stay
    // bounded however long the packets are: a window stops taking records at this budget, appends
    // lay it out anew at twice the budget, and of a single record at most this many bytes are laid
    // out (its further bytes are kept in the capture and saved, but not shown).
    static constexpr std::uint64_t kWindowByteBudget = std::uint64_t{16} << 20;
    // Line entries bound the window as well: short lines (a stream of line feeds, a narrow view)
    // would otherwise keep one entry per byte up to the byte budget. A layout from a first record
    // stops taking records at the line budget, an append lays the window out anew beyond one and a
    // half budgets, and no record is laid out past the hard cap (its further bytes stay in the
    // capture, unshown), so the entries never take more than kMaxWindowLines * sizeof(LineEntry).
    static constexpr std::uint64_t kWindowLineBudget = std::uint64_t{1} << 19;
    static constexpr std::uint64_t kMaxWindowLines = std::uint64_t{1} << 20;
    // What an append that lays the window out anew keeps behind the newest record, at most.
    static constexpr std::uint64_t kAppendKeepBytes = std::uint64_t{1} << 20;
    static constexpr int kInitialPrefixWidth = 180;

    DisplayModel(CaptureSet& captures, KeywordHighlighter& highlighter);

    // Empty window, no entries, no record starts, layout cursor and pending bytes cleared.
    void reset();

    // Width table (0x20..0x7E and entry 255 for every character outside ASCII, from "啊") and the
    // prefix width from a sample prefix with the current time-stamp flags.
    void measureFont(const FontMeasurer& measurer);
    int charWidth(std::uint8_t byte) const { return widths_[byte]; }
    int prefixWidth() const { return prefixWidth_; }

    void setMode(int mode); // 0 GBK, 1 UTF-8, 2 hexadecimal; takes effect at the next layout
    int mode() const { return mode_; }
    void setTimeStampFlags(const TimeStampFlags& flags) { flags_ = flags; }
    const TimeStampFlags& timestampFlags() const { return flags_; }

    // Lays the window out from record first.
    void layoutFrom(std::uint64_t first, int wrapWidth, bool log);
    // Chooses a first record around the record of a target line and lays the window out from it.
    void relayout(std::uint64_t targetLine, int wrapWidth, bool log);
    // Lays out the newest record after an append. appended: that record's bytes when the caller
    // has them at hand (the capture then is not read back); empty to read them from the capture.
    void addRecord(int wrapWidth, bool log, std::span<const std::uint8_t> appended = {});

    std::uint64_t lineCount(bool log);

    // The line's bytes, valid until the next call; nothing when the line cannot be read.
    std::optional<std::span<const std::uint8_t>> getLine(std::uint64_t line, bool log);
    // The time-stamp text (without " [In ]:"/" [Out]:") of a window line that begins a record.
    std::optional<std::string> getLinePrefix(std::uint64_t line);
    bool isPrefixLine(std::uint64_t line);
    bool isRxLine(std::uint64_t line) const;
    bool isInWindow(std::uint64_t line) const;

    // Where a line's bytes are; nothing past the last line.
    std::optional<LineLocation> locateLine(std::uint64_t line, bool log);
    // Where the search that found a window line's matches began: the start of the line's record in
    // log mode, the window's first position outside log mode (matches span packets there).
    std::uint64_t searchStart(std::uint64_t line, bool log);
    // Bytes of the capture at a line-entry address; false unless all length bytes were read.
    bool readAt(std::uint8_t* buffer, std::uint64_t address, std::uint32_t length, bool log);
    // The first line that shows a record (the line number of a record after a relayout).
    std::uint64_t lineOfRecord(std::uint64_t record) const;

    std::uint64_t firstRecord() const { return first_; }
    std::uint64_t windowRecordCount() const { return laidOut_; }
    std::uint64_t windowByteCount() const { return windowBytes_; }
    std::uint64_t windowLineCount() const { return entries_.size(); }
    std::uint64_t lastLineIndex() const { return entries_.empty() ? 0 : entries_.size() - 1; }
    const std::vector<LineEntry>& entries() const { return entries_; }

private:
    void clearCursor();
    // relayout, starting no further back from the target than keepBytes of record bytes, and, when
    // short lines fill the window before the target, than keepLines.
    void relayoutKeeping(std::uint64_t targetLine, int wrapWidth, bool log, std::uint64_t keepBytes,
                         std::uint64_t keepLines);
    // A wrap width never narrower than one character, so that no view puts every byte on a line of
    // its own.
    int effectiveWrapWidth(int wrapWidth) const;
    bool windowFull() const { return windowBytes_ >= kWindowByteBudget || entries_.size() >= kWindowLineBudget; }
    // bytes: the record's bytes, or null to read them from the capture.
    void layRecord(std::uint64_t record, const CaptureRecord& info, bool log, int wrapWidth,
                   const std::uint8_t* bytes = nullptr);
    // Breaks one chunk of a record into lines; returns the bytes consumed (a character cut by the
    // chunk's end is left for the next chunk unless the chunk ends the record).
    std::size_t breakLines(const std::uint8_t* bytes, std::size_t length, std::uint64_t base, bool lastChunk,
                           int wrapWidth);
    // Lays out bytes [k, end) that each add a width and may break the line after them: width
    // for all of them, or the width table's when negative. Returns end.
    std::size_t layRun(const std::uint8_t* bytes, std::size_t k, std::size_t end, std::uint64_t base, int wrapWidth,
                       int width);
    // Lays out bytes [k, end) as hexadecimal cells outside log mode, where the byte that would
    // cross the wrap width begins the next line. Returns end.
    std::size_t layCells(const std::uint8_t* bytes, std::size_t k, std::size_t end, std::uint64_t base, int wrapWidth,
                         int cell);
    void endLine(std::uint64_t end);
    void checkLine(std::uint64_t end, int wrapWidth); // wrap or byte-cap break after a character
    std::size_t completePending(const std::uint8_t* bytes, std::size_t length, std::uint64_t base, int wrapWidth);
    std::uint64_t addressAfter(std::uint64_t base, std::size_t k) const { return txrxIdx::advance(base, k); }
    std::uint64_t bytesSinceLineStart(std::uint64_t end) const
    {
        return (end & txrxIdx::kOffsetMask) - (lineStart_ & txrxIdx::kOffsetMask);
    }

    CaptureSet& captures_;
    KeywordHighlighter& highlighter_;

    std::uint8_t widths_[256] = {};
    int prefixWidth_ = kInitialPrefixWidth;
    int widest_ = 0;      // the widest entry of the width table
    int plainWidth_ = -1; // the width of every printable ASCII character when they share one
    TimeStampFlags flags_;
    std::unique_ptr<std::uint8_t[]> recordBuffer_;
    std::unique_ptr<std::uint8_t[]> lineBuffer_;

    // Window.
    std::uint64_t first_ = 0;
    std::uint64_t firstPosition_ = 0;
    std::uint64_t laidOut_ = 0;     // N
    std::uint64_t windowBytes_ = 0; // record bytes laid out in the window
    std::vector<LineEntry> entries_;
    std::mutex mapLock_;
    std::map<std::uint64_t, std::uint64_t> recordStarts_; // entry index -> direction bit | record

    // Layout cursor.
    int x_ = 0;
    std::uint64_t cursor_ = 0;    // address behind the last record laid out
    std::uint64_t lineStart_ = 0; // where the line being built began
    std::uint8_t pending_[6] = {};
    int pendingCount_ = 0;
    int pendingNeed_ = 0;
    std::uint64_t currentRecord_ = 0;
    bool provisional_ = false; // the last entry is the unfinished line (outside log mode)
    bool log_ = true;          // the log flag of the layout in progress
    int mode_ = Gbk;
};

} // namespace valkyn
