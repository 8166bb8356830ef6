#include "tarnwell/compactor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/bufio.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "pgf/compactor.h"
#include "tarnwell/validated_pgf.h"

namespace tarnwell {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using pgf::TXID;

const Error ErrNoCompaction = Error::New("no compaction");

internal::CounterVec& CompactionVerifyErrorCounterVec() {
  static internal::CounterVec& v = [] () -> internal::CounterVec& {
    auto r = internal::DefaultRegistry().NewCounterVec("tarnwell_compaction_verify_error_count",
                                                       "Number of post-compaction verification failures", {"db"});
    // Two registrations of one name are a build mistake, not a condition
    // to run on with.
    if (!r) {
      std::fprintf(stderr, "metrics: %s\n", r.error().message().c_str());
      std::abort();
    }
    return **r;
  }();
  return v;
}

namespace {

// The registry lists the family from the start, before any check fails.
[[maybe_unused]] const bool registeredAtStart = (CompactionVerifyErrorCounterVec(), true);

// Input streams are read in the decoder's small pieces (frame headers, one
// frame at a time); a buffer the size of the file, within bounds, saves a
// system call per piece without holding much for the many small files.
constexpr size_t kMinInputBuffer = 4 << 10;
constexpr size_t kMaxInputBuffer = 256 << 10;


struct CompactionInput {
  std::unique_ptr<base::ReadCloser> stream;
  std::unique_ptr<base::BufferedReader> buffered;
};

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

  // Starts as a zero FileInfo, so an empty level yields MaxTXID 0 and is never put in the cache.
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

  // A failed upload cancels this context, which closes the remote inputs, so
  // that a merge blocked on a download returns and can be joined.
  auto child = base::WithCancel(parent);
  const Context ctx = child.first;
  const base::CancelFunc cancel = child.second;
  std::vector<CompactionInput> inputs;
  // Runs after the merge has been joined (the thread below is declared
  // later, so it is destroyed first): inputs, then the listing.
  base::ScopeGuard release([&] {
    for (CompactionInput& in : inputs) (void)in.stream->Close();
    (void)it->Close();
    cancel();
  });

  TXID minTXID = 0, maxTXID = 0;
  while (it->Next()) {
    pgf::FileInfoPtr info = it->Item();
    if (!info) continue;
    if (minTXID == 0 || info->MinTXID < minTXID) minTXID = info->MinTXID;
    if (maxTXID == 0 || info->MaxTXID > maxTXID) maxTXID = info->MaxTXID;

    CompactionInput in;
    if (LocalFileOpener) {
      auto local = LocalFileOpener(srcLevel, info->MinTXID, info->MaxTXID);
      if (local) {
        in.stream = std::move(*local);
      } else if (!base::IsNotExist(local.error())) {
        return Errorf("open local pgf file: %w", local.error());
      }
    }
    if (!in.stream) {
      auto remote = client->OpenPGFFile(ctx, srcLevel, info->MinTXID, info->MaxTXID, 0, 0);
      if (!remote) return Errorf("open pgf file: %w", remote.error());
      in.stream = newContextPGFReadCloser(ctx, std::move(*remote));
    }
    const size_t bufSize = static_cast<size_t>(
        std::clamp<int64_t>(info->Size, static_cast<int64_t>(kMinInputBuffer), static_cast<int64_t>(kMaxInputBuffer)));
    in.buffered = std::make_unique<base::BufferedReader>(*in.stream, bufSize);
    inputs.push_back(std::move(in));
  }
  if (inputs.empty()) return ErrNoCompaction;

  auto [readEnd, writeEnd] = base::Pipe::Make(0);
  std::shared_ptr<base::Pipe::WriteEnd> w = std::move(writeEnd);
  // Cancellation reaches the upload at once, whatever the merge is doing.
  // (Closing a pipe end reports nothing; its error goes to the other end.)
  base::StopFunc stopWatch = base::AfterFunc(ctx, [w, ctx] { w->CloseWithError(ctx.Err()); });
  base::ScopeGuard unwatch([&] { stopWatch(); });

  std::vector<base::Reader*> readers;
  for (CompactionInput& in : inputs) readers.push_back(in.buffered.get());
  std::jthread merge([&ctx, w, readers] {
    base::BufferedWriter out(*w);
    auto c = pgf::NewCompactor(out, readers);
    if (!c) {
      w->CloseWithError(Errorf("new pgf compactor: %w", c.error()));
      return;
    }
    // Level files carry no checksums of the database state; inputs that do
    // fail in the encoder, and the failure reaches the upload.
    (*c)->HeaderFlags = pgf::HeaderFlagNoChecksum;
    Error err = (*c)->Compact(ctx);
    if (!err) err = out.Flush();
    w->CloseWithError(err);
  });

  auto written = client->WritePGFFile(ctx, dstLevel, minTXID, maxTXID, *readEnd);
  readEnd->CloseWithError(written ? Error() : written.error());
  if (!written) cancel();
  merge.join();
  if (!written) return Errorf("write pgf file: %w", written.error());
  pgf::FileInfoPtr info = *written;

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
    // After a file ending at 7 the next must begin at 8: 9 is a gap and 7 an overlap. The first
    // file has no predecessor, so a level may begin at any TXID, and an empty level or a single
    // file passes.
    if (prev) {
      const TXID expected = prev->MaxTXID + 1;
      if (cur->MinTXID > expected) {
        return Errorf("TXID gap detected: prev.MaxTXID=%s, next.MinTXID=%s (expected %s)", prev->MaxTXID,
                      cur->MinTXID, expected);
      }
      if (cur->MinTXID < expected) {
        return Errorf("TXID overlap detected: prev.MaxTXID=%s, next.MinTXID=%s", prev->MaxTXID, cur->MinTXID);
      }
    }
    prev = std::move(cur);
  }
  // The guard would discard the error of Close, so it is cancelled and the iterator closed here,
  // where a failure can be returned.
  closeOnFailure.Cancel();
  if (Error err = it->Close()) return Errorf("close iterator: %w", err);
  return Error();
}

}  // namespace tarnwell
