// The flow task panel on the emulated loopback device: runs of the ticked tasks once and in a
// loop, single rows from their arrow, the list's edits and their messages, and flow files
// exported and imported through the panel's menu.
#include "window_test_env.h"

#include "engine/app_folders.h"
#include "engine/display_sink.h"
#include "engine/engine_ports.h"
#include "engine/text_utils.h"
#include "platform/ui/modal_runner.h"
#include "settings/ini_file.h"
#include "tests/support/qt/context_menu.h"
#include "tests/support/qt/find_widget.h"
#include "tests/support/recording_log_receiver.h"
#include "tests/support/temp_dir.h"
#include "windows/debug_window.h"
#include "windows/flow/dlg_add_task.h"
#include "windows/flow/dlg_rw_flow.h"
#include "windows/flow/ec_list_ctrl.h"
#include "windows/flow/ec_list_ctrl_header.h"
#include "windows/flow/hex_view.h"
#include "windows/flow/task_endpoints.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>
#include <numeric>

namespace valkyn {
namespace {

using Bytes = std::vector<std::uint8_t>;

class RecordingPanel final : public ReceivePort, public DisplaySink {
public:
    bool stopDisplay() const override { return false; }
    bool realTimeSave() const override { return false; }
    std::u16string realTimeSavePath() const override { return {}; }
    DisplaySink* display() override { return this; }
    void AppendData(const std::uint8_t* bytes, std::uint32_t length, bool received) override
    {
        std::lock_guard lock(mutex_);
        (received ? rx_ : tx_).insert((received ? rx_ : tx_).end(), bytes, bytes + length);
        (received ? rxBlocks_ : txBlocks_)++;
    }
    Bytes rx() const
    {
        std::lock_guard lock(mutex_);
        return rx_;
    }
    Bytes tx() const
    {
        std::lock_guard lock(mutex_);
        return tx_;
    }
    int rxBlocks() const
    {
        std::lock_guard lock(mutex_);
        return rxBlocks_;
    }
    int txBlocks() const
    {
        std::lock_guard lock(mutex_);
        return txBlocks_;
    }

private:
    mutable std::mutex mutex_;
    Bytes rx_, tx_;
    int rxBlocks_ = 0, txBlocks_ = 0;
};

// The debug window around the panel: hands the flow's reports and the list's arrow on.
class Host : public DebugWindow, public MessageReceiver {
public:
    explicit Host(ReceivePort* port) : receiver_(this)
    {
        auto* layout = new QVBoxLayout(this);
        panel = new CDlg_RWFlow(this, receiver_.id(), port);
        layout->addWidget(panel);
        resize(640, 260);
    }
    ~Host() override { delete panel; }
    void ApplyDisplaySettings() override {}
    QSize initialClientSize() const override { return {640, 260}; }
    int kind() const override { return kDebugWindowFlow; }
    void handleMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override
    {
        if (message == WM_FLOW_STATE) {
            panel->OnFlowState(lparam);
            if (lparam == 1)
                ++starts;
            else if (lparam == 0)
                ++ends;
        } else if (message == WM_LIST_BUTTON && wparam == 1) {
            panel->RunTaskRow(static_cast<int>(lparam));
        }
    }
    CDlg_RWFlow* panel;
    int starts = 0, ends = 0;

private:
    ScopedReceiver receiver_;
};

class FlowPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::openEmulatedLoopback(true));
        bIsChinese = true;
        endpoints = taskEndpoints();
        host = std::make_unique<Host>(&port);
        ASSERT_TRUE(test::showActive(*host));
    }
    void TearDown() override
    {
        host.reset();
        bIsChinese = true;
    }

    int position(const char* text) const
    {
        for (std::size_t i = 0; i < endpoints.size(); ++i)
            if (endpoints[i].text == utf8ToWide(text))
                return static_cast<int>(i);
        ADD_FAILURE() << "no endpoint " << text;
        return 0;
    }
    // Adds a task through the add image and the editor, as a user fills it in.
    void addTask(const char* endpoint, const char* desc, Bytes data, const char* length, const char* delay = "0",
                 const char* repeat = "1")
    {
        ui::ScopedModalRunner runner([&](QDialog& dialog) {
            auto& d = static_cast<CDlg_AddTask&>(dialog);
            QComboBox* combo = d.endpointCombo();
            combo->setCurrentIndex(combo->findText(QString::fromUtf8(endpoint)));
            d.OnCbnSelchangeEndpoint();
            d.descriptionEdit()->setText(QString::fromUtf8(desc));
            d.dataLengthEdit()->setText(QString::fromUtf8(length));
            d.OnEnKillfocusDataLength();
            d.pauseEdit()->setText(QString::fromUtf8(delay));
            d.repeatEdit()->setText(QString::fromUtf8(repeat));
            if (!data.empty()) {
                d.hexView()->setFocus();
                d.hexView()->setCaret(0);
                QString digits;
                for (std::uint8_t b : data)
                    digits += QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
                QTest::keyClicks(d.hexView(), digits);
            }
            QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("okButton")), Qt::LeftButton);
            return d.result();
        });
        clickImage("addImage");
    }

    CECListCtrl* list() const { return test::findWidget<CECListCtrl>(host->panel, "taskList"); }
    QPushButton* startButton() const { return test::findWidget<QPushButton>(host->panel, "startButton"); }
    QCheckBox* loopBox() const { return test::findWidget<QCheckBox>(host->panel, "loopBox"); }
    void clickImage(const char* name)
    {
        QTest::mouseClick(test::findWidget<QLabel>(host->panel, name), Qt::LeftButton);
    }
    QPoint cellCentre(int row, int column) const
    {
        return list()->visualRect(list()->model()->index(row, column)).center();
    }
    // A point of the list below its last row.
    QPoint emptySpace() const
    {
        const QRect area = list()->viewport()->rect();
        const QPoint at(area.center().x(), area.bottom() - 2);
        EXPECT_FALSE(list()->indexAt(at).isValid()) << "the rows fill the list";
        return at;
    }
    void clickCell(int row, int column)
    {
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, cellCentre(row, column));
    }
    void select(std::initializer_list<int> rows)
    {
        // A click on the empty space below the rows clears the selection; Ctrl adds the others.
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, emptySpace());
        bool first = true;
        for (int r : rows) {
            QTest::mouseClick(list()->viewport(), Qt::LeftButton, first ? Qt::KeyboardModifiers{} : Qt::ControlModifier,
                              cellCentre(r, 1));
            first = false;
        }
        ASSERT_EQ(list()->selectedRows().size(), rows.size());
    }
    bool waitForEnd(int ends)
    {
        return test::waitFor([&] { return host->ends >= ends; });
    }
    QString column(int row, int c) const { return list()->GetItemText(row, c); }
    // Right-clicks the row (the empty space below the rows for -1) and picks the menu's item.
    QStringList pickFromMenu(const char* item, int row)
    {
        return test::pickFromContextMenu(list()->viewport(), row < 0 ? emptySpace() : cellCentre(row, 1),
                                         QString::fromUtf8(item));
    }

    test::QueuedMessages queued;
    test::RecordingLogReceiver log;
    ui::ScopedUiDoubles doubles;
    RecordingPanel port;
    std::vector<TaskEndpoint> endpoints;
    std::unique_ptr<Host> host;
};

