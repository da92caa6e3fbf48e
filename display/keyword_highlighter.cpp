#include "display/keyword_highlighter.h"

#include "display/capture_set.h"
#include "display/display_model.h"

#include <algorithm>
#include <cstring>

namespace valkyn {

std::mutex HighlightMutex;

namespace {

// One KMP pass; calls found(start) with the chunk-relative start of each match (negative when the
// match began in an earlier chunk). Returns the partial length at the end.
template <class Found>
int kmpScan(const std::uint8_t* d, std::size_t n, const std::vector<std::uint8_t>& p, const std::vector<int>& t, int j,
            Found&& found)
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
{}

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
    automaton_.built = false;
}

void KeywordHighlighter::clear()
{
    std::lock_guard guard(lock_);
    position_ = 0;
    entries_.clear();
    automaton_.built = false;
}

void KeywordHighlighter::buildAutomaton()
{
    Automaton a;
    a.built = true;
    std::size_t bytes = 1;
    for (const auto& entry : entries_)
        bytes += entry.bytes.size();
    if (bytes > kMaxAutomatonStates) {
        automaton_ = std::move(a);
        return;
    }
    a.usable = true;
    // The trie; 0 in next means "no edge" while building (state 0 is the root, never a target).
    std::vector<std::vector<std::uint32_t>> ends(1);
    std::vector<std::uint32_t> next(256, 0);
    a.depth.assign(1, 0);
    a.paths.resize(entries_.size());
    for (std::uint32_t k = 0; k < entries_.size(); ++k) {
        const auto& p = entries_[k].bytes;
        if (p.empty())
            continue;
        std::uint32_t s = 0;
        a.paths[k].push_back(0);
        for (const std::uint8_t b : p) {
            if (next[std::size_t(s) * 256 + b] == 0) {
                next[std::size_t(s) * 256 + b] = static_cast<std::uint32_t>(ends.size());
                ends.emplace_back();
                a.depth.push_back(a.depth[s] + 1);
                next.resize(next.size() + 256, 0);
            }
            s = next[std::size_t(s) * 256 + b];
            a.paths[k].push_back(s);
        }
        ends[s].push_back(k);
    }
    // Breadth first: suffix links, the full transition table, and the outputs of each state
    // joined with those of its suffix link.
    const std::size_t states = ends.size();
    std::vector<std::uint32_t> link(states, 0);
    std::vector<std::uint32_t> order;
    order.reserve(states);
    for (int b = 0; b < 256; ++b)
        if (const std::uint32_t t = next[std::size_t(b)]; t != 0)
            order.push_back(t);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint32_t s = order[i];
        for (int b = 0; b < 256; ++b) {
            std::uint32_t& t = next[std::size_t(s) * 256 + std::size_t(b)];
            const std::uint32_t viaLink = next[std::size_t(link[s]) * 256 + std::size_t(b)];
            if (t != 0) {
                link[t] = viaLink;
                order.push_back(t);
            } else {
                t = viaLink;
            }
        }
    }
    std::vector<std::vector<std::uint32_t>> outputs(states);
    for (const std::uint32_t s : order) {
        outputs[s] = ends[s];
        const auto& inherited = outputs[link[s]];
        outputs[s].insert(outputs[s].end(), inherited.begin(), inherited.end());
    }
    a.outStart.reserve(states + 1);
    for (std::size_t s = 0; s < states; ++s) {
        a.outStart.push_back(static_cast<std::uint32_t>(a.outs.size()));
        a.outs.insert(a.outs.end(), outputs[s].begin(), outputs[s].end());
    }
    a.outStart.push_back(static_cast<std::uint32_t>(a.outs.size()));
    a.link = std::move(link);

