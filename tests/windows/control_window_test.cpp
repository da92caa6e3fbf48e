// The control-transfer window: its start record and lists, the quick commands and fields, the
// setup text, and transfers answered by the emulated loopback device (the device descriptor, the
// vendor request 0x01 that keeps its data phase and gives it back), shown as lines in its display.
#include "window_test_env.h"

#include "display/widgets/hex_edit.h"
#include "display/widgets/per_edit.h"
#include "engine/app_folders.h"
#include "windows/debug/dialog_control.h"
#include "windows/debug/setup_packet.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <array>
#include <memory>

namespace valkyn {
namespace {

using namespace test;

// Each case gives a packet in wire field order (request type, request, value, index, length) and
// the text DescribeStandardRequest makes of it. For Get Descriptor the high byte of wValue picks
// the kind and the low byte is the index, so 0x0302 reads as String descriptor 2. The unknown kind
// 0x77 gives only "Get Descriptor". The vendor request (type bits 0x40) and request code 0x07 give
// an empty text.
TEST(SetupPacket, Descriptions)
{
    struct Case {
        usb::SetupPacket setup;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{0x80, 0x06, 0x0100, 0, 255}, "Get Device  Descriptor: 0"},
        {{0x80, 0x06, 0x0302, 0, 255}, "Get String  Descriptor: 2"},
        {{0x80, 0x06, 0x2900, 0, 255}, "Get Hub_Deacriptor Descriptor: 0"},
        {{0x80, 0x06, 0x7700, 0, 255}, "Get Descriptor"},
        {{0x80, 0x00, 0, 0, 2}, "Get Status"},
        {{0x80, 0x0A, 0, 0, 1}, "Get Interface"},
        {{0x00, 0x05, 12, 0, 0}, "Set Address: 12"},
        {{0x00, 0x09, 1, 0, 0}, "Set Configuration: 1"},
        {{0x01, 0x0B, 2, 3, 0}, "Set Interface, Interface: 3 Alt: 2"},
        {{0x40, 0x01, 0, 0, 4}, ""},
        {{0x80, 0x07, 0, 0, 0}, ""},
    };
    // The formatted packet is streamed with a failure so that a mismatch names its case.
    for (const Case& c : cases)
        EXPECT_EQ(DescribeStandardRequest(c.setup), c.text) << FormatSetupPacket(c.setup);
}

TEST(SetupPacket, TextsAndParsing)
{
    // Formatting writes the eight bytes in wire order, in uppercase hex with single spaces: wValue
    // 0x0100 comes out as 00 01 and wLength 255 as FF 00.
    EXPECT_EQ(FormatSetupPacket({0x80, 0x06, 0x0100, 0, 255}), "80 06 00 01 00 00 FF 00");
    // Normalizing drops every space, uppercases, and regroups the digits in pairs. The second
    // input has 2+2+2+3+7 = 16 digits and still comes out as eight bytes.
    EXPECT_EQ(NormalizeSetupText("8006000100001200"), "80 06 00 01 00 00 12 00");
    EXPECT_EQ(NormalizeSetupText(" c0 01 00 000 0000400 "), "C0 01 00 00 00 00 04 00");
    // Only exactly sixteen digits are accepted: fifteen, seventeen or none give an empty result.
    EXPECT_FALSE(NormalizeSetupText("800600010000120"));
    EXPECT_FALSE(NormalizeSetupText("80060001000012000"));
    EXPECT_FALSE(NormalizeSetupText(""));
    // Parsing reads the wire order back, so the last two bytes "12 01" make wLength 0x0112.
    const auto parsed = ParseSetupPacket("80 06 00 01 00 00 12 01");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (usb::SetupPacket{0x80, 0x06, 0x0100, 0, 0x0112}));
    // The packet order, words little-endian, both ways.
    const usb::SetupPacket packet{0xC1, 0x22, 0x3344, 0x5566, 0x7788};
    // bytes() puts the two single bytes first and then each word low byte first: 0x3344 becomes 44
    // 33, 0x7788 becomes 88 77.
    EXPECT_EQ(packet.bytes(), (std::array<std::uint8_t, 8>{0xC1, 0x22, 0x44, 0x33, 0x66, 0x55, 0x88, 0x77}));
    EXPECT_EQ(usb::SetupPacket::fromBytes(packet.bytes().data()), packet);
    // 0xC1 is 1100 0001: bits 5 and 6 give type 2, and the low five bits give recipient 1, the
    // same masks the window test uses below.
    EXPECT_EQ(packet.type(), 2);
    EXPECT_EQ(packet.recipient(), 1);

