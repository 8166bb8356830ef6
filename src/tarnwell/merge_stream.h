// The streaming merge shared by level compaction and snapshots: replica
// files opened as buffered inputs, merged (newest page wins) on a thread of
// their own into a pipe without a buffer, whose reading end the caller's
// consumer (an upload, a staging) reads on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/bufio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "pgf/pgf.h"
#include "tarnwell/replica_client.h"

namespace tarnwell {

struct mergeInput {
  std::unique_ptr<base::ReadCloser> stream;
  std::unique_ptr<base::BufferedReader> buffered;
};

// Wraps a file's stream in a read buffer sized to the file, within bounds.
mergeInput newMergeInput(std::unique_ptr<base::ReadCloser> stream, int64_t size);

// Opens the whole file `info` in the replica; the stream closes when ctx ends.
base::Result<mergeInput> openMergeInput(const base::Context& ctx, ReplicaClient& client, const pgf::FileInfo& info);

// Merges `inputs`, oldest first, into a file flagged to carry no checksums
// and hands the merged stream to `consume`. A failure of the merge reaches
// `consume` as a read error; when `consume` fails, `cancel` is called (it
// must end ctx, which closes inputs blocked on the network) and the merge
// stops at its next write. The merge thread is joined before this returns;
// the inputs stay open for the caller to close.
base::Error streamMerge(const base::Context& ctx, const base::CancelFunc& cancel, std::vector<mergeInput>& inputs,
                        const std::function<base::Error(base::Reader&)>& consume);

}  // namespace tarnwell
