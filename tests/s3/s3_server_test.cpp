// The local S3 test server held to what the service does with signed
// requests, sent with the project's signer over a plain HTTP client. (AWS's
// own client checks it too: tests/s3/conformance.)
#include "testkit/s3_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <random>
#include <set>

#include "s3/sigv4.h"

namespace tarnwell::s3 {
namespace {

using testkit::S3Server;

struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  // The <Code> of an error body.
  std::string Code() const {
    size_t b = body.find("<Code>"), e = body.find("</Code>");
    return b == std::string::npos || e == std::string::npos ? "" : body.substr(b + 6, e - b - 6);
  }
};

class S3ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = S3Server::Start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    server_->CreateBucket("b");
  }

  struct Call {
    std::string method = "GET";
    std::string path = "/b";
    std::vector<std::pair<std::string, std::string>> query;
    Headers headers;
    std::string body;
    Credentials creds{S3Server::kAccessKeyId, S3Server::kSecretAccessKey, "", {}};
    std::string region = "us-east-1";
    std::string payloadHash;  // empty: the body's
    std::optional<std::chrono::system_clock::time_point> time;
    std::string host;  // empty: 127.0.0.1:port
    // Changes the request after it was signed.
    std::function<void(httplib::Request&)> tamper;
  };

  Answer Send(const Call& c) {
    SigningRequest sr;
    sr.method = c.method;
    sr.host = c.host.empty() ? "127.0.0.1:" + std::to_string(server_->port()) : c.host;
    sr.path = c.path;
    sr.query = c.query;
    sr.headers = c.headers;
    sr.payloadHash = c.payloadHash.empty() ? PayloadHash(c.body) : c.payloadHash;
    sr.region = c.region;
    sr.time = c.time;
    auto signed_ = Sign(sr, c.creds);
    EXPECT_TRUE(signed_) << signed_.error();
    httplib::Request req;
    req.method = c.method;
    req.path = Target(sr);
    req.set_header("Host", sr.host);
    for (const auto& [k, v] : c.headers) req.set_header(k, v);
    for (const auto& [k, v] : *signed_) req.set_header(k, v);
    req.body = c.body;
    if (!c.body.empty() || c.method == "PUT" || c.method == "POST") {
      req.set_header("Content-Length", std::to_string(c.body.size()));
    }
    if (c.tamper) c.tamper(req);
    httplib::Client cli("127.0.0.1", server_->port());
    cli.set_url_encode(false);
    httplib::Response res;
    httplib::Error err;
    EXPECT_TRUE(cli.send(req, res, err)) << httplib::to_string(err);
    return Answer{res.status, res.body, res.headers};
  }

  Answer Put(const std::string& key, const std::string& body, Headers headers = {}) {
    Call c;
    c.method = "PUT";
    c.path = "/b/" + key;
    c.body = body;
    c.headers = std::move(headers);
    return Send(c);
  }

  Answer GetObj(const std::string& key, Headers headers = {}) {
    Call c;
    c.path = "/b/" + key;
    c.headers = std::move(headers);
    return Send(c);
  }

  std::unique_ptr<S3Server> server_;
};

