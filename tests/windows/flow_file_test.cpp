// Flow configuration files: the layout of the written keys, round trips of the data pieces, and
// hand-written files read as outside input.
#include "windows/flow/flow_file.h"

#include "engine/text_utils.h"
#include "settings/ini_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <numeric>

namespace valkyn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a ticked entry with serial 0 that owns a new task, fixing the endpoint text and giving
// DataLen the byte count in decimal, e.g. 3 bytes give u"3", which the layout test expects as
// DataLen=3.
TaskEntry entryWith(Bytes data, std::u16string desc = u"t")
{
    auto task = std::make_shared<TaskInfo>();
    task->DataInfo = std::move(data);
    task->DataLen = utf8ToWide(std::to_string(task->DataInfo.size()));
    task->TaskDesc = std::move(desc);
    task->EndpDesc = u"EP: 1 - Bulk - OUT";
    return TaskEntry{0, true, task};
}

// Counts up from 0x20 one byte at a time; the uint8_t value wraps, so 400 bytes run 0x20 to 0xFF
// and then go on from 0x00.
Bytes counting(std::size_t n)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{0x20});
    return b;
}

// Only a final extension of .ini, in any letter case, stops .INI from being added: a.ini.bak still
// gets it, and a folder named dir.ini does not count.
TEST(FlowFile, ExportPathKeepsTheChosenNameAndAddsTheExtensionOnlyWhenMissing)
{
    struct Case {
        const char* chosen;
        const char* written;
    } cases[] = {
        {"/w/flow", "/w/flow.INI"},
        {"/w/Flow.ini", "/w/Flow.ini"},
        {"/w/flow.Ini", "/w/flow.Ini"},
        {"/w/a.ini.bak", "/w/a.ini.bak.INI"},
        {"/w/dir.ini/flow", "/w/dir.ini/flow.INI"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flowFileExportPath(c.chosen).string(), c.written) << c.chosen;
}

// Each byte is written as two hex digits and a blank, and the text is cut into pieces of at most
// 1024 characters, closed by an empty piece; 400 bytes make 1200 characters, so 1024 + 176 and
// then the empty end.
TEST(FlowFile, DataPiecesRoundTripWhereverTheirBoundaryFalls)
{
    struct Case {
        std::size_t bytes;
        std::vector<std::size_t> pieceLengths; // of DataInfo_0, _1, ... including the empty end
    } cases[] = {
        {0, {0}},
        {3, {9, 0}},
        {400, {1024, 176, 0}},
        {700, {1024, 1024, 52, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        IniFile ini;
        writeFlowFile(ini, {entryWith(counting(c.bytes))});
        for (std::size_t p = 0; p < c.pieceLengths.size(); ++p) {
            const auto v = ini.value("MutiString_0", "DataInfo_" + std::to_string(p));
            ASSERT_TRUE(v.has_value()) << p;
            EXPECT_EQ(v->size(), c.pieceLengths[p]) << p;
        }
        // Nothing is written after the empty end piece.
        EXPECT_FALSE(ini.value("MutiString_0", "DataInfo_" + std::to_string(c.pieceLengths.size())));
        // For 700 bytes, piece 2 starts at character 2048 = 3 × 682 + 2, the blank after byte 682,
        // so the file must keep a value's leading blank.
        if (c.bytes == 700) { // 1024 / 3 leaves the piece boundary before a blank
            const auto third = ini.value("MutiString_0", "DataInfo_2");
            ASSERT_TRUE(third && !third->empty());
            EXPECT_EQ(third->front(), ' ');
        }

        // Through the file on disk: the codec keeps a value's blanks.
        test::TempDir dir;
        ASSERT_TRUE(ini.save(dir / "f.INI"));
        const auto loaded = IniFile::load(dir / "f.INI");
        ASSERT_TRUE(loaded);
        // Passing true asks for the log texts in Chinese; the later checks with false get English.
        const FlowFileRead read = readFlowFile(*loaded, true);
        ASSERT_TRUE(read.matched);
        ASSERT_EQ(read.entries.size(), 1u);
        EXPECT_EQ(read.entries[0].task->DataInfo, counting(c.bytes));
        // An empty log means no hex piece was found malformed.
        EXPECT_TRUE(read.log.empty());
    }
}

TEST(FlowFile, WritesEveryFieldInItsOrderAndReadsItBack)
{
    TaskEntry e = entryWith({0x0A, 0xFF, 0x01}, u"写 一");
    e.serial = 7;
    e.ticked = false;
    e.task->EndpIndex = 2;
    e.task->IsErrStop = 1;
    e.task->DelayTime = u"0010";
    e.task->RepeatTime = u"00003";
    IniFile ini;
    writeFlowFile(ini, {e});
    // Hex is written in upper case with a blank after every byte, the empty end piece comes before
    // DataLen, DelayTime and RepeatTime keep their leading zeros as text, and the description is
    // written as UTF-8.
    EXPECT_EQ(ini.toText(), "[PUBLIC]\nMutiStringCnt=1\n\n[MutiString_0]\nSN=7\nEndpIndex=2\nIsChecked=0\n"
                            "IsErrStop=1\nDelayTime=0010\nRepeatTime=00003\nDataInfo_0=0A FF 01 \nDataInfo_1=\n"
                            "DataLen=3\nTaskDesc=写 一\nEndpDesc=EP: 1 - Bulk - OUT\n");
    const FlowFileRead read = readFlowFile(ini, true);
    ASSERT_EQ(read.entries.size(), 1u);
    const TaskEntry& r = read.entries[0];
    EXPECT_EQ(r.serial, 7);
    EXPECT_FALSE(r.ticked);
    EXPECT_EQ(r.task->EndpIndex, 2);
    EXPECT_EQ(r.task->IsErrStop, 1);
    EXPECT_EQ(r.task->DelayTime, u"0010");
    EXPECT_EQ(r.task->RepeatTime, u"00003");
    EXPECT_EQ(r.task->DataLen, u"3");
    EXPECT_EQ(r.task->TaskDesc, u"写 一");
    EXPECT_EQ(r.task->EndpDesc, u"EP: 1 - Bulk - OUT");
    EXPECT_EQ(r.task->DataInfo, (Bytes{0x0A, 0xFF, 0x01}));
}

// A file that is loaded and written again with fewer tasks keeps its extra old sections on disk;
// only the count limits what is read back.
TEST(FlowFile, ThreeTasksOverFiveLeaveTheOldSectionsAndReadBackThree)
{
    test::TempDir dir;
    const auto path = dir / "flow.INI";
    {
        IniFile ini;
        std::vector<TaskEntry> five;
        for (int i = 0; i < 5; ++i)
            five.push_back(entryWith(counting(400 + i), utf8ToWide("old" + std::to_string(i))));
        writeFlowFile(ini, five);
        ASSERT_TRUE(ini.save(path));
    }
    {
        auto ini = IniFile::load(path);
        ASSERT_TRUE(ini);
        writeFlowFile(*ini, {entryWith({1}, u"n0"), entryWith({2}, u"n1"), entryWith({3}, u"n2")});
        ASSERT_TRUE(ini->save(path));
    }
    const auto ini = IniFile::load(path);
    ASSERT_TRUE(ini);
    // Sections 3 and 4 from the five-task write are still in the file, yet the count of 3 keeps
    // them out of the read.
    EXPECT_TRUE(ini->hasSection("MutiString_3"));
    EXPECT_TRUE(ini->hasSection("MutiString_4"));
    const FlowFileRead read = readFlowFile(*ini, true);
    ASSERT_EQ(read.entries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read.entries[i].task->TaskDesc, utf8ToWide("n" + std::to_string(i)));
        // The old piece 1 of a longer task stays behind the new empty end piece and is not read.
        EXPECT_EQ(read.entries[i].task->DataInfo, Bytes{static_cast<std::uint8_t>(i + 1)});
    }
}

TEST(FlowFile, HandWrittenFiles)
{
    // The 1030 sections are more than one import takes, so only the first kMaxFlowFileTasks are
    // kept.
    std::string many = "[PUBLIC]\nMutiStringCnt=1030\n";
    for (int i = 0; i < 1030; ++i)
        many += "[MutiString_" + std::to_string(i) + "]\nTaskDesc=m" + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        std::string text;
        bool matched;
        std::vector<std::u16string> descs; // of the tasks read, in order
        std::vector<std::u16string> log;
    } cases[] = {
        {"no count", "[MutiString_0]\nTaskDesc=a\n", false, {}, {u"流程收发配置文件不匹配"}},
        {"empty count", "[PUBLIC]\nMutiStringCnt=\n", false, {}, {u"流程收发配置文件不匹配"}},
        {"a count of blanks", "[PUBLIC]\nMutiStringCnt=  \t\n[MutiString_0]\n", false, {}, {u"流程收发配置文件不匹配"}},
        {"no PUBLIC section", "", false, {}, {u"流程收发配置文件不匹配"}},
        {"a count beyond the sections imports the sections present",
         "[PUBLIC]\nMutiStringCnt=5000\n[MutiString_0]\nTaskDesc=a\n[MutiString_1]\nTaskDesc=b\n[MutiString_2]\nTaskDesc=c\n",
         true,
         {u"a", u"b", u"c"},
         {u"流程收发配置文件列出 5000 个任务，只找到其中 3 个任务的配置，只导入找到的任务"}},
        {"a missing section in between is left out",
         "[PUBLIC]\nMutiStringCnt=4\n[MutiString_3]\nTaskDesc=d\n[MutiString_0]\nTaskDesc=a\n[MutiString_9]\nTaskDesc=x\n",
         true,
         {u"a", u"d"},
         {u"流程收发配置文件列出 4 个任务，只找到其中 2 个任务的配置，只导入找到的任务"}},
        {"every section present",
         "[PUBLIC]\nMutiStringCnt=2\n[MutiString_0]\n[MutiString_1]\nTaskDesc=b\n",
         true,
         {u"", u"b"},
         {}},
        {"huge count",
         "[PUBLIC]\nMutiStringCnt=4000000000\n",
         true,
         {},
         {u"流程收发配置文件列出 10240 个任务，只找到其中 0 个任务的配置，只导入找到的任务"}},
        {"count in 16 bits",
         "[PUBLIC]\nMutiStringCnt=65538\n[MutiString_0]\n[MutiString_1]\n[MutiString_2]\n",
         true,
         {u"", u""},
         {}},
        {"negative count",
         "[PUBLIC]\nMutiStringCnt=-1\n",
         true,
         {},
         {u"流程收发配置文件列出 65535 个任务，只找到其中 0 个任务的配置，只导入找到的任务"}},
        {"more sections than an import takes",
         many,
         true,
         {},
         {u"流程收发配置文件的任务数 1030 过多，只导入前 1024 个任务"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing, empty or blank count leaves matched false with the mismatch text. A count
        // beyond the sections reads the sections present up to the count, in index order, so
        // MutiString_9 is skipped for a count of 4. The count is kept to 16 bits: 65538 reads as
        // 2, 4000000000 as 10240 and -1 as 65535.
        const FlowFileRead read = readFlowFile(IniFile::parse(c.text), true);
        EXPECT_EQ(read.matched, c.matched);
        EXPECT_EQ(read.log, c.log);
        // The 1030-section file is checked by size and last entry only, not against a list of
        // descriptions.
        if (c.text == many) {
            ASSERT_EQ(read.entries.size(), static_cast<std::size_t>(kMaxFlowFileTasks));
            EXPECT_EQ(read.entries.back().task->TaskDesc, u"m1023");
            continue;
        }
        std::vector<std::u16string> descs;
        for (const TaskEntry& e : read.entries)
            descs.push_back(e.task->TaskDesc);
        EXPECT_EQ(descs, c.descs);
    }
    // With false the same mismatch and shortfall cases give their English texts.
    EXPECT_EQ(readFlowFile(IniFile(), false).log,
              std::vector<std::u16string>{u"Mismatch of process sending and receiving profiles"});
    EXPECT_EQ(readFlowFile(IniFile::parse("[PUBLIC]\nMutiStringCnt=5000\n[MutiString_1]\n"), false).log,
              std::vector<std::u16string>{
                  u"The flow configuration file names 5000 tasks but holds only 1 of them: only those are imported"});

    // A section without keys gives a task with the defaults and no data.
    const TaskInfo defaults;
    // The keyless section still counts as a task: its fields keep TaskInfo's defaults, and a
    // missing IsChecked leaves it unticked.
    const FlowFileRead two =
        readFlowFile(IniFile::parse("[PUBLIC]\nMutiStringCnt=2\n[MutiString_0]\nTaskDesc=a\n[MutiString_1]\n"), true);
    const TaskInfo& second = *two.entries.at(1).task;
    EXPECT_EQ(second.RepeatTime, defaults.RepeatTime);
    EXPECT_EQ(second.DataLen, defaults.DataLen);
    EXPECT_EQ(second.DelayTime, defaults.DelayTime);
    EXPECT_EQ(second.TaskDesc, u"");
    EXPECT_EQ(second.EndpIndex, 0);
    EXPECT_TRUE(second.DataInfo.empty());
    EXPECT_FALSE(two.entries[1].ticked);
}

// Each case reads one field from a one-section file with CR LF line ends.
TEST(FlowFile, FilesWrittenByWindowsProfileFunctionsReadAsWindowsReadsThem)
{
    const TaskInfo defaults;
    struct Case {
        const char* name;
        std::string section; // the body of [MutiString_0]
        std::u16string TaskInfo::*field;
        std::u16string value;
    } cases[] = {
        {"GBK text", "TaskDesc=\xD0\xB4\xCA\xFD\xBE\xDD\r\n", &TaskInfo::TaskDesc, u"写数据"},
        {"GBK endpoint text", "EndpDesc=\xB6\xCB\xB5\xE3 1\r\n", &TaskInfo::EndpDesc, u"端点 1"},
        {"UTF-8 text", "TaskDesc=写数据\r\n", &TaskInfo::TaskDesc, u"写数据"},
        {"blanks around key and value", "  TaskDesc =  写 数据 \t\r\n", &TaskInfo::TaskDesc, u"写 数据"},
        {"blanks around a number kept as text", "DelayTime = 10 \r\n", &TaskInfo::DelayTime, u"10"},
        {"a value of blanks alone is empty", "DataLen=   \r\n", &TaskInfo::DataLen, defaults.DataLen},
        {"CRs before the line end", "RepeatTime=3\r\r\n", &TaskInfo::RepeatTime, u"3"},
    };
    // GBK and UTF-8 bytes give the same text. Blanks around a key or value are trimmed, while the
    // blanks inside are kept. A value of blanks alone counts as empty, so DataLen keeps its
    // default. Extra CRs before the line end are dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FlowFileRead read =
            readFlowFile(IniFile::parse("[PUBLIC]\r\nMutiStringCnt = 1 \r\n[MutiString_0]\r\n" + c.section), true);
        ASSERT_EQ(read.entries.size(), 1u);
        EXPECT_EQ((*read.entries[0].task).*c.field, c.value);
    }

    // Numbers with blanks, data pieces with CR LF ends, and the export of what was read: UTF-8.
    const FlowFileRead read = readFlowFile(
        IniFile::parse("[PUBLIC]\rMutiStringCnt=1\r[MutiString_0]\rEndpIndex = 2 \rIsChecked = 1\r"
                       "TaskDesc=\xD0\xB4\xCA\xFD\xBE\xDD\rDataInfo_0=0A FF 0\rDataInfo_1=1 \rDataInfo_2=\r"),
        true);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].task->EndpIndex, 2);
    EXPECT_TRUE(read.entries[0].ticked);
    // The digits of one byte may be split across pieces: "0A FF 0" followed by "1 " join into 0A
    // FF 01.
    EXPECT_EQ(read.entries[0].task->DataInfo, (Bytes{0x0A, 0xFF, 0x01}));
    EXPECT_TRUE(read.log.empty());
    IniFile written;
    writeFlowFile(written, read.entries);
    // What was read from GBK is written back as UTF-8.
    EXPECT_EQ(written.value("MutiString_0", "TaskDesc"), "写数据");
}

