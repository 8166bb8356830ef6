// What a replica holds, as an operator sees it: its files per level, the
// newest transaction, the transactions a recovery can reach and the holes in
// its history.
//
// A recovery needs a chain of files from TXID 1 that ends exactly at its
// target, each file starting at or before the previous one's end + 1 and
// ending after it. Inside a compacted range only the file's end can be
// reached; where level-0 files follow each other every TXID can.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/context.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

// An inclusive range of TXIDs.
struct TXIDSpan {
  TXID Min = 0;
  TXID Max = 0;
  bool operator==(const TXIDSpan&) const = default;
};

struct LevelSummary {
  int Level = 0;
  int64_t Files = 0;
  int64_t Bytes = 0;
};

struct ReplicaSummary {
  pgf::FileInfoSlice Files;          // by level, then MinTXID, then MaxTXID
  std::vector<LevelSummary> Levels;  // ascending, only levels that hold files
  TXID NewestTXID = 0;               // 0 for an empty replica
  std::vector<TXIDSpan> Reachable;   // ascending maximal runs of reachable TXIDs
  std::vector<TXIDSpan> Gaps;        // runs in 1..NewestTXID that no file covers
};

// The TXIDs that some chain of `files` ends at exactly, as ascending maximal
// runs.
std::vector<TXIDSpan> ReachableTXIDs(const pgf::FileInfoSlice& files);
// The TXIDs of `a` that `b` lacks, as ascending maximal runs; both are
// ascending runs that do not overlap.
std::vector<TXIDSpan> SpansMinus(const std::vector<TXIDSpan>& a, const std::vector<TXIDSpan>& b);
// How many TXIDs the runs hold.
uint64_t SpansCount(const std::vector<TXIDSpan>& spans);
// The runs of 1..newest that no file of `files` covers.
std::vector<TXIDSpan> UncoveredTXIDs(const pgf::FileInfoSlice& files, TXID newest);
// The reachable TXIDs nearest to `t` on either side (0 where there is
// none): what to offer someone who asked for a TXID no chain ends at.
struct NearbyTXIDs {
  TXID before = 0;  // the largest reachable TXID below t
  TXID after = 0;   // the smallest reachable TXID above t
};
NearbyTXIDs NearestReachable(const std::vector<TXIDSpan>& reachable, TXID t);
// When the state after TXID `t` was captured: the earliest creation time of
// the files of `files` that end at it (zero when none does or the store
// gives no times).
std::chrono::system_clock::time_point StateCreatedAt(const pgf::FileInfoSlice& files, TXID t);
// Whether `t` lies in one of the runs.
bool SpansContain(const std::vector<TXIDSpan>& spans, TXID t);
// Summarises a list of files (any order).
ReplicaSummary SummarizeFiles(pgf::FileInfoSlice files);
// Lists levels 0 to 9 of the replica and summarises them.
Result<ReplicaSummary> SummarizeReplica(const Context& ctx, ReplicaClient& client);

}  // namespace tarnwell
