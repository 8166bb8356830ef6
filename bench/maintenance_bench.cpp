// Replica maintenance figures: level compaction and full retention
// validation on the recovery benchmark's replicas.
//
//   maintenance_bench [build dir] [data dir] [runs]
//
// From the replicas make-bench-replica builds (a level-9 snapshot of a real
// database plus 200 level-0 transactions), derives the level-0 history a
// capture engine leaves: the snapshot and the transactions as level-0 files
// without database checksums. Compacts that history into one level-1 file
// through the local client in a child process (`runs` times for 256 MiB,
// default 3; once for 1 GiB) and prints
//
//   compact_gbps: <level-0 bytes read / median compaction time, GB/s>
//   compact_peak_rss_mib: <peak resident memory of the 256 MiB compaction>
//   compact_peak_rss_mib_1gib: <the same for 1 GiB>
//   compact_10k_peak_rss_mib: <the same for a level 0 of 10,000 files (a 16 MiB
//                              database's snapshot and 10,000 transactions)>
//
// Then, on the 256 MiB history with the snapshot at level 9 and the
// transactions compacted into a level-1 file 2-201, times full-mode
// retention validation of that replacement (it does not start at TXID 1, so
// it needs the state comparison) against one recovery of TXID 201:
//
//   retention_full_vs_recover: <median validation time / median recovery time>
//
// The derived replicas are kept under the data directory and reused.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/bufio.h"
#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "figure_util.h"
#include "file/replica_client.h"
#include "internal/mkdir_all.h"
#include "pgf/decoder.h"
#include "pgf/encoder.h"
#include "tarnwell/maintenance/compactor.h"
#include "tarnwell/maintenance/retention_validation.h"
#include "tarnwell/recovery/recovery.h"
#include "tarnwell/tarnwell.h"

namespace {

using base::Context;
using base::Error;
using pgf::TXID;

constexpr TXID kLatest = 201;  // the snapshot at 1, then 200 transactions

// Gathers the encoder's small writes into large file writes.
class FileSink final : public base::Writer {
 public:
  explicit FileSink(base::File& f) : f_(f) { buf_.reserve(1 << 20); }
  base::IOResult Write(base::ConstBytes p) override {
    if (buf_.size() + p.size() > buf_.capacity()) {
      if (Error err = Flush()) return {0, err};
    }
    if (p.size() >= buf_.capacity()) {
      if (Error err = base::WriteAll(f_, p)) return {0, err};
      return {p.size(), Error()};
    }
    buf_.insert(buf_.end(), p.begin(), p.end());
    return {p.size(), Error()};
  }
  Error Flush() {
    Error err = base::WriteAll(f_, base::ConstBytes(buf_.data(), buf_.size()));
    buf_.clear();
    return err;
  }

