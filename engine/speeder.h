#pragma once
// The byte counters of one engine: added to by its tasks, read by the window's timer.
#include <atomic>
#include <cstdint>

namespace valkyn {

class speeder {
public:
    void addBytes(bool tx, std::uint32_t n) noexcept
    {
        (tx ? txBytes_ : rxBytes_).fetch_add(n, std::memory_order_relaxed);
    }
    void getCounts(std::uint64_t& sent, std::uint64_t& received) const noexcept
    {
        sent = txBytes_.load(std::memory_order_relaxed);
        received = rxBytes_.load(std::memory_order_relaxed);
    }
    // A reset racing with an add may lose that add from the new count, which is harmless.
    void reset() noexcept
    {
        txBytes_.store(0, std::memory_order_relaxed);
        rxBytes_.store(0, std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint64_t> txBytes_{0};
    std::atomic<std::uint64_t> rxBytes_{0};
};

} // namespace valkyn
