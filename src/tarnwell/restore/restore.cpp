#include "tarnwell/restore/restore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/background_writer.h"
#include "base/bufio.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/scope_guard.h"
#include "internal/file_lock.h"
#include "internal/mkdir_all.h"
#include "internal/resumable_reader.h"
#include "pgf/compactor.h"
#include "pgf/decoder.h"
#include "tarnwell/recovery/recovery.h"
#include "tarnwell/recovery/recovery_options.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/replica/prefetch.h"
#include "tarnwell/replica/replica_client_v3.h"
#include "tarnwell/replica/replica_summary.h"
#include "tarnwell/restore/follow.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

using base::Errorf;
using pgf::FileInfo;
using pgf::FileInfoPtr;
using pgf::FileInfoSlice;
using SysTime = std::chrono::system_clock::time_point;

namespace {

bool isSet(SysTime t) { return t != SysTime{}; }

// How many times a restore plans again when a planned file disappeared.
constexpr int kMaxPlanAttempts = 3;

// The smallest listed size a PGF file can have: its header.
constexpr int64_t kMinPGFSize = pgf::HeaderSize;

// The temporary database of a restore: ".<output name>.restore-*.tmp".
std::string restoreTempPrefix(const std::string& output) { return "." + base::PathBase(output) + ".restore-"; }
constexpr const char* kRestoreTempSuffix = ".tmp";
// Its name for an instant where the platform cannot create a file without a
// name (CreateUnnamedTemp): never locked, and removed by its maker at once,
// which does not mind finding it gone. Such a name that stays is what a run
// killed in that instant left.
constexpr const char* kRestoreNewSuffix = ".new";

// Removes the ".new" names beside the output. They are not opened, let alone
// locked: a lock taken here could meet the maker's own.
void removeKilledNewNames(const std::string& output) {
  const std::string dir = base::PathDir(output), prefix = restoreTempPrefix(output);
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const base::DirEntry& e : *entries) {
    if (e.is_dir || e.name.size() < prefix.size() + std::strlen(kRestoreNewSuffix) || !e.name.starts_with(prefix) ||
        !e.name.ends_with(kRestoreNewSuffix)) {
      continue;
    }
    const std::string path = base::PathJoin(dir, e.name);
    if (auto st = base::Lstat(path); st && st->is_regular) (void)base::Remove(path);
  }
}

std::string timeText(SysTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return base::Format("%d", static_cast<int64_t>(ms));
}

void closeCursors(std::vector<restoreLevelCursor>& cursors) {
  for (restoreLevelCursor& c : cursors) {
    if (c.itr) (void)c.itr->Close();
  }
}

}  // namespace

// --- planning -----------------------------------------------------------------

bool restoreCandidateBetter(const FileInfo& curr, const FileInfo& next) {
  if (next.MaxTXID != curr.MaxTXID) return next.MaxTXID > curr.MaxTXID;
  if (next.MinTXID != curr.MinTXID) return next.MinTXID < curr.MinTXID;
  if (next.Level != curr.Level) return next.Level > curr.Level;
  return next.CreatedAt < curr.CreatedAt;
}

Error restoreLevelCursor::ensureCurrent() {
  if (done || current) return Error();
  if (itr->Next()) {
    current = itr->Item();
    return Error();
  }
  if (Error err = itr->Err()) return err;
  done = true;
  return Error();
}

Error restoreLevelCursor::refresh(TXID currentMax, TXID txID, SysTime timestamp) {
  if (done) return Error();
  if (candidate && candidate->MaxTXID <= currentMax) candidate = nullptr;
  for (;;) {
    if (Error err = ensureCurrent()) return err;
    if (done) return Error();
    // A file that starts beyond the chain waits until the chain reaches it.
    if (current->MinTXID > currentMax + 1) return Error();
    FileInfoPtr f = std::move(current);
    current = nullptr;
    if (f->MaxTXID <= currentMax) continue;
    if (txID != 0 && f->MaxTXID > txID) continue;
    if (isSet(timestamp) && !(f->CreatedAt < timestamp)) continue;
    if (!candidate || restoreCandidateBetter(*candidate, *f)) candidate = std::move(f);
  }
}

