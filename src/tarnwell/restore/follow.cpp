#include "tarnwell/restore/follow.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "base/bufio.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "internal/file_lock.h"
#include "internal/metrics.h"
#include "pgf/decoder.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/replica/prefetch.h"
#include "tarnwell/restore/restore.h"
#include "tarnwell/restore/rollback_journal.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

using base::Errorf;
using pgf::FileInfoPtr;

namespace {

// Offsets in page 1 of a SQLite database.
constexpr size_t kWriteVersionOffset = 18;
constexpr size_t kReadVersionOffset = 19;
constexpr size_t kChangeCounterOffset = 24;
constexpr size_t kHeaderPrefix = 28;  // up to and including the change counter

// Page 1 as readers must see it after an applied file: format versions 1/1
// (no WAL) and a change counter that differs from the one on disk, so that
// every connection drops its page cache.
void markPage1(uint8_t* header, uint32_t counterOnDisk) {
  thread_local std::mt19937 rng{std::random_device{}()};
  header[kWriteVersionOffset] = 1;
  header[kReadVersionOffset] = 1;
  uint32_t counter = rng();
  if (counter == counterOnDisk) counter++;
  pgf::PutU32(header + kChangeCounterOffset, counter);
}

// Closes a level's iterator, joining a close failure with `err`.
Error closeIterator(pgf::FileIterator& itr, Error err, int level) {
  if (Error cerr = itr.Close()) {
    Error wrapped = Errorf("close level %d pgf iterator: %w", level, cerr);
    return err ? base::Join({err, wrapped}) : wrapped;
  }
  return err;
}

// Whether the database size a file leaves is one its pages and the copy
// support: every page it adds beyond the copy's end is in the file (a size
// claimed without them would leave holes, or a sparse file of terabytes),
// and page 1 records the same size (a size smaller than that would cut off
// pages the database still uses). A file of size 0 changes no size.
Error checkDatabaseSize(const ValidatedPGF& file, uint32_t copyPages, uint32_t page1Size) {
  const uint32_t commit = file.Header.Commit;
  if (commit == 0) return Error();
  if (page1Size != commit) {
    return Errorf("database size %d pages disagrees with page 1, which records %d", commit, page1Size);
  }
  if (commit <= copyPages) return Error();
  uint64_t added = 0;
  for (auto it = file.Index.upper_bound(copyPages); it != file.Index.end(); ++it) added++;
  const uint32_t lockPgno = file.Header.LockPgno();
  const uint64_t needed = commit - copyPages - (lockPgno > copyPages && lockPgno <= commit ? 1 : 0);
  if (added != needed) {
    return Errorf("database size %d pages is not supported: the database has %d pages and the file adds %d", commit,
                  copyPages, static_cast<int64_t>(added));
  }
  return Error();
}

}  // namespace

const Error ErrFollowerRunning = Error::New("already followed by another process");

Result<FollowLock> FollowLock::Acquire(const std::string& outputPath) {
  const std::string path = outputPath + kFollowLockSuffix;
  for (;;) {
    auto f = base::File::Open(path, base::File::kRead | base::File::kWrite | base::File::kCreate, 0644);
    if (!f) return Errorf("open follow lock file: %w", f.error());
    if (Error err = internal::TryLockAdvisory(*f)) {
      if (!base::HasErrno(err, EWOULDBLOCK)) return Errorf("lock follow lock file: %w", err);
      auto holder = base::ReadFileString(path);
      std::string pid = holder ? *holder : "";
      while (!pid.empty() && std::isspace(static_cast<unsigned char>(pid.back()))) pid.pop_back();
      return Errorf("cannot follow %s: %w (pid %s, lock file %s)", outputPath, ErrFollowerRunning,
                    pid.empty() ? "unknown" : pid, path);
    }
    // A follower that stopped removes the file after taking it: a lock on a
    // name that no longer leads to it excludes nobody, so take the new one.
    auto held = f->Stat();
    auto named = base::Lstat(path);
    if (!held) return Errorf("lock follow lock file: %w", held.error());
    // A link would never lead to the file locked: taking it again would
    // go round for ever.
    if (named && named->is_symlink) {
      return Errorf("cannot follow %s: lock file %s is a symbolic link; remove it", outputPath, path);
    }
    if (!named || named->dev != held->dev || named->ino != held->ino) continue;
    if (Error err = f->Truncate(0)) return Errorf("write follow lock file: %w", err);
    base::IOResult w = f->WriteAt(base::AsBytes(base::Format("%d\n", static_cast<int64_t>(::getpid()))), 0);
    if (w.err) return Errorf("write follow lock file: %w", w.err);
    return FollowLock(std::move(*f), path);
  }
}

