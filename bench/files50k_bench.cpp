// Restore and recovery of a replica of many files, through the real
// commands, against cp of the database they produce.
//
//   files50k_bench [build dir] [data dir] [runs]
//
// Builds (or reuses) a replica of a 64 MiB database made with
// make-bench-replica: a level-9 snapshot and 50,000 level-0 files, one per
// recorded transaction. Restores it (`tarnwell restore -integrity-check
// none`) and recovers it (`orvane-sqlite-recover`) `runs` times each
// (default 3), checking each result against the database's SHA-256, and
// copies the result with cp as often. Prints
//
//   restore_50k_files_vs_cp: <median restore time / median cp time>
//   restore_50k_peak_rss_mib: <the largest peak resident memory of the restores>
//   recover_50k_files_vs_cp: <median recovery time / median cp time>
//   recover_50k_peak_rss_mib: <the same for the recoveries>
//   restore_50k_s: / recover_50k_s: / cp_50k_s: <the medians, seconds>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "figure_util.h"
#include "tarnwell/recovery/digest.h"

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : figure::ProgramDir(argv[0]);
  const std::string data = argc > 2 ? argv[2] : base::PathJoin(build, "bench-data");
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (!figure::PrepareDataDirs(data)) return 1;

  figure::Replica rep;
  if (!figure::MakeReplica(build, data, 64, rep, 50000)) return 1;
  const std::string out = base::PathJoin(data, "out/files50k.sqlite");
  const std::string copy = base::PathJoin(data, "out/files50k-cp.sqlite");
  const std::string report = base::PathJoin(data, "out/files50k.json");

  std::vector<double> restore, recover, cp;
  double restoreRss = 0, recoverRss = 0;
  for (int i = 0; i < runs; ++i) {
    (void)base::Remove(out);
    figure::ChildRun r =
        figure::Run({base::PathJoin(build, "tarnwell"), "restore", "-integrity-check", "none", rep.root, out});
    if (!r.ok) return 1;
    auto f = base::File::OpenRead(out);
    auto sum = f ? tarnwell::SHA256Hex(*f) : base::Result<std::string>(f.error());
    if (!sum || *sum != rep.sha256) {
      std::fprintf(stderr, "restore differs from the source database (want %s)\n", rep.sha256.c_str());
      return 1;
    }
    restore.push_back(r.seconds);
    restoreRss = std::max(restoreRss, r.peakRssMiB);
    (void)base::Remove(copy);
    figure::ChildRun c = figure::Run({"cp", out, copy});
    if (!c.ok) return 1;
    cp.push_back(c.seconds);
    figure::ChildRun v;
    if (!figure::Recover(build, rep.root, rep.sha256, out, report, v)) return 1;
    recover.push_back(v.seconds);
    recoverRss = std::max(recoverRss, v.peakRssMiB);
    std::fprintf(stderr, "50,000 files: restore %.2f s (%.1f MiB), recover %.2f s (%.1f MiB), cp %.3f s\n", r.seconds,
                 r.peakRssMiB, v.seconds, v.peakRssMiB, c.seconds);
  }
  (void)base::Remove(out);
  (void)base::Remove(copy);
  const double c = figure::Median(cp);
  std::printf("restore_50k_files_vs_cp: %.1f\n", figure::Median(restore) / c);
  std::printf("restore_50k_peak_rss_mib: %.1f\n", restoreRss);
  std::printf("recover_50k_files_vs_cp: %.1f\n", figure::Median(recover) / c);
  std::printf("recover_50k_peak_rss_mib: %.1f\n", recoverRss);
  std::printf("restore_50k_s: %.2f\n", figure::Median(restore));
  std::printf("recover_50k_s: %.2f\n", figure::Median(recover));
  std::printf("cp_50k_s: %.3f\n", c);
  return 0;
}
