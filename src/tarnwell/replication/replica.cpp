#include "tarnwell/replication/replica.h"

#include <algorithm>
#include <optional>

#include "base/flags.h"
#include "base/format.h"
#include "pgf/decoder.h"
#include "pgf/encoder.h"
#include "tarnwell/recovery/recovery.h"
#include "tarnwell/replication/db.h"
#include "tarnwell/restore/restore.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

namespace {

constexpr auto kMaxBackoff = std::chrono::minutes(5);
constexpr auto kErrorLogEvery = std::chrono::seconds(30);
constexpr auto kUploadLogEvery = std::chrono::minutes(1);
constexpr auto kReachCheckEvery = std::chrono::minutes(1);

// Reads a local file through completely: the decoder's error, or none.
base::Error verifyLocalFile(const std::string& path) {
  auto f = base::File::OpenRead(path);
  if (!f) return f.error();
  pgf::Decoder dec(*f);
  return dec.Verify();
}

}  // namespace

const base::Error ErrNoPosition = base::Error::New("no position, waiting for data");
const base::Error ErrReplicaLostHistory = base::Error::New("replica lost its history");

Replica::Replica(DB* db, std::shared_ptr<ReplicaClient> client) : Client(std::move(client)), db_(db) {}

Replica::~Replica() { (void)Stop(true); }

base::Logger Replica::Logger() const {
  // A replica used only to restore has no database handle.
  const base::Logger& parent = db_ ? db_->Logger : base::DefaultLogger();
  return parent.With({{"replica", Client->Type()}});
}

pgf::Pos Replica::Pos() {
  base::ReaderLock lk(mu_);
  return pos_;
}

void Replica::SetPos(pgf::Pos pos) {
  base::WriterLock lk(mu_);
  pos_ = pos;
}

base::Result<std::optional<pgf::FileInfo>> Replica::MaxPGFFileInfo(const base::Context& ctx, int level) {
  auto itr = Client->PGFFiles(ctx, level, 0, false);
  if (!itr) return itr.error();
  std::optional<pgf::FileInfo> best;
  while ((*itr)->Next()) {
    pgf::FileInfoPtr fi = (*itr)->Item();
    if (!best || fi->MaxTXID > best->MaxTXID) best = *fi;
  }
  if (base::Error err = (*itr)->Close()) return err;
  return best;
}

base::Result<pgf::Pos> Replica::calcPos(const base::Context& ctx) {
  pgf::Pos pos;
  for (int level = 0; level <= SnapshotLevel; ++level) {
    auto fi = MaxPGFFileInfo(ctx, level);
    if (!fi) return base::Errorf("max pgf file: %w", fi.error());
    if (*fi && (*fi)->MaxTXID > pos.TXID) pos.TXID = (*fi)->MaxTXID;
  }
  return pos;
}

namespace {

base::Result<pgf::Header> readLocalHeader(base::File& f) {
  std::vector<uint8_t> b(pgf::HeaderSize);
  base::IOResult r = f.ReadAt(b, 0);
  if (r.n != b.size()) return r.err ? r.err : base::ErrUnexpectedEOF;
  pgf::Header h;
  if (base::Error err = h.UnmarshalBinary(b)) return err;
  return h;
}

}  // namespace

base::Error Replica::uploadPGFFile(const base::Context& ctx, int level, pgf::TXID minTXID, pgf::TXID maxTXID) {
  std::string path = db_->PGFPath(level, minTXID, maxTXID);
  auto f = base::File::OpenRead(path);
  if (!f) return NewPGFError("open", path, level, minTXID, maxTXID, f.error());
  auto info = Client->WritePGFFile(ctx, level, minTXID, maxTXID, *f);
  if (!info) {
    pgf::FileInfo fi;
    fi.Level = level;
    fi.MinTXID = minTXID;
    fi.MaxTXID = maxTXID;
    base::Error err = uploadRefused(ctx, *f, fi, base::Errorf("write pgf file: %w", info.error()));
    // The client refuses a damaged stream as it would any failed upload;
    // only a local file that fails on its own is the local state's fault,
    // and then no retry can succeed until the local state is reset.
    if (err && !IsHistoryConflict(err) && !ctx.Err()) {
      if (base::Error bad = verifyLocalFile(path)) {
        return NewPGFError("verify", path, level, minTXID, maxTXID, base::Errorf("%w: %w", ErrPGFCorrupted, bad));
      }
    }
    if (err) return err;
    return f->Close();
  }
  Logger().Debug("pgf file uploaded", {{"level", level},
                                       {"minTXID", pgf::TXIDString(minTXID)},
                                       {"maxTXID", pgf::TXIDString(maxTXID)},
                                       {"size", (*info)->Size}});
  return f->Close();
}

