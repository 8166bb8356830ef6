#include "gs/storage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

#include "base/file.h"
#include "base/format.h"
#include "objstore/exchange.h"
#include "objstore/json_util.h"
#include "objstore/url_escape.h"

namespace tarnwell::gs {

using objstore::ContentRange;
using objstore::dumpJSON;
using objstore::lowerASCII;
using objstore::OpenRangeReader;
using objstore::ParseContentRange;
using objstore::ParseInt64;
using objstore::parseJSON;
using objstore::RangeOpen;
using objstore::RangeOpener;
using objstore::RangeReaderOptions;
using objstore::Retrier;
using objstore::RetryableStatus;
using objstore::stringField;

const Error ErrObjectNotExist = Error::New("storage: object doesn't exist");
const Error ErrBucketNotExist = Error::New("storage: bucket doesn't exist");
const Error ErrIteratorDone = Error::New("no more items in iterator");

bool IsPreconditionFailed(const Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e != nullptr && e->Code == 412;
}

namespace {

using json = nlohmann::json;

constexpr int64_t kListResponseLimit = int64_t{64} << 20;
constexpr int64_t kSmallResponseLimit = int64_t{4} << 20;
constexpr int64_t kErrorBodyLimit = 64 << 10;

// The JSON API writes 64-bit integers as strings ("size": "1024").
int64_t int64Field(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_string()) return 0;
  int64_t v = 0;
  return ParseInt64(it->get_ref<const std::string&>(), v) ? v : 0;
}

ObjectAttrs objectFromJSON(const json& j) {
  ObjectAttrs a;
  a.Name = stringField(j, "name");
  a.Size = int64Field(j, "size");
  a.Generation = int64Field(j, "generation");
  if (auto t = ParseRFC3339(stringField(j, "timeCreated"))) a.Created = *t;
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) m[k] = v.get<std::string>();
    }
    a.Metadata = std::move(m);
  }
  return a;
}

// The service's text for an error status: the JSON error's message, else the
// first line of a plain body, else the bare status.
APIError apiErrorFrom(int code, std::string_view body) {
  APIError e;
  e.Code = code;
  if (auto j = parseJSON(body); j && j->is_object()) {
    if (auto it = j->find("error"); it != j->end() && it->is_object()) {
      e.Message = stringField(*it, "message");
      if (auto errs = it->find("errors"); errs != it->end() && errs->is_array() && !errs->empty()) {
        e.Reason = stringField((*errs)[0], "reason");
      }
    }
  }
  if (e.Message.empty()) {
    std::string_view line = body.substr(0, body.find_first_of("\r\n"));
    if (line.size() > 200) line = line.substr(0, 200);
    for (char c : line) e.Message += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  if (e.Message.empty()) e.Message = base::Format("HTTP %d", code);
  return e;
}

Error apiError(int code, const std::string& what, std::string_view body, bool objectRequest) {
  APIError e = apiErrorFrom(code, body);
  if (code == 404) {
    // Both identities: the service's (ErrObjectNotExist) and the file layer's,
    // so a missing object reads like a missing file to every caller.
    if (objectRequest) {
      return Error::Typed(what + ": " + ErrObjectNotExist.message(), std::move(e),
                          {ErrObjectNotExist, base::ErrNotExist});
    }
    return Error::Typed(what + ": " + ErrBucketNotExist.message(), std::move(e), {ErrBucketNotExist});
  }
  std::string msg = base::Format("%s: HTTP %d: %s", what, code, e.Message);
  return Error::Typed(std::move(msg), std::move(e));
}

// The end of what a resumable session holds, from its "Range: bytes=0-N".
int64_t persistedEnd(const HttpResponse& resp) {
  std::string v = resp.Header("Range");
  if (!v.starts_with("bytes=")) return 0;
  const size_t dash = v.find('-');
  int64_t last = 0;
  if (dash == std::string::npos || !ParseInt64(std::string_view(v).substr(dash + 1), last)) return 0;
  return last + 1;
}

std::string metadataJSON(const UploadRequest& u) {
  json j = {{"name", u.name}, {"contentType", u.contentType}};
  if (!u.metadata.empty()) j["metadata"] = u.metadata;
  return dumpJSON(j);
}

std::string randomBoundary() {
  static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::string b = "tarnwell_";
  for (int i = 0; i < 32; ++i) b += kChars[rng() % 36];
  return b;
}

}  // namespace

// --- URL forms -----------------------------------------------------------------

