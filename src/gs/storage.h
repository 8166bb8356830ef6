// A small client of the Cloud Storage JSON API (v1): the five operations a
// replica needs, each one request form of the service.
//
//   list      GET    /storage/v1/b/{bucket}/o?prefix=&startOffset=&fields=&pageToken=
//   download  GET    /download/storage/v1/b/{bucket}/o/{object}?alt=media  (Range)
//   upload    POST   /upload/storage/v1/b/{bucket}/o?uploadType=multipart|resumable&ifGenerationMatch=0
//   delete    DELETE /storage/v1/b/{bucket}/o/{object}
//
// Object names travel percent-encoded as one path segment. Requests go over
// HTTPS to storage.googleapis.com with an access token from the application
// default credentials; with STORAGE_EMULATOR_HOST set they go over plain
// HTTP to that host without credentials, as Google's own libraries do.
//
// Listings page lazily; downloads stream and resume by themselves after a
// dropped connection (pinned to the object's generation); uploads stream from
// a file, in one multipart request or, for large files, a resumable session.
// Requests that may be repeated are retried on 408, 429, 5xx and transport
// failures with exponential backoff.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "gs/credentials.h"
#include "objstore/http.h"
#include "objstore/range_reader.h"
#include "objstore/retry.h"
#include "objstore/rfc3339.h"
#include "objstore/url_escape.h"

namespace tarnwell::gs {

// The shared transport, retries and formats, by the names this client has
// always used.
using objstore::EscapeComponent;
using objstore::FormatRFC3339;
using objstore::FormatRFC3339Millis;
using objstore::ObjectReader;
using objstore::ParseRFC3339;
using objstore::RetryPolicy;
using objstore::SysTime;

inline constexpr const char* kDefaultEndpoint = "https://storage.googleapis.com";
inline constexpr const char* kEmulatorHostEnv = "STORAGE_EMULATOR_HOST";

// The service's "not found" for an object; base::IsNotExist holds for it.
extern const Error ErrObjectNotExist;  // "storage: object doesn't exist"
extern const Error ErrBucketNotExist;  // "storage: bucket doesn't exist"
// The end of a listing.
extern const Error ErrIteratorDone;  // "no more items in iterator"

// A request the service answered with an error status. Code 412 is the
// failure of a precondition ("ifGenerationMatch=0": the object exists).
struct APIError {
  int Code = 0;
  std::string Message;  // the service's message
  std::string Reason;   // e.g. "conditionNotMet"
};
bool IsPreconditionFailed(const Error& err);

struct ObjectAttrs {
  std::string Name;
  int64_t Size = 0;
  int64_t Generation = 0;
  SysTime Created{};
  std::optional<std::map<std::string, std::string>> Metadata;  // absent: none set
};

struct Query {
  std::string Prefix;
  std::string StartOffset;  // only names >= this, in byte order; empty: from the first
  // Attributes to fetch, by their JSON API names ("name", "size",
  // "timeCreated", "metadata", ...); empty: all of them.
  std::vector<std::string> Fields;
  std::string EndOffset = {};  // only names < this; empty: to the last
};

struct StorageOptions {
  std::string endpoint = kDefaultEndpoint;   // scheme://host[:port], no trailing slash
  std::shared_ptr<TokenSource> credentials;  // null: requests go unauthenticated
  RetryPolicy retry;
  HttpOptions http;
  int64_t multipartLimit = int64_t{8} << 20;  // larger uploads use a resumable session
  int64_t chunkSize = int64_t{16} << 20;      // resumable chunk; a multiple of 256 KiB
  base::Logger logger = base::DefaultLogger().WithGroup("gs");
};

// --- the URL forms (kept apart so that tests can hold them to the service's) ---

// "http://" + host unless the value names its scheme; no trailing slash.
std::string EndpointFromEmulatorHost(std::string_view host);
std::string ListObjectsURL(std::string_view endpoint, std::string_view bucket, const Query& q,
                           std::string_view pageToken);
std::string ObjectURL(std::string_view endpoint, std::string_view bucket, std::string_view object);
// `generation` > 0 pins the download to that generation.
std::string MediaURL(std::string_view endpoint, std::string_view bucket, std::string_view object,
                     int64_t generation = 0);
std::string UploadURL(std::string_view endpoint, std::string_view bucket, std::string_view uploadType);
// The JSON API selector for the listed attributes: "items(name,size),nextPageToken".
std::string ListFields(const std::vector<std::string>& fields);

class StorageClient;

// Objects of one listing, fetched a page at a time as they are consumed.
class ObjectIterator {
 public:
  ObjectIterator(std::shared_ptr<StorageClient> c, Context ctx, std::string bucket, Query q);
  // The next object, or ErrIteratorDone at the end, or the listing's failure
  // (which it then keeps returning).
  Error Next(ObjectAttrs& out);
  // The objects of the next page, appended to `out` in order, and whether
  // more pages follow; the listing's failure instead. Not mixed with Next.
  Result<bool> NextPage(std::vector<ObjectAttrs>& out);

