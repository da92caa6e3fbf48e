/*
 * Tests turning highlight groups into a flat keyword list and pushing display settings into a
 * display control and its editors. buildHighlightKeywords takes the first Num keywords of each
 * group in order, with the group's colour. When encode is 1 it converts GBK text to UTF-8, cut to
 * 199 bytes, and leaves hex keywords as raw bytes. ApplyDisplaySettings receives a target
 * (display, a flag, optional hex and line editors) and a settings bundle with two flags. The first
 * flag applies the personal part: font, colours and timestamp prefix. The second applies only the
 * encoding and rebuilds the keywords.
 */
#include "display/widgets/apply_display_settings.h"

#include "display/widgets/hex_edit.h"
#include "display/widgets/per_edit.h"
#include "tests/support/temp_dir.h"

#include <QLineEdit>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace valkyn {
namespace {

// Builds a group by copying each keyword into its fixed slot, cut to kKeywordSlot - 1 bytes. Num
// defaults to the number of keywords given; a non-negative num overrides it.
HighLightInfo group(std::initializer_list<std::pair<std::string, bool>> keywords, COLORREF colour, int num = -1)
{
    HighLightInfo g;
    int j = 0;
    for (const auto& [text, hex] : keywords) {
        std::memcpy(g.KeyWord[std::size_t(j)].data(), text.data(),
                    std::min<std::size_t>(text.size(), kKeywordSlot - 1));
        g.IsHex[std::size_t(j)] = hex ? 1 : 0;
        ++j;
    }
    g.Num = num < 0 ? j : num;
    g.HighLightColor = colour;
    return g;
}

std::string textOf(const HighlightKeyword& k)
{
    // Reads exactly length() bytes, so embedded non-ASCII bytes survive and no terminator is
    // needed.
    return std::string(reinterpret_cast<const char*>(k.text), std::size_t(k.length()));
}

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(BuildHighlightKeywords, GroupsInOrderWithTheirColours)
{
    const std::vector<HighLightInfo> groups{group({{"ab", false}, {"cd", false}}, 0x11),
                                            group({{"zz", false}}, 0x22, 0), group({{"ef", false}}, 0x33)};
    const auto list = buildHighlightKeywords(groups, 0);
    ASSERT_EQ(list.size(), 3u) << "a group whose Num is 0 adds nothing";
    EXPECT_EQ(textOf(list[0]), "ab");
    EXPECT_EQ(textOf(list[1]), "cd");
    EXPECT_EQ(textOf(list[2]), "ef");
    EXPECT_EQ(list[0].colour, 0x11u);
    EXPECT_EQ(list[2].colour, 0x33u);
}

TEST(BuildHighlightKeywords, Utf8ConversionAndItsCut)
{
    const std::string ah = "\xB0\xA1";         // "啊" in GBK
    const std::string ahUtf8 = "\xE5\x95\x8A"; // and in UTF-8
    struct Case {
        std::string gbk;
        std::uint32_t encode;
        std::string expect;
    };
    const Case cases[] = {
        {repeat(ah, 66), 1, repeat(ahUtf8, 66)},
        {repeat(ah, 67), 1, repeat(ahUtf8, 67).substr(0, 199)},
        {repeat(ah, 66), 0, repeat(ah, 66)},
        {"abc", 1, "abc"},
    };
    for (const Case& c : cases) {
        const auto list = buildHighlightKeywords({group({{c.gbk, false}}, 1)}, c.encode);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(textOf(list[0]), c.expect) << c.gbk.size() << " bytes, encode " << c.encode;
        EXPECT_EQ(list[0].text[199], 0) << "the record always ends with a zero byte";
    }
}

TEST(BuildHighlightKeywords, HexadecimalKeywordsStayRawBytes)
{
    const std::string raw = "\xB0\xA1\xFF\x01";
    const auto list = buildHighlightKeywords({group({{raw, true}, {"\xB0\xA1", false}}, 1)}, 1);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(textOf(list[0]), raw);
    // The same bytes flagged non-hex are converted to UTF-8.
    EXPECT_EQ(textOf(list[1]), "\xE5\x95\x8A");
}

struct ApplyFixture : ::testing::Test {
    void SetUp() override
    {
        display = std::make_unique<CPerEdit>(QString::fromStdString(dir.path().string()), QStringLiteral("apply"));
        display->resize(500, 200);
        settings.PersonalSetting.Font = u"monospace";
        // A negative size is expected to reach the controls as pixel size 17.
        settings.PersonalSetting.FontSize = -17;
        settings.PersonalSetting.BackgroundColor = makeColorRef(1, 2, 3);
        settings.PersonalSetting.FontColor = makeColorRef(10, 20, 30);
        settings.PersonalSetting.TimeStampInfo = {true, true, true, true};
        groups = {group({{"\xB0\xA1", false}}, makeColorRef(255, 0, 0))};
    }

