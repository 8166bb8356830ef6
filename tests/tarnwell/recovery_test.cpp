#include "tarnwell/recovery/recovery.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "file/replica_client.h"
#include "tarnwell/pgf_craft.h"
#include "tarnwell/recovery/recovery_checksums.h"
#include "tarnwell/recovery/sqlite_coverage.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/tarnwell.h"
#include "testkit/replica_builder.h"

namespace tarnwell {
namespace {

using base::Context;
using base::Error;
using base::Result;
using pgf::TXID;
using testkit::FileSpec;
using testkit::Image;

// ============================================================================
// The report's JSON members
// ============================================================================

std::string ReportJSON(const RecoveryReport& r) {
  base::JsonWriter w;
  w.BeginObject();
  r.WriteJSONMembers(w);
  w.EndObject();
  return w.Take();
}

TEST(RecoveryReportTest, MembersInOrderAndEmptyOnesLeftOut) {
  // A fresh report, as a run that fails its option checks leaves it: the
  // lists are present and empty, nothing optional is shown.
  EXPECT_EQ(ReportJSON(RecoveryReport{}),
            R"({"version":1,"status":"failed","requested_txid":"","sources":[],"rejected":[],"zero_filled_pages":[]})");

  RecoveryReport full;
  full.Status = "restored";
  full.RequestedTXID = full.RecoveredTXID = pgf::TXIDString(255);
  full.Sources = {{9, pgf::TXIDString(1), pgf::TXIDString(255), 4096, "ab", ""}};
  full.Rejected = {{0, pgf::TXIDString(2), pgf::TXIDString(2), 17, "", "bad <file>"}};
  full.ZeroFilledPages = {3, 4294967295u};
  full.Integrity = full.ForeignKeys = "ok";
  full.OutputPath = "/out/db";
  full.OutputSHA256 = "cd";
  EXPECT_EQ(
      ReportJSON(full),
      R"({"version":1,"status":"restored","requested_txid":"00000000000000ff","recovered_txid":"00000000000000ff",)"
      R"("sources":[{"level":9,"min_txid":"0000000000000001","max_txid":"00000000000000ff","size":4096,"sha256":"ab"}],)"
      R"("rejected":[{"level":0,"min_txid":"0000000000000002","max_txid":"0000000000000002","size":17,)"
      R"("error":"bad \u003cfile\u003e"}],"zero_filled_pages":[3,4294967295],"integrity":"ok","foreign_keys":"ok",)"
      R"("output_path":"/out/db","output_sha256":"cd"})");
}

// ============================================================================
// Chain selection
// ============================================================================

struct Range {
  int level;
  TXID min, max;
};

std::string Name(int level, TXID min, TXID max) { return base::Format("%d:%d-%d", level, min, max); }
std::string Name(const recoveryCandidate& c) { return Name(c.info.Level, c.info.MinTXID, c.info.MaxTXID); }
std::string Name(const RecoveryObject& o) {
  return Name(o.Level, *pgf::ParseTXID(o.MinTXID), *pgf::ParseTXID(o.MaxTXID));
}

std::vector<recoveryCandidate> Candidates(const std::vector<Range>& ranges) {
  std::vector<recoveryCandidate> out;
  for (const Range& r : ranges) {
    recoveryCandidate c;
    c.info.Level = r.level;
    c.info.MinTXID = r.min;
    c.info.MaxTXID = r.max;
    c.object.Level = r.level;
    out.push_back(c);
  }
  return out;
}

// The walk exactly as it reads: rescan from the first candidate at every step.
RecoveryChain LiteralWalk(const std::vector<recoveryCandidate>& sorted, TXID target) {
  RecoveryChain chain;
  while (chain.reached < target) {
    bool found = false;
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (sorted[i].info.MinTXID <= chain.reached + 1 && sorted[i].info.MaxTXID > chain.reached) {
        chain.picks.push_back(i);
        chain.reached = sorted[i].info.MaxTXID;
        found = true;
        break;
      }
    }
    if (!found) break;
  }
  return chain;
}

std::vector<std::string> Picked(const std::vector<recoveryCandidate>& sorted, const RecoveryChain& chain) {
  std::vector<std::string> out;
  for (size_t i : chain.picks) out.push_back(Name(sorted[i]));
  return out;
}

TEST(SelectRecoveryChainTest, EdgeInventories) {
  struct Case {
    const char* name;
    std::vector<Range> files;
    TXID target;
    std::vector<std::string> chain;
    TXID reached;
  };
  const std::vector<Case> cases = {
      {"earlier start wins among equal ends", {{9, 1, 10}, {1, 5, 20}, {0, 11, 20}}, 20, {"9:1-10", "1:5-20"}, 20},
      {"higher level wins among equal ranges", {{1, 1, 100}, {9, 1, 100}}, 100, {"9:1-100"}, 100},
      {"gap stops the walk", {{9, 1, 10}, {0, 12, 20}}, 20, {"9:1-10"}, 10},
      {"furthest reach wins", {{9, 1, 5}, {0, 1, 3}, {0, 4, 9}, {1, 2, 8}, {0, 9, 9}}, 9, {"9:1-5", "0:4-9"}, 9},
      {"single-TXID files", {{0, 1, 1}, {0, 2, 2}, {0, 3, 3}}, 3, {"0:1-1", "0:2-2", "0:3-3"}, 3},
      {"nothing starts at 1", {{0, 2, 5}}, 5, {}, 0},
      {"no candidates", {}, 7, {}, 0},
      {"overlap past current", {{0, 1, 4}, {3, 2, 6}, {0, 6, 8}}, 8, {"0:1-4", "3:2-6", "0:6-8"}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<recoveryCandidate> cands = Candidates(c.files);
    sortRecoveryCandidates(cands);
    RecoveryChain got = selectRecoveryChain(cands, c.target);
    EXPECT_EQ(Picked(cands, got), c.chain);
    EXPECT_EQ(got.reached, c.reached);
  }
}

// Random inventories of every shape: dense and sparse, long compacted runs,
// the same range at several levels, gaps. The fast selection must pick the
// very candidates the literal walk picks and stop where it stops.
TEST(SelectRecoveryChainTest, MatchesTheLiteralWalkOnRandomInventories) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    std::mt19937_64 rng(seed);
    const TXID target = 1 + rng() % (seed % 3 == 0 ? 50 : 4000);
    const size_t n = rng() % (seed % 5 == 0 ? 3000 : 400);
    const unsigned longRuns = rng() % 30;  // percent of files that span far
    std::vector<Range> files;
    while (files.size() < n) {
      if (!files.empty() && rng() % 8 == 0) {
        Range dup = files[rng() % files.size()];
        dup.level = static_cast<int>(rng() % 10);
        files.push_back(dup);
        continue;
      }
      TXID min = rng() % 20 == 0 ? 1 : 1 + rng() % target;
      TXID len = rng() % 100 < longRuns ? rng() % (target / 2 + 1) : rng() % 4;
      files.push_back({static_cast<int>(rng() % 10), min, std::min(target, min + len)});
    }
    std::vector<recoveryCandidate> cands = Candidates(files);
    sortRecoveryCandidates(cands);
    ASSERT_TRUE(std::is_sorted(cands.begin(), cands.end(),
                               [](const recoveryCandidate& a, const recoveryCandidate& b) {
                                 if (a.info.MaxTXID != b.info.MaxTXID) return a.info.MaxTXID > b.info.MaxTXID;
                                 if (a.info.MinTXID != b.info.MinTXID) return a.info.MinTXID < b.info.MinTXID;
                                 return a.info.Level > b.info.Level;
                               }))
        << "seed " << seed;

    RecoveryChain want = LiteralWalk(cands, target);
    RecoveryChain got = selectRecoveryChain(cands, target);
    ASSERT_EQ(got.picks, want.picks) << "seed " << seed << " n " << n << " target " << target;
    ASSERT_EQ(got.reached, want.reached) << "seed " << seed;
  }
}

