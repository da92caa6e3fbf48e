// Start-up with and without a device on the command line, the device tree of the default emulated
// devices, the selection dialog and a further device, and the orderly exit.
#include "app_test_env.h"

#include "app/command_line.h"
#include "app/device_info_wnd.h"
#include "app/dlg_device_select.h"
#include "app/list_ctrl_category_groups.h"
#include "app/output_wnd.h"
#include "app/talvix_doc.h"
#include "display/widgets/new_list_box.h"
#include "platform/ui/file_dialogs.h"
#include "tests/support/qt/find_widget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMdiArea>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace valkyn {
namespace {

using test::AppTestEnv;

// The tree as indented lines: two blanks per level.
QStringList treeLines(const QTreeWidget* tree)
{
    // Walks the tree depth first with a recursive lambda held in a std::function, which lets it
    // call itself. Each item is written before its children, and each level adds two blanks: a
    // top-level item at depth 0 has none, and a grandchild at depth 2 has four.
    QStringList lines;
    std::function<void(const QTreeWidgetItem*, int)> walk = [&](const QTreeWidgetItem* item, int depth) {
        lines << QString(depth * 2, QLatin1Char(' ')) + item->text(0);
        for (int i = 0; i < item->childCount(); ++i)
            walk(item->child(i), depth + 1);
    };
    // Only top-level items start a walk at depth 0. An empty tree gives an empty list, which the
    // tests use to mean that no device is shown.
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        walk(tree->topLevelItem(i), 0);
    return lines;
}

QStringList logLines(const CMainFrame* frame)
{
    // These are the output pane's lines exactly as listed, time prefix included.
    return frame->outputPane()->list()->lines();
}

// Strips the time prefix "hh:mm:ss:mmm>> ".
QStringList logTexts(const CMainFrame* frame)
{
    QStringList out;
    // The text starts three characters after the first ">> ", so a line such as "12:00:00:000>>
    // abc" gives "abc".
    for (const QString& line : logLines(frame))
        out << line.mid(line.indexOf(QStringLiteral(">> ")) + 3);
    return out;
}

TEST(StartUp, InstanceIdOpensTheDeviceAndShowsItsTree)
{
    AppTestEnv env;
    // The loopback id on the command line opens the device at start-up with no selection dialog,
    // and no message box may appear.
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    EXPECT_TRUE(IsDebugging);
    EXPECT_EQ(DeviceInstanceId, AppTestEnv::loopbackId());
    EXPECT_TRUE(env.frame()->debugCommandsEnabled());
    EXPECT_TRUE(env.ui.boxes.messages.empty()) << env.ui.boxes.texts().join(QStringLiteral(" | ")).toStdString();
    // The whole tree is compared as one joined string, so a failure prints the full expected and
    // actual trees. The trailing blank after "Configuration: 1" is part of the expected text.
    EXPECT_EQ(treeLines(env.frame()->deviceInfoPane()->tree()).join(QLatin1Char('\n')).toStdString(),
              QStringList({QStringLiteral("(HS) KX790 Loopback"), QStringLiteral("  Endpoint: 0, Control"),
                           QStringLiteral("  Configuration: 1 "), QStringLiteral("    Interface: 0"),
                           QStringLiteral("      Endpoint: 1,Bulk OUT, 512B"),
                           QStringLiteral("      Endpoint: 1,Bulk IN, 512B"),
                           QStringLiteral("      Endpoint: 2,Interrupt OUT, 64B, bInterval=1"),
                           QStringLiteral("      Endpoint: 2,Interrupt IN, 64B, bInterval=1")})
                  .join(QLatin1Char('\n'))
                  .toStdString());
    // The root item stands for the device, not for an endpoint, so its index role holds -1.
    const QTreeWidgetItem* root = env.frame()->deviceInfoPane()->tree()->topLevelItem(0);
    EXPECT_TRUE(root->font(0).bold());
    EXPECT_EQ(root->data(0, DeviceInfoWnd::kItemDataRole).toInt(), -1);
    // The control endpoint carries the last index (the pipe count).
    EXPECT_EQ(root->child(0)->data(0, DeviceInfoWnd::kItemDataRole).toInt(),
              DevInfoModel::instance().getEndpointCount() - 1);
}

QString compositeFunctionId(int mi)
{
    // The model is enumerated again, so the list reflects the bus as it is now.
    DevInfoModel& model = DevInfoModel::instance();
    model.enumerateDevices();
    // Only composite entries are checked. An mi of 0 selects the function "00", and any other
    // value selects "02". If neither is found the result is an empty string, and each caller
    // asserts on that before use.
    for (const DeviceListEntry& e : model.devices())
        if (e.composite && e.mi == (mi == 0 ? u"00" : u"02"))
            return QString::fromStdU16String(e.instanceId);
    return {};
}

// Each block has its own environment, so the two start-ups are independent. The first function
// shows interfaces 0 and 1 with endpoint 3, and the second shows only interface 2 with endpoint 4.
TEST(StartUp, CompositeFunctionsShowOnlyTheirOwnInterfaces)
{
    {
        AppTestEnv env;
        const QString first = compositeFunctionId(0);
        ASSERT_FALSE(first.isEmpty());
        ASSERT_TRUE(env.start({first}));
        const QStringList lines = treeLines(env.frame()->deviceInfoPane()->tree());
        ASSERT_GE(lines.size(), 3);
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("(HS) "))) << lines[0].toStdString();
        EXPECT_EQ(lines.mid(1).join(QLatin1Char('\n')).toStdString(),
                  QStringList({QStringLiteral("  Endpoint: 0, Control"), QStringLiteral("  Configuration: 1 "),
                               QStringLiteral("    Interface: 0"), QStringLiteral("    Interface: 1"),
                               QStringLiteral("      Endpoint: 3,Bulk OUT, 512B"),
                               QStringLiteral("      Endpoint: 3,Bulk IN, 512B")})
                      .join(QLatin1Char('\n'))
                      .toStdString());
    }
    {
        AppTestEnv env;
        const QString second = compositeFunctionId(2);
        ASSERT_FALSE(second.isEmpty());
        ASSERT_TRUE(env.start({second}));
        const QStringList lines = treeLines(env.frame()->deviceInfoPane()->tree());
        EXPECT_EQ(lines.mid(1).join(QLatin1Char('\n')).toStdString(),
                  QStringList({QStringLiteral("  Endpoint: 0, Control"), QStringLiteral("  Configuration: 1 "),
                               QStringLiteral("    Interface: 2"),
                               QStringLiteral("      Endpoint: 4,Interrupt OUT, 64B, bInterval=4"),
                               QStringLiteral("      Endpoint: 4,Interrupt IN, 64B, bInterval=4")})
                      .join(QLatin1Char('\n'))
                      .toStdString());
    }
}

