// The receive and send panels driven as a user would: their initial state, the checks of their
// edits with the exact message boxes, what they hand their owner, the save and real-time save
// choices, and the data that a write task would take from the send panel.
#include "display/widgets/hex_edit.h"
#include "display/widgets/per_edit.h"
#include "engine/app_folders.h"
#include "engine/text_utils.h"
#include "settings/setting_info.h"
#include "tests/support/qt/find_widget.h"
#include "tests/support/qt/ui_test_doubles.h"
#include "tests/support/recording_log_receiver.h"
#include "tests/support/temp_dir.h"
#include "windows/panels/dlg_rev_area.h"
#include "windows/panels/dlg_send_area.h"
#include "windows/panels/panel_owners.h"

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
#include <stdexcept>
#include <utility>
#include <vector>

namespace valkyn {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One recorded call to an owner: the start or stop flag and the configuration the panel passed
// with it, kept by value so later panel changes do not alter it.
struct Request {
    bool start;
    EpCfgInfoEx config;
};

// Stands in for the owner of both panels. Each override only appends to its own list, so
// `receives`, `sends` and `files` hold the calls in the order the panel made them. A test reads
// their sizes to count clicks that reached the owner, and their entries to see the configuration
// each click carried.
class RecordingOwner : public ReceiveOwner, public SendOwner {
public:
    void StartStopReceive(bool start, const EpCfgInfoEx& config) override { receives.push_back({start, config}); }
    void StartStopSend(bool start, const EpCfgInfoEx& config) override { sends.push_back({start, config}); }
    void SendFile(bool start, const EpCfgInfoEx& config) override { files.push_back({start, config}); }
    std::vector<Request> receives, sends, files;
};

// Reads the whole file as raw bytes, so a test compares exact content with no text conversion.
Bytes readFile(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Opens in binary mode and truncates, so the file holds exactly `text` with no newline
// translation; the tests use it to plant an existing file before a save.
void writeFile(const fs::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Clicks a check box on its box, where a user clicks it.
void click(QCheckBox* box)
{
    // The point is 6 pixels from the left edge and halfway down, so for a box 20 pixels high the
    // click lands at (6, 10), on the indicator rather than on the label text.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

// Types a new text into an edit and leaves it as the user would: the focus goes elsewhere.
void typeAndLeave(QLineEdit* edit, const QString& text)
{
    // The focus must be on the edit first, so that `leave` produces a real focus loss; the panels
    // run their field checks at that moment, and some message boxes in the tests appear only then.
    edit->setFocus();
    test::retype(edit, text);
    test::leave(edit);
}

class ReceivePanelTest : public ::testing::Test {
protected:
    // The endpoint's length of 512 is what the length field must show on a new panel. The name
    // ends in a space, so log lines read "EP: 1 Bulk IN : …". The panel is shown so that
    // `isVisible` checks and mouse clicks work.
    void SetUp() override
    {
        EpCfgInfoEx config;
        config.number = 1;
        config.direction = 1;
        config.transferType = 2;
        config.length = 512;
        // The temporary folder and "rx" go to the panel's constructor, so files the panel makes
        // stay inside `dir`.
        panel =
            std::make_unique<CDlg_RevArea>(&owner, QString::fromStdString(dir.path().string()), QStringLiteral("rx"));
        panel->SetName(QStringLiteral("EP: 1 Bulk IN "));
        panel->SetConfig(config);
        panel->resize(700, 300);
        panel->show();
    }

    // Received data, as an engine hands it to the panel's display.
    void fill(const std::string& bytes)
    {
        // Feeds the bytes straight to the display, as received data would arrive, without going
        // through an engine.
        panel->display()->AppendData(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     static_cast<std::uint32_t>(bytes.size()), true);
    }

    // Each finder throws `std::logic_error` naming the control when it is not there or is of
    // another kind, so a wrong name ends the test with a readable reason.
    QCheckBox* box(const char* name) const { return test::findWidget<QCheckBox>(panel.get(), name); }
    QLineEdit* edit(const char* name) const { return test::findWidget<QLineEdit>(panel.get(), name); }
    QPushButton* button(const char* name) const { return test::findWidget<QPushButton>(panel.get(), name); }
    CPerEdit* perEdit() const { return test::findWidget<CPerEdit>(panel.get(), "display"); }

    // Members are built in this order and destroyed in reverse. The panel therefore goes first,
    // while the owner it points to, the log receiver, the UI doubles and the temporary folder
    // still exist.
    test::TempDir dir{"valkyn-rev-panel"};
    ui::ScopedUiDoubles doubles;
    test::RecordingLogReceiver log;
    RecordingOwner owner;
    std::unique_ptr<CDlg_RevArea> panel;
};

// Each control carries its own object name, so that a test finds it whichever panel holds it; a
// name that is not there ends the test with that name.
TEST(PanelControls, EveryControlIsFoundByItsNameAndAMissingNameIsReported)
{
    test::TempDir dir{"valkyn-panel-names"};
    CDlg_RevArea receive(nullptr, QString::fromStdString(dir.path().string()), QStringLiteral("names"));
    CDlg_SendArea send(nullptr);
    // Each panel is paired with every object name a test relies on; the send panel has its own
    // "hexBox", "browseButton" and "clearButton", so equal names on the two panels do not clash.
    const std::pair<const QWidget*, std::vector<const char*>> panels[] = {
        {&receive,
         {"display", "autoScrollBox", "stopDisplayBox", "logModeBox", "hexBox", "realTimeSaveBox", "pathEdit",
          "browseButton", "saveButton", "clearButton", "lengthLabel", "lengthEdit", "timedBox", "intervalEdit",
          "bufferBox", "startButton"}},
        {&send,
         {"hexBox", "bufferBox", "lengthLabel", "lengthEdit", "timedBox", "intervalEdit", "sendButton", "textEdit",
          "hexEdit", "fileRowButton", "filePathEdit", "browseButton", "sendFileButton", "clearButton"}},
    };
    // The name is streamed into each failure, so a missing control is reported by name.
    for (const auto& [panel, names] : panels) {
        for (const char* name : names)
            EXPECT_NO_THROW(test::findWidget<QWidget>(panel, name)) << name;
    }
    // The thrown message must contain the name looked for; `ADD_FAILURE` runs only if no exception
    // came.
    try {
        test::findWidget<QPushButton>(&send, "noSuchButton");
        ADD_FAILURE() << "a missing name was found";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("noSuchButton"), std::string::npos) << e.what();
    }
    // A name is looked for with the control's kind: a box is no button.
    EXPECT_THROW(test::findWidget<QPushButton>(&send, "hexBox"), std::logic_error);
}

TEST_F(ReceivePanelTest, NewPanelShowsLogModeInHexWithTheOwnersLengthAndReadsOnce)
{
    EXPECT_TRUE(box("logModeBox")->isChecked());
    EXPECT_TRUE(box("hexBox")->isChecked());
    EXPECT_TRUE(box("autoScrollBox")->isChecked());
    EXPECT_FALSE(box("stopDisplayBox")->isChecked());
    EXPECT_FALSE(edit("pathEdit")->isVisible());
    EXPECT_EQ(edit("lengthEdit")->text(), QStringLiteral("512"));
    EXPECT_EQ(edit("intervalEdit")->text(), QStringLiteral("500"));
    // The caption is compared with the exact text the panel shows when idle.
    EXPECT_EQ(button("startButton")->text(), QStringLiteral("开始接收"));
    // The edits cap their input length: 9 characters for the length and 5 for the interval.
    EXPECT_EQ(edit("lengthEdit")->maxLength(), 9);
    EXPECT_EQ(edit("intervalEdit")->maxLength(), 5);

    // The timed box is unticked, so the request is a single read (`continuous` false) with the
    // field values 512 and 500.
    QTest::mouseClick(button("startButton"), Qt::LeftButton);
    ASSERT_EQ(owner.receives.size(), 1u);
    EXPECT_TRUE(owner.receives[0].start);
    EXPECT_FALSE(owner.receives[0].config.continuous);
    EXPECT_EQ(owner.receives[0].config.length, 512u);
    EXPECT_EQ(owner.receives[0].config.intervalMs, 500u);
    EXPECT_TRUE(doubles.boxes.messages.empty());

    // The owner's start report changes the caption; the next click asks for a stop.
    panel->setTaskState(PanelTask::Reading);
    // While reading, the length field is locked, so the configuration cannot change under a
    // running task.
    EXPECT_FALSE(edit("lengthEdit")->isEnabled());
    QTest::mouseClick(button("startButton"), Qt::LeftButton);
    ASSERT_EQ(owner.receives.size(), 2u);
    EXPECT_FALSE(owner.receives[1].start);
}

TEST_F(ReceivePanelTest, WrongLengthsAndIntervalsAreRefusedWithTheirMessages)
{
    // `boxes` holds the expected message texts in order; `started` says whether the owner got a
    // start, and `intervalMs` what it carried.
    struct Case {
        const char* length;
        const char* interval;
        QStringList boxes;
        bool started;
        std::uint32_t intervalMs;
    };
    // A length of 0 or empty raises two different messages, in that order, and no start. An empty
    // interval raises one message. A lone "+" raises none and starts with interval 0.
    const std::vector<Case> cases = {
        {"0", "500", {QStringLiteral("请设置合理的数据包长"), QStringLiteral("请设置合理的数据长度")}, false, 0},
        {"", "500", {QStringLiteral("请设置合理的数据包长"), QStringLiteral("请设置合理的数据长度")}, false, 0},
        {"64", "", {QStringLiteral("请设置合理的读取间隔")}, false, 0},
        {"64", "+", {}, true, 0}, // a lone sign passes the check and gives 0
        {"64", "20", {}, true, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.length) + " / " + c.interval);
        // Both records are emptied so each case is judged only on what its own click caused.
        doubles.boxes.messages.clear();
        owner.receives.clear();
        // Only the length field is left, which runs its focus-loss check; the interval is just
        // retyped, so its check runs at the click alone.
        typeAndLeave(edit("lengthEdit"), QString::fromUtf8(c.length));
        if (c.interval == std::string("+"))
            edit("intervalEdit")->setText(QStringLiteral("+")); // the field takes no typed sign
        else
            test::retype(edit("intervalEdit"), QString::fromUtf8(c.interval));
        QTest::mouseClick(button("startButton"), Qt::LeftButton);
        EXPECT_EQ(doubles.boxes.texts(), c.boxes);
        ASSERT_EQ(owner.receives.size(), c.started ? 1u : 0u);
        if (c.started) {
            EXPECT_EQ(owner.receives[0].config.intervalMs, c.intervalMs);
        }
    }
}

TEST_F(ReceivePanelTest, TimedReadingSetsTheIntervalAndLogsIt)
{
    test::retype(edit("intervalEdit"), QStringLiteral("20"));
    click(box("timedBox"));
    EXPECT_FALSE(edit("intervalEdit")->isEnabled());
    // The log line is the panel name, ": " and the message, with the interval field's 20 in it.
    EXPECT_EQ(log.lastText(), "EP: 1 Bulk IN : 启用读取间隔20 (ms)");
    QTest::mouseClick(button("startButton"), Qt::LeftButton);
    ASSERT_EQ(owner.receives.size(), 1u);
    // With the timed box ticked the start asks for continuous reads at the 20 ms interval.
    EXPECT_TRUE(owner.receives[0].config.continuous);
    EXPECT_EQ(owner.receives[0].config.intervalMs, 20u);

    click(box("timedBox"));
    EXPECT_EQ(log.lastText(), "EP: 1 Bulk IN : 关闭读取间隔");
    EXPECT_TRUE(edit("intervalEdit")->isEnabled());

    click(box("bufferBox"));
    EXPECT_EQ(log.lastText(), "EP: 1 Bulk IN : 开启驱动缓冲上传");
}

TEST_F(ReceivePanelTest, SaveCopiesTheReceivedPiecesAndAsksBeforeReplacing)
{
    // The display now holds 14 bytes, the length of "received bytes".
    fill("received bytes");
    // Cancelled: nothing is written.
    const auto entries = [&] { return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()); };
    const auto before = entries();
    // No file-dialog answer is queued, so the dialog double cancels.
    QTest::mouseClick(button("saveButton"), Qt::LeftButton);
    EXPECT_EQ(entries(), before);

    const fs::path chosen = dir / "cap";
    doubles.files.answers = {QString::fromStdString(chosen.string())};
    QTest::mouseClick(button("saveButton"), Qt::LeftButton);
    // The chosen name "cap" has no dot, so the copy lands in "cap.txt". It holds the received
    // bytes themselves, although the hex box is ticked.
    EXPECT_EQ(readFile(dir / "cap.txt"), Bytes({'r', 'e', 'c', 'e', 'i', 'v', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's'}));
    EXPECT_TRUE(doubles.boxes.messages.empty());

    // Saving onto an existing file asks first: No keeps it, Yes replaces it.
    writeFile(dir / "cap.txt", "old");
    doubles.files.answers = {QString::fromStdString(chosen.string())};
    // The queued No answers the question about replacing the existing file.
    doubles.boxes.answers = {ui::MsgResult::No};
    QTest::mouseClick(button("saveButton"), Qt::LeftButton);
    ASSERT_EQ(doubles.boxes.messages.size(), 1u);
    EXPECT_TRUE(doubles.boxes.messages[0].text.contains(QStringLiteral("cap.txt")));
    EXPECT_EQ(doubles.boxes.messages[0].buttons, ui::MsgButtons::YesNo);
    EXPECT_EQ(readFile(dir / "cap.txt"), Bytes({'o', 'l', 'd'}));
    doubles.files.answers = {QString::fromStdString(chosen.string())};
    doubles.boxes.answers = {ui::MsgResult::Yes};
    QTest::mouseClick(button("saveButton"), Qt::LeftButton);
    // After Yes the file is replaced by the 14 received bytes, not appended to "old".
    EXPECT_EQ(readFile(dir / "cap.txt").size(), 14u);

    // A copy that fails is logged with its reason.
    doubles.files.answers = {QString::fromStdString((dir / "missing" / "cap").string())};
    QTest::mouseClick(button("saveButton"), Qt::LeftButton);
    EXPECT_NE(log.lastText().find("EP: 1 Bulk IN : 保存文件失败"), std::string::npos) << log.lastText();
    EXPECT_NE(log.lastText().find("No such file or directory"), std::string::npos) << log.lastText();
}

TEST_F(ReceivePanelTest, RealTimeSaveChoice)
{
    // Cancelled: the box goes back and nothing is saved.
    click(box("realTimeSaveBox"));
    EXPECT_FALSE(box("realTimeSaveBox")->isChecked());
    EXPECT_FALSE(panel->realTimeSave());
    ASSERT_EQ(doubles.files.calls.size(), 1u);
    // The only dialog call offers the text-file filter.
    EXPECT_EQ(doubles.files.calls[0].filter, QStringLiteral("文本文件 (*.txt)"));

    struct Case {
        std::string chosen;
        std::string path;
    };
    // One rule for the box and for the "..." button beside the path: a file name without a dot gets
    // ".txt" (as the dialog adds it before it asks about replacing), any other name stays.
    const std::vector<Case> cases = {{"a", "a.txt"},         {"b.txt", "b.txt"}, {"c.TXT", "c.TXT"},
                                     {"rx1.bin", "rx1.bin"}, {"dtxt", "dtxt.txt"}};
    // Unticks first when needed, because only a tick opens the dialog; the untick itself takes no
    // answer from the queue.
    const auto tick = [&] {
        if (box("realTimeSaveBox")->isChecked())
            click(box("realTimeSaveBox"));
        click(box("realTimeSaveBox"));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        doubles.files.answers = {QString::fromStdString((dir / c.chosen).string())};
        tick();
        EXPECT_TRUE(panel->realTimeSave());
        // The stored path is wide, so the expected one goes through `utf8ToWide` before comparing.
        EXPECT_EQ(panel->realTimeSavePath(), utf8ToWide((dir / c.path).string()));
        EXPECT_TRUE(edit("pathEdit")->isVisible());
        // Ticked again on another name first, then "..." on this one.
        doubles.files.answers = {QString::fromStdString((dir / "other").string()),
                                 QString::fromStdString((dir / c.chosen).string())};
        tick();
        QTest::mouseClick(test::findWidget<QToolButton>(panel.get(), "browseButton"), Qt::LeftButton);
        EXPECT_EQ(panel->realTimeSavePath(), utf8ToWide((dir / c.path).string())) << "by the ... button";
        EXPECT_EQ(edit("pathEdit")->text(), QString::fromStdString((dir / c.path).string()));
    }
    // A typed path becomes the path.
    test::retype(edit("pathEdit"), QStringLiteral("/tmp/typed.txt"));
    EXPECT_EQ(panel->realTimeSavePath(), u"/tmp/typed.txt");
    // Unticked: the path field goes, the path stays.
    click(box("realTimeSaveBox"));
    EXPECT_FALSE(panel->realTimeSave());
    EXPECT_FALSE(edit("pathEdit")->isVisible());
    EXPECT_EQ(panel->realTimeSavePath(), u"/tmp/typed.txt");
}

TEST_F(ReceivePanelTest, DisplayBoxesDriveTheDisplayAndTheStopFlag)
{
    // This box sets the flag that `stopDisplay()` reports.
    click(box("stopDisplayBox"));
    EXPECT_TRUE(panel->stopDisplay());
    click(box("autoScrollBox"));
    EXPECT_FALSE(perEdit()->AutoScroll());
    // The display's own notice sets the box and applies it.
    emit perEdit()->setCheckRequested(0, true);
    EXPECT_TRUE(box("autoScrollBox")->isChecked());
    EXPECT_TRUE(perEdit()->AutoScroll());
    // The disk guard ticks stop display without touching the flag the engines read.
    click(box("stopDisplayBox"));
    emit perEdit()->stopDisplayRequested();
    EXPECT_TRUE(box("stopDisplayBox")->isChecked());
    EXPECT_FALSE(panel->stopDisplay());
    // `display()` hands out the same widget found by the name "display".
    EXPECT_EQ(panel->display(), perEdit());
}

TEST_F(ReceivePanelTest, FlowModeHidesTheReceiveSettingsAndRowsTheBoxesAboveTheDisplay)
{
    panel->SetFlowMode();
    // Lets pending layout work run, so the geometry read below is the final one.
    QCoreApplication::processEvents();
    // Each receive setting must be both hidden and disabled, not just hidden.
    for (QWidget* w : std::initializer_list<QWidget*>{test::findWidget<QLabel>(panel.get(), "lengthLabel"),
                                                      edit("lengthEdit"), box("timedBox"), edit("intervalEdit"),
                                                      button("startButton"), box("bufferBox")}) {
        EXPECT_FALSE(w->isVisible());
        EXPECT_FALSE(w->isEnabled());
    }
    const QRect display = perEdit()->geometry();
    const QList<QCheckBox*> row = {box("autoScrollBox"), box("stopDisplayBox"), box("logModeBox"), box("hexBox")};
    // Each box must start at or after the right edge of the one before it and end above the
    // display, so the four sit in one row in this order.
    int left = display.left();
    for (QCheckBox* box : row) {
        EXPECT_TRUE(box->isVisible());
        EXPECT_LT(box->geometry().bottom(), display.top());
        EXPECT_GE(box->geometry().left(), left);
        left = box->geometry().right();
    }
    // The last box may pass the display's right edge by at most 8 pixels.
    EXPECT_GE(display.right() + 8, box("hexBox")->geometry().right());
}

// ---- Send panel -----------------------------------------------------------------------------

class SendPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // `Encode` is a global setting one test changes; it is saved here and restored in
        // `TearDown`, so other tests see the value they started with.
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

