#pragma once
// The outcome of one HTTP request of the online client.
#include "online/service_fault.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace valkyn {

// Status 0 means that no answer was received (the transfer failed or timed out); `fault` then says
// why. The body is not terminated: readers take exactly `size` bytes from `body`.
struct HttpResult {
    std::int32_t status = 0;
    std::shared_ptr<std::vector<char>> body;
    std::size_t capacity = 0;
    std::size_t size = 0;
    // With status 0: NoAddress when nothing was sent for want of a service address, otherwise
    // NoAnswer with libcurl's reason. None whenever an answer arrived.
    ServiceFault fault;

    HttpResult() = default;
    explicit HttpResult(std::int32_t code) : status(code) {}

    // A result without an answer, and why.
    static HttpResult failed(ServiceFaultKind kind, std::string detail = {});

    // Copies the bytes. The buffer is reused when it is large enough and no other record shares
    // it (so a copy of this record never sees its bytes change); otherwise a new buffer of exactly
    // `length` bytes takes its place.
    void setBody(const char* data, std::size_t length);

    // Takes over received bytes without copying them.
    void adoptBody(std::vector<char>&& bytes);

    // The body as a view of `size` bytes (empty when there is none).
    std::string_view text() const noexcept;
};

} // namespace valkyn
