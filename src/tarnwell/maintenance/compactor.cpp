#include "tarnwell/maintenance/compactor.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/scope_guard.h"
#include "tarnwell/maintenance/merge_stream.h"

namespace tarnwell {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using pgf::TXID;

const Error ErrNoCompaction = Error::New("no compaction");

internal::CounterVec& CompactionVerifyErrorCounterVec() {
  static internal::CounterVec& v = internal::RegisterCounterVec(
      "tarnwell_compaction_verify_error_count", "Number of post-compaction verification failures", {"db"});
  return v;
}

namespace {

// The registry lists the family from the start, before any check fails.
[[maybe_unused]] const bool registeredAtStart = (CompactionVerifyErrorCounterVec(), true);

}  // namespace

Result<pgf::FileInfo> Compactor::MaxPGFFileInfo(const Context& ctx, int level) {
  if (CacheGetter) {
    if (std::optional<pgf::FileInfo> cached = CacheGetter(level)) return *cached;
  }
  auto itr = client->PGFFiles(ctx, level, 0, false);
  if (!itr) return itr.error();
  std::unique_ptr<pgf::FileIterator> it = std::move(*itr);
  // Iterators accept a second close; this one covers every way out.
  base::ScopeGuard closeAgain([&] { (void)it->Close(); });

  pgf::FileInfo kept;
  while (it->Next()) {
    pgf::FileInfoPtr item = it->Item();
    if (item && item->MaxTXID > kept.MaxTXID) kept = *item;
  }
  if (CacheSetter && kept.MaxTXID != 0) CacheSetter(level, kept);
  if (Error err = it->Close()) return err;
  return kept;
}

Result<pgf::FileInfoPtr> Compactor::Compact(const Context& parent, int dstLevel) {
  auto newest = MaxPGFFileInfo(parent, dstLevel);
  if (!newest) return Errorf("cannot determine max pgf file for destination level: %w", newest.error());

  const int srcLevel = dstLevel - 1;
  const TXID seek = newest->MaxTXID + 1;
  auto itr = client->PGFFiles(parent, srcLevel, seek, false);
  if (!itr) return Errorf("source pgf files after %s: %w", seek, itr.error());
  std::unique_ptr<pgf::FileIterator> it = std::move(*itr);

  base::ScopeGuard closeListing([&] { (void)it->Close(); });
  // Closed before the listing (declared after it), once the merge is joined.
  mergeInputs inputs(parent);
  const Context& ctx = inputs.ctx();

  TXID minTXID = 0, maxTXID = 0;
  while (it->Next()) {
    pgf::FileInfoPtr info = it->Item();
    if (!info) continue;
    if (minTXID == 0 || info->MinTXID < minTXID) minTXID = info->MinTXID;
    if (maxTXID == 0 || info->MaxTXID > maxTXID) maxTXID = info->MaxTXID;

    if (LocalFileOpener) {
      auto local = LocalFileOpener(srcLevel, info->MinTXID, info->MaxTXID);
      if (local) {
        inputs.Add(newMergeInput(std::move(*local), info->Size));
        continue;
      }
      if (!base::IsNotExist(local.error())) return Errorf("open local pgf file: %w", local.error());
    }
    pgf::FileInfo src = *info;
    src.Level = srcLevel;
    if (Error err = inputs.AddRemote(*client, src)) return Errorf("open pgf file: %w", err);
  }
  if (inputs.empty()) return ErrNoCompaction;

  pgf::FileInfoPtr info;
  Error err = inputs.Merge([&](base::Reader& merged) -> Error {
    auto written = client->WritePGFFile(ctx, dstLevel, minTXID, maxTXID, merged);
    if (!written) return written.error();
    info = *written;
    return Error();
  });
  if (err) return Errorf("write pgf file: %w", err);

  if (CacheSetter) CacheSetter(dstLevel, *info);
  if (VerifyCompaction) {
    if (Error err = VerifyLevelConsistency(parent, dstLevel)) {
      logger.Warn("post-compaction verification failed", {{"level", dstLevel}, {"error", err.message()}});
      if (CompactionVerifyErrorCounter) CompactionVerifyErrorCounter->Inc();
    }
  }
  return info;
}

Error Compactor::VerifyLevelConsistency(const Context& ctx, int level) {
  auto itr = client->PGFFiles(ctx, level, 0, false);
  if (!itr) return Errorf("fetch pgf files: %w", itr.error());
  std::unique_ptr<pgf::FileIterator> it = std::move(*itr);
  base::ScopeGuard closeOnFailure([&] { (void)it->Close(); });

  pgf::FileInfoPtr prev;
  while (it->Next()) {
    pgf::FileInfoPtr cur = it->Item();
    if (!cur) continue;
    if (prev) {
      const TXID expected = prev->MaxTXID + 1;
      if (cur->MinTXID > expected) {
        return Errorf("TXID gap detected: prev.MaxTXID=%s, next.MinTXID=%s (expected %s)", prev->MaxTXID, cur->MinTXID,
                      expected);
      }
      if (cur->MinTXID < expected) {
        return Errorf("TXID overlap detected: prev.MaxTXID=%s, next.MinTXID=%s", prev->MaxTXID, cur->MinTXID);
      }
    }
    prev = std::move(cur);
  }
  closeOnFailure.Cancel();
  if (Error err = it->Close()) return Errorf("close iterator: %w", err);
  return Error();
}

}  // namespace tarnwell
