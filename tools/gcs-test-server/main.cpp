// gcs-test-server: the local Cloud Storage test server as a process of its
// own, for Google's Node client in the conformance check and for benchmarks.
//
//   gcs-test-server [-bucket NAME]... [-v]
//
// -v traces every request on standard error ("METHOD target -> status").
//
// Listens on 127.0.0.1 at an ephemeral port, prints the port on standard
// output (one line), and serves until SIGINT or SIGTERM. Point clients at it
// with STORAGE_EMULATOR_HOST=http://127.0.0.1:PORT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/gcs_server.h"

int main(int argc, char** argv) {
  std::vector<std::string> buckets;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-bucket" || a == "--bucket") && i + 1 < argc) {
      buckets.push_back(argv[++i]);
    } else if (a == "-v" || a == "--v") {
      trace = true;
    } else {
      std::fprintf(stderr, "usage: gcs-test-server [-bucket NAME]... [-v]\n");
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
  if (trace) {
    (*server)->OnRequest([](const testkit::GCSServer::Request& r) {
      std::fprintf(stderr, "%s %s -> %d\n", r.method.c_str(), r.target.c_str(), r.status);
    });
  }
  std::printf("%u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
