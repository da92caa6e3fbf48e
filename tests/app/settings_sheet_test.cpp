// The settings sheet and its pages, worked as a user does: tabs switched, edits typed, the slider
// moved, buttons clicked; the results checked in AppSettings, HighLightList and the change flags.
#include "app_test_env.h"

#include "app/color_button.h"
#include "app/dlg_base_setting.h"
#include "app/dlg_memory_setting.h"
#include "app/dlg_personal_setting.h"
#include "app/dlg_setting.h"
#include "settings/highlight_text.h"
#include "settings/settings_store.h"
#include "tests/support/qt/find_widget.h"
#include "tests/support/recording_log_receiver.h"
#include "windows/debug/dlg_data_compare.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace valkyn {
namespace {

using test::AppTestEnv;

// Bytes in one mebibyte. The page shows a count such as 500 * kMiB as "500 MB".
constexpr std::uint64_t kMiB = 1024 * 1024;

// Every test gets a free-space query that returns the member free, a temp buffer folder at 70
// percent with its stop limit, and all three change flags set. The flags start true so that a
// later false can only come from the sheet's OK clearing them.
class SettingsSheet : public ::testing::Test {
protected:
    SettingsSheet()
    {
        // The lambda captures this, so assigning to free, including reset() for a disk whose free
        // space cannot be read, changes what every later query returns. The destructor puts the
        // default query back.
        setFreeSpaceQuery([this](const std::filesystem::path&) { return free; });
        createAppFolders(env.root());
        AppSettings.MemorySetting.BufferDirectory = TempFolder().u16string();
        AppSettings.MemorySetting.Percentage = 70;
        // Works out StopLimit from the percentage and the current free space: 70 percent of 500
        // MiB gives 350 MiB, the limit the storage page shows.
        updateStopLimit(AppSettings.MemorySetting);
        BaseSettingChanged = MemorySettingChanged = PersonalSettingChanged = true;
    }
    ~SettingsSheet() override { setFreeSpaceQuery({}); }

    // Each call builds a new sheet, and assigning to the unique_ptr destroys the previous one.
    // page is the starting tab: 0 is base, 1 is storage, 2 is display. The sheet is shown so that
    // page visibility can be checked.
    void openSheet(int page = 0)
    {
        sheet = std::make_unique<CDlg_Setting>(nullptr, page);
        sheet->show();
    }
    // The texts of the message boxes recorded by the environment, in the order they were shown.
    QStringList boxes() const { return env.ui.boxes.texts(); }
    std::vector<ui::MsgIcon> icons() const
    {
        std::vector<ui::MsgIcon> out;
        for (const ui::RecordedMessage& m : env.ui.boxes.messages)
            out.push_back(m.icon);
        return out;
    }

