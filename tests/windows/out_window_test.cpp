// The OUT window on the emulated loopback device: text, hexadecimal bytes and a file arrive at the
// loopback byte for byte; the record keeps what was sent and saves it over several capture pieces
// under the "%s_%d.txt" names; one send task at a time; closing while sending ends the task first.
#include "window_test_env.h"

#include "display/widgets/hex_edit.h"
#include "display/widgets/per_edit.h"
#include "engine/endpoint_registry.h"
#include "engine/rw_thread_out.h"
#include "tests/support/qt/find_widget.h"
#include "windows/debug/dialog_debug_out.h"
#include "windows/panels/dlg_send_area.h"

#include <QCheckBox>
#include <QClipboard>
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

class OutWindowTest : public WindowTestEnv {
protected:
    void TearDown() override
    {
        CPerEdit::SetDefaultCaptureLimits({});
        WindowTestEnv::TearDown();
    }

    std::unique_ptr<CDialogDebugOUT> open(int index)
    {
        SelectedEndpoints = {index};
        DebugWindowArgs args;
        args.title = QString::fromStdU16String(EndpointRegistry::selectionTitle(SelectedEndpoints));
        args.bufferDirectory = QString::fromStdString(dir.path().string());
        args.captureFolderName = QStringLiteral("out");
        auto window = std::make_unique<CDialogDebugOUT>(nullptr, args);
        window->resize(window->initialClientSize());
        window->show();
        return window;
    }
    static void click(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); }
    static void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    // Everything the loopback gives back on IN 0x81 until `size` bytes came or nothing more comes.
    Bytes readBack(std::size_t size)
    {
        Bytes got;
        Bytes buffer(4096);
        int idle = 0;
        while (got.size() < size && idle < 3) {
            std::uint32_t n = static_cast<std::uint32_t>(buffer.size());
            if (KX790ReadEndP(handle(), 0x81, buffer.data(), &n) == 0 || n == 0) {
                ++idle;
                continue;
            }
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
        }
        return got;
    }
    bool waitIdle(CDialogDebugOUT& w)
    {
        return waitFor([&] {
            return test::findWidget<QPushButton>(w.sendPanel(), "sendButton")->text() == QStringLiteral("开始发送") &&
                   test::findWidget<QPushButton>(w.sendPanel(), "sendFileButton")->text() == QStringLiteral("发送文件");
        });
    }
    // Replaces the hexadecimal data with the bytes as a user does: everything selected and
    // deleted, the bytes pasted as hexadecimal text.
    static void pasteHex(CDlg_SendArea& panel, const Bytes& bytes)
    {
        QString hex;
        for (const std::uint8_t b : bytes)
            hex += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0'));
        QApplication::clipboard()->setText(hex);
        auto* editor = test::findWidget<CHexEdit>(&panel, "hexEdit");
        QTest::keyClick(editor, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
        QTest::keyClick(editor, Qt::Key_Delete);
        QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
    }
    static void typeText(CDlg_SendArea& panel, const QString& text)
    {
        test::retype(test::findWidget<QPlainTextEdit>(&panel, "textEdit"), text);
    }
    // Sends the bytes once as hexadecimal data and waits until the loopback gave them back and
    // the record shows them.
    void sendHexOnce(CDialogDebugOUT& w, const Bytes& bytes)
    {
        click(test::findWidget<QCheckBox>(w.sendPanel(), "hexBox"));
        pasteHex(*w.sendPanel(), bytes);
        click(test::findWidget<QPushButton>(w.sendPanel(), "sendButton"));
        ASSERT_TRUE(readBack(bytes.size()) == bytes);
        ASSERT_TRUE(waitIdle(w));
        ASSERT_TRUE(waitFor([&] {
            w.record()->Refresh();
            return w.record()->SentShown() >= bytes.size();
        }));
    }
};

