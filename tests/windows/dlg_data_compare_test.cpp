// The loop-test dialog worked as a user does: endpoints and files chosen, edits typed, the start
// button clicked, on the emulated loopback device (or a scripted one) through the real engines.
#include "windows/debug/dlg_data_compare.h"

#include "display/widgets/new_list_box.h"
#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/endpoint_registry.h"
#include "engine/log.h"
#include "engine/message_bus.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/usb_stack.h"
#include "settings/setting_info.h"
#include "tests/support/temp_dir.h"
#include "tests/support/qt/find_widget.h"
#include "window_test_env.h"
#include "windows/debug/dialog_debug_in.h"
#include "windows/debug/dialog_debug_out.h"
#include "windows/panels/dlg_rev_area.h"
#include "windows/panels/dlg_send_area.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace valkyn {
namespace {

using test::Bytes;
using test::pattern;
using test::readFile;
using test::waitFor;

// The 64 MiB loop test takes its time on a loaded machine.
constexpr int kLargeTestDeadlineMs = 120000;

// Writes the bytes as a binary file and truncates any file already at p. The stream closes when f
// leaves scope, so the whole file is on disk before the dialog reads it.
void writeFile(const std::filesystem::path& p, const Bytes& bytes)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Turns a filesystem path into the QString that the dialog's edits and the file-dialog answers
// use, by way of the path's narrow string.
QString qpath(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

// Each test starts with a cleared log queue, default settings and the emulated loopback open.
// TearDown puts back the global registry, selection and USB backend that tests change.
class LoopTestDialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogQueue::clear();
        // Resets the global settings so a value one test sets, such as a write time-out, cannot
        // reach the next test.
        AppSettings = SettingInfo{};
        // An ASSERT in SetUp stops the test before any dialog is made if the loopback fails to
        // open.
        ASSERT_TRUE(test::openEmulatedLoopback(true));
        // Keeps the emulated bus so tests can plug devices or script endpoints. The dynamic cast
        // gives null if the backend is not an EmulatedBus.
        bus = std::dynamic_pointer_cast<usb::EmulatedBus>(usb::UsbStack::instance().backend());
    }
    void TearDown() override
    {
        // The dialog is destroyed first, before the registry entries, the handle and the backend
        // below are torn down.
        dialog.reset();
        // Endpoints a test marked as busy are removed here, even after a failed expectation, so
        // the next test's dialog does not refuse them.
        for (int i : used)
            EndpointRegistry::instance().remove(i);
        // The next test finds the default devices again, unopened.
        DevInfoModel::instance().closeHandle();
        // A fresh default backend replaces one a test changed, for example by plugging device 1-3
        // or scripting the endpoints of 1-1.
        usb::UsbStack::instance().replaceBackend(usb::EmulatedBus::withDefaultDevices());
        LogQueue::clear();
        // Restores the selection captured when the fixture was built, because openWindow
        // overwrites the global selection.
        SelectedEndpoints = savedSelection;
    }
    // Closes any handle, enumerates again and opens the device with this instance id. The ASSERTs
    // return only from this helper, and hasHandle reports a failed open.
    void open(const std::u16string& id)
    {
        auto& model = DevInfoModel::instance();
        model.closeHandle();
        ASSERT_TRUE(model.enumerateDevices());
        model.openInstance(id, false);
        ASSERT_TRUE(model.hasHandle());
    }
    void makeDialog()
    {
        dialog = std::make_unique<CDlgDataCompare>();
        dialog->show();
    }
    // Queues the path the file-dialog double answers with, then clicks Browse. The dialog takes
    // the path as a user's choice, and that also fills in the derived Rx name.
    void chooseTx(const std::filesystem::path& file)
    {
        ui.files.answers.push_back(qpath(file));
        dialog->txBrowseButton()->click();
    }
    // Matches the text as a substring of each line, so anything the log adds around a message does
    // not matter.
    bool logHas(const std::string& text) const
    {
        for (const QString& line : dialog->logList()->lines())
            if (line.toStdString().find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string logs() const { return dialog->logList()->lines().join(QLatin1Char('\n')).toStdString(); }
    // A debug window of the kind on the endpoint with this address, open beside the dialog.
    template <typename Window>
    std::unique_ptr<Window> openWindow(std::uint8_t address)
    {
        // Sets the global selection to just this endpoint; the title below is made from it.
        // TearDown restores the saved selection.
        SelectedEndpoints = {test::endpointIndexOf(address)};
        DebugWindowArgs args;
        args.title = QString::fromStdU16String(EndpointRegistry::selectionTitle(SelectedEndpoints));
        // Buffers and captures go under the test's temporary folder, in a subfolder named by the
        // address, so windows on different endpoints do not share one.
        args.bufferDirectory = qpath(dir.path());
        args.captureFolderName = QString::number(address);
        auto window = std::make_unique<Window>(nullptr, args);
        window->show();
        return window;
    }
    // Clicks 6 px from the left edge at mid-height, so the box toggles through a real mouse event
    // rather than setChecked.
    static void click(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }

    // Test doubles for the UI. Tests push file-dialog answers into ui.files and read the recorded
    // message boxes from ui.boxes.
    ui::ScopedUiDoubles ui;
    test::TempDir dir{"valkyn-loop-dialog"};
    std::shared_ptr<usb::EmulatedBus> bus;
    std::unique_ptr<CDlgDataCompare> dialog;
    // Registry indices a test added; TearDown removes each one.
    std::vector<int> used;
    // Initialised from the global when the fixture is constructed, before SetUp runs, so TearDown
    // can restore it.
    std::set<int> savedSelection = SelectedEndpoints;
};

TEST_F(LoopTestDialog, OffersTheOutAndInEndpointsAndTheRecordsDefaults)
{
    makeDialog();
    QStringList outs, ins;
    for (int i = 0; i < dialog->outCombo()->count(); ++i)
        outs << dialog->outCombo()->itemText(i);
    for (int i = 0; i < dialog->inCombo()->count(); ++i)
        ins << dialog->inCombo()->itemText(i);
    // On the default loopback, the OUT and IN endpoints 1 and 2 are listed by number, type and
    // direction, and the first of each is preselected.
    EXPECT_EQ(outs, (QStringList{"EP: 1 - Bulk - OUT", "EP: 2 - Interrupt - OUT"}));
    EXPECT_EQ(ins, (QStringList{"EP: 1 - Bulk - IN", "EP: 2 - Interrupt - IN"}));
    EXPECT_EQ(dialog->outCombo()->currentIndex(), 0);
    EXPECT_EQ(dialog->inCombo()->currentIndex(), 0);
    // Defaults are a transfer length of 1, a packet length of 512, an interval of 0 and
    // stop-on-error off.
    EXPECT_EQ(dialog->transferLengthEdit()->text(), "1");
    EXPECT_EQ(dialog->packetLengthEdit()->text(), "512");
    EXPECT_EQ(dialog->intervalEdit()->text(), "0");
    EXPECT_FALSE(dialog->stopOnErrorBox()->isChecked());
    EXPECT_EQ(dialog->startButton()->text(), "开始测试");
    // Enter and Escape neither start the test nor close the dialog.
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    QTest::keyClick(dialog->packetLengthEdit(), Qt::Key_Return);
    // The dialog is still visible, no box opened and no test runs, so neither key had any effect.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(ui.boxes.messages.empty());
    EXPECT_FALSE(dialog->running());
}

TEST_F(LoopTestDialog, RxNameIsMadeFromTheTxName)
{
    // The Rx name puts "Rx0" before the last extension of the file name only. A dot in a folder is
    // not an extension, and "archive.tar.gz" becomes "archive.tarRx0.gz".
    const std::pair<QString, QString> cases[] = {
        {"/data/test/send.bin", "/data/test/sendRx0.bin"},
        {"/data/test/archive.tar.gz", "/data/test/archive.tarRx0.gz"},
        {"/data/v1.2/send", "/data/v1.2/sendRx0"}, // no extension: the dot is in a folder name
        {"/data/send", "/data/sendRx0"},
    };
    for (const auto& [tx, rx] : cases)
        EXPECT_EQ(CDlgDataCompare::rxFileNameFor(tx), rx) << tx.toStdString();

    makeDialog();
    // The path need not exist: choosing it only fills the edits, and the Rx edit and compareInfo
    // take the derived name.
    chooseTx("/data/test/send.bin");
    EXPECT_EQ(dialog->txEdit()->text(), "/data/test/send.bin");
    EXPECT_EQ(dialog->rxEdit()->text(), "/data/test/sendRx0.bin");
    EXPECT_EQ(dialog->compareInfo().rxPath, u"/data/test/sendRx0.bin");
}

TEST_F(LoopTestDialog, ChecksTheEditsBeforeAStart)
{
    struct Case {
        const char* transfer;
        const char* packet;
        const char* interval;
        const char* message; // nullptr: accepted
    };
    // Each length must be from 1 to 4194304, and empty edits are refused with a box whose text is
    // compared exactly. The last row, with both lengths at the maximum, is accepted and runs.
    const Case cases[] = {
        {"", "512", "0", "请正确设置单次收发长度"},
        {"0", "512", "0", "单次收发长度至少为 1"},
        {"4194305", "512", "0", "单次收发长度最大可设为 4194304 ( 4 MB )"},
        {"1", "", "0", "请正确设置单次收发长度"},
        {"1", "0", "0", "数据包长至少为 1"},
        {"1", "4194305", "0", "数据包长最大可设为 4194304 ( 4 MB )"},
        {"1", "512", "", "请正确设置间隔时间"},
        {"4194304", "4194304", "0", nullptr},
    };
    makeDialog();
    // Without a Tx file the log says so, and no box opens.
    dialog->startButton()->click();
    // With no Tx file, a start only writes a log line and opens no message box.
    EXPECT_TRUE(logHas("请先选择 Tx 数据文件"));
    EXPECT_TRUE(ui.boxes.messages.empty());

    // An 8192-byte Tx file, which is the 0x2000 bytes the accepted row's completion line states.
    writeFile(dir / "tx.bin", pattern(8192, 0));
    chooseTx(dir / "tx.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.transfer) + " / " + c.packet + " / " + c.interval);
        // Clears the recorded boxes so each row sees only its own message.
        ui.boxes.messages.clear();
        dialog->transferLengthEdit()->setText(QString::fromUtf8(c.transfer));
        dialog->packetLengthEdit()->setText(QString::fromUtf8(c.packet));
        dialog->intervalEdit()->setText(QString::fromUtf8(c.interval));
        dialog->startButton()->click();
        if (c.message) {
            // Exactly one box with that text. No test started, so the dialog is idle for the next
            // row.
            EXPECT_EQ(ui.boxes.texts(), QStringList{QString::fromUtf8(c.message)});
            continue;
        }
        EXPECT_TRUE(ui.boxes.messages.empty());
        // The accepted row compares the whole 8192-byte file, even though its transfer and packet
        // lengths of 4 MiB exceed the file.
        ASSERT_TRUE(waitFor([&] { return logHas("测试完成，累计比对 0x2000 字节"); })) << logs();
        ASSERT_TRUE(waitFor([&] { return !dialog->running(); }));
        // compareInfo keeps the packet length taken from the edit.
        EXPECT_EQ(dialog->compareInfo().packetLength, 4194304);
    }
}

TEST_F(LoopTestDialog, MovesSixtyFourMebibytesOverTheLoopbackAndComparesEveryByte)
{
    // 64u << 20 is 67108864 bytes, which is 0x4000000, the total in the completion line.
    const Bytes reference = pattern(64u << 20, 0);
    writeFile(dir / "big.bin", reference);
    makeDialog();
    chooseTx(dir / "big.bin");
    // With 65536-byte packets the file is 1024 packets.
    dialog->packetLengthEdit()->setText("65536");
    dialog->startButton()->click();
    ASSERT_TRUE(waitFor([&] { return logHas("测试完成，累计比对 0x4000000 字节"); }, kLargeTestDeadlineMs)) << logs();
    ASSERT_TRUE(waitFor([&] { return !dialog->running(); }));
    EXPECT_FALSE(logHas("比对失败"));
    EXPECT_TRUE(ui.boxes.messages.empty());
    // The Rx file is polled until it reaches full size before it is read, rather than read right
    // after the log line appears.
    ASSERT_TRUE(waitFor([&] { return std::filesystem::file_size(dir / "bigRx0.bin") == reference.size(); }));
    // The Rx file, named bigRx0.bin after big.bin, holds exactly the bytes that were sent.
    EXPECT_TRUE(readFile(dir / "bigRx0.bin") == reference);
    // The Tx file is what was sent, unchanged.
    EXPECT_TRUE(readFile(dir / "big.bin") == reference);

    // Calls the timer slot directly so the labels update now, without waiting for the timer.
    dialog->OnTimerCounts();
    // Both counts equal the file size of 67108864 bytes.
    EXPECT_EQ(dialog->sentCountLabel()->text(), "67108864 B");
    EXPECT_EQ(dialog->receivedCountLabel()->text(), "67108864 B");
    // After a reset the counts, and the next speeds, start from 0.
    dialog->resetButton()->click();
    dialog->OnTimerCounts();
    EXPECT_EQ(dialog->sentCountLabel()->text(), "0 B");
    EXPECT_EQ(dialog->receivedCountLabel()->text(), "0 B");
    EXPECT_EQ(dialog->sendSpeedLabel()->text(), "0.0B/s");
    EXPECT_EQ(dialog->receiveSpeedLabel()->text(), "0.0B/s");
}

TEST_F(LoopTestDialog, AMismatchFromAScriptedDeviceStopsTheTest)
{
    // The device takes everything on OUT 0x01 and answers on IN 0x81 with the reference, one byte
    // of it changed.
    Bytes answer = pattern(64 * 1024, 0);
    // The file holds the unchanged pattern. The device's answer has byte 40000 XORed with a
    // nonzero value, so it always differs and the compare can fail only there.
    writeFile(dir / "tx.bin", answer);
    answer[40000] ^= 0x5A;
    auto device = bus->device("1-1");
    // OUT 0x01 takes whatever is written to it.
    device->sink(0x01);
    // The read position and its mutex are shared pointers so the copied lambda keeps its state
    // across calls. The lock serialises the calls.
    auto position = std::make_shared<std::size_t>(0);
    auto guard = std::make_shared<std::mutex>();
    device->source(0x81, [answer, position, guard](std::size_t maxPacket) {
        std::lock_guard lock(*guard);
        // Each call returns a full packet of maxPacket bytes. Once the answer runs out, the rest
        // of the packet stays zero.
        Bytes packet(maxPacket, 0);
        for (auto& b : packet)
            if (*position < answer.size())
                b = answer[(*position)++];
        return packet;
    });
    makeDialog();
    chooseTx(dir / "tx.bin");
    // With stop-on-error checked, the first mismatch ends the test with the stop line instead of
    // the completion line.
    dialog->stopOnErrorBox()->setChecked(true);
    dialog->startButton()->click();
    ASSERT_TRUE(waitFor([&] { return logHas("比对失败，发生在第 0x"); })) << logs();
    ASSERT_TRUE(waitFor([&] { return logHas("停止测试，累计比对 0x"); })) << logs();
    ASSERT_TRUE(waitFor([&] { return !dialog->running(); }));
    EXPECT_FALSE(logHas("测试完成"));
    // The button shows its idle caption again.
    EXPECT_EQ(dialog->startButton()->text(), "开始测试");
}

TEST_F(LoopTestDialog, WhileATestRunsItsSettingsAndFilesAreLocked)
{
    // 2048000 bytes and an interval of 3 keep the test running long enough to see its locked
    // state.
    writeFile(dir / "tx.bin", pattern(512 * 4000, 0));
    makeDialog();
    chooseTx(dir / "tx.bin");
    dialog->intervalEdit()->setText("3");
    dialog->bufferModeBox()->setChecked(true);
    dialog->startButton()->click();
    // Buffer mode is logged at the start.
    EXPECT_TRUE(logHas("启用缓冲模式"));
    ASSERT_TRUE(waitFor([&] { return dialog->running(); })) << logs();
    EXPECT_EQ(dialog->startButton()->text(), "停止测试");
    // Every setting and file control is disabled while the test runs. A failure names the widget's
    // class.
    for (QWidget* w : std::initializer_list<QWidget*>{
             dialog->outCombo(), dialog->inCombo(), dialog->transferLengthEdit(), dialog->packetLengthEdit(),
             dialog->intervalEdit(), dialog->bufferModeBox(), dialog->stopOnErrorBox(), dialog->txEdit(),
             dialog->txBrowseButton(), dialog->rxBrowseButton()})
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();

    // A second click on the same button stops the test.
    dialog->startButton()->click();
    ASSERT_TRUE(waitFor([&] { return !dialog->running(); })) << logs();
    ASSERT_TRUE(waitFor([&] { return logHas("停止测试，累计比对 0x"); })) << logs();
    // The controls are enabled again once the test has stopped.
    EXPECT_TRUE(dialog->txBrowseButton()->isEnabled());
    EXPECT_TRUE(dialog->packetLengthEdit()->isEnabled());
}

TEST_F(LoopTestDialog, RefusesEndpointsThatAnotherWindowUses)
{
    writeFile(dir / "tx.bin", pattern(4096, 0));
    // Registry index 0 is OUT endpoint 1 and index 1 is IN endpoint 1. The box names the busy
    // endpoint and its direction.
    const std::pair<int, QString> cases[] = {
        {0, QStringLiteral("EP: 1 Bulk OUT 正在写入数据，\n为避免比对出错，请先关闭相关窗口！")},
        {1, QStringLiteral("EP: 1 Bulk IN 正在读取数据，\n为避免比对出错，请先关闭相关窗口！")},
    };
    makeDialog();
    chooseTx(dir / "tx.bin");
    for (const auto& [index, text] : cases) {
        ui.boxes.messages.clear();
        // Marks the endpoint busy as another window would, and records it so TearDown removes it
        // even if an expectation fails.
        EndpointRegistry::instance().add(index);
        used.push_back(index);
        dialog->startButton()->click();
        EXPECT_EQ(ui.boxes.texts(), QStringList{text});
        // Freed before the next row so only one endpoint is busy in each case.
        EndpointRegistry::instance().remove(index);
        // Pending bus messages are delivered before running() is checked, so a queued start would
        // show.
        MessageBus::deliverPending();
        EXPECT_FALSE(dialog->running());
        EXPECT_FALSE(logHas("开始测试"));
    }
}

TEST_F(LoopTestDialog, ADeviceWithoutAnOutEndpointIsRefusedWithAMessage)
{
    // Device 1-3 with vendor 0xF055 and product 0x7909 has one interface holding only bulk IN
    // 0x81, so it has no OUT endpoint.
    usb::EmulatedDeviceSpec spec;
    spec.sysName = "1-3";
    spec.deviceDescriptor = usb::emu::deviceDescriptor(0xF055, 0x7909, 0xFF, 0, 0, 0);
    spec.configDescriptor = usb::emu::configDescriptor({{0, 0xFF, {{0x81, usb::TransferType::Bulk, 512}}}});
    spec.languages.clear();
    bus->plug(spec);
    DevInfoModel::instance().closeHandle();
    ASSERT_TRUE(DevInfoModel::instance().enumerateDevices());
    std::u16string id;
    // Finds the new device by PID_7909 in its instance id; if several match, the last one is used.
    for (const auto& entry : DevInfoModel::instance().devices())
        if (entry.instanceId.find(u"PID_7909") != std::u16string::npos)
            id = entry.instanceId;
    ASSERT_FALSE(id.empty());
    open(id);

    writeFile(dir / "tx.bin", pattern(4096, 0));
    makeDialog();
    // The OUT list is empty and the IN list holds only 0x81.
    EXPECT_EQ(dialog->outCombo()->count(), 0);
    EXPECT_EQ(dialog->inCombo()->count(), 1);
    chooseTx(dir / "tx.bin");
    dialog->startButton()->click();
    // The start is refused with a box instead of running.
    EXPECT_EQ(ui.boxes.texts(), QStringList{QStringLiteral("没有可用的下传端点，无法开始测试")});
    MessageBus::deliverPending();
    EXPECT_FALSE(dialog->running());
}

TEST_F(LoopTestDialog, TheRxFileChosenByTheUserNeverReplacesTheTxFile)
{
    writeFile(dir / "tx.bin", pattern(4096, 0));
    makeDialog();
    chooseTx(dir / "tx.bin");
    // The Tx file is chosen as the Rx file too. The start is refused, and the Tx file stays byte
    // for byte the same.
    ui.files.answers.push_back(qpath(dir / "tx.bin"));
    dialog->rxBrowseButton()->click();
    dialog->startButton()->click();
    EXPECT_EQ(ui.boxes.texts(),
              QStringList{QStringLiteral("上传比对文件不能与下传数据文件相同，请重新选择上传比对文件")});
    MessageBus::deliverPending();
    EXPECT_FALSE(logHas("开始测试"));
    EXPECT_TRUE(readFile(dir / "tx.bin") == pattern(4096, 0));

    // Another chosen file is where the received data go.
    ui.boxes.messages.clear();
    // A different Rx file is created by the run and holds all 4096 received bytes.
    ui.files.answers.push_back(qpath(dir / "chosen.bin"));
    dialog->rxBrowseButton()->click();
    dialog->startButton()->click();
    ASSERT_TRUE(waitFor([&] { return logHas("测试完成，累计比对 0x1000 字节"); })) << logs();
    ASSERT_TRUE(waitFor([&] {
        return std::filesystem::exists(dir / "chosen.bin") && std::filesystem::file_size(dir / "chosen.bin") == 4096;
    }));
    EXPECT_TRUE(ui.boxes.messages.empty());
}

// The loop test switches buffering at its start as its box says, through the windows' own
// switch: every window's box shows what it left (download for every OUT window, upload for the IN
// windows of its IN endpoint only), and a window whose send it changed says so in its log.
TEST_F(LoopTestDialog, ItsBufferSwitchShowsInTheWindowsBoxesAndIsToldToASendingWindow)
{
    // Records the windows' log lines for the exact match below.
    test::RecordingLogReceiver log;
    AppSettings.BaseSetting.iWriteTimeout = 60000;
    // The test runs on OUT 0x01 and IN 0x81; one OUT window sends on 0x02 meanwhile.
    auto out = openWindow<CDialogDebugOUT>(0x02);
    auto in = openWindow<CDialogDebugIN>(0x81);
    auto otherIn = openWindow<CDialogDebugIN>(0x82);
    auto* outBox = test::findWidget<QCheckBox>(out->sendPanel(), "bufferBox");
    auto* inBox = test::findWidget<QCheckBox>(in->receivePanel(), "bufferBox");
    auto* otherInBox = test::findWidget<QCheckBox>(otherIn->receivePanel(), "bufferBox");
    // All three boxes are checked by mouse first, so a switch away from checked shows.
    for (QCheckBox* box : {outBox, inBox, otherInBox})
        click(box);
    ASSERT_TRUE(outBox->isChecked() && inBox->isChecked() && otherInBox->isChecked());
    auto* send = test::findWidget<QPushButton>(out->sendPanel(), "sendButton");
    // Timed sends with an interval of 20 keep OUT 0x02 sending during both loop tests.
    test::retype(test::findWidget<QLineEdit>(out->sendPanel(), "intervalEdit"), QStringLiteral("20"));
    click(test::findWidget<QCheckBox>(out->sendPanel(), "timedBox"));
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return send->text() == QStringLiteral("停止发送"); }));

    writeFile(dir / "tx.bin", pattern(4096, 0));
    makeDialog();
    chooseTx(dir / "tx.bin");
    // The direct run goes first and clears the boxes; the buffered run then sets them again. IN
    // 0x82 is not part of the test and stays checked.
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        log.clear();
        dialog->bufferModeBox()->setChecked(buffered);
        dialog->startButton()->click();
        // Checked right after the click, because the switch happens when the test starts.
        EXPECT_EQ(outBox->isChecked(), buffered);
        EXPECT_EQ(inBox->isChecked(), buffered);
        EXPECT_TRUE(otherInBox->isChecked()) << "another IN endpoint";
        const std::string line = out->name().toStdString() + (buffered ? ": 开启驱动缓冲下传" : ": 取消驱动缓冲下传");
        // Exactly one line is logged, by the sending OUT window, and the IN windows log nothing.
        EXPECT_EQ(log.texts(), std::vector<std::string>{line}) << log.allTexts();
        ASSERT_TRUE(waitFor([&] { return logHas("测试完成，累计比对 0x1000 字节"); })) << logs();
        ASSERT_TRUE(waitFor([&] { return !dialog->running(); }));
        // Clears the dialog log so the next run cannot match the previous completion line.
        dialog->logList()->clear();
    }
    // Stops the timed send before TearDown runs.
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return send->text() == QStringLiteral("开始发送"); }));
}

