#pragma once
// The one way this layer ends transfers and waits for them: cancel once, then wait, on the
// condition the completions signal, for exactly the end that is needed. Every backend delivers an
// end for each transfer a cancellation reached, so asking again would add nothing but the chance
// to cancel a transfer that began after; and the waiting side is woken by that end, not by a
// clock.
#include <condition_variable>
#include <mutex>

namespace valkyn::usb {

// With `lock` held: when `ended()` does not hold yet, runs `cancel()` (still under the lock) and
// waits on `changed` until `ended()` holds.
template <typename Cancel, typename Ended>
void cancelAndWait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Cancel&& cancel, Ended ended)
{
    if (ended())
        return;
    cancel();
    changed.wait(lock, ended);
}

} // namespace valkyn::usb
