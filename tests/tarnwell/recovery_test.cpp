// Tests of whole recoveries over real replicas: the chain restored, rejected
// files, dry runs, and every way a run can fail, with the report as far as
// the run got.
#include "tarnwell/recovery/recovery.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/temp_dir_test.h"
#include "file/replica_client.h"
#include "tarnwell/pgf_craft.h"
#include "tarnwell/recovery_testutil.h"
#include "tarnwell/tarnwell.h"
#include "testkit/replica_builder.h"

namespace tarnwell {
namespace {

using recoverytest::Listing;
using recoverytest::Name;
using recoverytest::Slurp;

using base::Context;
using base::Error;
using base::Result;
using pgf::TXID;
using testkit::FileSpec;
using testkit::Image;

// A real database's history: a schema with a foreign key and an index, rows
// that grow the file, an incremental vacuum that shrinks it, growth again,
// and deletes that leave free-list pages.
struct SharedHistory {
  ~SharedHistory() {
    h.reset();
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
  std::string dir;
  std::unique_ptr<testkit::History> h;
  TXID shrunk = 0;  // the transaction after which the file is smallest

  const Image& At(TXID t) const { return h->images()[t]; }
  uint32_t Commit(TXID t) const { return static_cast<uint32_t>(At(t).size() / 4096); }
};

const char* kRows = "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < %d) SELECT n FROM c)";

SharedHistory* BuildHistory() {
  auto* s = new SharedHistory;
  auto dir = base::MkdirTemp("", "recovery-history-*");
  if (!dir) return s;
  s->dir = *dir;
  auto h = testkit::History::Create(s->dir + "/history.db");
  if (!h) return s;
  testkit::History& db = **h;
  auto must = [](Error err) {
    if (err) ADD_FAILURE() << err.message();
  };
  must(db.Setup("PRAGMA auto_vacuum=INCREMENTAL; PRAGMA foreign_keys=ON"));
  must(
      db.Tx("CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
            "CREATE TABLE child(id INTEGER PRIMARY KEY, pid INTEGER NOT NULL REFERENCES parent(id), body BLOB);"
            "CREATE INDEX child_pid ON child(pid)"));
  must(db.Tx(base::Format("INSERT INTO parent SELECT n, 'parent ' || n FROM %s;", base::Format(kRows, 20)) +
             base::Format("INSERT INTO child(pid, body) SELECT n %% 20 + 1, randomblob(600) FROM %s",
                          base::Format(kRows, 150))));
  must(db.Tx("UPDATE child SET body = randomblob(300) WHERE id % 4 = 0"));
  must(db.Tx("DELETE FROM child WHERE id > 30; PRAGMA incremental_vacuum"));
  s->shrunk = db.latest();
  must(db.Tx(base::Format("INSERT INTO child(pid, body) SELECT n %% 20 + 1, randomblob(700) FROM %s",
                          base::Format(kRows, 150))));
  must(db.Tx("DELETE FROM child WHERE id BETWEEN 60 AND 150"));
  s->h = std::move(*h);
  return s;
}

const SharedHistory& History() {
  static std::unique_ptr<SharedHistory> s(BuildHistory());
  return *s;
}

// A replica client over a real local replica whose listing, opening and
// closing can be made to misbehave.
class FaultyClient final : public ReplicaClient {
 public:
  explicit FaultyClient(std::string root) : inner_(file::NewReplicaClient(std::move(root))) {}

  std::function<void(int level, std::vector<pgf::FileInfo>&)> editListing;
  std::map<int, Error> listErr, iterErr, iterCloseErr;
  std::function<Error(const pgf::FileInfo&)> onOpen;  // a failure fails the open
  Error streamCloseErr;
  // The engine lists levels and opens files from several threads at once.
  std::mutex mu;
  std::vector<std::string> opened;
  std::atomic<int> iteratorsOpened = 0, iteratorsClosed = 0;
  std::atomic<int> streamsOpened = 0, streamsClosed = 0;

  Error DeleteAll(const Context& ctx) override { return inner_->DeleteAll(ctx); }
  Error DeletePGFFiles(const Context& ctx, const pgf::FileInfoSlice& a) override {
    return inner_->DeletePGFFiles(ctx, a);
  }
  Error Init(const Context& ctx) override { return inner_->Init(ctx); }
  void SetLogger(const base::Logger& logger) override { inner_->SetLogger(logger); }
  std::string Type() const override { return "faulty"; }
  Result<pgf::FileInfoPtr> WritePGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                        base::Reader& rd) override {
    return inner_->WritePGFFile(ctx, level, minTXID, maxTXID, rd);
  }

  Result<std::unique_ptr<pgf::FileIterator>> PGFFiles(const Context& ctx, int level, TXID seek,
                                                      bool useMetadata) override {
    std::lock_guard lk(mu);
    if (listErr.count(level)) return listErr[level];
    auto it = inner_->PGFFiles(ctx, level, seek, useMetadata);
    if (!it) return it.error();
    std::vector<pgf::FileInfo> items;
    while ((*it)->Next()) items.push_back(*(*it)->Item());
    if (Error err = (*it)->Err()) return err;
    (void)(*it)->Close();
    if (editListing) editListing(level, items);
    ++iteratorsOpened;
    return std::unique_ptr<pgf::FileIterator>(
        new Iterator(std::move(items), iterErr[level], iterCloseErr[level], iteratorsClosed));
  }

