#pragma once
// Where the online service is reached: one base address on the local network, one on the
// internet, and the process-wide choice between them.
#include <atomic>
#include <string>

namespace valkyn {

// The environment variables that set the base addresses.
inline constexpr char LanBaseVariable[] = "VALKYN_SERVICE_LAN_BASE";
inline constexpr char PublicBaseVariable[] = "VALKYN_SERVICE_PUBLIC_BASE";

// False at start; once set, every POST of the process goes to the public base address.
extern std::atomic<bool> UsePublicEndpoint;

// The base addresses, e.g. "https://service.example:85/prod-api". They are read once from the
// environment variables VALKYN_SERVICE_LAN_BASE and VALKYN_SERVICE_PUBLIC_BASE and are empty when a
// variable is unset. A value that is not an http:// or https:// address counts as empty, and a
// final "/" is dropped. An empty base address makes every POST to it fail without sending.
std::string LanBaseUrl();
std::string PublicBaseUrl();

// Replaces both base addresses (tests; a settings page could use it too). Same rules as above.
void setServiceBaseUrls(const std::string& lanBase, const std::string& publicBase);

// The base address of a POST made now: PublicBaseUrl() once UsePublicEndpoint is set, else
// LanBaseUrl(); with the variable that sets it (for a message that it is not set). Both come from
// one look at the flag, so that the message names the address that was used.
struct CurrentBase {
    std::string url;
    const char* variable = nullptr;
};
CurrentBase currentBase();

} // namespace valkyn
