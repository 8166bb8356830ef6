// Whole restores through the real command, against cp of the database they
// produce.
//
//   restore_bench [build dir] [data dir] [runs]
//
// Builds (or reuses) the 1 GiB benchmark replica with make-bench-replica (a
// level-9 snapshot plus 200 level-0 files), restores it once with
// `tarnwell restore -integrity-check none` and checks the result's SHA-256
// against the database the replica was made from (this run also brings the
// replica into the page cache). Then alternates `runs` restores (default 3)
// with `runs` copies of that database with cp. Prints
//
//   restore_vs_cp: <median restore time / median cp time>
//   restore_peak_rss_mib: <the largest peak resident memory of the restores>
//   restore_vs_cp_data_copy: <the same against cp --reflink=never>
//   restore_vs_durable_cp: <the same against cp --reflink=never followed by
//     `sync` of the copy: a restore flushes its database before publishing
//     it, which plain cp never does>
//   restore_1gib_s: / cp_1gib_s: <the medians, seconds>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "figure_util.h"
#include "tarnwell/recovery/digest.h"

namespace {

bool restoreOnce(const std::string& build, const std::string& replica, const std::string& output,
                 figure::ChildRun& run) {
  (void)base::Remove(output);
  run = figure::Run({base::PathJoin(build, "tarnwell"), "restore", "-integrity-check", "none", replica, output});
  return run.ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : figure::ProgramDir(argv[0]);
  const std::string data = argc > 2 ? argv[2] : base::PathJoin(build, "bench-data");
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (!figure::PrepareDataDirs(data)) return 1;

  figure::Replica large;
  if (!figure::MakeReplica(build, data, 1024, large)) return 1;
  const std::string out = base::PathJoin(data, "out/restored-1gib.sqlite");
  const std::string reference = base::PathJoin(data, "out/restore-reference.sqlite");
  const std::string copy = base::PathJoin(data, "out/restore-cp.sqlite");

  figure::ChildRun run;
  if (!restoreOnce(build, large.root, reference, run)) return 1;
  {
    auto f = base::File::OpenRead(reference);
    auto sum = f ? tarnwell::SHA256Hex(*f) : base::Result<std::string>(f.error());
    if (!sum || *sum != large.sha256) {
      std::fprintf(stderr, "restore differs from the source database (want %s)\n", large.sha256.c_str());
      return 1;
    }
  }
  double rss = run.peakRssMiB;

  // Plain cp may share or copy extents inside the kernel without moving the
  // data; cp --reflink=never is also timed, as a copy that writes it.
  std::vector<double> restore, cp, cpData, cpDurable;
  for (int i = 0; i < runs; ++i) {
    if (!restoreOnce(build, large.root, out, run)) return 1;
    restore.push_back(run.seconds);
    rss = std::max(rss, run.peakRssMiB);
    (void)base::Remove(copy);
    figure::ChildRun c = figure::Run({"cp", reference, copy});
    if (!c.ok) return 1;
    cp.push_back(c.seconds);
    (void)base::Remove(copy);
    figure::ChildRun full = figure::Run({"cp", "--reflink=never", reference, copy});
    if (!full.ok) return 1;
    cpData.push_back(full.seconds);
    (void)base::Remove(copy);
    figure::ChildRun durable = figure::DurableCopy(reference, copy);
    if (!durable.ok) return 1;
    cpDurable.push_back(durable.seconds);
    std::fprintf(stderr,
                 "1 GiB: restore %.2f s (peak RSS %.1f MiB), cp %.2f s, cp --reflink=never %.2f s, durable cp %.2f s\n",
                 run.seconds, run.peakRssMiB, c.seconds, full.seconds, durable.seconds);
  }
  (void)base::Remove(out);
  (void)base::Remove(copy);
  (void)base::Remove(reference);

  const double r = figure::Median(restore), c = figure::Median(cp);
  std::printf("restore_vs_cp: %.2f\n", r / c);
  std::printf("restore_peak_rss_mib: %.1f\n", rss);
  std::printf("restore_vs_cp_data_copy: %.2f\n", r / figure::Median(cpData));
  std::printf("restore_vs_durable_cp: %.2f\n", r / figure::Median(cpDurable));
  std::printf("restore_1gib_s: %.2f\n", r);
  std::printf("cp_1gib_s: %.2f\n", c);
  return 0;
}
