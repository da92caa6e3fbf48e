#pragma once
// Keyword highlighting of a display control: every keyword is searched in each chunk that the
// display model lays out. All keywords are found in one pass over the chunk by an automaton over
// the keywords (Aho-Corasick), which finds what one Knuth-Morris-Pratt pass per keyword finds: per
// keyword the leftmost matches that do not overlap. The automaton's state at the end of a chunk is
// kept, so a keyword that arrives split over several packets is still found when the caller does
// not reset partial matches between chunks. (Very large keyword sets, whose automaton would not
// fit a modest table, are searched keyword by keyword instead.)
//
// Matches are kept as the 64-bit address of their first byte, in the address space of the display
// model's line entries (a capture position in log mode, a received-stream offset otherwise). A
// keyword's match list is bounded: when it is full the oldest matches are dropped, so memory stays
// bounded whatever the data. Painting does not depend on the lists: the drawing ranges of the
// visible lines are found by searching the visible bytes again (computeDrawRanges).
//
// Threads: feed and the per-entry resets run under HighlightMutex; clear and setPosition also take
// the highlighter's own lock. The keyword list is replaced and read for painting under the display
// control's DisplayMutex, never while a search runs.
#include "display/byte_scan.h"
#include "settings/setting_info.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace valkyn {

class DisplayModel;

// Guards keyword matching in every display control of the process.
extern std::mutex HighlightMutex;

// A keyword as the debug windows hand it to a display control: the bytes up to the first zero
// byte, and a colour (COLORREF: red in the lowest byte).
struct HighlightKeyword {
    std::uint8_t text[200] = {};
    COLORREF colour = 0;

    int length() const
    {
        int n = 0;
        while (n < static_cast<int>(sizeof(text)) && text[n] != 0)
            ++n;
        return n;
    }
};
static_assert(sizeof(HighlightKeyword) == 204);

// One range that painting draws in a keyword's colour: first line, first byte column, last line,
// last byte column, inclusive, in the control's line numbering. Columns count bytes of the line as
// DisplayModel::getLine returns them.
struct DrawRange {
    std::uint64_t firstLine = 0;
    std::uint64_t firstColumn = 0;
    std::uint64_t lastLine = 0;
    std::uint64_t lastColumn = 0;
    bool operator==(const DrawRange&) const = default;
};

struct KeywordEntry {
    std::vector<std::uint8_t> bytes;
    std::vector<int> failure;          // KMP failure table, one entry per keyword byte
    std::deque<std::uint64_t> matches; // first-byte addresses, oldest first, bounded
    std::uint64_t droppedMatches = 0;  // matches dropped from the front of a full list
    int partial = 0;                   // keyword bytes that the bytes searched so far end with
    std::vector<DrawRange> ranges;     // set by computeDrawRanges for the visible lines
    COLORREF colour = 0;
    int background = 1; // 1: on the normal background, 0: on the selection background
};

class KeywordHighlighter {
public:
    static constexpr std::size_t kDefaultMaxMatches = 65536;

    explicit KeywordHighlighter(std::size_t maxMatchesPerKeyword = kDefaultMaxMatches);

    // Copies the bytes and builds the failure table. A keyword of length 0 never matches.
    void addKeyword(const std::uint8_t* bytes, int length, COLORREF colour, int background);
    // Stream position 0, every keyword removed.
    void clear();
    // Stream position = position; every keyword's matches, ranges and partial match emptied.
    void setPosition(std::uint64_t position);
    // Searches a chunk whose first byte has address base; resetPartial forgets partial matches first.
    void feed(const std::uint8_t* bytes, std::size_t length, bool resetPartial, std::uint64_t base);
    // One search pass over a chunk for one entry, at the current stream position.
    void scan(const std::uint8_t* bytes, std::size_t length, KeywordEntry& entry);

    std::vector<KeywordEntry>& entries() { return entries_; }
    const std::vector<KeywordEntry>& entries() const { return entries_; }
    std::uint64_t position() const { return position_; }
    std::size_t maxKeywordLength() const;

