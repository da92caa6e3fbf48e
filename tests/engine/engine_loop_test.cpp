// The loop test: one engine sends a reference file on OUT 0x01, a second reads the loopback on
// IN 0x81, saves what comes back and compares it with the reference.
#include "engine/rw_thread_ex.h"
#include "engine/save_target.h"

#include <gtest/gtest.h>

#include "tests/engine/engine_test_fixture.h"

namespace valkyn {
namespace {

using namespace enginetest;

class LoopTest : public ::testing::Test {
protected:
    LoopTest()
    {
        info->txPath = wide(dir / "tx.bin");
        info->rxPath = wide(dir / "rx.bin");
        info->packetLength = 512;
        sendCfg.number = 1;
        sendCfg.direction = 0;
        sendCfg.length = 512;
        sendCfg.continuous = true;
        sendCfg.intervalMs = 0;
        sendCfg.filePath = info->txPath;
        recvCfg = sendCfg;
        recvCfg.direction = 1;
        recvCfg.rxFilePath = info->rxPath;
    }

    ~LoopTest() override
    {
        // As the dialog closes: both engines stop; the receiver's waiting read is cut short.
        sender.stopThread();
        receiver.stopThread();
        KX790AbortEndPRead(usb.handle, 1);
    }

    // The dialog's start order.
    bool start(const std::u16string& sentFile)
    {
        sender.setCompareInfo(info);
        receiver.setCompareInfo(info);
        if (!receiver.startCompareThreadRX(recvCfg, info->rxPath))
            return false;
        return sender.startFileThread(sendCfg, sentFile);
    }
    // The dialog's stop order.
    void stop()
    {
        sender.stopFileThread();
        receiver.setCompareActive(false);
        receiver.stopConsumer();
    }

    EmulatedUsb usb{1500}; // the receiver waits this long for the first data
    RecordingOwner owner;
    TempDir dir;
    std::shared_ptr<CompareDataPathInfo> info = std::make_shared<CompareDataPathInfo>();
    EpCfgInfoEx sendCfg, recvCfg;
    RWThreadEx sender{owner.owner(usb.handle), nullptr, nullptr, EpCfgInfoEx{}, u"端点测试"};
    RWThreadEx receiver{owner.owner(usb.handle), nullptr, nullptr, EpCfgInfoEx{}, u"端点测试"};
};

TEST_F(LoopTest, ExactEchoCompletesAndTheReceivedFileGrowsByTheReference)
{
    const auto reference = pattern(4096);
    writeFile(dir / "tx.bin", reference);
    writeFile(dir / "rx.bin", {0xEE, 0xEE}); // an existing received-data file is appended to
    ASSERT_TRUE(start(info->txPath));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadCompare, 0)) << owner.allLogs();
    ASSERT_TRUE(owner.waitForLog("测试完成，累计比对 0x1000 字节，用时 "));
    EXPECT_EQ(owner.logCount("开始测试"), 1);
    EXPECT_EQ(owner.count(WM_THREAD_STATE, kThreadCompare, 1), 1);
    EXPECT_EQ(owner.count(WM_THREAD_STATE, kThreadCompare, 0), 1);
    EXPECT_EQ(owner.logCount("比对失败"), 0);
    EXPECT_FALSE(receiver.compareActive());
    // The engines without panels tell their owner that texts wait.
    EXPECT_GT(owner.count(WM_LOG_QUEUE, 0, 0), 0);
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0));

    stop();
    ASSERT_TRUE(owner.waitFor([&] { return readFile(dir / "rx.bin").size() == 4098; }));
    auto expected = std::vector<std::uint8_t>{0xEE, 0xEE};
    expected.insert(expected.end(), reference.begin(), reference.end());
    EXPECT_EQ(readFile(dir / "rx.bin"), expected);
    EXPECT_EQ(owner.logCount("停止测试"), 0);
}