// An argument that begins with "-" is an option, never an instance id.
TEST(StartUp, OptionsAreNeverTakenAsInstanceIds)
{
    struct Case {
        std::vector<std::string> arguments;
        CommandLineRequest::Kind kind;
    };
    // Each row pairs arguments with the expected kind. "--version" after an id still gives
    // Version, "/C" after an id is still Run, and a lone "-" is Invalid.
    const Case cases[] = {
        {{}, CommandLineRequest::Run},
        {{"USB\\VID_F055&PID_7900\\1-1"}, CommandLineRequest::Run},
        {{"USB\\VID_F055&PID_7900\\1-1", "/C"}, CommandLineRequest::Run},
        {{"--help"}, CommandLineRequest::Help},
        {{"USB\\VID_F055&PID_7900\\1-1", "--version"}, CommandLineRequest::Version},
        {{"--verbose"}, CommandLineRequest::Invalid},
        {{"-"}, CommandLineRequest::Invalid},
    };
    for (const Case& c : cases) {
        const CommandLineRequest request = parseCommandLine(c.arguments);
        // The failure message names the last argument, or nothing when the list is empty, so a
        // failing row can be found.
        EXPECT_EQ(request.kind, c.kind) << (c.arguments.empty() ? "" : c.arguments.back());
    }
    // An invalid request keeps the offending option text so that it can be reported.
    EXPECT_EQ(parseCommandLine({"--verbose"}).option, "--verbose");
    const std::string usage = usageText();
    // The usage text only has to contain each of these parts, not match a fixed layout.
    for (const char* part : {"<instance id>", "/C", "VALKYN_USB_BACKEND=emulated", "--version"})
        EXPECT_NE(usage.find(part), std::string::npos) << part;
    EXPECT_EQ(versionText(), "Valkyn V1.1.0\n");
}