Result<RestorePlanIterators> openRestorePlanIterators(const Context& ctx, ReplicaClient& client, TXID txID,
                                                      SysTime timestamp, const base::Logger& logger, int maxLevel) {
  const bool useMetadata = isSet(timestamp);
  FileInfoPtr snapshot;
  Error snapshotErr;
  std::vector<restoreLevelCursor> levels(static_cast<size_t>(maxLevel) + 1);
  std::vector<Error> levelErrs(levels.size());
  {
    std::vector<std::jthread> tasks;
    tasks.emplace_back([&] {
      auto itr = client.PGFFiles(ctx, SnapshotLevel, 0, useMetadata);
      if (!itr) {
        snapshotErr = itr.error();
        return;
      }
      while ((*itr)->Next()) {
        FileInfoPtr f = (*itr)->Item();
        logger.Debug("finding snapshot before target TXID or timestamp", {{"snapshot", pgf::TXIDString(f->MaxTXID)}});
        if (txID != 0 && f->MaxTXID > txID) continue;
        if (isSet(timestamp) && !(f->CreatedAt < timestamp)) continue;
        snapshot = f;
      }
      snapshotErr = (*itr)->Err();
      Error closeErr = (*itr)->Close();
      if (!snapshotErr) snapshotErr = closeErr;
    });
    for (int level = 0; level <= maxLevel; level++) {
      tasks.emplace_back([&, level] {
        logger.Debug("finding pgf files for level", {{"level", level}});
        auto itr = client.PGFFiles(ctx, level, 0, useMetadata);
        if (!itr) {
          levelErrs[level] = itr.error();
          return;
        }
        levels[level].itr = std::move(*itr);
        levelErrs[level] = levels[level].ensureCurrent();
      });
    }
  }  // every task joined here

  RestorePlanIterators out;
  Error levelErr;
  for (int level = maxLevel; level >= 0; level--) {
    if (levelErrs[level] && !levelErr) levelErr = levelErrs[level];
    out.cursors.push_back(std::move(levels[level]));
  }
  if (levelErr) {
    closeCursors(out.cursors);
    return levelErr;
  }
  if (snapshotErr) {
    closeCursors(out.cursors);
    return snapshotErr;
  }
  out.snapshot = std::move(snapshot);
  return out;
}

Result<FileInfoSlice> CalcRestorePlan(const Context& ctx, ReplicaClient& client, TXID txID, SysTime timestamp,
                                      const base::Logger& baseLogger) {
  if (txID != 0 && isSet(timestamp)) return Error::New("cannot specify both TXID & timestamp to restore");
  const base::Logger logger = baseLogger.With({{"target", pgf::TXIDString(txID)}});
  auto opened = openRestorePlanIterators(ctx, client, txID, timestamp, logger, SnapshotLevel - 1);
  if (!opened) return opened.error();
  std::vector<restoreLevelCursor>& cursors = opened->cursors;
  base::ScopeGuard closeAll([&] { closeCursors(cursors); });

  FileInfoSlice plan;
  TXID currentMax = 0;
  if (opened->snapshot) {
    logger.Debug("found snapshot before target TXID or timestamp",
                 {{"snapshot", pgf::TXIDString(opened->snapshot->MaxTXID)}});
    plan.push_back(opened->snapshot);
    currentMax = opened->snapshot->MaxTXID;
    if (txID != 0 && currentMax >= txID) return plan;
  }

  for (;;) {
    if (Error err = ctx.Err()) return err;
    for (restoreLevelCursor& c : cursors) {
      if (Error err = c.refresh(currentMax, txID, timestamp)) return err;
    }
    restoreLevelCursor* best = nullptr;
    for (restoreLevelCursor& c : cursors) {
      if (c.candidate && (!best || restoreCandidateBetter(*best->candidate, *c.candidate))) best = &c;
    }
    if (!best) break;
    FileInfoPtr next = std::move(best->candidate);
    best->candidate = nullptr;
    if (next->MaxTXID <= currentMax) continue;
    logger.Debug("matching PGF file for restore",
                 {{"filename", pgf::FormatFilename(next->MinTXID, next->MaxTXID)}, {"level", next->Level}});
    plan.push_back(next);
    currentMax = next->MaxTXID;
    if (txID != 0 && currentMax >= txID) break;
  }

  // Restoring to the latest state must not stop short of history that
  // exists but cannot be reached.
  if (!plan.empty() && txID == 0 && !isSet(timestamp)) {
    for (restoreLevelCursor& c : cursors) {
      if (Error err = c.ensureCurrent()) return err;
      if (c.current && c.current->MinTXID > currentMax + 1) {
        return Errorf("non-contiguous pgf files: have up to %s but next file starts at %s", currentMax,
                      c.current->MinTXID);
      }
    }
  }
  if (plan.empty() || (txID != 0 && plan.back()->MaxTXID < txID)) return ErrTxNotAvailable;
  return plan;
}

// --- the TXID file -------------------------------------------------------------

Error WriteTXIDFile(const std::string& outputPath, TXID txid) {
  const std::string path = outputPath + "-txid";
  const std::string tmp = path + ".tmp";
  auto f = base::File::Open(tmp, base::File::kWrite | base::File::kCreate | base::File::kTruncate, 0666);
  if (!f) return Errorf("create txid temp file: %w", f.error());
  base::ScopeGuard removeTmp([&] { (void)base::Remove(tmp); });
  if (Error err = base::WriteAll(*f, base::AsBytes(pgf::TXIDString(txid) + "\n"))) {
    return Errorf("write txid: %w", err);
  }
  if (Error err = f->Sync()) return Errorf("sync txid file: %w", err);
  if (Error err = f->Close()) return Errorf("close txid file: %w", err);
  if (Error err = base::Rename(tmp, path)) return Errorf("rename txid file: %w", err);
  removeTmp.Cancel();
  const std::string dir = base::PathDir(path);
  auto d = base::File::OpenRead(dir);
  if (!d) return Errorf("open txid dir for sync: %w", d.error());
  if (Error err = d->Sync()) return Errorf("sync txid dir: %w", err);
  (void)d->Close();
  return Error();
}

Result<TXID> ReadTXIDFile(const std::string& outputPath) {
  auto text = base::ReadFileString(outputPath + "-txid");
  if (!text) {
    if (base::IsNotExist(text.error())) return TXID{0};
    return Errorf("read txid file: %w", text.error());
  }
  std::string_view s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  auto txid = pgf::ParseTXID(s);
  if (!txid) return Errorf("parse txid file: %w", txid.error());
  return *txid;
}

