#include "s3/credentials.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "objstore/json_util.h"
#include "objstore/rfc3339.h"
#include "objstore/url_escape.h"

namespace tarnwell::s3 {

using base::Error;
using base::Errorf;
using SysClock = std::chrono::system_clock;

namespace {

constexpr int64_t kFileLimit = 1 << 20;
constexpr int64_t kResponseLimit = 64 << 10;
constexpr const char* kTokenTTL = "21600";  // six hours, the service's most

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// An environment variable, with an empty value counted as unset.
std::optional<std::string> Env(const Getenv& env, const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string ExpandHome(const Getenv& env, std::string path) {
  if (path == "~" || path.starts_with("~/")) {
    if (auto home = Env(env, "HOME")) path = *home + path.substr(1);
  }
  return path;
}

// --- the shared files ----------------------------------------------------

// Sections of an INI file as AWS's tools write them; an indented line under
// a key with no value is a nested setting, kept as "key.sub".
using Ini = std::map<std::string, std::map<std::string, std::string>>;

Result<Ini> ReadIni(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || errno == ENOTDIR) return Ini{};
    return base::SysError("open", path, errno);
  }
  std::string text;
  text.resize(kFileLimit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Errorf("read %s: failed", path);
  text.resize(static_cast<size_t>(in.gcount()));
  if (static_cast<int64_t>(text.size()) > kFileLimit) return Errorf("read %s: larger than 1 MiB", path);

  Ini ini;
  std::map<std::string, std::string>* section = nullptr;
  std::string parent;  // a key with no value, whose indented lines nest under it
  std::istringstream lines(text);
  int lineNo = 0;
  for (std::string line; std::getline(lines, line);) {
    ++lineNo;
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    const bool indented = line[0] == ' ' || line[0] == '\t';
    if (t[0] == '[') {
      if (t.back() != ']') return Errorf("%s:%d: a section header without its closing bracket", path, lineNo);
      section = &ini[Trim(std::string_view(t).substr(1, t.size() - 2))];
      parent.clear();
      continue;
    }
    const size_t eq = t.find('=');
    if (eq == std::string::npos || !section) {
      // The line is not quoted back: it may hold a key.
      return Errorf("%s:%d: neither a section, a setting nor a comment", path, lineNo);
    }
    std::string key = Trim(std::string_view(t).substr(0, eq));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = Trim(std::string_view(t).substr(eq + 1));
    if (indented && !parent.empty()) {
      (*section)[parent + "." + key] = value;
      continue;
    }
    parent = value.empty() ? key : "";
    (*section)[key] = value;
  }
  return ini;
}

const std::map<std::string, std::string>* Section(const Ini& ini, const std::string& name) {
  auto it = ini.find(name);
  return it == ini.end() ? nullptr : &it->second;
}

// The profile's section of the config file: [profile NAME], or [default]
// for the default profile.
const std::map<std::string, std::string>* ConfigProfile(const Ini& config, const std::string& profile) {
  if (auto s = Section(config, "profile " + profile)) return s;
  return profile == "default" ? Section(config, "default") : nullptr;
}

std::string Get(const std::map<std::string, std::string>* s, const std::string& key) {
  if (!s) return "";
  auto it = s->find(key);
  return it == s->end() ? "" : it->second;
}

// --- credentials from an endpoint --------------------------------------------

// The credentials in an endpoint's JSON answer (both endpoints use the same
// members). Nothing of the answer is quoted in an error.
Result<Credentials> ParseEndpointCredentials(std::string_view body, std::string_view who) {
  auto j = objstore::parseJSON(body);
  if (!j || !j->is_object()) return Errorf("credentials: the %s returned a response that is not JSON", who);
  if (j->contains("Code") && objstore::stringField(*j, "Code") != "Success") {
    return Errorf("credentials: the %s did not return credentials (its code is not Success)", who);
  }
  Credentials c;
  c.accessKeyId = objstore::stringField(*j, "AccessKeyId");
  c.secretAccessKey = objstore::stringField(*j, "SecretAccessKey");
  c.sessionToken = objstore::stringField(*j, "Token");
  if (c.accessKeyId.empty() || c.secretAccessKey.empty()) {
    return Errorf("credentials: the %s returned no AccessKeyId or no SecretAccessKey", who);
  }
  const std::string exp = objstore::stringField(*j, "Expiration");
  if (!exp.empty()) {
    auto t = objstore::ParseRFC3339(exp);
    if (!t) return Errorf("credentials: the %s returned an Expiration that is not an RFC 3339 time", who);
    c.expiration = *t;
  }
  return c;
}

// A fixed set of credentials.
class StaticProvider final : public CredentialsProvider {
 public:
  StaticProvider(Credentials c, std::string kind) : creds_(std::move(c)), kind_(std::move(kind)) {}
  Result<Credentials> Retrieve(const Context&) override { return creds_; }
  void Invalidate() override {}
  std::string Kind() const override { return kind_; }

