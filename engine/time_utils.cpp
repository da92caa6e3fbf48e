/*
 * Returns local wall-clock time, either from a replaceable clock function or from the system
 * clock. gOverridden lets localNow skip the mutex while no replacement is set. setLocalClock
 * stores the function before it raises the flag, so a reader that sees the flag set also sees the
 * function.
 */
#include "engine/time_utils.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

namespace valkyn {

namespace {

std::atomic<bool> gOverridden{false};
std::mutex gClockMutex;
std::function<LocalTime()> gClock; // guarded by gClockMutex

LocalTime systemLocalNow()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalTime lt;
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = tm.tm_sec;
    // The remainder is negative for a time before the epoch; adding 1000 brings it back into
    // 0..999, e.g. -250 becomes 750.
    lt.millisecond = static_cast<int>(ms < 0 ? ms + 1000 : ms);
    return lt;
}

} // namespace

LocalTime localNow()
{
    if (gOverridden.load(std::memory_order_acquire)) {
        std::lock_guard lock(gClockMutex);
        if (gClock)
            return gClock();
    }
    return systemLocalNow();
}

void setLocalClock(std::function<LocalTime()> clock)
{
    std::lock_guard lock(gClockMutex);
    const bool on = static_cast<bool>(clock);
    gClock = std::move(clock);
    gOverridden.store(on, std::memory_order_release);
}

} // namespace valkyn
