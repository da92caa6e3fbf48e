#pragma once
// A failure the user sees in a message box goes, with the system's reason, to the log and to
// standard error (the debug output), so that it can be looked into afterwards. On a machine
// without a USB bus standard error also names the emulated bus.
#include <string>
#include <string_view>

namespace valkyn {

// `shown` is the message box's text, `reason` the system's (an error text or an open failure).
void reportFailureReason(std::string_view shown, std::string_view reason);

// The text of standard error's hint when the USB bus is missing here (empty when it is present
// or the emulated bus runs).
std::string missingBusHint();

} // namespace valkyn
