/*
 * Exercises IniFile, the settings-file reader and writer. parse and load turn text into sections
 * and keys that are matched without regard to case. setString, setInt, toText and save build that
 * text and write it back out. The tests check that values keep their blanks and bytes through a
 * write and a read, and that texts which would split a line are refused. They check that LF, CR LF
 * and lone CR line ends are all read, and that save replaces the file whole and leaves no
 * temporary file behind, even when it fails. parseProfileInt, trimmedValue and numberedSections
 * get table-driven cases.
 */
#include "settings/ini_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace valkyn {
namespace {

TEST(IniFile, ReadsSectionsAndKeysWithoutRegardToCaseFirstOccurrenceWinning)
{
    // The text starts with the UTF-8 byte order mark and mixes CR LF with LF lines. The repeated
    // [basesetting] adds iWriteTimeout, but its iReadTimeout=900 loses to the 700 read first, as
    // does IREADTIMEOUT=800.
    const auto ini = IniFile::parse("\xEF\xBB\xBF; comment\r\n"
                                    "orphan=ignored\r\n"
                                    "[BaseSetting]\r\n"
                                    "iReadTimeout=700\r\n"
                                    "IREADTIMEOUT=800\r\n"
                                    "  Encode =  UTF8  \r\n"
                                    "no equals sign\r\n"
                                    "\r\n"
                                    "[basesetting]\n"
                                    "iReadTimeout=900\n"
                                    "iWriteTimeout=100\n"
                                    "# another comment\n"
                                    "[MemorySetting]\n"
                                    "Buffer Directory=/tmp/a=b c\n"
                                    "Empty=\n"
                                    "[Personal]\n"
                                    "Font=微软雅黑");
    struct Case {
        const char* section;
        const char* key;
        // std::nullopt means the key must be absent, which differs from the empty string expected
        // for "Empty=".
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"BaseSetting", "iReadTimeout", "700"},
        {"BASESETTING", "ireadtimeout", "700"},
        {"BaseSetting", "Encode", "  UTF8  "},   // the key is trimmed, the value kept as it stands
        {"BaseSetting", "iWriteTimeout", "100"}, // from the repeated section
        {"MemorySetting", "Buffer Directory", "/tmp/a=b c"},
        {"MemorySetting", "Empty", ""},
        {"MemorySetting", "Missing", std::nullopt},
        {"Personal", "Font", "微软雅黑"},
        {"", "orphan", std::nullopt},
        {"NoSuchSection", "Font", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ini.value(c.section, c.key), c.value) << c.section << "/" << c.key;
    // Only three sections, though four headers appear: BaseSetting and basesetting count once, and
    // orphan=ignored, read before any header, makes no section of its own.
    EXPECT_EQ(ini.sections().size(), 3u);
    EXPECT_TRUE(ini.hasSection("memorysetting"));
    EXPECT_EQ(ini.getInt("BaseSetting", "iReadTimeout", 5), 700);
    // getInt falls back to its default both for an empty value and for a missing key, so 5 is
    // returned in both lines.
    EXPECT_EQ(ini.getInt("MemorySetting", "Empty", 5), 5);
    EXPECT_EQ(ini.getInt("MemorySetting", "Missing", 5), 5);
    EXPECT_EQ(ini.getString("MemorySetting", "Missing", "dflt"), "dflt");
}

TEST(IniFile, ValuesAreReadWholeWhateverTheirLength)
{
    // A thousand bytes followed by a multibyte tail, so a cut at any length limit or inside a
    // character would show.
    const std::string longValue = std::string(1000, 'k') + "|末尾";
    const auto ini = IniFile::parse("[HighLight_0]\nKeyWord=" + longValue + "\n");
    EXPECT_EQ(ini.value("HighLight_0", "KeyWord"), longValue);
}

TEST(IniFile, ValuesKeepBlanksAtEitherEndThroughAWriteAndARead)
{
    // Hexadecimal text cut into pieces: a piece may begin or end with the blank between two bytes.
    test::TempDir dir;
    IniFile ini;
    ini.setString("MutiString_0", "DataInfo_0", "0A FF 0");
    ini.setString("MutiString_0", "DataInfo_1", "1 ");
    ini.setString("MutiString_0", "DataInfo_2", " 7E\t");
    ini.setString("MutiString_0", "DataInfo_3", "");
    const auto file = dir / "flow.INI";
    ASSERT_TRUE(ini.save(file));
    const auto back = IniFile::load(file);
    ASSERT_TRUE(back);
    std::string joined;
    for (int i = 0; i < 4; ++i)
        joined += back->getString("MutiString_0", "DataInfo_" + std::to_string(i));
    // The pieces "0A FF 0", "1 ", " 7E\t" and "" join to "0A FF 01  7E\t", so a blank lost at
    // either end of any piece would shift the hex text.
    EXPECT_EQ(joined, "0A FF 01  7E\t");
    // parse alone keeps the blanks around v and drops only the CR LF.
    EXPECT_EQ(IniFile::parse("[S]\r\nk= v \r\n").value("S", "k"), " v ");
}

// A CR ends a line when no LF follows it in the file, and a run of CRs just before an LF is
// dropped. A single CR inside an LF line stays part of the value.
TEST(IniFile, LineEndsAreReadAsTheProfileFunctionsReadThem)
{
    struct Case {
        const char* name;
        std::string text;
        const char* section;
        const char* key;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"CRs before the LF", "[S]\nk=v\r\r\nj=2\n", "S", "k", "v"},
        {"CR LF", "[S]\r\nk=v\r\nj=2\r\n", "S", "j", "2"},
        {"CR line ends: first key", "[S]\rk=v\rj=2\r", "S", "k", "v"},
        {"CR line ends: a later key", "[S]\rk=v\rj=2\r", "S", "j", "2"},
        {"CR line ends: a later section", "[S]\rk=v\r\r[T]\rm=3", "T", "m", "3"},
        {"CR line ends after the last LF", "[S]\nk=v\n[T]\rm=3\r", "T", "m", "3"},
        {"a stray CR inside a line of an LF file stays in its value", "[S]\nk=a\rb\nj=2\n", "S", "k", "a\rb"},
        {"a stray CR does not end the line", "[S]\nk=a\rj=1\nj=2\n", "S", "j", "2"},
        {"blanks of a value stay, the CRs behind them go", "[S]\nk= v \r\r\n", "S", "k", " v "},
        {"a section line with CR LF", "[S] \r\nk=v\r\n", "S", "k", "v"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IniFile::parse(c.text).value(c.section, c.key), c.value) << c.name;
}

TEST(IniFile, TrimmedValuesAndNumberedSections)
{
    const auto ini = IniFile::parse("[S]\na= x y \t\nb=\t \nc=\n"
                                    "[Item_2]\n[item_0]\n[Item_01]\n[Item_x]\n[Item_]\n[Item_-1]\n[Item_7]\n"
                                    "[Item_4294967296]\n[Other_1]\n");
    // trimmedValue strips blanks and tabs at both ends and gives nullopt when nothing is left, so
    // a blank-only value reads like a missing key.
    EXPECT_EQ(ini.trimmedValue("S", "a"), "x y");
    EXPECT_EQ(ini.trimmedValue("S", "b"), std::nullopt);
    EXPECT_EQ(ini.trimmedValue("S", "c"), std::nullopt);
    EXPECT_EQ(ini.trimmedValue("S", "missing"), std::nullopt);
    // Only the prefix, matched in any case, followed by plain decimal digits with no leading zero
    // counts, and the numbers come back sorted: [Item_2], [item_0] and [Item_7] give 0, 2, 7.
    // [Item_01], [Item_x], [Item_], [Item_-1] and [Item_4294967296] are skipped.
    EXPECT_EQ(ini.numberedSections("Item_", 65535), (std::vector<unsigned>{0, 2, 7}));
    // The limit is exclusive: with 7, section 7 drops out.
    EXPECT_EQ(ini.numberedSections("ITEM_", 7), (std::vector<unsigned>{0, 2}));
    EXPECT_EQ(ini.numberedSections("Item_", 0), std::vector<unsigned>{});
}

TEST(IniFile, ProfileIntegers)
{
    // Leading blanks and tabs are skipped, one optional sign is taken, and digits are read up to
    // the first non-digit. No digits gives 0. "4294967295" is 2^32 - 1, which lands in an int as
    // -1, and "\t 9 9" stops at the inner blank.
    const std::pair<const char*, int> cases[] = {
        {"42", 42},         {"  -17", -17},   {"+8", 8},     {"12abc", 12},
        {"abc", 0},         {"", 0},          {"-", 0},      {"2147483647", 2147483647},
        {"4294967295", -1}, {"65606", 65606}, {"\t 9 9", 9}, {"--1", 0},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(parseProfileInt(text), value) << text;
}

TEST(IniFile, WritesInFirstSetOrderAndSpelling)
{
    IniFile ini;
    ini.setString("Global", "bIsChinese", "1");
    ini.setInt("BaseSetting", "iWriteTimeout", 500);
    ini.setString("MemorySetting", "Buffer Directory", "/tmp/x y");
    ini.setString("BASESETTING", "Encode", "GBK");   // joins the existing section
    ini.setInt("basesetting", "IWRITETIMEOUT", 600); // replaces, keeps the first spelling
    // Sections and keys keep the order and spelling of their first set, and later sets in another
    // case join or replace them. A blank line separates sections, and none follows the last.
    EXPECT_EQ(ini.toText(), "[Global]\nbIsChinese=1\n\n"
                            "[BaseSetting]\niWriteTimeout=600\nEncode=GBK\n\n"
                            "[MemorySetting]\nBuffer Directory=/tmp/x y\n");
    // Parsing the output and writing it again yields the same text.
    EXPECT_EQ(IniFile::parse(ini.toText()).toText(), ini.toText());
}

TEST(IniFile, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile)
{
    test::TempDir dir;
    const auto file = dir.writeFile("flow.ini", "[Old]\nkey=old\n");
    IniFile ini;
    ini.setString("PUBLIC", "TaskCount", "2");
    std::string error;
    ASSERT_TRUE(ini.save(file, &error)) << error;
    // The old [Old] section is gone, so save replaces the file instead of merging into it.
    EXPECT_EQ(test::TempDir::readFile(file), "[PUBLIC]\nTaskCount=2\n");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    // Only the target file remains in the folder, so the temporary file used for the write was
    // renamed or removed.
    EXPECT_EQ(entries, 1);
    auto loaded = IniFile::load(file);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->value("public", "taskcount"), "2");
    // A missing file gives an empty optional, not an empty IniFile.
    EXPECT_FALSE(IniFile::load(dir / "missing.ini"));
}

TEST(IniFile, AFailedSaveLeavesTheOldFileAsItWas)
{
    test::TempDir dir;
    const std::string old = "[Old]\nkey=old\n";
    const auto file = dir.writeFile("ValkynApp.INI", old);
    IniFile ini;
    // 64 KiB exceeds the 1024-byte RLIMIT_FSIZE set below, so the write stops part way.
    ini.setString("Big", "value", std::string(64 * 1024, 'v'));

    // The write of the new contents fails part way (file size limit), as on a full disk.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    const bool ok = ini.save(file, &error);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(ok);
    // The error text names the file that could not be written.
    EXPECT_NE(error.find("ValkynApp.INI"), std::string::npos) << error;
    EXPECT_EQ(test::TempDir::readFile(file), old);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1) << "the temporary file was left behind";

