// Debug windows as documents: the duplicate-window rule through the new-document command, flow
// windows, the view's sizing rule, the capture folder name, and applying settings to every window.
#include "app_test_env.h"
#include "recording_windows.h"

#include "app/child_frame.h"
#include "app/device_info_wnd.h"
#include "app/output_wnd.h"
#include "app/talvix_doc.h"
#include "app/talvix_view.h"
#include "display/widgets/new_list_box.h"
#include "display/widgets/per_edit.h"
#include "windows/capture_folder_name.h"
#include "windows/debug/dialog_control.h"

#include <QAction>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QScrollBar>
#include <QTreeWidget>

#include <functional>

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::AppTestEnv;

using test::indexOf;

QStringList documentTitles()
{
    QStringList titles;
    for (const CTalvixDoc* doc : CTalvixDoc::all())
        titles << doc->GetTitle();
    return titles;
}

class Documents : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env.start({AppTestEnv::loopbackId()})); }
    void open(std::set<int> endpoints, int kind)
    {
        SelectedEndpoints = std::move(endpoints);
        DebugWindowKind = kind;
        env.app->OnFileNew();
    }
    test::RecordingWindows windows;
    AppTestEnv env;
};

TEST_F(Documents, TheDuplicateWindowRuleThroughTheNewDocumentCommand)
{
    const int bulkOut = indexOf(QStringLiteral("EP: 1 Bulk OUT"));
    const int bulkIn = indexOf(QStringLiteral("EP: 1 Bulk IN"));
    const int intOut = indexOf(QStringLiteral("EP: 2 Interrupt OUT"));
    const int intIn = indexOf(QStringLiteral("EP: 2 Interrupt IN"));
    ASSERT_GE(bulkOut, 0);
    ASSERT_GE(bulkIn, 0);

    open({bulkOut}, 3);
    EXPECT_EQ(documentTitles(), QStringList{QStringLiteral("EP: 1 Bulk OUT")});
    open({intIn}, 2);
    // The same window again only activates the first, without a message.
    open({bulkOut}, 3);
    EXPECT_EQ(documentTitles().size(), 2);
    EXPECT_TRUE(env.ui.boxes.messages.empty());
    EXPECT_EQ(env.frame()->mdiArea()->activeSubWindow(), CTalvixDoc::all()[0]->frame());
    // A two-endpoint window on the open OUT endpoint is refused with the message.
    open({bulkOut, bulkIn}, 4);
    EXPECT_EQ(documentTitles().size(), 2);
    EXPECT_EQ(
        env.ui.boxes.texts(),
        QStringList{QStringLiteral("EP: 1 Bulk OUT 相关的调试窗口已存在，\n若要创建新的调试窗口，请先关闭现有窗口！")});
    // On two other endpoints it opens, although its title shares a long run with nothing open.
    open({intOut, bulkIn}, 4);
    EXPECT_EQ(documentTitles().size(), 3);
    EXPECT_EQ(documentTitles().last(), QStringLiteral("EP: 2 Interrupt OUT - EP: 1 Bulk IN"));
    EXPECT_EQ(env.frame()->windowTitle(), QStringLiteral("EP: 2 Interrupt OUT - EP: 1 Bulk IN - Valkyn"));

    // No selection (after a flow window): the command does nothing.
    env.app->OnFlowDebug();
    const int count = static_cast<int>(documentTitles().size());
    env.app->OnFileNew();
    EXPECT_EQ(documentTitles().size(), count);
}

TEST_F(Documents, FlowWindowsAreTitledAlikeAndAnyNumberCanBeOpen)
{
    env.app->OnFlowDebug();
    env.app->OnFlowDebug();
    EXPECT_EQ(documentTitles(), QStringList({QStringLiteral("批量收发"), QStringLiteral("批量收发")}));
    ASSERT_EQ(windows.records().size(), 2u);
    for (const auto& record : windows.records()) {
        EXPECT_EQ(record->kind, kDebugWindowFlow);
        EXPECT_EQ(record->args.title, QStringLiteral("批量收发"));
    }
}