FollowLock::~FollowLock() {
  if (!f_.is_open()) return;
  (void)base::Remove(path_);
  (void)f_.Close();
}

Result<uint32_t> readDatabasePageSize(base::File& db) {
  uint8_t b[2];
  base::IOResult r = db.ReadAt(base::Bytes(b, 2), 16);
  if (r.err) return r.err;
  uint32_t size = (uint32_t{b[0]} << 8) | b[1];
  if (size == 1) size = 65536;
  return size;
}

Error applyPGFFile(const Context& ctx, const FollowTarget& t, const pgf::FileInfo& info,
                   Result<std::unique_ptr<base::ReadCloser>> opened) {
  if (!opened) return Errorf("open pgf file: %w", opened.error());
  auto rc = newContextPGFReadCloser(ctx, std::move(*opened));
  base::ScopeGuard closeRC([&] { (void)rc->Close(); });

  // The whole file is copied and checked before the database is touched: a
  // damaged or cut file must not leave readers a half-applied state.
  // The copy is read only through its handle, so it goes unnamed and a
  // follower killed mid-file leaves no copy behind.
  auto staged = StagePGF(ctx, *rc, info.Level, info.MinTXID, info.MaxTXID, StageOptions{.keepName = false});
  if (!staged) {
    if (Error err = ctx.Err()) return err;
    return Errorf("validate pgf file: %w", staged.error());
  }
  (void)rc->Close();
  closeRC.Cancel();
  std::unique_ptr<ValidatedPGF> file = std::move(*staged);
  base::ScopeGuard removeCopy([&] { (void)file->Close(); });

  base::BufferedReader br(*file);
  pgf::Decoder dec(br);
  if (Error err = dec.DecodeHeader()) return Errorf("decode header: %w", err);
  const uint32_t pageSize = t.pageSize;
  if (file->Header.PageSize != pageSize) {
    return Errorf("page size %d differs from the database's page size %d", file->Header.PageSize, pageSize);
  }
  // The first page is read before anything changes: when it is page 1, it
  // carries the database size the file's header must agree with.
  std::vector<uint8_t> data(pageSize);
  pgf::PageHeader hdr;
  Error next = dec.DecodePage(hdr, base::Bytes(data));
  if (next && next != base::ErrEOF) return Errorf("decode page: %w", next);
  auto st = t.db.Stat();
  if (!st) return Errorf("stat database: %w", st.error());
  uint8_t onDisk[kHeaderPrefix + 4] = {};
  if (base::IOResult r = t.db.ReadAt(base::Bytes(onDisk, sizeof onDisk), 0); r.err) {
    return Errorf("read database header: %w", r.err);
  }
  const uint8_t* page1 = !next && hdr.Pgno == 1 ? data.data() : onDisk;
  if (Error err = checkDatabaseSize(*file, static_cast<uint32_t>(st->size / pageSize), pgf::GetU32(page1 + 28))) {
    return err;
  }

  if (Error err = internal::LockFileExclusive(t.db)) return Errorf("acquire exclusive lock: %w", err);
  base::ScopeGuard unlock([&] { (void)internal::UnlockFile(t.db); });

  // Until the file is wholly applied and flushed, a journal holds the state
  // before it: a crash then leaves something SQLite (or our restart) rolls
  // back, never a torn database.
  std::set<uint32_t> pages;
  for (const auto& entry : file->Index) pages.insert(entry.first);
  if (Error err = writeRollbackJournal(t.db, t.path, pageSize, pages, dec.Header().Commit)) {
    (void)commitRollbackJournal(t.path);
    return Errorf("write rollback journal: %w", err);
  }
  base::ScopeGuard rollback([&] { (void)rollbackJournal(t.db, t.path, pageSize); });

  const uint32_t counterOnDisk = pgf::GetU32(onDisk + kChangeCounterOffset);
  bool wrotePage1 = false;
  for (; next != base::ErrEOF; next = dec.DecodePage(hdr, base::Bytes(data))) {
    if (next) return Errorf("decode page: %w", next);
    if (hdr.Pgno == 1 && pageSize >= kHeaderPrefix) {
      markPage1(data.data(), counterOnDisk);
      wrotePage1 = true;
    }
    base::IOResult w = t.db.WriteAt(base::ConstBytes(data), static_cast<int64_t>(hdr.Pgno - 1) * pageSize);
    if (w.err) return Errorf("write page %d: %w", hdr.Pgno, w.err);
  }
  // A file that did not change page 1 (WAL-mode commits often do not) must
  // still tell readers that the database changed.
  if (!wrotePage1) {
    markPage1(onDisk, counterOnDisk);
    base::IOResult w = t.db.WriteAt(base::ConstBytes(onDisk, kHeaderPrefix), 0);
    if (w.err) return Errorf("write page %d: %w", 1, w.err);
  }
  if (dec.Header().Commit != 0) {
    if (Error err = t.db.Truncate(static_cast<int64_t>(dec.Header().Commit) * pageSize)) {
      return Errorf("truncate: %w", err);
    }
  }
  if (Error err = dec.Close()) return Errorf("close decoder: %w", err);
  if (Error err = t.db.Sync()) return err;
  rollback.Cancel();
  return commitRollbackJournal(t.path);
}