    QCheckBox* box(const char* name) const { return test::findWidget<QCheckBox>(panel.get(), name); }
    QLineEdit* edit(const char* name) const { return test::findWidget<QLineEdit>(panel.get(), name); }
    QPushButton* button(const char* name) const { return test::findWidget<QPushButton>(panel.get(), name); }
    CHexEdit* hexEdit() const { return test::findWidget<CHexEdit>(panel.get(), "hexEdit"); }
    QPlainTextEdit* textEdit() const { return test::findWidget<QPlainTextEdit>(panel.get(), "textEdit"); }

    std::uint32_t savedEncode = 0;
    ui::ScopedUiDoubles doubles;
    test::RecordingLogReceiver log;
    RecordingOwner owner;
    std::unique_ptr<CDlg_SendArea> panel;
};

TEST_F(SendPanelTest, StartHandsTheOwnerTheCheckedConfiguration)
{
    EXPECT_EQ(edit("lengthEdit")->text(), QStringLiteral("64"));
    EXPECT_EQ(edit("intervalEdit")->text(), QStringLiteral("500"));
    EXPECT_FALSE(hexEdit()->isVisible());
    EXPECT_FALSE(edit("filePathEdit")->isVisible());
    EXPECT_FALSE(button("sendFileButton")->isVisible());
    // A new send panel already holds text, so a send without typing has data.
    EXPECT_FALSE(panel->text().empty());

    // The focus loss accepts 100, and the start carries it in place of the endpoint's 64.
    typeAndLeave(edit("lengthEdit"), QStringLiteral("100"));
    QTest::mouseClick(button("sendButton"), Qt::LeftButton);
    ASSERT_EQ(owner.sends.size(), 1u);
    EXPECT_TRUE(owner.sends[0].start);
    EXPECT_EQ(owner.sends[0].config.length, 100u);
    EXPECT_FALSE(owner.sends[0].config.continuous);
    EXPECT_EQ(owner.sends[0].config.intervalMs, 500u);

    // The owner's report turns the button into a stop button; the next click asks for a stop.
    panel->setTaskState(PanelTask::Sending);
    EXPECT_EQ(button("sendButton")->text(), QStringLiteral("停止发送"));
    QTest::mouseClick(button("sendButton"), Qt::LeftButton);
    ASSERT_EQ(owner.sends.size(), 2u);
    EXPECT_FALSE(owner.sends[1].start);
}

