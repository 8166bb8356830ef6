// The database handle's life: opening, preparing the database on first use,
// checkpoints, the monitor loop, the replica-facing calls and closing. The
// capture cycle itself is in db_capture.cpp.
#include "tarnwell/replication/db.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "base/flags.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "internal/file_lock.h"
#include "internal/mkdir_all.h"
#include "tarnwell/replication/replica.h"
#include "tarnwell/replication/replication_state.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

namespace {

constexpr auto kMaxBackoff = std::chrono::minutes(5);
constexpr auto kErrorLogEvery = std::chrono::seconds(30);
// What a read transaction reads to hold its snapshot: the schema, which
// every database has.
constexpr const char* kReadSnapshot = "SELECT COUNT(1) FROM sqlite_master;";
// SQLite's lock bytes in the -shm file: the checkpoint lock, and the locks
// of the read marks (the first one is that of readers of a log backfilled
// to its end, which read the database file alone).
constexpr off_t kShmCheckpointLockByte = 121;
constexpr int64_t kShmReadLockFirst = 123;
constexpr int64_t kShmReadLockN = 5;
// In SQLite's wal-index: the header's last valid frame, and the checkpoint
// information's count of frames backfilled, native byte order.
constexpr off_t kShmMaxFrameOffset = 16;
constexpr off_t kShmBackfillOffset = 96;

// Marks a failure to prepare the database itself (not a SQLite database, no
// WAL mode, ...), which waiting will not cure; found with base::As.
struct DatabaseUnusable {};

base::Error unusable(base::Error err) {
  std::string msg = err.message();
  return base::Error::Typed(std::move(msg), DatabaseUnusable{}, {err});
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

bool IsDatabaseUnusable(const base::Error& err) { return base::As<DatabaseUnusable>(err) != nullptr; }

const base::Error ErrMetaDirInUse = base::Error::New("in use by another tarnwell process");

std::string DefaultMetaPath(const std::string& dbPath) {
  return base::PathJoin(base::PathDir(dbPath), "." + base::PathBase(dbPath) + "-tarnwell");
}

const DBMetrics& dbMetrics() {
  static const DBMetrics m = [] {
    auto gauge = [](const char* name, const char* help) { return &internal::RegisterGaugeVec(name, help, {"db"}); };
    auto counter = [](const char* name, const char* help, std::vector<std::string> labels) {
      return &internal::RegisterCounterVec(name, help, std::move(labels));
    };
    return DBMetrics{
        gauge("tarnwell_db_size", "The current size of the real DB"),
        gauge("tarnwell_wal_size", "The current size of the real WAL"),
        counter("tarnwell_total_wal_bytes", "Total number of bytes written to shadow WAL", {"db"}),
        gauge("tarnwell_txid", "The current transaction ID"),
        gauge("tarnwell_replica_txid", "The replica's newest TXID after the last successful upload run"),
        gauge("tarnwell_last_capture_timestamp_seconds",
              "Time of the last successful capture cycle, in seconds since the Unix epoch (0: none yet)"),
        gauge("tarnwell_last_upload_timestamp_seconds",
              "Time of the last successful upload run, in seconds since the Unix epoch (0: none yet)"),
        counter("tarnwell_sync_count", "Number of sync operations performed", {"db"}),
        counter("tarnwell_sync_error_count", "Number of sync errors that have occurred", {"db"}),
        counter("tarnwell_sync_seconds", "Time spent syncing shadow WAL, in seconds", {"db"}),
        counter("tarnwell_checkpoint_count", "Number of checkpoint operations performed", {"db", "mode"}),
        counter("tarnwell_checkpoint_error_count", "Number of checkpoint errors that have occurred", {"db", "mode"}),
        counter("tarnwell_checkpoint_seconds", "Time spent checkpointing WAL, in seconds", {"db", "mode"}),
    };
  }();
  return m;
}

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Registered when the library is loaded, as the other metric families are.
[[maybe_unused]] static const DBMetrics& kRegisterDBMetrics = dbMetrics();

DB::DB(std::string path) : path_(std::move(path)) {
  Logger = base::DefaultLogger().With({{"db", path_}});
  // The engine's end-to-end tests run the command with its checks on.
  if (const char* v = std::getenv("TARNWELL_CHECK_INVARIANTS"); v && std::string(v) == "1") CheckInvariants = true;
  const DBMetrics& m = dbMetrics();
  txIDGauge_ = &m.txid->WithLabelValues({path_});
  dbSizeGauge_ = &m.dbSize->WithLabelValues({path_});
  walSizeGauge_ = &m.walSize->WithLabelValues({path_});
  replicaTXIDGauge_ = &m.replicaTXID->WithLabelValues({path_});
  lastCaptureGauge_ = &m.lastCapture->WithLabelValues({path_});
  lastUploadGauge_ = &m.lastUpload->WithLabelValues({path_});
  totalWALBytesCounter_ = &m.totalWALBytes->WithLabelValues({path_});
  syncNCounter_ = &m.syncN->WithLabelValues({path_});
  syncErrorNCounter_ = &m.syncErrorN->WithLabelValues({path_});
  syncSecondsCounter_ = &m.syncSeconds->WithLabelValues({path_});
}

DB::~DB() {
  bool open;
  {
    base::ReaderLock lk(mu_);
    open = opened_;
  }
  if (open) (void)Close(base::Context::Background());
}

void DB::SetReplica(std::unique_ptr<tarnwell::Replica> r) { replica_ = std::move(r); }

std::string DB::PGFDir() const { return base::PathJoin(metaPath_, "pgf"); }
std::string DB::PGFLevelDir(int level) const { return base::PathJoin(PGFDir(), std::to_string(level)); }
std::string DB::PGFPath(int level, pgf::TXID minTXID, pgf::TXID maxTXID) const {
  return base::PathJoin(PGFLevelDir(level), pgf::FormatFilename(minTXID, maxTXID));
}

// --- open and close ------------------------------------------------------------

base::Error DB::Open() {
  base::WriterLock lk(mu_);
  if (opened_) return base::Error();
  if (!replica_) return base::Error::New("replica required before opening database");
  if (!replica_->Client) return base::Error::New("replica client required before opening database");
  if (MinCheckpointPageN <= 0) return base::Error::New("minimum checkpoint page count required");
  if (metaPath_.empty()) return base::Error::New("metadata path required before opening database");

  if (base::Error err = internal::MkdirAll(metaPath_, std::nullopt)) return base::Errorf("create meta dir: %w", err);
  auto lf = lockMetaDir();
  if (!lf) return lf.error();
  metaLock_ = std::move(*lf);

  if (base::Error err = removeTempFiles()) {
    (void)metaLock_.Close();
    return base::Errorf("cannot remove tmp files: %w", err);
  }
  // A writer killed mid-write leaves it; the next record would reuse it.
  (void)base::Remove(base::PathJoin(metaPath_, ReplicationStateTempName));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  if (MonitorInterval.count() > 0) {
    monitorThread_ = std::jthread([this](std::stop_token st) { monitor(st); });
  }
  opened_ = true;
  return base::Error();
}

// Two processes on one metadata directory would number TXIDs over each other:
// the lock is tried without waiting, and the second one stops. Closing the
// returned file releases it.
constexpr int kMetaLockAttempts = 25;

base::Result<base::File> DB::lockMetaDir() const {
  std::string lockPath = base::PathJoin(metaPath_, MetaLockFileName);
  auto lf = base::File::Open(lockPath, base::File::kRead | base::File::kWrite | base::File::kCreate, 0600);
  if (!lf) return base::Errorf("open meta lock file: %w", lf.error());
  // `tarnwell status` and `check` look for the mark, which takes nothing;
  // a few tries over some milliseconds remain for a process that is just
  // letting go of the lock.
  for (int attempt = 1;; ++attempt) {
    base::Error err = internal::TryLockAdvisory(*lf);
    if (!err) {
      // Without the mark (a file system without record locks) the process
      // still holds the directory; status then cannot see it.
      if (base::Error merr = internal::MarkAdvisoryLockHeld(*lf)) {
        Logger.Warn("cannot mark the metadata lock as held: status and check will not see this process",
                    {{"error", merr.message()}});
      }
      return std::move(*lf);
    }
    if (!base::HasErrno(err, EWOULDBLOCK)) return base::Errorf("lock meta dir: %w", err);
    if (attempt == kMetaLockAttempts) return base::Errorf("meta directory %s is %w", metaPath_, ErrMetaDirInUse);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

base::Error DB::removeTempFiles() const { return removeEngineFiles(/*tempOnly=*/true); }

// Only the names the engine itself writes (<min>-<max>.pgf in a level
// directory, and the same with .tmp while it is written): the metadata
// directory may hold files of other programs, even among the engine's. With
// everything, the directories left empty go too.
base::Error DB::removeEngineFiles(bool tempOnly) const {
  auto isEngineFile = [tempOnly](std::string_view name) {
    const std::string_view temp = TempSuffix;
    if (name.ends_with(temp)) {
      name.remove_suffix(temp.size());
    } else if (tempOnly) {
      return false;
    }
    return pgf::ParseFilename(name).ok();
  };
  auto levels = base::ReadDir(PGFDir());
  if (!levels) return base::IsNotExist(levels.error()) ? base::Error() : levels.error();
  for (const base::DirEntry& level : *levels) {
    if (!level.is_dir) continue;
    std::string dir = base::PathJoin(PGFDir(), level.name);
    auto entries = base::ReadDir(dir);
    if (!entries) {
      if (base::IsNotExist(entries.error())) continue;
      return entries.error();
    }
    for (const base::DirEntry& e : *entries) {
      if (e.is_dir || !isEngineFile(e.name)) continue;
      if (base::Error err = base::Remove(base::PathJoin(dir, e.name)); err && !base::IsNotExist(err)) return err;
    }
    if (!tempOnly) (void)base::Remove(dir);  // stays while it holds anything else
  }
  if (!tempOnly) (void)base::Remove(PGFDir());
  return base::Error();
}

base::Error DB::Close(const base::Context& ctx) {
  {
    base::ReaderLock lk(mu_);
    if (!opened_) return base::Error();
  }
  if (cancel_) cancel_();
  if (monitorThread_.joinable()) {
    monitorThread_.request_stop();
    monitorThread_.join();
  }

  // The last capture runs even when the database was never prepared: a
  // stop during the start's checks against the replica (which closes it
  // again) still owes the replica what earlier runs captured.
  auto isPrepared = [&] {
    base::ReaderLock lk(mu_);
    return db_.is_open();
  };
  const bool wasPrepared = isPrepared();
  base::Error first = Sync(ctx);
  const bool prepared = isPrepared();
  // One that still cannot be prepared has nothing to close: why not was
  // reported when it first failed.
  if (!wasPrepared && !prepared) first = base::Error();
  if (replica_) {
    if (prepared) {
      if (base::Error err = syncReplicaWithRetry(ctx); err && !first) first = err;
    }
    if (base::Error err = replica_->Stop(true); err && !first) first = err;
  }

  base::WriterLock lk(mu_);
  if (base::Error err = releaseReadLock(); err && !first) first = err;
  closeDatabase();
  if (metaLock_.is_open()) {
    (void)internal::UnlockAdvisory(metaLock_);
    (void)metaLock_.Close();
  }
  opened_ = false;
  return first;
}

// Any state: kClosed.
void DB::closeDatabase() {
  if (reading()) (void)rtxConn_.Exec("ROLLBACK");
  (void)rtxConn_.Close();
  (void)nextRtxConn_.Close();
  (void)db_.Close();
  (void)f_.Close();
  (void)shm_.Close();  // after the connections: see shm_
  (void)enterCaptureState(CaptureState::kClosed, "closing the database");
}

// --- preparation ---------------------------------------------------------------

base::Error DB::init(const base::Context& ctx) {
  if (db_.is_open()) return base::Error();

  auto st = base::Stat(path_);
  if (!st) return base::IsNotExist(st.error()) ? base::Error() : st.error();
  auto dst = base::Stat(base::PathDir(path_));
  if (!dst) return dst.error();
  fileInfo_ = *st;
  dirInfo_ = *dst;

  base::ScopeGuard undo([&]() NO_THREAD_SAFETY_ANALYSIS { closeDatabase(); });
  if (base::Error err = prepare(ctx)) return err;
  undo.Cancel();

  if (replica_) {
    if (base::Error err = checkAgainstReplica(ctx)) {
      closeDatabase();
      return base::Errorf("check database behind replica: %w", err);
    }
    if (!replicaStarted_) {
      if (base::Error err = replica_->Start(ctx_)) return err;
      replicaStarted_ = true;
    }
  }
  // The local files this process starts from count as written by it: if
  // they vanish before its first file is published, numbering must not
  // start again at 1 beneath them (and beneath the replica they reached).
  if (auto pos = Pos(); pos && pos->TXID > highWater_) highWater_ = pos->TXID;
  return base::Error();
}

base::Error DB::prepare(const base::Context&) {
  // The plain file name: no URI or query interpretation of the path.
  for (SQLiteConn* c : {&db_, &rtxConn_, &nextRtxConn_}) {
    auto conn = SQLiteConn::Open(path_);
    if (!conn) return unusable(base::Errorf("open database: %w", conn.error()));
    *c = std::move(*conn);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(BusyTimeout).count();
    if (base::Error err = c->Exec(base::Format("PRAGMA busy_timeout = %d;", ms))) return err;
    // SQLite must never checkpoint by itself: only the engine knows what it
    // has captured.
    if (base::Error err = c->Exec("PRAGMA wal_autocheckpoint = 0;")) return err;
  }
  if (base::Error err = setPersistWAL()) return unusable(base::Errorf("set PERSIST_WAL: %w", err));
  if (base::Error err = enterCaptureState(CaptureState::kOpen, "opening the connections")) return err;

  auto f = base::File::OpenRead(path_);
  if (!f) return base::Errorf("open db file descriptor: %w", f.error());
  f_ = std::move(*f);

  auto mode = db_.QueryTexts("PRAGMA journal_mode = wal;");
  if (!mode) {
    if (isSQLiteBusyError(mode.error())) return mode.error();
    return unusable(base::Errorf("enable wal: %w", mode.error()));
  }
  if (mode->empty() || (*mode)[0] != "wal") {
    return unusable(base::Errorf("enable wal failed, mode=%q", mode->empty() ? std::string() : (*mode)[0]));
  }
  if (base::Error err = acquireReadLock()) return base::Errorf("acquire read lock: %w", err);
  // SQLite has made the -shm file by now (the read transaction needs it).
  // Open for writing too: the truncation takes locks on it (truncateLog).
  if (auto shm = base::File::Open(path_ + "-shm", base::File::kRead | base::File::kWrite); shm) {
    shm_ = std::move(*shm);
  } else if (auto ro = base::File::OpenRead(path_ + "-shm"); ro) {
    shm_ = std::move(*ro);
  }

  auto ps = db_.QueryRow("PRAGMA page_size;");
  if (!ps) return base::Errorf("read page size: %w", ps.error());
  int64_t size = ps->empty() ? 0 : (*ps)[0];
  if (size <= 0) return base::Errorf("invalid db page size: %d", size);
  pageSize_ = size;

  if (base::Error err = internal::MkdirAll(metaPath_, dirInfo_)) return err;
  return base::Error();
}

base::Error DB::setPersistWAL() {
  for (SQLiteConn* c : {&db_, &rtxConn_, &nextRtxConn_}) {
    int on = 1;
    int rc = sqlite3_file_control(c->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &on);
    if (rc != SQLITE_OK) return base::Errorf("FileControlPersistWAL: %w", base::Error::New(sqlite3_errstr(rc)));
  }
  return base::Error();
}

// The replica's TXIDs form one history, of one page size. Local files continue it only when
// the file of the replica's newest TXID is the one this directory holds;
// otherwise (metadata lost, reset, or restored from an older copy) the local
// files start over with a snapshot numbered after the replica's newest TXID.
base::Error DB::checkAgainstReplica(const base::Context& ctx) {
  auto head = ReadReplicaHead(ctx, *replica_->Client);
  if (!head) return base::Errorf("replica's newest file: %w", head.error());
  pgf::TXID remote = *head ? (*head)->file.MaxTXID : 0;
  // Even a new history asked for on purpose cannot share a replica with
  // pages of another size.
  if (*head) {
    if (base::Error err = checkReplicaPageSize(**head)) return err;
  }
  if (base::Error err = checkHistory(ctx, remote)) return err;

  auto local = Pos();
  pgf::TXID localTXID = local ? local->TXID : 0;
  std::string reason;
  if (remote == 0) {
    // An empty replica takes any history; local files of another page size
    // cannot be continued by this database's.
    if (!local || localTXID == 0 || localPageSize(localTXID) == pageSize_) return base::Error();
    reason = "database page size changed";
  } else if (!local) {
    reason = "local state unreadable: " + local.error().message();
  } else if (localTXID < remote) {
    reason = "replica ahead of local state";
  } else {
    auto same = [&]() -> base::Result<bool> {
      auto lf = base::File::OpenRead(PGFPath(0, remote, remote));
      if (!lf) return false;
      auto rf = replica_->Client->OpenPGFFile(ctx, 0, remote, remote, 0, pgf::HeaderSize);
      if (!rf) return base::IsNotExist(rf.error()) ? base::Result<bool>(false) : base::Result<bool>(rf.error());
      base::ScopeGuard closeR([&] { (void)(*rf)->Close(); });
      uint8_t a[pgf::HeaderSize], b[pgf::HeaderSize];
      if (base::ReadFull(*lf, a).err) return false;
      if (base::IOResult r = base::ReadFull(**rf, b); r.err) return r.err;
      return std::equal(a, a + pgf::HeaderSize, b);
    }();
    if (!same) return same.error();
    if (*same) return base::Error();
    reason = "local state diverges from replica";
  }
  Logger.Warn("local state does not continue the replica, starting over with a snapshot",
              {{"reason", reason}, {"local", pgf::TXIDString(localTXID)}, {"replica", pgf::TXIDString(remote)}});
  if (base::Error err = resetLocalStateLocked(ctx)) return err;
  snapshotBase_ = remote;
  return base::Error();
}

// A history has one page size: a recovery or restore refuses a chain whose
// page size changes, so the database's pages must be those of the replica's
// newest file. Starting a new history in the same replica is not something
// the restore tools can follow; the operator chooses another location.
base::Error DB::checkReplicaPageSize(const ReplicaHead& newest) {
  if (newest.header.PageSize == pageSize_) return base::Error();
  // Replication stops on it, also when a file of another page size replaced
  // the database under a running process.
  return HistoryConflict(base::Errorf(
      "database page size %d differs from the replica's history (page size %d, level %d %s-%s): files of the new "
      "page size cannot continue it and no restore could cross the change; replicate into another replica location, "
      "or move this replica's files away, to start a new history",
      pageSize_, newest.header.PageSize, newest.file.Level, newest.file.MinTXID, newest.file.MaxTXID));
}

uint32_t DB::localPageSize(pgf::TXID txid) {
  auto f = base::File::OpenRead(PGFPath(0, txid, txid));
  if (!f) return 0;
  pgf::PeekResult peek = pgf::PeekHeader(*f);
  return peek.err ? 0 : peek.header.PageSize;
}

base::Error DB::beginRead(SQLiteConn& c) {
  if (base::Error err = c.Exec("BEGIN")) return err;
  if (auto r = c.QueryRow(kReadSnapshot); !r) {
    (void)c.Exec("ROLLBACK");
    return r.error();
  }
  return base::Error();
}

// kOpen: kReading (a read transaction taken after a break guards nothing
// captured before it); nothing to do while one is held.
base::Error DB::acquireReadLock() {
  if (reading()) return base::Error();
  if (base::Error err = expectCaptureState({CaptureState::kOpen}, "beginning a read transaction")) return err;
  if (base::Error err = beginRead(rtxConn_)) return err;
  return enterCaptureState(CaptureState::kReading, "beginning a read transaction");
}

// kReading or kGuarded: kOpen; nothing to do without a read transaction.
base::Error DB::releaseReadLock() {
  if (!reading()) return base::Error();
  (void)enterCaptureState(CaptureState::kOpen, "ending the read transaction");
  base::Error err = rtxConn_.Exec("ROLLBACK");
  // The transaction is gone either way.
  if (err && contains(err.message(), "no transaction is active")) return base::Error();
  return err;
}

bool DB::foreignCheckpointRunning() const {
  if (!shm_.is_open()) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShmCheckpointLockByte;
  fl.l_len = 1;
  // Only other processes' locks are reported; the handle's own connections
  // never checkpoint while a cycle runs.
  if (::fcntl(shm_.fd(), F_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool DB::yielding() { return yielding_.load(); }

// A checkpoint that waits for readers waits, for each read mark it found
// behind the end of the log when it began, until that mark's lock is free,
// and never looks at the mark again: once a reader has moved the mark to
// the end, the handle's read transactions, moved onto it every cycle, the
// next begun before the previous ends, keep its lock held without a break
// and the checkpoint waits out its busy timeout. So past a moment of such
// waiting, while the log is not backfilled to its end, each cycle ends its
// read transaction and the next begins anew: the lock is free between
// cycles, and the capture proves continuity from the log (a backfill cannot
// start the log over; should another checkpoint finish and start it over
// in between, that costs a snapshot, never a capture).
bool DB::foreignCheckpointStarved() {
  constexpr auto kPatience = std::chrono::milliseconds(200);
  if (!yielding_.load()) {
    foreignCheckpointSince_.reset();
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!foreignCheckpointSince_) foreignCheckpointSince_ = now;
  if (now - *foreignCheckpointSince_ < kPatience || !shm_.is_open()) return false;
  // The wal-index header's last frame and the count of frames backfilled.
  uint32_t mxFrame = 0, nBackfill = 0;
  if (::pread(shm_.fd(), &mxFrame, sizeof mxFrame, kShmMaxFrameOffset) != sizeof mxFrame ||
      ::pread(shm_.fd(), &nBackfill, sizeof nBackfill, kShmBackfillOffset) != sizeof nBackfill) {
    return false;
  }
  return nBackfill < mxFrame;
}

base::Result<int64_t> DB::walFileSize() const {
  auto st = base::Stat(WALPath());
  if (!st) return base::IsNotExist(st.error()) ? base::Result<int64_t>(int64_t{0}) : base::Result<int64_t>(st.error());
  return st->size;
}

// --- checkpoints ---------------------------------------------------------------

base::Error DB::checkpointIfNeeded(const base::Context& ctx, int64_t origWALSize, int64_t newWALSize) {
  int64_t frameSize = pageSize_ + WALFrameHeaderSize;
  std::string mode;  // none: no checkpoint is due
  if (TruncatePageN > 0 && origWALSize >= WALHeaderSize + TruncatePageN * frameSize) {
    Logger.Info("forcing truncate checkpoint",
                {{"wal_size", origWALSize}, {"threshold", WALHeaderSize + TruncatePageN * frameSize}});
    mode = "TRUNCATE";
  } else if (newWALSize >= WALHeaderSize + MinCheckpointPageN * frameSize) {
    mode = "PASSIVE";
  } else if (CheckpointInterval.count() > 0 && syncedSinceCheckpoint_) {
    auto st = base::Stat(path_);
    if (!st) return base::Errorf("stat database: %w", st.error());
    if (std::chrono::system_clock::now() - st->mtime > CheckpointInterval && newWALSize > WALHeaderSize + frameSize) {
      mode = "PASSIVE";
    }
  }
  if (mode.empty()) return base::Error();
  // Another process's checkpoint is under way: the handle's would wait for
  // it, and it for the handle's read transaction.
  if (foreignCheckpointRunning()) {
    Logger.Trace("checkpoint skipped", {{"reason", "another process checkpoints"}});
    return base::Error();
  }
  // A busy database is tried again at the next cycle, whatever the mode: as
  // a failed cycle it would back the monitor off, up to minutes without a
  // capture, while the read transaction it keeps holds off the applications'
  // own checkpoints that made it busy.
  base::Error err = checkpoint(ctx, mode);
  if (err && isSQLiteBusyError(err)) {
    Logger.Trace(mode == "TRUNCATE" ? "truncate checkpoint skipped" : "passive checkpoint skipped",
                 {{"reason", "database busy"}, {"error", err.message()}});
    return base::Error();
  }
  return err;
}

base::Error DB::Checkpoint(const base::Context& ctx, const std::string& mode) {
  base::WriterLock lk(mu_);
  return checkpoint(ctx, mode);
}

base::Error DB::checkpoint(const base::Context& ctx, const std::string& mode) {
  // A cycle holds it: that cycle captures, and the policy runs again after.
  if (!chkMu_.try_lock()) return base::Error();
  base::Error err = checkpointExclusive(ctx, mode);
  chkMu_.unlock();
  return err;
}

// The handle's checkpoint never takes the write lock, so that it never
// fails an application's transaction that read before it writes (SQLite
// gives such a transaction no busy wait for the write lock). It moves the
// read transaction to the newest snapshot first, which then holds nothing
// back from a passive checkpoint. When that backfills the log to its end,
// the read transaction is moved once more: begun on a backfilled log, it
// reads the database file alone and lets the next writer start the log
// over, right after what was captured; what that writer commits cannot be
// backfilled while it is held, so the log starts over only once before the
// next cycle, which continues the history from the new header.
//
// A commit between the move and the backfill leaves the log short of its end;
// a busy writer makes that likely, so the step is tried a few times.
base::Error DB::checkpointExclusive(const base::Context& ctx, const std::string& mode) {
  constexpr int kAttempts = 3;
  bool backfilled = false;
  for (int attempt = 0; attempt < kAttempts && !backfilled; ++attempt) {
    auto r = captureAndMoveReadLock(ctx, true);
    if (!r) return base::Errorf("cannot copy wal before checkpoint: %w", r.error());
    bool blocked = false;
    if (base::Error err = execCheckpoint(ctx, mode, &backfilled, &blocked)) return err;
    if (blocked) break;  // another checkpoint runs, or a reader needs the frames
  }
  if (backfilled) {
    auto again = captureAndMoveReadLock(ctx, true);
    if (!again) return base::Errorf("cannot copy wal after checkpoint: %w", again.error());
    if (mode == "TRUNCATE") {
      if (base::Error err = truncateLog(ctx)) return err;
    }
  }
  syncedSinceCheckpoint_ = false;
  return base::Error();
}

// Cuts a log backfilled to its end down to nothing, without waiting for any
// lock: when something was committed since the backfill, the read
// transaction (begun on the backfilled log) keeps it from being backfilled
// and the truncation gives up, so nothing uncaptured is lost.
//
// SQLite's truncating checkpoint takes the write lock before it looks for
// readers, and starting the log over makes every snapshot taken before it
// stale: either fails the transaction of an application that has read and
// not yet written (its write gets no busy wait). So the truncation runs
// only while no other connection reads or writes: the handle takes the
// locks of every read mark itself for the moment it lasts, without waiting,
// and gives way when any is held. A connection that begins reading
// meanwhile waits inside SQLite for a moment; nothing fails. The handle's
// own read transaction is on the first read mark (begun on the backfilled
// log): the lock taken over it is the same record lock made exclusive, and
// made shared again after.
base::Error DB::truncateLog(const base::Context&) {
  if (base::Error err = expectCaptureState({CaptureState::kGuarded}, "a truncation")) return err;
  const base::Error busy = SQLiteError(SQLITE_BUSY);
  if (!shm_.is_open()) return busy;
  // Read marks other than the first, held in any process, this one
  // included: then the handle's reader is not on the first one either.
  auto held = internal::RangeLockedByAnyone(shm_, kShmReadLockFirst + 1, kShmReadLockN - 1);
  if (!held) return held.error();
  if (*held) return base::Errorf("truncate checkpoint: readers hold the log: %w", busy);
  if (base::Error err =
          internal::TrySetRange(shm_, kShmReadLockFirst, kShmReadLockN, internal::RangeLock::kExclusive)) {
    if (internal::IsLockConflict(err)) return base::Errorf("truncate checkpoint: the database is in use: %w", busy);
    return err;
  }
  base::ScopeGuard restore([&]() NO_THREAD_SAFETY_ANALYSIS {
    // SQLite has let go of the other marks' locks if it took them.
    base::Error err = internal::TrySetRange(shm_, kShmReadLockFirst + 1, kShmReadLockN - 1, internal::RangeLock::kNone);
    if (!err) {
      err = internal::TrySetRange(shm_, kShmReadLockFirst, 1,
                                  reading() ? internal::RangeLock::kShared : internal::RangeLock::kNone);
    }
    if (err) Logger.Warn("cannot give back the read mark locks after a truncation", {{"error", err.message()}});
  });
  sqlite3_busy_timeout(nextRtxConn_.handle(), 0);
  auto row = nextRtxConn_.QueryRow("PRAGMA wal_checkpoint(TRUNCATE);");
  sqlite3_busy_timeout(nextRtxConn_.handle(),
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(BusyTimeout).count()));
  if (!row) return row.error();
  if (!row->empty() && (*row)[0] != 0) return base::Errorf("truncate checkpoint: %w", busy);
  Logger.Debug("log truncated");
  return base::Error();
}

// A passive checkpoint on the connection that holds no transaction: it
// backfills what no reader still needs and waits for nothing. The stronger
// modes would hold the write lock while they wait for readers.
base::Error DB::execCheckpoint(const base::Context&, const std::string& mode, bool* backfilled, bool* blocked) {
  if (!db_.is_open()) return base::Error();
  const DBMetrics& m = dbMetrics();
  auto start = std::chrono::steady_clock::now();
  base::Error err;
  auto row = nextRtxConn_.QueryRow("PRAGMA wal_checkpoint(PASSIVE);");
  if (!row) {
    err = row.error();
  } else {
    std::string result;
    for (size_t i = 0; i < row->size(); ++i) result += (i ? "," : "") + std::to_string((*row)[i]);
    Logger.Debug("checkpoint", {{"mode", mode}, {"result", result}});
    const bool ran = row->size() == 3 && (*row)[0] == 0;
    if (backfilled) *backfilled = ran && (*row)[1] == (*row)[2] && (*row)[1] > 0;
    if (blocked) *blocked = !ran;
  }
  m.checkpointN->WithLabelValues({path_, mode}).Inc();
  if (err) m.checkpointErrorN->WithLabelValues({path_, mode}).Inc();
  m.checkpointSeconds->WithLabelValues({path_, mode})
      .Add(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return err;
}

// By SQLite's result code (a busy snapshot and a busy recovery are busy
// too), never by message text.
bool DB::isSQLiteBusyError(const base::Error& err) { return (SQLiteCode(err) & 0xff) == SQLITE_BUSY; }

// A full database by SQLite's result code, a full file system or quota by
// errno; errors that carry neither (from a replica client) by their text.
bool DB::isDiskFullError(const base::Error& err) {
  if (!err) return false;
  if (int code = SQLiteCode(err)) return (code & 0xff) == SQLITE_FULL;
  if (base::HasErrno(err, ENOSPC) || base::HasErrno(err, EDQUOT)) return true;
  std::string m = lower(err.message());
  return contains(m, "no space left on device") || contains(m, "disk quota exceeded") || contains(m, "enospc") ||
         contains(m, "edquot");
}

// --- the monitor loop ----------------------------------------------------------

void DB::monitor(std::stop_token) {
  std::chrono::nanoseconds backoff{0};
  int consecutive = 0;
  std::optional<base::Context::Clock::time_point> lastErrorLog;
  // While another process checkpoints, cycles follow each other quickly:
  // each one moves the read transaction to the newest snapshot, and the one
  // that begins on a backfilled log no longer holds up a checkpoint that
  // starts the log over. Between cycles the checkpoint lock is looked at
  // every few milliseconds, so such a checkpoint waits for the handle about
  // that long, not a whole interval.
  const auto yieldInterval = std::min<nanoseconds>(MonitorInterval, std::chrono::milliseconds(10));
  while (!ctx_.Done()) {
    if (backoff.count() > 0) {
      if (ctx_.WaitFor(backoff)) return;
    } else if (yielding()) {
      if (ctx_.WaitFor(yieldInterval)) return;
    } else {
      const auto until = std::chrono::steady_clock::now() + MonitorInterval;
      for (;;) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= nanoseconds(0)) break;
        if (ctx_.WaitFor(std::min<nanoseconds>(left, yieldInterval))) return;
        base::ReaderLock lk(mu_);
        if (foreignCheckpointRunning()) break;
      }
    }
    base::Error err = Sync(ctx_);
    if (!err) {
      if (consecutive > 0) Logger.Info("sync recovered", {{"previous_errors", consecutive}});
      consecutive = 0;
      backoff = {};
      continue;
    }
    if (base::Is(err, base::ErrCanceled)) return;
    if (IsHistoryConflict(err)) {
      reportFatal(err);
      return;
    }
    backoff = backoff.count() == 0 ? MonitorInterval : std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
    ++consecutive;
    if (auto now = base::Context::Clock::now(); !lastErrorLog || now - *lastErrorLog >= kErrorLogEvery) {
      lastErrorLog = now;
      Logger.Error(
          "sync error",
          {{"error", err.message()}, {"consecutive_errors", consecutive}, {"backoff", base::FormatDuration(backoff)}});
    }
    // A local file lost or damaged behind the engine stops the cycles as
    // surely as it stops the uploads; when the replica's loop would reset the
    // local state for it, the cycles do so too instead of failing forever
    // (the replica's loop sees nothing to upload when the lost file had
    // already been uploaded).
    if (const PGFError* pe = base::As<PGFError>(err);
        pe && pe->IsAutoRecoverable() && replica_ && replica_->AutoRecoverEnabled) {
      Logger.Warn("auto-recovery enabled, resetting local state", {{"path", pe->Path}, {"error", err.message()}});
      if (base::Error rerr = ResetLocalState(ctx_)) {
        Logger.Error("auto-recovery failed", {{"error", rerr.message()}});
      } else {
        Logger.Info("auto-recovery complete, resuming replication");
        backoff = {};
      }
    }
    if (isDiskFullError(err) && consecutive > 2) {
      Logger.Warn("attempting temp file cleanup due to persistent disk errors");
      if (base::Error cerr = removeTempFiles()) Logger.Error("temp file cleanup failed", {{"error", cerr.message()}});
    }
  }
}

// --- the replica side ----------------------------------------------------------

uint64_t DB::NotifyGeneration() {
  base::MutexLock lk(notifyMu_);
  return notifyGen_;
}

uint64_t DB::WaitNotify(const base::Context& ctx, uint64_t seen, base::Context::Clock::time_point until) {
  base::StopFunc stop = base::AfterFunc(ctx, [this] {
    base::MutexLock lk(notifyMu_);
    notifyCv_.notify_all();
  });
  base::ScopeGuard unregister([&] { stop(); });
  base::MutexLock lk(notifyMu_);
  lk.WaitUntil(notifyCv_, until, [&]() NO_THREAD_SAFETY_ANALYSIS { return notifyGen_ != seen || ctx.Done(); });
  return notifyGen_;
}

void DB::notify() {
  base::MutexLock lk(notifyMu_);
  ++notifyGen_;
  notifyCv_.notify_all();
}

void DB::RecordSuccessfulSync() {
  auto now = std::chrono::system_clock::now();
  {
    base::MutexLock lk(lastSuccessfulSyncMu_);
    lastSuccessfulSyncAt_ = now;
  }
  if (RemoveUploadedFiles && replica_) removeUploaded(replica_->Pos().TXID);
  lastUploadGauge_->Set(unixSeconds(now));
  if (replica_) replicaTXIDGauge_->Set(static_cast<double>(replica_->Pos().TXID));
  recordReplicationState(now);
}

// Every upload run ends here, most of them with nothing uploaded; the file
// is rewritten only when the replica's TXID moved (and once per process, to
// name the replica), so an idle database costs no writes. A failure to
// record never fails the upload: it is logged once, and tried again after
// the next run.
void DB::recordReplicationState(std::chrono::system_clock::time_point at) {
  if (!replica_ || replica_->URL.empty()) return;
  pgf::TXID txid = replica_->Pos().TXID;
  base::MutexLock lk(stateMu_);
  if (recordedTXID_ == txid) return;
  if (base::Error err = WriteReplicationState(metaPath_, ReplicationState{replica_->URL, txid, at})) {
    if (!stateFailing_) Logger.Warn("cannot record replication state", {{"error", err.message()}});
    stateFailing_ = true;
    return;
  }
  stateFailing_ = false;
  recordedTXID_ = txid;
}

// The local level-0 files the replica holds, but for its newest: that one
// stays, so that a process started again finds the replica continuing its
// local state, and so does everything not yet uploaded. The capture cycle
// only reads the newest local file, which this never removes.
void DB::removeUploaded(pgf::TXID uploaded) {
  auto entries = base::ReadDir(PGFLevelDir(0));
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    if (e.is_dir) continue;
    auto r = pgf::ParseFilename(e.name);
    if (!r || r->MaxTXID >= uploaded) continue;
    if (base::Error err = base::Remove(base::PathJoin(PGFLevelDir(0), e.name)); err && !base::IsNotExist(err)) {
      Logger.Warn("cannot remove an uploaded local file", {{"file", e.name}, {"error", err.message()}});
      return;
    }
  }
}

std::chrono::system_clock::time_point DB::LastSuccessfulSyncAt() {
  base::MutexLock lk(lastSuccessfulSyncMu_);
  return lastSuccessfulSyncAt_;
}

base::Error DB::SyncAndWait(const base::Context& ctx) {
  if (!replica_) return base::Error::New("no replica configured");
  if (base::Error err = Sync(ctx)) return base::Errorf("db sync: %w", err);
  if (base::Error err = replica_->Sync(ctx)) return base::Errorf("replica sync: %w", err);
  return base::Error();
}

base::Result<SyncStatus> DB::GetSyncStatus(const base::Context& ctx) {
  if (!replica_) return base::Error::New("no replica configured");
  auto local = Pos();
  if (!local) return base::Errorf("local position: %w", local.error());
  auto remote = replica_->calcPos(ctx);
  if (!remote) return base::Errorf("remote position: %w", remote.error());
  return SyncStatus{local->TXID, remote->TXID, local->TXID == remote->TXID && local->TXID != 0};
}

base::Error DB::ResetLocalState(const base::Context& ctx) {
  base::WriterLock lk(mu_);
  // Whatever the local files held after the replica's newest TXID is gone;
  // the snapshot that follows must continue the replica, not collide with it.
  pgf::TXID remote = 0;
  if (replica_) {
    auto rpos = replica_->calcPos(ctx);
    if (!rpos) return base::Errorf("replica position: %w", rpos.error());
    remote = rpos->TXID;
  }
  // The states of the TXIDs captured but not uploaded get no TXID of their
  // own in the replica: said once, with their range, so that the gap a
  // point-in-time restore meets is explained.
  if (auto local = MaxPGF(); local && local->max > remote) {
    Logger.Warn("local files the replica does not hold are dropped; the next snapshot holds their changes",
                {{"first", pgf::TXIDString(remote + 1)},
                 {"last", pgf::TXIDString(local->max)},
                 {"replica", pgf::TXIDString(remote)}});
  }
  if (base::Error err = resetLocalStateLocked(ctx)) return err;
  snapshotBase_ = remote;
  return base::Error();
}

base::Error DB::ResetMetaDir() {
  base::WriterLock lk(mu_);
  if (opened_) return base::Error::New("reset meta dir: the handle is open");
  auto lock = lockMetaDir();
  if (!lock) return lock.error();
  if (base::Error err = removeEngineFiles(/*tempOnly=*/false)) return base::Errorf("remove pgf files: %w", err);
  if (base::Error err = RemoveReplicationState(metaPath_)) return base::Errorf("remove replication state: %w", err);
  // The next process starts a new history, whatever the replica holds.
  LocalHistory h;
  if (auto was = ReadLocalHistory(metaPath_); was) {
    h.previous = was->previous;
    if (was->current != 0) h.previous.insert(h.previous.begin(), was->current);
  }
  h.startNew = true;
  if (base::Error err = WriteLocalHistory(metaPath_, h)) return base::Errorf("record new history: %w", err);
  return base::Error();
}

base::Error DB::resetLocalStateLocked(const base::Context&) {
  Logger.Info("resetting local tarnwell state", {{"meta_path", metaPath_}, {"pgf_dir", PGFDir()}});
  if (base::Error err = base::RemoveAll(PGFDir()); err && !base::IsNotExist(err)) {
    return base::Errorf("remove pgf directory: %w", err);
  }
  {
    base::MutexLock lk(maxPGFMu_);
    maxPGFFileInfos_.clear();
  }
  invalidatePosCache();
  highWater_ = 0;
  lastSyncedWALOffset_ = 0;
  syncedToWALEnd_ = false;
  Logger.Info("local state reset complete, next sync will create fresh snapshot");
  return base::Error();
}

base::Error DB::syncReplicaWithRetry(const base::Context& ctx) {
  if (!replica_) return base::Error();
  if (ShutdownSyncTimeout.count() <= 0) return replica_->Sync(ctx);

  // The attempts end with the caller's context, at the timeout, or on the
  // second interrupt (Done), whichever comes first.
  auto [tctx, cancel] = base::WithTimeout(ctx, ShutdownSyncTimeout);
  base::StopFunc unhook = Done ? base::AfterFunc(*Done, cancel) : base::StopFunc([] { return false; });
  base::ScopeGuard release([&, cancel = cancel] {
    unhook();
    cancel();
  });
  auto interval = ShutdownSyncInterval.count() > 0 ? ShutdownSyncInterval : std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return base::FormatDuration(std::chrono::steady_clock::now() - start); };
  auto interrupted = [&] { return Done.has_value() && Done->Done(); };

  for (int attempts = 1;; ++attempts) {
    if (interrupted()) {
      Logger.Warn("shutdown sync skipped, interrupted by signal",
                  {{"attempts", attempts - 1}, {"duration", elapsed()}});
      return base::Errorf("after %d attempts: %w", attempts - 1, Done->Err());
    }
    if (base::Error err = ctx.Err()) return base::Errorf("after %d attempts: %w", attempts - 1, err);
    base::Error err = replica_->Sync(tctx);
    if (IsHistoryConflict(err) || base::Is(err, ErrPermanentRefusal)) return err;
    // The last capture is gone with the replica's history: a snapshot of
    // the database as it is now takes its place.
    if (base::Is(err, ErrReplicaLostHistory) && !RestartReplica(tctx, err) && !Sync(tctx)) continue;
    // The replica's loop, still running during the last capture, may have
    // started the local state over after it: the next attempt then uploads
    // the snapshot a capture now takes.
    if (base::Is(err, ErrNoPosition)) (void)Sync(tctx);
    if (!err) {
      if (attempts > 1)
        Logger.Info("shutdown sync succeeded after retry", {{"attempts", attempts}, {"duration", elapsed()}});
      return base::Error();
    }
    if (interrupted()) {
      Logger.Warn("shutdown sync interrupted by signal", {{"attempts", attempts}, {"duration", elapsed()}});
      return base::Errorf("after %d attempts: %w", attempts, err);
    }
    if (ctx.Done()) return base::Errorf("after %d attempts: %w", attempts, err);
    if (tctx.Done()) {
      Logger.Error("shutdown sync failed after timeout",
                   {{"attempts", attempts}, {"duration", elapsed()}, {"error", err.message()}});
      return base::Errorf("shutdown sync timeout after %d attempts: %w", attempts, err);
    }
    auto remaining = ShutdownSyncTimeout - (std::chrono::steady_clock::now() - start);
    Logger.Warn(Done ? "shutdown sync failed, retrying (press Ctrl+C again to skip)" : "shutdown sync failed, retrying",
                {{"attempts", attempts},
                 {"error", err.message()},
                 {"elapsed", elapsed()},
                 {"remaining", base::FormatDuration(remaining)}});
    if (tctx.WaitFor(interval)) {
      if (interrupted() || ctx.Done()) continue;  // reported at the top of the loop
      Logger.Error("shutdown sync failed after timeout",
                   {{"attempts", attempts}, {"duration", elapsed()}, {"error", err.message()}});
      return base::Errorf("shutdown sync timeout after %d attempts: %w", attempts, err);
    }
  }
}

}  // namespace tarnwell