  Result<std::unique_ptr<base::ReadCloser>> OpenPGFFile(const Context& ctx, int level, TXID minTXID, TXID maxTXID,
                                                        int64_t offset, int64_t size) override {
    std::lock_guard lk(mu);
    opened.push_back(Name(level, minTXID, maxTXID));
    if (onOpen) {
      pgf::FileInfo info;
      info.Level = level, info.MinTXID = minTXID, info.MaxTXID = maxTXID;
      if (Error err = onOpen(info)) return err;
    }
    auto rc = inner_->OpenPGFFile(ctx, level, minTXID, maxTXID, offset, size);
    if (!rc) return rc.error();
    ++streamsOpened;
    return std::unique_ptr<base::ReadCloser>(new Stream(std::move(*rc), streamCloseErr, streamsClosed));
  }

 private:
  class Iterator final : public pgf::FileIterator {
   public:
    Iterator(std::vector<pgf::FileInfo> items, Error err, Error closeErr, std::atomic<int>& closed)
        : items_(std::move(items)), err_(err), closeErr_(closeErr), closed_(closed) {}
    bool Next() override { return ++pos_ <= items_.size(); }
    pgf::FileInfoPtr Item() override { return std::make_shared<pgf::FileInfo>(items_[pos_ - 1]); }
    Error Err() override { return err_; }
    Error Close() override {
      ++closed_;
      return closeErr_;
    }

   private:
    std::vector<pgf::FileInfo> items_;
    size_t pos_ = 0;
    Error err_, closeErr_;
    std::atomic<int>& closed_;
  };
  class Stream final : public base::ReadCloser {
   public:
    Stream(std::unique_ptr<base::ReadCloser> rc, Error closeErr, std::atomic<int>& closed)
        : rc_(std::move(rc)), closeErr_(closeErr), closed_(closed) {}
    base::IOResult Read(base::Bytes p) override { return rc_->Read(p); }
    Error Close() override {
      ++closed_;
      Error err = rc_->Close();
      return closeErr_ ? closeErr_ : err;
    }

   private:
    std::unique_ptr<base::ReadCloser> rc_;
    Error closeErr_;
    std::atomic<int>& closed_;
  };

  std::shared_ptr<file::ReplicaClient> inner_;
};

std::vector<std::string> Names(const std::vector<RecoveryObject>& objs) {
  std::vector<std::string> out;
  for (const auto& o : objs) out.push_back(Name(o));
  return out;
}

// Each test gets a replica root, an output directory, a staging directory
// (TARNWELL_TEMP_DIR) and a system temporary directory (TMPDIR) of its own,
// so that "nothing left behind" is "the directory holds nothing new".
class RecoveryTest : public base::TempDirTest {
 protected:
  RecoveryTest() : base::TempDirTest("recovery-test-*") {}
  void SetUp() override {
    ASSERT_TRUE(History().h) << "history could not be built";
    base::TempDirTest::SetUp();
    root_ = dir_ + "/replica";
    out_ = dir_ + "/out dir";
    stage_ = dir_ + "/stage";
    tmp_ = dir_ + "/tmp";
    for (const std::string& p : {root_, out_, stage_, tmp_}) ASSERT_OK(base::Mkdir(p));
    ASSERT_OK(base::Mkdir(root_ + "/pgf"));
    SetEnv(kTempDirEnv, stage_);
    SetEnv("TMPDIR", tmp_);
  }

  testkit::ReplicaBuilder Builder() const {
    const SharedHistory* s = &History();
    return testkit::ReplicaBuilder(root_, 4096, [s](TXID t) -> const Image& { return s->At(t); });
  }
  void Write(const std::vector<FileSpec>& specs) {
    testkit::ReplicaBuilder b = Builder();
    for (const FileSpec& s : specs) {
      auto p = b.Write(s);
      ASSERT_TRUE(p) << p.error().message();
    }
  }
  // Writes a file of the given pages of the image after `max`.
  void WriteCrafted(int level, TXID min, TXID max, const std::set<uint32_t>& pages,
                    const std::function<void(uint32_t, std::vector<uint8_t>&)>& edit = nullptr) {
    const Image& after = History().At(max);
    pgf::Header h;
    h.Version = pgf::Version;
    h.PageSize = 4096;
    h.Commit = History().Commit(max);
    h.MinTXID = min;
    h.MaxTXID = max;
    h.Timestamp = 1700000000000;
    const Image& before = History().At(min - 1);
    if (min > 1) h.PreApplyChecksum = pgf::DatabaseChecksum(base::ConstBytes(before), 4096, History().Commit(min - 1));
    std::map<uint32_t, std::vector<uint8_t>> copies;
    std::map<uint32_t, const uint8_t*> ptrs;
    for (uint32_t p : pages) {
      copies[p].assign(after.begin() + (p - 1) * 4096, after.begin() + p * 4096);
      if (edit) edit(p, copies[p]);
      ptrs[p] = copies[p].data();
    }
    auto bytes = testkit::EncodePGF(h, ptrs, pgf::DatabaseChecksum(base::ConstBytes(after), 4096, h.Commit));
    ASSERT_TRUE(bytes) << bytes.error().message();
    WriteRaw(level, min, max, pgfcraft::AsString(*bytes));
  }
  void WriteRaw(int level, TXID min, TXID max, const std::string& bytes) {
    std::string path = PGFFilePath(root_, level, min, max);
    (void)base::Mkdir(base::PathDir(path));
    ASSERT_OK(base::WriteFileString(path, bytes));
  }
  std::string FileBytes(const FileSpec& s) const { return Slurp(Builder().PathOf(s)); }

