#pragma once
// Locks that others hold only briefly: the taker tries for a short while before it sleeps, since
// being put to sleep and woken again costs two thread switches, far more than most waits for them.
// A burst of completions holds its upload's or download's lock for its bookkeeping; an upload's
// burst also submits, under the lock, the transfers that take the place of those that ended (up
// to its depth in flight; a submission only hands the transfer to the backend, which does not
// wait for the device), so a taker may meet a longer hold and then sleeps after its tries.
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
