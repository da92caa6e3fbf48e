#include "display/display_model.h"

#include "display/byte_scan.h"
#include "display/keyword_highlighter.h"

#include <algorithm>
#include <cstring>

namespace valkyn {

namespace {

constexpr std::uint64_t kHalfWindow = DisplayModel::kWindowRecords / 2;

// Sequence length of a UTF-8 lead byte, as the display counts it.
int utf8Length(std::uint8_t b)
{
    if (b >= 0xC0 && b <= 0xDF)
        return 2;
    if (b >= 0xE0 && b <= 0xEF)
        return 3;
    if (b >= 0xF0 && b <= 0xF7)
        return 4;
    if (b >= 0xF8 && b <= 0xFB)
        return 5;
    if (b == 0xFC || b == 0xFD)
        return 6;
    return 1;
}

std::uint8_t clampWidth(int w)
{
    return static_cast<std::uint8_t>(std::clamp(w, 0, 255));
}

} // namespace

DisplayModel::DisplayModel(CaptureSet& captures, KeywordHighlighter& highlighter)
    : captures_(captures),
      highlighter_(highlighter),
      recordBuffer_(std::make_unique<std::uint8_t[]>(kRecordBufferSize)),
      lineBuffer_(std::make_unique<std::uint8_t[]>(kLineBufferSize))
{
    // Room for the most entries a window holds, taken once: growing the vector under the display
    // lock copied up to 13 MB and faulted in fresh pages while the user-interface thread waited.
    // Pages are touched only as lines are laid out.
    entries_.reserve(kMaxWindowLines);
}

void DisplayModel::clearCursor()
{
    x_ = 0;
    cursor_ = 0;
    lineStart_ = 0;
    pendingCount_ = 0;
    pendingNeed_ = 0;
    currentRecord_ = 0;
    provisional_ = false;
}

void DisplayModel::reset()
{
    first_ = 0;
    firstPosition_ = 0;
    laidOut_ = 0;
    windowBytes_ = 0;
    entries_.clear(); // keeps the room taken at construction
    {
        std::lock_guard guard(mapLock_);
        recordStarts_.clear();
    }
    clearCursor();
}

void DisplayModel::measureFont(const FontMeasurer& measurer)
{
    std::fill(std::begin(widths_), std::end(widths_), std::uint8_t{0});
    for (char16_t c = 0x20; c <= 0x7E; ++c)
        widths_[c] = clampWidth(measurer.textWidth(std::u16string_view(&c, 1)));
    widths_[255] = clampWidth(measurer.textWidth(u"\u554A"));
    widest_ = *std::max_element(std::begin(widths_), std::end(widths_));
    const bool uniform =
        std::all_of(widths_ + 0x20, widths_ + 0x7F, [this](std::uint8_t w) { return w == widths_[0x20]; });
    plainWidth_ = uniform ? widths_[0x20] : -1;
    std::u16string sample;
    if (flags_.HaveDate)
        sample += u"2023-12-15";
    if (flags_.HaveTime) {
        if (flags_.HaveDate)
            sample += u' ';
        sample += u"15:56:36";
    }
    if (flags_.HaveMS)
        sample += u".000";
    if (flags_.HaveCOM) {
        if (flags_.HaveDate || flags_.HaveTime || flags_.HaveMS)
            sample += u' ';
        sample += u"COM99";
    }
    sample += u"[Out]:";
    prefixWidth_ = measurer.textWidth(sample) + 6;
}

void DisplayModel::setMode(int mode)
{
    mode_ = (mode == Utf8 || mode == Hex) ? mode : Gbk;
}

int DisplayModel::effectiveWrapWidth(int wrapWidth) const
{
    const int character = mode_ == Hex ? 2 * widths_['A'] + widths_[' '] : widest_;
    return std::max({wrapWidth, character, 1});
}

void DisplayModel::endLine(std::uint64_t end)
{
    entries_.push_back({lineStart_, static_cast<std::uint32_t>(bytesSinceLineStart(end)), currentRecord_});
    lineStart_ = end;
    x_ = 0;
}

void DisplayModel::checkLine(std::uint64_t end, int wrapWidth)
{
    // The byte cap keeps lines of zero-width bytes (or a huge wrap width) within the line buffer
    // and the entry's length.
    if (x_ > wrapWidth || bytesSinceLineStart(end) >= kMaxLineBytes)
        endLine(end);
}

std::size_t DisplayModel::completePending(const std::uint8_t* bytes, std::size_t length, std::uint64_t base,
                                          int wrapWidth)
{
    if (length == 0)
        return 0;
    if (mode_ == Gbk) {
        // The next record's first byte completes the character, whatever it is; it adds no width.
        pendingCount_ = 0;
        if (bytesSinceLineStart(addressAfter(base, 1)) >= kMaxLineBytes)
            endLine(addressAfter(base, 1));
        return 1;
    }
    if (mode_ == Utf8 && pendingNeed_ == 1) {
        // A CR that ended the previous record.
        pendingCount_ = 0;
        if (bytes[0] == '\n') {
            endLine(base); // the line ends at the record border; the LF begins the next line
            return 1;
        }
        x_ += widths_[255];
        checkLine(base, wrapWidth);
        return 0;
    }
    const std::size_t missing = static_cast<std::size_t>(pendingNeed_ - pendingCount_);
    const std::size_t take = std::min(missing, length);
    std::memcpy(pending_ + pendingCount_, bytes, take);
    pendingCount_ += static_cast<int>(take);
    if (pendingCount_ == pendingNeed_) {
        pendingCount_ = 0;
        x_ += widths_[255];
        checkLine(addressAfter(base, take), wrapWidth);
    }
    return take;
}

std::size_t DisplayModel::breakLines(const std::uint8_t* bytes, std::size_t length, std::uint64_t base, bool lastChunk,
                                     int wrapWidth)
{
    std::size_t k = 0;
    if (pendingCount_ > 0) {
        k = completePending(bytes, length, base, wrapWidth);
        if (pendingCount_ > 0)
            return length; // still incomplete: the chunk was shorter than the missing bytes
    }
    const int space = widths_[' '];
    if (mode_ == Hex) {
        // Every byte a cell of one width: in log mode the line breaks after the byte that crosses
        // the width, outside it that byte begins the next line.
        const int cell = 2 * widths_['A'] + space;
        return log_ ? layRun(bytes, k, length, base, wrapWidth, cell)
                    : layCells(bytes, k, length, base, wrapWidth, cell);
    }
    while (k < length) {
        const std::uint8_t b = bytes[k];
        if (b >= 0x20 && b <= 0x7E) {
            // Printable ASCII, the same in both text modes: a run of it at once.
            k = layRun(bytes, k, bytescan::findOutside(bytes, k + 1, length, 0x20, 0x7E), base, wrapWidth, plainWidth_);
            continue;
        }
        if (mode_ == Gbk) {
            if (b == '\n') {
                ++k;
                endLine(addressAfter(base, k));
            } else if (b == '\t') {
                const int tab = 8 * space;
                if (tab > 0)
                    x_ += tab - x_ % tab;
                ++k;
                checkLine(addressAfter(base, k), wrapWidth);
            } else {
                // Every other byte begins a two-byte character.
                if (k + 1 >= length) {
                    if (!lastChunk)
                        return k;
                    pending_[0] = b;
                    pendingCount_ = 1;
                    pendingNeed_ = 2;
                    return length;
                }
                const std::uint8_t next = bytes[k + 1];
                k += 2;
                if (b == '\r' && next == '\n') {
                    endLine(addressAfter(base, k));
                } else {
                    x_ += widths_[255];
                    checkLine(addressAfter(base, k), wrapWidth);
                }
            }
        } else { // Utf8
            const int n = utf8Length(b);
            if (n == 1) {
                if (b == '\r') {
                    if (k + 1 >= length) {
                        if (!lastChunk)
                            return k;
                        pending_[0] = b;
                        pendingCount_ = 1;
                        pendingNeed_ = 1;
                        return length;
                    }
                    if (bytes[k + 1] == '\n') {
                        // The line ends before the CR; the pair begins the next line.
                        endLine(addressAfter(base, k));
                        k += 2;
                        continue;
                    }
                }
                x_ += widths_[b];
                ++k;
                checkLine(addressAfter(base, k), wrapWidth);
            } else {
                if (k + static_cast<std::size_t>(n) > length) {
                    if (!lastChunk)
                        return k;
                    pendingCount_ = static_cast<int>(length - k);
                    pendingNeed_ = n;
                    std::memcpy(pending_, bytes + k, length - k);
                    return length;
                }
                k += static_cast<std::size_t>(n);
                x_ += widths_[255];
                checkLine(addressAfter(base, k), wrapWidth);
            }
        }
    }
    return k;
}

std::size_t DisplayModel::layRun(const std::uint8_t* bytes, std::size_t k, std::size_t end, std::uint64_t base,
                                 int wrapWidth, int width)
{
    // What checkLine does after each byte, with the line's width and length kept at hand; with
    // one width for all the run's bytes the break points follow by arithmetic.
    std::uint64_t lineBytes = bytesSinceLineStart(addressAfter(base, k));
    int x = x_;
    while (k < end) {
        if (width >= 0) {
            const std::uint64_t toCap = lineBytes >= kMaxLineBytes ? 1 : kMaxLineBytes - lineBytes;
            std::uint64_t toWrap = toCap;
            if (x > wrapWidth)
                toWrap = 1;
            else if (width > 0)
                toWrap = static_cast<std::uint64_t>((wrapWidth - x) / width) + 1;
            const std::uint64_t t = std::min({toCap, toWrap, static_cast<std::uint64_t>(end - k)});
            x += static_cast<int>(t) * width;
            k += t;
            lineBytes += t;
        } else {
            x += widths_[bytes[k]];
            ++k;
            ++lineBytes;
        }
        if (x > wrapWidth || lineBytes >= kMaxLineBytes) {
            endLine(addressAfter(base, k));
            x = 0;
            lineBytes = 0;
        }
    }
    x_ = x;
    return k;
}

std::size_t DisplayModel::layCells(const std::uint8_t*, std::size_t k, std::size_t end, std::uint64_t base,
                                   int wrapWidth, int cell)
{
    std::uint64_t lineBytes = bytesSinceLineStart(addressAfter(base, k));
    int x = x_;
    while (k < end) {
        // The cells that fit behind x, then the byte cap's break or the byte that crosses.
        std::uint64_t fit = end - k;
        if (x > wrapWidth)
            fit = 0;
        else if (cell > 0)
            fit = std::min<std::uint64_t>(fit, static_cast<std::uint64_t>((wrapWidth - x) / cell));
        const std::uint64_t t = std::min(fit, lineBytes >= kMaxLineBytes ? 1 : kMaxLineBytes - lineBytes);
        x += static_cast<int>(t) * cell;
        k += t;
        lineBytes += t;
        if (t > 0 && lineBytes >= kMaxLineBytes) {
            endLine(addressAfter(base, k));
            x = 0;
            lineBytes = 0;
        } else if (k < end) {
            if (lineBytes > 0)
                endLine(addressAfter(base, k));
            x = cell;
            ++k;
            lineBytes = 1;
        }
    }
    x_ = x;
    return k;
}

void DisplayModel::layRecord(std::uint64_t record, const CaptureRecord& info, bool log, int wrapWidth,
                             const std::uint8_t* bytes)
{
    currentRecord_ = record;
    const std::uint64_t position = info.position(!log);
    cursor_ = position;
    if (log) {
        {
            std::lock_guard guard(mapLock_);
            recordStarts_[entries_.size()] = (info.received ? txrxIdx::kDirectionBit : 0) | record;
        }
        lineStart_ = position;
        x_ = prefixWidth_;
        // Every record begins a line of its own in log mode, so no character continues into it.
        pendingCount_ = 0;
    }
    // Long records are laid out in slices of the record buffer; a character cut by a slice's end
    // is taken up again at the start of the next slice.
    wrapWidth = effectiveWrapWidth(wrapWidth);
    std::uint64_t shown = std::min(info.length, kWindowByteBudget);
    std::uint64_t offset = 0;
    bool firstSlice = true;
    while (firstSlice || offset < shown) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kRecordBufferSize, shown - offset));
        if (!firstSlice && entries_.size() + n > kMaxWindowLines) {
            shown = offset; // a slice can add one line per byte: the hard cap ends the shown part
            break;
        }
        const std::uint64_t base = txrxIdx::advance(position, offset);
        const std::uint8_t* slice = recordBuffer_.get();
        if (bytes != nullptr) {
            slice = bytes + offset;
        } else {
            std::uint32_t got = 0;
            if (n > 0 && !captures_.readAt(recordBuffer_.get(), base, n, got, !log))
                got = 0;
            if (got < n)
                std::memset(recordBuffer_.get() + got, 0, n - got);
        }
        const bool last = offset + n == shown;
        const std::size_t used = breakLines(slice, n, base, last, wrapWidth);
        highlighter_.feed(slice, used, log && firstSlice, base);
        firstSlice = false;
        offset += used;
        if (used == 0)
            break;
    }
    windowBytes_ += shown;
    cursor_ = txrxIdx::advance(position, info.length);
    if (shown < info.length) {
        // The bytes beyond the layout cap are not shown: the line ends where the shown part ends,
        // and the next record begins a line of its own.
        endLine(txrxIdx::advance(position, shown));
        lineStart_ = cursor_;
        pendingCount_ = 0;
        return;
    }
    if (log)
        endLine(cursor_); // the record's last line, empty when its bytes ended with a break
}

