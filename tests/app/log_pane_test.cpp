// The output pane's log list: entries of logToOutput with their repeat counts, the worker queue,
// copy, clear and export.
#include "app_test_env.h"

#include "app/output_wnd.h"
#include "app/talvix_doc.h"
#include "app/talvix_view.h"
#include "display/widgets/new_list_box.h"
#include "engine/log_list.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/qt/context_menu.h"
#include "tests/support/qt/find_widget.h"
#include "windows/flow/dialog_debug_flow.h"
#include "windows/flow/dlg_rw_flow.h"
#include "windows/flow/ec_list_ctrl.h"
#include "windows/flow/task_endpoints.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMdiArea>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <fstream>

namespace valkyn {
namespace {

using test::AppTestEnv;

// Runs the event loop turn after turn, back to back as the program does, until `done` holds or
// `ms` have passed. (A wait that pauses after every turn spends most of its time pausing while
// the pane writes a flood in short slices.)
template <class Done>
bool runTurnsUntil(Done done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
    }
    return true;
}

class LogPane : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
        list = env.frame()->outputPane()->list();
        list->Clear();
    }
    AppTestEnv env;
    test::FixedClock clock;
    CNewListBox* list = nullptr;
};

TEST_F(LogPane, RepeatedTextsReplaceTheLastEntryWithTheirCount)
{
    logToOutput("设备复位");
    clock.advanceMs(5);
    logToOutput("设备复位");
    logToOutput("设备复位");
    logToOutput("other");
    logToOutput("设备复位");
    EXPECT_EQ(list->lines(),
              QStringList({QStringLiteral("09:05:03:012>> 设备复位 (3)"), QStringLiteral("09:05:03:012>> other"),
                           QStringLiteral("09:05:03:012>> 设备复位")}));
    // The newest entry is selected once the turn of the event loop has ended.
    QCoreApplication::processEvents();
    EXPECT_EQ(list->currentRow(), 2);
}

// A flood of worker texts, drained a turn of the event loop at a time: every text arrives, in
// order, and the list selects and scrolls to its newest entry once per turn, not once per line
// (which made each line cost more the longer the list grew).
TEST_F(LogPane, AFloodOfWorkerTextsIsSelectedAndScrolledToOncePerTurn)
{
    MessageBus::setDispatcher([](std::function<void()> closure) {
        QMetaObject::invokeMethod(qApp, std::move(closure), Qt::QueuedConnection);
    });
    env.frame()->resize(1600, 1000);
    env.frame()->show();
    QCoreApplication::processEvents();
    int selections = 0;
    int scrolls = 0;
    QObject::connect(list, &QListWidget::currentRowChanged, [&] { ++selections; });
    QObject::connect(list->verticalScrollBar(), &QScrollBar::valueChanged, [&] { ++scrolls; });
    constexpr int kTurns = 4;
    constexpr int kPerTurn = 1500;
    int turns = 0;
    for (int turn = 0; turn < kTurns; ++turn, ++turns) {
        for (int i = 0; i < kPerTurn; ++i)
            pushLog("text " + std::to_string(turn * kPerTurn + i));
        QCoreApplication::processEvents();
    }
    // The pane writes a slice of time per turn: on a busy machine the last texts take more turns.
    for (; (list->count() < kTurns * kPerTurn || list->followPending()) && turns < 10000; ++turns)
        QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    ++turns;
    MessageBus::setDispatcher({});

    ASSERT_EQ(list->count(), kTurns * kPerTurn);
    for (int row = 0; row < list->count(); ++row)
        ASSERT_EQ(list->item(row)->text(), QStringLiteral("09:05:03:007>> text %1").arg(row)) << row;
    EXPECT_LE(selections, turns);
    EXPECT_LE(scrolls, turns);
    const int last = list->count() - 1;
    EXPECT_EQ(list->currentRow(), last);
    EXPECT_TRUE(list->item(last)->isSelected());
    EXPECT_TRUE(list->viewport()->rect().contains(list->visualItemRect(list->item(last))));
    EXPECT_FALSE(list->followPending());

    // A line the user selects stays selected until the next line comes.
    list->setCurrentRow(3);
    QCoreApplication::processEvents();
    EXPECT_EQ(list->currentRow(), 3);
    logToOutput("after");
    list->Copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("09:05:03:007>> after"));
    EXPECT_EQ(list->currentRow(), last + 1);
}