TEST_F(SendPanelTest, WrongValuesAreRefusedWithTheirMessages)
{
    // An interval above the bound: the box, "500" again, and a start uses 500.
    typeAndLeave(edit("intervalEdit"), QStringLiteral("60000"));
    EXPECT_EQ(doubles.boxes.texts(), QStringList{QStringLiteral("间隔时间不支持")});
    EXPECT_EQ(edit("intervalEdit")->text(), QStringLiteral("500"));
    QTest::mouseClick(button("sendButton"), Qt::LeftButton);
    ASSERT_EQ(owner.sends.size(), 1u);
    EXPECT_EQ(owner.sends[0].config.intervalMs, 500u);

    // An empty interval is refused before the length is looked at.
    doubles.boxes.messages.clear();
    // Neither field is left, so no focus-loss check runs. The single message shows the interval is
    // checked before the length.
    test::retype(edit("lengthEdit"), QStringLiteral("0"));
    test::retype(edit("intervalEdit"), QString());
    QTest::mouseClick(button("sendButton"), Qt::LeftButton);
    EXPECT_EQ(doubles.boxes.texts(), QStringList{QStringLiteral("请设置合理的发送间隔")});

    // A length of 0: a box at focus loss and another at the start; nothing is sent.
    doubles.boxes.messages.clear();
    test::retype(edit("intervalEdit"), QStringLiteral("500"));
    // Leaving with 0 raises the message once, and the start raises it again; `sends` stays at the
    // one call from the first start.
    typeAndLeave(edit("lengthEdit"), QStringLiteral("0"));
    QTest::mouseClick(button("sendButton"), Qt::LeftButton);
    EXPECT_EQ(doubles.boxes.texts(),
              (QStringList{QStringLiteral("请设置合理的数据长度"), QStringLiteral("请设置合理的数据长度")}));
    EXPECT_EQ(owner.sends.size(), 1u);
}

