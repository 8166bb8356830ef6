#include "s3/credentials.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "objstore/rfc3339.h"

namespace tarnwell::s3 {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr const char* kSecret = "SECRETxSECRETxSECRET";
constexpr const char* kToken = "TOKENxTOKENxTOKEN";

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/s3-credentials-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

// An environment of its own: nothing of the machine's leaks into a test.
Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

ProviderOptions Options(std::map<std::string, std::string> vars) {
  ProviderOptions opt;
  opt.env = EnvOf(std::move(vars));
  opt.logger = base::Logger(base::StderrSink(), base::Level::kError);
  return opt;
}

void ExpectNoSecrets(const std::string& text) {
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
}

Result<Credentials> Resolve(std::map<std::string, std::string> vars) {
  auto opt = Options(vars);
  auto s = LoadSettings(opt.env);
  if (!s) return s.error();
  auto p = DefaultCredentials(*s, opt);
  if (!p) return p.error();
  return (*p)->Retrieve(base::Context::Background());
}

TEST(Credentials, Environment) {
  TempDir home;
  auto c = Resolve({{"HOME", home.path()},
                    {"AWS_ACCESS_KEY_ID", "AKID"},
                    {"AWS_SECRET_ACCESS_KEY", kSecret},
                    {"AWS_SESSION_TOKEN", kToken}});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->accessKeyId, "AKID");
  EXPECT_EQ(c->secretAccessKey, kSecret);
  EXPECT_EQ(c->sessionToken, kToken);
  EXPECT_FALSE(c->expiration);

  // The environment wins over a profile, and half of a key pair is refused
  // rather than mixed with another source.
  home.Write(".aws/credentials", "[default]\naws_access_key_id = FILE\naws_secret_access_key = filesecret\n");
  c = Resolve({{"HOME", home.path()}, {"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", kSecret}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->accessKeyId, "AKID");
  c = Resolve({{"HOME", home.path()}, {"AWS_SECRET_ACCESS_KEY", kSecret}});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("must be set together"), std::string::npos) << c.error();
  ExpectNoSecrets(c.error().message());
}