TEST(StartUp, DeviceThatCannotBeOpenedEndsTheProgram)
{
    AppTestEnv env;
    std::vector<std::string> debug;
    // Debug output is captured only around the start, and the default is restored right after, so
    // the one expected line can only come from the failed open.
    setDebugOutput([&](std::string_view line) { debug.emplace_back(line); });
    // No device has the instance part 9-9, so the open fails and start returns false.
    EXPECT_FALSE(env.start({QStringLiteral("USB\\VID_F055&PID_7900\\9-9")}));
    setDebugOutput({});
    // The failure ends the program with exit code 1, after one message box and one standard-error
    // line. The standard-error line adds the system's reason after " Error message: ".
    EXPECT_EQ(env.app->exitCode(), 1);
    EXPECT_EQ(env.ui.boxes.texts(), QStringList{QStringLiteral("设备句柄获取失败，无法开始调试！")});
    // The system's reason goes to standard error with the text.
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("设备句柄获取失败，无法开始调试！ Error message: "), std::string::npos) << debug[0];
    EXPECT_FALSE(IsDebugging);
    // Neither the frame nor the global main-window pointer is set when the device never opened.
    EXPECT_EQ(env.frame(), nullptr);
    EXPECT_EQ(MainFrameWindow.load(), nullptr);
}

// A device whose interface 0 is held by a kernel driver is not served until it is bound.
usb::EmulatedDeviceSpec driverBoundDevice()
{
    // The spec is copied from the default device 1-1, then given the sysName 1-3 so that it plugs
    // in as a separate device. Its interface 0 is held by the "usbtest" kernel driver.
    usb::EmulatedDeviceSpec spec = usb::EmulatedBus::withDefaultDevices()->device("1-1")->spec();
    spec.sysName = "1-3";
    spec.kernelDrivers[0] = "usbtest";
    return spec;
}

TEST(StartUp, SlashCBindsTheDeviceAndTheExitGivesItsDriverBack)
{
    // The last part of this id, 1-3, matches the sysName that driverBoundDevice gives.
    const QString id = QStringLiteral("USB\\VID_F055&PID_7900\\1-3");
    struct Case {
        QStringList arguments;
        bool opens;
    };
    // The binding is the process's for the rest of its life, so the binding case comes last.
    const Case cases[] = {
        {{id, QStringLiteral("/c")}, false},                      // case matters
        {{id, QStringLiteral("/C"), QStringLiteral("x")}, false}, // only as the second of two
        {{id}, false},
        {{id, QStringLiteral("/C")}, true},
    };
    // Each case gets a fresh environment with the driver-bound device plugged in, so the driver
    // state of one case does not carry into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        AppTestEnv env;
        auto device = env.bus->plug(driverBoundDevice());
        EXPECT_EQ(env.start(c.arguments), c.opens);
        // When the device opens, it is debugged with "usbtest" detached from interface 0, and
        // ExitInstance must attach it again.
        if (c.opens) {
            EXPECT_NE(device->kernelDriver(0), "usbtest");
            env.app->ExitInstance();
            EXPECT_EQ(device->kernelDriver(0), "usbtest");
        } else {
            // When the device does not open, the only result is the open-failure box, and the
            // kernel driver stays in place.
            EXPECT_EQ(env.ui.boxes.texts(), QStringList{QStringLiteral("设备句柄获取失败，无法开始调试！")});
            EXPECT_EQ(device->kernelDriver(0), "usbtest");
        }
    }
}

TEST(StartUp, WithoutADeviceTheSelectionDialogOpensAndTheChoiceIsOpened)
{
    AppTestEnv env;
    int shown = 0;
    QString status;
    QStringList items;
    // The handler runs for every modal dialog that start shows. Any dialog that is not the
    // selection dialog is rejected. The selection dialog has its status and items recorded, item 0
    // chosen and OK pressed, and its result becomes the dialog's answer.
    ASSERT_TRUE(env.start({}, [&](QDialog& dialog) {
        auto* select = dynamic_cast<DlgDeviceSelect*>(&dialog);
        if (!select)
            return int(QDialog::Rejected);
        ++shown;
        status = select->statusText();
        for (int i = 0; i < select->combo()->count(); ++i)
            items << select->combo()->itemText(i);
        select->combo()->setCurrentIndex(0);
        select->OnOK();
        return select->result();
    }));
    // The dialog is shown exactly once, and item 0 of the three listed is the loopback device,
    // which is then debugged.
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(status, QStringLiteral("3 个 KX770/KX790 设备被发现，3 个设备可调试"));
    EXPECT_EQ(items.size(), 3);
    EXPECT_TRUE(IsDebugging);
    EXPECT_EQ(DeviceInstanceId, AppTestEnv::loopbackId());
    EXPECT_TRUE(env.frame()->debugCommandsEnabled());
    EXPECT_EQ(treeLines(env.frame()->deviceInfoPane()->tree()).value(0), QStringLiteral("(HS) KX790 Loopback"));
}

