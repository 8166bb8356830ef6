// The S3 client's own requests, against a scripted endpoint: the addressing
// it picks, what a write sends, a store that cannot refuse an overwrite, and
// multipart uploads that complete or are aborted. What every replica client
// must do is held to it in tests/contract.
#include "s3/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/io.h"
#include "gs/http_stub.h"
#include "objstore/rfc3339.h"
#include "s3/replica_client.h"
#include "s3/xml.h"
#include "tarnwell/tarnwell.h"
#include "testkit/s3_server.h"

namespace tarnwell::s3 {
namespace {

using gstest::HttpStub;
using namespace std::chrono_literals;

ClientOptions stubOptions(const HttpStub& stub) {
  ClientOptions o;
  o.endpoint = "http://" + stub.hostport();
  o.bucket = "bkt";
  o.pathStyle = true;
  o.region = "eu-west-1";
  o.credentials = [](const Context&) -> Result<Credentials> { return Credentials{"AKIDEXAMPLE", "s3cr3t", "", {}}; };
  o.retry.initialBackoff = 1ms;
  o.retry.maxBackoff = 2ms;
  return o;
}

std::string header(const HttpStub::Request& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

TEST(S3Options, AddressingFollowsTheEndpointAndTheBucket) {
  struct Case {
    const char* what;
    std::string endpoint, region, bucket;
    std::optional<bool> pathStyle;
    std::string addressingStyle;  // the profile's
    std::string wantEndpoint;
    bool wantPathStyle;
  } cases[] = {
      {"AWS: virtual-hosted", "", "", "my-bucket", {}, "", "https://s3.us-east-1.amazonaws.com", false},
      {"AWS in a region", "", "eu-west-1", "my-bucket", {}, "", "https://s3.eu-west-1.amazonaws.com", false},
      {"AWS, the profile asks for path-style",
       "",
       "",
       "my-bucket",
       {},
       "path",
       "https://s3.us-east-1.amazonaws.com",
       true},
      {"another store, the profile asks for virtual",
       "https://store.example",
       "",
       "b1",
       {},
       "virtual",
       "https://store.example",
       false},
      {"the URL over the profile", "https://store.example", "", "b1", true, "virtual", "https://store.example", true},
      {"AWS, a dotted bucket the certificate cannot cover",
       "",
       "",
       "my.bucket",
       {},
       "",
       "https://s3.us-east-1.amazonaws.com",
       true},
      {"another store: path-style", "http://127.0.0.1:9000", "", "b1", {}, "", "http://127.0.0.1:9000", true},
      {"another store, virtual-hosted asked for", "https://acct.r2.example.com", "auto", "b1", false, "",
       "https://acct.r2.example.com", false},
      {"AWS, path-style asked for", "", "", "my-bucket", true, "", "https://s3.us-east-1.amazonaws.com", true},
  };
  for (const Case& c : cases) {
    ReplicaClient rc;
    rc.Bucket = c.bucket;
    rc.PathStyle = c.pathStyle;
    Settings settings;
    settings.region = c.region;
    settings.endpointURL = c.endpoint;
    settings.addressingStyle = c.addressingStyle;
    auto opt = ResolveOptions(rc, settings);
    ASSERT_TRUE(opt) << c.what << ": " << opt.error();
    EXPECT_EQ(opt->endpoint, c.wantEndpoint) << c.what;
    EXPECT_EQ(opt->pathStyle, c.wantPathStyle) << c.what;
    EXPECT_EQ(opt->region, c.region.empty() ? "us-east-1" : c.region) << c.what;
    EXPECT_TRUE(opt->checkConditionalWrites) << c.what;  // probed unless the URL says otherwise
  }

  ClientOptions ip;
  ip.endpoint = "http://127.0.0.1:9000";
  ip.bucket = "b1";
  auto refused = Client::New(ip);  // a name cannot go in front of an address
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("use path-style addressing"), std::string::npos) << refused.error();
  ip.endpoint = "https://AKID:s3cr3t@minio.example";
  auto withKeys = Client::New(ip);
  ASSERT_FALSE(withKeys);
  EXPECT_EQ(withKeys.error().message().find("s3cr3t"), std::string::npos) << withKeys.error();
  ip.endpoint = "ftp://host";
  ip.pathStyle = true;
  EXPECT_FALSE(Client::New(ip));
  ip.endpoint = "HTTP://127.0.0.1:9000";  // a scheme in capitals is still http
  auto upper = Client::New(ip);
  EXPECT_TRUE(upper) << upper.error();

  // A region that cannot be one is refused as a region, not as the AWS
  // endpoint made from it.
  ClientOptions aws;
  aws.bucket = "b1";
  aws.region = "eu west-1";
  auto badRegion = Client::New(aws);
  ASSERT_FALSE(badRegion);
  EXPECT_NE(badRegion.error().message().find("\"eu west-1\" is not a region name"), std::string::npos)
      << badRegion.error();
  aws.region = "";
  EXPECT_FALSE(Client::New(aws));
}

TEST(S3ReplicaURL, TakesBucketRootAndOptions) {
  auto c = tarnwell::NewReplicaClientFromURL(
      "s3://bkt/backups/db1?endpoint=http://127.0.0.1:9000&region=auto&path-style=true&conditional-writes=unsupported");
  ASSERT_TRUE(c) << c.error();
  auto* s3 = dynamic_cast<ReplicaClient*>(c->get());
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->Type(), "s3");
  EXPECT_EQ(s3->Bucket, "bkt");
  EXPECT_EQ(s3->Path, "backups/db1");
  EXPECT_EQ(s3->Endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(s3->Region, "auto");
  EXPECT_EQ(s3->PathStyle, true);
  EXPECT_EQ(s3->Conditional, ConditionalWrites::kUnsupported);
  // The settings stay with the replica as its state records it.
  EXPECT_EQ(s3->URL(),
            "s3://bkt/backups/db1?endpoint=http://127.0.0.1:9000&region=auto&path-style=true"
            "&conditional-writes=unsupported");
  auto again = tarnwell::NewReplicaClientFromURL(s3->URL());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(dynamic_cast<ReplicaClient&>(**again).URL(), s3->URL());
  EXPECT_EQ(dynamic_cast<ReplicaClient&>(**tarnwell::NewReplicaClientFromURL("s3://bkt/")).URL(), "s3://bkt");

  struct Bad {
    const char* url;
    const char* want;
  } bad[] = {
      {"s3:///db", "bucket required for s3 replica URL"},
      {"s3://AKID:secret@bkt/db", "s3 replica URL must not hold credentials: use the AWS environment or profile"},
      {"s3://bkt/db?endpoint=https://AKID:s3cr3t@minio.example:9000",
       "s3 replica URL: the endpoint must not hold credentials: use the AWS environment or profile"},
      {"s3://bkt/db?path-style=yes", R"(s3 replica URL: path-style must be true or false, not "yes")"},
      {"s3://bkt/db?conditional-writes=off",
       R"(s3 replica URL: conditional-writes must be probe, trusted or unsupported, not "off")"},
      {"s3://bkt/db?acl=public",
       R"(s3 replica URL: unknown option "acl" (endpoint, region, path-style and conditional-writes are known))"},
  };
  for (const Bad& b : bad) {
    auto r = tarnwell::NewReplicaClientFromURL(b.url);
    ASSERT_FALSE(r) << b.url;
    EXPECT_EQ(r.error().message(), b.want) << b.url;
  }
}

TEST(S3Client, AWriteIsConditionalSignedAndCarriesItsMetadata) {
  HttpStub stub([](const HttpStub::Request&) { return HttpStub::Response{200, "", {{"ETag", "\"e1\""}}}; });
  auto c = Client::New(stubOptions(stub));
  ASSERT_TRUE(c) << c.error();
  const std::string hello = "hello";
  base::BytesReader src(hello);
  ASSERT_FALSE(
      (*c)->Create(Context::Background(), "db/a b", {{"tarnwell-timestamp", "2023-11-14T22:13:20.123Z"}}, src, 5));
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/bkt/db/a%20b");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(header(r, "if-none-match"), "*");
  EXPECT_EQ(header(r, "x-amz-meta-tarnwell-timestamp"), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(header(r, "x-amz-content-sha256"), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  const std::string auth = header(r, "authorization");
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/")) << auth;
  EXPECT_NE(auth.find("/eu-west-1/s3/aws4_request"), std::string::npos) << auth;
  EXPECT_NE(auth.find("if-none-match"), std::string::npos) << auth;
  EXPECT_NE(auth.find("x-amz-meta-tarnwell-timestamp"), std::string::npos) << auth;
  for (const auto& [k, v] : r.headers) EXPECT_EQ(v.find("s3cr3t"), std::string::npos) << k;
}

TEST(S3Client, AStoreThatCannotRefuseAnOverwriteGetsNoWrite) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {501,
       "<Error><Code>NotImplemented</Code><Message>A header you provided implies functionality that is not "
       "implemented</Message><Header>If-None-Match</Header></Error>"},
      {400, "<Error><Code>InvalidArgument</Code><Message>If-None-Match is not supported</Message></Error>"},
  };
  for (const Case& tc : cases) {
    HttpStub stub([&](const HttpStub::Request&) { return HttpStub::Response{tc.status, tc.body, {}}; });
    auto c = Client::New(stubOptions(stub));
    ASSERT_TRUE(c);
    const std::string hello = "hello";
    base::BytesReader src(hello);
    Error err = (*c)->Create(Context::Background(), "db/x", {}, src, 5);
    ASSERT_TRUE(err) << tc.status;
    EXPECT_TRUE(base::Is(err, ErrConditionalWriteUnsupported)) << err;
    EXPECT_NE(err.message().find("cannot refuse to replace an object; nothing was written"), std::string::npos) << err;
    EXPECT_EQ(stub.requests().size(), 1u);  // never sent again without the condition
  }

  HttpStub exists([](const HttpStub::Request&) {
    return HttpStub::Response{
        412,
        "<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions you specified did not "
        "hold</Message></Error>",
        {}};
  });
  auto c = Client::New(stubOptions(exists));
  ASSERT_TRUE(c);
  const std::string hello = "hello";
  base::BytesReader src(hello);
  Error err = (*c)->Create(Context::Background(), "db/x", {}, src, 5);
  EXPECT_TRUE(IsPreconditionFailed(err)) << err;
  EXPECT_FALSE(base::Is(err, ErrConditionalWriteUnsupported)) << err;
}

// A large upload goes in parts; a part that fails ends the upload and its
// parts are aborted, and a completed one names every part's ETag.
TEST(S3Client, MultipartUploadsCompleteOrAreAborted) {
  for (const bool failPart : {false, true}) {
    SCOPED_TRACE(failPart ? "a part fails" : "all parts go");
    HttpStub stub([&](const HttpStub::Request& r) -> HttpStub::Response {
      if (r.method == "POST" && r.target.ends_with("?uploads=")) {
        return {
            200, "<InitiateMultipartUploadResult><UploadId>up&amp;1</UploadId></InitiateMultipartUploadResult>", {}};
      }
      if (r.method == "PUT") {
        if (failPart && r.target.find("partNumber=2") != std::string::npos) {
          return {400, "<Error><Code>InvalidPart</Code><Message>no</Message></Error>", {}};
        }
        return {200, "", {{"ETag", "\"etag-" + std::to_string(r.body.size()) + "\""}}};
      }
      if (r.method == "POST") return {200, "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>", {}};
      return {204, "", {}};
    });
    ClientOptions o = stubOptions(stub);
    o.multipartThreshold = 10;
    o.partSize = 4;
    auto c = Client::New(o);
    ASSERT_TRUE(c);
    const std::string data = "0123456789ab";  // 12 bytes: three parts
    base::BytesReader src(data);
    Error err = (*c)->Create(Context::Background(), "db/big", {{"tarnwell-timestamp", "t"}}, src, 12);
    auto reqs = stub.requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(header(reqs[0], "x-amz-meta-tarnwell-timestamp"), "t");
    if (failPart) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find("InvalidPart"), std::string::npos) << err;
      EXPECT_EQ(reqs.back().method, "DELETE");
      EXPECT_EQ(reqs.back().target, "/bkt/db/big?uploadId=up%261");
      continue;
    }
    ASSERT_FALSE(err) << err;
    ASSERT_EQ(reqs.size(), 5u);
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(reqs[i].target, "/bkt/db/big?partNumber=" + std::to_string(i) + "&uploadId=up%261");
    }
    EXPECT_EQ(reqs[1].body, "0123");
    EXPECT_EQ(reqs[3].body, "89ab");
    const auto& done = reqs[4];
    EXPECT_EQ(done.target, "/bkt/db/big?uploadId=up%261");
    EXPECT_EQ(header(done, "if-none-match"), "*");
    EXPECT_EQ(XMLElements(done.body, "Part").size(), 3u);
    EXPECT_NE(done.body.find("<PartNumber>3</PartNumber><ETag>&quot;etag-4&quot;</ETag>"), std::string::npos)
        << done.body;
  }

  // More parts than the store allows: larger parts, as many as allowed.
  HttpStub stub([](const HttpStub::Request& r) -> HttpStub::Response {
    if (r.method == "POST" && r.target.ends_with("?uploads=")) {
      return {200, "<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>", {}};
    }
    if (r.method == "PUT") return {200, "", {{"ETag", "\"e\""}}};
    return {200, "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>", {}};
  });
  ClientOptions o = stubOptions(stub);
  o.multipartThreshold = 10;
  o.partSize = 4;
  o.maxParts = 3;
  auto c = Client::New(o);
  ASSERT_TRUE(c);
  const std::string data = "0123456789abcdefghij";  // 20 bytes: five parts of 4, or three of 7
  base::BytesReader src(data);
  ASSERT_FALSE((*c)->Create(Context::Background(), "db/big", {}, src, 20));
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].body, "0123456");
  EXPECT_EQ(reqs[3].target, "/bkt/db/big?partNumber=3&uploadId=u");
  EXPECT_EQ(reqs[3].body, "efghij");
}

