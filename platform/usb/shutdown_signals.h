#pragma once
// Gives the detached kernel drivers back when the process ends by a signal. Call
// installShutdownSignals() at the very start of main, before any other thread exists: SIGINT and
// SIGTERM are then blocked in every thread and a watcher thread waits for them. On a signal it runs
// the handler (the application's: quit the event loop, so that the explicit shutdown after the loop
// runs); when no handler is set, or a second signal comes, it calls shutdownUsb() and ends the
// process with 128 + signal number.
//
// shutdownUsb(): closes every open device handle and re-attaches the kernel drivers this process
// detached (DeviceSetup::restoreDetachedDrivers). Idempotent; the application calls it explicitly
// after its event loop, and a static destructor calls it as a last resort.
#include <functional>

namespace valkyn::usb {

void installShutdownSignals(std::function<void(int signalNumber)> handler = {});
// Stops and joins the watcher thread; the signals stay blocked (the process is ending). Call it
// before main returns.
void uninstallShutdownSignals();
void shutdownUsb();

} // namespace valkyn::usb
