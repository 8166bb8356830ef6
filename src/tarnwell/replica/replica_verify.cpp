#include "tarnwell/replica/replica_verify.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "tarnwell/maintenance/compactor.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/replica/prefetch.h"
#include "tarnwell/replication/history.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

namespace {

// Bounds the files (and with them the memory) that a run checks at once.
constexpr int kMaxParallelism = 64;
// Files below this size are small enough to check many more at once when
// they come from a bucket, whose round trip they wait on.
constexpr int64_t kSmallFileBytes = 256 << 10;
// From this listed size on, a file's frames are checked by the decoder's
// workers.
constexpr int64_t kCheckWorkersFromBytes = 4 << 20;

// The run's progress, shared by the verifying threads.
class Tally {
 public:
  Tally(const pgf::FileInfoSlice& files, std::function<void(const VerifyProgress&)> fn) : fn_(std::move(fn)) {
    p_.totalFiles = static_cast<int64_t>(files.size());
    for (const auto& f : files) p_.totalBytes += f->Size;
  }
  bool enabled() const { return static_cast<bool>(fn_); }
  void Read(size_t n) EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    p_.bytes += static_cast<int64_t>(n);
    fn_(p_);
  }
  void FileDone() EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    p_.files++;
    fn_(p_);
  }

 private:
  const std::function<void(const VerifyProgress&)> fn_;
  base::Mutex mu_;
  VerifyProgress p_ GUARDED_BY(mu_);
};

struct FileOutcome {
  std::string reason;   // empty: passed
  Error fatal;          // ends the whole run
  uint64_t nodeID = 0;  // the header's, when it could be read
};

FileOutcome fatal(Error err) { return {"", std::move(err), 0}; }

// Checks one file as staging checks its copy. Nothing is kept but the
// verdict, so no copy is made: the stream is checked as it is read.
FileOutcome verifyFile(const Context& ctx, ReplicaClient& client, const pgf::FileInfo& info, Tally& tally) {
  auto stream = client.OpenPGFFile(ctx, info.Level, info.MinTXID, info.MaxTXID, 0, 0);
  if (!stream) {
    if (Error err = ctx.Err()) return fatal(err);
    return fatal(base::Errorf("open level %d %s-%s: %w", info.Level, info.MinTXID, info.MaxTXID, stream.error()));
  }
  auto wrapped = newContextPGFReadCloser(ctx, std::move(*stream));
  base::CountingReader counted(*wrapped, [&tally](size_t n) { tally.Read(n); });
  base::Reader& src = tally.enabled() ? static_cast<base::Reader&>(counted) : *wrapped;
  // Small files are checked on this thread; workers would cost more than
  // their few frames.
  const int checkThreads = info.Size >= kCheckWorkersFromBytes ? -1 : 0;
  // The header read ahead for its history; the check reads it again.
  pgf::PeekResult peek = pgf::PeekHeader(src);
  Error checkErr = CheckPGF(ctx, *peek.reader, info.Level, info.MinTXID, info.MaxTXID, checkThreads);
  Error closeErr = wrapped->Close();
  // A file cut short by cancellation is never reported as damaged.
  if (Error err = ctx.Err()) return fatal(err);
  if (closeErr) {
    return fatal(base::Errorf("close level %d %s-%s: %w", info.Level, info.MinTXID, info.MaxTXID, closeErr));
  }
  if (checkErr) return {checkErr.message(), Error(), 0};
  return {"", Error(), peek.err ? 0 : peek.header.NodeID};
}

// Within a level, a file of one history after a file of another is sound only
// when it starts its history (a snapshot holding every page): otherwise a
// chain through the two applies one database's pages over another's state.
void checkHistories(const pgf::FileInfoSlice& files, const std::vector<FileOutcome>& outcomes, VerifyReport& report) {
  for (size_t i = 1; i < files.size(); ++i) {
    const pgf::FileInfo& a = *files[i - 1];
    const pgf::FileInfo& b = *files[i];
    if (a.Level != b.Level || a.Level == SnapshotLevel) continue;
    const HistoryID ha = HistoryOf(outcomes[i - 1].nodeID), hb = HistoryOf(outcomes[i].nodeID);
    if (ha == 0 || hb == 0 || ha == hb || StartsHistory(outcomes[i].nodeID)) continue;
    report.LevelErrors.push_back(
        {a.Level, base::Format("%s (history %s) is followed by %s of another history, %s, which it does not start: "
                               "two databases' files are mixed",
                               pgf::FormatFilename(a.MinTXID, a.MaxTXID), HistoryString(ha),
                               pgf::FormatFilename(b.MinTXID, b.MaxTXID), HistoryString(hb))});
  }
}

