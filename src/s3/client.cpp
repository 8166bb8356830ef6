#include "s3/client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <deque>
#include <random>
#include <set>

#include "base/format.h"
#include "objstore/exchange.h"
#include "objstore/range_reader.h"
#include "objstore/rfc3339.h"
#include "s3/xml.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell::s3 {

using objstore::ConcatBody;
using objstore::HttpStream;
using objstore::IsTransportError;
using objstore::ObjectInfo;
using objstore::ParseInt64;

const Error ErrConditionalWriteUnsupported = Error::New(
    "the store does not support conditional writes (If-None-Match: *), so it cannot refuse to replace an "
    "object; nothing was written");

bool IsPreconditionFailed(const Error& err) {
  const APIError* e = base::As<APIError>(err);
  return e != nullptr && e->Status == 412;
}

namespace {

constexpr int64_t kErrorBodyLimit = 64 << 10;
constexpr const char* kMetaPrefix = "x-amz-meta-";

// 408, 429 and 5xx but 501: a store that does not implement a request form
// never will.
bool retryableStatus(int status) { return status != 501 && objstore::RetryableStatus(status); }

// The hex SHA-256 of a request body, read through its ReadAt.
Result<std::string> bodyHash(objstore::RequestBody& body) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error::New("s3: cannot hash the body");
  std::vector<uint8_t> buf(256 << 10);
  for (int64_t off = 0; off < body.Size();) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), body.Size() - off));
    base::IOResult r = body.ReadAt(base::Bytes(buf.data(), want), off);
    if (r.n > 0) EVP_DigestUpdate(md.get(), buf.data(), r.n);
    off += static_cast<int64_t>(r.n);
    if (r.n < want) return r.err ? r.err : base::ErrUnexpectedEOF;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), sum, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

// "Wed, 12 Oct 2009 17:50:00 GMT"
std::optional<objstore::SysTime> parseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The text of an error body for a message: the first line of what is not
// XML, printable and cut short.
std::string plainMessage(std::string_view body, int status) {
  std::string_view line = body.substr(0, body.find_first_of("\r\n"));
  if (line.size() > 200) line = line.substr(0, 200);
  std::string m;
  for (char c : line) m += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (!m.empty()) return m;
  // A HEAD's answer has no body to say more.
  switch (status) {
    case 301: return "the bucket is at another endpoint";
    case 400: return "bad request";
    case 403: return "access denied";
    default: return base::Format("HTTP %d", status);
  }
}

Error streamError(HttpStream& st, const std::string& what, const std::string& signedRegion) {
  base::LimitedReader lr(st, kErrorBodyLimit);
  auto body = base::ReadAll(lr);
  (void)st.Close();
  return ResponseError(st.response(), what,
                       body ? std::string_view(reinterpret_cast<const char*>(body->data()), body->size()) : "",
                       signedRegion);
}

// Whether an answer says the store does not know a conditional write.
bool conditionalWriteRefused(int status, std::string_view body) {
  const std::string code = XMLText(body, "Code");
  return status == 501 || code == "NotImplemented" ||
         (status == 400 && XMLText(body, "Message").find("If-None-Match") != std::string::npos);
}

bool validBucketName(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return b.front() != '.' && b.front() != '-' && b.back() != '.' && b.back() != '-';
}

}  // namespace

Error ResponseError(int status, const std::string& what, std::string_view body, std::string_view bucketRegion,
                    std::string_view signedRegion) {
  APIError e;
  e.Status = status;
  e.Code = XMLText(body, "Code");
  e.Message = XMLText(body, "Message");
  std::string text = e.Message.empty() ? (e.Code.empty() ? plainMessage(body, status) : e.Code) : e.Message;
  if (!e.Code.empty() && !e.Message.empty()) text = e.Code + ": " + e.Message;
  // A request to the wrong region is refused with the bucket's region in a
  // header (301, and a HEAD's answers, which have no body) or in the body
  // (400 AuthorizationHeaderMalformed): the operator is told what to set.
  std::string region(bucketRegion);
  if (region.empty()) region = XMLText(body, "Region");
  if (!region.empty() && region != signedRegion && (status == 301 || status == 400 || status == 403)) {
    text += base::Format(" (the bucket is in region %s: name it with ?region=%s or AWS_REGION)", region, region);
  }
  // The message is made before the payload is moved into the error: the
  // order in which a call's arguments are evaluated is unspecified.
  if (status == 404) {
    std::string msg = base::Format("%s: %s", what, e.Code.empty() ? "not found" : text);
    return Error::Typed(std::move(msg), std::move(e), {base::ErrNotExist});
  }
  std::string msg = base::Format("%s: HTTP %d: %s", what, status, text);
  return Error::Typed(std::move(msg), std::move(e));
}