    // At most 513 bytes are written, three characters each ("AB "). A longer input gets a
    // four-character " ..." after them, so 600 bytes give 513 × 3 + 4 = 1543 characters. Exactly
    // 513 bytes get no suffix, and every byte keeps its trailing space.
    std::vector<std::uint8_t> bytes(600, 0xAB);
    const std::string text = FormatHexBytes(bytes.data(), bytes.size());
    EXPECT_EQ(text.size(), 513u * 3 + 4);
    EXPECT_EQ(text.substr(text.size() - 7), "AB  ...");
    EXPECT_EQ(FormatHexBytes(bytes.data(), 513).size(), 513u * 3);
    EXPECT_EQ(FormatHexBytes(bytes.data(), 2), "AB AB ");
}

class ControlWindowTest : public WindowTestEnv {
protected:
    // Before each test a control window is built with its capture files under the environment's
    // directory in the folder "ctl", sized to its initial client size, and shown.
    void SetUp() override
    {
        WindowTestEnv::SetUp();
        DebugWindowArgs args;
        args.title = QStringLiteral("EP: 0 Control OUT/IN");
        args.bufferDirectory = QString::fromStdString(dir.path().string());
        args.captureFolderName = QStringLiteral("ctl");
        window = std::make_unique<CDialogControl>(nullptr, args);
        window->resize(window->initialClientSize());
        window->show();
    }

    // The display's lines without their time stamps.
    std::vector<std::string> lines()
    {
        // The display's capture files are read in the order given and joined into one text. That
        // text is split on '\n', and each line keeps only what follows its first ">> ", so "stamp
        // >> Setup Packet: …" becomes "Setup Packet: …". A line without the marker is kept whole.
        std::vector<std::string> pieces;
        window->display()->GetCaptureFiles(pieces, true);
        std::string all;
        for (const auto& p : pieces) {
            const Bytes b = readFile(p);
            all.append(b.begin(), b.end());
        }
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < all.size()) {
            const std::size_t end = all.find('\n', start);
            std::string line = all.substr(start, end - start);
            const std::size_t mark = line.find(">> ");
            out.push_back(mark == std::string::npos ? line : line.substr(mark + 3));
            // When no '\n' remains, end is npos: substr takes the rest and start jumps to the end.
            // A final '\n' therefore adds no empty last line.
            start = end == std::string::npos ? all.size() : end + 1;
        }
        return out;
    }

    void setData(const Bytes& bytes) { window->dataEditor()->SetData(bytes.data(), static_cast<int>(bytes.size()), 0); }
    // The focus-out handler is called directly because the setup record changes only once it runs;
    // setting the text alone leaves the old record.
    void typeSetup(const QString& text)
    {
        window->setupEdit()->setText(text);
        window->OnSetupTextFocusOut();
    }

    std::unique_ptr<CDialogControl> window;
};

