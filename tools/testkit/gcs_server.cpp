#include "testkit/gcs_server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <variant>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "base/format.h"
#include "testkit/http_server.h"
#include "testkit/http_wire.h"

namespace testkit {

using base::Error;
using base::Errorf;
using base::Result;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;
using Op = GCSServer::Op;
using HttpRequest = http::Request;
using HttpResponse = http::Response;
using http::Base64;
using http::Lower;
using http::ParseInt;
using http::PercentDecode;
using http::PercentEncode;
using http::Reason;
using http::Trim;
using http::Unbase64;

namespace {

// --- encodings ---------------------------------------------------------------

uint32_t kCrcTable[256];

void InitCrcTable() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    kCrcTable[i] = c;
  }
}

uint32_t Crc32cPortable(uint32_t crc, const uint8_t* p, size_t n) {
  static std::once_flag once;
  std::call_once(once, InitCrcTable);
  for (size_t i = 0; i < n; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}
#endif

// CRC-32C (Castagnoli), the checksum the service keeps for every object.
uint32_t Crc32c(std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
#if defined(__x86_64__)
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return ~Crc32cHardware(~0u, p, data.size());
#endif
  return ~Crc32cPortable(~0u, p, data.size());
}

std::string Crc32cBase64(std::string_view data) {
  uint32_t c = Crc32c(data);
  const char be[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8),
                      static_cast<char>(c)};
  return Base64(std::string_view(be, 4));
}

std::string Md5Base64(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return Base64(std::string_view(reinterpret_cast<const char*>(md), n));
}

// RFC 3339 in UTC with milliseconds, as the service writes its times.
std::string Rfc3339(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  if (ms % 1000 < 0) --secs;
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
  return buf;
}

std::string DumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

HttpResponse JsonResponse(int status, const Json& j) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
  r.body = DumpJson(j);
  return r;
}

// The service's error body: {"error":{"code","message","errors":[...]}}.
HttpResponse ErrorResponse(int status, const std::string& message, const std::string& reason,
                           const Json& extra = Json::object()) {
  Json item = {{"message", message}, {"domain", "global"}, {"reason", reason}};
  for (auto it = extra.begin(); it != extra.end(); ++it) item[it.key()] = it.value();
  Json j = {{"error", {{"code", status}, {"message", message}, {"errors", Json::array({item})}}}};
  return JsonResponse(status, j);
}

HttpResponse FaultResponse(int status) {
  switch (status) {
    case 429:
      return ErrorResponse(status, "The rate of change requests to the object is too high.", "rateLimitExceeded");
    case 500: return ErrorResponse(status, "Internal Error", "backendError");
    case 503: return ErrorResponse(status, "Service Unavailable", "backendError");
    default: return ErrorResponse(status, Reason(status), "backendError");
  }
}

HttpResponse NoSuchObject(const std::string& bucket, const std::string& name) {
  return ErrorResponse(404, "No such object: " + bucket + "/" + name, "notFound");
}
HttpResponse NoSuchBucket() { return ErrorResponse(404, "The specified bucket does not exist.", "notFound"); }
HttpResponse PreconditionFailed() {
  return ErrorResponse(412, "At least one of the pre-conditions you specified did not hold.", "conditionNotMet",
                       {{"locationType", "header"}, {"location", "If-Match"}});
}
HttpResponse Invalid(const std::string& message) { return ErrorResponse(400, message, "invalid"); }

// --- partial responses ("fields") --------------------------------------------

// A parsed field selection: each member names a field, and its children
// select inside it (none: the whole field).
struct Selection {
  std::map<std::string, Selection> fields;
};

// fields := field ("," field)* ; field := name ("/" name)* ["(" fields ")"]
bool ParseFields(std::string_view s, size_t& i, Selection& out) {
  for (;;) {
    Selection* at = &out;
    for (;;) {
      size_t start = i;
      while (i < s.size() && s[i] != ',' && s[i] != '/' && s[i] != '(' && s[i] != ')') ++i;
      std::string name(Trim(s.substr(start, i - start)));
      if (name.empty()) return false;
      at = &at->fields[name];
      if (i < s.size() && s[i] == '/') {
        ++i;
        continue;
      }
      break;
    }
    if (i < s.size() && s[i] == '(') {
      ++i;
      if (!ParseFields(s, i, *at) || i >= s.size() || s[i] != ')') return false;
      ++i;
    }
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    return true;
  }
}

const std::set<std::string>& ObjectKeys() {
  static const std::set<std::string> keys = {"kind",
                                             "id",
                                             "selfLink",
                                             "mediaLink",
                                             "name",
                                             "bucket",
                                             "generation",
                                             "metageneration",
                                             "contentType",
                                             "storageClass",
                                             "size",
                                             "md5Hash",
                                             "crc32c",
                                             "etag",
                                             "timeCreated",
                                             "updated",
                                             "timeStorageClassUpdated",
                                             "metadata"};
  return keys;
}
const std::set<std::string>& ListKeys() {
  static const std::set<std::string> keys = {"kind", "items", "prefixes", "nextPageToken"};
  return keys;
}

