// Retention validation: proves a planned deletion safe before retention
// removes anything. Snapshot retention checks the snapshots it deletes and
// the ones it keeps; retention below a TXID and level-0 retention need every
// deleted file covered, without a gap, by files of higher levels (its
// replacements), and those replacements checked.
//
// Normal mode stages (copies and fully validates) every file involved. Full
// mode (the caller's choice: the Compactor's FullRetentionValidation, or
// TARNWELL_FULL_RETENTION_VALIDATION exactly "1", read on each call), also
// applies snapshots to a temporary database that SQLite checks,
// and proves each replacement equivalent to the history it replaces: page by
// page through SHA-256 digests kept per page number (never the pages), and
// where that cannot settle it, by recovering both states and comparing
// their digests. Everything runs on the caller's thread; the first failure
// is the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

inline constexpr const char* kFullRetentionValidationEnv = "TARNWELL_FULL_RETENTION_VALIDATION";

// Whether the environment asks for full validation now.
bool fullRetentionValidationEnabled();

// --- entry points -------------------------------------------------------------

// `full`: full mode rather than normal mode.
base::Error validateSnapshotRetentionSet(const base::Context& ctx, ReplicaClient& client,
                                         const pgf::FileInfoSlice& deleted, const pgf::FileInfoSlice& retained,
                                         bool full);
base::Error validateRetentionCoverage(const base::Context& ctx, ReplicaClient& client,
                                      const pgf::FileInfoSlice& deleted, const pgf::FileInfoSlice& replacements,
                                      bool full);

// --- coverage -----------------------------------------------------------------

// The files of the levels above `level` that end at or below `boundary`.
base::Result<pgf::FileInfoSlice> retentionReplacements(const base::Context& ctx, ReplicaClient& client, int level,
                                                       pgf::TXID boundary);
// A chain of `infos` covering minTXID..maxTXID, taken greedily: at each TXID
// still to cover, the file containing it that reaches furthest (the earlier
// one on a tie).
base::Result<pgf::FileInfoSlice> coveringRetentionFiles(const pgf::FileInfoSlice& infos, pgf::TXID minTXID,
                                                        pgf::TXID maxTXID);

// --- object checks ------------------------------------------------------------

base::Result<std::unique_ptr<ValidatedPGF>> stageRetentionObject(const base::Context& ctx, ReplicaClient& client,
                                                                 const pgf::FileInfo& info);
base::Error validateRetentionObject(const base::Context& ctx, ReplicaClient& client, const pgf::FileInfo& info,
                                    bool fullValidation);
// Applies a staged snapshot (positioned at its start) to a temporary
// database "tarnwell-retention-*.sqlite" and has SQLite check it.
base::Error validateRetentionSnapshot(const base::Context& ctx, ValidatedPGF& staged);
// Hands every page of a staged file, from its current position, to `visit`;
// the buffer is reused, so `visit` must not keep it.
using RetentionPageVisitor = std::function<base::Error(uint32_t pgno, base::ConstBytes page)>;
base::Error visitRetentionPages(const base::Context& ctx, ValidatedPGF& staged, const RetentionPageVisitor& visit);

// --- snapshot retention (full mode) ---------------------------------------------

base::Error validateRetainedSnapshots(const base::Context& ctx, ReplicaClient& client,
                                      const pgf::FileInfoSlice& retained, const pgf::FileInfoSlice& deleted);
// The snapshot ending at `txid` holds the state the rest of the replica
// recovers at `txid`; with aloneWithoutHistory, when no chain of the rest
// ends at `txid`, the snapshot is checked on its own.
base::Error validateSnapshotRetentionBoundary(const base::Context& ctx, ReplicaClient& client, pgf::TXID txid,
                                              bool aloneWithoutHistory = false);

// --- equivalence of a replacement (full mode) --------------------------------------

base::Error validateRetentionEquivalence(const base::Context& ctx, ReplicaClient& client, const pgf::FileInfo& info,
                                         const pgf::FileInfoSlice& inventory, pgf::TXID earliestNeeded);
base::Error validateRetentionState(const base::Context& ctx, ReplicaClient& client, const pgf::FileInfo& info,
                                   const pgf::FileInfoSlice& sources);

struct RetentionGeometry {
  uint32_t pageSize = 0;
  uint32_t commit = 0;
};
// Page size and size in pages of the database at `txid`, from the files of
// the levels above sourceLevel that end there.
base::Result<RetentionGeometry> retentionPrefixGeometry(const base::Context& ctx, ReplicaClient& client,
                                                        int sourceLevel, pgf::TXID txid);

}  // namespace tarnwell