    // env is declared before sheet. Members are destroyed in reverse order of declaration, so the
    // sheet is always destroyed before the environment it uses.
    AppTestEnv env;
    // Free space in bytes that the replaced query reports. An empty value stands for space that
    // cannot be read.
    std::optional<std::uint64_t> free = 500 * kMiB;
    std::unique_ptr<CDlg_Setting> sheet;
};

TEST_F(SettingsSheet, OpensOnItsStartPageAndShowsOnePageAtATime)
{
    openSheet(1);
    EXPECT_EQ(sheet->windowTitle(), "设置");
    EXPECT_EQ(sheet->tabs()->currentIndex(), 1);
    EXPECT_EQ(sheet->tabs()->tabText(0), "基础设置");
    EXPECT_EQ(sheet->tabs()->tabText(1), "存储设置");
    EXPECT_EQ(sheet->tabs()->tabText(2), "个性化显示设置");
    EXPECT_TRUE(sheet->memoryPage()->isVisible());
    // Only the page of the current tab is visible. The other two pages stay hidden.
    EXPECT_FALSE(sheet->basePage()->isVisible());
    EXPECT_FALSE(sheet->personalPage()->isVisible());
    sheet->tabs()->setCurrentIndex(2);
    EXPECT_TRUE(sheet->personalPage()->isVisible());
    EXPECT_FALSE(sheet->memoryPage()->isVisible());
    EXPECT_FALSE(sheet->basePage()->isVisible());
}

TEST_F(SettingsSheet, OkWithoutAChangeChangesNothing)
{
    // A copy of all settings, compared whole with operator== after the OK.
    const SettingInfo before = AppSettings;
    openSheet();
    sheet->okButton()->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(BaseSettingChanged);
    EXPECT_FALSE(MemorySettingChanged);
    EXPECT_FALSE(PersonalSettingChanged);
    EXPECT_EQ(AppSettings, before);

    // The free space changed since the limit was measured: the limit is measured anew.
    free = 400 * kMiB;
    openSheet();
    sheet->okButton()->click();
    EXPECT_TRUE(MemorySettingChanged);
    // 70 percent of 400 MiB is 280 MiB.
    EXPECT_EQ(AppSettings.MemorySetting.StopLimit, 280 * kMiB);
}

TEST_F(SettingsSheet, TheStoragePageShowsTheFreeSpaceAndTheStopLimit)
{
    openSheet(1);
    CDlg_MemorySetting* page = sheet->memoryPage();
    EXPECT_EQ(page->freeSpaceLabel()->text(), "500 MB");
    EXPECT_EQ(page->percentLabel()->text(), "70%");
    EXPECT_EQ(page->stopLimitLabel()->text(), "捕获设置：磁盘剩余小于350 MB时，停止记录数据");

    // Moving the slider updates both labels at once, before any OK: 0 percent gives a limit of "0
    // B".
    page->slider()->setValue(0);
    EXPECT_EQ(page->percentLabel()->text(), "0%");
    EXPECT_EQ(page->stopLimitLabel()->text(), "捕获设置：磁盘剩余小于0 B时，停止记录数据");
    sheet->okButton()->click();
    EXPECT_TRUE(MemorySettingChanged);
    EXPECT_EQ(AppSettings.MemorySetting.Percentage, 0u);
    EXPECT_EQ(AppSettings.MemorySetting.StopLimit, 0u);

    // The free space cannot be read: the label is empty and a fresh page's 0 bytes make the limit.
    free.reset();
    openSheet(1);
    EXPECT_TRUE(sheet->memoryPage()->freeSpaceLabel()->text().isEmpty());
    sheet->memoryPage()->slider()->setValue(70);
    sheet->okButton()->click();
    EXPECT_EQ(AppSettings.MemorySetting.Percentage, 70u);
    EXPECT_EQ(AppSettings.MemorySetting.StopLimit, 0u);
}

TEST_F(SettingsSheet, SizeTexts)
{
    // B is used below 1024 bytes, whole KB below 1 MiB, whole MB below 1 GiB, and GB with two
    // decimals from 1 GiB up. Whole units are cut off, not rounded: kMiB - 1 gives "1023 KB".
    // 27545 MiB plus 5 bytes is about 26.899 GiB, which is shown as "26.90 GB".
    const std::pair<std::uint64_t, const char*> sizes[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1 KB"},
        {kMiB - 1, "1023 KB"},
        {kMiB, "1 MB"},
        {1024 * kMiB - 1, "1023 MB"},
        {1024 * kMiB, "1.00 GB"},
        {27545 * kMiB + 5, "26.90 GB"},
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(CDlg_MemorySetting::sizeText(bytes), QString::fromUtf8(text)) << bytes;
    // The second argument false selects the English wording of the stop-limit text.
    EXPECT_EQ(CDlg_MemorySetting::stopLimitText(350 * kMiB, false),
              "Capture settings:When the remaining disk is less than 350 MB, the data collection is stopped");
}

TEST_F(SettingsSheet, TheCaptureDirectoryIsCheckedBeforeItIsStored)
{
    openSheet(1);
    CDlg_MemorySetting* page = sheet->memoryPage();
    // An emptied edit stores the temp folder.
    AppSettings.MemorySetting.BufferDirectory = u"/somewhere/else";
    page->directoryEdit()->clear();
    sheet->okButton()->click();
    EXPECT_EQ(AppSettings.MemorySetting.BufferDirectory, TempFolder().u16string());

    // A new folder is made; a chosen one is shown with its free space.
    openSheet(1);
    page = sheet->memoryPage();
    const auto made = env.root() / "captures" / "new";
    // The free space is set before browsing, so the label shows the query for the chosen folder:
    // "2 MB".
    free = 2 * kMiB;
    // Queues the answer that the recorded file dialog returns when the browse button opens it.
    env.ui.files.answers.push_back(QString::fromStdString(made.string()));
    page->browseButton()->click();
    EXPECT_EQ(page->directoryEdit()->text().toStdString(), made.string());
    EXPECT_EQ(page->freeSpaceLabel()->text(), "2 MB");
    sheet->okButton()->click();
    // The folder did not exist before. OK creates it and then stores it.
    EXPECT_TRUE(std::filesystem::is_directory(made));
    EXPECT_EQ(AppSettings.MemorySetting.BufferDirectory, made.u16string());

    // A file where the folder should be: a message, nothing stored, the sheet stays on the page.
    const auto file = env.root() / "plain-file";
    std::ofstream(file) << "x";
    openSheet(0);
    sheet->memoryPage()->directoryEdit()->setText(QString::fromStdString(file.string()));
    // A base-page edit is changed at the same time, to show that a refused OK stores nothing at
    // all. The read timeout stays at its 500, and the sheet switches to the storage tab, 1, where
    // the bad folder is.
    sheet->basePage()->readTimeoutEdit()->setText("321");
    sheet->okButton()->click();
    ASSERT_EQ(boxes().size(), 1);
    EXPECT_TRUE(boxes()[0].startsWith("缓冲文件目录无法使用，请重新指定：")) << boxes()[0].toStdString();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->tabs()->currentIndex(), 1);
    EXPECT_EQ(AppSettings.MemorySetting.BufferDirectory, made.u16string());
    EXPECT_EQ(AppSettings.BaseSetting.iReadTimeout, 500u);

    // A chosen folder that cannot be used is not shown.
    env.ui.boxes.messages.clear();
    // The browse dialog now returns the plain file. The page shows one message and keeps "/tmp" in
    // the edit.
    env.ui.files.answers.push_back(QString::fromStdString(file.string()));
    sheet->memoryPage()->directoryEdit()->setText("/tmp");
    sheet->memoryPage()->browseButton()->click();
    EXPECT_EQ(boxes().size(), 1);
    EXPECT_EQ(sheet->memoryPage()->directoryEdit()->text(), "/tmp");
}

TEST_F(SettingsSheet, AnEmptyTimeoutKeepsTheSheetOpenOnTheBasePage)
{
    const struct {
        int edit;
        const char* message;
    } cases[] = {
        {0, "请正确设置读超时间隔"},
        {1, "请正确设置写超时间隔"},
        {2, "请正确设置中断数据上传超时"},
        {3, "请正确设置辅助数据下传超时"},
    };
    // The edit indices 0 to 3 are read, write, interrupt and aux, and they match the order of the
    // messages. The sheet opens on the display page, yet the refusal moves it to the base tab, 0.
    // The slider change to 40 is held back until an OK succeeds: it is 70 after the refusal and 40
    // after the good OK.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        env.ui.boxes.messages.clear();
        openSheet(2);
        CDlg_BaseSetting* base = sheet->basePage();
        QLineEdit* edits[] = {base->readTimeoutEdit(), base->writeTimeoutEdit(), base->interruptTimeoutEdit(),
                              base->auxTimeoutEdit()};
        sheet->memoryPage()->slider()->setValue(40);
        edits[c.edit]->clear();
        sheet->okButton()->click();
        EXPECT_EQ(boxes(), QStringList{QString::fromUtf8(c.message)});
        EXPECT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->tabs()->currentIndex(), 0);
        EXPECT_EQ(AppSettings.MemorySetting.Percentage, 70u); // the other changes wait for a good OK

