// A sweep over a small real replica: every single-bit flip and every
// truncation of every file. Each damaged replica either recovers exactly the
// expected database (through another chain where the damaged file was on
// the first) or fails with nothing published and nothing left behind; it
// never gives another database.
//
// The replica is kept small so that every bit is swept, not a sample: a
// database of 512-byte pages, a snapshot, two incremental files and the
// compacted file that covers both, a few KiB in all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/temp_dir_test.h"
#include "file/replica_client.h"
#include "memory_cap.h"
#include "tarnwell/recovery/recovery.h"
#include "tarnwell/recovery/validated_pgf.h"
#include "tarnwell/tarnwell.h"
#include "testkit/replica_builder.h"

namespace tarnwell {
namespace {

using base::Context;
using testkit::FileSpec;
using testkit::Image;

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  if (auto entries = base::ReadDir(dir)) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

class DamagedReplicaSweep : public base::TempDirTest {
 protected:
  // Thousands of recoveries each flush their rebuilt database: on a memory
  // file system, where a flush costs nothing, when there is one.
  DamagedReplicaSweep() : base::TempDirTest("damaged-replica-*", base::Stat("/dev/shm").ok() ? "/dev/shm" : "") {}
  void SetUp() override {
    base::TempDirTest::SetUp();
    root_ = dir_ + "/replica";
    out_ = dir_ + "/out";
    stage_ = dir_ + "/stage";
    tmp_ = dir_ + "/tmp";
    for (const std::string& p : {root_, out_, stage_, tmp_}) ASSERT_OK(base::Mkdir(p));
    SetEnv(kTempDirEnv, stage_);
    SetEnv("TMPDIR", tmp_);

    auto h = testkit::History::Create(dir_ + "/history.db", 512);
    ASSERT_TRUE(h) << h.error().message();
    history_ = std::move(*h);
    ASSERT_OK(history_->Setup("PRAGMA foreign_keys=ON"));
    ASSERT_OK(
        history_->Tx("CREATE TABLE parent(id INTEGER PRIMARY KEY, name TEXT);"
                     "CREATE TABLE child(id INTEGER PRIMARY KEY, pid INTEGER REFERENCES parent(id), body TEXT)"));
    ASSERT_OK(
        history_->Tx("INSERT INTO parent VALUES (1, 'one'), (2, 'two');"
                     "INSERT INTO child(pid, body) VALUES (1, 'a'), (2, 'b'), (1, 'c')"));
    ASSERT_OK(history_->Tx("UPDATE child SET body = 'changed' WHERE id = 2"));
    ASSERT_OK(history_->Tx("DELETE FROM child WHERE id = 3; INSERT INTO parent VALUES (3, 'three')"));
    ASSERT_EQ(history_->latest(), 4u);

    testkit::ReplicaBuilder b(root_, 512, [this](pgf::TXID t) -> const Image& { return history_->images()[t]; });
    for (const FileSpec& s : files_) {
      auto p = b.Write(s);
      ASSERT_TRUE(p) << p.error().message();
      auto bytes = base::ReadFileString(*p);
      ASSERT_TRUE(bytes);
      paths_.push_back(*p);
      originals_.push_back(*bytes);
    }
    // Both chains to the latest TXID rebuild the same database.
    const Image viaCompacted = b.Expected({files_[0], files_[3]});
    ASSERT_TRUE(viaCompacted == b.Expected({files_[0], files_[1], files_[2]}));
    wantSHA256_ = testkit::SHA256Of(viaCompacted);
  }
  void TearDown() override {
    history_.reset();
    base::TempDirTest::TearDown();
  }

