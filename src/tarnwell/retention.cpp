// Retention: the Compactor's three deletion operations. Each chooses the
// files to delete, has retention validation prove the deletion safe, and only
// then deletes: from the replica when RetentionEnabled, and local copies
// through LocalFileDeleter always. A validation failure deletes nothing.
#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/flags.h"
#include "base/format.h"
#include "tarnwell/compactor.h"
#include "tarnwell/retention_validation.h"
#include "tarnwell/retention_view.h"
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
  const char* removal;       // wraps a failed remote deletion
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

}  // namespace

Result<TXID> Compactor::EnforceSnapshotRetention(const Context& ctx, std::chrono::nanoseconds retention) {
  const auto cutoff = std::chrono::system_clock::now() -
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(retention);
  logger.Debug("enforcing snapshot retention", {{"timestamp", timeText(cutoff)}});

  auto itr = client->PGFFiles(ctx, SnapshotLevel, 0, false);
  if (!itr) return Errorf("fetch pgf files: %w", itr.error());
  FileInfoSlice deleted, retained;
  TXID minSnapshotTXID = 0;
  auto retain = [&](const FileInfoPtr& f) {
    retained.push_back(f);
    if (minSnapshotTXID == 0 || f->MaxTXID < minSnapshotTXID) minSnapshotTXID = f->MaxTXID;
  };
  while ((*itr)->Next()) {
    FileInfoPtr item = (*itr)->Item();
    if (!item) continue;
    auto f = std::make_shared<const pgf::FileInfo>(*item);
    if (f->CreatedAt < cutoff) {
      deleted.push_back(f);
    } else {
      retain(f);
    }
  }
  if (Error err = closeRetentionListing(**itr)) return Errorf("close snapshot iterator: %w", err);

  // The newest snapshot older than the cutoff stays: the restore points
  // between the cutoff and the next snapshot are built on it. With no
  // younger snapshot it is the newest of all, which stays however old.
  if (!deleted.empty()) {
    auto base = deleted.begin();
    for (auto it = deleted.begin(); it != deleted.end(); ++it) {
      if ((*it)->MaxTXID >= (*base)->MaxTXID) base = it;
    }
    FileInfoPtr kept = *base;
    deleted.erase(base);
    retain(kept);
  }
  if (Error err = validateSnapshotRetentionSet(ctx, *client, deleted, retained, fullValidation())) return err;
  if (Error err = deleteRetained(ctx, SnapshotLevel, deleted, kLevelLines)) return err;
  return minSnapshotTXID;
}

Error Compactor::EnforceRetentionByTXID(const Context& ctx, int level, TXID txID,
                                        std::chrono::system_clock::time_point createdBefore) {
  logger.Debug("enforcing retention", {{"level", level}, {"txid", pgf::TXIDString(txID)}});
  const bool byAge = createdBefore != std::chrono::system_clock::time_point{};
  auto itr = client->PGFFiles(ctx, level, 0, false);
  if (!itr) return Errorf("fetch pgf files: %w", itr.error());
  FileInfoSlice deleted;
  FileInfoPtr lastInfo;
  while ((*itr)->Next()) {
    FileInfoPtr item = (*itr)->Item();
    if (!item) continue;
    auto f = std::make_shared<const pgf::FileInfo>(*item);
    lastInfo = f;
    // A file without a creation time counts as old.
    if (f->MaxTXID < txID && !(byAge && f->CreatedAt >= createdBefore)) deleted.push_back(f);
  }
  // The level's last file stays.
  if (!deleted.empty() && deleted.back() == lastInfo) deleted.pop_back();
  if (Error err = closeRetentionListing(**itr)) return Errorf("close retention iterator: %w", err);

  if (!deleted.empty()) {
    auto replacements = retentionReplacements(ctx, *client, level, txID);
    if (!replacements) return Errorf("list retention replacements: %w", replacements.error());
    if (Error err = validateRetentionCoverage(ctx, *client, deleted, *replacements, fullValidation())) return err;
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

  const auto cutoff = std::chrono::system_clock::now() -
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(retention);
  auto l0 = client->PGFFiles(ctx, 0, 0, false);
  if (!l0) return Errorf("fetch l0 files: %w", l0.error());
  FileInfoSlice deleted;
  FileInfoPtr lastInfo;
  bool processedAll = true;
  while ((*l0)->Next()) {
    FileInfoPtr item = (*l0)->Item();
    if (!item) continue;
    auto f = std::make_shared<const pgf::FileInfo>(*item);
    // A file without a creation time counts as exactly at the cutoff.
    const auto createdAt = f->CreatedAt == std::chrono::system_clock::time_point{} ? cutoff : f->CreatedAt;
    if (createdAt > cutoff) {
      processedAll = false;
      break;
    }
    lastInfo = f;
    if (f->MaxTXID <= maxL1TXID) deleted.push_back(f);
  }
  if (Error err = closeRetentionListing(**l0)) return Errorf("close l0 iterator: %w", err);
  if (processedAll && !deleted.empty() && sameFile(deleted.back(), lastInfo)) deleted.pop_back();
  if (deleted.empty()) return Error();

  if (Error err = validateRetentionCoverage(ctx, *client, deleted, replacements, fullValidation())) return err;
  if (Error err = deleteRetained(ctx, 0, deleted, kL0Lines)) return err;
  if (RetentionDryRun) return Error();
  logger.Info("l0 retention enforced",
              {{"deleted_count", static_cast<int64_t>(deleted.size())}, {"max_l1_txid", pgf::TXIDString(maxL1TXID)}});
  return Error();
}

}  // namespace tarnwell