// --- the integrity check ---------------------------------------------------------

Error checkIntegrity(const Context& ctx, const std::string& dbPath, IntegrityCheckMode mode) {
  if (mode == IntegrityCheckMode::kNone) return Error();
  const char* pragma = nullptr;
  switch (mode) {
    case IntegrityCheckMode::kQuick: pragma = "PRAGMA quick_check"; break;
    case IntegrityCheckMode::kFull: pragma = "PRAGMA integrity_check"; break;
    default: return Errorf("unsupported integrity check mode: %d", static_cast<int>(mode));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  base::ScopeGuard closeDB([&] { sqlite3_close_v2(db); });
  auto sqliteErr = [&](int code) { return Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(code)); };
  if (rc != SQLITE_OK) return Errorf("open database for integrity check: %w", sqliteErr(rc));
  // A long check stops when the run is cancelled.
  sqlite3_progress_handler(
      db, 10000, [](void* c) -> int { return static_cast<const Context*>(c)->Done() ? 1 : 0; },
      const_cast<Context*>(&ctx));
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, pragma, -1, &st, nullptr);
  base::ScopeGuard finalize([&] { sqlite3_finalize(st); });
  if (rc != SQLITE_OK) return Errorf("integrity check: %w", sqliteErr(rc));
  rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    if (Error err = ctx.Err()) return err;
    return Errorf("integrity check: %w", sqliteErr(rc));
  }
  const unsigned char* text = sqlite3_column_text(st, 0);
  std::string result = text ? reinterpret_cast<const char*>(text) : "";
  if (result != "ok") return Errorf("integrity check failed: %s", result);
  sqlite3_finalize(st);
  st = nullptr;
  sqlite3_close_v2(db);
  db = nullptr;
  (void)base::Remove(dbPath + "-shm");
  (void)base::Remove(dbPath + "-wal");
  return Error();
}

// --- the restore ---------------------------------------------------------------

namespace {

// One planned file as the merge reads it: resumable or fetched ahead,
// stopped by the context, and counted for the progress line.
class restoreInput final : public base::Reader {
 public:
  struct Counters {
    std::atomic<int64_t> bytes{0};
    std::atomic<int> files{0};
    int64_t totalBytes = 0;
    int totalFiles = 0;
    const std::function<void(const RestoreProgress&)>* progress = nullptr;
    void report() {
      if (!progress || !*progress) return;
      (*progress)(RestoreProgress{bytes.load(), totalBytes, files.load(), totalFiles});
    }
  };
  restoreInput(const Context& ctx, std::unique_ptr<base::ReadCloser> src, Counters& counters)
      : ctx_(ctx), src_(std::move(src)), counters_(counters) {}
  base::IOResult Read(base::Bytes p) override {
    if (Error err = ctx_.Err()) return {0, err};
    base::IOResult r = src_->Read(p);
    counters_.bytes += static_cast<int64_t>(r.n);
    if (r.err == base::ErrEOF) counters_.files++;
    if (r.n > 0 || r.err == base::ErrEOF) counters_.report();
    return r;
  }
  Error Close() { return src_->Close(); }

 private:
  Context ctx_;
  std::unique_ptr<base::ReadCloser> src_;
  Counters& counters_;
};

// Opens planned files so that ending the context closes their streams: a
// read blocked on the network then returns at once.
class cancellableOpener final : public internal::PGFFileOpener {
 public:
  explicit cancellableOpener(std::shared_ptr<ReplicaClient> c) : c_(std::move(c)) {}
  Result<std::unique_ptr<base::ReadCloser>> OpenPGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                                        int64_t offset, int64_t size) override {
    auto rc = c_->OpenPGFFile(ctx, level, minTXID, maxTXID, offset, size);
    if (!rc) return rc.error();
    return std::unique_ptr<base::ReadCloser>(newContextPGFReadCloser(ctx, std::move(*rc)));
  }

 private:
  std::shared_ptr<ReplicaClient> c_;
};

// The merged chain as a database image: a snapshot's pages 1 to Commit in
// order, the lock page as zeroes. The merge hands over each page it has
// decoded and checked, so the chain is never encoded and decoded again.
class databaseSink final : public pgf::PageSink {
 public:
  // `given`, when set, records the page numbers the inputs held, and a page
  // none held is written as zeroes: later runs may still give it, and the
  // plan's merge checks the pages once the last has run.
  explicit databaseSink(base::Writer& w, std::vector<bool>* given = nullptr) : w_(w), given_(given) {}

  Error Begin(const pgf::Header& h) override {
    if (!h.IsSnapshot()) return Error::New("cannot decode non-snapshot PGF file to SQLite database");
    commit_ = h.Commit;
    pageSize_ = h.PageSize;
    lockPgno_ = h.LockPgno();
    zero_.assign(h.PageSize, 0);
    return Error();
  }

  Error Page(uint32_t pgno, base::ConstBytes data) override {
    if (Error err = SkipLockPage()) return err;
    if (Error err = ZeroUnheld(pgno)) return err;
    if (pgno != next_) return Errorf("unexpected pgno while decoding page: read %d, expected %d", pgno, next_);
    if (Error err = base::WriteAll(w_, data)) return Errorf("write page %d: %w", pgno, err);
    ++next_;
    Held(pgno);
    return Error();
  }