    std::string firstPrefix()
    {
        // Appends one byte so that a line exists, then returns its timestamp prefix, or an empty
        // string when there is none.
        display->AppendData(reinterpret_cast<const std::uint8_t*>("x"), 1, true);
        const auto lines = display->ShownLines(0, 0);
        return lines.empty() || !lines[0].prefix ? std::string() : *lines[0].prefix;
    }

    test::TempDir dir{"valkyn-apply"};
    std::unique_ptr<CPerEdit> display;
    SettingInfo settings;
    std::vector<HighLightInfo> groups;
};

TEST_F(ApplyFixture, NeitherFlagChangesNothing)
{
    const QFont before = display->DisplayFont();
    // Both flags false: the font is unchanged and no highlighting is installed.
    ApplyDisplaySettings({display.get()}, {settings, groups, false, false});
    EXPECT_EQ(display->DisplayFont(), before);
    EXPECT_TRUE(display->Highlighter().entries().empty());
}

TEST_F(ApplyFixture, PersonalSettingsReachDisplayAndEditors)
{
    CHexEdit hex;
    QLineEdit text;
    // With the second field true and the personal flag set, the font reaches both the display and
    // the line editor and the colours reach the hex editor.
    ApplyDisplaySettings({display.get(), true, &hex, &text}, {settings, groups, true, false});
    EXPECT_EQ(display->DisplayFont().pixelSize(), 17);
    EXPECT_EQ(text.font().pixelSize(), 17);
    EXPECT_EQ(hex.BkColor(), QColor(1, 2, 3));
    EXPECT_EQ(hex.TextColor(), QColor(10, 20, 30));
    ASSERT_EQ(display->Highlighter().entries().size(), 1u);
    // Encode is still its default, so the keyword keeps its two GBK bytes.
    EXPECT_EQ(display->Highlighter().entries()[0].bytes, (std::vector<std::uint8_t>{0xB0, 0xA1})) << "GBK stays GBK";
    const std::string prefix = firstPrefix();
    // The expected length is a 23-character date and time with milliseconds.
    EXPECT_EQ(prefix.size(), std::string("2024-05-01 13:45:09.123").size()) << prefix;
}

TEST_F(ApplyFixture, ControlTransferWindowPassesNoTimestampFormat)
{
    ApplyDisplaySettings({display.get(), false}, {settings, groups, true, false});
    // With that field false, the prefix is 19 characters: no milliseconds.
    EXPECT_EQ(firstPrefix().size(), std::string("2024-05-01 13:45:09").size());
}

TEST_F(ApplyFixture, EncodingAloneRebuildsTheKeywords)
{
    ApplyDisplaySettings({display.get()}, {settings, groups, true, false});
    settings.BaseSetting.Encode = 1;
    const QFont before = display->DisplayFont();
    // Only the encoding flag is set now, so the keyword becomes the 3 UTF-8 bytes while the font
    // stays as it was.
    ApplyDisplaySettings({display.get()}, {settings, groups, false, true});
    ASSERT_EQ(display->Highlighter().entries().size(), 1u);
    EXPECT_EQ(display->Highlighter().entries()[0].bytes, (std::vector<std::uint8_t>{0xE5, 0x95, 0x8A}));
    EXPECT_EQ(display->DisplayFont(), before) << "the personal part is left alone";
    // The control now decodes UTF-8.
    display->SetLogMode(false);
    display->ClearData();
    display->AppendData(reinterpret_cast<const std::uint8_t*>("\xE5\x95\x8A"), 3, true);
    display->SetSelection({0, 0}, {0, 1});
    EXPECT_EQ(display->SelectionText(), QStringLiteral("啊"));
}

} // namespace
} // namespace valkyn