 private:
  const Credentials creds_;
  const std::string kind_;
};

// Credentials fetched from somewhere, cached until shortly before they
// expire.
class RefreshingProvider : public CredentialsProvider {
 public:
  explicit RefreshingProvider(const ProviderOptions& opt) : opt_(opt) {
    if (!opt_.http) {
      objstore::HttpOptions h;
      h.connectTimeout = opt_.metadataTimeout;
      h.stallTimeout = opt_.metadataTimeout;
      opt_.http = std::make_shared<objstore::HttpClient>(h);
    }
  }

  Result<Credentials> Retrieve(const Context& ctx) override EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    const auto now = Now();
    if (cached_ && (!cached_->expiration || now < refreshAt_)) return *cached_;
    auto fetched = Fetch(ctx);
    if (!fetched) {
      if (cached_ && cached_->expiration && now < *cached_->expiration) {
        opt_.logger.Warn("refreshing credentials failed; using the current ones until they expire",
                         {{"source", Kind()}, {"error", fetched.error().message()}});
        return *cached_;
      }
      return fetched.error();
    }
    if (fetched->expiration && *fetched->expiration <= now) {
      return Errorf("credentials: the %s returned credentials that have already expired", Kind());
    }
    cached_ = *fetched;
    if (cached_->expiration) {
      const auto life = *cached_->expiration - now;
      refreshAt_ = *cached_->expiration - std::min<SysClock::duration>(opt_.refreshMargin, life / 2);
    }
    opt_.logger.Debug(
        "fetched credentials",
        {{"source", Kind()},
         {"expires", cached_->expiration ? objstore::FormatRFC3339(*cached_->expiration) : std::string("never")}});
    return *cached_;
  }

  void Invalidate() override EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    cached_.reset();
  }

 protected:
  // One fetch from the source, under the provider's lock.
  virtual Result<Credentials> Fetch(const Context& ctx) = 0;

  SysClock::time_point Now() const { return opt_.now ? opt_.now() : SysClock::now(); }

  // One request with the endpoint timeout; the body is read whole.
  Result<objstore::HttpResponse> Exchange(const Context& ctx, const objstore::HttpRequest& req,
                                          std::string& body) const {
    auto [c, cancel] = base::WithTimeout(ctx, opt_.metadataTimeout);
    auto resp = opt_.http->Do(c, req, body, kResponseLimit);
    cancel();
    return resp;
  }

  ProviderOptions opt_;

 private:
  base::Mutex mu_;
  std::optional<Credentials> cached_ GUARDED_BY(mu_);
  SysClock::time_point refreshAt_ GUARDED_BY(mu_);
};

class ContainerProvider final : public RefreshingProvider {
 public:
  ContainerProvider(std::string url, const ProviderOptions& opt) : RefreshingProvider(opt), url_(std::move(url)) {}
  std::string Kind() const override { return "container"; }