std::string Replica::name() const { return URL.empty() ? Client->Type() : URL; }

// Whether the replica's file `fi` is the local one: nullopt when either
// header cannot be read, else the replica's file when it is another one.
base::Result<std::optional<pgf::Header>> Replica::otherFile(const base::Context& ctx, const pgf::FileInfo& fi,
                                                            base::File& local) {
  auto theirs = ReadReplicaHeader(ctx, *Client, fi);
  if (!theirs) return theirs.error();
  auto mine = readLocalHeader(local);
  if (!mine || theirs->MarshalBinary() == mine->MarshalBinary()) return std::optional<pgf::Header>();
  return std::optional<pgf::Header>(*theirs);
}

base::Error Replica::otherProcess(const pgf::FileInfo& fi, const pgf::Header& theirs) {
  return HistoryConflict(base::Errorf(
      "replica %s holds a file of TXID %s written by another process (history %s; this database's is %s): two "
      "processes replicate into one replica; stop the other one, or replicate this database to another replica",
      name(), pgf::TXIDString(fi.MaxTXID), HistoryString(HistoryOf(theirs.NodeID)), HistoryString(db_->History())));
}

// A replica never replaces a file: an upload of a TXID the replica already
// holds fails. The same file is an upload of ours whose answer was lost;
// another one was written by a second process replicating into the replica
// (two primaries of one history, or two databases that started on it at
// once), and uploads stop rather than retry forever.
base::Error Replica::uploadRefused(const base::Context& ctx, base::File& local, const pgf::FileInfo& fi,
                                   const base::Error& err) {
  auto other = otherFile(ctx, fi, local);
  if (!other) return err;  // not there: the write failed for another reason
  return *other ? otherProcess(fi, **other) : base::Error();
}

// Before files are uploaded after it, the replica's file of the TXID it is
// believed to end at must be there and be this database's: a replica
// emptied behind the engine (a removed directory, a cleaned-up bucket)
// would otherwise take files that nothing can restore, and one another
// process writes into would take files continuing someone else's state.
base::Error Replica::checkReplicaContinues(const base::Context& ctx, pgf::TXID txid, const pgf::Header* known) {
  pgf::FileInfo fi;
  fi.MinTXID = fi.MaxTXID = txid;
  base::Result<std::optional<pgf::Header>> other = std::optional<pgf::Header>();
  if (known) {
    // A file this process uploaded, whose local copy may be gone.
    auto theirs = ReadReplicaHeader(ctx, *Client, fi);
    if (!theirs) {
      other = theirs.error();
    } else if (theirs->MarshalBinary() != known->MarshalBinary()) {
      other = std::optional<pgf::Header>(*theirs);
    }
  } else {
    auto local = base::File::OpenRead(db_->PGFPath(0, txid, txid));
    if (!local) return base::Error();  // started over since: nothing to compare
    other = otherFile(ctx, fi, *local);
  }
  if (!other) {
    if (!base::IsNotExist(other.error())) return other.error();
    return base::Errorf("replica %s no longer holds TXID %s, uploaded before: %w", name(), pgf::TXIDString(txid),
                        ErrReplicaLostHistory);
  }
  return *other ? otherProcess(fi, **other) : base::Error();
}

// The file of the replica's position may be there with nothing before it
// (older files deleted by a clean-up job, a removal that spared the newest
// file): files built on it restore nothing. Before the upload runs of the
// monitor loop, a restore plan must reach it: at the first run that starts
// from a position, then about once a minute (a listing of every level).
base::Error Replica::checkReplicaReaches(const base::Context& ctx, pgf::TXID txid) {
  const auto now = std::chrono::steady_clock::now();
  if (lastReachCheck_ && now - *lastReachCheck_ < kReachCheckEvery) return base::Error();
  auto plan = CalcRestorePlan(ctx, *Client, txid, {}, Logger());
  if (!plan) {
    if (!base::Is(plan.error(), ErrTxNotAvailable)) return base::Errorf("restore plan: %w", plan.error());
    return base::Errorf("replica %s holds TXID %s but no restore plan reaches it (%s): %w", name(),
                        pgf::TXIDString(txid), plan.error().message(), ErrReplicaLostHistory);
  }
  lastReachCheck_ = now;
  return base::Error();
}

