// The capture cycle: where the handle stands, whether the log still
// continues that history, and the writing of one level-0 file per cycle.
#include <algorithm>

#include "base/background_writer.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "internal/mkdir_all.h"
#include "pgf/decoder.h"
#include "tarnwell/replication/db.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

namespace {

// What a snapshot reads from the database file at once: one system call per
// megabyte, not one per page.
constexpr size_t kDBReadBytes = 1 << 20;

base::Error corrupted(const std::string& op, const std::string& path, pgf::TXID txid, const base::Error& err) {
  return NewPGFError(op, path, 0, txid, txid, base::Errorf("%w: %w", ErrPGFCorrupted, err));
}

}  // namespace

// --- position ------------------------------------------------------------------

base::Result<DB::TXIDRange> DB::MaxPGF() {
  auto entries = base::ReadDir(PGFLevelDir(0));
  if (!entries) {
    if (base::IsNotExist(entries.error())) return TXIDRange{};
    return entries.error();
  }
  TXIDRange best;
  for (const base::DirEntry& e : *entries) {
    if (e.is_dir) continue;
    auto r = pgf::ParseFilename(e.name);
    if (!r) continue;
    if (r->MaxTXID > best.max) best = {r->MinTXID, r->MaxTXID};
  }
  return best;
}

base::Result<pgf::Pos> DB::Pos() {
  base::MutexLock lk(posMu_);
  if (pos_) return *pos_;
  auto m = MaxPGF();
  if (!m) return m.error();
  if (m->max == 0) return pgf::Pos{};

  std::string path = PGFPath(0, m->min, m->max);
  auto f = base::File::OpenRead(path);
  if (!f) return NewPGFError("open", path, 0, m->min, m->max, f.error());
  pgf::Decoder dec(*f);
  if (base::Error err = dec.Verify())
    return NewPGFError("verify", path, 0, m->min, m->max, base::Errorf("%w: %w", ErrPGFCorrupted, err));
  // A whole file under another file's name (copied over it) is not where
  // the local state stands either.
  if (dec.Header().MinTXID != m->min || dec.Header().MaxTXID != m->max) {
    return NewPGFError("verify", path, 0, m->min, m->max,
                       base::Errorf("%w: header holds TXIDs %s-%s", ErrPGFCorrupted,
                                    pgf::TXIDString(dec.Header().MinTXID), pgf::TXIDString(dec.Header().MaxTXID)));
  }
  pos_ = pgf::Pos{dec.Header().MaxTXID, dec.Trailer().PostApplyChecksum};
  return *pos_;
}

void DB::invalidatePosCache() {
  base::MutexLock lk(posMu_);
  pos_.reset();
}

std::optional<pgf::FileInfo> DB::MaxPGFFileInfo(int level) {
  base::MutexLock lk(maxPGFMu_);
  auto it = maxPGFFileInfos_.find(level);
  if (it == maxPGFFileInfos_.end()) return std::nullopt;
  return it->second;
}

// --- the continuity check ------------------------------------------------------