TEST(StartUp, CancelledSelectionLeavesTheDebugCommandsOff)
{
    AppTestEnv env;
    // No dialog handler is passed, and the assertions expect nothing to be debugged after start:
    // the debug commands and the flow-debug action are off, and the tree is empty.
    ASSERT_TRUE(env.start({}));
    EXPECT_FALSE(IsDebugging);
    EXPECT_FALSE(env.frame()->debugCommandsEnabled());
    EXPECT_FALSE(env.frame()->action(cmd::kFlowDebug)->isEnabled());
    EXPECT_EQ(env.frame()->deviceInfoPane()->tree()->topLevelItemCount(), 0);
}

TEST(SelectionDialog, CountsDetailsAndTheBusyDeviceMessage)
{
    AppTestEnv env;
    // The loopback device is marked busy elsewhere. It is still listed, but it is not counted as
    // debuggable: 3 found, 2 debuggable.
    env.bus->device("1-1")->setBusyElsewhere(true);
    ASSERT_TRUE(env.start({}));
    DlgDeviceSelect dialog(env.frame());
    EXPECT_EQ(dialog.statusText(), QStringLiteral("3 个 KX770/KX790 设备被发现，2 个设备可调试"));
    dialog.combo()->setCurrentIndex(0);
    // Combo item 0 shows the device description that the model holds at index 0.
    EXPECT_EQ(dialog.combo()->currentText(),
              QString::fromStdU16String(DevInfoModel::instance().getDevice(0)->deviceDesc));
    // The details of the chosen device, in their two groups.
    CListCtrl_Category_Groups* details = dialog.details();
    EXPECT_TRUE(details->IsGroupViewEnabled());
    EXPECT_EQ(details->GetGroupTitle(0), QStringLiteral("Device Information"));
    EXPECT_EQ(details->GetGroupTitle(1), QStringLiteral("String Descriptor"));
    QStringList labels;
    // Each row of the first group becomes "label=value". Only the first three rows are checked,
    // and the hub number in the location is left open.
    for (int row : details->GetGroupRows(0))
        labels << details->GetItemText(row, 0) + QLatin1Char('=') + details->GetItemText(row, 1);
    EXPECT_EQ(labels.value(0), QStringLiteral("Vendor ID=F055"));
    EXPECT_EQ(labels.value(1), QStringLiteral("Product ID=7900"));
    EXPECT_TRUE(labels.value(2).startsWith(QStringLiteral("Location Info=Port_#0001.Hub_#")))
        << labels.value(2).toStdString();

    // OK on the busy device fails to open it. The dialog ends rejected, with one message box whose
    // text starts with the busy-device text.
    dialog.OnOK();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    ASSERT_EQ(env.ui.boxes.messages.size(), 1u);
    EXPECT_TRUE(env.ui.boxes.messages[0].text.startsWith(QStringLiteral("设备句柄获取失败：设备可能被独占，")))
        << env.ui.boxes.messages[0].text.toStdString();

    // The properties of the chosen device, in a window that does not block.
    dialog.OnShowProperties();
    // The properties window opens without blocking. Its rows must include the instance-path row
    // with the loopback id.
    ASSERT_NE(dialog.propertiesDialog(), nullptr);
    EXPECT_FALSE(dialog.propertiesDialog()->isModal());
    EXPECT_TRUE(dialog.propertiesDialog()->rows().contains({QStringLiteral("设备实例路径"), AppTestEnv::loopbackId()}));
}

TEST(SelectionDialog, NoDevicePresent)
{
    AppTestEnv env;
    // With the bus emptied before start, the dialog opens with nothing listed, and OK and
    // Properties are disabled.
    env.bus->unplugAll();
    ASSERT_TRUE(env.start({}));
    DlgDeviceSelect dialog(env.frame());
    EXPECT_EQ(dialog.combo()->count(), 0);
    EXPECT_FALSE(dialog.okButton()->isEnabled());
    EXPECT_FALSE(dialog.propertiesButton()->isEnabled());
    EXPECT_EQ(dialog.details()->GetItemCount(), 0);
    EXPECT_EQ(dialog.statusText(), QStringLiteral("0 个 KX770/KX790 设备被发现，0 个设备可调试"));
    // A device plugged in while the dialog is open: listed, first item selected.
    env.bus->replug(usb::EmulatedBus::withDefaultDevices()->device("1-1"));
    // The refresh is driven by hand here. After the replug, the new device is listed and selected,
    // and its details show both group headers.
    dialog.OnDeviceChange();
    EXPECT_EQ(dialog.combo()->count(), 1);
    EXPECT_EQ(dialog.combo()->currentIndex(), 0);
    EXPECT_TRUE(dialog.okButton()->isEnabled());
    EXPECT_EQ(dialog.details()->topLevelItemCount(), 2); // its two groups
    // And gone again: nothing is left in the details, not even the group headers.
    env.bus->unplugAll();
    // After a second unplug, the details are cleared down to the group headers: both the row count
    // and the top-level count are zero.
    dialog.OnDeviceChange();
    EXPECT_EQ(dialog.combo()->count(), 0);
    EXPECT_FALSE(dialog.okButton()->isEnabled());
    EXPECT_EQ(dialog.details()->GetItemCount(), 0);
    EXPECT_EQ(dialog.details()->topLevelItemCount(), 0);
}