Error ResponseError(const objstore::HttpResponse& resp, const std::string& what, std::string_view body,
                    std::string_view signedRegion) {
  return ResponseError(resp.status, what, body, resp.Header("x-amz-bucket-region"), signedRegion);
}

std::string AWSEndpoint(const std::string& region) { return "https://s3." + region + ".amazonaws.com"; }

bool VirtualHostable(const std::string& endpoint, const std::string& bucket) {
  if (!validBucketName(bucket)) return false;
  if (endpoint.starts_with("https://") && bucket.find('.') != std::string::npos) return false;
  // An address cannot have a name in front of it.
  const size_t start = endpoint.find("://");
  const std::string host = endpoint.substr(start == std::string::npos ? 0 : start + 3);
  if (host.starts_with('[')) return false;
  const std::string name = host.substr(0, host.find(':'));
  return !std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

Result<std::shared_ptr<Client>> Client::New(ClientOptions opt) {
  if (opt.bucket.empty()) return Error::New("s3: a bucket is required");
  // A region goes into every signature and, on AWS, the host name: one that
  // could not is refused as a region, not as the endpoint it would make.
  if (opt.region.empty() || !std::all_of(opt.region.begin(), opt.region.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
      })) {
    return base::Errorf("s3: %q is not a region name (letters, digits, '-', '_' and '.')", opt.region);
  }
  if (opt.endpoint.empty()) opt.endpoint = AWSEndpoint(opt.region);
  while (!opt.endpoint.empty() && opt.endpoint.back() == '/') opt.endpoint.pop_back();
  const size_t sep = opt.endpoint.find("://");
  // Schemes are case-insensitive: "HTTPS://" is "https://".
  for (size_t i = 0; sep != std::string::npos && i < sep; ++i) {
    opt.endpoint[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(opt.endpoint[i])));
  }
  const std::string scheme = sep == std::string::npos ? "" : opt.endpoint.substr(0, sep);
  std::string authority = sep == std::string::npos ? "" : opt.endpoint.substr(sep + 3);
  // Credentials in an endpoint are refused without repeating it: the text
  // would carry them into logs.
  if (authority.find('@') != std::string::npos) {
    return Error::New("s3: the endpoint must not hold credentials: use the AWS environment or profile");
  }
  if ((scheme != "http" && scheme != "https") || authority.empty() ||
      authority.find_first_of("/?# ") != std::string::npos) {
    return base::Errorf("s3: endpoint %q is not http(s)://host[:port]", opt.endpoint);
  }
  // The Host header as the transport sends it: without the scheme's own port.
  if (const std::string dflt = scheme == "https" ? ":443" : ":80"; authority.ends_with(dflt)) {
    authority.resize(authority.size() - dflt.size());
  }
  if (!opt.pathStyle && !VirtualHostable(opt.endpoint, opt.bucket)) {
    return base::Errorf("s3: bucket %q cannot be addressed by host name at %s: use path-style addressing", opt.bucket,
                        opt.endpoint);
  }
  std::string host = opt.pathStyle ? authority : opt.bucket + "." + authority;
  return std::shared_ptr<Client>(new Client(std::move(opt), scheme, std::move(host)));
}

Client::Client(ClientOptions opt, std::string scheme, std::string host)
    : opt_(std::move(opt)),
      scheme_(std::move(scheme)),
      host_(std::move(host)),
      http_(std::make_shared<objstore::HttpClient>(opt_.http)) {}