// A replica left with files that no chain reaches from TXID 1 (removed
// while uploads went on) cannot restore a snapshot numbered after them: the
// snapshot the local state started over with goes to the snapshot level too,
// as the file from TXID 1 that every chain can start from.
base::Error Replica::uploadBase(const base::Context& ctx, pgf::TXID txid) {
  const std::string path = db_->PGFPath(0, txid, txid);
  auto in = base::File::OpenRead(path);
  if (!in) return NewPGFError("open", path, 0, txid, txid, in.error());
  auto tmp = base::CreateUnnamedTemp(db_->PGFLevelDir(0), "base-*.tmp");
  if (!tmp) return base::Errorf("create base file: %w", tmp.error());
  {
    pgf::Decoder dec(*in);
    if (base::Error err = dec.DecodeHeader()) return NewPGFError("decode", path, 0, txid, txid, err);
    pgf::Header h = dec.Header();
    h.MinTXID = 1;
    h.PreApplyChecksum = 0;
    h.WALOffset = h.WALSize = 0;
    h.WALSalt1 = h.WALSalt2 = 0;
    pgf::Encoder enc(*tmp);
    if (base::Error err = enc.EncodeHeader(h)) return base::Errorf("encode base header: %w", err);
    std::vector<uint8_t> page(h.PageSize);
    for (;;) {
      if (base::Error err = ctx.Err()) return err;
      pgf::PageHeader ph;
      base::Error err = dec.DecodePage(ph, page);
      if (base::Is(err, base::ErrEOF)) break;
      if (err) return NewPGFError("decode", path, 0, txid, txid, err);
      if (base::Error eerr = enc.EncodePage(ph, page)) return base::Errorf("encode base page: %w", eerr);
    }
    if (base::Error err = dec.Close()) return NewPGFError("decode", path, 0, txid, txid, err);
    enc.SetPostApplyChecksum(dec.Trailer().PostApplyChecksum);
    if (base::Error err = enc.Close()) return base::Errorf("close base file: %w", err);
  }
  if (auto off = tmp->Seek(0, SEEK_SET); !off) return base::Errorf("rewind base file: %w", off.error());
  auto info = Client->WritePGFFile(ctx, SnapshotLevel, 1, txid, *tmp);
  if (!info) return base::Errorf("write base file: %w", info.error());
  Logger().Warn("replica given a base", {{"level", SnapshotLevel}, {"maxTXID", pgf::TXIDString(txid)}});
  return base::Error();
}

// The header of the newest file uploaded is kept: the next runs check the
// replica's copy against it once the local copy is gone.
base::Error Replica::uploadLevel0(const base::Context& ctx, pgf::TXID txid) {
  auto f = base::File::OpenRead(db_->PGFPath(0, txid, txid));
  std::optional<pgf::Header> h;
  if (f) {
    if (auto read = readLocalHeader(*f)) h = *read;
  }
  if (base::Error err = uploadPGFFile(ctx, 0, txid, txid)) return err;
  if (h) {
    uploaded_ = {txid, *h};
  } else {
    uploaded_.reset();
  }
  return base::Error();
}

const pgf::Header* Replica::knownHeader(pgf::TXID txid) const {
  return uploaded_ && uploaded_->first == txid ? &uploaded_->second : nullptr;
}

// What the previous run built on must still be there before this run
// builds further: a replica removed while that run uploaded holds only files
// after the removal, whose newest would pass a check of this run's position.
// The same check serves as this run's check of the replica's history: the
// file is ours (not another process's) and the replica was not emptied or
// replaced since. Gone, it may be retention's doing (older level-0 files go
// once level 1 covers them): then what this run builds on must be there and
// a restore plan must reach it.
base::Error Replica::checkContinuity(const base::Context& ctx, pgf::TXID from) {
  if (from == 0) return base::Error();  // an empty replica: nothing to build on
  const pgf::TXID owed = builtOn_ ? builtOn_->first : 0;
  if (owed == 0 || owed >= from) return checkReplicaContinues(ctx, from, knownHeader(from));
  base::Error err;
  if (!builtOn_->second && !base::File::OpenRead(db_->PGFPath(0, owed, owed))) {
    // An earlier process uploaded it and its local copy is gone: nothing
    // to compare it with, so the file this run builds on is compared (this
    // process uploaded it), and the one built on must still be there.
    if (base::Error cerr = checkReplicaContinues(ctx, from, knownHeader(from))) return cerr;
    pgf::FileInfo fi;
    fi.MinTXID = fi.MaxTXID = owed;
    auto theirs = ReadReplicaHeader(ctx, *Client, fi);
    if (theirs) return base::Error();
    if (!base::IsNotExist(theirs.error())) return theirs.error();
    err = ErrReplicaLostHistory;
  } else {
    err = checkReplicaContinues(ctx, owed, builtOn_->second ? &*builtOn_->second : nullptr);
  }
  if (!base::Is(err, ErrReplicaLostHistory)) return err;
  if (base::Error err = checkReplicaContinues(ctx, from, knownHeader(from))) return err;
  lastReachCheck_.reset();
  return checkReplicaReaches(ctx, from);
}

