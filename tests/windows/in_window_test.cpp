// The IN window on the emulated loopback device: what is written to the OUT endpoint is read once,
// timed or continuously, shown, counted and saved in real time byte for byte; the endpoint is held
// while a read runs, also by two windows at once; closing while reading stops and ends the task
// first; a window without an endpoint starts nothing.
#include "window_test_env.h"

#include "display/widgets/per_edit.h"
#include "engine/append_file.h"
#include "engine/endpoint_registry.h"
#include "engine/rw_thread_ex.h"
#include "engine/rw_thread_out.h"
#include "tests/support/qt/find_widget.h"
#include "windows/debug/dialog_debug_in.h"
#include "windows/debug/dialog_debug_out.h"
#include "windows/panels/dlg_rev_area.h"
#include "windows/panels/dlg_send_area.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <sys/stat.h>

#include <memory>
#include <ostream>

namespace valkyn {
namespace {

using namespace test;

struct ReadCase {
    const char* name;
    bool timed;
    const char* interval;
    std::size_t size;
    bool realTimeSave;
};

void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class InWindowTest : public WindowTestEnv {
protected:
    std::unique_ptr<CDialogDebugIN> open(int index)
    {
        SelectedEndpoints = {index};
        DebugWindowArgs args;
        args.title = QString::fromStdU16String(EndpointRegistry::selectionTitle(SelectedEndpoints));
        args.bufferDirectory = QString::fromStdString(dir.path().string());
        auto window = std::make_unique<CDialogDebugIN>(nullptr, args);
        window->resize(window->initialClientSize());
        window->show();
        return window;
    }
    static void click(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }
    // What the panel's display captured as received, in order.
    static Bytes captured(CDlg_RevArea& panel)
    {
        std::vector<std::string> pieces;
        test::findWidget<CPerEdit>(&panel, "display")->GetCaptureFiles(pieces, true);
        Bytes all;
        for (const auto& p : pieces) {
            const Bytes b = readFile(p);
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }
    // Whether a real-time save still has the file open.
    static bool beingWritten(const std::filesystem::path& file)
    {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 &&
               AppendFile::isBeingWritten(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    }
    void write(const Bytes& data)
    {
        for (std::size_t pos = 0; pos < data.size();) {
            std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, data.size() - pos));
            ASSERT_NE(KX790WriteEndP(handle(), 0x01, data.data() + pos, &n), 0);
            pos += n;
        }
    }
};

class InWindowReadTest : public InWindowTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(InWindowReadTest, WhatTheLoopbackSendsIsShownCountedAndSaved)
{
    const ReadCase& c = GetParam();
    const int index = indexOf(0x81);
    ASSERT_GE(index, 0);
    auto window = open(index);
    CDlg_RevArea* panel = window->receivePanel();
    auto* start = test::findWidget<QPushButton>(panel, "startButton");
    auto* length = test::findWidget<QLineEdit>(panel, "lengthEdit");
    auto* display = test::findWidget<CPerEdit>(panel, "display");
    EXPECT_EQ(window->name(), QStringLiteral("EP: 1 Bulk IN"));
    EXPECT_EQ(length->text(), QStringLiteral("512"));

    const auto saveFile = dir / "realtime";
    if (c.realTimeSave) {
        doubles.files.answers = {QString::fromStdString(saveFile.string())};
        click(test::findWidget<QCheckBox>(panel, "realTimeSaveBox"));
        ASSERT_TRUE(panel->realTimeSave());
    }
    if (c.timed) {
        test::retype(test::findWidget<QLineEdit>(panel, "intervalEdit"), QString::fromUtf8(c.interval));
        click(test::findWidget<QCheckBox>(panel, "timedBox"));
    }
    const Bytes sent = pattern(c.size, static_cast<std::uint32_t>(c.size));
    write(sent);
    QTest::mouseClick(start, Qt::LeftButton);
    std::uint64_t tx = 0, rx = 0;
    ASSERT_TRUE(waitFor([&] {
        window->engine()->getCounts(tx, rx);
        return rx >= sent.size();
    })) << "received "
        << rx << " of " << sent.size();
    if (c.timed) {
        EXPECT_FALSE(EndpointRegistry::instance().isFree(index));
        EXPECT_FALSE(length->isEnabled());
        QTest::mouseClick(start, Qt::LeftButton);
    }
    ASSERT_TRUE(waitFor([&] { return start->text() == QStringLiteral("开始接收"); }));
    EXPECT_TRUE(EndpointRegistry::instance().isFree(index));
    EXPECT_TRUE(length->isEnabled());
    EXPECT_EQ(rx, sent.size());