TEST_F(SendPanelTest, TimedSendWithAnEmptyIntervalLogsTheLastInterval)
{
    // 80 is accepted at focus loss; the field is then emptied without leaving, so no check runs.
    typeAndLeave(edit("intervalEdit"), QStringLiteral("80"));
    test::retype(edit("intervalEdit"), QString());
    click(box("timedBox"));
    // Ticking the timed box writes 0 into the empty field and into the configuration, yet the log
    // reports the last accepted interval, 80.
    EXPECT_EQ(edit("intervalEdit")->text(), QStringLiteral("0"));
    EXPECT_EQ(panel->config().intervalMs, 0u);
    EXPECT_EQ(log.lastText(), "EP: 2 Bulk OUT : 启用发送间隔80 (ms)");
    click(box("timedBox"));
    EXPECT_EQ(log.lastText(), "EP: 2 Bulk OUT : 关闭发送间隔");
    click(box("bufferBox"));
    EXPECT_EQ(log.lastText(), "EP: 2 Bulk OUT : 开启驱动缓冲下传");
}

TEST_F(SendPanelTest, HexViewShowsTheTextsBytesInTheChosenEncodingAndGivesTheTextBack)
{
    struct Case {
        std::uint32_t encode;
        Bytes bytes;
    };
    // One ideograph then "A": with `Encode` 0 the ideograph gives two bytes, with 1 three, and "A"
    // one byte either way.
    const QString text = QStringLiteral("中A");
    const std::vector<Case> cases = {{0, {0xD6, 0xD0, 'A'}}, {1, {0xE4, 0xB8, 0xAD, 'A'}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encode);
        // The setting is read when the text turns into bytes, so it is set before the hex box is
        // ticked.
        AppSettings.BaseSetting.Encode = c.encode;
        test::retype(textEdit(), text);
        EXPECT_EQ(panel->text(), text.toStdU16String());
        click(box("hexBox"));
        EXPECT_TRUE(panel->hexMode());
        EXPECT_TRUE(hexEdit()->isVisible());
        EXPECT_FALSE(textEdit()->isVisible());
        // `hexBytes()` gives a pointer to the bytes; it is checked before being read.
        ASSERT_TRUE(panel->hexBytes());
        EXPECT_EQ(*panel->hexBytes(), c.bytes);
        // Unticking brings back the same text, not a decoding of the bytes.
        click(box("hexBox"));
        EXPECT_FALSE(panel->hexMode());
        EXPECT_EQ(textEdit()->toPlainText(), text);
        EXPECT_EQ(panel->text(), text.toStdU16String());
    }
}