// The names a selection uses must exist in the resource, as the service
// refuses selections of unknown fields. Custom metadata keys are free.
std::optional<std::string> CheckSelection(const Selection& sel, bool list) {
  for (const auto& [name, sub] : sel.fields) {
    if (name == "*") continue;
    if (!(list ? ListKeys() : ObjectKeys()).count(name)) return name;
    if (list && name == "items") {
      if (auto bad = CheckSelection(sub, false)) return bad;
    } else if (!list && name != "metadata" && !sub.fields.empty()) {
      return name;
    }
  }
  return std::nullopt;
}

Json ApplySelection(const Json& j, const Selection& sel) {
  if (sel.fields.empty() || sel.fields.count("*")) return j;
  if (j.is_array()) {
    Json out = Json::array();
    for (const Json& e : j) out.push_back(ApplySelection(e, sel));
    return out;
  }
  if (!j.is_object()) return j;
  Json out = Json::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto f = sel.fields.find(it.key());
    if (f != sel.fields.end()) out[it.key()] = ApplySelection(it.value(), f->second);
  }
  return out;
}

// --- requests, routed ----------------------------------------------------------

enum class Api { kJson, kUpload, kDownload };

struct Route {
  Op op = Op::kAny;
  enum Kind {
    kBad,
    kBucketInsert,
    kBucketGet,
    kList,
    kInsert,
    kResumableChunk,
    kResumableCancel,
    kObjectGet,
    kObjectMedia,
    kObjectDelete
  } kind = kBad;
  std::string bucket, name;
  std::map<std::string, std::string> query;
  HttpResponse error;  // for kBad
};

Route RouteRequest(const HttpRequest& req) {
  Route r;
  r.error = ErrorResponse(404, "Not Found", "notFound");
  std::string_view target = req.target;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) {
    std::string_view qs = target.substr(q + 1);
    while (!qs.empty()) {
      size_t amp = qs.find('&');
      std::string_view kv = qs.substr(0, amp);
      size_t eq = kv.find('=');
      auto k = PercentDecode(kv.substr(0, eq), true);
      auto v = PercentDecode(eq == std::string_view::npos ? "" : kv.substr(eq + 1), true);
      if (!k || !v) {
        r.error = Invalid("Invalid query string");
        return r;
      }
      if (!k->empty()) r.query[*k] = *v;
      qs = amp == std::string_view::npos ? std::string_view() : qs.substr(amp + 1);
    }
  }
  std::vector<std::string> segs;
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    std::string_view raw = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    auto seg = PercentDecode(raw, false);
    if (!seg) {
      r.error = Invalid("Invalid path");
      return r;
    }
    if (!(segs.empty() && seg->empty())) segs.push_back(*seg);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
    if (i == path.size()) segs.emplace_back();
  }
  auto startsWith = [&](std::initializer_list<const char*> pre) {
    if (segs.size() < pre.size()) return false;
    size_t k = 0;
    for (const char* p : pre) {
      if (segs[k++] != p) return false;
    }
    return true;
  };
  Api api = Api::kJson;
  size_t skip = 0;
  if (startsWith({"upload", "storage", "v1"})) {
    api = Api::kUpload;
    skip = 3;
  } else if (startsWith({"download", "storage", "v1"})) {
    api = Api::kDownload;
    skip = 3;
  } else if (startsWith({"storage", "v1"})) {
    skip = 2;
  }
  segs.erase(segs.begin(), segs.begin() + static_cast<long>(skip));
  if (segs.empty() || segs[0] != "b") return r;
  const std::string& m = req.method;
  if (segs.size() == 1) {
    r.op = Op::kBucket;
    if (m == "POST" && api == Api::kJson) r.kind = Route::kBucketInsert;
    return r;
  }
  r.bucket = segs[1];
  if (segs.size() == 2) {
    r.op = Op::kBucket;
    if (m == "GET" && api == Api::kJson) r.kind = Route::kBucketGet;
    return r;
  }
  if (segs[2] != "o") return r;
  if (segs.size() == 3) {
    if (api == Api::kUpload) {
      r.op = Op::kUpload;
      if (m == "POST") r.kind = Route::kInsert;
      if (m == "PUT" && r.query.count("upload_id")) r.kind = Route::kResumableChunk;
      if (m == "DELETE" && r.query.count("upload_id")) r.kind = Route::kResumableCancel;
    } else if (m == "GET" && api == Api::kJson) {
      r.op = Op::kList;
      r.kind = Route::kList;
    }
    return r;
  }
  for (size_t k = 3; k < segs.size(); ++k) r.name += (k > 3 ? "/" : "") + segs[k];
  if (m == "GET") {
    auto alt = r.query.find("alt");
    bool media = api == Api::kDownload || (alt != r.query.end() && alt->second == "media");
    r.op = media ? Op::kDownload : Op::kGet;
    r.kind = media ? Route::kObjectMedia : Route::kObjectGet;
  } else if (m == "DELETE" && api == Api::kJson) {
    r.op = Op::kDelete;
    r.kind = Route::kObjectDelete;
  }
  return r;
}