    window->OnTimer();
    EXPECT_EQ(window->totalLabel()->text(), QStringLiteral("%1 B").arg(sent.size()));
    ASSERT_TRUE(waitFor([&] {
        display->Refresh();
        return display->ReceivedShown() >= sent.size();
    }));
    EXPECT_TRUE(captured(*panel) == sent);
    if (c.realTimeSave) {
        window.reset(); // the consumer closes the save file when the engine goes
        EXPECT_TRUE(readFile(dir / "realtime.txt") == sent) << "real-time save file";
    }
}

INSTANTIATE_TEST_SUITE_P(Reads, InWindowReadTest,
                         ::testing::Values(ReadCase{"once", false, "500", 512, false},
                                           ReadCase{"timed", true, "5", 8 * 512, true},
                                           ReadCase{"continuous", true, "0", 64 * 1024 + 100, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InWindowTest, TwoWindowsOnOneEndpointFreeItOnlyWhenBothStopped)
{
    // The read tasks' reports, as the engines post them (a stop of one read on the pipe may end
    // the other's read as well, so the reports are given here rather than raced for).
    const int index = indexOf(0x81);
    auto first = open(index);
    auto second = open(index);
    first->OnThreadState(kThreadReadLoop, 1);
    second->OnThreadState(kThreadReadLoop, 1);
    EXPECT_EQ(test::findWidget<QPushButton>(second->receivePanel(), "startButton")->text(), QStringLiteral("停止接收"));
    first->OnThreadState(kThreadReadLoop, 0);
    EXPECT_EQ(test::findWidget<QPushButton>(first->receivePanel(), "startButton")->text(), QStringLiteral("开始接收"));
    EXPECT_FALSE(EndpointRegistry::instance().isFree(index)) << "the second window still reads";
    // A window that goes before its end report arrived still gives the endpoint back.
    second.reset();
    EXPECT_TRUE(EndpointRegistry::instance().isFree(index));
}

TEST_F(InWindowTest, ClosingWhileReadingStopsTheTaskFirst)
{
    const int index = indexOf(0x81);
    auto window = open(index);
    test::retype(test::findWidget<QLineEdit>(window->receivePanel(), "intervalEdit"), QStringLiteral("0"));
    click(test::findWidget<QCheckBox>(window->receivePanel(), "timedBox"));
    QTest::mouseClick(test::findWidget<QPushButton>(window->receivePanel(), "startButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !EndpointRegistry::instance().isFree(index); }));
    // Data keeps arriving while the window goes.
    write(pattern(32 * 1024, 7));
    window.reset();
    EXPECT_TRUE(EndpointRegistry::instance().isFree(index));
}

// A read that waits for a device that sends nothing, with the read time-out at a minute: the
// stop button and the window's close end it at once, buffered or not, and tell no failure.
struct WaitingReadCase {
    const char* name;
    bool buffered;
    bool close;
};

void PrintTo(const WaitingReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class InWindowWaitingReadTest : public InWindowTest, public ::testing::WithParamInterface<WaitingReadCase> {};

TEST_P(InWindowWaitingReadTest, StopAndCloseEndItAtOnce)
{
    const WaitingReadCase& c = GetParam();
    constexpr int kGuardMs = 10000; // far below the time-out
    AppSettings.BaseSetting.iReadTimeout = 60000;
    const int index = indexOf(0x81);
    auto window = open(index);
    CDlg_RevArea* panel = window->receivePanel();
    auto* start = test::findWidget<QPushButton>(panel, "startButton");
    test::retype(test::findWidget<QLineEdit>(panel, "intervalEdit"), QStringLiteral("0"));
    click(test::findWidget<QCheckBox>(panel, "timedBox"));
    if (c.buffered)
        click(test::findWidget<QCheckBox>(panel, "bufferBox"));
    QTest::mouseClick(start, Qt::LeftButton);
    const auto device = usb::UsbStack::instance().find(handle());
    ASSERT_TRUE(device);
    ASSERT_TRUE(waitFor([&] { return device->callsInProgress(0x81) > 0; }));
    if (c.close) {
        const auto before = std::chrono::steady_clock::now();
        window.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(kGuardMs))
            << "the close waited for the time-out";
        EXPECT_TRUE(EndpointRegistry::instance().isFree(index));
    } else {
        QTest::mouseClick(start, Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return start->text() == QStringLiteral("开始接收"); }, kGuardMs))
            << "the stop waited for the time-out";
    }
    QCoreApplication::processEvents();
    for (const auto& t : log.texts())
        EXPECT_EQ(t.find("失败"), std::string::npos) << t;
}

INSTANTIATE_TEST_SUITE_P(Ends, InWindowWaitingReadTest,
                         ::testing::Values(WaitingReadCase{"Stop", false, false},
                                           WaitingReadCase{"StopBuffered", true, false},
                                           WaitingReadCase{"Close", false, true},
                                           WaitingReadCase{"CloseBuffered", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InWindowTest, SavingOntoTheFileARunIsWritingIsRefusedUntilTheRunEnds)
{
    const int index = indexOf(0x81);
    auto window = open(index);
    CDlg_RevArea* panel = window->receivePanel();
    auto* start = test::findWidget<QPushButton>(panel, "startButton");
    auto* save = test::findWidget<QPushButton>(panel, "saveButton");
    const auto realTime = dir / "live.txt";
    doubles.files.answers = {QString::fromStdString((dir / "live").string())};
    click(test::findWidget<QCheckBox>(panel, "realTimeSaveBox"));
    test::retype(test::findWidget<QLineEdit>(panel, "intervalEdit"), QStringLiteral("0"));
    click(test::findWidget<QCheckBox>(panel, "timedBox"));
    const Bytes sent = pattern(40 * 512, 11);
    write(sent);
    QTest::mouseClick(start, Qt::LeftButton);
    const auto received = [&] {
        std::uint64_t tx = 0, rx = 0;
        window->engine()->getCounts(tx, rx);
        return rx;
    };
    ASSERT_TRUE(waitFor([&] { return received() >= sent.size(); }));

    // "live" gives "live.txt" for the first piece: the file the run is writing.
    doubles.boxes.messages.clear();
    doubles.files.answers = {QString::fromStdString((dir / "live").string())};
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_EQ(doubles.boxes.texts(),
              QStringList{QStringLiteral("%1 正在被实时保存写入，不能作为保存目标。\n请另选文件名。")
                              .arg(QString::fromStdString(realTime.string()))});
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return start->text() == QStringLiteral("开始接收"); }));
    // The receiving thread writes the last bytes before it lets the file go: the question comes
    // only once it has let go.
    ASSERT_TRUE(waitFor([&] { return readFile(realTime) == sent && !beingWritten(realTime); }))
        << readFile(realTime).size() << " bytes saved";

    // The run has ended and let the file go: it may be replaced now, after the question.
    doubles.boxes.messages.clear();
    doubles.files.answers = {QString::fromStdString((dir / "live").string())};
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_EQ(doubles.boxes.messages.size(), 1u);
    EXPECT_EQ(doubles.boxes.messages[0].buttons, ui::MsgButtons::YesNo);
    EXPECT_TRUE(readFile(realTime) == sent) << "the capture holds what was received";
}

TEST_F(InWindowTest, TheBufferBoxKeepsTransfersInFlightAndTheReadsLoseNothing)
{
    const int index = indexOf(0x81);
    auto window = open(index);
    CDlg_RevArea* panel = window->receivePanel();
    auto* start = test::findWidget<QPushButton>(panel, "startButton");
    auto* buffer = test::findWidget<QCheckBox>(panel, "bufferBox");
    auto* display = test::findWidget<CPerEdit>(panel, "display");
    auto inFlight = [] {
        std::uint32_t kept = 0, transfers = 0;
        KX790QueryBufUploadEx(handle(), 1, &kept, &transfers);
        return transfers;
    };
    EXPECT_EQ(inFlight(), 0u);
    click(buffer);
    ASSERT_TRUE(buffer->isChecked());
    ASSERT_TRUE(waitFor([&] { return inFlight() > 1; })) << "the driver keeps no transfers in flight";

    // What arrives before and while the engine reads comes whole and in order.
    const Bytes sent = pattern(64 * 1024 + 100, 11);
    write(Bytes(sent.begin(), sent.begin() + 8192));
    test::retype(test::findWidget<QLineEdit>(panel, "intervalEdit"), QStringLiteral("0"));
    click(test::findWidget<QCheckBox>(panel, "timedBox"));
    QTest::mouseClick(start, Qt::LeftButton);
    write(Bytes(sent.begin() + 8192, sent.end()));
    std::uint64_t tx = 0, rx = 0;
    ASSERT_TRUE(waitFor([&] {
        window->engine()->getCounts(tx, rx);
        return rx >= sent.size();
    })) << "received "
        << rx << " of " << sent.size();
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return start->text() == QStringLiteral("开始接收"); }));
    ASSERT_TRUE(waitFor([&] {
        display->Refresh();
        return display->ReceivedShown() >= sent.size();
    }));
    EXPECT_TRUE(captured(*panel) == sent);

