/*
 * Turns the arguments into a request and supplies the fixed usage and version texts. Only the
 * first argument that starts with '-' decides the request.
 */
#include "app/command_line.h"

#include "online/online_service_client.h"

namespace valkyn {

CommandLineRequest parseCommandLine(const std::vector<std::string>& arguments)
{
    // Arguments that are not options, such as an instance id or /C, are skipped. The first option
    // ends the scan, so '--version --help' asks for the version and '-x --help' is Invalid with
    // option '-x'.
    for (const std::string& a : arguments) {
        if (a.empty() || a[0] != '-')
            continue;
        if (a == "--help" || a == "-h")
            return {CommandLineRequest::Help, {}};
        if (a == "--version")
            return {CommandLineRequest::Version, {}};
        return {CommandLineRequest::Invalid, a};
    }
    // No option at all gives the default request: kind Run with an empty option.
    return {};
}

std::string usageText()
{
    return "Usage: valkyn [<instance id> [/C]]\n"
           "       valkyn --help | --version\n"
           "\n"
           "Debugs the endpoints of one USB device.\n"
           "\n"
           "  <instance id>  the device to debug, as the selection dialog names it, for example\n"
           "                 'USB\\VID_F055&PID_7900\\1-1'; without it the selection dialog opens\n"
           "  /C             takes the device from its kernel driver first; the driver is given\n"
           "                 back when Valkyn exits\n"
           "  --help         shows this text\n"
           "  --version      shows the version\n"
           "\n"
           "Environment:\n"
           "  VALKYN_USB_BACKEND=emulated  runs Valkyn on the emulated USB bus (no hardware needed)\n"
           "  VALKYN_SERVICE_LAN_BASE      the online service's address until the internet is reachable\n"
           "  VALKYN_SERVICE_PUBLIC_BASE   the online service's address from then on\n"
           "  XDG_DATA_HOME                where the settings and captures are kept (Valkyn/ below it)\n";
}

std::string versionText()
{
    return std::string("Valkyn ") + AppVersion + "\n";
}

} // namespace valkyn
