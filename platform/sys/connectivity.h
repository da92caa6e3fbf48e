#pragma once
// Whether the computer can reach the internet, as far as the system can tell without sending
// anything. The probe is replaceable so that tests decide the answer.
#include <filesystem>
#include <functional>
#include <optional>

namespace valkyn::sys {

// A probe answers true or false, or nothing when it cannot tell.
using ConnectivityProbe = std::function<std::optional<bool>()>;

// The built-in probe: true when <procRoot>/net/route or <procRoot>/net/ipv6_route holds a usable
// default route (up, not a reject route, not on the loopback interface), false when the tables
// could be read and hold none, nothing when neither table can be read.
std::optional<bool> defaultRouteProbe(const std::filesystem::path& procRoot = "/proc");

// Replaces the probe for the whole process; an empty function restores the built-in one.
void setConnectivityProbe(ConnectivityProbe probe);

// The probe's answer; true also when it cannot tell (no answer, or it threw).
bool internetConnected();

} // namespace valkyn::sys
