// Valkyn: debugs the endpoints of one USB device. The first argument is the instance id of the
// device to debug; a second and last argument "/C" binds it to the generic driver first. --help
// and --version only print.
#include "app/command_line.h"
#include "app/endpoint_select_dlg.h"
#include "app/shutdown_request.h"
#include "app/talvix_app.h"
#include "engine/message_bus.h"
#include "online/update_installer.h"
#include "platform/usb/shutdown_signals.h"

#include <QApplication>
#include <QIcon>
#include <QMetaObject>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // Started by an update: install it and end, without any window.
    if (argc >= 2 && std::strcmp(argv[1], valkyn::InstallerModeArgument) == 0)
        return valkyn::runInstallerMode(std::vector<std::string>(argv + 1, argv + argc));

    // Usage and version need no display and no device.
    const valkyn::CommandLineRequest request =
        valkyn::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (request.kind) {
    case valkyn::CommandLineRequest::Help: std::fputs(valkyn::usageText().c_str(), stdout); return 0;
    case valkyn::CommandLineRequest::Version: std::fputs(valkyn::versionText().c_str(), stdout); return 0;
    case valkyn::CommandLineRequest::Invalid:
        std::fprintf(stderr, "valkyn: unknown option %s\n\n%s", request.option.c_str(), valkyn::usageText().c_str());
        return 2;
    case valkyn::CommandLineRequest::Run: break;
    }

    // Before any other thread exists: SIGINT and SIGTERM end the event loop, so that the orderly
    // exit below stops the windows' engines and gives the device its drivers back.
    valkyn::usb::installShutdownSignals(valkyn::requestShutdown);

    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/valkyn_64.png")));
    // Worker tasks post their messages onto the event loop.
    valkyn::MessageBus::setDispatcher([](std::function<void()> closure) {
        QMetaObject::invokeMethod(qApp, std::move(closure), Qt::QueuedConnection);
    });

    valkyn::installEndpointSelectionHooks();

    int code = 0;
    {
        valkyn::CTalvixApp application;
        QStringList arguments = QCoreApplication::arguments();
        arguments.removeFirst();
        if (application.InitInstance(arguments)) {
            // A signal that came while start-up still ran (a dialog's loop took the exit).
            if (!valkyn::shutdownRequested())
                code = QApplication::exec();
        } else
            code = application.exitCode();
        // The main frame and its debug windows go first (they stop their engines), then the
        // device is closed and given its previous driver back.
        application.ExitInstance();
    }
    valkyn::MessageBus::setDispatcher({});
    valkyn::usb::shutdownUsb();
    valkyn::usb::uninstallShutdownSignals();
    return code;
}
