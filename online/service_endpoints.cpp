/*
 * Keeps the service's two base addresses in one process-wide holder behind a mutex, filled from
 * the environment on first use and replaceable later by setServiceBaseUrls. Every value, from
 * either source, passes through normalisedBase. currentBase reads the atomic flag once and returns
 * the matching address together with the variable that sets it.
 */
#include "online/service_endpoints.h"

#include <cstdlib>
#include <mutex>
#include <strings.h>

namespace valkyn {

std::atomic<bool> UsePublicEndpoint{false};

namespace {

std::string normalisedBase(std::string base)
{
    const bool web = base.size() > 7 && (::strncasecmp(base.c_str(), "http://", 7) == 0 ||
                                         (base.size() > 8 && ::strncasecmp(base.c_str(), "https://", 8) == 0));
    if (!web)
        return {};
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

std::string fromEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    return normalisedBase(value ? value : "");
}

struct Bases {
    std::mutex mutex;
    std::string lan = fromEnvironment(LanBaseVariable);
    std::string pub = fromEnvironment(PublicBaseVariable);
};

Bases& bases()
{
    // A function-local static is initialised on the first call, so the environment is read then,
    // and only once.
    static Bases b;
    return b;
}

} // namespace

std::string LanBaseUrl()
{
    Bases& b = bases();
    std::lock_guard lock(b.mutex);
    return b.lan;
}

std::string PublicBaseUrl()
{
    Bases& b = bases();
    std::lock_guard lock(b.mutex);
    return b.pub;
}

void setServiceBaseUrls(const std::string& lanBase, const std::string& publicBase)
{
    Bases& b = bases();
    std::lock_guard lock(b.mutex);
    b.lan = normalisedBase(lanBase);
    b.pub = normalisedBase(publicBase);
}

CurrentBase currentBase()
{
    if (UsePublicEndpoint.load())
        return {PublicBaseUrl(), PublicBaseVariable};
    return {LanBaseUrl(), LanBaseVariable};
}

} // namespace valkyn