void DisplayModel::layoutFrom(std::uint64_t first, int wrapWidth, bool log)
{
    reset();
    log_ = log;
    first_ = first;
    firstPosition_ = captures_.recordPosition(first, !log);
    highlighter_.setPosition(firstPosition_);
    cursor_ = lineStart_ = firstPosition_;
    x_ = 0;
    const std::uint64_t count = captures_.recordCount(!log);
    for (std::uint64_t i = first; i < first + kWindowRecords && i < count && !windowFull(); ++i) {
        const auto info = captures_.locate(i, !log);
        if (!info)
            break;
        layRecord(i, *info, log, wrapWidth);
        ++laidOut_;
    }
    if (!log && laidOut_ > 0 && lineStart_ != cursor_) {
        // The unfinished last line; the next append rebuilds it.
        entries_.push_back({lineStart_, static_cast<std::uint32_t>(bytesSinceLineStart(cursor_)), currentRecord_});
        provisional_ = true;
    }
}

void DisplayModel::relayout(std::uint64_t targetLine, int wrapWidth, bool log)
{
    relayoutKeeping(targetLine, wrapWidth, log, kWindowByteBudget / 2, kWindowLineBudget / 2);
}

void DisplayModel::relayoutKeeping(std::uint64_t targetLine, int wrapWidth, bool log, std::uint64_t keepBytes,
                                   std::uint64_t keepLines)
{
    const std::uint64_t count = captures_.recordCount(!log);
    const std::uint64_t windowLines = entries_.size();
    std::uint64_t target = 0;
    if (targetLine <= first_)
        target = targetLine;
    else if (targetLine < first_ + windowLines)
        target = entries_[targetLine - first_].record; // the record shown on that line
    else
        target = targetLine - first_ - windowLines + first_ + laidOut_ + 1;
    target = std::min(target, count);
    std::uint64_t first = count < kWindowRecords ? 0 : (target > kHalfWindow ? target - kHalfWindow : 0);
    // Long packets: start no further back than keepBytes, so that the window still reaches the
    // target record.
    if (count > 0) {
        const std::uint64_t keep = std::min(target, count - 1);
        std::uint64_t bytes = 0;
        for (std::uint64_t i = keep + 1; i > first; --i) {
            const auto info = captures_.locate(i - 1, !log);
            bytes += info ? std::min(info->length, kWindowByteBudget) : 0;
            if (bytes > keepBytes) {
                first = i - 1 < keep ? i : i - 1;
                break;
            }
        }
    }
    layoutFrom(first, wrapWidth, log);
    if (count == 0 || first_ + laidOut_ > std::min(target, count - 1))
        return;
    // Short lines filled the line budget before the target: start no further back than keepLines
    // counts in bytes (a record gives at most one line per byte and one more).
    const std::uint64_t keep = std::min(target, count - 1);
    std::uint64_t lines = 0;
    std::uint64_t from = keep;
    while (from > first) {
        const auto info = captures_.locate(from - 1, !log);
        lines += (info ? std::min(info->length, kWindowByteBudget) : 0) + 1;
        if (lines > keepLines)
            break;
        --from;
    }
    layoutFrom(from, wrapWidth, log);
}

