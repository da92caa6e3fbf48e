// Renders the main window with the emulated device open, a debug window and a few log lines. The
// picture is written when VALKYN_SCREENSHOT_DIR names a folder (to look at it); the test itself
// checks that the window renders at its size with the device, the windows and the log lines in it.
#include "app_test_env.h"

#include "app/about_dlg.h"
#include "app/device_info_wnd.h"
#include "app/dlg_device_select.h"
#include "app/output_wnd.h"
#include "display/widgets/new_list_box.h"

#include <QMdiArea>
#include <QToolBar>

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::AppTestEnv;

void save(QWidget& widget, const char* name)
{
    const QPixmap shot = widget.grab();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size() / shot.devicePixelRatio(), widget.size());
    const QString dir = qEnvironmentVariable("VALKYN_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        EXPECT_TRUE(shot.save(dir + QLatin1Char('/') + QLatin1String(name)));
    }
}

TEST(Screenshot, MainWindowWithTheEmulatedDeviceOpen)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    CMainFrame* frame = env.frame();
    frame->resize(1200, 760);
    frame->show();
    bIsChinese = true;
    logToOutput("检测到设备到达，Device Path: {}", DevInfoModel::instance().getInterfacePath());
    logToOutput("EP: 1 Bulk OUT 端点复位！");
    logToOutput("EP: 1 Bulk OUT 端点复位！");
    SelectedEndpoints = {1};
    DebugWindowKind = 2;
    env.app->OnFileNew();
    SelectedEndpoints = {0};
    DebugWindowKind = 3;
    env.app->OnFileNew();
    QCoreApplication::processEvents();
    EXPECT_TRUE(frame->deviceInfoPane()->isVisible());
    EXPECT_TRUE(frame->outputPane()->isVisible());
    // The device open in the tree, the two debug windows as tabs, the log lines one row each.
    EXPECT_EQ(frame->deviceInfoPane()->tree()->topLevelItem(0)->text(0), QStringLiteral("(HS) KX790 Loopback"));
    EXPECT_EQ(frame->mdiArea()->subWindowList().size(), 2);
    const CNewListBox* log = frame->outputPane()->list();
    ASSERT_EQ(log->count(), 2);
    EXPECT_TRUE(log->item(1)->text().endsWith(QStringLiteral("EP: 1 Bulk OUT 端点复位！ (2)")));
    EXPECT_EQ(log->visualItemRect(log->item(1)).height(), log->visualItemRect(log->item(0)).height());
    EXPECT_FALSE(log->visualItemRect(log->item(1)).isEmpty());
    save(*frame, "main_window.png");

    DlgDeviceSelect dialog(frame);
    dialog.show();
    QCoreApplication::processEvents();
    save(dialog, "device_select.png");

    CAboutDlg about(frame);
    about.show();
    QCoreApplication::processEvents();
    save(about, "about.png");
}

TEST(Screenshot, MainWindowInChinese)
{
    AppTestEnv env;
    env.chinese = true;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    CMainFrame* frame = env.frame();
    frame->resize(1200, 760);
    frame->show();
    logToOutput("EP: 1 Bulk OUT 端点复位！\n");
    QCoreApplication::processEvents();
    EXPECT_EQ(frame->toolBar()->actions().value(2)->text(), QStringLiteral("单端点调试"));
    EXPECT_EQ(frame->deviceInfoPane()->windowTitle(), QStringLiteral("设备信息"));
    // The entry ends in a line break and still shows on one line, whole.
    const CNewListBox* log = frame->outputPane()->list();
    ASSERT_EQ(log->count(), 1);
    EXPECT_FALSE(log->item(0)->text().contains(QLatin1Char('\n')));
    EXPECT_GE(log->viewport()->width(), log->fontMetrics().horizontalAdvance(log->item(0)->text()));
    save(*frame, "main_window_zh.png");
}

} // namespace
} // namespace valkyn