// A Range header: the one range of "bytes=a-b", "bytes=a-" or "bytes=-n".
// Anything else (several ranges, other units) is ignored, as HTTP allows.
struct ByteRange {
  bool suffix = false;
  int64_t first = 0, last = -1;  // last -1: to the end
};
std::optional<ByteRange> ParseRange(const std::string* h) {
  if (!h) return std::nullopt;
  std::string_view v = Trim(*h);
  if (!v.starts_with("bytes=") || v.find(',') != std::string_view::npos) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  ByteRange r;
  std::string_view a = Trim(v.substr(0, dash)), b = Trim(v.substr(dash + 1));
  if (a.empty()) {
    auto n = ParseInt(b);
    if (!n) return std::nullopt;
    r.suffix = true;
    r.first = *n;
    return r;
  }
  auto first = ParseInt(a);
  if (!first) return std::nullopt;
  r.first = *first;
  if (!b.empty()) {
    auto last = ParseInt(b);
    if (!last || *last < *first) return std::nullopt;
    r.last = *last;
  }
  return r;
}

// A Content-Range of an upload request: "bytes a-b/T", "bytes a-*/T",
// "bytes */T"; T is a size or "*".
struct UploadRange {
  bool query = false;  // "bytes */T": asks how much was persisted
  bool toEnd = false;  // "a-*": the chunk runs to the end of the body
  int64_t first = 0, last = -1;
  int64_t total = -1;  // -1: "*"
};
std::optional<UploadRange> ParseUploadRange(std::string_view v) {
  v = Trim(v);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  UploadRange r;
  std::string_view span = v.substr(0, slash), total = v.substr(slash + 1);
  if (total != "*") {
    auto t = ParseInt(total);
    if (!t) return std::nullopt;
    r.total = *t;
  }
  if (span == "*") {
    r.query = true;
    return r;
  }
  size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = ParseInt(span.substr(0, dash));
  if (!first) return std::nullopt;
  r.first = *first;
  if (span.substr(dash + 1) == "*") {
    r.toEnd = true;
  } else {
    auto last = ParseInt(span.substr(dash + 1));
    if (!last || *last < *first) return std::nullopt;
    r.last = *last;
  }
  return r;
}

struct Object {
  std::shared_ptr<const std::string> data;
  std::map<std::string, std::string> metadata;
  std::string contentType = "application/octet-stream";
  int64_t generation = 0;
  Clock::time_point created;
  std::string crc32c, md5;
};

// What an upload asks to create, from the query and the metadata part.
struct NewObject {
  std::string name;
  std::map<std::string, std::string> metadata;
  std::string contentType;
  std::string crc32c, md5;  // expected by the uploader, if it said
  std::optional<int64_t> ifGenerationMatch, ifGenerationNotMatch;
};

struct Session {
  std::string bucket;
  NewObject obj;
  std::string data;
  std::optional<Json> done;  // the resource once the upload completed
};

constexpr int64_t kResumableQuantum = 256 * 1024;

}  // namespace

// --- the server's state ------------------------------------------------------

struct GCSServer::State {
  std::atomic<uint16_t> port{0};

  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, Object>> buckets;
  std::map<std::string, Session> sessions;
  int64_t lastGeneration = 0;
  uint64_t nextSession = 1;
  std::string sessionSalt;

  struct Fail {
    int count;
    int status;
    Op op;
  };
  std::vector<Fail> fails;
  std::map<std::string, int> failObjects;  // object name -> status of every request for it
  std::function<void(const Request&)> observer;

  HttpResponse Handle(const HttpRequest& req, Op& op);
  std::optional<HttpResponse> TakeFault(Op op);

  int64_t NextGeneration() {
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
    lastGeneration = std::max(lastGeneration + 1, static_cast<int64_t>(now));
    return lastGeneration;
  }
  Object MakeObject(std::string data, NewObject upload) {
    Object o;
    o.crc32c = Crc32cBase64(data);
    o.md5 = Md5Base64(data);
    o.data = std::make_shared<const std::string>(std::move(data));
    o.metadata = std::move(upload.metadata);
    if (!upload.contentType.empty()) o.contentType = upload.contentType;
    o.generation = NextGeneration();
    o.created = Clock::now();
    return o;
  }

  // Handlers; called with mu held.
  HttpResponse BucketInsert(const HttpRequest& req);
  HttpResponse BucketGet(const Route& r);
  HttpResponse List(const Route& r, const std::string& host);
  HttpResponse Insert(const HttpRequest& req, const Route& r, const std::string& host);
  HttpResponse ResumableChunk(const HttpRequest& req, const Route& r, const std::string& host);
  struct ObjectRef {
    std::map<std::string, Object>* bucket;
    std::map<std::string, Object>::iterator it;
  };
  std::variant<ObjectRef, HttpResponse> FindObject(const Route& r);
  HttpResponse ObjectGet(const Route& r, const std::string& host);
  HttpResponse ObjectMedia(const HttpRequest& req, const Route& r);
  HttpResponse ObjectDelete(const Route& r);
  std::optional<HttpResponse> CheckInsertPreconditions(const std::string& bucket, const NewObject& upload);
  HttpResponse Create(const std::string& bucket, NewObject upload, std::string data, const std::string& host,
                      const Route& r, Json* resource = nullptr);
};