base::Result<syncInfo> DB::verify(const base::Context& ctx) {
  auto pos = Pos();
  if (!pos) return base::Errorf("pos: %w", pos.error());
  if (pos->TXID == 0) return syncInfo{WALHeaderSize, 0, 0, true, ""};
  if (historyStartDue_) return syncInfo{WALHeaderSize, 0, 0, true, "new history"};

  std::string path = PGFPath(0, pos->TXID, pos->TXID);
  auto f = base::File::OpenRead(path);
  if (!f) return NewPGFError("open", path, 0, pos->TXID, pos->TXID, f.error());
  pgf::Decoder dec(*f);
  if (base::Error err = dec.DecodeHeader()) return corrupted("decode", path, pos->TXID, err);
  const pgf::Header hdr = dec.Header();
  const int64_t end = hdr.WALOffset + hdr.WALSize;

  // The handle's connections keep the log from being removed while they are
  // open (SQLite makes it when a connection begins reading, and the last
  // connection to close alone removes it): gone now, it was removed by hand,
  // and the applications' connections go on committing to the removed file,
  // which nothing can capture. Read as an empty log, it would pass for one
  // truncated and report each cycle a success.
  if (auto st = base::Stat(WALPath()); !st && base::IsNotExist(st.error())) {
    return base::Errorf(
        "the log %q was removed while the database is open: what the applications commit now "
        "cannot be captured; restart replicate once they have closed the database",
        WALPath());
  }
  auto walSize = walFileSize();
  if (!walSize) return base::Errorf("open wal file: %w", walSize.error());
  auto keep = [&](bool snap, std::string reason) {
    return syncInfo{end, hdr.WALSalt1, hdr.WALSalt2, snap, std::move(reason)};
  };

  std::optional<std::vector<uint8_t>> wh;
  if (*walSize >= WALHeaderSize) {
    auto h = readWALHeader(WALPath());
    if (!h) return base::Errorf("cannot read wal header: %w", h.error());
    wh = *h;
  }
  const uint32_t s1 = wh ? pgf::GetU32(wh->data() + 16) : 0, s2 = wh ? pgf::GetU32(wh->data() + 20) : 0;
  const bool saltMatch = wh && s1 == hdr.WALSalt1 && s2 == hdr.WALSalt2;

  // The read transaction held since the last capture reached its snapshot
  // keeps SQLite from starting the log over, unless it began on a log
  // backfilled to its end; then it keeps the next generation from being
  // backfilled, so the log starts over at most once, right after what was
  // captured (empty generations aside, which change nothing). Whatever the
  // log's header says now, it continues the last file.
  if (state_ == CaptureState::kGuarded) {
    if (saltMatch && *walSize >= end) return keep(false, "");
    Logger.Trace("wal restarted after the captured end", {{"salt1", s1}, {"salt2", s2}});
    return syncInfo{WALHeaderSize, s1, s2, false, ""};
  }

  // A log this handle has not watched throughout (a new process, or a read
  // transaction lost on the way): only what it shows proves continuity.
  if (*walSize < end) return keep(true, "wal truncated by another process");
  auto atEnd = [&]() { return saltMatch ? keep(false, "") : keep(true, "wal header salt reset, snapshotting"); };

  if (end < WALHeaderSize) {
    Logger.Debug("verify", {{"pgfWALOffset", end}, {"beforeWALHeader", true}});
    return syncInfo{WALHeaderSize, s1, s2, true, "pgf has no wal position, snapshotting"};
  }
  if (end == WALHeaderSize) {
    Logger.Debug("verify", {{"saltMatch", saltMatch}, {"atWALHeader", true}});
    return atEnd();
  }
  const int64_t frameSize = pageSize_ + WALFrameHeaderSize;
  const int64_t prevWALOffset = end - frameSize;
  Logger.Debug("verify", {{"saltMatch", saltMatch}, {"prevWALOffset", prevWALOffset}});
  if (prevWALOffset == WALHeaderSize) return atEnd();
  if (prevWALOffset < WALHeaderSize)
    return base::Errorf("prev WAL offset is less than the header size: %d", prevWALOffset);

  auto match = lastPageMatch(ctx, dec, hdr, prevWALOffset, frameSize);
  if (!match) return base::Errorf("last page match: %w", match.error());
  if (!*match) return keep(true, "last page does not exist in last pgf file, wal overwritten by another process");
  Logger.Debug("verify.2", {{"lastPageMatch", true}});
  if (saltMatch) return keep(false, "");

  // The log started over since: what the old generation held past the last
  // file is not known.
  Logger.Trace("wal restarted", {{"salt1", s1}, {"salt2", s2}});
  return syncInfo{WALHeaderSize, s1, s2, true, "full or restart checkpoint detected, snapshotting"};
}

