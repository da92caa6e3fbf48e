// The task editor, driven by keys and clicks on the emulated loopback device: its opening values,
// the data length, endpoint, repeat and pause rules, the keys that never close it, and the
// templates folder.
#include "window_test_env.h"

#include "engine/app_folders.h"
#include "engine/log.h"
#include "tests/support/temp_dir.h"
#include "windows/flow/dlg_add_task.h"
#include "windows/flow/hex_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace valkyn {
namespace {

using Bytes = std::vector<std::uint8_t>;

class TaskEditorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::openEmulatedLoopback());
        bIsChinese = true;
    }
    void TearDown() override { bIsChinese = true; }

    // Opens the editor active, with no templates unless a folder is given.
    std::unique_ptr<CDlg_AddTask> open(const TaskInfo& task, const QString& templates = QString())
    {
        auto dialog = std::make_unique<CDlg_AddTask>(task, nullptr, templates);
        EXPECT_TRUE(test::showActive(*dialog));
        return dialog;
    }
    static int entryOf(CDlg_AddTask& d, const QString& text) { return d.endpointCombo()->findText(text); }
    // As a user: the text typed into an edit, then the focus moves on with Tab.
    static void typeAndLeave(QLineEdit* edit, const QString& text)
    {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Tab);
    }
    static void pickEndpoint(CDlg_AddTask& d, int entry)
    {
        QComboBox* combo = d.endpointCombo();
        combo->setFocus();
        while (combo->currentIndex() < entry)
            QTest::keyClick(combo, Qt::Key_Down);
        while (combo->currentIndex() > entry)
            QTest::keyClick(combo, Qt::Key_Up);
    }
    static void clickOk(CDlg_AddTask& d)
    {
        QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("okButton")), Qt::LeftButton);
    }

    ui::ScopedUiDoubles doubles;
};

TEST_F(TaskEditorTest, ANewTaskOpensWithTheDefaultsAndTheDevicePipesOnly)
{
    auto d = open(TaskInfo{});
    QComboBox* combo = d->endpointCombo();
    // The loopback device has four pipes; the default control endpoint is not offered.
    ASSERT_EQ(combo->count(), 4);
    for (int i = 0; i < combo->count(); ++i)
        EXPECT_TRUE(combo->itemText(i).startsWith(QStringLiteral("EP: "))) << combo->itemText(i).toStdString();
    EXPECT_EQ(entryOf(*d, QStringLiteral("EP: 1 - Bulk - OUT")) >= 0, true);
    EXPECT_EQ(entryOf(*d, QStringLiteral("EP: 2 - Interrupt - IN")) >= 0, true);
    EXPECT_EQ(combo->findText(QStringLiteral("OUT/IN"), Qt::MatchContains), -1);
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_EQ(d->descriptionEdit()->text(), QString());
    EXPECT_EQ(d->repeatEdit()->text(), QStringLiteral("1"));
    EXPECT_EQ(d->dataLengthEdit()->text(), QStringLiteral("32"));
    EXPECT_EQ(d->pauseEdit()->text(), QStringLiteral("500"));
    EXPECT_FALSE(d->errorStopBox()->isChecked());
    EXPECT_FALSE(d->bufferModeBox()->isChecked());
    EXPECT_EQ(d->hexView()->GetData(0, 1000), Bytes(32, 0));
    EXPECT_TRUE(d->hexView()->editable());
    EXPECT_EQ(d->hexView()->scrollRatio(), 2.0);
    EXPECT_EQ(d->hexView()->pageSize(), 64);
}