namespace {

Json Resource(const std::string& bucket, const std::string& name, const Object& o, const std::string& host) {
  const std::string gen = std::to_string(o.generation);
  const std::string enc = PercentEncode(name);
  const std::string created = Rfc3339(o.created);
  Json j = {
      {"kind", "storage#object"},
      {"id", bucket + "/" + name + "/" + gen},
      {"selfLink", "http://" + host + "/storage/v1/b/" + bucket + "/o/" + enc},
      {"mediaLink",
       "http://" + host + "/download/storage/v1/b/" + bucket + "/o/" + enc + "?generation=" + gen + "&alt=media"},
      {"name", name},
      {"bucket", bucket},
      {"generation", gen},
      {"metageneration", "1"},
      {"contentType", o.contentType},
      {"storageClass", "STANDARD"},
      {"size", std::to_string(o.data->size())},
      {"md5Hash", o.md5},
      {"crc32c", o.crc32c},
      {"etag", Base64(gen)},
      {"timeCreated", created},
      {"updated", created},
      {"timeStorageClassUpdated", created},
  };
  if (!o.metadata.empty()) j["metadata"] = o.metadata;
  return j;
}

// Applies the request's "fields" to a successful JSON answer.
HttpResponse Selected(const Route& r, const Json& j, bool list) {
  auto f = r.query.find("fields");
  if (f == r.query.end() || f->second.empty()) return JsonResponse(200, j);
  Selection sel;
  size_t i = 0;
  if (!ParseFields(f->second, i, sel) || i != f->second.size()) {
    return ErrorResponse(400, "Invalid field selection " + f->second, "invalidParameter",
                         {{"locationType", "parameter"}, {"location", "fields"}});
  }
  if (auto bad = CheckSelection(sel, list)) {
    return ErrorResponse(400, "Invalid field selection " + *bad, "invalidParameter",
                         {{"locationType", "parameter"}, {"location", "fields"}});
  }
  return JsonResponse(200, ApplySelection(j, sel));
}

std::optional<int64_t> QueryInt(const Route& r, const std::string& key, bool& bad) {
  auto it = r.query.find(key);
  if (it == r.query.end()) return std::nullopt;
  auto v = ParseInt(it->second);
  if (!v) bad = true;
  return v;
}

// Reads the metadata part of an upload (JSON) into `upload`.
std::optional<HttpResponse> ReadUploadMetadata(std::string_view text, NewObject& upload) {
  if (Trim(text).empty()) return std::nullopt;
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Invalid("Metadata part is not valid JSON");
  if (j.contains("name") && j["name"].is_string() && upload.name.empty()) upload.name = j["name"];
  if (j.contains("contentType") && j["contentType"].is_string()) upload.contentType = j["contentType"];
  if (j.contains("crc32c") && j["crc32c"].is_string()) upload.crc32c = j["crc32c"];
  if (j.contains("md5Hash") && j["md5Hash"].is_string()) upload.md5 = j["md5Hash"];
  if (j.contains("metadata") && j["metadata"].is_object()) {
    for (auto it = j["metadata"].begin(); it != j["metadata"].end(); ++it) {
      if (it.value().is_string()) {
        upload.metadata[it.key()] = it.value().get<std::string>();
      } else if (!it.value().is_null()) {
        upload.metadata[it.key()] = DumpJson(it.value());
      }
    }
  }
  return std::nullopt;
}

// Splits a multipart/related body into its parts (headers, content).
std::optional<std::vector<std::pair<std::string, std::string>>> SplitMultipart(const std::string& body,
                                                                               const std::string& contentType) {
  size_t b = Lower(contentType).find("boundary=");
  if (b == std::string::npos) return std::nullopt;
  std::string boundary = contentType.substr(b + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  boundary = std::string(Trim(boundary));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) return std::nullopt;
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  if (pos == std::string::npos) return std::nullopt;
  pos += delim.size();
  std::vector<std::pair<std::string, std::string>> parts;
  for (;;) {
    if (body.compare(pos, 2, "--") == 0) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
    pos += 2;
    size_t next = body.find("\r\n" + delim, pos);
    if (next == std::string::npos) return std::nullopt;
    size_t split = body.find("\r\n\r\n", pos);
    if (body.compare(pos, 2, "\r\n") == 0) {
      parts.emplace_back("", body.substr(pos + 2, next - pos - 2));
    } else if (split == std::string::npos || split > next) {
      return std::nullopt;
    } else {
      parts.emplace_back(Lower(body.substr(pos, split - pos)), body.substr(split + 4, next - split - 4));
    }
    pos = next + 2 + delim.size();
  }
}

// Checks what an uploader said the content hashes to: X-Goog-Hash
// ("crc32c=..,md5=..") and the crc32c/md5Hash of its metadata.
std::optional<HttpResponse> CheckUploadHashes(const HttpRequest& req, const NewObject& upload,
                                              const std::string& data) {
  std::string wantCrc = upload.crc32c, wantMd5 = upload.md5;
  if (const std::string* h = req.Header("x-goog-hash")) {
    std::string_view v = *h;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view kv = Trim(v.substr(0, comma));
      size_t eq = kv.find('=');
      if (eq != std::string_view::npos) {
        std::string key = Lower(kv.substr(0, eq));
        if (key == "crc32c") wantCrc = kv.substr(eq + 1);
        if (key == "md5") wantMd5 = kv.substr(eq + 1);
      }
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  if (!wantCrc.empty() && wantCrc != Crc32cBase64(data)) {
    return Invalid("Provided CRC32C \"" + wantCrc + "\" doesn't match calculated CRC32C \"" + Crc32cBase64(data) +
                   "\".");
  }
  if (!wantMd5.empty() && wantMd5 != Md5Base64(data)) {
    return Invalid("Provided MD5 hash \"" + wantMd5 + "\" doesn't match calculated MD5 hash \"" + Md5Base64(data) +
                   "\".");
  }
  return std::nullopt;
}

std::string HostOf(const HttpRequest& req, uint16_t port) {
  std::string h = req.HeaderOr("host");
  return h.empty() ? "127.0.0.1:" + std::to_string(port) : h;
}

}  // namespace

HttpResponse GCSServer::State::BucketInsert(const HttpRequest& req) {
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("name") || !j["name"].is_string()) {
    return ErrorResponse(400, "Required", "required");
  }
  std::string name = j["name"];
  if (buckets.count(name)) {
    return ErrorResponse(409, "Your previous request to create the named bucket succeeded and you already own it.",
                         "conflict");
  }
  buckets[name];
  Route r;
  r.bucket = name;
  return BucketGet(r);
}