// A base owed (the local state started over after the replica's history
// was lost) goes with the file it is the base of, before anything is built
// on it: at the start of the run whose position reaches that file, or that
// uploads it first. One that failed (a shutdown cancelled it, the replica
// refused it) is still owed by the next run.
base::Error Replica::uploadOwedBase(const base::Context& ctx, pgf::TXID dbTXID, int64_t& uploaded) {
  const pgf::TXID due = db_->BaseDue(), from = Pos().TXID;
  if (due == 0 || due > from + 1 || due > dbTXID) return base::Error();
  if (due == from + 1) {
    if (base::Error err = uploadLevel0(ctx, due)) return err;
    SetPos(pgf::Pos{due, 0});
    ++uploaded;
  }
  if (base::Error err = uploadBase(ctx, due)) return err;
  db_->BaseUploaded(due);
  return base::Error();
}

base::Error Replica::Sync(const base::Context& ctx) {
  base::MutexLock lk(syncMu_);
  return run(ctx, false);
}

base::Error Replica::runSteps(const base::Context& ctx, bool checkReach, int64_t& uploaded) {
  if (Pos().IsZero()) {
    auto pos = calcPos(ctx);
    if (!pos) return base::Errorf("calc pos: %w", pos.error());
    SetPos(*pos);
  }
  auto dpos = db_->Pos();
  if (!dpos) return base::Errorf("cannot determine current position: %w", dpos.error());
  if (dpos->IsZero()) return ErrNoPosition;

  const pgf::TXID from = Pos().TXID;
  // What this run builds on, as this process uploaded it.
  const std::optional<pgf::Header> fromHeader =
      knownHeader(from) ? std::optional<pgf::Header>(*knownHeader(from)) : std::nullopt;
  // Every capture cycle wakes this run: one line per run would drown the
  // log at short intervals.
  Logger().Debug("replica sync", {{"txid.replica", pgf::TXIDString(from)}, {"txid.db", pgf::TXIDString(dpos->TXID)}});
  if (from < dpos->TXID) {
    if (base::Error err = checkContinuity(ctx, from)) return err;
  }
  if (base::Error err = uploadOwedBase(ctx, dpos->TXID, uploaded)) return err;
  // Unless a base still owed for a later file is what will reach it, a
  // restore plan must reach the position (about once a minute).
  if (const pgf::TXID due = db_->BaseDue(); checkReach && from > 0 && !(due > from)) {
    if (base::Error err = checkReplicaReaches(ctx, Pos().TXID)) return err;
  }
  std::optional<pgf::Header> firstHeader;  // of TXID 1, into an empty replica
  for (pgf::TXID txid = Pos().TXID + 1; txid <= dpos->TXID; ++txid) {
    if (base::Error err = ctx.Err()) return err;
    if (base::Error err = uploadLevel0(ctx, txid)) return err;
    if (txid == 1 && knownHeader(1)) firstHeader = *knownHeader(1);
    SetPos(pgf::Pos{txid, 0});
    ++uploaded;
  }
  // Checked by the next run that builds further (into an empty replica,
  // the first file this run uploaded).
  if (uploaded > 0) builtOn_ = {std::max<pgf::TXID>(from, 1), from == 0 ? firstHeader : fromHeader};
  db_->RecordSuccessfulSync();
  return base::Error();
}

base::Error Replica::run(const base::Context& ctx, bool checkReach) {
  int64_t uploaded = 0;
  base::Error err = runSteps(ctx, checkReach, uploaded);
  uploadedSinceLog_ += uploaded;
  if (auto now = std::chrono::steady_clock::now();
      uploadedSinceLog_ > 0 && (!lastUploadLog_ || now - *lastUploadLog_ >= kUploadLogEvery)) {
    Logger().Info("pgf files uploaded", {{"count", uploadedSinceLog_}, {"txid", pgf::TXIDString(Pos().TXID)}});
    uploadedSinceLog_ = 0;
    lastUploadLog_ = now;
  }
  if (err) {
    SetPos(pgf::Pos{});
    builtOn_.reset();
  }
  return err;
}