// ============================================================================
// Runs over a real replica
// ============================================================================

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

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::ReadDir(dir);
  if (entries) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

std::string Slurp(const std::string& path) {
  auto s = base::ReadFileString(path);
  return s ? *s : "<unreadable: " + s.error().message() + ">";
}

// Each test gets a replica root, an output directory, a staging directory
// (TARNWELL_TEMP_DIR) and a system temporary directory (TMPDIR) of its own,
// so that "nothing left behind" is "the directory holds nothing new".
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(History().h) << "history could not be built";
    auto d = base::MkdirTemp("", "recovery-test-*");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
    root_ = dir_ + "/replica";
    out_ = dir_ + "/out dir";
    stage_ = dir_ + "/stage";
    tmp_ = dir_ + "/tmp";
    for (const std::string& p : {root_, out_, stage_, tmp_}) ASSERT_OK(base::Mkdir(p));
    ASSERT_OK(base::Mkdir(root_ + "/pgf"));
    setenv(kTempDirEnv, stage_.c_str(), 1);
    oldTmp_ = base::Getenv("TMPDIR");
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kTempDirEnv);
    if (oldTmp_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
    (void)base::RemoveAll(dir_);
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

  std::string dir_, root_, out_, stage_, tmp_, oldTmp_;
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

// The checksum taken on the hashing pass is the database checksum, however
// the reads cut the pages (the lock page of 512-byte pages is page 2097153,
// so a small database cannot show it; the rule is DatabaseChecksum's).
TEST(DatabaseChecksumReaderTest, MatchesTheDatabaseChecksumForAnyReadSize) {
  const uint32_t ps = 512, commit = 9;
  std::vector<uint8_t> db;
  for (uint32_t p = 1; p <= commit; ++p) {
    auto page = pgfcraft::PageData(ps, p);
    db.insert(db.end(), page.begin(), page.end());
  }
  const pgf::Checksum want = pgf::DatabaseChecksum(base::ConstBytes(db), ps, commit);
  for (size_t chunk : {size_t{1}, size_t{100}, size_t{511}, size_t{512}, size_t{700}, size_t{1 << 20}}) {
    SCOPED_TRACE(chunk);
    base::BytesReader rd{base::ConstBytes(db)};
    DatabaseChecksumReader summed(rd, ps, commit);
    std::vector<uint8_t> buf(chunk);
    std::vector<uint8_t> got;
    for (;;) {
      base::IOResult r = summed.Read(base::Bytes(buf));
      got.insert(got.end(), buf.begin(), buf.begin() + r.n);
      if (r.err) break;
    }
    EXPECT_EQ(got, db);
    EXPECT_EQ(summed.Sum(), want);
  }
}

TEST(PrepareRecoveryOptionsTest, OutputPathRules) {
  auto d = base::MkdirTemp("", "recovery-options-*");
  ASSERT_TRUE(d);
  const std::string dir = *d;
  ASSERT_OK(base::WriteFileString(dir + "/file", "x"));
  ASSERT_EQ(::symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);

  auto dry = prepareRecoveryOptions({"", 7, true});
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->OutputPath, "");
  EXPECT_EQ(dry->TXID, 7u);

  auto fresh = prepareRecoveryOptions({dir + "/sub/../new.db", 0, false});
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->OutputPath, dir + "/new.db");
  auto deep = prepareRecoveryOptions({dir + "/no/such/dir/new.db", 0, false});
  ASSERT_TRUE(deep) << deep.error().message();

  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto rel = prepareRecoveryOptions({"some-relative-name.db", 0, false});
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->OutputPath, std::string(cwd) + "/some-relative-name.db");

  for (const char* name : {"file", "link", ""}) {
    auto got = prepareRecoveryOptions({dir + "/" + name, 0, false});
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "recovery output already exists: " + base::PathClean(dir + "/" + name));
  }
  (void)base::RemoveAll(dir);
}