Error applyPGFFile(const Context& ctx, const FollowTarget& t, const pgf::FileInfo& info) {
  return applyPGFFile(ctx, t, info, t.client.OpenPGFFile(ctx, info.Level, info.MinTXID, info.MaxTXID, 0, 0));
}

// Applies one file and records the TXID it reached; `what` names the pass
// in the error. With `prefetch`, the file is its i-th.
Error applyAndAdvance(const Context& ctx, const FollowTarget& t, const pgf::FileInfo& f, int level, const char* what,
                      TXID& current, PGFPrefetcher* prefetch = nullptr, size_t i = 0) {
  Error aerr;
  if (prefetch && prefetch->Fetches(i)) {
    auto got = prefetch->Take(i);
    if (!got) return got.error();
    Result<std::unique_ptr<base::ReadCloser>> opened =
        got->openErr ? Result<std::unique_ptr<base::ReadCloser>>(got->openErr)
                     : Result<std::unique_ptr<base::ReadCloser>>(std::make_unique<PrefetchedStream>(std::move(*got)));
    aerr = applyPGFFile(ctx, t, f, std::move(opened));
    prefetch->ReleaseBefore(i + 1);
  } else {
    aerr = applyPGFFile(ctx, t, f);
  }
  if (aerr) {
    return Errorf("apply %spgf file (level=%d, min=%s, max=%s): %w", what, level, f.MinTXID, f.MaxTXID, aerr);
  }
  current = f.MaxTXID;
  return t.applied ? t.applied(current) : Error();
}

