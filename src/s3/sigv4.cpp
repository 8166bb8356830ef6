#include "s3/sigv4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "base/format.h"

namespace tarnwell::s3 {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// HMAC-SHA256 of `data` under `key`, raw bytes.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  std::string out(reinterpret_cast<const char*>(md), n);
  OPENSSL_cleanse(md, sizeof md);
  return out;
}

// A string that holds key material and is wiped when it goes.
struct Secret {
  std::string s;
  ~Secret() { OPENSSL_cleanse(s.data(), s.size()); }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Trims spaces and tabs at both ends and makes every inner run of them one
// space.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// The headers Sign sets itself, which a caller may not give.
bool IsReserved(std::string_view lowerName) {
  return lowerName == "host" || lowerName == "authorization" || lowerName == "x-amz-date" ||
         lowerName == "x-amz-content-sha256" || lowerName == "x-amz-security-token";
}

Error CheckRequest(const SigningRequest& req, const Credentials& creds) {
  if (creds.accessKeyId.empty() || creds.secretAccessKey.empty()) {
    return Error::New("sign request: the credentials have no access key ID or no secret access key");
  }
  if (req.region.empty() || req.service.empty()) return Error::New("sign request: no region or service to sign for");
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), IsTokenChar)) {
    return Errorf("sign request: invalid method %q", req.method);
  }
  if (req.host.empty() || req.host.find_first_of(" \t\r\n/") != std::string::npos) {
    return Errorf("sign request: invalid host %q", req.host);
  }
  if (req.path.empty() || req.path[0] != '/')
    return Errorf("sign request: the path %q does not begin with /", req.path);
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return Errorf("sign request: invalid header name %q", name);
    }
    if (IsReserved(Lower(name))) return Errorf("sign request: header %s is set by the signer", Lower(name));
    // The value is not quoted back: it may be anything the caller holds.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Errorf("sign request: the value of header %s holds a line break or NUL", Lower(name));
    }
  }
  if (req.payloadHash != kUnsignedPayload &&
      (req.payloadHash.size() != 64 || req.payloadHash.find_first_not_of("0123456789abcdef") != std::string::npos)) {
    return Error::New("sign request: the payload hash is neither UNSIGNED-PAYLOAD nor a hex SHA-256");
  }
  return {};
}

}  // namespace

std::string UriEncode(std::string_view s, bool keepSlash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (c == '/' && keepSlash)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

std::string PayloadHash(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

CanonicalHeaderSet CanonicalHeaders(const Headers& headers) {
  std::map<std::string, std::string> byName;
  for (const auto& [name, value] : headers) {
    std::string& v = byName[Lower(name)];
    if (!v.empty()) v.push_back(',');
    v += CanonicalValue(value);
  }
  CanonicalHeaderSet out;
  for (const auto& [name, value] : byName) {
    out.canonical += name + ":" + value + "\n";
    if (!out.signedHeaders.empty()) out.signedHeaders.push_back(';');
    out.signedHeaders += name;
  }
  return out;
}

std::string CanonicalRequest(std::string_view method, std::string_view canonicalUri, std::string_view canonicalQuery,
                             const CanonicalHeaderSet& headers, std::string_view payloadHash) {
  std::string out;
  out.reserve(method.size() + canonicalUri.size() + canonicalQuery.size() + headers.canonical.size() +
              headers.signedHeaders.size() + payloadHash.size() + 8);
  out.append(method).append("\n");
  out.append(canonicalUri).append("\n");
  out.append(canonicalQuery).append("\n");
  out.append(headers.canonical).append("\n");
  out.append(headers.signedHeaders).append("\n");
  out.append(payloadHash);
  return out;
}

std::string Scope(std::string_view date, std::string_view region, std::string_view service) {
  return std::string(date) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
}

std::string StringToSign(std::string_view amzDate, std::string_view scope, std::string_view canonicalRequest) {
  return std::string(kAlgorithm) + "\n" + std::string(amzDate) + "\n" + std::string(scope) + "\n" +
         PayloadHash(canonicalRequest);
}

std::string SignatureOf(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service, std::string_view stringToSign) {
  Secret k{"AWS4"};
  k.s.append(secret);
  Secret kDate{Hmac(k.s, date)};
  Secret kRegion{Hmac(kDate.s, region)};
  Secret kService{Hmac(kRegion.s, service)};
  Secret kSigning{Hmac(kService.s, "aws4_request")};
  const std::string mac = Hmac(kSigning.s, stringToSign);
  return Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

std::string Target(const SigningRequest& req) {
  std::string out = UriEncode(req.path, true);
  if (!req.query.empty()) out += "?" + CanonicalQuery(req.query);
  return out;
}

Result<Headers> Sign(const SigningRequest& req, const Credentials& creds) {
  if (Error err = CheckRequest(req, creds)) return err;
  const std::string amzDate = AmzDate(req.time.value_or(std::chrono::system_clock::now()));
  const std::string date = amzDate.substr(0, 8);

  Headers added;
  added.emplace_back("x-amz-date", amzDate);
  if (req.contentSha256Header) added.emplace_back("x-amz-content-sha256", req.payloadHash);
  if (!creds.sessionToken.empty()) added.emplace_back("x-amz-security-token", creds.sessionToken);

  Headers all = req.headers;
  all.emplace_back("host", req.host);
  all.insert(all.end(), added.begin(), added.end());
  const CanonicalHeaderSet canon = CanonicalHeaders(all);

  const std::string scope = Scope(date, req.region, req.service);
  const std::string canonicalRequest =
      CanonicalRequest(req.method, UriEncode(req.path, true), CanonicalQuery(req.query), canon, req.payloadHash);
  const std::string signature =
      SignatureOf(creds.secretAccessKey, date, req.region, req.service, StringToSign(amzDate, scope, canonicalRequest));
  added.emplace_back("authorization", std::string(kAlgorithm) + " Credential=" + creds.accessKeyId + "/" + scope +
                                          ",SignedHeaders=" + canon.signedHeaders + ",Signature=" + signature);
  return added;
}

Result<Authorization> ParseAuthorization(std::string_view header) {
  const Error malformed = Error::New("malformed AWS4-HMAC-SHA256 Authorization header");
  if (!header.starts_with(kAlgorithm) || header.size() == kAlgorithm.size() || header[kAlgorithm.size()] != ' ') {
    return malformed;
  }
  std::string_view rest = header.substr(kAlgorithm.size() + 1);
  std::map<std::string, std::string, std::less<>> fields;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return malformed;
    fields[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  auto cred = fields.find("Credential"), sh = fields.find("SignedHeaders"), sig = fields.find("Signature");
  if (cred == fields.end() || sh == fields.end() || sig == fields.end()) return malformed;
  std::vector<std::string> parts;
  for (std::string_view c = cred->second;;) {
    size_t slash = c.find('/');
    parts.emplace_back(c.substr(0, slash));
    if (slash == std::string_view::npos) break;
    c.remove_prefix(slash + 1);
  }
  if (parts.size() != 5 || parts[4] != "aws4_request" || parts[0].empty() || parts[1].size() != 8) return malformed;
  Authorization a{parts[0], parts[1], parts[2], parts[3], {}, sig->second};
  for (std::string_view h = sh->second;;) {
    size_t semi = h.find(';');
    a.signedHeaders.emplace_back(h.substr(0, semi));
    if (a.signedHeaders.back().empty()) return malformed;
    if (semi == std::string_view::npos) break;
    h.remove_prefix(semi + 1);
  }
  return a;
}

}  // namespace tarnwell::s3
