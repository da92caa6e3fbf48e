#pragma once
// Local FILETIME stamps: 100-nanosecond intervals since 1 January 1601, counted in local time (the
// wall-clock reading of the local time zone, not UTC). Capture records carry them.
#include <chrono>
#include <cstdint>

namespace valkyn {

// Calendar fields of a local FILETIME.
struct FileTimeFields {
    int year = 1601, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, milliseconds = 0;
};

// The local FILETIME of a system-clock time, in the process's time zone.
std::uint64_t toLocalFileTime(std::chrono::system_clock::time_point time);

// A local FILETIME from calendar fields (no time-zone conversion); tests build stamps with it.
std::uint64_t fileTimeFromFields(const FileTimeFields& fields);

FileTimeFields fileTimeFields(std::uint64_t fileTime);

} // namespace valkyn