namespace {

// The files a pass saw beyond the copy, for its lag.
struct seenFiles {
  std::vector<std::pair<TXID, std::chrono::system_clock::time_point>> files;
  void note(const pgf::FileInfo& f) { files.emplace_back(f.MaxTXID, f.CreatedAt); }
  void finish(FollowPass& pass) const {
    pass.replicaTXID = pass.reached;
    for (const auto& [maxTXID, created] : files) {
      pass.replicaTXID = std::max(pass.replicaTXID, maxTXID);
      if (maxTXID <= pass.reached) continue;
      if (pass.pendingSince == std::chrono::system_clock::time_point{} || created < pass.pendingSince) {
        pass.pendingSince = created;
      }
    }
  }
};

FollowPass fillGap(const Context& ctx, const FollowTarget& t, TXID afterTXID, TXID gapMinTXID, seenFiles* seen) {
  FollowPass pass{afterTXID, Error()};
  TXID& current = pass.reached;
  for (int level = 1; level < SnapshotLevel; level++) {
    auto listed = t.client.PGFFiles(ctx, level, 0, false);
    if (!listed) {
      pass.err = Errorf("list level %d pgf files: %w", level, listed.error());
      return pass;
    }
    pgf::FileIterator& itr = **listed;
    Error err;
    bool reached = false;
    while (itr.Next()) {
      FileInfoPtr f = itr.Item();
      if (f->MaxTXID <= current) continue;
      if (seen) seen->note(*f);
      if (f->MinTXID > current + 1) {
        pass.stuck = true;
        break;
      }
      if ((err = applyAndAdvance(ctx, t, *f, level, "gap-fill ", current))) break;
      if (current + 1 >= gapMinTXID) {
        reached = true;
        break;
      }
    }
    if (!err && !reached) {
      if (Error ierr = itr.Err()) err = Errorf("iterate level %d pgf files: %w", level, ierr);
    }
    pass.err = closeIterator(itr, err, level);
    if (pass.err || current > afterTXID) {
      pass.stuck = false;
      return pass;
    }
  }
  return pass;
}

// Level 0 after afterTXID, gaps filled from levels 1 to 8. The level's new
// files are listed first and fetched ahead (on a bucket, many at once), so
// that a follower far behind does not pay a round trip per file.
FollowPass applyChain(const Context& ctx, const FollowTarget& t, TXID afterTXID, seenFiles& seen) {
  TXID current = afterTXID;
  auto listed = t.client.PGFFiles(ctx, 0, afterTXID + 1, false);
  if (!listed) return {current, Errorf("list level 0 pgf files: %w", listed.error())};
  pgf::FileIterator& itr = **listed;
  std::vector<pgf::FileInfo> files;
  while (itr.Next()) {
    files.push_back(*itr.Item());
    seen.note(files.back());
  }
  Error err;
  if (Error ierr = itr.Err()) err = Errorf("iterate level 0 pgf files: %w", ierr);
  err = closeIterator(itr, err, 0);
  if (err) return {current, err};
  // Files compacted out of level 0 are still picked up from higher levels.
  if (files.empty()) return fillGap(ctx, t, current, current + 1, &seen);

  PGFPrefetcher prefetch(
      ctx, files,
      [&](const Context& c, const pgf::FileInfo& f) -> Result<std::unique_ptr<base::ReadCloser>> {
        return t.client.OpenPGFFile(c, f.Level, f.MinTXID, f.MaxTXID, 0, 0);
      },
      PrefetchOptionsFor(t.client));
  bool gapRemains = false;
  for (size_t i = 0; i < files.size() && !gapRemains; ++i) {
    const pgf::FileInfo& f = files[i];
    if (f.MinTXID > current + 1) {
      FollowPass filled = fillGap(ctx, t, current, f.MinTXID, &seen);
      current = filled.reached;
      if (filled.err) return {current, filled.err};
      if (current + 1 < f.MinTXID) {
        gapRemains = true;  // the next pass tries again
        continue;
      }
    }
    if (f.MaxTXID > current) {
      if ((err = applyAndAdvance(ctx, t, f, 0, "", current, &prefetch, i))) return {current, err};
    } else {
      prefetch.ReleaseBefore(i + 1);
    }
  }
  FollowPass pass{current, Error()};
  pass.stuck = gapRemains;
  return pass;
}

// The newest snapshot of the replica, or null.
Result<FileInfoPtr> newestSnapshot(const Context& ctx, ReplicaClient& client) {
  auto listed = client.PGFFiles(ctx, SnapshotLevel, 0, false);
  if (!listed) return Errorf("list level %d pgf files: %w", SnapshotLevel, listed.error());
  FileInfoPtr newest;
  while ((*listed)->Next()) {
    FileInfoPtr f = (*listed)->Item();
    if (!newest || f->MaxTXID > newest->MaxTXID) newest = f;
  }
  Error err;
  if (Error ierr = (*listed)->Err()) err = Errorf("iterate level %d pgf files: %w", SnapshotLevel, ierr);
  err = closeIterator(**listed, err, SnapshotLevel);
  if (err) return err;
  return newest;
}

// How far the copy is behind the replica, in the log and as metrics: the
// TXIDs between the copy and the newest file seen, and the seconds since the
// oldest file the copy does not hold yet was created (0 once caught up).
struct followMetrics {
  internal::GaugeVec *txid, *replicaTXID, *lagTXIDs, *lagSeconds;
  internal::CounterVec* errors;
};

const followMetrics& theFollowMetrics() {
  static const followMetrics m = [] {
    followMetrics out{};
    const struct {
      const char* name;
      const char* help;
      internal::GaugeVec** vec;
    } gauges[] = {
        {"tarnwell_follow_txid", "The TXID a follower's copy is at", &out.txid},
        {"tarnwell_follow_replica_txid", "The newest TXID a follower saw in the replica", &out.replicaTXID},
        {"tarnwell_follow_lag_txids", "TXIDs the follower's copy is behind the replica", &out.lagTXIDs},
        {"tarnwell_follow_lag_seconds",
         "Seconds since the oldest replica file the follower's copy does not hold was created", &out.lagSeconds},
    };
    for (const auto& g : gauges) *g.vec = &internal::RegisterGaugeVec(g.name, g.help, {"db"});
    out.errors = &internal::RegisterCounterVec("tarnwell_follow_error_count", "Follow passes that failed", {"db"});
    return out;
  }();
  return m;
}

struct followLag {
  explicit followLag(const std::string& db) {
    const followMetrics& m = theFollowMetrics();
    txid = &m.txid->WithLabelValues({db});
    replicaTXID = &m.replicaTXID->WithLabelValues({db});
    lagTXIDs = &m.lagTXIDs->WithLabelValues({db});
    lagSeconds = &m.lagSeconds->WithLabelValues({db});
    errors = &m.errors->WithLabelValues({db});
  }

