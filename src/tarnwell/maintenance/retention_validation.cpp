#include "tarnwell/maintenance/retention_validation.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bufio.h"
#include "base/file.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "internal/file_lock.h"
#include "pgf/decoder.h"
#include "tarnwell/maintenance/retention_digest.h"
#include "tarnwell/maintenance/retention_view.h"
#include "tarnwell/recovery/digest.h"
#include "tarnwell/recovery/page_set.h"
#include "tarnwell/recovery/recovery.h"
#include "tarnwell/replica/replica_summary.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using pgf::FileInfo;
using pgf::FileInfoPtr;
using pgf::FileInfoSlice;
using pgf::TXID;

bool fullRetentionValidationEnabled() { return base::Getenv(kFullRetentionValidationEnv) == "1"; }

namespace {

// Copies every file of `level` into `out`, in listing order.
Error listRetentionLevel(const Context& ctx, ReplicaClient& client, int level,
                         const std::function<bool(const FileInfo&)>& keep, FileInfoSlice& out) {
  auto itr = client.PGFFiles(ctx, level, 0, false);
  if (!itr) return itr.error();
  while ((*itr)->Next()) {
    FileInfoPtr item = (*itr)->Item();
    if (item && keep(*item)) out.push_back(std::make_shared<const FileInfo>(*item));
  }
  return closeRetentionListing(**itr);
}

bool overlaps(const FileInfo& a, const FileInfo& b) { return a.MaxTXID >= b.MinTXID && a.MinTXID <= b.MaxTXID; }

// Closes a staged file on every way out unless it was closed on purpose.
struct StagedCloser {
  std::unique_ptr<ValidatedPGF>& f;
  ~StagedCloser() {
    if (f) (void)f->Close();
  }
};

}  // namespace

// --- object checks ------------------------------------------------------------

Result<std::unique_ptr<ValidatedPGF>> stageRetentionObject(const Context& ctx, ReplicaClient& client,
                                                           const FileInfo& info) {
  auto stream = client.OpenPGFFile(ctx, info.Level, info.MinTXID, info.MaxTXID, 0, 0);
  if (!stream) return stream.error();
  auto wrapped = newContextPGFReadCloser(ctx, std::move(*stream));
  // Nothing here looks at a staged file's page index; it is checked all the
  // same, and not keeping it keeps memory flat however large the snapshot.
  // Every copy is read through its handle and dropped with it, so it needs
  // no name: a killed run leaves nothing in the temporary directory.
  auto staged = StagePGF(ctx, *wrapped, info.Level, info.MinTXID, info.MaxTXID,
                         StageOptions{.keepIndex = false, .keepName = false});
  Error closeErr = wrapped->Close();

  std::unique_ptr<ValidatedPGF> copy;
  if (staged) copy = std::move(*staged);
  StagedCloser closer{copy};
  Error stageErr = staged ? Error() : staged.error();
  // A copy cut short by cancellation is reported as the cancellation.
  if (Error err = ctx.Err()) stageErr = err;
  if (stageErr) {
    return Errorf("invalid retention object level %d %s-%s: %w", info.Level, info.MinTXID, info.MaxTXID, stageErr);
  }
  if (closeErr) return closeErr;
  return copy;
}

Error validateRetentionObject(const Context& ctx, ReplicaClient& client, const FileInfo& info, bool fullValidation) {
  auto staged = stageRetentionObject(ctx, client, info);
  if (!staged) return staged.error();
  std::unique_ptr<ValidatedPGF> f = std::move(*staged);
  StagedCloser closer{f};
  if (fullValidation && f->Header.MinTXID == 1) {
    if (Error err = validateRetentionSnapshot(ctx, *f)) {
      return Errorf("invalid retention SQLite snapshot %s-%s: %w", info.MinTXID, info.MaxTXID, err);
    }
  }
  return Error();
}

namespace {

// SQLite opens a database by name, so the copy it checks has one; a process
// killed during the check leaves it behind, as large as the database. Each
// copy is held under an advisory lock for its whole life, and abandoned ones
// go before the next is made.
constexpr const char* kRetentionDBPrefix = "tarnwell-retention-";
constexpr const char* kRetentionDBSuffix = ".sqlite";
// A copy nobody holds is left alone this long after its last write: its
// maker takes the lock just after creating it.
constexpr std::chrono::minutes kAbandonedAfter{1};

}  // namespace