base::Result<bool> DB::lastPageMatch(const base::Context& ctx, pgf::Decoder& dec, const pgf::Header& hdr,
                                     int64_t prevWALOffset, int64_t frameSize) {
  if (prevWALOffset <= WALHeaderSize) return false;
  WALFileBytes frame = readWALFileAt(WALPath(), prevWALOffset, frameSize);
  if (frame.err) return base::Errorf("cannot read last synced wal page: %w", frame.err);
  const uint8_t* fh = frame.data.data();
  if (pgf::GetU32(fh + 8) != hdr.WALSalt1 || pgf::GetU32(fh + 12) != hdr.WALSalt2) return false;
  uint32_t pgno = pgf::GetU32(fh);
  base::ConstBytes walPage(fh + WALFrameHeaderSize, static_cast<size_t>(frameSize - WALFrameHeaderSize));

  std::vector<uint8_t> page(hdr.PageSize);
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    pgf::PageHeader ph;
    base::Error err = dec.DecodePage(ph, page);
    if (base::Is(err, base::ErrEOF)) return false;
    // A damaged newest file is found here, its position having been cached
    // when it was written: named as corrupted, the local state is reset
    // instead of every later cycle failing on it.
    if (err) {
      return corrupted("decode", PGFPath(0, hdr.MinTXID, hdr.MaxTXID), hdr.MaxTXID,
                       base::Errorf("decode pgf page: %w", err));
    }
    if (ph.Pgno == pgno && page.size() == walPage.size() && std::equal(page.begin(), page.end(), walPage.begin())) {
      return true;
    }
  }
}

// --- writing a level-0 file ----------------------------------------------------
//
// A capture plans the file (its TXID, where in the log it starts, whether it
// is a snapshot, the log's pages it holds), writes it under a temporary name
// and publishes it by rename once it is complete and synced.

// What one capture writes, found before anything is written.
struct DB::CapturePlan {
  pgf::TXID txid = 0;
  std::string target;
  syncInfo info;
  base::FileStat dbStat;
  base::File walFile;
  WALPageMapResult pm;
  int64_t size = 0;  // bytes of the log the file holds
  uint32_t commit = 0;
};

base::Result<syncResult> DB::sync(const base::Context& ctx, bool checkpointing, syncInfo info) {
  std::optional<base::ReaderLock> chk;
  auto plan = planCapture(ctx, checkpointing, std::move(info), chk);
  if (!plan) return plan.error();
  if (!plan->info.snapshotting && plan->size == 0) {
    Logger.Trace("sync: skip", {{"reason", "no new wal pages"}});
    syncResult r;
    r.newWALSize = plan->info.offset;
    r.syncedToWALEnd = syncedToWALEnd_;
    return r;
  }
  const std::string tmp = plan->target + TempSuffix;
  auto written = writeCapture(ctx, *plan, tmp);
  if (!written) return written.error();
  return publishCapture(*plan, tmp, *written);
}

// The TXID and the log's pages of the next file. A cycle holds chkMu_ for
// reading from here on (a checkpoint already holds it for writing).
base::Result<DB::CapturePlan> DB::planCapture(const base::Context& ctx, bool checkpointing, syncInfo info,
                                              std::optional<base::ReaderLock>& chk) {
  auto pos = Pos();
  if (!pos) return base::Errorf("pos: %w", pos.error());
  if (pos->TXID < highWater_) {
    std::string lost = PGFPath(0, highWater_, highWater_);
    return NewPGFError("open", lost, 0, highWater_, highWater_, ErrPGFMissing);
  }
  CapturePlan plan;
  // After the local state started over, numbering continues the replica.
  plan.txid = std::max(pos->TXID, snapshotBase_) + 1;
  if ((pos->TXID == 0 && snapshotBase_ > 0) || historyStartDue_) info.snapshotting = true;
  plan.target = PGFPath(0, plan.txid, plan.txid);
  logCapturePlan(plan.txid, checkpointing, info);

  if (!checkpointing) chk.emplace(chkMu_);

  auto dbst = f_.Stat();
  if (!dbst) return dbst.error();
  plan.dbStat = *dbst;

  // SQLite makes the log when a connection first reads in WAL mode; one that
  // is missing (removed behind the handle's back) holds no frames.
  auto walFile = base::File::OpenRead(WALPath());
  if (!walFile && base::IsNotExist(walFile.error())) walFile = base::File::OpenRead("/dev/null");
  if (!walFile) return walFile.error();
  plan.walFile = std::move(*walFile);

  auto rd = openWALReader(ctx, plan.walFile, info);
  if (!rd) return rd.error();
  // A log without a header (emptied by a truncation, or never written) has
  // no generation: the file records none, not the one it continues.
  if (!*rd) info.salt1 = info.salt2 = 0;
  if (*rd) {
    auto m = (*rd)->PageMap(ctx);
    if (!m) return base::Errorf("page map: %w", m.error());
    plan.pm = std::move(*m);
    info.salt1 = (*rd)->Salt1();
    info.salt2 = (*rd)->Salt2();
  }
  if (plan.pm.endOffset != 0 && plan.pm.endOffset < info.offset) {
    return base::Errorf("wal page map ends at %d, before the capture offset %d", plan.pm.endOffset, info.offset);
  }
  plan.size = plan.pm.endOffset == 0 ? 0 : plan.pm.endOffset - info.offset;
  if (plan.size > 0) totalWALBytesCounter_->Add(static_cast<double>(plan.size));
  plan.commit = plan.pm.commit;
  if (plan.commit == 0) plan.commit = static_cast<uint32_t>(dbst->size / pageSize_);
  plan.info = std::move(info);
  return plan;
}

