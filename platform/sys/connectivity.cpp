/*
 * Decides whether the machine has a usable default route by reading the kernel's IPv4 and IPv6
 * route tables under a proc folder. A test may install its own probe, which is copied under a
 * mutex and then called without the lock held. internetConnected treats an unknown answer or a
 * throwing probe as connected.
 */
#include "platform/sys/connectivity.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace valkyn::sys {

namespace {

constexpr unsigned long RouteUp = 0x0001;     // RTF_UP
constexpr unsigned long RouteReject = 0x0200; // RTF_REJECT

// Guards the installed probe; an empty probe means the route tables are read.
std::mutex probeMutex;
ConnectivityProbe& installedProbe()
{
    static ConnectivityProbe probe;
    return probe;
}

// The whole text must be hex: "0003" gives 3, "12zz" fails on the unused characters, and an
// out-of-range value throws and fails.
bool parseHex(const std::string& text, unsigned long& value)
{
    if (text.empty())
        return false;
    try {
        std::size_t used = 0;
        value = std::stoul(text, &used, 16);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

// /proc/net/route: a heading line, then "Iface Destination Gateway Flags RefCnt Use Metric Mask ...".
std::optional<bool> ipv4DefaultRoute(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::string line;
    // Skips the heading line; lines with fewer than eight fields or bad hex are skipped below.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask))
            continue;
        unsigned long dest = 0, bits = 0, netmask = 0;
        if (!parseHex(destination, dest) || !parseHex(flags, bits) || !parseHex(mask, netmask))
            continue;
        // Destination 0 with mask 0 is the default route; it must be up, not a reject route, and
        // not on the loopback interface.
        if (dest == 0 && netmask == 0 && (bits & RouteUp) && !(bits & RouteReject) && iface != "lo")
            return true;
    }
    return false;
}

// /proc/net/ipv6_route: "dest prefixlen src srcprefixlen nexthop metric refcnt use flags iface".
std::optional<bool> ipv6DefaultRoute(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::string line;
    // This table has no heading line.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string dest, prefix, src, srcPrefix, nextHop, metric, refCnt, use, flags, iface;
        if (!(fields >> dest >> prefix >> src >> srcPrefix >> nextHop >> metric >> refCnt >> use >> flags >> iface))
            continue;
        unsigned long bits = 0, prefixLength = 0;
        if (!parseHex(flags, bits) || !parseHex(prefix, prefixLength))
            continue;
        // Thirty-two hex zeros with prefix length 0 is the IPv6 default route ::/0.
        if (dest == std::string(32, '0') && prefixLength == 0 && (bits & RouteUp) && !(bits & RouteReject) &&
            iface != "lo")
            return true;
    }
    return false;
}

} // namespace

std::optional<bool> defaultRouteProbe(const std::filesystem::path& procRoot)
{
    const auto v4 = ipv4DefaultRoute(procRoot / "net/route");
    const auto v6 = ipv6DefaultRoute(procRoot / "net/ipv6_route");
    // A default route in either family is enough; both tables unreadable gives no answer;
    // otherwise, for example IPv4 missing and IPv6 without one, the answer is false.
    if (v4.value_or(false) || v6.value_or(false))
        return true;
    if (!v4 && !v6)
        return std::nullopt;
    return false;
}

void setConnectivityProbe(ConnectivityProbe probe)
{
    std::lock_guard lock(probeMutex);
    installedProbe() = std::move(probe);
}

bool internetConnected()
{
    ConnectivityProbe probe;
    {
        std::lock_guard lock(probeMutex);
        probe = installedProbe();
    }
    try {
        const std::optional<bool> answer = probe ? probe() : defaultRouteProbe();
        // No answer counts as connected, and so does a probe that throws.
        return answer.value_or(true);
    } catch (...) {
        return true;
    }
}

} // namespace valkyn::sys
