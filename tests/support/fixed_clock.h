#pragma once
// Pins the local clock (engine/time_utils.h) that log prefixes, debug traces and capture time stamps
// read, for as long as the fixture lives; the system clock comes back on destruction.
#include "engine/time_utils.h"

#include <mutex>

namespace valkyn::test {

class FixedClock {
public:
    explicit FixedClock(LocalTime time = {2026, 12, 14, 9, 5, 3, 7});
    ~FixedClock();
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

    void set(const LocalTime& time);
    // Moves the time on within the day (wraps at midnight; the date stays).
    void advanceMs(int ms);
    LocalTime now() const;

private:
    mutable std::mutex mutex_;
    LocalTime time_;
};

} // namespace valkyn::test