Error validateRetentionSnapshot(const Context& ctx, ValidatedPGF& staged) {
  if (staged.Header.MinTXID != 1) return Error::New("snapshot level object is not a full snapshot");
  const std::string dir = base::Getenv(kTempDirEnv);
  internal::RemoveAbandonedTemps(dir.empty() ? base::TempDir() : dir, kRetentionDBPrefix, kRetentionDBSuffix,
                                 kAbandonedAfter);
  auto created = base::CreateTemp(dir, std::string(kRetentionDBPrefix) + "*" + kRetentionDBSuffix);
  if (!created) return created.error();
  base::File db = std::move(*created);
  const std::string path = db.name();
  // Removed before the handle, whose lock marks it as in use, is closed.
  base::ScopeGuard remove([&] {
    (void)base::Remove(path);
    (void)base::Remove(path + "-wal");
    (void)base::Remove(path + "-shm");
    if (db.is_open()) (void)db.Close();
  });
  if (Error err = internal::TryLockAdvisory(db)) return err;

  PageSet present;
  base::BufferedReader src(staged);
  AppliedHeader applied = applyRecoveryPGF(ctx, db, src, 0, present);
  if (applied.err) return applied.err;
  // The handle stays open through the check: SQLite reads the file by name,
  // immutable, with no locks of its own.
  return validateRecoveredSQLite(ctx, path);
}

Error visitRetentionPages(const Context& ctx, ValidatedPGF& staged, const RetentionPageVisitor& visit) {
  base::BufferedReader src(staged);
  pgf::Decoder dec(src);
  // Staging checked the index against the frames; Close reads it again only
  // to verify the file, so its entries need not be kept.
  dec.SetPageIndexVisitor([](uint32_t, const pgf::PageIndexElem&) {});
  if (Error err = dec.DecodeHeader()) return err;
  std::vector<uint8_t> page(dec.Header().PageSize);
  for (;;) {
    if (Error err = ctx.Err()) return err;
    pgf::PageHeader ph;
    Error err = dec.DecodePage(ph, base::Bytes(page));
    if (base::Is(err, base::ErrEOF)) return dec.Close();
    if (err) return err;
    if (Error verr = visit(ph.Pgno, base::ConstBytes(page))) return verr;
  }
}

// --- snapshot retention ---------------------------------------------------------

Error validateSnapshotRetentionSet(const Context& ctx, ReplicaClient& client, const FileInfoSlice& deleted,
                                   const FileInfoSlice& retained, bool full) {
  for (const FileInfoPtr& f : deleted) {
    if (Error err = validateRetentionObject(ctx, client, *f, full)) return err;
  }
  if (full && !deleted.empty()) return validateRetainedSnapshots(ctx, client, retained, deleted);
  for (const FileInfoPtr& f : retained) {
    if (Error err = validateRetentionObject(ctx, client, *f, full)) return err;
  }
  return Error();
}

Error validateRetainedSnapshots(const Context& ctx, ReplicaClient& client, const FileInfoSlice& retained,
                                const FileInfoSlice& deleted) {
  FileInfoSlice sorted = retained;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const FileInfoPtr& a, const FileInfoPtr& b) { return a->MaxTXID < b->MaxTXID; });
  for (const FileInfoPtr& f : sorted) {
    // When no chain of the other files ends where it ends, the deleted
    // snapshots' included, none of those stands in for it or leads to a
    // state from it on: the history below it is gone already (a run killed
    // after the levels' retention, before it deleted the snapshots it had
    // proved). It is checked alone then.
    const bool after =
        std::all_of(deleted.begin(), deleted.end(), [&](const FileInfoPtr& d) { return d->MaxTXID < f->MaxTXID; });
    if (Error err = validateSnapshotRetentionBoundary(ctx, client, f->MaxTXID, after)) return err;
  }
  return Error();
}