// A buffered send that failed in an OUT window leaves nothing for the next writes: a loop test
// started afterwards, buffered or not, sends its first packet and every one after it.
TEST_F(LoopTestDialog, AFailedBufferedSendBeforeItSpoilsNoPacketOfIt)
{
    test::RecordingLogReceiver log;
    // The loopback has room for 1024 bytes and no reader, so a 3000-byte send fills it and the
    // rest fails.
    bus->device("1-1")->loopback(0x01, 0x81, 1024); // room for 1024 B, and nobody reads
    {
        auto out = openWindow<CDialogDebugOUT>(0x01);
        click(test::findWidget<QCheckBox>(out->sendPanel(), "bufferBox"));
        QString text;
        // Builds 3000 characters from 300 ten-character chunks.
        while (text.size() < 3000)
            text += QStringLiteral("0123456789");
        test::retype(test::findWidget<QPlainTextEdit>(out->sendPanel(), "textEdit"), text);
        auto* send = test::findWidget<QPushButton>(out->sendPanel(), "sendButton");
        QTest::mouseClick(send, Qt::LeftButton);
        // Looks up the emulated device behind the handle to read the download counts of endpoint
        // 1.
        const auto device = usb::UsbStack::instance().find(DevInfoModel::instance().getHandle());
        ASSERT_TRUE(waitFor([&] {
            const auto counts = device->downloadCounts(1);
            // Waits for the idle caption, nothing in flight, and 1976 unsent bytes, which is 3000
            // minus the 1024 taken.
            return send->text() == QStringLiteral("开始发送") && counts.inFlight == 0 && counts.notSent == 1976;
        }));
        // Delivers pending messages so the window's failure line reaches the recorded log.
        MessageBus::deliverPending();
        EXPECT_NE(log.allTexts().find("EP:1 OUT端点发送失败，1976 B 数据未发送。"), std::string::npos) << log.allTexts();
    }
    // What the device took is read; the loopback gets its usual room again.
    Bytes back(1024);
    std::uint32_t n = 1024;
    // Reads the 1024 bytes the device holds, which empties the loopback.
    ASSERT_EQ(KX790ReadEndP(DevInfoModel::instance().getHandle(), 1, back.data(), &n), 1);
    ASSERT_EQ(n, 1024u);
    // Without a size, the loopback gets its usual room back.
    bus->device("1-1")->loopback(0x01, 0x81);

    writeFile(dir / "tx.bin", pattern(4096, 0));
    makeDialog();
    chooseTx(dir / "tx.bin");
    // Buffered first, then direct. Each run must compare all 4096 bytes with no send failure.
    for (const bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "buffered" : "direct");
        dialog->bufferModeBox()->setChecked(buffered);
        dialog->startButton()->click();
        // The wait also ends when the test stops, so a failed run fails the expectations below
        // instead of timing out.
        ASSERT_TRUE(waitFor([&] { return logHas("测试完成，累计比对 0x1000 字节") || !dialog->running(); })) << logs();
        ASSERT_TRUE(waitFor([&] { return !dialog->running(); }));
        EXPECT_TRUE(logHas("测试完成，累计比对 0x1000 字节")) << logs();
        EXPECT_FALSE(logHas("发送失败")) << logs();
        dialog->logList()->clear();
    }
}

TEST_F(LoopTestDialog, ItsLogCountsRepeatsOfItsOwn)
{
    makeDialog();
    // A repeat of the last line is folded into it with a count of "(2)". A line with % and braces
    // appears as given after ">> ".
    dialog->AppendLog("启用缓冲模式");
    dialog->AppendLog("启用缓冲模式");
    dialog->AppendLog("100% {x}");
    const QStringList lines = dialog->logList()->lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith("启用缓冲模式 (2)")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(">> 100% {x}")) << lines[1].toStdString();
}

TEST_F(LoopTestDialog, Screenshot)
{
    for (const bool chinese : {true, false}) {
        // Sets the global language flag; it is set back to Chinese after the loop.
        bIsChinese = chinese;
        makeDialog();
        dialog->AppendLog("开始测试");
        dialog->OnTimerCounts();
        // Processes events so the layout and labels are drawn before the screenshot.
        QApplication::processEvents();
        test::saveScreenshot(*dialog, chinese ? "loop_test_zh.png" : "loop_test_en.png");
    }
    bIsChinese = true;
}

} // namespace
} // namespace valkyn
