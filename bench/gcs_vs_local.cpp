// Recovery through Cloud Storage against recovery from a local directory, of
// the same replica in the same run.
//
//   gcs_vs_local [build dir] [data dir] [runs]
//
// Builds (or reuses) the 256 MiB replica of the recovery benchmark with
// make-bench-replica, loads its files into the local Cloud Storage test
// server (in this process, on loopback) as gs://bench/db, then alternates
// `runs` recoveries (default 5) from the directory and from the bucket with
// orvane-sqlite-recover, after one untimed run of each. Every output's SHA-256
// is checked against the database the replica was made from. Prints
//
//   gcs_vs_local: <median gs recovery time / median local recovery time>
//   gcs_recover_256mib_s: / local_recover_256mib_s: <the medians, seconds>
//
// Defaults as recover_bench: build dir = this program's directory, data dir =
// <build dir>/bench-data.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "figure_util.h"
#include "internal/mkdir_all.h"
#include "testkit/gcs_server.h"

namespace {

constexpr const char* kBucket = "bench";
constexpr const char* kPrefix = "db";

int64_t loadBucket(testkit::GCSServer& server, const std::string& root) {
  server.CreateBucket(kBucket);
  return figure::LoadReplicaObjects(root, kPrefix, [&](const std::string& key, std::string data) {
    server.PutObject(kBucket, key, std::move(data));
  });
}

bool recoverOnce(const std::string& build, const std::string& source, const std::string& sha256,
                 const std::string& output, const std::string& reportPath, double& seconds) {
  figure::ChildRun run;
  bool ok = figure::Recover(build, source, sha256, output, reportPath, run);
  (void)base::Remove(output);
  seconds = run.seconds;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : figure::ProgramDir(argv[0]);
  const std::string data = argc > 2 ? argv[2] : base::PathJoin(build, "bench-data");
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  if (!figure::PrepareDataDirs(data)) return 1;

  figure::Replica rep;
  if (!figure::MakeReplica(build, data, 256, rep)) return 1;
  auto server = testkit::GCSServer::Start();
  if (!server) {
    std::fprintf(stderr, "test server: %s\n", server.error().message().c_str());
    return 1;
  }
  const int64_t loaded = loadBucket(**server, rep.root);
  if (loaded < 0) return 1;
  std::fprintf(stderr, "bucket: %.1f MiB in %zu objects\n", static_cast<double>(loaded) / (1 << 20),
               (*server)->ObjectNames(kBucket).size());
  // The child inherits it; only the gs source consults it.
  setenv("STORAGE_EMULATOR_HOST", (*server)->host().c_str(), 1);

  const std::string gsSource = std::string("gs://") + kBucket + "/" + kPrefix;
  const std::string output = base::PathJoin(data, "out/gcs-vs-local.sqlite");
  const std::string report = base::PathJoin(data, "out/gcs-vs-local.json");

  // One untimed run of each brings the replica into the page cache and
  // warms the server's connections.
  double s = 0;
  if (!recoverOnce(build, rep.root, rep.sha256, output, report, s) ||
      !recoverOnce(build, gsSource, rep.sha256, output, report, s)) {
    return 1;
  }
  std::vector<double> local, gcs;
  for (int i = 0; i < runs; ++i) {
    double l = 0, g = 0;
    if (!recoverOnce(build, rep.root, rep.sha256, output, report, l) ||
        !recoverOnce(build, gsSource, rep.sha256, output, report, g)) {
      return 1;
    }
    local.push_back(l);
    gcs.push_back(g);
    std::fprintf(stderr, "256 MiB: local %.2f s, gs %.2f s\n", l, g);
  }

  const double l = figure::Median(local), g = figure::Median(gcs);
  std::printf("gcs_vs_local: %.2f\n", g / l);
  std::printf("gcs_recover_256mib_s: %.2f\n", g);
  std::printf("local_recover_256mib_s: %.2f\n", l);
  return 0;
}