HttpResponse GCSServer::State::BucketGet(const Route& r) {
  if (!buckets.count(r.bucket)) return NoSuchBucket();
  return JsonResponse(200, {{"kind", "storage#bucket"},
                            {"id", r.bucket},
                            {"name", r.bucket},
                            {"location", "US"},
                            {"storageClass", "STANDARD"},
                            {"metageneration", "1"}});
}

HttpResponse GCSServer::State::List(const Route& r, const std::string& host) {
  auto b = buckets.find(r.bucket);
  if (b == buckets.end()) return NoSuchBucket();
  if (r.query.count("delimiter"))
    return ErrorResponse(400, "delimiter is not supported by this test server", "invalid");
  bool bad = false;
  int64_t max = QueryInt(r, "maxResults", bad).value_or(1000);
  if (bad) return Invalid("Invalid value for maxResults");
  if (max <= 0 || max > 1000) max = 1000;
  auto get = [&](const char* k) {
    auto it = r.query.find(k);
    return it == r.query.end() ? std::string() : it->second;
  };
  const std::string prefix = get("prefix"), startOffset = get("startOffset"), endOffset = get("endOffset");
  const auto& objs = b->second;
  auto it = objs.lower_bound(std::max(prefix, startOffset));
  if (auto tok = r.query.find("pageToken"); tok != r.query.end() && !tok->second.empty()) {
    // The token names the last object of the previous page.
    auto last = Unbase64(tok->second);
    if (!last) return Invalid("Invalid pageToken");
    auto after = objs.upper_bound(*last);
    if (it != objs.end() && (after == objs.end() || after->first > it->first)) it = after;
  }
  Json items = Json::array();
  std::string lastName;
  bool more = false;
  for (; it != objs.end(); ++it) {
    if (!it->first.starts_with(prefix)) break;
    if (!endOffset.empty() && it->first >= endOffset) break;
    if (static_cast<int64_t>(items.size()) == max) {
      more = true;
      break;
    }
    items.push_back(Resource(r.bucket, it->first, it->second, host));
    lastName = it->first;
  }
  Json j = {{"kind", "storage#objects"}};
  if (more) j["nextPageToken"] = Base64(lastName);
  if (!items.empty()) j["items"] = std::move(items);
  return Selected(r, j, true);
}

std::optional<HttpResponse> GCSServer::State::CheckInsertPreconditions(const std::string& bucket,
                                                                       const NewObject& upload) {
  const auto& objs = buckets[bucket];
  auto it = objs.find(upload.name);
  const int64_t gen = it == objs.end() ? 0 : it->second.generation;
  if (upload.ifGenerationMatch && *upload.ifGenerationMatch != gen) return PreconditionFailed();
  if (upload.ifGenerationNotMatch && *upload.ifGenerationNotMatch == gen) return PreconditionFailed();
  return std::nullopt;
}

HttpResponse GCSServer::State::Create(const std::string& bucket, NewObject upload, std::string data,
                                      const std::string& host, const Route& r, Json* resource) {
  if (auto fail = CheckInsertPreconditions(bucket, upload)) return *fail;
  std::string name = upload.name;
  Object o = MakeObject(std::move(data), std::move(upload));
  Json j = Resource(bucket, name, o, host);
  buckets[bucket][name] = std::move(o);
  if (resource) *resource = j;
  return Selected(r, j, false);
}