 protected:
  Result<Credentials> Fetch(const Context& ctx) override {
    objstore::HttpRequest req;
    req.url = url_;
    req.what = "fetch credentials from the container endpoint";
    auto token = AuthorizationToken();
    if (!token) return token.error();
    if (!token->empty()) req.headers.emplace_back("Authorization", *token);
    std::string body;
    auto resp = Exchange(ctx, req, body);
    if (!resp) return base::Wrap(resp.error(), "credentials: container endpoint");
    if (resp->status != 200) return Errorf("credentials: the container endpoint returned %d", resp->status);
    return ParseEndpointCredentials(body, "container endpoint");
  }

 private:
  // The token file is read at every fetch: it is rotated under a running
  // process.
  Result<std::string> AuthorizationToken() const {
    std::string token;
    if (auto file = Env(opt_.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
      std::ifstream in(*file, std::ios::binary);
      if (!in) return base::Wrap(base::SysError("open", *file, errno), "credentials: container authorization token");
      std::string text(kFileLimit + 1, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<size_t>(in.gcount()));
      if (in.bad() || static_cast<int64_t>(text.size()) > kFileLimit) {
        return Errorf("credentials: container authorization token: cannot read %s (or larger than 1 MiB)", *file);
      }
      token = Trim(text);
    } else if (auto t = Env(opt_.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
      token = Trim(*t);
    }
    if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error::New("credentials: the container authorization token holds a line break");
    }
    return token;
  }

  const std::string url_;
};

class InstanceMetadataProvider final : public RefreshingProvider {
 public:
  InstanceMetadataProvider(std::string endpoint, const ProviderOptions& opt)
      : RefreshingProvider(opt), endpoint_(std::move(endpoint)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  }
  std::string Kind() const override { return "instance metadata"; }

 protected:
  Result<Credentials> Fetch(const Context& ctx) override {
    // Version 2: a session token first, sent with every read.
    objstore::HttpRequest put;
    put.method = "PUT";
    put.url = endpoint_ + "/latest/api/token";
    put.headers.emplace_back("X-aws-ec2-metadata-token-ttl-seconds", kTokenTTL);
    put.what = "fetch an instance metadata session token";
    std::string token;
    auto resp = Exchange(ctx, put, token);
    if (!resp) return base::Wrap(resp.error(), "credentials: instance metadata service");
    if (resp->status != 200 || token.empty()) {
      return Errorf("credentials: the instance metadata service returned %d to the session token request",
                    resp->status);
    }
    if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error::New("credentials: the instance metadata session token holds a line break");
    }

    const std::string base = endpoint_ + "/latest/meta-data/iam/security-credentials/";
    std::string roles;
    if (Error err = Get(ctx, base, token, "list the instance's roles", roles)) return err;
    const std::string role = Trim(roles.substr(0, roles.find('\n')));
    if (role.empty()) return Error::New("credentials: the instance has no IAM role");
    std::string body;
    if (Error err = Get(ctx, base + objstore::EscapeComponent(role), token, "fetch the role's credentials", body))
      return err;
    return ParseEndpointCredentials(body, "instance metadata service");
  }

 private:
  Error Get(const Context& ctx, const std::string& url, const std::string& token, const char* what,
            std::string& body) const {
    objstore::HttpRequest req;
    req.url = url;
    req.headers.emplace_back("X-aws-ec2-metadata-token", token);
    req.what = what;
    auto resp = Exchange(ctx, req, body);
    if (!resp) return base::Wrap(resp.error(), "credentials: instance metadata service");
    if (resp->status == 404) return Error::New("credentials: the instance has no IAM role");
    if (resp->status != 200) {
      return Errorf("credentials: the instance metadata service returned %d to %s", resp->status, what);
    }
    return {};
  }

  std::string endpoint_;
};

