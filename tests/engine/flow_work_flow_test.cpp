// The flow runner on the emulated bus.
#include "engine/work_flow.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "tests/engine/engine_test_fixture.h"

namespace valkyn {
namespace {

using namespace enginetest;

std::shared_ptr<TaskInfo> task(std::u16string endpoint, std::u16string length, std::u16string repeat,
                               std::u16string delay, std::vector<std::uint8_t> data = {}, std::u16string desc = u"T",
                               int errStop = 0)
{
    auto t = std::make_shared<TaskInfo>();
    t->EndpDesc = std::move(endpoint);
    t->DataLen = std::move(length);
    t->RepeatTime = std::move(repeat);
    t->DelayTime = std::move(delay);
    if (!data.empty())
        t->DataInfo = std::move(data);
    t->TaskDesc = std::move(desc);
    t->IsErrStop = errStop;
    return t;
}

class FlowTest : public ::testing::Test {
protected:
    bool runReported(int times = 1) { return owner.waitForReport(WM_FLOW_STATE, 0, 0, times); }
    // After an unplug: the device comes back and is opened anew, as the device model does on arrival.
    void replugAndReopen()
    {
        usb.bus->replug(usb.device);
        usb::UsbStack::instance().close(usb.handle);
        usb.handle = usb.open();
    }