    // Byte classes: one per byte that occurs in a keyword, class 0 for all the others, which
    // lead every state to the root.
    bool used[256] = {};
    for (const auto& entry : entries_)
        for (const std::uint8_t b : entry.bytes)
            used[b] = true;
    std::uint8_t representative[256] = {};
    if (std::count(std::begin(used), std::end(used), true) == 256) {
        a.classes = 256; // every byte occurs in a keyword: a class per byte
        for (int b = 0; b < 256; ++b)
            a.byteClass[b] = representative[b] = static_cast<std::uint8_t>(b);
    } else {
        representative[0] =
            static_cast<std::uint8_t>(std::find(std::begin(used), std::end(used), false) - std::begin(used));
        for (int b = 0; b < 256; ++b) {
            if (used[b]) {
                representative[a.classes] = static_cast<std::uint8_t>(b);
                a.byteClass[b] = static_cast<std::uint8_t>(a.classes++);
            }
        }
    }
    a.empty = states == 1;
    // Rows of a power of two, so that a row gives its state by a shift.
    while ((1u << a.shift) < a.classes)
        ++a.shift;
    a.step.assign(states << a.shift, 0);
    for (std::size_t s = 0; s < states; ++s) {
        for (std::uint32_t c = 0; c < a.classes; ++c) {
            const std::uint32_t t = next[s * 256 + representative[c]];
            a.step[(s << a.shift) + c] =
                t << a.shift | (a.outStart[t] != a.outStart[t + 1] ? Automaton::kHasOutput : 0);
        }
    }
    // Skipping to whole prefixes of four bytes finds fewer places than two bytes where the
    // keywords are long enough and their prefixes few enough to be looked for at once.
    std::size_t shortest = 0;
    std::vector<std::uint32_t> quads;
    for (const auto& entry : entries_) {
        const auto& p = entry.bytes;
        if (p.empty())
            continue;
        shortest = shortest == 0 ? p.size() : std::min(shortest, p.size());
        a.longest = std::max(a.longest, static_cast<std::uint32_t>(p.size()));
        a.firstBytes.add(p[0]);
        if (p.size() >= 4) {
            std::uint32_t quad = 0;
            std::memcpy(&quad, p.data(), 4);
            if (std::find(quads.begin(), quads.end(), quad) == quads.end())
                quads.push_back(quad);
        }
    }
    a.byPrefix = shortest >= 2;
    a.prefixes = bytescan::PrefixSet(shortest >= 4 && quads.size() <= 8 ? 4 : 2);
    for (std::uint32_t k = 0; a.byPrefix && k < entries_.size(); ++k) {
        const auto& p = entries_[k].bytes;
        if (p.empty())
            continue;
        a.prefixes.add(p.data());
        const std::uint32_t prefix = a.prefixes.keyOf(p.data());
        auto group =
            std::find_if(a.groups.begin(), a.groups.end(), [prefix](const auto& g) { return g.prefix == prefix; });
        if (group == a.groups.end())
            group = a.groups.insert(a.groups.end(), {prefix, {}});
        Automaton::Compared c;
        const std::size_t headBytes = std::min<std::size_t>(8, p.size());
        std::memcpy(&c.head, p.data(), headBytes);
        c.mask = headBytes == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * headBytes)) - 1;
        c.length = static_cast<std::uint32_t>(p.size());
        c.keyword = k;
        group->keywords.push_back(c);
    }
    automaton_ = std::move(a);
}

void KeywordHighlighter::updatePartials(std::uint64_t end)
{
    const Automaton& a = automaton_;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        KeywordEntry& entry = entries_[k];
        const auto& path = a.paths[k];
        entry.partial = 0;
        // The longest suffix of the bytes searched that is a proper prefix of the keyword and
        // begins behind its last match.
        for (std::uint32_t s = state_; s != 0; s = a.link[s]) {
            const std::uint32_t d = a.depth[s];
            if (d < entry.bytes.size() && path[d] == s && (nextFree_[k] == kAnywhere || end - d >= nextFree_[k])) {
                entry.partial = static_cast<int>(d);
                break;
            }
        }
    }
}

void KeywordHighlighter::resetSearch()
{
    state_ = 0;
    nextFree_.assign(entries_.size(), kAnywhere);
    for (auto& entry : entries_)
        entry.partial = 0;
}