TEST_F(OutWindowTest, TextAndHexadecimalBytesArriveByteForByte)
{
    const int index = indexOf(0x01);
    auto window = open(index);
    auto* send = test::findWidget<QPushButton>(window->sendPanel(), "sendButton");
    EXPECT_EQ(window->name(), QStringLiteral("EP: 1 Bulk OUT"));
    EXPECT_EQ(window->config().length, 512u);
    EXPECT_FALSE(test::findWidget<QLineEdit>(window->sendPanel(), "lengthEdit")->isVisible());
    EXPECT_TRUE(window->recordHexBox()->isChecked());
    EXPECT_TRUE(window->autoScrollBox()->isChecked());

    // Text in the Encode setting (GBK), longer than one packet.
    QString text = QStringLiteral("中文 text ");
    while (text.size() < 700)
        text += QStringLiteral("0123456789");
    typeText(*window->sendPanel(), text);
    click(send);
    const std::string gbk = utf8ToGbk(text.toStdString());
    EXPECT_TRUE(readBack(gbk.size()) == Bytes(gbk.begin(), gbk.end()));
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_TRUE(EndpointRegistry::instance().isFree(index));

    // Hexadecimal bytes.
    click(test::findWidget<QCheckBox>(window->sendPanel(), "hexBox"));
    const Bytes bytes = pattern(1500, 3);
    pasteHex(*window->sendPanel(), bytes);
    click(send);
    EXPECT_TRUE(readBack(bytes.size()) == bytes);
    ASSERT_TRUE(waitIdle(*window));

    // The record shows all of it as sent data, and the counters count it.
    ASSERT_TRUE(waitFor([&] {
        window->record()->Refresh();
        return window->record()->SentShown() >= gbk.size() + bytes.size();
    }));
    EXPECT_EQ(window->record()->ReceivedShown(), 0u);
    window->OnTimer();
    EXPECT_EQ(window->totalLabel()->text(), QStringLiteral("%1 B").arg(gbk.size() + bytes.size()));
}

TEST_F(OutWindowTest, UntickingTheRecordsHexBoxShowsTheRecordAsTextInTheEncoding)
{
    const QString text = QStringLiteral("中文 record");
    for (const std::uint32_t encode : {0u, 1u}) {
        SCOPED_TRACE(encode == 1 ? "UTF-8" : "GBK");
        AppSettings.BaseSetting.Encode = encode;
        auto window = open(indexOf(0x01));
        typeText(*window->sendPanel(), text);
        click(test::findWidget<QPushButton>(window->sendPanel(), "sendButton"));
        const std::string sent = encode == 1 ? text.toStdString() : utf8ToGbk(text.toStdString());
        ASSERT_TRUE(readBack(sent.size()) == Bytes(sent.begin(), sent.end()));
        ASSERT_TRUE(waitIdle(*window));
        CPerEdit* record = window->record();
        ASSERT_TRUE(waitFor([&] {
            record->Refresh();
            return record->SentShown() >= sent.size();
        }));
        // What the user copies from the whole record.
        const auto copied = [&] {
            record->SetSelection({0, 0}, {record->LineCount(), UINT64_MAX});
            QApplication::clipboard()->clear();
            QTest::keyClick(record, Qt::Key_C, Qt::ControlModifier);
            return QApplication::clipboard()->text();
        };
        QString pairs;
        for (const char c : sent)
            pairs += QString::asprintf("%02X ", static_cast<unsigned char>(c));
        EXPECT_EQ(copied().trimmed().toStdString(), pairs.trimmed().toStdString());
        click(window->recordHexBox());
        EXPECT_FALSE(window->recordHexBox()->isChecked());
        EXPECT_EQ(copied().toStdString(), text.toStdString());
        click(window->recordHexBox());
        EXPECT_EQ(copied().trimmed().toStdString(), pairs.trimmed().toStdString());
    }
}

TEST_F(OutWindowTest, TheBufferBoxQueuesTheWritesAndTheyArriveInOrder)
{
    auto window = open(indexOf(0x01));
    auto* buffer = test::findWidget<QCheckBox>(window->sendPanel(), "bufferBox");
    auto device = usb::UsbStack::instance().find(handle());
    ASSERT_TRUE(device);
    auto bus = std::dynamic_pointer_cast<usb::EmulatedBus>(usb::UsbStack::instance().backend());
    ASSERT_TRUE(bus);
    click(buffer);
    ASSERT_TRUE(buffer->isChecked());
    EXPECT_TRUE(device->bufferedDownload());

    // A slow link: the three packets are still on their way when the send task has ended.
    bus->device("1-1")->setBandwidthCap(500);
    QString text;
    while (text.size() < 1500)
        text += QStringLiteral("0123456789");
    typeText(*window->sendPanel(), text);
    click(test::findWidget<QPushButton>(window->sendPanel(), "sendButton"));
    const std::string bytes = text.toStdString();
    // The writes return once queued; the counter counts their bytes only once the link took them.
    ASSERT_TRUE(waitFor([&] { return device->downloadCounts(1).queued > 0; }));
    std::uint64_t tx = 0, rx = 0;
    window->engine()->getCounts(tx, rx);
    EXPECT_LT(tx, bytes.size()) << "queued bytes counted as sent";
    ASSERT_TRUE(waitFor([&] {
        window->engine()->getCounts(tx, rx);
        return tx >= bytes.size();
    })) << "sent "
        << tx;
    EXPECT_EQ(tx, bytes.size());
    EXPECT_EQ(device->downloadCounts(1).queued, 0u);
    ASSERT_TRUE(waitIdle(*window));
    bus->device("1-1")->setBandwidthCap(0);
    EXPECT_TRUE(readBack(bytes.size()) == Bytes(bytes.begin(), bytes.end()));

    click(buffer);
    EXPECT_FALSE(device->bufferedDownload());
}