        edits[c.edit]->setText("250");
        sheet->okButton()->click();
        EXPECT_FALSE(sheet->isVisible());
        EXPECT_TRUE(BaseSettingChanged);
        EXPECT_EQ(AppSettings.MemorySetting.Percentage, 40u);
        // Puts the base settings back to their defaults and the memory settings back to 70 percent
        // with a fresh limit, so the next case starts from the fixture's state.
        AppSettings.BaseSetting = BaseSettingInfo{};
        AppSettings.MemorySetting.Percentage = 70;
        updateStopLimit(AppSettings.MemorySetting);
    }
}

TEST_F(SettingsSheet, TimeoutsAndEncodingAndTheExclusiveButton)
{
    // A device is started here, so the exclusive box is enabled. The defaults show a read timeout
    // of 500 and GBK encoding.
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    openSheet();
    CDlg_BaseSetting* base = sheet->basePage();
    EXPECT_TRUE(base->exclusiveBox()->isEnabled());
    EXPECT_EQ(base->readTimeoutEdit()->text(), "500");
    EXPECT_EQ(base->encodingList()->currentText(), "GBK");

    // Ticked and cancelled: it stays done.
    base->exclusiveBox()->click();
    // Ticking the box takes effect immediately: Exclusive is 1 before any OK, and Cancel does not
    // undo it. The other fields keep their stored values.
    EXPECT_EQ(AppSettings.BaseSetting.Exclusive, 1u);
    sheet->cancelButton()->click();
    EXPECT_EQ(AppSettings.BaseSetting.Exclusive, 1u);
    EXPECT_EQ(AppSettings.BaseSetting.iReadTimeout, 500u);

    // Ticked, then a time-out changed before OK: both hold.
    AppSettings.BaseSetting.Exclusive = 0;
    openSheet();
    base = sheet->basePage();
    EXPECT_FALSE(base->exclusiveBox()->isChecked());
    base->exclusiveBox()->click();
    QTest::keyClicks(base->writeTimeoutEdit(), "1"); // 5001 is one digit too long: "500" stays
    base->writeTimeoutEdit()->setText("900");
    base->encodingList()->setCurrentIndex(1);
    sheet->okButton()->click();
    EXPECT_TRUE(BaseSettingChanged);
    EXPECT_EQ(AppSettings.BaseSetting.iWriteTimeout, 900u);
    EXPECT_EQ(AppSettings.BaseSetting.iReadTimeout, 500u);
    // Index 1 in the encoding list is stored as Encode 1.
    EXPECT_EQ(AppSettings.BaseSetting.Encode, 1u);
    EXPECT_EQ(AppSettings.BaseSetting.Exclusive, 1u);

    // The reset button resets the device and logs it.
    const int resets = env.bus->device("1-1")->resetCount();
    openSheet();
    sheet->basePage()->resetDeviceButton()->click();
    EXPECT_EQ(env.bus->device("1-1")->resetCount(), resets + 1);
}