Error validateSnapshotRetentionBoundary(const Context& ctx, ReplicaClient& client, TXID txid,
                                        bool aloneWithoutHistory) {
  snapshotRetentionView withoutIt(client, txid, false);
  if (aloneWithoutHistory) {
    FileInfoSlice rest;
    for (int level = 0; level <= SnapshotLevel; ++level) {
      if (Error err = listRetentionLevel(
              ctx, withoutIt, level, [](const FileInfo&) { return true; }, rest)) {
        return err;
      }
    }
    if (!SpansContain(ReachableTXIDs(rest), txid)) {
      pgf::FileInfo info;
      info.Level = SnapshotLevel;
      info.MinTXID = 1;
      info.MaxTXID = txid;
      return validateRetentionObject(ctx, client, info, true);
    }
  }
  auto history = recoveredRetentionHash(ctx, withoutIt, txid);
  if (!history) return Errorf("cannot independently recover snapshot retention boundary %s: %w", txid, history.error());
  snapshotRetentionView alone(client, txid, true);
  auto snapshot = recoveredRetentionHash(ctx, alone, txid);
  if (!snapshot) return Errorf("cannot recover retained snapshot %s alone: %w", txid, snapshot.error());
  if (*history != *snapshot) return Errorf("retained snapshot %s differs from independent history", txid);
  return Error();
}

// --- coverage -----------------------------------------------------------------

Result<FileInfoSlice> retentionReplacements(const Context& ctx, ReplicaClient& client, int level, TXID boundary) {
  FileInfoSlice out;
  for (int l = level + 1; l <= SnapshotLevel; ++l) {
    if (Error err = listRetentionLevel(
            ctx, client, l, [&](const FileInfo& f) { return f.MaxTXID <= boundary; }, out)) {
      return err;
    }
  }
  return out;
}

Result<FileInfoSlice> coveringRetentionFiles(const FileInfoSlice& infos, TXID minTXID, TXID maxTXID) {
  FileInfoSlice chain;
  TXID current = minTXID;
  while (current <= maxTXID) {
    FileInfoPtr best;
    for (const FileInfoPtr& f : infos) {
      if (f->MinTXID <= current && f->MaxTXID >= current && (!best || f->MaxTXID > best->MaxTXID)) best = f;
    }
    if (!best) return Errorf("retention replacement gap at TXID %s", current);
    chain.push_back(best);
    if (best->MaxTXID >= maxTXID) break;
    current = best->MaxTXID + 1;
  }
  return chain;
}

Error validateRetentionCoverage(const Context& ctx, ReplicaClient& client, const FileInfoSlice& deleted,
                                const FileInfoSlice& replacements, bool full) {
  std::set<const FileInfo*> checked;
  std::map<int, FileInfoSlice> inventory;
  for (const FileInfoPtr& old : deleted) {
    if (full && !inventory.count(old->Level)) {
      FileInfoSlice files;
      if (Error err = listRetentionLevel(
              ctx, client, old->Level, [](const FileInfo&) { return true; }, files)) {
        return err;
      }
      inventory[old->Level] = std::move(files);
    }
    auto chain = coveringRetentionFiles(replacements, old->MinTXID, old->MaxTXID);
    if (!chain) return chain.error();
    for (const FileInfoPtr& r : *chain) {
      if (checked.count(r.get())) continue;
      if (!full) {
        if (Error err = validateRetentionObject(ctx, client, *r, false)) return err;
      } else {
        // The history R replaces must reach back to the first deleted file
        // of this level that R stands in for.
        TXID earliestNeeded = old->MinTXID;
        for (const FileInfoPtr& d : deleted) {
          if (d->Level == old->Level && overlaps(*d, *r)) earliestNeeded = std::min(earliestNeeded, d->MinTXID);
        }
        if (Error err = validateRetentionEquivalence(ctx, client, *r, inventory[old->Level], earliestNeeded)) {
          return err;
        }
      }
      checked.insert(r.get());
    }
  }
  return Error();
}

// --- equivalence of a replacement -------------------------------------------------

