// A client of one bucket of Amazon S3 or a store that speaks its API (MinIO,
// Cloudflare R2, Backblaze B2, Wasabi, Ceph), as an object store
// (objstore/store.h). Each operation is one request form of the API, signed
// with Signature Version 4:
//
//   list      GET    /?list-type=2&prefix=&start-after=&continuation-token=
//   download  GET    /{key}                   Range, If-Match (the first answer's ETag)
//   head      HEAD   /{key}
//   upload    PUT    /{key}                   If-None-Match: *, x-amz-meta-*
//   multipart POST   /{key}?uploads, PUT ?partNumber=&uploadId=, POST ?uploadId= (If-None-Match: *),
//             DELETE ?uploadId= when it fails
//   delete    DELETE /{key}
//
// Requests go to the endpoint (https://s3.<region>.amazonaws.com unless one
// is given) with the bucket in the host name (virtual-hosted) or, with
// pathStyle, as the path's first segment. Requests that may be repeated are
// retried on 408, 429, 5xx and transport failures with the shared back-off;
// downloads resume by themselves. No credential reaches a log line or an
// error text: errors name the request by what it does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "objstore/exchange.h"
#include "objstore/http.h"
#include "objstore/retry.h"
#include "objstore/store.h"
#include "s3/sigv4.h"

namespace tarnwell::s3 {

using base::Context;
using base::Error;
using base::Result;

// Where a request's credentials come from; called for every request, so it
// caches. An empty access key id sends the request unsigned (anonymous).
using CredentialsSource = std::function<Result<Credentials>(const Context& ctx)>;

// A request the store answered with an error status: its XML error's code
// ("NoSuchKey", "PreconditionFailed", ...) and message.
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;
};
// 412: the object exists (an upload's If-None-Match: * failed).
bool IsPreconditionFailed(const Error& err);

struct ClientOptions {
  std::string endpoint;  // scheme://host[:port], no trailing slash; empty: AWS for `region`
  std::string region = "us-east-1";
  std::string bucket;
  bool pathStyle = false;
  CredentialsSource credentials;  // null: unsigned requests
  // Forgets the source's cached credentials, after the store refused them as
  // expired; the request is then sent once more. Null: nothing to forget.
  std::function<void()> invalidateCredentials;
  objstore::RetryPolicy retry;
  objstore::HttpOptions http;
  // Larger uploads go in parts of partSize (S3 wants at least 5 MiB but for
  // the last, and at most 10,000 parts).
  int64_t multipartThreshold = int64_t{64} << 20;
  int64_t partSize = int64_t{16} << 20;
  // A file that would need more parts goes in parts as much larger as it
  // takes to stay within them.
  int64_t maxParts = 10000;
  // Before the first upload, checks that the store refuses a second write
  // of a name under If-None-Match: * (a probe object next to the first one
  // written, written twice and deleted); a store that silently ignores the
  // condition fails every upload with ErrConditionalWriteUnsupported.
  bool checkConditionalWrites = false;
  // The user says the store cannot refuse an overwrite: no condition is
  // sent and each upload is preceded by a HEAD, so a name that exists is
  // still refused (as a 412), though two writers racing for one name are not
  // kept apart. No probe then.
  bool conditionalWritesUnsupported = false;
  base::Logger logger = base::DefaultLogger().WithGroup("s3");
};

// "https://s3.eu-west-1.amazonaws.com".
std::string AWSEndpoint(const std::string& region);

// Whether virtual-hosted addressing can serve `bucket` at `endpoint`: a DNS
// label name, and over TLS no dots (the certificate covers one level).
bool VirtualHostable(const std::string& endpoint, const std::string& bucket);

// The store's messages for what cannot be done safely.
extern const Error ErrConditionalWriteUnsupported;  // the store does not refuse overwrites

class Client final : public objstore::Store, public std::enable_shared_from_this<Client> {
 public:
  // Fails on an endpoint that is not http(s)://host[:port] or a bucket that
  // cannot be addressed as asked.
  static Result<std::shared_ptr<Client>> New(ClientOptions opt);

  std::unique_ptr<objstore::ObjectLister> List(const Context& ctx, objstore::ListRequest req) override;
  // A listing (list-objects-v2) has no user metadata: Head reads it.
  bool ListsMetadata() const override { return false; }
  Result<std::unique_ptr<objstore::ObjectReader>> OpenRange(const Context& ctx, const std::string& name, int64_t offset,
                                                            int64_t length) override;
  Error Create(const Context& ctx, const std::string& name, const std::map<std::string, std::string>& metadata,
               base::ReaderAt& src, int64_t size) override;
  Error Delete(const Context& ctx, const std::string& name) override;
  Result<objstore::ObjectInfo> Head(const Context& ctx, const std::string& name) override;

  const ClientOptions& options() const { return opt_; }

  // --- one request, for the operations above ---

  struct Request {
    std::string method = "GET";
    std::string key;  // empty: the bucket itself
    std::vector<std::pair<std::string, std::string>> query;
    Headers headers;  // signed and sent
    std::shared_ptr<objstore::RequestBody> body;
    std::string what;  // names the request in errors and the log
  };
  // Signs and sends a request, retrying transient failures when `retry`; the
  // response may have any status.
  Result<std::unique_ptr<objstore::HttpStream>> send(const Context& ctx, const Request& req, bool retry);
  // The whole exchange with its body (at most `limit` bytes).
  using Reply = objstore::Exchange;
  Result<Reply> roundTrip(const Context& ctx, const Request& req, bool retry, int64_t limit = int64_t{16} << 20);
  // Whether `err` is the store refusing expired credentials and they were
  // forgotten, so that the request is worth sending once more.
  bool refreshedAfter(const Error& err);

 private:
  explicit Client(ClientOptions opt, std::string scheme, std::string host);

  Result<std::unique_ptr<objstore::HttpStream>> sendOnce(const Context& ctx, const Request& req);
  Error putWhole(const Context& ctx, const std::string& name, const Headers& meta, base::ReaderAt& src, int64_t size);
  Error putMultipart(const Context& ctx, const std::string& name, const Headers& meta, base::ReaderAt& src,
                     int64_t size);

  // The probe of checkConditionalWrites: done once, its failure kept.
  Error checkConditional(const Context& ctx, const std::string& name);
  // conditionalWritesUnsupported: refuses a name that exists, as the
  // condition would.
  Error refuseExisting(const Context& ctx, const std::string& name);
  // The If-None-Match: * header, unless the store is known not to take it.
  Headers conditionHeader() const;

  ClientOptions opt_;
  base::Mutex probeMu_;
  bool probed_ GUARDED_BY(probeMu_) = false;
  Error probeErr_ GUARDED_BY(probeMu_);
  std::string scheme_;  // "http" or "https"
  std::string host_;    // endpoint host[:port], with the bucket in front when virtual-hosted
  std::shared_ptr<objstore::HttpClient> http_;
};

// The error for an error status: the XML error's code and message, a 404
// also base::ErrNotExist; for a request signed for another region than the
// bucket's, that region (from the x-amz-bucket-region header or the body).
Error ResponseError(int status, const std::string& what, std::string_view body, std::string_view bucketRegion = {},
                    std::string_view signedRegion = {});
Error ResponseError(const objstore::HttpResponse& resp, const std::string& what, std::string_view body,
                    std::string_view signedRegion = {});

}  // namespace tarnwell::s3