// The time-out edits take three digits when typed; a stored time-out of more is shown whole, and
// OK keeps it.
TEST_F(SettingsSheet, StoredTimeoutsBeyondTheTypingLimitAreShownAndKeptWhole)
{
    struct Case {
        // A pointer to one of the four uint32 timeout fields, so one loop can set each field of a
        // default BaseSettingInfo. The values go beyond three digits, up to 4294967295, the uint32
        // maximum.
        std::uint32_t BaseSettingInfo::*field;
        std::uint32_t value;
    };
    const Case cases[] = {
        {&BaseSettingInfo::iReadTimeout, 2000},
        {&BaseSettingInfo::iWriteTimeout, 65535},
        {&BaseSettingInfo::iInterUpTimeout, 4294967295u},
        {&BaseSettingInfo::iAuxTimeout, 1000},
    };
    BaseSettingInfo stored;
    for (const Case& c : cases)
        stored.*c.field = c.value;
    AppSettings.BaseSetting = stored;
    openSheet();
    CDlg_BaseSetting* base = sheet->basePage();
    const QLineEdit* edits[] = {base->readTimeoutEdit(), base->writeTimeoutEdit(), base->interruptTimeoutEdit(),
                                base->auxTimeoutEdit()};
    // The edits are in the same order as the cases: read, write, interrupt, aux.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(edits[i]->text(), QString::number(cases[i].value)) << i;
    sheet->okButton()->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(boxes().isEmpty());
    // Values longer than the typing limit pass OK without a message, and since they are unchanged
    // the flag is cleared.
    EXPECT_FALSE(BaseSettingChanged);
    EXPECT_EQ(AppSettings.BaseSetting, stored);

    // Typing stops at three digits, also in an edit that holds more: "2000" may be edited down,
    // not lengthened.
    openSheet();
    QLineEdit* read = sheet->basePage()->readTimeoutEdit();
    read->setFocus();
    // A "5" after "2000" would make five digits, so it is refused. Backspace leaves "200", and a
    // "7" would make four digits, so "200" stays.
    QTest::keyClick(read, Qt::Key_End);
    QTest::keyClicks(read, "5");
    EXPECT_EQ(read->text(), "2000");
    QTest::keyClick(read, Qt::Key_Backspace);
    QTest::keyClicks(read, "7");
    EXPECT_EQ(read->text(), "200");

    // What no longer fits a time-out after editing is refused by name; nothing is stored.
    QLineEdit* interrupt = sheet->basePage()->interruptTimeoutEdit();
    interrupt->setFocus();
    QTest::keyClick(interrupt, Qt::Key_End);
    // Shift+Left selects the final digit of 4294967295 and "9" replaces it. The length stays the
    // same, so typing is allowed, but 4294967299 is 4 above the uint32 maximum, and OK names the
    // edit and the range.
    QTest::keyClick(interrupt, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClicks(interrupt, "9");
    EXPECT_EQ(interrupt->text(), "4294967299");
    sheet->okButton()->click();
    EXPECT_EQ(boxes(), QStringList{"请正确设置中断数据上传超时：4294967299 超出范围（0 至 4294967295）"});
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(AppSettings.BaseSetting, stored);
}

TEST_F(SettingsSheet, WithoutADeviceTheDeviceButtonsAreOff)
{
    openSheet();
    EXPECT_FALSE(sheet->basePage()->resetDeviceButton()->isEnabled());
    EXPECT_FALSE(sheet->basePage()->exclusiveBox()->isEnabled());
}

HighLightInfo group(COLORREF colour, std::initializer_list<std::pair<std::string, bool>> keywords)
{
    HighLightInfo g;
    g.HighLightColor = colour;
    // Each keyword goes into the next free slot, at index Num, with its hex flag stored as 1 or 0
    // in the same slot, and Num is then raised by one. The keywords keep the order given.
    for (const auto& [k, hex] : keywords) {
        std::copy(k.begin(), k.end(), g.KeyWord[static_cast<std::size_t>(g.Num)].data());
        g.IsHex[static_cast<std::size_t>(g.Num)] = hex ? 1 : 0;
        ++g.Num;
    }
    return g;
}

QColor lineColour(QTextEdit* edit, int line)
{
    const QTextBlock block = edit->document()->findBlockByNumber(line);
    // Reads the foreground colour of the first text fragment in block number line, where 0 is the
    // first line of the edit.
    return block.begin().fragment().charFormat().foreground().color();
}

TEST_F(SettingsSheet, TheDisplayPageLoadsAndWritesBackTheDisplayBlock)
{
    const COLORREF red = makeColorRef(255, 0, 0);
    // Shown as one line per group: the colour as RGB(...), then "=", then the keywords joined by
    // "|". A hex keyword is shown as uppercase byte pairs followed by "(HEX)", so CR LF becomes
    // "0D0A(HEX)".
    HighLightList = {group(red, {{"ERR", false}, {"\r\n", true}})};
    // Spare is not on the page. Setting it to 7 checks that an OK which changes other fields
    // leaves it as it was.
    AppSettings.PersonalSetting.Spare = 7;
    openSheet(2);
    CDlg_PersonalSetting* page = sheet->personalPage();
    EXPECT_EQ(page->highlightText()->toPlainText(), "RGB(255,0,0)=ERR|0D0A(HEX)\n");
    EXPECT_EQ(lineColour(page->highlightText(), 0), QColor(255, 0, 0));
    EXPECT_EQ(page->fontEdit()->text(), "Segoe UI(-14)");
    EXPECT_TRUE(page->dateBox()->isChecked());
    EXPECT_FALSE(page->millisecondsBox()->isChecked());

    // OK without a change keeps the groups.
    sheet->okButton()->click();
    EXPECT_FALSE(PersonalSettingChanged);
    EXPECT_EQ(HighLightList.size(), 1u);

    openSheet(2);
    page = sheet->personalPage();
    page->backgroundButton()->setColor(makeColorRef(1, 2, 3));
    page->millisecondsBox()->setChecked(true);
    page->setChosenFont("Noto Sans", -18);
    sheet->okButton()->click();
    EXPECT_TRUE(PersonalSettingChanged);
    EXPECT_EQ(AppSettings.PersonalSetting.BackgroundColor, makeColorRef(1, 2, 3));
    EXPECT_TRUE(AppSettings.PersonalSetting.TimeStampInfo.HaveMS);
    EXPECT_EQ(AppSettings.PersonalSetting.Font, u"Noto Sans");
    EXPECT_EQ(AppSettings.PersonalSetting.FontSize, -18);
    EXPECT_EQ(AppSettings.PersonalSetting.Spare, 7u);
}

TEST_F(SettingsSheet, TheKeywordTextIsReadLineByLine)
{
    test::RecordingLogReceiver log;
    openSheet(2);
    CDlg_PersonalSetting* page = sheet->personalPage();
    page->highlightText()->setPlainText("RGB(255,0,0)=A\nRGB(1,2)=B\nRGB(300,-5,0)=C|0A00(HEX)|D\nRGB(0,0,255)=E");
    sheet->okButton()->click();
    ASSERT_EQ(HighLightList.size(), 3u);
    EXPECT_EQ(HighLightList[0], group(makeColorRef(255, 0, 0), {{"A", false}}));
    EXPECT_EQ(HighLightList[1], group(makeColorRef(255, 0, 0), {{"C", false}, {"D", false}}));
    EXPECT_EQ(HighLightList[2], group(makeColorRef(0, 0, 255), {{"E", false}}));
    EXPECT_TRUE(PersonalSettingChanged);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "关键字高亮配置第 2 行格式错误，已忽略：RGB(1,2)=B",
                               "关键字高亮配置第 3 行的 HEX 关键字含有 00 字节，已忽略：0A00(HEX)",
                           }));
}

