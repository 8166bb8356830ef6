// Replica copies its handle's level-0 files to a replica through a
// ReplicaClient, one file per TXID, in TXID order, never skipping one. Its
// loop (a thread of its own, from Start to Stop) wakes after the handle's
// capture cycles, backs off on errors, and resets the handle's local state
// when a local file turns out to be missing or corrupted.
//
// The replica's position is a cache of what the replica holds: computed from
// the replica when unknown, advanced after every upload, forgotten after any
// failure so that the next run asks the replica again.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"
#include "tarnwell/restore/restore.h"

namespace tarnwell {

class DB;

// "no position, waiting for data": Sync found nothing captured yet, as at
// every start without local state until the first capture cycle ends. Not a
// failure: the loop waits for the next cycle.
extern const base::Error ErrNoPosition;
// "replica lost its history": the replica no longer holds the file of the
// TXID last uploaded to it (deleted behind the engine's back). The loop
// starts the replica again from a snapshot (ResetLocalState).
extern const base::Error ErrReplicaLostHistory;

class Replica {
 public:
  Replica(DB* db, std::shared_ptr<ReplicaClient> client);
  ~Replica();
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  std::shared_ptr<ReplicaClient> Client;
  // The replica as the handle's replication state names it for other
  // processes: a directory or a URL without credentials. Empty: no state
  // is recorded.
  std::string URL;
  std::chrono::nanoseconds SyncInterval = std::chrono::seconds(1);
  bool MonitorEnabled = true;
  bool AutoRecoverEnabled = true;

  base::Error Start(const base::Context& ctx);
  // Stops the loop and waits for it; `hard` also closes the file it holds.
  base::Error Stop(bool hard);

  // Uploads every level-0 file after the replica's TXID up to the handle's;
  // ErrNoPosition before the handle's first capture.
  base::Error Sync(const base::Context& ctx);
  base::Error uploadPGFFile(const base::Context& ctx, int level, pgf::TXID minTXID, pgf::TXID maxTXID);
  // The replica's newest TXID over every level (a compacted replica keeps its
  // newest TXID above level 0), checksum 0.
  base::Result<pgf::Pos> calcPos(const base::Context& ctx);
  // The file with the largest MaxTXID of one level, if any.
  base::Result<std::optional<pgf::FileInfo>> MaxPGFFileInfo(const base::Context& ctx, int level);

  // Restores opt.OutputPath from this replica (and follows it with
  // opt.Follow); see restore.h.
  base::Error Restore(const base::Context& ctx, const RestoreOptions& opt);

  pgf::Pos Pos();
  void SetPos(pgf::Pos pos);
  base::Logger Logger() const;

 private:
  void monitor(std::stop_token st, base::Context ctx);
  // `known`: the header of a file this process uploaded (else the local
  // copy's, if there is one).
  base::Error checkReplicaContinues(const base::Context& ctx, pgf::TXID txid, const pgf::Header* known)
      REQUIRES(syncMu_);
  const pgf::Header* knownHeader(pgf::TXID txid) const REQUIRES(syncMu_);
  base::Error uploadLevel0(const base::Context& ctx, pgf::TXID txid) REQUIRES(syncMu_);
  base::Error checkReplicaReaches(const base::Context& ctx, pgf::TXID txid) REQUIRES(syncMu_);
  base::Error checkContinuity(const base::Context& ctx, pgf::TXID from) REQUIRES(syncMu_);
  base::Error uploadBase(const base::Context& ctx, pgf::TXID txid);
  base::Error uploadOwedBase(const base::Context& ctx, pgf::TXID dbTXID, int64_t& uploaded) REQUIRES(syncMu_);
  // One upload run: the position, the check that the replica still holds
  // what the previous run built on, a base owed, with `checkReach` the
  // restore-plan check of the position, and the uploads.
  base::Error run(const base::Context& ctx, bool checkReach) REQUIRES(syncMu_);
  base::Error runSteps(const base::Context& ctx, bool checkReach, int64_t& uploaded) REQUIRES(syncMu_);
  base::Result<std::optional<pgf::Header>> otherFile(const base::Context& ctx, const pgf::FileInfo& fi,
                                                     base::File& local);
  base::Error otherProcess(const pgf::FileInfo& fi, const pgf::Header& theirs);
  std::string name() const;
  base::Error uploadRefused(const base::Context& ctx, base::File& local, const pgf::FileInfo& fi,
                            const base::Error& err);

  DB* const db_;
  base::SharedMutex mu_;
  pgf::Pos pos_ GUARDED_BY(mu_);
  base::Mutex syncMu_ ACQUIRED_BEFORE(mu_);  // an upload run moves the position as it goes
  // Uploads are logged one by one at debug level and summed up at info
  // level: the first one at once, then at most once a minute.
  int64_t uploadedSinceLog_ GUARDED_BY(syncMu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> lastUploadLog_ GUARDED_BY(syncMu_);
  // When a restore plan last reached the replica's position (unset: the next
  // run checks).
  std::optional<std::chrono::steady_clock::time_point> lastReachCheck_ GUARDED_BY(syncMu_);
  // The TXID the last run that uploaded built on, with its header when this
  // process uploaded it (unset: none since the position was last computed):
  // the next such run checks it is still there.
  std::optional<std::pair<pgf::TXID, std::optional<pgf::Header>>> builtOn_ GUARDED_BY(syncMu_);
  // The newest level-0 file this process uploaded and its header.
  std::optional<std::pair<pgf::TXID, pgf::Header>> uploaded_ GUARDED_BY(syncMu_);
  base::Mutex muf_;
  base::File f_ GUARDED_BY(muf_);

  base::Mutex loopMu_;
  base::CancelFunc cancel_ GUARDED_BY(loopMu_);
  std::jthread thread_ GUARDED_BY(loopMu_);
};

}  // namespace tarnwell