 private:
  base::File& f_;
  std::vector<uint8_t> buf_;
};

// Copies one PGF file with its pages as they are, as a file without database
// checksums (the form level files take).
bool reencode(const std::string& from, const std::string& to) {
  auto in = base::File::OpenRead(from);
  auto out = base::File::Open(to + ".tmp", base::File::kWrite | base::File::kCreate | base::File::kTruncate);
  if (!in || !out) {
    std::fprintf(stderr, "open %s or %s failed\n", from.c_str(), to.c_str());
    return false;
  }
  base::BufferedReader rd(*in);
  pgf::Decoder dec(rd);
  dec.SetPageIndexVisitor([](uint32_t, const pgf::PageIndexElem&) {});
  FileSink sink(*out);
  pgf::Encoder enc(sink);
  if (Error err = dec.DecodeHeader())
    return std::fprintf(stderr, "%s: %s\n", from.c_str(), err.message().c_str()), false;
  pgf::Header h = dec.Header();
  h.Flags = pgf::HeaderFlagNoChecksum;
  h.PreApplyChecksum = 0;
  if (Error err = enc.EncodeHeader(h)) return std::fprintf(stderr, "%s\n", err.message().c_str()), false;
  std::vector<uint8_t> page(h.PageSize);
  for (;;) {
    pgf::PageHeader ph;
    Error err = dec.DecodePage(ph, base::Bytes(page));
    if (base::Is(err, base::ErrEOF)) break;
    if (err) return std::fprintf(stderr, "%s: %s\n", from.c_str(), err.message().c_str()), false;
    if (Error werr = enc.EncodePage(ph, base::ConstBytes(page)))
      return std::fprintf(stderr, "%s\n", werr.message().c_str()), false;
  }
  if (Error err = dec.Close()) return std::fprintf(stderr, "%s: %s\n", from.c_str(), err.message().c_str()), false;
  if (Error err = enc.Close()) return std::fprintf(stderr, "%s\n", err.message().c_str()), false;
  if (Error err = sink.Flush()) return std::fprintf(stderr, "%s\n", err.message().c_str()), false;
  if (Error err = out->Close()) return false;
  return !base::Rename(to + ".tmp", to);
}

// root/pgf/<snapshotLevel>/1-1 and root/pgf/0/t-t for the transactions, all
// without checksums; reused once complete.
bool deriveReplica(const figure::Replica& src, const std::string& root, int snapshotLevel) {
  const std::string done = base::PathJoin(root, "complete");
  if (base::Stat(done)) return true;
  (void)base::RemoveAll(root);
  for (int level : {0, snapshotLevel}) {
    if (Error err = tarnwell::internal::MkdirAll(tarnwell::PGFLevelDir(root, level), std::nullopt)) return false;
  }
  if (!reencode(tarnwell::PGFFilePath(src.root, tarnwell::SnapshotLevel, 1, 1),
                tarnwell::PGFFilePath(root, snapshotLevel, 1, 1))) {
    return false;
  }
  for (TXID t = 2; t <= kLatest; ++t) {
    if (!reencode(tarnwell::PGFFilePath(src.root, 0, t, t), tarnwell::PGFFilePath(root, 0, t, t))) return false;
  }
  return !base::WriteFileString(done, "");
}

int64_t levelBytes(const std::string& root, int level) {
  int64_t total = 0;
  auto entries = base::ReadDir(tarnwell::PGFLevelDir(root, level));
  if (!entries) return 0;
  for (const base::DirEntry& e : *entries)
    total += figure::FileSize(base::PathJoin(tarnwell::PGFLevelDir(root, level), e.name));
  return total;
}

// The child: one compaction of level 0 into level 1.
int compactChild(const std::string& root) {
  tarnwell::Compactor c(tarnwell::file::NewReplicaClient(root), base::Logger());
  auto made = c.Compact(Context::Background(), 1);
  if (!made) {
    std::fprintf(stderr, "compact: %s\n", made.error().message().c_str());
    return 1;
  }
  return 0;
}

bool compactOnce(const std::string& self, const std::string& root, figure::ChildRun& run) {
  (void)base::RemoveAll(tarnwell::PGFLevelDir(root, 1));
  run = figure::Run({self, "--compact-child", root});
  return run.ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = std::string(figure::ProgramDir(argv[0])) + "/maintenance_bench";
  if (argc == 3 && std::string(argv[1]) == "--compact-child") return compactChild(argv[2]);

  const std::string build = argc > 1 ? argv[1] : figure::ProgramDir(argv[0]);
  const std::string data = argc > 2 ? argv[2] : base::PathJoin(build, "bench-data");
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (!figure::PrepareDataDirs(data)) return 1;

  figure::Replica r256, r1g;
  if (!figure::MakeReplica(build, data, 256, r256) || !figure::MakeReplica(build, data, 1024, r1g)) {
    std::fprintf(stderr, "cannot make the benchmark replicas\n");
    return 1;
  }
  const std::string l0_256 = base::PathJoin(data, "maintenance-l0-256mib");
  const std::string l0_1g = base::PathJoin(data, "maintenance-l0-1024mib");
  if (!deriveReplica(r256, l0_256, 0) || !deriveReplica(r1g, l0_1g, 0)) return 1;

  // Compaction.
  const int64_t input = levelBytes(l0_256, 0);
  std::vector<double> secs, rss;
  for (int i = 0; i < runs; ++i) {
    figure::ChildRun run;
    if (!compactOnce(self, l0_256, run)) return 1;
    secs.push_back(run.seconds);
    rss.push_back(run.peakRssMiB);
  }
  figure::ChildRun big;
  if (!compactOnce(self, l0_1g, big)) return 1;
  std::printf("compact_gbps: %.3f\n", static_cast<double>(input) / figure::Median(secs) / 1e9);
  std::printf("compact_peak_rss_mib: %.1f\n", *std::max_element(rss.begin(), rss.end()));
  std::printf("compact_peak_rss_mib_1gib: %.1f\n", big.peakRssMiB);
  std::printf("compact_1gib_gbps: %.3f\n", static_cast<double>(levelBytes(l0_1g, 0)) / big.seconds / 1e9);
  std::fflush(stdout);
  figure::Replica r10k;
  figure::ChildRun many;
  if (!figure::MakeReplica(build, data, 16, r10k, 10000) || !compactOnce(self, r10k.root, many)) return 1;
  std::printf("compact_10k_peak_rss_mib: %.1f\n", many.peakRssMiB);
  std::fflush(stdout);

  // Full retention validation of a replacement that needs the state
  // comparison, against one recovery of the same TXID.
  const std::string ret = base::PathJoin(data, "maintenance-retention-256mib");
  if (!deriveReplica(r256, ret, tarnwell::SnapshotLevel)) return 1;
  auto client = tarnwell::file::NewReplicaClient(ret);
  const Context ctx = Context::Background();
  if (!base::Stat(tarnwell::PGFFilePath(ret, 1, 2, kLatest))) {
    tarnwell::Compactor c(client, base::Logger());
    auto made = c.Compact(ctx, 1);
    if (!made) return std::fprintf(stderr, "compact: %s\n", made.error().message().c_str()), 1;
  }
  pgf::FileInfoSlice deleted, replacements;
  for (TXID t = 2; t <= kLatest; ++t) {
    deleted.push_back(std::make_shared<pgf::FileInfo>(pgf::FileInfo{.Level = 0, .MinTXID = t, .MaxTXID = t}));
  }
  replacements.push_back(std::make_shared<pgf::FileInfo>(pgf::FileInfo{.Level = 1, .MinTXID = 2, .MaxTXID = kLatest}));
  std::vector<double> validate, recover;
  const std::string output = base::PathJoin(data, "out/maintenance-recovered.sqlite");
  for (int i = 0; i < runs; ++i) {
    auto start = figure::Clock::now();
    if (Error err = tarnwell::validateRetentionCoverage(ctx, *client, deleted, replacements, /*full=*/true)) {
      return std::fprintf(stderr, "validate: %s\n", err.message().c_str()), 1;
    }
    validate.push_back(figure::SecondsSince(start));

    (void)base::Remove(output);
    start = figure::Clock::now();
    tarnwell::RecoveryOptions opt;
    opt.OutputPath = output;
    opt.TXID = kLatest;
    tarnwell::RecoveryResult rec = tarnwell::RecoverReplica(ctx, *client, opt);
    if (rec.err) return std::fprintf(stderr, "recover: %s\n", rec.err.message().c_str()), 1;
    recover.push_back(figure::SecondsSince(start));
    (void)base::Remove(output);
  }
  std::printf("retention_full_vs_recover: %.2f\n", figure::Median(validate) / figure::Median(recover));
  std::printf("retention_full_s: %.2f\nretention_recover_s: %.2f\n", figure::Median(validate), figure::Median(recover));
  return 0;
}