TEST_F(FlowPanelTest, TheTickedTasksRunInOrderOnceAndARowArrowRunsItsTask)
{
    addTask("EP: 1 - Bulk - OUT", "w1", {1, 2, 3, 4}, "4");
    addTask("EP: 1 - Bulk - IN", "r", {}, "4");
    addTask("EP: 1 - Bulk - OUT", "w2", {5, 6, 7, 8}, "4");
    ASSERT_EQ(host->panel->entries().size(), 3u);
    clickCell(1, 0); // untick the read
    EXPECT_EQ(list()->GetCheckStates(), (std::vector<int>{1, 0, 1}));
    QTest::mouseClick(startButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForEnd(1));
    EXPECT_EQ(host->starts, 1);
    // The save task shows the last blocks just after the end report.
    EXPECT_TRUE(test::waitFor([&] { return port.tx().size() == 8; }));
    EXPECT_EQ(port.tx(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(port.rx().empty());
    EXPECT_EQ(startButton()->text(), QStringLiteral("开始"));
    EXPECT_TRUE(loopBox()->isEnabled());

    // The read's arrow runs it alone, though it is unticked: the first bytes come back.
    clickCell(1, 7);
    ASSERT_TRUE(waitForEnd(2));
    EXPECT_TRUE(test::waitFor([&] { return port.rx().size() == 4; }));
    EXPECT_EQ(port.rx(), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(test::waitFor([&] {
        const auto t = log.texts();
        return std::count(t.begin(), t.end(), std::string("流程收发处理线程停止执行")) == 2 &&
               std::find(t.begin(), t.end(), std::string("r 读取任务，第 1 次执行结束")) != t.end();
    }));
    const auto texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), std::string("w1，写入任务，第 1 次执行结束")), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), std::string("w2，写入任务，第 1 次执行结束")), texts.end());
}

