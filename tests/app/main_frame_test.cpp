// The main frame's bars and commands: tool-bar labels in both languages, pane captions, the
// menu while a debug window is active, the visual styles and window on top, launching a process.
#include "app_test_env.h"

#include "app/device_info_wnd.h"
#include "app/dlg_device_select.h"
#include "app/output_wnd.h"
#include "app/talvix_doc.h"
#include "display/widgets/new_list_box.h"
#include "platform/usb/usb_stack.h"

#include "app/about_dlg.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMdiArea>
#include <QMenu>
#include <QPushButton>
#include <QToolBar>
#include <QTreeWidget>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::AppTestEnv;

// Turns a tool bar into one string per action, in bar order, with "|" for each separator, so a
// whole bar and its spacing compare against one list. A bar with no actions gives an empty list.
QStringList toolBarTexts(const QToolBar* bar)
{
    QStringList out;
    for (const QAction* a : bar->actions())
        out << (a->isSeparator() ? QStringLiteral("|") : a->text());
    return out;
}

// Each case starts its own environment and sets the language before start(), so the frame is built
// in that language. The tool-bar title and the output caption are expected to be the same text in
// both languages; only the labels and the device caption differ.
TEST(MainFrameBars, ToolBarLabelsAndPaneCaptionsFollowTheLanguage)
{
    struct Case {
        bool chinese;
        QStringList labels;
        QString deviceCaption;
    };
    // Each expected list has 13 entries, with separators at positions 1, 6 and 10, because
    // toolBarTexts writes "|" for every separator action.
    const Case cases[] = {
        {true,
         {"选择设备", "|", "单端点调试", "多端点调试", "批量收发", "端点测试", "|", "水平平铺", "垂直平铺", "窗口置顶",
          "|", "设置", "关于我们"},
         QStringLiteral("设备信息")},
        {false,
         {"选择设备", "|", "Create a Debug Window", "Create a Debug Window", "Create Process Window", "Data Compare",
          "|", "Tile Horizontally", "Tile Vertically", "Window Top", "|", "Settings", "About us"},
         QStringLiteral("Device Info")},
    };
    for (const Case& c : cases) {
        // Tags any failure with the case's language flag, so a failure says which of the two
        // passes it came from.
        SCOPED_TRACE(c.chinese);
        AppTestEnv env;
        env.chinese = c.chinese;
        // One loopback device is present at start, which gives the frame a device to show in its
        // panes.
        ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
        EXPECT_EQ(toolBarTexts(env.frame()->toolBar()), c.labels);
        EXPECT_EQ(env.frame()->toolBar()->windowTitle(), QStringLiteral("标准"));
        EXPECT_EQ(env.frame()->deviceInfoPane()->windowTitle(), c.deviceCaption);
        EXPECT_EQ(env.frame()->outputPane()->windowTitle(), QStringLiteral("输出"));
    }
}

// With no debug window the two pane commands and the two online commands are visible. Activating
// the flow debug window hides all four and puts the window's name in front of the frame title.
// Closing every window brings both back.
TEST(MainFrameBars, TheMenuOfAnActiveDebugWindowLacksThePaneAndOnlineEntries)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    CMainFrame* frame = env.frame();
    const int ids[] = {cmd::kViewDeviceInfo, cmd::kViewOutput, cmd::kFeedback, cmd::kCheckUpdate};
    for (int id : ids)
        EXPECT_TRUE(frame->action(id)->isVisible()) << id;
    env.app->OnFlowDebug();
    for (int id : ids)
        EXPECT_FALSE(frame->action(id)->isVisible()) << id;
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("批量收发 - Valkyn"));
    frame->mdiArea()->closeAllSubWindows();
    // closeAllSubWindows only schedules the windows for deletion. Sending the DeferredDelete
    // events destroys them now, and processEvents then lets the frame handle the change before the
    // visibility and title checks.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    for (int id : ids)
        EXPECT_TRUE(frame->action(id)->isVisible()) << id;
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("Valkyn"));
    // The pane command hides and shows its pane; its check mark follows.
    frame->show();
    // The frame is shown first, because a pane's isVisible() is false while its top-level window
    // is hidden. Each trigger toggles the pane, and the action's check mark is expected to match.
    frame->action(cmd::kViewOutput)->trigger();
    EXPECT_FALSE(frame->outputPane()->isVisible());
    EXPECT_FALSE(frame->action(cmd::kViewOutput)->isChecked());
    frame->action(cmd::kViewOutput)->trigger();
    EXPECT_TRUE(frame->outputPane()->isVisible());
    EXPECT_TRUE(frame->action(cmd::kViewOutput)->isChecked());
}