TEST_F(S3ServerTest, SignedRequestsAreCheckedAndWrongOnesRefused) {
  ASSERT_EQ(Put("dir/a b+c", "hello").status, 200);
  Answer got = GetObj("dir/a b+c");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");

  server_->AddCredentials("AKIDTOKEN", "token-secret", "session-token");
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    std::function<void(Call&)> change;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"wrong secret", [](Call& c) { c.creds.secretAccessKey += "x"; }, 403, "SignatureDoesNotMatch"},
      {"unknown key", [](Call& c) { c.creds.accessKeyId = "AKIDNOBODY"; }, 403, "InvalidAccessKeyId"},
      {"wrong region", [](Call& c) { c.region = "eu-west-1"; }, 400, "AuthorizationHeaderMalformed"},
      {"a clock an hour off", [&](Call& c) { c.time = now - std::chrono::hours(1); }, 403, "RequestTimeTooSkewed"},
      {"a signed header changed in transit",
       [](Call& c) {
         c.headers = {{"Range", "bytes=0-1"}};
         c.tamper = [](httplib::Request& r) { r.set_header("Range", "bytes=0-3"); };
       },
       403, "SignatureDoesNotMatch"},
      {"the path changed in transit",
       [](Call& c) { c.tamper = [](httplib::Request& r) { r.path = "/b/dir/a%20b%2Bd"; }; }, 403,
       "SignatureDoesNotMatch"},
      {"a body that is not the one hashed",
       [](Call& c) {
         c.method = "PUT";
         c.path = "/b/other";
         c.body = "signed";
         c.tamper = [](httplib::Request& r) { r.body = "sent!!"; };
       },
       400, "XAmzContentSHA256Mismatch"},
      {"no signature", [](Call& c) { c.tamper = [](httplib::Request& r) { r.headers.erase("Authorization"); }; }, 403,
       "AccessDenied"},
      {"a key that needs its session token",
       [](Call& c) {
         c.creds = {"AKIDTOKEN", "token-secret", "", {}};
       },
       403, "InvalidToken"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Call c;
    c.path = "/b/dir/a b+c";
    k.change(c);
    Answer a = Send(c);
    EXPECT_EQ(a.status, k.status) << a.body;
    EXPECT_EQ(a.Code(), k.code) << a.body;
  }
  EXPECT_FALSE(server_->GetObject("b", "other"));

  Call withToken;
  withToken.path = "/b/dir/a b+c";
  withToken.creds = {"AKIDTOKEN", "token-secret", "session-token", {}};
  EXPECT_EQ(Send(withToken).status, 200);
  Call unsignedPayload;
  unsignedPayload.method = "PUT";
  unsignedPayload.path = "/b/unsigned";
  unsignedPayload.body = "any bytes";
  unsignedPayload.payloadHash = std::string(kUnsignedPayload);
  EXPECT_EQ(Send(unsignedPayload).status, 200);
  EXPECT_EQ(*server_->GetObject("b", "unsigned")->data, "any bytes");
}

TEST_F(S3ServerTest, ConditionalWritesAndMetadata) {
  const Headers create = {{"If-None-Match", "*"}, {"x-amz-meta-Tarnwell-Timestamp", "2024-01-02T03:04:05Z"}};
  ASSERT_EQ(Put("k", "first", create).status, 200);
  Answer again = Put("k", "second", create);
  EXPECT_EQ(again.status, 412);
  EXPECT_EQ(again.Code(), "PreconditionFailed");
  EXPECT_EQ(*server_->GetObject("b", "k")->data, "first");
  Answer head = [&] {
    Call c;
    c.method = "HEAD";
    c.path = "/b/k";
    return Send(c);
  }();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("x-amz-meta-tarnwell-timestamp"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(head.Header("Content-Length"), "5");
  EXPECT_EQ(head.body, "");

  // Stores without the condition: one that ignores it overwrites, one that
  // refuses it answers 501, as some S3-compatible stores do.
  server_->SetConditionalWrites(S3Server::ConditionalWrites::kNotImplemented);
  EXPECT_EQ(Put("k", "third", create).status, 501);
  server_->SetConditionalWrites(S3Server::ConditionalWrites::kIgnored);
  EXPECT_EQ(Put("k", "fourth", create).status, 200);
  EXPECT_EQ(*server_->GetObject("b", "k")->data, "fourth");

  EXPECT_EQ(Put("md5", "x", {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}}).Code(), "BadDigest");
  EXPECT_EQ(Put("big-meta", "x", {{"x-amz-meta-a", std::string(3000, 'v')}}).Code(), "MetadataTooLarge");
}

