// Choosing the recovery chain among 100,000 candidates.
//
//   chain_select_bench [runs]
//
// Builds an inventory shaped like a long-lived replica: snapshots at level 9
// that stop short of the latest TXID, compacted runs at levels 1 to 8 (aligned
// runs and overlapping ones that start mid-run), and many level-0 files with a
// few missing, so the walk must route around the holes. Candidates are in
// listing order (level, then MinTXID) and carry the report strings and paths
// the engine gives them, so sorting moves what it moves in a real run. Times
// sortRecoveryCandidates followed by selectRecoveryChain, median of `runs`
// (default 7):
//
//   chain_select_ms: <milliseconds>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "figure_util.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery/recovery.h"

namespace {

using pgf::TXID;
using tarnwell::recoveryCandidate;

constexpr size_t kCandidates = 100000;
constexpr TXID kLatest = 5000000;

recoveryCandidate candidate(int level, TXID minTXID, TXID maxTXID, std::mt19937_64& rng) {
  recoveryCandidate c;
  c.info.Level = level;
  c.info.MinTXID = minTXID;
  c.info.MaxTXID = maxTXID;
  c.info.Size = static_cast<int64_t>(4096 + rng() % (1 << 20));
  c.object.Level = level;
  c.object.MinTXID = pgf::TXIDString(minTXID);
  c.object.MaxTXID = pgf::TXIDString(maxTXID);
  c.object.Size = c.info.Size;
  char sha[65];
  for (int i = 0; i < 64; ++i) sha[i] = "0123456789abcdef"[rng() % 16];
  sha[64] = 0;
  c.object.SHA256 = sha;
  c.path = "/var/tmp/tarnwell-validated-" + std::to_string(rng()) + ".pgf";
  return c;
}

std::vector<recoveryCandidate> inventory() {
  std::mt19937_64 rng(2024);
  std::vector<recoveryCandidate> out;
  // Level 9: a snapshot every 250,000 transactions, none at the latest.
  for (TXID end = 250000; end < kLatest; end += 250000) out.push_back(candidate(9, 1, end, rng));
  // Levels 1..8: aligned runs over the recent past, longer at higher levels,
  // plus runs that start half-way through an aligned one.
  const struct {
    int level;
    TXID span;
    TXID back;  // how far back from the latest the level reaches
  } levels[] = {{1, 16, 320000},      {2, 256, 2048000},    {3, 4096, 4096000},   {4, 65536, kLatest},
                {5, 131072, kLatest}, {6, 262144, kLatest}, {7, 524288, kLatest}, {8, 1048576, kLatest}};
  for (const auto& l : levels) {
    std::vector<recoveryCandidate> runs;
    const TXID from = kLatest - l.back + 1;
    for (TXID lo = from; lo + l.span - 1 <= kLatest; lo += l.span) {
      runs.push_back(candidate(l.level, lo, lo + l.span - 1, rng));
      if (rng() % 10 == 0 && lo + l.span + l.span / 2 - 1 <= kLatest) {
        runs.push_back(candidate(l.level, lo + l.span / 2, lo + l.span + l.span / 2 - 1, rng));
      }
    }
    out.insert(out.end(), runs.begin(), runs.end());
  }
  // Level 0 fills up to the count: one file per transaction, the most recent
  // ones, about one in two hundred missing.
  const size_t want = kCandidates - out.size();
  std::vector<recoveryCandidate> zero;
  for (TXID t = kLatest; zero.size() < want; --t) {
    if (rng() % 200 == 0) continue;
    zero.push_back(candidate(0, t, t, rng));
  }
  std::reverse(zero.begin(), zero.end());
  zero.insert(zero.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  // Listing order: level, then MinTXID, as the replica clients hand them out.
  std::stable_sort(zero.begin(), zero.end(), [](const recoveryCandidate& a, const recoveryCandidate& b) {
    if (a.info.Level != b.info.Level) return a.info.Level < b.info.Level;
    return a.info.MinTXID < b.info.MinTXID;
  });
  return zero;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::vector<recoveryCandidate> listed = inventory();
  if (listed.size() != kCandidates) {
    std::fprintf(stderr, "inventory has %zu candidates\n", listed.size());
    return 1;
  }
  std::vector<double> ms;
  tarnwell::RecoveryChain chain;
  for (int i = 0; i < runs; ++i) {
    std::vector<recoveryCandidate> candidates = listed;
    const auto start = figure::Clock::now();
    tarnwell::sortRecoveryCandidates(candidates);
    chain = tarnwell::selectRecoveryChain(candidates, kLatest);
    ms.push_back(figure::SecondsSince(start) * 1e3);
  }
  if (chain.reached != kLatest) {
    std::fprintf(stderr, "chain stops at %llu\n", static_cast<unsigned long long>(chain.reached));
    return 1;
  }
  std::fprintf(stderr, "%zu candidates, chain of %zu files\n", listed.size(), chain.picks.size());
  std::printf("chain_select_ms: %.1f\n", figure::Median(ms));
  return 0;
}
