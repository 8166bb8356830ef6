// The HTTP transport of the object-store clients (Cloud Storage, S3): libcurl, one request at a
// time per pooled session, so that idle connections are kept and reused by
// later requests. A response body is a stream: bytes are pulled from the
// network as the caller reads, and at most about a megabyte is buffered.
//
// Every wait watches the caller's context, and Close of a response stream may
// come from another thread (a cancelled download): both wake a blocked read
// at once. Errors name the request by its description, never by its headers,
// so a credential never reaches an error text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/thread_annotations.h"

struct curl_slist;

namespace tarnwell::objstore {

using base::Context;
using base::Error;
using base::Result;

// A request body that can be read again from any position, so that a retry
// or a rewind sends the same bytes.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual int64_t Size() const = 0;
  // Reads up to len(p) bytes at `off`; fewer only at the end or with an error.
  virtual base::IOResult ReadAt(base::Bytes p, int64_t off) = 0;
};

// Texts and ranges of a ReaderAt, one after another. The ReaderAt must
// outlive the body.
class ConcatBody final : public RequestBody {
 public:
  ConcatBody() = default;
  explicit ConcatBody(std::string text) { AddText(std::move(text)); }
  void AddText(std::string text);
  void AddRange(base::ReaderAt& r, int64_t off, int64_t n);
  int64_t Size() const override { return size_; }
  base::IOResult ReadAt(base::Bytes p, int64_t off) override;

 private:
  struct Part {
    std::string text;
    base::ReaderAt* r = nullptr;
    int64_t off = 0;
    int64_t n = 0;
  };
  std::vector<Part> parts_;
  int64_t size_ = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<RequestBody> body;  // null: none
  // Names the request in error texts, e.g. "list objects in bucket b". It
  // must not hold anything secret; the URL is deliberately not used.
  std::string what;
};

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case

  // The first value of a header, or "".
  std::string Header(std::string_view name) const;
};

// The payload of a failure below HTTP (connection, TLS, timeout, a dropped
// transfer), with libcurl's code.
struct TransportError {
  int code = 0;
};
bool IsTransportError(const Error& err);

// Reads after Close, or reads that Close interrupted.
extern const Error ErrBodyClosed;  // "http: read on closed response body"

struct HttpOptions {
  std::chrono::milliseconds connectTimeout{30000};
  // A transfer that moves no byte for this long fails (a paused download,
  // whose reader is busy elsewhere, does not count as stalled).
  std::chrono::milliseconds stallTimeout{60000};
  std::string userAgent = "orvane-sqlite-recover tarnwell-gs/1";
};

class HttpClient;

// One exchange: the response head is in; the body streams through Read.
class HttpStream final : public base::ReadCloser {
 public:
  ~HttpStream() override;
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  const HttpResponse& response() const { return resp_; }
  base::IOResult Read(base::Bytes p) override;
  // Ends the exchange. Safe from another thread while a Read blocks: the
  // Read returns ErrBodyClosed promptly.
  Error Close() override;
  bool CloseInterruptsRead() const override { return true; }

 private:
  friend class HttpClient;
  struct Session;
  struct Pool;
  HttpStream(std::shared_ptr<Pool> pool, std::shared_ptr<Session> s, const Context& ctx, std::string what);

  Error start(const HttpRequest& req, const HttpOptions& opt) EXCLUDES(io_);
  Error pumpOnce() REQUIRES(io_);
  Error finalError() const REQUIRES(io_);
  void release() REQUIRES(io_);

  // Run by libcurl inside pumpOnce, with io_ held.
  static size_t onHeader(char* b, size_t size, size_t n, void* self) NO_THREAD_SAFETY_ANALYSIS;
  static size_t onWrite(char* b, size_t size, size_t n, void* self) NO_THREAD_SAFETY_ANALYSIS;
  static size_t onRead(char* b, size_t size, size_t n, void* self) NO_THREAD_SAFETY_ANALYSIS;
  static int onSeek(void* self, int64_t off, int origin) NO_THREAD_SAFETY_ANALYSIS;

  // Whoever drives the transfer (start, Read, the closing Close) holds io_;
  // libcurl's callbacks run inside that, so they touch the transfer's state
  // under it too. Close from another thread first sets closed_ and wakes the
  // session's multi handle (still this stream's until Close releases it),
  // which makes a Read that holds io_ return promptly.
  base::Mutex io_;
  std::atomic<bool> closed_{false};

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Session> s_ GUARDED_BY(io_);
  void* const multi_;  // s_'s multi handle, for waking a blocked Read
  Context ctx_;
  std::string what_;
  base::StopFunc stopWake_ GUARDED_BY(io_);
  ::curl_slist* headers_ GUARDED_BY(io_) = nullptr;
  std::shared_ptr<RequestBody> body_ GUARDED_BY(io_);
  int64_t bodyPos_ GUARDED_BY(io_) = 0;
  Error bodyErr_ GUARDED_BY(io_);

  HttpResponse resp_;  // complete once start has returned, then fixed
  bool headDone_ = false;
  std::vector<uint8_t> buf_ GUARDED_BY(io_);
  size_t off_ GUARDED_BY(io_) = 0;
  bool paused_ GUARDED_BY(io_) = false;
  bool attached_ GUARDED_BY(io_) = false;
  bool done_ GUARDED_BY(io_) = false;
  int result_ GUARDED_BY(io_) = 0;  // CURLcode once done_
  char errbuf_[256] = {};
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opt = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and returns once the response head is in, whatever
  // its status; the caller reads the body and closes the stream.
  Result<std::unique_ptr<HttpStream>> Open(const Context& ctx, const HttpRequest& req);
  // Sends the request and reads the whole body (failing past `limit` bytes).
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req, std::string& body,
                          int64_t limit = int64_t{64} << 20);

 private:
  HttpOptions opt_;
  std::shared_ptr<HttpStream::Pool> pool_;
};

}  // namespace tarnwell::objstore