namespace {

// The sources, sorted by MinTXID, must chain without gap or overlap and end
// exactly where R ends.
Error checkSourceChain(const FileInfo& r, const FileInfoSlice& sources, TXID earliestNeeded) {
  if (sources.empty() || sources.front()->MinTXID < r.MinTXID || sources.front()->MinTXID > earliestNeeded) {
    return Errorf("retention source history missing at TXID %s", earliestNeeded);
  }
  TXID next = sources.front()->MinTXID;
  for (size_t i = 0; i < sources.size(); ++i) {
    const FileInfo& s = *sources[i];
    if (s.MinTXID != next || s.MaxTXID > r.MaxTXID) return Errorf("retention source gap or overlap at TXID %s", next);
    if (s.MaxTXID < r.MaxTXID) {
      next = s.MaxTXID + 1;
      continue;
    }
    if (i + 1 == sources.size()) return Error();
    return Errorf("retention source overlap at TXID %s", s.MaxTXID);
  }
  return Errorf("retention source history incomplete for %s-%s", r.MinTXID, r.MaxTXID);
}

// The newest content of every page the sources hold, as digests.
struct PageHistory {
  std::unordered_map<uint32_t, SHA256Digest> digests;
  uint32_t pageSize = 0;
  uint32_t commit = 0;
  // Pages at or below this were in the database through the whole run of
  // the sources, so one that no source wrote still holds the prefix's
  // content.
  uint32_t untouchedLimit = 0;
};

Error buildPageHistory(const Context& ctx, ReplicaClient& client, const FileInfoSlice& sources, PageHistory& h) {
  for (size_t i = 0; i < sources.size(); ++i) {
    auto staged = stageRetentionObject(ctx, client, *sources[i]);
    if (!staged) return staged.error();
    std::unique_ptr<ValidatedPGF> f = std::move(*staged);
    StagedCloser closer{f};
    const pgf::Header& hdr = f->Header;
    if (i > 0 && hdr.PageSize != h.pageSize) return Error::New("retention source page size changed");
    h.untouchedLimit = i == 0 ? hdr.Commit : std::min(h.untouchedLimit, hdr.Commit);
    if (i > 0 && hdr.Commit < h.commit) {
      std::erase_if(h.digests, [&](const auto& e) { return e.first > hdr.Commit; });
    }
    h.pageSize = hdr.PageSize;
    h.commit = hdr.Commit;
    Error visitErr = visitRetentionPages(ctx, *f, [&](uint32_t pgno, base::ConstBytes page) -> Error {
      auto d = SHA256Sum(page);
      if (!d) return d.error();
      h.digests[pgno] = *d;
      return Error();
    });
    Error closeErr = f->Close();
    f.reset();
    if (visitErr) return visitErr;
    if (closeErr) return closeErr;
  }
  return Error();
}

int64_t pageOffset(uint32_t pgno, uint32_t pageSize) {
  return static_cast<int64_t>(pgno - 1) * static_cast<int64_t>(pageSize);
}

}  // namespace

