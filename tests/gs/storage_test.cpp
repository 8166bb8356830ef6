#include "gs/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "base/assert_ok.h"
#include "base/format.h"
#include "objstore/rfc3339.h"
#include "objstore/url_escape.h"
#include "testkit/gcs_server.h"

namespace tarnwell::gs {
namespace {

using base::Context;
using testkit::GCSServer;
using namespace std::chrono_literals;

// --- URL forms and time formats ----------------------------------------------------

TEST(URLForms, FollowTheJSONAPI) {
  const std::string ep = "https://storage.googleapis.com";
  EXPECT_EQ(EscapeComponent("db/pgf/0/0000000000000001-0000000000000001.pgf"),
            "db%2Fpgf%2F0%2F0000000000000001-0000000000000001.pgf");
  EXPECT_EQ(EscapeComponent("a b+c%d~e_f.g-h?#&=\xc3\xa9"), "a%20b%2Bc%25d~e_f.g-h%3F%23%26%3D%C3%A9");
  EXPECT_EQ(ObjectURL(ep, "bkt", "db/x y.pgf"), ep + "/storage/v1/b/bkt/o/db%2Fx%20y.pgf");
  EXPECT_EQ(MediaURL(ep, "bkt", "db/x.pgf"), ep + "/download/storage/v1/b/bkt/o/db%2Fx.pgf?alt=media");
  EXPECT_EQ(MediaURL(ep, "bkt", "x", 1700000000123456),
            ep + "/download/storage/v1/b/bkt/o/x?alt=media&generation=1700000000123456");
  EXPECT_EQ(UploadURL(ep, "bkt", "multipart"), ep + "/upload/storage/v1/b/bkt/o?uploadType=multipart");
  EXPECT_EQ(ListObjectsURL(ep, "bkt", Query{}, ""), ep + "/storage/v1/b/bkt/o");
  EXPECT_EQ(ListObjectsURL(ep, "bkt", Query{"db/pgf/0/", "db/pgf/0/0000000000000010", {"name", "size"}}, "tok+/="),
            ep + "/storage/v1/b/bkt/o?prefix=db%2Fpgf%2F0%2F&startOffset=db%2Fpgf%2F0%2F0000000000000010"
                 "&fields=items%28name%2Csize%29%2CnextPageToken&pageToken=tok%2B%2F%3D");
  EXPECT_EQ(ListFields({"name"}), "items(name),nextPageToken");

  EXPECT_EQ(EndpointFromEmulatorHost("localhost:9023"), "http://localhost:9023");
  EXPECT_EQ(EndpointFromEmulatorHost("http://localhost:9023/"), "http://localhost:9023");
  EXPECT_EQ(EndpointFromEmulatorHost("https://gcs.example:443"), "https://gcs.example:443");
}

TEST(RFC3339, FormatsWithTheShortestFraction) {
  EXPECT_EQ(FormatRFC3339Millis(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(FormatRFC3339Millis(1700000000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Millis(1700000000500), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(FormatRFC3339Millis(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Millis(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatRFC3339(SysTime(std::chrono::nanoseconds(1700000000000000001))), "2023-11-14T22:13:20.000000001Z");
  // A header's milliseconds are written exactly as far as the format's years
  // reach, past the clock's own range, and saturate beyond.
  EXPECT_EQ(FormatRFC3339Millis(253402300799999), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatRFC3339Millis(10000000000000), "2286-11-20T17:46:40Z");
  EXPECT_EQ(FormatRFC3339Millis(std::numeric_limits<int64_t>::max()), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatRFC3339Millis(-62167219200000), "0000-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Millis(-62167219200001), "0000-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Millis(std::numeric_limits<int64_t>::min()), "0000-01-01T00:00:00Z");
  // The clock's own ends, whose days reach past what it holds.
  EXPECT_EQ(FormatRFC3339(SysTime::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339(SysTime::max()), "2262-04-11T23:47:16.854775807Z");
  for (SysTime t : {SysTime::min(), SysTime::max()}) {
    EXPECT_EQ(ParseRFC3339(FormatRFC3339(t)), t);
  }
}

TEST(RFC3339, ParsesOffsetsAndFractions) {
  const SysTime base = SysTime(std::chrono::seconds(1700000000));
  struct Case {
    const char* text;
    std::optional<SysTime> want;
  } cases[] = {
      {"2023-11-14T22:13:20Z", base},
      {"2023-11-14T22:13:20.123Z", base + 123ms},
      {"2023-11-14t22:13:20.000000001z", base + std::chrono::nanoseconds(1)},
      {"2023-11-14T22:13:20.5+01:00", base - 1h + 500ms},
      {"2023-11-14T20:13:20-02:00", base},
      {"2024-02-29T00:00:00Z", SysTime(std::chrono::seconds(1709164800))},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20.1234567890Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20Zjunk", std::nullopt},
      {"2023-11-14T22:13:20+0100", std::nullopt},
      {"9999-12-31T23:59:59Z", SysTime::max()},
      {"2262-04-11T23:47:16.854775807Z", SysTime::max()},
      {"2262-04-11T23:47:15.5Z", SysTime(std::chrono::seconds(9223372035) + 500ms)},
      {"0000-01-01T00:00:00Z", SysTime::min()},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
}

// --- against the local Cloud Storage server --------------------------------------------

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = GCSServer::Start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    server_->CreateBucket("bkt");
    client_ = newClient();
  }

  std::shared_ptr<StorageClient> newClient(int attempts = 4, int64_t multipartLimit = int64_t{8} << 20) {
    StorageOptions o;
    o.endpoint = server_->endpoint();
    o.retry.maxAttempts = attempts;
    o.retry.initialBackoff = 1ms;
    o.retry.maxBackoff = 4ms;
    o.multipartLimit = multipartLimit;
    o.chunkSize = 256 << 10;
    return std::make_shared<StorageClient>(o);
  }

  static std::string randomBytes(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }

  Result<std::string> readAll(const std::string& name, int64_t off = 0, int64_t len = -1, int64_t* size = nullptr) {
    auto r = client_->NewRangeReader(Context::Background(), "bkt", name, off, len);
    if (!r) return r.error();
    if (size) *size = (*r)->Size();
    auto all = base::ReadAll(**r);
    (void)(*r)->Close();
    if (!all) return all.error();
    return std::string(all->begin(), all->end());
  }

  std::vector<std::string> listNames(const Query& q, Error* err = nullptr) {
    auto it = client_->List(Context::Background(), "bkt", q);
    std::vector<std::string> names;
    for (;;) {
      ObjectAttrs a;
      Error e = it->Next(a);
      if (e) {
        if (err) *err = e == ErrIteratorDone ? Error() : e;
        return names;
      }
      names.push_back(a.Name);
    }
  }

  int count(GCSServer::Op op) const {
    int n = 0;
    for (const auto& r : server_->Requests()) n += r.op == op;
    return n;
  }

  const Context bg = Context::Background();
  std::unique_ptr<GCSServer> server_;
  std::shared_ptr<StorageClient> client_;
};

TEST_F(StorageTest, ListingPagesThroughEveryObjectFromTheStartOffset) {
  for (int i = 0; i < 2500; ++i) server_->PutObject("bkt", base::Format("p/%05d", i), "x");
  server_->PutObject("bkt", "o/outside", "x");
  server_->PutObject("bkt", "q/after", "x");
  server_->ClearRequests();

  Error err;
  auto names = listNames(Query{"p/", "p/00100", {"name"}}, &err);
  ASSERT_OK(err) << err;
  ASSERT_EQ(names.size(), 2400u);
  EXPECT_EQ(names.front(), "p/00100");
  EXPECT_EQ(names.back(), "p/02499");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 3u);  // pages of at most 1,000 objects
  EXPECT_NE(reqs[1].target.find("pageToken="), std::string::npos) << reqs[1].target;
  EXPECT_NE(reqs[0].target.find("fields=items%28name%29%2CnextPageToken"), std::string::npos) << reqs[0].target;

  EXPECT_TRUE(listNames(Query{"none/", "", {}}, &err).empty());
  EXPECT_OK(err);
}

TEST_F(StorageTest, ListedAttributesAndBucketNotFound) {
  server_->PutObject("bkt", "a/one", "12345", {{"tarnwell-timestamp", "2023-11-14T22:13:20.123Z"}},
                     SysTime(std::chrono::seconds(1600000000)));
  server_->PutObject("bkt", "a/two", "");
  auto it = client_->List(bg, "bkt", Query{"a/", "", {"name", "size", "timeCreated", "metadata"}});
  ObjectAttrs a;
  ASSERT_OK(it->Next(a));
  EXPECT_EQ(a.Name, "a/one");
  EXPECT_EQ(a.Size, 5);
  EXPECT_EQ(a.Created, SysTime(std::chrono::seconds(1600000000)));
  ASSERT_TRUE(a.Metadata);
  EXPECT_EQ(a.Metadata->at("tarnwell-timestamp"), "2023-11-14T22:13:20.123Z");
  ASSERT_OK(it->Next(a));
  EXPECT_EQ(a.Name, "a/two");
  EXPECT_EQ(a.Size, 0);
  EXPECT_FALSE(a.Metadata);
  EXPECT_EQ(it->Next(a), ErrIteratorDone);
  EXPECT_EQ(it->Next(a), ErrIteratorDone);

  auto missing = client_->List(bg, "no-such-bucket", Query{});
  Error err = missing->Next(a);
  EXPECT_TRUE(base::Is(err, ErrBucketNotExist)) << err;
  EXPECT_FALSE(base::IsNotExist(err));  // a missing bucket is not an empty replica
  EXPECT_EQ(missing->Next(a), err);     // the failure stays
}

TEST_F(StorageTest, RangedReads) {
  const std::string data = randomBytes(1000);
  server_->PutObject("bkt", "db/obj", data);
  struct Case {
    int64_t off, len;
    std::string want;
  } cases[] = {
      {0, -1, data},
      {0, 1000, data},
      {100, 50, data.substr(100, 50)},
      {990, 100, data.substr(990)},
      {999, -1, data.substr(999)},
      {1000, -1, ""},
      {5000, 10, ""},
  };
  for (const Case& c : cases) {
    int64_t size = -2;
    auto got = readAll("db/obj", c.off, c.len, &size);
    ASSERT_TRUE(got) << c.off << "+" << c.len << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.off << "+" << c.len;
    EXPECT_EQ(size, 1000) << c.off << "+" << c.len;
  }
}

TEST_F(StorageTest, ErrorStatusesMapToNamedConditions) {
  auto r = client_->NewRangeReader(bg, "bkt", "missing", 0, -1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrObjectNotExist)) << r.error();
  EXPECT_TRUE(base::IsNotExist(r.error()));
  EXPECT_EQ(base::As<APIError>(r.error())->Code, 404);

  Error del = client_->Delete(bg, "bkt", "missing");
  EXPECT_TRUE(base::Is(del, ErrObjectNotExist)) << del;

  server_->PutObject("bkt", "keep", "original", {{"k", "v"}});
  base::BytesReader src(std::string_view("replacement"));
  UploadRequest u{"keep", {{"k", "new"}}};
  auto up = client_->Upload(bg, "bkt", u, src, 11);
  ASSERT_FALSE(up);
  EXPECT_TRUE(IsPreconditionFailed(up.error())) << up.error();
  const APIError* api = base::As<APIError>(up.error());
  ASSERT_NE(api, nullptr);
  EXPECT_FALSE(api->Message.empty());
  EXPECT_NE(up.error().message().find(api->Message), std::string::npos) << up.error();
  EXPECT_FALSE(base::IsNotExist(up.error()));
  EXPECT_EQ(*server_->GetObject("bkt", "keep")->data, "original");
  EXPECT_EQ(server_->GetObject("bkt", "keep")->metadata.at("k"), "v");
}

TEST_F(StorageTest, ServerErrorsAreRetriedThenReported) {
  server_->PutObject("bkt", "obj", "content");
  server_->FailNext(2, 503, GCSServer::Op::kList);
  Error err;
  EXPECT_EQ(listNames(Query{}, &err).size(), 1u);
  EXPECT_OK(err) << err;

  server_->FailNext(2, 500, GCSServer::Op::kDownload);
  EXPECT_EQ(*readAll("obj"), "content");
  server_->FailNext(1, 429, GCSServer::Op::kDelete);
  EXPECT_OK(client_->Delete(bg, "bkt", "obj"));

  server_->FailNext(10, 503, GCSServer::Op::kAny);
  auto c = newClient(/*attempts=*/3);
  server_->ClearRequests();
  auto it = c->List(bg, "bkt", Query{});
  ObjectAttrs a;
  err = it->Next(a);
  ASSERT_TRUE(err);
  EXPECT_EQ(base::As<APIError>(err)->Code, 503);
  EXPECT_EQ(err.message().rfind("list objects in bucket bkt: HTTP 503: ", 0), 0u) << err;
  EXPECT_EQ(server_->Requests().size(), 3u);

  server_->ClearFaults();
  server_->FailNext(1, 400, GCSServer::Op::kList);  // a client error is final at once
  server_->ClearRequests();
  err = c->List(bg, "bkt", Query{})->Next(a);
  EXPECT_EQ(base::As<APIError>(err)->Code, 400);
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(StorageTest, DroppedDownloadsResumeWhereTheyStopped) {
  const std::string data = randomBytes(3 << 20, 7);
  server_->PutObject("bkt", "big", data);
  server_->DropDownloadsAfter(1 << 20, 2);
  EXPECT_EQ(*readAll("big"), data);
  EXPECT_EQ(count(GCSServer::Op::kDownload), 3);

  // Ranged: the resumed request still ends where the range ends.
  server_->ClearRequests();
  server_->DropDownloadsAfter(100, 1);
  EXPECT_EQ(*readAll("big", 1000, 5000), data.substr(1000, 5000));
  EXPECT_EQ(count(GCSServer::Op::kDownload), 2);
}

TEST_F(StorageTest, AResumedDownloadNeverMixesObjectVersions) {
  server_->PutObject("bkt", "obj", std::string(1000, 'a'));
  server_->DropDownloadsAfter(300, 1);
  auto r = client_->NewRangeReader(bg, "bkt", "obj", 0, -1);
  ASSERT_TRUE(r) << r.error();
  std::string got(1000, '\0');
  auto first = base::ReadFull(**r, base::Bytes(reinterpret_cast<uint8_t*>(got.data()), 300));
  ASSERT_OK(first.err) << first.err;
  server_->PutObject("bkt", "obj", std::string(1000, 'b'));  // a new generation
  auto rest = base::ReadAll(**r);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(base::Is(rest.error(), ErrObjectNotExist)) << rest.error();
}

TEST_F(StorageTest, DownloadsGiveUpAfterRepeatedDrops) {
  server_->PutObject("bkt", "obj", randomBytes(1000));
  server_->DropDownloadsAfter(0, 100);
  auto r = client_->NewRangeReader(bg, "bkt", "obj", 0, -1);
  ASSERT_TRUE(r) << r.error();
  auto all = base::ReadAll(**r);
  ASSERT_FALSE(all);
  EXPECT_TRUE(IsTransportError(all.error())) << all.error();
  EXPECT_NE(all.error().message().find("download \"obj\" from bucket bkt"), std::string::npos) << all.error();
}

TEST_F(StorageTest, CloseFromAnotherThreadUnblocksAStalledRead) {
  server_->PutObject("bkt", "obj", randomBytes(100000));
  server_->StallDownloadsAfter(1000);
  auto r = client_->NewRangeReader(bg, "bkt", "obj", 0, -1);
  ASSERT_TRUE(r) << r.error();
  std::thread closer([&] {
    while (server_->StalledDownloads() == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    (void)(*r)->Close();
  });
  const auto start = std::chrono::steady_clock::now();
  auto all = base::ReadAll(**r);
  const auto took = std::chrono::steady_clock::now() - start;
  closer.join();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), ErrBodyClosed);
  EXPECT_LT(took, 5s);  // the poll wakes at once; its own timeout would be seconds
  server_->ReleaseStalls();
}

TEST_F(StorageTest, CancellingTheContextUnblocksAStalledRead) {
  server_->PutObject("bkt", "obj", randomBytes(100000));
  server_->StallDownloadsAfter(0);
  auto [ctx, cancel] = base::WithCancel(bg);
  auto r = client_->NewRangeReader(ctx, "bkt", "obj", 0, -1);
  ASSERT_TRUE(r) << r.error();
  std::thread canceller([&, cancel = cancel] {
    while (server_->StalledDownloads() == 0) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto all = base::ReadAll(**r);
  canceller.join();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), base::ErrCanceled);
  server_->ReleaseStalls();

  // A request that has not been answered yet ends the same way.
  server_->StallDownloadsAfter(0);
  auto [ctx2, cancel2] = base::WithTimeout(bg, 200ms);
  auto all2 = client_->NewRangeReader(ctx2, "bkt", "obj", 0, -1);
  if (all2) {
    auto rest = base::ReadAll(**all2);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error(), base::ErrDeadlineExceeded);
  }
  cancel2();
  server_->ReleaseStalls();
}

TEST_F(StorageTest, SlowAnswersStillDeliverEverything) {
  const std::string data = randomBytes(200000, 3);
  server_->PutObject("bkt", "obj", data);
  server_->PaceDownloads(2ms, 4096);
  EXPECT_EQ(*readAll("obj"), data);
}

TEST_F(StorageTest, UploadsCarryMetadataInOneRequestOrAResumableSession) {
  for (int64_t limit : {int64_t{8} << 20, int64_t{0}}) {
    SCOPED_TRACE(limit ? "multipart" : "resumable");
    auto c = newClient(4, limit);
    const std::string data = randomBytes(700 * 1024 + 17, static_cast<uint32_t>(limit));
    base::BytesReader src(data);
    const std::string name = limit ? "db/pgf/0/a.pgf" : "db/pgf/0/b c.pgf";
    server_->ClearRequests();
    server_->FailNext(1, 503, GCSServer::Op::kUpload);
    auto up = c->Upload(bg, "bkt", UploadRequest{name, {{"tarnwell-timestamp", "2023-11-14T22:13:20.123Z"}}}, src,
                        static_cast<int64_t>(data.size()));
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(up->Name, name);
    EXPECT_EQ(up->Size, static_cast<int64_t>(data.size()));
    auto stored = server_->GetObject("bkt", name);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored->data == data);
    EXPECT_EQ(stored->metadata.at("tarnwell-timestamp"), "2023-11-14T22:13:20.123Z");
    for (const auto& r : server_->Requests()) {
      if (r.method == "POST") {
        EXPECT_NE(r.target.find("ifGenerationMatch=0"), std::string::npos) << r.target;
      }
    }
    // A resumable session sends 256 KiB chunks: three of them, plus the
    // retried request and, after the failure, a status query.
    if (!limit) {
      EXPECT_GE(count(GCSServer::Op::kUpload), 5);
    }

    auto again = c->Upload(bg, "bkt", UploadRequest{name, {}}, src, static_cast<int64_t>(data.size()));
    ASSERT_FALSE(again);
    EXPECT_TRUE(IsPreconditionFailed(again.error())) << again.error();
  }
}

TEST_F(StorageTest, AResumableUploadCarriesOnAfterAFailedChunk) {
  auto c = newClient(4, /*multipartLimit=*/0);
  const std::string data = randomBytes(5 * 256 * 1024 + 100, 11);
  std::atomic<bool> armed{true};
  server_->OnRequest([&](const GCSServer::Request& r) {
    // After the first chunk is taken, the next request of the session fails.
    if (r.method == "PUT" && r.status == 308 && armed.exchange(false))
      server_->FailNext(1, 503, GCSServer::Op::kUpload);
  });
  base::BytesReader src(data);
  auto up = c->Upload(bg, "bkt", UploadRequest{"obj", {}}, src, static_cast<int64_t>(data.size()));
  server_->OnRequest(nullptr);
  ASSERT_TRUE(up) << up.error();
  EXPECT_TRUE(*server_->GetObject("bkt", "obj")->data == data);
  int puts = 0, failed = 0;
  for (const auto& r : server_->Requests()) {
    puts += r.method == "PUT";
    failed += r.method == "PUT" && r.status == 503;
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(puts, 6 + 1 + 1);  // six chunks, the failed one, and the question where the session stands
}

// A source that fails after some bytes, as a broken disk would.
class FailingReaderAt final : public base::ReaderAt {
 public:
  FailingReaderAt(std::string data, int64_t failAt) : data_(std::move(data)), failAt_(failAt) {}
  base::IOResult ReadAt(base::Bytes p, int64_t off) override {
    if (off + static_cast<int64_t>(p.size()) > failAt_) return {0, err};
    std::memcpy(p.data(), data_.data() + off, p.size());
    return {p.size(), Error()};
  }
  const Error err = Error::New("disk on fire");

 private:
  std::string data_;
  int64_t failAt_;
};

TEST_F(StorageTest, ASourceFailureAbandonsTheUpload) {
  for (int64_t limit : {int64_t{8} << 20, int64_t{0}}) {
    SCOPED_TRACE(limit ? "multipart" : "resumable");
    auto c = newClient(4, limit);
    const std::string data = randomBytes(600 * 1024);
    FailingReaderAt src(data, 300 * 1024);
    server_->ClearRequests();
    auto up = c->Upload(bg, "bkt", UploadRequest{"obj", {}}, src, static_cast<int64_t>(data.size()));
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error(), src.err);
    EXPECT_FALSE(server_->GetObject("bkt", "obj"));
    if (!limit) {
      bool cancelled = false;
      for (const auto& r : server_->Requests()) cancelled |= r.method == "DELETE";
      EXPECT_TRUE(cancelled) << "the session was left behind";
    }
  }
}

TEST_F(StorageTest, DeleteAndConnectionReuse) {
  for (int i = 0; i < 5; ++i) server_->PutObject("bkt", "obj" + std::to_string(i), "x");
  const int before = server_->ConnectionsAccepted();
  for (int i = 0; i < 5; ++i) {
    ASSERT_OK(client_->Delete(bg, "bkt", "obj" + std::to_string(i)));
    auto gone = readAll("obj" + std::to_string(i));
    EXPECT_TRUE(!gone && base::IsNotExist(gone.error()));
  }
  EXPECT_TRUE(server_->ObjectNames("bkt").empty());
  EXPECT_LE(server_->ConnectionsAccepted() - before, 2);  // kept alive across ten requests
}

// The server's delay holds each answer back while requests on other
// connections wait beside it, and its counts see every request and
// connection.
TEST_F(StorageTest, RequestDelayOverlapsAcrossConnectionsAndIsCounted) {
  for (int i = 0; i < 4; ++i) server_->PutObject("bkt", "obj" + std::to_string(i), "x");
  server_->ResetCounts();
  server_->SetRequestDelay(std::chrono::milliseconds(200));
  std::vector<Result<std::string>> got(4, Error::New("not read"));
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back([&, i] { got[i] = readAll("obj" + std::to_string(i)); });
  }
  for (auto& g : got) EXPECT_EQ(g.ok() ? *g : g.error().message(), "x");
  EXPECT_EQ(server_->RequestsAnswered(), 4);
  // Four requests held 200 ms each: they overlap, each on a connection of
  // its own, unless the machine stalls a reader for the whole delay (a
  // reader that starts late may then reuse a kept connection).
  EXPECT_GE(server_->PeakRequestsInFlight(), 2);
  EXPECT_GE(server_->ConnectionsAccepted(), server_->PeakRequestsInFlight());
  EXPECT_LE(server_->ConnectionsAccepted(), 4);
  server_->SetRequestDelay(std::chrono::microseconds(0));
  server_->ResetCounts();
  EXPECT_TRUE(readAll("obj0").ok());
  EXPECT_EQ(server_->RequestsAnswered(), 1);
  EXPECT_EQ(server_->ConnectionsAccepted(), 0);  // a kept connection
}

}  // namespace
}  // namespace tarnwell::gs