TEST_F(LoopTest, MismatchInTheThirdBlock)
{
    std::uint64_t sentInAll = 0;
    for (const bool stopOnError : {true, false}) {
        SCOPED_TRACE(stopOnError);
        owner.clear();
        const auto reference = pattern(4096);
        auto corrupted = reference;
        corrupted[1024 + 17] ^= 0xFF; // third block of 512
        writeFile(dir / "tx.bin", reference);
        writeFile(dir / (stopOnError ? "bad1.bin" : "bad2.bin"), corrupted);
        info->stopOnError = stopOnError ? 1 : 0;
        ASSERT_TRUE(start(wide(dir / (stopOnError ? "bad1.bin" : "bad2.bin"))));
        ASSERT_TRUE(owner.waitForLog("比对失败，发生在第 0x400 字节")) << owner.allLogs();
        if (stopOnError) {
            ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadCompare, 0, 2));
            EXPECT_TRUE(owner.waitForLog("停止测试，累计比对 0x400 字节"));
            EXPECT_EQ(owner.logCount("测试完成"), 0);
        } else {
            ASSERT_TRUE(owner.waitForLog("测试完成，累计比对 0x1000 字节"));
            // The end report is posted just after the text is queued.
            ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadCompare, 0));
            EXPECT_EQ(owner.count(WM_THREAD_STATE, kThreadCompare, 0), 1);
            EXPECT_EQ(owner.logCount("比对失败"), 1);
        }
        ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0));
        // A comparison stopped early leaves the rest of the file in flight on the loopback; the
        // next run must not start before the read loop has taken it, or it compares those bytes.
        sentInAll += corrupted.size();
        ASSERT_TRUE(owner.waitFor([&] {
            std::uint64_t tx = 0, rx = 0;
            receiver.getCounts(tx, rx);
            return rx >= sentInAll;
        }));
        stop();
    }
}

TEST_F(LoopTest, StopByTheDialogReportsTheComparedBytes)
{
    // The sender pauses after every packet, so the dialog's stop comes in the middle.
    writeFile(dir / "tx.bin", pattern(512 * 4000));
    sendCfg.intervalMs = 3;
    ASSERT_TRUE(start(info->txPath));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadCompare, 1));
    ASSERT_TRUE(owner.waitFor([&] {
        std::uint64_t tx = 0, rx = 0;
        receiver.getCounts(tx, rx);
        return rx >= 512 * 4;
    }));
    // While the test runs, a save onto its received-data file is refused as the loop test's file.
    EXPECT_EQ(checkSaveTarget((dir / "rx.bin").string()), SaveRefusal::BeingWrittenByLoopTest);
    stop();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadCompare, 0));
    ASSERT_TRUE(owner.waitForLog("停止测试，累计比对 0x"));
    EXPECT_EQ(owner.logCount("测试完成"), 0);
    EXPECT_EQ(owner.logCount("比对失败"), 0);
}

TEST_F(LoopTest, ReferenceThatCannotBeUsedStartsNothing)
{
    info->txPath = wide(dir / "missing.bin");
    EXPECT_FALSE(start(info->txPath));
    owner.pump();
    EXPECT_EQ(owner.logCount("CreateFileW 调用失败，文件名：" + (dir / "missing.bin").string() + "。"), 1);

    writeFile(dir / "empty.bin", {});
    info->txPath = wide(dir / "empty.bin");
    EXPECT_FALSE(start(info->txPath));
    EXPECT_EQ(owner.prompt.texts(), std::vector<std::string>{"文件长度为0，请重新选择文件"});
    owner.pump();
    EXPECT_EQ(owner.count(WM_THREAD_STATE, kThreadReadLoop, 1), 0);
    EXPECT_EQ(owner.count(WM_THREAD_STATE, kThreadFileSend, 1), 0);
}

TEST_F(LoopTest, ReceivedFileThatCannotBeOpenedEndsTheComparisonAtOnce)
{
    writeFile(dir / "tx.bin", pattern(2048));
    info->rxPath = wide(dir / "no-folder" / "rx.bin");
    sender.setCompareInfo(info);
    receiver.setCompareInfo(info);
    ASSERT_TRUE(receiver.startCompareThreadRX(recvCfg, info->rxPath));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadCompare, 0));
    EXPECT_TRUE(owner.waitForLog("保存文件打开失败，请重新打开保存文件"));
    EXPECT_TRUE(owner.waitForLog("开始测试"));
    EXPECT_TRUE(owner.waitForLog("停止测试，累计比对 0x0 字节"));
}

TEST_F(LoopTest, SecondStartReplacesTheFirstComparison)
{
    writeFile(dir / "tx.bin", pattern(2048, 1));
    ASSERT_TRUE(start(info->txPath));
    ASSERT_TRUE(owner.waitForLog("测试完成，累计比对 0x800 字节"));
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0));
    stop();
    // A new reference while the first read loop still runs: it is stopped and joined first.
    writeFile(dir / "tx2.bin", pattern(3072, 2));
    info->txPath = wide(dir / "tx2.bin");
    ASSERT_TRUE(start(info->txPath));
    ASSERT_TRUE(owner.waitForLog("测试完成，累计比对 0xc00 字节")) << owner.allLogs();
    EXPECT_EQ(owner.logCount("比对失败"), 0);
}

