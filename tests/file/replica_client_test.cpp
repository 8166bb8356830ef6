#include "file/replica_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>

#include "base/assert_ok.h"
#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "base/temp_dir_test.h"
#include "internal/file_lock.h"
#include "pgf/pgf_testutil.h"
#include "tarnwell/pgf_craft.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell::file {
namespace {

using base::Context;

class FileClientTest : public base::TempDirTest {
 protected:
  FileClientTest() : base::TempDirTest("file-client-test-*") {}
  void SetUp() override {
    base::TempDirTest::SetUp();
    root_ = dir_ + "/replica";
    stage_ = dir_ + "/stage";
    ASSERT_OK(base::Mkdir(stage_, 0700));
    SetEnv("TARNWELL_TEMP_DIR", stage_);
    client_ = NewReplicaClient(root_);
  }

  void Put(const std::string& path, std::string_view data) {
    ASSERT_OK(MkdirAllForTest(base::PathDir(path)));
    ASSERT_OK(base::WriteFileString(path, data));
  }
  static base::Error MkdirAllForTest(const std::string& dir) {
    if (auto st = base::Stat(dir); st && st->is_dir) return {};
    if (base::Error err = MkdirAllForTest(base::PathDir(dir))) return err;
    base::Error err = base::Mkdir(dir, 0755);
    return err && !base::IsExist(err) ? err : base::Error();
  }
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    if (auto es = base::ReadDir(dir)) {
      for (auto& e : *es) out.push_back(e.name);
    }
    return out;
  }
  pgf::FileInfoSlice List(int level, pgf::TXID seek) {
    auto itr = client_->PGFFiles(Context::Background(), level, seek, false);
    EXPECT_TRUE(itr) << itr.error().message();
    if (!itr) return {};
    auto all = pgf::SliceFileIterator(**itr);
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : pgf::FileInfoSlice{};
  }
  Result<pgf::FileInfoPtr> Write(int level, pgf::TXID minTXID, pgf::TXID maxTXID, const std::vector<uint8_t>& b) {
    base::BytesReader rd{base::ConstBytes(b)};
    return client_->WritePGFFile(Context::Background(), level, minTXID, maxTXID, rd);
  }

  std::string root_, stage_;
  std::shared_ptr<ReplicaClient> client_;
};

TEST_F(FileClientTest, ListsOnlyPGFNamesInOrderFromSeek) {
  const std::string dir = root_ + "/pgf/0";
  Put(dir + "/0000000000000005-0000000000000009.pgf", "12345");
  Put(dir + "/0000000000000001-0000000000000002.pgf", "12");
  Put(dir + "/0000000000000003-0000000000000003.pgf", "123");
  Put(dir + "/0000000000000004-0000000000000004.PGF", "upper-case extension");
  Put(dir + "/readme.txt", "not a pgf file");

  auto all = List(0, 0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->MinTXID, 1u);
  EXPECT_EQ(all[0]->MaxTXID, 2u);
  EXPECT_EQ(all[0]->Size, 2);
  EXPECT_EQ(all[2]->MinTXID, 5u);
  auto st = base::Stat(dir + "/0000000000000005-0000000000000009.pgf");
  ASSERT_TRUE(st);
  EXPECT_EQ(all[2]->CreatedAt, st->mtime);
  for (const auto& f : all) {
    EXPECT_EQ(f->Level, 0);
    EXPECT_EQ(f->PreApplyChecksum, 0u);
    EXPECT_EQ(f->PostApplyChecksum, 0u);
  }

  auto fromThree = List(0, 3);
  ASSERT_EQ(fromThree.size(), 2u);
  EXPECT_EQ(fromThree[0]->MinTXID, 3u);
  EXPECT_EQ(fromThree[1]->MinTXID, 5u);
}

TEST_F(FileClientTest, MissingLevelListsNothing) {
  auto itr = client_->PGFFiles(Context::Background(), 4, 0, true);
  ASSERT_TRUE(itr) << itr.error().message();
  EXPECT_FALSE((*itr)->Next());
  EXPECT_OK((*itr)->Err());
  EXPECT_OK((*itr)->Close());
}