TEST_F(TaskEditorTest, OkStoresTheFieldsAndKeepsTheStopOnErrorSwitch)
{
    TaskInfo start;
    start.IsErrStop = 1;
    start.TaskDesc = u"写入";
    auto d = open(start);
    const int out = entryOf(*d, QStringLiteral("EP: 1 - Bulk - OUT"));
    ASSERT_GE(out, 0);
    pickEndpoint(*d, out);
    EXPECT_TRUE(d->errorStopBox()->isChecked());
    // Typing into the byte editor edits the editor's bytes in place.
    d->hexView()->setFocus();
    d->hexView()->setCaret(0);
    QTest::keyClicks(d->hexView(), QStringLiteral("A5"));
    clickOk(*d);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_TRUE(doubles.boxes.messages.empty());
    const TaskInfo& t = *d->task();
    EXPECT_EQ(t.IsErrStop, 1);
    EXPECT_EQ(t.TaskDesc, u"写入");
    EXPECT_EQ(t.EndpIndex, out);
    EXPECT_EQ(t.EndpDesc, u"EP: 1 - Bulk - OUT");
    EXPECT_EQ(t.direction, 0);
    Bytes expected(32, 0);
    expected[0] = 0xA5;
    EXPECT_EQ(t.DataInfo, expected);
    EXPECT_EQ(start.DataInfo, Bytes(32, 0)) << "the caller's task is never changed";
}

// Bytes typed into the byte editor are the editor's own bytes at once: they survive a switch to
// an IN endpoint and back, and typing at the last byte never makes the data longer.
TEST_F(TaskEditorTest, TypedBytesAreTheEditorsBytesAndKeepTheirLength)
{
    auto d = open(TaskInfo{});
    pickEndpoint(*d, entryOf(*d, QStringLiteral("EP: 1 - Bulk - OUT")));
    HexView* view = d->hexView();
    const auto click = [view](QRect cell) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.topLeft() + QPoint(1, cell.height() / 2));
    };
    click(view->hexCellRect(31));
    QTest::keyClicks(view, QStringLiteral("12345"));
    Bytes expected(32, 0);
    expected[31] = 0x15;
    EXPECT_EQ(d->dataBytes(), expected) << "the low nibble of the last byte is typed over";

    click(view->textCellRect(29));
    QTest::keyClicks(view, QStringLiteral("xyz!"));
    QTest::keyClick(view, Qt::Key_Right);
    QTest::keyClicks(view, QStringLiteral("?"));
    expected[29] = 'x';
    expected[30] = 'y';
    expected[31] = '?';
    EXPECT_EQ(d->dataBytes(), expected);

    click(view->hexCellRect(16));
    QTest::keyClick(view, Qt::Key_Left);
    QTest::keyClicks(view, QStringLiteral("7"));
    expected[15] = 0x07;
    EXPECT_EQ(d->dataBytes(), expected) << "Left from a high nibble goes to the low nibble before it";

    pickEndpoint(*d, entryOf(*d, QStringLiteral("EP: 1 - Bulk - IN")));
    pickEndpoint(*d, entryOf(*d, QStringLiteral("EP: 1 - Bulk - OUT")));
    EXPECT_EQ(view->GetData(0, 100), expected);
    typeAndLeave(d->descriptionEdit(), QStringLiteral("w"));
    clickOk(*d);
    ASSERT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(d->task()->DataInfo, expected);
}

// The caret stays in view whatever key moves it, so that what is typed shows where it goes.
TEST_F(TaskEditorTest, TheCaretStaysInViewOfTheByteEditor)
{
    TaskInfo start;
    start.DataLen = u"1000";
    start.DataInfo.assign(1000, 0);
    auto d = open(start);
    pickEndpoint(*d, entryOf(*d, QStringLiteral("EP: 1 - Bulk - OUT")));
    HexView* view = d->hexView();
    view->setFocus();
    view->setCaret(0);
    const auto caretShown = [view] { return view->viewport()->rect().contains(view->hexCellRect(view->caret())); };
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(view->caret(), 999u);
    EXPECT_TRUE(caretShown()) << "Ctrl+End";
    QTest::keyClicks(view, QStringLiteral("9"));
    EXPECT_EQ(d->dataBytes()[999], 0x90);
    QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(view->caret(), 0u);
    EXPECT_TRUE(caretShown()) << "Ctrl+Home";
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(view, Qt::Key_PageDown);
    EXPECT_GT(view->caret(), 0u);
    EXPECT_TRUE(caretShown()) << "Page Down";
}