// The environment starts with no device. The four debug commands are off and only Select device is
// on. EnableDebugCommands(true) turns on the flow command, but the single-endpoint command also
// needs its dialog hook before it is enabled.
TEST(MainFrameBars, CommandsWaitForADeviceAndForTheirDialogs)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({}));
    CMainFrame* frame = env.frame();
    for (int id : {cmd::kSingleEndpointDebug, cmd::kMultiEndpointDebug, cmd::kFlowDebug, cmd::kDataCompare})
        EXPECT_FALSE(frame->action(id)->isEnabled()) << id;
    EXPECT_TRUE(frame->action(cmd::kSelectDevice)->isEnabled());
    frame->EnableDebugCommands(true);
    EXPECT_TRUE(frame->action(cmd::kFlowDebug)->isEnabled());
    // The endpoint selection and loop-test dialogs plug in later; until then their commands stay off.
    EXPECT_FALSE(frame->action(cmd::kSingleEndpointDebug)->isEnabled());
    // Installs the single-endpoint selection hook. Here it picks endpoint 0, sets window kind 2
    // and reports acceptance. Having the hook is what lets the command become enabled.
    dialogHooks().singleEndpointSelect = [](QWidget*) {
        SelectedEndpoints = {0};
        DebugWindowKind = 2;
        return true;
    };
    // The command states are worked out again here, after the hook is installed, so the check that
    // follows sees the new state.
    frame->updateCommandStates();
    EXPECT_TRUE(frame->action(cmd::kSingleEndpointDebug)->isEnabled());
}