    click(buffer);
    EXPECT_TRUE(waitFor([&] { return inFlight() == 0; }));
}

// Buffered upload stays as it was left, per IN endpoint: a window closed with its box ticked
// leaves the driver pulling data in, and the next window on that endpoint opens with its box
// ticked; a window on the other IN endpoint, and one that opens after the switch-off, unticked.
TEST_F(InWindowTest, AWindowClosedWithItsBufferBoxTickedLeavesTheNextOnesTicked)
{
    const int index = indexOf(0x81);
    auto window = open(index);
    click(test::findWidget<QCheckBox>(window->receivePanel(), "bufferBox"));
    window.reset();
    std::uint32_t kept = 0, transfers = 0;
    KX790QueryBufUploadEx(handle(), 1, &kept, &transfers);
    EXPECT_GT(transfers, 1u) << "the close leaves the transfers in flight";
    window = open(index);
    auto* box = test::findWidget<QCheckBox>(window->receivePanel(), "bufferBox");
    EXPECT_TRUE(box->isChecked());
    auto interrupt = open(indexOf(0x82));
    EXPECT_FALSE(test::findWidget<QCheckBox>(interrupt->receivePanel(), "bufferBox")->isChecked());
    click(box);
    window = open(index);
    EXPECT_FALSE(test::findWidget<QCheckBox>(window->receivePanel(), "bufferBox")->isChecked());
}

