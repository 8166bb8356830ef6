#include <cctype>
#include <map>
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "base/thread_annotations.h"
#include "tarnwell/replica/replica_client.h"
#include "tarnwell/replica/url.h"

namespace tarnwell {

namespace {

// Built on first use, so that client packages may register from their own
// static initialisers whatever order those run in. Registration at start-up
// writes; lookups read.
struct FactoryRegistry {
  base::SharedMutex mu;
  std::map<std::string, ReplicaClientFactory> factories GUARDED_BY(mu);
};

FactoryRegistry& replicaClientFactories() {
  static auto* registry = new FactoryRegistry();
  return *registry;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// A file URL names a local path: what the URL holds besides its scheme,
// host and query goes back to text with its escapes intact, so "%20" stays
// "%20". Only the local host may be named: "file://rep" would otherwise
// name the directory /rep on this machine with "rep" silently dropped.
Result<std::string> fileURLPath(const URL& u) {
  static constexpr const char* kLocal = "want file:///PATH or file://localhost/PATH for a path on this machine";
  std::string out;
  if (!u.opaque.empty()) {
    out = u.opaque;
  } else {
    // The user information may hold a password: it is not repeated.
    if (u.user) return base::Errorf("file replica url with user information: %s", kLocal);
    if (!u.host.empty() && lower(u.host) != "localhost") {
      return base::Errorf("file replica url names host %q: %s", u.host, kLocal);
    }
    out += u.EscapedPath();
  }
  if (!u.fragment.empty()) out += "#" + u.EscapedFragment();
  return base::PathClean(out);
}

std::string trimOneLeadingSlash(std::string p) {
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  return p;
}

}  // namespace

void RegisterReplicaClientFactory(const std::string& scheme, ReplicaClientFactory factory) {
  FactoryRegistry& r = replicaClientFactories();
  base::WriterLock lock(r.mu);
  r.factories[scheme] = std::move(factory);
}

Result<std::shared_ptr<ReplicaClient>> NewReplicaClientFromURL(const std::string& rawURL) {
  auto parsed = ParseReplicaURLWithQuery(rawURL);
  if (!parsed) return parsed.error();
  return NewReplicaClientFromParts(*parsed);
}

Result<std::shared_ptr<ReplicaClient>> NewReplicaClientFromParts(const ParsedReplicaURL& parsed) {
  // Secure WebDAV is served by the WebDAV client.
  std::string lookup = parsed.scheme == "webdavs" ? "webdav" : parsed.scheme;
  ReplicaClientFactory factory;
  {
    FactoryRegistry& r = replicaClientFactories();
    base::ReaderLock lock(r.mu);
    auto it = r.factories.find(lookup);
    if (it != r.factories.end()) factory = it->second;
  }
  if (!factory) return base::Errorf("unsupported replica URL scheme: %q", parsed.scheme);
  return factory(parsed.scheme, parsed.host, parsed.urlPath, parsed.query, parsed.userinfo);
}

Result<ParsedReplicaURL> ParseReplicaURLWithQuery(const std::string& s) {
  if (hasPrefixFold(s, "s3://arn:")) return parseS3AccessPointURL(s);
  auto u = ParseURL(s);
  if (!u) return u.error();
  if (u->scheme.empty()) return base::Errorf("replica url scheme required: %s", s);

  ParsedReplicaURL out;
  out.scheme = u->scheme;
  if (u->scheme == "file") {
    auto path = fileURLPath(*u);
    if (!path) return path.error();
    out.urlPath = std::move(*path);
    return out;
  }
  out.host = u->host;
  out.urlPath = trimOneLeadingSlash(base::PathClean(u->path));
  auto query = ParseQuery(u->rawQuery);
  if (!query) return base::Errorf("parse query string: %w", query.error());
  out.query = std::move(*query);
  out.userinfo = u->user;
  return out;
}

std::string CleanReplicaURLPath(const std::string& p) {
  if (p.empty()) return "";
  std::string cleaned = trimOneLeadingSlash(base::PathClean("/" + p));
  return cleaned == "." ? "" : cleaned;
}

Result<ParsedReplicaURL> parseS3AccessPointURL(const std::string& s) {
  if (!hasPrefixFold(s, "s3://")) return base::Errorf("invalid s3 access point url: %s", s);
  std::string_view rest = std::string_view(s).substr(5);
  size_t q = rest.find('?');
  std::string_view arnWithPath = rest.substr(0, q);
  std::string_view queryText = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);

  auto ap = splitS3AccessPointARN(std::string(arnWithPath));
  if (!ap) return ap.error();
  ParsedReplicaURL out;
  out.scheme = "s3";
  out.host = ap->bucket;
  out.urlPath = CleanReplicaURLPath(ap->key);
  if (!queryText.empty()) {
    auto query = ParseQuery(queryText);
    if (!query) return base::Errorf("parse query string: %w", query.error());
    out.query = std::move(*query);
  }
  return out;
}

Result<S3AccessPoint> splitS3AccessPointARN(const std::string& s) {
  static constexpr std::string_view kMarker = ":accesspoint/";
  size_t marker = lower(s).find(kMarker);
  if (marker == std::string::npos) return base::Errorf("invalid s3 access point arn: %s", s);
  size_t nameStart = marker + kMarker.size();
  if (nameStart >= s.size()) return base::Errorf("invalid s3 access point arn: %s", s);
  size_t slash = s.find('/', nameStart);
  if (slash == std::string::npos) return S3AccessPoint{s, ""};
  return S3AccessPoint{s.substr(0, slash), s.substr(slash + 1)};
}

}  // namespace tarnwell