TEST_F(FileClientTest, UnreadableLevelIsAnError) {
  Put(root_ + "/pgf/2", "a file where a directory belongs");
  auto itr = client_->PGFFiles(Context::Background(), 2, 0, false);
  ASSERT_FALSE(itr);
  EXPECT_EQ(base::ErrnoOf(itr.error()), ENOTDIR);
}

TEST_F(FileClientTest, RangedOpens) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  Put(client_->PGFFilePath(3, 1, 4), data);

  struct Case {
    int64_t offset, size;
    std::string want;
  };
  for (const Case& c : {Case{100, 50, data.substr(100, 50)}, Case{100, 0, data.substr(100)}, Case{0, -1, data},
                        Case{990, 50, data.substr(990)}}) {
    auto rc = client_->OpenPGFFile(Context::Background(), 3, 1, 4, c.offset, c.size);
    ASSERT_TRUE(rc) << rc.error().message();
    auto got = base::ReadAll(**rc);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(pgfcraft::AsString(*got), c.want) << "offset " << c.offset << " size " << c.size;
    EXPECT_OK((*rc)->Close());
  }
}

// Whatever sits under a listed name: opening never waits (a FIFO without a
// writer would block open for ever), something that is not a regular file
// gives a stream that fails at once saying so, and a file is read only as
// far as it reached when opened.
TEST_F(FileClientTest, OpensOnlyRegularFilesAndNoFurtherThanTheyReached) {
  const std::string fifo = client_->PGFFilePath(0, 1, 1);
  ASSERT_OK(MkdirAllForTest(base::PathDir(fifo)));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string device = client_->PGFFilePath(0, 2, 2);
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0) << std::strerror(errno);
  const std::string dir = client_->PGFFilePath(0, 3, 3);
  ASSERT_OK(base::Mkdir(dir, 0755));

  for (const auto& [minTXID, path] : std::vector<std::pair<pgf::TXID, std::string>>{{1, fifo}, {2, device}, {3, dir}}) {
    SCOPED_TRACE(path);
    auto opening = std::async(std::launch::async, [&, minTXID = minTXID] {
      return client_->OpenPGFFile(Context::Background(), 0, minTXID, minTXID, 0, 0);
    });
    if (opening.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Unblock the open so that the test can end, then fail.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      FAIL() << "open blocked";
    }
    auto rc = opening.get();
    ASSERT_TRUE(rc) << rc.error().message();
    uint8_t buf[64];
    base::IOResult res = (*rc)->Read(buf);
    EXPECT_EQ(res.n, 0u);
    EXPECT_TRUE(base::Is(res.err, base::ErrNotRegular)) << res.err.message();
    EXPECT_EQ(res.err.message(), "open pgf file " + path + ": open " + path + ": not a regular file");
    EXPECT_OK((*rc)->Close());
  }

  const std::string growing = client_->PGFFilePath(0, 4, 4);
  Put(growing, "0123456789");
  for (const auto& [offset, size] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {4, 0}, {4, 100}, {20, 0}}) {
    auto rc = client_->OpenPGFFile(Context::Background(), 0, 4, 4, offset, size);
    ASSERT_TRUE(rc) << rc.error().message();
    auto f = base::File::Open(growing, base::File::kWrite | base::File::kAppend);
    ASSERT_TRUE(f);
    ASSERT_OK(base::WriteAll(*f, base::AsBytes(std::string_view("more bytes"))));
    auto got = base::ReadAll(**rc);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(pgfcraft::AsString(*got), std::string("0123456789").substr(std::min<int64_t>(offset, 10)))
        << "offset " << offset << " size " << size;
    ASSERT_OK(f->Truncate(10));
  }
}