// The action ids 210 and 216 also serve as style values: applicationLook() reports the id of the
// style action last triggered, and only that action is checked.
TEST(MainFrameBars, VisualStyleAndWindowOnTopAreKeptAndChecked)
{
    {
        AppTestEnv env;
        ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
        CMainFrame* frame = env.frame();
        // A fresh environment starts on kDefaultLook, with action 210 as the checked style.
        EXPECT_EQ(frame->applicationLook(), cmd::kDefaultLook);
        EXPECT_TRUE(frame->action(210)->isChecked());
        frame->action(216)->trigger();
        EXPECT_EQ(frame->applicationLook(), 216);
        EXPECT_TRUE(frame->action(216)->isChecked());
        EXPECT_FALSE(frame->action(210)->isChecked());
        // Triggering a style writes it to QSettings under "ApplicationLook" straight away, with no
        // OK or close step. The second frame below depends on this.
        EXPECT_EQ(QSettings().value(QStringLiteral("ApplicationLook")).toInt(), 216);

        frame->show();
        // The geometry is taken after show(), so the check after the first toggle confirms that
        // turning window-on-top on leaves the frame's position and size as they were.
        const QRect placement = frame->geometry();
        frame->action(cmd::kWindowTop)->trigger();
        EXPECT_TRUE(frame->topmost());
        EXPECT_TRUE(frame->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_TRUE(frame->action(cmd::kWindowTop)->isChecked());
        EXPECT_EQ(frame->geometry(), placement);
        frame->action(cmd::kWindowTop)->trigger();
        // The second trigger clears the stay-on-top flag again. The command toggles; it does not
        // only set the flag.
        EXPECT_FALSE(frame->windowFlags() & Qt::WindowStaysOnTopHint);

        // The next frame takes the stored style.
        CMainFrame next(*env.app);
        // A second CMainFrame built on the same application reads the stored style, 216, when it
        // is constructed.
        EXPECT_EQ(next.applicationLook(), 216);
        // Triggers style 210 again, so QSettings is left holding the style that was checked at
        // start.
        frame->action(210)->trigger();
    }
}

TEST(MainFrameBars, ResetDeviceLogsItsOutcome)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    // The reset count is read on the bus device "1-1" before and after the command, so one call
    // must add exactly one reset.
    const int before = env.bus->device("1-1")->resetCount();
    env.frame()->OnResetDevice();
    EXPECT_EQ(env.bus->device("1-1")->resetCount(), before + 1);
    const QStringList log = env.frame()->outputPane()->list()->lines();
    ASSERT_FALSE(log.isEmpty());
    // Only the end of the line is compared, because the log line has other text in front of the
    // message.
    EXPECT_TRUE(log.last().endsWith(QStringLiteral(">> 复位设备成功！")));
    // With the device gone the failure and the system's text are logged.
    env.bus->unplug("1-1");
    env.frame()->OnResetDevice();
    // This check uses contains rather than endsWith, because the system's error text comes after
    // the failure message on the same line.
    EXPECT_TRUE(env.frame()->outputPane()->list()->lines().last().contains(QStringLiteral("复位设备失败！")));
}

// Reset endpoint through the device pane's menu clears the halt of exactly the endpoint chosen:
// the driver value carries the number and, for an OUT endpoint, the direction bit.
TEST(MainFrameCommands, ResetEndpointClearsTheHaltOfTheChosenEndpointOnly)
{
    // item is the exact text of the endpoint's tree entry. address is the endpoint address
    // expected to be cleared; in this table the IN endpoints carry 0x80, so Bulk IN on endpoint 1
    // gives 0x81.
    struct Case {
        const char* item;
        std::uint8_t address;
    };
    const Case cases[] = {
        {"Endpoint: 1,Bulk OUT, 512B", 0x01},
        {"Endpoint: 1,Bulk IN, 512B", 0x81},
        {"Endpoint: 2,Interrupt OUT, 64B, bInterval=1", 0x02},
        {"Endpoint: 2,Interrupt IN, 64B, bInterval=1", 0x82},
    };
    // Every endpoint of the loopback device. Each pass halts all four, so the check shows that
    // only the chosen endpoint was cleared.
    const std::uint8_t all[] = {0x01, 0x81, 0x02, 0x82};
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    DeviceInfoWnd* pane = env.frame()->deviceInfoPane();
    // Expanding the tree makes the endpoint entries visible. Otherwise visualItemRect would return
    // an empty rectangle and the right-click would miss the entry.
    pane->tree()->expandAll();
    auto device = env.bus->device("1-1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        const QList<QTreeWidgetItem*> found =
            pane->tree()->findItems(QString::fromUtf8(c.item), Qt::MatchExactly | Qt::MatchRecursive);
        // The text must match exactly one entry anywhere in the tree. A duplicate would make the
        // choice ambiguous.
        ASSERT_EQ(found.size(), 1);
        for (std::uint8_t address : all)
            device->stall(address);
        // Right-clicking the centre of the entry chooses that endpoint in the pane. resetAllowed
        // must then report yes before the frame's reset command acts on the choice.
        ASSERT_TRUE(pane->OnRightClick(pane->tree()->visualItemRect(found[0]).center()));
        ASSERT_TRUE(pane->resetAllowed());
        env.frame()->OnResetEndpoint();
        for (std::uint8_t address : all)
            EXPECT_EQ(device->stalled(address), address != c.address) << int(address);
    }
    // Releases all four halts, so the device ends the test with no halted endpoint.
    for (std::uint8_t address : all)
        device->stall(address, false);
}