std::string EndpointFromEmulatorHost(std::string_view host) {
  std::string e(host);
  while (!e.empty() && (e.back() == '/' || e.back() == ' ')) e.pop_back();
  if (e.find("://") == std::string::npos) e = "http://" + e;
  return e;
}

std::string ListFields(const std::vector<std::string>& fields) {
  std::string out = "items(";
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
  return out + "),nextPageToken";
}

std::string ListObjectsURL(std::string_view endpoint, std::string_view bucket, const Query& q,
                           std::string_view pageToken) {
  std::string u = std::string(endpoint) + "/storage/v1/b/" + EscapeComponent(bucket) + "/o";
  char sep = '?';
  const auto param = [&](std::string_view k, std::string_view v) {
    if (v.empty()) return;
    u += sep;
    u += k;
    u += '=';
    u += EscapeComponent(v);
    sep = '&';
  };
  param("prefix", q.Prefix);
  param("startOffset", q.StartOffset);
  param("endOffset", q.EndOffset);
  if (!q.Fields.empty()) param("fields", ListFields(q.Fields));
  param("pageToken", pageToken);
  return u;
}

std::string ObjectURL(std::string_view endpoint, std::string_view bucket, std::string_view object) {
  return std::string(endpoint) + "/storage/v1/b/" + EscapeComponent(bucket) + "/o/" + EscapeComponent(object);
}

std::string MediaURL(std::string_view endpoint, std::string_view bucket, std::string_view object, int64_t generation) {
  std::string u = std::string(endpoint) + "/download/storage/v1/b/" + EscapeComponent(bucket) + "/o/" +
                  EscapeComponent(object) + "?alt=media";
  if (generation > 0) u += "&generation=" + std::to_string(generation);
  return u;
}

std::string UploadURL(std::string_view endpoint, std::string_view bucket, std::string_view uploadType) {
  return std::string(endpoint) + "/upload/storage/v1/b/" + EscapeComponent(bucket) +
         "/o?uploadType=" + EscapeComponent(uploadType);
}

// --- requests ----------------------------------------------------------------------

namespace {

using Reply = objstore::Exchange;

}  // namespace

StorageClient::StorageClient(StorageOptions opt)
    : opt_(std::move(opt)), http_(std::make_shared<HttpClient>(opt_.http)) {}

Result<std::shared_ptr<StorageClient>> StorageClient::FromEnvironment(const Context& ctx, StorageOptions base) {
  if (const std::string emu = base::Getenv(kEmulatorHostEnv); !emu.empty()) {
    base.endpoint = EndpointFromEmulatorHost(emu);
    base.credentials = nullptr;
    return std::make_shared<StorageClient>(std::move(base));
  }
  CredentialsOptions co;
  co.logger = base.logger;
  auto creds = FindDefaultCredentials(ctx, co);
  if (!creds) return creds.error();
  base.credentials = std::move(*creds);
  return std::make_shared<StorageClient>(std::move(base));
}

namespace {

// One request with the current token; a 401 makes the token be fetched again
// once, since it may have been revoked or expired early.
Result<std::unique_ptr<HttpStream>> openAuthorized(HttpClient& http, const StorageOptions& opt, const Context& ctx,
                                                   const HttpRequest& req, bool authorize) {
  for (bool refreshed = false;; refreshed = true) {
    HttpRequest r = req;
    const bool withToken = authorize && opt.credentials;
    if (withToken) {
      auto tok = opt.credentials->Token(ctx);
      if (!tok) return base::Errorf("%s: %w", req.what, tok.error());
      r.headers.emplace_back("Authorization", "Bearer " + *tok);
    }
    auto st = http.Open(ctx, r);
    if (!st || (*st)->response().status != 401 || !withToken || refreshed) return st;
    (void)(*st)->Close();
    opt.credentials->Invalidate();
  }
}

}  // namespace

Result<std::unique_ptr<HttpStream>> StorageClient::send(const Context& ctx, const HttpRequest& req) {
  return objstore::RetriedOpen(ctx, {opt_.retry, opt_.retry.maxAttempts, opt_.logger, req.what},
                               [&] { return openAuthorized(*http_, opt_, ctx, req, true); });
}

Error StorageClient::responseError(HttpStream& st, const std::string& what, bool objectRequest) {
  base::LimitedReader lr(st, kErrorBodyLimit);
  auto body = base::ReadAll(lr);
  (void)st.Close();
  std::string text = body ? std::string(body->begin(), body->end()) : std::string();
  return apiError(st.response().status, what, text, objectRequest);
}