// A link lists as what it leads to; one that cannot be followed (leading
// nowhere, or round in a loop) lists as itself, so that one such name fails
// when opened instead of failing every listing of its level.
TEST_F(FileClientTest, LinksThatCannotBeFollowedListAsThemselves) {
  const std::string target = client_->PGFFilePath(0, 1, 1);
  ASSERT_OK(MkdirAllForTest(base::PathDir(target)));
  Put(target, std::string(100, 'x'));
  struct Link {
    pgf::TXID txid;
    std::string to;
  };
  for (const Link& l :
       {Link{2, base::PathBase(target)}, Link{3, "nowhere"}, Link{4, base::PathBase(client_->PGFFilePath(0, 4, 4))}}) {
    ASSERT_EQ(::symlink(l.to.c_str(), client_->PGFFilePath(0, l.txid, l.txid).c_str()), 0) << std::strerror(errno);
  }
  auto itr = client_->PGFFiles(Context::Background(), 0, 0, false);
  ASSERT_TRUE(itr) << itr.error().message();
  std::map<pgf::TXID, int64_t> sizes;
  while ((*itr)->Next()) sizes[(*itr)->Item()->MinTXID] = (*itr)->Item()->Size;
  EXPECT_OK((*itr)->Err());
  EXPECT_OK((*itr)->Close());
  EXPECT_EQ(sizes.size(), 4u);
  EXPECT_EQ(sizes[2], 100);
}

TEST_F(FileClientTest, OpenMissingFileIsRecognisablyMissing) {
  auto rc = client_->OpenPGFFile(Context::Background(), 0, 7, 8, 0, 0);
  ASSERT_FALSE(rc);
  EXPECT_TRUE(base::IsNotExist(rc.error()));
  EXPECT_EQ(rc.error().message().rfind("open pgf file " + client_->PGFFilePath(0, 7, 8) + ": ", 0), 0u)
      << rc.error().message();
  const PGFError* pe = base::As<PGFError>(rc.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_TRUE(pe->IsAutoRecoverable());
  EXPECT_EQ(pe->Op, "open");
}

TEST_F(FileClientTest, WriteStoresValidatedFileWithHeaderTime) {
  auto encoded = pgftest::EncodeSnapshot(4096, pgftest::SnapshotPages(4096, 3), 3, 5);
  ASSERT_TRUE(encoded) << encoded.error().message();
  const pgftest::File& f = *encoded;
  auto info = Write(1, 1, 5, f.bytes);
  ASSERT_TRUE(info) << info.error().message();
  const base::SysTime ts{std::chrono::milliseconds(1700000000123)};
  EXPECT_EQ((*info)->Level, 1);
  EXPECT_EQ((*info)->MinTXID, 1u);
  EXPECT_EQ((*info)->MaxTXID, 5u);
  EXPECT_EQ((*info)->Size, static_cast<int64_t>(f.bytes.size()));
  EXPECT_EQ((*info)->CreatedAt, ts);

  const std::string path = client_->PGFFilePath(1, 1, 5);
  auto stored = base::ReadFileString(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, pgfcraft::AsString(f.bytes));
  EXPECT_EQ(Names(client_->PGFLevelDir(1)), std::vector<std::string>{"0000000000000001-0000000000000005.pgf"});
  EXPECT_TRUE(Names(stage_).empty());

  auto listed = List(1, 0);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->CreatedAt, ts);
  EXPECT_EQ(listed[0]->Size, (*info)->Size);
}

// Header timestamps are 64-bit milliseconds that nothing checks; past the
// year 2262 the file's time saturates instead of overflowing, and the file
// itself is stored as it came.
TEST_F(FileClientTest, WriteOfAFarFutureTimestampSaturatesItsTime) {
  for (const int64_t ts : {int64_t{253402300799999}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(ts);
    const pgftest::Pages pages = pgftest::SnapshotPages(4096, 2);
    pgf::Header h = pgftest::MakeHeader(4096, 2, 1, 1);
    h.Timestamp = ts;
    auto encoded = pgftest::EncodeFile(h, pages, pgftest::DatabaseChecksumOf(pages, 4096, 2));
    ASSERT_TRUE(encoded) << encoded.error().message();
    auto info = Write(2, 1, 1, encoded->bytes);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ((*info)->CreatedAt, base::SysTime::max());
    auto listed = List(2, 0);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->CreatedAt, base::SysTime::max());
    EXPECT_EQ(*base::ReadFileString(client_->PGFFilePath(2, 1, 1)), pgfcraft::AsString(encoded->bytes));
    ASSERT_OK(base::Remove(client_->PGFFilePath(2, 1, 1)));
  }
}

