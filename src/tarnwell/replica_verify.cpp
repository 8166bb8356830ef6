#include "tarnwell/replica_verify.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "tarnwell/tarnwell.h"
#include "tarnwell/validated_pgf.h"

namespace tarnwell {

namespace {

constexpr int kDefaultParallelism = 4;

struct FileOutcome {
  std::string reason;  // empty: passed
  Error fatal;         // ends the whole run
};

FileOutcome verifyFile(const Context& ctx, ReplicaClient& client, const pgf::FileInfo& info) {
  FileOutcome out;
  auto stream = client.OpenPGFFile(ctx, info.Level, info.MinTXID, info.MaxTXID, 0, 0);
  if (!stream) {
    if (ctx.Err()) return {"", ctx.Err()};
    out.reason = base::Format("open: %s", stream.error().message());
    return out;
  }
  auto wrapped = newContextPGFReadCloser(ctx, std::move(*stream));
  // The copy is only checked, never kept: without a name, a run killed
  // mid-check leaves nothing in the temporary directory.
  auto staged = StagePGF(ctx, *wrapped, info.Level, info.MinTXID, info.MaxTXID,
                         StageOptions{.keepIndex = false, .keepName = false});
  Error closeErr = wrapped->Close();
  if (staged) (void)(*staged)->Close();
  if (Error err = ctx.Err()) return {"", err};
  if (!staged) {
    out.reason = staged.error().message();
  } else if (closeErr) {
    out.reason = base::Format("close: %s", closeErr.message());
  }
  return out;
}

}  // namespace

Result<VerifyReport> VerifyReplica(const Context& ctx, ReplicaClient& client, const VerifyOptions& opt) {
  auto listed = SummarizeReplica(ctx, client);
  if (!listed) return listed.error();
  pgf::FileInfoSlice files;
  for (const auto& f : listed->Files) {
    if (opt.MaxTXID == 0 || f->MaxTXID <= opt.MaxTXID) files.push_back(f);
  }

  std::vector<FileOutcome> outcomes(files.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  base::Mutex progressMu;
  int64_t doneFiles = 0, doneBytes = 0;  // guarded by progressMu (a local: annotated by hand below)
  auto worker = [&] {
    for (;;) {
      if (stop.load()) return;
      size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      outcomes[i] = verifyFile(ctx, client, *files[i]);
      if (outcomes[i].fatal) stop.store(true);
      if (opt.Progress) {
        base::MutexLock lk(progressMu);
        doneFiles++;
        doneBytes += files[i]->Size;
        opt.Progress(doneFiles, doneBytes);
      }
    }
  };
  int n = opt.Parallelism > 0 ? opt.Parallelism : kDefaultParallelism;
  n = static_cast<int>(std::min<size_t>(static_cast<size_t>(n), std::max<size_t>(files.size(), 1)));
  {
    std::vector<std::jthread> workers;
    for (int i = 1; i < n; ++i) workers.emplace_back(worker);
    worker();
  }  // joined

  VerifyReport report;
  pgf::FileInfoSlice passed;
  for (size_t i = 0; i < files.size(); ++i) {
    if (outcomes[i].fatal) return outcomes[i].fatal;
  }
  if (Error err = ctx.Err()) return err;
  for (size_t i = 0; i < files.size(); ++i) {
    report.FilesChecked++;
    report.BytesChecked += files[i]->Size;
    if (outcomes[i].reason.empty()) {
      passed.push_back(files[i]);
    } else {
      report.Damaged.push_back({files[i], outcomes[i].reason});
    }
  }
  report.Passed = SummarizeFiles(std::move(passed));
  return report;
}

}  // namespace tarnwell
