/*
 * Tests the settings store, which maps SettingInfo and the keyword groups (HighLightInfo) to and
 * from an IniFile. applyDefaultSettings fills in defaults, readIniSettings lays a parsed file over
 * them, and settingsToIni builds the file. SaveIniSettings and LoadIniSettings write and read the
 * process-wide AppSettings, HighLightList and bIsChinese. The fixture pins the free-space query so
 * stop limits are fixed numbers, and it puts the globals back after each test. Cases cover
 * defaults, golden bytes, round trips, odd keys, keyword groups with hex and GBK text, CR
 * handling, refused line breaks and a logged failed save.
 */
#include "engine/app_folders.h"
#include "engine/text_utils.h"
#include "settings/highlight_text.h"
#include "settings/settings_store.h"
#include "tests/support/recording_log_receiver.h"
#include "tests/support/scoped_app_folders.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>

namespace valkyn {
namespace {

// 1'000'050 / 100 is 10'000 with the 50 dropped, so a percentage p gives a stop limit of 10'000 *
// p, as the tests write it.
constexpr std::uint64_t kFree = 1'000'050; // bytes free on every volume, unless a test says otherwise

// Pins the free-space query and keeps the process's settings as they were.
class SettingsTest : public ::testing::Test {
protected:
    // The globals are copied before any test changes them, and the destructor writes them back and
    // clears the query with an empty function.
    SettingsTest() : savedSettings_(AppSettings), savedList_(HighLightList), savedChinese_(bIsChinese.load())
    {
        // The lambda reads free_ at every call, so a test changes the reported free space just by
        // assigning free_.
        setFreeSpaceQuery([this](const std::filesystem::path&) { return free_; });
        // tempFolder_ is the buffer directory the defaults use and the fallback for one that does
        // not exist.
        tempFolder_ = folders_.tempFolder().u16string();
    }
    ~SettingsTest() override
    {
        setFreeSpaceQuery({});
        AppSettings = savedSettings_;
        HighLightList = savedList_;
        bIsChinese = savedChinese_;
    }

    SettingInfo defaults()
    {
        SettingInfo s;
        applyDefaultSettings(s, tempFolder_);
        return s;
    }

    // Defaults, then the file's text.
    SettingInfo read(const std::string& text, std::vector<HighLightInfo>* groups = nullptr)
    {
        SettingInfo s = defaults();
        std::vector<HighLightInfo> local;
        // Groups from the file are appended to *groups when a vector is given; otherwise they go
        // to a local vector that is thrown away.
        readIniSettings(IniFile::parse(text), s, groups ? *groups : local, tempFolder_);
        return s;
    }

    // Keyword j is copied into slot j with its hex flag, and Num counts the keywords given.
    static HighLightInfo group(COLORREF color, std::initializer_list<std::pair<std::string, bool>> keywords)
    {
        HighLightInfo g;
        g.HighLightColor = color;
        int j = 0;
        for (const auto& [bytes, hex] : keywords) {
            std::copy(bytes.begin(), bytes.end(), g.KeyWord[static_cast<std::size_t>(j)].begin());
            g.IsHex[static_cast<std::size_t>(j)] = hex;
            ++j;
        }
        g.Num = j;
        return g;
    }