// Room for 1024 B, nobody reading, 3000 B sent with the box ticked: 1976 B fail by the time-out
// after the send's last write returned. The send tells them once, itself, when it ends; the
// switch-off tells nothing more, and a later send the device can take goes and is counted.
TEST_F(OutWindowTest, ABufferedSendTellsItsOwnLossOnceAndTheNextSendGoes)
{
    auto window = open(indexOf(0x01));
    CDlg_SendArea& panel = *window->sendPanel();
    auto* buffer = test::findWidget<QCheckBox>(&panel, "bufferBox");
    auto* send = test::findWidget<QPushButton>(&panel, "sendButton");
    auto device = usb::UsbStack::instance().find(handle());
    ASSERT_TRUE(device);
    auto bus = std::dynamic_pointer_cast<usb::EmulatedBus>(usb::UsbStack::instance().backend());
    ASSERT_TRUE(bus);
    constexpr std::size_t kRoom = 1024;
    bus->device("1-1")->loopback(0x01, 0x81, kRoom);
    const auto failures = [&] {
        std::vector<std::string> lines;
        for (const auto& t : log.texts())
            if (t.starts_with("EP:1 OUT端点发送失败"))
                lines.push_back(t);
        return lines;
    };
    const auto sent = [&] {
        std::uint64_t tx = 0, rx = 0;
        window->engine()->getCounts(tx, rx);
        return tx;
    };
    click(buffer);
    ASSERT_TRUE(device->bufferedDownload());
    QString text;
    while (text.size() < 3000)
        text += QStringLiteral("0123456789");
    typeText(panel, text);
    click(send);
    ASSERT_TRUE(waitIdle(*window));
    ASSERT_TRUE(waitFor([&] {
        MessageBus::deliverPending();
        return !failures().empty();
    })) << log.allTexts();
    const auto told = failures();
    ASSERT_EQ(told.size(), 1u) << log.allTexts();
    EXPECT_TRUE(told[0].starts_with("EP:1 OUT端点发送失败，1976 B 数据未发送。Error message: ")) << told[0];
    EXPECT_EQ(sent(), kRoom);

    // The switch-off tells only the switch.
    log.clear();
    click(buffer);
    ASSERT_FALSE(device->bufferedDownload());
    MessageBus::deliverPending();
    EXPECT_EQ(log.texts(), std::vector<std::string>{"EP: 1 Bulk OUT: 取消驱动缓冲下传"}) << log.allTexts();

    // What the device took arrived; with room again, the next send goes, buffered or not.
    const std::string bytes = text.toStdString();
    EXPECT_TRUE(readBack(kRoom) == Bytes(bytes.begin(), bytes.begin() + kRoom));
    const std::string seventeen = "seventeen bytes!!";
    typeText(panel, QString::fromStdString(seventeen));
    for (const bool tick : {true, false}) {
        if (tick != buffer->isChecked())
            click(buffer);
        click(send);
        ASSERT_TRUE(waitIdle(*window));
        EXPECT_TRUE(readBack(17) == Bytes(seventeen.begin(), seventeen.end())) << tick;
    }
    ASSERT_TRUE(waitFor([&] { return sent() == kRoom + 2 * 17; })) << sent();
    MessageBus::deliverPending();
    EXPECT_TRUE(failures().empty()) << log.allTexts();
}