    EmulatedUsb usb{300};
    RecordingOwner owner;
    TempDir dir;
    FakeReceivePanel panel;
};

TEST_F(FlowTest, RunsTheTasksOnceInOrder)
{
    const auto file = dir / "flow.bin";
    panel.path = wide(file);
    panel.save = true; // opened when the runner is made
    {
        WorkFlow flow(owner.owner(usb.handle), &panel);
        flow.addTask(task(u"EP: 1 Bulk OUT", u"8", u"1", u"0", pattern(8), u"回环"));
        flow.addTask(task(u"EP: 2 Bulk OUT", u"4", u"3", u"10", pattern(4, 7), u"写"));
        flow.addTask(task(u"EP: 1 Bulk IN", u"8", u"1", u"0", {}, u"读"));
        ASSERT_TRUE(flow.execute());
        EXPECT_FALSE(flow.execute()); // a second execute at once starts nothing
        ASSERT_TRUE(runReported()) << owner.allLogs();
        EXPECT_EQ(owner.count(WM_FLOW_STATE, 0, 1), 1);
        EXPECT_EQ(owner.logCount("回环，写入任务，第 1 次执行结束"), 1);
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(owner.logCount("写，写入任务，第 " + std::to_string(i) + " 次执行结束"), 1);
        EXPECT_EQ(owner.logCount("读 读取任务，第 1 次执行结束"), 1);
        EXPECT_EQ(usb.device->sunkTotal(0x02), 12u);
        ASSERT_TRUE(owner.waitFor([&] { return panel.sink.total() == 8 + 12 + 8; }));
        const auto blocks = panel.sink.blocks();
        ASSERT_EQ(blocks.size(), 5u);
        EXPECT_FALSE(blocks[0].received);
        EXPECT_TRUE(blocks[4].received);
        EXPECT_EQ(blocks[4].bytes, pattern(8));
        // The run's end writes out what the save batch kept back, with the runner still there.
        EXPECT_TRUE(owner.waitFor([&] { return readFile(file) == pattern(8); }));
        // A second run appends to the same file.
        flow.clearTasks();
        flow.addTask(task(u"EP: 1 Bulk OUT", u"5", u"1", u"0", pattern(5, 3), u"回环"));
        flow.addTask(task(u"EP: 1 Bulk IN", u"5", u"1", u"0", {}, u"读"));
        ASSERT_TRUE(flow.execute());
        ASSERT_TRUE(runReported(2)) << owner.allLogs();
        auto both = pattern(8);
        const auto second = pattern(5, 3);
        both.insert(both.end(), second.begin(), second.end());
        EXPECT_TRUE(owner.waitFor([&] { return readFile(file) == both; }));
    }
}

// A save file that the disk cannot take: the loss is told by the run's end, with the runner still
// there, and once there is room the next run's bytes follow right behind the hole.
TEST_F(FlowTest, SaveLossIsToldByTheRunsEnd)
{
    const auto file = dir / "flow.bin";
    panel.path = wide(file);
    panel.save = true;
    FillingDisk disk;
    WorkFlow flow(owner.owner(usb.handle), &panel);
    disk.fullAt(1000);
    flow.addTask(task(u"EP: 1 Bulk OUT", u"4096", u"1", u"0", pattern(4096), u"回环"));
    flow.addTask(task(u"EP: 1 Bulk IN", u"4096", u"1", u"0", {}, u"读"));
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(runReported()) << owner.allLogs();
    EXPECT_TRUE(owner.waitForLog("保存文件写入失败，3096 字节未能保存，缺失于文件偏移 0x3e8 处")) << owner.allLogs();
    EXPECT_GE(owner.logCount("保存文件出错,请重新打开保存文件"), 1);
    EXPECT_EQ(readFile(file), slice(pattern(4096), 0, 1000));

    disk.room();
    flow.clearTasks();
    flow.addTask(task(u"EP: 1 Bulk OUT", u"512", u"1", u"0", pattern(512, 5), u"回环"));
    flow.addTask(task(u"EP: 1 Bulk IN", u"512", u"1", u"0", {}, u"读"));
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(runReported(2)) << owner.allLogs();
    auto expected = slice(pattern(4096), 0, 1000);
    const auto second = pattern(512, 5);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(owner.waitFor([&] { return readFile(file) == expected; }));
    EXPECT_EQ(owner.logCount("保存文件写入失败"), 1) << owner.allLogs();
}

TEST_F(FlowTest, SaveFileThatCannotBeOpenedLeavesTheDisplayRunning)
{
    panel.path = wide(dir / "no-folder" / "x.bin");
    panel.save = true;
    const auto file = dir / "later.bin";
    {
        WorkFlow flow(owner.owner(usb.handle), &panel);
        ASSERT_TRUE(owner.waitForLog("保存文件出错,请重新打开保存文件"));
        EXPECT_NE(owner.allLogs().find("Error "), std::string::npos);
        panel.setPath(flow.dataMutex(), file);
        flow.addTask(task(u"EP: 1 Bulk OUT", u"8", u"1", u"0", pattern(8), u"回环"));
        flow.addTask(task(u"EP: 1 Bulk IN", u"8", u"1", u"0", {}, u"读"));
        ASSERT_TRUE(flow.execute());
        ASSERT_TRUE(runReported());
        ASSERT_TRUE(owner.waitFor([&] { return panel.sink.total() == 16; }));
    }
    // The received block that opened the file is in it.
    EXPECT_EQ(readFile(file), pattern(8));
}

TEST_F(FlowTest, ReadArrivingInPartsGivesOneBlockPerPart)
{
    usb.device->queueIn(0x82, {{1, 2, 3}, {4, 5, 6}, {7, 8}});
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.addTask(task(u"EP: 2 Bulk IN", u"8", u"1", u"0"));
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(runReported());
    ASSERT_TRUE(owner.waitFor([&] { return panel.sink.total() == 8; }));
    const auto blocks = panel.sink.blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(blocks[2].bytes, (std::vector<std::uint8_t>{7, 8}));
}

TEST_F(FlowTest, LoopModeCountsPassesUntilStopped)
{
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.setLoopMode(true);
    flow.addTask(task(u"EP: 2 Bulk OUT", u"16", u"1", u"0"));
    flow.addTask(task(u"something else", u"16", u"1", u"0")); // neither direction: skipped silently
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(owner.waitForLog("流程收发：循环模式，第 3 次执行开始"));
    flow.stop();
    ASSERT_TRUE(runReported());
    EXPECT_EQ(owner.logCount("流程收发：循环模式，第 1 次执行开始"), 1);
    EXPECT_EQ(owner.logCount("流程收发：循环模式，第 2 次执行开始"), 1);
    EXPECT_GE(owner.logCount("流程收发：所有任务执行完成，即将进入下一次循环"), 2);
    EXPECT_EQ(owner.logCount("something"), 0);
    EXPECT_FALSE(flow.isRunning());
}

TEST_F(FlowTest, LoopPassThatExecutesNothingEndsTheRun)
{
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.setLoopMode(true);
    flow.addTask(task(u"no endpoint", u"16", u"1", u"0"));
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(runReported());
    EXPECT_EQ(owner.logCount("流程收发：本次循环未执行任何任务，流程结束"), 1);
}

TEST_F(FlowTest, ValuesThatCannotBeHonouredEndTheTaskWithAText)
{
    const std::u16string bad[][3] = {
        {u"abc", u"1", u"0"}, {u"0", u"1", u"0"}, {u"99999999999", u"1", u"0"},
        {u"8", u"-1", u"0"},  {u"8", u"1", u"x"}, {u"8", u"1", u"99999999999"},
    };
    WorkFlow flow(owner.owner(usb.handle), &panel);
    for (const auto& v : bad)
        flow.addTask(task(u"EP: 2 Bulk OUT", v[0], v[1], v[2]));
    flow.addTask(task(u"EP: 999 Bulk OUT", u"8", u"1", u"0"));                  // no 8-bit endpoint number
    flow.addTask(task(u"EP: 2 Bulk OUT", u"8", u"1", u"0", pattern(3), u"短")); // fewer bytes than DataLen
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(runReported());
    EXPECT_EQ(owner.logCount("任务参数无效"), 7) << owner.allLogs();
    EXPECT_EQ(owner.logCount("短，写入任务，第 1 次执行结束"), 1);
    EXPECT_EQ(usb.device->sunk(0x02), pattern(3));
}

TEST_F(FlowTest, FailedWriteWithStopOnErrorEndsTheRun)
{
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.addTask(task(u"EP: 9 Bulk OUT", u"8", u"2", u"0", {}, u"坏", 1));
    flow.addTask(task(u"EP: 2 Bulk OUT", u"8", u"1", u"0", {}, u"后"));
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(runReported());
    EXPECT_EQ(owner.logCount("EP:9 OUT端点发送失败"), 1);
    EXPECT_EQ(owner.logCount("坏，写入任务，第 1 次执行失败"), 1);
    EXPECT_EQ(owner.logCount("第 2 次"), 0);
    EXPECT_EQ(owner.logCount("后，"), 0);
}

// A stop while a read or a write waits aborts it; a call that the stop ended is no failure: the
// execution is told as stopped, and the run ends.
TEST_F(FlowTest, StopDuringABlockedCallAbortsItAndTellsTheExecutionStopped)
{
    struct Case {
        std::u16string endpoint;
        std::uint8_t address;
        std::string stopped;
    };
    const Case cases[] = {
        {u"EP: 2 Bulk IN", 0x82, "等，读取任务，第 1 次执行已停止"}, // nothing queued: the read waits
        {u"EP: 2 Bulk OUT", 0x02, "等，写入任务，第 1 次执行已停止"}, // the endpoint takes nothing
    };
    EmulatedUsb::setTimeouts(usb.handle, 60000); // only the abort can end these calls in time
    usb.device->blockOut(0x02);
    for (const Case& c : cases) {
        SCOPED_TRACE(wideToUtf8(c.endpoint));
        owner.clear();
        WorkFlow flow(owner.owner(usb.handle), &panel);
        flow.addTask(task(c.endpoint, u"8", u"3", u"0", pattern(8), u"等"));
        ASSERT_TRUE(flow.execute());
        ASSERT_TRUE(owner.waitForReport(WM_FLOW_STATE, 0, 1));
        // The call has begun (a stop before it would end the run before any call).
        const auto device = usb::UsbStack::instance().find(usb.handle);
        ASSERT_TRUE(owner.waitFor([&] { return device->callsInProgress(c.address) == 1; }));
        flow.stop();
        ASSERT_TRUE(runReported());
        EXPECT_EQ(owner.logCount("失败"), 0) << owner.allLogs();
        EXPECT_EQ(owner.logCount(c.stopped), 1) << owner.allLogs();
        EXPECT_EQ(owner.logCount("第 2 次"), 0) << owner.allLogs();
    }
}

// A reset of the device while a read waits ends the call, but it is no failure of the run: the
// read is made again and takes what comes after the reset.
TEST_F(FlowTest, AResetDuringACallIsNoFailure)
{
    EmulatedUsb::setTimeouts(usb.handle, 60000);
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.addTask(task(u"EP: 1 Bulk IN", u"8", u"1", u"0", {}, u"读"));
    ASSERT_TRUE(flow.execute());
    const auto device = usb::UsbStack::instance().find(usb.handle);
    ASSERT_TRUE(owner.waitFor([&] { return device->callsInProgress(0x81) == 1; }));
    ASSERT_EQ(KX790ResetDevice(usb.handle), 1);
    ASSERT_TRUE(owner.waitFor([&] { return device->callsInProgress(0x81) == 1; }));
    usb.device->queueIn(0x81, {pattern(8)});
    ASSERT_TRUE(runReported()) << owner.allLogs();
    EXPECT_EQ(owner.logCount("失败"), 0) << owner.allLogs();
    EXPECT_EQ(owner.logCount("读 读取任务，第 1 次执行结束"), 1) << owner.allLogs();
    ASSERT_TRUE(owner.waitFor([&] { return panel.sink.total() == 8; }));
    EXPECT_EQ(panel.sink.bytes(), pattern(8));
}

TEST_F(FlowTest, OneStopEndsTheRunWhereverItLands)
{
    // Reads that only a stop can end in time; the stop lands anywhere from before the first call
    // to a read that waits, and one abort must end it.
    EmulatedUsb::setTimeouts(usb.handle, 60000);
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.addTask(task(u"EP: 2 Bulk OUT", u"8", u"1", u"0", pattern(8), u"写"));
    flow.addTask(task(u"EP: 2 Bulk IN", u"8", u"1000", u"0", {}, u"读"));
    for (int i = 1; i <= 200; ++i) {
        ASSERT_TRUE(flow.execute());
        for (int k = 0; k < i % 13; ++k)
            std::this_thread::yield();
        flow.stop();
        ASSERT_TRUE(runReported(i)) << "stop " << i;
    }
}

TEST_F(FlowTest, DelayEndsAtOnceOnAStopAndOnDestruction)
{
    {
        WorkFlow flow(owner.owner(usb.handle), &panel);
        flow.addTask(task(u"EP: 2 Bulk OUT", u"8", u"5", u"3600000", {}, u"慢"));
        ASSERT_TRUE(flow.execute());
        ASSERT_TRUE(owner.waitForLog("慢，写入任务，第 1 次执行结束"));
        flow.stop();
        ASSERT_TRUE(runReported());
        ASSERT_TRUE(flow.execute());
        ASSERT_TRUE(owner.waitForReport(WM_FLOW_STATE, 0, 1, 2));
    } // destroyed during the pause
    EXPECT_EQ(owner.logCount("第 2 次"), 0);
}

TEST_F(FlowTest, TakesTheDeviceHandleAtEveryExecute)
{
    std::atomic<KX790_HANDLE> handle{usb.handle};
    EngineOwner o = owner.owner(usb.handle);
    o.deviceHandle = [&] { return handle.load(); };
    WorkFlow flow(o, &panel);
    flow.addTask(task(u"EP: 2 Bulk OUT", u"8", u"1", u"0", {}, u"写"));
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(runReported());

    usb.bus->unplug("1-1");
    usb.bus->replug(usb.device);
    ASSERT_TRUE(flow.execute()); // the old handle is stale now
    ASSERT_TRUE(runReported(2));
    EXPECT_EQ(owner.logCount("写，写入任务，第 1 次执行失败"), 1);

    // As on arrival: the device model closes the old handle and opens the device anew.
    usb::UsbStack::instance().close(usb.handle);
    usb.handle = usb.open();
    handle = usb.handle;
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(runReported(3));
    EXPECT_EQ(owner.logCount("写，写入任务，第 1 次执行结束"), 2) << owner.allLogs();
}

TEST_F(FlowTest, DeviceUnpluggedMidRunEndsTheRun)
{
    auto endless = task(u"EP: 1 Bulk OUT", u"512", u"4000000000", u"0", pattern(512), u"写");
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.setLoopMode(true);
    flow.addTask(endless);
    flow.addTask(task(u"EP: 1 Bulk IN", u"512", u"1", u"0", {}, u"读", 1));
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(owner.waitFor([&] { return usb.device->pendingIn(0x81) > 0 || panel.sink.total() > 4096; }));
    usb.bus->unplug("1-1");
    // The first write that fails for want of the device ends the run, without a stop.
    ASSERT_TRUE(runReported()) << owner.allLogs();
    EXPECT_EQ(owner.logCount("执行失败"), 1);
    EXPECT_EQ(owner.logCount("写，设备或端点不存在，流程结束"), 1);
    EXPECT_EQ(owner.logCount("读"), 0);
}

TEST_F(FlowTest, FailuresThatCannotBeMendedEndTheRunWhateverIsErrStopSays)
{
    struct Case {
        std::u16string endpoint;
        bool unplugged;
        std::string failText;
    };
    const Case cases[] = {
        {u"EP: 7 Bulk OUT", false, "EP:7 OUT端点发送失败"}, // no such endpoint
        {u"EP: 7 Bulk IN", false, "EP 7, IN 端点读取失败，"},
        {u"EP: 1 Bulk OUT", true, "EP:1 OUT端点发送失败"}, // the device is gone
        {u"EP: 1 Bulk IN", true, "EP 1, IN 端点读取失败，"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wideToUtf8(c.endpoint) + (c.unplugged ? " unplugged" : ""));
        owner.clear();
        if (c.unplugged)
            usb.bus->unplug("1-1");
        {
            WorkFlow flow(owner.owner(usb.handle), &panel);
            flow.setLoopMode(true);
            flow.addTask(task(c.endpoint, u"8", u"4294967295", u"0", pattern(8), u"导入"));
            ASSERT_TRUE(flow.execute());
            ASSERT_TRUE(runReported()) << owner.allLogs();
        }
        owner.pump();
        EXPECT_EQ(owner.logCount(c.failText), 1);
        EXPECT_EQ(owner.logCount("第 1 次执行失败"), 1);
        EXPECT_EQ(owner.logCount("第 2 次"), 0);
        EXPECT_EQ(owner.logCount("导入，设备或端点不存在，流程结束"), 1);
        if (c.unplugged)
            replugAndReopen();
    }
}

TEST_F(FlowTest, FailureWithStopOnErrorStillPausesBeforeTheRunEnds)
{
    // A read that times out (nothing was written to loop back) could succeed another time: with
    // IsErrStop set it ends the run after its pause.
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.addTask(task(u"EP: 2 Bulk IN", u"8", u"5", u"1500", {}, u"坏", 1));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(owner.waitForLog("坏，读取任务，第 1 次执行失败"));
    ASSERT_TRUE(runReported());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(owner.logCount("第 2 次"), 0);
    EXPECT_EQ(owner.logCount("设备或端点不存在"), 0); // IsErrStop ended it: no further text
}

// A failure that no retry can mend (no such endpoint, no device) ends the run at once: no pause
// follows it, whatever IsErrStop says and however long the task's delay.
TEST_F(FlowTest, FailuresThatCannotBeMendedEndTheRunWithoutAPause)
{
    struct Case {
        std::u16string endpoint;
        bool unplugged;
        int errStop;
    };
    const Case cases[] = {
        {u"EP: 7 Bulk OUT", false, 0},
        {u"EP: 7 Bulk IN", false, 1},
        {u"EP: 1 Bulk OUT", true, 1},
        {u"EP: 1 Bulk IN", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wideToUtf8(c.endpoint) + (c.unplugged ? " unplugged" : "") + " IsErrStop " +
                     std::to_string(c.errStop));
        owner.clear();
        if (c.unplugged)
            usb.bus->unplug("1-1");
        {
            WorkFlow flow(owner.owner(usb.handle), &panel);
            flow.addTask(task(c.endpoint, u"8", u"3", u"5000", pattern(8), u"断", c.errStop));
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(flow.execute());
            ASSERT_TRUE(runReported()) << owner.allLogs();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        }
        owner.pump();
        EXPECT_EQ(owner.logCount("第 1 次执行失败"), 1);
        EXPECT_EQ(owner.logCount("第 2 次"), 0);
        if (c.unplugged)
            replugAndReopen();
    }
}

// An unplug during a task's pause cuts the pause short: the next execution fails for want of the
// device and ends the run, so the end report comes at once, not after the pause and another.
TEST_F(FlowTest, UnplugDuringAPauseEndsTheRunAtOnce)
{
    struct Case {
        std::u16string endpoint;
        std::string firstDone, secondFailed;
    };
    const Case cases[] = {
        {u"EP: 1 Bulk OUT", "慢，写入任务，第 1 次执行结束", "慢，写入任务，第 2 次执行失败"},
        {u"EP: 1 Bulk IN", "慢 读取任务，第 1 次执行结束", "慢，读取任务，第 2 次执行失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wideToUtf8(c.endpoint));
        owner.clear();
        if (c.endpoint.find(u"IN") != std::u16string::npos)
            usb.device->queueIn(0x81, {pattern(8)}); // the first read gets its bytes
        {
            WorkFlow flow(owner.owner(usb.handle), &panel);
            flow.addTask(task(c.endpoint, u"8", u"3", u"5000", pattern(8), u"慢"));
            ASSERT_TRUE(flow.execute());
            ASSERT_TRUE(owner.waitForLog(c.firstDone)) << owner.allLogs();
            const auto unplugged = std::chrono::steady_clock::now();
            usb.bus->unplug("1-1");
            ASSERT_TRUE(runReported()) << owner.allLogs();
            EXPECT_LT(std::chrono::steady_clock::now() - unplugged, std::chrono::milliseconds(1500));
        }
        owner.pump();
        EXPECT_EQ(owner.logCount(c.secondFailed), 1) << owner.allLogs();
        EXPECT_EQ(owner.logCount("慢，设备或端点不存在，流程结束"), 1);
        EXPECT_EQ(owner.logCount("第 3 次"), 0);
        replugAndReopen();
    }
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

// The window switches loop mode while a pass runs: the run follows the mode as it is when the pass
// ends (off: the run ends without the next-pass text; on: the run goes on looping).
TEST_F(FlowTest, LoopModeSwitchedDuringAPassCountsWhenThePassEnds)
{
    {
        WorkFlow flow(owner.owner(usb.handle), &panel);
        flow.setLoopMode(true);
        flow.addTask(task(u"EP: 2 Bulk OUT", u"4", u"1", u"300", {}, u"慢"));
        ASSERT_TRUE(flow.execute());
        ASSERT_TRUE(owner.waitForLog("慢，写入任务，第 1 次执行结束"));
        flow.setLoopMode(false); // during the task's pause
        ASSERT_TRUE(runReported());
        EXPECT_EQ(owner.logCount("流程收发：循环模式，第 1 次执行开始"), 1);
        EXPECT_EQ(owner.logCount("流程收发：所有任务执行完成，即将进入下一次循环"), 0) << owner.allLogs();
    }
    owner.clear();
    {
        WorkFlow flow(owner.owner(usb.handle), &panel);
        flow.addTask(task(u"EP: 2 Bulk OUT", u"4", u"1", u"300", {}, u"慢"));
        ASSERT_TRUE(flow.execute());
        ASSERT_TRUE(owner.waitForLog("慢，写入任务，第 1 次执行结束"));
        flow.setLoopMode(true);
        ASSERT_TRUE(owner.waitForLog("流程收发：循环模式，第 1 次执行开始"));
        flow.stop();
        ASSERT_TRUE(runReported());
        EXPECT_EQ(owner.logCount("流程收发：所有任务执行完成，即将进入下一次循环"), 1) << owner.allLogs();
    }
}

// Runs started back to back: the window sees each run's start after the end of the run before it.
TEST_F(FlowTest, RunsStartedBackToBackReportInOrder)
{
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.addTask(task(u"EP: 2 Bulk OUT", u"4", u"1", u"0"));
    constexpr int kRuns = 300;
    for (int i = 0; i < kRuns; ++i) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!flow.execute())
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "run " << i << " never ended";
    }
    ASSERT_TRUE(runReported(kRuns));
    std::vector<std::int64_t> states;
    for (const auto& m : owner.messages)
        if (m.message == WM_FLOW_STATE)
            states.push_back(m.lparam);
    ASSERT_EQ(states.size(), 2u * kRuns);
    for (std::size_t i = 0; i < states.size(); ++i)
        ASSERT_EQ(states[i], i % 2 == 0 ? 1 : 0) << "report " << i;
}

// A reset in the middle of a write task loses no byte, buffered as direct: what it cancelled is
// written again in order, the task goes on and nothing is told.
class FlowResetTest : public FlowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FlowResetTest, WritesGoOnThroughAResetBufferedAsDirect)
{
    const bool buffered = GetParam();
    constexpr std::uint32_t kLength = 4096, kRepeat = 500;
    usb.device->sink(0x02, std::size_t{kLength} * kRepeat);
    usb.device->setBandwidthCap(2'000'000);
    KX790SetBufDownload(usb.handle, buffered ? 1 : 0);
    const auto data = pattern(kLength);
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.addTask(task(u"EP: 2 Bulk OUT", u"4096", u"500", u"0", data, u"写"));
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(owner.waitFor([&] { return usb.device->sunkTotal(0x02) >= 200 * 1024; }));
    ASSERT_EQ(KX790ResetDevice(usb.handle), 1);
    ASSERT_TRUE(runReported()) << owner.allLogs();
    const std::uint64_t taken = usb.device->sunkTotal(0x02);
    ASSERT_TRUE(owner.waitFor([&] { return panel.sink.total() >= taken; }));
    std::cout << "[ figures  ] " << (buffered ? "buffered" : "direct") << ": shown " << panel.sink.total()
              << " B, taken " << taken << " B, failure lines " << owner.logCount("失败") << "\n";
    EXPECT_EQ(taken, std::uint64_t{kLength} * kRepeat);
    EXPECT_EQ(panel.sink.total(), taken);
    EXPECT_EQ(owner.logCount("失败"), 0) << owner.allLogs();
    // In order: the device holds the task's bytes 500 times over, without a hole or a repeat.
    const auto got = usb.device->sunk(0x02);
    ASSERT_EQ(got.size(), std::size_t{kLength} * kRepeat);
    for (std::uint32_t i = 0; i < kRepeat; ++i)
        ASSERT_TRUE(std::equal(data.begin(), data.end(), got.begin() + std::ptrdiff_t{i} * kLength)) << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, FlowResetTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Buffered" : "Direct");
                         });

