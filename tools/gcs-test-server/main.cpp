// gcs-test-server: the local Cloud Storage test server as a process of its
// own, for Google's Node client in the conformance check and for benchmarks.
//
//   gcs-test-server [-bucket NAME]... [-delay MS] [-stats] [-v]
//
// -delay MS holds every answer back MS milliseconds (a fraction is allowed),
// as a real bucket's round trip would.
// -stats prints, when the server stops, one line on standard error:
// "gcs-test-server: R requests, C connections, P in flight at most".
// -v traces every request on standard error ("METHOD target -> status").
//
// Listens on 127.0.0.1 at an ephemeral port, prints the port on standard
// output (one line), and serves until SIGINT or SIGTERM. Point clients at it
// with STORAGE_EMULATOR_HOST=http://127.0.0.1:PORT.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/gcs_server.h"

int main(int argc, char** argv) {
  std::vector<std::string> buckets;
  bool trace = false, stats = false;
  double delayMillis = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-bucket" || a == "--bucket") && i + 1 < argc) {
      buckets.push_back(argv[++i]);
    } else if ((a == "-delay" || a == "--delay") && i + 1 < argc) {
      char* end = nullptr;
      delayMillis = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(delayMillis >= 0 && delayMillis <= 600000)) {
        std::fprintf(stderr, "gcs-test-server: -delay takes milliseconds from 0 to 600000: %s\n", argv[i]);
        return 2;
      }
    } else if (a == "-stats" || a == "--stats") {
      stats = true;
    } else if (a == "-v" || a == "--v") {
      trace = true;
    } else {
      std::fprintf(stderr, "usage: gcs-test-server [-bucket NAME]... [-delay MS] [-stats] [-v]\n");
      return 2;
    }
  }

  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = testkit::GCSServer::Start();
  if (!server) {
    std::fprintf(stderr, "gcs-test-server: %s\n", server.error().message().c_str());
    return 1;
  }
  for (const std::string& b : buckets) (*server)->CreateBucket(b);
  (*server)->SetRequestDelay(std::chrono::microseconds(static_cast<int64_t>(delayMillis * 1000)));
  if (trace) {
    (*server)->OnRequest([](const testkit::GCSServer::Request& r) {
      std::fprintf(stderr, "%s %s -> %d\n", r.method.c_str(), r.target.c_str(), r.status);
    });
  }
  std::printf("%u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  if (stats) {
    std::fprintf(stderr, "gcs-test-server: %lld requests, %d connections, %d in flight at most\n",
                 static_cast<long long>((*server)->RequestsAnswered()), (*server)->ConnectionsAccepted(),
                 (*server)->PeakRequestsInFlight());
  }
  return 0;
}