// --- requests ----------------------------------------------------------------------

Result<std::unique_ptr<HttpStream>> Client::sendOnce(const Context& ctx, const Request& req) {
  SigningRequest sr;
  sr.method = req.method;
  sr.host = host_;
  sr.path = opt_.pathStyle ? "/" + opt_.bucket + (req.key.empty() ? "" : "/" + req.key) : "/" + req.key;
  sr.query = req.query;
  sr.headers = req.headers;
  sr.region = opt_.region;
  if (req.body) {
    auto h = bodyHash(*req.body);
    if (!h) return base::Errorf("%s: %w", req.what, h.error());
    sr.payloadHash = *h;
  }
  objstore::HttpRequest hr;
  hr.method = req.method;
  hr.url = scheme_ + "://" + host_ + Target(sr);
  hr.headers = req.headers;
  hr.body = req.body;
  hr.what = req.what;
  Credentials creds;
  if (opt_.credentials) {
    auto c = opt_.credentials(ctx);
    if (!c) return base::Errorf("%s: %w", req.what, c.error());
    creds = std::move(*c);
  }
  if (!creds.accessKeyId.empty()) {
    auto signedHeaders = Sign(sr, creds);
    if (!signedHeaders) return base::Errorf("%s: %w", req.what, signedHeaders.error());
    hr.headers.insert(hr.headers.end(), signedHeaders->begin(), signedHeaders->end());
  } else {
    hr.headers.emplace_back("x-amz-content-sha256", sr.payloadHash);
  }
  return http_->Open(ctx, hr);
}

Result<std::unique_ptr<HttpStream>> Client::send(const Context& ctx, const Request& req, bool retry) {
  return objstore::RetriedOpen(ctx,
                               {opt_.retry, retry ? opt_.retry.maxAttempts : 1, opt_.logger, req.what, retryableStatus},
                               [&] { return sendOnce(ctx, req); });
}

Result<Client::Reply> Client::roundTrip(const Context& ctx, const Request& req, bool retry, int64_t limit) {
  for (bool refreshed = false;; refreshed = true) {
    auto rep = objstore::RetriedExchange(
        ctx, {opt_.retry, retry ? opt_.retry.maxAttempts : 1, opt_.logger, req.what, retryableStatus},
        [&] { return sendOnce(ctx, req); }, limit);
    if (!rep || refreshed || (rep->resp.status != 400 && rep->resp.status != 403)) return rep;
    if (!refreshedAfter(ResponseError(rep->resp.status, req.what, rep->body))) return rep;
  }
}

bool Client::refreshedAfter(const Error& err) {
  const APIError* e = base::As<APIError>(err);
  if (!opt_.invalidateCredentials || e == nullptr ||
      (e->Code != "ExpiredToken" && e->Code != "InvalidToken" && e->Code != "TokenRefreshRequired")) {
    return false;
  }
  opt_.logger.Info("the store refused the credentials as expired; fetching them again", {{"code", e->Code}});
  opt_.invalidateCredentials();
  return true;
}

// --- listing --------------------------------------------------------------------------

namespace {

// list-objects-v2 from a start name: S3's start-after is exclusive, so the
// listing starts after the name one byte shorter and drops what sorts before
// the start (at most the names that differ in that last byte). S3 has no end
// name: the listing stops at the first name past it.
class objectLister final : public objstore::ObjectLister {
 public:
  objectLister(std::shared_ptr<Client> c, Context ctx, objstore::ListRequest req)
      : c_(std::move(c)), ctx_(std::move(ctx)), req_(std::move(req)) {}

  Error Next(ObjectInfo& out) override {
    while (items_.empty()) {
      if (err_) return err_;
      if (done_) return objstore::ErrListDone;
      err_ = fetchPage();
    }
    out = std::move(items_.front());
    items_.pop_front();
    return Error();
  }
  Result<bool> NextPage(std::vector<ObjectInfo>& out) override {
    if (items_.empty() && !err_ && !done_) err_ = fetchPage();
    if (err_) return err_;
    for (ObjectInfo& o : items_) out.push_back(std::move(o));
    items_.clear();
    return !done_;
  }

