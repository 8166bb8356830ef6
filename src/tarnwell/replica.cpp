#include "tarnwell/replica.h"

#include <algorithm>
#include <optional>

#include "base/flags.h"
#include "base/format.h"
#include "tarnwell/db.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

namespace {

constexpr auto kMaxBackoff = std::chrono::minutes(5);
constexpr auto kErrorLogEvery = std::chrono::seconds(30);
constexpr auto kUploadLogEvery = std::chrono::minutes(1);

}  // namespace

const base::Error ErrNoPosition = base::Error::New("no position, waiting for data");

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

base::Error Replica::uploadPGFFile(const base::Context& ctx, int level, pgf::TXID minTXID, pgf::TXID maxTXID) {
  std::string path = db_->PGFPath(level, minTXID, maxTXID);
  auto f = base::File::OpenRead(path);
  if (!f) return NewPGFError("open", path, level, minTXID, maxTXID, f.error());
  auto info = Client->WritePGFFile(ctx, level, minTXID, maxTXID, *f);
  if (!info) return base::Errorf("write pgf file: %w", info.error());
  Logger().Debug("pgf file uploaded", {{"level", level},
                                      {"minTXID", pgf::TXIDString(minTXID)},
                                      {"maxTXID", pgf::TXIDString(maxTXID)},
                                      {"size", (*info)->Size}});
  return f->Close();
}

base::Error Replica::Sync(const base::Context& ctx) {
  base::MutexLock lk(syncMu_);
  base::Error err = [&]() -> base::Error {
    if (Pos().IsZero()) {
      auto pos = calcPos(ctx);
      if (!pos) return base::Errorf("calc pos: %w", pos.error());
      SetPos(*pos);
    }
    auto dpos = db_->Pos();
    if (!dpos) return base::Errorf("cannot determine current position: %w", dpos.error());
    if (dpos->IsZero()) return ErrNoPosition;

    pgf::TXID from = Pos().TXID;
    // Every capture cycle wakes this run: one line per run would drown the
    // log at short intervals.
    Logger().Debug("replica sync", {{"txid.replica", pgf::TXIDString(from)}, {"txid.db", pgf::TXIDString(dpos->TXID)}});
    for (pgf::TXID txid = from + 1; txid <= dpos->TXID; ++txid) {
      if (base::Error err = ctx.Err()) return err;
      if (base::Error err = uploadPGFFile(ctx, 0, txid, txid)) return err;
      SetPos(pgf::Pos{txid, 0});
      ++uploadedSinceLog_;
    }
    if (auto now = std::chrono::steady_clock::now();
        uploadedSinceLog_ > 0 && (!lastUploadLog_ || now - *lastUploadLog_ >= kUploadLogEvery)) {
      Logger().Info("pgf files uploaded", {{"count", uploadedSinceLog_}, {"txid", pgf::TXIDString(Pos().TXID)}});
      uploadedSinceLog_ = 0;
      lastUploadLog_ = now;
    }
    db_->RecordSuccessfulSync();
    return base::Error();
  }();
  if (err) SetPos(pgf::Pos{});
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

    base::Error err = Sync(ctx);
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
        log.Error("monitor error", {{"error", err.message()}, {"path", pe->Path}, {"hint", pe->Hint},
                                    {"consecutive_errors", consecutive}, {"backoff", base::FormatDuration(backoff)}});
      } else if (pe) {
        log.Error("monitor error", {{"error", err.message()}, {"path", pe->Path},
                                    {"consecutive_errors", consecutive}, {"backoff", base::FormatDuration(backoff)}});
      } else {
        log.Error("monitor error",
                  {{"error", err.message()}, {"consecutive_errors", consecutive}, {"backoff", base::FormatDuration(backoff)}});
      }
    }
    if (AutoRecoverEnabled && pe && pe->IsAutoRecoverable()) {
      log.Warn("auto-recovery enabled, resetting local state");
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
