#pragma once
// What the application tests share: a fresh emulated bus with the two default devices, a data
// folder and a layout store of their own, recorded message boxes, file dialogs and launches, and
// the process-wide application state back at its start values.
#include "app/app_state.h"
#include "app/dialog_hooks.h"
#include "app/main_frame.h"
#include "app/talvix_app.h"
#include "engine/app_folders.h"
#include "engine/dev_info_model.h"
#include "engine/log.h"
#include "platform/ui/modal_runner.h"
#include "platform/usb/emulated_bus.h"
#include "platform/usb/usb_stack.h"
#include "settings/setting_info.h"
#include "tests/support/emulated_loopback.h"
#include "tests/support/qt/qt_test_support.h"
#include "tests/support/qt/ui_test_doubles.h"
#include "tests/support/temp_dir.h"

#include <QCoreApplication>
#include <QDialog>
#include <QSettings>

#include <memory>

namespace valkyn::test {

// The endpoint index whose title is `title` on the open device (-1 when none).
inline int indexOf(const QString& title)
{
    const DevInfoModel& model = DevInfoModel::instance();
    for (int i = 0; i < model.getEndpointCount(); ++i)
        if (QString::fromStdU16String(model.endpointTitle(i)) == title)
            return i;
    return -1;
}

class AppTestEnv {
public:
    AppTestEnv() : root_("valkyn-app")
    {
        const QString config = QString::fromStdString((root_.path() / "config").string());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
        QCoreApplication::setOrganizationName(QStringLiteral("Tarvo"));
        QCoreApplication::setApplicationName(QStringLiteral("Valkyn"));
        bus = usb::EmulatedBus::withDefaultDevices();
        usb::UsbStack::instance().replaceBackend(bus);
        DevInfoModel::instance().closeHandle();
        IsDebugging = false;
        DeviceInstanceId.clear();
        DebugWindowKind = 1;
        SelectedEndpoints.clear();
        AppSettings = SettingInfo{};
        HighLightList.clear();
        dialogHooks() = DialogHooks{};
        bIsChinese = true;
    }
    ~AppTestEnv()
    {
        ui::setModalRunner({});
        app.reset();
        DevInfoModel::instance().closeHandle();
        dialogHooks() = DialogHooks{};
    }

    // Starts the application; `runner` works the dialogs that start-up opens (the selection
    // dialog when no device is given). The main window is not shown (offscreen, nothing to see).
    bool start(const QStringList& arguments, ui::ModalRunner runner = cancelEveryDialog)
    {
        ui::setModalRunner(std::move(runner));
        CTalvixApp::Options options;
        options.dataRoot = root_.path();
        options.showMainWindow = false;
        options.chinese = chinese;
        app = std::make_unique<CTalvixApp>(options);
        return app->InitInstance(arguments);
    }

    CMainFrame* frame() const { return app ? app->mainFrame() : nullptr; }
    const std::filesystem::path& root() const { return root_.path(); }

    static int cancelEveryDialog(QDialog&) { return QDialog::Rejected; }

    static QString loopbackId() { return QString::fromStdU16String(kLoopbackId); }

    TempDir root_;
    std::optional<bool> chinese; // the locale's answer unless set
    ui::ScopedUiDoubles ui;
    std::shared_ptr<usb::EmulatedBus> bus;
    std::unique_ptr<CTalvixApp> app;
};

} // namespace valkyn::test