TEST_F(FileClientTest, WriteRejectsInvalidStreamsAndPublishesNothing) {
  auto good = pgfcraft::Incremental(512, 10, 6, 7, {2, 9});
  auto flipped = good.bytes;
  flipped[good.endMarkerOffset - 3] ^= 0x40;  // inside the last frame's content checksum

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    pgf::TXID minTXID, maxTXID;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"short stream", std::vector<uint8_t>(good.bytes.begin(), good.bytes.begin() + 60), 6, 7,
       "extract timestamp from PGF header: "},
      {"bad magic",
       [&] {
         auto b = good.bytes;
         b[0] = 'X';
         return b;
       }(),
       6, 7, "extract timestamp from PGF header: invalid PGF file"},
      {"other TXID range", good.bytes, 6, 8, "validate file replica upload: PGF transaction identity mismatch"},
      {"damaged frame", flipped, 6, 7, "validate file replica upload: PGF page: "},
      {"truncated", std::vector<uint8_t>(good.bytes.begin(), good.bytes.end() - 5), 6, 7,
       "validate file replica upload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = Write(0, c.minTXID, c.maxTXID, c.bytes);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message().rfind(c.wantPrefix, 0), 0u) << info.error().message();
    EXPECT_TRUE(Names(client_->PGFLevelDir(0)).empty());
    EXPECT_TRUE(Names(stage_).empty());
  }
}

// An upload of tens of MiB is flushed to the disk behind the copy, on a
// thread of its own: what is stored is still exactly the upload, and a
// damaged one far into the stream is still rejected with nothing left.
TEST_F(FileClientTest, LargeWriteIsStoredWholeOrNotAtAll) {
  constexpr uint32_t kPageSize = 65536, kCommit = 1500;
  auto encoded = pgftest::EncodeSnapshot(kPageSize, pgftest::SnapshotPages(kPageSize, kCommit), kCommit, 3);
  ASSERT_TRUE(encoded) << encoded.error().message();
  const std::vector<uint8_t>& good = encoded->bytes;
  ASSERT_GT(good.size(), size_t{32} << 20);  // flushes behind the copy, then the rest

  auto info = Write(1, 1, 3, good);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)->Size, static_cast<int64_t>(good.size()));
  EXPECT_EQ(*base::ReadFileString(client_->PGFFilePath(1, 1, 3)), pgfcraft::AsString(good));
  ASSERT_OK(base::Remove(client_->PGFFilePath(1, 1, 3)));

  std::vector<uint8_t> damaged = good;
  damaged[damaged.size() - (1 << 20)] ^= 0x40;  // a frame in the last MiB
  auto rejected = Write(1, 1, 3, damaged);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message().rfind("validate file replica upload: ", 0), 0u) << rejected.error().message();
  EXPECT_TRUE(Names(client_->PGFLevelDir(1)).empty());
  EXPECT_TRUE(Names(stage_).empty());
}

TEST_F(FileClientTest, WriteNeverReplacesAnExistingFile) {
  auto first = pgfcraft::Incremental(512, 4, 2, 2, {1}, 1);
  auto second = pgfcraft::Incremental(512, 4, 2, 2, {3}, 2);
  ASSERT_TRUE(Write(0, 2, 2, first.bytes));
  auto again = Write(0, 2, 2, second.bytes);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::IsExist(again.error())) << again.error().message();
  EXPECT_EQ(*base::ReadFileString(client_->PGFFilePath(0, 2, 2)), pgfcraft::AsString(first.bytes));
  EXPECT_EQ(Names(client_->PGFLevelDir(0)).size(), 1u);
  EXPECT_TRUE(Names(stage_).empty());
}