TEST_F(TaskEditorTest, AnInEndpointGreysTheBytesAndAnOutEndpointShowsThemAgain)
{
    TaskInfo start;
    start.DataInfo = Bytes(32, 0x11);
    start.TaskDesc = u"r";
    auto d = open(start);
    const int out = entryOf(*d, QStringLiteral("EP: 1 - Bulk - OUT"));
    const int in = entryOf(*d, QStringLiteral("EP: 1 - Bulk - IN"));
    pickEndpoint(*d, in);
    EXPECT_FALSE(d->hexView()->isEnabled());
    EXPECT_TRUE(d->hexView()->GetData(0, 100).empty());
    pickEndpoint(*d, out);
    EXPECT_TRUE(d->hexView()->isEnabled());
    EXPECT_EQ(d->hexView()->GetData(0, 100), Bytes(32, 0x11));

    // An IN task keeps its data and is stored as a read.
    pickEndpoint(*d, in);
    clickOk(*d);
    EXPECT_EQ(d->task()->direction, 1);
    EXPECT_EQ(d->task()->EndpDesc, u"EP: 1 - Bulk - IN");
    EXPECT_EQ(d->task()->DataInfo, Bytes(32, 0x11));
}

TEST_F(TaskEditorTest, TheDataLengthResizesTheBytesOfAnOutTask)
{
    TaskInfo start;
    start.TaskDesc = u"w";
    start.DataInfo.assign(32, 0);
    for (int i = 0; i < 32; ++i)
        start.DataInfo[i] = static_cast<std::uint8_t>(i + 1);
    auto d = open(start);
    pickEndpoint(*d, entryOf(*d, QStringLiteral("EP: 2 - Interrupt - OUT")));

    typeAndLeave(d->dataLengthEdit(), QStringLiteral("100"));
    Bytes grown = start.DataInfo;
    grown.resize(100, 0);
    EXPECT_EQ(d->hexView()->GetData(0, 1000), grown);
    typeAndLeave(d->dataLengthEdit(), QStringLiteral("10"));
    EXPECT_EQ(d->hexView()->GetData(0, 1000), Bytes(start.DataInfo.begin(), start.DataInfo.begin() + 10));

    // 0 is refused when the edit is left, and 64 put back; OK then stores 64 bytes.
    typeAndLeave(d->dataLengthEdit(), QStringLiteral("0"));
    ASSERT_EQ(doubles.boxes.texts(), QStringList{QStringLiteral("数据长度不能为 0 !")});
    EXPECT_EQ(d->dataLengthEdit()->text(), QStringLiteral("64"));
    EXPECT_EQ(d->hexView()->GetData(0, 1000).size(), 10u);
    clickOk(*d);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(d->task()->DataLen, u"64");
    EXPECT_EQ(d->task()->DataInfo.size(), 64u);
    EXPECT_EQ(Bytes(d->task()->DataInfo.begin(), d->task()->DataInfo.begin() + 10),
              Bytes(start.DataInfo.begin(), start.DataInfo.begin() + 10));

    // Enter in the data length moves the focus on, and so resizes, without closing the dialog.
    auto e = open(start);
    pickEndpoint(*e, entryOf(*e, QStringLiteral("EP: 1 - Bulk - OUT")));
    e->dataLengthEdit()->setFocus();
    e->dataLengthEdit()->selectAll();
    QTest::keyClicks(e->dataLengthEdit(), QStringLiteral("5"));
    QTest::keyClick(e->dataLengthEdit(), Qt::Key_Return);
    EXPECT_EQ(e->hexView()->GetData(0, 1000).size(), 5u);
    EXPECT_TRUE(e->isVisible());
}

