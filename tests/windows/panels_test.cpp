// The receive and send panels driven as a user would: their initial state, the checks of their
// edits with the exact message boxes, what they hand their owner, the save and real-time save
// choices, and the data that a write task would take from the send panel.
#include "display/widgets/hex_edit.h"
#include "display/widgets/per_edit.h"
#include "engine/app_folders.h"
#include "engine/text_utils.h"
#include "tests/support/qt/ui_test_doubles.h"
#include "settings/setting_info.h"
#include "tests/support/recording_log_receiver.h"
#include "tests/support/temp_dir.h"
#include "windows/dlg_rev_area.h"
#include "windows/dlg_send_area.h"
#include "windows/panel_owners.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace valkyn {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Request {
    bool start;
    EpCfgInfoEx config;
};

class RecordingOwner : public ReceiveOwner, public SendOwner {
public:
    void StartStopReceive(bool start, const EpCfgInfoEx& config) override { receives.push_back({start, config}); }
    void StartStopSend(bool start, const EpCfgInfoEx& config) override { sends.push_back({start, config}); }
    void SendFile(bool start, const EpCfgInfoEx& config) override { files.push_back({start, config}); }
    std::vector<Request> receives, sends, files;
};

Bytes readFile(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Clicks a check box on its box, where a user clicks it.
void click(QCheckBox* box)
{
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

// Leaves an edit as the user would after typing: the focus goes elsewhere.
void typeAndLeave(QLineEdit* edit, const QString& text)
{
    edit->setFocus();
    edit->setText(text);
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QCoreApplication::sendEvent(edit, &out);
}

class ReceivePanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EpCfgInfoEx config;
        config.number = 1;
        config.direction = 1;
        config.transferType = 2;
        config.length = 512;
        panel = std::make_unique<CDlg_RevArea>(&owner, QString::fromStdString(dir.path().string()), QStringLiteral("rx"));
        panel->SetName(QStringLiteral("EP: 1 Bulk IN "));
        panel->SetConfig(config);
        panel->resize(700, 300);
        panel->show();
    }

    void fill(const std::string& bytes)
    {
        panel->perEdit()->AppendData(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     static_cast<std::uint32_t>(bytes.size()), true);
    }

    test::TempDir dir{"valkyn-rev-panel"};
    ui::ScopedUiDoubles doubles;
    test::RecordingLogReceiver log;
    RecordingOwner owner;
    std::unique_ptr<CDlg_RevArea> panel;
};

TEST_F(ReceivePanelTest, NewPanelShowsLogModeInHexWithTheOwnersLengthAndReadsOnce)
{
    EXPECT_TRUE(panel->logModeBox()->isChecked());
    EXPECT_TRUE(panel->hexBox()->isChecked());
    EXPECT_TRUE(panel->autoScrollBox()->isChecked());
    EXPECT_FALSE(panel->stopDisplayBox()->isChecked());
    EXPECT_FALSE(panel->pathEdit()->isVisible());
    EXPECT_EQ(panel->lengthEdit()->text(), QStringLiteral("512"));
    EXPECT_EQ(panel->intervalEdit()->text(), QStringLiteral("500"));
    EXPECT_EQ(panel->startButton()->text(), QStringLiteral("开始接收"));
    EXPECT_EQ(panel->lengthEdit()->maxLength(), 9);
    EXPECT_EQ(panel->intervalEdit()->maxLength(), 5);

    QTest::mouseClick(panel->startButton(), Qt::LeftButton);
    ASSERT_EQ(owner.receives.size(), 1u);
    EXPECT_TRUE(owner.receives[0].start);
    EXPECT_FALSE(owner.receives[0].config.continuous);
    EXPECT_EQ(owner.receives[0].config.length, 512u);
    EXPECT_EQ(owner.receives[0].config.intervalMs, 500u);
    EXPECT_TRUE(doubles.boxes.messages.empty());

    // The owner's start report changes the caption; the next click asks for a stop.
    panel->setReceiving(true);
    EXPECT_FALSE(panel->lengthEdit()->isEnabled());
    QTest::mouseClick(panel->startButton(), Qt::LeftButton);
    ASSERT_EQ(owner.receives.size(), 2u);
    EXPECT_FALSE(owner.receives[1].start);
}

