// Whole recoveries through the real command, against the plain pipeline a
// user would otherwise run on the same database.
//
//   recover_bench [build dir] [data dir] [runs]
//
// Builds (or reuses) two replicas with make-bench-replica: 256 MiB and
// 1 GiB databases of 4096-byte pages, each a level-9 snapshot plus 200
// level-0 files of ordinary table changes. Recovers each with
// orvane-sqlite-recover and checks the output's SHA-256 against the database
// the replica was made from. For the 1 GiB replica, alternates `runs`
// recoveries (default 3) with `runs` passes of the baseline on the recovered
// file: cp, then `sqlite3 <copy> "PRAGMA integrity_check; PRAGMA
// foreign_key_check;"`, then `openssl dgst -sha256 <copy>`. Prints
//
//   recover_vs_baseline: <median recovery time / median baseline time>
//   recover_peak_rss_mib_256mib: <peak resident memory of the recovery, MiB>
//   recover_peak_rss_mib_1gib: <the same for 1 GiB>
//   recover_peak_rss_mib: <the 1 GiB figure>
//   recover_1gib_s: / baseline_1gib_s: <the medians, seconds>
//
// Defaults: build dir = the directory of this program, data dir = <build
// dir>/bench-data. Staged copies go to TARNWELL_TEMP_DIR, or <data dir>/tmp
// when that is unset; outputs to <data dir>/out.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "figure_util.h"
#include "internal/mkdir_all.h"

namespace {

// cp, SQLite's checks with the sqlite3 shell, openssl's SHA-256: the time of
// the three, with their outputs checked outside it.
bool baselineOnce(const std::string& database, const std::string& data, const std::string& sha256, double& seconds) {
  const std::string copy = base::PathJoin(data, "out/baseline-copy.sqlite");
  const std::string checks = base::PathJoin(data, "out/baseline-checks.txt");
  const std::string digest = base::PathJoin(data, "out/baseline-digest.txt");
  (void)base::Remove(copy);
  figure::ChildRun cp = figure::Run({"cp", database, copy});
  figure::ChildRun check = figure::Run({"sqlite3", copy, "PRAGMA integrity_check; PRAGMA foreign_key_check;"}, checks);
  figure::ChildRun dgst = figure::Run({"openssl", "dgst", "-sha256", copy}, digest);
  (void)base::Remove(copy);
  seconds = cp.seconds + check.seconds + dgst.seconds;
  if (!cp.ok || !check.ok || !dgst.ok) return false;
  if (figure::ReadText(checks) != "ok\n") {
    std::fprintf(stderr, "baseline checks: %s\n", figure::ReadText(checks).c_str());
    return false;
  }
  if (figure::ReadText(digest).find(sha256) == std::string::npos) {
    std::fprintf(stderr, "baseline digest: %s\n", figure::ReadText(digest).c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : figure::ProgramDir(argv[0]);
  const std::string data = argc > 2 ? argv[2] : base::PathJoin(build, "bench-data");
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  if (!figure::PrepareDataDirs(data)) return 1;

  figure::Replica small, large;
  if (!figure::MakeReplica(build, data, 256, small) || !figure::MakeReplica(build, data, 1024, large)) return 1;
  const std::string report = base::PathJoin(data, "out/report.json");

  // Peak memory does not depend on the page cache; one run of the smaller
  // replica, the largest of all runs for the larger one.
  figure::ChildRun run;
  const std::string smallOut = base::PathJoin(data, "out/recovered-256mib.sqlite");
  if (!figure::Recover(build, small.root, small.sha256, smallOut, report, run)) return 1;
  (void)base::Remove(smallOut);
  const double rssSmall = run.peakRssMiB;
  std::fprintf(stderr, "256 MiB: recovery %.2f s, peak RSS %.1f MiB\n", run.seconds, run.peakRssMiB);

  // The first recovery brings the replica into the page cache and is left
  // out of the times; the baseline's input is always a file just written.
  const std::string largeOut = base::PathJoin(data, "out/recovered-1gib.sqlite");
  if (!figure::Recover(build, large.root, large.sha256, largeOut, report, run)) return 1;
  double rssLarge = run.peakRssMiB;

  std::vector<double> recover, baseline;
  for (int i = 0; i < runs; ++i) {
    if (!figure::Recover(build, large.root, large.sha256, largeOut, report, run)) return 1;
    recover.push_back(run.seconds);
    rssLarge = std::max(rssLarge, run.peakRssMiB);
    double s = 0;
    if (!baselineOnce(largeOut, data, large.sha256, s)) return 1;
    baseline.push_back(s);
    std::fprintf(stderr, "1 GiB: recovery %.2f s (peak RSS %.1f MiB), baseline %.2f s\n", run.seconds, run.peakRssMiB,
                 s);
  }
  (void)base::Remove(largeOut);

  const double r = figure::Median(recover), b = figure::Median(baseline);
  std::printf("recover_vs_baseline: %.2f\n", r / b);
  std::printf("recover_peak_rss_mib_256mib: %.1f\n", rssSmall);
  std::printf("recover_peak_rss_mib_1gib: %.1f\n", rssLarge);
  std::printf("recover_peak_rss_mib: %.1f\n", rssLarge);
  std::printf("recover_1gib_s: %.2f\n", r);
  std::printf("baseline_1gib_s: %.2f\n", b);
  return 0;
}
