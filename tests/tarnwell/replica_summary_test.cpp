#include "tarnwell/replica/replica_summary.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tarnwell {
namespace {

pgf::FileInfoPtr file(int level, TXID min, TXID max, int64_t size = 100) {
  auto f = std::make_shared<pgf::FileInfo>();
  f->Level = level;
  f->MinTXID = min;
  f->MaxTXID = max;
  f->Size = size;
  return f;
}

TEST(ReplicaSummary, ReachableTXIDsAndGaps) {
  struct Case {
    const char* name;
    pgf::FileInfoSlice files;
    std::vector<TXIDSpan> reachable;
    std::vector<TXIDSpan> gaps;
  };
  const Case cases[] = {
      {"empty replica", {}, {}, {}},
      {"snapshot then level-0 files run together",
       {file(9, 1, 100), file(0, 101, 101), file(0, 102, 102), file(0, 103, 103)},
       {{100, 103}},
       {}},
      {"inside a compacted range only its end",
       {file(9, 1, 10), file(1, 11, 20), file(0, 21, 21)},
       {{10, 10}, {20, 21}},
       {}},
      {"an overlapping file continues a chain", {file(9, 1, 10), file(1, 5, 20)}, {{10, 10}, {20, 20}}, {}},
      {"a file inside a snapshot cannot end a chain", {file(9, 1, 10), file(0, 3, 5)}, {{10, 10}}, {}},
      {"a hole cuts the history", {file(9, 1, 10), file(0, 12, 12), file(0, 13, 13)}, {{10, 10}}, {{11, 11}}},
      {"no snapshot", {file(0, 2, 5), file(0, 6, 6)}, {}, {{1, 1}}},
      {"several holes", {file(9, 1, 3), file(0, 6, 6), file(0, 9, 9)}, {{3, 3}}, {{4, 5}, {7, 8}}},
      {"older snapshots and levels in any order",
       {file(0, 8, 8), file(9, 1, 7), file(3, 4, 7), file(9, 1, 3), file(1, 4, 5), file(0, 6, 6)},
       {{3, 3}, {5, 8}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicaSummary s = SummarizeFiles(c.files);
    EXPECT_EQ(s.Reachable, c.reachable);
    EXPECT_EQ(s.Gaps, c.gaps);
  }
}

TEST(ReplicaSummary, SpansMinus) {
  struct Case {
    std::vector<TXIDSpan> a, b, want;
  } cases[] = {
      {{{1, 10}, {20, 30}}, {{3, 4}, {8, 22}, {30, 30}}, {{1, 2}, {5, 7}, {23, 29}}},
      {{{5, 5}}, {}, {{5, 5}}},
      {{{1, 5}}, {{1, 5}}, {}},
      {{{1, 5}}, {{0, 9}}, {}},
      {{{4, 9}}, {{1, 2}, {12, 14}}, {{4, 9}}},
  };
  for (const Case& tc : cases) EXPECT_EQ(SpansMinus(tc.a, tc.b), tc.want);
  EXPECT_EQ(SpansCount(cases[0].want), 12u);
}

TEST(ReplicaSummary, LevelsAndNewest) {
  ReplicaSummary s = SummarizeFiles({file(0, 12, 12, 5), file(9, 1, 10, 1000), file(0, 11, 11, 7)});
  ASSERT_EQ(s.Levels.size(), 2u);
  EXPECT_EQ(s.Levels[0].Level, 0);
  EXPECT_EQ(s.Levels[0].Files, 2);
  EXPECT_EQ(s.Levels[0].Bytes, 12);
  EXPECT_EQ(s.Levels[1].Level, 9);
  EXPECT_EQ(s.NewestTXID, 12u);
  ASSERT_EQ(s.Files.size(), 3u);
  EXPECT_EQ(s.Files[0]->MinTXID, 11u);  // by level, then TXID
  EXPECT_EQ(s.Files[2]->Level, 9);
}

// What a request for an unreachable TXID is offered: the nearest reachable
// TXIDs on each side, whether the TXID is inside a run, between runs or
// outside all of them.
TEST(ReplicaSummary, NearestReachable) {
  const std::vector<TXIDSpan> runs = {{1, 1}, {5, 8}, {20, 20}};
  struct Case {
    TXID t;
    NearbyTXIDs want;
  } cases[] = {
      {3, {1, 5}}, {12, {8, 20}}, {30, {20, 0}}, {6, {5, 7}}, {8, {7, 20}}, {1, {0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    NearbyTXIDs got = NearestReachable(runs, c.t);
    EXPECT_EQ(got.before, c.want.before);
    EXPECT_EQ(got.after, c.want.after);
    EXPECT_EQ(SpansContain(runs, c.t), c.t == 1 || c.t == 6 || c.t == 8);
  }
  EXPECT_EQ(NearestReachable({}, 4).before, 0u);
  EXPECT_EQ(NearestReachable({}, 4).after, 0u);
}

}  // namespace
}  // namespace tarnwell