// ============================================================================
// Applying files
// ============================================================================

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "apply-test-*");
    ASSERT_TRUE(d);
    dir_ = *d;
    auto f = base::File::Open(dir_ + "/db", base::File::kRead | base::File::kWrite | base::File::kCreate);
    ASSERT_TRUE(f);
    db_ = std::move(*f);
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  AppliedHeader Apply(const pgfcraft::File& f, uint32_t pageSize, const Context& ctx = Context::Background()) {
    base::BytesReader rd{base::ConstBytes(f.bytes)};
    return applyRecoveryPGF(ctx, db_, rd, pageSize, present_);
  }
  std::vector<uint32_t> Present(uint32_t upTo) const {
    std::vector<uint32_t> v;
    for (uint32_t p = 1; p <= upTo; ++p) {
      if (present_.Contains(p)) v.push_back(p);
    }
    return v;
  }
  std::vector<uint8_t> Page(uint32_t pgno, uint32_t pageSize) {
    std::vector<uint8_t> b(pageSize);
    base::IOResult r = db_.ReadAt(base::Bytes(b), static_cast<int64_t>(pgno - 1) * pageSize);
    EXPECT_OK(r.err) << r.err.message();
    return b;
  }
  int64_t Size() { return db_.Stat()->size; }

  std::string dir_;
  base::File db_;
  PageSet present_;
};