  void Dropped(uint32_t pgno) override { Held(pgno); }

  uint32_t pageSize() const { return pageSize_; }
  uint32_t commit() const { return commit_; }

  Error Finish() override {
    if (Error err = SkipLockPage()) return err;
    if (Error err = ZeroUnheld(commit_ + 1)) return err;
    if (next_ <= commit_) return Errorf("decode page %d: %w", next_, base::ErrUnexpectedEOF);
    return Error();
  }

 private:
  Error SkipLockPage() {
    if (next_ != lockPgno_ || next_ > commit_) return Error();
    if (Error err = base::WriteAll(w_, zero_)) return Errorf("write page %d: %w", next_, err);
    ++next_;
    return Error();
  }

  // With `given`: zeroes for the pages before `pgno` that no input held.
  Error ZeroUnheld(uint32_t pgno) {
    while (given_ != nullptr && next_ < pgno && next_ <= commit_) {
      if (Error err = base::WriteAll(w_, zero_)) return Errorf("write page %d: %w", next_, err);
      ++next_;
    }
    return Error();
  }

  void Held(uint32_t pgno) {
    if (given_ == nullptr) return;
    if (given_->size() <= pgno) given_->resize(pgno + 1);
    (*given_)[pgno] = true;
  }

  base::Writer& w_;
  std::vector<bool>* given_;
  uint32_t commit_ = 0;
  uint32_t pageSize_ = 0;
  uint32_t lockPgno_ = 0;
  uint32_t next_ = 1;
  std::vector<uint8_t> zero_;
};

// A later run of the chain merged over the database the runs before it
// wrote: the file is first cut where the run's inputs cut it, each merged
// page goes to its place, and the file then takes the run's commit size
// (pages past a shrunken end go; a grown file reads as zeroes where no page
// was written since the cut, the lock page among them), as recovery applies
// the files one by one.
//
// `given` records every page number a file of the plan has held so far: a
// page of the final database that none held is missing, as it is when the
// plan is merged at once.
class databasePatchSink final : public pgf::PageSink {
 public:
  databasePatchSink(base::File& db, uint32_t pageSize, std::vector<bool>& given)
      : db_(db), pageSize_(pageSize), given_(given) {}

  Error Begin(const pgf::Header& h) override {
    if (h.PageSize != pageSize_)
      return Errorf("mismatched page sizes in restore chain: %d != %d", h.PageSize, pageSize_);
    commit_ = h.Commit;
    return Error();
  }

  // The database the earlier runs wrote ends at the cut before this run's
  // pages go in, so that what no later input gives again reads as zeroes.
  Error Cut(uint32_t commit) override { return db_.Truncate(static_cast<int64_t>(commit) * pageSize_); }

  Error Page(uint32_t pgno, base::ConstBytes data) override {
    base::IOResult r = db_.WriteAt(data, static_cast<int64_t>(pgno - 1) * pageSize_);
    if (r.err) return Errorf("write page %d: %w", pgno, r.err);
    Held(pgno);
    return Error();
  }

  void Dropped(uint32_t pgno) override { Held(pgno); }

  Error Finish() override { return db_.Truncate(static_cast<int64_t>(commit_) * pageSize_); }

  uint32_t commit() const { return commit_; }

 private:
  void Held(uint32_t pgno) {
    if (given_.size() <= pgno) given_.resize(pgno + 1);
    given_[pgno] = true;
  }

  base::File& db_;
  const uint32_t pageSize_;
  std::vector<bool>& given_;
  uint32_t commit_ = 0;
};

// A follower's readers must not open the database in WAL mode: such a
// connection keeps its shared lock while it is open, which would hold the
// follower off indefinitely. Page 1's format versions 1/1 mean "no WAL".
Error markNoWAL(base::File& db) {
  uint8_t versions[2] = {1, 1};
  auto st = db.Stat();
  if (!st) return st.error();
  if (st->size < 20) return Error();
  base::IOResult r = db.WriteAt(base::ConstBytes(versions, 2), 18);
  return r.err;
}

// The replica's highest TXID over every level; 0 when it holds no file.
Result<TXID> replicaMaxTXID(const Context& ctx, ReplicaClient& client) {
  TXID maxTXID = 0;
  for (int level = 0; level <= SnapshotLevel; level++) {
    auto itr = client.PGFFiles(ctx, level, 0, false);
    if (!itr) return itr.error();
    while ((*itr)->Next()) maxTXID = std::max(maxTXID, (*itr)->Item()->MaxTXID);
    Error err = (*itr)->Err();
    Error closeErr = (*itr)->Close();
    if (err) return err;
    if (closeErr) return closeErr;
  }
  return maxTXID;
}