TEST_F(ReceivePanelTest, WrongLengthsAndIntervalsAreRefusedWithTheirMessages)
{
    struct Case {
        const char* length;
        const char* interval;
        QStringList boxes;
        bool started;
        std::uint32_t intervalMs;
    };
    const std::vector<Case> cases = {
        {"0", "500", {QStringLiteral("请设置合理的数据包长"), QStringLiteral("请设置合理的数据长度")}, false, 0},
        {"", "500", {QStringLiteral("请设置合理的数据包长"), QStringLiteral("请设置合理的数据长度")}, false, 0},
        {"64", "", {QStringLiteral("请设置合理的读取间隔")}, false, 0},
        {"64", "+", {}, true, 0}, // a lone sign passes the check and gives 0
        {"64", "20", {}, true, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.length) + " / " + c.interval);
        doubles.boxes.messages.clear();
        owner.receives.clear();
        typeAndLeave(panel->lengthEdit(), QString::fromUtf8(c.length));
        panel->intervalEdit()->setText(QString::fromUtf8(c.interval));
        panel->OnStartStop();
        EXPECT_EQ(doubles.boxes.texts(), c.boxes);
        ASSERT_EQ(owner.receives.size(), c.started ? 1u : 0u);
        if (c.started) {
            EXPECT_EQ(owner.receives[0].config.intervalMs, c.intervalMs);
        }
    }
}

TEST_F(ReceivePanelTest, TimedReadingSetsTheIntervalAndLogsIt)
{
    panel->intervalEdit()->setText(QStringLiteral("20"));
    click(panel->timedBox());
    EXPECT_FALSE(panel->intervalEdit()->isEnabled());
    EXPECT_EQ(log.lastText(), "EP: 1 Bulk IN : 启用读取间隔20 (ms)");
    QTest::mouseClick(panel->startButton(), Qt::LeftButton);
    ASSERT_EQ(owner.receives.size(), 1u);
    EXPECT_TRUE(owner.receives[0].config.continuous);
    EXPECT_EQ(owner.receives[0].config.intervalMs, 20u);

    click(panel->timedBox());
    EXPECT_EQ(log.lastText(), "EP: 1 Bulk IN : 关闭读取间隔");
    EXPECT_TRUE(panel->intervalEdit()->isEnabled());

    click(panel->bufferBox());
    EXPECT_EQ(log.lastText(), "EP: 1 Bulk IN : 开启驱动缓冲上传");
}

TEST_F(ReceivePanelTest, SaveCopiesTheReceivedPiecesAndAsksBeforeReplacing)
{
    fill("received bytes");
    // Cancelled: nothing is written.
    const auto entries = [&] { return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()); };
    const auto before = entries();
    panel->OnSave();
    EXPECT_EQ(entries(), before);

    const fs::path chosen = dir / "cap";
    doubles.files.answers = {QString::fromStdString(chosen.string())};
    QTest::mouseClick(panel->saveButton(), Qt::LeftButton);
    EXPECT_EQ(readFile(dir / "cap.txt"), Bytes({'r', 'e', 'c', 'e', 'i', 'v', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's'}));
    EXPECT_TRUE(doubles.boxes.messages.empty());

    // Saving onto an existing file asks first: No keeps it, Yes replaces it.
    writeFile(dir / "cap.txt", "old");
    doubles.files.answers = {QString::fromStdString(chosen.string())};
    doubles.boxes.answers = {ui::MsgResult::No};
    panel->OnSave();
    ASSERT_EQ(doubles.boxes.messages.size(), 1u);
    EXPECT_TRUE(doubles.boxes.messages[0].text.contains(QStringLiteral("cap.txt")));
    EXPECT_EQ(doubles.boxes.messages[0].buttons, ui::MsgButtons::YesNo);
    EXPECT_EQ(readFile(dir / "cap.txt"), Bytes({'o', 'l', 'd'}));
    doubles.files.answers = {QString::fromStdString(chosen.string())};
    doubles.boxes.answers = {ui::MsgResult::Yes};
    panel->OnSave();
    EXPECT_EQ(readFile(dir / "cap.txt").size(), 14u);

    // A copy that fails is logged with its reason.
    doubles.files.answers = {QString::fromStdString((dir / "missing" / "cap").string())};
    panel->OnSave();
    EXPECT_NE(log.lastText().find("EP: 1 Bulk IN : 保存文件失败"), std::string::npos) << log.lastText();
    EXPECT_NE(log.lastText().find("No such file or directory"), std::string::npos) << log.lastText();
}