TEST(FlowFile, MalformedHexPiecesAreWarnedOfAndReadAsFarAsTheirDigitsGo)
{
    struct Case {
        const char* text;
        Bytes bytes;
        int bad;
    } cases[] = {
        {"0A FF 01 ", {0x0A, 0xFF, 0x01}, 0}, {"1G2", {0x01}, 1}, {"zz 7", {0x00, 0x07}, 2},
        {"  ab\tCD\r\n", {0xAB, 0xCD}, 0},    {"123", {0x23}, 1}, {"", {}, 0},
    };
    // Each case gives the bytes recovered and the number of bad places counted; a clean string
    // such as "  ab\tCD\r\n" counts none despite its tabs and line end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int bad = 0;
        EXPECT_EQ(parseFlowDataHex(c.text, bad), c.bytes);
        EXPECT_EQ(bad, c.bad);
    }
    const FlowFileRead read = readFlowFile(
        IniFile::parse("[PUBLIC]\nMutiStringCnt=3\n[MutiString_0]\nDataInfo_0=1G2 x\n[MutiString_1]\nDataInfo_0=01 \n"
                       "[MutiString_2]\nDataInfo_0=123\n"),
        true);
    // Only tasks with bad places get a line, each naming its section and count; MutiString_1 with
    // "01 " gets none.
    EXPECT_EQ(read.log, (std::vector<std::u16string>{
                            u"INI 文件中的 HEX 数据格式错误（MutiString_0 中 2 处），导入数据可能与原始数据不同！",
                            u"INI 文件中的 HEX 数据格式错误（MutiString_2 中 1 处），导入数据可能与原始数据不同！"}));
    // "1G2 x" gives two bad places and the bytes 01 then 00.
    EXPECT_EQ(read.entries.at(0).task->DataInfo, (Bytes{0x01, 0x00}));

    // A flood of bad pieces in one task gives one text with their count.
    std::string flood = "[PUBLIC]\nMutiStringCnt=1\n[MutiString_0]\n";
    std::string pieces;
    // 524288 bad "x " pairs are cut into pieces of kFlowDataPieceLength characters, so the bad
    // places fall across many pieces of one task.
    for (int i = 0; i < 524288; ++i)
        pieces += "x ";
    for (std::size_t at = 0, piece = 0; at < pieces.size(); at += kFlowDataPieceLength, ++piece)
        flood += "DataInfo_" + std::to_string(piece) + "=" + pieces.substr(at, kFlowDataPieceLength) + "\n";
    const FlowFileRead flooded = readFlowFile(IniFile::parse(flood), true);
    // The bad places of all pieces add up into one log line for the task, not one line per piece.
    EXPECT_EQ(flooded.log,
              std::vector<std::u16string>{
                  u"INI 文件中的 HEX 数据格式错误（MutiString_0 中 524288 处），导入数据可能与原始数据不同！"});
    // Each bad "x" still yields one byte, so the data length equals the count of bad places.
    EXPECT_EQ(flooded.entries.at(0).task->DataInfo.size(), 524288u);
}

} // namespace
} // namespace valkyn