// A stop that lands in the pause after a zero-length packet, between two calls of one read, ends
// the execution as a stopped one.
TEST_F(FlowTest, AStopBetweenTwoCallsOfOneReadTellsTheExecutionStopped)
{
    auto packets = std::make_shared<std::atomic<int>>(0);
    usb.device->source(0x82, [packets](std::size_t) {
        ++*packets;
        return std::vector<std::uint8_t>{}; // zero-length packets only
    });
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.addTask(task(u"EP: 2 Bulk IN", u"8", u"1", u"0", {}, u"读"));
    ASSERT_TRUE(flow.execute());
    const auto device = usb::UsbStack::instance().find(usb.handle);
    // A zero-length packet has been read and no call is in progress: the runner pauses.
    ASSERT_TRUE(owner.waitFor([&] { return packets->load() >= 1 && device->callsInProgress(0x82) == 0; }));
    flow.stop();
    ASSERT_TRUE(runReported());
    EXPECT_EQ(owner.logCount("读，读取任务，第 1 次执行已停止"), 1) << owner.allLogs();
    EXPECT_EQ(owner.logCount("失败"), 0) << owner.allLogs();
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

// Room for two of six 512 B writes, buffered, 700 ms between executions (time-outs of 300 ms): the
// third fails by its time-out after its call returned, and the fourth's call finds it. That call tells it at once, in
// one line with its own bytes; the fifth goes on (queued again) and the sixth tells the fifth's
// failure the same way. Every byte of the task was taken or told.
TEST_F(FlowTest, AQueuedFailureIsToldOnceWithTheBytesOfTheCallThatFoundIt)
{
    usb.device->loopback(0x01, 0x81, 1024);
    KX790SetBufDownload(usb.handle, 1);
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.addTask(task(u"EP: 1 Bulk OUT", u"512", u"6", u"700", pattern(512), u"写"));
    ASSERT_TRUE(flow.execute());
    ASSERT_TRUE(runReported()) << owner.allLogs();
    const std::string head = "EP:1 OUT端点发送失败，";
    std::uint64_t told = 0;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < owner.logs.size(); ++i)
        if (owner.logs[i].starts_with(head)) {
            told += std::stoull(owner.logs[i].substr(head.size()));
            at.push_back(i);
        }
    const auto index = [&](const std::string& text) {
        for (std::size_t i = 0; i < owner.logs.size(); ++i)
            if (owner.logs[i].find(text) != std::string::npos)
                return i;
        return owner.logs.size();
    };
    EXPECT_EQ(usb.device->pendingIn(0x81) + told, 6u * 512) << owner.allLogs();
    ASSERT_EQ(at.size(), 2u) << owner.allLogs();
    // Right after the execution that found it, not at the task's end.
    EXPECT_LT(index("第 3 次执行结束"), at[0]) << owner.allLogs();
    EXPECT_EQ(at[0] + 1, index("第 4 次执行失败")) << owner.allLogs();
    EXPECT_EQ(at[1] + 1, index("第 6 次执行失败")) << owner.allLogs();
}

