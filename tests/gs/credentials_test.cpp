#include "gs/credentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/assert_ok.h"
#include "base/file.h"
#include "gs/http_stub.h"
#include "gs/storage.h"

namespace tarnwell::gs {
namespace {

using json = nlohmann::json;
using gstest::HttpStub;

// --- helpers ---------------------------------------------------------------------

std::string base64URLDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = val(c);
    if (v < 0) return "<invalid>";
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(const std::string& body) {
  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i <= body.size()) {
    size_t amp = body.find('&', i);
    if (amp == std::string::npos) amp = body.size();
    const std::string_view kv = std::string_view(body).substr(i, amp - i);
    const size_t eq = kv.find('=');
    if (eq != std::string_view::npos) out[unescape(kv.substr(0, eq))] = unescape(kv.substr(eq + 1));
    i = amp + 1;
  }
  return out;
}

// A fresh RSA key: its private half as PKCS#8 PEM (what key files carry)
// and its public half, kept apart to check signatures.
struct TestKey {
  std::string privatePEM;
  std::string publicPEM;
};

TestKey makeKey() {
  TestKey k;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* priv = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(priv, &p);
  k.privatePEM.assign(p, static_cast<size_t>(n));
  BIO* pub = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(pub, key);
  n = BIO_get_mem_data(pub, &p);
  k.publicPEM.assign(p, static_cast<size_t>(n));
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return k;
}

bool verifyRS256(const std::string& publicPEM, const std::string& input, const std::string& sig) {
  BIO* bio = BIO_new_mem_buf(publicPEM.data(), static_cast<int>(publicPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = key && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// A token endpoint handing out "secret-token-1", "secret-token-2", ...
HttpStub::Handler tokenHandler(std::atomic<int>& issued, int expiresIn = 3600) {
  return [&issued, expiresIn](const HttpStub::Request& r) {
    if (r.method != "POST") return HttpStub::Response{405, "{}", {}};
    const int n = ++issued;
    json j = {
        {"access_token", "secret-token-" + std::to_string(n)}, {"expires_in", expiresIn}, {"token_type", "Bearer"}};
    return HttpStub::Response{200, j.dump(), {{"Content-Type", "application/json"}}};
  };
}

std::string serviceAccountJSON(const TestKey& k, const std::string& tokenURI) {
  return json{{"type", "service_account"},
              {"project_id", "proj"},
              {"private_key_id", "kid-0001"},
              {"private_key", k.privatePEM},
              {"client_email", "replica@proj.iam.gserviceaccount.com"},
              {"token_uri", tokenURI}}
      .dump();
}

std::string authorizedUserJSON(const std::string& tokenURI) {
  return json{{"type", "authorized_user"},
              {"client_id", "client-id.apps.googleusercontent.com"},
              {"client_secret", "secret-client-secret"},
              {"refresh_token", "secret-refresh-token"},
              {"token_uri", tokenURI}}
      .dump();
}

const TestKey& sharedKey() {
  static const TestKey k = makeKey();
  return k;
}

// --- tests -------------------------------------------------------------------------

TEST(Base64URL, UsesTheURLAlphabetWithoutPadding) {
  EXPECT_EQ(Base64URL(""), "");
  EXPECT_EQ(Base64URL("f"), "Zg");
  EXPECT_EQ(Base64URL("fo"), "Zm8");
  EXPECT_EQ(Base64URL("foo"), "Zm9v");
  EXPECT_EQ(Base64URL("\xfb\xff\xfe"), "-__-");
  EXPECT_EQ(base64URLDecode(Base64URL("any bytes \x01\xff")), "any bytes \x01\xff");
}

TEST(CheckTokenEndpoint, OnlyHTTPSOrLoopback) {
  struct Case {
    const char* uri;
    bool ok;
  } cases[] = {
      {"https://oauth2.googleapis.com/token", true},
      {"HTTPS://oauth2.googleapis.com/token", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://localhost/token", true},
      {"http://[::1]:9/token", true},
      {"http://oauth2.googleapis.com/token", false},
      {"http://127.0.0.1.example.com/token", false},
      {"http://localhost.example.com:80/token", false},
      {"ftp://127.0.0.1/token", false},
      {"https://", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckTokenEndpoint(c.uri).ok(), c.ok) << c.uri;
}

TEST(Credentials, ServiceAccountKeyExchangesAnRS256AssertionAndCachesTheToken) {
  std::atomic<int> issued{0};
  HttpStub stub(tokenHandler(issued));
  const TestKey& key = sharedKey();
  const std::string tokenURI = stub.url("/token");
  auto creds = CredentialsFromJSON(serviceAccountJSON(key, tokenURI), "key.json", CredentialsOptions{});
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ((*creds)->Kind(), "service_account");

  auto tok = (*creds)->Token(base::Context::Background());
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(*tok, "secret-token-1");
  EXPECT_EQ(*(*creds)->Token(base::Context::Background()), "secret-token-1");  // cached
  ASSERT_EQ(stub.requests().size(), 1u);

  const auto req = stub.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/token");
  EXPECT_EQ(req.headers.at("content-type"), "application/x-www-form-urlencoded");
  auto form = parseForm(req.body);
  EXPECT_EQ(form["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  const std::string& jwt = form["assertion"];
  const size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
  ASSERT_NE(d1, d2);
  const json header = json::parse(base64URLDecode(jwt.substr(0, d1)));
  const json claims = json::parse(base64URLDecode(jwt.substr(d1 + 1, d2 - d1 - 1)));
  EXPECT_EQ(header["alg"], "RS256");
  EXPECT_EQ(header["typ"], "JWT");
  EXPECT_EQ(header["kid"], "kid-0001");
  EXPECT_EQ(claims["iss"], "replica@proj.iam.gserviceaccount.com");
  EXPECT_EQ(claims["scope"], kStorageScope);
  EXPECT_EQ(claims["aud"], tokenURI);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(claims["iat"].get<int64_t>(), now, 60);
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
  EXPECT_TRUE(verifyRS256(key.publicPEM, jwt.substr(0, d2), base64URLDecode(jwt.substr(d2 + 1))));
  // A signature over anything else does not verify: the check has teeth.
  EXPECT_FALSE(verifyRS256(key.publicPEM, jwt.substr(0, d2) + "x", base64URLDecode(jwt.substr(d2 + 1))));
}

TEST(Credentials, AuthorizedUserSpendsItsRefreshToken) {
  std::atomic<int> issued{0};
  HttpStub stub(tokenHandler(issued));
  auto creds = CredentialsFromJSON(authorizedUserJSON(stub.url("/oauth/token")), "adc.json", CredentialsOptions{});
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ((*creds)->Kind(), "authorized_user");
  auto tok = (*creds)->Token(base::Context::Background());
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(*tok, "secret-token-1");
  ASSERT_EQ(stub.requests().size(), 1u);
  auto form = parseForm(stub.requests()[0].body);
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["client_id"], "client-id.apps.googleusercontent.com");
  EXPECT_EQ(form["client_secret"], "secret-client-secret");
  EXPECT_EQ(form["refresh_token"], "secret-refresh-token");
}

TEST(Credentials, ExpiredOrRefusedTokensAreFetchedAgain) {
  std::atomic<int> issued{0};
  HttpStub stub(tokenHandler(issued, /*expiresIn=*/0));
  auto creds = CredentialsFromJSON(authorizedUserJSON(stub.url("/token")), "adc.json", CredentialsOptions{});
  ASSERT_TRUE(creds) << creds.error();
  const auto bg = base::Context::Background();
  EXPECT_EQ(*(*creds)->Token(bg), "secret-token-1");
  EXPECT_EQ(*(*creds)->Token(bg), "secret-token-2");  // the first had expired on arrival

  std::atomic<int> issued2{0};
  HttpStub longLived(tokenHandler(issued2, 3600));
  auto creds2 = CredentialsFromJSON(authorizedUserJSON(longLived.url("/token")), "adc.json", CredentialsOptions{});
  ASSERT_TRUE(creds2);
  EXPECT_EQ(*(*creds2)->Token(bg), "secret-token-1");
  (*creds2)->Invalidate();
  EXPECT_EQ(*(*creds2)->Token(bg), "secret-token-2");
  EXPECT_EQ(*(*creds2)->Token(bg), "secret-token-2");
}

TEST(Credentials, TokenShorterThanTheMarginIsRenewedAtHalfItsLife) {
  std::atomic<int> issued{0};
  HttpStub stub(tokenHandler(issued, /*expiresIn=*/2));
  auto creds = CredentialsFromJSON(authorizedUserJSON(stub.url("/token")), "adc.json", CredentialsOptions{});
  ASSERT_TRUE(creds);
  const auto bg = base::Context::Background();
  const auto fetched = std::chrono::steady_clock::now();
  EXPECT_EQ(*(*creds)->Token(bg), "secret-token-1");
  const std::string again = *(*creds)->Token(bg);
  // Only a machine that answered within the first half of the token's life
  // can tell "cached" from "renewed"; a slower one has nothing to check.
  if (std::chrono::steady_clock::now() - fetched < std::chrono::milliseconds(900)) {
    EXPECT_EQ(again, "secret-token-1");
    std::this_thread::sleep_until(fetched + std::chrono::milliseconds(1100));
    EXPECT_EQ(*(*creds)->Token(bg), "secret-token-2");
  }
}

TEST(Credentials, BadKeyFilesNameWhatIsWrongAndNothingElse) {
  const std::string pem = sharedKey().privatePEM;
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {"not json " + pem, "credentials: key.json is not a JSON object"},
      {R"({"client_email":"a@b"})", "credentials: key.json: type missing"},
      {R"({"type":"external_account"})", "credentials: key.json: unsupported credentials type \"external_account\""},
      {json{{"type", "service_account"}, {"private_key", pem}}.dump(), "credentials: key.json: client_email missing"},
      {json{{"type", "service_account"},
            {"client_email", "a@b"},
            {"private_key", "-----BEGIN PRIVATE KEY-----\nsecretgarbage\n-----END PRIVATE KEY-----\n"}}
           .dump(),
       "credentials: key.json: private_key is not a PEM private key"},
      {json{{"type", "service_account"},
            {"client_email", "a@b"},
            {"private_key", pem},
            {"token_uri", "http://oauth.example.com/token"}}
           .dump(),
       "credentials: key.json: credentials: token endpoint \"http://oauth.example.com/token\" is not https"},
      {json{{"type", "authorized_user"}, {"client_id", "x"}, {"client_secret", "secret-client-secret"}}.dump(),
       "credentials: key.json: refresh_token missing"},
  };
  for (const Case& c : cases) {
    auto creds = CredentialsFromJSON(c.json, "key.json", CredentialsOptions{});
    ASSERT_FALSE(creds) << c.want;
    EXPECT_EQ(creds.error().message(), c.want);
  }
}

// Every secret the credentials handle, and every place they could leak to:
// log records (at the most verbose level) and error texts, on success and on
// each kind of failure.
TEST(Credentials, NoSecretReachesALogLineOrAnErrorText) {
  auto sink = std::make_shared<base::MemorySink>();
  CredentialsOptions opt;
  opt.logger = base::Logger(sink, base::Level::kTrace).WithGroup("gs");

  std::atomic<int> mode{0};  // 0: tokens, 1: refusal echoing secrets, 2: garbage echoing secrets
  std::atomic<int> issued{0};
  HttpStub stub([&](const HttpStub::Request& r) -> HttpStub::Response {
    if (r.target.starts_with("/storage/")) {
      // Storage refuses the first token it sees, accepts the next.
      if (r.headers.count("authorization") && r.headers.at("authorization") == "Bearer secret-token-1") {
        return {401, R"({"error":{"code":401,"message":"Invalid Credentials"}})", {}};
      }
      return {200, R"({"items":[]})", {}};
    }
    if (mode == 1) {
      return {400, json{{"error", "invalid_grant"}, {"error_description", "bad " + r.body}}.dump(), {}};
    }
    if (mode == 2) return {200, "<html>" + r.body + "</html>", {}};
    return tokenHandler(issued)(r);
  });

  const TestKey& key = sharedKey();
  auto sa = CredentialsFromJSON(serviceAccountJSON(key, stub.url("/token")), "key.json", opt);
  auto user = CredentialsFromJSON(authorizedUserJSON(stub.url("/token")), "adc.json", opt);
  ASSERT_TRUE(sa && user);
  std::vector<std::string> errors;
  const auto bg = base::Context::Background();

  // Success, through the storage client, with a 401 that forces a new token.
  StorageOptions so;
  so.endpoint = "http://" + stub.hostport();
  so.credentials = *sa;
  so.logger = opt.logger;
  auto storage = std::make_shared<StorageClient>(so);
  ObjectAttrs attrs;
  Error end = storage->List(bg, "bkt", Query{})->Next(attrs);
  EXPECT_EQ(end, ErrIteratorDone) << end;
  std::vector<std::string> auths;
  for (const auto& r : stub.requests()) {
    if (r.target.starts_with("/storage/"))
      auths.push_back(r.headers.count("authorization") ? r.headers.at("authorization") : "");
  }
  EXPECT_EQ(auths, (std::vector<std::string>{"Bearer secret-token-1", "Bearer secret-token-2"}));

  for (int m : {1, 2}) {
    mode = m;
    for (auto* c : {&*sa, &*user}) {
      (*c)->Invalidate();
      auto tok = (*c)->Token(bg);
      ASSERT_FALSE(tok);
      errors.push_back(tok.error().message());
    }
  }
  EXPECT_EQ(errors[0], "credentials: token endpoint returned 400: invalid_grant");
  EXPECT_EQ(errors[2], "credentials: token endpoint returned a response that is not JSON");

  std::vector<std::string> secrets = {"secret-token", "secret-client-secret", "secret-refresh-token"};
  // Any line of the key's base64 body, and the signed assertion itself.
  std::string body = key.privatePEM.substr(key.privatePEM.find('\n') + 1);
  secrets.push_back(body.substr(0, body.find('\n')));
  for (const auto& r : stub.requests()) {
    auto form = parseForm(r.body);
    if (form.count("assertion")) secrets.push_back(form["assertion"].substr(0, 40));
  }
  std::vector<std::string> texts = sink->lines();
  texts.insert(texts.end(), errors.begin(), errors.end());
  ASSERT_FALSE(sink->lines().empty());  // the log was really captured
  for (const std::string& t : texts) {
    for (const std::string& s : secrets) EXPECT_EQ(t.find(s), std::string::npos) << "\"" << s << "\" in: " << t;
  }
}

// --- application default credentials -------------------------------------------------

class DefaultCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(v);
    }
    auto d = base::MkdirTemp("", "gs-adc-test-*");
    ASSERT_TRUE(d);
    dir_ = *d;
    // An empty gcloud directory, so that no real user file is picked up.
    setenv("CLOUDSDK_CONFIG", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
    (void)base::RemoveAll(dir_);
  }

  static constexpr const char* kVars[] = {"GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG", "GCE_METADATA_HOST",
                                          "GCE_METADATA_IP"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string dir_;
};

TEST_F(DefaultCredentialsTest, LooksInTheUsualOrder) {
  std::atomic<int> issued{0};
  HttpStub stub([&](const HttpStub::Request& r) -> HttpStub::Response {
    if (r.target == "/computeMetadata/v1/instance/service-accounts/default/token") {
      if (r.headers.count("metadata-flavor") == 0 || r.headers.at("metadata-flavor") != "Google") return {403, "", {}};
      return {200, R"({"access_token":"secret-metadata-token","expires_in":3599,"token_type":"Bearer"})", {}};
    }
    return tokenHandler(issued)(r);
  });
  const auto bg = base::Context::Background();
  const std::string saPath = dir_ + "/sa.json";
  ASSERT_OK(base::WriteFileString(saPath, serviceAccountJSON(sharedKey(), stub.url("/token"))));
  ASSERT_OK(
      base::WriteFileString(dir_ + "/application_default_credentials.json", authorizedUserJSON(stub.url("/token"))));
  setenv("GCE_METADATA_HOST", stub.hostport().c_str(), 1);

  // 1. The variable wins over the well-known file and the metadata server.
  setenv("GOOGLE_APPLICATION_CREDENTIALS", saPath.c_str(), 1);
  auto c = FindDefaultCredentials(bg, CredentialsOptions{});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->Kind(), "service_account");

  // 2. Without it, gcloud's file.
  unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  c = FindDefaultCredentials(bg, CredentialsOptions{});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->Kind(), "authorized_user");

  // 3. Without both, the metadata server, asked with its header.
  ASSERT_OK(base::Remove(dir_ + "/application_default_credentials.json"));
  c = FindDefaultCredentials(bg, CredentialsOptions{});
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->Kind(), "metadata");
  auto tok = (*c)->Token(bg);
  ASSERT_TRUE(tok) << tok.error();
  EXPECT_EQ(*tok, "secret-metadata-token");

  // A variable naming a missing file is an error, not a reason to look further.
  setenv("GOOGLE_APPLICATION_CREDENTIALS", (dir_ + "/missing.json").c_str(), 1);
  c = FindDefaultCredentials(bg, CredentialsOptions{});
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::IsNotExist(c.error())) << c.error();
}

TEST_F(DefaultCredentialsTest, MetadataServerFailuresNameTheStatus) {
  HttpStub stub([](const HttpStub::Request&) { return HttpStub::Response{404, "secret-body", {}}; });
  auto c = MetadataCredentials(stub.hostport(), CredentialsOptions{});
  auto tok = c->Token(base::Context::Background());
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().message(), "credentials: metadata server returned 404");
}

}  // namespace
}  // namespace tarnwell::gs