// A temporary file a killed writer left goes with the next write into its
// level; one a live writer holds, one written a moment ago and files that
// are not temporaries stay.
TEST_F(FileClientTest, WriteRemovesTemporariesAKilledWriterLeft) {
  const std::string dir = client_->PGFLevelDir(0);
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(2);
  auto put = [&](const std::string& name, bool aged) {
    Put(dir + "/" + name, "partial");
    if (aged) {
      EXPECT_OK(base::Chtimes(dir + "/" + name, old, old));
    }
  };
  put("0000000000000001-0000000000000001.pgf.11.tmp", true);
  put("0000000000000001-0000000000000001.pgf.22.tmp", true);
  put("0000000000000001-0000000000000001.pgf.33.tmp", false);
  put("notes.txt", true);
  auto holder = base::File::OpenRead(dir + "/0000000000000001-0000000000000001.pgf.22.tmp");
  ASSERT_TRUE(holder);
  ASSERT_OK(internal::TryLockAdvisory(*holder));

  auto f = pgfcraft::Incremental(512, 4, 2, 2, {1}, 1);
  ASSERT_TRUE(Write(0, 2, 2, f.bytes));
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"0000000000000001-0000000000000001.pgf.22.tmp",
                                                  "0000000000000001-0000000000000001.pgf.33.tmp",
                                                  "0000000000000002-0000000000000002.pgf", "notes.txt"}));

  // A process restarted at once after the kill finds its leftover fresh: a
  // later write, once the period has passed, removes it (the period is
  // zero here, so the next write is later enough).
  client_->AbandonedTempAfter = std::chrono::nanoseconds(0);
  ASSERT_TRUE(Write(0, 3, 3, pgfcraft::Incremental(512, 4, 3, 3, {1}, 1).bytes));
  put("0000000000000004-0000000000000004.pgf.44.tmp", false);
  ASSERT_TRUE(Write(0, 4, 4, pgfcraft::Incremental(512, 4, 4, 4, {1}, 1).bytes));
  EXPECT_EQ(Names(dir),
            (std::vector<std::string>{"0000000000000001-0000000000000001.pgf.22.tmp",
                                      "0000000000000002-0000000000000002.pgf", "0000000000000003-0000000000000003.pgf",
                                      "0000000000000004-0000000000000004.pgf", "notes.txt"}));
}

TEST_F(FileClientTest, RacingWritersOfOneNameHaveOneWinner) {
  for (pgf::TXID round = 2; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::vector<pgfcraft::File> files = {pgfcraft::Incremental(512, 64, round, round, {1, 2, 3}, round),
                                               pgfcraft::Incremental(512, 64, round, round, {4, 5}, round + 100)};
    std::vector<Result<pgf::FileInfoPtr>> results(2, Error::New("not run"));
    std::latch start(2);
    {
      std::vector<std::jthread> writers;
      for (size_t i = 0; i < 2; ++i) {
        writers.emplace_back([&, i] {
          start.arrive_and_wait();
          results[i] = Write(0, round, round, files[i].bytes);
        });
      }
    }
    const int wins = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    ASSERT_EQ(wins, 1) << (results[0] ? "" : results[0].error().message()) << " / "
                       << (results[1] ? "" : results[1].error().message());
    const size_t winner = results[0] ? 0 : 1;
    EXPECT_TRUE(base::IsExist(results[1 - winner].error())) << results[1 - winner].error().message();
    EXPECT_EQ(*base::ReadFileString(client_->PGFFilePath(0, round, round)), pgfcraft::AsString(files[winner].bytes));
  }
  EXPECT_EQ(Names(client_->PGFLevelDir(0)).size(), 10u);  // no temporary names left
  EXPECT_TRUE(Names(stage_).empty());
}

TEST_F(FileClientTest, WriteTakesPermissionsFromTheOwnersDatabase) {
  client_->Replica = [] {
    DBFileInfo info;
    info.file.mode = 0640;
    info.dir.mode = 0750;
    return std::optional<DBFileInfo>(info);
  };
  ASSERT_TRUE(Write(2, 1, 1, pgfcraft::Snapshot(512, 1, 1).bytes));
  auto dirSt = base::Stat(client_->PGFLevelDir(2));
  auto fileSt = base::Stat(client_->PGFFilePath(2, 1, 1));
  ASSERT_TRUE(dirSt && fileSt);
  EXPECT_EQ(dirSt->mode, 0750u);
  EXPECT_EQ(fileSt->mode, 0640u);
}