TEST_F(ControlWindowTest, StartsWithTheDeviceDescriptorRequest)
{
    // The window opens on Get Device Descriptor with wLength 255, so the data editor holds 255
    // zero bytes.
    EXPECT_EQ(window->setupEdit()->text(), QStringLiteral("80 06 00 01 00 00 FF 00"));
    EXPECT_EQ(window->quickList()->currentText(), QStringLiteral("Get Device Descriptor"));
    EXPECT_EQ(window->quickList()->count(), 10);
    EXPECT_EQ(window->directionList()->currentText(), QStringLiteral("Data In"));
    EXPECT_EQ(window->typeList()->currentText(), QStringLiteral("Standard"));
    EXPECT_EQ(window->recipientList()->currentText(), QStringLiteral("Device"));
    const QStringList edits = {QStringLiteral("06"), QStringLiteral("00"), QStringLiteral("01"), QStringLiteral("00"),
                               QStringLiteral("00"), QStringLiteral("FF"), QStringLiteral("00")};
    // Edits 1 to 7 hold packet bytes 1 to 7, from the request 06 to the high length byte 00.
    for (int i = 1; i <= 7; ++i)
        EXPECT_EQ(window->byteEdit(i)->text(), edits[i - 1]) << i;
    EXPECT_EQ(window->editorBytes(), Bytes(255, 0));
    EXPECT_TRUE(window->autoScrollBox()->isChecked());
}

TEST_F(ControlWindowTest, QuickCommandsFieldsAndSetupTextChangeTheRecord)
{
    // Quick command indexes pick whole packets. The data editor is resized to each new wLength:
    // two bytes for Get Status, none for Set Address, whose direction also turns to Data Out.
    window->OnQuickCommand(3); // Get Status
    EXPECT_EQ(window->setup().wLength, 2);
    EXPECT_EQ(window->editorBytes().size(), 2u);
    window->OnQuickCommand(6); // Set Address
    EXPECT_EQ(window->setup().wLength, 0);
    EXPECT_TRUE(window->editorBytes().empty());
    EXPECT_EQ(window->directionList()->currentText(), QStringLiteral("Data Out"));

    // Starting from Set Address (0x00), recipient 4 fills bits 0–4 with 0x1F and type 2 sets bits
    // 5–6 to 0x40. Direction 0 then sets bit 7: 0x80 | 0x40 | 0x1F = 0xDF.
    window->OnRecipient(4);
    EXPECT_EQ(window->setup().bmRequestType & 0x1F, 0x1F);
    EXPECT_EQ(window->recipientList()->currentIndex(), 4);
    window->OnType(2);
    EXPECT_EQ(window->setup().bmRequestType & 0x60, 0x40);
    window->OnDirection(0);
    EXPECT_EQ(window->setup().bmRequestType, 0xDF);

    // Byte edit 6 is the low byte of wLength: "1" sets the length to 1 and is rewritten
    // zero-padded as "01".
    window->byteEdit(6)->setText(QStringLiteral("1"));
    window->OnByteEdit(6);
    EXPECT_EQ(window->setup().wLength, 1);
    EXPECT_EQ(window->byteEdit(6)->text(), QStringLiteral("01"));

    typeSetup(QStringLiteral("8006000100001200"));
    EXPECT_EQ(window->setupEdit()->text(), QStringLiteral("80 06 00 01 00 00 12 00"));
    // The normalized text carries wLength 0x0012 = 18, and the editor follows with eighteen bytes.
    EXPECT_EQ(window->setup().wLength, 18);
    EXPECT_EQ(window->editorBytes().size(), 18u);
    EXPECT_TRUE(doubles.boxes.messages.empty());

    // Fifteen digits: the message, and nothing changes.
    typeSetup(QStringLiteral("800600010000120"));
    // Exactly one box is raised. The record keeps wLength 18, and the edit keeps the raw fifteen
    // digits without reformatting them.
    EXPECT_EQ(doubles.boxes.texts(), QStringList{QStringLiteral("Setup Packet 长度为 8 字节，请输入合理的数据")});
    EXPECT_EQ(window->setup().wLength, 18);
    EXPECT_EQ(window->setupEdit()->text(), QStringLiteral("800600010000120"));
}

