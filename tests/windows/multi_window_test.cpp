// The multi-endpoint window on the emulated loopback device: what the send panel sends on the bulk
// OUT endpoint comes back through the receive panel, counted on both sides; the busy rules of the
// two kinds of sending and their log texts; the controls after the end reports; and the endpoint
// indices, held from the window's opening and free again once it has closed.
#include "window_test_env.h"

#include "engine/endpoint_registry.h"
#include "engine/rw_thread_ex.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/usb_stack.h"
#include "tests/support/qt/find_widget.h"
#include "windows/debug/dialog_debug_mul.h"
#include "windows/panels/dlg_rev_area.h"
#include "windows/panels/dlg_send_area.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <memory>

namespace valkyn {
namespace {

using namespace test;

const std::string kSendBusy = "当前已有发送任务正在执行，请在当前任务结束后重试.\n";
const std::string kFileBusy = "发送文件任务正在运行，请在当前任务结束后重试.\n";

class MultiWindowTest : public WindowTestEnv {
protected:
    std::unique_ptr<CDialogDebugWndMUL> open()
    {
        out = indexOf(0x01);
        in = indexOf(0x81);
        SelectedEndpoints = {out, in};
        DebugWindowArgs args;
        args.title = QString::fromStdU16String(EndpointRegistry::selectionTitle(SelectedEndpoints));
        args.bufferDirectory = QString::fromStdString(dir.path().string());
        auto window = std::make_unique<CDialogDebugWndMUL>(nullptr, args);
        window->resize(window->initialClientSize());
        window->show();
        return window;
    }
    static void click(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }
    int count(const std::string& text) const
    {
        const auto t = log.texts();
        return static_cast<int>(std::count(t.begin(), t.end(), text));
    }
    int out = -1, in = -1;
};

TEST_F(MultiWindowTest, BothIndicesAreHeldWhileTheWindowIsOpenAndFreeAfterwards)
{
    auto window = open();
    EXPECT_EQ(window->name(), QStringLiteral("EP: 1 Bulk OUT - EP: 1 Bulk IN"));
    EXPECT_EQ(window->outIndex(), out);
    EXPECT_EQ(window->inIndex(), in);
    EXPECT_EQ(test::findWidget<QLineEdit>(window->receivePanel(), "lengthEdit")->text(), QStringLiteral("512"));
    EXPECT_EQ(test::findWidget<QLineEdit>(window->sendPanel(), "lengthEdit")->text(), QStringLiteral("512"));
    EXPECT_FALSE(EndpointRegistry::instance().isFree(out));
    EXPECT_FALSE(EndpointRegistry::instance().isFree(in));
    window.reset();
    EXPECT_TRUE(EndpointRegistry::instance().isFree(out));
    EXPECT_TRUE(EndpointRegistry::instance().isFree(in));
}

TEST_F(MultiWindowTest, WhatIsSentComesBackCountedOnBothSides)
{
    auto window = open();
    CDlg_RevArea* rx = window->receivePanel();
    CDlg_SendArea* tx = window->sendPanel();
    auto* start = test::findWidget<QPushButton>(rx, "startButton");
    auto* rxInterval = test::findWidget<QLineEdit>(rx, "intervalEdit");
    auto* rxTimed = test::findWidget<QCheckBox>(rx, "timedBox");
    auto* rxLength = test::findWidget<QLineEdit>(rx, "lengthEdit");
    auto* text = test::findWidget<QPlainTextEdit>(tx, "textEdit");
    auto* send = test::findWidget<QPushButton>(tx, "sendButton");
    // Continuous reading: the interval stays locked from the start report to the end report.
    test::retype(rxInterval, QStringLiteral("0"));
    click(rxTimed);
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return start->text() == QStringLiteral("停止接收"); }));
    EXPECT_FALSE(rxInterval->isEnabled());
    EXPECT_FALSE(rxLength->isEnabled());

    text->setFocus();
    text->selectAll();
    QTest::keyClicks(text, QStringLiteral("hello, loopback"));
    QTest::mouseClick(send, Qt::LeftButton);
    std::uint64_t sent = 0, received = 0, unused = 0;
    ASSERT_TRUE(waitFor([&] {
        window->inEngine()->getCounts(unused, received);
        return received >= 15;
    }));
    ASSERT_TRUE(waitFor([&] { return send->text() == QStringLiteral("开始发送"); }));
    window->outEngine()->getCounts(sent, unused);
    EXPECT_EQ(sent, 15u);
    EXPECT_EQ(received, 15u);
    window->OnTimer();
    EXPECT_EQ(window->sentLabel()->text(), QStringLiteral("15 B"));
    EXPECT_EQ(window->receivedLabel()->text(), QStringLiteral("15 B"));

    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return start->text() == QStringLiteral("开始接收"); }));
    EXPECT_FALSE(rxInterval->isEnabled()) << "the timed box is still ticked";
    EXPECT_TRUE(rxTimed->isEnabled());
    EXPECT_TRUE(rxLength->isEnabled());
    // Only the window's own holds are left, and they go with it.
    EXPECT_FALSE(EndpointRegistry::instance().isFree(in));
    window.reset();
    EXPECT_TRUE(EndpointRegistry::instance().isFree(in));
    EXPECT_TRUE(EndpointRegistry::instance().isFree(out));

    // After clearing the counts the next update counts from zero.
    auto again = open();
    again->OnBnClickedClearCount();
    again->OnTimer();
    EXPECT_EQ(again->sentLabel()->text(), QStringLiteral("0 B"));
}