void DB::logCapturePlan(pgf::TXID txid, bool checkpointing, const syncInfo& info) {
  if (!Logger.Enabled(base::Level::kDebug)) return;
  base::Logger l = Logger.With({{"txid", pgf::TXIDString(txid)}, {"offset", info.offset}});
  if (checkpointing) l = l.With({{"chkpt", "true"}});
  if (info.snapshotting) l = l.With({{"snap", "true"}});
  if (!info.reason.empty()) l = l.With({{"reason", info.reason}});
  l.Debug("sync");
}

// The reader of the log from where the capture starts; none for a log
// without a header. A snapshot holds every page as SQLite sees it now, so it
// reads the whole current log: pages whose newest frame lies before the
// offset are not in the database file yet. A log whose frame before the
// offset is not the one captured turns the capture into a snapshot.
base::Result<std::optional<WALReader>> DB::openWALReader(const base::Context& ctx, base::File& walFile,
                                                         syncInfo& info) {
  base::Logger walLogger = Logger.With({{"subsystem", "wal-reader"}});
  if (info.snapshotting && info.offset != WALHeaderSize) info.offset = WALHeaderSize;
  auto fromStart = [&](const char* what) -> base::Result<std::optional<WALReader>> {
    auto r = WALReader::New(walFile, walLogger);
    if (!r && !base::Is(r.error(), base::ErrEOF)) return base::Errorf("%s: %w", what, r.error());
    if (!r) return std::optional<WALReader>();
    return std::optional<WALReader>(std::move(*r));
  };
  if (info.offset == WALHeaderSize) return fromStart("new wal reader");
  auto r = WALReader::NewWithOffset(ctx, walFile, info.offset, info.salt1, info.salt2, walLogger);
  if (r) return std::optional<WALReader>(std::move(*r));
  if (!base::As<PrevFrameMismatchError>(r.error())) return base::Errorf("new wal reader with offset: %w", r.error());
  Logger.Trace("prev frame mismatch, snapshotting", {{"err", r.error().message()}});
  info.offset = WALHeaderSize;
  info.snapshotting = true;
  return fromStart("new wal reader, after reset");
}

