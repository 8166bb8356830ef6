// What the test servers' commands (gcs-test-server, s3-test-server) share:
// the stop signals taken by one waiting thread, the port printed for the
// caller, the -delay value and the closing line of figures.
#pragma once

#include <optional>

#include "testkit/http_server.h"

namespace testkit {

// Milliseconds from 0 to 600000 (a fraction allowed), or nullopt.
std::optional<double> ParseDelayMillis(const char* text);

// Prints the port on standard output (one line, flushed), waits for SIGINT
// or SIGTERM (blocked by base::BlockStopSignals before any thread started,
// so that only this wait receives them), then, with `stats`, prints "NAME: R requests, C connections,
// P in flight at most" on standard error.
void ServeUntilStopped(const char* name, http::Server& wire, bool stats);

}  // namespace testkit