TEST_F(ApplyTest, SizeAndPresentPagesFollowEachFile) {
  const uint32_t ps = 1024;
  // A snapshot of 6 pages, then a file that shrinks to 3, then one that grows
  // to 5 writing only page 5: page 4 is a hole, not the old page 4.
  AppliedHeader a = Apply(pgfcraft::Snapshot(ps, 6, 2, 1), 0);
  ASSERT_OK(a.err) << a.err.message();
  EXPECT_EQ(a.header.Commit, 6u);
  EXPECT_EQ(Size(), 6 * ps);
  EXPECT_EQ(Present(10), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));

  AppliedHeader b = Apply(pgfcraft::Incremental(ps, 3, 3, 3, {2}, 2), ps);
  ASSERT_OK(b.err) << b.err.message();
  EXPECT_EQ(Size(), 3 * ps);
  EXPECT_EQ(Present(10), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(Page(2, ps), pgfcraft::PageData(ps, 2002));
  EXPECT_EQ(Page(3, ps), pgfcraft::PageData(ps, 1003));

  AppliedHeader c = Apply(pgfcraft::Incremental(ps, 5, 4, 4, {5}, 3), ps);
  ASSERT_OK(c.err) << c.err.message();
  EXPECT_EQ(c.header.MaxTXID, 4u);
  EXPECT_EQ(Size(), 5 * ps);
  EXPECT_EQ(Present(10), (std::vector<uint32_t>{1, 2, 3, 5}));
  EXPECT_EQ(Page(4, ps), std::vector<uint8_t>(ps, 0));
  EXPECT_EQ(Page(5, ps), pgfcraft::PageData(ps, 3005));

  // A snapshot starts over: the file is cut to nothing and every page forgotten.
  AppliedHeader d = Apply(pgfcraft::Snapshot(ps, 2, 9, 4), ps);
  ASSERT_OK(d.err) << d.err.message();
  EXPECT_EQ(Size(), 2 * ps);
  EXPECT_EQ(Present(10), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Page(1, ps), pgfcraft::PageData(ps, 4001));
}

TEST_F(ApplyTest, Failures) {
  const uint32_t ps = 1024;
  ASSERT_OK(Apply(pgfcraft::Snapshot(ps, 3, 2, 1), 0).err);

  // Another page size: refused before anything is written, header returned.
  AppliedHeader other = Apply(pgfcraft::Incremental(4096, 3, 3, 3, {1}), ps);
  EXPECT_EQ(other.err.message(), "recovery source page size changed");
  EXPECT_EQ(other.header.PageSize, 4096u);
  EXPECT_EQ(Page(1, ps), pgfcraft::PageData(ps, 1001));
  EXPECT_EQ(Size(), 3 * ps);

  // A damaged file: the decoder's error as it is.
  pgfcraft::File bad = pgfcraft::Incremental(ps, 3, 3, 3, {2});
  bad.bytes.resize(bad.bytes.size() - 3);
  EXPECT_TRUE(Apply(bad, ps).err);

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(Apply(pgfcraft::Incremental(ps, 3, 3, 3, {2}), ps, ctx).err, base::ErrCanceled);
}

