#pragma once
// Runs a stored callable once when the guard goes out of scope, on every exit path of a function.
#include <functional>
#include <utility>

namespace valkyn {

template <typename F = std::function<void()>>
class ScopeGuard {
public:
    explicit ScopeGuard(F f) : f_(std::move(f)) {}
    ~ScopeGuard() { f_(); }

    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard(ScopeGuard&&) = delete;
    ScopeGuard& operator=(ScopeGuard&&) = delete;

private:
    F f_;
};

} // namespace valkyn