// Buffered download is one switch for the whole device and stays as it was left: a window that
// opens while the driver queues shows its box ticked, and one that opens after the switch-off
// shows it unticked, whichever window switched it.
TEST_F(OutWindowTest, AReopenedWindowsBufferBoxShowsWhetherTheDriverQueues)
{
    auto device = usb::UsbStack::instance().find(handle());
    ASSERT_TRUE(device);
    auto window = open(indexOf(0x01));
    click(test::findWidget<QCheckBox>(window->sendPanel(), "bufferBox"));
    ASSERT_TRUE(device->bufferedDownload());
    window.reset();
    ASSERT_TRUE(device->bufferedDownload()) << "the close leaves the driver queueing";
    for (const std::uint8_t address : {std::uint8_t{0x01}, std::uint8_t{0x02}}) {
        window = open(indexOf(address));
        EXPECT_TRUE(test::findWidget<QCheckBox>(window->sendPanel(), "bufferBox")->isChecked())
            << "OUT 0x" << std::hex << int(address);
    }
    click(test::findWidget<QCheckBox>(window->sendPanel(), "bufferBox"));
    ASSERT_FALSE(device->bufferedDownload());
    window = open(indexOf(0x01));
    EXPECT_FALSE(test::findWidget<QCheckBox>(window->sendPanel(), "bufferBox")->isChecked());
}

// Two OUT windows on one device: a click on either's box shows in the other's. A switch made in
// one window under the other's send changes what that send does from then on, and the sending
// window's log says so as the box's click does; an idle window's log says nothing.
TEST_F(OutWindowTest, ASwitchInOneWindowShowsInTheOtherAndIsToldToASendingWindow)
{
    AppSettings.BaseSetting.iWriteTimeout = 60000;
    auto device = usb::UsbStack::instance().find(handle());
    ASSERT_TRUE(device);
    auto bulk = open(indexOf(0x01));
    auto other = open(indexOf(0x02));
    const std::string bulkName = bulk->name().toStdString();
    const std::string otherName = other->name().toStdString();
    auto* bulkBox = test::findWidget<QCheckBox>(bulk->sendPanel(), "bufferBox");
    auto* otherBox = test::findWidget<QCheckBox>(other->sendPanel(), "bufferBox");
    click(otherBox);
    EXPECT_TRUE(device->bufferedDownload());
    EXPECT_TRUE(bulkBox->isChecked());
    click(bulkBox);
    EXPECT_FALSE(device->bufferedDownload());
    EXPECT_FALSE(otherBox->isChecked());
    log.clear();
    click(otherBox);
    EXPECT_TRUE(bulkBox->isChecked());
    EXPECT_EQ(log.texts(), std::vector<std::string>{otherName + ": 开启驱动缓冲下传"}) << log.allTexts();

    // The bulk window sends on and on, slowly; the loopback keeps what comes.
    auto* send = test::findWidget<QPushButton>(bulk->sendPanel(), "sendButton");
    test::retype(test::findWidget<QLineEdit>(bulk->sendPanel(), "intervalEdit"), QStringLiteral("20"));
    click(test::findWidget<QCheckBox>(bulk->sendPanel(), "timedBox"));
    click(send);
    ASSERT_TRUE(waitFor([&] { return send->text() == QStringLiteral("停止发送"); }));
    EXPECT_FALSE(bulkBox->isEnabled()) << "the sending window's own box is locked";
    const auto sorted = [](std::vector<std::string> texts) {
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        log.clear();
        click(otherBox);
        EXPECT_EQ(device->bufferedDownload(), on);
        EXPECT_EQ(bulkBox->isChecked(), on);
        const std::string text = on ? ": 开启驱动缓冲下传" : ": 取消驱动缓冲下传";
        EXPECT_EQ(sorted(log.texts()), sorted({bulkName + text, otherName + text})) << log.allTexts();
    }
    click(send);
    ASSERT_TRUE(waitIdle(*bulk));
    EXPECT_TRUE(bulkBox->isChecked());
    EXPECT_TRUE(bulkBox->isEnabled());
}