// A writer that records what it is asked to write and can fail.
class RecordingWriter final : public PageWriterAt {
 public:
  base::IOResult WriteAt(base::ConstBytes p, int64_t off) override {
    writes.push_back(off);
    allZero = allZero && std::all_of(p.begin(), p.end(), [](uint8_t b) { return b == 0; });
    sizes.insert(p.size());
    if (failAt && writes.size() == failAt) return {p.size() / 2, err};
    return {p.size(), Error()};
  }
  std::vector<int64_t> writes;
  std::set<size_t> sizes;
  bool allZero = true;
  size_t failAt = 0;
  Error err;
};

TEST(ZeroRecoveryPagesTest, WritesZeroPagesInListOrder) {
  const Error boom = Error::New("boom");
  auto [cancelled, cancel] = base::WithCancel(Context::Background());
  cancel();
  struct Case {
    const char* name;
    std::vector<uint32_t> pages;
    size_t failAt;
    Error failWith;
    Context ctx;
    std::vector<int64_t> writes;
    Error want;
  };
  const std::vector<Case> cases = {
      {"nothing to write", {}, 0, {}, Context::Background(), {}, {}},
      {"list order", {7, 1, 3}, 0, {}, Context::Background(), {6 * 512, 0, 2 * 512}, {}},
      {"short write", {7, 1, 3}, 2, {}, Context::Background(), {6 * 512, 0}, base::ErrShortWrite},
      {"write error", {7, 1, 3}, 2, boom, Context::Background(), {6 * 512, 0}, boom},
      {"cancelled", {7}, 0, {}, cancelled, {}, base::ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    w.failAt = c.failAt;
    w.err = c.failWith;
    Error err = zeroRecoveryPages(c.ctx, w, 512, c.pages);
    EXPECT_EQ(err, c.want) << err.message();
    EXPECT_EQ(w.writes, c.writes);
    EXPECT_TRUE(w.allZero);
    if (!w.writes.empty()) {
      EXPECT_EQ(w.sizes, std::set<size_t>{512});
    }
  }
}

// ============================================================================
// SQLite checks
// ============================================================================

Error Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string msg;
  if (rc == SQLITE_OK) {
    char* m = nullptr;
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &m);
    if (m) msg = m;
    sqlite3_free(m);
  }
  if (msg.empty() && rc != SQLITE_OK) msg = sqlite3_errstr(rc);
  sqlite3_close_v2(db);
  return rc == SQLITE_OK ? Error() : Error::New(msg);
}

// The first row of a query on a read-only connection.
std::string FirstRow(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string out = "<no row>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return out;
}

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every database lives under a directory whose name needs escaping.
    auto d = base::MkdirTemp("", "validate test #1 %41 ?x *");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::string Make(const std::string& name, const std::string& sql) {
    std::string path = dir_ + "/" + name;
    Error err = Exec(path, "PRAGMA journal_mode=DELETE; PRAGMA page_size=1024; " + sql);
    EXPECT_OK(err) << err.message();
    return path;
  }

  std::string dir_;
};

const char* kSchema =
    "CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE TABLE c(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id), v TEXT);"
    "CREATE INDEX c_v ON c(v);"
    "INSERT INTO p VALUES (1, 'one'), (2, 'two');"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
    " INSERT INTO c(pid, v) SELECT i % 2 + 1, printf('value %05d', i) FROM n;";

TEST_F(ValidateTest, SoundDatabaseInAPathThatNeedsEscaping) {
  std::string path = Make("good #%?.db", kSchema);
  EXPECT_OK(validateRecoveredSQLite(Context::Background(), path));
}

// Replicated databases usually run in WAL mode, and a rebuilt image keeps
// that mark in its header; the read-only immutable open must neither need
// nor create the -wal and -shm files.
TEST_F(ValidateTest, WALModeImageWithoutItsLog) {
  std::string path =
      Make("wal #%.db", std::string("PRAGMA journal_mode=WAL;") + kSchema + "PRAGMA wal_checkpoint(TRUNCATE);");
  (void)base::Remove(path + "-wal");
  (void)base::Remove(path + "-shm");
  ASSERT_EQ(Slurp(path).substr(18, 2), std::string("\x02\x02"));
  EXPECT_OK(validateRecoveredSQLite(Context::Background(), path));
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"wal #%.db"});
}