    // Builds the failure table of a keyword (exposed for tests).
    static std::vector<int> failureTable(const std::uint8_t* bytes, std::size_t length);

private:
    // All keywords as one automaton: a full transition table over byte classes and, per state,
    // the keywords that end there (through its suffix links too). Bytes that occur in no keyword
    // share one class (they lead every state back to the root), so the table stays small enough
    // to stay in the first-level cache; and in the root state the search skips ahead to the next
    // place where a keyword can begin.
    struct Automaton {
        static constexpr std::uint32_t kHasOutput = 0x80000000u; // in step: keywords end there
        bool built = false;
        bool usable = false; // false: too large, search keyword by keyword
        bool empty = true;   // no keyword of one byte or more: nothing can match
        std::uint32_t classes = 1;
        std::uint32_t shift = 0; // rows of the step table have 2^shift entries
        std::uint8_t byteClass[256] = {};
        std::vector<std::uint32_t> step; // per state and class: the target's row (state << shift), flagged
        // Where the search may leave the root: at a keyword's first byte, or, when every keyword
        // has that many bytes, at a keyword's first two or four bytes.
        bool byPrefix = false;
        bytescan::ByteSet firstBytes;
        bytescan::PrefixSet prefixes;
        // With prefixes: the keywords that begin with each, compared in place where few do.
        struct Compared {
            std::uint64_t head = 0; // the keyword's first bytes (up to eight), as a little-endian load gives them
            std::uint64_t mask = 0; // the bits of head that belong to the keyword
            std::uint32_t length = 0;
            std::uint32_t keyword = 0;
        };
        struct PrefixGroup {
            std::uint32_t prefix = 0; // as PrefixSet::keyOf gives it
            std::vector<Compared> keywords;
        };
        std::vector<PrefixGroup> groups;
        std::uint32_t longest = 0;           // the longest keyword's length
        std::vector<std::uint32_t> outStart; // per state, into outs; one more at the end
        std::vector<std::uint32_t> outs;
        std::vector<std::uint32_t> link;               // per state: the state of its longest proper suffix
        std::vector<std::uint32_t> depth;              // per state: the length of its string
        std::vector<std::vector<std::uint32_t>> paths; // per keyword: the state of each prefix
    };
    // Every keyword's partial match from the automaton's state (what its own search would hold).
    void updatePartials(std::uint64_t end);
    static constexpr std::size_t kMaxAutomatonStates = 16384;
    static constexpr std::uint64_t kAnywhere = ~std::uint64_t{0}; // no match yet: any start will do

    void buildAutomaton();
    // Records the matches of the keywords that end in state at address end (behind their last byte),
    // kept apart from the search loop so that the loop keeps its values in registers.
    [[gnu::noinline]] void recordMatches(std::uint32_t state, std::uint64_t end);
    [[gnu::always_inline]] inline void recordMatch(std::uint32_t keyword, std::uint64_t start);
    // Compares the keywords that begin with the prefix at at in place and records those that
    // match whole; false when too many begin with it (the automaton then walks from there).
    bool compareInPlace(const std::uint8_t* bytes, std::size_t at, std::size_t length, std::uint64_t base);
    void resetSearch(); // partial matches forgotten: the automaton's state and every keyword's

    std::size_t maxMatches_;
    std::mutex lock_; // serialises clear and setPosition
    std::uint64_t position_ = 0;
    std::vector<KeywordEntry> entries_;
    Automaton automaton_;
    std::uint32_t state_ = 0;             // the automaton's state after the bytes searched so far
    std::vector<std::uint64_t> nextFree_; // per keyword: the first address a next match may begin at
};

// Sets every keyword entry's drawing ranges to the matches within lines [firstLine, lastLine] of
// the model. The visible lines' bytes are searched afresh, with the bytes of the neighbouring lines
// as context so that a match running into or out of the visible part is drawn too; in log mode a
// match never spans two packets, outside log mode it spans packets of the received stream.
// Call under the display control's DisplayMutex, like every other model access.
void computeDrawRanges(KeywordHighlighter& highlighter, DisplayModel& model, std::uint64_t firstLine,
                       std::uint64_t lastLine, bool log);

} // namespace valkyn
