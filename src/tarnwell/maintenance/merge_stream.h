// The streaming merge shared by level compaction and snapshots: replica
// files opened as buffered inputs, merged (newest page wins) on a thread of
// their own into a pipe without a buffer, whose reading end the caller's
// consumer (an upload, a staging) reads on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/bufio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

struct mergeInput {
  std::unique_ptr<base::ReadCloser> stream;
  int64_t size = 0;                                // as listed
  std::unique_ptr<base::BufferedReader> buffered;  // made by the merge
};

// A file's stream as an input; the merge gives it a read buffer sized to
// the file, within bounds, and to the number of inputs.
mergeInput newMergeInput(std::unique_ptr<base::ReadCloser> stream, int64_t size);

// The inputs of one merge and the context they are read under, a child of
// the caller's: a failed consumer cancels it, which closes inputs blocked on
// the network so that the merge returns. Destruction closes every input,
// then cancels.
class mergeInputs {
 public:
  explicit mergeInputs(const base::Context& parent);
  ~mergeInputs();
  mergeInputs(const mergeInputs&) = delete;
  mergeInputs& operator=(const mergeInputs&) = delete;

  const base::Context& ctx() const { return ctx_; }
  void Add(mergeInput in) { inputs_.push_back(std::move(in)); }
  // Opens the whole file `info` in the replica as the next input.
  base::Error AddRemote(ReplicaClient& client, const pgf::FileInfo& info);
  bool empty() const { return inputs_.empty(); }

  // Merges the inputs, oldest first, into a file flagged to carry no
  // checksums and hands the merged stream to `consume`. A failure of the
  // merge reaches `consume` as a read error; when `consume` fails, the
  // context is cancelled and the merge stops at its next write. The merge
  // thread is joined before this returns.
  base::Error Merge(const std::function<base::Error(base::Reader&)>& consume);

 private:
  explicit mergeInputs(std::pair<base::Context, base::CancelFunc> child);

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<mergeInput> inputs_;
};

}  // namespace tarnwell