TEST_F(SettingsSheet, AddingKeywords)
{
    const COLORREF red = makeColorRef(255, 0, 0);
    const COLORREF green = makeColorRef(0, 128, 0);
    HighLightList = {group(red, {{"ERR", false}})};
    openSheet(2);
    CDlg_PersonalSetting* page = sheet->personalPage();
    QTextEdit* text = page->highlightText();

    // Empty: a message, nothing added.
    page->addButton()->click();
    // An empty keyword gives one warning and adds nothing to the text.
    EXPECT_EQ(boxes(), QStringList{"请输入关键字"});
    EXPECT_EQ(icons(), std::vector<ui::MsgIcon>{ui::MsgIcon::Warning});

    // A second keyword of an existing colour goes onto that colour's line; the edit keeps it.
    page->keywordColorButton()->setColor(red);
    QTest::keyClicks(page->keywordEdit(), "FAIL");
    page->addButton()->click();
    EXPECT_EQ(text->toPlainText(), "RGB(255,0,0)=ERR|FAIL\n");
    EXPECT_EQ(page->keywordEdit()->text(), "FAIL");

    // A new colour: a new line in that colour at the end; the edit is emptied.
    page->keywordColorButton()->setColor(green);
    page->keywordEdit()->setText("OK");
    page->addButton()->click();
    EXPECT_EQ(text->toPlainText(), "RGB(255,0,0)=ERR|FAIL\nRGB(0,128,0)=OK\n");
    EXPECT_EQ(lineColour(text, 1), QColor(0, 128, 0));
    EXPECT_TRUE(page->keywordEdit()->text().isEmpty());

    // Ticking HEX shows the hexadecimal edit in place of the text edit; the add reads it.
    page->hexBox()->click();
    EXPECT_TRUE(page->hexKeywordEdit()->isVisible());
    EXPECT_FALSE(page->keywordEdit()->isVisible());
    // The hex edit takes only hex digits, so "ZZ" is dropped. On adding, the digits are shown in
    // uppercase as "0D0A(HEX)" on the current colour's line, which is still green.
    QTest::keyClicks(page->hexKeywordEdit(), "0d0aZZ");
    EXPECT_EQ(page->hexKeywordEdit()->text(), "0d0a");
    page->addButton()->click();
    EXPECT_EQ(text->toPlainText(), "RGB(255,0,0)=ERR|FAIL\nRGB(0,128,0)=OK|0D0A(HEX)\n");

    // A hex keyword with a 00 byte would be cut where it is stored: refused.
    env.ui.boxes.messages.clear();
    page->hexKeywordEdit()->setText("0A00");
    page->addButton()->click();
    EXPECT_EQ(boxes(), QStringList{"HEX 关键字不能包含 00 字节"});
    EXPECT_EQ(icons(), std::vector<ui::MsgIcon>{ui::MsgIcon::Warning});

    // A line typed without a final line break is read too.
    QTextCursor cursor(text->document());
    // The text already ends in a line break, so the inserted line ends without one. OK still reads
    // it as a third group.
    cursor.movePosition(QTextCursor::End);
    cursor.insertText("RGB(0,0,255)=LAST");
    sheet->okButton()->click();
    ASSERT_EQ(HighLightList.size(), 3u);
    // The green group holds the text keyword and the CR LF bytes added through the hex edit.
    EXPECT_EQ(HighLightList[1], group(green, {{"OK", false}, {"\r\n", true}}));
    EXPECT_EQ(HighLightList[2], group(makeColorRef(0, 0, 255), {{"LAST", false}}));

    // Enter in the keyword edits and Escape anywhere on the page close nothing.
    openSheet(2);
    // Neither Enter in the keyword edit nor Escape in the text closes the sheet.
    QTest::keyClick(sheet->personalPage()->keywordEdit(), Qt::Key_Return);
    QTest::keyClick(sheet->personalPage()->highlightText(), Qt::Key_Escape);
    EXPECT_TRUE(sheet->isVisible());
    // The text itself takes Enter as a line break.
    const int blocks = sheet->personalPage()->highlightText()->document()->blockCount();
    // Enter in the text adds exactly one block.
    QTest::keyClick(sheet->personalPage()->highlightText(), Qt::Key_Return);
    EXPECT_EQ(sheet->personalPage()->highlightText()->document()->blockCount(), blocks + 1);
    EXPECT_TRUE(sheet->isVisible());
}

