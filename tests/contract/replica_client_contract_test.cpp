// What every replica client promises its callers, held to each client: the
// directory client, the Cloud Storage client against the test server, and
// the S3 client against its test server. A new client joins by adding its
// backend below.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "base/io.h"
#include "base/temp_dir_test.h"
#include "file/replica_client.h"
#include "gs/replica_client.h"
#include "pgf/pgf_testutil.h"
#include "s3/replica_client.h"
#include "tarnwell/replica/replica_client.h"
#include "testkit/gcs_server.h"
#include "testkit/s3_server.h"

namespace tarnwell {
namespace {

using base::Context;
using namespace std::chrono_literals;

// One store with its replica clients; it lives for one test.
class Backend {
 public:
  virtual ~Backend() = default;
  // A client of the replica at `root` inside the store.
  virtual std::shared_ptr<ReplicaClient> Client(const std::string& root) = 0;
};

class FileBackend final : public Backend {
 public:
  explicit FileBackend(std::string dir) : dir_(std::move(dir)) {}
  std::shared_ptr<ReplicaClient> Client(const std::string& root) override {
    return file::NewReplicaClient(base::PathJoin(dir_, root));
  }

 private:
  std::string dir_;
};

class GSBackend final : public Backend {
 public:
  GSBackend() {
    auto s = testkit::GCSServer::Start();
    EXPECT_TRUE(s) << s.error();
    if (!s) return;
    server_ = std::move(*s);
    server_->CreateBucket("bkt");
    setenv("STORAGE_EMULATOR_HOST", server_->host().c_str(), 1);
  }
  ~GSBackend() override { unsetenv("STORAGE_EMULATOR_HOST"); }
  std::shared_ptr<ReplicaClient> Client(const std::string& root) override {
    auto c = gs::NewReplicaClient();
    c->Bucket = "bkt";
    c->Path = root;
    c->Options.retry.initialBackoff = 1ms;
    c->Options.retry.maxBackoff = 2ms;
    return c;
  }

 private:
  std::unique_ptr<testkit::GCSServer> server_;
};

class S3Backend final : public Backend {
 public:
  S3Backend() {
    auto s = testkit::S3Server::Start();
    EXPECT_TRUE(s) << s.error();
    if (!s) return;
    server_ = std::move(*s);
    server_->CreateBucket("bkt");
  }
  std::shared_ptr<ReplicaClient> Client(const std::string& root) override {
    auto c = s3::NewReplicaClient();
    c->Bucket = "bkt";
    c->Path = root;
    c->Endpoint = server_ ? server_->endpoint() : "";
    c->Region = "us-east-1";
    c->Options.credentials = [](const Context&) -> base::Result<s3::Credentials> {
      return s3::Credentials{testkit::S3Server::kAccessKeyId, testkit::S3Server::kSecretAccessKey, "", {}};
    };
    c->Options.retry.initialBackoff = 1ms;
    c->Options.retry.maxBackoff = 2ms;
    return c;
  }

 private:
  std::unique_ptr<testkit::S3Server> server_;
};

std::unique_ptr<Backend> NewBackend(const std::string& kind, const std::string& scratch) {
  if (kind == "file") return std::make_unique<FileBackend>(base::PathJoin(scratch, "replicas"));
  if (kind == "gs") return std::make_unique<GSBackend>();
  if (kind == "s3") return std::make_unique<S3Backend>();
  return nullptr;
}

// A valid file of [minTXID, maxTXID]; `seed` varies its pages.
std::vector<uint8_t> pgfBytes(pgf::TXID minTXID, pgf::TXID maxTXID, uint32_t seed = 1) {
  const pgftest::Pages pages = pgftest::SnapshotPages(4096, 2, seed);
  auto f = pgftest::EncodeFile(pgftest::MakeHeader(4096, 2, minTXID, maxTXID), pages,
                               pgftest::DatabaseChecksumOf(pages, 4096, 2));
  EXPECT_TRUE(f) << f.error();
  return f ? f->bytes : std::vector<uint8_t>{};
}

class ReplicaClientContract : public base::TempDirFixture<::testing::TestWithParam<std::string>> {
 protected:
  ReplicaClientContract() : TempDirFixture("replica-contract-*") {}
  void SetUp() override {
    TempDirFixture::SetUp();
    scratch_ = dir_;
    ASSERT_OK(base::Mkdir(base::PathJoin(scratch_, "stage"), 0700));
    SetEnv("TARNWELL_TEMP_DIR", base::PathJoin(scratch_, "stage"));
    backend_ = NewBackend(GetParam(), scratch_);
    ASSERT_NE(backend_, nullptr);
    client_ = backend_->Client("db");
    ASSERT_OK(client_->Init(bg));
  }
  void TearDown() override {
    client_.reset();
    backend_.reset();
    TempDirFixture::TearDown();
  }

