#include "gs/credentials.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/thread_annotations.h"
#include "gs/rsa_key.h"
#include "objstore/json_util.h"
#include "objstore/url_escape.h"

namespace tarnwell::gs {

using objstore::dumpJSON;
using objstore::EscapeComponent;
using objstore::lowerASCII;
using objstore::parseJSON;
using objstore::stringField;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr std::chrono::seconds kAssertionLifetime{3600};
constexpr std::chrono::seconds kDefaultTokenLifetime{3600};
constexpr int64_t kTokenResponseLimit = 1 << 20;

// --- token responses ---------------------------------------------------------

// The OAuth "error" code of a refusal, when it is a plain identifier: it
// tells an operator what went wrong ("invalid_grant") and carries nothing
// secret. Descriptions and other fields are left out on purpose.
std::string oauthErrorCode(std::string_view body) {
  auto j = parseJSON(body);
  if (!j) return "";
  std::string code = stringField(*j, "error");
  if (code.empty() || code.size() > 64) return "";
  for (char c : code) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return "";
  }
  return code;
}

struct FetchedToken {
  std::string token;
  std::chrono::seconds lifetime{0};
};

Result<FetchedToken> parseTokenResponse(const HttpResponse& resp, const std::string& body, std::string_view who) {
  if (resp.status != 200) {
    const std::string code = oauthErrorCode(body);
    if (code.empty()) return base::Errorf("credentials: %s returned %d", who, resp.status);
    return base::Errorf("credentials: %s returned %d: %s", who, resp.status, code);
  }
  auto j = parseJSON(body);
  if (!j || !j->is_object()) return base::Errorf("credentials: %s returned a response that is not JSON", who);
  FetchedToken t;
  t.token = stringField(*j, "access_token");
  if (t.token.empty()) return base::Errorf("credentials: %s returned no access_token", who);
  const std::string type = stringField(*j, "token_type");
  if (!type.empty() && lowerASCII(type) != "bearer") {
    return base::Errorf("credentials: %s returned token type %q", who, type);
  }
  t.lifetime = kDefaultTokenLifetime;
  if (auto it = j->find("expires_in"); it != j->end() && it->is_number()) {
    t.lifetime = std::chrono::seconds(it->get<int64_t>());
  }
  return t;
}

std::string formBody(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += EscapeComponent(k);
    out += '=';
    out += EscapeComponent(v);
  }
  return out;
}

// --- caching ---------------------------------------------------------------------

class CachedTokenSource : public TokenSource {
 public:
  explicit CachedTokenSource(const CredentialsOptions& opt)
      : http_(opt.http ? opt.http : std::make_shared<HttpClient>()),
        logger_(opt.logger),
        scope_(opt.scope),
        margin_(opt.refreshMargin) {}

  Result<std::string> Token(const Context& ctx) override {
    base::MutexLock lk(mu_);  // one fetch at a time; the others take its token
    const auto now = Clock::now();
    if (!token_.empty() && now < refreshAt_) return token_;
    auto f = fetch(ctx);
    if (!f) return f.error();
    token_ = std::move(f->token);
    const auto lifetime = std::max(f->lifetime, std::chrono::seconds(0));
    refreshAt_ = now + lifetime - std::min(margin_, lifetime / 2);
    logger_.Debug("access token fetched", {{"credentials", Kind()}, {"expiresIn", lifetime.count()}});
    return token_;
  }

  void Invalidate() override {
    base::MutexLock lk(mu_);
    token_.clear();
  }

 protected:
  virtual Result<FetchedToken> fetch(const Context& ctx) = 0;

  Result<FetchedToken> postForm(const Context& ctx, const std::string& uri, std::string form) {
    HttpRequest req;
    req.method = "POST";
    req.url = uri;
    req.what = "credentials: token endpoint";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.body = std::make_shared<ConcatBody>(std::move(form));
    std::string body;
    auto resp = http_->Do(ctx, req, body, kTokenResponseLimit);
    if (!resp) return resp.error();
    return parseTokenResponse(*resp, body, "token endpoint");
  }

  std::shared_ptr<HttpClient> http_;
  base::Logger logger_;
  std::string scope_;

 private:
  std::chrono::seconds margin_;
  base::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  Clock::time_point refreshAt_ GUARDED_BY(mu_){};
};

// --- service account keys --------------------------------------------------------