TEST_F(FlowPanelTest, ALoopRunsUntilStoppedAndMovesTheBytesThroughTheLoopback)
{
    addTask("EP: 1 - Bulk - OUT", "w1", {0x11, 0x12}, "2", "5");
    addTask("EP: 1 - Bulk - IN", "r", {}, "2", "5");
    addTask("EP: 1 - Bulk - OUT", "w2", {0x21, 0x22}, "2", "5");
    QTest::mouseClick(loopBox(), Qt::LeftButton);
    ASSERT_TRUE(loopBox()->isChecked());
    QTest::mouseClick(startButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitFor([&] { return host->starts == 1; }));
    EXPECT_EQ(startButton()->text(), QStringLiteral("停止"));
    EXPECT_FALSE(loopBox()->isEnabled());
    EXPECT_FALSE(list()->isEnabled());
    ASSERT_TRUE(test::waitFor([&] { return port.rxBlocks() >= 4; }));
    QTest::mouseClick(startButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForEnd(1));
    EXPECT_EQ(host->starts, 1);
    // What came back is what went out, in order: w1, w2, w1, w2, ...
    // Received first: every received block was shown after the sent blocks that it answers.
    const Bytes rx = port.rx();
    const Bytes tx = port.tx();
    ASSERT_GE(rx.size(), 8u);
    EXPECT_LE(rx.size(), tx.size());
    EXPECT_TRUE(std::equal(rx.begin(), rx.end(), tx.begin()));
    EXPECT_EQ(Bytes(rx.begin(), rx.begin() + 4), (Bytes{0x11, 0x12, 0x21, 0x22}));
    EXPECT_TRUE(test::waitFor([&] {
        const auto t = log.texts();
        return std::find(t.begin(), t.end(), std::string("流程收发：循环模式，第 2 次执行开始")) != t.end();
    }));

    // The arrow now runs its row in a loop too (the loop box was ticked at the last start).
    clickCell(0, 7);
    // The blocks reach the port from the save task, maybe before the start report reaches the
    // panel: the click below must find the run started, or it would not stop it.
    ASSERT_TRUE(test::waitFor([&] { return host->starts == 2; }));
    ASSERT_TRUE(test::waitFor([&] { return port.txBlocks() >= static_cast<int>(tx.size() / 2) + 3; }));
    QTest::mouseClick(startButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForEnd(2));
}

