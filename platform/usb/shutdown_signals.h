#pragma once
// Gives the detached kernel drivers back when the process ends by a signal. Call
// installShutdownSignals() at the start of main: SIGINT and SIGTERM then get a handler that only
// writes the signal number into a pipe, and a watcher thread reads it. On a signal the watcher runs
// the handler given here (the application's: quit the event loop, so that the explicit shutdown
// after the loop runs); when no handler is set, or a second signal comes, it calls shutdownUsb()
// and ends the process with 128 + signal number. Processes started later inherit neither the
// handler (exec resets it) nor a blocked signal mask.
//
// shutdownUsb(): closes every open device handle and re-attaches the kernel drivers this process
// detached (DeviceSetup::restoreDetachedDrivers). Idempotent; the application calls it explicitly
// after its event loop, and a static destructor calls it as a last resort.
#include <functional>

namespace valkyn::usb {

void installShutdownSignals(std::function<void(int signalNumber)> handler = {});
// Puts the previous dispositions of SIGINT and SIGTERM back, then stops and joins the watcher
// thread. Call it before main returns.
void uninstallShutdownSignals();
void shutdownUsb();

} // namespace valkyn::usb