TEST_F(MultiWindowTest, AFileGoesOutInPacketsOfTheChosenLength)
{
    auto window = open();
    CDlg_SendArea* tx = window->sendPanel();
    auto* length = test::findWidget<QLineEdit>(tx, "lengthEdit");
    auto* sendFile = test::findWidget<QPushButton>(tx, "sendFileButton");
    const Bytes data = pattern(1050, 21);
    const auto file = dir / "packets.bin";
    {
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // Less than the endpoint's 512 bytes, so that the packets tell which length was used.
    length->setFocus();
    length->selectAll();
    QTest::keyClicks(length, QStringLiteral("100"));
    QTest::mouseClick(test::findWidget<QPushButton>(tx, "fileRowButton"), Qt::LeftButton);
    doubles.files.answers = {QString::fromStdString(file.string())};
    QTest::mouseClick(test::findWidget<QToolButton>(tx, "browseButton"), Qt::LeftButton);
    test::retype(test::findWidget<QLineEdit>(tx, "intervalEdit"), QStringLiteral("0"));
    QTest::mouseClick(sendFile, Qt::LeftButton);
    std::uint64_t sent = 0, unused = 0;
    ASSERT_TRUE(waitFor([&] {
        window->outEngine()->getCounts(sent, unused);
        return sent == data.size() && sendFile->text() == QStringLiteral("发送文件");
    })) << "sent "
        << sent;

    // The loopback keeps each write as one packet on IN 0x81.
    std::vector<std::uint32_t> sizes;
    Bytes back;
    Bytes packet(512);
    while (back.size() < data.size()) {
        std::uint32_t n = static_cast<std::uint32_t>(packet.size());
        if (KX790ReadEndP(handle(), 0x81, packet.data(), &n) == 0)
            break;
        sizes.push_back(n);
        back.insert(back.end(), packet.begin(), packet.begin() + n);
    }
    std::vector<std::uint32_t> expected(10, 100);
    expected.push_back(50);
    EXPECT_EQ(sizes, expected);
    EXPECT_TRUE(back == data);
}

TEST_F(MultiWindowTest, OneKindOfSendingRefusesTheOtherWithItsLogText)
{
    auto window = open();
    CDlg_SendArea* tx = window->sendPanel();
    auto* sendFile = test::findWidget<QPushButton>(tx, "sendFileButton");
    auto* timed = test::findWidget<QCheckBox>(tx, "timedBox");
    auto* send = test::findWidget<QPushButton>(tx, "sendButton");
    auto* length = test::findWidget<QLineEdit>(tx, "lengthEdit");
    auto* interval = test::findWidget<QLineEdit>(tx, "intervalEdit");
    // A file that takes a while: 64 packets of 512 bytes with 30 ms after each.
    const Bytes data = pattern(64 * 512, 7);
    const auto file = dir / "send.bin";
    {
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    QTest::mouseClick(test::findWidget<QPushButton>(tx, "fileRowButton"), Qt::LeftButton);
    doubles.files.answers = {QString::fromStdString(file.string())};
    QTest::mouseClick(test::findWidget<QToolButton>(tx, "browseButton"), Qt::LeftButton);
    test::retype(interval, QStringLiteral("30"));
    QTest::mouseClick(sendFile, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return window->fileRunning(); }));
    EXPECT_EQ(sendFile->text(), QStringLiteral("停止发送"));
    EXPECT_TRUE(timed->isChecked());
    EXPECT_FALSE(timed->isEnabled());
    EXPECT_FALSE(send->isEnabled());
    EXPECT_FALSE(length->isEnabled());

    // The send loop's start and stop requests are refused alike while the file goes out, and a
    // second file send is refused with its own text.
    window->StartStopSend(true, tx->config());
    window->StartStopSend(false, tx->config());
    window->SendFile(true, tx->config());
    EXPECT_EQ(count(kSendBusy), 2);
    EXPECT_EQ(count(kFileBusy), 1);
    EXPECT_FALSE(window->sendRunning());

    QTest::mouseClick(sendFile, Qt::LeftButton); // stop
    ASSERT_TRUE(waitFor([&] { return !window->fileRunning(); }));
    EXPECT_EQ(sendFile->text(), QStringLiteral("发送文件"));
    EXPECT_TRUE(timed->isChecked());
    EXPECT_TRUE(timed->isEnabled());
    EXPECT_TRUE(interval->isEnabled());
    EXPECT_TRUE(send->isEnabled());
    EXPECT_TRUE(length->isEnabled());

    // A timed send loop refuses a file send.
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return send->text() == QStringLiteral("停止发送"); }));
    EXPECT_FALSE(interval->isEnabled());
    EXPECT_FALSE(length->isEnabled());
    QTest::mouseClick(sendFile, Qt::LeftButton);
    EXPECT_EQ(count(kSendBusy), 3);
    EXPECT_FALSE(window->fileRunning());
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return send->text() == QStringLiteral("开始发送"); }));
    EXPECT_FALSE(interval->isEnabled()) << "the timed box is still ticked";
    EXPECT_TRUE(length->isEnabled());
}