 private:
  Error fetchPage() {
    if (Error err = ctx_.Err()) return err;
    Client::Request r;
    r.query = {{"list-type", "2"}, {"prefix", req_.prefix}};
    if (!token_.empty()) {
      r.query.emplace_back("continuation-token", token_);
    } else if (req_.startAt.size() > 1) {
      r.query.emplace_back("start-after", req_.startAt.substr(0, req_.startAt.size() - 1));
    }
    r.what = base::Format("list objects in bucket %s", c_->options().bucket);
    auto rep = c_->roundTrip(ctx_, r, true);
    if (!rep) return rep.error();
    if (rep->resp.status != 200) return ResponseError(rep->resp, r.what, rep->body, c_->options().region);
    if (XMLElements(rep->body, "ListBucketResult").empty()) {
      return base::Errorf("%s: the answer is not a listing", r.what);
    }
    bool pastEnd = false;
    for (std::string_view item : XMLElements(rep->body, "Contents")) {
      ObjectInfo o;
      o.name = XMLText(item, "Key");
      // The end name and the start after a page rely on the order; a store
      // that lists out of it would lose names unseen.
      if (listed_ && o.name <= last_) {
        return base::Errorf("%s: the store listed %q after %q, out of name order", r.what, o.name, last_);
      }
      listed_ = true;
      last_ = o.name;
      if (o.name < req_.startAt || !o.name.starts_with(req_.prefix)) continue;
      // Names come in order: the first at or past the end ends the listing.
      if (!req_.endBefore.empty() && o.name >= req_.endBefore) {
        pastEnd = true;
        break;
      }
      if (!ParseInt64(XMLText(item, "Size"), o.size)) o.size = 0;
      if (auto t = objstore::ParseRFC3339(XMLText(item, "LastModified"))) o.created = *t;
      items_.push_back(std::move(o));
    }
    const bool truncated = XMLText(rep->body, "IsTruncated") == "true";
    token_ = truncated ? XMLText(rep->body, "NextContinuationToken") : "";
    if (truncated && token_.empty())
      return base::Errorf("%s: a truncated listing without a continuation token", r.what);
    // A token given before would fetch the same pages again, for ever.
    if (truncated && !tokens_.insert(token_).second) {
      return base::Errorf("%s: the store repeated a continuation token; the listing would not end", r.what);
    }
    done_ = !truncated || pastEnd;
    return Error();
  }

  std::shared_ptr<Client> c_;
  Context ctx_;
  objstore::ListRequest req_;
  std::string token_;
  std::set<std::string> tokens_;  // every continuation token received
  bool listed_ = false;           // a name was received, the last in last_
  std::string last_;
  bool done_ = false;
  std::deque<ObjectInfo> items_;
  Error err_;
};

}  // namespace

std::unique_ptr<objstore::ObjectLister> Client::List(const Context& ctx, objstore::ListRequest req) {
  return std::make_unique<objectLister>(shared_from_this(), ctx, std::move(req));
}

// --- downloads ---------------------------------------------------------------------------

namespace {

// One ranged GET, pinned by If-Match to the ETag the first answer had.
Result<objstore::RangeOpen> openRange(Client& c, const Context& ctx, const std::string& key, const std::string& what,
                                      std::string& etag, int64_t pos, int64_t wantEnd) {
  Client::Request r;
  r.key = key;
  r.what = what;
  if (pos > 0 || wantEnd >= 0) {
    std::string range = base::Format("bytes=%d-", pos);
    if (wantEnd >= 0) range += std::to_string(wantEnd - 1);
    r.headers.emplace_back("range", range);
  }
  if (!etag.empty()) r.headers.emplace_back("if-match", etag);
  for (bool refreshed = false;; refreshed = true) {
    auto res = c.send(ctx, r, true);
    if (!res) return res.error();
    auto out = objstore::CheckRangeReply(std::move(*res), pos, what,
                                         [&](HttpStream& st) { return streamError(st, what, c.options().region); });
    if (!out && !refreshed && c.refreshedAfter(out.error())) continue;
    if (!out || !out->stream) return out;
    const std::string got = out->stream->response().Header("ETag");
    if (etag.empty()) {
      etag = got;
    } else if (!got.empty() && got != etag) {
      // A store that ignored If-Match sent another object's bytes.
      (void)out->stream->Close();
      return base::Errorf("%s: the object changed during the download (ETag %s, then %s)", what, etag, got);
    }
    return out;
  }
}

}  // namespace

