// Restore: rebuilds a database from a replica at a TXID, at a point in time
// or at its latest state. The plan is the smallest chain of files across the
// levels (a snapshot, then the files that reach furthest); the chain is merged
// in one pass on a thread of its own and decoded straight into a temporary
// database next to the output, so neither the merged file nor the database is
// held in memory. The result is checked with SQLite before it is published,
// and published with a hard link, so an existing path is never replaced.
//
// Unlike recovery, restore trusts the files' own checksums (they are checked
// as the chain is decoded) instead of staging each file first.
//
// The TXID file ("<database>-txid") records how far a restored database has
// got, so that a follower can resume after a crash.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

enum class IntegrityCheckMode : int {
  kNone = 0,
  kQuick = 1,  // PRAGMA quick_check
  kFull = 2,   // PRAGMA integrity_check
};

// Bytes of the plan read so far out of its total, and files read to their end.
struct RestoreProgress {
  int64_t bytes = 0;
  int64_t totalBytes = 0;
  int files = 0;
  int totalFiles = 0;
};

// The state a restore published: the TXID the database is at and the time
// the file that brought it there was created (its capture time; a merged
// file carries its newest input's).
struct RestoredState {
  pgf::TXID TXID = 0;
  std::chrono::system_clock::time_point CreatedAt{};
  int Files = 0;  // in the plan
};

struct RestoreOptions {
  std::string OutputPath;
  pgf::TXID TXID = 0;                                 // 0: latest
  std::chrono::system_clock::time_point Timestamp{};  // epoch: not set
  int Parallelism = 0;                                // unused by this path
  bool Follow = false;
  std::chrono::nanoseconds FollowInterval{0};  // <= 0: one second
  IntegrityCheckMode IntegrityCheck = IntegrityCheckMode::kNone;
  // Planned files merged in one pass at most (0: 256); a longer plan is
  // merged run by run over the database, so memory and connections stay
  // bounded however many files it holds.
  size_t MergeFanIn = 0;
  // Called from the merging thread as the plan's files are read; optional.
  std::function<void(const RestoreProgress&)> Progress;
  // With Follow: called once the copy's follower lock is held, before the
  // replica is read; an error ends the restore with it. Optional.
  std::function<Error()> FollowLocked;
  // Called once the restored database is published (before a follower
  // starts following), on the calling thread; optional.
  std::function<void(const RestoredState&)> Restored;
};

// One listed level while a plan is made: `current` is the file read from the
// iterator and not yet consumed, `candidate` the best next step found so far.
struct restoreLevelCursor {
  std::unique_ptr<pgf::FileIterator> itr;
  pgf::FileInfoPtr current;
  pgf::FileInfoPtr candidate;
  bool done = false;

  // Advances the iterator when nothing is current; done at its end.
  Error ensureCurrent();
  // Moves the cursor past every file that starts within currentMax + 1,
  // keeping the best that reaches past currentMax and suits txID/timestamp.
  Error refresh(TXID currentMax, TXID txID, std::chrono::system_clock::time_point timestamp);
};

// Whether `next` is a better next step than `curr`: reaches further, then
// starts earlier, then sits at a higher level, then was created earlier.
bool restoreCandidateBetter(const pgf::FileInfo& curr, const pgf::FileInfo& next);

struct RestorePlanIterators {
  pgf::FileInfoPtr snapshot;                // null when none suits
  std::vector<restoreLevelCursor> cursors;  // highest level first
};
// Lists the snapshot level and levels 0..maxLevel in parallel and waits for
// all of them. On failure every iterator opened is closed.
Result<RestorePlanIterators> openRestorePlanIterators(const Context& ctx, ReplicaClient& client, TXID txID,
                                                      std::chrono::system_clock::time_point timestamp,
                                                      const base::Logger& logger, int maxLevel);

// The chain to apply, in order. A zero txID and epoch timestamp mean the
// latest state. ErrTxNotAvailable when no chain reaches the target.
Result<pgf::FileInfoSlice> CalcRestorePlan(const Context& ctx, ReplicaClient& client, TXID txID,
                                           std::chrono::system_clock::time_point timestamp, const base::Logger& logger);

// Restores opt.OutputPath from the replica and, with opt.Follow, keeps it
// following the replica until ctx ends (which then is success).
Error Restore(const Context& ctx, const std::shared_ptr<ReplicaClient>& client, const RestoreOptions& opt,
              const base::Logger& logger);

// Runs SQLite's quick or full check on dbPath; mode kNone does nothing.
Error checkIntegrity(const Context& ctx, const std::string& dbPath, IntegrityCheckMode mode);

// Replaces outputPath + "-txid" atomically with the TXID's text and a newline.
Error WriteTXIDFile(const std::string& outputPath, TXID txid);
// The TXID recorded for outputPath; 0 without error when there is no file.
Result<TXID> ReadTXIDFile(const std::string& outputPath);

}  // namespace tarnwell
