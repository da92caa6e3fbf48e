#pragma once
// A pair of fences for a store-then-load handshake in which one side runs all the time and the
// other rarely: a side that publishes a position and then looks whether the other side sleeps, and
// a side that says it sleeps and then looks once more for the position. Each side has to order its
// store before its load. A full fence on every publication stalls the busy side until its store
// has reached the other core; here the busy side pays nothing, and the side about to sleep makes
// every running thread of the process pass a full fence instead (one system call per sleep).
// Where the kernel does not offer that, both sides use a full fence.
#include <atomic>

namespace valkyn {

namespace fence_detail {
bool registerAsymmetric(); // true once the heavy side can fence the whole process
inline bool asymmetric()
{
    static const bool value = registerAsymmetric();
    return value;
}
void heavyProcessFence(); // only when asymmetric()
} // namespace fence_detail

// The busy side, between its store and its load.
inline void lightFence()
{
    if (fence_detail::asymmetric())
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The rare side, between its store and its load.
inline void heavyFence()
{
    if (fence_detail::asymmetric())
        fence_detail::heavyProcessFence();
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

} // namespace valkyn