// Checks that a follower's saved TXID still fits the replica, and hands back
// the TXID to resume from.
Result<TXID> resumeTXID(const Context& ctx, ReplicaClient& client, const std::string& output) {
  auto saved = ReadTXIDFile(output);
  if (!saved) return Errorf("read txid file for crash recovery: %w", saved.error());
  if (*saved == 0) {
    return Errorf(
        "cannot resume follow mode: database exists but no -txid file found; delete the database to re-restore: %s",
        output);
  }
  // A copy behind everything levels 0 to 8 still hold moves on from the
  // newest snapshot once it follows; only a TXID beyond everything the
  // replica holds means the replica's history is not the one the copy
  // followed.
  auto maxTXID = replicaMaxTXID(ctx, client);
  if (!maxTXID) return Errorf("cannot validate saved TXID for crash recovery: %w", maxTXID.error());
  if (*maxTXID != 0 && *saved > *maxTXID) {
    return Errorf(
        "cannot resume follow mode: saved TXID %s is ahead of the replica's latest TXID (max TXID %s); delete %s "
        "and %s-txid to re-restore",
        *saved, *maxTXID, output, output);
  }
  return *saved;
}

// True when the replica has nothing in the current layout but generations
// of the older one.
bool holdsOnlyOlderLayout(const Context& ctx, ReplicaClient& client) {
  auto* v3 = dynamic_cast<ReplicaClientV3*>(&client);
  if (!v3) return false;
  auto gens = v3->GenerationsV3(ctx);
  if (!gens || gens->empty()) return false;
  auto maxTXID = replicaMaxTXID(ctx, client);
  return maxTXID && *maxTXID == 0;
}

// How many planned files one merge reads at once, and the bytes it may hold
// for them (fetched files whole, streamed ones their read buffer). A longer
// plan is merged run by run, each later run written over the database the
// earlier ones made, so that neither memory nor connections grow with the
// plan.
constexpr size_t kMergeFanIn = 256;
constexpr int64_t kMergeBytes = int64_t{4} << 20;

// Planned files up to this size are fetched ahead, this many at once, within
// this many bytes (one run's bytes and the fetches beyond it).
constexpr PrefetchOptions kRestorePrefetch{.threads = kRemoteRequestsInFlight,
                                           .maxFileBytes = int64_t{1} << 20,
                                           .windowBytes = kMergeBytes * 2,
                                           .windowFiles = 4 * kMergeFanIn};

PrefetchOptions restorePrefetch(const ReplicaClient& client) {
  PrefetchOptions o = kRestorePrefetch;
  o.threads = PrefetchOptionsFor(client).threads;
  return o;
}

// A read buffer no larger than the file: a run can hold hundreds of small
// files, and their buffers would otherwise dominate memory.
size_t restoreBufferSize(const pgf::FileInfo& f) {
  return static_cast<size_t>(std::clamp<int64_t>(f.Size, 4 << 10, 256 << 10));
}

// Merges the planned files into db: the first run as the database image
// from its first page, each later run over it.
Error mergePlan(const Context& ctx, const std::shared_ptr<ReplicaClient>& client,
                const std::vector<pgf::FileInfo>& files, size_t fanIn, base::File& db, restoreInput::Counters& counters,
                const base::Logger& logger) {
  if (fanIn == 0) fanIn = kMergeFanIn;
  auto opener = std::make_shared<cancellableOpener>(client);
  auto resumable = [&](const Context& c, const pgf::FileInfo& f) {
    return std::make_unique<internal::ResumableReader>(
        internal::NewResumableReader(c, opener, f.Level, f.MinTXID, f.MaxTXID, f.Size, nullptr, logger));
  };
  PGFPrefetcher prefetch(
      ctx, files,
      [&](const Context& c, const pgf::FileInfo& f) -> Result<std::unique_ptr<base::ReadCloser>> {
        return std::unique_ptr<base::ReadCloser>(resumable(c, f));
      },
      restorePrefetch(*client));
  uint32_t pageSize = 0;
  uint32_t lockPgno = 0;
  uint32_t laterCommit = 0;  // the database's pages after the last later run
  std::vector<bool> given;   // page numbers a planned file held
  for (size_t start = 0; start < files.size();) {
    size_t end = start;
    int64_t bytes = 0;
    while (end < files.size() && end - start < fanIn) {
      const int64_t cost =
          prefetch.Fetches(end) ? files[end].Size : static_cast<int64_t>(restoreBufferSize(files[end]));
      if (end > start && bytes + cost > kMergeBytes) break;
      bytes += cost;
      ++end;
    }
    std::vector<std::unique_ptr<restoreInput>> inputs;
    std::vector<std::unique_ptr<base::BufferedReader>> buffered;
    base::ScopeGuard closeInputs([&] {
      for (auto& in : inputs) (void)in->Close();
    });
    std::vector<base::Reader*> rdrs;
    for (size_t i = start; i < end; ++i) {
      if (prefetch.Fetches(i)) {
        auto f = prefetch.Take(i);
        if (!f) return f.error();
        inputs.push_back(
            std::make_unique<restoreInput>(ctx, std::make_unique<PrefetchedStream>(std::move(*f)), counters));
        rdrs.push_back(inputs.back().get());
      } else {
        inputs.push_back(std::make_unique<restoreInput>(ctx, resumable(ctx, files[i]), counters));
        buffered.push_back(std::make_unique<base::BufferedReader>(*inputs.back(), restoreBufferSize(files[i])));
        rdrs.push_back(buffered.back().get());
      }
    }
    if (start == 0) {
      base::BackgroundFileWriter w(db);
      // A plan of one run is checked by the sink; a longer one at its end.
      const bool moreRuns = end < files.size();
      databaseSink sink(w, moreRuns ? &given : nullptr);
      std::unique_ptr<pgf::Compactor> merge = pgf::NewPageCompactor(sink, rdrs);
      merge->HeaderFlags = pgf::HeaderFlagNoChecksum;
      Error err = merge->Compact(ctx);
      // Whatever happened, the writer's thread ends here.
      if (Error werr = w.Close(); !err) err = werr;
      if (err) return err;
      pageSize = sink.pageSize();
      lockPgno = pgf::LockPgno(pageSize);
      if (moreRuns) laterCommit = sink.commit();
    } else {
      logger.Debug("merging restore run over database",
                   {{"first", static_cast<int64_t>(start)}, {"n", static_cast<int64_t>(end - start)}});
      databasePatchSink sink(db, pageSize, given);
      std::unique_ptr<pgf::Compactor> merge = pgf::NewPageCompactor(sink, rdrs);
      merge->HeaderFlags = pgf::HeaderFlagNoChecksum;
      // A later run holds a few MiB: workers started for every run would
      // cost more than they save, and each new thread's allocator arena
      // keeps what it freed.
      merge->FrameCheckThreads = 0;
      if (Error err = merge->Compact(ctx)) return err;
      laterCommit = sink.commit();
    }
    for (auto& in : inputs) (void)in->Close();
    inputs.clear();
    prefetch.ReleaseBefore(end);
    start = end;
  }
  // A page of the database that no file held is missing, as the merge of
  // the whole plan at once would find (a plan of one run is checked by its
  // sink).
  for (uint32_t p = 1; p <= laterCommit; ++p) {
    if (p != lockPgno && (p >= given.size() || !given[p]))
      return Errorf("decode page %d: %w", p, base::ErrUnexpectedEOF);
  }
  return Error();
}