TEST_F(TaskEditorTest, OkChecksDescriptionRepeatCountAndPause)
{
    struct Case {
        const char* name;
        QString description, repeat, pause;
        bool chinese;
        QString message; // empty: accepted
    } cases[] = {
        {"no description", QString(), QStringLiteral("1"), QStringLiteral("5"), true,
         QStringLiteral("请添加任务描述信息")},
        {"no description, English", QString(), QStringLiteral("1"), QStringLiteral("5"), false,
         QStringLiteral("Please add a description of the task！")},
        {"repeat 0", QStringLiteral("d"), QStringLiteral("0"), QStringLiteral("5"), true,
         QStringLiteral("重复次数至少为 1，请确保输入正确")},
        {"repeat 00000", QStringLiteral("d"), QStringLiteral("00000"), QStringLiteral("5"), true,
         QStringLiteral("重复次数至少为 1，请确保输入正确")},
        {"repeat empty", QStringLiteral("d"), QString(), QStringLiteral("5"), true,
         QStringLiteral("重复次数至少为 1，请确保输入正确")},
        {"pause empty", QStringLiteral("d"), QStringLiteral("1"), QString(), true,
         QStringLiteral("任务间隔至少为 0，请重新输入")},
        {"repeat 00001, pause 0", QStringLiteral("d"), QStringLiteral("00001"), QStringLiteral("0"), true, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bIsChinese = c.chinese;
        doubles.boxes.messages.clear();
        auto d = open(TaskInfo{});
        typeAndLeave(d->descriptionEdit(), c.description);
        typeAndLeave(d->repeatEdit(), c.repeat);
        typeAndLeave(d->pauseEdit(), c.pause);
        clickOk(*d);
        if (c.message.isEmpty()) {
            EXPECT_TRUE(doubles.boxes.messages.empty());
            EXPECT_EQ(d->result(), QDialog::Accepted);
            EXPECT_EQ(d->task()->RepeatTime, u"00001");
            EXPECT_EQ(d->task()->DelayTime, u"0");
        } else {
            EXPECT_EQ(doubles.boxes.texts(), QStringList{c.message});
            EXPECT_TRUE(d->isVisible());
        }
    }
    // The edits take digits only, at most five.
    auto d = open(TaskInfo{});
    typeAndLeave(d->repeatEdit(), QStringLiteral("12a-3456789"));
    EXPECT_EQ(d->repeatEdit()->text(), QStringLiteral("12345"));
}

// The three number edits take five digits when typed; a stored value of more is shown whole and
// kept whole by OK, bytes included. So is a description beyond an edit's usual 32767 characters.
TEST_F(TaskEditorTest, StoredValuesBeyondTheTypingLimitAreShownAndKeptWhole)
{
    TaskInfo start;
    start.TaskDesc = std::u16string(40000, u'长');
    start.DataLen = u"100000";
    start.DataInfo.resize(100000);
    for (std::size_t i = 0; i < start.DataInfo.size(); ++i)
        start.DataInfo[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    start.RepeatTime = u"4000000000";
    start.DelayTime = u"3600000";
    auto d = open(start);
    const struct {
        QLineEdit* edit;
        const std::u16string& stored;
    } fields[] = {{d->dataLengthEdit(), start.DataLen},
                  {d->repeatEdit(), start.RepeatTime},
                  {d->pauseEdit(), start.DelayTime},
                  {d->descriptionEdit(), start.TaskDesc}};
    for (const auto& f : fields)
        EXPECT_EQ(f.edit->text(), QString::fromStdU16String(f.stored));
    pickEndpoint(*d, entryOf(*d, QStringLiteral("EP: 1 - Bulk - OUT")));
    // Passing through the data length, as a user tabbing along does.
    d->dataLengthEdit()->setFocus();
    QTest::keyClick(d->dataLengthEdit(), Qt::Key_Tab);
    clickOk(*d);
    ASSERT_EQ(d->result(), QDialog::Accepted) << doubles.boxes.texts().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(d->task()->DataLen, u"100000");
    EXPECT_EQ(d->task()->DataInfo, start.DataInfo);
    EXPECT_EQ(d->task()->RepeatTime, u"4000000000");
    EXPECT_EQ(d->task()->DelayTime, u"3600000");
    EXPECT_EQ(d->task()->TaskDesc, start.TaskDesc);

    // Typing still stops at five digits, also in an edit that holds more: a stored value may be
    // edited down, never lengthened.
    auto e = open(start);
    QLineEdit* repeat = e->repeatEdit();
    repeat->setFocus();
    QTest::keyClick(repeat, Qt::Key_End);
    QTest::keyClicks(repeat, QStringLiteral("1"));
    EXPECT_EQ(repeat->text(), QStringLiteral("4000000000"));
    for (int i = 0; i < 6; ++i)
        QTest::keyClick(repeat, Qt::Key_Backspace);
    EXPECT_EQ(repeat->text(), QStringLiteral("4000"));
    QTest::keyClicks(repeat, QStringLiteral("123"));
    EXPECT_EQ(repeat->text(), QStringLiteral("40001"));
}

// Every number edit is wide enough for the longest value it keeps (a count up to 4294967295, a
// data length up to 67108864), though typing stops at five digits: the value is seen whole. The
// caret at the value's end is the value's width away from the caret at its start only when the
// value is not scrolled.
TEST_F(TaskEditorTest, EveryNumberEditShowsTheLongestValueItKeepsWhole)
{
    struct Case {
        const char* field;
        std::u16string TaskInfo::*stored;
        QLineEdit* (CDlg_AddTask::*edit)() const;
        std::u16string value;
    };
    const Case cases[] = {
        {"delay", &TaskInfo::DelayTime, &CDlg_AddTask::pauseEdit, u"123456789"},
        {"delay", &TaskInfo::DelayTime, &CDlg_AddTask::pauseEdit, u"4294967295"},
        {"repeat", &TaskInfo::RepeatTime, &CDlg_AddTask::repeatEdit, u"4294967295"},
        {"data length", &TaskInfo::DataLen, &CDlg_AddTask::dataLengthEdit, u"67108864"},
    };
    for (const bool chinese : {true, false}) {
        bIsChinese = chinese;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.field) + (chinese ? " zh" : " en"));
            TaskInfo task;
            task.*c.stored = c.value;
            auto d = open(task);
            QLineEdit* edit = ((*d).*c.edit)();
            const QString shown = QString::fromStdU16String(c.value);
            ASSERT_EQ(edit->text(), shown);
            edit->setFocus();
            QTest::keyClick(edit, Qt::Key_Home);
            // The edit scrolls its text as it paints.
            const auto caret = [edit] {
                edit->repaint();
                return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
            };
            const int start = caret().left();
            QTest::keyClick(edit, Qt::Key_End);
            const QRect end = caret();
            EXPECT_NEAR(end.left() - start, edit->fontMetrics().horizontalAdvance(shown), 1);
            EXPECT_LE(end.right(), edit->contentsRect().right());
            EXPECT_LE(edit->fontMetrics().horizontalAdvance(shown), edit->contentsRect().width());
            if (c.value == u"4294967295" && c.edit == &CDlg_AddTask::pauseEdit) {
                d->repeatEdit()->setText(shown);
                d->dataLengthEdit()->setText(QStringLiteral("67108864"));
                test::saveScreenshot(*d, chinese ? "task_editor_longest_zh.png" : "task_editor_longest_en.png");
            }
        }
    }
}