void KeywordHighlighter::setPosition(std::uint64_t position)
{
    std::lock_guard guard(lock_);
    position_ = position;
    std::lock_guard matching(HighlightMutex);
    for (auto& entry : entries_) {
        entry.matches.clear();
        entry.droppedMatches = 0;
        entry.ranges.clear();
    }
    resetSearch();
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

inline void KeywordHighlighter::recordMatch(std::uint32_t k, std::uint64_t start)
{
    KeywordEntry& entry = entries_[k];
    // Matches of one keyword never overlap: the search goes on behind a match.
    if (nextFree_[k] != kAnywhere && start < nextFree_[k])
        return;
    nextFree_[k] = start + entry.bytes.size();
    entry.matches.push_back(start);
    if (entry.matches.size() > maxMatches_) {
        entry.matches.pop_front();
        ++entry.droppedMatches;
    }
}

void KeywordHighlighter::recordMatches(std::uint32_t state, std::uint64_t end)
{
    const Automaton& a = automaton_;
    for (std::uint32_t o = a.outStart[state]; o < a.outStart[state + 1]; ++o) {
        const std::uint32_t k = a.outs[o];
        // First byte of the match; wraps back for a match that began in an earlier chunk.
        recordMatch(k, end - entries_[k].bytes.size());
    }
}

bool KeywordHighlighter::compareInPlace(const std::uint8_t* bytes, std::size_t at, std::size_t length,
                                        std::uint64_t base)
{
    constexpr std::size_t kMaxCompared = 4;
    if (at + automaton_.prefixes.length() > length)
        return false;
    const std::uint32_t prefix = automaton_.prefixes.keyOf(bytes + at);
    const auto& groups = automaton_.groups;
    const auto group =
        std::find_if(groups.begin(), groups.end(), [prefix](const auto& g) { return g.prefix == prefix; });
    if (group == groups.end())
        return false;
    if (group->keywords.size() > kMaxCompared)
        return false;
    // The first eight bytes in one compare where the chunk has them.
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + at, std::min<std::size_t>(8, length - at));
    for (const auto& c : group->keywords) {
        // A keyword that runs past the chunk is left to the next chunk's search, which goes on
        // from the state at this chunk's end.
        if (c.length > length - at || (word & c.mask) != c.head)
            continue;
        if (c.length <= 8 || std::memcmp(bytes + at + 8, entries_[c.keyword].bytes.data() + 8, c.length - 8) == 0)
            recordMatch(c.keyword, base + at);
    }
    return true;
}