  // Recovers the latest TXID with file `i` holding `bytes`, then puts the
  // file back. A dry run validates and hashes exactly as a publishing run
  // does; `publish` also links the output.
  void Check(size_t i, const std::string& bytes, const std::string& what, bool publish) {
    ASSERT_OK(base::WriteFileString(paths_[i], bytes));
    auto client = file::NewReplicaClient(root_);
    const std::string output = publish ? out_ + "/db.sqlite" : "";
    RecoveryResult r = RecoverReplica(Context::Background(), *client, {output, 4, !publish});
    if (!r.err) {
      EXPECT_EQ(r.report.OutputSHA256, wantSHA256_) << what << ": another database was recovered";
      if (publish) {
        auto got = testkit::ReadImage(output);
        ASSERT_TRUE(got) << what;
        EXPECT_EQ(testkit::SHA256Of(*got), wantSHA256_) << what;
        ASSERT_OK(base::Remove(output));
      }
      ++recovered_;
    } else {
      EXPECT_TRUE(Listing(out_).empty()) << what << ": " << r.err.message();
      ++failed_;
    }
    EXPECT_TRUE(Listing(stage_).empty()) << what;
    EXPECT_TRUE(Listing(tmp_).empty()) << what;
    ASSERT_OK(base::WriteFileString(paths_[i], originals_[i]));
  }

  std::string root_, out_, stage_, tmp_;
  std::unique_ptr<testkit::History> history_;
  const std::vector<FileSpec> files_ = {{9, 1, 2, false}, {0, 3, 3, false}, {0, 4, 4, false}, {1, 3, 4, false}};
  std::vector<std::string> paths_, originals_;
  std::string wantSHA256_;
  int recovered_ = 0, failed_ = 0;
};

TEST_F(DamagedReplicaSweep, EveryBitFlipRecoversTheSameDatabaseOrNothing) {
  // Under sanitizers a recovery is far slower: every bit is still swept, of
  // one incremental file (whose damage the other chain must make up for).
  const size_t first = testcap::kMemoryCapWorks ? 0 : 2;
  const size_t last = testcap::kMemoryCapWorks ? paths_.size() : 3;
  for (size_t i = first; i < last; ++i) {
    for (size_t bit = 0; bit < originals_[i].size() * 8; ++bit) {
      std::string bytes = originals_[i];
      bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
      Check(i, bytes, base::Format("%s, bit %d flipped", base::PathBase(paths_[i]), bit), false);
      if (HasFatalFailure()) return;
    }
  }
  // The snapshot has no stand-in, the incremental files have one each; the
  // one file swept under sanitizers has one, so there every flip may recover.
  EXPECT_GT(recovered_, 0);
  if (first == 0) {
    EXPECT_GT(failed_, 0);
  }
}

TEST_F(DamagedReplicaSweep, EveryTruncationRecoversTheSameDatabaseOrNothing) {
  for (size_t i = 0; i < paths_.size(); ++i) {
    for (size_t n = 0; n < originals_[i].size(); ++n) {
      Check(i, originals_[i].substr(0, n), base::Format("%s cut to %d bytes", base::PathBase(paths_[i]), n), true);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(recovered_, 0);
  EXPECT_GT(failed_, 0);
}

// A FIFO or a link to a device under a file's name is rejected with the
// reason, and the run goes on to the other chain: it neither blocks in open
// nor copies an endless stream.
TEST_F(DamagedReplicaSweep, WhatIsNotARegularFileIsRejectedWithTheReason) {
  ASSERT_OK(base::Remove(paths_[1]));
  ASSERT_EQ(::mkfifo(paths_[1].c_str(), 0600), 0);
  ASSERT_OK(base::Remove(paths_[2]));
  ASSERT_EQ(::symlink("/dev/zero", paths_[2].c_str()), 0);
  auto client = file::NewReplicaClient(root_);
  RecoveryResult r = RecoverReplica(Context::Background(), *client, {out_ + "/db.sqlite", 4, false});
  ASSERT_OK(r.err) << r.err.message();
  EXPECT_EQ(r.report.OutputSHA256, wantSHA256_);
  ASSERT_EQ(r.report.Rejected.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r.report.Rejected[i].Error,
              "stage PGF: open pgf file " + paths_[i + 1] + ": open " + paths_[i + 1] + ": not a regular file");
  }
  EXPECT_TRUE(Listing(stage_).empty());
  EXPECT_TRUE(Listing(tmp_).empty());
}

}  // namespace
}  // namespace tarnwell
