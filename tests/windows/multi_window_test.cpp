// The multi-endpoint window on the emulated loopback device: what the send panel sends on the bulk
// OUT endpoint comes back through the receive panel, counted on both sides; the busy rules of the
// two kinds of sending and their log texts; the controls after the end reports; and the endpoint
// indices, held from the window's opening and free again once it has closed.
#include "window_test_env.h"

#include "engine/endpoint_registry.h"
#include "engine/rw_thread_ex.h"
#include "tests/support/qt/find_widget.h"
#include "windows/dialog_debug_mul.h"
#include "windows/dlg_rev_area.h"
#include "windows/dlg_send_area.h"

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
    // Continuous reading: the interval stays locked from the start report to the end report.
    test::retype(test::findWidget<QLineEdit>(rx, "intervalEdit"), QStringLiteral("0"));
    click(test::findWidget<QCheckBox>(rx, "timedBox"));
    QTest::mouseClick(test::findWidget<QPushButton>(rx, "startButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return test::findWidget<QPushButton>(rx, "startButton")->text() == QStringLiteral("停止接收"); }));
    EXPECT_FALSE(test::findWidget<QLineEdit>(rx, "intervalEdit")->isEnabled());
    EXPECT_FALSE(test::findWidget<QLineEdit>(rx, "lengthEdit")->isEnabled());

    test::findWidget<QPlainTextEdit>(tx, "textEdit")->setFocus();
    test::findWidget<QPlainTextEdit>(tx, "textEdit")->selectAll();
    QTest::keyClicks(test::findWidget<QPlainTextEdit>(tx, "textEdit"), QStringLiteral("hello, loopback"));
    QTest::mouseClick(test::findWidget<QPushButton>(tx, "sendButton"), Qt::LeftButton);
    std::uint64_t sent = 0, received = 0, unused = 0;
    ASSERT_TRUE(waitFor([&] {
        window->inEngine()->getCounts(unused, received);
        return received >= 15;
    }));
    ASSERT_TRUE(waitFor([&] { return test::findWidget<QPushButton>(tx, "sendButton")->text() == QStringLiteral("开始发送"); }));
    window->outEngine()->getCounts(sent, unused);
    EXPECT_EQ(sent, 15u);
    EXPECT_EQ(received, 15u);
    window->OnTimer();
    EXPECT_EQ(window->sentLabel()->text(), QStringLiteral("15 B"));
    EXPECT_EQ(window->receivedLabel()->text(), QStringLiteral("15 B"));

    QTest::mouseClick(test::findWidget<QPushButton>(rx, "startButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return test::findWidget<QPushButton>(rx, "startButton")->text() == QStringLiteral("开始接收"); }));
    EXPECT_FALSE(test::findWidget<QLineEdit>(rx, "intervalEdit")->isEnabled()) << "the timed box is still ticked";
    EXPECT_TRUE(test::findWidget<QCheckBox>(rx, "timedBox")->isEnabled());
    EXPECT_TRUE(test::findWidget<QLineEdit>(rx, "lengthEdit")->isEnabled());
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
    const Bytes data = pattern(1050, 21);
    const auto file = dir / "packets.bin";
    {
        std::ofstream f(file, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // Less than the endpoint's 512 bytes, so that the packets tell which length was used.
    test::findWidget<QLineEdit>(tx, "lengthEdit")->setFocus();
    test::findWidget<QLineEdit>(tx, "lengthEdit")->selectAll();
    QTest::keyClicks(test::findWidget<QLineEdit>(tx, "lengthEdit"), QStringLiteral("100"));
    QTest::mouseClick(test::findWidget<QPushButton>(tx, "fileRowButton"), Qt::LeftButton);
    doubles.files.answers = {QString::fromStdString(file.string())};
    QTest::mouseClick(test::findWidget<QToolButton>(tx, "browseButton"), Qt::LeftButton);
    test::retype(test::findWidget<QLineEdit>(tx, "intervalEdit"), QStringLiteral("0"));
    QTest::mouseClick(test::findWidget<QPushButton>(tx, "sendFileButton"), Qt::LeftButton);
    std::uint64_t sent = 0, unused = 0;
    ASSERT_TRUE(waitFor([&] {
        window->outEngine()->getCounts(sent, unused);
        return sent == data.size() && test::findWidget<QPushButton>(tx, "sendFileButton")->text() == QStringLiteral("发送文件");
    })) << "sent " << sent;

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
    test::retype(test::findWidget<QLineEdit>(tx, "intervalEdit"), QStringLiteral("30"));
    QTest::mouseClick(test::findWidget<QPushButton>(tx, "sendFileButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return window->fileRunning(); }));
    EXPECT_EQ(test::findWidget<QPushButton>(tx, "sendFileButton")->text(), QStringLiteral("停止发送"));
    EXPECT_TRUE(test::findWidget<QCheckBox>(tx, "timedBox")->isChecked());
    EXPECT_FALSE(test::findWidget<QCheckBox>(tx, "timedBox")->isEnabled());
    EXPECT_FALSE(test::findWidget<QPushButton>(tx, "sendButton")->isEnabled());
    EXPECT_FALSE(test::findWidget<QLineEdit>(tx, "lengthEdit")->isEnabled());

    // The send loop's start and stop requests are refused alike while the file goes out, and a
    // second file send is refused with its own text.
    window->StartStopSend(true, tx->config());
    window->StartStopSend(false, tx->config());
    window->SendFile(true, tx->config());
    EXPECT_EQ(count(kSendBusy), 2);
    EXPECT_EQ(count(kFileBusy), 1);
    EXPECT_FALSE(window->sendRunning());

    QTest::mouseClick(test::findWidget<QPushButton>(tx, "sendFileButton"), Qt::LeftButton); // stop
    ASSERT_TRUE(waitFor([&] { return !window->fileRunning(); }));
    EXPECT_EQ(test::findWidget<QPushButton>(tx, "sendFileButton")->text(), QStringLiteral("发送文件"));
    EXPECT_TRUE(test::findWidget<QCheckBox>(tx, "timedBox")->isChecked());
    EXPECT_TRUE(test::findWidget<QCheckBox>(tx, "timedBox")->isEnabled());
    EXPECT_TRUE(test::findWidget<QLineEdit>(tx, "intervalEdit")->isEnabled());
    EXPECT_TRUE(test::findWidget<QPushButton>(tx, "sendButton")->isEnabled());
    EXPECT_TRUE(test::findWidget<QLineEdit>(tx, "lengthEdit")->isEnabled());

    // A timed send loop refuses a file send.
    QTest::mouseClick(test::findWidget<QPushButton>(tx, "sendButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return test::findWidget<QPushButton>(tx, "sendButton")->text() == QStringLiteral("停止发送"); }));
    EXPECT_FALSE(test::findWidget<QLineEdit>(tx, "intervalEdit")->isEnabled());
    QTest::mouseClick(test::findWidget<QPushButton>(tx, "sendFileButton"), Qt::LeftButton);
    EXPECT_EQ(count(kSendBusy), 3);
    EXPECT_FALSE(window->fileRunning());
    QTest::mouseClick(test::findWidget<QPushButton>(tx, "sendButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return test::findWidget<QPushButton>(tx, "sendButton")->text() == QStringLiteral("开始发送"); }));
    EXPECT_FALSE(test::findWidget<QLineEdit>(tx, "intervalEdit")->isEnabled()) << "the timed box is still ticked";
    EXPECT_TRUE(test::findWidget<QLineEdit>(tx, "lengthEdit")->isEnabled());
}

} // namespace
} // namespace valkyn