// Two IN windows on one endpoint and one on the other: a click on one box shows in the other box
// of the same endpoint only. A switch made under the other window's read changes what that read
// does, and the reading window's log says so as the box's click does; an idle window's says nothing.
TEST_F(InWindowTest, ASwitchInOneWindowShowsInTheOtherOnItsEndpointAndIsToldToAReadingWindow)
{
    AppSettings.BaseSetting.iReadTimeout = 60000; // the reads wait for data that never come
    const int index = indexOf(0x81);
    auto first = open(index);
    auto second = open(index);
    auto interrupt = open(indexOf(0x82));
    auto* firstBox = test::findWidget<QCheckBox>(first->receivePanel(), "bufferBox");
    auto* secondBox = test::findWidget<QCheckBox>(second->receivePanel(), "bufferBox");
    auto* interruptBox = test::findWidget<QCheckBox>(interrupt->receivePanel(), "bufferBox");
    const std::string name = first->name().toStdString();
    click(firstBox);
    EXPECT_TRUE(secondBox->isChecked());
    EXPECT_FALSE(interruptBox->isChecked());
    click(secondBox);
    EXPECT_FALSE(firstBox->isChecked());
    log.clear();
    click(firstBox);
    EXPECT_TRUE(secondBox->isChecked());
    EXPECT_EQ(log.texts(), std::vector<std::string>{name + ": 开启驱动缓冲上传"}) << log.allTexts();

    CDlg_RevArea* panel = second->receivePanel();
    auto* start = test::findWidget<QPushButton>(panel, "startButton");
    test::retype(test::findWidget<QLineEdit>(panel, "intervalEdit"), QStringLiteral("0"));
    click(test::findWidget<QCheckBox>(panel, "timedBox"));
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return start->text() == QStringLiteral("停止接收"); }));
    EXPECT_FALSE(secondBox->isEnabled()) << "the reading window's own box is locked";
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        log.clear();
        click(firstBox);
        EXPECT_EQ(secondBox->isChecked(), on);
        EXPECT_FALSE(interruptBox->isChecked());
        // Both windows have the same name: the clicked one's line and the reading one's.
        const std::string text = name + (on ? ": 开启驱动缓冲上传" : ": 取消驱动缓冲上传");
        EXPECT_EQ(log.texts(), (std::vector<std::string>{text, text})) << log.allTexts();
    }
    // The read went on through both switches.
    const Bytes sent = pattern(4096, 5);
    write(sent);
    std::uint64_t tx = 0, rx = 0;
    EXPECT_TRUE(waitFor([&] {
        second->engine()->getCounts(tx, rx);
        return rx >= sent.size();
    })) << "received "
        << rx;
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return start->text() == QStringLiteral("开始接收"); }));
    EXPECT_TRUE(secondBox->isChecked());
    for (const auto& t : log.texts())
        EXPECT_EQ(t.find("失败"), std::string::npos) << t;
}