base::Error Replica::Start(const base::Context& ctx) {
  if (!MonitorEnabled) return base::Error();
  (void)Stop(false);
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  base::MutexLock lk(loopMu_);
  cancel_ = cancel;
  thread_ = std::jthread([this, loopCtx = loopCtx](std::stop_token st) { monitor(st, loopCtx); });
  return base::Error();
}

base::Error Replica::Stop(bool hard) {
  {
    base::MutexLock lk(loopMu_);
    if (cancel_) cancel_();
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    cancel_ = nullptr;
  }
  if (!hard) return base::Error();
  base::MutexLock lk(muf_);
  if (!f_.is_open()) return base::Error();
  return f_.Close();
}

void Replica::monitor(std::stop_token, base::Context ctx) {
  base::Logger log = Logger();
  std::chrono::nanoseconds backoff{0};
  int consecutive = 0;
  std::optional<base::Context::Clock::time_point> lastErrorLog;
  uint64_t seen = 0;
  bool first = true;
  bool waitLogged = false;
  auto nextTick = base::Context::Clock::now();

  while (!ctx.Done()) {
    if (!first) {
      nextTick += SyncInterval;
      if (auto now = base::Context::Clock::now(); nextTick < now) nextTick = now;
      if (ctx.WaitFor(nextTick - base::Context::Clock::now())) return;
    }
    if (backoff.count() > 0 && ctx.WaitFor(backoff)) return;
    if (first) {
      seen = db_->NotifyGeneration();
    } else {
      // Wait for a capture cycle since the previous run.
      while (!ctx.Done()) {
        uint64_t g = db_->WaitNotify(ctx, seen, base::Context::Clock::now() + std::chrono::seconds(1));
        if (g != seen) {
          seen = g;
          break;
        }
      }
      if (ctx.Done()) return;
    }
    first = false;

    base::Error err;
    {
      base::MutexLock lk(syncMu_);
      err = run(ctx, true);
    }
    if (!err) {
      if (consecutive > 0) log.Info("replica sync recovered", {{"previous_errors", consecutive}});
      consecutive = 0;
      backoff = {};
      continue;
    }
    if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) continue;
    if (IsHistoryConflict(err)) {
      db_->reportFatal(err);
      return;
    }
    if (base::Is(err, ErrReplicaLostHistory)) {
      // Nothing the replica holds leads to what was uploaded: the next cycle
      // gives it a snapshot to restore from.
      if (base::Error rerr = db_->RestartReplica(ctx, err)) {
        log.Error("cannot start the replica again", {{"error", rerr.message()}});
      }
      continue;
    }
    if (base::Is(err, ErrNoPosition)) {
      // Nothing captured yet: the next cycle's notification brings data.
      if (!waitLogged) log.Debug("replica sync waiting for the first capture");
      waitLogged = true;
      continue;
    }

    backoff = backoff.count() == 0 ? SyncInterval : std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
    ++consecutive;
    const PGFError* pe = base::As<PGFError>(err);
    auto now = base::Context::Clock::now();
    if (!lastErrorLog || now - *lastErrorLog >= kErrorLogEvery) {
      lastErrorLog = now;
      if (pe && !pe->Hint.empty()) {
        log.Error("monitor error", {{"error", err.message()},
                                    {"path", pe->Path},
                                    {"hint", pe->Hint},
                                    {"consecutive_errors", consecutive},
                                    {"backoff", base::FormatDuration(backoff)}});
      } else if (pe) {
        log.Error("monitor error", {{"error", err.message()},
                                    {"path", pe->Path},
                                    {"consecutive_errors", consecutive},
                                    {"backoff", base::FormatDuration(backoff)}});
      } else {
        log.Error("monitor error", {{"error", err.message()},
                                    {"consecutive_errors", consecutive},
                                    {"backoff", base::FormatDuration(backoff)}});
      }
    }
    if (AutoRecoverEnabled && pe && pe->IsAutoRecoverable()) {
      log.Warn("auto-recovery enabled, resetting local state", {{"path", pe->Path}, {"error", err.message()}});
      if (base::Error rerr = db_->ResetLocalState(ctx)) {
        log.Error("auto-recovery failed", {{"error", rerr.message()}});
        continue;
      }
      log.Info("auto-recovery complete, resuming replication");
      backoff = {};
    }
  }
}

base::Error Replica::Restore(const base::Context& ctx, const RestoreOptions& opt) {
  return tarnwell::Restore(ctx, Client, opt, Logger());
}

}  // namespace tarnwell