void DisplayModel::addRecord(int wrapWidth, bool log, std::span<const std::uint8_t> appended)
{
    const std::uint64_t count = captures_.recordCount(!log);
    if (count == 0)
        return;
    const std::uint64_t last = count - 1;
    if (laidOut_ > kRelayoutRecords || windowBytes_ > 2 * kWindowByteBudget ||
        entries_.size() > kWindowLineBudget + kWindowLineBudget / 2) {
        // Under a stream of appends this runs again and again, on the appending thread and under
        // the display lock: it keeps a short stretch behind the newest record, so that each time
        // it lays out little and the window has long to grow before the next time.
        relayoutKeeping(lineCount(log) - 1, wrapWidth, log, kAppendKeepBytes, kWindowLineBudget / 4);
        return;
    }
    // Only a record that directly follows the window joins it; when the window lies further back
    // (the view was moved up) the new record counts as one line after it.
    if (first_ + laidOut_ != last)
        return;
    log_ = log;
    if (laidOut_ == 0)
        highlighter_.setPosition(captures_.recordPosition(last, !log)); // a new window begins here
    if (!log && provisional_) {
        // Rebuild the unfinished line: it begins where the removed entry began.
        lineStart_ = entries_.back().start;
        entries_.pop_back();
        provisional_ = false;
    } else {
        cursor_ = captures_.recordPosition(last, !log);
        lineStart_ = cursor_;
    }
    const auto info = captures_.locate(last, !log);
    if (!info)
        return;
    const bool atHand = appended.data() != nullptr && appended.size() == info->length;
    layRecord(last, *info, log, wrapWidth, atHand ? appended.data() : nullptr);
    ++laidOut_;
    if (!log && lineStart_ != cursor_) {
        entries_.push_back({lineStart_, static_cast<std::uint32_t>(bytesSinceLineStart(cursor_)), currentRecord_});
        provisional_ = true;
    }
}

