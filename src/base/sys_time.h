// Instants of the system clock made from counts that reach much further. The
// clock holds nanoseconds in 64 bits (the years 1677 to 2262); a PGF header's
// milliseconds and a file's seconds go far beyond, and converting them
// blindly overflows. Here they saturate to the clock's ends instead: an
// instant past the range (or within its last second) reads as the latest the
// clock can hold, which still sorts after every earlier one.
#pragma once

#include <chrono>
#include <cstdint>

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// Milliseconds since 1970-01-01 UTC.
SysTime SysTimeFromUnixMillis(int64_t ms);
// Seconds since 1970-01-01 UTC and nanoseconds into that second (0 to
// 999,999,999).
SysTime SysTimeFromUnix(int64_t sec, int64_t nsec);

}  // namespace base