// Credentials the store calls expired are forgotten and fetched again, once
// per request: a listing and a download go through after one refusal.
TEST(S3Client, ExpiredCredentialsAreFetchedAgainOnce) {
  int refusals = 1;
  HttpStub stub([&](const HttpStub::Request& r) -> HttpStub::Response {
    if (refusals-- > 0) {
      return {400, "<Error><Code>ExpiredToken</Code><Message>The provided token has expired.</Message></Error>", {}};
    }
    if (r.target.find("list-type") != std::string::npos) {
      return {200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", {}};
    }
    return {200, "data", {{"ETag", "\"e\""}}};
  });
  int invalidated = 0;
  ClientOptions o = stubOptions(stub);
  o.invalidateCredentials = [&] { ++invalidated; };
  auto c = Client::New(o);
  ASSERT_TRUE(c);
  auto it = (*c)->List(Context::Background(),
                       objstore::ListRequest{.prefix = "p/", .startAt = "", .endBefore = "", .details = true});
  objstore::ObjectInfo info;
  EXPECT_EQ(it->Next(info), objstore::ErrListDone);
  EXPECT_EQ(invalidated, 1);
  refusals = 1;
  auto r = (*c)->OpenRange(Context::Background(), "k", 0, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(invalidated, 2);
  auto body = base::ReadAll(**r);
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), "data");

  refusals = 100;  // refused again after the refresh: the error, not a loop
  auto again = (*c)->OpenRange(Context::Background(), "k", 0, 0);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("ExpiredToken"), std::string::npos) << again.error();
  EXPECT_EQ(invalidated, 3);
}