  base::Result<pgf::FileInfoPtr> write(ReplicaClient& c, int level, pgf::TXID a, pgf::TXID b, uint32_t seed = 1) {
    const std::vector<uint8_t> bytes = pgfBytes(a, b, seed);
    base::BytesReader rd{base::ConstBytes(bytes)};
    return c.WritePGFFile(bg, level, a, b, rd);
  }
  void mustWrite(int level, pgf::TXID a, pgf::TXID b) {
    auto w = write(*client_, level, a, b);
    ASSERT_TRUE(w) << w.error();
  }

  // The files of a level from `seek`, as "min-max" in hex.
  std::vector<std::string> list(ReplicaClient& c, int level, pgf::TXID seek) {
    auto it = c.PGFFiles(bg, level, seek, true);
    EXPECT_TRUE(it) << it.error();
    if (!it) return {};
    std::vector<std::string> out;
    while ((*it)->Next()) {
      const pgf::FileInfoPtr f = (*it)->Item();
      EXPECT_EQ(f->Level, level);
      out.push_back(pgf::FormatFilename(f->MinTXID, f->MaxTXID));
    }
    EXPECT_OK((*it)->Err()) << (*it)->Err();
    EXPECT_OK((*it)->Close());
    return out;
  }

  base::Result<std::string> read(int level, pgf::TXID a, pgf::TXID b, int64_t offset, int64_t size) {
    auto r = client_->OpenPGFFile(bg, level, a, b, offset, size);
    if (!r) return r.error();
    auto all = base::ReadAll(**r);
    (void)(*r)->Close();
    if (!all) return all.error();
    return std::string(all->begin(), all->end());
  }

  static std::vector<std::string> names(std::initializer_list<std::pair<pgf::TXID, pgf::TXID>> l) {
    std::vector<std::string> out;
    for (auto [a, b] : l) out.push_back(pgf::FormatFilename(a, b));
    return out;
  }