    // A missing parent folder also fails and fills error.
    EXPECT_FALSE(ini.save(dir / "no" / "such" / "folder.ini", &error));
    EXPECT_FALSE(error.empty());
}

TEST(IniFile, AnyValueWithoutALineBreakReadsBackIdentically)
{
    // A fixed seed makes any failing round repeatable. Bytes start at 1, so no value holds a zero
    // byte.
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> byte(1, 255), length(0, 40);
    for (int round = 0; round < 2000; ++round) {
        std::string value;
        const int n = length(random);
        for (int i = 0; i < n; ++i) {
            char c = static_cast<char>(byte(random));
            // CR and LF are the only bytes replaced, with a blank or an '=' that the value must
            // keep.
            if (c == '\r' || c == '\n')
                c = (i % 2) ? ' ' : '=';
            value += c;
        }
        if (round % 7 == 0)
            value = " [HighLight_0]\t;#=" + value + " "; // blanks and markers at the ends
        IniFile ini;
        ASSERT_TRUE(ini.setString("MemorySetting", "Buffer Directory", value));
        ASSERT_TRUE(ini.setString("Other", "k", "after"));
        const IniFile back = IniFile::parse(ini.toText());
        ASSERT_EQ(back.value("MemorySetting", "Buffer Directory"), value) << round;
        ASSERT_EQ(back.value("Other", "k"), "after");
        // A value that broke its line or forged a header would show up as a wrong value, a lost
        // "Other" section or a third section.
        ASSERT_EQ(back.sections().size(), 2u);
    }
}