// A paint that comes before the event loop has run (the list has not laid its new entries out
// yet) draws them all the same: the newest line is on the screen, not an empty list.
TEST_F(LogPane, ThePaintBeforeTheEventLoopRunsShowsTheNewestLine)
{
    env.frame()->resize(1200, 800);
    env.frame()->show();
    QCoreApplication::processEvents();
    for (int i = 0; i < 3; ++i)
        logToOutput("line {}", i);
    const QImage shot = list->viewport()->grab().toImage();
    // Asked only now: asking for a place lays the list out.
    const QRect newest = list->visualItemRect(list->item(2));
    ASSERT_TRUE(list->viewport()->rect().contains(newest));
    const QRgb base = list->palette().color(QPalette::Base).rgb();
    int inked = 0;
    for (int y = newest.top(); y <= newest.bottom(); ++y)
        for (int x = newest.left(); x <= newest.right() && x < shot.width(); ++x)
            inked += shot.pixel(x, y) != base ? 1 : 0;
    EXPECT_GT(inked, 20) << "the newest line is not painted";
}

// The pane writes a slice of time per turn of the event loop, whatever the queue holds: one turn
// leaves the rest queued for the next ones, which bring every text in, in order.
TEST_F(LogPane, OneTurnWritesASliceAndLeavesTheRestQueued)
{
    MessageBus::setDispatcher([](std::function<void()> closure) {
        QMetaObject::invokeMethod(qApp, std::move(closure), Qt::QueuedConnection);
    });
    env.frame()->show();
    QCoreApplication::processEvents();
    // A full queue of long texts, far more than a slice writes.
    const std::string tail(1000, 'x');
    const int total = static_cast<int>(LogQueue::kMaxTexts);
    for (int i = 0; i < total; ++i)
        pushLog(std::to_string(i) + tail);
    ASSERT_EQ(LogQueue::size(), LogQueue::kMaxTexts);
    env.frame()->outputPane()->handleMessage(WM_LOG_QUEUE, 0, 0);
    EXPECT_GT(list->count(), 0);
    EXPECT_LT(list->count(), total);
    EXPECT_GT(LogQueue::size(), 0u);

    EXPECT_TRUE(runTurnsUntil([&] { return list->count() == total && !list->followPending(); }, 60000))
        << list->count();
    MessageBus::setDispatcher({});
    EXPECT_EQ(LogQueue::size(), 0u);
    EXPECT_EQ(list->item(total - 1)->text(), QString::fromStdString("09:05:03:007>> " + std::to_string(total - 1) + tail));
    EXPECT_EQ(list->currentRow(), total - 1);
}