TEST(S3Client, ListsPagesFromTheStartName) {
  HttpStub stub([](const HttpStub::Request& r) -> HttpStub::Response {
    if (r.target.find("continuation-token") == std::string::npos) {
      return {200,
              "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t/1+</NextContinuationToken>"
              "<Contents><Key>p/0009</Key><Size>1</Size></Contents>"
              "<Contents><Key>p/0010</Key><Size>2</Size><LastModified>2023-11-14T22:13:20.000Z</LastModified>"
              "</Contents></ListBucketResult>",
              {}};
    }
    return {200,
            "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>p/0011&amp;x</Key><Size>3</Size>"
            "</Contents></ListBucketResult>",
            {}};
  });
  auto c = Client::New(stubOptions(stub));
  ASSERT_TRUE(c);
  auto it = (*c)->List(Context::Background(),
                       objstore::ListRequest{.prefix = "p/", .startAt = "p/0010", .endBefore = "", .details = true});
  std::vector<std::string> got;
  objstore::ObjectInfo o;
  Error err;
  while (!(err = it->Next(o))) got.push_back(o.name + ":" + std::to_string(o.size));
  EXPECT_EQ(err, objstore::ErrListDone);
  EXPECT_EQ(got, (std::vector<std::string>{"p/0010:2", "p/0011&x:3"}));  // p/0009 sorts before the start
  auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/bkt?list-type=2&prefix=p%2F&start-after=p%2F001");
  EXPECT_EQ(reqs[1].target, "/bkt?continuation-token=t%2F1%2B&list-type=2&prefix=p%2F");

  // An end name stops the listing at the first name past it, page by page.
  auto piece = (*c)->List(Context::Background(),
                          objstore::ListRequest{.prefix = "p/", .startAt = "", .endBefore = "p/0010", .details = true});
  std::vector<objstore::ObjectInfo> page;
  auto more = piece->NextPage(page);
  ASSERT_TRUE(more) << more.error();
  EXPECT_FALSE(*more);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].name, "p/0009");
  EXPECT_EQ(stub.requests().size(), 3u);
}