  const Context bg = Context::Background();
  std::string scratch_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<ReplicaClient> client_;
};

TEST_P(ReplicaClientContract, ListsALevelInOrderFromTheSeek) {
  EXPECT_TRUE(list(*client_, 0, 0).empty());  // nothing yet: an empty listing, no error
  for (auto [a, b] : {std::pair<pgf::TXID, pgf::TXID>{0x11, 0x11}, {1, 7}, {0x10, 0x10}, {8, 0x20}}) {
    mustWrite(0, a, b);
  }
  mustWrite(1, 1, 0x20);

  EXPECT_EQ(list(*client_, 0, 0), names({{1, 7}, {8, 0x20}, {0x10, 0x10}, {0x11, 0x11}}));
  // A seek starts at the first file that begins there or later: 8-0x20
  // covers 0x10 but begins before it.
  EXPECT_EQ(list(*client_, 0, 0x10), names({{0x10, 0x10}, {0x11, 0x11}}));
  EXPECT_EQ(list(*client_, 0, 9), names({{0x10, 0x10}, {0x11, 0x11}}));
  EXPECT_TRUE(list(*client_, 0, 0x12).empty());
  EXPECT_EQ(list(*client_, 1, 0), names({{1, 0x20}}));
  EXPECT_TRUE(list(*client_, 2, 0).empty());

  // Sizes and times come back as written; another replica beside it sees none of it.
  auto it = client_->PGFFiles(bg, 1, 0, true);
  ASSERT_TRUE(it);
  ASSERT_TRUE((*it)->Next());
  EXPECT_EQ((*it)->Item()->Size, static_cast<int64_t>(pgfBytes(1, 0x20).size()));
  EXPECT_EQ((*it)->Item()->CreatedAt, std::chrono::system_clock::time_point(1700000000123ms));
  (void)(*it)->Close();
  EXPECT_TRUE(list(*backend_->Client("db2"), 0, 0).empty());
  EXPECT_TRUE(list(*backend_->Client("d"), 0, 0).empty());
}

TEST_P(ReplicaClientContract, OpensRangesAndMissingFilesAreNotExist) {
  mustWrite(0, 3, 4);
  const std::vector<uint8_t> bytes = pgfBytes(3, 4);
  const std::string all(bytes.begin(), bytes.end());
  const int64_t n = static_cast<int64_t>(all.size());
  struct Case {
    int64_t offset, size;
    std::string want;
  } cases[] = {
      {0, 0, all},                      // size 0: to the end
      {0, n, all},                      //
      {10, 100, all.substr(10, 100)},   // a range inside
      {n - 5, 100, all.substr(n - 5)},  // a range past the end is cut there
      {n, 0, ""},                       // at the end: empty
      {n + 10, 4, ""},                  // past it: empty
  };
  for (const Case& c : cases) {
    auto got = read(0, 3, 4, c.offset, c.size);
    ASSERT_TRUE(got) << c.offset << "+" << c.size << ": " << got.error();
    EXPECT_TRUE(*got == c.want) << c.offset << "+" << c.size << ": " << got->size() << " bytes";
  }

  for (auto [level, a, b] : {std::tuple<int, pgf::TXID, pgf::TXID>{0, 3, 5}, {0, 5, 5}, {1, 3, 4}}) {
    auto missing = client_->OpenPGFFile(bg, level, a, b, 0, 0);
    ASSERT_FALSE(missing) << level << ":" << a << "-" << b;
    EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error();
  }
}

TEST_P(ReplicaClientContract, WritesOnceAndRefusesInvalidStreams) {
  mustWrite(0, 2, 2);
  const std::vector<uint8_t> first = pgfBytes(2, 2);
  auto again = write(*client_, 0, 2, 2, 7);  // other bytes, the same name
  ASSERT_FALSE(again);
  auto kept = read(0, 2, 2, 0, 0);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(*kept == std::string(first.begin(), first.end()));

  const std::vector<uint8_t> good = pgfBytes(5, 6);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    pgf::TXID a, b;
  } cases[] = {
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), 5, 6},
      {"a flipped byte",
       [&] {
         auto v = good;
         v[v.size() / 2] ^= 0x40;
         return v;
       }(),
       5, 6},
      {"other TXIDs than its name", good, 5, 7},
      {"no PGF at all", std::vector<uint8_t>(300, 'x'), 5, 6},
      {"empty", {}, 5, 6},
  };
  for (const Case& c : cases) {
    base::BytesReader rd{base::ConstBytes(c.bytes)};
    auto w = client_->WritePGFFile(bg, 0, c.a, c.b, rd);
    EXPECT_FALSE(w) << c.what;
  }
  EXPECT_EQ(list(*client_, 0, 0), names({{2, 2}}));  // nothing of them stored
  auto left = base::ReadDir(base::PathJoin(scratch_, "stage"));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty()) << "staged copies left behind";
}

TEST_P(ReplicaClientContract, DeletesInOrderAndDeleteAllEmptiesOnlyTheReplica) {
  for (pgf::TXID t : {1, 2, 3, 4}) mustWrite(0, t, t);
  mustWrite(1, 1, 4);
  auto other = backend_->Client("db2");
  ASSERT_OK(other->Init(bg));
  auto o = write(*other, 0, 1, 1);
  ASSERT_TRUE(o) << o.error();

  pgf::FileInfoSlice gone;
  for (pgf::TXID t : {3, 9, 1}) {  // 9 is not there: already gone counts as removed
    auto fi = std::make_shared<pgf::FileInfo>();
    fi->MinTXID = fi->MaxTXID = t;
    gone.push_back(fi);
  }
  ASSERT_OK(client_->DeletePGFFiles(bg, gone));
  EXPECT_EQ(list(*client_, 0, 0), names({{2, 2}, {4, 4}}));

  // A cancelled caller deletes nothing more and is told so.
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  pgf::FileInfoSlice rest;
  for (pgf::TXID t : {2, 4}) {
    auto fi = std::make_shared<pgf::FileInfo>();
    fi->MinTXID = fi->MaxTXID = t;
    rest.push_back(fi);
  }
  Error err = client_->DeletePGFFiles(ctx, rest);
  EXPECT_TRUE(err && base::Is(err, base::ErrCanceled)) << err;
  EXPECT_EQ(list(*client_, 0, 0), names({{2, 2}, {4, 4}}));

  ASSERT_OK(client_->DeleteAll(bg));
  for (int level = 0; level <= 9; ++level) EXPECT_TRUE(list(*client_, level, 0).empty()) << level;
  ASSERT_OK(client_->DeleteAll(bg));  // an emptied or missing replica is no failure
  EXPECT_EQ(list(*other, 0, 0), names({{1, 1}}));
}

INSTANTIATE_TEST_SUITE_P(Clients, ReplicaClientContract, ::testing::Values("file", "gs", "s3"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace tarnwell
