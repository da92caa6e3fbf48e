/*
 * Converts between system-clock times, calendar fields and local FILETIME tick counts.
 * toLocalFileTime moves a Unix-epoch tick count by the local UTC offset and the 1601–1970 gap;
 * fileTimeFromFields and fileTimeFields go between ticks and fields through two day-count helpers,
 * with no time-zone step.
 */
#include "display/file_time.h"

#include <ctime>

namespace valkyn {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDifference = 11'644'473'600;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March so that the leap day comes last; January and February count in
    // the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March, e.g. 1 March gives (153*0+2)/5 + 0 = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: splits a day count since 1970-01-01 into year, month and day.
void civilFromDays(std::int64_t z, int& year, int& month, int& day)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

} // namespace

std::uint64_t toLocalFileTime(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto ticks =
        duration_cast<duration<std::int64_t, std::ratio<1, kTicksPerSecond>>>(time.time_since_epoch()).count();
    // Floors to whole seconds: -15,000,000 ticks gives -1 with remainder below zero, so -2
    // seconds.
    std::time_t seconds = static_cast<std::time_t>(ticks / kTicksPerSecond - (ticks % kTicksPerSecond < 0 ? 1 : 0));
    std::tm local{};
    long offset = 0;
    // If localtime_r fails, the offset stays 0 and the stamp counts UTC.
    if (::localtime_r(&seconds, &local) != nullptr)
        offset = local.tm_gmtoff;
    const std::int64_t value = ticks + (offset + kEpochDifference) * kTicksPerSecond;
    // Times before 1601 clamp to 0.
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::uint64_t fileTimeFromFields(const FileTimeFields& f)
{
    const std::int64_t days = daysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
    const std::int64_t seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second + kEpochDifference;
    return static_cast<std::uint64_t>(seconds * kTicksPerSecond + std::int64_t{f.milliseconds} * 10'000);
}

FileTimeFields fileTimeFields(std::uint64_t fileTime)
{
    FileTimeFields f;
    const std::int64_t totalSeconds = static_cast<std::int64_t>(fileTime / kTicksPerSecond);
    f.milliseconds = static_cast<int>((fileTime % kTicksPerSecond) / 10'000);
    const std::int64_t unixSeconds = totalSeconds - kEpochDifference;
    std::int64_t days = unixSeconds / 86400;
    std::int64_t rest = unixSeconds % 86400;
    // Floors for stamps before 1970: unixSeconds -1 gives days -1 and rest 86399, that is
    // 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    civilFromDays(days, f.year, f.month, f.day);
    f.hour = static_cast<int>(rest / 3600);
    f.minute = static_cast<int>(rest / 60 % 60);
    f.second = static_cast<int>(rest % 60);
    return f;
}

} // namespace valkyn