// Writes the planned file under `tmp` and syncs it; the file is removed on
// any failure.
base::Result<DB::WrittenCapture> DB::writeCapture(const base::Context& ctx, CapturePlan& plan, const std::string& tmp) {
  if (base::Error err = internal::MkdirAll(PGFLevelDir(0), dirInfo_)) return err;
  auto out = base::File::Open(tmp, base::File::kRead | base::File::kWrite | base::File::kCreate | base::File::kTruncate,
                              plan.dbStat.mode & 0777);
  if (!out) return base::Errorf("open temp pgf file: %w", out.error());
  base::ScopeGuard cleanup([&] {
    (void)out->Close();
    (void)base::Remove(tmp);
  });

  const pgf::Header hdr = captureHeader(plan);
  WrittenCapture w;
  {
    // The file is written on a thread of its own, in large blocks, while
    // this one reads and encodes; a snapshot of a large database is mostly
    // on disk by the time the flush before the rename asks for it.
    base::BackgroundFileWriter sink(*out);
    pgf::Encoder enc(sink);
    if (base::Error err = enc.EncodeHeader(hdr)) return base::Errorf("encode pgf header: %w", err);
    if (plan.info.snapshotting) {
      if (base::Error err = writePGFFromDB(ctx, enc, plan.walFile, plan.commit, plan.pm.pages)) {
        return base::Errorf("write pgf from db: %w", err);
      }
    } else if (base::Error err = writePGFFromWAL(ctx, enc, plan.walFile, plan.txid, plan.pm.pages)) {
      return base::Errorf("write pgf from wal: %w", err);
    }
    if (base::Error err = checkLogNotRestarted(plan)) return err;
    if (base::Error err = enc.Close()) return base::Errorf("close pgf encoder: %w", err);
    if (base::Error err = sink.Close()) return base::Errorf("write pgf file: %w", err);
    w.fileSize = enc.N();
    w.pos = enc.PostApplyPos();
  }
  if (base::Error err = out->Sync()) return base::Errorf("sync pgf file: %w", err);
  if (base::Error err = out->Close()) return base::Errorf("close pgf file: %w", err);
  cleanup.Cancel();
  return w;
}

pgf::Header DB::captureHeader(const CapturePlan& plan) {
  pgf::Header hdr;
  hdr.Version = pgf::Version;
  hdr.Flags = pgf::HeaderFlagNoChecksum;
  hdr.PageSize = static_cast<uint32_t>(pageSize_);
  hdr.Commit = plan.commit;
  hdr.MinTXID = plan.txid;
  hdr.MaxTXID = plan.txid;
  hdr.Timestamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  hdr.WALOffset = plan.info.offset;
  hdr.WALSize = plan.size;
  hdr.WALSalt1 = plan.info.salt1;
  hdr.WALSalt2 = plan.info.salt2;
  hdr.NodeID = nodeIDForNextFile();
  Logger.Trace("encode header", {{"txid", pgf::TXIDString(plan.txid)},
                                 {"commit", plan.commit},
                                 {"walOffset", plan.info.offset},
                                 {"walSize", plan.size},
                                 {"salt1", plan.info.salt1},
                                 {"salt2", plan.info.salt2}});
  return hdr;
}

// The pages were read from the log at the offsets the page map found. The
// read transaction keeps SQLite from restarting the log only while it reads
// through the log; one that began on a fully checkpointed log reads the
// database file alone, and a writer may then start a new generation of the
// log over those offsets while they are being read. A new generation writes
// its header first, so a header that still carries the map's salts means
// every frame read was the map's.
base::Error DB::checkLogNotRestarted(const CapturePlan& plan) {
  if (plan.pm.pages.empty()) return base::Error();
  auto wh = readWALHeader(WALPath());
  if (!wh) return base::Errorf("read wal header after capture: %w", wh.error());
  const uint32_t s1 = pgf::GetU32(wh->data() + 16), s2 = pgf::GetU32(wh->data() + 20);
  if (s1 != plan.info.salt1 || s2 != plan.info.salt2) {
    return base::Errorf("wal restarted during capture (salts %d/%d, now %d/%d)", plan.info.salt1, plan.info.salt2, s1,
                        s2);
  }
  return base::Error();
}

// Renames the written file to its name, unless the database file was
// replaced while it was read: nothing read from two database files is ever
// published.
base::Result<syncResult> DB::publishCapture(const CapturePlan& plan, const std::string& tmp, const WrittenCapture& w) {
  base::ScopeGuard cleanup([&] { (void)base::Remove(tmp); });
  if (base::Error err = checkFileUnchanged()) return err;
  if (base::Error err = base::Rename(tmp, plan.target)) {
    {
      base::MutexLock lk(maxPGFMu_);
      maxPGFFileInfos_.erase(0);
    }
    invalidatePosCache();
    return base::Errorf("rename pgf file: %w", err);
  }
  cleanup.Cancel();
  Logger.Debug("db sync", {{"status", "ok"}});

  syncResult r;
  r.newWALSize = plan.info.offset + plan.size;
  r.synced = true;
  if (auto ws = walFileSize(); ws) r.syncedToWALEnd = *ws == r.newWALSize;
  r.pos = w.pos;
  pgf::FileInfo fi;
  fi.Level = 0;
  fi.MinTXID = plan.txid;
  fi.MaxTXID = plan.txid;
  fi.Size = w.fileSize;
  fi.CreatedAt = std::chrono::system_clock::now();
  r.l0FileInfo = fi;
  return r;
}

