// Valkyn: debugs the endpoints of one USB device. The first argument is the instance id of the
// device to debug; a second and last argument "/C" binds it to the generic driver first.
#include "app/talvix_app.h"
#include "engine/message_bus.h"
#include "platform/usb/shutdown_signals.h"

#include <QApplication>
#include <QIcon>
#include <QMetaObject>

int main(int argc, char** argv)
{
    // Before any other thread exists: SIGINT and SIGTERM end the event loop, so that the orderly
    // exit below gives the device its drivers back.
    valkyn::usb::installShutdownSignals([](int) {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });

    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/valkyn_64.png")));
    // Worker tasks post their messages onto the event loop.
    valkyn::MessageBus::setDispatcher([](std::function<void()> closure) {
        QMetaObject::invokeMethod(qApp, std::move(closure), Qt::QueuedConnection);
    });

    int code = 0;
    {
        valkyn::CTalvixApp application;
        QStringList arguments = QCoreApplication::arguments();
        arguments.removeFirst();
        if (application.InitInstance(arguments))
            code = QApplication::exec();
        else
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
