#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {
namespace {

struct URLCase {
  const char* raw;
  const char* scheme;
  const char* host;
  const char* path;
  std::optional<URLValues> query;
  std::optional<std::string> user;  // "name" or "name:password"
};

std::optional<std::string> userText(const std::optional<URLUserinfo>& u) {
  if (!u) return std::nullopt;
  return u->password ? u->username + ":" + *u->password : u->username;
}

TEST(ParseReplicaURLWithQuery, Forms) {
  const URLValues none;
  const URLCase cases[] = {
      {"gs://my-bucket/backups/db1?x=1", "gs", "my-bucket", "backups/db1", URLValues{{"x", {"1"}}}, {}},
      // The bucket root: levels then sit at pgf/<n> directly inside it.
      {"gs://my-bucket", "gs", "my-bucket", ".", none, {}},
      {"gs://my-bucket/", "gs", "my-bucket", "", none, {}},
      {"GS://b//a/./c/../d/", "gs", "b", "a/d", none, {}},
      {"gs://b/../../x", "gs", "b", "x", none, {}},
      {"gs://b/a%2Fb%20c", "gs", "b", "a/b c", none, {}},  // other schemes get the decoded path
      {"gs://u:p%3Aw@b:9000/x?k=a+b&k=%26", "gs", "b:9000", "x", URLValues{{"k", {"a b", "&"}}}, "u:p:w"},
      {"gs://u@b/x#frag", "gs", "b", "x", none, "u"},
      {"gs:bucket/x", "gs", "", ".", none, {}},  // opaque: no path
      // File URLs: escapes stay; the local host is the only host.
      {"file:///var/replica/?q=1", "file", "", "/var/replica", {}, {}},
      {"file://localhost/dir", "file", "", "/dir", {}, {}},
      {"file://LocalHost/dir/", "file", "", "/dir", {}, {}},
      {"file:///my%20db", "file", "", "/my%20db", {}, {}},
      {"FILE:///a//b/./c/..", "file", "", "/a/b", {}, {}},
      {"file:///a/b#frag", "file", "", "/a/b#frag", {}, {}},
      {"file:///caf\xc3\xa9", "file", "", "/caf%C3%A9", {}, {}},
      {"file:rel/../dir", "file", "", "dir", {}, {}},
      {"file://", "file", "", ".", {}, {}},
      // The access-point route is taken whatever the case of its prefix.
      {"S3://ARN:aws:s3:eu-west-1:1:accesspoint/ap1/x/y?region=eu-west-1",
       "s3",
       "ARN:aws:s3:eu-west-1:1:accesspoint/ap1",
       "x/y",
       URLValues{{"region", {"eu-west-1"}}},
       {}},
      {"s3://arn:aws:s3:us-east-1:1:accesspoint/ap", "s3", "arn:aws:s3:us-east-1:1:accesspoint/ap", "", {}, {}},
      {"s3://arn:aws:s3:us-east-1:1:accesspoint/ap//k/../j/?",
       "s3",
       "arn:aws:s3:us-east-1:1:accesspoint/ap",
       "j",
       {},
       {}},
      // Not an access point: an ordinary URL with an ordinary bucket.
      {"s3://bucket/key", "s3", "bucket", "key", none, {}},
  };
  for (const URLCase& c : cases) {
    auto got = ParseReplicaURLWithQuery(c.raw);
    ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
    EXPECT_EQ(got->scheme, c.scheme) << c.raw;
    EXPECT_EQ(got->host, c.host) << c.raw;
    EXPECT_EQ(got->urlPath, c.path) << c.raw;
    EXPECT_EQ(got->query, c.query) << c.raw;
    EXPECT_EQ(userText(got->userinfo), c.user) << c.raw;
  }
}

TEST(ParseReplicaURLWithQuery, Failures) {
  const char* const kLocal = "want file:///PATH or file://localhost/PATH for a path on this machine";
  struct Case {
    std::string raw;
    std::string message;
  };
  const Case cases[] = {
      {"/var/replica", "replica url scheme required: /var/replica"},
      {"", "replica url scheme required: "},
      {"gs://b/%zz", R"(parse url "gs://b/%zz": invalid URL escape "%zz")"},
      {"gs://b/x y", R"(parse url "gs://b/x y": invalid space in URL)"},
      {"gs://b/x?a=1;b=2", "parse query string: invalid semicolon separator in query"},
      {"s3://arn:aws:s3:us-east-1:1:accesspoint/", "invalid s3 access point arn: arn:aws:s3:us-east-1:1:accesspoint/"},
      {"s3://arn:aws:s3:us-east-1:1:bucket/x", "invalid s3 access point arn: arn:aws:s3:us-east-1:1:bucket/x"},
      {"s3://arn:aws:s3:us-east-1:1:accesspoint/ap/k?x=%zz", R"(parse query string: invalid URL escape "%zz")"},
      // A host is not dropped in silence: file://rep is not the directory /rep.
      {"file://rep", std::string(R"(file replica url names host "rep": )") + kLocal},
      {"file://host/dir", std::string(R"(file replica url names host "host": )") + kLocal},
      {"file://localhost:80/d", std::string(R"(file replica url names host "localhost:80": )") + kLocal},
      {"file://u:secret@localhost/d", std::string("file replica url with user information: ") + kLocal},
  };
  for (const Case& c : cases) {
    auto got = ParseReplicaURLWithQuery(c.raw);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_EQ(got.error().message(), c.message) << c.raw;
  }
}

TEST(S3AccessPoint, SplitAndURLForms) {
  auto ap = splitS3AccessPointARN("arn:aws:s3:us-east-1:1:accesspoint/db-ap/backups/main");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->bucket, "arn:aws:s3:us-east-1:1:accesspoint/db-ap");
  EXPECT_EQ(ap->key, "backups/main");

  ap = splitS3AccessPointARN("arn:aws:s3:us-east-1:1:AccessPoint/db-ap/");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->bucket, "arn:aws:s3:us-east-1:1:AccessPoint/db-ap");
  EXPECT_EQ(ap->key, "");

  EXPECT_EQ(parseS3AccessPointURL("https://arn:aws:s3:x:1:accesspoint/ap").error().message(),
            "invalid s3 access point url: https://arn:aws:s3:x:1:accesspoint/ap");
  // An empty query text gives no query values at all.
  auto u = parseS3AccessPointURL("s3://arn:aws:s3:x:1:accesspoint/ap/k?");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->query);
  EXPECT_FALSE(u->userinfo);
}

