#pragma once
// Locks that others hold only for a few moves of bookkeeping: the taker tries for a short while
// before it sleeps, since being put to sleep and woken again costs two thread switches, far more
// than the wait itself.
namespace valkyn::usb {

// Locks `lock` (anything with try_lock and lock: a mutex, a deferred unique_lock).
template <typename Lockable>
void lockBriefly(Lockable& lock)
{
    constexpr int kTries = 64;
    for (int i = 0; i < kTries; ++i) {
        if (lock.try_lock())
            return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    lock.lock();
}

} // namespace valkyn::usb
