// Follow mode: keeps a restored database current by applying the replica's
// new level-0 files to it in place, so that read-only SQLite users of the
// file see each new state. Gaps in level 0 (files compacted away) are filled
// from levels 1 to 8.
//
// Every file is staged (copied and validated completely) before the database
// is touched; only a file that passed is applied, under SQLite's exclusive
// lock, so readers never see a half-applied or damaged state. A file that
// fails validation leaves the database as it was and is tried again on the
// next pass. The TXID file advances after every pass that moved forward.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

// A second follower on one copy would apply older files over newer pages:
// every follower holds the copy's lock file ("<output>-follow.lock", which
// names the holding process) for as long as it runs. A lock held elsewhere
// fails at once with ErrFollowerRunning and the holder's process id.
extern const Error ErrFollowerRunning;
class FollowLock {
 public:
  static Result<FollowLock> Acquire(const std::string& outputPath);
  FollowLock(FollowLock&&) noexcept = default;
  FollowLock& operator=(FollowLock&&) noexcept = default;
  // Removes the lock file, then lets go of it.
  ~FollowLock();

 private:
  FollowLock(base::File f, std::string path) : f_(std::move(f)), path_(std::move(path)) {}
  base::File f_;
  std::string path_;
};
inline constexpr const char* kFollowLockSuffix = "-follow.lock";

// The loop: one pass every `interval` (<= 0: one second) until ctx ends,
// which is success. Only a failure to record progress ends it with an error.
Error follow(const Context& ctx, const std::shared_ptr<ReplicaClient>& client, const std::string& outputPath,
             TXID lastTXID, std::chrono::nanoseconds interval, const base::Logger& logger);

// The database file being followed and what every pass needs with it.
struct FollowTarget {
  ReplicaClient& client;
  base::File& db;
  const std::string& path;
  uint32_t pageSize;
  const base::Logger& logger;
  // Called after each applied file with the TXID the database is now at
  // (optional); an error ends the pass. Recording every file, not every
  // pass, keeps a restart from applying an older file over newer pages.
  std::function<Error(TXID)> applied;
};

// What a pass did: the TXID the database is at, also when a later file
// failed (the files before it stay applied, and are not applied again: doing
// so over newer pages would show readers a state that never existed).
struct FollowPass {
  TXID reached = 0;
  Error err;
  // What the pass saw of the replica: its newest TXID (at least reached),
  // and when the oldest file it saw that the copy does not hold yet was
  // created (the epoch when it saw none).
  TXID replicaTXID = 0;
  std::chrono::system_clock::time_point pendingSince{};
  // A file lies beyond the copy's TXID and nothing of the levels listed
  // continues to it.
  bool stuck = false;
};
// Applies the level-0 files after afterTXID, filling gaps from higher
// levels; reached is afterTXID when nothing applied. When no file of levels
// 0 to 8 continues from afterTXID (the files it needs were compacted into
// snapshots and removed), the pass moves on from the newest snapshot that
// reaches past it, with a warning; with no such snapshot either, a file
// lying beyond is an error.
FollowPass applyNewPGFFiles(const Context& ctx, const FollowTarget& t, TXID afterTXID);
// Applies files from levels 1..8 from afterTXID until gapMinTXID is reached.
FollowPass fillFollowGap(const Context& ctx, const FollowTarget& t, TXID afterTXID, TXID gapMinTXID);
// Stages one file, then writes its pages into the database under the lock.
Error applyPGFFile(const Context& ctx, const FollowTarget& t, const pgf::FileInfo& info);

// The page size recorded in a database header (bytes 16-17; 1 means 65536).
Result<uint32_t> readDatabasePageSize(base::File& db);

}  // namespace tarnwell