namespace {

// A whole exchange with its body, retried like send() and also when the body
// breaks off.
Result<Reply> roundTrip(StorageClient& c, HttpClient& http, const Context& ctx, const HttpRequest& req, bool retry,
                        int64_t limit, bool authorize = true) {
  const StorageOptions& opt = c.options();
  return objstore::RetriedExchange(
      ctx, {opt.retry, retry ? opt.retry.maxAttempts : 1, opt.logger, req.what},
      [&] { return openAuthorized(http, opt, ctx, req, authorize); }, limit);
}

}  // namespace

// --- listing -------------------------------------------------------------------------

ObjectIterator::ObjectIterator(std::shared_ptr<StorageClient> c, Context ctx, std::string bucket, Query q)
    : c_(std::move(c)), ctx_(std::move(ctx)), bucket_(std::move(bucket)), q_(std::move(q)) {}

Error ObjectIterator::Next(ObjectAttrs& out) {
  while (items_.empty()) {
    if (err_) return err_;
    if (lastPage_) return ErrIteratorDone;
    err_ = fetchPage();
  }
  out = std::move(items_.front());
  items_.pop_front();
  return Error();
}

Result<bool> ObjectIterator::NextPage(std::vector<ObjectAttrs>& out) {
  if (!err_ && !lastPage_ && items_.empty()) err_ = fetchPage();
  if (err_) return err_;
  for (ObjectAttrs& a : items_) out.push_back(std::move(a));
  items_.clear();
  return !lastPage_;
}

Error ObjectIterator::fetchPage() {
  if (Error err = ctx_.Err()) return err;
  HttpRequest req;
  req.url = ListObjectsURL(c_->options().endpoint, bucket_, q_, pageToken_);
  req.what = base::Format("list objects in bucket %s", bucket_);
  req.headers = {{"Accept", "application/json"}};
  auto rep = roundTrip(*c_, *c_->http_, ctx_, req, true, kListResponseLimit);
  if (!rep) return rep.error();
  if (rep->resp.status != 200) return apiError(rep->resp.status, req.what, rep->body, false);
  auto j = parseJSON(rep->body);
  if (!j || !j->is_object()) return base::Errorf("%s: the response is not a JSON object", req.what);
  if (auto it = j->find("items"); it != j->end() && it->is_array()) {
    for (const json& item : *it) items_.push_back(objectFromJSON(item));
  }
  pageToken_ = stringField(*j, "nextPageToken");
  lastPage_ = pageToken_.empty();
  return Error();
}

std::unique_ptr<ObjectIterator> StorageClient::List(const Context& ctx, const std::string& bucket, Query q) {
  return std::make_unique<ObjectIterator>(shared_from_this(), ctx, bucket, std::move(q));
}

// --- downloads --------------------------------------------------------------------------

namespace {

// One ranged request of a download, pinned to the generation the first one
// met, so that the bytes of a resumed download all belong to one object
// version.
Result<RangeOpen> openMediaRange(StorageClient& c, const Context& ctx, const std::string& bucket,
                                 const std::string& object, const std::string& what, int64_t& generation, int64_t pos,
                                 int64_t wantEnd) {
  HttpRequest req;
  req.url = MediaURL(c.options().endpoint, bucket, object, generation);
  req.what = what;
  if (pos > 0 || wantEnd >= 0) {
    std::string range = base::Format("bytes=%d-", pos);
    if (wantEnd >= 0) range += std::to_string(wantEnd - 1);
    req.headers.emplace_back("Range", range);
  }
  auto res = c.send(ctx, req);
  if (!res) return res.error();
  auto out = objstore::CheckRangeReply(std::move(*res), pos, what,
                                       [&](HttpStream& st) { return c.responseError(st, what, true); });
  if (!out || !out->stream) return out;
  const HttpResponse& resp = out->stream->response();
  // The stored size, before any decompressive transcoding.
  if (int64_t n = -1; resp.status == 200 && ParseInt64(resp.Header("x-goog-stored-content-length"), n)) {
    out->size = n;
  }
  if (generation == 0) (void)ParseInt64(resp.Header("x-goog-generation"), generation);
  return out;
}

}  // namespace