TEST_F(ReceivePanelTest, RealTimeSaveChoice)
{
    // Cancelled: the box goes back and nothing is saved.
    click(panel->realTimeSaveBox());
    EXPECT_FALSE(panel->realTimeSaveBox()->isChecked());
    EXPECT_FALSE(panel->realTimeSave());
    ASSERT_EQ(doubles.files.calls.size(), 1u);
    EXPECT_EQ(doubles.files.calls[0].filter, QStringLiteral("文本文件 (*.txt)"));

    struct Case {
        std::string chosen;
        std::string path;
    };
    const std::vector<Case> cases = {{"a", "a.txt"}, {"b.txt", "b.txt"}, {"c.TXT", "c.TXT.txt"}, {"dtxt", "dtxt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        if (panel->realTimeSaveBox()->isChecked())
            click(panel->realTimeSaveBox());
        doubles.files.answers = {QString::fromStdString((dir / c.chosen).string())};
        click(panel->realTimeSaveBox());
        EXPECT_TRUE(panel->realTimeSave());
        EXPECT_EQ(panel->realTimeSavePath(), utf8ToWide((dir / c.path).string()));
        EXPECT_TRUE(panel->pathEdit()->isVisible());
    }
    // Unticked: the path field goes, the path stays.
    click(panel->realTimeSaveBox());
    EXPECT_FALSE(panel->realTimeSave());
    EXPECT_FALSE(panel->pathEdit()->isVisible());
    EXPECT_FALSE(panel->realTimeSavePath().empty());
    // A typed path becomes the path.
    panel->pathEdit()->setText(QStringLiteral("/tmp/typed.txt"));
    EXPECT_EQ(panel->realTimeSavePath(), u"/tmp/typed.txt");
}

TEST_F(ReceivePanelTest, DisplayBoxesDriveTheDisplayAndTheStopFlag)
{
    click(panel->stopDisplayBox());
    EXPECT_TRUE(panel->stopDisplay());
    click(panel->autoScrollBox());
    EXPECT_FALSE(panel->perEdit()->AutoScroll());
    // The display's own notice sets the box and applies it.
    emit panel->perEdit()->setCheckRequested(0, true);
    EXPECT_TRUE(panel->autoScrollBox()->isChecked());
    EXPECT_TRUE(panel->perEdit()->AutoScroll());
    // The disk guard ticks stop display without touching the flag the engines read.
    click(panel->stopDisplayBox());
    emit panel->perEdit()->stopDisplayRequested();
    EXPECT_TRUE(panel->stopDisplayBox()->isChecked());
    EXPECT_FALSE(panel->stopDisplay());
    EXPECT_EQ(panel->display(), panel->perEdit());
}

TEST_F(ReceivePanelTest, FlowModeHidesTheReceiveSettingsAndRowsTheBoxesAboveTheDisplay)
{
    panel->SetFlowMode();
    QCoreApplication::processEvents();
    for (QWidget* w : std::initializer_list<QWidget*>{panel->lengthLabel(), panel->lengthEdit(), panel->timedBox(),
                                                      panel->intervalEdit(), panel->startButton(), panel->bufferBox()}) {
        EXPECT_FALSE(w->isVisible());
        EXPECT_FALSE(w->isEnabled());
    }
    const QRect display = panel->perEdit()->geometry();
    const QList<QCheckBox*> row = {panel->autoScrollBox(), panel->stopDisplayBox(), panel->logModeBox(), panel->hexBox()};
    int left = display.left();
    for (QCheckBox* box : row) {
        EXPECT_TRUE(box->isVisible());
        EXPECT_LT(box->geometry().bottom(), display.top());
        EXPECT_GE(box->geometry().left(), left);
        left = box->geometry().right();
    }
    EXPECT_GE(display.right() + 8, panel->hexBox()->geometry().right());
}

// ---- Send panel -----------------------------------------------------------------------------

class SendPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedEncode = AppSettings.BaseSetting.Encode;
        EpCfgInfoEx config;
        config.number = 2;
        config.direction = 0;
        config.transferType = 2;
        config.maxPacketSize = 64;
        config.length = 64;
        panel = std::make_unique<CDlg_SendArea>(&owner);
        panel->SetConfig(config);
        panel->SetName(QStringLiteral("EP: 2 Bulk OUT "));
        panel->resize(700, 300);
        panel->show();
    }
    void TearDown() override { AppSettings.BaseSetting.Encode = savedEncode; }

    std::uint32_t savedEncode = 0;
    ui::ScopedUiDoubles doubles;
    test::RecordingLogReceiver log;
    RecordingOwner owner;
    std::unique_ptr<CDlg_SendArea> panel;
};

