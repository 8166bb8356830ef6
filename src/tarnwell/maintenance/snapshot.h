// Snapshots made from a replica's own files: the newest snapshot of level 9
// (or, when there is none, the file that starts the history at TXID 1)
// merged with the files that follow it into one new level-9 file that starts
// at TXID 1. Nothing is uploaded on trust: the merged file is staged (every
// frame, checksum and the completeness of a snapshot checked), applied to a
// temporary database that SQLite checks, and only then written to the
// replica, whose client validates it once more.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

// At most this many files go into one snapshot (the newest snapshot
// included): each is an open stream during the merge. A history longer than
// that is taken up by the next snapshot, which starts where this one ends.
inline constexpr size_t kMaxSnapshotInputs = 256;

// The files a snapshot merges, in order: the newest snapshot (if any), then
// at each step the file of levels lowestLevel..8 that continues the chain
// (starts at or before the next TXID) and reaches furthest, the higher level
// on a tie. Stops where no file continues the chain or at `maxInputs`.
// Empty when nothing follows the newest snapshot.
pgf::FileInfoSlice snapshotSources(const pgf::FileInfoSlice& snapshots, const pgf::FileInfoSlice& files,
                                   size_t maxInputs = kMaxSnapshotInputs);

// Builds, validates and writes a new snapshot from `client`'s files of
// levels lowestLevel..8 (1 keeps snapshot ends on compacted boundaries;
// 0 takes level-0 files too, for replicas that are never compacted).
// ErrNoCompaction when nothing follows the newest snapshot; an error naming
// the gap when files follow it but none continues it (or, with no snapshot,
// none starts the history at TXID 1).
base::Result<pgf::FileInfoPtr> BuildSnapshot(const base::Context& ctx, ReplicaClient& client, int lowestLevel);

}  // namespace tarnwell
