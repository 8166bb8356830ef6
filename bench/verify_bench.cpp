// tarnwell verify of the 1 GiB benchmark replica against cp of its files.
//
//   verify_bench [build dir] [data dir] [runs]
//
// Builds (or reuses) the 1 GiB benchmark replica with make-bench-replica (a
// level-9 snapshot plus 200 level-0 files) and verifies it once with
// `tarnwell verify`, which must pass (this run also brings the replica into
// the page cache). Then alternates `runs` verifications (default 3) with
// `runs` copies of the replica's files with `cp -r`. Verification reads
// every file once and checks all of it (every frame decompressed and
// summed), writing nothing; cp of the same files is the floor it is
// measured against, so the figure says how far the checks keep up with the
// reading, on however many cores the machine gives them. Prints
//
//   verify_vs_cp: <median verify time / median cp time>
//   verify_peak_rss_mib: <the largest peak resident memory of the verifications>
//   verify_1gib_s: / cp_replica_1gib_s: <the medians, seconds>
//   verify_runs: <runs>
//   verify_load_avg: <the one-minute load average before the timed runs>
//
// The cp copies go to <data dir>/out.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "figure_util.h"

namespace {

bool verifyOnce(const std::string& build, const std::string& replica, figure::ChildRun& run) {
  run = figure::Run({base::PathJoin(build, "tarnwell"), "verify", replica});
  return run.ok;
}

double loadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : figure::ProgramDir(argv[0]);
  const std::string data = argc > 2 ? argv[2] : base::PathJoin(build, "bench-data");
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (!figure::PrepareDataDirs(data)) return 1;

  figure::Replica large;
  if (!figure::MakeReplica(build, data, 1024, large)) return 1;
  const std::string copy = base::PathJoin(data, "out/verify-cp");

  figure::ChildRun run;
  if (!verifyOnce(build, large.root, run)) {
    std::fprintf(stderr, "tarnwell verify of %s failed\n", large.root.c_str());
    return 1;
  }
  double rss = run.peakRssMiB;

  const double load = loadAverage();
  std::vector<double> verify, cp;
  for (int i = 0; i < runs; ++i) {
    if (!verifyOnce(build, large.root, run)) return 1;
    verify.push_back(run.seconds);
    rss = std::max(rss, run.peakRssMiB);
    (void)base::RemoveAll(copy);
    figure::ChildRun c = figure::Run({"cp", "-r", base::PathJoin(large.root, "pgf"), copy});
    if (!c.ok) return 1;
    cp.push_back(c.seconds);
    std::fprintf(stderr, "1 GiB replica: verify %.2f s (peak RSS %.1f MiB), cp -r %.2f s, load %.1f\n", run.seconds,
                 run.peakRssMiB, c.seconds, loadAverage());
  }
  (void)base::RemoveAll(copy);

  const double v = figure::Median(verify), c = figure::Median(cp);
  std::printf("verify_vs_cp: %.2f\n", v / c);
  std::printf("verify_peak_rss_mib: %.1f\n", rss);
  std::printf("verify_1gib_s: %.2f\n", v);
  std::printf("cp_replica_1gib_s: %.2f\n", c);
  std::printf("verify_runs: %d\n", runs);
  std::printf("verify_load_avg: %.1f\n", load);
  return 0;
}