  std::string root_, out_, stage_, tmp_;
};

FileSpec F(int level, TXID min, TXID max, bool omitFreeLeaves = false) {
  return FileSpec{level, min, max, omitFreeLeaves};
}

std::set<uint32_t> Between(uint32_t from, uint32_t to) {
  std::set<uint32_t> s;
  for (uint32_t p = from; p <= to; ++p) s.insert(p);
  return s;
}

TEST_F(RecoveryTest, RestoresTheChainTheWalkPicks) {
  const SharedHistory& hist = History();
  const TXID latest = hist.h->latest();
  ASSERT_EQ(latest, 6u);
  // The history shrinks and grows again; free-list leaves past the shrunk
  // end that the last file leaves out must be zero-filled.
  ASSERT_LT(hist.Commit(hist.shrunk), hist.Commit(2));
  std::set<uint32_t> leaves = testkit::FreeLeafPages(hist.At(latest), 4096);
  std::vector<uint32_t> wantZero;
  for (uint32_t p : leaves) {
    if (p > hist.Commit(hist.shrunk)) wantZero.push_back(p);
  }
  ASSERT_FALSE(wantZero.empty());

  const std::vector<FileSpec> chain = {F(9, 1, 2), F(1, 3, 4), F(0, 5, 6, true)};
  Write({chain[0], F(0, 3, 3), F(0, 4, 4), chain[1], chain[2]});

  FaultyClient client(root_);
  // Listing sizes never reach the report for accepted files.
  client.editListing = [](int, std::vector<pgf::FileInfo>& items) {
    for (auto& i : items) i.Size = 4242;
  };
  const std::string output = out_ + "/db.sqlite";
  RecoveryResult r = RecoverReplica(Context::Background(), client, {output, 0, false});
  ASSERT_OK(r.err) << r.err.message();
  const RecoveryReport& rep = r.report;

  EXPECT_EQ(rep.Version, 1);
  EXPECT_EQ(rep.Status, "restored");
  EXPECT_EQ(rep.RequestedTXID, "0000000000000006");
  EXPECT_EQ(rep.RecoveredTXID, "0000000000000006");
  EXPECT_EQ(Names(rep.Sources), (std::vector<std::string>{"9:1-2", "1:3-4", "0:5-6"}));
  for (size_t i = 0; i < rep.Sources.size(); ++i) {
    std::string bytes = FileBytes(chain[i]);
    EXPECT_EQ(rep.Sources[i].Size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(rep.Sources[i].SHA256, testkit::SHA256Of({bytes.begin(), bytes.end()}));
    EXPECT_TRUE(rep.Sources[i].Error.empty());
  }
  EXPECT_TRUE(rep.Rejected.empty());
  EXPECT_EQ(rep.ZeroFilledPages, wantZero);
  EXPECT_EQ(rep.Integrity, "ok");
  EXPECT_EQ(rep.ForeignKeys, "ok");
  EXPECT_EQ(rep.OutputPath, output);

  const Image want = Builder().Expected(chain);
  EXPECT_EQ(rep.OutputSHA256, testkit::SHA256Of(want));
  auto got = testkit::ReadImage(output);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == want) << "rebuilt image differs from the expected one";
  EXPECT_EQ(base::Stat(output)->mode, 0600u);

  // Every file that ends at or below the target was opened once (several
  // at once, so in no set order).
  std::sort(client.opened.begin(), client.opened.end());
  EXPECT_EQ(client.opened, (std::vector<std::string>{"0:3-3", "0:4-4", "0:5-6", "1:3-4", "9:1-2"}));
  EXPECT_EQ(client.iteratorsClosed, 10);
  EXPECT_TRUE(Listing(stage_).empty());
  EXPECT_EQ(Listing(out_), std::vector<std::string>{"db.sqlite"});
  EXPECT_TRUE(Listing(tmp_).empty());
}

TEST_F(RecoveryTest, RejectedFilesAreReportedAndAnotherChainStillWins) {
  const std::vector<FileSpec> chain = {F(9, 1, 2), F(1, 3, 5)};
  Write({chain[0], chain[1], F(0, 3, 3), F(0, 4, 4), F(0, 5, 5), F(0, 6, 6)});
  // 0:3-3 is cut short, 0:4-4 has a flipped byte, 0:6-6 ends above the target.
  std::string cut = FileBytes(F(0, 3, 3));
  WriteRaw(0, 3, 3, cut.substr(0, cut.size() / 2));
  std::string flipped = FileBytes(F(0, 4, 4));
  flipped[flipped.size() / 2] ^= 0x20;
  WriteRaw(0, 4, 4, flipped);
  WriteRaw(0, 6, 6, "garbage");

  FaultyClient client(root_);
  client.editListing = [](int level, std::vector<pgf::FileInfo>& items) {
    for (auto& i : items) {
      if (level == 0 && i.MinTXID == 3) i.Size = 999999;  // the listing's word, not the copy's
    }
  };
  RecoveryResult r = RecoverReplica(Context::Background(), client, {"", 5, true});
  ASSERT_OK(r.err) << r.err.message();
  EXPECT_EQ(r.report.Status, "validated");
  EXPECT_EQ(Names(r.report.Sources), (std::vector<std::string>{"9:1-2", "1:3-5"}));
  ASSERT_EQ(Names(r.report.Rejected), (std::vector<std::string>{"0:3-3", "0:4-4"}));

  // Each rejection carries the staging error of that very file.
  auto stagingError = [](const std::string& bytes, TXID txid) {
    base::BytesReader rd{base::AsBytes(bytes)};
    auto v = StagePGF(Context::Background(), rd, 0, txid, txid);
    return v ? std::string("<accepted>") : v.error().message();
  };
  const RecoveryObject& a = r.report.Rejected[0];
  EXPECT_EQ(a.Size, 999999);
  EXPECT_EQ(a.Error, stagingError(cut.substr(0, cut.size() / 2), 3));
  EXPECT_TRUE(a.SHA256.empty());
  const RecoveryObject& b = r.report.Rejected[1];
  EXPECT_EQ(b.Size, static_cast<int64_t>(flipped.size()));
  EXPECT_EQ(b.Error, stagingError(flipped, 4));
  EXPECT_TRUE(b.SHA256.empty());

  EXPECT_EQ(std::count(client.opened.begin(), client.opened.end(), "0:6-6"), 0);
  EXPECT_TRUE(Listing(stage_).empty());
  EXPECT_TRUE(Listing(tmp_).empty());
}

TEST_F(RecoveryTest, DryRunValidatesWithoutPublishing) {
  const std::vector<FileSpec> chain = {F(9, 1, 3), F(0, 4, 6, true)};
  Write(chain);
  const std::string output = out_ + "/db.sqlite";
  for (const std::string& path : {output, std::string()}) {
    SCOPED_TRACE(path.empty() ? "no output path" : "with output path");
    FaultyClient client(root_);
    RecoveryResult r = RecoverReplica(Context::Background(), client, {path, 0, true});
    ASSERT_OK(r.err) << r.err.message();
    EXPECT_EQ(r.report.Status, "validated");
    EXPECT_EQ(r.report.Integrity, "ok");
    EXPECT_EQ(r.report.ForeignKeys, "ok");
    EXPECT_EQ(r.report.RecoveredTXID, "0000000000000006");
    EXPECT_EQ(r.report.OutputSHA256, testkit::SHA256Of(Builder().Expected(chain)));
    EXPECT_TRUE(r.report.OutputPath.empty());
    EXPECT_FALSE(r.report.ZeroFilledPages.empty());
    EXPECT_TRUE(Listing(out_).empty());
    EXPECT_TRUE(Listing(tmp_).empty());
    EXPECT_TRUE(Listing(stage_).empty());
  }
}

// What a failure leaves in the report, by the step that fails.
enum class Step { kOptionsOrInventory, kNoTarget, kStaging, kChain, kReconstruct, kChecks, kHash, kLink };

struct Env {
  RecoveryOptions opt;
  FaultyClient* client = nullptr;
  Context ctx = Context::Background();
  base::CancelFunc cancel;
  std::string wantErr;     // exact text, or
  std::string wantPrefix;  // the start of it
  Error wantIs;
  std::function<bool(const Error&)> wantKind;  // base::IsNotExist, base::IsExist
  std::vector<uint32_t> wantZero;              // once the page coverage is known
  std::vector<std::string> leftInOut;          // what the output directory holds afterwards
  std::function<void()> after;                 // further checks once the run is over
};

class RecoveryFailureTest;
struct FailCase {
  FailCase(const char* name, Step step, std::function<void(RecoveryFailureTest&, Env&)> arrange,
           std::vector<std::string> sources = {}, std::vector<std::string> rejected = {})
      : name(name),
        step(step),
        arrange(std::move(arrange)),
        sources(std::move(sources)),
        rejected(std::move(rejected)) {}
  const char* name;
  Step step;
  std::function<void(RecoveryFailureTest&, Env&)> arrange;
  std::vector<std::string> sources;
  std::vector<std::string> rejected;
};

class RecoveryFailureTest : public RecoveryTest {
 public:
  using RecoveryTest::FileBytes;
  using RecoveryTest::out_;
  using RecoveryTest::root_;
  using RecoveryTest::tmp_;
  using RecoveryTest::Write;
  using RecoveryTest::WriteCrafted;
  using RecoveryTest::WriteRaw;