TEST(MainFrame, AFurtherDeviceStartsANewProcessWithItsIdAlone)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    // A dummy placement is stored first. It must be removed by the time the further process is
    // launched.
    QSettings().setValue(QString::fromLatin1(CMainFrame::kPlacementKey), QByteArray("x"));
    env.frame()->setGeometry(100, 120, 800, 600);
    const QString other = compositeFunctionId(2);
    // The handler selects the combo item whose model device has the other composite function's id,
    // then presses OK.
    ui::ScopedModalRunner runner([&](QDialog& dialog) {
        auto* select = dynamic_cast<DlgDeviceSelect*>(&dialog);
        for (int i = 0; select && i < select->combo()->count(); ++i)
            if (DevInfoModel::instance().getDevice(i)->instanceId == other.toStdU16String())
                select->combo()->setCurrentIndex(i);
        select->OnOK();
        return select->result();
    });
    // Choosing a different device does not open it here. Exactly one launch is recorded for the
    // program, with that id as its only argument.
    env.frame()->OnSelectDevice();
    ASSERT_EQ(env.ui.launcher.launches.size(), 1u);
    const ui::RecordedLaunch& launch = env.ui.launcher.launches[0];
    EXPECT_TRUE(launch.program.endsWith(QStringLiteral("/valkyn")));
    EXPECT_EQ(launch.arguments, QStringList{other});
    ASSERT_TRUE(launch.geometry.has_value());
    // The new window is placed 50 pixels right of and below this frame, at the same size. For
    // example, a frame at (100, 120) gives a launch at (150, 170).
    EXPECT_EQ(*launch.geometry, QRect(env.frame()->geometry().left() + 50, env.frame()->geometry().top() + 50,
                                      env.frame()->geometry().width(), env.frame()->geometry().height()));
    EXPECT_FALSE(QSettings().contains(QString::fromLatin1(CMainFrame::kPlacementKey)));
    // This process keeps its device.
    EXPECT_EQ(DeviceInstanceId, AppTestEnv::loopbackId());
}

TEST(MainFrame, ArrivalAndRemovalOfTheDebuggedDevice)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    CMainFrame* frame = env.frame();
    const QString path = QString::fromStdU16String(DevInfoModel::instance().getInterfacePath());
    ASSERT_FALSE(path.isEmpty());
    // The handle from before the unplug is kept, so the test can show that a new handle was opened
    // after the replug.
    const usb::Handle before = DevInfoModel::instance().getHandle();

    env.bus->unplug("1-1");
    frame->OnDeviceChange(DeviceChangeKind::RemoveComplete, path);
    // Both removal notices name the same path. The log shows them as a single entry ending in
    // "(2)", not as two lines.
    frame->OnDeviceChange(DeviceChangeKind::RemoveComplete, path);
    auto device = usb::EmulatedBus::withDefaultDevices()->device("1-1");
    env.bus->replug(device);
    // Another device of the same vendor and product with another instance part, and paths that
    // parse to nothing, are ignored.
    frame->OnDeviceChange(DeviceChangeKind::Arrival,
                          QString(path).replace(QStringLiteral("#1-1#"), QStringLiteral("#1-9#")));
    frame->OnDeviceChange(DeviceChangeKind::Arrival, QStringLiteral("\\\\?\\HID#nothing"));
    // Letter case of the parts does not matter.
    const QString otherCase = QString(path).replace(QStringLiteral("F055"), QStringLiteral("f055"));
    ASSERT_NE(otherCase, path);
    frame->OnDeviceChange(DeviceChangeKind::Arrival, otherCase);
    EXPECT_EQ(logTexts(frame), QStringList({QStringLiteral("检测到调试设备移除 (2)"),
                                            QStringLiteral("检测到设备到达，Device Path: ") + otherCase}));
    // The arrival reopened the device with a new handle.
    EXPECT_NE(DevInfoModel::instance().getHandle(), before);
    EXPECT_TRUE(DevInfoModel::instance().hasHandle());
    // Nothing of the windows was closed or re-filled.
    EXPECT_EQ(treeLines(frame->deviceInfoPane()->tree()).size(), 8);
}

