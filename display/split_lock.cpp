/*
 * Implements the gate on one mutex and condition variable: lock waits until no read runs and
 * nothing is busy, while reads wait only on busy, so a waiting lock never holds new reads back.
 */
#include "display/split_lock.h"

namespace valkyn {

void SplitLock::lock()
{
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return reads_ == 0 && !busy_; });
    busy_ = true;
}

void SplitLock::unlock()
{
    {
        std::lock_guard guard(mutex_);
        busy_ = false;
    }
    changed_.notify_all();
}

void SplitLock::enterRead()
{
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return !busy_; });
    ++reads_;
}

void SplitLock::leaveRead()
{
    bool last = false;
    {
        std::lock_guard guard(mutex_);
        last = --reads_ == 0;
    }
    if (last)
        changed_.notify_all();
}

} // namespace valkyn