// For a TXID no chain of the replica's files ends at: which TXIDs near it
// can be restored, or "" when the listing says nothing useful (an empty
// replica, a failed listing, or a TXID that is reachable after all).
std::string nearbyRestorableText(const Context& ctx, ReplicaClient& client, TXID txid) {
  auto summary = SummarizeReplica(ctx, client);
  if (!summary || summary->Reachable.empty() || SpansContain(summary->Reachable, txid)) return "";
  NearbyTXIDs n = NearestReachable(summary->Reachable, txid);
  auto side = [](TXID t) { return t ? pgf::TXIDString(t) : std::string("none"); };
  return base::Format(
      "no chain of the replica's files ends at TXID %s; the nearest TXIDs that can be restored are %s "
      "before it and %s after it",
      pgf::TXIDString(txid), side(n.before), side(n.after));
}

// A merge that failed names the planned file whose own checks fail (each
// file checked on its own, as verify checks it), so that an operator knows
// what to remove or replace: "level 1 <min>-<max> (<size> bytes): <why>".
// "" when every file passes alone (the fault lies between them) or one
// cannot be read at all.
std::string damagedPlanFile(const Context& ctx, const std::shared_ptr<ReplicaClient>& client,
                            const FileInfoSlice& plan) {
  // The files are fetched ahead, as the merge fetched them, so that a long
  // plan on a bucket is not checked one round trip at a time.
  std::vector<pgf::FileInfo> files;
  for (const FileInfoPtr& f : plan) files.push_back(*f);
  PGFPrefetcher prefetch(
      ctx, files,
      [&](const Context& c, const pgf::FileInfo& f) -> Result<std::unique_ptr<base::ReadCloser>> {
        return client->OpenPGFFile(c, f.Level, f.MinTXID, f.MaxTXID, 0, 0);
      },
      PrefetchOptionsFor(*client));
  for (size_t i = 0; i < files.size(); ++i) {
    const pgf::FileInfo& f = files[i];
    std::unique_ptr<base::ReadCloser> stream;
    if (prefetch.Fetches(i)) {
      auto got = prefetch.Take(i);
      if (!got || got->openErr) return "";
      stream = std::make_unique<PrefetchedStream>(std::move(*got));
    } else {
      auto opened = client->OpenPGFFile(ctx, f.Level, f.MinTXID, f.MaxTXID, 0, 0);
      if (!opened) return "";
      stream = std::move(*opened);
    }
    auto wrapped = newContextPGFReadCloser(ctx, std::move(stream));
    Error err = CheckPGF(ctx, *wrapped, f.Level, f.MinTXID, f.MaxTXID);
    (void)wrapped->Close();
    prefetch.ReleaseBefore(i + 1);
    if (ctx.Err()) return "";
    if (err) {
      return base::Format("level %d %s-%s (%d bytes): %s", f.Level, pgf::TXIDString(f.MinTXID),
                          pgf::TXIDString(f.MaxTXID), f.Size, err.message());
    }
  }
  return "";
}

