#include "tarnwell/recovery/page_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace tarnwell {
namespace {

constexpr uint32_t kChunk = 65536;

// Page numbers where the bitmap's words and chunks meet.
std::vector<uint32_t> Edges() {
  std::vector<uint32_t> v = {0, 1, 62, 63, 64, 65, 127, 128, 0xffffffffu, 0xfffffffeu, 0xffff0000u};
  for (uint32_t c : {1u, 2u, 7u}) {
    for (int d = -2; d <= 2; ++d) v.push_back(c * kChunk + d);
  }
  return v;
}

void ExpectSame(const PageSet& got, const std::set<uint32_t>& want, const std::vector<uint32_t>& probes) {
  EXPECT_EQ(got.Size(), want.size());
  for (uint32_t p : probes) EXPECT_EQ(got.Contains(p), want.count(p) == 1) << "page " << p;
}

TEST(PageSetTest, AddContainsAtWordAndChunkEdges) {
  PageSet s;
  std::set<uint32_t> want;
  std::vector<uint32_t> probes;
  for (uint32_t p : Edges()) probes.insert(probes.end(), {p - 1, p, p + 1});
  ExpectSame(s, want, probes);
  for (uint32_t p : Edges()) {
    s.Add(p);
    s.Add(p);  // adding twice changes nothing
    want.insert(p);
    ExpectSame(s, want, probes);
  }
  s.Clear();
  ExpectSame(s, {}, probes);
}

TEST(PageSetTest, TruncateAboveKeepsExactlyUpToMax) {
  for (uint32_t max : Edges()) {
    SCOPED_TRACE(max);
    PageSet s;
    std::set<uint32_t> want;
    for (uint32_t p : Edges()) {
      s.Add(p);
      if (p <= max) want.insert(p);
    }
    s.TruncateAbove(max);
    std::vector<uint32_t> probes = Edges();
    ExpectSame(s, want, probes);
    // Pages re-added above the cut count again; the cut left no stale bits.
    s.Add(max);
    want.insert(max);
    ExpectSame(s, want, probes);
  }
}

// Random operations against std::set, concentrated around chunk edges.
TEST(PageSetTest, AgreesWithAnOrderedSet) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    auto page = [&] {
      uint32_t chunk = rng() % 4;
      int32_t near = static_cast<int32_t>(rng() % 300) - 150;
      return static_cast<uint32_t>(static_cast<int64_t>(chunk) * kChunk + near + (chunk == 0 ? 150 : 0));
    };
    PageSet s;
    std::set<uint32_t> want;
    for (int op = 0; op < 2000; ++op) {
      uint32_t p = page();
      switch (rng() % 20) {
        case 0: {
          s.TruncateAbove(p);
          want.erase(want.upper_bound(p), want.end());
          break;
        }
        case 1:
          if (rng() % 10 == 0) {
            s.Clear();
            want.clear();
          }
          break;
        default: s.Add(p); want.insert(p);
      }
      ASSERT_EQ(s.Contains(p), want.count(p) == 1) << "seed " << seed << " op " << op << " page " << p;
    }
    ASSERT_EQ(s.Size(), want.size()) << "seed " << seed;
    for (uint32_t p : want) ASSERT_TRUE(s.Contains(p)) << p;
  }
}

}  // namespace
}  // namespace tarnwell