// The user resets the device while the IN window reads and the OUT window sends over the
// loopback: with the buffer boxes ticked as without them, both go on reading and sending, and the
// log holds the windows' own lines only, no failure.
class InWindowResetTest : public InWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(InWindowResetTest, AResetWhileBothWindowsRunIsNoFailureOfEither)
{
    const bool buffered = GetParam();
    auto in = open(indexOf(0x81));
    SelectedEndpoints = {indexOf(0x01)};
    DebugWindowArgs args;
    args.title = QString::fromStdU16String(EndpointRegistry::selectionTitle(SelectedEndpoints));
    args.bufferDirectory = QString::fromStdString(dir.path().string());
    args.captureFolderName = QStringLiteral("out");
    auto out = std::make_unique<CDialogDebugOUT>(nullptr, args);
    out->show();
    CDlg_RevArea* receive = in->receivePanel();
    CDlg_SendArea* send = out->sendPanel();
    if (buffered) {
        click(test::findWidget<QCheckBox>(receive, "bufferBox"));
        click(test::findWidget<QCheckBox>(send, "bufferBox"));
    }
    test::retype(test::findWidget<QLineEdit>(receive, "intervalEdit"), QStringLiteral("0"));
    click(test::findWidget<QCheckBox>(receive, "timedBox"));
    test::retype(test::findWidget<QPlainTextEdit>(send, "textEdit"), QStringLiteral("0123456789abcdef"));
    test::retype(test::findWidget<QLineEdit>(send, "intervalEdit"), QStringLiteral("0"));
    click(test::findWidget<QCheckBox>(send, "timedBox"));
    auto* startIn = test::findWidget<QPushButton>(receive, "startButton");
    auto* startOut = test::findWidget<QPushButton>(send, "sendButton");
    QTest::mouseClick(startIn, Qt::LeftButton);
    QTest::mouseClick(startOut, Qt::LeftButton);
    log.clear();
    const auto counts = [&] {
        std::uint64_t tx = 0, rx = 0, unused = 0;
        out->engine()->getCounts(tx, unused);
        in->engine()->getCounts(unused, rx);
        return std::pair{tx, rx};
    };
    for (int i = 0; i < 3; ++i) {
        const auto before = counts();
        ASSERT_TRUE(waitFor([&] {
            const auto now = counts();
            return now.first >= before.first + 16 * 1024 && now.second >= before.second + 16 * 1024;
        })) << "reset " << i << "\n"
            << log.allTexts();
        ASSERT_EQ(KX790ResetDevice(handle()), 1);
    }
    const auto before = counts();
    ASSERT_TRUE(waitFor([&] {
        const auto now = counts();
        return now.first >= before.first + 16 * 1024 && now.second >= before.second + 16 * 1024;
    })) << log.allTexts();
    EXPECT_EQ(startIn->text(), QStringLiteral("停止接收"));
    EXPECT_EQ(startOut->text(), QStringLiteral("停止发送"));
    QTest::mouseClick(startOut, Qt::LeftButton);
    QTest::mouseClick(startIn, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
        return startIn->text() == QStringLiteral("开始接收") && startOut->text() == QStringLiteral("开始发送");
    }));
    EXPECT_EQ(log.texts(), std::vector<std::string>{}) << log.allTexts();
}

