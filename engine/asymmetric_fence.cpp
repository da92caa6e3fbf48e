#include "engine/asymmetric_fence.h"

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace valkyn::fence_detail {

#if defined(__linux__) && defined(SYS_membarrier)
namespace {
long membarrier(int cmd)
{
    return ::syscall(SYS_membarrier, cmd, 0u, 0);
}
} // namespace

bool registerAsymmetric()
{
    const long commands = membarrier(MEMBARRIER_CMD_QUERY);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
        return false;
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

void heavyProcessFence()
{
    // Cannot fail once registered; a full fence of its own keeps this thread's order either way.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
#else
bool registerAsymmetric()
{
    return false;
}

void heavyProcessFence()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
#endif

} // namespace valkyn::fence_detail
