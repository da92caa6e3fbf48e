// Keyword matching across packets, its bounds, and the drawing ranges of visible lines.
#include "tests/display/display_fixture.h"

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::DisplayFixture;

std::vector<std::uint64_t> matchesOf(const KeywordEntry& e)
{
    return {e.matches.begin(), e.matches.end()};
}

void addKeyword(KeywordHighlighter& h, std::string_view k, COLORREF colour = 0xFF)
{
    h.addKeyword(reinterpret_cast<const std::uint8_t*>(k.data()), static_cast<int>(k.size()), colour, 1);
}

void feed(KeywordHighlighter& h, std::string_view bytes, bool reset, std::uint64_t base)
{
    h.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), reset, base);
}

struct FeedCase {
    const char* label;
    std::string keyword;
    std::vector<std::string> chunks;
    bool resetEachChunk;
    std::vector<std::uint64_t> matches;
};

class KeywordFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(KeywordFeed, Matches)
{
    const FeedCase& c = GetParam();
    KeywordHighlighter h;
    addKeyword(h, c.keyword);
    h.setPosition(100);
    std::uint64_t base = 100;
    for (const auto& chunk : c.chunks) {
        feed(h, chunk, c.resetEachChunk, base);
        base += chunk.size();
    }
    EXPECT_EQ(matchesOf(h.entries()[0]), c.matches);
    EXPECT_EQ(h.position(), base);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeywordFeed,
                         ::testing::Values(FeedCase{"equal_bytes_do_not_overlap", "aa", {"aaaa"}, false, {100, 102}},
                                           FeedCase{"split_over_packets", "abc", {"xab", "cy"}, false, {101}},
                                           FeedCase{"split_with_reset_never_matches", "abc", {"xab", "cy"}, true, {}},
                                           FeedCase{"failure_table_backtracks", "abab", {"abaabab"}, false, {103}},
                                           FeedCase{"empty_chunk", "ab", {"a", "", "b"}, false, {100}},
                                           FeedCase{"zero_length_keyword", "", {"abc", ""}, false, {}},
                                           FeedCase{"bytes_compared_exactly", "Ab", {"ab AB Ab"}, false, {106}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(KeywordHighlighter, FailureTable)
{
    const std::string p = "abacabab";
    EXPECT_EQ(KeywordHighlighter::failureTable(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()),
              (std::vector<int>{0, 0, 1, 0, 1, 2, 3, 2}));
}

TEST(KeywordHighlighter, MatchListStaysBounded)
{
    KeywordHighlighter h(4);
    addKeyword(h, "a");
    feed(h, std::string(100, 'a'), false, 0);
    const auto& e = h.entries()[0];
    EXPECT_EQ(matchesOf(e), (std::vector<std::uint64_t>{96, 97, 98, 99}));
    EXPECT_EQ(e.droppedMatches, 96u);
    h.setPosition(0);
    EXPECT_TRUE(e.matches.empty());
    EXPECT_EQ(e.droppedMatches, 0u);
}

TEST(KeywordHighlighter, ClearRemovesKeywords)
{
    KeywordHighlighter h;
    addKeyword(h, "x");
    feed(h, "x", false, 7);
    h.clear();
    EXPECT_TRUE(h.entries().empty());
    EXPECT_EQ(h.position(), 0u);
}

TEST(KeywordHighlighter, ModelFeedsRecordsAtTheirAddresses)
{
    // Outside log mode matches span packets of the received stream; in log mode they never span records.
    DisplayFixture stream(DisplayModel::Gbk, false);
    addKeyword(stream.highlighter, "abc");
    stream.append("xab");
    stream.append("cyabc");
    EXPECT_EQ(matchesOf(stream.highlighter.entries()[0]), (std::vector<std::uint64_t>{1, 5}));

    DisplayFixture log(DisplayModel::Gbk, true);
    addKeyword(log.highlighter, "abc");
    log.append("xab", true);
    log.append("cyabc", true);
    log.append("abc", false);
    EXPECT_EQ(matchesOf(log.highlighter.entries()[0]), (std::vector<std::uint64_t>{(1ull << 63) | 5, 0}));
}

TEST(KeywordHighlighter, RelayoutKeepsOnlyMatchesOfRecordsLaidOutAgain)
{
    DisplayFixture f(DisplayModel::Gbk, false);
    addKeyword(f.highlighter, "k");
    for (int i = 0; i < 6000; ++i)
        f.set.append(reinterpret_cast<const std::uint8_t*>(i == 10 ? "k\n" : "-\n"), 2, 0, 0, true);
    f.model.layoutFrom(0, 100, false);
    EXPECT_EQ(matchesOf(f.highlighter.entries()[0]), (std::vector<std::uint64_t>{20}));
    f.model.layoutFrom(1000, 100, false);
    EXPECT_TRUE(f.highlighter.entries()[0].matches.empty());
    f.model.relayout(5, 100, false);
    EXPECT_EQ(matchesOf(f.highlighter.entries()[0]), (std::vector<std::uint64_t>{20}));
}

TEST(DrawRanges, MatchesAcrossWrappedLines)
{
    DisplayFixture f(DisplayModel::Gbk, false);
    addKeyword(f.highlighter, "cdef", 1);
    addKeyword(f.highlighter, "h", 2);
    f.append("abcd", true, 3);
    f.append("efgh", true, 3); // lines "abcd", "efgh"
    ASSERT_EQ(f.lines(), (std::vector<std::string>{"abcd", "efgh"}));
    computeDrawRanges(f.highlighter, f.model, 0, 1, false);
    EXPECT_EQ(f.highlighter.entries()[0].ranges, (std::vector<DrawRange>{{0, 2, 1, 1}}));
    EXPECT_EQ(f.highlighter.entries()[1].ranges, (std::vector<DrawRange>{{1, 3, 1, 3}}));
    // Only the second line visible: the match that begins on the line above still shows its tail.
    computeDrawRanges(f.highlighter, f.model, 1, 1, false);
    EXPECT_EQ(f.highlighter.entries()[0].ranges, (std::vector<DrawRange>{{1, 0, 1, 1}}));
    // Only the first line visible: its head.
    computeDrawRanges(f.highlighter, f.model, 0, 0, false);
    EXPECT_EQ(f.highlighter.entries()[0].ranges, (std::vector<DrawRange>{{0, 2, 0, 3}}));
    EXPECT_TRUE(f.highlighter.entries()[1].ranges.empty());
}

TEST(DrawRanges, LogModeMatchesStayInsideRecords)
{
    DisplayFixture f(DisplayModel::Gbk, true);
    addKeyword(f.highlighter, "abcd");
    f.append("xxab", true);
    f.append("cdyy", true);
    f.append("abcdabcd", false);
    computeDrawRanges(f.highlighter, f.model, 0, 10, true);
    EXPECT_EQ(f.highlighter.entries()[0].ranges, (std::vector<DrawRange>{{2, 0, 2, 3}, {2, 4, 2, 7}}));
}

// Painted matches are those found from where the layout's search began, whatever line the page
// starts at: "aa" over seven a's matches bytes 0-1, 2-3 and 4-5, never byte 6.
TEST(DrawRanges, DoNotDependOnTheFirstPaintedLine)
{
    DisplayFixture stream(DisplayModel::Gbk, false);
    addKeyword(stream.highlighter, "aa");
    stream.append("aaaa", true, 2);
    stream.append("aaa", true, 2); // one stream over two packets: lines "aaa", "aaa", "a"
    ASSERT_EQ(stream.lines(), (std::vector<std::string>{"aaa", "aaa", "a"}));
    const std::vector<std::pair<std::uint64_t, std::vector<DrawRange>>> pages = {
        {0, {{0, 0, 0, 1}, {0, 2, 1, 0}, {1, 1, 1, 2}}},
        {1, {{1, 0, 1, 0}, {1, 1, 1, 2}}},
        {2, {}},
    };
    for (const auto& [first, ranges] : pages) {
        computeDrawRanges(stream.highlighter, stream.model, first, 2, false);
        EXPECT_EQ(stream.highlighter.entries()[0].ranges, ranges) << "page from line " << first;
    }

    // Log mode: the record's first line begins at the prefix width, so it holds one byte; the
    // lines are "a", "aaa", "aa" and the matches still count from the record's start.
    DisplayFixture log(DisplayModel::Gbk, true);
    addKeyword(log.highlighter, "aa");
    log.append("aaaaaa", true, 2);
    ASSERT_EQ(log.lines(), (std::vector<std::string>{"a", "aaa", "aa"}));
    computeDrawRanges(log.highlighter, log.model, 2, 2, true);
    EXPECT_EQ(log.highlighter.entries()[0].ranges, (std::vector<DrawRange>{{2, 0, 2, 1}}));
    computeDrawRanges(log.highlighter, log.model, 1, 2, true);
    EXPECT_EQ(log.highlighter.entries()[0].ranges, (std::vector<DrawRange>{{1, 0, 1, 0}, {1, 1, 1, 2}, {2, 0, 2, 1}}));
}

TEST(DrawRanges, NoKeywordsOrEmptyKeywordDrawNothing)
{
    DisplayFixture f(DisplayModel::Gbk, false);
    f.append("abc");
    computeDrawRanges(f.highlighter, f.model, 0, 0, false);
    addKeyword(f.highlighter, "");
    computeDrawRanges(f.highlighter, f.model, 0, 0, false);
    EXPECT_TRUE(f.highlighter.entries()[0].ranges.empty());
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

// Random text for the one-pass search: from letters 'a'.. of the given count, and, noise > 0, from
// time to time any byte (one in noise).
struct RandomText {
    std::uint32_t seed;
    int letters;
    int noise;

    std::uint32_t operator()(std::uint32_t n)
    {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    }
    std::string letterText(std::size_t n)
    {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += char('a' + (*this)(std::uint32_t(letters)));
        return s;
    }
    std::string text(std::size_t n)
    {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += noise > 0 && (*this)(std::uint32_t(noise)) != 0 ? char((*this)(256))
                                                                 : char('a' + (*this)(std::uint32_t(letters)));
        return s;
    }
};

// Feeds random keywords and chunks to one highlighter and checks, per keyword, the matches and the
// partial match at each chunk's end against one Knuth-Morris-Pratt search of that keyword.
void expectOnePassFindsWhatKmpFinds(RandomText random, int rounds, std::uint32_t maxKeywords, std::uint32_t maxChunk,
                                    const std::vector<std::string>& extraKeywords = {}, std::uint32_t minLength = 0)
{
    for (int round = 0; round < rounds; ++round) {
        KeywordHighlighter all;
        std::vector<std::string> keywords;
        const std::uint32_t count = 1 + random(maxKeywords);
        for (std::uint32_t k = 0; k < count; ++k) {
            keywords.push_back(
                random.letterText(minLength + random(5 - minLength))); // lengths up to 4; 0 never matches
            addKeyword(all, keywords.back());
        }
        if (round % 2 == 1) {
            for (const auto& extra : extraKeywords) {
                keywords.push_back(extra);
                addKeyword(all, extra);
            }
        }
        const auto total = static_cast<std::uint32_t>(keywords.size());
        // The reference: per keyword, the Knuth-Morris-Pratt search with its partial match kept.
        std::vector<int> partial(total, 0);
        std::vector<std::vector<std::uint64_t>> expected(total);
        std::uint64_t base = round % 2 ? (1ull << 63) : 0;
        for (int chunk = 0; chunk < 8; ++chunk) {
            const std::string bytes = random.text(random(maxChunk));
            const bool reset = random(4) == 0;
            feed(all, bytes, reset, base);
            for (std::uint32_t k = 0; k < total; ++k) {
                const std::string& p = keywords[k];
                const int m = static_cast<int>(p.size());
                if (m == 0)
                    continue;
                const auto t =
                    KeywordHighlighter::failureTable(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
                int j = reset ? 0 : partial[k];
                for (std::size_t i = 0; i < bytes.size();) {
                    if (bytes[i] == p[std::size_t(j)]) {
                        if (j == m - 1) {
                            expected[k].push_back(base + i - std::uint64_t(j));
                            j = 0;
                        } else {
                            ++j;
                        }
                        ++i;
                    } else if (j > 0) {
                        j = t[std::size_t(j - 1)];
                    } else {
                        ++i;
                    }
                }
                partial[k] = j;
                EXPECT_EQ(all.entries()[k].partial, j) << "round " << round << " keyword '" << p << "'";
            }
            base += bytes.size();
        }
        for (std::uint32_t k = 0; k < total; ++k)
            EXPECT_EQ(matchesOf(all.entries()[k]), expected[k])
                << "round " << round << " keyword '" << keywords[k] << "'";
    }
}

// Searching all keywords in one pass finds, per keyword, what one Knuth-Morris-Pratt pass of that
// keyword finds: random keywords over a small alphabet (overlapping, nested, repeated, equal)
// and random chunks, with and without resets between chunks; the partial match kept at each
// chunk's end is the same too.
TEST(KeywordHighlighter, OnePassFindsWhatEachKeywordsOwnSearchFinds)
{
    expectOnePassFindsWhatKmpFinds({12345, 3, 0}, 200, 6, 40);
}

// The same in long chunks where keyword bytes are rare among other bytes, so that the search
// skips ahead between them: few and many different first bytes (up to twenty-six), every byte
// value in the text, and in every other round keywords that use all 256 byte values.
TEST(KeywordHighlighter, OnePassSkippingAheadFindsWhatEachKeywordsOwnSearchFinds)
{
    std::string low;
    std::string high;
    for (int b = 0; b < 128; ++b) {
        low += char(b);
        high += char(255 - b);
    }
    const std::vector<std::string> everyByte = {low, high, std::string("\x7F\x80", 2)};
    // With keywords of two or four bytes or more the search skips to their first two or four
    // bytes and compares the keywords of a prefix in place, or walks where many share one (two
    // letters, many keywords).
    struct Case {
        int letters;
        int noise;
        std::uint32_t maxKeywords;
        std::uint32_t minLength;
    } cases[] = {{3, 4, 3, 0},   {12, 3, 12, 0}, {5, 20, 8, 0}, {26, 2, 30, 0}, {2, 3, 12, 2}, {3, 4, 8, 2},
                 {12, 3, 12, 2}, {4, 30, 6, 3},  {3, 5, 8, 4},  {2, 3, 12, 4},  {5, 2, 3, 4}};
    std::uint32_t seed = 777;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.letters << " letters, noise " << c.noise << ", keywords from "
                                        << c.minLength << " bytes");
        expectOnePassFindsWhatKmpFinds({seed++, c.letters, c.noise}, 60, c.maxKeywords, 400, everyByte, c.minLength);
    }
}

// With keywords that match nothing in the text, or none at all, the search still tracks its
// position and finds a keyword that arrives after a long stretch without one.
TEST(KeywordHighlighter, LongStretchesWithoutKeywordBytes)
{
    const std::string noise(1000, 'x');
    KeywordHighlighter none;
    feed(none, noise, false, 0);
    EXPECT_EQ(none.position(), 1000u);

    KeywordHighlighter h;
    addKeyword(h, "key");
    addKeyword(h, "");
    h.setPosition(0);
    feed(h, noise + "ke", false, 0);
    feed(h, "y" + noise + "key", false, 1002);
    EXPECT_EQ(matchesOf(h.entries()[0]), (std::vector<std::uint64_t>{1000, 2003}));
    EXPECT_EQ(h.entries()[0].partial, 0);
    EXPECT_TRUE(h.entries()[1].matches.empty());
}

} // namespace
} // namespace valkyn