// Merges the plan into a temporary database next to the output, checks it
// and publishes it. Returns the TXID the database is at.
Result<TXID> restorePlan(const Context& ctx, const std::shared_ptr<ReplicaClient>& client, const FileInfoSlice& plan,
                         const RestoreOptions& opt, const base::Logger& logger) {
  restoreInput::Counters counters;
  counters.progress = &opt.Progress;
  counters.totalFiles = static_cast<int>(plan.size());
  std::vector<pgf::FileInfo> files;
  for (const FileInfoPtr& f : plan) {
    if (f->Size < kMinPGFSize) {
      return Errorf("invalid pgf file: level=%d min=%s max=%s has size %d bytes (minimum %d)", f->Level, f->MinTXID,
                    f->MaxTXID, f->Size, kMinPGFSize);
    }
    logger.Debug("opening pgf file for restore",
                 {{"level", f->Level}, {"min", pgf::TXIDString(f->MinTXID)}, {"max", pgf::TXIDString(f->MaxTXID)}});
    counters.totalBytes += f->Size;
    files.push_back(*f);
  }
  if (files.empty()) return Error::New("no matching backup files available");

  const std::string dir = base::PathDir(opt.OutputPath);
  if (Error err = internal::MkdirAll(dir, std::nullopt)) return Errorf("create parent directory: %w", err);

  // A name of our own, created exclusively: nothing of the user's is
  // truncated, and two restores into one directory cannot collide. The file
  // gets its name only once it holds its lock, so that the next restore can
  // remove every such name that nobody holds (and every ".new" name, which
  // only a killed run leaves for longer than an instant).
  auto created = base::CreateUnnamedTemp(dir, restoreTempPrefix(opt.OutputPath) + "*" + kRestoreNewSuffix);
  if (!created) return Errorf("create temp database path: %w", created.error());
  base::File db = std::move(*created);
  if (Error err = internal::TryLockAdvisory(db)) return Errorf("lock temp database: %w", err);
  std::string tmpPath;
  for (std::random_device rd;;) {
    tmpPath = base::PathJoin(
        dir, restoreTempPrefix(opt.OutputPath) + std::to_string(rd()) + std::to_string(rd()) + kRestoreTempSuffix);
    Error err = base::LinkFile(db, tmpPath);
    if (!err) break;
    if (!base::IsExist(err)) return Errorf("create temp database path: %w", err);
  }
  // Removed before the handle, whose lock tells the next restore that the
  // file is in use, is closed.
  base::ScopeGuard removeTmp([&] {
    (void)base::Remove(tmpPath);
    (void)base::Remove(tmpPath + "-wal");
    (void)base::Remove(tmpPath + "-shm");
    if (db.is_open()) (void)db.Close();
  });
  // The mode a database created by SQLite gets (0666 less the umask).
  mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(db.fd(), 0666 & ~mask);
  logger.Debug("compacting into database", {{"path", tmpPath}, {"n", static_cast<int64_t>(plan.size())}});

  if (Error err = mergePlan(ctx, client, files, opt.MergeFanIn, db, counters, logger)) {
    if (Error cerr = ctx.Err()) return cerr;
    if (!base::IsNotExist(err)) {
      if (std::string damaged = damagedPlanFile(ctx, client, plan); !damaged.empty()) {
        return Errorf("decode database: %w; damaged file in the chain: %s", err, damaged);
      }
    }
    return Errorf("decode database: %w", err);
  }
  if (opt.Follow) {
    if (Error err = markNoWAL(db)) return err;
  }
  if (Error err = db.Sync()) return err;

  // The check runs on the unpublished copy: only a database that passed
  // ever appears under the output name.
  if (opt.IntegrityCheck != IntegrityCheckMode::kNone) {
    if (Error err = checkIntegrity(ctx, tmpPath, opt.IntegrityCheck)) {
      if (Error cerr = ctx.Err()) return cerr;
      return Errorf("post-restore integrity check: %w", err);
    }
    logger.Info("post-restore integrity check passed");
  }
  if (Error err = ctx.Err()) return err;

  // A journal that appeared while the restore ran would be applied to the
  // new database by its first reader.
  if (Error err = checkNoStaleJournal(opt.OutputPath)) return err;
  // A follower's TXID file comes first: a copy published without one could
  // not tell its restarted follower where it is.
  if (opt.Follow) {
    if (Error err = WriteTXIDFile(opt.OutputPath, plan.back()->MaxTXID)) {
      return Errorf("write initial txid file: %w", err);
    }
  }
  logger.Debug("renaming database from temporary location");
  if (Error err = base::Link(tmpPath, opt.OutputPath)) {
    // What took the name meanwhile is not at the TXID just written.
    if (opt.Follow) (void)base::Remove(opt.OutputPath + "-txid");
    if (base::IsExist(err)) return Errorf("cannot restore, output path already exists: %s", opt.OutputPath);
    return err;
  }
  // A TXID file left by a follower killed before it published names the
  // state of a copy that never appeared: beside this one, it would tell a
  // follower started later to apply older files over newer pages.
  if (!opt.Follow) {
    if (Error err = base::Remove(opt.OutputPath + "-txid"); err && !base::IsNotExist(err)) {
      logger.Warn("cannot remove a txid file of an earlier follower; delete it before following this copy",
                  {{"path", opt.OutputPath + "-txid"}, {"err", err.message()}});
    }
  }
  if (Error err = syncDir(dir)) return err;
  return plan.back()->MaxTXID;
}

}  // namespace

