// The metrics endpoint of tarnwell replicate: the process's metrics registry
// in the Prometheus text format at GET /metrics, served by a thread of its own
// that the server's destructor stops and joins. A scrape renders the registry
// under the registry's own locks and sends the text after releasing them, so
// a slow scraper never holds up capture.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "internal/metrics.h"

namespace tarnwell::cmd {

struct MetricsAddress {
  std::string host;  // a name or a numeric address, IPv6 without brackets
  int port = 0;      // 0: the system chooses
  // "host:port", "[v6]:port".
  std::string String() const;
};

// Parses "HOST:PORT", ":PORT" or "[V6ADDR]:PORT". No host and "localhost" mean
// 127.0.0.1: the metrics are reachable from elsewhere only when an address
// such as 0.0.0.0 is given.
base::Result<MetricsAddress> ParseMetricsAddress(const std::string& s);

class MetricsServer {
 public:
  // Resolves and binds the address, then serves on a thread of its own.
  // An address in use or that cannot be bound is an error here, before
  // anything else starts.
  static base::Result<std::unique_ptr<MetricsServer>> Start(const MetricsAddress& addr,
                                                            const internal::Registry& registry,
                                                            const base::Logger& logger);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The address bound: numeric, with the port the system chose for port 0.
  const MetricsAddress& Address() const;

 private:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwell::cmd
