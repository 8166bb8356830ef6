// Retention: the Compactor's three deletion operations. Each chooses the
// files to delete, has retention validation prove the deletion safe, and only
// then deletes: from the replica when RetentionEnabled, and local copies
// through LocalFileDeleter always. A validation failure deletes nothing.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "base/flags.h"
#include "base/format.h"
#include "tarnwell/maintenance/compactor.h"
#include "tarnwell/maintenance/retention_validation.h"
#include "tarnwell/maintenance/retention_view.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using pgf::FileInfoPtr;
using pgf::FileInfoSlice;
using pgf::TXID;

// The texts of the deletion step, which differ between the operations.
struct retentionDeletionLines {
  const char* removal;        // wraps a failed remote deletion
  const char* localDeleting;  // debug, before each local deletion
  const char* localFailed;    // error, after a failed local deletion
  bool withLevel;             // whether the local lines name the level
};

namespace {

std::string timeText(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return base::Format("%d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec, ((ms % 1000) + 1000) % 1000);
}

}  // namespace

bool Compactor::fullValidation() const { return FullRetentionValidation || fullRetentionValidationEnabled(); }

Error Compactor::deleteRetained(const Context& ctx, int level, const FileInfoSlice& deleted,
                                const retentionDeletionLines& lines) {
  if (RetentionDryRun) {
    if (RetentionObserver) RetentionObserver(level, deleted);
    return Error();
  }
  if (RetentionEnabled) {
    if (Error err = client->DeletePGFFiles(ctx, deleted)) return Errorf(lines.removal, err);
  } else {
    logger.Debug("skipping remote deletion (retention disabled)",
                 {{"level", level}, {"count", static_cast<int64_t>(deleted.size())}});
  }
  if (RetentionObserver) RetentionObserver(level, deleted);
  if (!LocalFileDeleter) return Error();
  for (const FileInfoPtr& f : deleted) {
    const std::string minTXID = pgf::TXIDString(f->MinTXID), maxTXID = pgf::TXIDString(f->MaxTXID);
    if (lines.withLevel) {
      logger.Debug(lines.localDeleting, {{"level", level}, {"minTXID", minTXID}, {"maxTXID", maxTXID}});
    } else {
      logger.Debug(lines.localDeleting, {{"minTXID", minTXID}, {"maxTXID", maxTXID}});
    }
    // A local copy left behind costs only space; it never fails retention.
    if (Error err = LocalFileDeleter(level, f->MinTXID, f->MaxTXID)) {
      logger.Error(lines.localFailed, {{"error", err.message()}});
    }
  }
  return Error();
}

namespace {

const retentionDeletionLines kLevelLines{"remove pgf files: %w", "deleting local pgf file",
                                         "failed to remove local pgf file", true};
const retentionDeletionLines kL0Lines{"remove expired l0 files: %w", "deleting expired local l0 file",
                                      "failed to remove local l0 file", false};

bool sameFile(const FileInfoPtr& a, const FileInfoPtr& b) {
  return a && b && a->Level == b->Level && a->MinTXID == b->MinTXID && a->MaxTXID == b->MaxTXID;
}

// The newest snapshot older than the cutoff stays: the restore points
// between the cutoff and the next snapshot are built on it. With no younger
// snapshot it is the newest of all, which stays however old.
void keepSnapshotsAfter(std::chrono::system_clock::time_point cutoff, FileInfoSlice& deleted, FileInfoSlice& retained) {
  for (auto it = deleted.begin(); it != deleted.end();) {
    if ((*it)->CreatedAt < cutoff) {
      ++it;
    } else {
      retained.push_back(*it);
      it = deleted.erase(it);
    }
  }
  if (!deleted.empty()) {
    auto base = std::max_element(deleted.begin(), deleted.end(),
                                 [](const FileInfoPtr& a, const FileInfoPtr& b) { return a->MaxTXID < b->MaxTXID; });
    retained.push_back(*base);
    deleted.erase(base);
  }
}

// Full validation proves a replacement equivalent to the files of the level
// it stands in for, which it can only do while all of them are there and
// they end exactly where it ends. So in full mode a level's files go in
// whole units: a replacement is a unit when the level's files it overlaps
// chain from its start (or, for one that reaches back further, such as a
// snapshot, from just after the end of another file that stays, whose state
// is the proof's prefix) to its end; a file goes only inside a unit all of
// whose files go, the unit of the lowest level preferred; and only a run of
// the level's first files goes, so the level keeps one contiguous range.
// Dropping one file can break another unit, so this runs until nothing
// changes. `deleted` keeps the files that go; the units that stand in for
// them are returned, the replacements their proof uses. A file that no
// candidate covers is a gap, as in normal mode.
Result<FileInfoSlice> keepWholeUnits(FileInfoSlice& deleted, const FileInfoSlice& level,
                                     const FileInfoSlice& candidates) {
  for (const FileInfoPtr& d : deleted) {
    if (auto chain = coveringRetentionFiles(candidates, d->MinTXID, d->MaxTXID); !chain) return chain.error();
  }
  struct Unit {
    FileInfoPtr r;
    size_t first = 0, last = 0;  // the level's files it overlaps, by index
    bool prefix = false;         // it reaches back before its first file
  };
  std::vector<FileInfoPtr> files = level;
  std::stable_sort(files.begin(), files.end(),
                   [](const FileInfoPtr& a, const FileInfoPtr& b) { return a->MinTXID < b->MinTXID; });
  std::vector<Unit> units;
  for (const FileInfoPtr& r : candidates) {
    Unit u{r};
    bool found = false, chained = true;
    for (size_t i = 0; i < files.size() && chained; ++i) {
      const pgf::FileInfo& f = *files[i];
      if (f.MaxTXID < r->MinTXID || f.MinTXID > r->MaxTXID) continue;
      if (!found) {
        u.first = i;
        found = true;
        chained = f.MinTXID >= r->MinTXID;
      } else {
        chained = f.MinTXID == files[u.last]->MaxTXID + 1;
      }
      chained = chained && f.MaxTXID <= r->MaxTXID;
      u.last = i;
    }
    if (!found || !chained || files[u.last]->MaxTXID != r->MaxTXID) continue;
    const TXID start = files[u.first]->MinTXID;
    u.prefix = start != r->MinTXID;
    if (u.prefix && std::none_of(candidates.begin(), candidates.end(),
                                 [&](const FileInfoPtr& c) { return c->MaxTXID + 1 == start; })) {
      continue;
    }
    units.push_back(u);
  }

  std::vector<bool> goes(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    goes[i] = std::find(deleted.begin(), deleted.end(), files[i]) != deleted.end();
  }
  std::vector<const Unit*> standsIn(files.size());
  for (bool changed = true; changed;) {
    changed = false;
    std::fill(standsIn.begin(), standsIn.end(), nullptr);
    for (const Unit& u : units) {
      bool whole = true;
      for (size_t i = u.first; i <= u.last; ++i) whole = whole && goes[i];
      if (!whole) continue;
      for (size_t i = u.first; i <= u.last; ++i) {
        const Unit* best = standsIn[i];
        if (!best || u.r->Level < best->r->Level || (u.r->Level == best->r->Level && best->prefix && !u.prefix)) {
          standsIn[i] = &u;
        }
      }
    }
    bool stays = false;
    for (size_t i = 0; i < files.size(); ++i) {
      if (goes[i] && (stays || !standsIn[i])) {
        goes[i] = false;
        changed = true;
      }
      stays = stays || !goes[i];
    }
  }
  FileInfoSlice chosen;
  std::erase_if(deleted, [&](const FileInfoPtr& d) {
    const size_t i = static_cast<size_t>(std::find(files.begin(), files.end(), d) - files.begin());
    return i == files.size() || !goes[i];
  });
  for (size_t i = 0; i < files.size(); ++i) {
    if (!goes[i]) continue;
    if (std::find(chosen.begin(), chosen.end(), standsIn[i]->r) == chosen.end()) chosen.push_back(standsIn[i]->r);
  }
  return chosen;
}

}  // namespace

Result<TXID> Compactor::EnforceSnapshotRetention(const Context& ctx, std::chrono::nanoseconds retention) {
  auto plan = PlanSnapshotRetention(ctx, retention);
  if (!plan) return plan.error();
  if (Error err = FinishSnapshotRetention(ctx, *plan)) return err;
  return plan->minSnapshotTXID;
}

Result<TXID> Compactor::EnforceSnapshotCountRetention(const Context& ctx, size_t keep) {
  keep = std::max<size_t>(keep, 1);
  logger.Debug("enforcing snapshot retention", {{"keep", static_cast<int64_t>(keep)}});
  return enforceSnapshots(ctx, [keep](FileInfoSlice& deleted, FileInfoSlice& retained) {
    std::stable_sort(deleted.begin(), deleted.end(),
                     [](const FileInfoPtr& a, const FileInfoPtr& b) { return a->MaxTXID > b->MaxTXID; });
    const size_t n = std::min(keep, deleted.size());
    retained.assign(deleted.begin(), deleted.begin() + static_cast<std::ptrdiff_t>(n));
    deleted.erase(deleted.begin(), deleted.begin() + static_cast<std::ptrdiff_t>(n));
  });
}

Result<TXID> Compactor::enforceSnapshots(const Context& ctx, const SnapshotChooser& choose) {
  auto plan = planSnapshots(ctx, choose);
  if (!plan) return plan.error();
  if (Error err = FinishSnapshotRetention(ctx, *plan)) return err;
  return plan->minSnapshotTXID;
}

Result<Compactor::SnapshotRetention> Compactor::planSnapshots(const Context& ctx, const SnapshotChooser& choose) {
  auto itr = client->PGFFiles(ctx, SnapshotLevel, 0, false);
  if (!itr) return Errorf("fetch pgf files: %w", itr.error());
  SnapshotRetention plan;
  while ((*itr)->Next()) {
    FileInfoPtr item = (*itr)->Item();
    if (item) plan.deleted.push_back(std::make_shared<const pgf::FileInfo>(*item));
  }
  if (Error err = closeRetentionListing(**itr)) return Errorf("close snapshot iterator: %w", err);

  choose(plan.deleted, plan.retained);
  for (const FileInfoPtr& f : plan.retained) {
    if (plan.minSnapshotTXID == 0 || f->MaxTXID < plan.minSnapshotTXID) plan.minSnapshotTXID = f->MaxTXID;
  }
  if (Error err = validateSnapshotRetentionSet(ctx, *client, plan.deleted, plan.retained, fullValidation())) {
    return err;
  }
  return plan;
}

Result<Compactor::SnapshotRetention> Compactor::PlanSnapshotRetention(const Context& ctx,
                                                                      std::chrono::nanoseconds retention) {
  const auto cutoff =
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(retention);
  logger.Debug("enforcing snapshot retention", {{"timestamp", timeText(cutoff)}});
  return planSnapshots(ctx, [cutoff](FileInfoSlice& deleted, FileInfoSlice& retained) {
    keepSnapshotsAfter(cutoff, deleted, retained);
  });
}

Error Compactor::FinishSnapshotRetention(const Context& ctx, const SnapshotRetention& plan) {
  return deleteRetained(ctx, SnapshotLevel, plan.deleted, kLevelLines);
}

Error Compactor::EnforceRetentionByTXID(const Context& ctx, int level, TXID txID,
                                        std::chrono::system_clock::time_point createdBefore) {
  logger.Debug("enforcing retention", {{"level", level}, {"txid", pgf::TXIDString(txID)}});
  const bool byAge = createdBefore != std::chrono::system_clock::time_point{};
  auto itr = client->PGFFiles(ctx, level, 0, false);
  if (!itr) return Errorf("fetch pgf files: %w", itr.error());
  FileInfoSlice deleted, files;
  FileInfoPtr lastInfo;
  bool young = false;
  const bool full = fullValidation();
  while ((*itr)->Next()) {
    FileInfoPtr item = (*itr)->Item();
    if (!item) continue;
    auto f = std::make_shared<const pgf::FileInfo>(*item);
    lastInfo = f;
    if (full) files.push_back(f);
    // A file without a creation time counts as old. From the first young
    // file on nothing goes: the level keeps one contiguous range even when
    // creation times do not grow with the TXIDs (a clock stepped back).
    if (byAge && f->CreatedAt >= createdBefore) young = true;
    if (f->MaxTXID < txID && !young) deleted.push_back(f);
  }
  // The level's last file stays.
  if (!deleted.empty() && deleted.back() == lastInfo) deleted.pop_back();
  if (Error err = closeRetentionListing(**itr)) return Errorf("close retention iterator: %w", err);

  if (!deleted.empty()) {
    auto replacements = retentionReplacements(ctx, *client, level, txID);
    if (!replacements) return Errorf("list retention replacements: %w", replacements.error());
    if (full) {
      auto units = keepWholeUnits(deleted, files, *replacements);
      if (!units) return units.error();
      *replacements = std::move(*units);
    }
    if (Error err = validateRetentionCoverage(ctx, *client, deleted, *replacements, full)) return err;
  }
  return deleteRetained(ctx, level, deleted, kLevelLines);
}

Error Compactor::EnforceL0Retention(const Context& ctx, std::chrono::nanoseconds retention) {
  if (retention <= std::chrono::nanoseconds::zero()) return Error();
  logger.Debug("enforcing l0 retention", {{"retention", base::FormatDuration(retention)}});

  auto l1 = client->PGFFiles(ctx, 1, 0, false);
  if (!l1) return Errorf("fetch l1 files: %w", l1.error());
  FileInfoSlice replacements;
  TXID maxL1TXID = 0;
  while ((*l1)->Next()) {
    FileInfoPtr item = (*l1)->Item();
    if (!item) continue;
    replacements.push_back(std::make_shared<const pgf::FileInfo>(*item));
    maxL1TXID = std::max(maxL1TXID, item->MaxTXID);
  }
  if (Error err = closeRetentionListing(**l1)) return Errorf("close l1 iterator: %w", err);
  if (maxL1TXID == 0) return Error();

  const auto cutoff =
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(retention);
  auto l0 = client->PGFFiles(ctx, 0, 0, false);
  if (!l0) return Errorf("fetch l0 files: %w", l0.error());
  FileInfoSlice deleted, level0;
  FileInfoPtr lastInfo;
  bool processedAll = true;
  const bool full = fullValidation();
  while ((*l0)->Next()) {
    FileInfoPtr item = (*l0)->Item();
    if (!item) continue;
    auto f = std::make_shared<const pgf::FileInfo>(*item);
    // Full validation needs the whole level to tell whole units.
    if (full) level0.push_back(f);
    if (!processedAll) continue;
    // A file without a creation time counts as exactly at the cutoff.
    const auto createdAt = f->CreatedAt == std::chrono::system_clock::time_point{} ? cutoff : f->CreatedAt;
    if (createdAt > cutoff) {
      processedAll = false;
      if (!full) break;
      continue;
    }
    lastInfo = f;
    if (f->MaxTXID <= maxL1TXID) deleted.push_back(f);
  }
  if (Error err = closeRetentionListing(**l0)) return Errorf("close l0 iterator: %w", err);
  if (processedAll && !deleted.empty() && sameFile(deleted.back(), lastInfo)) deleted.pop_back();
  if (full && !deleted.empty()) {
    auto units = keepWholeUnits(deleted, level0, replacements);
    if (!units) return units.error();
    replacements = std::move(*units);
  }
  if (deleted.empty()) return Error();

  if (Error err = validateRetentionCoverage(ctx, *client, deleted, replacements, full)) return err;
  if (Error err = deleteRetained(ctx, 0, deleted, kL0Lines)) return err;
  if (RetentionDryRun) return Error();
  logger.Info("l0 retention enforced",
              {{"deleted_count", static_cast<int64_t>(deleted.size())}, {"max_l1_txid", pgf::TXIDString(maxL1TXID)}});
  return Error();
}

}  // namespace tarnwell
