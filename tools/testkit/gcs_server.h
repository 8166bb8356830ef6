// A local stand-in for Google Cloud Storage's JSON API (v1), for tests and
// benchmarks: an HTTP/1.1 server on 127.0.0.1 (ephemeral port, keep-alive)
// that holds buckets in memory and answers the way the service documents:
//
//   objects.list    GET  /storage/v1/b/B/o   prefix, startOffset, endOffset,
//                                            maxResults (<= 1000) with
//                                            pageToken/nextPageToken, fields
//   objects.get     GET  /storage/v1/b/B/o/NAME            (resource, fields)
//                   GET  /download/storage/v1/b/B/o/NAME?alt=media  (Range:
//                        bytes=a-b, a-, -n; 206 + Content-Range; 416)
//   objects.insert  POST /upload/storage/v1/b/B/o  uploadType=media |
//                        multipart (multipart/related) | resumable (session
//                        URI in Location; PUT chunks with Content-Range;
//                        308 + Range while incomplete; DELETE cancels: 499)
//   objects.delete  DELETE /storage/v1/b/B/o/NAME                    (204)
//   buckets.insert/get  POST /storage/v1/b, GET /storage/v1/b/B
//
// Preconditions ifGenerationMatch (0: "must not exist" -> 412) and
// ifGenerationNotMatch; custom metadata; generations; crc32c and md5Hash
// (checked against an X-Goog-Hash the uploader sends); error bodies
// {"error":{"code":..,"message":..,"errors":[{..,"reason":..}]}}. The same
// routes are served without the "/storage/v1" prefix, because Google's own
// clients drop it when STORAGE_EMULATOR_HOST names the server.
//
// Faults for tests: failing the next requests with a status, cutting
// downloads off after N bytes, pacing downloads, and stalling downloads until
// released. A delay before every answer stands in for a real bucket's round
// trip (20 to 80 ms); requests, connections and the most requests answered at
// once are counted. Everything is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testkit/http_server.h"

namespace testkit {

class GCSServer {
 public:
  // The kinds of request the fault modes and the request log tell apart.
  enum class Op { kAny, kList, kGet, kDownload, kUpload, kDelete, kBucket };

  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    Op op = Op::kAny;
    int status = 0;  // the status answered (a download cut short still shows 200 or 206)
  };

  struct ObjectInfo {
    std::string name;
    std::shared_ptr<const std::string> data;
    std::map<std::string, std::string> metadata;
    int64_t generation = 0;
    std::chrono::system_clock::time_point created;
  };

  static base::Result<std::unique_ptr<GCSServer>> Start();
  // Stops serving: closes every connection, releases stalls, joins threads.
  ~GCSServer();
  GCSServer(const GCSServer&) = delete;
  GCSServer& operator=(const GCSServer&) = delete;

  uint16_t port() const;
  // "127.0.0.1:port", the form STORAGE_EMULATOR_HOST takes.
  std::string host() const;
  // "http://127.0.0.1:port".
  std::string endpoint() const;

  // --- contents, for tests -----------------------------------------------
  void CreateBucket(const std::string& bucket);
  // Stores an object as an upload would (a new generation), replacing any;
  // `created` defaults to now. Creates the bucket when needed.
  void PutObject(const std::string& bucket, const std::string& name, std::string data,
                 std::map<std::string, std::string> metadata = {},
                 std::optional<std::chrono::system_clock::time_point> created = std::nullopt);
  std::optional<ObjectInfo> GetObject(const std::string& bucket, const std::string& name) const;
  // Names in the bucket, in byte order.
  std::vector<std::string> ObjectNames(const std::string& bucket) const;

  // --- faults ------------------------------------------------------------
  // The next `count` requests of kind `op` are answered with `status` and a
  // service-shaped error body (after their body has been read).
  void FailNext(int count, int status = 503, Op op = Op::kAny);
  // Every request for the object `name` (its resource or its media) is
  // answered with `status`, until ClearFaults.
  void FailObject(const std::string& name, int status);
  // The next `count` media downloads send their headers and `bytes` bytes of
  // the body, then the connection is closed.
  void DropDownloadsAfter(int64_t bytes, int count = 1);
  // Every media download pauses `delay` after each `chunk` bytes.
  void PaceDownloads(std::chrono::microseconds delay, size_t chunk = 64 * 1024);
  // Media downloads block after sending `bytes` bytes of the body until
  // ReleaseStalls (or the server stops); later downloads too, until then.
  void StallDownloadsAfter(int64_t bytes);
  void ReleaseStalls();
  // Downloads blocked right now.
  int StalledDownloads() const;
  // Clears every fault (and releases stalls).
  void ClearFaults();

  // --- latency -------------------------------------------------------------
  // Every request waits `delay` once it has been read, before it is answered
  // (0: none). Requests on different connections wait side by side, as they
  // would at a real service. Not a fault: ClearFaults leaves it.
  void SetRequestDelay(std::chrono::microseconds delay);

  // --- observation ---------------------------------------------------------
  std::vector<Request> Requests() const;
  void ClearRequests();
  // Calls `fn` with every request once it has been answered (on the
  // connection's thread); for tracing. Set it before the traffic starts.
  void OnRequest(std::function<void(const Request&)> fn);
  // TCP connections accepted so far (keep-alive keeps this small).
  int ConnectionsAccepted() const;
  // Requests answered so far (the log keeps only the first 100,000).
  int64_t RequestsAnswered() const;
  // The most requests that were being handled (read, delayed or answered)
  // at the same time so far.
  int PeakRequestsInFlight() const;
  // Forgets the counts above (requests, connections, peak) and the log.
  void ResetCounts();
  // The serving side itself, for what every test server's command shares.
  http::Server& wire() const { return *http_; }

  struct State;

 private:
  GCSServer() = default;
  // Declared first, so destroyed after the server that calls into it.
  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> http_;
};

}  // namespace testkit
