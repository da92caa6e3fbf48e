#pragma once
// A stop request that pauses can wait on: a task's interval or delay ends at once when the request
// is set, so a stop never waits for a pause to run out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace valkyn {

class StopSignal {
public:
    void set()
    {
        {
            std::lock_guard lock(mutex_);
            flag_.store(true, std::memory_order_release);
        }
        wake_.notify_all();
    }
    void clear() { flag_.store(false, std::memory_order_release); }
    bool isSet() const noexcept { return flag_.load(std::memory_order_acquire); }

    // Sleeps ms milliseconds or until the request is set. True when the request is set.
    bool sleepFor(std::uint32_t ms)
    {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return isSet(); });
    }
    // As sleepFor, and ends too when `also` holds; it is looked at whenever the signal is woken.
    // True when the request is set or `also` holds.
    template <class Predicate>
    bool sleepFor(std::uint32_t ms, Predicate also)
    {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return isSet() || also(); });
    }
    // Wakes the sleepers without setting the request, so that they look at `also` again. Whoever
    // makes `also` hold does so before calling this.
    void wake()
    {
        {
            std::lock_guard lock(mutex_);
        }
        wake_.notify_all();
    }

private:
    std::atomic<bool> flag_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
};

} // namespace valkyn