Result<std::unique_ptr<objstore::ObjectReader>> Client::OpenRange(const Context& ctx, const std::string& name,
                                                                  int64_t offset, int64_t length) {
  const std::string what = base::Format("download %q from bucket %s", name, opt_.bucket);
  auto etag = std::make_shared<std::string>();
  objstore::RangeOpener open = [c = shared_from_this(), name, what, etag](const Context& octx, int64_t pos,
                                                                          int64_t wantEnd) {
    return openRange(*c, octx, name, what, *etag, pos, wantEnd);
  };
  return objstore::OpenRangeReader(
      ctx, std::move(open), offset, length,
      objstore::RangeReaderOptions{.retry = opt_.retry, .logger = opt_.logger, .what = what, .object = name});
}

Result<ObjectInfo> Client::Head(const Context& ctx, const std::string& name) {
  Request r;
  r.method = "HEAD";
  r.key = name;
  r.what = base::Format("read attributes of %q in bucket %s", name, opt_.bucket);
  auto rep = roundTrip(ctx, r, true);
  if (!rep) return rep.error();
  if (rep->resp.status != 200) return ResponseError(rep->resp, r.what, rep->body, opt_.region);
  ObjectInfo o;
  o.name = name;
  if (!ParseInt64(rep->resp.Header("Content-Length"), o.size)) o.size = 0;
  if (auto t = parseHTTPDate(rep->resp.Header("Last-Modified"))) o.created = *t;
  std::map<std::string, std::string> meta;
  for (const auto& [k, v] : rep->resp.headers) {
    if (k.starts_with(kMetaPrefix)) meta[k.substr(std::string_view(kMetaPrefix).size())] = v;
  }
  o.metadata = std::move(meta);
  return o;
}

// --- uploads ------------------------------------------------------------------------------

Error Client::Create(const Context& ctx, const std::string& name, const std::map<std::string, std::string>& metadata,
                     base::ReaderAt& src, int64_t size) {
  if (opt_.conditionalWritesUnsupported) {
    if (Error err = refuseExisting(ctx, name)) return err;
  } else if (opt_.checkConditionalWrites) {
    if (Error err = checkConditional(ctx, name)) return err;
  }
  Headers meta;
  for (const auto& [k, v] : metadata) meta.emplace_back(kMetaPrefix + k, v);
  if (size > opt_.multipartThreshold) return putMultipart(ctx, name, meta, src, size);
  return putWhole(ctx, name, meta, src, size);
}

namespace {

std::string uploadWhat(const std::string& name, const std::string& bucket) {
  return base::Format("upload %q to bucket %s", name, bucket);
}

// A store that cannot refuse an overwrite never will: no retry helps.
Error unsupportedConditional(std::string message) {
  return Error::Wrapping(std::move(message), {ErrConditionalWriteUnsupported, tarnwell::ErrPermanentRefusal});
}

// The error of a refused upload; a store that does not know If-None-Match
// says so, and is told that nothing was written.
Error uploadError(int status, const std::string& what, std::string_view body, std::string_view bucketRegion = {},
                  std::string_view signedRegion = {}) {
  if (conditionalWriteRefused(status, body)) {
    return unsupportedConditional(
        base::Format("%s: %s (%s)", what, ErrConditionalWriteUnsupported.message(), ResponseError(status, what, body)));
  }
  return ResponseError(status, what, body, bucketRegion, signedRegion);
}

}  // namespace

