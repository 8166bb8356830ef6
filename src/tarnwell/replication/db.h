// DB watches one live SQLite database in write-ahead-log mode and turns what
// SQLite commits into level-0 PGF files, one TXID per capture cycle, in a
// local metadata directory; a Replica uploads them.
//
// Each cycle first checks that the log still continues the history the newest
// level-0 file recorded; when it does not (restarted, truncated or
// overwritten behind the engine's back) the cycle writes a full snapshot.
// The handle never commits to the database once it is prepared. It always
// holds a read transaction, taken anew before every capture and let go of
// only once the capture has reached it: SQLite cannot start the log over
// while a reader uses it, and one that started reading on a fully
// checkpointed log keeps whatever follows from being checkpointed, so the
// log starts over at most once, right after what was captured, and the next
// cycle continues the new generation from its header. The handle's own
// checkpoints are passive and take no write lock; once one has backfilled
// the log to its end, the read transaction is moved onto the backfilled
// log, so that the application's next commit starts the log over right
// after what was captured. A full snapshot is written only when continuity
// cannot be shown (a new process on a changed log, a lost read
// transaction). Cycles
// run in a monitor thread, quickly while another process checkpoints, so
// that its checkpoint is not held up by the handle's read transaction.
//
// The process: the handle expects to be the only user of the database in
// its process, as in the command. POSIX record locks belong to the process,
// and closing any descriptor of a file drops all of them, SQLite's
// included: the handle closes its own descriptors of the database file and
// of the -shm file when it closes, when preparing the database fails, and
// when the database file was replaced under it, and its forced truncation
// sets and gives back record locks on the -shm file's read marks, which
// merge with those of other connections of the process. An application
// that embeds the library must therefore keep no SQLite connection of its
// own to the database open while the handle is open (its connections would
// silently lose their locks, and another process could then take the
// database from under them), or run the handle in a process of its own.
//
// Threads and locks: Sync, Checkpoint, Close and ResetLocalState are
// serialised by mu_; a cycle holds chkMu_ for reading and a checkpoint takes
// it for writing without waiting (a checkpoint never waits for a cycle). The
// position cache, the newest-file cache, the notification generation and the
// time of the last upload have locks of their own because the replica's
// thread reads them; they and historyMu_ are taken inside mu_, never the
// other way round (declared below, checked by the clang build). One process
// per metadata directory: Open takes an
// advisory lock on a file in it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "internal/metrics.h"
#include "pgf/decoder.h"
#include "pgf/encoder.h"
#include "pgf/pgf.h"
#include "tarnwell/replication/history.h"
#include "tarnwell/replication/sqlite_conn.h"
#include "tarnwell/replication/wal_reader.h"

