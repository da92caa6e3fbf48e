#pragma once
// A mutex that hands itself to the threads waiting for it in the order they came. A consumer task
// that appends packet after packet would otherwise take a plain mutex back at once after every
// release, and the user-interface thread, waiting to paint, would wait as long as data flow.
// Meets BasicLockable, so std::lock_guard and std::unique_lock take it.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace valkyn {

class FairMutex {
public:
    FairMutex() = default;
    FairMutex(const FairMutex&) = delete;
    FairMutex& operator=(const FairMutex&) = delete;

    void lock()
    {
        std::unique_lock guard(mutex_);
        const std::uint64_t ticket = next_++;
        if (serving_ == ticket)
            return;
        ++waiting_;
        turn_.wait(guard, [&] { return serving_ == ticket; });
        --waiting_;
    }

    void unlock()
    {
        bool wake = false;
        {
            std::lock_guard guard(mutex_);
            ++serving_;
            wake = waiting_ > 0;
        }
        if (wake)
            turn_.notify_all();
    }

    // Threads waiting for their turn (for tests).
    int waiting() const
    {
        std::lock_guard guard(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;    // the ticket the next lock takes
    std::uint64_t serving_ = 0; // the ticket that holds the mutex
    int waiting_ = 0;
};

} // namespace valkyn