TEST_F(S3ServerTest, RangesAndFaults) {
  ASSERT_EQ(Put("r", "0123456789").status, 200);
  struct Case {
    const char* range;
    int status;
    std::string body, contentRange;
  };
  for (const Case& c : std::vector<Case>{{"bytes=2-4", 206, "234", "bytes 2-4/10"},
                                         {"bytes=7-", 206, "789", "bytes 7-9/10"},
                                         {"bytes=-3", 206, "789", "bytes 7-9/10"},
                                         {"bytes=8-100", 206, "89", "bytes 8-9/10"},
                                         {"bytes=10-", 416, "", "bytes */10"},
                                         {"bytes=5-2", 200, "0123456789", ""},
                                         {"items=1-2", 200, "0123456789", ""}}) {
    SCOPED_TRACE(c.range);
    Answer a = GetObj("r", {{"Range", c.range}});
    EXPECT_EQ(a.status, c.status);
    if (c.status != 416) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(a.Header("Content-Range"), c.contentRange);
  }
  EXPECT_EQ(GetObj("missing").Code(), "NoSuchKey");

  server_->FailNext(1, 503, S3Server::Op::kGet);
  Answer slow = GetObj("r");
  EXPECT_EQ(slow.status, 503);
  EXPECT_EQ(slow.Code(), "SlowDown");
  EXPECT_EQ(GetObj("r").status, 200);
  server_->FailKey("r", 500);
  EXPECT_EQ(GetObj("r").Code(), "InternalError");
  EXPECT_EQ(Put("r", "x").status, 500);
  EXPECT_EQ(Put("other", "x").status, 200);
  server_->ClearFaults();
  EXPECT_EQ(GetObj("r").body, "0123456789");

  // A download cut short: the client sees the connection end early.
  server_->wire().DropDownloadsAfter(4, 1);
  httplib::Client cli("127.0.0.1", server_->port());
  SigningRequest sr;
  sr.host = "127.0.0.1:" + std::to_string(server_->port());
  sr.path = "/b/r";
  auto h = Sign(sr, {S3Server::kAccessKeyId, S3Server::kSecretAccessKey, "", {}});
  ASSERT_TRUE(h);
  httplib::Headers hh;
  for (const auto& [k, v] : *h) hh.emplace(k, v);
  auto res = cli.Get("/b/r", hh);
  EXPECT_TRUE(!res || res->body.size() < 10);

  const auto log = server_->Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().op, S3Server::Op::kGet);
  EXPECT_GE(std::count_if(log.begin(), log.end(), [](const auto& r) { return r.status == 503; }), 1);
}

// ListObjectsV2 pages, with and without a delimiter, against a listing
// computed directly from the keys.
TEST_F(S3ServerTest, ListingPagesAddUpToTheWholeListing) {
  std::mt19937 rng(7);
  std::set<std::string> keys;
  const std::vector<std::string> parts = {"a", "b", "a/", "b/", "/", "x", "é", "a b", "~"};
  while (keys.size() < 60) {
    std::string k = "p/";
    for (int i = static_cast<int>(rng() % 4) + 1; i > 0; --i) k += parts[rng() % parts.size()];
    keys.insert(k);
  }
  keys.insert("q/outside");
  for (const std::string& k : keys) server_->PutObject("b", k, "v");

  auto extract = [](const std::string& body, const std::string& tag) {
    std::vector<std::string> out;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (size_t at = 0; (at = body.find(open, at)) != std::string::npos;) {
      size_t e = body.find(close, at);
      out.push_back(body.substr(at + open.size(), e - at - open.size()));
      at = e;
    }
    return out;
  };
  auto unescape = [](std::string s) {
    for (size_t at; (at = s.find("&amp;")) != std::string::npos;) s.replace(at, 5, "&");
    return s;
  };
  for (const std::string delimiter : {"", "/"}) {
    for (int maxKeys : {1, 2, 7, 1000}) {
      for (const std::string startAfter : {"", "p/a", "p/b/"}) {
        SCOPED_TRACE(delimiter + " " + std::to_string(maxKeys) + " " + startAfter);
        std::vector<std::string> want;
        for (const std::string& k : keys) {
          if (!k.starts_with("p/") || (!startAfter.empty() && k <= startAfter)) continue;
          std::string entry = k;
          if (!delimiter.empty()) {
            size_t d = k.find(delimiter, 2);
            if (d != std::string::npos) entry = "P:" + k.substr(0, d + 1);
          }
          if (want.empty() || want.back() != entry) want.push_back(entry);
        }
        std::vector<std::string> got;
        std::string token;
        for (int page = 0; page < 200; ++page) {
          Call c;
          c.query = {{"list-type", "2"}, {"prefix", "p/"}, {"max-keys", std::to_string(maxKeys)}};
          if (!delimiter.empty()) c.query.emplace_back("delimiter", delimiter);
          if (!startAfter.empty()) c.query.emplace_back("start-after", startAfter);
          if (!token.empty()) c.query.emplace_back("continuation-token", token);
          Answer a = Send(c);
          ASSERT_EQ(a.status, 200) << a.body;
          // Keys and prefixes of one page come in two groups; merged in
          // order they are the page's entries.
          std::vector<std::string> entries;
          for (const auto& k : extract(a.body, "Key")) entries.push_back(unescape(k));
          for (const auto& p : extract(a.body, "CommonPrefixes")) {
            entries.push_back("P:" + unescape(extract(p, "Prefix").at(0)));
          }
          std::sort(entries.begin(), entries.end(), [](const std::string& x, const std::string& y) {
            return (x.starts_with("P:") ? x.substr(2) : x) < (y.starts_with("P:") ? y.substr(2) : y);
          });
          EXPECT_LE(static_cast<int>(entries.size()), maxKeys);
          EXPECT_EQ(extract(a.body, "KeyCount").at(0), std::to_string(entries.size()));
          got.insert(got.end(), entries.begin(), entries.end());
          if (extract(a.body, "IsTruncated").at(0) != "true") break;
          token = extract(a.body, "NextContinuationToken").at(0);
        }
        EXPECT_EQ(got, want);
      }
    }
  }
  Call none;
  none.query = {{"list-type", "2"}, {"max-keys", "0"}};
  Answer zero = Send(none);
  EXPECT_NE(zero.body.find("<KeyCount>0</KeyCount>"), std::string::npos) << zero.body;
  EXPECT_NE(zero.body.find("<IsTruncated>false</IsTruncated>"), std::string::npos) << zero.body;
  Call bad;
  bad.query = {{"list-type", "2"}, {"continuation-token", "garbage"}};
  EXPECT_EQ(Send(bad).Code(), "InvalidArgument");
}