// A store that ignores If-None-Match answers 200 to a second write of the
// same name: it would replace replica files without a word, so it gets none.
Error Client::checkConditional(const Context& ctx, const std::string& name) {
  base::MutexLock lk(probeMu_);
  if (probed_) return probeErr_;
  thread_local std::mt19937_64 rng(std::random_device{}());
  const size_t slash = name.rfind('/');
  const std::string key = (slash == std::string::npos ? "" : name.substr(0, slash + 1)) +
                          base::Format(".tarnwell-if-none-match-probe-%016x", static_cast<uint64_t>(rng()));
  Request r;
  r.method = "PUT";
  r.key = key;
  r.what = base::Format("check that bucket %s refuses overwrites (upload %q)", opt_.bucket, key);
  r.headers = {{"content-type", "application/octet-stream"}, {"if-none-match", "*"}};
  Error err;
  for (int attempt = 0; attempt < 2 && !err; ++attempt) {
    r.body = std::make_shared<ConcatBody>(std::string("probe"));
    auto rep = roundTrip(ctx, r, true);
    if (!rep) return rep.error();  // not kept: the next upload probes again
    if (attempt == 0 && rep->resp.status != 200) {
      err = uploadError(rep->resp.status, r.what, rep->body, rep->resp.Header("x-amz-bucket-region"), opt_.region);
      if (!base::Is(err, ErrConditionalWriteUnsupported)) return err;
    } else if (attempt == 1 && rep->resp.status == 200) {
      err = unsupportedConditional(base::Format(
          "%s: %s (it accepted a second write of the same name; for a store known to lack conditional writes, add "
          "conditional-writes=unsupported to the replica URL's query: each name is then checked before it is "
          "written)",
          r.what, ErrConditionalWriteUnsupported.message()));
    } else if (attempt == 1 && rep->resp.status != 412) {
      err = uploadError(rep->resp.status, r.what, rep->body);
      if (!base::Is(err, ErrConditionalWriteUnsupported)) return err;
    }
  }
  Request del;
  del.method = "DELETE";
  del.key = key;
  del.what = base::Format("delete %q from bucket %s", key, opt_.bucket);
  auto gone = roundTrip(ctx, del, true);
  if (!gone || (gone->resp.status != 204 && gone->resp.status != 200 && gone->resp.status != 404)) {
    opt_.logger.Warn("cannot delete the overwrite probe", {{"object", key}});
  }
  probed_ = true;
  probeErr_ = err;
  return err;
}

Headers Client::conditionHeader() const {
  if (opt_.conditionalWritesUnsupported) return {};
  return {{"if-none-match", "*"}};
}

Error Client::refuseExisting(const Context& ctx, const std::string& name) {
  auto h = Head(ctx, name);
  if (!h) return base::IsNotExist(h.error()) ? Error() : h.error();
  APIError e;
  e.Status = 412;
  e.Code = "PreconditionFailed";
  e.Message = "the object exists (checked before writing)";
  return Error::Typed(base::Format("%s: HTTP 412: %s: %s", uploadWhat(name, opt_.bucket), e.Code, e.Message),
                      std::move(e));
}

// One PUT under If-None-Match: *; a repeat can only meet the object it made,
// and is refused then, so it is retried.
Error Client::putWhole(const Context& ctx, const std::string& name, const Headers& meta, base::ReaderAt& src,
                       int64_t size) {
  Request r;
  r.method = "PUT";
  r.key = name;
  r.what = uploadWhat(name, opt_.bucket);
  r.headers = conditionHeader();
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.headers.insert(r.headers.end(), meta.begin(), meta.end());
  auto body = std::make_shared<ConcatBody>();
  body->AddRange(src, 0, size);
  r.body = body;
  auto rep = roundTrip(ctx, r, true);
  if (!rep) return rep.error();
  if (rep->resp.status == 200) return Error();
  return uploadError(rep->resp.status, r.what, rep->body, rep->resp.Header("x-amz-bucket-region"), opt_.region);
}