HttpResponse GCSServer::State::Insert(const HttpRequest& req, const Route& r, const std::string& host) {
  if (!buckets.count(r.bucket)) return NoSuchBucket();
  NewObject upload;
  if (auto n = r.query.find("name"); n != r.query.end()) upload.name = n->second;
  bool bad = false;
  upload.ifGenerationMatch = QueryInt(r, "ifGenerationMatch", bad);
  upload.ifGenerationNotMatch = QueryInt(r, "ifGenerationNotMatch", bad);
  if (bad) return Invalid("Invalid precondition value");
  auto type = r.query.find("uploadType");
  const std::string uploadType = type == r.query.end() ? "" : type->second;
  if (uploadType == "media") {
    if (upload.name.empty()) return ErrorResponse(400, "Required", "required");
    upload.contentType = req.HeaderOr("content-type");
    if (auto fail = CheckUploadHashes(req, upload, req.body)) return *fail;
    return Create(r.bucket, std::move(upload), req.body, host, r);
  }
  if (uploadType == "multipart") {
    auto parts = SplitMultipart(req.body, req.HeaderOr("content-type"));
    if (!parts || parts->size() != 2) return Invalid("Invalid multipart request");
    if (auto fail = ReadUploadMetadata((*parts)[0].second, upload)) return *fail;
    if (upload.name.empty()) return ErrorResponse(400, "Required", "required");
    if (upload.contentType.empty()) {
      const std::string& h = (*parts)[1].first;
      size_t ct = h.find("content-type:");
      if (ct != std::string::npos)
        upload.contentType = Trim(std::string_view(h).substr(ct + 13, h.find("\r\n", ct) - ct - 13));
    }
    if (auto fail = CheckUploadHashes(req, upload, (*parts)[1].second)) return *fail;
    return Create(r.bucket, std::move(upload), std::move((*parts)[1].second), host, r);
  }
  if (uploadType == "resumable") {
    if (auto fail = ReadUploadMetadata(req.body, upload)) return *fail;
    if (upload.name.empty()) return ErrorResponse(400, "Required", "required");
    if (upload.contentType.empty()) upload.contentType = req.HeaderOr("x-upload-content-type");
    if (auto fail = CheckInsertPreconditions(r.bucket, upload)) return *fail;
    const std::string id = sessionSalt + std::to_string(nextSession++);
    Session& s = sessions[id];
    s.bucket = r.bucket;
    s.obj = upload;
    HttpResponse resp;
    resp.headers.emplace_back("Location", "http://" + host + "/upload/storage/v1/b/" + PercentEncode(r.bucket) +
                                              "/o?uploadType=resumable&name=" + PercentEncode(upload.name) +
                                              "&upload_id=" + id);
    resp.headers.emplace_back("X-GUploader-UploadID", id);
    return resp;
  }
  return Invalid("Upload requests must include an uploadType URL parameter and a URL-encoded object name.");
}

HttpResponse GCSServer::State::ResumableChunk(const HttpRequest& req, const Route& r, const std::string& host) {
  auto sit = sessions.find(r.query.at("upload_id"));
  if (sit == sessions.end()) return ErrorResponse(404, "No such upload session", "notFound");
  Session& s = sit->second;
  if (s.done) return Selected(r, *s.done, false);
  const int64_t have = static_cast<int64_t>(s.data.size());
  bool final = false;
  if (const std::string* cr = req.Header("content-range")) {
    auto range = ParseUploadRange(*cr);
    if (!range) return Invalid("Failed to parse Content-Range header.");
    const int64_t len = static_cast<int64_t>(req.body.size());
    if (range->query) {
      if (len != 0) return Invalid("Failed to parse Content-Range header.");
      final = range->total >= 0 && range->total == have;
      if (range->total >= 0 && range->total < have) return Invalid("Upload size is smaller than what was received.");
    } else {
      const int64_t last = range->toEnd ? range->first + len - 1 : range->last;
      if (last - range->first + 1 != len) return Invalid("Content-Range does not match the request's length.");
      if (range->total >= 0 && last >= range->total) return Invalid("Content-Range is beyond the upload's size.");
      if (range->first > have) return Invalid("Invalid request. The chunk starts after the bytes received so far.");
      // Bytes the service already holds are not taken twice.
      if (last >= have) s.data.append(req.body, static_cast<size_t>(have - range->first), std::string::npos);
      final = range->total >= 0 ? static_cast<int64_t>(s.data.size()) == range->total : range->toEnd;
      if (!final && s.data.size() % kResumableQuantum != 0) {
        // The service persists whole 256 KiB units of an unfinished upload;
        // the client learns from Range where to go on.
        s.data.resize(
            std::max<size_t>(static_cast<size_t>(have), s.data.size() / kResumableQuantum * kResumableQuantum));
      }
    }
  } else {
    s.data = req.body;  // the whole object in one request
    final = true;
  }
  if (!final) {
    HttpResponse resp;
    resp.status = 308;
    if (!s.data.empty()) resp.headers.emplace_back("Range", "bytes=0-" + std::to_string(s.data.size() - 1));
    return resp;
  }
  if (auto fail = CheckUploadHashes(req, s.obj, s.data)) {
    sessions.erase(sit);
    return *fail;
  }
  Json resource;
  const std::string bucket = s.bucket;
  HttpResponse resp = Create(bucket, s.obj, std::move(s.data), host, r, &resource);
  if (resp.status == 200) {
    s.done = resource;
  } else {
    sessions.erase(sit);
  }
  return resp;
}

