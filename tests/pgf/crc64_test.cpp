#include "pgf/crc64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace pgf::crc64 {
namespace {

// One bit at a time, straight from the definition: the reference every
// faster path must match.
uint64_t UpdateBitwise(uint64_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xD800000000000000 : 0);
  }
  return crc;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct Path {
  const char* name;
  uint64_t (*update)(uint64_t, const uint8_t*, size_t);
  bool (*available)();
  friend void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }
};

bool Always() { return true; }

class Crc64PathTest : public testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " not supported by this CPU";
  }
  uint64_t Sum(const uint8_t* p, size_t n) const { return Finish(GetParam().update(kInit, p, n)); }
};

TEST_P(Crc64PathTest, KnownValues) {
  const std::string check = "123456789";
  EXPECT_EQ(Sum(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xB90956C775A41001u);

  EXPECT_EQ(Sum(nullptr, 0), 0u);
  EXPECT_EQ(GetParam().update(0x0123456789ABCDEF, nullptr, 0), 0x0123456789ABCDEFu);

  // Page 1 of 4096 zero bytes, prefixed by its big-endian page number, with the
  // checksum flag set.
  std::vector<uint8_t> page(4 + 4096, 0);
  page[3] = 1;
  EXPECT_EQ(Sum(page.data(), page.size()) | 0x8000000000000000, 0xD9328F592D9E733Du);
  // The same written as two pieces, as page checksums are.
  const uint64_t s = GetParam().update(GetParam().update(kInit, page.data(), 4), page.data() + 4, 4096);
  EXPECT_EQ(Finish(s) | 0x8000000000000000, 0xD9328F592D9E733Du);
}

// Every length through the block, lane and stride boundaries of the folding
// paths, from unaligned starts and from arbitrary running states.
TEST_P(Crc64PathTest, MatchesBitwiseReferenceAtEveryLength) {
  const std::vector<uint8_t> buf = RandomBytes(5200, 1);
  std::mt19937_64 rng(2);
  for (size_t n = 0; n <= 5000; ++n) {
    const size_t offset = n % 37;
    const uint64_t state = (n % 3 == 0) ? kInit : rng();
    ASSERT_EQ(GetParam().update(state, buf.data() + offset, n), UpdateBitwise(state, buf.data() + offset, n))
        << "length " << n << " offset " << offset;
  }
}

TEST_P(Crc64PathTest, OneMiB) {
  const std::vector<uint8_t> buf = RandomBytes((1u << 20) + 3, 3);
  for (size_t offset : {0, 3}) {
    EXPECT_EQ(GetParam().update(kInit, buf.data() + offset, 1u << 20),
              UpdateBitwise(kInit, buf.data() + offset, 1u << 20))
        << "offset " << offset;
  }
}

TEST_P(Crc64PathTest, PiecesGiveTheSameSumAsOneShot) {
  const std::vector<uint8_t> buf = RandomBytes(200000, 4);
  const uint64_t whole = Sum(buf.data(), buf.size());
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    // Mostly small pieces, with now and then one long enough for the wide loops.
    std::uniform_int_distribution<size_t> small(0, 300), large(0, 20000);
    uint64_t state = kInit;
    size_t pos = 0;
    while (pos < buf.size()) {
      size_t piece = (rng() % 8 == 0) ? large(rng) : small(rng);
      piece = std::min(piece, buf.size() - pos);
      state = GetParam().update(state, buf.data() + pos, piece);
      pos += piece;
    }
    ASSERT_EQ(Finish(state), whole) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, Crc64PathTest,
                         testing::Values(Path{"Portable", UpdatePortable, Always}, Path{"Clmul", UpdateClmul, HasClmul},
                                         Path{"WideClmul", UpdateWideClmul, HasWideClmul},
                                         Path{"Dispatched", Update, Always}),
                         [](const testing::TestParamInfo<Path>& info) { return std::string(info.param.name); });

TEST(Crc64Test, ChecksumIsFinishedUpdate) {
  const std::vector<uint8_t> buf = RandomBytes(1000, 6);
  EXPECT_EQ(Checksum(buf.data(), buf.size()), Finish(UpdateBitwise(kInit, buf.data(), buf.size())));
}

}  // namespace
}  // namespace pgf::crc64
