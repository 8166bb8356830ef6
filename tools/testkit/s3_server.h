// A local stand-in for Amazon S3's REST API, for tests and benchmarks: an
// HTTP/1.1 server on 127.0.0.1 (ephemeral port, keep-alive) that holds
// buckets in memory and answers as the service documents:
//
//   ListObjectsV2        GET  /B?list-type=2  prefix, start-after,
//                        continuation-token, max-keys (<= 1000), delimiter,
//                        encoding-type=url, fetch-owner (ignored)
//   GetObject/HeadObject GET|HEAD /B/KEY  (Range: bytes=a-b, a-, -n; 206 +
//                        Content-Range; 416 InvalidRange; If-Match, 412
//                        when the ETag differs); ETag,
//                        Last-Modified, Content-Type, x-amz-meta-*
//   PutObject            PUT  /B/KEY  If-None-Match: * (412 when the key
//                        exists), x-amz-meta-*, Content-MD5 (BadDigest)
//   DeleteObject         DELETE /B/KEY (204, also for a missing key)
//   DeleteObjects        POST /B?delete  (Content-MD5 or a checksum header
//                        required; Quiet)
//   multipart upload     POST /B/KEY?uploads, PUT ?partNumber=N&uploadId=U,
//                        POST ?uploadId=U (complete, with If-None-Match: *),
//                        DELETE ?uploadId=U (abort), GET ?uploadId=U (list
//                        parts), GET /B?uploads (list uploads)
//   buckets              PUT /B (create), HEAD /B, GET / (list)
//
// Buckets are addressed by path (/B/KEY) or by virtual host (Host:
// B.<domain>, the domain "localhost" unless set). Every request must be
// signed with Signature Version 4 by one of the server's keys for its
// region, checked with the project's signer: a bad signature is 403
// SignatureDoesNotMatch, an unknown key 403 InvalidAccessKeyId, a clock
// more than 15 minutes off 403 RequestTimeTooSkewed, a payload whose hash
// differs 400 XAmzContentSHA256Mismatch. Bodies may be aws-chunked
// (STREAMING-* payloads; chunk signatures are not checked). Errors are S3's
// XML: <Error><Code/><Message/><Resource/><RequestId/></Error>.
//
// Faults for tests, as the Cloud Storage server has them: failing the next
// requests with a status, cutting downloads off, pacing and stalling them,
// a delay before every answer; and stores that do not honour If-None-Match
// (ignoring it, or refusing it with 501). Everything is thread-safe.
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

class S3Server {
 public:
  enum class Op { kAny, kList, kGet, kHead, kPut, kDelete, kMultipart, kBucket };

  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    Op op = Op::kAny;
    int status = 0;
  };

  struct ObjectInfo {
    std::string key;
    std::shared_ptr<const std::string> data;
    std::map<std::string, std::string> metadata;  // x-amz-meta-* without the prefix, names in lower case
    std::string contentType;
    std::string etag;  // quoted, as the service sends it
    std::chrono::system_clock::time_point lastModified;
  };

  // How PUT and CompleteMultipartUpload treat If-None-Match: * (kIgnored
  // also ignores a download's If-Match).
  enum class ConditionalWrites { kHonoured, kIgnored, kNotImplemented };

  static constexpr const char* kAccessKeyId = "AKIDTESTKITS3";
  static constexpr const char* kSecretAccessKey = "testkit/s3+secret";

  static base::Result<std::unique_ptr<S3Server>> Start();
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:port"
  std::string endpoint() const;

  // --- settings ------------------------------------------------------------
  // Requests must be signed for this region ("us-east-1" unless set).
  void SetRegion(const std::string& region);
  std::string region() const;
  // Adds a key the server accepts; with a session token, requests signed by
  // it must carry that token. The kAccessKeyId/kSecretAccessKey pair is
  // always accepted.
  void AddCredentials(const std::string& accessKeyId, const std::string& secret, const std::string& sessionToken = "");
  // The domain of virtual-hosted addressing: Host "B.domain[:port]".
  void SetVirtualHostDomain(const std::string& domain);
  // The least size of a multipart upload's parts but the last (5 MiB, as
  // the service, unless set).
  void SetMinPartSize(int64_t bytes);
  void SetConditionalWrites(ConditionalWrites mode);

  // --- contents, for tests ---------------------------------------------------
  void CreateBucket(const std::string& bucket);
  // Stores an object as a PUT would, replacing any; creates the bucket.
  void PutObject(const std::string& bucket, const std::string& key, std::string data,
                 std::map<std::string, std::string> metadata = {},
                 std::optional<std::chrono::system_clock::time_point> lastModified = std::nullopt);
  std::optional<ObjectInfo> GetObject(const std::string& bucket, const std::string& key) const;
  // Keys in the bucket, in byte order.
  std::vector<std::string> ObjectKeys(const std::string& bucket) const;
  // Multipart uploads begun and neither completed nor aborted.
  int PendingUploads(const std::string& bucket) const;

  // --- faults and observation ------------------------------------------------
  // The next `count` signed requests of kind `op` are answered with `status`
  // and an S3 error body (SlowDown for 503, InternalError for 500, ...).
  void FailNext(int count, int status = 503, Op op = Op::kAny);
  // Every signed request for `key` (any bucket, any operation on it) is
  // answered with `status`, until ClearFaults.
  void FailKey(const std::string& key, int status);
  // Clears FailNext's faults and the download faults (releasing stalls);
  // not the settings.
  void ClearFaults();
  // The requests answered so far, with their kind.
  std::vector<Request> Requests() const;
  void OnRequest(std::function<void(const Request&)> fn);
  // The serving side: download faults (cuts, pacing, stalls), the delay
  // before every answer, and the counts of requests and connections.
  http::Server& wire() const { return *http_; }

  struct State;

 private:
  S3Server() = default;
  // Declared first, so destroyed after the server that calls into it.
  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> http_;
};

}  // namespace testkit