// Waits (with a deadline) until the log has `count` entries.
bool waitForLog(const CMainFrame* frame, int count)
{
    // Each round processes events for up to 10 ms and then sleeps 5 ms. After 200 rounds, about
    // three seconds at most, it gives up.
    for (int i = 0; i < 200 && logLines(frame).size() < count; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    // The count is checked again after the loop, so a log that reaches the count in the last round
    // still succeeds.
    return logLines(frame).size() >= count;
}

TEST(MainFrame, UnplugAndReplugThroughTheNotifier)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    CMainFrame* frame = env.frame();
    const QString path = QString::fromStdU16String(DevInfoModel::instance().getInterfacePath());
    auto device = env.bus->device("1-1");
    // Another device going and coming is not the debugged one.
    env.bus->unplug("1-2");
    env.bus->replug(usb::EmulatedBus::withDefaultDevices()->device("1-2"));
    // This time the notifier delivers the changes, not direct OnDeviceChange calls, so the test
    // waits on the log.
    env.bus->unplug("1-1");
    ASSERT_TRUE(waitForLog(frame, 1));
    env.bus->replug(device);
    ASSERT_TRUE(waitForLog(frame, 2));
    // One more event pass lets the reopen that follows the arrival finish before the handle is
    // checked.
    QCoreApplication::processEvents();
    // A single removal has no count suffix, unlike the "(2)" of a repeated one.
    EXPECT_EQ(logTexts(frame), QStringList({QStringLiteral("检测到调试设备移除"),
                                            QStringLiteral("检测到设备到达，Device Path: ") + path}));
    EXPECT_TRUE(DevInfoModel::instance().hasHandle());
    // The reopened device answers.
    std::uint8_t data[4] = {1, 2, 3, 4};
    std::uint32_t length = 4;
    // A 4-byte write to endpoint 1 succeeds on the reopened handle.
    EXPECT_TRUE(KX790WriteEndP(DevInfoModel::instance().getHandle(), 1, data, &length));
}

// The selection dialog open while the debugged device goes and comes: the frame reopens the
// device first, then the dialog lists afresh, so the dialog's list is the model's and the choice
// names the chosen device.
// What the windowing library's own save dialog showed when it was asked to replace a file.
struct LibraryReplaceQuestion {
    QStringList dialogButtons; // of the save dialog itself
    QString text;              // the replace question
    QStringList buttons;       // its buttons
};

// Works the library's own save dialog as a user does: types the name of an existing file and
// presses Enter, reads the replace question and answers No, then cancels the dialog.
LibraryReplaceQuestion askToReplaceInTheSaveDialog(const std::filesystem::path& folder, const QString& name)
{
    // These flags drive the polling: typed means the name was entered, and asked means the replace
    // question was answered. Together they move from typing, to answering No, to cancelling.
    LibraryReplaceQuestion seen;
    bool typed = false;
    bool asked = false;
    QTimer watch;
    watch.setInterval(10);
    // The timer fires inside the event loops that the save dialog and its question run. Each tick
    // looks at the active modal widget.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            asked = true;
            seen.text = box->text();
            for (QAbstractButton* button : box->buttons())
                seen.buttons << button->text();
            // Answering No leaves the existing file as it is and returns to the save dialog.
            box->button(QMessageBox::No)->click();
            return;
        }
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (!dialog || !dialog->isVisible())
            return;
        // The name is typed only once. After the question has been answered, the save dialog is
        // cancelled. While the question is still awaited, the tick does nothing.
        if (asked || typed) {
            if (asked)
                dialog->reject();
            return;
        }
        typed = true;
        for (QAbstractButton* button : test::findWidget<QDialogButtonBox>(dialog, "buttonBox")->buttons())
            seen.dialogButtons << button->text();
        auto* edit = test::findWidget<QLineEdit>(dialog, "fileNameEdit");
        edit->setText(name);
        // Outside this handler: the question runs an event loop of its own, and the watch must go
        // on meanwhile.
        QMetaObject::invokeMethod(
            edit, [edit] { QTest::keyClick(edit, Qt::Key_Return); }, Qt::QueuedConnection);
    });
    // The watch has to run before saveFile is called, because saveFile blocks until its dialog
    // closes.
    watch.start();
    // With no doubles installed, the library's real dialogs are the ones shown.
    ui::setFileDialogs(nullptr); // the library's dialogs, not the test's doubles
    const QString chosen =
        ui::fileDialogs().saveFile(nullptr, QStringLiteral("Export"), QString::fromStdString(folder.string()),
                                   QStringLiteral("(*.log)"), true, QStringLiteral("log"));
    watch.stop();
    // The dialog was cancelled, so no file name comes back.
    EXPECT_TRUE(chosen.isEmpty()) << "the dialog was not cancelled";
    return seen;
}

