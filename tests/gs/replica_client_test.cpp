#include "gs/replica_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include "base/assert_ok.h"
#include "base/file.h"
#include "base/temp_dir_test.h"
#include "internal/operation_metrics.h"
#include "pgf/pgf_testutil.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/tarnwell.h"
#include "testkit/gcs_server.h"

namespace tarnwell::gs {
namespace {

using base::Context;
using testkit::GCSServer;
using namespace std::chrono_literals;

double opCount(const char* op) { return internal::OperationTotalCounterVec().WithLabelValues({"gs", op}).Value(); }
double opBytes(const char* op) { return internal::OperationBytesCounterVec().WithLabelValues({"gs", op}).Value(); }

std::string name(const std::string& root, int level, pgf::TXID a, pgf::TXID b) {
  return PGFFilePath(root, level, a, b);
}

class GSClientTest : public base::TempDirTest {
 protected:
  GSClientTest() : base::TempDirTest("gs-client-test-*") {}
  void SetUp() override {
    base::TempDirTest::SetUp();
    auto s = GCSServer::Start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    server_->CreateBucket("bkt");
    SetEnv("STORAGE_EMULATOR_HOST", server_->host());
    stage_ = dir_;
    SetEnv("TARNWELL_TEMP_DIR", stage_);
    client_ = newClient("db");
  }

  std::shared_ptr<ReplicaClient> newClient(const std::string& path, int attempts = 3) {
    auto c = NewReplicaClient();
    c->Bucket = "bkt";
    c->Path = path;
    c->Options.retry.maxAttempts = attempts;
    c->Options.retry.initialBackoff = 1ms;
    c->Options.retry.maxBackoff = 2ms;
    return c;
  }

  pgf::FileInfoSlice list(ReplicaClient& c, int level, pgf::TXID seek) {
    auto it = c.PGFFiles(bg, level, seek, false);
    EXPECT_TRUE(it) << it.error();
    if (!it) return {};
    pgf::FileInfoSlice out;
    while ((*it)->Next()) out.push_back((*it)->Item());
    EXPECT_OK((*it)->Err()) << (*it)->Err();
    EXPECT_OK((*it)->Close());
    return out;
  }

  static std::vector<std::string> ranges(const pgf::FileInfoSlice& a) {
    std::vector<std::string> out;
    for (const auto& f : a) out.push_back(std::to_string(f->Level) + ":" + pgf::FormatFilename(f->MinTXID, f->MaxTXID));
    return out;
  }