Result<std::unique_ptr<ObjectReader>> StorageClient::NewRangeReader(const Context& ctx, const std::string& bucket,
                                                                    const std::string& object, int64_t offset,
                                                                    int64_t length) {
  const std::string what = base::Format("download %q from bucket %s", object, bucket);
  auto generation = std::make_shared<int64_t>(0);
  RangeOpener open = [c = shared_from_this(), bucket, object, what, generation](const Context& octx, int64_t pos,
                                                                                int64_t wantEnd) {
    return openMediaRange(*c, octx, bucket, object, what, *generation, pos, wantEnd);
  };
  return OpenRangeReader(
      ctx, std::move(open), offset, length,
      RangeReaderOptions{.retry = opt_.retry, .logger = opt_.logger, .what = what, .object = object});
}

// --- uploads ------------------------------------------------------------------------------

Result<ObjectAttrs> StorageClient::Upload(const Context& ctx, const std::string& bucket, const UploadRequest& u,
                                          base::ReaderAt& src, int64_t size) {
  if (size > opt_.multipartLimit) return uploadResumable(ctx, bucket, u, src, size);
  return uploadMultipart(ctx, bucket, u, src, size);
}

namespace {

Result<ObjectAttrs> objectFromReply(const Reply& rep, const std::string& what) {
  auto j = parseJSON(rep.body);
  if (!j || !j->is_object()) return base::Errorf("%s: the response is not a JSON object", what);
  return objectFromJSON(*j);
}

std::string uploadWhat(const std::string& bucket, const UploadRequest& u) {
  return base::Format("upload %q to bucket %s", u.name, bucket);
}

}  // namespace

// Metadata and content in one multipart/related request. With the
// "does not exist" precondition a repeat is harmless, so it is retried.
Result<ObjectAttrs> StorageClient::uploadMultipart(const Context& ctx, const std::string& bucket,
                                                   const UploadRequest& u, base::ReaderAt& src, int64_t size) {
  const std::string boundary = randomBoundary();
  auto body = std::make_shared<ConcatBody>();
  body->AddText("--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metadataJSON(u) +
                "\r\n--" + boundary + "\r\nContent-Type: " + u.contentType + "\r\n\r\n");
  body->AddRange(src, 0, size);
  body->AddText("\r\n--" + boundary + "--\r\n");

  HttpRequest req;
  req.method = "POST";
  req.url = UploadURL(opt_.endpoint, bucket, "multipart");
  if (u.ifNotExists) req.url += "&ifGenerationMatch=0";
  req.what = uploadWhat(bucket, u);
  req.headers = {{"Content-Type", "multipart/related; boundary=" + boundary}, {"Accept", "application/json"}};
  req.body = body;
  auto rep = roundTrip(*this, *http_, ctx, req, u.ifNotExists, kSmallResponseLimit);
  if (!rep) return rep.error();
  if (rep->resp.status != 200 && rep->resp.status != 201) return apiError(rep->resp.status, req.what, rep->body, true);
  return objectFromReply(*rep, req.what);
}

namespace {

// The chunks of a resumable upload. `ended` says whether the session is over
// (completed, or gone at the service); otherwise the caller abandons it.
Result<ObjectAttrs> sendChunks(StorageClient& c, HttpClient& http, const Context& ctx, const std::string& session,
                               const std::string& what, const UploadRequest& u, base::ReaderAt& src, int64_t size,
                               bool& ended) {
  const StorageOptions& opt = c.options();
  const int64_t chunk = std::max<int64_t>(opt.chunkSize / (256 << 10), 1) * (256 << 10);
  int64_t pos = 0;
  bool askStatus = false;
  for (Retrier tries(ctx, opt.retry, opt.retry.maxAttempts);;) {
    if (Error err = ctx.Err()) return err;
    HttpRequest put;
    put.method = "PUT";
    put.url = session;
    put.what = what;
    const int64_t n = askStatus ? 0 : std::min(chunk, size - pos);
    if (n > 0) {
      put.headers.emplace_back("Content-Range", base::Format("bytes %d-%d/%d", pos, pos + n - 1, size));
      auto body = std::make_shared<ConcatBody>();
      body->AddRange(src, pos, n);
      put.body = body;
    } else {
      put.headers.emplace_back("Content-Range", base::Format("bytes */%d", size));
    }
    auto rep = roundTrip(c, http, ctx, put, false, kSmallResponseLimit, false);
    const bool transient = rep ? RetryableStatus(rep->resp.status) : IsTransportError(rep.error());
    if (transient) {
      if (!tries.Failed()) {
        if (!rep) return rep.error();
        return apiError(rep->resp.status, what, rep->body, true);
      }
      opt.logger.Debug("upload chunk failed, asking the session where it stands",
                       {{"object", u.name}, {"offset", pos}, {"attempt", tries.failures()}});
      if (Error err = tries.Backoff()) return err;
      askStatus = true;
      continue;
    }
    if (!rep) return rep.error();  // the source failed, or the context ended
    askStatus = false;
    const int status = rep->resp.status;
    if (status == 308) {
      const int64_t held = persistedEnd(rep->resp);
      if (held > pos) tries.Progressed();
      pos = held;
      if (pos > size) return base::Errorf("%s: the session holds more bytes than the file has", what);
      continue;
    }
    if (status == 200 || status == 201) {
      ended = true;
      return objectFromReply(*rep, what);
    }
    if (status == 404 || status == 410) {
      ended = true;  // the session is gone already
      return base::Errorf("%s: the upload session expired (HTTP %d)", what, status);
    }
    return apiError(status, what, rep->body, true);
  }
}

// Cancels a session on a context of its own: the caller's may have ended,
// which is often why the session is being abandoned. Failures are ignored.
void abandonSession(HttpClient& http, const std::string& session) {
  auto [c, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(10));
  HttpRequest del;
  del.method = "DELETE";
  del.url = session;
  del.what = "cancel upload session";
  std::string body;
  (void)http.Do(c, del, body, kErrorBodyLimit);
  cancel();
}

}  // namespace