Error validateRetentionEquivalence(const Context& ctx, ReplicaClient& client, const FileInfo& info,
                                   const FileInfoSlice& inventory, TXID earliestNeeded) {
  FileInfoSlice sources;
  for (const FileInfoPtr& f : inventory) {
    if (overlaps(*f, info)) sources.push_back(f);
  }
  std::stable_sort(sources.begin(), sources.end(),
                   [](const FileInfoPtr& a, const FileInfoPtr& b) { return a->MinTXID < b->MinTXID; });
  if (Error err = checkSourceChain(info, sources, earliestNeeded)) return err;

  PageHistory history;
  if (Error err = buildPageHistory(ctx, client, sources, history)) return err;

  auto staged = stageRetentionObject(ctx, client, info);
  if (!staged) return staged.error();
  std::unique_ptr<ValidatedPGF> r = std::move(*staged);
  StagedCloser closeR{r};
  if (r->Header.PageSize != history.pageSize || r->Header.Commit != history.commit) {
    return Error::New("retention replacement geometry differs from source history");
  }

  bool needsStateComparison = false;
  const FileInfo& first = *sources.front();
  // R reaching back before the first source means its pages that no source
  // wrote must match the state before that source: the prefix.
  const bool prefixNeeded = info.MinTXID < first.MinTXID;
  std::unique_ptr<retentionDatabase> prefix;
  base::ScopeGuard closePrefix([&] {
    if (prefix) (void)prefix->Close();
  });
  uint32_t untouchedLimit = history.untouchedLimit;
  std::vector<uint8_t> prefixPage;

  Error visitErr = visitRetentionPages(ctx, *r, [&](uint32_t pgno, base::ConstBytes page) -> Error {
    if (auto it = history.digests.find(pgno); it != history.digests.end()) {
      auto d = SHA256Sum(page);
      if (!d) return d.error();
      if (*d != it->second) needsStateComparison = true;
      history.digests.erase(it);
      return Error();
    }
    if (!prefixNeeded || pgno > untouchedLimit) {
      needsStateComparison = true;
      return Error();
    }
    if (!prefix) {
      auto geometry = retentionPrefixGeometry(ctx, client, first.Level, first.MinTXID - 1);
      if (!geometry) return geometry.error();
      if (geometry->pageSize != history.pageSize)
        return Error::New("retention prefix page size differs from source suffix");
      untouchedLimit = std::min(untouchedLimit, geometry->commit);
      auto opened = openRetentionDatabase(ctx, client, first.MinTXID - 1);
      if (!opened) return opened.error();
      prefix = std::move(*opened);
      prefixPage.resize(history.pageSize);
    }
    if (pgno > untouchedLimit) {
      needsStateComparison = true;
      return Error();
    }
    base::IOResult rd = prefix->file.ReadAt(base::Bytes(prefixPage), pageOffset(pgno, history.pageSize));
    if (!rd.err && rd.n < prefixPage.size()) rd.err = base::ErrUnexpectedEOF;
    if (rd.err) return Errorf("read retention prefix page %d: %w", pgno, rd.err);
    auto want = SHA256Sum(base::ConstBytes(prefixPage));
    auto got = SHA256Sum(page);
    if (!want) return want.error();
    if (!got) return got.error();
    if (*want != *got) needsStateComparison = true;
    return Error();
  });
  if (visitErr) return visitErr;
  if (prefix) {
    Error closeErr = prefix->Close();
    prefix.reset();
    if (closeErr) return closeErr;
  }
  // Pages the sources wrote that R lacks.
  if (!history.digests.empty()) needsStateComparison = true;

  if (needsStateComparison || info.MinTXID != 1) return validateRetentionState(ctx, client, info, sources);
  // A snapshot whose pages are exactly the history's: SQLite's check of the
  // snapshot itself is proof enough.
  if (auto pos = r->Seek(0, SEEK_SET); !pos) return pos.error();
  return validateRetentionSnapshot(ctx, *r);
}

Result<RetentionGeometry> retentionPrefixGeometry(const Context& ctx, ReplicaClient& client, int sourceLevel,
                                                  TXID txid) {
  FileInfoSlice found;
  for (int l = sourceLevel + 1; l <= SnapshotLevel; ++l) {
    if (Error err = listRetentionLevel(
            ctx, client, l, [&](const FileInfo& f) { return f.MaxTXID == txid; }, found)) {
      return err;
    }
  }
  if (found.empty()) return Errorf("retention prefix geometry unavailable at TXID %s", txid);
  RetentionGeometry geometry;
  for (size_t i = 0; i < found.size(); ++i) {
    auto staged = stageRetentionObject(ctx, client, *found[i]);
    if (!staged) return staged.error();
    const RetentionGeometry g{(*staged)->Header.PageSize, (*staged)->Header.Commit};
    if (Error err = (*staged)->Close()) return err;
    if (i > 0 && (g.pageSize != geometry.pageSize || g.commit != geometry.commit)) {
      return Errorf("conflicting retention prefix geometry at TXID %s", txid);
    }
    geometry = g;
  }
  return geometry;
}

Error validateRetentionState(const Context& ctx, ReplicaClient& client, const FileInfo& info,
                             const FileInfoSlice& sources) {
  retentionReplayView sourceSide(client, sources.front()->MinTXID - 1, sources);
  auto expected = recoveredRetentionHash(ctx, sourceSide, info.MaxTXID);
  if (!expected) return Errorf("cannot reconstruct retention source state at %s: %w", info.MaxTXID, expected.error());
  retentionReplayView replacementSide(client, info.MinTXID - 1, {std::make_shared<const FileInfo>(info)});
  auto actual = recoveredRetentionHash(ctx, replacementSide, info.MaxTXID);
  if (!actual) {
    return Errorf("cannot reconstruct retention delta %s-%s: %w", info.MinTXID, info.MaxTXID, actual.error());
  }
  if (*expected != *actual) {
    return Errorf("retention delta %s-%s differs from independently recovered source state", info.MinTXID,
                  info.MaxTXID);
  }
  return Error();
}

}  // namespace tarnwell