  void update(const FollowPass& pass, TXID applied) {
    replica = std::max(replica, pass.replicaTXID);
    if (pass.pendingSince != std::chrono::system_clock::time_point{}) {
      pendingSince = pass.pendingSince;
    } else if (applied >= replica) {
      pendingSince = {};
    }
    txids = replica > applied ? static_cast<int64_t>(replica - applied) : 0;
    seconds = 0;
    if (txids > 0 && pendingSince != std::chrono::system_clock::time_point{}) {
      seconds = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - pendingSince).count());
    }
    txid->Set(static_cast<double>(applied));
    replicaTXID->Set(static_cast<double>(replica));
    lagTXIDs->Set(static_cast<double>(txids));
    lagSeconds->Set(static_cast<double>(seconds));
  }

  internal::Gauge *txid, *replicaTXID, *lagTXIDs, *lagSeconds;
  internal::Counter* errors;
  TXID replica = 0;
  std::chrono::system_clock::time_point pendingSince{};
  int64_t txids = 0, seconds = 0;
};

}  // namespace

FollowPass fillFollowGap(const Context& ctx, const FollowTarget& t, TXID afterTXID, TXID gapMinTXID) {
  return fillGap(ctx, t, afterTXID, gapMinTXID, nullptr);
}

FollowPass applyNewPGFFiles(const Context& ctx, const FollowTarget& t, TXID afterTXID) {
  seenFiles seen;
  FollowPass pass = applyChain(ctx, t, afterTXID, seen);
  // Only a pass that could apply nothing at all knows that no level
  // continues from the copy: it then looks for a snapshot past it.
  if (!pass.err && pass.reached == afterTXID) {
    auto snapshot = newestSnapshot(ctx, t.client);
    if (!snapshot) {
      pass.err = snapshot.error();
    } else if (*snapshot && (*snapshot)->MaxTXID > afterTXID) {
      const pgf::FileInfo& snap = **snapshot;
      seen.note(snap);
      t.logger.Warn(
          "follow: no file of levels 0 to 8 continues from the copy's TXID; moving on from the newest snapshot",
          {{"txid", pgf::TXIDString(afterTXID)}, {"snapshot", pgf::TXIDString(snap.MaxTXID)}});
      TXID current = afterTXID;
      if (Error err = applyAndAdvance(ctx, t, snap, SnapshotLevel, "snapshot ", current)) {
        pass.err = err;
      } else {
        pass = applyChain(ctx, t, current, seen);
      }
    } else if (pass.stuck) {
      pass.err = Errorf(
          "cannot move on from TXID %s: no file of levels 0 to 8 continues from it and no snapshot reaches past it",
          afterTXID);
    }
  }
  seen.finish(pass);
  return pass;
}