TEST(CleanReplicaURLPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"a//b/../c/", "a/c"}, {"../..", ""}, {".", ""}, {"/", ""}, {"/x/", "x"}, {"a\\b", "a\\b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanReplicaURLPath(in), want) << in;
}

// A client that only remembers how it was made.
class RecordedClient final : public ReplicaClient {
 public:
  explicit RecordedClient(std::string made) : made_(std::move(made)) {}
  Error DeleteAll(const Context&) override { return Error(); }
  Error DeletePGFFiles(const Context&, const pgf::FileInfoSlice&) override { return Error(); }
  Error Init(const Context&) override { return Error(); }
  Result<std::unique_ptr<pgf::FileIterator>> PGFFiles(const Context&, int, TXID, bool) override {
    return Error::New("not listed");
  }
  Result<std::unique_ptr<base::ReadCloser>> OpenPGFFile(const Context&, int, TXID, TXID, int64_t, int64_t) override {
    return Error::New("not opened");
  }
  void SetLogger(const base::Logger&) override {}
  std::string Type() const override { return "recorded"; }
  Result<pgf::FileInfoPtr> WritePGFFile(const Context&, int, TXID, TXID, base::Reader&) override {
    return Error::New("not written");
  }
  const std::string& made() const { return made_; }

 private:
  std::string made_;
};

// Records its arguments as one line so a test can compare them at once.
Result<std::shared_ptr<ReplicaClient>> recordingFactory(const std::string& scheme, const std::string& host,
                                                        const std::string& urlPath,
                                                        const std::optional<URLValues>& query,
                                                        const std::optional<URLUserinfo>& userinfo) {
  std::string q = "absent";
  if (query) {
    q.clear();
    for (const auto& [k, vs] : *query) {
      for (const auto& v : vs) q += k + "=" + v + ";";
    }
  }
  std::string made = scheme + "|" + host + "|" + urlPath + "|" + q + "|" + userText(userinfo).value_or("none");
  return std::shared_ptr<ReplicaClient>(std::make_shared<RecordedClient>(made));
}

std::string madeBy(const std::string& rawURL) {
  auto c = NewReplicaClientFromURL(rawURL);
  if (!c) return "error: " + c.error().message();
  return static_cast<RecordedClient&>(**c).made();
}

// The registry is process-wide: this one test owns the schemes it registers
// (never "file", which the local client registers for every test here), so
// the order of registration is the order written below.
TEST(ReplicaRegistry, LooksUpByScheme) {
  EXPECT_EQ(madeBy("nope://h/x"), R"(error: unsupported replica URL scheme: "nope")");
  EXPECT_EQ(madeBy("webdavs://host/x"), R"(error: unsupported replica URL scheme: "webdavs")");
  EXPECT_EQ(madeBy("s3://arn:aws:s3:eu-west-1:1:accesspoint/ap1/x"), R"(error: unsupported replica URL scheme: "s3")");
  EXPECT_EQ(madeBy("/var/replica"), "error: replica url scheme required: /var/replica");

  RegisterReplicaClientFactory("gs", recordingFactory);
  EXPECT_EQ(madeBy("gs://my-bucket/backups/db1?x=1"), "gs|my-bucket|backups/db1|x=1;|none");
  EXPECT_EQ(madeBy("GS://u:pw@b"), "gs|b|.||u:pw");

  // webdavs is served by the webdav factory, which still sees the scheme written.
  RegisterReplicaClientFactory("webdav", recordingFactory);
  EXPECT_EQ(madeBy("webdavs://host/x"), "webdavs|host|x||none");
  EXPECT_EQ(madeBy("webdav://host/x"), "webdav|host|x||none");

  // A later registration replaces the earlier one; factory errors pass unchanged.
  const Error bucketRequired = Error::New("bucket required for gs replica URL");
  RegisterReplicaClientFactory("gs",
                               [&](auto&&...) -> Result<std::shared_ptr<ReplicaClient>> { return bucketRequired; });
  auto c = NewReplicaClientFromURL("gs:///x");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error() == bucketRequired);
}

}  // namespace
}  // namespace tarnwell