namespace tarnwell {

class Replica;

using std::chrono::nanoseconds;

// The outcome of the continuity check.
struct syncInfo {
  int64_t offset = 0;
  uint32_t salt1 = 0, salt2 = 0;
  bool snapshotting = false;
  std::string reason;
};

// The outcome of one cycle.
struct syncResult {
  int64_t origWALSize = 0;
  int64_t newWALSize = 0;
  bool synced = false;
  bool syncedToWALEnd = false;
  std::optional<pgf::Pos> pos;
  std::optional<pgf::FileInfo> l0FileInfo;
};

struct SyncStatus {
  pgf::TXID LocalTXID = 0;
  pgf::TXID RemoteTXID = 0;
  bool InSync = false;
};

// The name of the lock file in the metadata directory and the suffix of the
// engine's temporary level-0 files.
inline constexpr const char* MetaLockFileName = "lock";
inline constexpr const char* TempSuffix = ".tmp";

// "in use by another tarnwell process": another process holds the metadata
// directory's lock.
extern const base::Error ErrMetaDirInUse;

// The metadata directory a database gets when none is chosen: ".<name>-tarnwell"
// next to it.
std::string DefaultMetaPath(const std::string& dbPath);

class DB {
 public:
  explicit DB(std::string path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // --- settings, before Open ------------------------------------------------
  int64_t MinCheckpointPageN = 1000;
  int64_t TruncatePageN = 121359;
  nanoseconds CheckpointInterval = std::chrono::minutes(1);
  nanoseconds MonitorInterval = std::chrono::seconds(1);
  nanoseconds BusyTimeout = std::chrono::seconds(1);
  nanoseconds ShutdownSyncTimeout = std::chrono::seconds(30);
  nanoseconds ShutdownSyncInterval = nanoseconds(0);
  // Checks the capture state's invariants after every step of a cycle and
  // fails the cycle when one is broken (always on in builds without NDEBUG).
  bool CheckInvariants = false;
  // Uploaded local level-0 files are removed, all but the replica's newest.
  bool RemoveUploadedFiles = true;
  // Ends on the second interrupt: the shutdown upload gives up.
  std::optional<base::Context> Done;
  base::Logger Logger;
  // Called once, on the thread that met it, when replication cannot go on
  // (IsHistoryConflict: the replica holds another database's history, or a
  // second process writes this history): the owner stops the handle.
  std::function<void(const base::Error&)> OnFatal;

  void SetMetaPath(std::string p) { metaPath_ = std::move(p); }
  // The handle owns its replica; the replica refers back to the handle.
  void SetReplica(std::unique_ptr<tarnwell::Replica> r);
  tarnwell::Replica* Replica() const { return replica_.get(); }

  const std::string& Path() const { return path_; }
  std::string WALPath() const { return path_ + "-wal"; }
  const std::string& MetaPath() const { return metaPath_; }  // Library API: no command calls it.
  std::string PGFDir() const;
  std::string PGFLevelDir(int level) const;
  std::string PGFPath(int level, pgf::TXID minTXID, pgf::TXID maxTXID) const;

  // --- lifecycle ----------------------------------------------------------
  base::Error Open();
  base::Error Close(const base::Context& ctx);

  // One capture cycle (with the checkpoint policy after it).
  base::Error Sync(const base::Context& ctx);
  // Library API: no command calls it.
  base::Error Checkpoint(const base::Context& ctx, const std::string& mode);

  // Position of the newest level-0 file; zero when there is none.
  base::Result<pgf::Pos> Pos();
  struct TXIDRange {
    pgf::TXID min = 0, max = 0;
  };
  base::Result<TXIDRange> MaxPGF();
  void invalidatePosCache();
  std::optional<pgf::FileInfo> MaxPGFFileInfo(int level);

  // The notification channel: a generation that grows after every cycle.
  uint64_t NotifyGeneration();
  // Waits until the generation differs from `seen`, ctx ends or `until`
  // passes; returns the generation then.
  uint64_t WaitNotify(const base::Context& ctx, uint64_t seen, base::Context::Clock::time_point until);

  // --- replica side -----------------------------------------------------------
  // Library API: no command calls it.
  base::Error SyncAndWait(const base::Context& ctx);
  // Library API: no command calls it.
  base::Result<tarnwell::SyncStatus> GetSyncStatus(const base::Context& ctx);
  void RecordSuccessfulSync();
  // Library API: no command calls it.
  std::chrono::system_clock::time_point LastSuccessfulSyncAt();
  // Removes the local level-0 files; the next cycle writes a snapshot
  // numbered after the replica's newest TXID.
  base::Error ResetLocalState(const base::Context& ctx);
  // For a handle that is not open (`tarnwell reset`): takes the metadata
  // directory's lock without waiting (ErrMetaDirInUse while a replicating
  // process holds it), removes the engine's own files from the directory --
  // the PGF files by their names, the directories they leave empty, the
  // replication state -- and releases the lock. Anything else in the
  // directory, and the lock file, stays. The next process to replicate
  // starts over with a snapshot numbered after the replica's newest TXID.
  base::Error ResetMetaDir();
  base::Error syncReplicaWithRetry(const base::Context& ctx);

  // --- histories (db_history.cpp) --------------------------------------------
  // Starts a new history of this database: a fresh identity, recorded in the
  // metadata directory, and a snapshot as the next file, numbered after both
  // the local files and the replica's newest TXID. Logged at warning level
  // with `reason`. For what makes the files so far no longer the history the
  // next ones continue (a replaced database file, a changed page size, local
  // state that cannot be trusted); local files not yet uploaded stay and
  // are uploaded before the snapshot. Library API: no command calls it.
  base::Error StartNewHistory(const base::Context& ctx, const std::string& reason);
  base::Error startNewHistory(const base::Context& ctx, const std::string& reason) REQUIRES(mu_);
  // The replica no longer holds what was uploaded to it (`why`): the local
  // state starts over, the next file a snapshot numbered after the
  // replica's newest TXID, so the replica can restore the database again.
  base::Error RestartReplica(const base::Context& ctx, const base::Error& why);
  // The TXID of the snapshot to upload also as the replica's base (a file of
  // the snapshot level from TXID 1), because no chain reaches what the
  // replica still holds; 0 when none is due.
  pgf::TXID BaseDue();
  void BaseUploaded(pgf::TXID txid);
  // The identity of the history the handle writes (0 before preparation).
  HistoryID History();
  // The error replication stopped with (OnFatal), if any.
  base::Error FatalError();
  void reportFatal(const base::Error& err);

  // --- the capture cycle, exposed for tests -------------------------------
  base::Result<syncResult> verifyAndSync(const base::Context& ctx, bool checkpointing) REQUIRES(mu_);
  base::Result<syncInfo> verify(const base::Context& ctx) REQUIRES(mu_);
  base::Result<syncResult> sync(const base::Context& ctx, bool checkpointing, syncInfo info) REQUIRES(mu_);
  void applySyncResult(const syncResult& r) REQUIRES(mu_);

  static bool isSQLiteBusyError(const base::Error& err);
  static bool isDiskFullError(const base::Error& err);

  // For tests: the main lock, to call the cycle's parts directly.
  base::SharedMutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  base::Error init(const base::Context& ctx) REQUIRES(mu_);
  base::Error prepare(const base::Context& ctx) REQUIRES(mu_);
  base::Error checkAgainstReplica(const base::Context& ctx) REQUIRES(mu_);
  base::Error checkHistory(const base::Context& ctx, pgf::TXID remote) REQUIRES(mu_);
  base::Error checkDatabaseFile(const base::Context& ctx) REQUIRES(mu_);
  base::Error checkFileUnchanged() REQUIRES(mu_);
  uint64_t nodeIDForNextFile() REQUIRES(mu_);
  base::Error checkReplicaPageSize(const ReplicaHead& newest) REQUIRES(mu_);
  // The page size in the header of the local level-0 file of one TXID; 0
  // when it cannot be read.
  uint32_t localPageSize(pgf::TXID txid);
  void closeDatabase() REQUIRES(mu_);
  static base::Error beginRead(SQLiteConn& c);
  // The capture state: where the handle stands with the database and its
  // log, one value, as SQLite's pager keeps its state. Only the steps that
  // name a state in a comment below move it, each asserting the state it
  // starts from (expectCaptureState) and, when it moves it, the invariants
  // of the state it leaves it in (enterCaptureState, checkCaptureState).
  // The checks run in builds without NDEBUG and with CheckInvariants.
  enum class CaptureState {
    // No database prepared: no connection open, no read transaction.
    // Left by closeDatabase, from any state.
    kClosed,
    // The connections are open and none holds a transaction: during
    // preparation, after a read transaction was let go of or failed to
    // begin, and while closing. From kClosed (prepare) or from kReading and
    // kGuarded (releaseReadLock).
    kOpen,
    // A read transaction on rtxConn_, begun after a break (at preparation,
    // or after a failure lost the previous one): it guards nothing captured
    // before it, so the next cycle proves continuity from the log alone.
    // From kOpen (acquireReadLock).
    kReading,
    // The read transaction has been held without a break since it was begun
    // before the last capture, which reached its snapshot: the log can then
    // only have started over right after what was captured. From kReading
    // or kGuarded (captureAndMoveReadLock); a failed capture leaves the
    // state as it was, its read transaction still held.
    kGuarded,
  };
  static const char* captureStateName(CaptureState s);
  bool checkingInvariants() const;
  base::Error expectCaptureState(std::initializer_list<CaptureState> from, const char* step) const REQUIRES(mu_);
  base::Error enterCaptureState(CaptureState to, const char* step) REQUIRES(mu_);
  base::Error checkCaptureState(const char* after) const REQUIRES(mu_);
  bool reading() const REQUIRES(mu_) { return state_ == CaptureState::kReading || state_ == CaptureState::kGuarded; }
  base::Error acquireReadLock() REQUIRES(mu_);
  base::Error releaseReadLock() REQUIRES(mu_);
  base::Error setPersistWAL() REQUIRES(mu_);
  base::Result<int64_t> walFileSize() const;
  // Whether another process holds SQLite's checkpoint lock on the database.
  bool foreignCheckpointRunning() const REQUIRES_SHARED(mu_);
  // The checkpoint lock was seen held by another process at the last cycle.
  bool yielding();
  // Another process's checkpoint has waited long on a log not yet
  // backfilled to its end: the cycle then leaves its read transaction ended.
  bool foreignCheckpointStarved() REQUIRES(mu_);
  base::Error checkpoint(const base::Context& ctx, const std::string& mode) REQUIRES(mu_);
  base::Error checkpointExclusive(const base::Context& ctx, const std::string& mode) REQUIRES(mu_, chkMu_);
  // A capture cycle that moves the read transaction to a snapshot taken
  // before the capture, once the capture has reached it.
  base::Result<syncResult> captureAndMoveReadLock(const base::Context& ctx, bool checkpointing) REQUIRES(mu_);
  // Runs one passive SQLite checkpoint on the connection without a
  // transaction; `backfilled` tells whether every frame of the log is now in
  // the database file.
  base::Error execCheckpoint(const base::Context& ctx, const std::string& mode, bool* backfilled = nullptr,
                             bool* blocked = nullptr) REQUIRES(mu_);
  base::Error truncateLog(const base::Context& ctx) REQUIRES(mu_);
  base::Error checkpointIfNeeded(const base::Context& ctx, int64_t origWALSize, int64_t newWALSize) REQUIRES(mu_);
  base::Error syncLocked(const base::Context& ctx) REQUIRES(mu_);
  base::Error resetLocalStateLocked(const base::Context& ctx) REQUIRES(mu_);
  void monitor(std::stop_token st);
  base::Error removeTempFiles() const;
  base::Error removeEngineFiles(bool tempOnly) const;
  base::Result<base::File> lockMetaDir() const;
  void recordReplicationState(std::chrono::system_clock::time_point at);
  void removeUploaded(pgf::TXID uploaded);

  base::Result<bool> lastPageMatch(const base::Context& ctx, pgf::Decoder& dec, const pgf::Header& hdr,
                                   int64_t prevWALOffset, int64_t frameSize);
  // One capture: planned, written under a temporary name, published by
  // rename (db_capture.cpp).
  struct CapturePlan;
  struct WrittenCapture {
    int64_t fileSize = 0;
    pgf::Pos pos;
  };
  base::Result<CapturePlan> planCapture(const base::Context& ctx, bool checkpointing, syncInfo info,
                                        std::optional<base::ReaderLock>& chk) REQUIRES(mu_);
  void logCapturePlan(pgf::TXID txid, bool checkpointing, const syncInfo& info);
  base::Result<std::optional<WALReader>> openWALReader(const base::Context& ctx, base::File& walFile, syncInfo& info);
  base::Result<WrittenCapture> writeCapture(const base::Context& ctx, CapturePlan& plan, const std::string& tmp)
      REQUIRES(mu_);
  pgf::Header captureHeader(const CapturePlan& plan) REQUIRES(mu_);
  base::Error checkLogNotRestarted(const CapturePlan& plan);
  base::Result<syncResult> publishCapture(const CapturePlan& plan, const std::string& tmp, const WrittenCapture& w)
      REQUIRES(mu_);
  base::Error writePGFFromWAL(const base::Context& ctx, pgf::Encoder& enc, base::File& walFile, pgf::TXID txid,
                              const WALPageMap& pageMap);
  base::Error writePGFFromDB(const base::Context& ctx, pgf::Encoder& enc, base::File& walFile, uint32_t commit,
                             const WALPageMap& pageMap) REQUIRES(mu_);
  void notify();

  const std::string path_;
  std::string metaPath_;
  std::unique_ptr<tarnwell::Replica> replica_;

  base::SharedMutex mu_;
  base::SharedMutex chkMu_ ACQUIRED_AFTER(mu_);
  // Two connections: SQLite has one transaction per connection, and the
  // long read transaction must not swallow the handle's own writes.
  SQLiteConn db_ GUARDED_BY(mu_);
  SQLiteConn rtxConn_ GUARDED_BY(mu_);
  // The next read transaction is begun on it before a capture; the two
  // change places once the capture has reached its snapshot.
  SQLiteConn nextRtxConn_ GUARDED_BY(mu_);
  CaptureState state_ GUARDED_BY(mu_) = CaptureState::kClosed;
  // The -shm file, open while the database is prepared, to see SQLite's
  // checkpoint lock. Closed only after the connections: closing a file
  // drops every POSIX lock the process holds on it, SQLite's included.
  base::File shm_ GUARDED_BY(mu_);
  std::atomic<bool> yielding_{false};
  // Since when the cycles have seen another process's checkpoint running.
  std::optional<std::chrono::steady_clock::time_point> foreignCheckpointSince_ GUARDED_BY(mu_);
  base::File f_ GUARDED_BY(mu_);
  std::optional<base::FileStat> fileInfo_ GUARDED_BY(mu_);
  std::optional<base::FileStat> dirInfo_ GUARDED_BY(mu_);
  int64_t pageSize_ GUARDED_BY(mu_) = 0;
  int64_t lastSyncedWALOffset_ GUARDED_BY(mu_) = 0;
  bool syncedToWALEnd_ GUARDED_BY(mu_) = false;
  bool syncedSinceCheckpoint_ GUARDED_BY(mu_) = false;
  bool opened_ GUARDED_BY(mu_) = false;
  // The replica's newest TXID when the local state had to start over: the
  // next snapshot is numbered after it. 0: number after the local files.
  pgf::TXID snapshotBase_ GUARDED_BY(mu_) = 0;
  // The newest TXID this handle wrote: local files older than it vanishing
  // must not let numbering start again below it.
  pgf::TXID highWater_ GUARDED_BY(mu_) = 0;
  base::File metaLock_ GUARDED_BY(mu_);
  // The history the captured files belong to, as recorded locally; its
  // start (a snapshot carrying the start bit) is due while historyStartDue_.
  LocalHistory localHistory_ GUARDED_BY(mu_);
  bool historyStartDue_ GUARDED_BY(mu_) = false;
  bool replicaStarted_ GUARDED_BY(mu_) = false;
  base::Mutex historyMu_ ACQUIRED_AFTER(mu_);
  HistoryID history_ GUARDED_BY(historyMu_) = 0;
  base::Mutex baseMu_;
  pgf::TXID baseDue_ GUARDED_BY(baseMu_) = 0;
  base::Mutex fatalMu_;
  base::Error fatal_ GUARDED_BY(fatalMu_);

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::jthread monitorThread_;

  base::Mutex posMu_ ACQUIRED_AFTER(mu_);
  std::optional<pgf::Pos> pos_ GUARDED_BY(posMu_);
  base::Mutex maxPGFMu_ ACQUIRED_AFTER(mu_);
  std::map<int, pgf::FileInfo> maxPGFFileInfos_ GUARDED_BY(maxPGFMu_);

  base::Mutex notifyMu_;
  std::condition_variable notifyCv_;
  uint64_t notifyGen_ GUARDED_BY(notifyMu_) = 0;

  base::Mutex lastSuccessfulSyncMu_;
  std::chrono::system_clock::time_point lastSuccessfulSyncAt_ GUARDED_BY(lastSuccessfulSyncMu_){};

  // The replication state file (replication_state.h) as this process last
  // wrote it: rewritten when the replica's TXID moves, and once per process.
  base::Mutex stateMu_;
  std::optional<pgf::TXID> recordedTXID_ GUARDED_BY(stateMu_);
  bool stateFailing_ GUARDED_BY(stateMu_) = false;

  internal::Gauge* txIDGauge_;
  internal::Gauge* dbSizeGauge_;
  internal::Gauge* walSizeGauge_;
  internal::Gauge* replicaTXIDGauge_;
  internal::Gauge* lastCaptureGauge_;
  internal::Gauge* lastUploadGauge_;
  internal::Counter* totalWALBytesCounter_;
  internal::Counter* syncNCounter_;
  internal::Counter* syncErrorNCounter_;
  internal::Counter* syncSecondsCounter_;
};

// The metric families of the engine, registered once per process.
struct DBMetrics {
  internal::GaugeVec* dbSize;
  internal::GaugeVec* walSize;
  internal::CounterVec* totalWALBytes;
  internal::GaugeVec* txid;
  internal::GaugeVec* replicaTXID;
  internal::GaugeVec* lastCapture;
  internal::GaugeVec* lastUpload;
  internal::CounterVec* syncN;
  internal::CounterVec* syncErrorN;
  internal::CounterVec* syncSeconds;
  internal::CounterVec* checkpointN;
  internal::CounterVec* checkpointErrorN;
  internal::CounterVec* checkpointSeconds;
};
const DBMetrics& dbMetrics();

// A time as the metrics give it: seconds since the Unix epoch.
double unixSeconds(std::chrono::system_clock::time_point t);

// Whether a cycle failed because the database itself cannot be prepared (not
// a SQLite database, no WAL mode): waiting will not cure it.
bool IsDatabaseUnusable(const base::Error& err);

}  // namespace tarnwell
