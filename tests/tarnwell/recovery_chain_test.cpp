// Tests of chain selection over inventories of replica files.
#include "tarnwell/recovery/recovery_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {
namespace {

using pgf::TXID;

struct Range {
  int level;
  TXID min, max;
};

std::string Name(int level, TXID min, TXID max) { return base::Format("%d:%d-%d", level, min, max); }
std::string Name(const recoveryCandidate& c) { return Name(c.info.Level, c.info.MinTXID, c.info.MaxTXID); }

std::vector<recoveryCandidate> Candidates(const std::vector<Range>& ranges) {
  std::vector<recoveryCandidate> out;
  for (const Range& r : ranges) {
    recoveryCandidate c;
    c.info.Level = r.level;
    c.info.MinTXID = r.min;
    c.info.MaxTXID = r.max;
    c.object.Level = r.level;
    out.push_back(c);
  }
  return out;
}

// The walk exactly as it reads: rescan from the first candidate at every step.
RecoveryChain LiteralWalk(const std::vector<recoveryCandidate>& sorted, TXID target) {
  RecoveryChain chain;
  while (chain.reached < target) {
    bool found = false;
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (sorted[i].info.MinTXID <= chain.reached + 1 && sorted[i].info.MaxTXID > chain.reached) {
        chain.picks.push_back(i);
        chain.reached = sorted[i].info.MaxTXID;
        found = true;
        break;
      }
    }
    if (!found) break;
  }
  return chain;
}

std::vector<std::string> Picked(const std::vector<recoveryCandidate>& sorted, const RecoveryChain& chain) {
  std::vector<std::string> out;
  for (size_t i : chain.picks) out.push_back(Name(sorted[i]));
  return out;
}

TEST(SelectRecoveryChainTest, EdgeInventories) {
  struct Case {
    const char* name;
    std::vector<Range> files;
    TXID target;
    std::vector<std::string> chain;
    TXID reached;
  };
  const std::vector<Case> cases = {
      {"earlier start wins among equal ends", {{9, 1, 10}, {1, 5, 20}, {0, 11, 20}}, 20, {"9:1-10", "1:5-20"}, 20},
      {"higher level wins among equal ranges", {{1, 1, 100}, {9, 1, 100}}, 100, {"9:1-100"}, 100},
      {"gap stops the walk", {{9, 1, 10}, {0, 12, 20}}, 20, {"9:1-10"}, 10},
      {"furthest reach wins", {{9, 1, 5}, {0, 1, 3}, {0, 4, 9}, {1, 2, 8}, {0, 9, 9}}, 9, {"9:1-5", "0:4-9"}, 9},
      {"single-TXID files", {{0, 1, 1}, {0, 2, 2}, {0, 3, 3}}, 3, {"0:1-1", "0:2-2", "0:3-3"}, 3},
      {"nothing starts at 1", {{0, 2, 5}}, 5, {}, 0},
      {"no candidates", {}, 7, {}, 0},
      {"overlap past current", {{0, 1, 4}, {3, 2, 6}, {0, 6, 8}}, 8, {"0:1-4", "3:2-6", "0:6-8"}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<recoveryCandidate> cands = Candidates(c.files);
    sortRecoveryCandidates(cands);
    RecoveryChain got = selectRecoveryChain(cands, c.target);
    EXPECT_EQ(Picked(cands, got), c.chain);
    EXPECT_EQ(got.reached, c.reached);
  }
}

// Random inventories of every shape: dense and sparse, long compacted runs,
// the same range at several levels, gaps. The fast selection must pick the
// very candidates the literal walk picks and stop where it stops.
TEST(SelectRecoveryChainTest, MatchesTheLiteralWalkOnRandomInventories) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937_64 rng(seed);
    const TXID target = 1 + rng() % (seed % 3 == 0 ? 50 : 4000);
    const size_t n = rng() % (seed % 5 == 0 ? 3000 : 400);
    const unsigned longRuns = rng() % 30;  // percent of files that span far
    std::vector<Range> files;
    while (files.size() < n) {
      if (!files.empty() && rng() % 8 == 0) {
        Range dup = files[rng() % files.size()];
        dup.level = static_cast<int>(rng() % 10);
        files.push_back(dup);
        continue;
      }
      TXID min = rng() % 20 == 0 ? 1 : 1 + rng() % target;
      TXID len = rng() % 100 < longRuns ? rng() % (target / 2 + 1) : rng() % 4;
      files.push_back({static_cast<int>(rng() % 10), min, std::min(target, min + len)});
    }
    std::vector<recoveryCandidate> cands = Candidates(files);
    sortRecoveryCandidates(cands);
    ASSERT_TRUE(std::is_sorted(cands.begin(), cands.end(),
                               [](const recoveryCandidate& a, const recoveryCandidate& b) {
                                 if (a.info.MaxTXID != b.info.MaxTXID) return a.info.MaxTXID > b.info.MaxTXID;
                                 if (a.info.MinTXID != b.info.MinTXID) return a.info.MinTXID < b.info.MinTXID;
                                 return a.info.Level > b.info.Level;
                               }))
        << "seed " << seed;

    RecoveryChain want = LiteralWalk(cands, target);
    RecoveryChain got = selectRecoveryChain(cands, target);
    ASSERT_EQ(got.picks, want.picks) << "seed " << seed << " n " << n << " target " << target;
    ASSERT_EQ(got.reached, want.reached) << "seed " << seed;
  }
}

}  // namespace
}  // namespace tarnwell
