// s3-test-server: the local S3 test server as a process of its own, for
// AWS's Node.js client in the conformance check and for benchmarks.
//
//   s3-test-server [-bucket NAME]... [-region R] [-min-part-size BYTES]
//                  [-conditional honoured|ignored|not-implemented]
//                  [-delay MS] [-stats] [-v]
//
// Requests must be signed with the test key (access key ID AKIDTESTKITS3,
// secret "testkit/s3+secret") for the region (us-east-1 unless -region).
// -min-part-size lowers the least size of a multipart upload's parts (5 MiB).
// -conditional says how If-None-Match: * is treated: honoured (412 when the
// key exists), ignored, or refused with 501, as stores that lack it do.
// -delay MS holds every answer back MS milliseconds (a fraction is allowed).
// -stats prints, when the server stops, one line on standard error:
// "s3-test-server: R requests, C connections, P in flight at most".
// -v traces every request on standard error ("METHOD target -> status").
//
// Listens on 127.0.0.1 at an ephemeral port, prints the port on standard
// output (one line), and serves until SIGINT or SIGTERM. Buckets are
// addressed by path (http://127.0.0.1:PORT/BUCKET/KEY) or by virtual host
// (Host: BUCKET.localhost:PORT).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/signal_watcher.h"
#include "testkit/s3_server.h"
#include "testkit/serve_main.h"

namespace {

constexpr const char* kUsage =
    "usage: s3-test-server [-bucket NAME]... [-region R] [-min-part-size BYTES]\n"
    "                      [-conditional honoured|ignored|not-implemented] [-delay MS] [-stats] [-v]\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> buckets;
  std::string region = "us-east-1";
  bool trace = false, stats = false;
  double delayMillis = 0, minPart = -1;
  auto conditional = testkit::S3Server::ConditionalWrites::kHonoured;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) a = a.substr(1);
    const bool hasValue = i + 1 < argc;
    if (a == "-bucket" && hasValue) {
      buckets.push_back(argv[++i]);
    } else if (a == "-region" && hasValue) {
      region = argv[++i];
    } else if (a == "-delay" && hasValue) {
      auto d = testkit::ParseDelayMillis(argv[++i]);
      if (!d) {
        std::fprintf(stderr, "s3-test-server: -delay takes milliseconds from 0 to 600000: %s\n", argv[i]);
        return 2;
      }
      delayMillis = *d;
    } else if (a == "-min-part-size" && hasValue) {
      char* end = nullptr;
      minPart = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(minPart >= 1 && minPart <= 5 << 20)) {
        std::fprintf(stderr, "s3-test-server: -min-part-size takes bytes from 1 to 5242880: %s\n", argv[i]);
        return 2;
      }
    } else if (a == "-conditional" && hasValue) {
      const std::string mode = argv[++i];
      if (mode == "honoured") {
        conditional = testkit::S3Server::ConditionalWrites::kHonoured;
      } else if (mode == "ignored") {
        conditional = testkit::S3Server::ConditionalWrites::kIgnored;
      } else if (mode == "not-implemented") {
        conditional = testkit::S3Server::ConditionalWrites::kNotImplemented;
      } else {
        std::fprintf(stderr, "s3-test-server: -conditional is honoured, ignored or not-implemented: %s\n",
                     mode.c_str());
        return 2;
      }
    } else if (a == "-stats") {
      stats = true;
    } else if (a == "-v") {
      trace = true;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  // Before any thread starts, so that every thread inherits the mask.
  base::BlockStopSignals();

  auto server = testkit::S3Server::Start();
  if (!server) {
    std::fprintf(stderr, "s3-test-server: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& s = **server;
  s.SetRegion(region);
  s.SetConditionalWrites(conditional);
  if (minPart > 0) s.SetMinPartSize(static_cast<int64_t>(minPart));
  for (const std::string& b : buckets) s.CreateBucket(b);
  s.wire().SetRequestDelay(std::chrono::microseconds(static_cast<int64_t>(delayMillis * 1000)));
  if (trace) {
    s.OnRequest([](const testkit::S3Server::Request& r) {
      std::fprintf(stderr, "%s %s -> %d\n", r.method.c_str(), r.target.c_str(), r.status);
    });
  }
  testkit::ServeUntilStopped("s3-test-server", s.wire(), stats);
  return 0;
}
