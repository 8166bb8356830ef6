// Restores through S3 and through Cloud Storage against restores from a local
// directory, of the same replica in the same run.
//
//   s3_vs_local [build dir] [data dir] [runs]
//
// Builds (or reuses) the 256 MiB replica of the recovery benchmark with
// make-bench-replica, loads its files into the local S3 and Cloud Storage
// test servers (in this process, on loopback) as s3://bench/db and
// gs://bench/db, then alternates `runs` restores (default 5) with
// `tarnwell restore` from the directory, the S3 bucket and the Cloud Storage
// bucket, after one untimed run of each. Every output's SHA-256 is checked
// against the database the replica was made from. Prints
//
//   s3_vs_local: <median s3 restore time / median local restore time>
//   gcs_restore_vs_local: <the same for gs, measured the same way>
//   s3_restore_256mib_s: / gcs_restore_256mib_s: / local_restore_256mib_s: <the medians, seconds>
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
#include "tarnwell/recovery/digest.h"
#include "testkit/gcs_server.h"
#include "testkit/s3_server.h"

namespace {

constexpr const char* kBucket = "bench";
constexpr const char* kPrefix = "db";

// One restore of `source` into a fresh `output`; false (with a message) when
// it fails or its output is not the database with digest `sha256`.
bool restoreOnce(const std::string& build, const std::string& source, const std::string& sha256,
                 const std::string& output, double& seconds) {
  (void)base::Remove(output);
  figure::ChildRun run =
      figure::Run({base::PathJoin(build, "tarnwell"), "restore", "-integrity-check", "none", source, output});
  seconds = run.seconds;
  if (!run.ok) {
    std::fprintf(stderr, "restore from %s failed\n", source.c_str());
    return false;
  }
  auto f = base::File::OpenRead(output);
  auto sum = f ? tarnwell::SHA256Hex(*f) : base::Result<std::string>(f.error());
  (void)base::Remove(output);
  if (!sum || *sum != sha256) {
    std::fprintf(stderr, "restore from %s differs from the source database (want %s)\n", source.c_str(),
                 sha256.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : figure::ProgramDir(argv[0]);
  const std::string data = argc > 2 ? argv[2] : base::PathJoin(build, "bench-data");
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  if (!figure::PrepareDataDirs(data)) return 1;
  figure::Replica rep;
  if (!figure::MakeReplica(build, data, 256, rep)) return 1;

  auto s3 = testkit::S3Server::Start();
  auto gcs = testkit::GCSServer::Start();
  if (!s3 || !gcs) {
    std::fprintf(stderr, "test server: %s\n", (!s3 ? s3.error() : gcs.error()).message().c_str());
    return 1;
  }
  (*s3)->CreateBucket(kBucket);
  (*gcs)->CreateBucket(kBucket);
  const int64_t loaded = figure::LoadReplicaObjects(rep.root, kPrefix, [&](const std::string& key, std::string d) {
    (*gcs)->PutObject(kBucket, key, d);
    (*s3)->PutObject(kBucket, key, std::move(d));
  });
  if (loaded < 0) return 1;
  std::fprintf(stderr, "buckets: %.1f MiB in %zu objects\n", static_cast<double>(loaded) / (1 << 20),
               (*s3)->ObjectKeys(kBucket).size());
  // The children inherit these; each source consults only its own.
  setenv("STORAGE_EMULATOR_HOST", (*gcs)->host().c_str(), 1);
  setenv("AWS_ACCESS_KEY_ID", testkit::S3Server::kAccessKeyId, 1);
  setenv("AWS_SECRET_ACCESS_KEY", testkit::S3Server::kSecretAccessKey, 1);
  setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  setenv("AWS_CONFIG_FILE", "/dev/null", 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", "/dev/null", 1);

  const std::string s3Source =
      std::string("s3://") + kBucket + "/" + kPrefix + "?endpoint=" + (*s3)->endpoint() + "&region=" + (*s3)->region();
  const std::string gsSource = std::string("gs://") + kBucket + "/" + kPrefix;
  const std::string output = base::PathJoin(data, "out/s3-vs-local.sqlite");
  const std::vector<std::string> sources = {rep.root, s3Source, gsSource};

  // One untimed run of each brings the replica into the page cache and
  // warms the servers' connections.
  double s = 0;
  for (const std::string& src : sources) {
    if (!restoreOnce(build, src, rep.sha256, output, s)) return 1;
  }
  std::vector<std::vector<double>> times(sources.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < sources.size(); ++k) {
      if (!restoreOnce(build, sources[k], rep.sha256, output, s)) return 1;
      times[k].push_back(s);
    }
    std::fprintf(stderr, "256 MiB: local %.2f s, s3 %.2f s, gs %.2f s\n", times[0].back(), times[1].back(),
                 times[2].back());
  }

  const double l = figure::Median(times[0]), s3s = figure::Median(times[1]), g = figure::Median(times[2]);
  std::printf("s3_vs_local: %.2f\n", s3s / l);
  std::printf("gcs_restore_vs_local: %.2f\n", g / l);
  std::printf("s3_restore_256mib_s: %.2f\n", s3s);
  std::printf("gcs_restore_256mib_s: %.2f\n", g);
  std::printf("local_restore_256mib_s: %.2f\n", l);
  return 0;
}
