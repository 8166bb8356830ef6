#include "pgf/crc64_shift.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pgf/crc64.h"

namespace pgf::crc64 {
namespace {

// Shift(s) ^ Update(0, d) must be Update(s, d) for any register s.
TEST(ZeroShift, SplitsAnUpdate) {
  std::mt19937_64 rng(3);
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{512}, size_t{1000}, size_t{4096}, size_t{65536}}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> d(n);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    const ZeroShift shift(n);
    for (uint64_t s : {uint64_t{0}, kInit, uint64_t{rng()}, uint64_t{rng()}}) {
      EXPECT_EQ(shift(s) ^ Update(0, d.data(), n), Update(s, d.data(), n));
    }
  }
}

TEST(ZeroShift, SharedForPageSizesOnly) {
  EXPECT_EQ(PageShift(1000), nullptr);
  EXPECT_EQ(PageShift(256), nullptr);
  EXPECT_EQ(PageShift(131072), nullptr);
  ASSERT_NE(PageShift(4096), nullptr);
  EXPECT_EQ(PageShift(4096), PageShift(4096));
  std::vector<uint8_t> zeros(4096);
  EXPECT_EQ((*PageShift(4096))(kInit), Update(kInit, zeros.data(), zeros.size()));
}

}  // namespace
}  // namespace pgf::crc64