class ServiceAccountCredentials final : public CachedTokenSource {
 public:
  ServiceAccountCredentials(const CredentialsOptions& opt, std::string email, std::string keyID, std::string tokenURI,
                            RSAKey key)
      : CachedTokenSource(opt),
        email_(std::move(email)),
        keyID_(std::move(keyID)),
        tokenURI_(std::move(tokenURI)),
        key_(std::move(key)) {}

  std::string Kind() const override { return "service_account"; }

 protected:
  Result<FetchedToken> fetch(const Context& ctx) override {
    auto assertion = makeAssertion();
    if (!assertion) return assertion.error();
    return postForm(ctx, tokenURI_, formBody({{"grant_type", kJWTBearerGrant}, {"assertion", *assertion}}));
  }

 private:
  Result<std::string> makeAssertion() const {
    json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (!keyID_.empty()) header["kid"] = keyID_;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const json claims = {{"iss", email_},
                         {"scope", scope_},
                         {"aud", tokenURI_},
                         {"iat", now},
                         {"exp", now + kAssertionLifetime.count()}};
    const std::string input = Base64URL(dumpJSON(header)) + "." + Base64URL(dumpJSON(claims));
    auto sig = SignRS256(*key_, input);
    if (!sig) return sig.error();
    return input + "." + Base64URL(*sig);
  }

  std::string email_, keyID_, tokenURI_;
  RSAKey key_;
};

// --- authorized users (gcloud auth application-default login) --------------------

class AuthorizedUserCredentials final : public CachedTokenSource {
 public:
  AuthorizedUserCredentials(const CredentialsOptions& opt, std::string clientID, std::string clientSecret,
                            std::string refreshToken, std::string tokenURI)
      : CachedTokenSource(opt),
        clientID_(std::move(clientID)),
        clientSecret_(std::move(clientSecret)),
        refreshToken_(std::move(refreshToken)),
        tokenURI_(std::move(tokenURI)) {}

  std::string Kind() const override { return "authorized_user"; }

 protected:
  Result<FetchedToken> fetch(const Context& ctx) override {
    return postForm(ctx, tokenURI_,
                    formBody({{"grant_type", "refresh_token"},
                              {"client_id", clientID_},
                              {"client_secret", clientSecret_},
                              {"refresh_token", refreshToken_}}));
  }

 private:
  std::string clientID_, clientSecret_, refreshToken_, tokenURI_;
};

// --- the metadata server -------------------------------------------------------------

class MetadataServerCredentials final : public CachedTokenSource {
 public:
  MetadataServerCredentials(const CredentialsOptions& opt, std::string host)
      : CachedTokenSource(opt), host_(std::move(host)) {}

  std::string Kind() const override { return "metadata"; }

 protected:
  // The link-local metadata server speaks plain HTTP by design; the header
  // is what keeps a browser-driven request from reaching it.
  Result<FetchedToken> fetch(const Context& ctx) override {
    HttpRequest req;
    req.url = "http://" + host_ + "/computeMetadata/v1/instance/service-accounts/default/token";
    req.what = "credentials: metadata server";
    req.headers = {{"Metadata-Flavor", "Google"}};
    std::string body;
    auto resp = http_->Do(ctx, req, body, kTokenResponseLimit);
    if (!resp) return resp.error();
    return parseTokenResponse(*resp, body, "metadata server");
  }

 private:
  std::string host_;
};

// Whether a metadata server answers at the well-known link-local address:
// only a Google Cloud machine has one.
bool metadataServerReachable(const Context& ctx) {
  HttpOptions o;
  o.connectTimeout = std::chrono::milliseconds(2000);
  o.stallTimeout = std::chrono::milliseconds(2000);
  HttpClient probe(o);
  HttpRequest req;
  const std::string ip = base::Getenv("GCE_METADATA_IP");
  req.url = "http://" + (ip.empty() ? std::string("169.254.169.254") : ip) + "/";
  req.what = "credentials: metadata server probe";
  req.headers = {{"Metadata-Flavor", "Google"}};
  std::string body;
  auto resp = probe.Do(ctx, req, body, 1 << 16);
  return resp && resp->Header("Metadata-Flavor") == "Google";
}

std::string wellKnownFile() {
  std::string dir = base::Getenv("CLOUDSDK_CONFIG");
  if (dir.empty()) {
    const std::string home = base::Getenv("HOME");
    if (home.empty()) return "";
    dir = home + "/.config/gcloud";
  }
  return dir + "/application_default_credentials.json";
}