// The four time-outs of the settings reach the device when the debugged device arrives again and
// when the first selection opens it.
TEST(MainFrameCommands, TheSettingsTimeOutsReachTheDevice)
{
    // Writes four different values into the global settings so that each check below shows which
    // field it came from: write 1111 goes to bulk OUT, read 2222 to bulk IN, aux 3333 to control
    // IN, and interrupt-up 4444 to interrupt IN.
    auto setTimeouts = [] {
        BaseSettingInfo& base = AppSettings.BaseSetting;
        base.iWriteTimeout = 1111;
        base.iReadTimeout = 2222;
        base.iAuxTimeout = 3333;
        base.iInterUpTimeout = 4444;
    };
    struct Case {
        const char* path;
        std::function<void(AppTestEnv&)> run;
    };
    const Case cases[] = {
        {"arrival",
         [&](AppTestEnv& env) {
             ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
             setTimeouts();
             // The interface path is read while the device is still open. The arrival notice then
             // names that same path, as the frame would receive it from the system.
             const QString path = QString::fromStdU16String(DevInfoModel::instance().getInterfacePath());
             auto device = env.bus->device("1-1");
             env.bus->unplug("1-1");
             env.bus->replug(device);
             env.frame()->OnDeviceChange(DeviceChangeKind::Arrival, path);
         }},
        {"first selection",
         [&](AppTestEnv& env) {
             // The environment starts with no device selected, and the modal runner works the
             // selection dialog. Any other dialog is rejected.
             ASSERT_TRUE(env.start({}, [&](QDialog& dialog) {
                 auto* select = dynamic_cast<DlgDeviceSelect*>(&dialog);
                 if (!select)
                     return int(QDialog::Rejected);
                 setTimeouts(); // start-up has read the INI file by now
                 select->combo()->setCurrentIndex(0);
                 select->OnOK();
                 return select->result();
             }));
         }},
    };
    using std::chrono::milliseconds;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        AppTestEnv env;
        c.run(env);
        // After either path the model must hold an open handle. UsbStack::find turns that handle
        // back into the emulated device, whose timeout for each transfer type is then checked.
        ASSERT_TRUE(DevInfoModel::instance().hasHandle());
        const auto device = usb::UsbStack::instance().find(DevInfoModel::instance().getHandle());
        ASSERT_TRUE(device);
        EXPECT_EQ(device->timeoutFor(usb::TransferType::Bulk, false), milliseconds(1111));
        EXPECT_EQ(device->timeoutFor(usb::TransferType::Bulk, true), milliseconds(2222));
        EXPECT_EQ(device->timeoutFor(usb::TransferType::Control, true), milliseconds(3333));
        EXPECT_EQ(device->timeoutFor(usb::TransferType::Interrupt, true), milliseconds(4444));
    }
}

TEST(MainFrameBars, TheAboutBoxOpensFromTheToolBar)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    QStringList texts;
    QString tip;
    // While the runner is in scope it handles the dialog that the trigger opens modally. It
    // collects every non-empty label text and the link button's tool tip and text joined by "|",
    // then accepts the dialog.
    ui::ScopedModalRunner runner([&](QDialog& dialog) {
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            if (!label->text().isEmpty())
                texts << label->text();
        if (auto* about = dynamic_cast<CAboutDlg*>(&dialog))
            tip = about->linkButton()->toolTip() + QLatin1Char('|') + about->linkButton()->text();
        return int(QDialog::Accepted);
    });
    env.frame()->action(cmd::kAppAbout)->trigger();
    EXPECT_TRUE(texts.contains(QStringLiteral("Valkyn,V110")));
    EXPECT_EQ(tip, QStringLiteral("Visit Tarvo site|联系我们"));
}

} // namespace
} // namespace valkyn