  const Context bg = Context::Background();
  std::unique_ptr<GCSServer> server_;
  std::string stage_;
  std::shared_ptr<ReplicaClient> client_;
};

TEST_F(GSClientTest, TheFactoryTakesBucketAndRootFromTheURL) {
  struct Case {
    const char* url;
    const char* bucket;
    const char* path;
  } cases[] = {
      {"gs://my-bucket/backups/db1?x=1", "my-bucket", "backups/db1"},
      {"gs://my-bucket", "my-bucket", "."},
      {"gs://my-bucket/", "my-bucket", ""},
  };
  for (const Case& c : cases) {
    auto rc = tarnwell::NewReplicaClientFromURL(c.url);
    ASSERT_TRUE(rc) << c.url << ": " << rc.error();
    auto* gs = dynamic_cast<ReplicaClient*>(rc->get());
    ASSERT_NE(gs, nullptr) << c.url;
    EXPECT_EQ(gs->Type(), "gs");
    EXPECT_EQ(gs->Bucket, c.bucket);
    EXPECT_EQ(gs->Path, c.path);
  }
  auto none = NewReplicaClientFromURL("gs", "", "db", std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "bucket required for gs replica URL");
}

TEST_F(GSClientTest, ListsALevelInOrderFromTheSeekWithMetadataTimestamps) {
  const SysTime created = SysTime(std::chrono::seconds(1600000000));
  server_->PutObject("bkt", name("db", 0, 1, 7), "1234567", {}, created);
  server_->PutObject("bkt", name("db", 0, 8, 0x20), "x", {}, created);
  server_->PutObject("bkt", name("db", 0, 0x10, 0x10), "xy", {{"tarnwell-timestamp", "2023-11-14T22:13:20.5+01:00"}},
                     created);
  server_->PutObject("bkt", name("db", 0, 0x11, 0x12), "xyz", {{"tarnwell-timestamp", "garbage"}}, created);
  server_->PutObject("bkt", "db/pgf/0/notes.txt", "skip me");
  server_->PutObject("bkt", "db/pgf/0/x/0000000000000030-0000000000000030.pgf", "nested");
  server_->PutObject("bkt", name("db", 1, 1, 0x12), "other level");
  server_->PutObject("bkt", name("dbx", 0, 1, 1), "other replica");

  auto all = list(*client_, 0, 0);
  EXPECT_EQ(ranges(all), (std::vector<std::string>{
                             "0:0000000000000001-0000000000000007.pgf", "0:0000000000000008-0000000000000020.pgf",
                             "0:0000000000000010-0000000000000010.pgf", "0:0000000000000011-0000000000000012.pgf",
                             "0:0000000000000030-0000000000000030.pgf"}));
  EXPECT_EQ(all[0]->Size, 7);
  EXPECT_EQ(all[0]->CreatedAt, created);
  EXPECT_EQ(all[2]->CreatedAt, SysTime(std::chrono::seconds(1700000000)) - 1h + 500ms);
  EXPECT_EQ(all[3]->CreatedAt, created);  // garbage metadata is ignored
  for (const auto& f : all) EXPECT_EQ(f->PreApplyChecksum | f->PostApplyChecksum, 0u);

  // From TXID 0x10 the listing starts at that name: 8-0x20 covers 0x10 but
  // begins before it, so it is not listed.
  server_->ClearRequests();
  EXPECT_EQ(ranges(list(*client_, 0, 0x10)), (std::vector<std::string>{"0:0000000000000010-0000000000000010.pgf",
                                                                       "0:0000000000000011-0000000000000012.pgf",
                                                                       "0:0000000000000030-0000000000000030.pgf"}));
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_NE(server_->Requests()[0].target.find("prefix=db%2Fpgf%2F0%2F&startOffset=db%2Fpgf%2F0%2F0000000000000010"),
            std::string::npos)
      << server_->Requests()[0].target;

  EXPECT_EQ(ranges(list(*client_, 1, 0)), (std::vector<std::string>{"1:0000000000000001-0000000000000012.pgf"}));
  EXPECT_TRUE(list(*client_, 3, 0).empty());
}

// A level of several pages is listed in pieces cut at TXID boundaries, side
// by side: whatever the names' spacing, the files and their order are those
// of one listing from the seek.
TEST_F(GSClientTest, ALongLevelListedInPiecesGivesEveryFileInOrder) {
  constexpr pgf::TXID kTop = std::numeric_limits<pgf::TXID>::max();
  struct Case {
    const char* name;
    std::vector<std::pair<pgf::TXID, pgf::TXID>> files;
    std::vector<std::string> others;  // names that are not files of the level
  };
  auto run = [](pgf::TXID from, pgf::TXID step, int n, pgf::TXID width = 0) {
    std::vector<std::pair<pgf::TXID, pgf::TXID>> out;
    for (int i = 0; i < n; i++) out.emplace_back(from + step * i, from + step * i + width);
    return out;
  };
  auto join = [](std::vector<std::vector<std::pair<pgf::TXID, pgf::TXID>>> parts) {
    std::vector<std::pair<pgf::TXID, pgf::TXID>> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<std::pair<pgf::TXID, pgf::TXID>> sameMin;
  for (pgf::TXID m = 0; m < 2500; m++) sameMin.emplace_back(700, 700 + m);
  const std::vector<Case> cases = {
      {"one file a TXID", run(1, 1, 3500), {}},
      {"dense, then far apart", join({run(1, 1, 1000), run(5000, 1000003, 2500)}), {}},
      {"far apart, then dense", join({run(1, 997, 1000), run(997 * 1000, 1, 2600)}), {}},
      {"thousands sharing a MinTXID across pages", join({run(1, 1, 699), sameMin, run(701, 1, 800)}), {}},
      {"up to the largest TXID", join({run(1, 1, 1200), run(kTop - 1500, 1, 1500)}), {}},
      {"other names among the files",
       join({run(1, 3, 2200), run(9000, 2, 1500, 1)}),
       {"db/pgf/0/0000000000000100-garbage", "db/pgf/0/notes.txt", "db/pgf/0/x/0000000000000005-0000000000000005.pgf",
        "db/pgf/0/0000000000001000-0000000000001000.pgf.tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = GCSServer::Start();
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    setenv("STORAGE_EMULATOR_HOST", server_->host().c_str(), 1);
    for (const auto& [a, b] : c.files) server_->PutObject("bkt", name("db", 0, a, b), "x");
    for (const std::string& o : c.others) server_->PutObject("bkt", o, "y");
    server_->PutObject("bkt", name("db", 1, 1, 2), "the next level");
    server_->PutObject("bkt", "db/pgf/00/not-the-level", "z");
    // The files as one listing gives them: in name order, from the seek.
    auto expected = [&](pgf::TXID seek) {
      std::vector<std::string> out;
      const std::string start = seek == 0 ? "db/pgf/0/" : "db/pgf/0/" + pgf::TXIDString(seek);
      for (const std::string& n : server_->ObjectNames("bkt")) {
        if (!n.starts_with("db/pgf/0/") || n < start) continue;
        if (pgf::ParseFilename(n.substr(n.rfind('/') + 1))) out.push_back("0:" + n.substr(n.rfind('/') + 1));
      }
      return out;
    };
    const pgf::TXID mid = c.files[c.files.size() / 3].first;
    for (pgf::TXID seek : {pgf::TXID{0}, mid}) {
      SCOPED_TRACE(seek);
      auto c2 = newClient("db");
      server_->ResetCounts();
      EXPECT_EQ(ranges(list(*c2, 0, seek)), expected(seek));
      // Each page cuts the rest into at most 16 pieces: the requests stay
      // within that of the pages' count.
      EXPECT_LE(server_->RequestsAnswered(), 17 * static_cast<int64_t>(c.files.size() / 1000 + 2));
    }
  }
}

// The pieces are listed side by side, so a level of many pages costs a few
// round trips, not one a page, with a bounded number of requests at once.
TEST_F(GSClientTest, ALongLevelIsListedSideBySide) {
  for (pgf::TXID t = 1; t <= 12000; t++) server_->PutObject("bkt", name("db", 0, t, t), "x");
  server_->SetRequestDelay(20ms);
  server_->ResetCounts();
  EXPECT_EQ(list(*client_, 0, 0).size(), 12000u);
  EXPECT_GT(server_->PeakRequestsInFlight(), 4);
  EXPECT_LE(server_->PeakRequestsInFlight(), 16);
}

TEST_F(GSClientTest, ABucketRootReplicaKeepsItsLevelsAtPgf) {
  server_->PutObject("bkt", "pgf/0/0000000000000001-0000000000000001.pgf", "a");
  for (const char* root : {".", ""}) {
    auto c = newClient(root);
    EXPECT_EQ(ranges(list(*c, 0, 0)), (std::vector<std::string>{"0:0000000000000001-0000000000000001.pgf"})) << root;
    auto r = c->OpenPGFFile(bg, 0, 1, 1, 0, 0);
    ASSERT_TRUE(r) << root << ": " << r.error();
  }
}

TEST_F(GSClientTest, AListingFailureSurfacesThroughErrAndClose) {
  auto c = newClient("db", /*attempts=*/1);
  server_->FailNext(1, 503, GCSServer::Op::kList);
  auto it = c->PGFFiles(bg, 0, 0, true);
  ASSERT_TRUE(it) << it.error();
  EXPECT_FALSE((*it)->Next());
  EXPECT_FALSE((*it)->Next());
  ASSERT_TRUE((*it)->Err());
  EXPECT_EQ((*it)->Close(), (*it)->Err());

  server_->FailNext(1, 503, GCSServer::Op::kList);
  auto found = FindPGFFiles(bg, *c, 0, false, [](const pgf::FileInfoPtr&) { return std::pair{true, Error()}; });
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message().find("HTTP 503"), std::string::npos) << found.error();
}

TEST_F(GSClientTest, OpensWholeAndRangedAndCountsOnlySuccess) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  server_->PutObject("bkt", name("db", 2, 1, 9), data);
  struct Case {
    int64_t offset, size;
    std::string want;
  } cases[] = {{0, 0, data}, {0, -1, data}, {100, 0, data.substr(100)}, {100, 10, data.substr(100, 10)}};
  for (const Case& c : cases) {
    const double gets = opCount("GET"), bytes = opBytes("GET");
    auto r = client_->OpenPGFFile(bg, 2, 1, 9, c.offset, c.size);
    ASSERT_TRUE(r) << r.error();
    auto all = base::ReadAll(**r);
    ASSERT_TRUE(all) << all.error();
    EXPECT_OK((*r)->Close());
    EXPECT_EQ(std::string(all->begin(), all->end()), c.want) << c.offset << "+" << c.size;
    EXPECT_EQ(opCount("GET"), gets + 1);
    EXPECT_EQ(opBytes("GET"), bytes + 1000);  // the object's size, whatever the range
  }

  const double gets = opCount("GET");
  auto missing = client_->OpenPGFFile(bg, 2, 1, 8, 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), base::ErrNotExist);  // the file layer's error itself
  EXPECT_EQ(missing.error().message(), "file does not exist");
  EXPECT_EQ(opCount("GET"), gets);
}

TEST_F(GSClientTest, CancellationClosesAStalledDownloadThroughTheContextWrapper) {
  server_->PutObject("bkt", name("db", 0, 1, 1), std::string(100000, 'x'));
  server_->StallDownloadsAfter(10);
  auto [ctx, cancel] = base::WithCancel(bg);
  auto r = client_->OpenPGFFile(ctx, 0, 1, 1, 0, 0);
  ASSERT_TRUE(r) << r.error();
  auto wrapped = newContextPGFReadCloser(ctx, std::move(*r));
  std::thread canceller([&, cancel = cancel] {
    while (server_->StalledDownloads() == 0) std::this_thread::sleep_for(5ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto all = base::ReadAll(*wrapped);
  canceller.join();
  EXPECT_FALSE(all);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  (void)wrapped->Close();
  server_->ReleaseStalls();
}

TEST_F(GSClientTest, WritesValidatedFilesOnceWithTheirTimestamp) {
  auto f = pgftest::EncodeSnapshot(4096, pgftest::SnapshotPages(4096, 3), 3, 5);
  ASSERT_TRUE(f) << f.error();
  const std::string bytes(f->bytes.begin(), f->bytes.end());
  const std::string key = "db/pgf/1/0000000000000001-0000000000000005.pgf";

  const double puts = opCount("PUT"), putBytes = opBytes("PUT");
  base::BytesReader rd(bytes);
  auto info = client_->WritePGFFile(bg, 1, 1, 5, rd);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)->Level, 1);
  EXPECT_EQ((*info)->MinTXID, 1u);
  EXPECT_EQ((*info)->MaxTXID, 5u);
  EXPECT_EQ((*info)->Size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ((*info)->CreatedAt, SysTime(std::chrono::milliseconds(1700000000123)));
  EXPECT_EQ(opCount("PUT"), puts + 1);
  EXPECT_EQ(opBytes("PUT"), putBytes + static_cast<double>(bytes.size()));
  auto stored = server_->GetObject("bkt", key);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored->data == bytes);
  EXPECT_EQ(stored->metadata, (std::map<std::string, std::string>{{"tarnwell-timestamp", "2023-11-14T22:13:20.123Z"}}));
  auto listed = list(*client_, 1, 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->CreatedAt, (*info)->CreatedAt);

  // The same name again: refused by the service's precondition, nothing replaced.
  auto other = pgftest::EncodeSnapshot(4096, pgftest::SnapshotPages(4096, 3, 2), 3, 5);
  base::BytesReader rd2(base::ConstBytes(other->bytes));
  auto again = client_->WritePGFFile(bg, 1, 1, 5, rd2);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsPreconditionFailed(again.error())) << again.error();
  EXPECT_TRUE(*server_->GetObject("bkt", key)->data == bytes);
  EXPECT_EQ(opCount("PUT"), puts + 1);

  // A stream that fails validation is never sent.
  server_->ClearRequests();
  base::BytesReader cut(base::ConstBytes(f->bytes).first(f->bytes.size() - 1));
  auto bad = client_->WritePGFFile(bg, 1, 6, 6, cut);
  ASSERT_FALSE(bad);
  for (const auto& r : server_->Requests()) EXPECT_NE(r.op, GCSServer::Op::kUpload) << r.target;
  EXPECT_FALSE(server_->GetObject("bkt", "db/pgf/1/0000000000000006-0000000000000006.pgf"));

  auto left = base::ReadDir(stage_);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "staged copies left behind";
}

// A header timestamp past what the clock holds saturates the file's time and
// its metadata instead of overflowing; the object is stored as it came.
TEST_F(GSClientTest, WritesAFarFutureTimestampSaturated) {
  const pgftest::Pages pages = pgftest::SnapshotPages(4096, 2);
  pgf::Header h = pgftest::MakeHeader(4096, 2, 1, 1);
  h.Timestamp = std::numeric_limits<int64_t>::max();
  auto f = pgftest::EncodeFile(h, pages, pgftest::DatabaseChecksumOf(pages, 4096, 2));
  ASSERT_TRUE(f) << f.error();
  base::BytesReader rd{base::ConstBytes(f->bytes)};
  auto info = client_->WritePGFFile(bg, 2, 1, 1, rd);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)->CreatedAt, SysTime::max());
  auto stored = server_->GetObject("bkt", "db/pgf/2/0000000000000001-0000000000000001.pgf");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored->data == std::string(f->bytes.begin(), f->bytes.end()));
  EXPECT_EQ(stored->metadata, (std::map<std::string, std::string>{{"tarnwell-timestamp", "9999-12-31T23:59:59.999Z"}}));
  auto listed = list(*client_, 2, 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->CreatedAt, SysTime::max());
}