Result<std::shared_ptr<TokenSource>> credentialsFromFile(const std::string& path, const CredentialsOptions& opt) {
  auto text = base::ReadFileString(path);
  if (!text) return base::Errorf("credentials: read %s: %w", path, text.error());
  return CredentialsFromJSON(*text, path, opt);
}

}  // namespace

// --- public ---------------------------------------------------------------------------

std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    const uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Error CheckTokenEndpoint(std::string_view uri) {
  const std::string u = lowerASCII(uri);
  if (u.starts_with("https://") && u.size() > 8) return Error();
  if (u.starts_with("http://")) {
    std::string_view hostport = std::string_view(u).substr(7);
    hostport = hostport.substr(0, hostport.find_first_of("/?#"));
    std::string_view host = hostport;
    if (host.starts_with("[")) {
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return Error();
  }
  return base::Errorf("credentials: token endpoint %q is not https", std::string(uri));
}

Result<std::shared_ptr<TokenSource>> CredentialsFromJSON(std::string_view text, const std::string& origin,
                                                         const CredentialsOptions& opt) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return base::Errorf("credentials: %s is not a JSON object", origin);
  const std::string type = stringField(*j, "type");
  const auto required = [&](const char* key) -> Result<std::string> {
    std::string v = stringField(*j, key);
    if (v.empty()) return base::Errorf("credentials: %s: %s missing", origin, key);
    return v;
  };
  std::string tokenURI = stringField(*j, "token_uri");
  if (tokenURI.empty()) tokenURI = kDefaultTokenURI;

  if (type == "service_account") {
    auto email = required("client_email");
    if (!email) return email.error();
    auto pem = required("private_key");
    if (!pem) return pem.error();
    if (Error err = CheckTokenEndpoint(tokenURI)) return base::Errorf("credentials: %s: %w", origin, err);
    auto key = LoadRSAKey(*pem, origin);
    Cleanse(*pem);
    if (!key) return key.error();
    return std::shared_ptr<TokenSource>(std::make_shared<ServiceAccountCredentials>(
        opt, std::move(*email), stringField(*j, "private_key_id"), tokenURI, std::move(*key)));
  }
  if (type == "authorized_user") {
    auto id = required("client_id");
    if (!id) return id.error();
    auto secret = required("client_secret");
    if (!secret) return secret.error();
    auto refresh = required("refresh_token");
    if (!refresh) return refresh.error();
    if (Error err = CheckTokenEndpoint(tokenURI)) return base::Errorf("credentials: %s: %w", origin, err);
    return std::shared_ptr<TokenSource>(std::make_shared<AuthorizedUserCredentials>(
        opt, std::move(*id), std::move(*secret), std::move(*refresh), tokenURI));
  }
  if (type.empty()) return base::Errorf("credentials: %s: type missing", origin);
  return base::Errorf("credentials: %s: unsupported credentials type %q", origin, type);
}

std::shared_ptr<TokenSource> MetadataCredentials(const std::string& host, const CredentialsOptions& opt) {
  return std::make_shared<MetadataServerCredentials>(opt, host);
}

Result<std::shared_ptr<TokenSource>> FindDefaultCredentials(const Context& ctx, const CredentialsOptions& opt) {
  if (const std::string path = base::Getenv("GOOGLE_APPLICATION_CREDENTIALS"); !path.empty()) {
    opt.logger.Debug("using application default credentials", {{"source", "GOOGLE_APPLICATION_CREDENTIALS"}});
    return credentialsFromFile(path, opt);
  }
  if (const std::string path = wellKnownFile(); !path.empty()) {
    if (auto st = base::Stat(path); st) {
      opt.logger.Debug("using application default credentials", {{"source", path}});
      return credentialsFromFile(path, opt);
    }
  }
  if (const std::string host = base::Getenv("GCE_METADATA_HOST"); !host.empty()) {
    opt.logger.Debug("using application default credentials", {{"source", "metadata server"}});
    return MetadataCredentials(host, opt);
  }
  if (metadataServerReachable(ctx)) {
    opt.logger.Debug("using application default credentials", {{"source", "metadata server"}});
    return MetadataCredentials(kMetadataHost, opt);
  }
  if (Error err = ctx.Err()) return err;
  return Error::New(
      "could not find application default credentials: set GOOGLE_APPLICATION_CREDENTIALS, run \"gcloud auth "
      "application-default login\", or run on Google Cloud");
}

}  // namespace tarnwell::gs