std::uint64_t DisplayModel::lineCount(bool log)
{
    const std::uint64_t count = captures_.recordCount(!log);
    const std::uint64_t outside = count > laidOut_ ? count - laidOut_ : 0;
    return entries_.size() + outside;
}

std::optional<LineLocation> DisplayModel::locateLine(std::uint64_t line, bool log)
{
    const std::uint64_t windowLines = entries_.size();
    std::uint64_t record = 0;
    if (line >= first_ && line < first_ + windowLines) {
        const LineEntry& e = entries_[line - first_];
        LineLocation loc;
        loc.inWindow = true;
        loc.start = e.start;
        loc.length = e.length;
        loc.record = e.record;
        std::lock_guard guard(mapLock_);
        loc.beginsRecord = recordStarts_.count(line - first_) != 0;
        return loc;
    }
    if (line < first_)
        record = line;
    else
        record = first_ + laidOut_ + (line - first_ - windowLines);
    const auto info = captures_.locate(record, !log);
    if (!info)
        return std::nullopt;
    LineLocation loc;
    loc.beginsRecord = true;
    loc.start = info->position(!log);
    loc.length = std::min<std::uint64_t>(info->length, kOutsideLineBytes);
    loc.record = record;
    return loc;
}

std::uint64_t DisplayModel::searchStart(std::uint64_t line, bool log)
{
    if (!isInWindow(line) || !log)
        return isInWindow(line) ? firstPosition_ : 0;
    return captures_.recordPosition(entries_[line - first_].record, false);
}