// Stored values the editor shows but cannot take are refused at OK with a message that names
// them; the dialog stays open and the bytes stay as they were.
TEST_F(TaskEditorTest, StoredValuesItCannotTakeAreRefusedByName)
{
    struct Case {
        const char* name;
        std::u16string length, repeat, pause;
        bool chinese;
        QString message;
    } cases[] = {
        {"data length beyond a transfer", u"67108865", u"1", u"0", true,
         QStringLiteral("数据长度 67108865 无法使用：应为 1 至 67108864 之间的整数")},
        {"data length of 11 digits", u"99999999999", u"1", u"0", false,
         QStringLiteral("The data length 99999999999 cannot be used: it must be a whole number from 1 to 67108864")},
        {"data length not a number", u"32x", u"1", u"0", true,
         QStringLiteral("数据长度 32x 无法使用：应为 1 至 67108864 之间的整数")},
        {"repeat count beyond 32 bits", u"32", u"4294967296", u"0", true,
         QStringLiteral("重复次数 4294967296 无法使用：应为 1 至 4294967295 之间的整数")},
        {"delay beyond 32 bits", u"32", u"1", u"99999999999", false,
         QStringLiteral("The delay 99999999999 cannot be used: it must be a whole number from 0 to 4294967295")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bIsChinese = c.chinese;
        doubles.boxes.messages.clear();
        TaskInfo start;
        start.TaskDesc = u"t";
        start.DataInfo = Bytes(32, 0x5A);
        start.DataLen = c.length;
        start.RepeatTime = c.repeat;
        start.DelayTime = c.pause;
        auto d = open(start);
        clickOk(*d);
        EXPECT_EQ(doubles.boxes.texts(), QStringList{c.message});
        EXPECT_TRUE(d->isVisible());
        EXPECT_NE(d->result(), QDialog::Accepted);
        EXPECT_EQ(d->dataBytes(), start.DataInfo);
    }
    // Leaving a data length too large to take says so at once and keeps the bytes.
    bIsChinese = true;
    doubles.boxes.messages.clear();
    TaskInfo start;
    start.DataLen = u"99999999999";
    auto d = open(start);
    d->dataLengthEdit()->setFocus();
    QTest::keyClick(d->dataLengthEdit(), Qt::Key_Tab);
    EXPECT_EQ(doubles.boxes.texts(),
              QStringList{QStringLiteral("数据长度 99999999999 无法使用：应为 1 至 67108864 之间的整数")});
    EXPECT_EQ(d->dataLengthEdit()->text(), QStringLiteral("99999999999"));
    EXPECT_EQ(d->dataBytes(), Bytes(32, 0));
}

TEST_F(TaskEditorTest, EnterAndEscapeNeverCloseTheEditor)
{
    auto d = open(TaskInfo{});
    for (QWidget* w :
         std::initializer_list<QWidget*>{d->descriptionEdit(), d->endpointCombo(), d->pauseEdit(), d->hexView()}) {
        w->setFocus();
        QTest::keyClick(w, Qt::Key_Escape);
        QTest::keyClick(w, Qt::Key_Return);
        EXPECT_TRUE(d->isVisible());
    }
    EXPECT_EQ(d->result(), 0);
    EXPECT_TRUE(doubles.boxes.messages.empty());
}

TEST_F(TaskEditorTest, OkWithoutAnyEndpointIsRefused)
{
    // A device whose only interface has no endpoints.
    ASSERT_TRUE(test::openEmulatedLoopback(true));
    auto bus = std::dynamic_pointer_cast<usb::EmulatedBus>(usb::UsbStack::instance().backend());
    usb::EmulatedDeviceSpec spec;
    spec.sysName = "1-3";
    spec.deviceDescriptor = usb::emu::deviceDescriptor(0xF055, 0x7902);
    spec.configDescriptor = usb::emu::configDescriptor({usb::emu::InterfaceDef{0, 0xFF, {}}});
    spec.strings = {{1, u"Tarvo Emulated"}, {2, u"No Pipes"}, {3, u"EMU0003"}};
    bus->plug(spec);
    auto& model = DevInfoModel::instance();
    ASSERT_TRUE(model.enumerateDevices());
    model.openInstance(u"USB\\VID_F055&PID_7902\\1-3", false);
    ASSERT_TRUE(model.hasHandle());
    auto d = open(TaskInfo{});
    EXPECT_EQ(d->endpointCombo()->count(), 0);
    typeAndLeave(d->descriptionEdit(), QStringLiteral("d"));
    clickOk(*d);
    EXPECT_EQ(doubles.boxes.texts().size(), 1);
    EXPECT_TRUE(d->isVisible());
    EXPECT_NE(d->result(), QDialog::Accepted);
    d.reset();
    ASSERT_TRUE(test::openEmulatedLoopback(true));
}

TEST_F(TaskEditorTest, TemplatesAreTheLowerCaseJsonFilesDirectlyInTheFolder)
{
    test::TempDir dir("valkyn-templates");
    const char* good =
        R"({"TemplateName": "%1", "Fields": [{"name": "head", "size": 2}, {"name": "body", "size": 4}]})";
    dir.writeFile("b.json", QString::fromLatin1(good).arg(QStringLiteral("B")).toStdString());
    dir.writeFile("a.JSON", QString::fromLatin1(good).arg(QStringLiteral("A")).toStdString());
    dir.writeFile("c.json.txt", QString::fromLatin1(good).arg(QStringLiteral("C")).toStdString());
    dir.writeFile("sub/d.json", QString::fromLatin1(good).arg(QStringLiteral("D")).toStdString());
    dir.writeFile("broken.json", "{\"TemplateName\": ");
    dir.writeFile("wrong.json", R"({"TemplateName": "W", "Fields": [{"name": "x", "size": -3}]})");
    auto d = open(TaskInfo{}, QString::fromStdString(dir.path().string()));
    const auto& templates = d->hexView()->templates();
    ASSERT_EQ(templates.size(), 1u);
    EXPECT_EQ(templates[0].name, QStringLiteral("B"));
    d->hexView()->ApplyTemplate(0, 1);
    EXPECT_EQ(d->hexView()->fieldAt(0), QString());
    EXPECT_EQ(d->hexView()->fieldAt(2), QStringLiteral("head"));
    EXPECT_EQ(d->hexView()->fieldAt(6), QStringLiteral("body"));
    EXPECT_EQ(d->hexView()->fieldAt(7), QString());

    // A missing folder loads nothing and says nothing.
    auto none = open(TaskInfo{}, QString::fromStdString((dir / "missing").string()));
    EXPECT_TRUE(none->hexView()->templates().empty());
    EXPECT_TRUE(doubles.boxes.messages.empty());
}

// A template name that leads to a FIFO is not opened for reading: such an open would wait until
// something writes. Should the open wait all the same, the guard frees it after a few seconds
// (the test then fails instead of hanging).
class FifoGuard {
public:
    FifoGuard(std::filesystem::path fifo, std::chrono::seconds patience)
        : fifo_(std::move(fifo)), thread_([this, patience] { watch(patience); })
    {}
    ~FifoGuard()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool hadToFree() const { return freed_.load(); }

private:
    void watch(std::chrono::seconds patience)
    {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, patience, [this] { return done_; }))
            return;
        // A writer's open succeeds once a reader waits in its open, and lets that open return.
        while (!wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; })) {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                freed_.store(true);
                ::close(fd);
            }
        }
    }

    std::filesystem::path fifo_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> freed_{false};
    std::thread thread_;
};

TEST_F(TaskEditorTest, ATemplateThatIsAFifoOrALinkToOneIsSkippedWithoutWaiting)
{
    test::TempDir dir("valkyn-templates");
    dir.writeFile("b.json", R"({"TemplateName": "B", "Fields": [{"name": "head", "size": 2}]})");
    const std::filesystem::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, dir / "x.json");
    const FifoGuard guardPipe(fifo, std::chrono::seconds(3));
    const FifoGuard guardFifo(dir / "fifo.json", std::chrono::seconds(3));

    HexView view;
    for (const char* name : {"x.json", "fifo.json"}) {
        SCOPED_TRACE(name);
        QString error;
        EXPECT_FALSE(view.LoadTemplate(QString::fromStdString((dir / name).string()), &error));
        EXPECT_EQ(error, QStringLiteral("not a regular file"));
    }
    auto d = open(TaskInfo{}, QString::fromStdString(dir.path().string()));
    ASSERT_EQ(d->hexView()->templates().size(), 1u);
    EXPECT_EQ(d->hexView()->templates()[0].name, QStringLiteral("B"));
    EXPECT_FALSE(guardPipe.hadToFree());
    EXPECT_FALSE(guardFifo.hadToFree());
}

} // namespace
} // namespace valkyn
