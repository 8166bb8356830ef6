#include "tarnwell/maintenance/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/format.h"
#include "base/scope_guard.h"
#include "tarnwell/maintenance/compactor.h"
#include "tarnwell/maintenance/merge_stream.h"
#include "tarnwell/maintenance/retention_validation.h"
#include "tarnwell/maintenance/retention_view.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using pgf::FileInfoPtr;
using pgf::FileInfoSlice;
using pgf::TXID;

namespace {

// Appends a copy of every file of `level` (listing order) to `out`.
Error listLevel(const Context& ctx, ReplicaClient& client, int level, FileInfoSlice& out) {
  auto itr = client.PGFFiles(ctx, level, 0, false);
  if (!itr) return Errorf("list level %d: %w", level, itr.error());
  while ((*itr)->Next()) {
    if (FileInfoPtr item = (*itr)->Item()) {
      auto f = std::make_shared<pgf::FileInfo>(*item);
      f->Level = level;
      out.push_back(std::move(f));
    }
  }
  if (Error err = closeRetentionListing(**itr)) return Errorf("list level %d: %w", level, err);
  return Error();
}

// With nothing to merge, files that end past the newest snapshot mean that
// none of them continues it: a gap, not a replica that is up to date.
Error snapshotGap(const FileInfoSlice& snapshots, const FileInfoSlice& files, int lowestLevel) {
  TXID reached = 0;
  for (const FileInfoPtr& s : snapshots) {
    if (s->MinTXID == 1) reached = std::max(reached, s->MaxTXID);
  }
  TXID next = 0;
  for (const FileInfoPtr& f : files) {
    if (f->MaxTXID > reached && (next == 0 || f->MinTXID < next)) next = f->MinTXID;
  }
  if (next == 0) return Error();
  const std::string levels = lowestLevel == SnapshotLevel - 1
                                 ? base::Format("level %d", lowestLevel)
                                 : base::Format("levels %d-%d", lowestLevel, SnapshotLevel - 1);
  if (reached == 0) {
    return Errorf("gap before TXID %s: no snapshot, and no file of %s starts the history at TXID 1", next, levels);
  }
  return Errorf("gap after TXID %s: the newest snapshot ends there and the next file of %s starts at TXID %s", reached,
                levels, next);
}

}  // namespace

FileInfoSlice snapshotSources(const FileInfoSlice& snapshots, const FileInfoSlice& files, size_t maxInputs) {
  FileInfoSlice chain;
  TXID reached = 0;
  for (const FileInfoPtr& s : snapshots) {
    if (s->MinTXID == 1 && s->MaxTXID > reached && (chain.empty() || s->MaxTXID > chain[0]->MaxTXID)) {
      chain = {s};
      reached = s->MaxTXID;
    }
  }
  const size_t base = chain.size();
  // Quadratic in the worst case, over a bounded number of steps; the
  // listings of a maintained replica are short.
  while (chain.size() < maxInputs) {
    FileInfoPtr best;
    for (const FileInfoPtr& f : files) {
      if (f->MinTXID > reached + 1 || f->MaxTXID <= reached) continue;
      if (!best || f->MaxTXID > best->MaxTXID || (f->MaxTXID == best->MaxTXID && f->Level > best->Level)) best = f;
    }
    if (!best) break;
    chain.push_back(best);
    reached = best->MaxTXID;
  }
  if (chain.size() == base) chain.clear();
  return chain;
}

Result<FileInfoPtr> BuildSnapshot(const Context& parent, ReplicaClient& client, int lowestLevel) {
  FileInfoSlice snapshots, files;
  if (Error err = listLevel(parent, client, SnapshotLevel, snapshots)) return err;
  for (int level = lowestLevel; level < SnapshotLevel; ++level) {
    if (Error err = listLevel(parent, client, level, files)) return err;
  }
  const FileInfoSlice sources = snapshotSources(snapshots, files);
  if (sources.empty()) {
    if (Error gap = snapshotGap(snapshots, files, lowestLevel)) return gap;
    return ErrNoCompaction;
  }
  const TXID maxTXID = sources.back()->MaxTXID;

  mergeInputs inputs(parent);
  const Context& ctx = inputs.ctx();
  for (const FileInfoPtr& f : sources) {
    if (Error err = inputs.AddRemote(client, *f)) return Errorf("open pgf file: %w", err);
  }

  // The merged file is staged: copied and checked completely, a snapshot's
  // completeness included, before anything else reads it.
  std::unique_ptr<ValidatedPGF> staged;
  Error err = inputs.Merge([&](base::Reader& merged) -> Error {
    auto s = StagePGF(ctx, merged, SnapshotLevel, 1, maxTXID, StageOptions{.keepIndex = false, .keepName = false});
    if (!s) return s.error();
    staged = std::move(*s);
    return Error();
  });
  if (err) return Errorf("merge snapshot: %w", err);
  base::ScopeGuard closeStaged([&] { (void)staged->Close(); });

  // SQLite must accept the database the snapshot holds.
  if (auto pos = staged->Seek(0, SEEK_SET); !pos) return pos.error();
  if (Error err = validateRetentionSnapshot(ctx, *staged)) {
    return Errorf("invalid snapshot %s-%s: %w", TXID(1), maxTXID, err);
  }
  if (auto pos = staged->Seek(0, SEEK_SET); !pos) return pos.error();
  auto written = client.WritePGFFile(ctx, SnapshotLevel, 1, maxTXID, *staged);
  if (!written) return Errorf("write pgf file: %w", written.error());
  return *written;
}

}  // namespace tarnwell