TEST_F(OutWindowTest, AFileArrivesByteForByteAndLeavesTimedSendingTicked)
{
    auto window = open(indexOf(0x01));
    auto* interval = test::findWidget<QLineEdit>(window->sendPanel(), "intervalEdit");
    auto* send = test::findWidget<QPushButton>(window->sendPanel(), "sendButton");
    const Bytes data = pattern(100 * 1024 + 7, 11);
    const auto file = dir / "data.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    test::retype(interval, QStringLiteral("0"));
    click(test::findWidget<QPushButton>(window->sendPanel(), "fileRowButton"));
    doubles.files.answers = {QString::fromStdString(file.string())};
    click(test::findWidget<QToolButton>(window->sendPanel(), "browseButton"));
    click(test::findWidget<QPushButton>(window->sendPanel(), "sendFileButton"));
    EXPECT_TRUE(readBack(data.size()) == data);
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_TRUE(test::findWidget<QCheckBox>(window->sendPanel(), "timedBox")->isChecked());
    EXPECT_TRUE(interval->isEnabled());
    EXPECT_TRUE(send->isEnabled());
    EXPECT_TRUE(EndpointRegistry::instance().isFree(window->endpointIndex()));
}

TEST_F(OutWindowTest, OneSendTaskAtATime)
{
    const std::string busy = "当前已有发送任务正在执行，请在当前任务结束后重试.\n";
    auto window = open(indexOf(0x01));
    auto* send = test::findWidget<QPushButton>(window->sendPanel(), "sendButton");
    auto* sendFile = test::findWidget<QPushButton>(window->sendPanel(), "sendFileButton");
    const auto file = dir / "data.bin";
    std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
    click(test::findWidget<QPushButton>(window->sendPanel(), "fileRowButton"));
    doubles.files.answers = {QString::fromStdString(file.string())};
    click(test::findWidget<QToolButton>(window->sendPanel(), "browseButton"));

    // A file send while the timed send runs is refused.
    test::retype(test::findWidget<QLineEdit>(window->sendPanel(), "intervalEdit"), QStringLiteral("20"));
    click(test::findWidget<QCheckBox>(window->sendPanel(), "timedBox"));
    click(send);
    ASSERT_TRUE(waitFor([&] { return send->text() == QStringLiteral("停止发送"); }));
    EXPECT_FALSE(EndpointRegistry::instance().isFree(window->endpointIndex()));
    log.clear();
    click(sendFile);
    EXPECT_EQ(log.texts(), std::vector<std::string>{busy});
    EXPECT_EQ(sendFile->text(), QStringLiteral("发送文件"));
    click(send);
    ASSERT_TRUE(waitIdle(*window));
    EXPECT_TRUE(EndpointRegistry::instance().isFree(window->endpointIndex()));

    // A send while a file send runs is refused too (the reports as the engine posts them).
    window->OnThreadState(kThreadFileSend, 1);
    EXPECT_FALSE(send->isEnabled());
    log.clear();
    window->StartStopSend(true, window->sendPanel()->config());
    EXPECT_EQ(log.texts(), std::vector<std::string>{busy});
    window->OnThreadState(kThreadFileSend, 0);
    EXPECT_TRUE(EndpointRegistry::instance().isFree(window->endpointIndex()));
}

TEST_F(OutWindowTest, SavingARecordOfThreePiecesNamesThemAfterTheChosenFile)
{
    mFileLimits limits;
    limits.bufferCapacity = 256;
    limits.pieceLimit = 1100; // two 512-byte packets a piece
    CPerEdit::SetDefaultCaptureLimits(limits);
    auto window = open(indexOf(0x01));
    const Bytes bytes = pattern(2500, 5);
    ASSERT_NO_FATAL_FAILURE(sendHexOnce(*window, bytes));

    // Cancelled: nothing.
    window->OnBnClickedSave();
    const auto chosen = dir / "sent.txt";
    std::ofstream(chosen) << "old";
    doubles.files.answers = {QString::fromStdString(chosen.string())};
    click(window->saveButton());
    ASSERT_EQ(doubles.files.calls.size(), 2u);
    // The save asks about the chosen file once it has found every file it writes fit to be written;
    // the dialog asks nothing.
    EXPECT_FALSE(doubles.files.calls[1].confirmOverwrite);
    EXPECT_EQ(doubles.boxes.texts(), QStringList{QStringLiteral("%1 已存在。\n要替换它吗？")
                                                     .arg(QString::fromStdString(chosen.string()))});
    std::vector<std::string> pieces;
    window->record()->GetCaptureFiles(pieces, false);
    ASSERT_EQ(pieces.size(), 3u);
    Bytes saved = readFile(chosen);
    EXPECT_EQ(saved, readFile(pieces[0])) << "the first piece replaces the chosen file";
    for (const char* name : {"sent.txt_1.txt", "sent.txt_2.txt"}) {
        const Bytes piece = readFile(dir / name);
        EXPECT_FALSE(piece.empty()) << name;
        saved.insert(saved.end(), piece.begin(), piece.end());
    }
    EXPECT_TRUE(saved == bytes);
    EXPECT_FALSE(std::filesystem::exists(dir / "sent.txt_3.txt"));
}

