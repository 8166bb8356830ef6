// RFC 3339 date-times as the object stores and these clients write them: a
// service's object times ("2023-11-14T22:13:20.123Z") and the
// "tarnwell-timestamp" metadata value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::objstore {

using SysTime = std::chrono::system_clock::time_point;

// UTC, with the fraction of a second written only as far as it is non-zero
// (up to nine digits) and no fraction at all for a whole second.
std::string FormatRFC3339(SysTime t);
// The same for milliseconds since the Unix epoch (a PGF header's timestamp),
// exact over the years the format can write (0000 to 9999); beyond them the
// text saturates to the first or last millisecond of that range.
std::string FormatRFC3339Millis(int64_t unixMillis);

// Parses date "T" time, an optional fraction of up to nine digits, and "Z" or
// a numeric offset ("+01:00"); the result is the instant it names, saturated
// to SysTime's range (about 1677 to 2262) when it lies beyond. Anything else
// (including out-of-range fields) gives nothing.
std::optional<SysTime> ParseRFC3339(std::string_view s);

}  // namespace tarnwell::objstore