Error follow(const Context& ctx, const std::shared_ptr<ReplicaClient>& client, const std::string& outputPath,
             TXID lastTXID, std::chrono::nanoseconds interval, const base::Logger& logger) {
  auto db = base::File::Open(outputPath, base::File::kRead | base::File::kWrite);
  if (!db) return Errorf("open database for follow: %w", db.error());
  auto pageSize = readDatabasePageSize(*db);
  if (!pageSize) return Errorf("read page size from database header: %w", pageSize.error());
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(1);
  logger.Info(
      "entering follow mode",
      {{"output", outputPath}, {"txid", pgf::TXIDString(lastTXID)}, {"interval", base::FormatDuration(interval)}});

  // A follower killed while applying a file left a journal: put the
  // database back to the state before that file (its TXID file still
  // names the state before it, too).
  if (Error err = internal::LockFileExclusive(*db)) return Errorf("acquire exclusive lock: %w", err);
  Error rolled = rollbackJournal(*db, outputPath, *pageSize);
  (void)internal::UnlockFile(*db);
  if (rolled) return Errorf("roll back interrupted update: %w", rolled);

  Error recordErr;
  FollowTarget t{*client, *db, outputPath, *pageSize, logger, [&](TXID reached) {
                   recordErr = WriteTXIDFile(outputPath, reached);
                   return recordErr;
                 }};
  // Opened before the first listing, so that no file added after it goes
  // unseen until the next interval.
  std::unique_ptr<internal::DirWatch> watch = client->WatchLevel(0);
  int64_t consecutiveErrors = 0;
  followLag lag(outputPath);
  for (;;) {
    // Passes start an interval apart: the time a pass spends applying does
    // not push back the next look at the replica.
    const auto passStart = Context::Clock::now();
    FollowPass pass = applyNewPGFFiles(ctx, t, lastTXID);
    if (recordErr) return Errorf("write txid file: %w", recordErr);
    const TXID from = lastTXID;
    if (pass.reached > lastTXID) lastTXID = pass.reached;
    lag.update(pass, lastTXID);
    if (pass.reached > from) {
      logger.Info("follow: applied updates", {{"from_txid", pgf::TXIDString(from)},
                                              {"to_txid", pgf::TXIDString(pass.reached)},
                                              {"lag_txids", lag.txids},
                                              {"lag_seconds", lag.seconds}});
      if (!pass.err) consecutiveErrors = 0;
    }
    if (pass.err && ctx.Done()) break;
    if (pass.err) {
      consecutiveErrors++;
      lag.errors->Inc();
      logger.Error("follow: error applying updates", {{"err", pass.err.message()},
                                                      {"consecutive_errors", consecutiveErrors},
                                                      {"txid", pgf::TXIDString(lastTXID)},
                                                      {"lag_txids", lag.txids},
                                                      {"lag_seconds", lag.seconds}});
    }
    // A new level-0 file starts the next pass at once where the replica
    // tells; the interval still bounds the wait (higher levels, lost events).
    if (watch) {
      (void)watch->Wait(ctx, passStart + interval);
      if (ctx.Done()) break;
    } else if (ctx.WaitFor(interval - (Context::Clock::now() - passStart))) {
      break;
    }
  }
  logger.Info("follow mode stopped");
  return Error();
}

}  // namespace tarnwell
