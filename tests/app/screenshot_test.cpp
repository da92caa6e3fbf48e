// Renders the main window with the emulated device open, a debug window and a few log lines. The
// picture is written when VALKYN_SCREENSHOT_DIR names a folder (to look at it); the test itself
// checks that the window renders at its size with its panes in place.
#include "app_test_env.h"

#include "app/about_dlg.h"
#include "app/device_info_wnd.h"
#include "app/dlg_device_select.h"
#include "app/output_wnd.h"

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
    logToOutput("EP: 1 Bulk OUT 端点复位！");
    QCoreApplication::processEvents();
    save(*frame, "main_window_zh.png");
}

} // namespace
} // namespace valkyn