bool DisplayModel::readAt(std::uint8_t* buffer, std::uint64_t address, std::uint32_t length, bool log)
{
    if (length == 0)
        return true;
    std::uint32_t got = 0;
    return captures_.readAt(buffer, address, length, got, !log) && got == length;
}

std::uint64_t DisplayModel::lineOfRecord(std::uint64_t record) const
{
    if (record < first_)
        return record;
    if (record < first_ + laidOut_) {
        const auto it = std::lower_bound(entries_.begin(), entries_.end(), record,
                                         [](const LineEntry& e, std::uint64_t r) { return e.record < r; });
        return first_ + static_cast<std::uint64_t>(it - entries_.begin());
    }
    return first_ + entries_.size() + (record - first_ - laidOut_);
}

std::optional<std::span<const std::uint8_t>> DisplayModel::getLine(std::uint64_t line, bool log)
{
    const std::uint64_t windowLines = entries_.size();
    if (line >= first_ && line < first_ + windowLines) {
        const LineEntry& e = entries_[line - first_];
        const auto n = std::min<std::uint32_t>(e.length, kLineBufferSize);
        if (n == 0)
            return std::span<const std::uint8_t>(lineBuffer_.get(), 0);
        std::uint32_t got = 0;
        if (!captures_.readAt(lineBuffer_.get(), e.start, n, got, !log))
            return std::nullopt;
        return std::span<const std::uint8_t>(lineBuffer_.get(), got);
    }
    const std::uint64_t record = line < first_ ? line : first_ + laidOut_ + (line - first_ - windowLines);
    std::uint64_t time = 0;
    std::uint32_t got = 0;
    if (!captures_.readPacket(record, time, lineBuffer_.get(), kOutsideLineBytes, got, !log))
        return std::nullopt;
    return std::span<const std::uint8_t>(lineBuffer_.get(), got);
}