TEST_F(GSClientTest, DeletesFilesInOrderCountingAbsentOnes) {
  auto sink = std::make_shared<base::MemorySink>();
  client_->SetLogger(base::Logger(sink, base::Level::kDebug));
  server_->PutObject("bkt", name("db", 0, 1, 1), "a");
  server_->PutObject("bkt", name("db", 0, 2, 2), "b");
  pgf::FileInfoSlice files;
  for (pgf::TXID t : {1, 3, 2}) {
    auto fi = std::make_shared<pgf::FileInfo>();
    fi->MinTXID = fi->MaxTXID = t;
    files.push_back(fi);
  }
  const double dels = opCount("DELETE");
  ASSERT_OK(client_->DeletePGFFiles(bg, files));
  EXPECT_EQ(opCount("DELETE"), dels + 3);
  EXPECT_TRUE(server_->ObjectNames("bkt").empty());
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("msg=\"deleting pgf file\" gs.level=0 gs.minTXID=0000000000000001 "
                          "gs.maxTXID=0000000000000001 gs.key=db/pgf/0/0000000000000001-0000000000000001.pgf"),
            std::string::npos)
      << lines[0];

  server_->PutObject("bkt", name("db", 0, 1, 1), "a");
  server_->FailNext(1, 403, GCSServer::Op::kDelete);
  Error err = client_->DeletePGFFiles(bg, files);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("gs: cannot delete pgf file \"db/pgf/0/0000000000000001-0000000000000001.pgf\": ", 0),
            0u)
      << err;

  // A cancelled caller gets the context's own error before any request.
  server_->PutObject("bkt", name("db", 0, 1, 1), "a");
  server_->ClearRequests();
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  EXPECT_EQ(client_->DeletePGFFiles(ctx, files), base::ErrCanceled);
  for (const auto& r : server_->Requests()) EXPECT_NE(r.op, GCSServer::Op::kDelete) << r.target;
  EXPECT_EQ(server_->ObjectNames("bkt").size(), 1u);
}

