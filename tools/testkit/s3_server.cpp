#include "testkit/s3_server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <set>
#include <variant>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "s3/sigv4.h"
#include "s3/xml.h"
#include "testkit/http_server.h"
#include "testkit/http_wire.h"

namespace testkit {

using Clock = std::chrono::system_clock;
using Op = S3Server::Op;
using http::Handled;
using HttpRequest = http::Request;
using HttpResponse = http::Response;
using Query = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr int64_t kMaxKeys = 1000;
constexpr size_t kMaxKeyBytes = 1024;
constexpr size_t kMaxMetadataBytes = 2048;
constexpr auto kMaxSkew = std::chrono::minutes(15);

// --- encodings ----------------------------------------------------------------

std::string HexOf(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string Md5Raw(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string HexText(std::string_view raw) {
  return HexOf(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::optional<std::string> UnhexText(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = http::HexValue(hex[i]), lo = http::HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string Rfc1123(Clock::time_point t) {
  const time_t secs = Clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string Iso8601(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

// "20130524T000000Z"
std::optional<Clock::time_point> ParseAmzDate(std::string_view s) {
  struct tm tm {};
  const std::string text(s);
  const char* end = strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  if (!end || *end != '\0' || text.size() != 16) return std::nullopt;
  return Clock::from_time_t(timegm(&tm));
}

// An aws-chunked body: "hex-size[;chunk-signature=...]\r\n data \r\n" ...
// up to a zero-size chunk and its trailers.
std::optional<std::string> DecodeAwsChunked(std::string_view body) {
  std::string out;
  for (size_t at = 0;;) {
    size_t eol = body.find("\r\n", at);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view sizeText = body.substr(at, eol - at);
    sizeText = sizeText.substr(0, sizeText.find(';'));
    if (sizeText.empty() || sizeText.size() > 15) return std::nullopt;
    int64_t size = 0;
    for (char c : sizeText) {
      int v = http::HexValue(c);
      if (v < 0) return std::nullopt;
      size = size * 16 + v;
    }
    at = eol + 2;
    if (size == 0) return out;  // trailers (checksums) follow; not checked
    if (body.size() - at < static_cast<size_t>(size) + 2) return std::nullopt;
    out.append(body.substr(at, static_cast<size_t>(size)));
    at += static_cast<size_t>(size);
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
  }
}

// --- answers ----------------------------------------------------------------------

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kXmlns = " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"";

HttpResponse Xml(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/xml");
  r.body = kXmlHead + body;
  return r;
}

HttpResponse S3Error(int status, const std::string& code, const std::string& message,
                     const std::string& resource = "") {
  return Xml(status, "<Error><Code>" + code + "</Code><Message>" + tarnwell::s3::XMLEscape(message) +
                         "</Message><Resource>" + tarnwell::s3::XMLEscape(resource) +
                         "</Resource><RequestId>testkit</RequestId></Error>");
}

HttpResponse FaultResponse(int status) {
  switch (status) {
    case 500: return S3Error(status, "InternalError", "We encountered an internal error. Please try again.");
    case 503: return S3Error(status, "SlowDown", "Please reduce your request rate.");
    case 403: return S3Error(status, "AccessDenied", "Access Denied");
    default: return S3Error(status, "ServiceUnavailable", http::Reason(status));
  }
}

HttpResponse NoContent() {
  HttpResponse r;
  r.status = 204;
  return r;
}

// --- objects and requests ---------------------------------------------------------

struct Object {
  std::shared_ptr<const std::string> data;
  std::map<std::string, std::string> metadata;
  std::string contentType = "binary/octet-stream";
  std::string etag;
  Clock::time_point lastModified;
};

struct Part {
  std::string data;
  std::string etag;
};

struct Upload {
  std::string bucket, key;
  std::map<std::string, std::string> metadata;
  std::string contentType;
  std::map<int, Part> parts;
  Clock::time_point initiated;
};

// A request taken apart: the bucket and key (virtual-hosted or path-style)
// and the query, all decoded.
struct Route {
  std::string bucket, key;
  bool hasKey = false;
  std::string rawPath;
  Query query;
  std::map<std::string, std::string> q;
  bool Has(const char* name) const { return q.count(name) > 0; }
  std::string Get(const char* name) const {
    auto it = q.find(name);
    return it == q.end() ? "" : it->second;
  }
};

std::optional<Route> RouteRequest(const HttpRequest& req, const std::string& vhostDomain) {
  Route r;
  std::string_view target = req.target;
  size_t qm = target.find('?');
  r.rawPath = std::string(target.substr(0, qm));
  if (qm != std::string_view::npos) {
    for (std::string_view qs = target.substr(qm + 1); !qs.empty();) {
      size_t amp = qs.find('&');
      std::string_view kv = qs.substr(0, amp);
      size_t eq = kv.find('=');
      auto k = http::PercentDecode(kv.substr(0, eq), false);
      auto v = http::PercentDecode(eq == std::string_view::npos ? "" : kv.substr(eq + 1), false);
      if (!k || !v) return std::nullopt;
      if (!k->empty()) {
        r.query.emplace_back(*k, *v);
        r.q[*k] = *v;
      }
      qs = amp == std::string_view::npos ? std::string_view() : qs.substr(amp + 1);
    }
  }
  auto path = http::PercentDecode(r.rawPath, false);
  if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
  std::string host = http::Lower(req.HeaderOr("host"));
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    host.resize(colon);
  }
  const std::string suffix = "." + vhostDomain;
  if (!vhostDomain.empty() && host.size() > suffix.size() && host.ends_with(suffix)) {
    r.bucket = host.substr(0, host.size() - suffix.size());
    r.key = path->substr(1);
    r.hasKey = !r.key.empty();
    return r;
  }
  std::string_view p = std::string_view(*path).substr(1);
  size_t slash = p.find('/');
  r.bucket = std::string(p.substr(0, slash));
  if (slash != std::string_view::npos) {
    r.key = std::string(p.substr(slash + 1));
    r.hasKey = !r.key.empty();
  }
  return r;
}

// A Range header resolved against a size: [first, last], the answer that
// refuses it, or nothing (no header, or one HTTP says to ignore).
using RangeResult = std::variant<std::monostate, std::pair<int64_t, int64_t>, HttpResponse>;
RangeResult ResolveRange(const std::string* header, int64_t size) {
  if (!header) return std::monostate();
  std::string_view v = http::Trim(*header);
  if (!v.starts_with("bytes=") || v.find(',') != std::string_view::npos) return std::monostate();
  v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::monostate();
  auto a = http::ParseInt(http::Trim(v.substr(0, dash)));
  auto b = http::ParseInt(http::Trim(v.substr(dash + 1)));
  const bool aEmpty = http::Trim(v.substr(0, dash)).empty(), bEmpty = http::Trim(v.substr(dash + 1)).empty();
  int64_t first = 0, last = size - 1;
  if (aEmpty) {
    if (!b || *b == 0) return std::monostate();
    first = std::max<int64_t>(0, size - *b);
  } else {
    if (!a || (!bEmpty && (!b || *b < *a))) return std::monostate();
    first = *a;
    if (!bEmpty) last = std::min(*b, size - 1);
  }
  if (first >= size) {
    HttpResponse err = S3Error(416, "InvalidRange", "The requested range is not satisfiable");
    err.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return err;
  }
  return std::make_pair(first, last);
}

}  // namespace

// --- the server's state ---------------------------------------------------------------

struct S3Server::State {
  mutable base::Mutex mu;
  std::string region GUARDED_BY(mu) = "us-east-1";
  std::string vhostDomain GUARDED_BY(mu) = "localhost";
  int64_t minPartSize GUARDED_BY(mu) = 5 << 20;
  ConditionalWrites conditional GUARDED_BY(mu) = ConditionalWrites::kHonoured;
  struct Key {
    std::string secret, token;
  };
  std::map<std::string, Key> keys GUARDED_BY(mu) = {{kAccessKeyId, {kSecretAccessKey, ""}}};
  std::map<std::string, std::map<std::string, Object>> buckets GUARDED_BY(mu);
  std::map<std::string, Upload> uploads GUARDED_BY(mu);
  uint64_t nextUpload GUARDED_BY(mu) = 1;
  struct Fail {
    int count, status;
    Op op;
  };
  std::vector<Fail> fails GUARDED_BY(mu);
  std::map<std::string, int> failKeys GUARDED_BY(mu);  // key -> status of every request for it
  std::function<void(const Request&)> observer GUARDED_BY(mu);
  std::atomic<uint64_t> requestIds{0};

  Handled Handle(const HttpRequest& req) EXCLUDES(mu);

  // With mu held.
  std::optional<HttpResponse> Authenticate(const HttpRequest& req, const Route& r, std::string& body) REQUIRES(mu);
  std::optional<HttpResponse> TakeFault(Op op) REQUIRES(mu);
  Handled Dispatch(const HttpRequest& req, const Route& r, const std::string& body) REQUIRES(mu);
  HttpResponse ListBuckets() REQUIRES(mu);
  HttpResponse Bucket(const HttpRequest& req, const Route& r) REQUIRES(mu);
  HttpResponse List(const Route& r) REQUIRES(mu);
  HttpResponse ListUploads(const Route& r) REQUIRES(mu);
  HttpResponse DeleteObjects(const HttpRequest& req, const Route& r, const std::string& body) REQUIRES(mu);
  Handled GetObject(const HttpRequest& req, const Route& r, bool head) REQUIRES(mu);
  HttpResponse PutObject(const HttpRequest& req, const Route& r, const std::string& body) REQUIRES(mu);
  HttpResponse CreateUpload(const HttpRequest& req, const Route& r) REQUIRES(mu);
  HttpResponse UploadPart(const Route& r, const std::string& body) REQUIRES(mu);
  HttpResponse CompleteUpload(const HttpRequest& req, const Route& r, const std::string& body) REQUIRES(mu);
  HttpResponse ListParts(const Route& r) REQUIRES(mu);
  // The answer refusing a conditional write, or nothing to let it go on.
  std::optional<HttpResponse> CheckIfNoneMatch(const HttpRequest& req, const std::map<std::string, Object>& bucket,
                                               const std::string& key) REQUIRES(mu);
  // The upload a request names, or the answer refusing it.
  std::variant<Upload*, HttpResponse> FindUpload(const Route& r) REQUIRES(mu);

  Object MakeObject(std::shared_ptr<const std::string> data, std::string etag,
                    std::map<std::string, std::string> metadata, std::string contentType) {
    Object o;
    o.data = std::move(data);
    o.etag = std::move(etag);
    o.metadata = std::move(metadata);
    if (!contentType.empty()) o.contentType = std::move(contentType);
    o.lastModified = Clock::now();
    return o;
  }
};

namespace {

// The x-amz-meta-* headers, without the prefix.
std::map<std::string, std::string> MetadataOf(const HttpRequest& req) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : req.headers) {
    if (k.starts_with("x-amz-meta-")) out[k.substr(11)] = std::string(http::Trim(v));
  }
  return out;
}

size_t MetadataBytes(const std::map<std::string, std::string>& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) n += k.size() + v.size();
  return n;
}

Op OpOf(const HttpRequest& req, const Route& r) {
  if (r.bucket.empty()) return Op::kBucket;
  if (!r.hasKey) {
    if (req.method == "GET" && r.Has("uploads")) return Op::kMultipart;
    if (req.method == "GET" && (r.Has("list-type") || r.q.empty())) return Op::kList;
    if (req.method == "POST" && r.Has("delete")) return Op::kDelete;
    return Op::kBucket;
  }
  if (r.Has("uploads") || r.Has("uploadId")) return Op::kMultipart;
  if (req.method == "GET") return Op::kGet;
  if (req.method == "HEAD") return Op::kHead;
  if (req.method == "PUT") return Op::kPut;
  if (req.method == "DELETE") return Op::kDelete;
  return Op::kAny;
}

}  // namespace

std::optional<HttpResponse> S3Server::State::Authenticate(const HttpRequest& req, const Route& r, std::string& body) {
  const std::string* authz = req.Header("authorization");
  if (!authz) return S3Error(403, "AccessDenied", "Anonymous access is not allowed: sign the request");
  auto a = tarnwell::s3::ParseAuthorization(*authz);
  if (!a) return S3Error(400, "AuthorizationHeaderMalformed", "The authorization header is malformed");
  auto key = keys.find(a->accessKeyId);
  if (key == keys.end()) {
    return S3Error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
  }
  if (a->region != region || a->service != "s3") {
    return S3Error(
        400, "AuthorizationHeaderMalformed",
        "The authorization header is malformed; the region '" + a->region + "' is wrong; expecting '" + region + "'");
  }
  const std::string* amzDate = req.Header("x-amz-date");
  auto when = amzDate ? ParseAmzDate(*amzDate) : std::nullopt;
  if (!when || amzDate->substr(0, 8) != a->date) {
    return S3Error(403, "AccessDenied", "AWS authentication requires a valid x-amz-date matching the credential date");
  }
  const auto now = Clock::now();
  if (*when > now + kMaxSkew || *when < now - kMaxSkew) {
    return S3Error(403, "RequestTimeTooSkewed",
                   "The difference between the request time and the current time is too large.");
  }
  const std::string* payload = req.Header("x-amz-content-sha256");
  if (!payload) return S3Error(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256");
  const std::string* token = req.Header("x-amz-security-token");
  if ((token ? *token : "") != key->second.token) {
    return S3Error(403, "InvalidToken", "The provided token is malformed or otherwise invalid.");
  }
  const std::set<std::string> signedSet(a->signedHeaders.begin(), a->signedHeaders.end());
  if (!signedSet.count("host") || !signedSet.count("x-amz-date") || !signedSet.count("x-amz-content-sha256")) {
    return S3Error(403, "AccessDenied", "host, x-amz-date and x-amz-content-sha256 must be signed");
  }
  tarnwell::s3::Headers signedHeaders;
  for (const auto& [k, v] : req.headers) {
    if (signedSet.count(k)) signedHeaders.emplace_back(k, v);
  }
  const auto canon = tarnwell::s3::CanonicalHeaders(signedHeaders);
  std::string listed;
  for (const std::string& h : a->signedHeaders) listed += (listed.empty() ? "" : ";") + h;
  const std::string canonicalRequest =
      tarnwell::s3::CanonicalRequest(req.method, tarnwell::s3::UriEncode(*http::PercentDecode(r.rawPath, false), true),
                                     tarnwell::s3::CanonicalQuery(r.query), {canon.canonical, listed}, *payload);
  const std::string expected = tarnwell::s3::SignatureOf(
      key->second.secret, a->date, a->region, "s3",
      tarnwell::s3::StringToSign(*amzDate, tarnwell::s3::Scope(a->date, a->region, "s3"), canonicalRequest));
  if (canon.signedHeaders != listed || expected != a->signature) {
    return S3Error(403, "SignatureDoesNotMatch",
                   "The request signature we calculated does not match the signature you provided. Check your key "
                   "and signing method.");
  }
  if (payload->starts_with("STREAMING-")) {
    auto decoded = DecodeAwsChunked(req.body);
    if (!decoded) return S3Error(400, "IncompleteBody", "The aws-chunked body is malformed");
    if (auto n = http::ParseInt(req.HeaderOr("x-amz-decoded-content-length"));
        !n || *n != static_cast<int64_t>(decoded->size())) {
      return S3Error(400, "IncompleteBody", "The body does not have x-amz-decoded-content-length bytes");
    }
    body = std::move(*decoded);
  } else if (*payload == tarnwell::s3::kUnsignedPayload) {
    body = req.body;
  } else if (*payload == tarnwell::s3::PayloadHash(req.body)) {
    body = req.body;
  } else {
    return S3Error(400, "XAmzContentSHA256Mismatch",
                   "The provided 'x-amz-content-sha256' header does not match what was computed.");
  }
  return std::nullopt;
}

std::optional<HttpResponse> S3Server::State::TakeFault(Op op) {
  for (auto it = fails.begin(); it != fails.end(); ++it) {
    if (it->count > 0 && (it->op == Op::kAny || it->op == op)) {
      const int status = it->status;
      if (--it->count == 0) fails.erase(it);
      return FaultResponse(status);
    }
  }
  return std::nullopt;
}

Handled S3Server::State::Handle(const HttpRequest& req) {
  base::MutexLock lk(mu);
  auto r = RouteRequest(req, vhostDomain);
  Handled h;
  if (!r) {
    h.resp = S3Error(400, "InvalidURI", "Couldn't parse the specified URI.");
  } else {
    h.op = static_cast<int>(OpOf(req, *r));
    std::string body;
    if (auto refused = Authenticate(req, *r, body)) {
      h.resp = std::move(*refused);
    } else if (auto fault = TakeFault(static_cast<Op>(h.op))) {
      h.resp = std::move(*fault);
    } else if (auto it = failKeys.find(r->key); r->hasKey && it != failKeys.end()) {
      h.resp = FaultResponse(it->second);
    } else {
      const int op = h.op;
      h = Dispatch(req, *r, body);
      h.op = op;
    }
  }
  h.resp.headers.emplace_back("x-amz-request-id", base::Format("%d", ++requestIds));
  if (req.method == "HEAD" && !h.resp.media) h.resp.body.clear();  // HEAD answers carry no body
  return h;
}

Handled S3Server::State::Dispatch(const HttpRequest& req, const Route& r, const std::string& body) {
  Handled h;
  const std::string& m = req.method;
  if (r.bucket.empty()) {
    h.resp = m == "GET" ? ListBuckets() : S3Error(405, "MethodNotAllowed", "The specified method is not allowed");
    return h;
  }
  if (!r.hasKey) {
    if (m == "GET" && r.Has("uploads")) {
      h.resp = ListUploads(r);
    } else if (m == "GET" && r.Get("list-type") == "2") {
      h.resp = List(r);
    } else if (m == "POST" && r.Has("delete")) {
      h.resp = DeleteObjects(req, r, body);
    } else {
      h.resp = Bucket(req, r);
    }
    return h;
  }
  if (!buckets.count(r.bucket)) {
    h.resp = S3Error(404, "NoSuchBucket", "The specified bucket does not exist", "/" + r.bucket);
    return h;
  }
  if (r.key.size() > kMaxKeyBytes) {
    h.resp = S3Error(400, "KeyTooLongError", "Your key is too long");
    return h;
  }
  if (m == "GET" && r.Has("uploadId")) {
    h.resp = ListParts(r);
  } else if (m == "GET" || m == "HEAD") {
    return GetObject(req, r, m == "HEAD");
  } else if (m == "PUT" && r.Has("uploadId")) {
    h.resp = UploadPart(r, body);
  } else if (m == "PUT") {
    h.resp = PutObject(req, r, body);
  } else if (m == "POST" && r.Has("uploads")) {
    h.resp = CreateUpload(req, r);
  } else if (m == "POST" && r.Has("uploadId")) {
    h.resp = CompleteUpload(req, r, body);
  } else if (m == "DELETE" && r.Has("uploadId")) {
    auto up = FindUpload(r);
    if (auto* fail = std::get_if<HttpResponse>(&up)) {
      h.resp = *fail;
    } else {
      uploads.erase(r.Get("uploadId"));
      h.resp = NoContent();
    }
  } else if (m == "DELETE") {
    buckets[r.bucket].erase(r.key);
    h.resp = NoContent();
  } else {
    h.resp = S3Error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
  }
  return h;
}

HttpResponse S3Server::State::ListBuckets() {
  std::string xml = std::string("<ListAllMyBucketsResult") + kXmlns +
                    "><Owner><ID>testkit</ID><DisplayName>testkit</DisplayName></Owner><Buckets>";
  for (const auto& [name, objects] : buckets) {
    xml += "<Bucket><Name>" + tarnwell::s3::XMLEscape(name) + "</Name><CreationDate>" + Iso8601(Clock::now()) +
           "</CreationDate></Bucket>";
  }
  return Xml(200, xml + "</Buckets></ListAllMyBucketsResult>");
}

HttpResponse S3Server::State::Bucket(const HttpRequest& req, const Route& r) {
  const bool exists = buckets.count(r.bucket) > 0;
  const std::string resource = "/" + r.bucket;
  if (req.method == "PUT") {
    buckets[r.bucket];
    HttpResponse resp;
    resp.headers.emplace_back("Location", resource);
    return resp;
  }
  if (!exists) return S3Error(404, "NoSuchBucket", "The specified bucket does not exist", resource);
  if (req.method == "HEAD") return HttpResponse{};
  if (req.method == "DELETE") {
    if (!buckets[r.bucket].empty())
      return S3Error(409, "BucketNotEmpty", "The bucket you tried to delete is not empty");
    buckets.erase(r.bucket);
    return NoContent();
  }
  if (req.method == "GET") {
    return S3Error(501, "NotImplemented", "Only ListObjectsV2 (list-type=2) lists this server's buckets");
  }
  return S3Error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
}

// ListObjectsV2. A continuation token is the last key or common prefix
// returned, hex-coded behind a letter saying which.
HttpResponse S3Server::State::List(const Route& r) {
  auto b = buckets.find(r.bucket);
  if (b == buckets.end()) return S3Error(404, "NoSuchBucket", "The specified bucket does not exist", "/" + r.bucket);
  const std::string prefix = r.Get("prefix"), delimiter = r.Get("delimiter"), startAfter = r.Get("start-after");
  int64_t maxKeys = kMaxKeys;
  if (r.Has("max-keys")) {
    auto n = http::ParseInt(r.Get("max-keys"));
    if (!n) return S3Error(400, "InvalidArgument", "Provided max-keys not an integer or within integer range");
    maxKeys = std::min(*n, kMaxKeys);
  }
  const bool urlEncode = r.Get("encoding-type") == "url";
  if (r.Has("encoding-type") && !urlEncode)
    return S3Error(400, "InvalidArgument", "Invalid Encoding Method specified in Request");
  std::string after = startAfter;
  bool afterPrefix = false;  // the token is a common prefix: skip everything under it
  if (r.Has("continuation-token")) {
    const std::string tok = r.Get("continuation-token");
    auto raw = tok.size() > 1 ? UnhexText(std::string_view(tok).substr(1)) : std::nullopt;
    if (!raw || (tok[0] != 'k' && tok[0] != 'p')) {
      return S3Error(400, "InvalidArgument", "The continuation token provided is incorrect");
    }
    after = *raw;
    afterPrefix = tok[0] == 'p';
  }
  auto enc = [&](const std::string& s) {
    return tarnwell::s3::XMLEscape(urlEncode ? tarnwell::s3::UriEncode(s, true) : s);
  };
  std::string contents, prefixes, last;
  char lastKind = 'k';
  int64_t count = 0;
  bool truncated = false;
  auto it = after.empty() ? b->second.lower_bound(prefix) : b->second.upper_bound(std::max(after, prefix));
  if (!after.empty() && after < prefix) it = b->second.lower_bound(prefix);
  for (; it != b->second.end(); ++it) {
    const std::string& key = it->first;
    if (!key.starts_with(prefix)) break;
    if (afterPrefix && key.starts_with(after)) continue;
    std::string common;
    if (!delimiter.empty()) {
      size_t d = key.find(delimiter, prefix.size());
      if (d != std::string::npos) common = key.substr(0, d + delimiter.size());
    }
    if (!common.empty() && common == last && lastKind == 'p') continue;
    if (count == maxKeys) {
      truncated = maxKeys > 0;  // max-keys=0 answers no keys and no token, as the service does
      break;
    }
    ++count;
    if (!common.empty()) {
      prefixes += "<CommonPrefixes><Prefix>" + enc(common) + "</Prefix></CommonPrefixes>";
      last = common;
      lastKind = 'p';
      continue;
    }
    const Object& o = it->second;
    contents += "<Contents><Key>" + enc(key) + "</Key><LastModified>" + Iso8601(o.lastModified) +
                "</LastModified><ETag>" + tarnwell::s3::XMLEscape(o.etag) + "</ETag><Size>" +
                std::to_string(o.data->size()) + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    last = key;
    lastKind = 'k';
  }
  std::string xml = std::string("<ListBucketResult") + kXmlns + "><Name>" + tarnwell::s3::XMLEscape(r.bucket) +
                    "</Name><Prefix>" + enc(prefix) + "</Prefix>";
  if (r.Has("start-after")) xml += "<StartAfter>" + enc(startAfter) + "</StartAfter>";
  if (r.Has("continuation-token")) {
    xml += "<ContinuationToken>" + tarnwell::s3::XMLEscape(r.Get("continuation-token")) + "</ContinuationToken>";
  }
  xml += "<KeyCount>" + std::to_string(count) + "</KeyCount><MaxKeys>" + std::to_string(maxKeys) + "</MaxKeys>";
  if (!delimiter.empty()) xml += "<Delimiter>" + enc(delimiter) + "</Delimiter>";
  if (urlEncode) xml += "<EncodingType>url</EncodingType>";
  xml += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
  if (truncated)
    xml += "<NextContinuationToken>" + std::string(1, lastKind) + HexText(last) + "</NextContinuationToken>";
  return Xml(200, xml + contents + prefixes + "</ListBucketResult>");
}

HttpResponse S3Server::State::ListUploads(const Route& r) {
  if (!buckets.count(r.bucket)) return S3Error(404, "NoSuchBucket", "The specified bucket does not exist");
  std::string xml = std::string("<ListMultipartUploadsResult") + kXmlns + "><Bucket>" +
                    tarnwell::s3::XMLEscape(r.bucket) + "</Bucket><IsTruncated>false</IsTruncated>";
  for (const auto& [id, up] : uploads) {
    if (up.bucket != r.bucket || !up.key.starts_with(r.Get("prefix"))) continue;
    xml += "<Upload><Key>" + tarnwell::s3::XMLEscape(up.key) + "</Key><UploadId>" + id + "</UploadId><Initiated>" +
           Iso8601(up.initiated) + "</Initiated><StorageClass>STANDARD</StorageClass></Upload>";
  }
  return Xml(200, xml + "</ListMultipartUploadsResult>");
}

HttpResponse S3Server::State::DeleteObjects(const HttpRequest& req, const Route& r, const std::string& body) {
  auto b = buckets.find(r.bucket);
  if (b == buckets.end()) return S3Error(404, "NoSuchBucket", "The specified bucket does not exist");
  bool checksummed = req.Header("content-md5") != nullptr;
  for (const auto& [k, v] : req.headers) checksummed = checksummed || k.starts_with("x-amz-checksum-");
  if (!checksummed) {
    return S3Error(400, "InvalidRequest", "Missing required header for this request: Content-MD5 or x-amz-checksum-*");
  }
  if (const std::string* md5 = req.Header("content-md5")) {
    auto want = http::Unbase64(http::Trim(*md5));
    if (!want || *want != Md5Raw(body)) return S3Error(400, "BadDigest", "The Content-MD5 you specified did not match");
  }
  const auto objects = tarnwell::s3::XMLElements(body, "Object");
  if (tarnwell::s3::XMLElements(body, "Delete").size() != 1 || objects.empty() || objects.size() > 1000) {
    return S3Error(400, "MalformedXML", "The XML you provided was not well-formed or did not validate");
  }
  const auto quiet = tarnwell::s3::XMLElements(body, "Quiet");
  const bool isQuiet = !quiet.empty() && http::Trim(quiet[0]) == "true";
  std::string xml = std::string("<DeleteResult") + kXmlns + ">";
  for (std::string_view obj : objects) {
    const auto keys = tarnwell::s3::XMLElements(obj, "Key");
    auto key = keys.size() == 1 ? std::optional<std::string>(tarnwell::s3::XMLUnescape(keys[0])) : std::nullopt;
    if (!key) return S3Error(400, "MalformedXML", "The XML you provided was not well-formed or did not validate");
    b->second.erase(*key);
    if (!isQuiet) xml += "<Deleted><Key>" + tarnwell::s3::XMLEscape(*key) + "</Key></Deleted>";
  }
  return Xml(200, xml + "</DeleteResult>");
}

Handled S3Server::State::GetObject(const HttpRequest& req, const Route& r, bool head) {
  Handled h;
  h.headOnly = head;
  auto& bucket = buckets[r.bucket];
  auto it = bucket.find(r.key);
  if (it == bucket.end()) {
    h.resp = S3Error(404, "NoSuchKey", "The specified key does not exist.", "/" + r.bucket + "/" + r.key);
    return h;
  }
  const Object& o = it->second;
  // A download that resumes pins the object by its ETag.
  // A store that ignores conditions (kIgnored) ignores this one too.
  if (const std::string* im = req.Header("if-match");
      im && conditional != ConditionalWrites::kIgnored && http::Trim(*im) != "*" && http::Trim(*im) != o.etag) {
    h.resp =
        S3Error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold", "If-Match");
    return h;
  }
  const int64_t size = static_cast<int64_t>(o.data->size());
  HttpResponse& resp = h.resp;
  resp.media = o.data;
  resp.begin = 0;
  resp.length = o.data->size();
  auto range = ResolveRange(req.Header("range"), size);
  if (auto* refused = std::get_if<HttpResponse>(&range)) {
    h.resp = *refused;
    return h;
  }
  if (auto* span = std::get_if<std::pair<int64_t, int64_t>>(&range)) {
    resp.status = 206;
    resp.begin = static_cast<size_t>(span->first);
    resp.length = static_cast<size_t>(span->second - span->first + 1);
    resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(span->first) + "-" +
                                                   std::to_string(span->second) + "/" + std::to_string(size));
  }
  resp.headers.emplace_back("Content-Type", o.contentType);
  resp.headers.emplace_back("Accept-Ranges", "bytes");
  resp.headers.emplace_back("ETag", o.etag);
  resp.headers.emplace_back("Last-Modified", Rfc1123(o.lastModified));
  for (const auto& [k, v] : o.metadata) resp.headers.emplace_back("x-amz-meta-" + k, v);
  return h;
}

std::optional<HttpResponse> S3Server::State::CheckIfNoneMatch(const HttpRequest& req,
                                                              const std::map<std::string, Object>& bucket,
                                                              const std::string& key) {
  if (req.Header("if-match")) {
    return S3Error(501, "NotImplemented", "A header you provided implies functionality that is not implemented",
                   "If-Match");
  }
  const std::string* inm = req.Header("if-none-match");
  if (!inm || conditional == ConditionalWrites::kIgnored) return std::nullopt;
  if (conditional == ConditionalWrites::kNotImplemented || http::Trim(*inm) != "*") {
    return S3Error(501, "NotImplemented", "A header you provided implies functionality that is not implemented",
                   "If-None-Match");
  }
  if (bucket.count(key)) {
    return S3Error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold",
                   "If-None-Match");
  }
  return std::nullopt;
}

HttpResponse S3Server::State::PutObject(const HttpRequest& req, const Route& r, const std::string& body) {
  if (req.Header("x-amz-copy-source")) return S3Error(501, "NotImplemented", "CopyObject is not implemented here");
  auto& bucket = buckets[r.bucket];
  if (auto refused = CheckIfNoneMatch(req, bucket, r.key)) return *refused;
  const std::string md5 = Md5Raw(body);
  if (const std::string* want = req.Header("content-md5")) {
    auto raw = http::Unbase64(http::Trim(*want));
    if (!raw || raw->size() != 16) return S3Error(400, "InvalidDigest", "The Content-MD5 you specified is not valid");
    if (*raw != md5) return S3Error(400, "BadDigest", "The Content-MD5 you specified did not match what we received");
  }
  auto metadata = MetadataOf(req);
  if (MetadataBytes(metadata) > kMaxMetadataBytes) {
    return S3Error(400, "MetadataTooLarge", "Your metadata headers exceed the maximum allowed metadata size");
  }
  const std::string etag = "\"" + HexText(md5) + "\"";
  bucket[r.key] =
      MakeObject(std::make_shared<const std::string>(body), etag, std::move(metadata), req.HeaderOr("content-type"));
  HttpResponse resp;
  resp.headers.emplace_back("ETag", etag);
  return resp;
}

HttpResponse S3Server::State::CreateUpload(const HttpRequest& req, const Route& r) {
  Upload up;
  up.bucket = r.bucket;
  up.key = r.key;
  up.metadata = MetadataOf(req);
  up.contentType = req.HeaderOr("content-type");
  up.initiated = Clock::now();
  if (MetadataBytes(up.metadata) > kMaxMetadataBytes) {
    return S3Error(400, "MetadataTooLarge", "Your metadata headers exceed the maximum allowed metadata size");
  }
  const std::string id =
      base::Format("upload-%d-%x", nextUpload++, static_cast<uint64_t>(up.initiated.time_since_epoch().count()));
  uploads[id] = std::move(up);
  return Xml(200, std::string("<InitiateMultipartUploadResult") + kXmlns + "><Bucket>" +
                      tarnwell::s3::XMLEscape(r.bucket) + "</Bucket><Key>" + tarnwell::s3::XMLEscape(r.key) +
                      "</Key><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>");
}

std::variant<Upload*, HttpResponse> S3Server::State::FindUpload(const Route& r) {
  auto it = uploads.find(r.Get("uploadId"));
  if (it == uploads.end() || it->second.bucket != r.bucket || it->second.key != r.key) {
    return S3Error(404, "NoSuchUpload",
                   "The specified upload does not exist. The upload ID may be invalid, or the upload may have been "
                   "aborted or completed.");
  }
  return &it->second;
}

HttpResponse S3Server::State::UploadPart(const Route& r, const std::string& body) {
  auto found = FindUpload(r);
  if (auto* fail = std::get_if<HttpResponse>(&found)) return *fail;
  auto n = http::ParseInt(r.Get("partNumber"));
  if (!n || *n < 1 || *n > 10000) {
    return S3Error(400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive");
  }
  const std::string etag = "\"" + HexText(Md5Raw(body)) + "\"";
  std::get<Upload*>(found)->parts[static_cast<int>(*n)] = Part{body, etag};
  HttpResponse resp;
  resp.headers.emplace_back("ETag", etag);
  return resp;
}

HttpResponse S3Server::State::CompleteUpload(const HttpRequest& req, const Route& r, const std::string& body) {
  auto found = FindUpload(r);
  if (auto* fail = std::get_if<HttpResponse>(&found)) return *fail;
  Upload& up = *std::get<Upload*>(found);
  const HttpResponse malformed =
      S3Error(400, "MalformedXML", "The XML you provided was not well-formed or did not validate");
  const auto parts = tarnwell::s3::XMLElements(body, "Part");
  if (tarnwell::s3::XMLElements(body, "CompleteMultipartUpload").size() != 1 || parts.empty()) return malformed;
  std::vector<const Part*> chosen;
  int prev = 0;
  for (std::string_view p : parts) {
    const auto nums = tarnwell::s3::XMLElements(p, "PartNumber"), etags = tarnwell::s3::XMLElements(p, "ETag");
    if (nums.size() != 1 || etags.size() != 1) return malformed;
    auto n = http::ParseInt(http::Trim(nums[0]));
    auto etag = tarnwell::s3::XMLUnescape(http::Trim(etags[0]));
    if (!n) return malformed;
    if (*n <= prev) return S3Error(400, "InvalidPartOrder", "The list of parts was not in ascending order.");
    prev = static_cast<int>(*n);
    auto it = up.parts.find(prev);
    auto unquote = [](std::string s) {
      if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
      return s;
    };
    if (it == up.parts.end() || unquote(it->second.etag) != unquote(etag)) {
      return S3Error(400, "InvalidPart", "One or more of the specified parts could not be found.");
    }
    chosen.push_back(&it->second);
  }
  for (size_t i = 0; i + 1 < chosen.size(); ++i) {
    if (static_cast<int64_t>(chosen[i]->data.size()) < minPartSize) {
      return S3Error(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size.");
    }
  }
  auto& bucket = buckets[r.bucket];
  if (auto refused = CheckIfNoneMatch(req, bucket, r.key)) return *refused;
  std::string data, md5s;
  for (const Part* p : chosen) {
    data += p->data;
    md5s += Md5Raw(p->data);
  }
  const std::string etag = "\"" + HexText(Md5Raw(md5s)) + "-" + std::to_string(chosen.size()) + "\"";
  bucket[r.key] =
      MakeObject(std::make_shared<const std::string>(std::move(data)), etag, std::move(up.metadata), up.contentType);
  uploads.erase(r.Get("uploadId"));
  return Xml(200, std::string("<CompleteMultipartUploadResult") + kXmlns + "><Location>/" +
                      tarnwell::s3::XMLEscape(r.bucket) + "/" + tarnwell::s3::XMLEscape(r.key) + "</Location><Bucket>" +
                      tarnwell::s3::XMLEscape(r.bucket) + "</Bucket><Key>" + tarnwell::s3::XMLEscape(r.key) +
                      "</Key><ETag>" + tarnwell::s3::XMLEscape(etag) + "</ETag></CompleteMultipartUploadResult>");
}

HttpResponse S3Server::State::ListParts(const Route& r) {
  auto found = FindUpload(r);
  if (auto* fail = std::get_if<HttpResponse>(&found)) return *fail;
  const Upload& up = *std::get<Upload*>(found);
  std::string xml = std::string("<ListPartsResult") + kXmlns + "><Bucket>" + tarnwell::s3::XMLEscape(r.bucket) +
                    "</Bucket><Key>" + tarnwell::s3::XMLEscape(r.key) + "</Key><UploadId>" +
                    tarnwell::s3::XMLEscape(r.Get("uploadId")) + "</UploadId><IsTruncated>false</IsTruncated>";
  for (const auto& [n, p] : up.parts) {
    xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + tarnwell::s3::XMLEscape(p.etag) +
           "</ETag><Size>" + std::to_string(p.data.size()) + "</Size></Part>";
  }
  return Xml(200, xml + "</ListPartsResult>");
}

// --- the public face ---------------------------------------------------------------------

base::Result<std::unique_ptr<S3Server>> S3Server::Start() {
  std::unique_ptr<S3Server> s(new S3Server());
  s->state_ = std::make_shared<State>();
  State* st = s->state_.get();
  auto srv = http::Server::Start([st](const HttpRequest& req) { return st->Handle(req); });
  if (!srv) return srv.error();
  s->http_ = std::move(*srv);
  s->http_->OnRequest([st](const http::Server::Logged& l) {
    std::function<void(const Request&)> observe;
    {
      base::MutexLock lk(st->mu);
      observe = st->observer;
    }
    if (observe) observe(Request{l.method, l.target, static_cast<Op>(l.op), l.status});
  });
  return s;
}

S3Server::~S3Server() { http_.reset(); }

uint16_t S3Server::port() const { return http_->port(); }
std::string S3Server::endpoint() const { return "http://127.0.0.1:" + std::to_string(port()); }

void S3Server::SetRegion(const std::string& region) {
  base::MutexLock lk(state_->mu);
  state_->region = region;
}

std::string S3Server::region() const {
  base::MutexLock lk(state_->mu);
  return state_->region;
}

void S3Server::AddCredentials(const std::string& accessKeyId, const std::string& secret,
                              const std::string& sessionToken) {
  base::MutexLock lk(state_->mu);
  state_->keys[accessKeyId] = {secret, sessionToken};
}

void S3Server::SetVirtualHostDomain(const std::string& domain) {
  base::MutexLock lk(state_->mu);
  state_->vhostDomain = http::Lower(domain);
}

void S3Server::SetMinPartSize(int64_t bytes) {
  base::MutexLock lk(state_->mu);
  state_->minPartSize = bytes;
}

void S3Server::SetConditionalWrites(ConditionalWrites mode) {
  base::MutexLock lk(state_->mu);
  state_->conditional = mode;
}

void S3Server::CreateBucket(const std::string& bucket) {
  base::MutexLock lk(state_->mu);
  state_->buckets[bucket];
}

void S3Server::PutObject(const std::string& bucket, const std::string& key, std::string data,
                         std::map<std::string, std::string> metadata,
                         std::optional<std::chrono::system_clock::time_point> lastModified) {
  base::MutexLock lk(state_->mu);
  const std::string etag = "\"" + HexText(Md5Raw(data)) + "\"";
  Object o = state_->MakeObject(std::make_shared<const std::string>(std::move(data)), etag, std::move(metadata), "");
  if (lastModified) o.lastModified = *lastModified;
  state_->buckets[bucket][key] = std::move(o);
}

std::optional<S3Server::ObjectInfo> S3Server::GetObject(const std::string& bucket, const std::string& key) const {
  base::MutexLock lk(state_->mu);
  auto b = state_->buckets.find(bucket);
  if (b == state_->buckets.end()) return std::nullopt;
  auto it = b->second.find(key);
  if (it == b->second.end()) return std::nullopt;
  const Object& o = it->second;
  return ObjectInfo{key, o.data, o.metadata, o.contentType, o.etag, o.lastModified};
}

std::vector<std::string> S3Server::ObjectKeys(const std::string& bucket) const {
  base::MutexLock lk(state_->mu);
  std::vector<std::string> out;
  auto b = state_->buckets.find(bucket);
  if (b != state_->buckets.end()) {
    for (const auto& [k, o] : b->second) out.push_back(k);
  }
  return out;
}

int S3Server::PendingUploads(const std::string& bucket) const {
  base::MutexLock lk(state_->mu);
  return static_cast<int>(std::count_if(state_->uploads.begin(), state_->uploads.end(),
                                        [&](const auto& u) { return u.second.bucket == bucket; }));
}

void S3Server::FailNext(int count, int status, Op op) {
  base::MutexLock lk(state_->mu);
  if (count > 0) state_->fails.push_back({count, status, op});
}

void S3Server::FailKey(const std::string& key, int status) {
  base::MutexLock lk(state_->mu);
  state_->failKeys[key] = status;
}

void S3Server::ClearFaults() {
  {
    base::MutexLock lk(state_->mu);
    state_->fails.clear();
    state_->failKeys.clear();
  }
  http_->ClearDownloadFaults();
}

std::vector<S3Server::Request> S3Server::Requests() const {
  std::vector<Request> out;
  for (const auto& l : http_->Requests()) out.push_back({l.method, l.target, static_cast<Op>(l.op), l.status});
  return out;
}

void S3Server::OnRequest(std::function<void(const Request&)> fn) {
  base::MutexLock lk(state_->mu);
  state_->observer = std::move(fn);
}

}  // namespace testkit