TEST_F(ControlWindowTest, TheDeviceDescriptorComesBackAsInData)
{
    // A send with the start record logs the setup line with its description and then one In Data
    // line.
    QTest::mouseClick(window->sendButton(), Qt::LeftButton);
    const auto shown = lines();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], "Setup Packet: 80 06 00 01 00 00 FF 00  =>  Get Device  Descriptor: 0");
    EXPECT_EQ(shown[1].rfind("In Data (18 Bytes): 12 01 ", 0), 0u) << shown[1];
    EXPECT_NE(shown[1].find("55 F0 00 79 "), std::string::npos) << "vendor and product ids: " << shown[1];
    const Bytes answer = window->editorBytes();
    ASSERT_EQ(answer.size(), 18u);
    // The first two answer bytes are the descriptor's length 18 and its type 1.
    EXPECT_EQ(answer[0], 18);
    EXPECT_EQ(answer[1], 1);
    // After an IN transfer the record takes the received count: wLength becomes 18 and the setup
    // text shows "12 00" in place of "FF 00".
    EXPECT_EQ(window->setup().wLength, 18);
    EXPECT_EQ(window->setupEdit()->text(), QStringLiteral("80 06 00 01 00 00 12 00"));
}

TEST_F(ControlWindowTest, TheVendorRequestKeepsItsDataPhaseAndGivesItBack)
{
    // The OUT request 0x40/0x01 sends four bytes. The IN request 0xC0/0x01 with wLength 4 then
    // gets them back into the zeroed editor.
    typeSetup(QStringLiteral("40 01 00 00 00 00 04 00"));
    setData({0xDE, 0xAD, 0xBE, 0xEF});
    window->OnBnClickedSend();
    typeSetup(QStringLiteral("C0 01 00 00 00 00 04 00"));
    setData({0, 0, 0, 0});
    window->OnBnClickedSend();
    EXPECT_TRUE(doubles.boxes.messages.empty()) << doubles.boxes.texts().join(QLatin1Char('|')).toStdString();
    const auto shown = lines();
    // A vendor request has an empty description, so its setup line ends in "=>  ". An OUT transfer
    // logs both its data and a separate sent line.
    const std::vector<std::string> expected = {
        "Setup Packet: 40 01 00 00 00 00 04 00  =>  ", "Out Data (4 Bytes): DE AD BE EF ", "Out Data Sent (4 Bytes)",
        "Setup Packet: C0 01 00 00 00 00 04 00  =>  ", "In Data (4 Bytes): DE AD BE EF ",
    };
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(window->editorBytes(), Bytes({0xDE, 0xAD, 0xBE, 0xEF}));
}