    test::ScopedAppFolders folders_;
    std::u16string tempFolder_;
    std::optional<std::uint64_t> free_ = kFree;

private:
    SettingInfo savedSettings_;
    std::vector<HighLightInfo> savedList_;
    bool savedChinese_;
};

TEST_F(SettingsTest, DefaultsLeaveTimeOutsAndTimeStampSwitchesAlone)
{
    SettingInfo s;
    s.BaseSetting.iReadTimeout = 123;
    s.BaseSetting.Encode = 1;
    s.PersonalSetting.TimeStampInfo.HaveMS = true;
    s.PersonalSetting.Font = u"Other";
    applyDefaultSettings(s, tempFolder_);
    // Read timeout and HaveMS keep what the caller set, while Encode and Font are reset to their
    // defaults.
    EXPECT_EQ(s.BaseSetting.iReadTimeout, 123u);
    EXPECT_EQ(s.BaseSetting.iWriteTimeout, 500u);
    EXPECT_EQ(s.BaseSetting.Encode, 0u);
    EXPECT_TRUE(s.PersonalSetting.TimeStampInfo.HaveMS);
    EXPECT_EQ(s.MemorySetting.BufferDirectory, tempFolder_);
    EXPECT_EQ(s.MemorySetting.Percentage, 70u);
    // 10'000 * 70 = 700'000.
    EXPECT_EQ(s.MemorySetting.StopLimit, 10'000u * 70u); // free bytes / 100 rounded down, times 70
    EXPECT_EQ(s.PersonalSetting.Font, u"Segoe UI");
    EXPECT_EQ(s.PersonalSetting.FontSize, -14);
    EXPECT_EQ(s.PersonalSetting.BackgroundColor, makeColorRef(228, 236, 255));
    EXPECT_EQ(s.PersonalSetting.SendtimestampColor, makeColorRef(81, 76, 243));
    EXPECT_EQ(s.PersonalSetting.RecvtimestampColor, makeColorRef(81, 76, 243));
    EXPECT_EQ(s.PersonalSetting.FontColor, makeColorRef(87, 128, 255));
    EXPECT_EQ(s.PersonalSetting.RevFontColor, makeColorRef(47, 114, 5));
}

TEST_F(SettingsTest, StopLimitKeepsItsValueWhenTheFreeSpaceIsUnknown)
{
    MemorySettingInfo m;
    m.BufferDirectory = tempFolder_;
    m.StopLimit = 777;
    // With no free space known, the earlier StopLimit of 777 stays.
    free_ = std::nullopt;
    updateStopLimit(m);
    EXPECT_EQ(m.StopLimit, 777u);
    free_ = 0xFFFF'FFFF'FFFF'FFFFull;
    m.Percentage = 100;
    updateStopLimit(m);
    // Dividing before multiplying keeps the largest uint64 from overflowing: 18446744073709551615
    // / 100 * 100 = 18446744073709551600.
    EXPECT_EQ(m.StopLimit, 0xFFFF'FFFF'FFFF'FFFFull / 100 * 100);
}

TEST_F(SettingsTest, WrittenFileMatchesTheGoldenBytes)
{
    AppSettings = defaults();
    AppSettings.BaseSetting.iReadTimeout = 1000;
    AppSettings.BaseSetting.Encode = 1;
    AppSettings.BaseSetting.Exclusive = 1; // not stored
    AppSettings.MemorySetting.BufferDirectory = u"/var/tmp/valkyn 数据/temp";
    AppSettings.MemorySetting.Percentage = 65;
    AppSettings.PersonalSetting.FontSize = -16;
    AppSettings.PersonalSetting.TimeStampInfo.HaveMS = true;
    // The first group holds a plain keyword, the GBK bytes of a Chinese keyword and a hex keyword
    // of the bytes CR LF. The second group has no keywords.
    HighLightList = {group(255, {{"abc", false}, {wideToGbk(u"中文"), false}, {"\x0D\x0A", true}}), group(65280, {})};
    bIsChinese = true;

    const auto file = folders_.dataFolder() / "ValkynApp.INI";
    ASSERT_TRUE(SaveIniSettings());
    const auto golden = std::filesystem::path(VALKYN_SETTINGS_TEST_DATA) / "ValkynApp.golden.ini";
    // The file must match the golden file byte for byte.
    EXPECT_EQ(test::TempDir::readFile(file), test::TempDir::readFile(golden));
}

TEST_F(SettingsTest, DefaultsWrittenAndReadBackAreEqual)
{
    const SettingInfo written = defaults();
    const std::vector<HighLightInfo> groups = {
        group(0x123456, {{"abc", false}, {wideToGbk(u"中文 关键字"), false}, {"\x01\xFE", true}}),
        group(0, {}),
        group(42, {{std::string(199, 'z'), false}}),
    };
    const std::string text = settingsToIni(written, groups, false).toText();

    SettingInfo back;
    // back starts from other values, so equality shows that every stored field is written and
    // read.
    back.BaseSetting.iReadTimeout = 9; // everything written comes back, whatever was there before
    back.PersonalSetting.TimeStampInfo.HaveDate = false;
    back.MemorySetting.Percentage = 1;
    std::vector<HighLightInfo> backGroups;
    readIniSettings(IniFile::parse(text), back, backGroups, tempFolder_);
    EXPECT_EQ(back, written);
    EXPECT_EQ(backGroups, groups);
    // Writing what was read gives the same text again.
    EXPECT_EQ(settingsToIni(back, backGroups, false).toText(), text);
}

TEST_F(SettingsTest, SaveAndLoadThroughTheDataFolder)
{
    AppSettings = defaults();
    AppSettings.BaseSetting.iAuxTimeout = 250;
    AppSettings.PersonalSetting.Font = u"文泉驿微米黑";
    HighLightList = {group(7, {{"key", false}})};
    bIsChinese = false;
    ASSERT_TRUE(SaveIniSettings());
    // The file stores 0 for bIsChinese, but the load below leaves the true set before it.
    EXPECT_EQ(IniFile::load(iniFilePath())->value("Global", "bIsChinese"), "0");

    const SettingInfo saved = AppSettings;
    const auto savedGroups = HighLightList;
    AppSettings = SettingInfo();
    HighLightList.clear();
    bIsChinese = true;
    // Defaults are rebuilt first, and the load lays the file over them.
    LoadDefaultSettings();
    ASSERT_TRUE(LoadIniSettings());
    EXPECT_EQ(AppSettings, saved);
    EXPECT_EQ(HighLightList, savedGroups);
    EXPECT_TRUE(bIsChinese.load()) << "the language follows the system, never the file";
}

TEST_F(SettingsTest, AMissingFileChangesNothing)
{
    AppSettings = defaults();
    AppSettings.BaseSetting.iWriteTimeout = 42;
    HighLightList = {group(1, {{"x", false}})};
    const SettingInfo before = AppSettings;
    const auto beforeGroups = HighLightList;
    // A missing file counts as success and changes neither AppSettings nor HighLightList.
    EXPECT_TRUE(LoadIniSettings(folders_.root() / "absent.INI"));
    EXPECT_EQ(AppSettings, before);
    EXPECT_EQ(HighLightList, beforeGroups);
}

TEST_F(SettingsTest, ReadingKeysThatAreMissingEmptyOrOdd)
{
    const auto dir = folders_.root() / "captures";
    std::filesystem::create_directories(dir);
    struct Case {
        std::string name;
        std::string ini;
        std::function<void(const SettingInfo&)> check;
    };
    const Case cases[] = {
        {"only Percentage keeps the default stop limit", "[MemorySetting]\nPercentage=50\n",
         [&](const SettingInfo& s) {
             EXPECT_EQ(s.MemorySetting.Percentage, 50u);
             // Reading Percentage alone does not recompute the stop limit, which stays at 70
             // percent: 10'000 * 70.
             EXPECT_EQ(s.MemorySetting.StopLimit, 10'000u * 70u);
         }},
        {"Buffer Directory recomputes with the Percentage read",
         "[MemorySetting]\nPercentage=50\nBuffer Directory=" + dir.string() + "\n",
         [&](const SettingInfo& s) {
             EXPECT_EQ(s.MemorySetting.BufferDirectory, dir.u16string());
             // The stop limit is recomputed from the folder read and the Percentage of 50 read
             // with it: 10'000 * 50.
             EXPECT_EQ(s.MemorySetting.StopLimit, 10'000u * 50u);
         }},
        {"a Buffer Directory that does not exist gives TempFolder",
         "[MemorySetting]\nBuffer Directory=/no/such/folder\nPercentage=10\n",
         [&](const SettingInfo& s) {
             EXPECT_EQ(s.MemorySetting.BufferDirectory, tempFolder_);
             // Here Percentage follows Buffer Directory in the file and still applies, so the
             // order of keys does not matter: 10'000 * 10.
             EXPECT_EQ(s.MemorySetting.StopLimit, 10'000u * 10u);
         }},
        {"Percentage keeps its low 16 bits", "[MemorySetting]\nPercentage=65606\n",
         [](const SettingInfo& s) { EXPECT_EQ(s.MemorySetting.Percentage, 70u); }},
        {"Encode in lower case is not recognised", "[BaseSetting]\nEncode=utf8\n",
         [](const SettingInfo& s) { EXPECT_EQ(s.BaseSetting.Encode, 0u); }},
        {"Encode UTF8", "[BaseSetting]\nEncode=UTF8\n",
         [](const SettingInfo& s) { EXPECT_EQ(s.BaseSetting.Encode, 1u); }},
        {"empty and missing keys keep their values", "[BaseSetting]\niReadTimeout=\n[PersonalSetting]\nFont=\n",
         [](const SettingInfo& s) {
             // An empty value keeps the value already there, unlike "abc" below, which parses to 0
             // and is stored.
             EXPECT_EQ(s.BaseSetting.iReadTimeout, 500u);
             EXPECT_EQ(s.PersonalSetting.Font, u"Segoe UI");
         }},
        {"numbers as profile integers",
         "[BaseSetting]\niWriteTimeout= 300ms\niReadTimeout=abc\niInterUpTimeout=-1\n"
         "[PersonalSetting]\nFontSize=-20\nTimeStamp-HaveDate=0\nTimeStamp-HaveCOM=7\n",
         [](const SettingInfo& s) {
             // " 300ms" reads as a profile integer: the blank is skipped and the digits stop at m.
             EXPECT_EQ(s.BaseSetting.iWriteTimeout, 300u);
             EXPECT_EQ(s.BaseSetting.iReadTimeout, 0u);
             // -1 stored in the unsigned 32-bit field reads back as 0xFFFFFFFF.
             EXPECT_EQ(s.BaseSetting.iInterUpTimeout, 0xFFFFFFFFu);
             EXPECT_EQ(s.PersonalSetting.FontSize, -20);
             EXPECT_FALSE(s.PersonalSetting.TimeStampInfo.HaveDate);
             // Any non-zero number, here 7, turns a switch on.
             EXPECT_TRUE(s.PersonalSetting.TimeStampInfo.HaveCOM);
         }},
        {"blanks around a value do not count",
         "[BaseSetting]\nEncode = UTF8 \niAuxTimeout =\t 250\t\n[PersonalSetting]\nFont=  Noto Sans  \n"
         "RevFontColor=   \n",
         [](const SettingInfo& s) {
             EXPECT_EQ(s.BaseSetting.Encode, 1u);
             EXPECT_EQ(s.BaseSetting.iAuxTimeout, 250u);
             EXPECT_EQ(s.PersonalSetting.Font, u"Noto Sans");
             EXPECT_EQ(s.PersonalSetting.RevFontColor, kDefaultRevFontColor); // blanks only: empty
         }},
        {"sections and keys in any case", "[personalsetting]\nFONT=Noto Sans CJK SC\nbackgroundcolor=255\n",
         [](const SettingInfo& s) {
             EXPECT_EQ(s.PersonalSetting.Font, u"Noto Sans CJK SC");
             EXPECT_EQ(s.PersonalSetting.BackgroundColor, 255u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE names the case in every failure the check reports.
        c.check(read(c.ini));
    }
}

TEST_F(SettingsTest, KeywordGroups)
{
    struct Case {
        std::string name;
        std::string section; // the body of [HighLight_0]
        int num;
        std::vector<std::pair<std::string, bool>> keywords; // bytes up to the first zero, hex flag
        std::string writtenBack;
    };
    std::string thirtyFive;
    for (int i = 0; i < 35; ++i)
        thirtyFive += fmt::format("{}keyword_{:02}", i ? "|" : "", i);
    std::string thirty;
    for (int i = 0; i < 30; ++i)
        thirty += fmt::format("{}keyword_{:02}", i ? "|" : "", i);
    std::vector<std::pair<std::string, bool>> thirtyKeywords;
    for (int i = 0; i < 30; ++i)
        thirtyKeywords.emplace_back(fmt::format("keyword_{:02}", i), false);
    // In GBK each of these characters takes two bytes, so 150 of them need 300 bytes. A 199-byte
    // slot holds 99 characters (198 bytes), because the 100th would need 200.
    const std::string chinese150 = wideToUtf8(std::u16string(150, u'汉'));

    const Case cases[] = {
        {"text and hex, blanks and empty pieces dropped",
         "KeyWord=abc | |0D0A(HEX)||\n",
         2,
         {{"abc", false}, {"\x0D\x0A", true}},
         "abc|0D0A(HEX)"},
        {"a hex keyword holding a 00 byte is left out", "KeyWord=00FF(HEX)|ok|0D000A(HEX)|0D0A(HEX)\n", 2,
         {{"ok", false}, {"\x0D\x0A", true}}, "ok|0D0A(HEX)"},
        {"hex stops at the first non-digit; an odd last digit is a low half",
         "KeyWord=0D0G1(HEX)|ABC(HEX)\n",
         2,
         {{"\x0D", true}, {"\xAB\x0C", true}},
         "0D(HEX)|AB0C(HEX)"},
        {"the marker is case-sensitive", "KeyWord=0d(hex)\n", 1, {{"0d(hex)", false}}, "0d(hex)"},
        {"a long value is read whole", "KeyWord=" + thirty + "\n", 30, thirtyKeywords, thirty},
        {"more than 30 keywords: 30 are kept", "KeyWord=" + thirtyFive + "\n", 30, thirtyKeywords, thirty},
        {"Num without KeyWord is kept, at most 30", "Num=45\nHighLightColor=255\n", 30, {}, ""},
        {"Chinese text in GBK, cut at a character boundary",
         "KeyWord=" + chinese150 + "\n",
         1,
         {{wideToGbk(std::u16string(99, u'汉')), false}},
         wideToUtf8(std::u16string(99, u'汉'))},
        {"hex keyword of 250 bytes keeps 199",
         "KeyWord=" + std::string(500, 'A') + "(HEX)\n",
         1,
         {{std::string(199, '\xAA'), true}},
         std::string(398, 'A') + "(HEX)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HighLightInfo> groups;
        read("[PersonalSetting]\nHighLightCnt=1\n[HighLight_0]\n" + c.section, &groups);
        ASSERT_EQ(groups.size(), 1u);
        const auto& g = groups[0];
        EXPECT_EQ(g.Num, c.num);
        for (std::size_t j = 0; j < c.keywords.size(); ++j) {
            EXPECT_EQ(g.keyword(static_cast<int>(j)), c.keywords[j].first) << j;
            EXPECT_EQ(g.IsHex[j] != 0, c.keywords[j].second) << j;
        }
        // With no keyword expected, slot 0 must still be empty.
        if (c.keywords.empty()) {
            EXPECT_EQ(g.keyword(0), "");
        }
        // The written-back text is checked only where Num does not exceed the keywords listed,
        // which skips the Num-only case.
        if (c.num <= static_cast<int>(c.keywords.size())) {
            EXPECT_EQ(keywordListText(g), c.writtenBack);
        }
    }
}

// A text keyword cut at its 199-byte slot keeps no blanks at the end of the cut: both the settings
// file and the highlight text drop them when they are read, so that the next start would show
// another keyword than the one kept.
TEST_F(SettingsTest, AKeywordCutAtItsSlotReadsBackAsItWasKept)
{
    struct Case {
        const char* name;
        std::string keyword; // as typed (UTF-8)
        std::string kept;    // GBK bytes in the slot
    };
    const std::string chinese97 = wideToUtf8(std::u16string(97, u'汉'));
    // 195 letters plus 4 of the blanks fill the 199-byte slot, and those 4 blanks are dropped. In
    // the next case, 196 letters plus " \t " fill it. In the Chinese case, 97 characters take 194
    // bytes plus 5 blanks.
    const Case cases[] = {
        {"blanks at the cut", std::string(195, 'a') + std::string(10, ' ') + "b", std::string(195, 'a')},
        {"tabs and blanks at the cut", std::string(196, 'a') + " \t  b", std::string(196, 'a')},
        {"Chinese, then blanks at the cut", chinese97 + std::string(10, ' ') + "b",
         wideToGbk(std::u16string(97, u'汉'))},
        {"blanks inside the kept part stay", std::string(100, 'a') + "  " + std::string(120, 'b'),
         std::string(100, 'a') + "  " + std::string(97, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A group written as a colour, then '=', then its keywords, as the highlight text takes
        // them.
        const ParsedHighlightText typed = parseHighlightText("RGB(1,2,3)=" + c.keyword);
        ASSERT_EQ(typed.groups.size(), 1u);
        const HighLightInfo& shown = typed.groups[0];
        EXPECT_EQ(shown.keyword(0), c.kept);

        const ParsedHighlightText again = parseHighlightText(highlightLine(shown));
        ASSERT_EQ(again.groups.size(), 1u);
        EXPECT_EQ(again.groups[0], shown);

        std::vector<HighLightInfo> restarted;
        // The group must also survive a write to the settings file and a read back.
        read(settingsToIni(defaults(), {shown}, true).toText(), &restarted);
        ASSERT_EQ(restarted.size(), 1u);
        EXPECT_EQ(restarted[0], shown);
    }
}

// A hex keyword with a 00 byte in a hand-edited file would be kept up to the 00 alone, and be
// another keyword once saved and read again: it is left out, as the settings page leaves it out of
// its text, and reported as the other values the file holds that are not read as they stand.
TEST_F(SettingsTest, AHexKeywordHoldingAZeroByteIsLeftOutAndReported)
{
    test::RecordingLogReceiver log;
    test::RecordingDebugOutput debug;
    const COLORREF red = makeColorRef(255, 0, 0);
    std::vector<HighLightInfo> groups;
    const SettingInfo s = read("[PersonalSetting]\nHighLightCnt=2\n"
                               "[HighLight_0]\nHighLightColor=255\nNum=3\nKeyWord=ERR|0D000A(HEX)|0d0a(HEX)\n"
                               "[HighLight_1]\nHighLightColor=7\nNum=1\nKeyWord= 00 (HEX) \n",
                               &groups);
    ASSERT_EQ(groups.size(), 2u);
    // Num=3 in the file becomes 2 because one keyword was left out. Lower-case hex digits are read
    // before an upper-case marker.
    EXPECT_EQ(groups[0], group(red, {{"ERR", false}, {"\r\n", true}}));
    // The piece is trimmed before it is checked, so " 00 (HEX) " is still found and dropped,
    // leaving the group empty.
    EXPECT_EQ(groups[1].Num, 0);
    const std::vector<std::string> reports{"配置项 [HighLight_0] KeyWord 的 HEX 关键字含有 00 字节，已忽略：0D000A(HEX)\n",
                                           "配置项 [HighLight_1] KeyWord 的 HEX 关键字含有 00 字节，已忽略：00 (HEX)\n"};
    // One report for each keyword left out, naming the section and the piece as written in the
    // file. The debug output gets the same lines.
    EXPECT_EQ(log.texts(), reports);
    ASSERT_EQ(debug.lines().size(), 2u);
    EXPECT_TRUE(debug.lines()[0].find("已忽略：0D000A(HEX)") != std::string::npos) << debug.lines()[0];

    // What was read is what the next start reads again, with nothing more to report.
    log.clear();
    std::vector<HighLightInfo> again;
    read(settingsToIni(s, groups, true).toText(), &again);
    EXPECT_EQ(again, groups);
    // The dropped keywords are not in the saved file, so the second read reports nothing.
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(SettingsTest, OnlyCountedGroupsWhoseSectionsArePresentAreAppended)
{
    std::vector<HighLightInfo> groups(1); // appended to what is there
    // HighLightCnt=4, but [HighLight_2] is missing, so three groups come after the one already in
    // the vector.
    read("[PersonalSetting]\nHighLightCnt=4\n"
         "[HighLight_0]\nHighLightColor=1\nKeyWord=a\n"
         "[HighLight_1]\nHighLightColor=2\nKeyWord=b\n"
         "[HighLight_3]\nHighLightColor=3\nKeyWord=c\n",
         &groups);
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0], HighLightInfo());
    EXPECT_EQ(groups[1].HighLightColor, 1u);
    EXPECT_EQ(groups[2].HighLightColor, 2u);
    EXPECT_EQ(groups[3].HighLightColor, 3u);
    EXPECT_EQ(groups[3].keyword(0), "c");
}

TEST_F(SettingsTest, GroupCountIsCappedAtTheSectionsPresent)
{
    struct Case {
        const char* text;
        std::vector<COLORREF> colours; // of the groups read, in order
    };
    // Only sections named HighLight_ with a plain number below HighLightCnt yield groups, in
    // number order. A group without HighLightColor has colour 0.
    const Case cases[] = {
        {"[PersonalSetting]\nHighLightCnt=65535", {}},                       // 37 bytes once cost 381 MB
        {"[PersonalSetting]\nHighLightCnt=65535\n[HighLight_65534]\n", {0}}, // 55 bytes once cost 721 MB
        {"[PersonalSetting]\nHighLightCnt=65535\n[HighLight_2]\nHighLightColor=9\nKeyWord=x\n", {9}},
        {"[PersonalSetting]\nHighLightCnt=2\n[HighLight_0]\nHighLightColor=5\n[HighLight_1]\n[HighLight_7]\n", {5, 0}},
        {"[PersonalSetting]\nHighLightCnt=3\n[highlight_0]\n[HighLight_01]\n[HighLight_x]\n", {0}},
        {"[PersonalSetting]\nHighLightCnt=0\n[HighLight_0]\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<HighLightInfo> groups;
        read(c.text, &groups);
        ASSERT_EQ(groups.size(), c.colours.size());
        for (std::size_t i = 0; i < groups.size(); ++i)
            EXPECT_EQ(groups[i].HighLightColor, c.colours[i]) << i;
        // The save writes back as many sections as groups were read.
        const IniFile written = settingsToIni(defaults(), groups, true);
        EXPECT_EQ(written.numberedSections("HighLight_", 65535).size(), groups.size());
        EXPECT_EQ(written.getInt("PersonalSetting", "HighLightCnt"), static_cast<int>(groups.size()));
    }
}

TEST_F(SettingsTest, CarriageReturnsInsideTextValuesAreDroppedAndLoggedSoThatTheSaveKeepsThem)
{
    test::RecordingLogReceiver log;
    test::RecordingDebugOutput debug;
    std::vector<HighLightInfo> groups;
    // The file uses LF line ends, so each CR stays inside its value until readIniSettings removes
    // it.
    const SettingInfo s = read("[PersonalSetting]\nFont=Noto\rSans\nHighLightCnt=1\n"
                               "[HighLight_0]\nHighLightColor=7\nKeyWord=ab\rc|d\r \n",
                               &groups);
    EXPECT_EQ(s.PersonalSetting.Font, u"NotoSans");
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].Num, 2);
    // "d\r " loses its CR and its blank, giving "d".
    EXPECT_EQ(groups[0].keyword(0), "abc");
    EXPECT_EQ(groups[0].keyword(1), "d");
    // One report per value, not per CR.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"配置项 [PersonalSetting] Font 的值中含有回车符，已去掉回车符后读入\n",
                                        "配置项 [HighLight_0] KeyWord 的值中含有回车符，已去掉回车符后读入\n"}));

    // Without CRs, the values pass setString's check and are written as read.
    const IniFile written = settingsToIni(s, groups, true);
    EXPECT_EQ(written.value("PersonalSetting", "Font"), "NotoSans");
    EXPECT_EQ(written.value("HighLight_0", "KeyWord"), "abc|d");
}

TEST_F(SettingsTest, FilesWithCarriageReturnLineEndsAreRead)
{
    const std::string lines[] = {"[BaseSetting]",  "iReadTimeout=700", "Encode=UTF8",   "[PersonalSetting]",
                                 "Font=Noto Sans", "HighLightCnt=1",   "[HighLight_0]", "KeyWord=a|b"};
    // Each line end is used on its own, and each form must give the same settings.
    for (const char* end : {"\n", "\r\n", "\r", "\r\r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(end)));
        std::string text;
        for (const auto& line : lines)
            text += line + end;
        std::vector<HighLightInfo> groups;
        const SettingInfo s = read(text, &groups);
        EXPECT_EQ(s.BaseSetting.iReadTimeout, 700u);
        EXPECT_EQ(s.BaseSetting.Encode, 1u);
        EXPECT_EQ(s.PersonalSetting.Font, u"Noto Sans");
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0].Num, 2);
        EXPECT_EQ(groups[0].keyword(1), "b");
    }
}

TEST_F(SettingsTest, APathWithALineBreakIsNotWrittenAndCannotForgeKeys)
{
    AppSettings = defaults();
    AppSettings.MemorySetting.BufferDirectory = u"a\n[PersonalSetting]\nHighLightCnt=3000";
    HighLightList.clear();
    const auto file = folders_.dataFolder() / "ValkynApp.INI";
    ASSERT_TRUE(SaveIniSettings());
    const std::string text = test::TempDir::readFile(file);
    // setString refuses the value with its line break, so the whole Buffer Directory key is left
    // out and the forged HighLightCnt never reaches the file. The save still succeeds.
    EXPECT_EQ(text.find("3000"), std::string::npos) << text;
    EXPECT_EQ(text.find("Buffer Directory"), std::string::npos);

    AppSettings = defaults();
    HighLightList.clear();
    ASSERT_TRUE(LoadIniSettings());
    EXPECT_TRUE(HighLightList.empty());
    // With the key missing, the load falls back to the temp folder and reads no groups.
    EXPECT_EQ(AppSettings.MemorySetting.BufferDirectory, tempFolder_);
}

TEST_F(SettingsTest, AFailedSaveIsLoggedAndReported)
{
    test::RecordingLogReceiver log;
    test::RecordingDebugOutput debug;
    AppSettings = defaults();
    const auto file = folders_.root() / "gone" / "ValkynApp.INI";
    EXPECT_FALSE(SaveIniSettings(file));
    // The log text is a fixed prefix, the path, ": " and the system's error text.
    const std::string expected = "保存配置文件失败：" + file.string() + ": No such file or directory\n";
    EXPECT_EQ(log.texts(), std::vector<std::string>{expected});
    ASSERT_EQ(debug.lines().size(), 1u);
    // The debug output carries the same text, ending in CR LF.
    EXPECT_TRUE(debug.lines()[0].ends_with(expected + "\r\n"));
}

} // namespace
} // namespace valkyn