TEST_F(GSClientTest, DeleteAllRemovesTheRootAndABucketRootOnlyItsPgfTree) {
  for (const char* n :
       {"db/pgf/0/0000000000000001-0000000000000001.pgf", "db/pgf/9/0000000000000001-0000000000000009.pgf", "db/notes",
        "dbx/pgf/0/0000000000000001-0000000000000001.pgf", "pgf/0/0000000000000001-0000000000000001.pgf", "pgf/3/x",
        "pgfx/keep", "other/keep", "keep"}) {
    server_->PutObject("bkt", n, "x");
  }
  double lists = opCount("LIST"), dels = opCount("DELETE");
  ASSERT_OK(client_->DeleteAll(bg));
  EXPECT_EQ(opCount("LIST"), lists + 1);
  EXPECT_EQ(opCount("DELETE"), dels + 3);
  EXPECT_EQ(server_->ObjectNames("bkt"),
            (std::vector<std::string>{"dbx/pgf/0/0000000000000001-0000000000000001.pgf", "keep", "other/keep",
                                      "pgf/0/0000000000000001-0000000000000001.pgf", "pgf/3/x", "pgfx/keep"}));

  for (const char* root : {".", ""}) {
    ASSERT_OK(newClient(root)->DeleteAll(bg)) << root;
  }
  EXPECT_EQ(server_->ObjectNames("bkt"), (std::vector<std::string>{"dbx/pgf/0/0000000000000001-0000000000000001.pgf",
                                                                   "keep", "other/keep", "pgfx/keep"}));

  lists = opCount("LIST");
  dels = opCount("DELETE");
  ASSERT_OK(client_->DeleteAll(bg));  // nothing left under db/
  EXPECT_EQ(opCount("LIST"), lists + 1);
  EXPECT_EQ(opCount("DELETE"), dels);

  auto c = newClient("dbx", 1);
  server_->FailNext(1, 500, GCSServer::Op::kList);
  Error err = c->DeleteAll(bg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to list objects in GCS bucket bkt (path: dbx): ", 0), 0u) << err;
  server_->FailNext(1, 403, GCSServer::Op::kDelete);
  err = c->DeleteAll(bg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("gs: cannot delete object \"dbx/pgf/0/0000000000000001-0000000000000001.pgf\": ", 0),
            0u)
      << err;
}

TEST_F(GSClientTest, MaxPGFTXIDSkipsEarlyLevelZeroFiles) {
  server_->PutObject("bkt", name("db", 0, 1, 4), "x");
  EXPECT_EQ(*client_->MaxPGFTXID(bg, 5), 0u);
  server_->PutObject("bkt", name("db", 0, 5, 7), "x");
  server_->PutObject("bkt", name("db", 2, 1, 6), "x");
  server_->PutObject("bkt", "db/pgf/10/0000000000000001-0000000000000009.pgf", "x");
  server_->PutObject("bkt", "db/pgf/3/x/0000000000000001-0000000000000009.pgf", "x");
  server_->PutObject("bkt", "db/pgf/3/notes", "x");
  server_->PutObject("bkt", name("dbx", 1, 1, 99), "x");
  server_->ClearRequests();
  auto m = client_->MaxPGFTXID(bg, 5);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, 7u);
  ASSERT_EQ(server_->Requests().size(), 1u);
  const std::string target = server_->Requests()[0].target;
  EXPECT_NE(target.find("startOffset=db%2Fpgf%2F0%2F0000000000000005"), std::string::npos) << target;
  EXPECT_NE(target.find("fields=items%28name%29"), std::string::npos) << target;
  EXPECT_EQ(*client_->MaxPGFTXID(bg, 0), 7u);

  auto c = newClient("db", 1);
  server_->FailNext(1, 503, GCSServer::Op::kList);
  auto failed = c->MaxPGFTXID(bg, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("inventory replica position: ", 0), 0u) << failed.error();

  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  auto cancelled = client_->MaxPGFTXID(ctx, 0);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), base::ErrCanceled);
}

TEST_F(GSClientTest, AFailedInitIsTriedAgainByTheNextCall) {
  unsetenv("STORAGE_EMULATOR_HOST");
  const char* oldCreds = std::getenv("GOOGLE_APPLICATION_CREDENTIALS");
  const std::string saved = oldCreds ? oldCreds : "";
  const std::string missing = stage_ + "/no-such-key.json";
  setenv("GOOGLE_APPLICATION_CREDENTIALS", missing.c_str(), 1);
  auto c = newClient("db");
  Error err = c->Init(bg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to create GCS client (bucket: bkt): credentials: read " + missing, 0), 0u)
      << err;
  auto it = c->PGFFiles(bg, 0, 0, false);
  ASSERT_FALSE(it);
  EXPECT_EQ(it.error().message(), err.message());

  setenv("STORAGE_EMULATOR_HOST", server_->host().c_str(), 1);
  if (saved.empty()) {
    unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  } else {
    setenv("GOOGLE_APPLICATION_CREDENTIALS", saved.c_str(), 1);
  }
  EXPECT_OK(c->Init(bg));
  EXPECT_OK(c->Init(bg));
  EXPECT_TRUE(list(*c, 0, 0).empty());
}

}  // namespace
}  // namespace tarnwell::gs