// The last source of the chain: its failure says that nothing before it
// had credentials either, which is what an operator most often has to fix.
class LastResortProvider final : public CredentialsProvider {
 public:
  explicit LastResortProvider(std::shared_ptr<CredentialsProvider> inner) : inner_(std::move(inner)) {}
  Result<Credentials> Retrieve(const Context& ctx) override {
    auto c = inner_->Retrieve(ctx);
    if (!c) {
      return Errorf(
          "no AWS credentials in the environment or the shared files, and %w (set AWS_ACCESS_KEY_ID and "
          "AWS_SECRET_ACCESS_KEY, or AWS_PROFILE)",
          c.error());
    }
    return c;
  }
  void Invalidate() override { inner_->Invalidate(); }
  std::string Kind() const override { return inner_->Kind(); }

 private:
  std::shared_ptr<CredentialsProvider> inner_;
};

bool IsLoopbackOrContainerHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "169.254.170.2" || host == "169.254.170.23" ||
      host == "[fd00:ec2::23]") {
    return true;
  }
  in_addr a{};
  return inet_pton(AF_INET, std::string(host).c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The profile's static keys, or nullopt when it has none; a profile that
// only names a way this build does not take (a role to assume, a process,
// single sign-on) is an error rather than skipped.
Result<std::optional<Credentials>> ProfileCredentials(const Settings& s) {
  auto creds = ReadIni(s.credentialsFile);
  if (!creds) return base::Wrap(creds.error(), "credentials");
  auto config = ReadIni(s.configFile);
  if (!config) return base::Wrap(config.error(), "credentials");
  const auto* fromCreds = Section(*creds, s.profile);
  const auto* fromConfig = ConfigProfile(*config, s.profile);
  if (!fromCreds && !fromConfig) {
    if (s.profileNamed) {
      return Errorf("credentials: profile %q is in neither %s nor %s", s.profile, s.credentialsFile, s.configFile);
    }
    return std::optional<Credentials>();
  }
  for (const auto* sec : {fromCreds, fromConfig}) {
    const std::string id = Get(sec, "aws_access_key_id");
    const std::string secret = Get(sec, "aws_secret_access_key");
    const std::string origin = sec == fromCreds ? s.credentialsFile : s.configFile;
    if (id.empty() && secret.empty()) continue;
    if (id.empty() || secret.empty()) {
      return Errorf("credentials: profile %q in %s has only one of aws_access_key_id and aws_secret_access_key",
                    s.profile, origin);
    }
    return std::optional<Credentials>(Credentials{id, secret, Get(sec, "aws_session_token"), {}});
  }
  for (const char* key : {"role_arn", "credential_process", "sso_session", "sso_start_url", "web_identity_token_file",
                          "credential_source"}) {
    if (!Get(fromCreds, key).empty() || !Get(fromConfig, key).empty()) {
      return Errorf(
          "credentials: profile %q gets its credentials through %s, which is not supported; give it "
          "aws_access_key_id and aws_secret_access_key, or use the environment",
          s.profile, key);
    }
  }
  if (s.profileNamed) return Errorf("credentials: profile %q has no aws_access_key_id", s.profile);
  return std::optional<Credentials>();
}

}  // namespace