// The device side of a test without a sender: the loopback echoes what the test writes on OUT 0x01.
class LoopTestByHand : public LoopTest {
protected:
    bool startReceiver()
    {
        receiver.setCompareInfo(info);
        return receiver.startCompareThreadRX(recvCfg, info->rxPath);
    }
    void echo(const std::vector<std::uint8_t>& reference, std::size_t from, std::size_t count)
    {
        std::uint32_t length = static_cast<std::uint32_t>(count);
        ASSERT_NE(KX790WriteEndP(usb.handle, 1, reference.data() + from, &length), 0);
        ASSERT_EQ(length, count);
    }
    bool received(std::uint64_t bytes)
    {
        return owner.waitFor([&] {
            std::uint64_t tx = 0, rx = 0;
            receiver.getCounts(tx, rx);
            return rx >= bytes;
        });
    }
};

TEST_F(LoopTestByHand, UnplugEndsTheComparisonWithItsStopTextAndEndReport)
{
    const auto reference = pattern(4096);
    writeFile(dir / "tx.bin", reference);
    ASSERT_TRUE(startReceiver());
    echo(reference, 0, 512);
    ASSERT_TRUE(received(512));
    ASSERT_TRUE(usb.bus->unplug("1-1"));
    // The read loop fails at once; the comparison hands on the queued block and reports its end.
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadCompare, 0)) << owner.allLogs();
    EXPECT_TRUE(owner.waitForLog("停止测试，累计比对 0x200 字节")) << owner.allLogs();
    EXPECT_FALSE(receiver.compareActive());
    EXPECT_EQ(owner.count(WM_THREAD_STATE, kThreadCompare, 0), 1);
    EXPECT_TRUE(owner.waitFor([&] { return readFile(dir / "rx.bin").size() == 512; }));
}

TEST_F(LoopTestByHand, ReferenceShortenedDuringTheTestEndsItWithAText)
{
    const auto reference = pattern(64 * 1024);
    writeFile(dir / "tx.bin", reference);
    ASSERT_TRUE(startReceiver());
    echo(reference, 0, 512);
    ASSERT_TRUE(received(512));
    // Another program cuts the reference short while the test runs (a mapping would fault here).
    std::filesystem::resize_file(dir / "tx.bin", 100);
    echo(reference, 512, 512);
    ASSERT_TRUE(owner.waitForLog("参考文件读取失败")) << owner.allLogs();
    ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadCompare, 0));
    EXPECT_TRUE(owner.waitForLog("停止测试，累计比对 0x"));
    EXPECT_EQ(owner.logCount("测试完成"), 0);
    EXPECT_FALSE(receiver.compareActive());
    // Each block the comparison took is saved, the one it could not compare included (whether the
    // first block was compared before the cut depends on the timing).
    ASSERT_TRUE(owner.waitFor([&] { return readFile(dir / "rx.bin").size() >= 512; }));
    const auto saved = readFile(dir / "rx.bin");
    EXPECT_TRUE(saved.size() == 512 || saved.size() == 1024) << saved.size();
    EXPECT_EQ(saved, std::vector<std::uint8_t>(reference.begin(), reference.begin() + saved.size()));
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

// However the test ends (complete, stopped at a mismatch, stopped by the dialog), its reader's
// read after the end finds nothing more and ends the read loop, and that is no failure.
TEST_F(LoopTest, TheReadAfterTheEndIsNoFailure)
{
    enum class End { Complete, Mismatch, Stop };
    const struct {
        const char* name;
        End end;
    } cases[] = {{"complete", End::Complete}, {"mismatch", End::Mismatch}, {"stop", End::Stop}};
    int runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner.clear();
        const auto reference = pattern(4096, static_cast<std::uint32_t>(runs + 1));
        auto sent = reference;
        if (c.end == End::Mismatch)
            sent[1024] ^= 0xFF;
        writeFile(dir / "tx.bin", reference);
        writeFile(dir / "sent.bin", sent);
        info->stopOnError = 1;
        if (c.end == End::Stop)
            sendCfg.intervalMs = 50; // the dialog's stop comes in the middle
        ASSERT_TRUE(start(wide(dir / "sent.bin")));
        if (c.end == End::Stop) {
            ASSERT_TRUE(owner.waitFor([&] {
                std::uint64_t tx = 0, rx = 0;
                receiver.getCounts(tx, rx);
                return rx >= 512;
            }));
            stop();
        }
        ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadCompare, 0)) << owner.allLogs();
        ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadReadLoop, 0)) << owner.allLogs();
        ASSERT_TRUE(owner.waitForReport(WM_THREAD_STATE, kThreadFileSend, 0)) << owner.allLogs();
        EXPECT_EQ(owner.logCount("失败，发生在") + owner.logCount("测试完成") + owner.logCount("停止测试"),
                  c.end == End::Mismatch ? 2 : 1)
            << owner.allLogs();
        EXPECT_EQ(owner.logCount("端点读取失败"), 0) << owner.allLogs();
        stop();
        sendCfg.intervalMs = 0;
        ++runs;
    }
}

} // namespace
} // namespace valkyn