  std::function<void()> restoreLimit;  // undoes a file-size limit set by a case

  void Run(const FailCase& c) {
    SCOPED_TRACE(c.name);
    // A fresh replica, output and staging area for every case.
    TearDown();
    SetUp();
    FaultyClient client(root_);
    Env env;
    env.client = &client;
    env.opt.OutputPath = out_ + "/db.sqlite";
    c.arrange(*this, env);
    if (HasFatalFailure()) return;

    RecoveryResult r = RecoverReplica(env.ctx, client, env.opt);
    if (restoreLimit) restoreLimit();
    if (env.cancel) env.cancel();
    ASSERT_TRUE(r.err) << "the run succeeded";
    if (!env.wantErr.empty()) {
      EXPECT_EQ(r.err.message(), env.wantErr);
    }
    if (!env.wantPrefix.empty()) {
      EXPECT_TRUE(r.err.message().starts_with(env.wantPrefix)) << r.err.message();
    }
    if (env.wantIs) {
      EXPECT_TRUE(base::Is(r.err, env.wantIs)) << r.err.message();
    }
    if (env.wantKind) {
      EXPECT_TRUE(env.wantKind(r.err)) << r.err.message();
    }

    const RecoveryReport& rep = r.report;
    EXPECT_EQ(rep.Version, 1);
    EXPECT_EQ(rep.Status, "failed");
    if (c.step == Step::kOptionsOrInventory) {
      EXPECT_EQ(rep.RequestedTXID, "");
    } else if (c.step == Step::kNoTarget) {
      EXPECT_EQ(rep.RequestedTXID, "0000000000000000");
    } else {
      EXPECT_EQ(rep.RequestedTXID, pgf::TXIDString(env.opt.TXID ? env.opt.TXID : 6));
    }
    EXPECT_EQ(Names(rep.Sources), c.sources);
    EXPECT_EQ(Names(rep.Rejected), c.rejected);
    EXPECT_EQ(rep.ZeroFilledPages, c.step < Step::kChecks ? std::vector<uint32_t>{} : env.wantZero);
    const bool checked = c.step >= Step::kHash;
    EXPECT_EQ(rep.Integrity, checked ? "ok" : "");
    EXPECT_EQ(rep.ForeignKeys, checked ? "ok" : "");
    EXPECT_EQ(rep.RecoveredTXID, checked ? rep.RequestedTXID : "");
    EXPECT_EQ(rep.OutputSHA256.empty(), c.step < Step::kLink);
    EXPECT_EQ(rep.OutputPath, "");

    // Every iterator and every stream the run got was closed exactly once.
    EXPECT_EQ(client.iteratorsClosed, client.iteratorsOpened);
    EXPECT_EQ(client.streamsClosed, client.streamsOpened);
    EXPECT_TRUE(Listing(stage_).empty()) << "candidate copies left behind";
    EXPECT_TRUE(Listing(tmp_).empty());
    EXPECT_EQ(Listing(out_), env.leftInOut);
    if (env.after) env.after();
  }
};

const std::vector<FileSpec> kChain = {F(9, 1, 2), F(0, 3, 6, true)};

void WriteChain(RecoveryFailureTest& t, Env&) { t.Write(kChain); }

TEST_F(RecoveryFailureTest, ReportIsFilledAsFarAsTheRunGot) {
  const Error boom = Error::New("boom");
  auto sym = [](const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  };
  auto outputExists = [](Env& e) { e.wantErr = "recovery output already exists: " + e.opt.OutputPath; };
  const std::vector<FailCase> cases = {
      {"output path required", Step::kOptionsOrInventory,
       [](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.opt.OutputPath = "";
         e.wantErr = "recovery output path required";
       }},
      {"output exists", Step::kOptionsOrInventory,
       [&](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         ASSERT_OK(base::WriteFileString(e.opt.OutputPath, "theirs"));
         outputExists(e);
         e.leftInOut = {"db.sqlite"};
       }},
      {"output is a dangling symbolic link", Step::kOptionsOrInventory,
       [&](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         sym(t.out_ + "/nowhere", e.opt.OutputPath);
         outputExists(e);
         e.leftInOut = {"db.sqlite"};
       }},
      {"dry run with an existing output", Step::kOptionsOrInventory,
       [&](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         ASSERT_OK(base::Mkdir(e.opt.OutputPath));
         e.opt.DryRun = true;
         outputExists(e);
         e.leftInOut = {"db.sqlite"};
       }},
      {"listing a level fails", Step::kOptionsOrInventory,
       [&](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.client->listErr[3] = boom;
         e.wantErr = "inventory level 3: boom";
         e.wantIs = boom;
       }},
      {"item of another level", Step::kOptionsOrInventory,
       [](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.client->editListing = [](int level, std::vector<pgf::FileInfo>& items) {
           if (level == 0) items[0].Level = 1;
         };
         e.wantErr = "invalid PGF inventory identity";
       }},
      {"item with MinTXID 0", Step::kOptionsOrInventory,
       [](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.client->editListing = [](int level, std::vector<pgf::FileInfo>& items) {
           if (level == 9) items[0].MinTXID = 0;
         };
         e.wantErr = "invalid PGF inventory identity";
       }},
      {"item with MaxTXID below MinTXID", Step::kOptionsOrInventory,
       [](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.client->editListing = [](int level, std::vector<pgf::FileInfo>& items) {
           if (level == 0) items.push_back({0, 5, 4, 0, 0, 10, {}});
         };
         e.wantErr = "invalid PGF inventory identity";
       }},
      {"iterator error", Step::kOptionsOrInventory,
       [&](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.client->iterErr[9] = boom;
         e.client->iterCloseErr[9] = Error::New("close also failed");
         e.wantErr = "incomplete recovery inventory: boom";
         e.wantIs = boom;
       }},
      {"iterator close error", Step::kOptionsOrInventory,
       [&](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.client->iterCloseErr[5] = boom;
         e.wantIs = boom;
         e.wantErr = "boom";
       }},
      {"cancelled before the inventory", Step::kOptionsOrInventory,
       [](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         std::tie(e.ctx, e.cancel) = base::WithCancel(Context::Background());
         e.cancel();
         e.wantIs = base::ErrCanceled;
         e.wantErr = "context canceled";
       }},
      {"empty replica", Step::kNoTarget,
       [](RecoveryFailureTest&, Env& e) {
         e.wantIs = ErrTxNotAvailable;
         e.wantErr = "transaction not available";
       }},
      {"opening a candidate fails",
       Step::kStaging,
       [&](RecoveryFailureTest& t, Env& e) {
         t.Write({F(9, 1, 2), F(0, 3, 3), F(0, 4, 6)});
         t.WriteRaw(0, 3, 3, "not a pgf file");
         e.client->onOpen = [&](const pgf::FileInfo& i) { return i.MinTXID == 4 ? boom : Error(); };
         e.wantErr = "read recovery source level 0 0000000000000004-0000000000000006: boom";
         e.wantIs = boom;
       },
       {},
       {"0:3-3"}},
      {"closing a candidate's stream fails", Step::kStaging,
       [&](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.client->streamCloseErr = boom;
         e.wantErr = "boom";
         e.wantIs = boom;
       }},
      {"cancelled while staging", Step::kStaging,
       [](RecoveryFailureTest& t, Env& e) {
         t.Write({F(9, 1, 2), F(0, 3, 3), F(0, 4, 6)});
         std::tie(e.ctx, e.cancel) = base::WithCancel(Context::Background());
         e.client->onOpen = [&e](const pgf::FileInfo& i) {
           if (i.MinTXID == 4) e.cancel();
           return Error();
         };
         e.wantErr = "context canceled";
         e.wantIs = base::ErrCanceled;
       }},
      {"requested TXID beyond the replica",
       Step::kChain,
       [](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.opt.TXID = 255;
         e.wantErr = "cannot restore requested TXID 00000000000000ff: validated history stops at 0000000000000006";
       },
       {"9:1-2", "0:3-6"}},
      {"gap in the history",
       Step::kChain,
       [](RecoveryFailureTest& t, Env& e) {
         t.Write({F(9, 1, 2), F(0, 4, 6)});
         e.wantErr = "cannot restore requested TXID 0000000000000006: validated history stops at 0000000000000002";
       },
       {"9:1-2"}},
      {"the only continuation is corrupt",
       Step::kChain,
       [](RecoveryFailureTest& t, Env& e) {
         t.Write({F(9, 1, 2), F(0, 3, 6)});
         std::string b = t.FileBytes(F(0, 3, 6));
         t.WriteRaw(0, 3, 6, b.substr(0, b.size() - 1));
         e.wantErr = "cannot restore requested TXID 0000000000000006: validated history stops at 0000000000000002";
       },
       {"9:1-2"},
       {"0:3-6"}},
      {"output directory missing",
       Step::kReconstruct,
       [](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.opt.OutputPath = t.out_ + "/missing/db.sqlite";
         e.wantKind = base::IsNotExist;
       },
       {"9:1-2", "0:3-6"}},
      {"dry run whose temporary directory is missing",
       Step::kReconstruct,
       [](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.opt = {"", 0, true};
         ASSERT_OK(base::Remove(t.tmp_));
         e.wantKind = base::IsNotExist;
       },
       {"9:1-2", "0:3-6"}},
      {"page size changes",
       Step::kReconstruct,
       [](RecoveryFailureTest& t, Env& e) {
         t.Write({F(9, 1, 2)});
         t.WriteRaw(0, 3, 3, pgfcraft::AsString(pgfcraft::Incremental(1024, 12, 3, 3, {2}).bytes));
         e.opt.TXID = 3;
         e.wantErr = "recovery source page size changed";
       },
       {"9:1-2", "0:3-3"}},
      {"a grown page that is no free leaf",
       Step::kReconstruct,
       [](RecoveryFailureTest& t, Env& e) {
         const SharedHistory& h = History();
         const TXID from = h.shrunk + 1, to = h.h->latest();
         t.Write({F(9, 1, h.shrunk)});
         // Leave out the free leaves (allowed) and the first used page past
         // the shrunk end (not allowed).
         std::set<uint32_t> leaves = testkit::FreeLeafPages(h.At(to), 4096);
         std::set<uint32_t> pages = Between(1, h.Commit(to));
         uint32_t used = 0;
         for (uint32_t p = h.Commit(h.shrunk) + 1; p <= h.Commit(to) && !used; ++p) {
           if (!leaves.count(p)) used = p;
         }
         ASSERT_NE(used, 0u);
         for (uint32_t p : leaves) pages.erase(p);
         pages.erase(used);
         t.WriteCrafted(0, from, to, pages);
         e.wantErr = base::Format("recovery page coverage: missing required SQLite page %d (not a free leaf)", used);
       },
       {"9:1-4", "0:5-6"}},
      {"a header claiming a hundred million pages",
       Step::kReconstruct,
       [](RecoveryFailureTest& t, Env& e) {
         // A small file that continues the snapshot but claims a database of
         // 10^8 pages: the analysis holds the runs of missing pages, not a
         // number per page, and the run ends with its report.
         t.Write({F(9, 1, 2)});
         pgf::Header hdr = pgfcraft::Header(4096, 100000000, 3, 3);
         hdr.PreApplyChecksum = pgf::DatabaseChecksum(base::ConstBytes(History().At(2)), 4096, History().Commit(2));
         std::map<uint32_t, const uint8_t*> pages{{2, History().At(3).data() + 4096}};
         auto bytes = testkit::EncodePGF(hdr, pages, pgf::ChecksumFlag | 1);
         ASSERT_TRUE(bytes) << bytes.error().message();
         t.WriteRaw(0, 3, 3, pgfcraft::AsString(*bytes));
         e.opt.TXID = 3;
         e.wantErr = "recovery page coverage: SQLite header disagrees with PGF page size or commit";
       },
       {"9:1-2", "0:3-3"}},
      {"integrity check fails",
       Step::kChecks,
       [](RecoveryFailureTest& t, Env& e) {
         t.Write({F(9, 1, 2)});
         // Every page of the image, but one b-tree page comes back zeroed.
         t.WriteCrafted(0, 3, 3, Between(1, History().Commit(3)), [](uint32_t pgno, std::vector<uint8_t>& page) {
           if (pgno == 4) std::fill(page.begin(), page.end(), 0);
         });
         e.opt.TXID = 3;
         e.wantPrefix = "recovery integrity check: ";
       },
       {"9:1-2", "0:3-3"}},
      {"a stale log beside the output", Step::kOptionsOrInventory,
       [](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         ASSERT_OK(base::WriteFileString(e.opt.OutputPath + "-wal", "their log"));
         e.wantErr = "recovery output has a stale journal " + e.opt.OutputPath +
                     "-wal: move it away first (never delete it: it may hold the only copy of recent changes)";
         e.leftInOut = {"db.sqlite-wal"};
         e.after = [&e] { EXPECT_EQ(Slurp(e.opt.OutputPath + "-wal"), "their log"); };
       }},
      {"a stale rollback journal beside the output, dry run", Step::kOptionsOrInventory,
       [](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.opt.DryRun = true;
         ASSERT_EQ(::symlink("nowhere", (e.opt.OutputPath + "-journal").c_str()), 0);
         e.wantPrefix = "recovery output has a stale journal " + e.opt.OutputPath + "-journal: move it away";
         e.leftInOut = {"db.sqlite-journal"};
       }},
      {"a journal appears during the run",
       Step::kLink,
       [&](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.client->onOpen = [&e](const pgf::FileInfo&) {
           return base::WriteFileString(e.opt.OutputPath + "-journal", "hot");
         };
         e.wantPrefix = "recovery output has a stale journal " + e.opt.OutputPath + "-journal: move it away";
         e.leftInOut = {"db.sqlite-journal"};
         e.after = [&e] { EXPECT_EQ(Slurp(e.opt.OutputPath + "-journal"), "hot"); };
         for (uint32_t p : testkit::FreeLeafPages(History().At(6), 4096)) {
           if (p > History().Commit(2)) e.wantZero.push_back(p);
         }
       },
       {"9:1-2", "0:3-6"}},
      {"output appears during the run",
       Step::kLink,
       [&](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         e.client->onOpen = [&e](const pgf::FileInfo&) { return base::WriteFileString(e.opt.OutputPath, "theirs"); };
         e.wantPrefix = "publish recovered database: ";
         e.wantKind = base::IsExist;
         e.leftInOut = {"db.sqlite"};
         e.after = [&e] { EXPECT_EQ(Slurp(e.opt.OutputPath), "theirs"); };
         // The free-list leaves past the snapshot's end that 3-6 leaves out.
         for (uint32_t p : testkit::FreeLeafPages(History().At(6), 4096)) {
           if (p > History().Commit(2)) e.wantZero.push_back(p);
         }
         ASSERT_FALSE(e.wantZero.empty());
       },
       {"9:1-2", "0:3-6"}},
  };
  for (const FailCase& c : cases) Run(c);
}

// Two histories of the same workload that differ in one early row: a file
// of one continues no file of the other, although the TXIDs abut.
struct TwinHistories {
  ~TwinHistories() {
    a.reset(), b.reset();
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
  std::string dir;
  std::unique_ptr<testkit::History> a, b;
};

TwinHistories* BuildTwins() {
  auto* t = new TwinHistories;
  auto dir = base::MkdirTemp("", "recovery-twins-*");
  if (!dir) return t;
  t->dir = *dir;
  auto run = [&](const std::string& name, const char* first) -> std::unique_ptr<testkit::History> {
    auto h = testkit::History::Create(t->dir + "/" + name);
    if (!h) return nullptr;
    const std::string body = "substr(replace(hex(zeroblob(300)), '0', 'ab'), 1, 500 + n % 7)";
    for (const std::string& sql : {
             std::string("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL, body TEXT)"),
             base::Format("INSERT INTO t VALUES (1, '%s', 'x'); INSERT INTO t SELECT n + 1, 'row ' || n, %s FROM %s",
                          first, body, base::Format(kRows, 150)),
             std::string("UPDATE t SET body = 'changed ' || id WHERE id > 120"),
             base::Format("INSERT INTO t SELECT n + 200, 'late ' || n, %s FROM %s", body, base::Format(kRows, 60)),
         }) {
      if (Error err = (*h)->Tx(sql)) {
        ADD_FAILURE() << err.message();
        return nullptr;
      }
    }
    return std::move(*h);
  };
  t->a = run("a.db", "alice");
  t->b = run("b.db", "alicf");
  return t;
}

const TwinHistories& Twins() {
  static std::unique_ptr<TwinHistories> t(BuildTwins());
  return *t;
}

// A file's pre-apply checksum must be the post-apply checksum of the file it
// continues, and the rebuilt database must have the last file's post-apply
// checksum when every page was written: otherwise the chain holds files of
// different histories, or a file whose pages are not the state it claims.
TEST_F(RecoveryFailureTest, ChecksumsTieTheChainToOneHistory) {
  ASSERT_TRUE(Twins().a && Twins().b);
  const std::vector<FailCase> cases = {
      {"a file of another history continues the chain",
       Step::kReconstruct,
       [](RecoveryFailureTest& t, Env& e) {
         const TwinHistories& tw = Twins();
         auto at = [](const testkit::History& h) { return [&h](TXID x) -> const Image& { return h.images()[x]; }; };
         ASSERT_TRUE(testkit::ReplicaBuilder(t.root_, 4096, at(*tw.a)).Write(F(9, 1, 2)));
         ASSERT_TRUE(testkit::ReplicaBuilder(t.root_, 4096, at(*tw.b)).Write(F(1, 3, 4)));
         e.opt.TXID = 4;
         e.wantPrefix =
             "recovery source level 1 0000000000000003-0000000000000004 does not continue level 9 "
             "0000000000000001-0000000000000002: pre-apply checksum ";
       },
       {"9:1-2", "1:3-4"}},
      {"the last file holds the state before its transaction",
       Step::kHash,
       [](RecoveryFailureTest& t, Env& e) {
         // A history without free pages, so every byte of the result is
         // fixed by the state the last file claims.
         const testkit::History& h = *Twins().a;
         const Image &before = h.images()[2], &after = h.images()[3];
         ASSERT_EQ(before.size(), after.size());
         ASSERT_EQ(pgf::GetU32(after.data() + 36), 0u) << "the history has free pages";
         auto at = [&h](TXID x) -> const Image& { return h.images()[x]; };
         ASSERT_TRUE(testkit::ReplicaBuilder(t.root_, 4096, at).Write(F(9, 1, 2)));
         // The pages transaction 3 changed, as they were before it, under a
         // header and trailer that claim transaction 3.
         std::map<uint32_t, const uint8_t*> pages;
         for (size_t off = 0; off < after.size(); off += 4096) {
           if (std::memcmp(before.data() + off, after.data() + off, 4096) != 0) {
             pages[static_cast<uint32_t>(off / 4096 + 1)] = before.data() + off;
           }
         }
         ASSERT_FALSE(pages.empty());
         pgf::Header hdr = pgfcraft::Header(4096, static_cast<uint32_t>(after.size() / 4096), 3, 3);
         hdr.PreApplyChecksum = pgf::DatabaseChecksum(base::ConstBytes(before), 4096, hdr.Commit);
         auto bytes = testkit::EncodePGF(hdr, pages, pgf::DatabaseChecksum(base::ConstBytes(after), 4096, hdr.Commit));
         ASSERT_TRUE(bytes) << bytes.error().message();
         t.WriteRaw(0, 3, 3, pgfcraft::AsString(*bytes));
         e.opt.TXID = 3;
         e.wantPrefix =
             "recovered database does not match level 0 0000000000000003-0000000000000003: database checksum ";
       },
       {"9:1-2", "0:3-3"}},
  };
  for (const FailCase& c : cases) Run(c);
}

// A failure of the local side (the staged copy cannot be made, written or
// read back) ends the run with that failure: it says nothing about the
// replica, whose good files must not be reported as rejected.
TEST_F(RecoveryFailureTest, LocalStagingFailuresEndTheRunWithoutBlamingTheReplica) {
  const std::vector<FailCase> cases = {
      {"the staging directory is missing", Step::kStaging,
       [](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         setenv(kTempDirEnv, (t.tmp_ + "/missing").c_str(), 1);
         e.wantKind = base::IsNotExist;
       }},
      {"the staging file system is full", Step::kStaging,
       [](RecoveryFailureTest& t, Env& e) {
         WriteChain(t, e);
         // Files of this process may not grow past 16 KiB while the run
         // stages: each copy's writes fail as they would on a full disk.
         ::signal(SIGXFSZ, SIG_IGN);
         struct rlimit lim;
         ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &lim), 0);
         struct rlimit small = lim;
         small.rlim_cur = 16 << 10;
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
         t.restoreLimit = [lim] { ::setrlimit(RLIMIT_FSIZE, &lim); };
         e.wantPrefix = "stage PGF: ";
         e.wantKind = [](const Error& err) { return base::ErrnoOf(err) == EFBIG; };
       }},
  };
  for (const FailCase& c : cases) {
    Run(c);
    if (restoreLimit) restoreLimit();
    restoreLimit = nullptr;
  }
}

// Files that carry no checksums (their header says so) are applied as
// before: there is nothing to compare.
TEST_F(RecoveryTest, FilesWithoutChecksumsAreNotCompared) {
  const SharedHistory& h = History();
  Write({F(9, 1, 5)});
  std::set<uint32_t> changed;
  for (uint32_t p = 1; p <= h.Commit(6); ++p) {
    if (std::memcmp(h.At(5).data() + (p - 1) * 4096, h.At(6).data() + (p - 1) * 4096, 4096) != 0) changed.insert(p);
  }
  pgf::Header hdr;
  hdr.Version = pgf::Version;
  hdr.Flags = pgf::HeaderFlagNoChecksum;
  hdr.PageSize = 4096;
  hdr.Commit = h.Commit(6);
  hdr.MinTXID = hdr.MaxTXID = 6;
  hdr.Timestamp = 1700000000000;
  std::map<uint32_t, const uint8_t*> pages;
  for (uint32_t p : changed) pages[p] = h.At(6).data() + (p - 1) * 4096;
  auto bytes = testkit::EncodePGF(hdr, pages, 0);
  ASSERT_TRUE(bytes) << bytes.error().message();
  WriteRaw(0, 6, 6, pgfcraft::AsString(*bytes));

  FaultyClient client(root_);
  RecoveryResult r = RecoverReplica(Context::Background(), client, {out_ + "/db.sqlite", 0, false});
  ASSERT_OK(r.err) << r.err.message();
  EXPECT_EQ(r.report.Status, "restored");
  EXPECT_EQ(r.report.OutputSHA256, testkit::SHA256Of(h.At(6)));
}

}  // namespace
}  // namespace tarnwell
