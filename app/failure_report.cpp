/*
 * Joins the text a user was shown and the system's reason into one line, and writes it to both the
 * output log and the debug trace. When the USB stack runs the "linux" backend and the sysfs USB
 * directory is absent, a hint naming the emulated bus follows in the trace.
 */
#include "app/failure_report.h"

#include "engine/log.h"
#include "platform/usb/usb_stack.h"

#include <filesystem>

namespace valkyn {

std::string missingBusHint()
{
    const auto backend = usb::UsbStack::instance().backend();
    std::error_code ec;
    // This form of exists reports errors through ec rather than throwing, and an error counts as
    // absent, so the hint appears then too.
    if (!backend || backend->name() != "linux" || std::filesystem::exists("/sys/bus/usb/devices", ec))
        return {};
    return "This machine shows no USB bus (/sys/bus/usb/devices is missing); VALKYN_USB_BACKEND=emulated "
           "runs Valkyn on the emulated USB bus.";
}

void reportFailureReason(std::string_view shown, std::string_view reason)
{
    std::string line(shown);
    if (!reason.empty()) {
        line += ' ';
        line += reason;
    }
    logToOutputText(line);
    debugTraceText(line);
    if (const std::string hint = missingBusHint(); !hint.empty())
        debugTraceText(hint);
}

} // namespace valkyn