// The run's start report travels through the message queue; a stop clicked before it has
// arrived still stops that run instead of trying to start a second one.
TEST_F(FlowPanelTest, AStopBeforeTheStartReportHasArrivedStopsTheRun)
{
    addTask("EP: 1 - Bulk - OUT", "w", {0x31, 0x32}, "2", "5");
    QTest::mouseClick(loopBox(), Qt::LeftButton);
    QTest::mouseClick(startButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitFor([&] { return host->starts == 1; }));
    QTest::mouseClick(startButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForEnd(1));

    // The row's arrow and the stop with no event handled in between: the window has not yet
    // heard that the (looping) row run started.
    host->panel->RunTaskRow(0);
    startButton()->click();
    ASSERT_TRUE(waitForEnd(2));
    EXPECT_TRUE(test::waitFor([&] { return host->starts == 2; }));
    EXPECT_EQ(startButton()->text(), QStringLiteral("开始"));
}

TEST_F(FlowPanelTest, EnglishCaptionsFollowTheFlowFromTheStart)
{
    host.reset();
    bIsChinese = false;
    host = std::make_unique<Host>(&port);
    ASSERT_TRUE(test::showActive(*host));
    EXPECT_EQ(startButton()->text(), QStringLiteral("Start"));
    EXPECT_EQ(list()->header()->model()->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Endpoint Info"));
    QTest::mouseClick(startButton(), Qt::LeftButton);
    EXPECT_EQ(doubles.boxes.texts(), QStringList{QStringLiteral("Please select the task to send!")});
    // The menu's texts follow the language as well.
    EXPECT_EQ(
        pickFromMenu("Paste", -1),
        (QStringList{QStringLiteral("Add"), QStringLiteral("Edit"), QStringLiteral("Delete"), QStringLiteral("Copy"),
                     QStringLiteral("Paste"), QStringLiteral("Insert"), QStringLiteral("Export")}));
    EXPECT_EQ(doubles.boxes.texts(), (QStringList{QStringLiteral("Please select the task to send!"),
                                                  QStringLiteral("There are no entries to paste")}));

    addTask("EP: 1 - Bulk - IN", "r", {}, "4");
    QTest::mouseClick(loopBox(), Qt::LeftButton);
    QTest::mouseClick(startButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitFor([&] { return host->starts == 1; }));
    EXPECT_EQ(startButton()->text(), QStringLiteral("Stop"));
    QTest::mouseClick(startButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForEnd(1));
    EXPECT_EQ(startButton()->text(), QStringLiteral("Start"));
}

// A task that names an endpoint entry the device lacks is not run, and the log says so as it says it
// of every other task that is not run: in the run's Chinese form, in either language of the window,
// after the line of the run's start.
TEST_F(FlowPanelTest, ATaskOnAMissingEndpointEntryIsToldAsTheOtherTasksThatAreNotRun)
{
    test::TempDir dir("valkyn-flow-missing");
    const auto file = dir.writeFile("missing.ini", "[PUBLIC]\nMutiStringCnt=2\n[MutiString_0]\nEndpIndex=200\n"
                                                   "EndpDesc=EP: 1 - Bulk - OUT\nDataLen=4\nDataInfo_0=AA BB CC DD \n"
                                                   "TaskDesc=bad ep\nDelayTime=0\n[MutiString_1]\nEndpIndex=" +
                                                       std::to_string(position("EP: 1 - Bulk - OUT")) +
                                                       "\nEndpDesc=EP: 1 - Bulk - OUT\nDataLen=x\n"
                                                       "TaskDesc=bad len\nDelayTime=0\n");
    for (const bool chinese : {true, false}) {
        SCOPED_TRACE(chinese ? "Chinese" : "English");
        host.reset();
        bIsChinese = chinese;
        host = std::make_unique<Host>(&port);
        ASSERT_TRUE(test::showActive(*host));
        log.clear();
        doubles.files.answers.push_back(QString::fromStdString(file.string()));
        pickFromMenu(chinese ? "导入" : "Insert", -1);
        ASSERT_EQ(host->panel->entries().size(), 2u);
        QTest::mouseClick(startButton(), Qt::LeftButton);
        ASSERT_TRUE(waitForEnd(1));
        ASSERT_TRUE(test::waitFor([&] {
            const auto t = log.texts();
            return std::any_of(t.begin(), t.end(), [](const std::string& s) { return s.starts_with("bad len，"); });
        }));
        const auto texts = log.texts();
        const auto missing =
            std::find(texts.begin(), texts.end(), std::string("bad ep，设备没有端点列表中的第 200 项，任务未执行"));
        EXPECT_NE(missing, texts.end()) << ::testing::PrintToString(texts);
        const auto sibling = std::find_if(texts.begin(), texts.end(), [](const std::string& s) {
            return s.starts_with("bad len，") && s.ends_with("，任务未执行");
        });
        EXPECT_NE(sibling, texts.end()) << ::testing::PrintToString(texts);
        const auto started = std::find(texts.begin(), texts.end(), std::string("流程收发处理线程开始执行"));
        ASSERT_NE(started, texts.end()) << ::testing::PrintToString(texts);
        EXPECT_LT(started, missing) << ::testing::PrintToString(texts);
        EXPECT_LT(started, sibling) << ::testing::PrintToString(texts);
        EXPECT_EQ(std::count(texts.begin(), texts.end(), *missing), 1) << ::testing::PrintToString(texts);
    }

    // With no task left to run nothing starts, and the line is told at once, from the start button
    // as from the row's arrow.
    const std::vector<std::string> alone{"bad ep，设备没有端点列表中的第 200 项，任务未执行"};
    log.clear();
    clickCell(0, 7);
    EXPECT_TRUE(test::waitFor([&] { return !log.texts().empty(); }));
    EXPECT_EQ(log.texts(), alone);
    clickCell(1, 0); // untick "bad len"
    log.clear();
    QTest::mouseClick(startButton(), Qt::LeftButton);
    EXPECT_EQ(log.texts(), alone);
    QCoreApplication::processEvents();
    EXPECT_EQ(host->starts, 1);
    EXPECT_EQ(log.texts(), alone);
}

TEST_F(FlowPanelTest, ListEditsKeepTheOrderTickEveryRowAndRefuseWhatTheyCannotDo)
{
    Bytes d22(22), d21(21);
    std::iota(d22.begin(), d22.end(), std::uint8_t{0});
    std::iota(d21.begin(), d21.end(), std::uint8_t{0});
    addTask("EP: 1 - Bulk - OUT", "t0", d22, "22");
    addTask("EP: 1 - Bulk - OUT", "t1", d21, "21");
    addTask("EP: 1 - Bulk - IN", "t2", {}, "8");
    addTask("EP: 2 - Interrupt - OUT", "t3", {9}, "1");
    EXPECT_EQ(column(0, 4).size(), 69);
    EXPECT_TRUE(column(0, 4).endsWith(QStringLiteral("15 ...")));
    EXPECT_EQ(column(1, 4).size(), 63);
    EXPECT_FALSE(column(1, 4).contains(QStringLiteral("...")));
    EXPECT_EQ(column(2, 4), QStringLiteral(" "));
    EXPECT_EQ(column(2, 2), QStringLiteral("EP: 1 - Bulk - IN"));
    EXPECT_EQ(column(2, 3), QStringLiteral("8"));

    // Nothing selected, then two rows selected.
    select({});
    clickImage("editImage");
    clickImage("deleteImage");
    pickFromMenu("复制", -1);
    pickFromMenu("粘贴", -1);
    select({0, 2});
    clickImage("deleteImage");
    EXPECT_EQ(doubles.boxes.texts(),
              (QStringList{QStringLiteral("请选择要编辑的条目"), QStringLiteral("请选择要删除的条目"),
                           QStringLiteral("请选择要复制的条目"), QStringLiteral("没有条目可以粘贴"),
                           QStringLiteral("不支持多个条目")}));
    EXPECT_EQ(host->panel->entries().size(), 4u);

    // Deleting row 1 keeps rows 0, 2 and 3 in order, numbered anew and all ticked.
    clickCell(0, 0);
    clickCell(3, 0);
    select({1});
    clickImage("deleteImage");
    ASSERT_EQ(host->panel->entries().size(), 3u);
    EXPECT_EQ(column(0, 1), QStringLiteral("t0"));
    EXPECT_EQ(column(1, 1), QStringLiteral("t2"));
    EXPECT_EQ(column(2, 1), QStringLiteral("t3"));
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(column(r, 0), QString::number(r));
    EXPECT_EQ(list()->GetCheckStates(), (std::vector<int>{1, 1, 1}));

    // Copy and paste through the menu: the pasted row shares the task until one of them is edited.
    select({2});
    const QStringList items = pickFromMenu("复制", 2);
    pickFromMenu("粘贴", 2);
    ASSERT_EQ(host->panel->entries().size(), 4u);
    EXPECT_EQ(host->panel->entries()[3].task, host->panel->entries()[2].task);
    EXPECT_EQ(items, (QStringList{QStringLiteral("新增"), QStringLiteral("编辑"), QStringLiteral("删除"),
                                  QStringLiteral("复制"), QStringLiteral("粘贴"), QStringLiteral("导入"),
                                  QStringLiteral("导出")}));
    {
        ui::ScopedModalRunner runner([](QDialog& dialog) {
            auto& d = static_cast<CDlg_AddTask&>(dialog);
            d.descriptionEdit()->setText(QStringLiteral("edited"));
            d.OnBnClickedOk();
            return d.result();
        });
        select({3});
        clickImage("editImage");
    }
    EXPECT_EQ(column(3, 1), QStringLiteral("edited"));
    EXPECT_EQ(column(2, 1), QStringLiteral("t3"));
    EXPECT_NE(host->panel->entries()[3].task, host->panel->entries()[2].task);
}

TEST_F(FlowPanelTest, FlowFilesRoundTripThroughTheMenuAndImportedTasksFollowTheDevice)
{
    test::TempDir dir("valkyn-flow-files");
    Bytes big(700);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 7);
    addTask("EP: 1 - Bulk - OUT", "big", big, "700");
    addTask("EP: 1 - Bulk - IN", "r", {}, "4");
    addTask("EP: 2 - Interrupt - OUT", "none", {}, "0"); // 0 becomes 64
    clickCell(1, 0);

    doubles.files.answers.push_back(QString::fromStdString((dir / "flow").string()));
    pickFromMenu("导出", 0);
    ASSERT_EQ(doubles.files.calls.size(), 1u);
    EXPECT_EQ(doubles.files.calls[0].caption, QStringLiteral("导出流程收发配置数据"));
    // ".INI" goes behind another extension too: the export asks itself, about the file it writes.
    EXPECT_FALSE(doubles.files.calls[0].confirmOverwrite);
    EXPECT_EQ(doubles.files.calls[0].defaultSuffix, QStringLiteral("INI"));
    const auto ini = IniFile::load(dir / "flow.INI");
    ASSERT_TRUE(ini) << "the export keeps the chosen name and adds .INI";
    EXPECT_EQ(ini->getString("MutiString_1", "IsChecked"), "0");
    EXPECT_EQ(ini->getString("MutiString_0", "IsChecked"), "1");

    const auto before = host->panel->entries();
    doubles.files.answers.push_back(QString::fromStdString((dir / "flow.INI").string()));
    pickFromMenu("导入", 0);
    const auto& after = host->panel->entries();
    ASSERT_EQ(after.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(after[i].task->DataInfo, before[i].task->DataInfo) << i;
        EXPECT_EQ(after[i].task->EndpDesc, before[i].task->EndpDesc) << i;
        EXPECT_EQ(after[i].task->direction, before[i].task->direction) << i;
        EXPECT_EQ(after[i].task->DataLen, before[i].task->DataLen) << i;
    }
    EXPECT_EQ(list()->GetCheckStates(), (std::vector<int>{1, 1, 1}));

    // A hand-written file: the first task names the bulk IN entry but claims OUT; the second names
    // an entry the device does not have.
    const int in = position("EP: 1 - Bulk - IN");
    const auto file =
        dir.writeFile("hand.ini", "[PUBLIC]\nMutiStringCnt=2\n[MutiString_0]\nEndpIndex=" + std::to_string(in) +
                                      "\nEndpDesc=EP: 1 - Bulk - OUT\nDataLen=4\nDataInfo_0=AA BB CC DD \n"
                                      "TaskDesc=claims out\nDelayTime=0\n[MutiString_1]\nEndpIndex=9\n"
                                      "EndpDesc=EP: 1 - Bulk - OUT\nTaskDesc=nowhere\nDelayTime=0\n");
    doubles.files.answers.push_back(QString::fromStdString(file.string()));
    pickFromMenu("导入", 0);
    ASSERT_EQ(host->panel->entries().size(), 2u);
    EXPECT_EQ(host->panel->entries()[0].task->direction, 1);
    EXPECT_EQ(column(0, 4), QStringLiteral(" "));
    // The row shows the endpoint the task runs on, not the file's text; a task naming an entry the
    // device lacks keeps the file's text.
    EXPECT_EQ(column(0, 2), QStringLiteral("EP: 1 - Bulk - IN"));
    EXPECT_EQ(host->panel->entries()[0].task->EndpDesc, u"EP: 1 - Bulk - IN");
    EXPECT_EQ(column(1, 2), QStringLiteral("EP: 1 - Bulk - OUT"));
    // Bytes for the read wait in the loopback; the task reads them and writes nothing.
    KX790_HANDLE h = DevInfoModel::instance().getHandle();
    std::uint8_t queuedBytes[4] = {9, 8, 7, 6};
    std::uint32_t n = 4;
    ASSERT_TRUE(KX790WriteEndP(h, 1, queuedBytes, &n));
    const std::size_t txBefore = port.tx().size();
    QTest::mouseClick(startButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForEnd(1));
    EXPECT_TRUE(test::waitFor([&] { return port.rx().size() == 4; }));
    EXPECT_EQ(port.rx(), (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(port.tx().size(), txBefore);
    const auto texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), std::string("nowhere，设备没有端点列表中的第 9 项，任务未执行")),
              texts.end());

    // A file without a task count leaves the list as it was.
    doubles.files.answers.push_back(QString::fromStdString(dir.writeFile("empty.INI", "[X]\n").string()));
    pickFromMenu("导入", 0);
    EXPECT_EQ(host->panel->entries().size(), 2u);
    EXPECT_EQ(log.lastText(), "流程收发配置文件不匹配");

    // A count beyond the sections makes up no tasks.
    doubles.files.answers.push_back(QString::fromStdString(
        dir.writeFile("count.INI", "[PUBLIC]\nMutiStringCnt=5000\n[MutiString_0]\nTaskDesc=only\nEndpIndex=" +
                                       std::to_string(in) + "\n")
            .string()));
    pickFromMenu("导入", 0);
    ASSERT_EQ(host->panel->entries().size(), 1u);
    ASSERT_EQ(list()->model()->rowCount(), 1);
    EXPECT_EQ(column(0, 1), QStringLiteral("only"));
    EXPECT_EQ(log.lastText(), "流程收发配置文件列出 5000 个任务，只找到其中 1 个任务的配置，只导入找到的任务");
}

} // namespace
} // namespace valkyn