TEST_F(OutWindowTest, SavingOntoTheRecordsOwnPieceIsRefusedAndAFailedSaveIsLogged)
{
    auto window = open(indexOf(0x01));
    const Bytes bytes = pattern(1500, 9);
    ASSERT_NO_FATAL_FAILURE(sendHexOnce(*window, bytes));
    std::vector<std::string> pieces;
    window->record()->GetCaptureFiles(pieces, false);
    ASSERT_EQ(pieces.size(), 1u);
    ASSERT_TRUE(readFile(pieces[0]) == bytes);

    // The piece under its own name and under other names: each save is refused with a message
    // and the piece keeps every byte.
    const auto link = dir / "link.txt";
    const auto hardLink = dir / "hard.txt";
    std::filesystem::create_symlink(pieces[0], link);
    std::filesystem::create_hard_link(pieces[0], hardLink);
    for (const std::string& name : {pieces[0], link.string(), hardLink.string()}) {
        doubles.boxes.messages.clear();
        doubles.files.answers = {QString::fromStdString(name)};
        click(window->saveButton());
        EXPECT_EQ(doubles.boxes.texts(),
                  QStringList{QStringLiteral("%1 是要保存的数据所在的文件，不能作为保存目标。\n请另选文件名。")
                                  .arg(QString::fromStdString(name))})
            << name;
        EXPECT_TRUE(readFile(pieces[0]) == bytes) << name;
    }
    log.clear();
    doubles.boxes.messages.clear();
    doubles.files.answers = {QString::fromStdString((dir / "saved.txt").string())};
    click(window->saveButton());
    EXPECT_TRUE(readFile(dir / "saved.txt") == bytes);

    // A save that fails says where and why, in the log.
    const auto missing = dir / "no-such-folder" / "x.txt";
    doubles.files.answers = {QString::fromStdString(missing.string())};
    click(window->saveButton());
    EXPECT_EQ(log.texts(), std::vector<std::string>{"EP: 1 Bulk OUT: 保存文件失败 " + missing.string() +
                                                    ": No such file or directory"});
    EXPECT_TRUE(doubles.boxes.messages.empty());
}

TEST_F(OutWindowTest, StopDisplayKeepsCountingAndClosingWhileSendingEndsTheTaskFirst)
{
    const int index = indexOf(0x01);
    auto window = open(index);
    auto* send = test::findWidget<QPushButton>(window->sendPanel(), "sendButton");
    click(window->stopDisplayBox());
    test::retype(test::findWidget<QLineEdit>(window->sendPanel(), "intervalEdit"), QStringLiteral("0"));
    click(test::findWidget<QCheckBox>(window->sendPanel(), "timedBox"));
    click(send);
    ASSERT_TRUE(waitFor([&] { return send->text() == QStringLiteral("停止发送"); }));
    std::uint64_t tx = 0, rx = 0;
    ASSERT_TRUE(waitFor([&] {
        readBack(64 * 1024);
        window->engine()->getCounts(tx, rx);
        return tx > 4096;
    }));
    window->record()->Refresh();
    EXPECT_EQ(window->record()->SentShown(), 0u);
    window.reset();
    EXPECT_TRUE(EndpointRegistry::instance().isFree(index));
}

TEST_F(OutWindowTest, AWindowWithoutAnOutEndpointSendsNothing)
{
    SelectedEndpoints.clear();
    auto window = std::make_unique<CDialogDebugOUT>(nullptr, DebugWindowArgs{});
    EXPECT_FALSE(window->hasEndpoint());
    EXPECT_EQ(window->engine(), nullptr);
    for (const char* name : {"sendButton", "fileRowButton", "bufferBox"})
        EXPECT_FALSE(test::findWidget<QAbstractButton>(window->sendPanel(), name)->isEnabled()) << name;
    window->StartStopSend(true, EpCfgInfoEx{});
    window->SendFile(true, EpCfgInfoEx{});
    window->OnTimer();
    EXPECT_EQ(window->totalLabel()->text(), QStringLiteral("0 B"));
}

} // namespace
} // namespace valkyn