 private:
  Error fetchPage();

  std::shared_ptr<StorageClient> c_;
  Context ctx_;
  std::string bucket_;
  Query q_;
  std::string pageToken_;
  bool lastPage_ = false;
  std::deque<ObjectAttrs> items_;
  Error err_;
};

struct UploadRequest {
  std::string name;
  std::map<std::string, std::string> metadata;  // custom metadata
  std::string contentType = "application/octet-stream";
  // ifGenerationMatch=0: the upload fails (412) when the object exists.
  bool ifNotExists = true;
};

class StorageClient : public std::enable_shared_from_this<StorageClient> {
 public:
  explicit StorageClient(StorageOptions opt);
  // A client for the environment: STORAGE_EMULATOR_HOST when it is set, else
  // the service with the application default credentials. `base` supplies
  // the other options.
  static Result<std::shared_ptr<StorageClient>> FromEnvironment(const Context& ctx, StorageOptions base = {});

  std::unique_ptr<ObjectIterator> List(const Context& ctx, const std::string& bucket, Query q);
  // From `offset`, `length` bytes (0 or less: to the end). A missing object is
  // ErrObjectNotExist; an offset at or past the end gives an empty stream.
  Result<std::unique_ptr<ObjectReader>> NewRangeReader(const Context& ctx, const std::string& bucket,
                                                       const std::string& object, int64_t offset, int64_t length);
  // Uploads `size` bytes of `src` from offset 0. A failure to read `src`
  // abandons the upload and is returned as it is.
  Result<ObjectAttrs> Upload(const Context& ctx, const std::string& bucket, const UploadRequest& u, base::ReaderAt& src,
                             int64_t size);
  Error Delete(const Context& ctx, const std::string& bucket, const std::string& object);
  // The object's attributes and metadata; a missing object is ErrObjectNotExist.
  Result<ObjectAttrs> Attrs(const Context& ctx, const std::string& bucket, const std::string& object);

  const StorageOptions& options() const { return opt_; }

  // Sends a request that may be repeated, with credentials, retrying
  // transient failures; the response may have any status.
  Result<std::unique_ptr<HttpStream>> send(const Context& ctx, const HttpRequest& req);
  // The error for a response with an error status (the body is read and the
  // stream closed). `object` names the object of a 404, if any.
  Error responseError(HttpStream& st, const std::string& what, bool objectRequest);

 private:
  friend class ObjectIterator;
  Result<ObjectAttrs> uploadMultipart(const Context& ctx, const std::string& bucket, const UploadRequest& u,
                                      base::ReaderAt& src, int64_t size);
  Result<ObjectAttrs> uploadResumable(const Context& ctx, const std::string& bucket, const UploadRequest& u,
                                      base::ReaderAt& src, int64_t size);

  StorageOptions opt_;
  std::shared_ptr<HttpClient> http_;
};

// A bucket of one client.
class BucketHandle {
 public:
  BucketHandle() = default;  // empty, as Result<BucketHandle> needs
  BucketHandle(std::shared_ptr<StorageClient> c, std::string name) : c_(std::move(c)), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  std::unique_ptr<ObjectIterator> Objects(const Context& ctx, Query q) const {
    return c_->List(ctx, name_, std::move(q));
  }
  Result<std::unique_ptr<ObjectReader>> NewRangeReader(const Context& ctx, const std::string& object, int64_t offset,
                                                       int64_t length) const {
    return c_->NewRangeReader(ctx, name_, object, offset, length);
  }
  Result<ObjectAttrs> Upload(const Context& ctx, const UploadRequest& u, base::ReaderAt& src, int64_t size) const {
    return c_->Upload(ctx, name_, u, src, size);
  }
  Error Delete(const Context& ctx, const std::string& object) const { return c_->Delete(ctx, name_, object); }
  Result<ObjectAttrs> Attrs(const Context& ctx, const std::string& object) const {
    return c_->Attrs(ctx, name_, object);
  }

 private:
  std::shared_ptr<StorageClient> c_;
  std::string name_;
};

}  // namespace tarnwell::gs
