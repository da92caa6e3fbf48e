/*
 * Pins the local clock to a time that is kept under a mutex, so every thread reads the same value.
 * The constructor installs the hook and the destructor removes it.
 */
#include "tests/support/fixed_clock.h"

namespace valkyn::test {

FixedClock::FixedClock(LocalTime time) : time_(time)
{
    setLocalClock([this] { return now(); });
}

FixedClock::~FixedClock()
{
    setLocalClock({});
}

void FixedClock::set(const LocalTime& time)
{
    std::lock_guard lock(mutex_);
    time_ = time;
}

void FixedClock::advanceMs(int ms)
{
    std::lock_guard lock(mutex_);
    constexpr long long kDay = 24LL * 3600 * 1000;
    long long t = ((time_.hour * 60LL + time_.minute) * 60 + time_.second) * 1000 + time_.millisecond + ms;
    // Folds the total into one day, also for negative steps: 23:59:59.900 plus 200 ms gives
    // 86400100, then 100, so 00:00:00.100.
    t = ((t % kDay) + kDay) % kDay;
    time_.millisecond = static_cast<int>(t % 1000);
    time_.second = static_cast<int>(t / 1000 % 60);
    time_.minute = static_cast<int>(t / 60000 % 60);
    time_.hour = static_cast<int>(t / 3600000);
}

LocalTime FixedClock::now() const
{
    std::lock_guard lock(mutex_);
    return time_;
}

} // namespace valkyn::test
