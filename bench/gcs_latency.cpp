// Bucket latency: recovery, restore and verify of replicas of many small
// files on the Cloud Storage test server, with no delay and with 50 ms held
// before every answer (a real bucket answers in 20 to 80 ms).
//
//   gcs_latency [build dir] [data dir] [runs] [sizes...]
//
// For each size (default 1000 and 10000 level-0 files of a small real
// database: its first page and a table leaf that every transaction stamps)
// the replica goes into the server, and each operation runs `runs` times
// (default 3) at 0 ms and at 50 ms, alternating. Prints, with K the size in
// thousands ("1k", "10k"; the unsuffixed names are those of 10,000 files):
//
//   gcs_latency50ms_vs_0ms_{recover,restore,verify}[_K]: <median at 50 ms / median at 0 ms>
//   gcs_{recover,restore,verify}_0ms_s_K: / ..._50ms_s_K: <the medians, seconds>
//   gcs_{recover,restore,verify}_connections_K: <connections the server accepted in the last 50 ms run>
//   gcs_{recover,restore,verify}_in_flight_K: <the most requests it held at once then>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "figure_util.h"
#include "pgf/pgf.h"
#include "testkit/gcs_server.h"
#include "testkit/replica_builder.h"

namespace {

constexpr const char* kPrefix = "db";

// Loads a replica of `files` level-0 files into `bucket`; false on failure.
bool loadReplica(testkit::GCSServer& server, const std::string& scratch, const std::string& bucket, int files,
                 testkit::Image& last) {
  auto h = testkit::History::Create(base::PathJoin(scratch, bucket + ".db"), 4096);
  if (!h) {
    std::fprintf(stderr, "history: %s\n", h.error().message().c_str());
    return false;
  }
  if (base::Error err = (*h)->Tx("CREATE TABLE t(x)")) {
    std::fprintf(stderr, "history: %s\n", err.message().c_str());
    return false;
  }
  const testkit::Image base = (*h)->images().back();
  std::map<pgf::TXID, testkit::Image> images;
  auto imageAt = [&](pgf::TXID t) -> const testkit::Image& {
    auto [it, added] = images.try_emplace(t, base);
    if (added && t > 0) {
      for (int i = 0; i < 8; i++) it->second[4096 + 2000 + i] = static_cast<uint8_t>(t >> (8 * i));
    }
    return it->second;
  };
  testkit::ReplicaBuilder b(base::PathJoin(scratch, bucket), 4096, imageAt);
  for (pgf::TXID t = 1; t <= static_cast<pgf::TXID>(files); t++) {
    images.clear();
    auto data = b.Build({0, t, t, false, false});
    if (!data) {
      std::fprintf(stderr, "build: %s\n", data.error().message().c_str());
      return false;
    }
    server.PutObject(bucket, std::string(kPrefix) + "/pgf/0/" + pgf::FormatFilename(t, t),
                     std::string(data->begin(), data->end()));
  }
  images.clear();
  last = imageAt(static_cast<pgf::TXID>(files));
  return true;
}

struct Op {
  const char* name;
  std::function<std::vector<std::string>(const std::string& source, const std::string& out)> argv;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : figure::ProgramDir(argv[0]);
  const std::string data = argc > 2 ? argv[2] : base::PathJoin(build, "bench-data");
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::vector<int> sizes;
  for (int i = 4; i < argc; i++) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000};
  if (!figure::PrepareDataDirs(data)) return 1;
  const std::string scratch = base::PathJoin(data, "out/gcs-latency");
  (void)base::RemoveAll(scratch);
  if (base::Error err = base::Mkdir(scratch, 0755)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }

  auto server = testkit::GCSServer::Start();
  if (!server) {
    std::fprintf(stderr, "test server: %s\n", server.error().message().c_str());
    return 1;
  }
  setenv("STORAGE_EMULATOR_HOST", (*server)->host().c_str(), 1);
  const std::string out = base::PathJoin(scratch, "out.sqlite");
  const std::string tarnwell = base::PathJoin(build, "tarnwell");
  const std::vector<Op> ops = {
      {"recover",
       [&](const std::string& src, const std::string& o) {
         return std::vector<std::string>{base::PathJoin(build, "orvane-sqlite-recover"), "-source", src, "-output", o};
       }},
      {"restore",
       [&](const std::string& src, const std::string& o) {
         return std::vector<std::string>{tarnwell, "restore", "-integrity-check", "none", src, o};
       }},
      {"verify",
       [&](const std::string& src, const std::string&) {
         return std::vector<std::string>{tarnwell, "verify", src};
       }},
  };

  for (int files : sizes) {
    const std::string k = std::to_string(files / 1000) + "k";
    const std::string bucket = "b" + std::to_string(files);
    testkit::Image last;
    if (!loadReplica(**server, scratch, bucket, files, last)) return 1;
    const std::string source = "gs://" + bucket + "/" + kPrefix;
    for (const Op& op : ops) {
      std::vector<double> at0, at50;
      int connections = 0, inFlight = 0;
      for (int i = 0; i < runs; i++) {
        for (int delay : {0, 50}) {
          (void)base::Remove(out);
          (*server)->SetRequestDelay(std::chrono::milliseconds(delay));
          (*server)->ResetCounts();
          figure::ChildRun run = figure::Run(op.argv(source, out));
          if (!run.ok) return 1;
          if (std::string(op.name) == "restore" && figure::FileSize(out) != static_cast<int64_t>(last.size())) {
            std::fprintf(stderr, "restore of %d files gave %lld bytes, not %zu\n", files,
                         static_cast<long long>(figure::FileSize(out)), last.size());
            return 1;
          }
          (delay ? at50 : at0).push_back(run.seconds);
          if (delay) {
            connections = (*server)->ConnectionsAccepted();
            inFlight = (*server)->PeakRequestsInFlight();
          }
          std::fprintf(stderr, "%s %d files at %d ms: %.2f s, %lld requests, %d connections, %d in flight\n", op.name,
                       files, delay, run.seconds, static_cast<long long>((*server)->RequestsAnswered()),
                       (*server)->ConnectionsAccepted(), (*server)->PeakRequestsInFlight());
        }
      }
      (void)base::Remove(out);
      const double m0 = figure::Median(at0), m50 = figure::Median(at50);
      const double ratio = m50 / m0;
      std::printf("gcs_latency50ms_vs_0ms_%s_%s: %.2f\n", op.name, k.c_str(), ratio);
      if (files == 10000) std::printf("gcs_latency50ms_vs_0ms_%s: %.2f\n", op.name, ratio);
      std::printf("gcs_%s_0ms_s_%s: %.2f\n", op.name, k.c_str(), m0);
      std::printf("gcs_%s_50ms_s_%s: %.2f\n", op.name, k.c_str(), m50);
      std::printf("gcs_%s_connections_%s: %d\n", op.name, k.c_str(), connections);
      std::printf("gcs_%s_in_flight_%s: %d\n", op.name, k.c_str(), inFlight);
      std::fflush(stdout);
    }
  }
  (void)base::RemoveAll(scratch);
  return 0;
}
