/*
 * Fills HttpResult records: a failed result carries status 0 and a fault, and a body is either
 * copied into a shared buffer that is reused when it can be, or adopted from received bytes.
 * text() then reads exactly `size` bytes back.
 */
#include "online/http_result.h"

#include <cstring>

namespace valkyn {

HttpResult HttpResult::failed(ServiceFaultKind kind, std::string detail)
{
    HttpResult result(0);
    result.fault = ServiceFault(kind, std::move(detail));
    return result;
}

void HttpResult::setBody(const char* data, std::size_t length)
{
    // A use_count above 1 means that a copy of this record shares the buffer, and writing into it
    // would change that copy's bytes too.
    if (!body || capacity < length || body.use_count() > 1) {
        body = std::make_shared<std::vector<char>>(length);
        capacity = length;
    }
    if (length > 0)
        std::memcpy(body->data(), data, length);
    size = length;
}

void HttpResult::adoptBody(std::vector<char>&& bytes)
{
    size = bytes.size();
    body = std::make_shared<std::vector<char>>(std::move(bytes));
    capacity = body->size();
}

std::string_view HttpResult::text() const noexcept
{
    if (!body || size == 0)
        return {};
    return std::string_view(body->data(), size);
}

} // namespace valkyn