// The data phase is read from its first byte: it opens at row 0, also once the event loop has
// run. Bytes the user types go to the device and come back; the text column shows printable
// characters as such and every other byte, one that makes no character included, as '.'.
TEST_F(ControlWindowTest, TheDataPhaseOpensAtItsFirstRowAndShowsOtherBytesAsDots)
{
    CHexEdit* editor = window->dataEditor();
    QCoreApplication::processEvents();
    // The data phase is 255 bytes long because of the start record's wLength.
    EXPECT_EQ(editor->core().length(), 255u);
    EXPECT_EQ(editor->core().topRow(), 0u);

    typeSetup(QStringLiteral("40 01 00 00 00 00 0A 00"));
    // The click lands one pixel past kHexCell character widths in the first line, and the typing
    // that follows fills the data phase from its first byte.
    QTest::mouseClick(editor->viewport(), Qt::LeftButton, {},
                      QPoint(HexEditCore::kHexCell * editor->charWidth() + 1, editor->lineHeight() / 2));
    // Twenty hex digits make the ten bytes that wLength 0x0A asks for.
    QTest::keyClicks(editor, QStringLiteral("1201F00041FF00B0A17F"));
    QTest::mouseClick(window->sendButton(), Qt::LeftButton);
    QTest::mouseClick(window->clearDataButton(), Qt::LeftButton);
    typeSetup(QStringLiteral("C0 01 00 00 00 00 0A 00"));
    // After the clear button, typing the IN setup resizes the editor to ten zero bytes, so the
    // returned data cannot be left over from typing.
    ASSERT_EQ(window->editorBytes(), Bytes(10, 0));
    QTest::mouseClick(window->sendButton(), Qt::LeftButton);
    EXPECT_TRUE(doubles.boxes.messages.empty()) << doubles.boxes.texts().join(QLatin1Char('|')).toStdString();
    const Bytes sent = {0x12, 0x01, 0xF0, 0x00, 0x41, 0xFF, 0x00, 0xB0, 0xA1, 0x7F};
    ASSERT_EQ(window->editorBytes(), sent);
    QCoreApplication::processEvents();
    EXPECT_EQ(editor->core().topRow(), 0u);

    struct Cell {
        std::size_t byte;
        char32_t shown;
    };
    // GBK: a byte from 0x80 starts a character of two; F0 00 and FF 00 make none, so F0 and FF are a
    // '.' each and the 00 behind them one of its own: every byte keeps its column.
    const Cell expected[] = {{0, U'.'}, {1, U'.'}, {2, U'.'},  {3, U'.'}, {4, U'A'},
                             {5, U'.'}, {6, U'.'}, {7, U'啊'}, {9, U'.'}};
    // Each cell names the byte it starts at. B0 A1 at bytes 7 and 8 make the one character at byte
    // 7, so byte 8 has no cell, and nine cells cover ten bytes.
    const auto cells = editor->core().rowText(0);
    ASSERT_EQ(cells.size(), std::size(expected));
    for (std::size_t i = 0; i < cells.size(); ++i) {
        EXPECT_EQ(cells[i].byte, expected[i].byte) << i;
        EXPECT_EQ(cells[i].ch, expected[i].shown) << "byte " << cells[i].byte;
    }
}

TEST_F(ControlWindowTest, TheDataPhaseClearButtonEmptiesItAndWLengthFollows)
{
    typeSetup(QStringLiteral("40 01 00 00 00 00 04 00"));
    setData({0xDE, 0xAD, 0xBE, 0xEF});
    // The clear button is looked up by its object name, so the test fails if that name changes.
    auto* clear = window->findChild<QPushButton*>(QStringLiteral("clearDataButton"));
    ASSERT_NE(clear, nullptr);
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_TRUE(window->editorBytes().empty());
    EXPECT_TRUE(window->dataPhase().empty());
    // Emptying the data phase sets wLength to 0: both length edits show "00", and the setup text
    // follows.
    EXPECT_EQ(window->setup().wLength, 0);
    EXPECT_EQ(window->byteEdit(6)->text(), QStringLiteral("00"));
    EXPECT_EQ(window->byteEdit(7)->text(), QStringLiteral("00"));
    EXPECT_EQ(window->setupEdit()->text(), QStringLiteral("40 01 00 00 00 00 00 00"));

    // Sent so, the request has no data phase: the device keeps none and gives none back.
    QTest::mouseClick(window->sendButton(), Qt::LeftButton);
    typeSetup(QStringLiteral("C0 01 00 00 00 00 04 00"));
    QTest::mouseClick(window->sendButton(), Qt::LeftButton);
    EXPECT_TRUE(doubles.boxes.messages.empty()) << doubles.boxes.texts().join(QLatin1Char('|')).toStdString();
    const std::vector<std::string> expected = {
        "Setup Packet: 40 01 00 00 00 00 00 00  =>  ",
        "Out Data Sent (0 Bytes)",
        "Setup Packet: C0 01 00 00 00 00 04 00  =>  ",
        "In Data (0 Bytes): ",
    };
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(window->setup().wLength, 0);
}