// The object a request names, honouring its generation and
// ifGenerationMatch parameters, or the answer that refuses it.
std::variant<GCSServer::State::ObjectRef, HttpResponse> GCSServer::State::FindObject(const Route& r) {
  auto b = buckets.find(r.bucket);
  if (b == buckets.end()) return NoSuchBucket();
  auto it = b->second.find(r.name);
  bool bad = false;
  auto gen = QueryInt(r, "generation", bad);
  auto match = QueryInt(r, "ifGenerationMatch", bad);
  if (bad) return Invalid("Invalid generation value");
  if (it == b->second.end() || (gen && *gen != it->second.generation)) return NoSuchObject(r.bucket, r.name);
  if (match && *match != it->second.generation) return PreconditionFailed();
  return ObjectRef{&b->second, it};
}

HttpResponse GCSServer::State::ObjectGet(const Route& r, const std::string& host) {
  auto found = FindObject(r);
  if (auto* fail = std::get_if<HttpResponse>(&found)) return *fail;
  return Selected(r, Resource(r.bucket, r.name, std::get<ObjectRef>(found).it->second, host), false);
}

HttpResponse GCSServer::State::ObjectMedia(const HttpRequest& req, const Route& r) {
  auto found = FindObject(r);
  if (auto* fail = std::get_if<HttpResponse>(&found)) return *fail;
  const Object& o = std::get<ObjectRef>(found).it->second;
  const int64_t size = static_cast<int64_t>(o.data->size());
  HttpResponse resp;
  resp.media = o.data;
  resp.begin = 0;
  resp.length = o.data->size();
  if (auto range = ParseRange(req.Header("range"))) {
    int64_t first = range->first, last = range->last < 0 ? size - 1 : std::min(range->last, size - 1);
    if (range->suffix) {
      first = std::max<int64_t>(0, size - range->first);
      last = size - 1;
    }
    if (first >= size || (range->suffix && range->first == 0)) {
      HttpResponse err = ErrorResponse(416, "The requested range cannot be satisfied.", "requestedRangeNotSatisfiable",
                                       {{"locationType", "header"}, {"location", "Range"}});
      err.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return err;
    }
    resp.status = 206;
    resp.begin = static_cast<size_t>(first);
    resp.length = static_cast<size_t>(last - first + 1);
    resp.headers.emplace_back(
        "Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  }
  resp.headers.emplace_back("Content-Type", o.contentType);
  resp.headers.emplace_back("Accept-Ranges", "bytes");
  resp.headers.emplace_back("ETag", "\"" + Base64(std::to_string(o.generation)) + "\"");
  resp.headers.emplace_back("X-Goog-Generation", std::to_string(o.generation));
  resp.headers.emplace_back("X-Goog-Metageneration", "1");
  resp.headers.emplace_back("X-Goog-Stored-Content-Encoding", "identity");
  resp.headers.emplace_back("X-Goog-Stored-Content-Length", std::to_string(size));
  resp.headers.emplace_back("X-Goog-Hash", "crc32c=" + o.crc32c + ",md5=" + o.md5);
  resp.headers.emplace_back("X-Goog-Storage-Class", "STANDARD");
  return resp;
}

HttpResponse GCSServer::State::ObjectDelete(const Route& r) {
  auto found = FindObject(r);
  if (auto* fail = std::get_if<HttpResponse>(&found)) return *fail;
  ObjectRef ref = std::get<ObjectRef>(found);
  ref.bucket->erase(ref.it);
  HttpResponse resp;
  resp.status = 204;
  return resp;
}

std::optional<HttpResponse> GCSServer::State::TakeFault(Op op) {
  for (auto it = fails.begin(); it != fails.end(); ++it) {
    if (it->count > 0 && (it->op == Op::kAny || it->op == op)) {
      int status = it->status;
      if (--it->count == 0) fails.erase(it);
      return FaultResponse(status);
    }
  }
  return std::nullopt;
}

HttpResponse GCSServer::State::Handle(const HttpRequest& req, Op& op) {
  Route r = RouteRequest(req);
  op = r.op;
  std::lock_guard<std::mutex> lk(mu);
  if (r.kind != Route::kBad) {
    if (auto fault = TakeFault(op)) return *fault;
    if (auto it = failObjects.find(r.name); it != failObjects.end() && !r.name.empty()) {
      return FaultResponse(it->second);
    }
  }
  const std::string host = HostOf(req, port);
  switch (r.kind) {
    case Route::kBad: return r.error;
    case Route::kBucketInsert: return BucketInsert(req);
    case Route::kBucketGet: return BucketGet(r);
    case Route::kList: return List(r, host);
    case Route::kInsert: return Insert(req, r, host);
    case Route::kResumableChunk: return ResumableChunk(req, r, host);
    case Route::kResumableCancel: {
      if (!sessions.erase(r.query.at("upload_id"))) return ErrorResponse(404, "No such upload session", "notFound");
      HttpResponse resp;
      resp.status = 499;
      return resp;
    }
    case Route::kObjectGet: return ObjectGet(r, host);
    case Route::kObjectMedia: return ObjectMedia(req, r);
    case Route::kObjectDelete: return ObjectDelete(r);
  }
  return r.error;
}

Result<std::unique_ptr<GCSServer>> GCSServer::Start() {
  std::unique_ptr<GCSServer> s(new GCSServer());
  s->state_ = std::make_shared<State>();
  State* st = s->state_.get();
  std::random_device rd;
  st->sessionSalt = base::Format("%x%x-", rd(), rd());
  auto srv = http::Server::Start([st](const HttpRequest& req) {
    http::Handled h;
    Op op = Op::kAny;
    h.resp = st->Handle(req, op);
    h.op = static_cast<int>(op);
    return h;
  });
  if (!srv) return srv.error();
  s->http_ = std::move(*srv);
  st->port = s->http_->port();
  s->http_->OnRequest([st](const http::Server::Logged& l) {
    std::function<void(const Request&)> observe;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      observe = st->observer;
    }
    if (observe) observe(Request{l.method, l.target, static_cast<Op>(l.op), l.status});
  });
  return s;
}

GCSServer::~GCSServer() { http_.reset(); }

std::string GCSServer::host() const { return "127.0.0.1:" + std::to_string(port()); }
uint16_t GCSServer::port() const { return http_->port(); }
std::string GCSServer::endpoint() const { return "http://" + host(); }

void GCSServer::CreateBucket(const std::string& bucket) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->buckets[bucket];
}

