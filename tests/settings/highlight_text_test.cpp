/*
 * Tests how highlight groups (a colour plus up to thirty keywords, each text or hex) become
 * "RGB(r,g,b)=k1|k2(HEX)" lines and back. parseHighlightText reads a whole text into groups, plus
 * a list of skipped lines, each with a reason and a 1-based line number. highlightLine writes one
 * group back as a line, and keywordListText with parseKeywordList does the same for the keyword
 * part alone. Most checks parse, write each group back, parse again, and expect an equal group and
 * nothing skipped. normaliseKeyword and lineForColour are checked on their own.
 */
#include "settings/highlight_text.h"

#include "engine/text_utils.h"
#include "settings/settings_store.h"

#include <gtest/gtest.h>

namespace valkyn {
namespace {

// Turns the first Num keywords of a group into strings that can be compared. A hex keyword becomes
// "hex:" followed by bytesToHex of its bytes; a text keyword is converted from GBK to UTF-8. That
// lets the cases be written in UTF-8 and keeps hex keywords apart from text that only looks like
// hex.
std::vector<std::string> keywords(const HighLightInfo& g)
{
    std::vector<std::string> out;
    for (int j = 0; j < g.Num; ++j)
        out.push_back(g.IsHex[j] ? "hex:" + bytesToHex(reinterpret_cast<const std::uint8_t*>(g.keyword(j).data()),
                                                       g.keyword(j).size())
                                 : gbkToUtf8(g.keyword(j)));
    return out;
}

TEST(HighlightText, AGroupWritesItsColourPrefixAndItsKeywords)
{
    HighLightInfo g;
    g.HighLightColor = makeColorRef(255, 0, 0);
    g.Num = 2;
    std::copy_n("ERR", 3, g.KeyWord[0].data());
    // Keyword 1 holds the raw bytes 0D 0A, and its IsHex flag makes the line show them as digits
    // with the "(HEX)" marker.
    g.KeyWord[1][0] = 0x0D;
    g.KeyWord[1][1] = 0x0A;
    g.IsHex[1] = 1;
    EXPECT_EQ(highlightLine(g), "RGB(255,0,0)=ERR|0D0A(HEX)");
    // The line reads back into the same group.
    const auto parsed = parseHighlightText(highlightLine(g) + "\n");
    ASSERT_EQ(parsed.groups.size(), 1u);
    EXPECT_EQ(parsed.groups[0], g);
    EXPECT_TRUE(parsed.skipped.empty());

    // A group with no keywords still writes its colour prefix, but reading "RGB(1,2,3)=" back is
    // Malformed, as ReadingTheText shows.
    HighLightInfo empty;
    empty.HighLightColor = makeColorRef(1, 2, 3);
    EXPECT_EQ(highlightLine(empty), "RGB(1,2,3)=");
}

// groups lists the expected groups in order, each as a colour with its keywords in the form
// keywords() gives; skipped pairs each reason with its 1-based line number.
struct ParseCase {
    const char* name;
    const char* text;
    std::vector<std::pair<COLORREF, std::vector<std::string>>> groups;
    std::vector<std::pair<SkippedHighlightLine::Reason, std::size_t>> skipped;
};

TEST(HighlightText, ReadingTheText)
{
    const COLORREF red = makeColorRef(255, 0, 0);
    const COLORREF blue = makeColorRef(0, 0, 255);
    // Worked cases: "RGB(300,-5, 7x)" clamps 300 to 255 and -5 to 0, and reads " 7x" as 7.
    // "ABC(HEX)" has an odd digit count, so the last digit stands alone as 0C, giving AB 0C.
    const std::vector<ParseCase> cases = {
        {"last line without a line break is read",
         "RGB(255,0,0)=ERR\r\nRGB(0,0,255)=OK",
         {{red, {"ERR"}}, {blue, {"OK"}}},
         {}},
        {"colour parts are kept to 0..255", "RGB(300,-5, 7x)=A\n", {{makeColorRef(255, 0, 7), {"A"}}}, {}},
        {"a malformed line is skipped, the lines below it stay",
         "RGB(255,0,0)=A\nRGB(1,2)=B\nRGB(0,0,255)=C\n",
         {{red, {"A"}}, {blue, {"C"}}},
         {{SkippedHighlightLine::Malformed, 2}}},
        {"other heads and lines without keywords are malformed",
         "rgb(1,2,3)=A\nRGB(1,2,3)=\nno equals\nRGB(1,2,3=X\n",
         {},
         {{SkippedHighlightLine::Malformed, 1},
          {SkippedHighlightLine::Malformed, 2},
          {SkippedHighlightLine::Malformed, 3},
          {SkippedHighlightLine::Malformed, 4}}},
        {"blank lines give nothing and are no fault", "\n  \nRGB(255,0,0)=A\n\n", {{red, {"A"}}}, {}},
        {"pieces are trimmed, empty ones dropped", "RGB(255,0,0)= A || B |\n", {{red, {"A", "B"}}}, {}},
        {"hex keywords: either case, lone last digit",
         "RGB(255,0,0)=0d0a(HEX)|ABC(HEX)\n",
         {{red, {"hex:0D0A", "hex:AB0C"}}},
         {}},
        {"a hex keyword holding 00 is dropped, the rest of its line stays",
         "RGB(255,0,0)=A|0D000A(HEX)|B\n",
         {{red, {"A", "B"}}},
         {{SkippedHighlightLine::ZeroByteHex, 1}}},
        {"Chinese keywords", "RGB(0,0,255)=错误|失败\n", {{blue, {"错误", "失败"}}}, {}},
        {"a line of empty pieces keeps no keyword and gives no group",
         "RGB(1,2,3)=|\nRGB(1,2,3)= | \t|\nRGB(0,0,255)=A\n",
         {{blue, {"A"}}},
         {{SkippedHighlightLine::Malformed, 1}, {SkippedHighlightLine::Malformed, 2}}},
        {"a line whose only keyword holds 00 gives no group",
         "RGB(1,2,3)=00(HEX)\n",
         {},
         {{SkippedHighlightLine::ZeroByteHex, 1}}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseHighlightText(c.text);
        ASSERT_EQ(parsed.groups.size(), c.groups.size());
        for (std::size_t i = 0; i < c.groups.size(); ++i) {
            EXPECT_EQ(parsed.groups[i].HighLightColor, c.groups[i].first) << i;
            EXPECT_EQ(keywords(parsed.groups[i]), c.groups[i].second) << i;
        }
        // Every group read is written back as a line that reads again as the same group.
        for (const HighLightInfo& g : parsed.groups) {
            // Every parsed group must survive a write and a second read unchanged, whatever text
            // produced it.
            const auto again = parseHighlightText(highlightLine(g));
            ASSERT_EQ(again.groups.size(), 1u) << highlightLine(g);
            EXPECT_EQ(again.groups[0], g);
            EXPECT_TRUE(again.skipped.empty()) << highlightLine(g);
        }
        ASSERT_EQ(parsed.skipped.size(), c.skipped.size());
        for (std::size_t i = 0; i < c.skipped.size(); ++i) {
            EXPECT_EQ(parsed.skipped[i].reason, c.skipped[i].first) << i;
            EXPECT_EQ(parsed.skipped[i].line, c.skipped[i].second) << i;
        }
    }
}

// A text keyword is cut to its slot (199 GBK bytes) when read; wherever that cut falls, the keyword
// written again (on the settings page, or as the settings file's KeyWord value) reads back as the
// same keyword: a cut that ends in "(HEX)" must not turn it into hex bytes.
TEST(HighlightText, EveryKeywordReadIsWrittenAndReadBackTheSame)
{
    // 194 'a' plus the 5-byte "(HEX)" make exactly 199 bytes, the slot size, so the cut lands
    // right after the marker.
    const std::string a194(194, 'a');
    // The other cases also put the marker at byte 199. Ten broken sequences make 10 GBK bytes,
    // plus 184 'a' gives 194. Ten "中" make 20 GBK bytes, plus 174 gives 194. 192 'a', then the
    // marker, then two \v fill 199 bytes, and the marker ends the keyword once the blanks are
    // trimmed.
    std::string brokenUtf8; // each truncated sequence reads as one character, one GBK byte
    for (int i = 0; i < 10; ++i)
        brokenUtf8 += "\xE4\xB8";
    std::string chinese;
    for (int i = 0; i < 10; ++i)
        chinese += "中"; // 3 bytes of UTF-8, 2 of GBK
    struct Case {
        const char* name;
        std::string line;
        bool textKeyword; // the first keyword read is text (not hex)
    };
    const Case cases[] = {
        {"cut right after a marker", "RGB(1,2,3)=" + a194 + "(HEX)bbbb", true},
        {"cut after a marker once trailing blanks go",
         "RGB(1,2,3)=" + std::string(192, 'a') + "(HEX)\v\vbbb", true},
        {"cut after a marker, counted in GBK: invalid UTF-8",
         "RGB(1,2,3)=" + brokenUtf8 + std::string(184, 'a') + "(HEX)bb", true},
        {"cut after a marker, counted in GBK: Chinese", "RGB(1,2,3)=" + chinese + std::string(174, 'a') + "(HEX)b|c",
         true},
        {"cut inside a marker", "RGB(1,2,3)=" + std::string(196, 'a') + "(HEX)", false},
        {"cut before blanks", "RGB(1,2,3)=" + std::string(198, 'a') + " \tb", true},
        {"a long hex keyword", "RGB(1,2,3)=" + std::string(500, 'F') + "(HEX)", false},
        {"a hex keyword of no bytes", "RGB(1,2,3)=zz(HEX)|(HEX)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseHighlightText(c.line);
        ASSERT_EQ(parsed.groups.size(), 1u);
        const HighLightInfo& g = parsed.groups[0];
        ASSERT_GE(g.Num, 1);
        EXPECT_EQ(g.IsHex[0] == 0, c.textKeyword);
        const auto again = parseHighlightText(highlightLine(g));
        ASSERT_EQ(again.groups.size(), 1u) << highlightLine(g);
        EXPECT_EQ(keywords(again.groups[0]), keywords(g)) << highlightLine(g);
        EXPECT_EQ(again.groups[0], g);
        // Only the colour is copied; parseKeywordList must rebuild the keywords from
        // keywordListText alone, the form kept as the settings file's KeyWord value.
        HighLightInfo stored;
        stored.HighLightColor = g.HighLightColor;
        parseKeywordList(keywordListText(g), stored);
        EXPECT_EQ(stored, g) << keywordListText(g);
    }
    // What is kept of the cut keyword is its beginning, less the marker's ")".
    const auto cut = parseHighlightText("RGB(1,2,3)=" + a194 + "(HEX)bbbb");
    ASSERT_EQ(cut.groups.size(), 1u);
    EXPECT_EQ(keywords(cut.groups[0]), std::vector<std::string>{a194 + "(HEX"});
}

TEST(HighlightText, AGroupKeepsThirtyKeywords)
{
    std::string line = "RGB(0,128,0)=";
    // Thirty-five keywords k0..k34 are given; the group keeps the first thirty, so the last one is
    // k29.
    for (int i = 0; i < 35; ++i)
        line += "k" + std::to_string(i) + "|";
    const auto parsed = parseHighlightText(line);
    ASSERT_EQ(parsed.groups.size(), 1u);
    EXPECT_EQ(parsed.groups[0].Num, 30);
    EXPECT_EQ(keywords(parsed.groups[0]).back(), "k29");
}

TEST(HighlightText, KeywordsToAdd)
{
    EXPECT_EQ(normaliseKeyword("ERR", false).text, "ERR");
    EXPECT_EQ(normaliseKeyword("", false).error, NormalisedKeyword::Empty);
    EXPECT_EQ(normaliseKeyword("", true).error, NormalisedKeyword::Empty);
    EXPECT_EQ(normaliseKeyword("0d0a", true).text, "0D0A(HEX)");
    // An odd digit count pads the last digit: "abc" becomes AB 0C, written in upper case with the
    // marker.
    EXPECT_EQ(normaliseKeyword("abc", true).text, "AB0C(HEX)");
    EXPECT_EQ(normaliseKeyword("0A00FF", true).error, NormalisedKeyword::ZeroByte);
    // 300 hex digits are cut to 198 digits, 99 bytes, so the keyword plus "(HEX)" still fits in
    // the slot.
    EXPECT_EQ(normaliseKeyword(std::string(300, 'F'), true).text, std::string(198, 'F') + "(HEX)");
}

TEST(HighlightText, TheLineOfAColour)
{
    const std::vector<std::string> lines = {"RGB(0,0,255)=A", "RGB(255,0,0)=", "RGB(255,0,0)=B", ""};
    // The line at index 1 has red's colour but no keyword, and the answer is index 2, so that line
    // is not chosen.
    EXPECT_EQ(lineForColour(lines, makeColorRef(255, 0, 0)), std::optional<std::size_t>(2));
    EXPECT_EQ(lineForColour(lines, makeColorRef(0, 0, 255)), std::optional<std::size_t>(0));
    EXPECT_EQ(lineForColour(lines, makeColorRef(0, 255, 0)), std::nullopt);
}

} // namespace
} // namespace valkyn