TEST_F(ValidateTest, ForeignKeyViolationEvenWithEnforcementOff) {
  std::string path =
      Make("orphan #%.db", std::string(kSchema) + "PRAGMA foreign_keys=OFF; INSERT INTO c(pid, v) VALUES (99, 'x');");
  EXPECT_EQ(validateRecoveredSQLite(Context::Background(), path).message(), "recovery foreign-key check failed");
}

TEST_F(ValidateTest, IntegrityFailureShowsSQLitesFirstComplaint) {
  std::string path = Make("corrupt.db", kSchema);
  // Overwrite the keys in the cell area of the index's root page, leaving
  // the page structure alone: the index no longer matches its table.
  int root = std::stoi(FirstRow(path, "SELECT rootpage FROM sqlite_schema WHERE name = 'c_v'"));
  std::string bytes = Slurp(path);
  const size_t start = static_cast<size_t>(root - 1) * 1024;
  bool changed = false;
  for (size_t i = start; i + 5 < start + 1024; ++i) {
    if (bytes.compare(i, 5, "value") == 0) bytes.replace(i, 5, "VALUE"), changed = true;
  }
  ASSERT_TRUE(changed);
  ASSERT_OK(base::WriteFileString(path, bytes));
  std::string first = FirstRow(path, "PRAGMA integrity_check");
  ASSERT_NE(first, "ok");
  ASSERT_NE(first, "<no row>");
  EXPECT_EQ(validateRecoveredSQLite(Context::Background(), path).message(), "recovery integrity check: " + first);
}

// Loading the schema, which preparing a check does, stops when the run is
// cancelled; the run then ends with the context's own error.
TEST_F(ValidateTest, CancelledWhileTheSchemaLoads) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < 3000; ++i) sql += base::Format("CREATE TABLE t%d(a INTEGER PRIMARY KEY, b TEXT, c BLOB);", i);
  std::string path = Make("schema.db", sql + "COMMIT;");
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(validateRecoveredSQLite(ctx, path), base::ErrCanceled);
}

TEST_F(ValidateTest, UnopenableFiles) {
  Error missing = validateRecoveredSQLite(Context::Background(), dir_ + "/missing.db");
  EXPECT_TRUE(missing);
  EXPECT_FALSE(missing.message().starts_with("recovery")) << missing.message();

  ASSERT_OK(base::WriteFileString(dir_ + "/junk.db", std::string(4096, 'j')));
  Error junk = validateRecoveredSQLite(Context::Background(), dir_ + "/junk.db");
  EXPECT_TRUE(junk);
}

TEST(RecoverySQLiteURITest, PercentEncodesThePath) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/a/b.db", "file:///a/b.db?mode=ro&immutable=1"},
      {"/dir with space/x#y%z?.db", "file:///dir%20with%20space/x%23y%25z%3F.db?mode=ro&immutable=1"},
      {"/keep/-._~$&+,:;=@", "file:///keep/-._~$&+,:;=@?mode=ro&immutable=1"},
      {"/esc/\"'()*[]\\!", "file:///esc/%22%27%28%29%2A%5B%5D%5C%21?mode=ro&immutable=1"},
      {"/caf\xc3\xa9/\t\x7f", "file:///caf%C3%A9/%09%7F?mode=ro&immutable=1"},
      {"/AZaz09", "file:///AZaz09?mode=ro&immutable=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(recoverySQLiteURI(c.path), c.want) << c.path;
}

// ============================================================================
// Publication
// ============================================================================

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MkdirTemp("", "publish-test-*");
    ASSERT_TRUE(d);
    dir_ = *d;
    source_ = dir_ + "/.orvane-recovery-x.sqlite";
    output_ = dir_ + "/out.db";
    ASSERT_OK(base::WriteFileString(source_, "rebuilt"));
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  SyncDirFunc Sync(Error result) {
    return [this, result](const std::string& d) {
      synced.push_back(d);
      return result;
    };
  }

  std::string dir_, source_, output_;
  std::vector<std::string> synced;
};