void KeywordHighlighter::feed(const std::uint8_t* bytes, std::size_t length, bool resetPartial, std::uint64_t base)
{
    std::lock_guard matching(HighlightMutex);
    if (!automaton_.built) {
        buildAutomaton();
        resetSearch(); // a new keyword set starts from nothing
    }
    if (nextFree_.size() != entries_.size())
        resetSearch();
    if (resetPartial)
        resetSearch();
    position_ = base;
    if (!automaton_.usable) {
        for (auto& entry : entries_)
            scan(bytes, length, entry);
        position_ = txrxIdx::advance(base, length);
        return;
    }
    const Automaton& a = automaton_;
    if (a.empty) {
        position_ = txrxIdx::advance(base, length);
        return;
    }
    const std::uint32_t shift = a.shift;
    const std::uint32_t* step = a.step.data();
    const std::uint8_t* byteClass = a.byteClass;
    // From the root the search skips ahead to the next place where a keyword can begin: its first
    // byte, or its whole first two or four bytes. No match begins in the bytes passed over, and
    // the state they would lead to matters only for matches that begin there. At that place the
    // keywords that begin with its prefix are compared in place when they are few; else the
    // automaton walks from the root until it is back there, finding every match that begins on
    // the way. Where such places come close together, skipping costs more than it saves: the
    // search then walks on byte by byte for a stretch. The state at the end, where a keyword may
    // run on into the next chunk, is found anew from the last bytes.
    constexpr std::size_t kDenseGap = 8;
    constexpr std::size_t kWalkStretch = 64;
    std::size_t gap = 4 * kDenseGap; // recent distances between the root and the next such place
    std::uint32_t row = state_ << shift;
    std::size_t i = 0;
    // A match that began in an earlier chunk: the automaton walks on from its state to the root.
    while (i < length && row != 0) {
        const std::uint32_t next = step[row + byteClass[bytes[i]]];
        row = next & ~Automaton::kHasOutput;
        ++i;
        if ((next & Automaton::kHasOutput) != 0) [[unlikely]]
            recordMatches(row >> shift, base + i);
    }
    const std::size_t rootAt = i; // the automaton is in the root here
    bool skipped = false;
    while (i < length) {
        std::size_t to = length; // walk on to here, then on until the root
        if (row == 0) {
            skipped = true;
            const std::size_t j = a.byPrefix ? a.prefixes.find(bytes, i, length) : a.firstBytes.find(bytes, i, length);
            gap = (3 * gap + (j - i)) / 4;
            i = j;
            if (i == length)
                break;
            to = i + 1;
            if (gap < kDenseGap) {
                to = std::min(length, i + kWalkStretch);
                gap = kDenseGap; // one more short distance walks on again
            } else if (a.byPrefix && compareInPlace(bytes, i, length, base)) {
                ++i; // every keyword that begins here is done with
                continue;
            }
        }
        for (;;) {
            const std::uint32_t next = step[row + byteClass[bytes[i]]];
            row = next & ~Automaton::kHasOutput;
            ++i;
            if ((next & Automaton::kHasOutput) != 0) [[unlikely]]
                recordMatches(row >> shift, base + i);
            if (i >= length || (i >= to && row == 0))
                break;
        }
    }
    if (skipped) {
        // The state at the end: the longest keyword prefix that the bytes end with. It begins
        // behind the root at rootAt and is no longer than the longest keyword.
        row = 0;
        for (std::size_t k = std::max<std::size_t>(rootAt, length > a.longest ? length - a.longest : 0); k < length;
             ++k)
            row = step[row + byteClass[bytes[k]]] & ~Automaton::kHasOutput;
    }
    const std::uint32_t s = row >> shift;
    state_ = s;
    updatePartials(base + length);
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

// Latest end of a keyword's match in [from, to], as the highlighter recorded it: the search state is
// 0 there, so searching on from that point finds what the highlighter found.
std::optional<std::uint64_t> lastMatchEnd(const KeywordEntry& entry, std::uint64_t from, std::uint64_t to, bool log)
{
    const std::uint64_t m = entry.bytes.size();
    const auto& matches = entry.matches;
    std::optional<std::uint64_t> best;
    auto consider = [&](std::uint64_t at) {
        if (at >= from && at + m <= to && at + m >= from && (!best || at + m > *best))
            best = at + m;
    };
    if (!log) {
        // Outside log mode the matches come in stream order.
        auto it = std::upper_bound(matches.begin(), matches.end(), to >= m ? to - m : 0);
        if (it != matches.begin())
            consider(*std::prev(it));
    } else {
        for (const std::uint64_t at : matches) // records of both directions interleave
            consider(at);
    }
    return best;
}

// Fills the segment's front context for the first visible line at loc, with one resume offset per
// keyword into it. The search of a line's bytes began at searchStart (its record's start in log
// mode, the window's start otherwise); a keyword that matched since then resumes behind its last
// match, and no search reaches back more than kLookBack bytes (beyond that a keyword resumes there,
// its state taken as empty).
void frontContext(KeywordHighlighter& highlighter, DisplayModel& model, std::uint64_t line, const LineLocation& loc,
                  bool log, Segment& seg, std::vector<std::size_t>& resume)
{
    constexpr std::uint64_t kLookBack = 256 * 1024;
    const auto offset = [](std::uint64_t a) { return a & txrxIdx::kOffsetMask; };
    const std::uint64_t start = model.searchStart(line, log);
    const std::uint64_t to = loc.start;
    if ((start & txrxIdx::kDirectionBit) != (to & txrxIdx::kDirectionBit) || offset(start) >= offset(to))
        return;
    const std::uint64_t floor = offset(to) - offset(start) > kLookBack ? to - kLookBack : start;
    std::vector<std::uint64_t> from;
    std::uint64_t earliest = to;
    for (const auto& entry : highlighter.entries()) {
        std::uint64_t at = floor;
        if (const auto end = lastMatchEnd(entry, start, to, log); end && *end > floor)
            at = *end;
        from.push_back(at);
        earliest = std::min(earliest, at);
    }
    auto n = static_cast<std::uint32_t>(offset(to) - offset(earliest));
    std::vector<std::uint8_t> bytes(n);
    if (!model.readAt(bytes.data(), earliest, n, log)) {
        // The range is not readable in one piece (it crosses two capture pieces): the bytes just
        // in front, enough to finish a match that runs into the page.
        n = static_cast<std::uint32_t>(std::min<std::uint64_t>(highlighter.maxKeywordLength() - 1, n));
        earliest = to - n;
        bytes.assign(n, 0);
        if (!model.readAt(bytes.data(), earliest, n, log))
            return;
        std::fill(from.begin(), from.end(), earliest);
    }
    seg.bytes = std::move(bytes);
    seg.before = seg.bytes.size();
    for (const std::uint64_t at : from)
        resume.push_back(static_cast<std::size_t>(offset(at) - offset(earliest)));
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
    std::vector<std::size_t> resume; // per keyword: where its search of the first segment begins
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
            // Context in front: the bytes from where the layout's search began, so that the
            // page finds the matches the highlighter finds, whatever line it starts at.
            if (context > 0 && line == firstLine && loc->inWindow)
                frontContext(highlighter, model, line, *loc, log, seg, resume);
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
        for (std::size_t k = 0; k < entries.size(); ++k) {
            auto& entry = entries[k];
            const std::size_t m = entry.bytes.size();
            // The front context is searched from each keyword's own resume point (first segment only).
            const std::size_t from = &seg == &segments.front() && k < resume.size() ? resume[k] : 0;
            kmpScan(seg.bytes.data() + from, seg.bytes.size() - from, entry.bytes, entry.failure, 0,
                    [&](std::int64_t relative) {
                        const std::int64_t start = relative + static_cast<std::int64_t>(from);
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