std::optional<std::string> DisplayModel::getLinePrefix(std::uint64_t line)
{
    if (!isInWindow(line))
        return std::nullopt;
    std::uint64_t value = 0;
    {
        std::lock_guard guard(mapLock_);
        const auto it = recordStarts_.find(line - first_);
        if (it == recordStarts_.end())
            return std::nullopt;
        value = it->second;
    }
    std::uint64_t time = 0;
    std::uint32_t extra = 0;
    // The map is filled in log mode only: its records count in arrival order.
    if (!captures_.recordTime(value & txrxIdx::kOffsetMask, time, extra, false))
        return std::nullopt;
    return CaptureSet::formatTimestamp(time, flags_, extra);
}

bool DisplayModel::isPrefixLine(std::uint64_t line)
{
    if (!isInWindow(line))
        return false;
    std::lock_guard guard(mapLock_);
    return recordStarts_.count(line - first_) != 0;
}

bool DisplayModel::isRxLine(std::uint64_t line) const
{
    if (!isInWindow(line))
        return true;
    return (entries_[line - first_].start & txrxIdx::kDirectionBit) != 0;
}

bool DisplayModel::isInWindow(std::uint64_t line) const
{
    return line >= first_ && line < first_ + entries_.size();
}

} // namespace valkyn