bool holdsChinese(const QString& text)
{
    // A code unit in U+4E00 to U+9FFF, the basic block of CJK unified ideographs, counts as
    // Chinese.
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
}

// Under Chinese the library's own dialogs speak Chinese: the save dialog's buttons and its replace
// question with its buttons. Under English they keep the library's English, also after a Chinese
// start in the same process.
TEST(StartUp, TheLibrarysOwnDialogsSpeakTheLanguageOfTheWindows)
{
    // Chinese runs first and English second in the same process, so the English case also checks
    // that the Chinese start left nothing behind.
    for (const bool chinese : {true, false}) {
        SCOPED_TRACE(chinese ? "Chinese" : "English");
        AppTestEnv env;
        env.chinese = chinese;
        ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
        // An existing report.log holding "kept" makes the save dialog ask about replacing it. The
        // folder is the file's parent.
        const std::filesystem::path folder = env.root_.writeFile("logs/report.log", "kept").parent_path();
        const LibraryReplaceQuestion seen = askToReplaceInTheSaveDialog(folder, QStringLiteral("report.log"));
        ASSERT_FALSE(seen.text.isEmpty()) << "no replace question";
        EXPECT_TRUE(seen.text.contains(QStringLiteral("report.log"))) << seen.text.toStdString();
        // The question must have two buttons, and the save dialog must have two buttons of its
        // own.
        ASSERT_EQ(seen.buttons.size(), 2);
        ASSERT_EQ(seen.dialogButtons.size(), 2);
        if (chinese) {
            EXPECT_TRUE(holdsChinese(seen.text)) << seen.text.toStdString();
            for (const QString& button : seen.buttons + seen.dialogButtons)
                EXPECT_TRUE(holdsChinese(button)) << button.toStdString();
        } else {
            EXPECT_EQ(seen.text, QStringLiteral("report.log already exists.\nDo you want to replace it?"));
            EXPECT_EQ(seen.buttons, (QStringList{QStringLiteral("&Yes"), QStringLiteral("&No")}));
        }
        // Answering No and then cancelling leaves the file's content unchanged.
        EXPECT_EQ(test::TempDir::readFile(folder / "report.log"), "kept");
    }
}

TEST(MainFrame, TheSelectionDialogOpenDuringAReplugListsWhatTheModelHolds)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    CMainFrame* frame = env.frame();
    const QString other = compositeFunctionId(2);
    ASSERT_FALSE(other.isEmpty());
    int listed = -1, modelCount = -1;
    ui::ScopedModalRunner runner([&](QDialog& dialog) {
        auto* select = dynamic_cast<DlgDeviceSelect*>(&dialog);
        // The index of the other device is taken before the replug and used after it. The launch
        // arguments then show that the refilled list kept that device at that index.
        int choice = -1;
        for (int i = 0; i < select->combo()->count(); ++i)
            if (DevInfoModel::instance().getDevice(i)->instanceId == other.toStdU16String())
                choice = i;
        auto device = env.bus->device("1-1");
        env.bus->unplug("1-1");
        EXPECT_TRUE(waitForLog(frame, 1));
        env.bus->replug(device);
        EXPECT_TRUE(waitForLog(frame, 2));
        // One more event pass lets the frame reopen the device and the dialog refill its list
        // before they are read.
        QCoreApplication::processEvents();
        listed = select->combo()->count();
        modelCount = DevInfoModel::instance().deviceCount();
        select->combo()->setCurrentIndex(choice);
        select->OnOK();
        return select->result();
    });
    frame->OnSelectDevice();
    EXPECT_EQ(listed, 3);
    // The dialog lists exactly as many devices as the model holds: three.
    EXPECT_EQ(modelCount, listed);
    ASSERT_EQ(env.ui.launcher.launches.size(), 1u);
    EXPECT_EQ(env.ui.launcher.launches[0].arguments, QStringList{other});
    // The reopened device is still this process's own.
    EXPECT_TRUE(DevInfoModel::instance().hasHandle());
    EXPECT_EQ(DeviceInstanceId, AppTestEnv::loopbackId());
}