base::Error DB::writePGFFromWAL(const base::Context& ctx, pgf::Encoder& enc, base::File& walFile, pgf::TXID txid,
                                const WALPageMap& pageMap) {
  std::vector<uint8_t> page(static_cast<size_t>(enc.Header().PageSize));
  const bool trace = Logger.Enabled(base::Level::kTrace);
  for (const auto& [pgno, off] : pageMap) {
    if (base::Error err = ctx.Err()) return err;
    if (trace) {
      Logger.Trace("encode page from wal",
                   {{"txid", pgf::TXIDString(txid)}, {"offset", off}, {"pgno", pgno}, {"type", "walonly"}});
    }
    base::IOResult res = walFile.ReadAt(page, off + WALFrameHeaderSize);
    if (res.n < page.size()) {
      if (res.err && !base::Is(res.err, base::ErrEOF)) return base::Errorf("read page %d @ %d: %w", pgno, off, res.err);
      return base::Errorf("short read page %d @ %d", pgno, off);
    }
    if (base::Error err = enc.EncodePage(pgf::PageHeader{pgno, 0}, page)) {
      return base::Errorf("encode pgf frame (pgno=%d): %w", pgno, err);
    }
  }
  return base::Error();
}

base::Error DB::writePGFFromDB(const base::Context& ctx, pgf::Encoder& enc, base::File& walFile, uint32_t commit,
                               const WALPageMap& pageMap) {
  const size_t ps = static_cast<size_t>(pageSize_);
  const uint32_t lockPgno = pgf::LockPgno(static_cast<uint32_t>(pageSize_));
  const bool trace = Logger.Enabled(base::Level::kTrace);
  const uint32_t chunkPages = static_cast<uint32_t>(std::max<size_t>(kDBReadBytes / ps, 1));
  std::vector<uint8_t> chunk(ps * chunkPages);
  std::vector<uint8_t> walPage(ps);
  uint32_t chunkFirst = 0, chunkN = 0;  // pages of the database file in `chunk`
  auto it = pageMap.begin();            // both walks go up in page order

  for (uint32_t pgno = 1; pgno <= commit; ++pgno) {
    if (pgno == lockPgno) continue;
    if (base::Error err = ctx.Err()) return err;
    base::ConstBytes data;
    while (it != pageMap.end() && it->first < pgno) ++it;
    if (it != pageMap.end() && it->first == pgno) {
      if (trace) {
        Logger.Trace("encode page from wal", {{"txid", pgf::TXIDString(enc.Header().MaxTXID)},
                                              {"offset", it->second},
                                              {"pgno", pgno},
                                              {"type", "db+wal"}});
      }
      base::IOResult res = walFile.ReadAt(walPage, it->second + WALFrameHeaderSize);
      if (res.n < ps) {
        if (res.err && !base::Is(res.err, base::ErrEOF)) {
          return base::Errorf("read page %d @ %d: %w", pgno, it->second, res.err);
        }
        return base::Errorf("short read page %d @ %d", pgno, it->second);
      }
      data = walPage;
    } else {
      int64_t offset = int64_t{pgno - 1} * pageSize_;
      if (trace) Logger.Trace("encode page from database", {{"offset", offset}, {"pgno", pgno}});
      if (pgno < chunkFirst || pgno >= chunkFirst + chunkN) {
        uint32_t want = std::min<uint32_t>(chunkPages, commit - pgno + 1);
        base::IOResult res = f_.ReadAt(base::Bytes(chunk.data(), ps * want), offset);
        if (res.err && !base::Is(res.err, base::ErrEOF))
          return base::Errorf("read database page %d: %w", pgno, res.err);
        // Pages past the end of the file (SQLite has not written them out
        // yet) read as zeroes, as SQLite reads them.
        std::fill(chunk.begin() + static_cast<ptrdiff_t>(res.n), chunk.end(), 0);
        chunkFirst = pgno;
        chunkN = want;
      }
      data = base::ConstBytes(chunk.data() + size_t{pgno - chunkFirst} * ps, ps);
    }
    if (base::Error err = enc.EncodePage(pgf::PageHeader{pgno, 0}, data)) {
      return base::Errorf("encode pgf frame (pgno=%d): %w", pgno, err);
    }
  }
  return base::Error();
}

