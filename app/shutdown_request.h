#pragma once
// What SIGINT and SIGTERM do to the running program (the handler that main gives
// usb::installShutdownSignals): the event loop ends, so that the orderly exit after it runs as
// after a close. CTalvixApp::ExitInstance closes the main window and with it every debug window,
// and each window stops and joins its engines, so a real-time save file holds every byte received
// before the device gets its drivers back.
namespace valkyn {

// Runs on the signal watcher's thread: asks the event loop to end.
void requestShutdown(int signalNumber);
// Whether a shutdown was asked for; one asked for during start-up keeps the event loop from
// starting.
bool shutdownRequested();

} // namespace valkyn