TEST_F(PublishTest, LinksAndFlushesTheDirectory) {
  PublishResult r = publishRecoveryFile(Context::Background(), source_, output_, Sync(Error()));
  EXPECT_TRUE(r.linked);
  EXPECT_OK(r.err) << r.err.message();
  EXPECT_EQ(synced, std::vector<std::string>{dir_});
  EXPECT_EQ(Slurp(output_), "rebuilt");
  // A second name of the same file, so removing the temporary name keeps it.
  ASSERT_OK(base::Remove(source_));
  EXPECT_EQ(Slurp(output_), "rebuilt");
  EXPECT_OK(syncDir(dir_));
  EXPECT_TRUE(base::IsNotExist(syncDir(dir_ + "/missing")));
}

// What is published is the open file that was checked and hashed, not
// whatever its temporary name points to by the time of the link.
TEST_F(PublishTest, LinksTheOpenFileNotItsName) {
  auto held = base::File::OpenRead(source_);
  ASSERT_TRUE(held);
  // The file moved away and another put in its place: the file is linked.
  ASSERT_OK(base::Rename(source_, dir_ + "/moved"));
  ASSERT_OK(base::WriteFileString(source_, "someone else's"));
  PublishResult r = publishRecoveryFile(Context::Background(), *held, output_, Sync(Error()));
  ASSERT_OK(r.err) << r.err.message();
  EXPECT_TRUE(r.linked);
  EXPECT_EQ(Slurp(output_), "rebuilt");

  // Another file renamed over it: the file has no name left to link, and
  // nothing is published.
  ASSERT_OK(base::Remove(output_));
  auto again = base::File::OpenRead(source_);
  ASSERT_TRUE(again);
  ASSERT_OK(base::WriteFileString(dir_ + "/swapped", "a third file"));
  ASSERT_OK(base::Rename(dir_ + "/swapped", source_));
  r = publishRecoveryFile(Context::Background(), *again, output_, Sync(Error()));
  EXPECT_FALSE(r.linked);
  EXPECT_TRUE(r.err.message().starts_with("publish recovered database: ")) << r.err.message();
  EXPECT_FALSE(base::Lstat(output_));
}

TEST_F(PublishTest, NeverReplacesAnExistingOutput) {
  ASSERT_OK(base::WriteFileString(output_, "theirs"));
  PublishResult r = publishRecoveryFile(Context::Background(), source_, output_, Sync(Error()));
  EXPECT_FALSE(r.linked);
  EXPECT_TRUE(r.err.message().starts_with("publish recovered database: ")) << r.err.message();
  EXPECT_TRUE(base::IsExist(r.err));
  EXPECT_EQ(Slurp(output_), "theirs");
  EXPECT_TRUE(synced.empty());

  r = publishRecoveryFile(Context::Background(), source_, dir_ + "/missing/out.db", Sync(Error()));
  EXPECT_FALSE(r.linked);
  EXPECT_TRUE(r.err.message().starts_with("publish recovered database: ")) << r.err.message();
  EXPECT_TRUE(base::IsNotExist(r.err));
}

TEST_F(PublishTest, UnconfirmedDurabilityStillReportsTheLink) {
  const Error boom = Error::New("boom");
  PublishResult r = publishRecoveryFile(Context::Background(), source_, output_, Sync(boom));
  EXPECT_TRUE(r.linked);
  EXPECT_EQ(r.err.message(),
            "recovered database exists at " + output_ + " but publication durability is unconfirmed: boom");
  EXPECT_TRUE(base::Is(r.err, boom));
  EXPECT_EQ(Slurp(output_), "rebuilt");
}

TEST_F(PublishTest, Cancellation) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  PublishResult before = publishRecoveryFile(ctx, source_, output_, Sync(Error()));
  EXPECT_FALSE(before.linked);
  EXPECT_EQ(before.err, base::ErrCanceled);
  EXPECT_FALSE(base::Lstat(output_));

  // Cancelled while the directory is flushed: the link stands and is reported.
  auto [ctx2, cancel2] = base::WithCancel(Context::Background());
  PublishResult after = publishRecoveryFile(ctx2, source_, output_, [&](const std::string&) {
    cancel2();
    return Error();
  });
  EXPECT_TRUE(after.linked);
  EXPECT_EQ(after.err, base::ErrCanceled);
}

}  // namespace
}  // namespace tarnwell