// --- one cycle -------------------------------------------------------------------

base::Result<syncResult> DB::verifyAndSync(const base::Context& ctx, bool checkpointing) {
  int64_t orig = lastSyncedWALOffset_;
  if (orig == 0) {
    auto ws = walFileSize();
    if (!ws) return base::Errorf("stat wal before sync: %w", ws.error());
    orig = *ws;
  }
  auto info = verify(ctx);
  if (!info) return base::Errorf("cannot verify wal state: %w", info.error());
  auto r = sync(ctx, checkpointing, *info);
  if (!r) return base::Errorf("sync: %w", r.error());
  r->origWALSize = orig;
  return r;
}

void DB::applySyncResult(const syncResult& r) {
  lastSyncedWALOffset_ = r.newWALSize;
  if (r.synced) historyStartDue_ = false;
  if (r.pos && r.pos->TXID > highWater_) highWater_ = r.pos->TXID;
  syncedToWALEnd_ = r.syncedToWALEnd;
  if (r.pos) {
    base::MutexLock lk(posMu_);
    pos_ = *r.pos;
  }
  if (r.l0FileInfo) {
    base::MutexLock lk(maxPGFMu_);
    maxPGFFileInfos_[0] = *r.l0FileInfo;
  }
}

base::Error DB::Sync(const base::Context& ctx) {
  auto start = std::chrono::steady_clock::now();
  base::Error err;
  {
    base::WriterLock lk(mu_);
    err = syncLocked(ctx);
  }
  syncNCounter_->Inc();
  if (err) syncErrorNCounter_->Inc();
  syncSecondsCounter_->Add(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!err) notify();
  return err;
}

// The next read transaction begins before the capture and the current one
// ends after it: the log stays guarded throughout, and the new snapshot is
// no further along than what the capture reaches. Holding only the newest
// snapshot, the handle keeps no checkpoint from backfilling what it has
// captured, nor, for longer than a cycle, one from starting the log over.
// kReading or kGuarded: kGuarded, or unchanged when the capture fails.
base::Result<syncResult> DB::captureAndMoveReadLock(const base::Context& ctx, bool checkpointing) {
  if (base::Error err = expectCaptureState({CaptureState::kReading, CaptureState::kGuarded}, "a capture")) return err;
  if (base::Error err = beginRead(nextRtxConn_)) return base::Errorf("acquire read lock: %w", err);
  auto r = verifyAndSync(ctx, checkpointing);
  if (!r) {
    (void)nextRtxConn_.Exec("ROLLBACK");
    return r.error();
  }
  applySyncResult(*r);
  if (r->synced) syncedSinceCheckpoint_ = true;
  std::swap(rtxConn_, nextRtxConn_);
  if (base::Error err = nextRtxConn_.Exec("ROLLBACK")) {
    Logger.Warn("cannot end the previous read transaction", {{"error", err.message()}});
  }
  if (base::Error err = enterCaptureState(CaptureState::kGuarded, "a capture")) return err;
  return r;
}

const char* DB::captureStateName(CaptureState s) {
  switch (s) {
    case CaptureState::kClosed: return "closed";
    case CaptureState::kOpen: return "open";
    case CaptureState::kReading: return "reading";
    case CaptureState::kGuarded: return "guarded";
  }
  return "unknown";
}

bool DB::checkingInvariants() const {
#ifdef NDEBUG
  return CheckInvariants;
#else
  return true;
#endif
}

base::Error DB::expectCaptureState(std::initializer_list<CaptureState> from, const char* step) const {
  if (!checkingInvariants()) return base::Error();
  for (CaptureState s : from) {
    if (s == state_) return base::Error();
  }
  return base::Errorf("capture state before %s: %s", step, captureStateName(state_));
}

