#include "objstore/rfc3339.h"

#include <algorithm>
#include <cstdio>

#include "base/sys_time.h"

namespace tarnwell::objstore {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::sys_days;

// Reads exactly `n` decimal digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(SysTime t) {
  // Counts, not time points: the day that holds the clock's earliest
  // instant starts before it, and converting that day back to nanoseconds
  // would overflow.
  const int64_t ns = std::chrono::time_point_cast<nanoseconds>(t).time_since_epoch().count();
  const int64_t sec = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
  const int64_t frac = (ns % 1000000000 + 1000000000) % 1000000000;
  const int64_t day = sec / 86400 - (sec % 86400 < 0 ? 1 : 0);
  const int64_t rest = sec - day * 86400;  // seconds into the day, >= 0
  const std::chrono::year_month_day ymd{sys_days(days(day))};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string_view fv = f;
    while (fv.back() == '0') fv.remove_suffix(1);
    out += fv;
  }
  out += 'Z';
  return out;
}

// Works in milliseconds throughout: a header's timestamp may lie far beyond
// what SysTime holds.
std::string FormatRFC3339Millis(int64_t unixMillis) {
  constexpr int64_t kMsPerDay = 86'400'000;
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
  constexpr int64_t kFirst = -62'167'219'200'000;
  constexpr int64_t kLast = 253'402'300'799'999;
  const int64_t ms = std::clamp(unixMillis, kFirst, kLast);
  const int64_t day = ms / kMsPerDay - (ms % kMsPerDay < 0 ? 1 : 0);
  const int64_t rest = ms - day * kMsPerDay;  // milliseconds into the day, >= 0
  const std::chrono::year_month_day ymd{sys_days(days(day))};
  const int64_t secs = rest / 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out = buf;
  if (const int frac = static_cast<int>(rest % 1000); frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", frac);
    std::string_view fv = f;
    while (fv.back() == '0') fv.remove_suffix(1);
    out += fv;
  }
  out += 'Z';
  return out;
}

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n == 9) return std::nullopt;
      frac = frac * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) frac *= 10;
  }
  int offsetMinutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Whole seconds first: the years 0000 to 9999 fit in them, not all of
  // them in SysTime's nanoseconds.
  const int64_t secs = (std::chrono::sys_seconds(sys_days(ymd)) + std::chrono::hours(hour) +
                        std::chrono::minutes(minute - offsetMinutes) + std::chrono::seconds(second))
                           .time_since_epoch()
                           .count();
  return base::SysTimeFromUnix(secs, frac);
}

}  // namespace tarnwell::objstore
