// Compactor: replica maintenance over one ReplicaClient. It merges the newest
// files of a level into one file of the next level, checks that a level is
// gap-free, and removes files that retention no longer needs, but only after
// retention validation has proved that the deletion loses no recoverable
// state. Everything goes through the client, so a local directory and a
// bucket are maintained alike.
//
// The owner builds a Compactor with its client and logger, sets the members
// it wants and calls the operations from one thread; the Compactor keeps no
// state of its own between calls (the newest-file cache is the owner's,
// reached through CacheGetter and CacheSetter).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "internal/metrics.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

extern const base::Error ErrNoCompaction;  // "no compaction"

// Durations for owners that run retention periodically.
inline constexpr std::chrono::hours DefaultSnapshotRetention{24};
inline constexpr std::chrono::hours DefaultRetention{24};
inline constexpr std::chrono::hours DefaultRetentionCheckInterval{1};
inline constexpr std::chrono::minutes DefaultL0Retention{5};
inline constexpr std::chrono::seconds DefaultL0RetentionCheckInterval{15};

// "tarnwell_compaction_verify_error_count", label "db": failed
// post-compaction checks. Registered in the default registry at start-up.
internal::CounterVec& CompactionVerifyErrorCounterVec();

struct retentionDeletionLines;

class Compactor {
 public:
  Compactor(std::shared_ptr<ReplicaClient> client, base::Logger logger)
      : client(std::move(client)), logger(std::move(logger)) {}

  // The file of `level` with the highest MaxTXID (the earliest of equals);
  // a zero FileInfo when the level is empty. A cached entry is used as it
  // stands, without listing.
  base::Result<pgf::FileInfo> MaxPGFFileInfo(const base::Context& ctx, int level);

  // Merges the files of level dstLevel-1 above the newest file of dstLevel
  // into one new file of dstLevel (dstLevel >= 1); ErrNoCompaction when
  // there is nothing to merge. The merge runs in a thread of its own and
  // feeds WritePGFFile through a pipe without a buffer; the thread is joined
  // before any input is closed. The merged file carries no checksums, so
  // inputs that carry them fail with "write pgf file: ...".
  base::Result<pgf::FileInfoPtr> Compact(const base::Context& ctx, int dstLevel);

  // The files of `level`, in listing order, form one contiguous TXID range.
  base::Error VerifyLevelConsistency(const base::Context& ctx, int level);

  // Deletes snapshots created before now - retention, except the newest of
  // those (the base of every restore point after the cutoff, and the newest
  // of all when none is younger); returns the smallest MaxTXID among the
  // snapshots kept (0: none).
  base::Result<pgf::TXID> EnforceSnapshotRetention(const base::Context& ctx, std::chrono::nanoseconds retention);
  // The same in two steps, for an owner that runs the other levels'
  // retention between them: the plan chooses and proves (the proof of the
  // snapshots that stay needs the history that the other levels' retention
  // deletes), the finish deletes the snapshots the plan chose (whose ends
  // are the prefixes that proofs of the other levels' deletions start from).
  struct SnapshotRetention {
    pgf::FileInfoSlice deleted, retained;
    pgf::TXID minSnapshotTXID = 0;  // the smallest MaxTXID retained (0: none)
  };
  base::Result<SnapshotRetention> PlanSnapshotRetention(const base::Context& ctx, std::chrono::nanoseconds retention);
  base::Error FinishSnapshotRetention(const base::Context& ctx, const SnapshotRetention& plan);
  // Deletes every snapshot but the `keep` newest (at least one stays);
  // returns the smallest MaxTXID among those kept (0: none).
  base::Result<pgf::TXID> EnforceSnapshotCountRetention(const base::Context& ctx, size_t keep);
  // Deletes the files of `level` that end below txID, except the level's
  // last, once higher levels are proved to stand in for them (in full
  // validation only in whole units of a replacement's range, see
  // retention.cpp). With
  // createdBefore set, files created at or after it stay (their restore
  // points are within the window); a file without a creation time is old.
  base::Error EnforceRetentionByTXID(const base::Context& ctx, int level, pgf::TXID txID,
                                     std::chrono::system_clock::time_point createdBefore = {});
  // Deletes level-0 files older than now - retention that level 1 covers,
  // stopping at the first newer one; the level's last file stays.
  base::Error EnforceL0Retention(const base::Context& ctx, std::chrono::nanoseconds retention);

  void setLogger(base::Logger l) { logger = std::move(l); }
  // Whether retention validates in full mode (FullRetentionValidation, or
  // TARNWELL_FULL_RETENTION_VALIDATION read now).
  bool fullValidation() const;

  // The replica read and written; set before use.
  std::shared_ptr<ReplicaClient> client;
  base::Logger logger;
  // After each successful compaction, check the destination level.
  bool VerifyCompaction = false;
  // Whether retention deletes files from the replica (local copies go
  // through LocalFileDeleter either way).
  bool RetentionEnabled = false;
  // Retention chooses and validates its files as usual, reports them to
  // RetentionObserver and deletes nothing, neither from the replica nor
  // local copies: what a real call would delete, without deleting it.
  bool RetentionDryRun = false;
  // Retention validation in full mode for every call; without it, full
  // mode follows TARNWELL_FULL_RETENTION_VALIDATION, read on each call.
  bool FullRetentionValidation = false;
  // Incremented once per failed post-compaction check.
  internal::Counter* CompactionVerifyErrorCounter = nullptr;
  // A local copy of a source file; an error that is base::IsNotExist makes
  // the file be read from the replica instead.
  std::function<base::Result<std::unique_ptr<base::ReadCloser>>(int level, pgf::TXID minTXID, pgf::TXID maxTXID)>
      LocalFileOpener;
  // Removes the local copy of a file retention deleted.
  std::function<base::Error(int level, pgf::TXID minTXID, pgf::TXID maxTXID)> LocalFileDeleter;
  // Told the level and the files a retention call deletes, once validation
  // has passed: after the replica's deletion succeeded and before local
  // copies go, or in a dry run instead of deleting. Level-0 retention that
  // finds nothing to delete returns without calling it.
  std::function<void(int level, const pgf::FileInfoSlice& files)> RetentionObserver;
  // The owner's cache of the newest file of each level.
  std::function<std::optional<pgf::FileInfo>(int level)> CacheGetter;
  std::function<void(int level, const pgf::FileInfo& info)> CacheSetter;

 private:
  base::Error deleteRetained(const base::Context& ctx, int level, const pgf::FileInfoSlice& deleted,
                             const retentionDeletionLines& lines);
  // Lists the snapshots into `deleted` and lets the chooser move those that
  // stay into `retained`; then validates, deletes and returns the smallest
  // MaxTXID kept.
  using SnapshotChooser = std::function<void(pgf::FileInfoSlice& deleted, pgf::FileInfoSlice& retained)>;
  base::Result<pgf::TXID> enforceSnapshots(const base::Context& ctx, const SnapshotChooser& choose);
  base::Result<SnapshotRetention> planSnapshots(const base::Context& ctx, const SnapshotChooser& choose);
};

}  // namespace tarnwell
