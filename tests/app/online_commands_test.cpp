// The Help menu's online commands are always enabled and open their dialogs; the update log that
// the last update left behind is reported at start-up and removed.
#include "app_test_env.h"

#include "app/output_wnd.h"
#include "display/widgets/new_list_box.h"
#include "online/dialogs/dlg_advice_back.h"
#include "online/dialogs/dlg_update.h"
#include "online/service_endpoints.h"
#include "online/update_installer.h"

#include <QAction>
#include <QLabel>

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::AppTestEnv;

TEST(OnlineCommands, AreEnabledAndOpenTheirDialogs)
{
    AppTestEnv env;
    env.chinese = true;
    QStringList opened;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}, [&](QDialog& dialog) {
        if (dialog.objectName() == QStringLiteral("UpdateDlg"))
            opened << dialog.findChild<QLabel*>(QStringLiteral("Message"))->text();
        else
            opened << dialog.objectName();
        return QDialog::Rejected;
    }));
    CMainFrame* frame = env.frame();
    for (const int id : {cmd::kFeedback, cmd::kCheckUpdate})
        EXPECT_TRUE(frame->action(id)->isEnabled()) << id;
    frame->action(cmd::kCheckUpdate)->trigger();
    frame->action(cmd::kFeedback)->trigger();
    // No service address is set here: the check could not be made, and the dialog names the
    // address it needed (the public one when the machine reaches the internet).
    const QString missing = UsePublicEndpoint.load()
                                ? QStringLiteral("无法检查更新：未设置公网服务地址（VALKYN_SERVICE_PUBLIC_BASE）。")
                                : QStringLiteral("无法检查更新：未设置局域网服务地址（VALKYN_SERVICE_LAN_BASE）。");
    EXPECT_EQ(opened, (QStringList{missing, QStringLiteral("AdviceBackDlg")}));
}

TEST(OnlineCommands, TheLastUpdatesLogIsReportedOnceAtStartUp)
{
    AppTestEnv env;
    const auto log = env.root() / "Valkyn" / "temp" / UpdateLogName;
    std::filesystem::create_directories(log.parent_path());
    UpdateLog(log).write("installed 3 files into /opt/valkyn");
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    const QStringList lines = env.frame()->outputPane()->list()->lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("installed 3 files into /opt/valkyn")))
        << lines.last().toStdString();
    EXPECT_FALSE(std::filesystem::exists(log));
}

} // namespace
} // namespace valkyn