TEST(Credentials, SharedFiles) {
  TempDir home;
  home.Write(".aws/credentials",
             "# comment\n[default]\naws_access_key_id = DEFAULTKEY\naws_secret_access_key = defaultsecret\n\n"
             "[work]\n  aws_access_key_id=WORKKEY  \naws_secret_access_key=worksecret\naws_session_token=worktoken\n");
  home.Write(".aws/config",
             "[default]\nregion = eu-west-1\n\n[profile work]\nregion = ap-south-1\n"
             "s3 =\n  endpoint_url = http://127.0.0.1:9000\n  addressing_style = path\n\n"
             "[profile cfgonly]\naws_access_key_id = CFGKEY\naws_secret_access_key = cfgsecret\nregion=us-west-2\n"
             "[profile role]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = default\n"
             "[profile half]\naws_access_key_id = HALF\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string key, token, region, endpoint, error;
  };
  const std::vector<Case> cases = {
      {{}, "DEFAULTKEY", "", "eu-west-1", "", ""},
      {{{"AWS_PROFILE", "work"}}, "WORKKEY", "worktoken", "ap-south-1", "http://127.0.0.1:9000", ""},
      {{{"AWS_PROFILE", "work"}, {"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "x"}},
       "WORKKEY",
       "worktoken",
       "us-east-2",
       "http://127.0.0.1:9000",
       ""},
      {{{"AWS_PROFILE", "work"}, {"AWS_DEFAULT_REGION", "sa-east-1"}, {"AWS_ENDPOINT_URL", "https://r2.example"}},
       "WORKKEY",
       "worktoken",
       "sa-east-1",
       "https://r2.example",
       ""},
      {{{"AWS_PROFILE", "cfgonly"}}, "CFGKEY", "", "us-west-2", "", ""},
      {{{"AWS_PROFILE", "missing"}}, "", "", "", "", "profile \"missing\" is in neither"},
      {{{"AWS_PROFILE", "role"}}, "", "", "", "", "through role_arn, which is not supported"},
      {{{"AWS_PROFILE", "half"}}, "", "", "", "", "has only one of aws_access_key_id and aws_secret_access_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.count("AWS_PROFILE") ? c.env.at("AWS_PROFILE") : "default");
    auto env = c.env;
    env["HOME"] = home.path();
    env["AWS_EC2_METADATA_DISABLED"] = "true";
    auto s = LoadSettings(EnvOf(env));
    ASSERT_TRUE(s) << s.error();
    auto creds = Resolve(env);
    if (!c.error.empty()) {
      ASSERT_FALSE(creds);
      EXPECT_NE(creds.error().message().find(c.error), std::string::npos) << creds.error();
      continue;
    }
    ASSERT_TRUE(creds) << creds.error();
    EXPECT_EQ(creds->accessKeyId, c.key);
    EXPECT_EQ(creds->sessionToken, c.token);
    EXPECT_EQ(s->region, c.region);
    EXPECT_EQ(s->endpointURL, c.endpoint);
    EXPECT_EQ(s->addressingStyle, s->profile == "work" ? "path" : "");
  }

  // The files' places can be moved; a missing file is empty.
  const std::string other =
      home.Write("elsewhere/creds", "[default]\naws_access_key_id=MOVED\naws_secret_access_key=s\n");
  auto moved = Resolve({{"HOME", home.path()},
                        {"AWS_SHARED_CREDENTIALS_FILE", other},
                        {"AWS_CONFIG_FILE", home.path() + "/nothing"},
                        {"AWS_EC2_METADATA_DISABLED", "true"}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->accessKeyId, "MOVED");
  auto none = Resolve({{"HOME", home.path() + "/nowhere"}, {"AWS_EC2_METADATA_DISABLED", "TRUE"}});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("none found"), std::string::npos) << none.error();

  // A setting this build would misread is refused at once.
  home.Write("style", "[profile odd]\ns3 =\n  addressing_style = sideways\n");
  auto odd =
      LoadSettings(EnvOf({{"HOME", home.path()}, {"AWS_PROFILE", "odd"}, {"AWS_CONFIG_FILE", home.path() + "/style"}}));
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().message().find("addressing_style is path, virtual or auto"), std::string::npos) << odd.error();

  // A malformed file is named with its line, never quoted.
  home.Write("bad", "[default]\naws_secret_access_key " + std::string(kSecret) + "\n");
  auto bad = Resolve({{"HOME", home.path()}, {"AWS_SHARED_CREDENTIALS_FILE", home.path() + "/bad"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("bad:2:"), std::string::npos) << bad.error();
  ExpectNoSecrets(bad.error().message());
}

// A stand-in for the container endpoint and the instance metadata service.
class MetadataServer {
 public:
  MetadataServer() {
    srv_.Get("/creds", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      ++fetches_;
      lastAuthorization_ = req.get_header_value("Authorization");
      Answer(res);
    });
    srv_.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      ++tokenRequests_;
      if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
        res.status = 400;
        return;
      }
      res.set_content("imds-session-token", "text/plain");
    });
    srv_.Get(R"(/latest/meta-data/iam/security-credentials/(.*))",
             [this](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard<std::mutex> lk(mu_);
               if (req.get_header_value("X-aws-ec2-metadata-token") != "imds-session-token") {
                 res.status = 401;
                 return;
               }
               if (req.matches[1] == "") {
                 res.set_content(role_ + "\n", "text/plain");
                 return;
               }
               if (req.matches[1] != role_) {
                 res.status = 404;
                 return;
               }
               ++fetches_;
               Answer(res);
             });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MetadataServer() {
    srv_.stop();
    th_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What the next answers are.
  void Serve(int status, std::string body) {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void ServeCredentials(const std::string& key, system_clock::time_point expires) {
    Serve(200, R"({"Code":"Success","AccessKeyId":")" + key + R"(","SecretAccessKey":")" + kSecret + R"(","Token":")" +
                   kToken + R"(","Expiration":")" + objstore::FormatRFC3339(expires) + "\"}");
  }
  int fetches() {
    std::lock_guard<std::mutex> lk(mu_);
    return fetches_;
  }
  int tokenRequests() {
    std::lock_guard<std::mutex> lk(mu_);
    return tokenRequests_;
  }
  std::string lastAuthorization() {
    std::lock_guard<std::mutex> lk(mu_);
    return lastAuthorization_;
  }

 private:
  void Answer(httplib::Response& res) {
    res.status = status_;
    res.set_content(body_, "application/json");
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  int status_ = 500;
  std::string body_;
  std::string role_ = "my-role";
  int fetches_ = 0, tokenRequests_ = 0;
  std::string lastAuthorization_;
};

// A clock the test moves.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> secs = std::make_shared<std::atomic<int64_t>>(1700000000);
  system_clock::time_point Now() const { return system_clock::time_point(std::chrono::seconds(secs->load())); }
  void Advance(std::chrono::seconds d) { *secs += d.count(); }
};

TEST(Credentials, ContainerEndpointWithTokenAndRefresh) {
  MetadataServer srv;
  TempDir dir;
  FakeClock clock;
  srv.ServeCredentials("CONTAINER1", clock.Now() + std::chrono::hours(1));
  const std::string tokenFile = dir.Write("token", "file-token\n");
  auto opt = Options({{"HOME", dir.path()},
                      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", srv.url() + "/creds"},
                      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "env-token"},
                      {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", tokenFile}});
  opt.now = [clock] { return clock.Now(); };
  auto sink = std::make_shared<base::MemorySink>();
  opt.logger = base::Logger(sink, base::Level::kTrace);
  auto s = LoadSettings(opt.env);
  ASSERT_TRUE(s);
  auto p = DefaultCredentials(*s, opt);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)->Kind(), "container");
  auto c = (*p)->Retrieve(base::Context::Background());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->accessKeyId, "CONTAINER1");
  EXPECT_EQ(c->sessionToken, kToken);
  ASSERT_TRUE(c->expiration);
  EXPECT_EQ(*c->expiration, clock.Now() + std::chrono::hours(1));
  // The file's token wins over the variable's, read afresh at each fetch.
  EXPECT_EQ(srv.lastAuthorization(), "file-token");

  // Cached until the refresh margin (5 minutes before expiry).
  clock.Advance(std::chrono::minutes(50));
  ASSERT_TRUE((*p)->Retrieve(base::Context::Background()));
  EXPECT_EQ(srv.fetches(), 1);
  clock.Advance(std::chrono::minutes(6));
  dir.Write("token", "rotated-token");
  srv.ServeCredentials("CONTAINER2", clock.Now() + std::chrono::hours(1));
  c = (*p)->Retrieve(base::Context::Background());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->accessKeyId, "CONTAINER2");
  EXPECT_EQ(srv.fetches(), 2);
  EXPECT_EQ(srv.lastAuthorization(), "rotated-token");

  // A failed refresh keeps the still-valid credentials; once they have
  // expired the failure is the answer, and its text holds no secret even
  // when the endpoint's answer does.
  clock.Advance(std::chrono::minutes(57));
  srv.Serve(500, std::string("{\"Message\":\"") + kSecret + "\"}");
  c = (*p)->Retrieve(base::Context::Background());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->accessKeyId, "CONTAINER2");
  clock.Advance(std::chrono::minutes(5));
  c = (*p)->Retrieve(base::Context::Background());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("container endpoint returned 500"), std::string::npos) << c.error();
  ExpectNoSecrets(c.error().message());

  // What was logged on the way (fetches, the failed refresh) names the
  // source and the expiry, never a secret.
  const auto lines = sink->lines();
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& line : lines) ExpectNoSecrets(line);
  EXPECT_NE(lines[0].find("source=container"), std::string::npos) << lines[0];

  // Answers that are not credentials.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {std::string("not json ") + kSecret, "not JSON"},
      {std::string(R"({"AccessKeyId":"A","Token":")") + kToken + "\"}", "no AccessKeyId or no SecretAccessKey"},
      {std::string(R"({"AccessKeyId":"A","SecretAccessKey":")") + kSecret + R"(","Expiration":"tomorrow"})",
       "not an RFC 3339 time"},
      {std::string(R"({"AccessKeyId":"A","SecretAccessKey":")") + kSecret + R"(","Expiration":"2001-01-01T00:00:00Z"})",
       "already expired"},
  };
  for (const auto& [body, message] : bad) {
    srv.Serve(200, body);
    (*p)->Invalidate();
    c = (*p)->Retrieve(base::Context::Background());
    ASSERT_FALSE(c) << body;
    EXPECT_NE(c.error().message().find(message), std::string::npos) << c.error();
    ExpectNoSecrets(c.error().message());
  }
}