// The moves the comments on CaptureState list, and no other.
base::Error DB::enterCaptureState(CaptureState to, const char* step) {
  const CaptureState from = state_;
  state_ = to;
  if (!checkingInvariants()) return base::Error();
  using S = CaptureState;
  const bool allowed = to == S::kClosed || (from == S::kClosed && to == S::kOpen) ||
                       (from == S::kOpen && to == S::kReading) ||
                       ((from == S::kReading || from == S::kGuarded) && (to == S::kOpen || to == S::kGuarded));
  if (!allowed) {
    return base::Errorf("capture state after %s: %s, from %s", step, captureStateName(to), captureStateName(from));
  }
  return checkCaptureState(step);
}

// What holds in each state, as SQLite's pager asserts its states: the
// connections are open exactly while the database is prepared, the reader
// connection holds a transaction exactly while the state says so, the other
// reader connection holds none, and once guarded the captured offset lies
// on a frame boundary of the log.
base::Error DB::checkCaptureState(const char* after) const {
  if (!checkingInvariants()) return base::Error();
  auto broken = [&](const char* what) { return base::Errorf("capture state after %s: %s", after, what); };
  if (state_ == CaptureState::kClosed) {
    if (db_.is_open() || rtxConn_.is_open() || nextRtxConn_.is_open()) return broken("closed with a connection open");
    return base::Error();
  }
  if (!db_.is_open() || !rtxConn_.is_open() || !nextRtxConn_.is_open()) return broken("a connection is not open");
  if (reading() != (sqlite3_get_autocommit(rtxConn_.handle()) == 0)) {
    return broken("read transaction flag and connection disagree");
  }
  if (sqlite3_get_autocommit(nextRtxConn_.handle()) == 0) return broken("the spare reader holds a transaction");
  if (sqlite3_get_autocommit(db_.handle()) == 0) return broken("the free connection holds a transaction");
  if (state_ != CaptureState::kGuarded) return base::Error();
  if (pageSize_ <= 0) return broken("no page size");
  if (lastSyncedWALOffset_ != 0 && (lastSyncedWALOffset_ < WALHeaderSize ||
                                    (lastSyncedWALOffset_ - WALHeaderSize) % (pageSize_ + WALFrameHeaderSize) != 0)) {
    return broken("captured offset off a frame boundary");
  }
  return base::Error();
}

base::Error DB::syncLocked(const base::Context& ctx) {
  if (base::Error err = init(ctx)) return err;
  if (base::Error err = checkDatabaseFile(ctx)) return err;
  if (!db_.is_open()) {
    Logger.Debug("sync: no database found");
    return base::Error();
  }
  // Missing only after a failure; begun anew, it guards nothing captured
  // before it (the cycle then proves continuity from the log alone).
  if (base::Error err = acquireReadLock()) return base::Errorf("acquire read lock: %w", err);
  yielding_ = foreignCheckpointRunning();

  auto r = captureAndMoveReadLock(ctx, false);
  if (!r) return r.error();

  if (base::Error err = checkpointIfNeeded(ctx, r->origWALSize, r->newWALSize)) {
    return base::Errorf("checkpoint: %w", err);
  }
  if (base::Error err = checkCaptureState("the checkpoint policy")) return err;
  if (foreignCheckpointStarved()) {
    Logger.Trace("read transaction ended", {{"reason", "another process's checkpoint waits"}});
    if (base::Error err = releaseReadLock()) return base::Errorf("release read lock: %w", err);
  }

  auto pos = Pos();
  if (!pos) return base::Errorf("pos: %w", pos.error());
  txIDGauge_->Set(static_cast<double>(pos->TXID));
  // The database's committed state is captured as of now, whether or not
  // the cycle found anything new.
  lastCaptureGauge_->Set(unixSeconds(std::chrono::system_clock::now()));
  if (auto st = f_.Stat(); st) dbSizeGauge_->Set(static_cast<double>(st->size));
  walSizeGauge_->Set(static_cast<double>(r->newWALSize));
  return base::Error();
}

}  // namespace tarnwell
