#include "platform/sys/last_error.h"

#include <cstring>
#include <string_view>

namespace valkyn::sys {

namespace {
thread_local int tLastError = 0;
}

void setLastError(int code) noexcept
{
    tLastError = code;
}
int lastError() noexcept
{
    return tLastError;
}

std::string errorText(int code)
{
    if (code == 0)
        return {};
    char buf[256] = {};
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    std::string_view t = text ? text : "";
    if (t.empty() || t.starts_with("Unknown error"))
        return {};
    return std::string(t);
}

} // namespace valkyn::sys
