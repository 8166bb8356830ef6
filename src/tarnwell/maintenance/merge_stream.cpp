#include "tarnwell/maintenance/merge_stream.h"

#include <algorithm>
#include <thread>

#include "base/scope_guard.h"
#include "pgf/compactor.h"
#include "tarnwell/recovery/validated_pgf.h"

namespace tarnwell {

namespace {

// Input streams are read in the decoder's small pieces (frame headers, one
// frame at a time), so each gets a read buffer. A large file, read for most
// of the merge, gets a large one; the many small files of a level, all open
// at once, get one the size of the file within small bounds: fresh memory
// costs a fault a page on first use, more than the few extra reads.
constexpr int64_t kMinInputBuffer = 1 << 10;
constexpr int64_t kMaxSmallInputBuffer = 32 << 10;
constexpr int64_t kLargeInput = 4 << 20;
constexpr int64_t kLargeInputBuffer = 256 << 10;
// The read buffers of one merge together hold at most this much, beyond the
// smallest buffer for each input: a level of ten thousand files is merged
// in bounded memory.
constexpr int64_t kInputBuffersBudget = 8 << 20;
// The merged stream goes to the consumer in pieces this large: each one is a
// handoff between the two threads, and the consumer writes it out whole.
constexpr size_t kMergeOutBuffer = 1 << 20;

}  // namespace

mergeInput newMergeInput(std::unique_ptr<base::ReadCloser> stream, int64_t size) {
  mergeInput in;
  in.stream = std::move(stream);
  in.size = size;
  return in;
}

namespace {

// Gives each input its read buffer: by its size, scaled down evenly when
// the inputs together would pass the budget.
void bufferInputs(std::vector<mergeInput>& inputs) {
  auto wanted = [](int64_t size) {
    return size >= kLargeInput ? kLargeInputBuffer : std::clamp(size, kMinInputBuffer, kMaxSmallInputBuffer);
  };
  int64_t total = 0;
  for (const mergeInput& in : inputs) total += wanted(in.size) - kMinInputBuffer;
  for (mergeInput& in : inputs) {
    int64_t extra = wanted(in.size) - kMinInputBuffer;
    if (total > kInputBuffersBudget) extra = extra * kInputBuffersBudget / total;
    in.buffered = std::make_unique<base::BufferedReader>(*in.stream, static_cast<size_t>(kMinInputBuffer + extra));
  }
}

}  // namespace

mergeInputs::mergeInputs(const base::Context& parent) : mergeInputs(base::WithCancel(parent)) {}

mergeInputs::mergeInputs(std::pair<base::Context, base::CancelFunc> child)
    : ctx_(std::move(child.first)), cancel_(std::move(child.second)) {}

mergeInputs::~mergeInputs() {
  for (mergeInput& in : inputs_) (void)in.stream->Close();
  cancel_();
}

base::Error mergeInputs::AddRemote(ReplicaClient& client, const pgf::FileInfo& info) {
  auto remote = client.OpenPGFFile(ctx_, info.Level, info.MinTXID, info.MaxTXID, 0, 0);
  if (!remote) return remote.error();
  Add(newMergeInput(newContextPGFReadCloser(ctx_, std::move(*remote)), info.Size));
  return base::Error();
}

base::Error mergeInputs::Merge(const std::function<base::Error(base::Reader&)>& consume) {
  const base::Context& ctx = ctx_;
  auto [readEnd, writeEnd] = base::Pipe::Make(0);
  std::shared_ptr<base::Pipe::WriteEnd> w = std::move(writeEnd);
  // Cancellation reaches the consumer at once, whatever the merge is doing.
  // (Closing a pipe end reports nothing; its error goes to the other end.)
  base::StopFunc stopWatch = base::AfterFunc(ctx, [w, ctx] { w->CloseWithError(ctx.Err()); });
  base::ScopeGuard unwatch([&] { stopWatch(); });

  bufferInputs(inputs_);
  std::vector<base::Reader*> readers;
  for (mergeInput& in : inputs_) readers.push_back(in.buffered.get());
  std::jthread merge([&ctx, w, readers] {
    base::BufferedWriter out(*w, kMergeOutBuffer);
    auto c = pgf::NewCompactor(out, readers);
    if (!c) {
      w->CloseWithError(base::Errorf("new pgf compactor: %w", c.error()));
      return;
    }
    // Merged files carry no checksums of the database state; inputs that do
    // fail in the encoder, and the failure reaches the consumer.
    (*c)->HeaderFlags = pgf::HeaderFlagNoChecksum;
    base::Error err = (*c)->Compact(ctx);
    if (!err) err = out.Flush();
    w->CloseWithError(err);
  });

  base::Error err = consume(*readEnd);
  readEnd->CloseWithError(err);
  if (err) cancel_();
  merge.join();
  return err;
}

}  // namespace tarnwell
