#include "s3/sigv4.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace tarnwell::s3 {
namespace {

using std::chrono::system_clock;

system_clock::time_point At(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm));
}

std::string Find(const Headers& h, const std::string& name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return "<none>";
}

std::string SignatureIn(const std::string& authorization) {
  size_t at = authorization.rfind("Signature=");
  return at == std::string::npos ? "" : authorization.substr(at + 10);
}

// AWS's Signature Version 4 test suite: service "service", no
// x-amz-content-sha256, the suite's example key.
struct SuiteCase {
  const char* name;
  const char* method;
  const char* path;
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;
  const char* signature;
};

TEST(SigV4, AWSTestSuite) {
  const Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
  const std::vector<SuiteCase> cases = {
      {"get-vanilla", "GET", "/", {}, {}, "", "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "/",
       {{"Param2", "value2"}, {"Param1", "value1"}},
       {},
       "",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key",
       "GET",
       "/",
       {{"Param1", "value1"}},
       {},
       "",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-utf8",
       "GET",
       "/\xe1\x88\xb4",
       {},
       {},
       "",
       "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {"post-vanilla", "POST", "/", {}, {}, "", "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded",
       "POST",
       "/",
       {},
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
  };
  for (const SuiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    SigningRequest req;
    req.method = c.method;
    req.host = "example.amazonaws.com";
    req.path = c.path;
    req.query = c.query;
    req.headers = c.headers;
    req.payloadHash = PayloadHash(c.body);
    req.contentSha256Header = false;
    req.service = "service";
    req.time = At(2015, 8, 30, 12, 36, 0);
    auto signed_ = Sign(req, creds);
    ASSERT_TRUE(signed_) << signed_.error();
    EXPECT_EQ(Find(*signed_, "x-amz-date"), "20150830T123600Z");
    EXPECT_EQ(Find(*signed_, "x-amz-content-sha256"), "<none>");
    const std::string auth = Find(*signed_, "authorization");
    EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request,"))
        << auth;
    EXPECT_EQ(SignatureIn(auth), c.signature);
  }
}

// The worked examples of S3's API reference ("Signature Calculations for the
// Authorization Header"), with their intermediate steps where the page
// gives them.
TEST(SigV4, S3ReferenceExamples) {
  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", {}};
  SigningRequest base;
  base.host = "examplebucket.s3.amazonaws.com";
  base.time = At(2013, 5, 24, 0, 0, 0);

  SigningRequest get = base;
  get.path = "/test.txt";
  get.headers = {{"Range", "bytes=0-9"}};
  const CanonicalHeaderSet canon = CanonicalHeaders({{"Range", "bytes=0-9"},
                                                     {"host", base.host},
                                                     {"x-amz-date", "20130524T000000Z"},
                                                     {"x-amz-content-sha256", std::string(kEmptyPayloadHash)}});
  const std::string cr = CanonicalRequest("GET", UriEncode(get.path, true), "", canon, kEmptyPayloadHash);
  EXPECT_EQ(cr,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(StringToSign("20130524T000000Z", Scope("20130524", "us-east-1", "s3"), cr),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  auto h = Sign(get, creds);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(Find(*h, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(Find(*h, "x-amz-content-sha256"), kEmptyPayloadHash);

  SigningRequest put = base;
  put.method = "PUT";
  put.path = "/test$file.text";
  put.headers = {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
  put.payloadHash = PayloadHash("Welcome to Amazon S3.");
  EXPECT_EQ(put.payloadHash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(Target(put), "/test%24file.text");
  h = Sign(put, creds);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(Find(*h, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
            "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
            "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");

  SigningRequest lifecycle = base;
  lifecycle.query = {{"lifecycle", ""}};
  EXPECT_EQ(Target(lifecycle), "/?lifecycle=");
  h = Sign(lifecycle, creds);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(SignatureIn(Find(*h, "authorization")), "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

  SigningRequest list = base;
  list.query = {{"prefix", "J"}, {"max-keys", "2"}};
  EXPECT_EQ(Target(list), "/?max-keys=2&prefix=J");
  h = Sign(list, creds);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(SignatureIn(Find(*h, "authorization")), "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4, EncodingAndCanonicalForms) {
  EXPECT_EQ(UriEncode("a b/c+d~e_f.g-h", true), "a%20b/c%2Bd~e_f.g-h");
  EXPECT_EQ(UriEncode("a b/c", false), "a%20b%2Fc");
  EXPECT_EQ(UriEncode("!'()*=&?#%\xc3\xa9", false), "%21%27%28%29%2A%3D%26%3F%23%25%C3%A9");
  // Never normalised: S3 keys may hold "." and ".." segments and "//".
  EXPECT_EQ(UriEncode("/a/./b/../c//d", true), "/a/./b/../c//d");
  // Sorted by encoded name: "A" (0x41) before "a" and "%20..." before both.
  EXPECT_EQ(CanonicalQuery({{"a", "1"}, {"A", "2"}, {" x", "y z"}, {"uploads", ""}}), "%20x=y%20z&A=2&a=1&uploads=");
  const CanonicalHeaderSet h = CanonicalHeaders({{"My-Header1", "  value1  "},
                                                 {"my-header2", "\"a   b   c\""},
                                                 {"X-Amz-Meta-Tag", "one"},
                                                 {"x-amz-meta-tag", "two"}});
  EXPECT_EQ(h.canonical, "my-header1:value1\nmy-header2:\"a b c\"\nx-amz-meta-tag:one,two\n");
  EXPECT_EQ(h.signedHeaders, "my-header1;my-header2;x-amz-meta-tag");
}

TEST(SigV4, SessionTokenIsSentAndSigned) {
  SigningRequest req;
  req.host = "b.s3.eu-west-1.amazonaws.com";
  req.region = "eu-west-1";
  req.payloadHash = std::string(kUnsignedPayload);
  req.time = At(2024, 2, 29, 23, 59, 59);
  auto h = Sign(req, {"AKID", "secret", "token/with+chars==", {}});
  ASSERT_TRUE(h) << h.error();
  ASSERT_EQ(h->size(), 4u);
  EXPECT_EQ((*h)[0], (Header{"x-amz-date", "20240229T235959Z"}));
  EXPECT_EQ((*h)[1], (Header{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}));
  EXPECT_EQ((*h)[2], (Header{"x-amz-security-token", "token/with+chars=="}));
  EXPECT_EQ((*h)[3].first, "authorization");
  EXPECT_NE((*h)[3].second.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos)
      << (*h)[3].second;
  auto without = Sign(req, {"AKID", "secret", "", {}});
  ASSERT_TRUE(without);
  EXPECT_NE(SignatureIn(Find(*without, "authorization")), SignatureIn((*h)[3].second));
}

TEST(SigV4, RefusesWhatCannotBeSignedWithoutShowingSecrets) {
  const Credentials creds{"AKIDSECRETLESS", "very-secret-key", "very-secret-token", {}};
  SigningRequest good;
  good.host = "127.0.0.1:9000";
  ASSERT_TRUE(Sign(good, creds));
  struct Case {
    const char* what;
    std::function<void(SigningRequest&, Credentials&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no secret", [](SigningRequest&, Credentials& c) { c.secretAccessKey.clear(); }, "no secret access key"},
      {"no key id", [](SigningRequest&, Credentials& c) { c.accessKeyId.clear(); }, "no access key ID"},
      {"no region", [](SigningRequest& r, Credentials&) { r.region.clear(); }, "no region"},
      {"header injection",
       [](SigningRequest& r, Credentials&) {
         r.headers = {{"X-Amz-Meta-A", "v\r\nx-evil: 1"}};
       },
       "header x-amz-meta-a holds a line break"},
      {"reserved header",
       [](SigningRequest& r, Credentials&) {
         r.headers = {{"Authorization", "x"}};
       },
       "authorization is set by the signer"},
      {"bad header name",
       [](SigningRequest& r, Credentials&) {
         r.headers = {{"a b", "x"}};
       },
       "invalid header name"},
      {"relative path", [](SigningRequest& r, Credentials&) { r.path = "key"; }, "does not begin with /"},
      {"bad payload hash", [](SigningRequest& r, Credentials&) { r.payloadHash = "abc"; }, "payload hash"},
      {"host with path", [](SigningRequest& r, Credentials&) { r.host = "h/x"; }, "invalid host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SigningRequest req = good;
    Credentials cr = creds;
    c.change(req, cr);
    auto h = Sign(req, cr);
    ASSERT_FALSE(h);
    const std::string msg = h.error().message();
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    EXPECT_EQ(msg.find("very-secret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("AKIDSECRETLESS"), std::string::npos) << msg;
  }
}

TEST(SigV4, ParseAuthorizationRoundTrip) {
  SigningRequest req;
  req.host = "h";
  req.headers = {{"Range", "bytes=1-2"}};
  auto h = Sign(req, {"AKID", "s", "", {}});
  ASSERT_TRUE(h);
  auto a = ParseAuthorization(Find(*h, "authorization"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->accessKeyId, "AKID");
  EXPECT_EQ(a->region, "us-east-1");
  EXPECT_EQ(a->service, "s3");
  EXPECT_EQ(a->date.size(), 8u);
  EXPECT_EQ(a->signedHeaders, (std::vector<std::string>{"host", "range", "x-amz-content-sha256", "x-amz-date"}));
  EXPECT_EQ(a->signature.size(), 64u);
  // Spaces after the commas, as some clients write them.
  auto spaced = ParseAuthorization(
      "AWS4-HMAC-SHA256 Credential=AK/20150830/us-east-1/service/aws4_request, SignedHeaders=host;x-amz-date, "
      "Signature=abc");
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_EQ(spaced->signature, "abc");
  for (const char* bad :
       {"", "AWS4-HMAC-SHA256", "AWS AK:sig", "AWS4-HMAC-SHA256 Credential=AK/2015/r/s/aws4_request",
        "AWS4-HMAC-SHA256 Credential=AK/20150830/r/s/x,SignedHeaders=host,Signature=a",
        "AWS4-HMAC-SHA256 Credential=AK/20150830/r/s/aws4_request,SignedHeaders=host;;a,Signature=a"}) {
    EXPECT_FALSE(ParseAuthorization(bad)) << bad;
  }
}

// --- against AWS's own signer (@smithy/signature-v4, Node.js) --------------

std::filesystem::path ConformanceDir() {
  return std::filesystem::path(ORVANE_TESTDATA).parent_path() / "s3" / "conformance";
}

std::string RandomText(std::mt19937& rng, size_t maxLen, bool path) {
  // Letters, every reserved and sub-delimiter, space runs, multi-byte UTF-8.
  static const std::vector<std::string> pieces = {"a",
                                                  "Z",
                                                  "0",
                                                  "-",
                                                  "_",
                                                  ".",
                                                  "~",
                                                  " ",
                                                  "  ",
                                                  "!",
                                                  "*",
                                                  "'",
                                                  "(",
                                                  ")",
                                                  "+",
                                                  "$",
                                                  "&",
                                                  ",",
                                                  ";",
                                                  "=",
                                                  ":",
                                                  "@",
                                                  "%",
                                                  "#",
                                                  "?",
                                                  "[",
                                                  "]",
                                                  "\xc3\xa9",
                                                  "\xe1\x88\xb4",
                                                  "\xf0\x9f\x98\x80",
                                                  "\"",
                                                  "^",
                                                  "|"};
  std::string out;
  const size_t n = std::uniform_int_distribution<size_t>(0, maxLen)(rng);
  for (size_t i = 0; i < n; ++i) {
    if (path && rng() % 5 == 0) {
      out += "/";
      continue;
    }
    out += pieces[rng() % pieces.size()];
  }
  return out;
}

TEST(SigV4, AgreesWithAWSJavaScriptSigner) {
  const auto dir = ConformanceDir();
  if (!std::filesystem::exists(dir / "node_modules" / "@smithy" / "signature-v4")) {
    GTEST_SKIP() << "@smithy/signature-v4 is not installed (scripts/setup.sh --test)";
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  std::mt19937 rng(20240229);
  nlohmann::json table = nlohmann::json::array();
  std::vector<std::string> ours;
  const std::vector<std::string> methods = {"GET", "PUT", "POST", "DELETE", "HEAD"};
  const std::vector<std::string> regions = {"us-east-1", "eu-west-1", "auto", "ap-southeast-2"};
  for (int i = 0; i < 300; ++i) {
    SigningRequest req;
    req.method = methods[rng() % methods.size()];
    req.host = i % 3 == 0 ? "127.0.0.1:9000" : "bucket-" + std::to_string(i) + ".s3.amazonaws.com";
    req.path = "/" + RandomText(rng, 12, true);
    std::set<std::string> names;
    for (int q = static_cast<int>(rng() % 4); q > 0; --q) {
      std::string k = RandomText(rng, 6, false);
      if (k.empty() || !names.insert(k).second) continue;
      req.query.emplace_back(k, rng() % 4 == 0 ? "" : RandomText(rng, 8, false));
    }
    std::set<std::string> hnames;
    for (int q = static_cast<int>(rng() % 4); q > 0; --q) {
      static const std::vector<std::string> hs = {
          "Range",       "Content-Type",     "If-None-Match", "X-Amz-Meta-Created", "x-amz-meta-Other",
          "Content-MD5", "x-amz-copy-source"};
      std::string name = hs[rng() % hs.size()];
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!hnames.insert(lower).second) continue;
      // Printable ASCII with space runs (a header value is bytes; the two
      // sides agree on ASCII).
      std::string v;
      for (int k = static_cast<int>(rng() % 20); k > 0; --k) v.push_back(static_cast<char>(' ' + rng() % 95));
      if (rng() % 3 == 0) v = "  " + v + "   x  ";
      req.headers.emplace_back(name, v);
    }
    req.payloadHash = rng() % 2 ? std::string(kUnsignedPayload) : PayloadHash(RandomText(rng, 30, false));
    req.region = regions[rng() % regions.size()];
    req.time = system_clock::time_point(std::chrono::seconds(1400000000 + static_cast<int64_t>(rng() % 400000000)));
    Credentials creds{"AKID" + std::to_string(i), "secret/" + RandomText(rng, 10, false), "", {}};
    if (rng() % 2) creds.sessionToken = "token+" + std::to_string(rng());

    auto h = Sign(req, creds);
    ASSERT_TRUE(h) << h.error();
    ours.push_back(Find(*h, "authorization"));
    nlohmann::json j;
    j["method"] = req.method;
    j["host"] = req.host;
    j["path"] = req.path;
    j["query"] = nlohmann::json::object();
    for (const auto& [k, v] : req.query) j["query"][k] = v;
    j["headers"] = nlohmann::json::object();
    for (const auto& [k, v] : req.headers) j["headers"][k] = v;
    j["payloadHash"] = req.payloadHash;
    j["region"] = req.region;
    j["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(req.time->time_since_epoch()).count();
    j["accessKeyId"] = creds.accessKeyId;
    j["secretAccessKey"] = creds.secretAccessKey;
    j["sessionToken"] = creds.sessionToken;
    table.push_back(j);
  }
  char tmpl[] = "/tmp/sigv4-table-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string tablePath = tmpl;
  { std::ofstream(tablePath) << table.dump(); }
  const std::string cmd = "node " + (dir / "sign.js").string() + " " + tablePath;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  std::filesystem::remove(tablePath);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  const auto theirs = nlohmann::json::parse(out);
  ASSERT_EQ(theirs.size(), ours.size());
  // AWS's signer writes ", " between the header's parts; the parts agree.
  for (size_t i = 0; i < ours.size(); ++i) {
    auto a = ParseAuthorization(ours[i]);
    auto b = ParseAuthorization(theirs[i].get<std::string>());
    ASSERT_TRUE(a && b) << theirs[i];
    EXPECT_EQ(std::tie(a->accessKeyId, a->date, a->region, a->signedHeaders, a->signature),
              std::tie(b->accessKeyId, b->date, b->region, b->signedHeaders, b->signature))
        << "request " << i << ": " << table[i].dump() << "\n"
        << ours[i] << "\n"
        << theirs[i];
  }
}

}  // namespace
}  // namespace tarnwell::s3