// The work the event loop does between two slices of a flood (drawing the list, above all) counts
// against the next slice, down to half a slice; the clock of that work is the test's, so that what
// the work costs does not hang on the machine.
TEST_F(LogPane, TheWorkBetweenTheSlicesOfAFloodIsChargedToTheNextSlice)
{
    using std::chrono::nanoseconds;
    MessageBus::setDispatcher([](std::function<void()> closure) {
        QMetaObject::invokeMethod(qApp, std::move(closure), Qt::QueuedConnection);
    });
    env.frame()->show();
    QCoreApplication::processEvents();
    COutputWnd* pane = env.frame()->outputPane();
    nanoseconds work{0};
    pane->setWorkClock([&] { return work; });
    // Far more than the few slices below write.
    const std::string tail(200, 'x');
    for (std::size_t i = 0; i < LogQueue::kMaxTexts; ++i)
        pushLog(std::to_string(i) + tail);
    pane->handleMessage(WM_LOG_QUEUE, 0, 0);
    EXPECT_EQ(pane->lastSliceBudget(), COutputWnd::kSlice);

    constexpr nanoseconds kSlice = COutputWnd::kSlice;
    struct Case {
        const char* name;
        nanoseconds spent; // by the event loop before the slice
        nanoseconds budget;
    };
    const Case cases[] = {
        {"no work", nanoseconds(0), kSlice},
        {"a quarter of a slice", kSlice / 4, kSlice - kSlice / 4},
        {"half a slice", kSlice / 2, kSlice / 2},
        {"no work again", nanoseconds(0), kSlice},
        {"three quarters of a slice", kSlice * 3 / 4, kSlice / 2},
        {"ten slices", kSlice * 10, kSlice / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(LogQueue::size(), 0u) << "the flood has ended";
        work += c.spent;
        // One turn of the event loop: the slice that the last one left pending.
        QCoreApplication::processEvents();
        EXPECT_EQ(pane->lastSliceBudget().count(), c.budget.count());
    }
    LogQueue::clear();
    pane->setWorkClock({});
    QCoreApplication::processEvents();
    MessageBus::setDispatcher({});
}

// While a flood lasts the pane draws its list now and then; once the flood has ended the screen
// shows the list as it stands again, the lines that come after it included.
TEST_F(LogPane, OnceAFloodHasEndedTheScreenShowsTheListAsItStands)
{
    MessageBus::setDispatcher([](std::function<void()> closure) {
        QMetaObject::invokeMethod(qApp, std::move(closure), Qt::QueuedConnection);
    });
    env.frame()->resize(1200, 800);
    env.frame()->show();
    QCoreApplication::processEvents();
    // Far more than one slice writes.
    for (int i = 0; i < 5000; ++i)
        pushLog("flood " + std::to_string(i));
    EXPECT_TRUE(runTurnsUntil([&] { return LogQueue::size() == 0 && !list->followPending(); }, 60000));
    MessageBus::setDispatcher({});
    ASSERT_EQ(list->count(), 5000);
    // A line written after it shows as any other.
    logToOutput("after the flood");
    QWidget* top = list->window();
    QWidget* viewport = list->viewport();
    const auto screenShowsTheList = [&] {
        const QImage screen = top->screen()
                                  ->grabWindow(top->winId())
                                  .toImage()
                                  .copy(QRect(viewport->mapTo(top, QPoint(0, 0)), viewport->size()))
                                  .convertToFormat(QImage::Format_RGB32);
        return screen == viewport->grab().toImage().convertToFormat(QImage::Format_RGB32);
    };
    EXPECT_TRUE(QTest::qWaitFor(screenShowsTheList)) << "the screen does not show the list as it stands";
}

// The user picks lines with the mouse and the keys; the line picked is drawn selected where it
// stands, and the wheel scrolls whole lines.
TEST_F(LogPane, ClicksKeysAndTheWheelPickAndShowLines)
{
    env.frame()->resize(1200, 800);
    env.frame()->show();
    QCoreApplication::processEvents();
    constexpr int kLines = 200;
    for (int i = 0; i < kLines; ++i)
        logToOutput("line {}", i);
    QCoreApplication::processEvents();
    ASSERT_EQ(list->currentRow(), kLines - 1);
    QWidget* viewport = list->viewport();
    const int rowHeight = list->visualItemRect(list->item(0)).height();
    ASSERT_GT(rowHeight, 0);
    const int shownRows = viewport->height() / rowHeight;
    ASSERT_GT(shownRows, 3);
    const int top = list->verticalScrollBar()->value();
    EXPECT_EQ(top, kLines - shownRows) << "the newest line ends the view";

    // A click on the third line shown picks it.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, QPoint(40, 2 * rowHeight + rowHeight / 2));
    EXPECT_EQ(list->currentRow(), top + 2);
    EXPECT_TRUE(list->item(top + 2)->isSelected());
    EXPECT_EQ(list->selectedItems().size(), 1);

    struct Case {
        Qt::Key key;
        int row; // current row after the key
    };
    const Case keys[] = {
        {Qt::Key_Up, top + 1},           {Qt::Key_Down, top + 2},
        {Qt::Key_PageUp, top + 2 - (shownRows - 1)}, {Qt::Key_Home, 0},
        {Qt::Key_Down, 1},               {Qt::Key_End, kLines - 1},
        {Qt::Key_Down, kLines - 1},      {Qt::Key_PageDown, kLines - 1},
    };
    for (const Case& c : keys) {
        QTest::keyClick(list, c.key);
        SCOPED_TRACE(c.key);
        EXPECT_EQ(list->currentRow(), c.row);
        EXPECT_TRUE(list->item(c.row)->isSelected());
        EXPECT_TRUE(viewport->rect().contains(list->visualItemRect(list->item(c.row))));
    }

    // What the selected line looks like is drawn where the line stands.
    QTest::keyClick(list, Qt::Key_Home);
    QCoreApplication::processEvents();
    const QImage shot = viewport->grab().toImage();
    const QRgb base = list->palette().color(QPalette::Base).rgb();
    EXPECT_NE(shot.pixel(viewport->width() - 20, rowHeight / 2), base) << "the selected first line";
    EXPECT_EQ(shot.pixel(viewport->width() - 20, rowHeight + rowHeight / 2), base) << "the second line";
    EXPECT_EQ(list->itemAt(QPoint(40, rowHeight + rowHeight / 2)), list->item(1));

    // One step of the wheel down scrolls whole lines: the view starts at a line.
    QWheelEvent wheel(QPointF(40, 40), viewport->mapToGlobal(QPointF(40, 40)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &wheel);
    const int scrolled = list->verticalScrollBar()->value();
    EXPECT_GT(scrolled, 0);
    EXPECT_EQ(list->visualItemRect(list->item(scrolled)).top(), 0);
    EXPECT_EQ(list->itemAt(QPoint(40, rowHeight / 2)), list->item(scrolled));
}

// Entries added turn after turn, each turn's newest selected and scrolled to, cost no new
// measuring of the entries: the rows are placed from one row height. (A list view lays out every
// entry again after each insertion, and asks for the size of an entry each time.)
TEST_F(LogPane, FollowingNewEntriesTurnAfterTurnMeasuresNoEntryAgain)
{
    class CountingDelegate : public QStyledItemDelegate {
    public:
        using QStyledItemDelegate::QStyledItemDelegate;
        QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
        {
            ++sizes;
            return QStyledItemDelegate::sizeHint(option, index);
        }
        mutable int sizes = 0;
    };
    env.frame()->resize(1200, 800);
    env.frame()->show();
    QCoreApplication::processEvents();
    auto* delegate = new CountingDelegate(list);
    list->setItemDelegate(delegate);
    constexpr int kTurns = 8;
    for (int turn = 0; turn < kTurns; ++turn) {
        for (int i = 0; i < 500; ++i)
            logToOutput("turn {} line {}", turn, i);
        QCoreApplication::processEvents();
        ASSERT_EQ(list->currentRow(), list->count() - 1);
        ASSERT_TRUE(list->viewport()->rect().contains(list->visualItemRect(list->item(list->count() - 1))));
    }
    EXPECT_LE(delegate->sizes, 1);
}

// Lines that come while the pane is hidden are followed once it is shown again, and a line wider
// than the pane is followed like any other: the newest is selected and whole in view, above the
// horizontal scroll bar that the wide line brings.
TEST_F(LogPane, TheNewestLineIsInViewAfterLinesCameHiddenOrWide)
{
    MessageBus::setDispatcher([](std::function<void()> closure) {
        QMetaObject::invokeMethod(qApp, std::move(closure), Qt::QueuedConnection);
    });
    env.frame()->resize(1200, 800);
    env.frame()->show();
    COutputWnd* pane = env.frame()->outputPane();
    QScrollBar* across = list->horizontalScrollBar();
    QScrollBar* down = list->verticalScrollBar();
    // The scroll bars come and go a turn after their ranges change; the view has its size then.
    const auto settle = [&] {
        return QTest::qWaitFor([&] {
            return LogQueue::size() == 0 && !list->followPending() && across->isVisible() == (across->maximum() > 0) &&
                   down->isVisible() == (down->maximum() > 0);
        });
    };
    struct Case {
        const char* name;
        bool hidden; // the lines come while the pane is hidden
        bool fromWorkers;
        bool wideLine; // one of them is wider than the pane
    };
    const Case cases[] = {
        {"hidden", true, false, false},
        {"hidden, from workers", true, true, false},
        {"hidden, one line wider than the pane", true, false, true},
        {"shown, one line wider than the pane", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list->Clear();
        pane->show();
        for (int i = 0; i < 50; ++i)
            logToOutput("before {}", i);
        ASSERT_TRUE(settle());
        if (c.hidden) {
            pane->hide();
            QCoreApplication::processEvents();
        }
        for (int i = 0; i < 300; ++i) {
            const std::string text = c.wideLine && i == 150 ? std::string(400, 'w') : "line " + std::to_string(i);
            if (c.fromWorkers)
                pushLog(text);
            else
                logToOutputText(text);
        }
        // The pane writes and follows while it is hidden, slice after slice.
        ASSERT_TRUE(QTest::qWaitFor([&] { return LogQueue::size() == 0 && !list->followPending(); }));
        pane->show();
        ASSERT_TRUE(settle());
        const int last = list->count() - 1;
        ASSERT_EQ(last, 349);
        EXPECT_EQ(across->isVisible(), c.wideLine);
        EXPECT_EQ(list->currentRow(), last);
        EXPECT_TRUE(list->item(last)->isSelected());
        // Whole rows of the view, top to bottom (a row is as wide as the widest line).
        const QRect newest = list->visualItemRect(list->item(last));
        EXPECT_GE(newest.top(), 0);
        EXPECT_LE(newest.bottom(), list->viewport()->rect().bottom()) << "view from row " << down->value();
    }
    MessageBus::setDispatcher({});
}

TEST_F(LogPane, TheHorizontalRangeReachesTheWidestLineOfABurst)
{
    // The widest line comes in the middle of a burst: the range must reach its end, not only the
    // newest line's.
    env.frame()->resize(1200, 800);
    env.frame()->show();
    QCoreApplication::processEvents();
    const std::string wide(600, 'w');
    logToOutput("short");
    logToOutput("{}", wide);
    logToOutput("short again");
    QCoreApplication::processEvents();
    int widest = 0;
    for (int row = 0; row < list->count(); ++row)
        widest = std::max(widest, list->fontMetrics().horizontalAdvance(list->item(row)->text()));
    QScrollBar* bar = list->horizontalScrollBar();
    ASSERT_GT(widest, list->viewport()->width());
    EXPECT_GE(bar->maximum() + list->viewport()->width(), widest);
}

TEST_F(LogPane, WorkerTextsArriveThroughTheQueueUnformatted)
{
    // As at start-up: posts are queued onto the event loop.
    MessageBus::setDispatcher([](std::function<void()> closure) {
        QMetaObject::invokeMethod(qApp, std::move(closure), Qt::QueuedConnection);
    });
    pushLog(std::string("100% {x} 发送完成"));
    EXPECT_TRUE(list->lines().isEmpty());
    QCoreApplication::processEvents();
    MessageBus::setDispatcher({});
    EXPECT_EQ(list->lines(), QStringList{QStringLiteral("09:05:03:007>> 100% {x} 发送完成")});
    // A post that finds the queue empty writes nothing.
    env.frame()->outputPane()->handleMessage(WM_LOG_QUEUE, 0, 0);
    EXPECT_EQ(list->count(), 1);
}

TEST_F(LogPane, CopyTakesTheSelectedEntryOnly)
{
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    list->Copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    logToOutput("first");
    logToOutput("second");
    list->Copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("09:05:03:007>> second"));
    list->setCurrentRow(0);
    list->Copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("09:05:03:007>> first"));
}

TEST_F(LogPane, ClearSetsTheExtentAnew)
{
    logToOutput("a fairly long line of text that sets a wide horizontal extent");
    const int wide = list->horizontalExtent();
    list->Clear();
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(list->horizontalExtent(), 10);
    logToOutput("x");
    EXPECT_LT(list->horizontalExtent(), wide);
    EXPECT_GT(list->horizontalExtent(), 10);
}

TEST_F(LogPane, ExportKeepsTheChosenFolderAndNamesTheFileByTheLogRule)
{
    const std::filesystem::path folder = env.root() / "Logs Of Day";
    std::filesystem::create_directories(folder);
    const QString longText = QString(300, QLatin1Char('x'));
    logToOutput("第一行");
    logToOutput("{}", longText.toStdString());

    struct Case {
        const char* chosen;
        const char* written;
    };
    const Case cases[] = {
        {"Report", "report.log"},
        {"REPORT.LOG", "report.log"},
        {"report.log.txt", "report.log.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        env.ui.files.answers.push_back(QString::fromStdString((folder / c.chosen).string()));
        list->Export();
        const std::string text = test::TempDir::readFile(folder / c.written);
        EXPECT_EQ(text, "09:05:03:007>> 第一行\r\n09:05:03:007>> " + longText.toStdString() + "\r\n");
    }
    // The file type is described in the window's language.
    EXPECT_EQ(env.ui.files.calls.back().filter, QStringLiteral("Log files (*.log)"));
    // The log rule may change the name the dialog gives: the export asks itself, about the file it writes.
    EXPECT_FALSE(env.ui.files.calls.back().confirmOverwrite);
    EXPECT_EQ(env.ui.files.calls.back().defaultSuffix, QStringLiteral("log"));
    // "REPORT.LOG" writes the report.log of "Report" again, after the question (answered yes).
    EXPECT_EQ(env.ui.boxes.texts(),
              QStringList{QString::fromStdString((folder / "report.log").string()) +
                          QStringLiteral(" already exists.\nDo you want to replace it?")});
    env.ui.boxes.messages.clear();

    // Cancel writes nothing; an empty list gives an empty file; a folder that is not there fails.
    list->Export();
    list->Clear();
    env.ui.files.answers.push_back(QString::fromStdString((folder / "empty").string()));
    list->Export();
    EXPECT_TRUE(std::filesystem::exists(folder / "empty.log"));
    EXPECT_EQ(std::filesystem::file_size(folder / "empty.log"), 0u);
    env.ui.files.answers.push_back(QString::fromStdString((env.root() / "missing" / "x").string()));
    bIsChinese = true;
    list->Export();
    EXPECT_EQ(env.ui.files.calls.back().filter, QStringLiteral("日志文件 (*.log)"));
    bIsChinese = false;
    env.ui.files.answers.push_back(QString::fromStdString((env.root() / "missing" / "x").string()));
    list->Export();
    EXPECT_EQ(env.ui.boxes.texts(), QStringList({QStringLiteral("保存失败"), QStringLiteral("Save failed")}));
}

// A text that ends in a line break, or holds one (a system error text after its message), shows
// on one line of the same height as any other, and is exported on one line with CR LF, the file's
// only line end; a repeated one keeps its count on its line. The copy takes the text whole.
TEST_F(LogPane, LineBreaksShowOnOneLineAndExportOnce)
{
    struct Case {
        const char* text;
        int times; // written so many times in a row
        const char* shown;
    };
    const Case cases[] = {
        {"plain", 1, "plain"},
        {"EP: 1 Bulk OUT 端点复位！\n", 1, "EP: 1 Bulk OUT 端点复位！"},
        {"ends in CR LF\r\n", 1, "ends in CR LF"},
        {"EP: 1 Bulk IN 读取失败，连接超时\n", 2, "EP: 1 Bulk IN 读取失败，连接超时 (2)"},
        {"ends in CR LF, repeated\r\n", 3, "ends in CR LF, repeated (3)"},
        {"复位失败！\nError message: No such device\n", 2, "复位失败！ Error message: No such device (2)"},
        {"复位失败！\nError message: Timeout\n", 1, "复位失败！ Error message: Timeout"},
    };
    const std::string p = "09:05:03:007>> ";
    QStringList shown;
    std::string exported;
    for (const Case& c : cases) {
        for (int i = 0; i < c.times; ++i)
            logToOutputText(c.text);
        shown << QString::fromStdString(p + c.shown);
        exported += p + c.shown + "\r\n";
    }
    EXPECT_EQ(list->lines(), shown);
    list->Copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(p + cases[6].text));
    list->setCurrentRow(3);
    list->Copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QString::fromStdString(p + "EP: 1 Bulk IN 读取失败，连接超时 (2)\n"));

    env.frame()->show();
    QCoreApplication::processEvents();
    const int plainHeight = list->visualItemRect(list->item(0)).height();
    EXPECT_GT(plainHeight, 0);
    EXPECT_LT(plainHeight, 2 * list->fontMetrics().height());
    for (int row = 1; row < list->count(); ++row)
        EXPECT_EQ(list->visualItemRect(list->item(row)).height(), plainHeight) << row;

    const std::filesystem::path file = env.root() / "breaks.log";
    env.ui.files.answers.push_back(QString::fromStdString(file.string()));
    test::pickFromContextMenu(list->viewport(), QPoint(40, 5), QStringLiteral("导出"));
    const std::string text = test::TempDir::readFile(file);
    EXPECT_EQ(text, exported);
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "a line end other than CR LF at " << at;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), std::count(text.begin(), text.end(), '\n'));
}