// setString refuses CR or LF anywhere, ']' in a section, and '=' in a key. It also refuses a key
// that starts with a blank or '[' and an empty key. A refusal returns false and leaves the text
// unchanged.
TEST(IniFile, TextsThatWouldSplitTheirLineAreRefused)
{
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"MemorySetting", "Buffer Directory", "a\n[PersonalSetting]\nHighLightCnt=3000"},
        {"MemorySetting", "Buffer Directory", "a\rb"},
        {"MemorySetting", "Buffer Directory", "\n"},
        {"Memory\nSetting", "k", "v"},
        {"Memory]Setting", "k", "v"},
        {"MemorySetting", "k\r", "v"},
        {"MemorySetting", "k=v", "v"},
        {"MemorySetting", " k", "v"},
        {"MemorySetting", "", "v"},
        {"MemorySetting", "[k", "v"},
    };
    for (const auto& c : cases) {
        IniFile ini;
        ini.setString("MemorySetting", "Percentage", "70");
        EXPECT_FALSE(ini.setString(c.section, c.key, c.value)) << c.section << "/" << c.key << "/" << c.value;
        EXPECT_EQ(ini.toText(), "[MemorySetting]\nPercentage=70\n");
    }
}

TEST(IniFile, ManySectionsLoadAndSaveInLinearTime)
{
    // 65536 sections of two keys: a look-up that scans the sections would take minutes here.
    IniFile ini;
    for (int i = 0; i < 65536; ++i) {
        const std::string section = "HighLight_" + std::to_string(i);
        ini.setInt(section, "HighLightColor", i);
        ini.setString(section, "KeyWord", "k");
    }
    const IniFile back = IniFile::parse(ini.toText());
    EXPECT_EQ(back.sections().size(), 65536u);
    // Looked up in lower case among 65536 sections, where a setInt value reads back through
    // getInt.
    EXPECT_EQ(back.getInt("highlight_65535", "highlightcolor"), 65535);
    EXPECT_EQ(back.getInt("HighLight_40000", "HighLightColor"), 40000);
}