// A store whose listing repeats a continuation token or goes back in name
// order fails the listing: the first would page for ever, the second lose
// names past the end name unseen.
TEST(S3Client, ListingsThatWouldNotEndOrWouldLoseNamesFail) {
  struct Case {
    const char* what;
    std::string page1, page2;
    const char* want;
  } cases[] = {
      {"a repeated token",
       "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t</NextContinuationToken>"
       "<Contents><Key>p/1</Key></Contents></ListBucketResult>",
       "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t</NextContinuationToken>"
       "</ListBucketResult>",
       "repeated a continuation token"},
      {"names out of order",
       "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t</NextContinuationToken>"
       "<Contents><Key>p/2</Key></Contents></ListBucketResult>",
       "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>p/1</Key></Contents></ListBucketResult>",
       "out of name order"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    int sent = 0;
    HttpStub stub([&](const HttpStub::Request&) -> HttpStub::Response {
      // A third request would be the loop; it ends the listing for the test.
      ++sent;
      if (sent > 2) return {200, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>", {}};
      return {200, sent == 1 ? tc.page1 : tc.page2, {}};
    });
    auto c = Client::New(stubOptions(stub));
    ASSERT_TRUE(c);
    auto it = (*c)->List(Context::Background(),
                         objstore::ListRequest{.prefix = "p/", .startAt = "", .endBefore = "", .details = true});
    objstore::ObjectInfo o;
    Error err;
    while (!(err = it->Next(o))) {
    }
    EXPECT_NE(err, objstore::ErrListDone);
    EXPECT_NE(err.message().find(tc.want), std::string::npos) << err;
    EXPECT_EQ(sent, 2);
  }
}

// Errors keep the store's code (a missing bucket is NoSuchBucket, and also
// not-exist), and a request to the wrong region says the bucket's region,
// from the header a body-less HEAD answer carries or from the body.
TEST(S3Client, ErrorsNameTheCodeAndTheBucketsRegion) {
  HttpStub stub([](const HttpStub::Request& r) -> HttpStub::Response {
    if (r.target.find("nobucket") != std::string::npos) {
      return {
          404, "<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message></Error>", {}};
    }
    if (r.method == "HEAD") return {301, "", {{"x-amz-bucket-region", "eu-central-1"}}};
    if (r.method == "DELETE") {
      return {400,
              "<Error><Code>AuthorizationHeaderMalformed</Code><Message>the region 'eu-west-1' is wrong; expecting "
              "'ap-south-1'</Message><Region>ap-south-1</Region></Error>",
              {}};
    }
    return {301,
            "<Error><Code>PermanentRedirect</Code><Message>The bucket you are attempting to access must be addressed "
            "using the specified endpoint.</Message><Endpoint>bkt.s3.eu-central-1.amazonaws.com</Endpoint></Error>",
            {{"x-amz-bucket-region", "eu-central-1"}}};
  });
  const Context bg = Context::Background();
  ClientOptions missing = stubOptions(stub);
  missing.bucket = "nobucket";
  auto m = Client::New(missing);
  ASSERT_TRUE(m);
  objstore::ObjectInfo o;
  Error notThere =
      (*m)->List(bg, objstore::ListRequest{.prefix = "p/", .startAt = "", .endBefore = "", .details = true})->Next(o);
  EXPECT_TRUE(base::IsNotExist(notThere)) << notThere;
  EXPECT_NE(notThere.message().find("NoSuchBucket: The specified bucket does not exist"), std::string::npos)
      << notThere;

  auto c = Client::New(stubOptions(stub));
  ASSERT_TRUE(c);
  Error listed =
      (*c)->List(bg, objstore::ListRequest{.prefix = "p/", .startAt = "", .endBefore = "", .details = true})->Next(o);
  auto head = (*c)->Head(bg, "k");
  ASSERT_FALSE(head);
  auto get = (*c)->OpenRange(bg, "k", 0, 0);
  ASSERT_FALSE(get);
  for (const Error& err : {listed, head.error(), get.error()}) {
    EXPECT_NE(err.message().find("the bucket is in region eu-central-1: name it with ?region=eu-central-1"),
              std::string::npos)
        << err;
  }
  EXPECT_NE(head.error().message().find("HTTP 301: the bucket is at another endpoint"), std::string::npos)
      << head.error();
  Error del = (*c)->Delete(bg, "k");
  EXPECT_NE(del.message().find("the bucket is in region ap-south-1"), std::string::npos) << del;

  // A refusal from the region the request was signed for names no region.
  ClientOptions right = stubOptions(stub);
  right.region = "eu-central-1";
  auto same = Client::New(right);
  ASSERT_TRUE(same);
  auto refused = (*same)->Head(bg, "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("region"), std::string::npos) << refused.error();
}

// The same against the test server, which checks every signature: large
// files go in parts and a failed part leaves no upload behind; downloads
// resume after a dropped connection; a store that refuses the condition
// keeps nothing.
TEST(S3Client, AgainstTheTestServer) {
  auto srv = testkit::S3Server::Start();
  ASSERT_TRUE(srv) << srv.error();
  testkit::S3Server& server = **srv;
  server.CreateBucket("bkt");
  server.SetMinPartSize(1024);
  ClientOptions o;
  o.endpoint = server.endpoint();
  o.bucket = "bkt";
  o.pathStyle = true;
  o.credentials = [](const Context&) -> Result<Credentials> {
    return Credentials{testkit::S3Server::kAccessKeyId, testkit::S3Server::kSecretAccessKey, "", {}};
  };
  o.retry.initialBackoff = 1ms;
  o.retry.maxBackoff = 2ms;
  o.multipartThreshold = 4096;
  o.partSize = 1024;
  auto c = Client::New(o);
  ASSERT_TRUE(c) << c.error();
  const Context bg = Context::Background();
  std::string big;
  for (int i = 0; big.size() < 5000; ++i) big += std::to_string(i) + ",";
  base::BytesReader src(big);

  ASSERT_FALSE((*c)->Create(bg, "db/big", {{"tarnwell-timestamp", "t1"}}, src, static_cast<int64_t>(big.size())));
  auto stored = server.GetObject("bkt", "db/big");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored->data == big);
  EXPECT_EQ(stored->metadata, (std::map<std::string, std::string>{{"tarnwell-timestamp", "t1"}}));
  EXPECT_TRUE(IsPreconditionFailed((*c)->Create(bg, "db/big", {}, src, static_cast<int64_t>(big.size()))));
  EXPECT_EQ(server.PendingUploads("bkt"), 0);

  // A source that fails in the third part: the parts sent are aborted.
  struct FailingAt final : base::ReaderAt {
    base::ReaderAt& in;
    explicit FailingAt(base::ReaderAt& in) : in(in) {}
    base::IOResult ReadAt(base::Bytes p, int64_t off) override {
      if (off + static_cast<int64_t>(p.size()) > 2500) return {0, Error::New("disk on fire")};
      return in.ReadAt(p, off);
    }
  } failing(src);
  bool sawPart = false;
  server.OnRequest([&](const testkit::S3Server::Request& r) {
    if (r.target.find("partNumber=2") != std::string::npos && r.status == 200) sawPart = true;
  });
  Error failed = (*c)->Create(bg, "db/big2", {}, failing, static_cast<int64_t>(big.size()));
  EXPECT_TRUE(failed);
  EXPECT_TRUE(sawPart);
  EXPECT_FALSE(server.GetObject("bkt", "db/big2"));
  EXPECT_EQ(server.PendingUploads("bkt"), 0);
  server.OnRequest(nullptr);

  server.wire().DropDownloadsAfter(1000, 2);
  auto r = (*c)->OpenRange(bg, "db/big", 10, 0);
  ASSERT_TRUE(r) << r.error();
  auto all = base::ReadAll(**r);
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(std::string(all->begin(), all->end()) == big.substr(10));
  auto head = (*c)->Head(bg, "db/big");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(head->metadata->at("tarnwell-timestamp"), "t1");

  // An object replaced while a download resumes: the resumed request is
  // pinned to the first answer's ETag and fails, rather than mixing the two.
  server.PutObject("bkt", "db/changing", std::string(5000, 'a'));
  server.wire().DropDownloadsAfter(1000, 1);
  auto changing = (*c)->OpenRange(bg, "db/changing", 0, 0);
  ASSERT_TRUE(changing) << changing.error();
  std::vector<uint8_t> first(500);
  ASSERT_EQ((*changing)->Read(base::Bytes(first.data(), first.size())).n, first.size());
  server.PutObject("bkt", "db/changing", std::string(5000, 'b'));
  auto mixed = base::ReadAll(**changing);
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(IsPreconditionFailed(mixed.error())) << mixed.error();
  // A store that ignores If-Match: the resumed answer's ETag tells.
  server.SetConditionalWrites(testkit::S3Server::ConditionalWrites::kIgnored);
  server.wire().DropDownloadsAfter(1000, 1);
  auto ignoring = (*c)->OpenRange(bg, "db/changing", 0, 0);
  ASSERT_TRUE(ignoring) << ignoring.error();
  ASSERT_EQ((*ignoring)->Read(base::Bytes(first.data(), first.size())).n, first.size());
  server.PutObject("bkt", "db/changing", std::string(5000, 'c'));
  auto mixedAgain = base::ReadAll(**ignoring);
  ASSERT_FALSE(mixedAgain);
  EXPECT_NE(mixedAgain.error().message().find("the object changed during the download"), std::string::npos)
      << mixedAgain.error();
  server.SetConditionalWrites(testkit::S3Server::ConditionalWrites::kHonoured);

  server.SetConditionalWrites(testkit::S3Server::ConditionalWrites::kNotImplemented);
  base::BytesReader small(std::string_view(big).substr(0, 100));
  Error err = (*c)->Create(bg, "db/small", {}, small, 100);
  EXPECT_TRUE(base::Is(err, ErrConditionalWriteUnsupported)) << err;
  EXPECT_FALSE(server.GetObject("bkt", "db/small"));
}

// The client a replica of bucket "bkt" at `server` gets, with the
// conditional writes the replica's URL asked for.
Result<std::shared_ptr<Client>> replicaStore(const testkit::S3Server& server,
                                             std::optional<ConditionalWrites> conditional = std::nullopt) {
  ReplicaClient rc;
  rc.Bucket = "bkt";
  rc.Conditional = conditional;
  Settings settings;
  settings.endpointURL = server.endpoint();
  auto opt = ResolveOptions(rc, settings);
  if (!opt) return opt.error();
  opt->credentials = [](const Context&) -> Result<Credentials> {
    return Credentials{testkit::S3Server::kAccessKeyId, testkit::S3Server::kSecretAccessKey, "", {}};
  };
  return Client::New(*opt);
}

// A store that accepts a second write of a name under If-None-Match: *
// would let a replica file be replaced without a word: a replica's client
// finds that out before its first upload and writes nothing there. A store
// that refuses as it should gets the files, and no probe stays behind.
TEST(S3Client, AStoreThatIgnoresTheConditionGetsNoFiles) {
  for (const auto mode :
       {testkit::S3Server::ConditionalWrites::kIgnored, testkit::S3Server::ConditionalWrites::kNotImplemented,
        testkit::S3Server::ConditionalWrites::kHonoured}) {
    const bool honoured = mode == testkit::S3Server::ConditionalWrites::kHonoured;
    SCOPED_TRACE(static_cast<int>(mode));
    auto srv = testkit::S3Server::Start();
    ASSERT_TRUE(srv) << srv.error();
    testkit::S3Server& server = **srv;
    server.CreateBucket("bkt");
    server.SetConditionalWrites(mode);
    auto c = replicaStore(server);
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE((*c)->options().checkConditionalWrites);  // a replica's client checks
    for (const char* name : {"db/pgf/0/a", "db/pgf/0/b"}) {
      base::BytesReader src(std::string_view("data"));
      Error err = (*c)->Create(Context::Background(), name, {}, src, 4);
      if (honoured) {
        EXPECT_FALSE(err) << err;
      } else {
        EXPECT_TRUE(base::Is(err, ErrConditionalWriteUnsupported)) << err;
      }
    }
    const std::vector<std::string> want =
        honoured ? std::vector<std::string>{"db/pgf/0/a", "db/pgf/0/b"} : std::vector<std::string>{};
    EXPECT_EQ(server.ObjectKeys("bkt"), want);
  }
}

// Told that the store cannot refuse an overwrite, the client sends no
// condition (which such a store may refuse with 501) and checks each name
// first: an existing file is still refused, never replaced.
TEST(S3Client, ToldTheStoreCannotRefuseItChecksEachName) {
  for (const auto mode :
       {testkit::S3Server::ConditionalWrites::kIgnored, testkit::S3Server::ConditionalWrites::kNotImplemented}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto srv = testkit::S3Server::Start();
    ASSERT_TRUE(srv) << srv.error();
    testkit::S3Server& server = **srv;
    server.CreateBucket("bkt");
    server.SetConditionalWrites(mode);
    auto c = replicaStore(server, ConditionalWrites::kUnsupported);
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE((*c)->options().checkConditionalWrites);
    base::BytesReader first(std::string_view("first")), second(std::string_view("second"));
    ASSERT_FALSE((*c)->Create(Context::Background(), "db/pgf/0/a", {}, first, 5));
    Error err = (*c)->Create(Context::Background(), "db/pgf/0/a", {}, second, 6);
    EXPECT_TRUE(IsPreconditionFailed(err)) << err;
    EXPECT_EQ(*server.GetObject("bkt", "db/pgf/0/a")->data, "first");
    EXPECT_EQ(server.ObjectKeys("bkt"), std::vector<std::string>{"db/pgf/0/a"});
  }
}

// A listing has no user metadata: the creation times come from HEADs, a
// batch side by side, in the listing's order across batches.
TEST(S3ReplicaClient, ReadsCreationTimesByHeadsSideBySide) {
  auto srv = testkit::S3Server::Start();
  ASSERT_TRUE(srv) << srv.error();
  testkit::S3Server& server = **srv;
  server.CreateBucket("bkt");
  const int n = 150;  // more than two batches
  for (int i = 1; i <= n; ++i) {
    server.PutObject("bkt", tarnwell::PGFFilePath("db", 0, i, i), "x",
                     {{"tarnwell-timestamp", objstore::FormatRFC3339Millis(int64_t{1700000000000} + i)}});
  }
  auto c = NewReplicaClient();
  c->Bucket = "bkt";
  c->Path = "db";
  c->Endpoint = server.endpoint();
  c->Options.credentials = [](const Context&) -> Result<Credentials> {
    return Credentials{testkit::S3Server::kAccessKeyId, testkit::S3Server::kSecretAccessKey, "", {}};
  };
  server.wire().SetRequestDelay(std::chrono::milliseconds(2));
  server.wire().ResetCounts();
  auto it = c->PGFFiles(Context::Background(), 0, 0, true);
  ASSERT_TRUE(it) << it.error();
  int seen = 0;
  while ((*it)->Next()) {
    ++seen;
    EXPECT_EQ((*it)->Item()->MinTXID, static_cast<pgf::TXID>(seen));
    EXPECT_EQ((*it)->Item()->CreatedAt, objstore::SysTime(std::chrono::milliseconds(int64_t{1700000000000} + seen)));
  }
  EXPECT_FALSE((*it)->Err()) << (*it)->Err();
  EXPECT_EQ(seen, n);
  EXPECT_GT(server.wire().PeakRequestsInFlight(), 1);
}

}  // namespace
}  // namespace tarnwell::s3
