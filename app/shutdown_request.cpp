/*
 * Records a shutdown request in an atomic flag and queues an exit of the event loop for the thread
 * that runs it.
 */
#include "app/shutdown_request.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>

namespace valkyn {

namespace {
std::atomic<bool> requested{false};
} // namespace

void requestShutdown(int /*signalNumber*/)
{
    requested = true;
    // Before the application object exists only the flag is set.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

bool shutdownRequested()
{
    return requested.load();
}

} // namespace valkyn