TEST_F(SendPanelTest, BytesTakenBeforeAnEditStayAsTheyWere)
{
    test::retype(textEdit(), QStringLiteral("AB"));
    click(box("hexBox"));
    // `hexBytes()` hands out a snapshot, so `before` keeps "AB" after the edit below changes the
    // bytes.
    const auto before = panel->hexBytes();
    hexEdit()->setFocus();
    QTest::keyClicks(hexEdit(), QStringLiteral("ff"));
    const auto after = panel->hexBytes();
    EXPECT_EQ(*before, Bytes({'A', 'B'}));
    EXPECT_NE(*after, *before);
    // Clear empties both the bytes and the text.
    QTest::mouseClick(button("clearButton"), Qt::LeftButton);
    EXPECT_TRUE(panel->hexBytes()->empty());
    EXPECT_TRUE(panel->text().empty());
}

TEST_F(SendPanelTest, FileRowAndFileSend)
{
    QTest::mouseClick(button("fileRowButton"), Qt::LeftButton);
    EXPECT_EQ(button("fileRowButton")->text(), QStringLiteral("文件传输<<"));
    EXPECT_TRUE(button("sendFileButton")->isVisible());
    // The file row opens with the send-file button disabled and a read-only path, so only the
    // browse button can supply a file.
    EXPECT_FALSE(button("sendFileButton")->isEnabled());
    EXPECT_TRUE(edit("filePathEdit")->isReadOnly());

    doubles.files.answers = {QStringLiteral("/tmp/data.bin")};
    QTest::mouseClick(test::findWidget<QToolButton>(panel.get(), "browseButton"), Qt::LeftButton);
    EXPECT_TRUE(button("sendFileButton")->isEnabled());
    EXPECT_EQ(panel->config().filePath, u"/tmp/data.bin");
    // A file send always asks for a continuous task, with the chosen path in the configuration.
    QTest::mouseClick(button("sendFileButton"), Qt::LeftButton);
    ASSERT_EQ(owner.files.size(), 1u);
    EXPECT_TRUE(owner.files[0].start);
    EXPECT_TRUE(owner.files[0].config.continuous);
    EXPECT_EQ(owner.files[0].config.filePath, u"/tmp/data.bin");

    // During a file send the timed box shows ticked and the plain send button is disabled.
    panel->setTaskState(PanelTask::SendingFile);
    EXPECT_TRUE(box("timedBox")->isChecked());
    EXPECT_FALSE(button("sendButton")->isEnabled());
    QTest::mouseClick(button("sendFileButton"), Qt::LeftButton);
    ASSERT_EQ(owner.files.size(), 2u);
    EXPECT_FALSE(owner.files[1].start);
    // Going back to idle enables the interval field again and restores the send-file caption.
    panel->setTaskState(PanelTask::Idle);
    EXPECT_TRUE(edit("intervalEdit")->isEnabled());
    EXPECT_EQ(button("sendFileButton")->text(), QStringLiteral("发送文件"));

    // A second click closes the row and hides the file controls.
    QTest::mouseClick(button("fileRowButton"), Qt::LeftButton);
    EXPECT_FALSE(button("sendFileButton")->isVisible());
}

} // namespace
} // namespace valkyn
