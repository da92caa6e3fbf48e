#include "display/keyword_highlighter.h"

#include "display/capture_set.h"
#include "display/display_model.h"

#include <algorithm>

namespace valkyn {

std::mutex HighlightMutex;

namespace {

// One KMP pass; calls found(start) with the chunk-relative start of each match (negative when the
// match began in an earlier chunk). Returns the partial length at the end.
template <class Found>
int kmpScan(const std::uint8_t* d, std::size_t n, const std::vector<std::uint8_t>& p, const std::vector<int>& t,
            int j, Found&& found)
{
    const int m = static_cast<int>(p.size());
    if (m == 0)
        return 0;
    std::size_t i = 0;
    while (i < n) {
        if (d[i] == p[static_cast<std::size_t>(j)]) {
            if (j == m - 1) {
                found(static_cast<std::int64_t>(i) - j);
                j = 0;
            } else {
                ++j;
            }
            ++i;
        } else if (j >= 1) {
            j = t[static_cast<std::size_t>(j - 1)];
        } else {
            ++i;
        }
    }
    return j;
}

} // namespace

KeywordHighlighter::KeywordHighlighter(std::size_t maxMatchesPerKeyword)
    : maxMatches_(std::max<std::size_t>(1, maxMatchesPerKeyword))
{
}

std::vector<int> KeywordHighlighter::failureTable(const std::uint8_t* p, std::size_t m)
{
    std::vector<int> t(m, 0);
    std::size_t i = 1;
    int j = 0;
    while (i < m) {
        if (p[i] == p[static_cast<std::size_t>(j)]) {
            ++j;
            t[i] = j;
            ++i;
        } else if (j > 0) {
            j = t[static_cast<std::size_t>(j - 1)];
        } else {
            t[i] = 0;
            ++i;
        }
    }
    return t;
}

void KeywordHighlighter::addKeyword(const std::uint8_t* bytes, int length, COLORREF colour, int background)
{
    KeywordEntry entry;
    if (bytes != nullptr && length > 0)
        entry.bytes.assign(bytes, bytes + length);
    entry.failure = failureTable(entry.bytes.data(), entry.bytes.size());
    entry.colour = colour;
    entry.background = background;
    entries_.push_back(std::move(entry));
}

void KeywordHighlighter::clear()
{
    std::lock_guard guard(lock_);
    position_ = 0;
    entries_.clear();
}

void KeywordHighlighter::setPosition(std::uint64_t position)
{
    std::lock_guard guard(lock_);
    position_ = position;
    for (auto& entry : entries_) {
        std::lock_guard matching(HighlightMutex);
        entry.matches.clear();
        entry.droppedMatches = 0;
        entry.ranges.clear();
        entry.partial = 0;
    }
}

void KeywordHighlighter::scan(const std::uint8_t* bytes, std::size_t length, KeywordEntry& entry)
{
    const std::uint64_t base = position_;
    entry.partial = kmpScan(bytes, length, entry.bytes, entry.failure, entry.partial, [&](std::int64_t start) {
        entry.matches.push_back(base + static_cast<std::uint64_t>(start)); // wraps back for a negative start
        if (entry.matches.size() > maxMatches_) {
            entry.matches.pop_front();
            ++entry.droppedMatches;
        }
    });
}

void KeywordHighlighter::feed(const std::uint8_t* bytes, std::size_t length, bool resetPartial, std::uint64_t base)
{
    std::lock_guard matching(HighlightMutex);
    if (resetPartial)
        for (auto& entry : entries_)
            entry.partial = 0;
    position_ = base;
    for (auto& entry : entries_)
        scan(bytes, length, entry);
    position_ = txrxIdx::advance(base, length);
}

std::size_t KeywordHighlighter::maxKeywordLength() const
{
    std::size_t m = 0;
    for (const auto& entry : entries_)
        m = std::max(m, entry.bytes.size());
    return m;
}

namespace {

struct VisibleLine {
    std::uint64_t line = 0;
    std::size_t offset = 0; // in the segment's bytes
    std::size_t length = 0;
};

struct Segment {
    std::vector<std::uint8_t> bytes;
    std::size_t before = 0; // context bytes in front of the first visible line
    std::size_t visible = 0;
    std::vector<VisibleLine> lines;
};

bool continues(const LineLocation& previous, const LineLocation& next, bool log)
{
    if (!previous.inWindow || !next.inWindow)
        return false;
    if (log && next.beginsRecord)
        return false;
    return txrxIdx::advance(previous.start, previous.length) == next.start;
}

void appendLine(DisplayModel& model, std::uint64_t line, bool log, std::vector<std::uint8_t>& out)
{
    if (const auto bytes = model.getLine(line, log))
        out.insert(out.end(), bytes->begin(), bytes->end());
}

} // namespace

void computeDrawRanges(KeywordHighlighter& highlighter, DisplayModel& model, std::uint64_t firstLine,
                       std::uint64_t lastLine, bool log)
{
    auto& entries = highlighter.entries();
    for (auto& entry : entries)
        entry.ranges.clear();
    const std::size_t longest = highlighter.maxKeywordLength();
    const std::uint64_t total = model.lineCount(log);
    if (longest == 0 || total == 0)
        return;
    lastLine = std::min(lastLine, total - 1);
    if (firstLine > lastLine)
        return;
    const std::size_t context = longest - 1;

    std::vector<Segment> segments;
    std::optional<LineLocation> previous;
    for (std::uint64_t line = firstLine; line <= lastLine; ++line) {
        const auto loc = model.locateLine(line, log);
        if (!loc) {
            previous.reset();
            continue;
        }
        if (!previous || !continues(*previous, *loc, log)) {
            segments.emplace_back();
            Segment& seg = segments.back();
            // Context in front: the tails of the lines that this one continues.
            if (context > 0 && line == firstLine) {
                std::vector<std::uint8_t> front;
                LineLocation at = *loc;
                for (std::uint64_t back = line; back > 0 && front.size() < context && line - back < 64; --back) {
                    const auto before = model.locateLine(back - 1, log);
                    if (!before || !continues(*before, at, log))
                        break;
                    std::vector<std::uint8_t> bytes;
                    appendLine(model, back - 1, log, bytes);
                    front.insert(front.begin(), bytes.begin(), bytes.end());
                    at = *before;
                }
                if (front.size() > context)
                    front.erase(front.begin(), front.end() - static_cast<std::ptrdiff_t>(context));
                seg.bytes = std::move(front);
                seg.before = seg.bytes.size();
            }
        }
        Segment& seg = segments.back();
        VisibleLine visible;
        visible.line = line;
        visible.offset = seg.bytes.size();
        appendLine(model, line, log, seg.bytes);
        visible.length = seg.bytes.size() - visible.offset;
        seg.visible += visible.length;
        seg.lines.push_back(visible);
        previous = loc;
    }
    // Context behind the last visible line: the heads of the lines that continue it.
    if (context > 0 && previous && !segments.empty()) {
        Segment& seg = segments.back();
        std::size_t added = 0;
        LineLocation at = *previous;
        for (std::uint64_t line = lastLine + 1; line < total && added < context && line - lastLine <= 64; ++line) {
            const auto next = model.locateLine(line, log);
            if (!next || !continues(at, *next, log))
                break;
            std::vector<std::uint8_t> bytes;
            appendLine(model, line, log, bytes);
            const std::size_t take = std::min(bytes.size(), context - added);
            seg.bytes.insert(seg.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            added += take;
            at = *next;
        }
    }

    std::lock_guard matching(HighlightMutex);
    for (const Segment& seg : segments) {
        if (seg.visible == 0)
            continue;
        const std::size_t visibleEnd = seg.before + seg.visible;
        // Position of a segment byte (known to lie in the visible part) as line and column.
        auto place = [&seg](std::size_t at) {
            auto it = std::upper_bound(seg.lines.begin(), seg.lines.end(), at,
                                       [](std::size_t v, const VisibleLine& l) { return v < l.offset; });
            --it;
            // Empty lines share their offset with the next line; step over them.
            while (it + 1 != seg.lines.end() && at >= it->offset + it->length)
                ++it;
            return std::pair<std::uint64_t, std::uint64_t>(it->line, at - it->offset);
        };
        for (auto& entry : entries) {
            const std::size_t m = entry.bytes.size();
            kmpScan(seg.bytes.data(), seg.bytes.size(), entry.bytes, entry.failure, 0, [&](std::int64_t start) {
                const auto s = static_cast<std::size_t>(start);
                const std::size_t e = s + m - 1;
                if (e < seg.before || s >= visibleEnd)
                    return;
                const auto [l0, c0] = place(std::max(s, seg.before));
                const auto [l1, c1] = place(std::min(e, visibleEnd - 1));
                entry.ranges.push_back({l0, c0, l1, c1});
            });
        }
    }
}

} // namespace valkyn
