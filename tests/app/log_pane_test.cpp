// The output pane's log list: entries of logToOutput with their repeat counts, the worker queue,
// copy, clear and export.
#include "app_test_env.h"

#include "app/output_wnd.h"
#include "engine/log_list.h"
#include "tests/support/fixed_clock.h"
#include "display/widgets/new_list_box.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::AppTestEnv;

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
    EXPECT_EQ(list->lines(), QStringList({QStringLiteral("09:05:03:012>> 设备复位 (3)"),
                                          QStringLiteral("09:05:03:012>> other"),
                                          QStringLiteral("09:05:03:012>> 设备复位")}));
    EXPECT_EQ(list->currentRow(), 2);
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
    EXPECT_EQ(env.ui.files.calls.back().filter, QStringLiteral("(*.log)"));
    EXPECT_TRUE(env.ui.files.calls.back().confirmOverwrite);
    EXPECT_TRUE(env.ui.boxes.messages.empty());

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
    bIsChinese = false;
    env.ui.files.answers.push_back(QString::fromStdString((env.root() / "missing" / "x").string()));
    list->Export();
    EXPECT_EQ(env.ui.boxes.texts(), QStringList({QStringLiteral("保存失败"), QStringLiteral("Save failed")}));
}

TEST_F(LogPane, CtrlSIsSwallowedInThePanes)
{
    bool saved = false;
    QAction save(env.frame());
    save.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    QObject::connect(&save, &QAction::triggered, [&] { saved = true; });
    env.frame()->addAction(&save);
    env.frame()->show();
    list->setFocus();
    QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_S, Qt::ControlModifier);
    QCoreApplication::sendEvent(list, &override);
    EXPECT_TRUE(override.isAccepted());
    EXPECT_FALSE(saved);
}

} // namespace
} // namespace valkyn