// The export dialog opens in the home folder, then in the folder of the last export.
TEST_F(LogPane, TheExportDialogOpensInTheLastFolderUsed)
{
    logToOutput("line");
    const std::filesystem::path folder = env.root() / "exports";
    std::filesystem::create_directories(folder);
    env.ui.files.answers.push_back(QString::fromStdString((folder / "first").string()));
    list->Export();
    list->Export(); // cancelled: the folder stays
    list->Export();
    ASSERT_EQ(env.ui.files.calls.size(), 3u);
    EXPECT_EQ(env.ui.files.calls[0].startPath, QDir::homePath());
    EXPECT_EQ(env.ui.files.calls[1].startPath, QString::fromStdString(folder.string()));
    EXPECT_EQ(env.ui.files.calls[2].startPath, QString::fromStdString(folder.string()));
}

// Ctrl+S typed in the pane's list does not reach the frame's Ctrl+S shortcut; typed in the
// document area it does.
TEST_F(LogPane, CtrlSIsSwallowedInThePanes)
{
    int saved = 0;
    QAction save(env.frame());
    save.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    QObject::connect(&save, &QAction::triggered, [&] { ++saved; });
    env.frame()->addAction(&save);
    env.frame()->show();
    env.frame()->activateWindow();
    QCoreApplication::processEvents();
    QTest::keyClick(list, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(saved, 0);
    QTest::keyClick(env.frame()->mdiArea(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(saved, 1);
}

// A flow that loops without a pause floods the pane from its run task. The pane shows the run's
// lines while it runs, not only once the user has stopped it.
// Counts the paints a widget gets.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) : widget_(widget) { widget_->installEventFilter(this); }
    ~PaintCounter() override { widget_->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
    int count = 0;

private:
    QWidget* widget_;
};

class FloodedPane : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        env.chinese = GetParam();
        ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
        list = env.frame()->outputPane()->list();
        list->Clear();
    }
    AppTestEnv env;
    CNewListBox* list = nullptr;
};

TEST_P(FloodedPane, AFlowLoopWithoutAPauseShowsItsLinesWhileItRuns)
{
    MessageBus::setDispatcher([](std::function<void()> closure) {
        QMetaObject::invokeMethod(qApp, std::move(closure), Qt::QueuedConnection);
    });
    env.frame()->resize(1200, 800);
    env.frame()->show();
    env.app->OnFlowDebug();
    ASSERT_EQ(CTalvixDoc::all().size(), 1u);
    auto* window = dynamic_cast<CDialogDebugWndRWFlow*>(CTalvixDoc::all()[0]->view()->debugWindow());
    ASSERT_NE(window, nullptr);
    CDlg_RWFlow* tasks = window->taskPanel();

    // A write of two bytes to the loopback and a read of them, both without a pause.
    const auto endpoints = taskEndpoints();
    int outPos = -1, inPos = -1;
    for (int i = 0; i < static_cast<int>(endpoints.size()); ++i) {
        if (endpoints[i].text == u"EP: 1 - Bulk - OUT")
            outPos = i;
        if (endpoints[i].text == u"EP: 1 - Bulk - IN")
            inPos = i;
    }
    const std::filesystem::path flowFile = env.root() / "flow.INI";
    {
        std::ofstream out(flowFile, std::ios::binary);
        out << "[PUBLIC]\nMutiStringCnt=2\n[MutiString_0]\nEndpIndex=" << outPos
            << "\nEndpDesc=EP: 1 - Bulk - OUT\nDataLen=2\nDataInfo_0=AA BB \nTaskDesc=write\nDelayTime=0\n"
               "[MutiString_1]\nEndpIndex="
            << inPos << "\nEndpDesc=EP: 1 - Bulk - IN\nDataLen=2\nTaskDesc=read\nDelayTime=0\n";
    }
    env.ui.files.answers.push_back(QString::fromStdString(flowFile.string()));
    QWidget* rows = test::findWidget<CECListCtrl>(tasks, "taskList")->viewport();
    test::pickFromContextMenu(rows, rows->rect().center(),
                              GetParam() ? QStringLiteral("导入") : QStringLiteral("Insert"));
    ASSERT_EQ(tasks->entries().size(), 2u);
    auto* loop = test::findWidget<QCheckBox>(tasks, "loopBox");
    QTest::mouseClick(loop, Qt::LeftButton, {}, QPoint(6, loop->height() / 2));
    ASSERT_TRUE(loop->isChecked());
    auto* start = test::findWidget<QPushButton>(tasks, "startButton");
    QTest::mouseClick(start, Qt::LeftButton);

    // What the screen shows of the pane: the list follows its newest entry, so once the run's
    // lines have come they fill the list down to its bottom. The list lays out again after each
    // entry it takes; a flood that never let it finish showed a blank pane until the run ended.
    QWidget* top = list->window();
    const auto screenShot = [&] { return top->screen()->grabWindow(top->winId()).toImage(); };
    const auto bottomShowsText = [&](const QImage& shot) {
        const QRect area(list->viewport()->mapTo(top, QPoint(0, 0)), list->viewport()->size());
        const QRgb base = list->palette().color(QPalette::Base).rgb();
        for (int y = area.top() + area.height() * 3 / 4; y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (shot.pixel(x, y) != base)
                    return true;
        return false;
    };
    // Once the flood is under way (thousands of entries in), a paint of the list, and what the
    // screen shows after it.
    PaintCounter paints(list->viewport());
    int paintsBefore = -1;
    QImage shot;
    EXPECT_TRUE(runTurnsUntil(
        [&] {
            if (paintsBefore < 0) {
                if (list->count() >= 20000)
                    paintsBefore = paints.count;
                return false;
            }
            if (paints.count == paintsBefore)
                return false;
            shot = screenShot();
            return bottomShowsText(shot);
        },
        30000))
        << list->count() << " entries, " << paints.count << " paints";
    EXPECT_TRUE(tasks->flowRunning());
    const QString dir = qEnvironmentVariable("VALKYN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        EXPECT_TRUE(shot.save(
            dir + (GetParam() ? QStringLiteral("/log_pane_flood_zh.png") : QStringLiteral("/log_pane_flood_en.png"))));
    }

    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !tasks->flowRunning(); }, 30000));
    MessageBus::setDispatcher({});
}

INSTANTIATE_TEST_SUITE_P(Languages, FloodedPane, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Chinese" : "English"; });

} // namespace
} // namespace valkyn