TEST(IniFile, SaveRemovesTemporaryFilesOfProcessesThatAreGone)
{
    test::TempDir dir;
    // The child exits at once and is reaped, so its pid names a process that is gone.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string name = "ValkynApp.INI";
    // Temporary files are named "." + file name + ".tmp-" + pid + "-" + counter. Those of the gone
    // pid for this file's name must be removed.
    const auto stale = dir.writeFile("." + name + ".tmp-" + std::to_string(gone) + "-0", "[x]\n");
    const auto stale2 = dir.writeFile("." + name + ".tmp-" + std::to_string(gone) + "-1", "");
    const auto running = dir.writeFile("." + name + ".tmp-1-0", "");                       // init runs: may be saving
    const auto other = dir.writeFile(".other.ini.tmp-" + std::to_string(gone) + "-0", ""); // not ours
    // A pid that is not a number is left in place, as is the file of another name above.
    const auto odd = dir.writeFile("." + name + ".tmp-x-0", "");
    IniFile ini;
    ini.setString("Global", "bIsChinese", "1");
    ASSERT_TRUE(ini.save(dir / name));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_FALSE(std::filesystem::exists(stale2));
    EXPECT_TRUE(std::filesystem::exists(running));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(odd));
    // The clean-up does not stop the save from writing the file.
    EXPECT_EQ(test::TempDir::readFile(dir / name), "[Global]\nbIsChinese=1\n");
}

} // namespace
} // namespace valkyn
