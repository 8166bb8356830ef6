// The retry policy's reading of a service's Retry-After.
#include "objstore/retry.h"

#include <gtest/gtest.h>

namespace tarnwell::objstore {
namespace {

using std::chrono::milliseconds;

TEST(RetryTest, RetryAfterIsWholeSecondsCappedAtAFewSeconds) {
  const struct {
    const char* header;
    milliseconds want;
  } cases[] = {
      {"1", milliseconds(1000)},
      {"3", milliseconds(3000)},
      {"5", kMaxRetryAfter},
      {"3600", kMaxRetryAfter},
      {"99999999999999999999", milliseconds(0)},  // not an int64: ignored
      {"0", milliseconds(0)},
      {"-2", milliseconds(0)},
      {"", milliseconds(0)},
      {"1.5", milliseconds(0)},
      {"2 ", milliseconds(0)},
      {"Wed, 21 Oct 2015 07:28:00 GMT", milliseconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryAfter(c.header), c.want) << '"' << c.header << '"';
}

}  // namespace
}  // namespace tarnwell::objstore