TEST_F(Documents, TheDevicePaneOpensAWindowOnTheDoubleClickedEndpoint)
{
    DeviceInfoWnd* pane = env.frame()->deviceInfoPane();
    QTreeWidgetItem* root = pane->tree()->topLevelItem(0);
    QTreeWidgetItem* control = root->child(0);
    QTreeWidgetItem* config = root->child(1);
    QTreeWidgetItem* interface = config->child(0);
    pane->OnDblClick(config);
    pane->OnDblClick(interface);
    EXPECT_TRUE(documentTitles().isEmpty());
    pane->OnDblClick(control);
    pane->OnDblClick(interface->child(1)); // Endpoint: 1,Bulk IN
    EXPECT_EQ(documentTitles(), QStringList({QStringLiteral("EP: 0 Control OUT/IN"), QStringLiteral("EP: 1 Bulk IN")}));
    EXPECT_EQ(CTalvixDoc::all()[0]->view()->debugWindow()->kind(), kDebugWindowControl);
    EXPECT_EQ(CTalvixDoc::all()[1]->view()->debugWindow()->kind(), kDebugWindowIn);
    // The control-transfer window names its capture folder after the title.
    ASSERT_EQ(windows.records().size(), 2u);
    EXPECT_TRUE(windows.records()[0]->args.captureFolderName.startsWith(QStringLiteral("EP_0ControlOUT_IN_")));
    // An IN window names its own.
    EXPECT_TRUE(windows.records()[1]->args.captureFolderName.isEmpty());

    // The right-click menu: reset is offered for an endpoint other than the control endpoint.
    auto rectCentre = [&](QTreeWidgetItem* item) { return pane->tree()->visualItemRect(item).center(); };
    pane->tree()->expandAll();
    auto menu = pane->OnRightClick(rectCentre(control));
    ASSERT_TRUE(menu);
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
    EXPECT_FALSE(pane->resetAllowed());
    menu = pane->OnRightClick(rectCentre(interface->child(0)));
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("复位端点"));
    EXPECT_TRUE(menu->actions()[0]->isEnabled());
    EXPECT_TRUE(pane->resetAllowed());
    EXPECT_EQ(pane->menuEndpoint(), indexOf(QStringLiteral("EP: 1 Bulk OUT")));
    // Reset endpoint on OUT 1 logs its success; single endpoint debug opens its window.
    env.frame()->OnResetEndpoint();
    const QStringList log = env.frame()->outputPane()->list()->lines();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log.last().endsWith(QStringLiteral(">> EP: 1 Bulk OUT 端点复位！"))) << log.last().toStdString();
    env.frame()->OnEndpointDebug();
    EXPECT_EQ(documentTitles().last(), QStringLiteral("EP: 1 Bulk OUT"));
    EXPECT_EQ(CTalvixDoc::all().back()->view()->debugWindow()->kind(), kDebugWindowOut);
}

// "单端点调试" from the pane's menu opens the window of the endpoint's type and direction; an
// interrupt OUT endpoint, whose type name holds "In" of another case, gets an OUT window.
TEST_F(Documents, SingleEndpointDebugAndADoubleClickOpenTheWindowOfTheEndpointsKind)
{
    DeviceInfoWnd* pane = env.frame()->deviceInfoPane();
    pane->tree()->expandAll();
    QTreeWidgetItem* root = pane->tree()->topLevelItem(0);
    QTreeWidgetItem* interface = root->child(1)->child(0);
    const struct {
        QTreeWidgetItem* item;
        QString title;
        int kind;
    } cases[] = {
        {root->child(0), QStringLiteral("EP: 0 Control OUT/IN"), kDebugWindowControl},
        {interface->child(0), QStringLiteral("EP: 1 Bulk OUT"), kDebugWindowOut},
        {interface->child(1), QStringLiteral("EP: 1 Bulk IN"), kDebugWindowIn},
        {interface->child(2), QStringLiteral("EP: 2 Interrupt OUT"), kDebugWindowOut},
        {interface->child(3), QStringLiteral("EP: 2 Interrupt IN"), kDebugWindowIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        auto menu = pane->OnRightClick(pane->tree()->visualItemRect(c.item).center());
        ASSERT_TRUE(menu);
        QAction* debug = nullptr;
        QAction* reset = nullptr;
        for (QAction* action : menu->actions()) {
            if (action->text() == QStringLiteral("单端点调试"))
                debug = action;
            if (action->text() == QStringLiteral("复位端点"))
                reset = action;
        }
        ASSERT_NE(debug, nullptr);
        ASSERT_NE(reset, nullptr);
        EXPECT_EQ(reset->isEnabled(), c.kind != kDebugWindowControl);
        debug->trigger();
        EXPECT_EQ(documentTitles().last(), c.title);
        EXPECT_EQ(CTalvixDoc::all().back()->view()->debugWindow()->kind(), c.kind);
        // A double click opens the same kind of window.
        pane->OnDblClick(c.item);
        EXPECT_EQ(documentTitles().last(), c.title);
        EXPECT_EQ(CTalvixDoc::all().back()->view()->debugWindow()->kind(), c.kind);
    }
}

// The real control-transfer window, made by the program's own factory, keeps its capture in the
// folder named after the title.
TEST(DocumentsWithTheirWindows, TheControlWindowNamesItsCaptureFolderAfterTheTitle)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    SelectedEndpoints = {indexOf(QStringLiteral("EP: 0 Control OUT/IN"))};
    DebugWindowKind = kDebugWindowControl;
    env.app->OnFileNew();
    ASSERT_EQ(CTalvixDoc::all().size(), 1u);
    auto* control = dynamic_cast<CDialogControl*>(CTalvixDoc::all()[0]->view()->debugWindow());
    ASSERT_NE(control, nullptr);
    EXPECT_NE(control->display()->CaptureFolder().find("/EP_0ControlOUT_IN_"), std::string::npos);
}