// The flow's own stop while its writes wait in the queue: the execution it ended is told as
// stopped, alone; what the stop cancelled is no failure and is not shown as sent.
TEST_F(FlowTest, AStopOfQueuedWritesTellsTheExecutionStoppedAndNothingElse)
{
    EmulatedUsb::setTimeouts(usb.handle, 60000); // nothing ends the held writes but the stop
    usb.device->holdSubmitted(0x02);
    KX790SetBufDownload(usb.handle, 1);
    WorkFlow flow(owner.owner(usb.handle), &panel);
    flow.addTask(task(u"EP: 2 Bulk OUT", u"512", u"100000", u"0", pattern(512), u"写"));
    ASSERT_TRUE(flow.execute());
    const auto device = usb::UsbStack::instance().find(usb.handle);
    ASSERT_TRUE(owner.waitFor([&] {
        return device->downloadCounts(2).inFlight == usb::kDownloadMaxQueued && device->callsInProgress(0x02) == 1;
    }));
    flow.stop();
    ASSERT_TRUE(runReported()) << owner.allLogs();
    EXPECT_EQ(owner.logCount("次执行已停止"), 1) << owner.allLogs();
    EXPECT_EQ(owner.logCount("失败"), 0) << owner.allLogs();
    EXPECT_EQ(panel.sink.total(), 0u);
    usb.device->releaseSubmitted(0x02);
}

} // namespace
} // namespace valkyn