// A resumable session: the content goes in chunks, and after a failure the
// session says how much it holds, so the upload carries on from there
// instead of starting again.
Result<ObjectAttrs> StorageClient::uploadResumable(const Context& ctx, const std::string& bucket,
                                                   const UploadRequest& u, base::ReaderAt& src, int64_t size) {
  const std::string what = uploadWhat(bucket, u);
  HttpRequest init;
  init.method = "POST";
  init.url = UploadURL(opt_.endpoint, bucket, "resumable");
  if (u.ifNotExists) init.url += "&ifGenerationMatch=0";
  init.what = what;
  init.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                  {"X-Upload-Content-Type", u.contentType},
                  {"X-Upload-Content-Length", std::to_string(size)}};
  init.body = std::make_shared<ConcatBody>(metadataJSON(u));
  auto started = roundTrip(*this, *http_, ctx, init, u.ifNotExists, kSmallResponseLimit);
  if (!started) return started.error();
  if (started->resp.status != 200 && started->resp.status != 201) {
    return apiError(started->resp.status, what, started->body, true);
  }
  // The session URL is a credential of its own: it is never logged or shown.
  const std::string session = started->resp.Header("Location");
  const bool secure = opt_.endpoint.starts_with("https://");
  if (!(session.starts_with("https://") || (!secure && session.starts_with("http://")))) {
    return base::Errorf("%s: the service gave no usable upload session", what);
  }

  bool ended = false;
  auto attrs = sendChunks(*this, *http_, ctx, session, what, u, src, size, ended);
  // A session left behind is cancelled, so no partial upload lingers. Done
  // here and not from a destructor: it is a network call that may wait.
  if (!attrs && !ended) abandonSession(*http_, session);
  return attrs;
}

// --- deletion ------------------------------------------------------------------------------

// Objects here are written once and never replaced, so repeating a delete
// can only meet the same object or a 404.
Error StorageClient::Delete(const Context& ctx, const std::string& bucket, const std::string& object) {
  HttpRequest req;
  req.method = "DELETE";
  req.url = ObjectURL(opt_.endpoint, bucket, object);
  req.what = base::Format("delete %q from bucket %s", object, bucket);
  auto rep = roundTrip(*this, *http_, ctx, req, true, kSmallResponseLimit);
  if (!rep) return rep.error();
  if (rep->resp.status == 200 || rep->resp.status == 204) return Error();
  return apiError(rep->resp.status, req.what, rep->body, true);
}

Result<ObjectAttrs> StorageClient::Attrs(const Context& ctx, const std::string& bucket, const std::string& object) {
  HttpRequest req;
  req.url = ObjectURL(opt_.endpoint, bucket, object);
  req.what = base::Format("read attributes of %q in bucket %s", object, bucket);
  req.headers = {{"Accept", "application/json"}};
  auto rep = roundTrip(*this, *http_, ctx, req, true, kSmallResponseLimit);
  if (!rep) return rep.error();
  if (rep->resp.status != 200) return apiError(rep->resp.status, req.what, rep->body, true);
  return objectFromReply(*rep, req.what);
}

}  // namespace tarnwell::gs