void GCSServer::PutObject(const std::string& bucket, const std::string& name, std::string data,
                          std::map<std::string, std::string> metadata,
                          std::optional<std::chrono::system_clock::time_point> created) {
  std::lock_guard<std::mutex> lk(state_->mu);
  NewObject upload;
  upload.metadata = std::move(metadata);
  Object o = state_->MakeObject(std::move(data), std::move(upload));
  if (created) o.created = *created;
  state_->buckets[bucket][name] = std::move(o);
}

std::optional<GCSServer::ObjectInfo> GCSServer::GetObject(const std::string& bucket, const std::string& name) const {
  std::lock_guard<std::mutex> lk(state_->mu);
  auto b = state_->buckets.find(bucket);
  if (b == state_->buckets.end()) return std::nullopt;
  auto it = b->second.find(name);
  if (it == b->second.end()) return std::nullopt;
  return ObjectInfo{name, it->second.data, it->second.metadata, it->second.generation, it->second.created};
}

std::vector<std::string> GCSServer::ObjectNames(const std::string& bucket) const {
  std::lock_guard<std::mutex> lk(state_->mu);
  std::vector<std::string> out;
  auto b = state_->buckets.find(bucket);
  if (b != state_->buckets.end()) {
    for (const auto& [name, o] : b->second) out.push_back(name);
  }
  return out;
}

void GCSServer::FailNext(int count, int status, Op op) {
  std::lock_guard<std::mutex> lk(state_->mu);
  if (count > 0) state_->fails.push_back({count, status, op});
}

void GCSServer::FailObject(const std::string& name, int status) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->failObjects[name] = status;
}

void GCSServer::DropDownloadsAfter(int64_t bytes, int count) { http_->DropDownloadsAfter(bytes, count); }
void GCSServer::PaceDownloads(std::chrono::microseconds delay, size_t chunk) { http_->PaceDownloads(delay, chunk); }
void GCSServer::StallDownloadsAfter(int64_t bytes) { http_->StallDownloadsAfter(bytes); }
void GCSServer::ReleaseStalls() { http_->ReleaseStalls(); }
int GCSServer::StalledDownloads() const { return http_->StalledDownloads(); }

void GCSServer::ClearFaults() {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->fails.clear();
    state_->failObjects.clear();
  }
  http_->ClearDownloadFaults();
}

std::vector<GCSServer::Request> GCSServer::Requests() const {
  std::vector<Request> out;
  for (const auto& l : http_->Requests()) out.push_back({l.method, l.target, static_cast<Op>(l.op), l.status});
  return out;
}

void GCSServer::ClearRequests() { http_->ClearRequests(); }

void GCSServer::OnRequest(std::function<void(const Request&)> fn) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->observer = std::move(fn);
}

int GCSServer::ConnectionsAccepted() const { return http_->ConnectionsAccepted(); }
int64_t GCSServer::RequestsAnswered() const { return http_->RequestsAnswered(); }
int GCSServer::PeakRequestsInFlight() const { return http_->PeakRequestsInFlight(); }
void GCSServer::ResetCounts() { http_->ResetCounts(); }
void GCSServer::SetRequestDelay(std::chrono::microseconds delay) { http_->SetRequestDelay(delay); }

}  // namespace testkit