// A text keyword that ends in "(HEX)" would come back from the text (and the INI file) as a hex
// keyword the user never typed: the page refuses it and says why, and the text stays as it was.
TEST_F(SettingsSheet, ATextKeywordEndingInTheHexMarkerIsRefused)
{
    const COLORREF red = makeColorRef(255, 0, 0);
    struct Case {
        const char* typed;
        bool chinese;
    };
    // The marker is refused with trailing spaces after it and with a "|" before it. The last case
    // repeats the first with the English message.
    const Case cases[] = {{"x(HEX)", true}, {"(HEX)", true}, {"x(HEX)  ", true}, {"a|b(HEX)", true}, {"x(HEX)", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The language is a global. It is switched for each case and set back to Chinese after the
        // loop.
        bIsChinese = c.chinese;
        HighLightList = {group(red, {{"abc", false}})};
        env.ui.boxes.messages.clear();
        openSheet(2);
        CDlg_PersonalSetting* page = sheet->personalPage();
        const QString before = page->highlightText()->toPlainText();
        page->keywordColorButton()->setColor(red);
        ASSERT_FALSE(page->hexBox()->isChecked());
        test::typeText(page->keywordEdit(), QString::fromUtf8(c.typed));
        QTest::mouseClick(page->addButton(), Qt::LeftButton);
        EXPECT_EQ(boxes(),
                  QStringList{c.chinese ? QStringLiteral("文本关键字不能以 (HEX) 结尾，否则会被读作 HEX 关键字")
                                        : QStringLiteral("A text keyword cannot end in (HEX): it would be "
                                                         "read back as a HEX keyword")});
        EXPECT_EQ(icons(), std::vector<ui::MsgIcon>{ui::MsgIcon::Warning});
        // On a refusal the text is left unchanged, and the typed keyword stays in the edit.
        EXPECT_EQ(page->highlightText()->toPlainText(), before);
        EXPECT_EQ(page->keywordEdit()->text(), QString::fromUtf8(c.typed)) << "kept, to be corrected";
        // An OK after the refusal stores only the original group.
        QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
        ASSERT_EQ(HighLightList.size(), 1u);
        EXPECT_EQ(HighLightList[0], group(red, {{"abc", false}}));
    }
    bIsChinese = true;

    // The marker in another case, or not at the end, is text like any other.
    HighLightList = {group(red, {{"abc", false}})};
    openSheet(2);
    CDlg_PersonalSetting* page = sheet->personalPage();
    page->keywordColorButton()->setColor(red);
    env.ui.boxes.messages.clear();
    test::typeText(page->keywordEdit(), QStringLiteral("x(hex)"));
    QTest::mouseClick(page->addButton(), Qt::LeftButton);
    test::retype(page->keywordEdit(), QStringLiteral("(HEX)x"));
    QTest::mouseClick(page->addButton(), Qt::LeftButton);
    EXPECT_TRUE(boxes().isEmpty()) << boxes().join(QLatin1Char('|')).toStdString();
    QTest::mouseClick(sheet->okButton(), Qt::LeftButton);
    ASSERT_EQ(HighLightList.size(), 1u);
    // The lowercase marker and the marker at the start are both accepted, and they join the red
    // line after "abc" in the order they were added.
    EXPECT_EQ(HighLightList[0], group(red, {{"abc", false}, {"x(hex)", false}, {"(HEX)x", false}}));
}

TEST_F(SettingsSheet, FromTheRunningProgramTheChangesReachTheIniFile)
{
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    CMainFrame* frame = env.frame();
    // With a device started, all four settings commands and the loop-test command are enabled.
    for (int id : {cmd::kSettings, cmd::kBaseSettings, cmd::kMemorySettings, cmd::kPersonalSettings})
        EXPECT_TRUE(frame->action(id)->isEnabled()) << id;
    EXPECT_TRUE(frame->action(cmd::kDataCompare)->isEnabled());
    int page = -1;
    ui::ScopedModalRunner runner([&](QDialog& dialog) {
        // The dynamic_cast to a reference throws std::bad_cast if a dialog of another type
        // arrives, so an unexpected dialog fails the test rather than being skipped.
        auto& sheet = dynamic_cast<CDlg_Setting&>(dialog);
        page = sheet.tabs()->currentIndex();
        sheet.basePage()->auxTimeoutEdit()->setText("123");
        sheet.okButton()->click();
        return 0;
    });
    // The memory settings command opens the sheet on tab 1. The runner records that tab, changes
    // the aux timeout on the base page and clicks OK.
    frame->action(cmd::kMemorySettings)->trigger();
    EXPECT_EQ(page, 1);
    EXPECT_EQ(AppSettings.BaseSetting.iAuxTimeout, 123u);
    // Writes the settings out, then reads the INI file back as text to find the key and its new
    // value.
    ASSERT_TRUE(SaveIniSettings());
    std::ifstream file(iniFilePath());
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("iAuxTimeout=123"), std::string::npos) << text.str();

    // The loop-test command opens the loop-test dialog on the device's endpoints.
    int outEndpoints = 0;
    ui::ScopedModalRunner loopRunner([&](QDialog& dialog) {
        outEndpoints = dynamic_cast<CDlgDataCompare&>(dialog).outCombo()->count();
        return 0;
    });
    frame->action(cmd::kDataCompare)->trigger();
    // The loopback device has two OUT endpoints, bulk 1 and interrupt 2, so the dialog's OUT list
    // holds two entries.
    EXPECT_EQ(outEndpoints, 2);
}

TEST_F(SettingsSheet, Screenshots)
{
    HighLightList = {group(makeColorRef(255, 0, 0), {{"ERR", false}, {"\r\n", true}}),
                     group(makeColorRef(0, 128, 0), {{"OK", false}})};
    // Renders all three pages in both languages. A picture is written only when
    // VALKYN_SCREENSHOT_DIR is set, with the page number and language in the file name.
    for (const bool chinese : {true, false}) {
        bIsChinese = chinese;
        for (int page = 0; page < 3; ++page) {
            openSheet(page);
            QApplication::processEvents();
            const QPixmap shot = sheet->grab();
            ASSERT_FALSE(shot.isNull());
            const QString folder = qEnvironmentVariable("VALKYN_SCREENSHOT_DIR");
            if (!folder.isEmpty()) {
                QDir().mkpath(folder);
                EXPECT_TRUE(shot.save(
                    QStringLiteral("%1/settings_%2_%3.png").arg(folder).arg(page).arg(chinese ? "zh" : "en")));
            }
        }
    }
    // Sets the language global back to Chinese after the loop has left it on English.
    bIsChinese = true;
}

} // namespace
} // namespace valkyn