TEST(Credentials, ContainerURLsAndTokens) {
  for (const char* ok : {"https://example.com/creds", "http://127.0.0.1:80/x", "http://localhost/x",
                         "http://169.254.170.2/v2/credentials", "http://169.254.170.23/v1/credentials",
                         "http://[fd00:ec2::23]/v1", "http://[::1]:8080/"}) {
    EXPECT_FALSE(CheckContainerURL(ok)) << ok;
  }
  for (const char* bad : {"http://example.com/creds", "http://10.0.0.1/", "ftp://127.0.0.1/", "http://127.0.0.1.evil/",
                          "http://127.0.0.1@evil.com/", "169.254.170.2/x"}) {
    EXPECT_TRUE(CheckContainerURL(bad)) << bad;
  }
  MetadataServer srv;
  srv.ServeCredentials("C", system_clock::now() + std::chrono::hours(1));
  auto opt = Options({{"AWS_CONTAINER_AUTHORIZATION_TOKEN", "a\r\nX-Injected: 1"}});
  auto p = ContainerCredentials(srv.url() + "/creds", opt);
  ASSERT_TRUE(p);
  auto c = (*p)->Retrieve(base::Context::Background());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("line break"), std::string::npos) << c.error();
  EXPECT_EQ(srv.fetches(), 0);
}