TEST_F(SendPanelTest, StartHandsTheOwnerTheCheckedConfiguration)
{
    EXPECT_EQ(panel->lengthEdit()->text(), QStringLiteral("64"));
    EXPECT_EQ(panel->intervalEdit()->text(), QStringLiteral("500"));
    EXPECT_FALSE(panel->hexEdit()->isVisible());
    EXPECT_FALSE(panel->filePathEdit()->isVisible());
    EXPECT_FALSE(panel->sendFileButton()->isVisible());
    EXPECT_FALSE(panel->text().empty());

    typeAndLeave(panel->lengthEdit(), QStringLiteral("100"));
    QTest::mouseClick(panel->sendButton(), Qt::LeftButton);
    ASSERT_EQ(owner.sends.size(), 1u);
    EXPECT_TRUE(owner.sends[0].start);
    EXPECT_EQ(owner.sends[0].config.length, 100u);
    EXPECT_FALSE(owner.sends[0].config.continuous);
    EXPECT_EQ(owner.sends[0].config.intervalMs, 500u);

    panel->setSendRunning(true);
    EXPECT_EQ(panel->sendButton()->text(), QStringLiteral("停止发送"));
    QTest::mouseClick(panel->sendButton(), Qt::LeftButton);
    ASSERT_EQ(owner.sends.size(), 2u);
    EXPECT_FALSE(owner.sends[1].start);
}

TEST_F(SendPanelTest, WrongValuesAreRefusedWithTheirMessages)
{
    // An interval above the bound: the box, "500" again, and a start uses 500.
    typeAndLeave(panel->intervalEdit(), QStringLiteral("60000"));
    EXPECT_EQ(doubles.boxes.texts(), QStringList{QStringLiteral("间隔时间不支持")});
    EXPECT_EQ(panel->intervalEdit()->text(), QStringLiteral("500"));
    panel->OnBnClickedSend();
    ASSERT_EQ(owner.sends.size(), 1u);
    EXPECT_EQ(owner.sends[0].config.intervalMs, 500u);

    // An empty interval is refused before the length is looked at.
    doubles.boxes.messages.clear();
    panel->lengthEdit()->setText(QStringLiteral("0"));
    panel->intervalEdit()->setText(QString());
    panel->OnBnClickedSend();
    EXPECT_EQ(doubles.boxes.texts(), QStringList{QStringLiteral("请设置合理的发送间隔")});

    // A length of 0: a box at focus loss and another at the start; nothing is sent.
    doubles.boxes.messages.clear();
    panel->intervalEdit()->setText(QStringLiteral("500"));
    typeAndLeave(panel->lengthEdit(), QStringLiteral("0"));
    panel->OnBnClickedSend();
    EXPECT_EQ(doubles.boxes.texts(),
              (QStringList{QStringLiteral("请设置合理的数据长度"), QStringLiteral("请设置合理的数据长度")}));
    EXPECT_EQ(owner.sends.size(), 1u);
}

TEST_F(SendPanelTest, TimedSendWithAnEmptyIntervalLogsTheLastInterval)
{
    typeAndLeave(panel->intervalEdit(), QStringLiteral("80"));
    panel->intervalEdit()->setText(QString());
    click(panel->timedBox());
    EXPECT_EQ(panel->intervalEdit()->text(), QStringLiteral("0"));
    EXPECT_EQ(panel->config().intervalMs, 0u);
    EXPECT_EQ(log.lastText(), "EP: 2 Bulk OUT : 启用发送间隔80 (ms)");
    click(panel->timedBox());
    EXPECT_EQ(log.lastText(), "EP: 2 Bulk OUT : 关闭发送间隔");
    click(panel->bufferBox());
    EXPECT_EQ(log.lastText(), "EP: 2 Bulk OUT : 开启驱动缓冲下传");
}

