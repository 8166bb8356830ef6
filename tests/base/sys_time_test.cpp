#include "base/sys_time.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "base/assert_ok.h"
#include "base/file.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Within the clock's range the instant is exact; beyond it (a header
// timestamp in the year 9999, or any 64-bit count) it saturates.
TEST(SysTime, FromCountsSaturatesAtTheClocksEnds) {
  struct Case {
    int64_t ms;
    SysTime want;
  };
  const Case millis[] = {
      {0, SysTime()},
      {1700000000123, SysTime(milliseconds(1700000000123))},
      {-1, SysTime(milliseconds(-1))},
      {9'000'000'000'000, SysTime(milliseconds(9'000'000'000'000))},  // 2255
      {253'402'300'799'000, SysTime::max()},                          // 9999-12-31T23:59:59Z
      {kMax, SysTime::max()},
      {-253'402'300'799'000, SysTime::min()},
      {kMin, SysTime::min()},
  };
  for (const Case& c : millis) EXPECT_EQ(SysTimeFromUnixMillis(c.ms), c.want) << c.ms;

  EXPECT_EQ(SysTimeFromUnix(1700000000, 5), SysTime(seconds(1700000000) + nanoseconds(5)));
  EXPECT_EQ(SysTimeFromUnix(-1, 999'999'999), SysTime(nanoseconds(-1)));
  EXPECT_EQ(SysTimeFromUnix(32'503'680'000, 0), SysTime::max());  // 3000-01-01
  EXPECT_EQ(SysTimeFromUnix(kMax, 999'999'999), SysTime::max());
  EXPECT_EQ(SysTimeFromUnix(kMin, 0), SysTime::min());
}

// A file whose modification time lies past the clock's range (anyone can set
// one) is listed with the latest time the clock holds.
TEST(SysTime, FileTimesBeyondTheClockSaturate) {
  auto d = MkdirTemp("", "sys-time-test-*");
  ASSERT_TRUE(d) << d.error().message();
  const std::string path = *d + "/far";
  ASSERT_OK(WriteFileString(path, "x"));
  struct timespec times[2] = {{32'503'680'000, 0}, {32'503'680'000, 0}};  // 3000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto st = Stat(path);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->mtime, SysTime::max());
  EXPECT_OK(RemoveAll(*d));
}

}  // namespace
}  // namespace base