namespace {

// Aborts a multipart upload on a context of its own: the caller's may have
// ended, which is often why the upload is being abandoned. Its parts go with
// it; a failure is only logged, as the store's lifecycle rules end leftovers.
void abortUpload(Client& c, const std::string& key, const std::string& uploadId) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(10));
  Client::Request r;
  r.method = "DELETE";
  r.key = key;
  r.query = {{"uploadId", uploadId}};
  r.what = base::Format("abort the upload of %q", key);
  auto rep = c.roundTrip(ctx, r, true);
  if (!rep || (rep->resp.status != 204 && rep->resp.status != 200 && rep->resp.status != 404)) {
    c.options().logger.Warn(
        "cannot abort a multipart upload",
        {{"object", key}, {"error", rep ? ResponseError(rep->resp.status, r.what, rep->body) : rep.error()}});
  }
  cancel();
}

}  // namespace

Error Client::putMultipart(const Context& ctx, const std::string& name, const Headers& meta, base::ReaderAt& src,
                           int64_t size) {
  const std::string what = uploadWhat(name, opt_.bucket);
  Request init;
  init.method = "POST";
  init.key = name;
  init.query = {{"uploads", ""}};
  init.what = what;
  init.headers = {{"content-type", "application/octet-stream"}};
  init.headers.insert(init.headers.end(), meta.begin(), meta.end());
  auto started = roundTrip(ctx, init, true);
  if (!started) return started.error();
  if (started->resp.status != 200) return uploadError(started->resp.status, what, started->body);
  const std::string uploadId = XMLText(started->body, "UploadId");
  if (uploadId.empty()) return base::Errorf("%s: the store gave no upload id", what);

  auto finish = [&]() -> Error {
    // S3 refuses a part number past its limit, after the parts before it
    // were sent: a file that large goes in larger parts instead.
    const int64_t maxParts = std::max<int64_t>(opt_.maxParts, 1);
    const int64_t part = std::max({opt_.partSize, (size + maxParts - 1) / maxParts, int64_t{1}});
    std::string parts;
    for (int64_t off = 0, n = 1; off < size; off += part, ++n) {
      if (Error err = ctx.Err()) return err;
      Request p;
      p.method = "PUT";
      p.key = name;
      p.query = {{"partNumber", std::to_string(n)}, {"uploadId", uploadId}};
      p.what = base::Format("%s (part %d)", what, n);
      auto body = std::make_shared<ConcatBody>();
      body->AddRange(src, off, std::min(part, size - off));
      p.body = body;
      auto rep = roundTrip(ctx, p, true);
      if (!rep) return rep.error();
      if (rep->resp.status != 200) return ResponseError(rep->resp, p.what, rep->body, opt_.region);
      const std::string etag = rep->resp.Header("ETag");
      if (etag.empty()) return base::Errorf("%s: the store gave no ETag", p.what);
      parts += base::Format("<Part><PartNumber>%d</PartNumber><ETag>%s</ETag></Part>", n, XMLEscape(etag));
    }
    Request done;
    done.method = "POST";
    done.key = name;
    done.query = {{"uploadId", uploadId}};
    done.what = what;
    done.headers = conditionHeader();
    done.headers.emplace_back("content-type", "application/xml");
    done.body = std::make_shared<ConcatBody>("<CompleteMultipartUpload>" + parts + "</CompleteMultipartUpload>");
    auto rep = roundTrip(ctx, done, true);
    if (!rep) return rep.error();
    // The store may answer 200 and put the failure in the body.
    if (rep->resp.status == 200 && XMLElements(rep->body, "Error").empty()) return Error();
    return uploadError(rep->resp.status == 200 ? 500 : rep->resp.status, what, rep->body);
  };
  Error err = finish();
  if (err) abortUpload(*this, name, uploadId);
  return err;
}

// --- deletion --------------------------------------------------------------------------------

Error Client::Delete(const Context& ctx, const std::string& name) {
  Request r;
  r.method = "DELETE";
  r.key = name;
  r.what = base::Format("delete %q from bucket %s", name, opt_.bucket);
  auto rep = roundTrip(ctx, r, true);
  if (!rep) return rep.error();
  if (rep->resp.status == 204 || rep->resp.status == 200) return Error();
  return ResponseError(rep->resp, r.what, rep->body, opt_.region);
}

}  // namespace tarnwell::s3