Getenv ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<Settings> LoadSettings(const Getenv& env) {
  Settings s;
  if (auto p = Env(env, "AWS_PROFILE")) {
    s.profile = *p;
    s.profileNamed = true;
  } else {
    s.profile = "default";
  }
  s.credentialsFile = ExpandHome(env, Env(env, "AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials"));
  s.configFile = ExpandHome(env, Env(env, "AWS_CONFIG_FILE").value_or("~/.aws/config"));
  auto config = ReadIni(s.configFile);
  if (!config) return base::Wrap(config.error(), "aws settings");
  const auto* profile = ConfigProfile(*config, s.profile);
  s.region = Env(env, "AWS_REGION").value_or(Env(env, "AWS_DEFAULT_REGION").value_or(Get(profile, "region")));
  s.endpointURL =
      Env(env, "AWS_ENDPOINT_URL_S3")
          .value_or(Env(env, "AWS_ENDPOINT_URL")
                        .value_or(Get(profile, "s3.endpoint_url").empty() ? Get(profile, "endpoint_url")
                                                                          : Get(profile, "s3.endpoint_url")));
  s.addressingStyle = Get(profile, "s3.addressing_style");
  if (!s.addressingStyle.empty() && s.addressingStyle != "path" && s.addressingStyle != "virtual" &&
      s.addressingStyle != "auto") {
    return Errorf("aws settings: profile %q in %s: addressing_style is path, virtual or auto, not %q", s.profile,
                  s.configFile, s.addressingStyle);
  }
  return s;
}

Error CheckContainerURL(std::string_view url) {
  if (url.starts_with("https://")) return {};
  if (!url.starts_with("http://")) return Error::New("credentials: the container credentials URL is not http(s)");
  std::string_view rest = url.substr(7);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (!IsLoopbackOrContainerHost(host)) {
    return Error::New(
        "credentials: a container credentials URL over plain http must name a loopback address or the container "
        "endpoint");
  }
  return {};
}

std::shared_ptr<CredentialsProvider> StaticCredentials(Credentials creds, std::string kind) {
  return std::make_shared<StaticProvider>(std::move(creds), std::move(kind));
}

Result<std::shared_ptr<CredentialsProvider>> ContainerCredentials(const std::string& url, const ProviderOptions& opt) {
  if (Error err = CheckContainerURL(url)) return err;
  return std::shared_ptr<CredentialsProvider>(std::make_shared<ContainerProvider>(url, opt));
}

Result<std::shared_ptr<CredentialsProvider>> InstanceMetadataCredentials(const std::string& endpoint,
                                                                         const ProviderOptions& opt) {
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    return Errorf("credentials: the instance metadata endpoint %q is not an http(s) URL", endpoint);
  }
  return std::shared_ptr<CredentialsProvider>(std::make_shared<InstanceMetadataProvider>(endpoint, opt));
}

Result<std::shared_ptr<CredentialsProvider>> DefaultCredentials(const Settings& settings, const ProviderOptions& opt) {
  const Getenv& env = opt.env;
  auto id = Env(env, "AWS_ACCESS_KEY_ID"), secret = Env(env, "AWS_SECRET_ACCESS_KEY");
  if (id || secret) {
    if (!id || !secret) {
      return Error::New("credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together");
    }
    return StaticCredentials({*id, *secret, Env(env, "AWS_SESSION_TOKEN").value_or(""), {}}, "environment");
  }
  auto fromProfile = ProfileCredentials(settings);
  if (!fromProfile) return fromProfile.error();
  if (*fromProfile) return StaticCredentials(std::move(**fromProfile), "profile " + settings.profile);

  if (auto full = Env(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) return ContainerCredentials(*full, opt);
  if (auto rel = Env(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    if (!rel->starts_with("/"))
      return Error::New("credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must begin with /");
    return ContainerCredentials(kContainerEndpointHost + *rel, opt);
  }
  std::string disabled = Env(env, "AWS_EC2_METADATA_DISABLED").value_or("");
  for (char& c : disabled) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (disabled == "true") {
    return Errorf(
        "credentials: none found: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give profile %q keys in %s "
        "(the instance metadata service is disabled by AWS_EC2_METADATA_DISABLED)",
        settings.profile, settings.credentialsFile);
  }
  auto imds = InstanceMetadataCredentials(
      Env(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(kInstanceMetadataEndpoint), opt);
  if (!imds) return imds.error();
  return std::shared_ptr<CredentialsProvider>(std::make_shared<LastResortProvider>(std::move(*imds)));
}

}  // namespace tarnwell::s3