// A buffered send whose queued writes fail after its last write returned: unticking the send
// panel's buffer box afterwards tells the switch and nothing of the send, whose run tells its
// own loss.
TEST_F(MultiWindowTest, ABufferedSendTellsItsOwnLossAndTheUntickOnlyTheSwitch)
{
    auto window = open();
    CDlg_SendArea* tx = window->sendPanel();
    auto* buffer = test::findWidget<QCheckBox>(tx, "bufferBox");
    auto* send = test::findWidget<QPushButton>(tx, "sendButton");
    auto device = usb::UsbStack::instance().find(handle());
    ASSERT_TRUE(device);
    auto bus = std::dynamic_pointer_cast<usb::EmulatedBus>(usb::UsbStack::instance().backend());
    ASSERT_TRUE(bus);
    // The IN side holds two packets and nobody reads it: the third write times out.
    constexpr std::size_t kRoom = 1024;
    bus->device("1-1")->loopback(0x01, 0x81, kRoom);
    click(buffer);
    ASSERT_TRUE(device->bufferedDownload());
    QString text;
    while (text.size() < 3000)
        text += QStringLiteral("0123456789");
    test::retype(test::findWidget<QPlainTextEdit>(tx, "textEdit"), text);
    QTest::mouseClick(send, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
        const auto counts = device->downloadCounts(1);
        return counts.inFlight == 0 && counts.notSent == text.size() - kRoom;
    }));
    ASSERT_TRUE(waitFor([&] { return send->text() == QStringLiteral("开始发送"); }));
    // The send told its own loss once, when it ended.
    ASSERT_TRUE(waitFor([&] {
        MessageBus::deliverPending();
        int n = 0;
        for (const auto& t : log.texts())
            n += t.starts_with("EP:1 OUT端点发送失败，1976 B 数据未发送。Error message: ");
        return n == 1;
    })) << log.allTexts();
    log.clear();
    click(buffer);
    ASSERT_FALSE(device->bufferedDownload());
    MessageBus::deliverPending();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"EP: 1 Bulk OUT - EP: 1 Bulk IN: 取消驱动缓冲下传"})
        << log.allTexts();
    std::uint64_t sent = 0, unused = 0;
    window->outEngine()->getCounts(sent, unused);
    EXPECT_EQ(sent, kRoom);
}

// Both panels' boxes show what the driver does: a switch made in another window on the device
// shows in them, each box its own switch, and a window that opens shows what the driver was left
// doing.
TEST_F(MultiWindowTest, BothBufferBoxesShowWhatTheDriverDoes)
{
    auto window = open();
    auto other = open();
    const auto box = [](QWidget* panel) { return test::findWidget<QCheckBox>(panel, "bufferBox"); };
    click(box(other->receivePanel()));
    EXPECT_TRUE(box(window->receivePanel())->isChecked());
    EXPECT_FALSE(box(window->sendPanel())->isChecked()) << "upload and download are two switches";
    click(box(other->sendPanel()));
    EXPECT_TRUE(box(window->sendPanel())->isChecked());
    other.reset();
    window.reset();
    window = open();
    EXPECT_TRUE(box(window->receivePanel())->isChecked());
    EXPECT_TRUE(box(window->sendPanel())->isChecked());
}

} // namespace
} // namespace valkyn
