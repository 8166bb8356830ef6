#include "base/sys_time.h"

namespace base {

namespace {

using Duration = SysTime::duration;

// Whole units of D that the clock holds either way from the epoch, less one,
// so that a count within them plus any fraction of a unit still fits.
template <typename D>
constexpr int64_t Reach() {
  return std::chrono::duration_cast<D>(Duration::max()).count() - 1;
}

}  // namespace

SysTime SysTimeFromUnixMillis(int64_t ms) {
  constexpr int64_t reach = Reach<std::chrono::milliseconds>();
  if (ms > reach) return SysTime::max();
  if (ms < -reach) return SysTime::min();
  return SysTime(std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms)));
}

SysTime SysTimeFromUnix(int64_t sec, int64_t nsec) {
  constexpr int64_t reach = Reach<std::chrono::seconds>();
  if (sec > reach) return SysTime::max();
  if (sec < -reach) return SysTime::min();
  return SysTime(std::chrono::duration_cast<Duration>(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

}  // namespace base