TEST_F(ControlWindowTest, AHostToDeviceRequestWithoutDataLogsOnlyItsSetupLine)
{
    // Set Configuration is host-to-device with wLength 0, so only the setup line is expected.
    // Later lines are allowed but none may hold In Data.
    typeSetup(QStringLiteral("00 09 01 00 00 00 00 00"));
    window->OnBnClickedSend();
    const auto shown = lines();
    ASSERT_GE(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Setup Packet: 00 09 01 00 00 00 00 00  =>  Set Configuration: 1");
    for (const auto& l : shown)
        EXPECT_EQ(l.find("In Data"), std::string::npos) << l;
}

TEST_F(ControlWindowTest, TheAutoScrollBoxDecidesWhetherTheDisplayFollowsNewLines)
{
    CPerEdit* display = window->display();
    const auto send = [&](int times) {
        for (int i = 0; i < times; ++i)
            QTest::mouseClick(window->sendButton(), Qt::LeftButton);
        display->Refresh();
    };
    // This is the top line when the last line sits at the bottom: with 40 lines and 10 visible it
    // gives 31. Refresh runs first, so LineCount and TopLine include the new sends.
    const auto lastTop = [&] { return display->LineCount() - static_cast<std::uint64_t>(display->VisibleLines()) + 1; };
    QCheckBox* box = window->autoScrollBox();
    // The click lands six pixels in at half height, on the box's indicator, so it toggles the way
    // a user's click does.
    const auto click = [&] { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2)); };

    // Ticked from the start: the last line stays in view.
    send(20);
    // There must be more lines than fit; otherwise there is nothing to scroll and the check proves
    // nothing.
    ASSERT_GT(display->LineCount(), static_cast<std::uint64_t>(display->VisibleLines()));
    EXPECT_EQ(display->TopLine(), lastTop());
    // Unticked: new lines leave the view where it is.
    click();
    ASSERT_FALSE(box->isChecked());
    const std::uint64_t top = display->TopLine();
    send(5);
    EXPECT_EQ(display->TopLine(), top);
    EXPECT_LT(display->TopLine(), lastTop());
    // Ticked again: the next lines bring the end back into view.
    click();
    ASSERT_TRUE(box->isChecked());
    send(1);
    EXPECT_EQ(display->TopLine(), lastTop());
}

TEST_F(ControlWindowTest, FailuresAndStoppedDisplay)
{
    // A request the device stalls: the box with the reason, and "发送失败".
    typeSetup(QStringLiteral("C0 33 00 00 00 00 04 00"));
    QTest::mouseClick(window->sendButton(), Qt::LeftButton);
    ASSERT_EQ(doubles.boxes.messages.size(), 1u);
    EXPECT_TRUE(doubles.boxes.messages[0].text.startsWith(QStringLiteral("控制传输操作失败，\nError ")))
        << doubles.boxes.messages[0].text.toStdString();
    // The stall's wording follows bIsChinese.
    EXPECT_TRUE(doubles.boxes.messages[0].text.endsWith(bIsChinese ? QStringLiteral("端点已停止 (STALL)\n")
                                                                   : QStringLiteral("endpoint halted (STALL)\n")))
        << "the stall is named: " << doubles.boxes.messages[0].text.toStdString();
    EXPECT_EQ(doubles.boxes.messages[0].icon, ui::MsgIcon::Warning) << "a failure is a warning";
    EXPECT_EQ(lines().back(), utf8ToGbk("发送失败")) << "written in the Encode setting (GBK)";
    // A failed send leaves wLength at 4; only a completed IN transfer rewrites it.
    EXPECT_EQ(window->setup().wLength, 4);

    // With display stopped a send still happens and its boxes appear, but no line is added.
    const std::size_t before = lines().size();
    // With display stopped, the unchanged record fails again: a second box appears, but the line
    // count stays the same.
    QTest::mouseClick(window->stopDisplayBox(), Qt::LeftButton, {}, QPoint(6, window->stopDisplayBox()->height() / 2));
    window->OnBnClickedSend();
    EXPECT_EQ(doubles.boxes.messages.size(), 2u);
    EXPECT_EQ(lines().size(), before);

    // Without a device handle nothing is sent or shown.
    DevInfoModel::instance().closeHandle();
    window->OnBnClickedSend();
    EXPECT_EQ(doubles.boxes.texts().back(), QStringLiteral("设备句柄无效，请确保设备工作正常。"));
}

} // namespace
} // namespace valkyn