TEST_F(Documents, TheViewKeepsTheWindowsInitialSizeAsItsMinimum)
{
    open({indexOf(QStringLiteral("EP: 1 Bulk IN"))}, 2);
    CTalvixView* view = CTalvixDoc::all()[0]->view();
    // Resizes take effect on shown widgets only.
    CTalvixDoc::all()[0]->frame()->showNormal();
    env.frame()->show();
    QCoreApplication::processEvents();
    const QSize initial = view->debugWindow()->initialClientSize();
    EXPECT_EQ(view->rememberedSize(), initial);
    CTalvixDoc::all()[0]->frame()->resize(initial.width() / 2, initial.height() / 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(view->debugWindow()->size(), initial);
    EXPECT_GT(view->horizontalScrollBar()->maximum(), 0);
    env.frame()->resize(initial.width() * 3, initial.height() * 3);
    CTalvixDoc::all()[0]->frame()->resize(initial.width() * 2, initial.height() * 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0);
    EXPECT_GT(view->debugWindow()->width(), initial.width() + 100);
}

TEST_F(Documents, SettingsReachEveryWindowAfterOkAndAfterCancel)
{
    open({indexOf(QStringLiteral("EP: 1 Bulk IN"))}, kDebugWindowMulti);
    env.app->OnFlowDebug();
    int sheetRuns = 0;
    dialogHooks().settingsSheet = [&](QWidget*, int) { ++sheetRuns; }; // closes by OK or Cancel alike
    env.frame()->updateCommandStates();
    EXPECT_TRUE(env.frame()->action(cmd::kSettings)->isEnabled());
    env.frame()->action(cmd::kSettings)->trigger();
    env.frame()->action(cmd::kPersonalSettings)->trigger();
    EXPECT_EQ(sheetRuns, 2);
    ASSERT_EQ(windows.records().size(), 2u);
    for (const auto& record : windows.records())
        EXPECT_EQ(record->applyCount, 2) << record->args.title.toStdString();
}

TEST_F(Documents, ClosingTheFrameClosesItsDocument)
{
    open({indexOf(QStringLiteral("EP: 1 Bulk IN"))}, 2);
    ASSERT_EQ(CTalvixDoc::all().size(), 1u);
    CTalvixDoc::all()[0]->frame()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(CTalvixDoc::all().empty());
}

// Every way out destroys the debug windows while the main frame stands (a real window's engines
// stop and log then), also a window whose tab was closed just before and waits to be deleted.
TEST(DocumentsAtExit, DebugWindowsGoWhileTheMainFrameStands)
{
    struct Case {
        const char* path;
        std::function<void(AppTestEnv&)> exit;
    };
    const Case cases[] = {
        {"close box", [](AppTestEnv& env) { env.frame()->close(); }},
        {"Exit command", [](AppTestEnv& env) { env.frame()->action(cmd::kAppExit)->trigger(); }},
        {"signal", [](AppTestEnv& env) { env.app->ExitInstance(); }},
        {"application ends", [](AppTestEnv& env) { env.app.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        test::RecordingWindows windows;
        AppTestEnv env;
        ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
        env.app->OnFlowDebug();
        env.app->OnFlowDebug();
        env.app->OnFlowDebug();
        ASSERT_EQ(windows.records().size(), 3u);
        CTalvixDoc::all()[0]->frame()->close(); // deleted later, from the event loop
        c.exit(env);
        for (const auto& record : windows.records()) {
            EXPECT_TRUE(record->destroyed);
            EXPECT_TRUE(record->frameStoodAtDestruction);
        }
        if (env.frame()) {
            const QStringList log = env.frame()->outputPane()->list()->lines();
            ASSERT_FALSE(log.isEmpty());
            EXPECT_TRUE(log.last().endsWith(QStringLiteral("window 5 ends (3)"))) << log.last().toStdString();
        }
        env.app.reset();
        EXPECT_TRUE(CTalvixDoc::all().empty());
    }
}

TEST(CaptureFolderName, ReplacesForbiddenCharactersAndDropsBlanks)
{
    EXPECT_EQ(CaptureFolderName(QStringLiteral("EP: 2 Bulk OUT"), QStringLiteral("_1214090503007")),
              QStringLiteral("EP_2BulkOUT_1214090503007"));
    EXPECT_EQ(CaptureFolderName(QStringLiteral("a\\b/c:d*e?f\"g<h>i|j"), QStringLiteral("_x")),
              QStringLiteral("a_b_c_d_e_f_g_h_i_j_x"));
    EXPECT_EQ(CaptureFolderName(QStringLiteral("plain"), QStringLiteral("_1")), QStringLiteral("plain_1"));
    const QString now = CaptureFolderName(QStringLiteral("EP: 1 Bulk IN"));
    EXPECT_TRUE(now.startsWith(QStringLiteral("EP_1BulkIN_")));
    EXPECT_EQ(now.size(), QStringLiteral("EP_1BulkIN_").size() + 13);
}

} // namespace
} // namespace valkyn