TEST_F(S3ServerTest, MultipartUploadRules) {
  server_->SetMinPartSize(4);
  auto begin = [&](const std::string& key) {
    Call c;
    c.method = "POST";
    c.path = "/b/" + key;
    c.query = {{"uploads", ""}};
    c.headers = {{"x-amz-meta-created", "now"}};
    Answer a = Send(c);
    EXPECT_EQ(a.status, 200) << a.body;
    size_t b = a.body.find("<UploadId>"), e = a.body.find("</UploadId>");
    return a.body.substr(b + 10, e - b - 10);
  };
  auto part = [&](const std::string& key, const std::string& id, int n, const std::string& data) {
    Call c;
    c.method = "PUT";
    c.path = "/b/" + key;
    c.query = {{"partNumber", std::to_string(n)}, {"uploadId", id}};
    c.body = data;
    Answer a = Send(c);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Header("ETag");
  };
  auto complete = [&](const std::string& key, const std::string& id, const std::vector<std::pair<int, std::string>>& ps,
                      Headers headers = {}) {
    std::string xml = "<CompleteMultipartUpload>";
    for (const auto& [n, etag] : ps) {
      xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
    }
    Call c;
    c.method = "POST";
    c.path = "/b/" + key;
    c.query = {{"uploadId", id}};
    c.body = xml + "</CompleteMultipartUpload>";
    c.headers = std::move(headers);
    return Send(c);
  };

  const std::string id = begin("m");
  const std::string e1 = part("m", id, 1, "aaaa"), e2 = part("m", id, 2, "bb"), e3 = part("m", id, 3, "cccc");
  EXPECT_EQ(server_->PendingUploads("b"), 1);
  EXPECT_EQ(complete("m", id, {{2, e2}, {1, e1}}).Code(), "InvalidPartOrder");
  EXPECT_EQ(complete("m", id, {{1, e1}, {2, "\"0000\""}}).Code(), "InvalidPart");
  EXPECT_EQ(complete("m", id, {{1, e1}, {2, e2}, {3, e3}}).Code(), "EntityTooSmall");
  server_->PutObject("b", "m", "already there");
  EXPECT_EQ(complete("m", id, {{1, e1}, {3, e3}}, {{"If-None-Match", "*"}}).status, 412);
  Answer done = complete("m", id, {{1, e1}, {3, e3}});
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(*server_->GetObject("b", "m")->data, "aaaacccc");
  EXPECT_EQ(server_->GetObject("b", "m")->metadata.at("created"), "now");
  EXPECT_NE(server_->GetObject("b", "m")->etag.find("-2\""), std::string::npos);
  EXPECT_EQ(server_->PendingUploads("b"), 0);
  EXPECT_EQ(complete("m", id, {{1, e1}}).Code(), "NoSuchUpload");

  const std::string id2 = begin("aborted");
  part("aborted", id2, 1, "zz");
  Call abort;
  abort.method = "DELETE";
  abort.path = "/b/aborted";
  abort.query = {{"uploadId", id2}};
  EXPECT_EQ(Send(abort).status, 204);
  EXPECT_EQ(server_->PendingUploads("b"), 0);
  EXPECT_FALSE(server_->GetObject("b", "aborted"));
}

}  // namespace
}  // namespace tarnwell::s3
