#pragma once
// The local wall-clock time as the log prefixes, debug traces and capture time stamps show it.
// The clock can be replaced (tests pin it); by default it reads the system clock in local time.
#include <functional>

namespace valkyn {

struct LocalTime {
    int year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0; // within the current second, 0..999

    bool operator==(const LocalTime&) const = default;
};

// Any thread.
LocalTime localNow();

// Replaces the clock for the whole process; an empty function restores the system clock. Meant for
// tests (tests/support/fixed_clock.h); call it while no other thread reads the clock.
void setLocalClock(std::function<LocalTime()> clock);

} // namespace valkyn
