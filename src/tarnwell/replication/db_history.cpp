// Which history the handle writes: its identity at preparation (refusing a
// replica that holds another database's history), the start of a new one,
// and the check of every cycle that the file it reads is still the file at
// the database's path.
#include <algorithm>

#include "base/format.h"
#include "tarnwell/replication/db.h"
#include "tarnwell/replication/replica.h"
#include "tarnwell/restore/restore.h"

namespace tarnwell {

namespace {

std::string replicaName(const Replica& r) { return r.URL.empty() ? "of type " + r.Client->Type() : r.URL; }

}  // namespace

HistoryID DB::History() {
  base::MutexLock lk(historyMu_);
  return history_;
}

base::Error DB::FatalError() {
  base::MutexLock lk(fatalMu_);
  return fatal_;
}

void DB::reportFatal(const base::Error& err) {
  {
    base::MutexLock lk(fatalMu_);
    if (fatal_) return;
    fatal_ = err;
  }
  Logger.Error("replication stopped", {{"error", err.message()}});
  if (OnFatal) OnFatal(err);
}

uint64_t DB::nodeIDForNextFile() { return History() | (historyStartDue_ ? HistoryStartBit : 0); }

base::Error DB::StartNewHistory(const base::Context& ctx, const std::string& reason) {
  base::WriterLock lk(mu_);
  return startNewHistory(ctx, reason);
}

base::Error DB::startNewHistory(const base::Context& ctx, const std::string& reason) {
  pgf::TXID remote = 0;
  if (replica_) {
    auto rpos = replica_->calcPos(ctx);
    if (!rpos) return base::Errorf("replica position: %w", rpos.error());
    remote = rpos->TXID;
  }
  auto local = MaxPGF();
  pgf::TXID after = std::max({snapshotBase_, remote, local ? local->max : pgf::TXID{0}});

  LocalHistory h;
  h.current = NewHistoryID();
  if (localHistory_.current != 0) h.previous.push_back(localHistory_.current);
  h.previous.insert(h.previous.end(), localHistory_.previous.begin(), localHistory_.previous.end());
  if (base::Error err = WriteLocalHistory(metaPath_, h)) return base::Errorf("record new history: %w", err);

  const HistoryID was = localHistory_.current;
  localHistory_ = h;
  {
    base::MutexLock lk(historyMu_);
    history_ = h.current;
  }
  historyStartDue_ = true;
  snapshotBase_ = after;
  if (reason.empty()) {
    Logger.Info("starting a history", {{"history", HistoryString(h.current)}, {"after_txid", pgf::TXIDString(after)}});
  } else {
    Logger.Warn("starting a new history with a snapshot", {{"reason", reason},
                                                           {"history", HistoryString(h.current)},
                                                           {"previous", HistoryString(was)},
                                                           {"after_txid", pgf::TXIDString(after)}});
  }
  return base::Error();
}

base::Error DB::RestartReplica(const base::Context& ctx, const base::Error& why) {
  Logger.Warn("replica lost its history, starting it again with a snapshot", {{"error", why.message()}});
  // Files uploaded after the loss may remain, with nothing before them: the
  // snapshot numbered after them must then be a base of its own.
  pgf::TXID base = 0;
  if (replica_) {
    auto rpos = replica_->calcPos(ctx);
    if (!rpos) return base::Errorf("replica position: %w", rpos.error());
    if (rpos->TXID > 0 && !CalcRestorePlan(ctx, *replica_->Client, rpos->TXID, {}, Logger)) base = rpos->TXID + 1;
  }
  if (base::Error err = ResetLocalState(ctx)) return err;
  base::MutexLock lk(baseMu_);
  baseDue_ = base;
  return base::Error();
}

pgf::TXID DB::BaseDue() {
  base::MutexLock lk(baseMu_);
  return baseDue_;
}

void DB::BaseUploaded(pgf::TXID txid) {
  base::MutexLock lk(baseMu_);
  if (baseDue_ == txid) baseDue_ = 0;
}

// Called at preparation with the replica's newest TXID, before the local
// files are compared with the replica's.
base::Error DB::checkHistory(const base::Context& ctx, pgf::TXID remote) {
  auto local = ReadLocalHistory(metaPath_);
  if (!local) return local.error();
  localHistory_ = *local;

  HistoryID theirs = 0;
  if (remote > 0) {
    auto head = ReadReplicaHead(ctx, *replica_->Client);
    if (!head) return base::Errorf("replica's newest file: %w", head.error());
    if (*head) theirs = HistoryOf((*head)->header.NodeID);
  }
  if (local->startNew) {
    // Taken over on purpose: until the new history's snapshot reaches the
    // replica, its newest file is of the history taken over.
    if (theirs != 0) localHistory_.previous.insert(localHistory_.previous.begin(), theirs);
    return startNewHistory(ctx, "tarnwell reset asked for a new history");
  }
  if (theirs != 0 && !local->Knows(theirs)) {
    const std::string what =
        local->current == 0
            ? base::Format("%s has no history recorded in %s (it never replicated, or its local state was lost)", path_,
                           metaPath_)
            : base::Format("%s is history %s", path_, HistoryString(local->current));
    return HistoryConflict(base::Errorf(
        "replica %s holds history %s of another database, but %s: replicate this database to another replica, or "
        "run \"tarnwell reset\" on it to start a new history in this replica on purpose",
        replicaName(*replica_), HistoryString(theirs), what));
  }
  if (local->current == 0)
    return startNewHistory(ctx, remote == 0 ? "" : "the replica's files carry no history identity");

  {
    base::MutexLock lk(historyMu_);
    history_ = local->current;
  }
  // A new history recorded by a process that ended before its snapshot was
  // written: the local newest file is still of the history before it.
  if (auto m = MaxPGF(); m && m->max > 0) {
    auto f = base::File::OpenRead(PGFPath(0, m->min, m->max));
    std::vector<uint8_t> b(pgf::HeaderSize);
    pgf::Header hdr;
    if (f && !base::ReadFull(*f, b).err && !hdr.UnmarshalBinary(b) && HistoryOf(hdr.NodeID) != local->current) {
      historyStartDue_ = true;
    }
  }
  return base::Error();
}

// The database file the handle reads must be the file at the path: one
// moved over it (restored from a copy) is another database, whose log
// frames must never be mixed with the old file's pages. It is opened anew
// and starts a new history.
base::Error DB::checkDatabaseFile(const base::Context& ctx) {
  if (!f_.is_open()) return base::Error();
  auto cur = base::Stat(path_);
  if (!cur) return base::IsNotExist(cur.error()) ? base::Error() : cur.error();
  auto open = f_.Stat();
  if (!open) return open.error();
  if (cur->dev == open->dev && cur->ino == open->ino) return base::Error();

  Logger.Warn("database file replaced, opening it anew",
              {{"inode", std::to_string(cur->ino)}, {"previous_inode", std::to_string(open->ino)}});
  closeDatabase();
  lastSyncedWALOffset_ = 0;
  syncedToWALEnd_ = false;
  if (base::Error err = init(ctx)) return err;
  if (!db_.is_open()) return base::Error();
  return startNewHistory(ctx, "database file replaced");
}

base::Error DB::checkFileUnchanged() {
  auto cur = base::Stat(path_);
  if (!cur) return base::IsNotExist(cur.error()) ? base::Error() : cur.error();
  auto open = f_.Stat();
  if (!open) return open.error();
  if (cur->dev != open->dev || cur->ino != open->ino) {
    return base::Errorf("database file %s replaced during capture", path_);
  }
  return base::Error();
}

}  // namespace tarnwell