TEST(MainFrame, ACompositeFunctionIsKnownByItsPathAndUnparsablePathsNeverMatch)
{
    AppTestEnv env;
    const QString id = compositeFunctionId(0);
    // The debugged device is composite function "00", whose id alone does not give the three parts
    // needed for matching.
    ASSERT_TRUE(env.start({id}));
    CMainFrame* frame = env.frame();
    // Neither the id nor these paths give the three parts: nothing matches them.
    frame->OnDeviceChange(DeviceChangeKind::Arrival, QStringLiteral("\\\\?\\HID#nothing"));
    frame->OnDeviceChange(DeviceChangeKind::RemoveComplete, QString());
    const QString other = QString::fromStdU16String(DevInfoModel::instance().getInterfacePath())
                              .replace(QStringLiteral("MI_00"), QStringLiteral("MI_02"));
    // The MI_02 path belongs to the other function of the same device, so its removal is not taken
    // as this device's.
    frame->OnDeviceChange(DeviceChangeKind::RemoveComplete, other);
    // None of the three notices above produced a log line.
    EXPECT_TRUE(logLines(frame).isEmpty());
    // Its own path is followed.
    frame->OnDeviceChange(DeviceChangeKind::RemoveComplete,
                          QString::fromStdU16String(DevInfoModel::instance().getInterfacePath()));
    // The function's own interface path is matched, and its single removal is logged.
    EXPECT_EQ(logTexts(frame), QStringList{QStringLiteral("检测到调试设备移除")});
}

TEST(MainFrame, NoDeviceChangeIsFollowedBeforeADeviceIsOpen)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({}));
    // No device was opened at start, so even a path with the default device's vendor, product and
    // instance part is ignored.
    env.frame()->OnDeviceChange(DeviceChangeKind::Arrival, QStringLiteral("\\\\?\\USB#VID_F055&PID_7900#1-1#{x}"));
    EXPECT_TRUE(logLines(env.frame()).isEmpty());
}

TEST(MainFrame, ClosingWritesTheIniFileAndTheLayout)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    AppSettings.BaseSetting.iReadTimeout = 1234;
    // Closing the frame writes the INI file, with the changed read timeout under the [Global]
    // section, and stores the window placement.
    env.frame()->close();
    const std::string ini = test::TempDir::readFile(DataFolder() / "ValkynApp.INI");
    EXPECT_NE(ini.find("iReadTimeout=1234"), std::string::npos) << ini;
    EXPECT_NE(ini.find("[Global]"), std::string::npos);
    EXPECT_TRUE(QSettings().contains(QString::fromLatin1(CMainFrame::kPlacementKey)));
}

} // namespace
} // namespace valkyn

namespace valkyn {
namespace {

// SIGINT/SIGTERM end the event loop without closing the main window: the exit then finds the
// debug windows still open, one of them active.
TEST(Exit, WithDebugWindowsStillOpenTheyCloseWhileTheFrameIsWhole)
{
    AppTestEnv env;
    ASSERT_TRUE(env.start({AppTestEnv::loopbackId()}));
    env.frame()->show();
    // Two debug windows of kind 2 are opened, for endpoint indices 1 and then 0.
    for (int index : {1, 0}) {
        SelectedEndpoints = {index};
        DebugWindowKind = 2;
        env.app->OnFileNew();
    }
    ASSERT_EQ(CTalvixDoc::all().size(), 2u);
    // An event pass lets both windows settle before the exit.
    QCoreApplication::processEvents();
    AppSettings.BaseSetting.iReadTimeout = 4321;
    // ExitInstance runs without the frame being closed first. It must still close every document,
    // release the device handle and clear the frame.
    env.app->ExitInstance();
    EXPECT_EQ(env.frame(), nullptr);
    EXPECT_TRUE(CTalvixDoc::all().empty());
    EXPECT_FALSE(DevInfoModel::instance().hasHandle());
    // The orderly exit writes the INI file on this path too.
    const std::string ini = test::TempDir::readFile(DataFolder() / "ValkynApp.INI");
    EXPECT_NE(ini.find("iReadTimeout=4321"), std::string::npos) << ini;
}

} // namespace
} // namespace valkyn