TEST_F(SendPanelTest, HexViewShowsTheTextsBytesInTheChosenEncodingAndGivesTheTextBack)
{
    struct Case {
        std::uint32_t encode;
        Bytes bytes;
    };
    const QString text = QStringLiteral("中A");
    const std::vector<Case> cases = {{0, {0xD6, 0xD0, 'A'}}, {1, {0xE4, 0xB8, 0xAD, 'A'}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encode);
        AppSettings.BaseSetting.Encode = c.encode;
        panel->setText(text);
        EXPECT_EQ(panel->text(), text.toStdU16String());
        click(panel->hexBox());
        EXPECT_TRUE(panel->hexMode());
        EXPECT_TRUE(panel->hexEdit()->isVisible());
        EXPECT_FALSE(panel->textEdit()->isVisible());
        ASSERT_TRUE(panel->hexBytes());
        EXPECT_EQ(*panel->hexBytes(), c.bytes);
        click(panel->hexBox());
        EXPECT_FALSE(panel->hexMode());
        EXPECT_EQ(panel->textEdit()->toPlainText(), text);
        EXPECT_EQ(panel->text(), text.toStdU16String());
    }
}

TEST_F(SendPanelTest, BytesTakenBeforeAnEditStayAsTheyWere)
{
    panel->setText(QStringLiteral("AB"));
    click(panel->hexBox());
    const auto before = panel->hexBytes();
    panel->hexEdit()->setFocus();
    QTest::keyClicks(panel->hexEdit(), QStringLiteral("ff"));
    const auto after = panel->hexBytes();
    EXPECT_EQ(*before, Bytes({'A', 'B'}));
    EXPECT_NE(*after, *before);
    panel->OnBnClickedClearSend();
    EXPECT_TRUE(panel->hexBytes()->empty());
    EXPECT_TRUE(panel->text().empty());
}

TEST_F(SendPanelTest, FileRowAndFileSend)
{
    QTest::mouseClick(panel->fileRowButton(), Qt::LeftButton);
    EXPECT_EQ(panel->fileRowButton()->text(), QStringLiteral("文件传输<<"));
    EXPECT_TRUE(panel->sendFileButton()->isVisible());
    EXPECT_FALSE(panel->sendFileButton()->isEnabled());
    EXPECT_TRUE(panel->filePathEdit()->isReadOnly());

    doubles.files.answers = {QStringLiteral("/tmp/data.bin")};
    QTest::mouseClick(panel->browseButton(), Qt::LeftButton);
    EXPECT_TRUE(panel->sendFileButton()->isEnabled());
    EXPECT_EQ(panel->config().filePath, u"/tmp/data.bin");
    QTest::mouseClick(panel->sendFileButton(), Qt::LeftButton);
    ASSERT_EQ(owner.files.size(), 1u);
    EXPECT_TRUE(owner.files[0].start);
    EXPECT_TRUE(owner.files[0].config.continuous);
    EXPECT_EQ(owner.files[0].config.filePath, u"/tmp/data.bin");

    panel->setFileRunning(true);
    EXPECT_TRUE(panel->timedBox()->isChecked());
    EXPECT_FALSE(panel->sendButton()->isEnabled());
    QTest::mouseClick(panel->sendFileButton(), Qt::LeftButton);
    ASSERT_EQ(owner.files.size(), 2u);
    EXPECT_FALSE(owner.files[1].start);
    panel->setFileRunning(false);
    EXPECT_TRUE(panel->intervalEdit()->isEnabled());
    EXPECT_EQ(panel->sendFileButton()->text(), QStringLiteral("发送文件"));

    QTest::mouseClick(panel->fileRowButton(), Qt::LeftButton);
    EXPECT_FALSE(panel->sendFileButton()->isVisible());
}

} // namespace
} // namespace valkyn
