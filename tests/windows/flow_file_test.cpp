// Flow configuration files: the layout of the written keys, round trips of the data pieces, and
// hand-written files read as outside input.
#include "windows/flow_file.h"

#include "engine/text_utils.h"
#include "settings/ini_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <numeric>

namespace valkyn {
namespace {

using Bytes = std::vector<std::uint8_t>;

TaskEntry entryWith(Bytes data, std::u16string desc = u"t")
{
    auto task = std::make_shared<TaskInfo>();
    task->DataInfo = std::move(data);
    task->DataLen = utf8ToWide(std::to_string(task->DataInfo.size()));
    task->TaskDesc = std::move(desc);
    task->EndpDesc = u"EP: 1 - Bulk - OUT";
    return TaskEntry{0, true, task};
}

Bytes counting(std::size_t n)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{0x20});
    return b;
}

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
        EXPECT_FALSE(ini.value("MutiString_0", "DataInfo_" + std::to_string(c.pieceLengths.size())));
        if (c.bytes == 700) // 1024 / 3 leaves the piece boundary before a blank
            EXPECT_EQ(ini.value("MutiString_0", "DataInfo_2")->front(), ' ');

        // Through the file on disk: the codec keeps a value's blanks.
        test::TempDir dir;
        ASSERT_TRUE(ini.save(dir / "f.INI"));
        const auto loaded = IniFile::load(dir / "f.INI");
        ASSERT_TRUE(loaded);
        const FlowFileRead read = readFlowFile(*loaded, true);
        ASSERT_TRUE(read.matched);
        ASSERT_EQ(read.entries.size(), 1u);
        EXPECT_EQ(read.entries[0].task->DataInfo, counting(c.bytes));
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
    const TaskInfo defaults;
    struct Case {
        const char* name;
        const char* text;
        bool matched;
        std::size_t tasks;
        std::size_t logs;
    } cases[] = {
        {"no count", "[MutiString_0]\nTaskDesc=a\n", false, 0, 1},
        {"empty count", "[PUBLIC]\nMutiStringCnt=\n", false, 0, 1},
        {"no PUBLIC section", "", false, 0, 1},
        {"count beyond the sections", "[PUBLIC]\nMutiStringCnt=2\n[MutiString_0]\nTaskDesc=a\nDataInfo_0=01 \n", true, 2, 0},
        {"huge count", "[PUBLIC]\nMutiStringCnt=4000000000\n", true, static_cast<std::size_t>(kMaxFlowFileTasks), 1},
        {"count in 16 bits", "[PUBLIC]\nMutiStringCnt=65538\n", true, 2, 0},
        {"negative count", "[PUBLIC]\nMutiStringCnt=-1\n", true, static_cast<std::size_t>(kMaxFlowFileTasks), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FlowFileRead read = readFlowFile(IniFile::parse(c.text), true);
        EXPECT_EQ(read.matched, c.matched);
        EXPECT_EQ(read.entries.size(), c.tasks);
        EXPECT_EQ(read.log.size(), c.logs);
        if (!c.matched)
            EXPECT_EQ(read.log.at(0), u"流程收发配置文件不匹配");
    }
    EXPECT_EQ(readFlowFile(IniFile(), false).log.at(0), u"Mismatch of process sending and receiving profiles");

    // A missing section gives the defaults, but no data.
    const FlowFileRead two = readFlowFile(IniFile::parse("[PUBLIC]\nMutiStringCnt=2\n[MutiString_0]\nTaskDesc=a\n"), true);
    const TaskInfo& second = *two.entries.at(1).task;
    EXPECT_EQ(second.RepeatTime, defaults.RepeatTime);
    EXPECT_EQ(second.DataLen, defaults.DataLen);
    EXPECT_EQ(second.DelayTime, defaults.DelayTime);
    EXPECT_EQ(second.TaskDesc, u"");
    EXPECT_EQ(second.EndpIndex, 0);
    EXPECT_TRUE(second.DataInfo.empty());
    EXPECT_FALSE(two.entries[1].ticked);
}

TEST(FlowFile, MalformedHexPiecesAreWarnedOfAndReadAsFarAsTheirDigitsGo)
{
    struct Case {
        const char* text;
        Bytes bytes;
        int bad;
    } cases[] = {
        {"0A FF 01 ", {0x0A, 0xFF, 0x01}, 0},
        {"1G2", {0x01}, 1},
        {"zz 7", {0x00, 0x07}, 2},
        {"  ab\tCD\r\n", {0xAB, 0xCD}, 0},
        {"123", {0x23}, 1},
        {"", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int bad = 0;
        EXPECT_EQ(parseFlowDataHex(c.text, bad), c.bytes);
        EXPECT_EQ(bad, c.bad);
    }
    const FlowFileRead read =
        readFlowFile(IniFile::parse("[PUBLIC]\nMutiStringCnt=1\n[MutiString_0]\nDataInfo_0=1G2 x\n"), true);
    ASSERT_EQ(read.log.size(), 2u);
    EXPECT_EQ(read.log[0], u"INI 文件中的 HEX 数据格式错误，导入数据可能与原始数据不同！");
    EXPECT_EQ(read.entries.at(0).task->DataInfo, (Bytes{0x01, 0x00}));
}

} // namespace
} // namespace valkyn
