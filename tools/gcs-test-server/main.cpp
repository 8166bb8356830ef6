// gcs-test-server: the local Cloud Storage test server as a process of its
// own, for Google's Node client in the conformance check and for benchmarks.
//
//   gcs-test-server [-bucket NAME]... [-delay MS] [-drop-downloads N:BYTES]
//                   [-stall-downloads BYTES] [-stats] [-v]
//
// -delay MS holds every answer back MS milliseconds (a fraction is allowed),
// as a real bucket's round trip would.
// -drop-downloads N:BYTES cuts the first N media downloads: each sends its
// headers and BYTES bytes of the body, then the connection is closed.
// -stall-downloads BYTES holds every media download after BYTES bytes of its
// body until the server stops.
// -stats prints, when the server stops, one line on standard error:
// "gcs-test-server: R requests, C connections, P in flight at most".
// -v traces every request on standard error ("METHOD target -> status").
//
// Listens on 127.0.0.1 at an ephemeral port, prints the port on standard
// output (one line), and serves until SIGINT or SIGTERM. Point clients at it
// with STORAGE_EMULATOR_HOST=http://127.0.0.1:PORT.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/signal_watcher.h"
#include "testkit/gcs_server.h"
#include "testkit/serve_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> buckets;
  bool trace = false, stats = false;
  double delayMillis = 0;
  long long dropCount = 0, dropBytes = 0, stallBytes = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-bucket" || a == "--bucket") && i + 1 < argc) {
      buckets.push_back(argv[++i]);
    } else if ((a == "-delay" || a == "--delay") && i + 1 < argc) {
      auto d = testkit::ParseDelayMillis(argv[++i]);
      if (!d) {
        std::fprintf(stderr, "gcs-test-server: -delay takes milliseconds from 0 to 600000: %s\n", argv[i]);
        return 2;
      }
      delayMillis = *d;
    } else if ((a == "-drop-downloads" || a == "--drop-downloads") && i + 1 < argc) {
      char* end = nullptr;
      const char* text = argv[++i];
      dropCount = std::strtoll(text, &end, 10);
      if (end == text || *end != ':' || dropCount < 0 || dropCount > 1000000) dropCount = -1;
      if (dropCount >= 0) {
        const char* b = end + 1;
        dropBytes = std::strtoll(b, &end, 10);
        if (end == b || *end != '\0' || dropBytes < 0) dropCount = -1;
      }
      if (dropCount < 0) {
        std::fprintf(stderr, "gcs-test-server: -drop-downloads takes COUNT:BYTES: %s\n", text);
        return 2;
      }
    } else if ((a == "-stall-downloads" || a == "--stall-downloads") && i + 1 < argc) {
      char* end = nullptr;
      const char* text = argv[++i];
      stallBytes = std::strtoll(text, &end, 10);
      if (end == text || *end != '\0' || stallBytes < 0) {
        std::fprintf(stderr, "gcs-test-server: -stall-downloads takes BYTES: %s\n", text);
        return 2;
      }
    } else if (a == "-stats" || a == "--stats") {
      stats = true;
    } else if (a == "-v" || a == "--v") {
      trace = true;
    } else {
      std::fprintf(stderr,
                   "usage: gcs-test-server [-bucket NAME]... [-delay MS] [-drop-downloads N:BYTES] "
                   "[-stall-downloads BYTES] [-stats] [-v]\n");
      return 2;
    }
  }

  // Before any thread starts, so that every thread inherits the mask.
  base::BlockStopSignals();

  auto server = testkit::GCSServer::Start();
  if (!server) {
    std::fprintf(stderr, "gcs-test-server: %s\n", server.error().message().c_str());
    return 1;
  }
  for (const std::string& b : buckets) (*server)->CreateBucket(b);
  if (dropCount > 0) (*server)->DropDownloadsAfter(dropBytes, static_cast<int>(dropCount));
  if (stallBytes >= 0) (*server)->StallDownloadsAfter(stallBytes);
  (*server)->SetRequestDelay(std::chrono::microseconds(static_cast<int64_t>(delayMillis * 1000)));
  if (trace) {
    (*server)->OnRequest([](const testkit::GCSServer::Request& r) {
      std::fprintf(stderr, "%s %s -> %d\n", r.method.c_str(), r.target.c_str(), r.status);
    });
  }
  testkit::ServeUntilStopped("gcs-test-server", (*server)->wire(), stats);
  return 0;
}