TEST_F(FileClientTest, DeletePGFFilesRemovesInOrderAndToleratesMissing) {
  auto sink = std::make_shared<base::MemorySink>();
  client_->SetLogger(base::Logger(sink, base::Level::kDebug));
  Put(client_->PGFFilePath(0, 1, 1), "a");
  Put(client_->PGFFilePath(0, 2, 2), "b");
  Put(client_->PGFFilePath(0, 3, 3), "c");
  auto fi = [](pgf::TXID t) {
    auto f = std::make_shared<pgf::FileInfo>();
    f->MinTXID = f->MaxTXID = t;
    return pgf::FileInfoPtr(f);
  };
  ASSERT_OK(client_->DeletePGFFiles(Context::Background(), {fi(1), fi(9), fi(3)}));
  EXPECT_EQ(Names(client_->PGFLevelDir(0)), std::vector<std::string>{"0000000000000002-0000000000000002.pgf"});
  const std::vector<std::string> lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("deleting pgf file"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("file.level=0 file.minTXID=0000000000000001 file.maxTXID=0000000000000001 "
                          "file.path=" +
                          client_->PGFFilePath(0, 1, 1)),
            std::string::npos)
      << lines[0];

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  base::Error err = client_->DeletePGFFiles(ctx, {fi(2)});
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(Names(client_->PGFLevelDir(0)).size(), 1u);
}

TEST_F(FileClientTest, DeleteAllRemovesTheRootAndToleratesItsAbsence) {
  Put(client_->PGFFilePath(0, 1, 1), "a");
  Put(client_->PGFFilePath(9, 1, 5), "b");
  ASSERT_OK(client_->DeleteAll(Context::Background()));
  EXPECT_TRUE(base::IsNotExist(base::Stat(root_).error()));
  EXPECT_OK(client_->DeleteAll(Context::Background()));
}

std::string LZ4(std::string_view s) {
  std::vector<uint8_t> in(s.begin(), s.end());
  return pgfcraft::AsString(pgfcraft::LZ4Frame(in));
}