INSTANTIATE_TEST_SUITE_P(Buffering, InWindowResetTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Buffered" : "Direct"); });

TEST_F(InWindowTest, CountersAndThreadStateReports)
{
    auto window = open(indexOf(0x81));
    // A report of another task only refreshes the counters.
    window->OnThreadState(kThreadWriteLoop, 1);
    EXPECT_EQ(test::findWidget<QPushButton>(window->receivePanel(), "startButton")->text(), QStringLiteral("开始接收"));
    EXPECT_TRUE(EndpointRegistry::instance().isFree(window->endpointIndex()));
    window->engine()->counters().addBytes(false, 1000);
    window->OnTimer();
    EXPECT_EQ(window->totalLabel()->text(), QStringLiteral("1000 B"));
    QTest::mouseClick(window->clearCountButton(), Qt::LeftButton);
    window->engine()->counters().addBytes(false, 10);
    window->OnTimer();
    EXPECT_EQ(window->totalLabel()->text(), QStringLiteral("10 B"));
    EXPECT_FALSE(window->speedLabel()->text().startsWith(QLatin1Char('-')));
}

TEST_F(InWindowTest, TimeOutsAreSetWhenTheWindowOpensAndARefusalIsLogged)
{
    auto window = open(indexOf(0x81));
    EXPECT_TRUE(window->hasEndpoint());
    for (const auto& t : log.texts())
        EXPECT_NE(t, "启用读写超时失败!");
    const int index = indexOf(0x81);
    DevInfoModel::instance().closeHandle();
    auto second = open(index);
    const auto texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "启用读写超时失败!"), texts.end());
}

TEST_F(InWindowTest, AWindowWithoutAnEndpointStartsNothing)
{
    SelectedEndpoints.clear();
    DebugWindowArgs args;
    auto window = std::make_unique<CDialogDebugIN>(nullptr, args);
    window->show();
    EXPECT_FALSE(window->hasEndpoint());
    EXPECT_EQ(window->engine(), nullptr);
    for (const char* name : {"startButton", "bufferBox"})
        EXPECT_FALSE(test::findWidget<QAbstractButton>(window->receivePanel(), name)->isEnabled()) << name;
    window->StartStopReceive(true, EpCfgInfoEx{});
    window->OnTimer();
    EXPECT_EQ(window->totalLabel()->text(), QStringLiteral("0 B"));
    EXPECT_TRUE(window->findChild<QLabel*>(QStringLiteral("noEndpoint"))->isVisible());
}

} // namespace
} // namespace valkyn
