#include "testkit/serve_main.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace testkit {

std::optional<double> ParseDelayMillis(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0 && v <= 600000)) return std::nullopt;
  return v;
}

void ServeUntilStopped(const char* name, http::Server& wire, bool stats) {
  std::printf("%u\n", static_cast<unsigned>(wire.port()));
  std::fflush(stdout);
  // The signals base::BlockStopSignals blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  if (stats) {
    std::fprintf(stderr, "%s: %lld requests, %d connections, %d in flight at most\n", name,
                 static_cast<long long>(wire.RequestsAnswered()), wire.ConnectionsAccepted(),
                 wire.PeakRequestsInFlight());
  }
}

}  // namespace testkit