TEST_F(FileClientTest, LegacyLayoutListingsAndOpens) {
  const Context bg = Context::Background();
  const std::string gens = root_ + "/generations";
  const std::string gen = "0123456789abcdef";
  ASSERT_OK(MkdirAllForTest(gens + "/fedcba9876543210"));
  ASSERT_OK(MkdirAllForTest(gens + "/0123456789ABCDEF"));  // upper case: not a generation
  ASSERT_OK(MkdirAllForTest(gens + "/not-a-generation"));
  Put(gens + "/00000000000000aa", "a file, not a generation directory");
  Put(gens + "/" + gen + "/snapshots/00000002.snapshot.lz4", LZ4("snapshot two"));
  Put(gens + "/" + gen + "/snapshots/00000001.snapshot.lz4", LZ4("snapshot one"));
  Put(gens + "/" + gen + "/snapshots/0000000g.snapshot.lz4", "skipped");
  Put(gens + "/" + gen + "/snapshots/readme", "skipped");
  ASSERT_OK(MkdirAllForTest(gens + "/" + gen + "/snapshots/00000003.snapshot.lz4"));
  Put(gens + "/" + gen + "/wal/00000001_00000010.wal.lz4", LZ4("wal 1/16"));
  Put(gens + "/" + gen + "/wal/00000001_00000000.wal.lz4", LZ4("wal 1/0"));
  Put(gens + "/" + gen + "/wal/00000000_00000020.wal.lz4", LZ4("wal 0/32"));
  Put(gens + "/" + gen + "/wal/00000000-00000020.wal.lz4", "skipped");

  auto g = client_->GenerationsV3(bg);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(*g, (std::vector<std::string>{gen, "fedcba9876543210"}));

  auto snaps = client_->SnapshotsV3(bg, gen);
  ASSERT_TRUE(snaps) << snaps.error().message();
  ASSERT_EQ(snaps->size(), 2u);
  EXPECT_EQ((*snaps)[0].Index, 1);
  EXPECT_EQ((*snaps)[1].Index, 2);
  EXPECT_EQ((*snaps)[0].Generation, gen);
  EXPECT_EQ((*snaps)[0].Size, static_cast<int64_t>(LZ4("snapshot one").size()));
  EXPECT_EQ((*snaps)[0].CreatedAt, base::Stat(gens + "/" + gen + "/snapshots/00000001.snapshot.lz4")->mtime);

  auto wal = client_->WALSegmentsV3(bg, gen);
  ASSERT_TRUE(wal) << wal.error().message();
  ASSERT_EQ(wal->size(), 3u);
  EXPECT_EQ(std::make_pair((*wal)[0].Index, (*wal)[0].Offset), std::make_pair(int64_t{0}, int64_t{0x20}));
  EXPECT_EQ(std::make_pair((*wal)[1].Index, (*wal)[1].Offset), std::make_pair(int64_t{1}, int64_t{0}));
  EXPECT_EQ(std::make_pair((*wal)[2].Index, (*wal)[2].Offset), std::make_pair(int64_t{1}, int64_t{0x10}));

  auto rc = client_->OpenSnapshotV3(bg, gen, 2);
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(pgfcraft::AsString(*base::ReadAll(**rc)), "snapshot two");
  EXPECT_OK((*rc)->Close());
  rc = client_->OpenWALSegmentV3(bg, gen, 1, 0x10);
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(pgfcraft::AsString(*base::ReadAll(**rc)), "wal 1/16");
  EXPECT_OK((*rc)->Close());
  EXPECT_TRUE(base::IsNotExist(client_->OpenSnapshotV3(bg, gen, 7).error()));

  // Indexes use all 8 digits: past 0x7fffffff they stay positive and open.
  const std::string high = "00000000000000ff";
  Put(gens + "/" + high + "/snapshots/ffffffff.snapshot.lz4", LZ4("last snapshot"));
  Put(gens + "/" + high + "/snapshots/80000000.snapshot.lz4", LZ4("middle snapshot"));
  Put(gens + "/" + high + "/wal/ffffffff_fffffff0.wal.lz4", LZ4("last wal"));
  snaps = client_->SnapshotsV3(bg, high);
  ASSERT_TRUE(snaps) << snaps.error().message();
  ASSERT_EQ(snaps->size(), 2u);
  EXPECT_EQ((*snaps)[0].Index, int64_t{0x80000000});
  EXPECT_EQ((*snaps)[1].Index, int64_t{0xffffffff});
  wal = client_->WALSegmentsV3(bg, high);
  ASSERT_TRUE(wal) << wal.error().message();
  ASSERT_EQ(wal->size(), 1u);
  EXPECT_EQ(std::make_pair((*wal)[0].Index, (*wal)[0].Offset),
            std::make_pair(int64_t{0xffffffff}, int64_t{0xfffffff0}));
  rc = client_->OpenSnapshotV3(bg, high, (*snaps)[1].Index);
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(pgfcraft::AsString(*base::ReadAll(**rc)), "last snapshot");
  rc = client_->OpenWALSegmentV3(bg, high, (*wal)[0].Index, (*wal)[0].Offset);
  ASSERT_TRUE(rc) << rc.error().message();
  EXPECT_EQ(pgfcraft::AsString(*base::ReadAll(**rc)), "last wal");

  // Missing directories list as empty.
  EXPECT_TRUE(client_->SnapshotsV3(bg, "1111111111111111")->empty());
  EXPECT_TRUE(client_->WALSegmentsV3(bg, "1111111111111111")->empty());
  EXPECT_TRUE(NewReplicaClient(dir_ + "/nowhere")->GenerationsV3(bg)->empty());
}

TEST(FileClientFactory, RegisteredUnderFileScheme) {
  auto c = tarnwell::NewReplicaClientFromURL("file:///var/lib/replica");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Type(), "file");
  auto* fc = dynamic_cast<ReplicaClient*>(c->get());
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(fc->Path(), "/var/lib/replica");

  auto empty = NewReplicaClientFromURL("file", "", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "file replica path required");
}

}  // namespace
}  // namespace tarnwell::file