Error Restore(const Context& ctx, const std::shared_ptr<ReplicaClient>& client, const RestoreOptions& given,
              const base::Logger& logger) {
  RestoreOptions opt = given;
  if (opt.OutputPath.empty()) return Error::New("output path required");
  if (opt.TXID != 0 && isSet(opt.Timestamp)) return Error::New("cannot specify index & timestamp to restore");
  if (opt.Follow && opt.TXID != 0) return Error::New("cannot use follow mode with -txid");
  if (opt.Follow && isSet(opt.Timestamp)) return Error::New("cannot use follow mode with -timestamp");
  if (static_cast<int>(opt.IntegrityCheck) < 0 || static_cast<int>(opt.IntegrityCheck) > 2) {
    return Errorf("unsupported integrity check mode: %d", static_cast<int>(opt.IntegrityCheck));
  }

  std::optional<FollowLock> followLock;
  if (opt.Follow) {
    // Readers of a database named through a symbolic link look for its
    // journal beside the file the link leads to, and another follower may
    // name that file itself: a follower works on the file, with its lock,
    // TXID file and journal beside it.
    if (auto st = base::Lstat(opt.OutputPath); st && st->is_symlink) {
      char* real = ::realpath(opt.OutputPath.c_str(), nullptr);
      if (!real) {
        return Errorf("cannot follow %s: the symbolic link leads to no file: %w", opt.OutputPath,
                      base::SysError("realpath", opt.OutputPath, errno));
      }
      opt.OutputPath = real;
      ::free(real);
    }
    // The lock file lives beside the output, in a directory the restore
    // would otherwise create later.
    if (Error err = internal::MkdirAll(base::PathDir(opt.OutputPath), std::nullopt)) {
      return Errorf("create parent directory: %w", err);
    }
    auto lock = FollowLock::Acquire(opt.OutputPath);
    if (!lock) return lock.error();
    followLock.emplace(std::move(*lock));
    if (opt.FollowLocked) {
      if (Error err = opt.FollowLocked()) return err;
    }
  }
  // A restore killed while it wrote left its temporary database beside the
  // output; the next restore into the same output removes it.
  internal::RemoveAbandonedTemps(base::PathDir(opt.OutputPath), restoreTempPrefix(opt.OutputPath), kRestoreTempSuffix,
                                 std::chrono::nanoseconds::zero());
  removeKilledNewNames(opt.OutputPath);

  auto st = base::Lstat(opt.OutputPath);
  if (st && opt.Follow) {
    auto from = resumeTXID(ctx, *client, opt.OutputPath);
    if (!from) return from.error();
    logger.Info("resuming follow mode from crash recovery",
                {{"txid", pgf::TXIDString(*from)}, {"output", opt.OutputPath}});
    return follow(ctx, client, opt.OutputPath, *from, opt.FollowInterval, logger);
  }
  if (st) return Errorf("cannot restore, output path already exists: %s", opt.OutputPath);
  if (!base::IsNotExist(st.error())) return st.error();
  // An old database's "-wal" or "-journal" beside the output would be
  // applied to the restored file on its first open: refuse, never delete.
  if (Error err = checkNoStaleJournal(opt.OutputPath)) return err;

  // Compaction may remove a planned file before it is read; the files that
  // replaced it are found by planning again.
  Result<TXID> reached = Error();
  RestoredState restored;
  for (int attempt = 1;; attempt++) {
    auto plan = CalcRestorePlan(ctx, *client, opt.TXID, opt.Timestamp, logger);
    if (!plan) {
      if (base::Is(plan.error(), ErrTxNotAvailable) && holdsOnlyOlderLayout(ctx, *client)) {
        return Error::New(
            "cannot restore: the replica holds only the older layout of generations, snapshots and WAL segments, "
            "which this version does not restore");
      }
      if (base::Is(plan.error(), ErrTxNotAvailable) && opt.TXID != 0) {
        if (std::string nearby = nearbyRestorableText(ctx, *client, opt.TXID); !nearby.empty()) {
          return Errorf("cannot calc restore plan: %w: %s", plan.error(), nearby);
        }
      }
      return Errorf("cannot calc restore plan: %w", plan.error());
    }
    logger.Debug("restore plan", {{"n", static_cast<int64_t>(plan->size())},
                                  {"txid", pgf::TXIDString(plan->back()->MaxTXID)},
                                  {"timestamp", timeText(plan->back()->CreatedAt)}});
    restored = {plan->back()->MaxTXID, plan->back()->CreatedAt, static_cast<int>(plan->size())};
    reached = restorePlan(ctx, client, *plan, opt, logger);
    // The plan was listed without metadata unless a timestamp chose it; the
    // time reported is the one a listing with metadata (ls) shows.
    if (reached && !isSet(opt.Timestamp)) {
      if (auto at = client->PGFFileCreatedAt(ctx, *plan->back())) {
        restored.CreatedAt = *at;
      } else {
        logger.Warn("cannot read the restored state's creation time; the listed one is reported",
                    {{"err", at.error().message()}});
      }
    }
    if (reached || !base::IsNotExist(reached.error()) || ctx.Done() || attempt == kMaxPlanAttempts) break;
    logger.Warn("planned file is gone, planning again", {{"err", reached.error().message()}});
  }
  if (!reached) return reached.error();
  if (opt.Restored) opt.Restored(restored);
  if (!opt.Follow) return Error();
  return follow(ctx, client, opt.OutputPath, *reached, opt.FollowInterval, logger);
}

}  // namespace tarnwell