TEST(Credentials, InstanceMetadataV2) {
  MetadataServer srv;
  TempDir home;
  srv.ServeCredentials("INSTANCE", system_clock::now() + std::chrono::hours(6));
  auto env =
      std::map<std::string, std::string>{{"HOME", home.path()}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", srv.url()}};
  auto c = Resolve(env);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->accessKeyId, "INSTANCE");
  EXPECT_EQ(c->secretAccessKey, kSecret);
  EXPECT_EQ(srv.tokenRequests(), 1);

  // Disabled, the service is never asked.
  env["AWS_EC2_METADATA_DISABLED"] = "true";
  EXPECT_FALSE(Resolve(env));
  EXPECT_EQ(srv.tokenRequests(), 1);

  // A failure names the chain's other sources and holds no secret.
  env.erase("AWS_EC2_METADATA_DISABLED");
  srv.Serve(200, std::string(R"({"Code":"AssumeRoleUnauthorizedAccess","Message":")") + kSecret + "\"}");
  c = Resolve(env);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("no AWS credentials in the environment or the shared files"), std::string::npos)
      << c.error();
  EXPECT_NE(c.error().message().find("code is not Success"), std::string::npos) << c.error();
  ExpectNoSecrets(c.error().message());
}

TEST(Credentials, UnreachableMetadataServiceFailsQuickly) {
  // A listening socket that never answers: the request times out by the
  // provider's own deadline, not the transport's minute-long defaults.
  httplib::Server silent;
  std::atomic<bool> release{false};
  silent.Put("/latest/api/token", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = 500;
  });
  const int port = silent.bind_to_any_port("127.0.0.1");
  std::thread th([&] { silent.listen_after_bind(); });
  while (!silent.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto opt = Options({});
  opt.metadataTimeout = std::chrono::milliseconds(200);
  auto p = InstanceMetadataCredentials("http://127.0.0.1:" + std::to_string(port), opt);
  ASSERT_TRUE(p);
  auto c = (*p)->Retrieve(base::Context::Background());
  EXPECT_FALSE(c);
  release = true;
  silent.stop();
  th.join();
}

}  // namespace
}  // namespace tarnwell::s3