// Checks `files` with up to `parallelism` at once; the outcomes come back in
// the files' order. Large files start first, so that the long checks
// overlap with each other and with the small ones instead of trailing alone
// at the end; they run at most `largeParallelism` at once, since each
// holds its read-ahead chunks and the decoder's workers.
std::vector<FileOutcome> checkAll(const Context& ctx, ReplicaClient& client, const pgf::FileInfoSlice& files,
                                  int parallelism, int largeParallelism, int smallParallelism, Tally& tally) {
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files[a]->Size > files[b]->Size; });
  const size_t large = static_cast<size_t>(std::count_if(
      files.begin(), files.end(), [](const pgf::FileInfoPtr& f) { return f->Size >= kCheckWorkersFromBytes; }));
  const size_t notSmall = static_cast<size_t>(
      std::count_if(files.begin(), files.end(), [](const pgf::FileInfoPtr& f) { return f->Size >= kSmallFileBytes; }));

  std::vector<FileOutcome> outcomes(files.size());
  std::atomic<bool> stop{false};
  // The files order[from, to), `threads` at once.
  auto run = [&](size_t from, size_t to, int threads) {
    std::atomic<size_t> next{from};
    auto worker = [&] {
      while (!stop.load()) {
        const size_t k = next.fetch_add(1);
        if (k >= to) return;
        const size_t i = order[k];
        outcomes[i] = verifyFile(ctx, client, *files[i], tally);
        if (outcomes[i].fatal) stop.store(true);
        if (tally.enabled()) tally.FileDone();
      }
    };
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), std::max<size_t>(to - from, 1));
    std::vector<std::jthread> workers;
    for (size_t i = 1; i < n; ++i) workers.emplace_back(worker);
    worker();
  };  // joins the workers
  run(0, large, std::min(parallelism, largeParallelism));
  run(large, notSmall, parallelism);
  run(notSmall, order.size(), smallParallelism);
  return outcomes;
}

// Checks each level of 0 to 8 that holds files with the maintenance's own
// check. A gap or an overlap is a finding about the replica; a failure to
// list the level (an error that wraps its cause) ends the run like any
// failed listing.
Error checkLevels(const Context& ctx, ReplicaClient& client, const ReplicaSummary& listed, VerifyReport& report) {
  // The compactor only reads through the client here; it does not own it.
  Compactor compactor(std::shared_ptr<ReplicaClient>(std::shared_ptr<void>(), &client), base::DefaultLogger());
  for (const LevelSummary& l : listed.Levels) {
    if (l.Level == SnapshotLevel) continue;
    Error err = compactor.VerifyLevelConsistency(ctx, l.Level);
    if (!err) continue;
    if (Error cerr = ctx.Err()) return cerr;
    if (!err.causes().empty()) return base::Wrap(err, base::Format("check level %d", l.Level));
    report.LevelErrors.push_back({l.Level, err.message()});
  }
  return Error();
}

}  // namespace

int DefaultVerifyParallelism() {
  // Enough streams to keep a bucket's link busy, and at least one a core
  // for a local replica, whose checks are bound by the CPU.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 8, 16);
}

Result<VerifyReport> VerifyReplica(const Context& ctx, ReplicaClient& client, const VerifyOptions& opt) {
  auto listed = SummarizeReplica(ctx, client);
  if (!listed) return listed.error();
  VerifyReport report;
  report.FilesListed = static_cast<int64_t>(listed->Files.size());
  if (Error err = checkLevels(ctx, client, *listed, report)) return err;

  pgf::FileInfoSlice files;
  for (const auto& f : listed->Files) {
    if (opt.MaxTXID == 0 || f->MaxTXID <= opt.MaxTXID) files.push_back(f);
  }
  Tally tally(files, opt.Progress);
  // A bucket's files wait on its round trip rather than on the CPU: more
  // of them at once hide it.
  const bool remote = client.Type() != "file";
  const int byDefault = remote ? RemoteRequestsInFlight() : DefaultVerifyParallelism();
  const int parallelism = std::min(opt.Parallelism > 0 ? opt.Parallelism : byDefault, kMaxParallelism);
  const int small = opt.Parallelism > 0 || !remote ? parallelism : RemoteRequestsInFlight();
  std::vector<FileOutcome> outcomes =
      checkAll(ctx, client, files, parallelism, DefaultVerifyParallelism(), small, tally);
  for (const FileOutcome& o : outcomes) {
    if (o.fatal) return o.fatal;
  }
  if (Error err = ctx.Err()) return err;

  checkHistories(files, outcomes, report);
  std::sort(report.LevelErrors.begin(), report.LevelErrors.end(),
            [](const LevelError& a, const LevelError& b) { return a.Level < b.Level; });
  pgf::FileInfoSlice passed;
  for (size_t i = 0; i < files.size(); ++i) {
    report.FilesChecked++;
    report.BytesChecked += files[i]->Size;
    if (files[i]->MaxTXID > report.NewestTXID || (files[i]->MaxTXID == report.NewestTXID && outcomes[i].nodeID)) {
      report.NewestHistory = HistoryOf(outcomes[i].nodeID);
    }
    report.NewestTXID = std::max(report.NewestTXID, files[i]->MaxTXID);
    if (outcomes[i].reason.empty()) {
      passed.push_back(files[i]);
    } else {
      report.Damaged.push_back({files[i], outcomes[i].reason});
    }
  }
  report.Passed = SummarizeFiles(passed);
  // The sound files' holes reach up to the newest TXID checked, so that a
  // damaged newest file shows as one.
  report.Passed.Gaps = UncoveredTXIDs(passed, report.NewestTXID);
  return report;
}

}  // namespace tarnwell
