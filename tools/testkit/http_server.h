// The serving half of the test kit's local servers: a listening socket on
// 127.0.0.1 (ephemeral port), a thread per keep-alive connection, and what
// every stand-in service needs around its handler: a delay before each
// answer, the download faults (a cut after N bytes, pacing, stalls until
// released), a request log and the counts of requests, connections and
// requests in flight. The handler runs on the connection's thread and
// guards its own state. Everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testkit/http_wire.h"

namespace testkit::http {

// A handler's answer. `op` is the service's kind of request (for its log and
// faults); a response with `media` is a download, sent through the download
// faults, unless `headOnly` (HEAD: the download's headers and length only).
struct Handled {
  Response resp;
  int op = 0;
  bool headOnly = false;
};

class Server {
 public:
  using Handler = std::function<Handled(const Request&)>;

  struct Logged {
    std::string method;
    std::string target;
    int op = 0;
    int status = 0;
  };

  static base::Result<std::unique_ptr<Server>> Start(Handler handler);
  // Stops serving: closes every connection, releases stalls, joins threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;

  // --- download faults -------------------------------------------------------
  // The next `count` downloads send `bytes` bytes of the body, then the
  // connection is closed.
  void DropDownloadsAfter(int64_t bytes, int count);
  // Every download pauses `delay` after each `chunk` bytes.
  void PaceDownloads(std::chrono::microseconds delay, size_t chunk);
  // Downloads block after `bytes` bytes until ReleaseStalls (or the server
  // stops); later downloads too, until then.
  void StallDownloadsAfter(int64_t bytes);
  void ReleaseStalls();
  int StalledDownloads() const;
  // Clears the download faults and releases stalls.
  void ClearDownloadFaults();

  // Every request waits `delay` once it has been read, before it is handled
  // (0: none); requests on different connections wait side by side.
  void SetRequestDelay(std::chrono::microseconds delay);

  // --- observation -----------------------------------------------------------
  std::vector<Logged> Requests() const;  // the first 100,000
  void ClearRequests();
  // Called with every request once it has been handled, on its connection's
  // thread. Set it before the traffic starts.
  void OnRequest(std::function<void(const Logged&)> fn);
  int ConnectionsAccepted() const;
  int64_t RequestsAnswered() const;
  int PeakRequestsInFlight() const;
  // Forgets the log and the counts above.
  void ResetCounts();

  struct State;

 private:
  Server() = default;
  std::shared_ptr<State> state_;
};

}  // namespace testkit::http
