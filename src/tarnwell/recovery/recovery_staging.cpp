#include "tarnwell/recovery/recovery_staging.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "tarnwell/recovery/digest.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/replica/prefetch.h"

namespace tarnwell {

using base::Error;

namespace {

RecoveryObject objectOf(const pgf::FileInfo& info) {
  RecoveryObject obj;
  obj.Level = info.Level;
  obj.MinTXID = pgf::TXIDString(info.MinTXID);
  obj.MaxTXID = pgf::TXIDString(info.MaxTXID);
  obj.Size = info.Size;
  return obj;
}

// Stages one listed file: appends it to `candidates` when it passes, to the
// report's rejections when it does not, or returns a fatal error. The file
// comes from `fetched` when it was fetched ahead, else it is opened here.
// `keepOpen` says whether the copy stays open and unnamed or is kept by
// name; `onRead`, when set, hears of every byte read from the replica.
Error stageCandidate(const base::Context& ctx, ReplicaClient& client, const pgf::FileInfo& info, PrefetchedPGF* fetched,
                     bool keepOpen, const std::function<void(size_t)>& onRead, RecoveryReport& report,
                     std::vector<recoveryCandidate>& candidates) {
  RecoveryObject obj = objectOf(info);
  std::unique_ptr<base::ReadCloser> wrapped;
  std::optional<PrefetchedReader> replay;
  Error openErr;
  if (fetched) {
    openErr = fetched->openErr;
    if (!openErr) replay.emplace(*fetched);
  } else if (auto stream = client.OpenPGFFile(ctx, info.Level, info.MinTXID, info.MaxTXID, 0, 0)) {
    wrapped = newContextPGFReadCloser(ctx, std::move(*stream));
  } else {
    openErr = stream.error();
  }
  if (openErr) {
    return base::Errorf("read recovery source level %d %s-%s: %w", info.Level, info.MinTXID, info.MaxTXID, openErr);
  }
  base::Reader& stream = replay ? static_cast<base::Reader&>(*replay) : *wrapped;
  base::CountingReader counted(stream, onRead);
  base::Reader& src = onRead ? static_cast<base::Reader&>(counted) : stream;
  // The engine never uses a staged file's page index; leaving it out keeps
  // memory flat however large the snapshot.
  auto staged = StagePGF(ctx, src, info.Level, info.MinTXID, info.MaxTXID,
                         StageOptions{.keepIndex = false, .keepName = !keepOpen});
  Error closeErr;
  if (!fetched) {
    closeErr = wrapped->Close();
  } else {
    closeErr = fetched->rest ? fetched->rest->Close() : fetched->closeErr;
  }

  std::unique_ptr<ValidatedPGF> copy;
  if (staged) copy = std::move(*staged);
  base::ScopeGuard closeCopy([&copy] {
    if (copy) (void)copy->Close();
  });

  // A file cut short by cancellation is never reported as rejected.
  if (Error err = ctx.Err()) return err;
  if (closeErr) return closeErr;
  if (!staged) {
    // A failure of the local copy says nothing about the file: rejecting
    // every good file for it would read as a damaged replica.
    if (IsLocalStagingFailure(staged.error())) return staged.error();
    obj.Error = staged.error().message();
    report.Rejected.push_back(std::move(obj));
    return Error();
  }
  auto st = copy->Stat();
  if (!st) return st.error();
  obj.Size = st->size;
  auto digest = SHA256Hex(*copy);
  if (!digest) return digest.error();
  obj.SHA256 = std::move(*digest);
  if (keepOpen) {
    closeCopy.Cancel();
    candidates.push_back(recoveryCandidate{info, std::move(obj), std::shared_ptr<ValidatedPGF>(std::move(copy)), ""});
    return Error();
  }
  std::string path = copy->name();
  // Keep the file, release the handle: the copy now belongs to the run.
  Error err = copy->file().Close();
  closeCopy.Cancel();
  copy.reset();
  if (err) {
    (void)base::Remove(path);
    return err;
  }
  candidates.push_back(recoveryCandidate{info, std::move(obj), nullptr, std::move(path)});
  return Error();
}

}  // namespace

void releaseRecoveryCandidate(recoveryCandidate& c) {
  if (c.copy) {
    // Another candidate may share the handle; the last one closes it.
    if (c.copy.use_count() == 1) (void)c.copy->Close();
    c.copy.reset();
  } else if (!c.path.empty()) {
    (void)base::Remove(c.path);
    c.path.clear();
  }
}

size_t recoveryOpenCopyBudget() {
  // Everything else the run opens (the source stream, the copy being
  // staged, the database and its journal, the listings' connections) comes
  // out of the reserve, and so do the downloads a bucket's files are
  // fetched ahead by, each holding a few descriptors.
  constexpr uint64_t kReserve = 256;
  const uint64_t soft = base::OpenFileLimit();
  const uint64_t fetching = static_cast<uint64_t>(kDescriptorsPerRequest) * RemoteRequestsInFlight();
  const uint64_t reserve = std::min(kReserve + fetching, soft / 2);
  // A process that already holds many descriptors (a long-lived caller of
  // the library) leaves that many fewer for the copies.
  const uint64_t inUse = base::OpenFileCount();
  return static_cast<size_t>(soft - reserve - std::min(inUse, soft - reserve));
}

Error stageRecoveryCandidates(const base::Context& ctx, ReplicaClient& client, const std::vector<pgf::FileInfo>& files,
                              pgf::TXID target, RecoveryReport& report, std::vector<recoveryCandidate>& candidates,
                              const RecoveryProgressFunc& progress, size_t openBudget) {
  RecoveryProgress p{RecoveryProgress::Stage::kStaging};
  std::function<void(size_t)> onRead;
  if (progress) {
    for (const pgf::FileInfo& info : files) {
      if (info.MaxTXID > target) continue;
      p.totalFiles++;
      p.totalBytes += info.Size;
    }
    progress(p);
    onRead = [&p, &progress](size_t n) {
      p.bytes += static_cast<int64_t>(n);
      progress(p);
    };
  }
  size_t open = 0;
  for (const recoveryCandidate& c : candidates) open += c.copy ? 1 : 0;
  // The small files are fetched ahead, many at once, while this thread
  // stages them in order: a bucket's round trip is paid once per batch of
  // requests in flight rather than once per file.
  std::vector<pgf::FileInfo> due;
  for (const pgf::FileInfo& info : files) {
    if (info.MaxTXID <= target) due.push_back(info);
  }
  PGFPrefetcher prefetch(
      ctx, due,
      [&client](const base::Context& c, const pgf::FileInfo& f) -> base::Result<std::unique_ptr<base::ReadCloser>> {
        auto stream = client.OpenPGFFile(c, f.Level, f.MinTXID, f.MaxTXID, 0, 0);
        if (!stream) return stream.error();
        return std::unique_ptr<base::ReadCloser>(newContextPGFReadCloser(c, std::move(*stream)));
      },
      PrefetchOptionsFor(client));
  for (size_t i = 0; i < due.size(); ++i) {
    const pgf::FileInfo& info = due[i];
    if (Error err = ctx.Err()) return err;
    std::optional<PrefetchedPGF> fetched;
    if (prefetch.Fetches(i)) {
      auto f = prefetch.Take(i);
      if (!f) return f.error();
      fetched = std::move(*f);
    }
    const bool keepOpen = open < openBudget;
    const size_t before = candidates.size();
    Error err = stageCandidate(ctx, client, info, fetched ? &*fetched : nullptr, keepOpen, onRead, report, candidates);
    fetched.reset();
    prefetch.ReleaseBefore(i + 1);
    if (err) return err;
    if (keepOpen && candidates.size() > before) ++open;
    if (progress) {
      p.files++;
      progress(p);
    }
  }
  return Error();
}

}  // namespace tarnwell
