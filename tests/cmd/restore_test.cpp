// tarnwell restore through the real binary: agreement with recovery on
// replicas of real SQLite histories, restores to a time, bad input, signals,
// and a follower under load: writer, reader and follower processes, the
// follower killed with SIGKILL and restarted, level 0 compacted behind it and
// a damaged file in its way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "cmd/cmd_testutil.h"
#include "objstore/level_listing.h"
#include "objstore/rfc3339.h"
#include "pgf/pgf.h"
#include "tarnwell/pgf_craft.h"
#include "tarnwell/replica/prefetch.h"
#include "tarnwell/restore/restore.h"
#include "testkit/gcs_server.h"
#include "testkit/replica_builder.h"

namespace cmdtest {
namespace {

using pgf::TXID;
using testkit::FileSpec;
using namespace std::chrono_literals;

std::string Hex(TXID t) { return pgf::TXIDString(t); }

RunSpec Tarnwell(const RecoveryDirs& dirs, std::vector<std::string> args) {
  RunSpec spec = dirs.Spec(std::move(args));
  spec.program = TarnwellPath();
  return spec;
}

// The image with free-list leaves zeroed (their contents are not part of
// the database's state) and page 1's change counter and format versions
// masked (a follower rewrites them).
testkit::Image Canonical(testkit::Image img, uint32_t pageSize) {
  for (uint32_t p : testkit::FreeLeafPages(img, pageSize)) {
    std::fill(img.begin() + static_cast<int64_t>(p - 1) * pageSize, img.begin() + static_cast<int64_t>(p) * pageSize,
              0);
  }
  if (img.size() >= 28) {
    img[18] = img[19] = 0;
    std::fill(img.begin() + 24, img.begin() + 28, 0);
  }
  return img;
}

class RestoreCmdTest : public ::testing::Test {
 protected:
  RestoreCmdTest() : dirs_(scratch_), root_(scratch_.Sub("replica")) {}
  // A replica of the catalogue's history with several levels: a snapshot,
  // level-0 files, level-1 and level-2 compactions and a later snapshot.
  void BuildLevels() {
    const Catalogue& cat = TheCatalogue();
    testkit::ReplicaBuilder b = cat.Builder(root_);
    const TXID last = cat.latest;
    const TXID s1 = last / 4, s2 = last / 2;
    ASSERT_TRUE(b.Write({9, 1, s1}).ok());
    for (TXID t = s1 + 1; t <= last; t++) ASSERT_TRUE(b.Write({0, t, t}).ok());
    ASSERT_TRUE(b.Write({1, s1 + 1, s1 + 5}).ok());
    ASSERT_TRUE(b.Write({2, s1 + 6, s2}).ok());
    ASSERT_TRUE(b.Write({9, 1, s2 + 3}).ok());
    ASSERT_TRUE(b.Write({1, s2 + 4, last - 2}).ok());
  }

  // A test server of its own whose bucket "bkt" holds a copy of the
  // replica under db/.
  std::unique_ptr<testkit::GCSServer> ServeCopyOfReplica() const {
    auto server = testkit::GCSServer::Start();
    EXPECT_OK(server);
    if (!server) return nullptr;
    for (int level : {0, 1, 2, 9}) {
      std::string dir = root_ + "/pgf/" + std::to_string(level);
      for (const std::string& name : Entries(dir)) {
        std::vector<uint8_t> data = ReadBytes(dir + "/" + name);
        (*server)->PutObject("bkt", "db/pgf/" + std::to_string(level) + "/" + name,
                             std::string(data.begin(), data.end()));
      }
    }
    return std::move(*server);
  }

  ScratchDir scratch_;
  RecoveryDirs dirs_;
  std::string root_;
};

// A database whose index no longer matches its table passes SQLite's quick
// check. The captured files carry no database checksums to prove their
// content, so restore checks in full by default and refuses it, as
// orvane-sqlite-recover does; -integrity-check quick is the user's choice.
TEST_F(RestoreCmdTest, DefaultCheckRefusesADamagedIndex) {
  auto h = testkit::History::Create(scratch_.Sub("history") + "/h.db");
  ASSERT_TRUE(h) << h.error().message();
  testkit::History& hist = **h;
  ASSERT_OK(hist.Tx("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c TEXT); CREATE INDEX i ON t(b)"));
  ASSERT_OK(
      hist.Tx("WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 300) "
              "INSERT INTO t(b, c) SELECT printf('b%05d', v), printf('c%05d', 1000 - v) FROM n"));
  ASSERT_OK(hist.Setup("PRAGMA writable_schema = ON"));
  ASSERT_OK(hist.Tx("UPDATE sqlite_schema SET sql = 'CREATE INDEX i ON t(c)' WHERE name = 'i'"));
  testkit::ReplicaBuilder b(root_, hist.pageSize(), [&](TXID t) -> const testkit::Image& { return hist.images()[t]; });
  ASSERT_TRUE(b.Write({9, 1, hist.latest(), false, true}).ok());

  RunResult full = cmdtest::Run(Tarnwell(dirs_, {"restore", root_, dirs_.out + "/full.db"}));
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("integrity check failed"), std::string::npos) << full.err;
  EXPECT_FALSE(base::Stat(dirs_.out + "/full.db"));
  RunResult recover = cmdtest::Run(dirs_.Spec({"--source", root_, "--output", dirs_.out + "/recovered.db"}));
  EXPECT_EQ(recover.status, 1) << recover.out;
  RunResult quick =
      cmdtest::Run(Tarnwell(dirs_, {"restore", "-integrity-check", "quick", root_, dirs_.out + "/quick.db"}));
  EXPECT_EQ(quick.status, 0) << quick.err;
}

TEST_F(RestoreCmdTest, AgreesWithRecovery) {
  BuildLevels();
  const Catalogue& cat = TheCatalogue();
  std::vector<TXID> sample = {cat.latest / 4, cat.latest / 4 + 3, cat.bigIn, cat.bigOut,
                              cat.shrunk,     cat.latest - 1,     cat.latest};
  for (TXID t : sample) {
    SCOPED_TRACE(t);
    const std::string restored = dirs_.out + "/restored-" + Hex(t);
    const std::string recovered = dirs_.out + "/recovered-" + Hex(t);
    RunResult r =
        cmdtest::Run(Tarnwell(dirs_, {"restore", "-txid", Hex(t), "-integrity-check", "full", root_, restored}));
    ASSERT_EQ(r.status, 0) << r.err;
    RunResult v = cmdtest::Run(dirs_.Spec({"--source", root_, "--output", recovered, "--txid", Hex(t)}));
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(Canonical(ReadBytes(restored), cat.PageSize()), Canonical(ReadBytes(recovered), cat.PageSize()));
  }
  // Latest, without -txid.
  RunResult r = cmdtest::Run(Tarnwell(dirs_, {"restore", root_, dirs_.out + "/latest"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Canonical(ReadBytes(dirs_.out + "/latest"), cat.PageSize()), Canonical(cat.At(cat.latest), cat.PageSize()));
  dirs_.ExpectNoLeftovers();
}

TEST_F(RestoreCmdTest, TimestampPicksTheNewestFileCreatedBefore) {
  const Catalogue& cat = TheCatalogue();
  testkit::ReplicaBuilder b = cat.Builder(root_);
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  // File t created at minute t.
  auto write = [&](FileSpec f) {
    auto path = b.Write(f);
    ASSERT_TRUE(path.ok());
    auto at = t0 + std::chrono::minutes(f.maxTXID);
    ASSERT_OK(base::Chtimes(*path, at, at));
  };
  write({9, 1, 3});
  for (TXID t = 4; t <= 12; t++) write({0, t, t});
  for (TXID want : {TXID{3}, TXID{7}, TXID{12}}) {
    SCOPED_TRACE(want);
    const std::string out = dirs_.out + "/at-" + Hex(want);
    std::string ts = tarnwell::objstore::FormatRFC3339(t0 + std::chrono::minutes(want) + 30s);
    RunResult r = cmdtest::Run(Tarnwell(dirs_, {"restore", "-timestamp", ts, root_, out}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Canonical(ReadBytes(out), cat.PageSize()), Canonical(cat.At(want), cat.PageSize()));
  }
}

// What a restore says it restored, with -timestamp how far from the time
// asked, with a warning when only a compacted file follows; a TXID no file
// ends at, for restore and for the recovery command alike; a damaged file in
// the chain, by name.
TEST_F(RestoreCmdTest, SaysWhatItRestoredAndWhatIsNear) {
  const Catalogue& cat = TheCatalogue();
  testkit::ReplicaBuilder b = cat.Builder(root_);
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  auto at = [&](TXID t) { return t0 + std::chrono::minutes(t); };
  // A snapshot to 3, level-0 files 4 to 6, then only a compacted 7-14.
  for (FileSpec f : std::vector<FileSpec>{{9, 1, 3}, {0, 4, 4}, {0, 5, 5}, {0, 6, 6}, {1, 7, 14}}) {
    auto path = b.Write(f);
    ASSERT_TRUE(path.ok());
    ASSERT_OK(base::Chtimes(*path, at(f.maxTXID), at(f.maxTXID)));
  }
  auto timeText = [](std::chrono::system_clock::time_point t) {
    std::string s = tarnwell::objstore::FormatRFC3339(t);  // whole minutes here
    return s.insert(s.size() - 1, ".000");
  };

  const std::string latest = dirs_.out + "/latest";
  RunResult r = cmdtest::Run(Tarnwell(dirs_, {"restore", root_, latest}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "restored TXID " + Hex(14) + " (created " + timeText(at(14)) + ", 5 files) into " + latest + "\n");

  // Asked for a moment after TXID 5: exact, 30 s older, nothing coarser.
  const std::string five = dirs_.out + "/five";
  r = cmdtest::Run(
      Tarnwell(dirs_, {"restore", "-timestamp", tarnwell::objstore::FormatRFC3339(at(5) + 30s), root_, five}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("restored TXID " + Hex(5) + " (created " + timeText(at(5))), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the state restored is 30s older\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("coarser"), std::string::npos) << r.err;

  // Asked for a moment after TXID 9: only 6, and 7-14 merged after it.
  const std::string nine = dirs_.out + "/nine";
  r = cmdtest::Run(
      Tarnwell(dirs_, {"restore", "-json", "-timestamp", tarnwell::objstore::FormatRFC3339(at(9) + 30s), root_, nine}));
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = ParseRecord(r);
  EXPECT_EQ(j["txid"], Hex(6));
  EXPECT_EQ(j["created_at"], timeText(at(6)));
  EXPECT_EQ(j["files"], 4);
  EXPECT_EQ(j["older_than_timestamp_ms"], (3 * 60 + 30) * 1000);
  EXPECT_EQ(j["next_txid"], Hex(14));
  EXPECT_EQ(j["next_created_at"], timeText(at(14)));
  EXPECT_NE(j.value("warning", "").find("only coarser states remain"), std::string::npos) << j.dump();
  EXPECT_NE(r.err.find("level=WARN msg=\"only coarser states remain"), std::string::npos) << r.err;
  EXPECT_EQ(Canonical(ReadBytes(nine), cat.PageSize()), Canonical(cat.At(6), cat.PageSize()));

  // TXID 9 is inside the compacted file: both commands name 6 and 14.
  r = cmdtest::Run(Tarnwell(dirs_, {"restore", "-txid", Hex(9), root_, dirs_.out + "/nine-txid"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("the nearest TXIDs that can be restored are " + Hex(6) + " before it and " + Hex(14) + " after it"),
      std::string::npos)
      << r.err;
  RunResult v = cmdtest::Run(dirs_.Spec({"--source", root_, "--output", dirs_.out + "/rec", "--txid", Hex(9)}));
  EXPECT_EQ(v.status, 1);
  Json rec = ParseRecord(v);
  EXPECT_EQ(rec["status"], "failed");
  EXPECT_EQ(rec["error"], "cannot restore requested TXID " + Hex(9) +
                              ": no chain of the replica's files ends there, though its history goes on; the nearest "
                              "TXIDs that can be restored are " +
                              Hex(6) + " before it and " + Hex(14) + " after it (by the files' names)");

  // A damaged file in the chain is named.
  const std::string fifth = root_ + "/pgf/0/" + pgf::FormatFilename(5, 5);
  std::vector<uint8_t> bytes = ReadBytes(fifth);
  bytes[bytes.size() / 2] ^= 0x20;
  WriteBytes(fifth, bytes);
  r = cmdtest::Run(Tarnwell(dirs_, {"restore", "-txid", Hex(6), root_, dirs_.out + "/damaged"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("; damaged file in the chain: level 0 " + Hex(5) + "-" + Hex(5) + " ("), std::string::npos)
      << r.err;
  EXPECT_FALSE(base::Stat(dirs_.out + "/damaged").ok());
  dirs_.ExpectNoLeftovers();
}

TEST_F(RestoreCmdTest, BadInputIsRefusedAndCreatesNothing) {
  BuildLevels();
  const std::string out = dirs_.out + "/db";
  const std::string existing = dirs_.out + "/existing";
  WriteBytes(existing, {1, 2, 3});
  // Usage errors exit 2, the rest 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string want;
  } cases[] = {
      {{"-txid", Hex(3), "-timestamp", "2024-01-01T00:00:00Z", root_, out},
       2,
       "cannot specify both -txid and -timestamp"},
      {{"-follow", "-txid", Hex(3), root_, out}, 2, "cannot use follow mode with -txid"},
      {{"-follow", "-timestamp", "2024-01-01T00:00:00Z", root_, out}, 2, "cannot use follow mode with -timestamp"},
      {{root_, existing}, 1, "cannot restore, output path already exists: " + existing},
      {{"-txid", Hex(TheCatalogue().latest + 1), root_, out},
       1,
       "cannot calc restore plan: transaction not available: no chain of the replica's files ends at TXID " +
           Hex(TheCatalogue().latest + 1) + "; the nearest TXIDs that can be restored are " +
           Hex(TheCatalogue().latest) + " before it and none after it"},
      {{scratch_.path() + "/nowhere", out}, 1, "replica " + scratch_.path() + "/nowhere does not exist"},
      {{"-timestamp", "yesterday", root_, out}, 2, "invalid -timestamp \"yesterday\": want an RFC 3339 time"},
      {{"-integrity-check", "some", root_, out}, 2, "invalid -integrity-check \"some\": want none, quick or full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> args = {"restore"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = cmdtest::Run(Tarnwell(dirs_, args));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "tarnwell restore: " + c.want + "\n");
    EXPECT_EQ(Entries(dirs_.out), std::vector<std::string>{"existing"});
    EXPECT_EQ(ReadBytes(existing), (std::vector<uint8_t>{1, 2, 3}));
  }
  dirs_.ExpectNoLeftovers();
}

// A file size limit (RLIMIT_FSIZE) that the database outgrows fails the
// write like any other failed write, in a restore and in a recovery: exit 1
// with the cause, not death by the limit's signal with the temporary
// database left behind; nothing is published or left behind.
TEST_F(RestoreCmdTest, AFileSizeLimitFailsCleanly) {
  BuildLevels();
  const std::string out = dirs_.out + "/db";
  struct Case {
    const char* name;
    RunSpec spec;
  } cases[] = {
      {"restore", Tarnwell(dirs_, {"restore", "-integrity-check", "none", root_, out})},
      {"recovery", dirs_.Spec({"--source", root_, "--output", out})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell sets the limit (a few KiB) and becomes the command.
    RunSpec spec = c.spec;
    const std::string command = spec.program.empty() ? BinaryPath() : spec.program;
    spec.args.insert(spec.args.begin(), {"-c", "ulimit -f 16 && exec \"$0\" \"$@\"", command});
    spec.binary = "/bin/sh";
    RunResult r = cmdtest::Run(spec);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE((r.out + r.err).find("File too large"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(Entries(dirs_.out), std::vector<std::string>{});
  }
  dirs_.ExpectNoLeftovers();
}

// A restore stalled in a download is interrupted by SIGINT: exit 1 and
// nothing published or left behind.
TEST_F(RestoreCmdTest, InterruptedRestorePublishesNothing) {
  BuildLevels();
  auto server = ServeCopyOfReplica();
  ASSERT_TRUE(server);
  server->StallDownloadsAfter(100);
  RunSpec spec = Tarnwell(dirs_, {"restore", "gs://bkt/db", dirs_.out + "/db"});
  spec.env["STORAGE_EMULATOR_HOST"] = server->host();
  auto child = Child::Start(spec);
  ASSERT_TRUE(WaitFor([&] { return server->StalledDownloads() > 0; }));
  child->Signal(SIGINT);
  RunResult r = child->Wait();
  server->ReleaseStalls();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("context canceled"), std::string::npos) << r.err;
  EXPECT_EQ(Entries(dirs_.out), std::vector<std::string>{});
  dirs_.ExpectNoLeftovers();
}

// Against a bucket that holds every request back (listings and downloads
// alike, many of them in flight on kept connections), SIGINT ends restore
// and verify through their own way out, with nothing published or left.
TEST_F(RestoreCmdTest, InterruptedWhileEveryRequestWaitsEndsPromptly) {
  BuildLevels();
  for (const auto& args : std::vector<std::vector<std::string>>{{"restore", "gs://bkt/db", dirs_.out + "/db"},
                                                                {"verify", "gs://bkt/db"}}) {
    SCOPED_TRACE(args[0]);
    // A server of its own: the requests held back for the one before stay
    // in flight there.
    auto server = ServeCopyOfReplica();
    ASSERT_TRUE(server);
    server->SetRequestDelay(std::chrono::hours(1));
    RunSpec spec = Tarnwell(dirs_, args);
    spec.env["STORAGE_EMULATOR_HOST"] = server->host();
    auto child = Child::Start(spec);
    ASSERT_TRUE(WaitFor([&] { return server->PeakRequestsInFlight() > 0; }));
    child->Signal(SIGINT);
    RunResult r = child->Wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("context canceled"), std::string::npos) << r.err;
    EXPECT_EQ(Entries(dirs_.out), std::vector<std::string>{});
  }
  dirs_.ExpectNoLeftovers();
}

// A signal in a command's first moments, while its shared libraries are
// still setting themselves up (tests/cmd/preload/hold_start.cpp holds the
// process there, before main, until the signal has been sent), ends it
// through its own way out: an exit status, not death by the signal, and
// nothing left behind.
TEST_F(RestoreCmdTest, SignalAtStartEndsThroughTheCommand) {
  BuildLevels();
  const std::string fifo = scratch_.path() + "/hold.fifo", ready = scratch_.path() + "/hold.ready";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::vector<std::vector<std::string>> commands = {
      {"restore", root_, dirs_.out + "/db"}, {"verify", root_}, {"ls", root_}};
  for (const auto& args : commands) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(args[0] + " " + std::to_string(sig));
      RunSpec spec = Tarnwell(dirs_, args);
      spec.env["LD_PRELOAD"] = std::string(ORVANE_BINARY_DIR) + "/libhold-start.so";
      spec.env["ORVANE_HOLD_START_READY"] = ready;
      spec.env["ORVANE_HOLD_START_FIFO"] = fifo;
      // The sanitizers' runtimes want to be loaded first; here they are not.
      // The options the run was given (init-order checks among them) stay.
      const std::string asan = base::Getenv("ASAN_OPTIONS");
      spec.env["ASAN_OPTIONS"] = (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0";
      auto child = Child::Start(spec);
      ASSERT_TRUE(WaitFor([&] { return base::Stat(ready).ok(); }));
      child->Signal(sig);
      // Let it go on: open the FIFO's end once the process has opened its own.
      int fd = -1;
      ASSERT_TRUE(WaitFor([&] {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 || !child->Running();
      }));
      if (fd >= 0) ::close(fd);
      RunResult r = child->Wait();
      EXPECT_EQ(r.signal, 0) << "killed by the signal";
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
      ASSERT_OK(base::Remove(ready));
      if (base::Error err = base::Remove(dirs_.out + "/db"); err && !base::IsNotExist(err)) ADD_FAILURE() << err;
      EXPECT_EQ(Entries(dirs_.out), std::vector<std::string>{});
      dirs_.ExpectNoLeftovers();
    }
  }
}

// Loads `files` level-0 files into bucket "bkt" at "db" and returns the
// image of the last. The images are a real database's first page and an
// empty table leaf that each transaction stamps, so building the replica
// costs little.
testkit::Image loadStampedReplica(ScratchDir& scratch, const std::string& root, testkit::GCSServer& server,
                                  TXID files) {
  auto h = testkit::History::Create(scratch.Sub("tiny") + "/tiny.db", 4096).value();
  EXPECT_OK(h->Tx("CREATE TABLE t(x)"));
  const testkit::Image base = h->images().back();
  EXPECT_EQ(base.size(), 2 * 4096u);
  std::map<TXID, testkit::Image> images;
  auto imageAt = [&](TXID t) -> const testkit::Image& {
    auto [it, added] = images.try_emplace(t, base);
    if (added && t > 0) {
      // The unused middle of the empty leaf, which no check reads.
      for (int i = 0; i < 8; i++) it->second[4096 + 2000 + i] = static_cast<uint8_t>(t >> (8 * i));
    }
    return it->second;
  };
  testkit::ReplicaBuilder b(root, 4096, imageAt);
  for (TXID t = 1; t <= files; t++) {
    images.clear();
    auto data = b.Build({0, t, t, false, true});
    EXPECT_TRUE(data.ok()) << data.error();
    if (!data.ok()) break;
    server.PutObject("bkt", "db/pgf/0/" + pgf::FormatFilename(t, t), std::string(data->begin(), data->end()));
  }
  images.clear();
  return imageAt(files);
}

// A bucket replica of 50,000 level-0 files restores: the files are fetched
// over a bounded number of kept connections and merged a run at a time (a
// merge of every file at once opened a connection per file and failed).
TEST_F(RestoreCmdTest, FiftyThousandFileBucketReplicaRestoresOverFewConnections) {
  constexpr TXID kFiles = 50000;
  auto server = testkit::GCSServer::Start().value();
  const testkit::Image last = loadStampedReplica(scratch_, root_, *server, kFiles);
  ASSERT_FALSE(HasFailure());
  server->ResetCounts();
  RunSpec spec = Tarnwell(dirs_, {"restore", "gs://bkt/db", dirs_.out + "/db"});
  spec.env["STORAGE_EMULATOR_HOST"] = server->host();
  RunResult r = cmdtest::Run(spec);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(dirs_.out + "/db"), last);
  // One download per file and a listing page per thousand (with the pieces
  // a long level is cut into), over at most the fetches in flight and the
  // listings of the ten levels at once.
  EXPECT_GE(server->RequestsAnswered(), static_cast<int64_t>(kFiles));
  EXPECT_LE(server->RequestsAnswered(), static_cast<int64_t>(kFiles) + 17 * (kFiles / 1000 + 10));
  EXPECT_LE(server->ConnectionsAccepted(),
            tarnwell::kRemoteRequestsInFlight + 10 * tarnwell::objstore::LevelListing::kListingsInFlight);
  dirs_.ExpectNoLeftovers();
}

// Among many downloads in flight on a slow bucket, a file that is refused
// every time ends restore and verify with its error and nothing published
// or left behind; downloads cut short are taken up again and the restore
// is exact.
TEST_F(RestoreCmdTest, AFaultAmongManyRequestsInFlight) {
  auto server = testkit::GCSServer::Start().value();
  const testkit::Image last = loadStampedReplica(scratch_, root_, *server, 3000);
  ASSERT_FALSE(HasFailure());
  // Slow enough that hundreds of requests are in flight at once.
  server->SetRequestDelay(std::chrono::milliseconds(20));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(testkit::GCSServer&)> fault;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"restore, a download refused",
       {"restore", "gs://bkt/db", dirs_.out + "/db"},
       [](testkit::GCSServer& s) { s.FailObject("db/pgf/0/" + pgf::FormatFilename(1234, 1234), 403); },
       true},
      {"verify, a download refused",
       {"verify", "gs://bkt/db"},
       [](testkit::GCSServer& s) { s.FailObject("db/pgf/0/" + pgf::FormatFilename(1234, 1234), 403); },
       true},
      {"restore, downloads cut short",
       {"restore", "gs://bkt/db", dirs_.out + "/db"},
       [](testkit::GCSServer& s) { s.DropDownloadsAfter(100, 5); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->ClearFaults();
    server->ResetCounts();
    c.fault(*server);
    RunSpec spec = Tarnwell(dirs_, c.args);
    spec.env["STORAGE_EMULATOR_HOST"] = server->host();
    RunResult r = cmdtest::Run(spec);
    EXPECT_GT(server->PeakRequestsInFlight(), 16);
    if (c.fails) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find("403"), std::string::npos) << r.err;
      EXPECT_EQ(Entries(dirs_.out), std::vector<std::string>{});
    } else {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadBytes(dirs_.out + "/db"), last);
      ASSERT_OK(base::Remove(dirs_.out + "/db"));
    }
    dirs_.ExpectNoLeftovers();
  }
}

// A bucket that throttles the first downloads (429) is not pressed with more
// requests: the fetches that backed off keep the prefetcher at the threads it
// started with (too few files are left for a round of calm fetches to earn a
// doubling), and the restore is still exact. Unthrottled, a slow bucket does
// draw more requests in flight (the case above).
TEST_F(RestoreCmdTest, AThrottlingBucketIsNotPressedWithMoreRequests) {
  constexpr TXID kFiles = 2 * tarnwell::kPrefetchStartThreads - 1;
  auto server = testkit::GCSServer::Start().value();
  const testkit::Image last = loadStampedReplica(scratch_, root_, *server, kFiles);
  ASSERT_FALSE(HasFailure());
  // Slow enough that requests overlap, as they would at a real bucket.
  server->SetRequestDelay(std::chrono::milliseconds(20));
  server->ResetCounts();
  server->FailNext(static_cast<int>(kFiles), 429, testkit::GCSServer::Op::kDownload);
  RunSpec spec = Tarnwell(dirs_, {"restore", "gs://bkt/db", dirs_.out + "/db"});
  spec.env["STORAGE_EMULATOR_HOST"] = server->host();
  RunResult r = cmdtest::Run(spec);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadBytes(dirs_.out + "/db"), last);
  int throttled = 0;
  for (const auto& q : server->Requests()) throttled += q.status == 429 ? 1 : 0;
  EXPECT_EQ(throttled, static_cast<int>(kFiles));
  EXPECT_LE(server->PeakRequestsInFlight(), tarnwell::kPrefetchStartThreads);
  dirs_.ExpectNoLeftovers();
}

// A process that may open few descriptors (both limits set, so that the
// command cannot raise its own) keeps fewer downloads in flight on a slow
// bucket, each holding several of them, instead of exhausting them: restore
// and recovery of more files than it may open succeed, byte-exact. They
// failed once the fetches outgrew the limit (the database or a staged copy
// could no longer be opened).
TEST_F(RestoreCmdTest, FewDescriptorsBoundTheDownloadsInFlight) {
  auto server = testkit::GCSServer::Start().value();
  const testkit::Image last = loadStampedReplica(scratch_, root_, *server, 2000);
  ASSERT_FALSE(HasFailure());
  // Slow enough that the fetchers would grow to hundreds.
  server->SetRequestDelay(std::chrono::milliseconds(5));
  const std::string out = dirs_.out + "/db";
  struct Case {
    const char* name;
    RunSpec spec;
  } cases[] = {
      {"restore", Tarnwell(dirs_, {"restore", "gs://bkt/db", out})},
      {"recovery", dirs_.Spec({"--source", "gs://bkt/db", "--output", out})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSpec spec = c.spec;
    const std::string command = spec.program.empty() ? BinaryPath() : spec.program;
    spec.args.insert(spec.args.begin(), {"-c", "ulimit -n 128 && exec \"$0\" \"$@\"", command});
    spec.binary = "/bin/sh";
    spec.env["STORAGE_EMULATOR_HOST"] = server->host();
    server->ResetCounts();
    RunResult r = cmdtest::Run(spec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadBytes(out), last);
    // A quarter of the descriptors, and the listings of the ten levels.
    EXPECT_LE(server->PeakRequestsInFlight(), 128 / 4 / tarnwell::kDescriptorsPerRequest + 10);
    ASSERT_OK(base::Remove(out));
  }
  dirs_.ExpectNoLeftovers();
}

// A follower under test and reader processes checking the bank's invariants
// on its database: the follower is killed with SIGKILL at random moments and
// restarted with the same command.
class FollowCmdTest : public ::testing::Test {
 protected:
  FollowCmdTest()
      : dirs_(scratch_),
        root_(scratch_.path() + "/replica"),
        follower_(dirs_.out + "/follower.db"),
        followSpec_(Tarnwell(dirs_, {"restore", "-follow", "-follow-interval", "30ms", root_, follower_})) {}

  static RunSpec Workload(std::vector<std::string> args) {
    RunSpec spec;
    spec.program = ToolPath("follow-workload");
    spec.args = std::move(args);
    return spec;
  }

  // Starts the follower once the replica has a first file, then the readers.
  void StartFollowerAndReaders(const std::string& firstLevelDir) {
    ASSERT_TRUE(WaitFor([&] { return !Entries(root_ + "/pgf/" + firstLevelDir).empty(); }));
    follow_ = Child::Start(followSpec_);
    ASSERT_TRUE(WaitFor([&] { return base::Stat(follower_ + "-txid").ok(); }));
    for (int i = 0; i < 3; i++) readers_.push_back(Child::Start(Workload({"read", follower_, stop_})));
  }

  TXID Applied() {
    auto t = tarnwell::ReadTXIDFile(follower_);
    return t.ok() ? *t : 0;
  }

  // Kills the follower `times` times, each once it has moved on (or
  // `settled` says it will not) and after a random pause, and restarts it.
  void KillAndRestart(int times, const std::function<bool()>& settled) {
    std::mt19937 rng(std::random_device{}());
    for (int kill = 0; kill < times; kill++) {
      TXID before = Applied();
      ASSERT_TRUE(WaitFor([&] { return Applied() > before || settled(); }, 120s));
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
      follow_->Signal(SIGKILL);
      RunResult killed = follow_->Wait();
      EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
      follow_ = Child::Start(followSpec_);
    }
  }

  // Once the producer has published its last state, the follower must reach
  // it and end with the primary's pages.
  void FinishWith(Child& producer, TXID finalTXID, const std::string& primary) {
    RunResult produced = producer.Wait(300s);
    ASSERT_EQ(produced.status, 0) << produced.err;
    ASSERT_TRUE(WaitFor([&] { return Applied() == finalTXID; }, 120s)) << "reached " << Applied();
    StopAll();
    EXPECT_EQ(Canonical(ReadBytes(follower_), 4096), Canonical(ReadBytes(primary), 4096));
  }

  // Stops the readers, which must all have read and found nothing wrong,
  // then the follower, which must have resumed from its TXID file.
  void StopAll() {
    WriteBytes(stop_, {});
    for (auto& reader : readers_) {
      RunResult r = reader->Wait(120s);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_GT(std::atoll(r.out.c_str()), 0) << "the reader never read";
    }
    follow_->Signal(SIGTERM);
    RunResult stopped = follow_->Wait();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("follow mode stopped"), std::string::npos);
    EXPECT_NE(stopped.err.find("resuming follow mode from crash recovery"), std::string::npos);
    EXPECT_FALSE(base::Stat(follower_ + "-journal").ok());
  }

  ScratchDir scratch_;
  RecoveryDirs dirs_;
  const std::string root_, follower_;
  const std::string stop_ = scratch_.path() + "/stop";
  const RunSpec followSpec_;
  std::unique_ptr<Child> follow_;
  std::vector<std::unique_ptr<Child>> readers_;
};

// The catalogue's history as a snapshot and level-0 files.
void BuildCatalogueReplica(const std::string& root) {
  const Catalogue& cat = TheCatalogue();
  testkit::ReplicaBuilder b = cat.Builder(root);
  ASSERT_TRUE(b.Write({9, 1, cat.latest / 2}).ok());
  for (TXID t = cat.latest / 2 + 1; t <= cat.latest; t++) ASSERT_TRUE(b.Write({0, t, t}).ok());
}

// The tools that read a replica agree on odd files: a level-0 file reached
// through a symbolic link is read through it by all of them, and one holding
// a page beyond its own commit is refused by all of them.
TEST_F(FollowCmdTest, TheReadingToolsAgreeOnOddFiles) {
  const Catalogue& cat = TheCatalogue();
  const TXID last = cat.latest;
  struct Case {
    const char* name;
    std::function<void(testkit::ReplicaBuilder&, const std::string& path)> odd;  // the last file
    bool sound;
  } cases[] = {
      {"symlinked",
       [&](testkit::ReplicaBuilder&, const std::string& path) {
         const std::string elsewhere = scratch_.path() + "/elsewhere.pgf";
         ASSERT_OK(base::Rename(path, elsewhere));
         ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
       },
       true},
      {"page beyond its commit",
       [&](testkit::ReplicaBuilder&, const std::string& path) {
         const testkit::Image& before = cat.At(last - 1);
         const testkit::Image& after = cat.At(last);
         const uint32_t ps = cat.PageSize(), commit = static_cast<uint32_t>(after.size() / ps);
         pgf::Header h = pgfcraft::Header(ps, commit, last, last);
         h.Flags = pgf::HeaderFlagNoChecksum;
         h.PreApplyChecksum = 0;
         pgfcraft::Spec spec{h, {}, {}, {}};
         for (uint32_t p = 1; p <= commit; p++) {
           auto page = [&](const testkit::Image& img) {
             return std::vector<uint8_t>(img.begin() + static_cast<int64_t>(p - 1) * ps,
                                         img.begin() + static_cast<int64_t>(p) * ps);
           };
           if (p * ps > before.size() || page(before) != page(after)) spec.pages.push_back({p, page(after)});
         }
         spec.pages.push_back({commit + 1, pgfcraft::PageData(ps, 3)});
         WriteBytes(path, pgfcraft::Build(spec).bytes);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(root_);
    testkit::ReplicaBuilder b = cat.Builder(root_);
    ASSERT_TRUE(b.Write({9, 1, last / 2}).ok());
    for (TXID t = last / 2 + 1; t <= last; t++) ASSERT_TRUE(b.Write({0, t, t}).ok());
    ASSERT_NO_FATAL_FAILURE(c.odd(b, b.PathOf({0, last, last})));
    const TXID want = c.sound ? last : last - 1;
    const std::string recovered = dirs_.out + "/recovered", restored = dirs_.out + "/restored";

    RunResult rec = cmdtest::Run(dirs_.Spec({"--source", root_, "--output", recovered}));
    if (c.sound) {
      ASSERT_EQ(rec.status, 0) << rec.out << rec.err;
      EXPECT_EQ(Canonical(ReadBytes(recovered), cat.PageSize()), Canonical(cat.At(want), cat.PageSize()));
    } else {
      EXPECT_EQ(rec.status, 1);
      EXPECT_NE(rec.out.find("\"error\":\"invalid PGF page order or bounds"), std::string::npos) << rec.out;
    }

    RunResult res = cmdtest::Run(Tarnwell(dirs_, {"restore", root_, restored}));
    EXPECT_EQ(res.status, c.sound ? 0 : 1) << res.err;
    if (c.sound) {
      EXPECT_EQ(Canonical(ReadBytes(restored), cat.PageSize()), Canonical(cat.At(want), cat.PageSize()));
    } else {
      EXPECT_NE(res.err.find("invalid PGF page order or bounds"), std::string::npos) << res.err;
    }

    RunResult ver = cmdtest::Run(Tarnwell(dirs_, {"verify", root_}));
    EXPECT_EQ(ver.status, c.sound ? 0 : 1) << ver.out << ver.err;

    // The follower starts before the last file and applies it, or not.
    (void)base::RemoveAll(follower_);
    (void)base::Remove(follower_ + "-txid");
    const std::string aside = scratch_.path() + "/aside";
    ASSERT_OK(base::Rename(b.PathOf({0, last, last}), aside));
    follow_ = Child::Start(followSpec_);
    ASSERT_TRUE(WaitFor([&] { return Applied() == last - 1; }));
    ASSERT_OK(base::Rename(aside, b.PathOf({0, last, last})));
    if (c.sound) {
      EXPECT_TRUE(WaitFor([&] { return Applied() == last; }));
    } else {
      EXPECT_TRUE(WaitFor([&] {
        return follow_->StderrSoFar().find("invalid PGF page order or bounds") != std::string::npos;
      })) << follow_->StderrSoFar();
      EXPECT_EQ(Applied(), last - 1);
    }
    follow_->Signal(SIGTERM);
    EXPECT_EQ(follow_->Wait().status, 0);
    EXPECT_EQ(Canonical(ReadBytes(follower_), cat.PageSize()), Canonical(cat.At(want), cat.PageSize()));
    for (const std::string& name : Entries(dirs_.out)) ASSERT_OK(base::Remove(dirs_.out + "/" + name));
  }
}

// A second follower on a running one's copy stops at once and names it; once
// the first has stopped, the same command resumes.
TEST_F(FollowCmdTest, OneFollowerPerCopy) {
  ASSERT_NO_FATAL_FAILURE(BuildCatalogueReplica(root_));
  follow_ = Child::Start(followSpec_);
  ASSERT_TRUE(WaitFor([&] { return Applied() == TheCatalogue().latest; }));
  RunResult second = cmdtest::Run(followSpec_);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "tarnwell restore: cannot follow " + follower_ + ": already followed by another process (pid " +
                            std::to_string(follow_->pid()) + ", lock file " + follower_ + "-follow.lock)\n");
  follow_->Signal(SIGTERM);
  ASSERT_EQ(follow_->Wait().status, 0);
  EXPECT_EQ(Entries(dirs_.out), (std::vector<std::string>{"follower.db", "follower.db-txid"}));
  follow_ = Child::Start(followSpec_);
  ASSERT_TRUE(WaitFor([&] { return follow_->StderrSoFar().find("entering follow mode") != std::string::npos; }));
  follow_->Signal(SIGTERM);
  RunResult resumed = follow_->Wait();
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("resuming follow mode from crash recovery"), std::string::npos) << resumed.err;
}

// A first restore killed at any moment, publication included: the same
// command then finishes it (or resumes the published copy), and removes what
// the killed run left.
TEST_F(FollowCmdTest, AFirstRestoreKilledAnywhereResumes) {
  ASSERT_NO_FATAL_FAILURE(BuildCatalogueReplica(root_));
  const TXID latest = TheCatalogue().latest;
  auto finish = [&] {
    follow_ = Child::Start(followSpec_);
    // The TXID file comes before publication: a killed run may have left it.
    EXPECT_TRUE(WaitFor([&] {
      return follow_->StderrSoFar().find("entering follow mode") != std::string::npos || !follow_->Running();
    })) << follow_->StderrSoFar();
    EXPECT_EQ(Applied(), latest);
    follow_->Signal(SIGTERM);
    RunResult r = follow_->Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Entries(dirs_.out), (std::vector<std::string>{"follower.db", "follower.db-txid"}));
    EXPECT_EQ(Canonical(ReadBytes(follower_), TheCatalogue().PageSize()),
              Canonical(TheCatalogue().At(latest), TheCatalogue().PageSize()));
    for (const std::string& name : Entries(dirs_.out)) ASSERT_OK(base::Remove(dirs_.out + "/" + name));
  };
  // How long an undisturbed first restore takes to publish.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(finish());
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::mt19937 rng(std::random_device{}());
  for (int kill = 0; kill < 12; kill++) {
    SCOPED_TRACE(kill);
    auto first = Child::Start(followSpec_);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (took.count() + 1)));
    first->Signal(SIGKILL);
    (void)first->Wait();
    ASSERT_NO_FATAL_FAILURE(finish());
  }
  dirs_.ExpectNoLeftovers();
}

// The value of the sample `series` in a metrics exposition, if it is there.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  for (size_t at = 0; (at = text.find(series + " ", at)) != std::string::npos; at += series.size()) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
  }
  return std::nullopt;
}

// A follower that nothing continues from logs an error every interval and
// shows its lag, in the log and over -metrics-addr; once a snapshot reaches
// past it, it moves on from there.
TEST_F(FollowCmdTest, AStrandedFollowerSaysSoUntilASnapshotLetsItMoveOn) {
  const Catalogue& cat = TheCatalogue();
  testkit::ReplicaBuilder b = cat.Builder(root_);
  const TXID s = cat.latest / 2, m = cat.latest - 6;
  ASSERT_TRUE(b.Write({9, 1, s}).ok());
  for (TXID t = s + 1; t <= m; t++) ASSERT_TRUE(b.Write({0, t, t}).ok());
  RunSpec spec = Tarnwell(
      dirs_, {"restore", "-follow", "-follow-interval", "30ms", "-metrics-addr", "127.0.0.1:0", root_, follower_});
  follow_ = Child::Start(spec);
  ASSERT_TRUE(WaitFor([&] { return Applied() == m; }));
  static const std::regex addrRe(R"(msg="serving metrics" addr=127\.0\.0\.1:([0-9]+))");
  std::smatch port;
  const std::string early = follow_->StderrSoFar();
  ASSERT_TRUE(std::regex_search(early, port, addrRe)) << early;
  httplib::Client cli("127.0.0.1", std::stoi(port[1].str()));
  cli.set_read_timeout(std::chrono::seconds(60));
  const std::string label = "{db=\"" + follower_ + "\"}";
  auto metric = [&](const std::string& name) {
    auto res = cli.Get("/metrics");
    return res && res->status == 200 ? Sample(res->body, name + label) : std::nullopt;
  };

  // TXIDs m+1 to m+5 went into a snapshot and are gone; m+6 is in level 0.
  ASSERT_TRUE(b.Write({0, m + 6, m + 6}).ok());
  const std::string stuck = "cannot move on from TXID " + Hex(m);
  auto count = [&](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) n++;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return count(follow_->StderrSoFar(), stuck) >= 3; })) << follow_->StderrSoFar();
  EXPECT_NE(follow_->StderrSoFar().find("lag_txids=6"), std::string::npos) << follow_->StderrSoFar();
  EXPECT_TRUE(WaitFor([&] { return metric("tarnwell_follow_lag_txids") == 6.0; }));
  EXPECT_EQ(metric("tarnwell_follow_txid"), static_cast<double>(m));
  EXPECT_GE(metric("tarnwell_follow_error_count").value_or(0), 3.0);
  EXPECT_EQ(Applied(), m);

  ASSERT_TRUE(b.Write({9, 1, m + 5}).ok());
  ASSERT_TRUE(WaitFor([&] { return Applied() == m + 6; })) << follow_->StderrSoFar();
  EXPECT_NE(follow_->StderrSoFar().find("moving on from the newest snapshot"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return metric("tarnwell_follow_lag_txids") == 0.0; }));
  EXPECT_EQ(metric("tarnwell_follow_lag_seconds"), 0.0);
  follow_->Signal(SIGTERM);
  RunResult r = follow_->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Canonical(ReadBytes(follower_), cat.PageSize()), Canonical(cat.At(m + 6), cat.PageSize()));
}

// A producer process runs a bank on a real SQLite database and publishes
// each state as a level-0 file, compacting level 0 into level 1 behind the
// follower and publishing one file damaged before replacing it.
TEST_F(FollowCmdTest, ReadersOnlySeeWholeStatesAndTheFollowerCatchesUp) {
  const std::string primary = scratch_.path() + "/primary.db";
  constexpr int kTxs = 240;
  const TXID finalTXID = kTxs + 2;  // after the two set-up transactions

  auto producer = Child::Start(Workload({"produce", root_, primary, std::to_string(kTxs), "15", "25", "60"}));
  ASSERT_NO_FATAL_FAILURE(StartFollowerAndReaders("9"));
  ASSERT_NO_FATAL_FAILURE(KillAndRestart(4, [&] { return !producer->Running(); }));

  ASSERT_NO_FATAL_FAILURE(FinishWith(*producer, finalTXID, primary));
}

// The same bank with retention behind the follower: every 40 transactions a
// snapshot replaces the files it covers. The follower is paused until what it
// needs next exists only in a snapshot, so it must move on from there; a
// second follower is refused each time; then it is killed and restarted.
TEST_F(FollowCmdTest, ReadersOnlySeeWholeStatesWhileTheFollowerIsPausedDoubledAndStarved) {
  const std::string primary = scratch_.path() + "/primary.db";
  constexpr int kTxs = 300;
  const TXID finalTXID = kTxs + 2;
  auto producer = Child::Start(Workload({"produce", root_, primary, std::to_string(kTxs), "15", "25", "0", "40"}));
  ASSERT_NO_FATAL_FAILURE(StartFollowerAndReaders("9"));
  auto newestSnapshot = [&] {
    TXID newest = 0;
    for (const std::string& name : Entries(root_ + "/pgf/9")) {
      if (auto r = pgf::ParseFilename(name)) newest = std::max(newest, r->MaxTXID);
    }
    return newest;
  };
  for (int pause = 0; pause < 3; pause++) {
    SCOPED_TRACE(pause);
    RunResult second = cmdtest::Run(followSpec_);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("already followed by another process (pid " + std::to_string(follow_->pid())),
              std::string::npos)
        << second.err;
    follow_->Signal(SIGSTOP);
    const TXID at = Applied();
    ASSERT_TRUE(WaitFor([&] { return newestSnapshot() > at + 1 || !producer->Running(); }, 120s));
    const TXID snapshot = newestSnapshot();
    follow_->Signal(SIGCONT);
    if (snapshot <= at + 1) break;  // the producer is done
    ASSERT_TRUE(WaitFor([&] { return Applied() >= snapshot; }, 120s)) << follow_->StderrSoFar();
  }
  EXPECT_NE(follow_->StderrSoFar().find("moving on from the newest snapshot"), std::string::npos)
      << follow_->StderrSoFar();
  ASSERT_NO_FATAL_FAILURE(KillAndRestart(2, [&] { return !producer->Running(); }));

  ASSERT_NO_FATAL_FAILURE(FinishWith(*producer, finalTXID, primary));
}

// Behind a real replicator: bank processes commit to a primary in WAL mode
// while `tarnwell replicate` captures it into the replica directory (and
// checkpoints it, so the log restarts and snapshots appear among the
// level-0 files). The follower ends with the primary's accounts.
TEST_F(FollowCmdTest, FollowsARealReplicator) {
  const std::string primary = scratch_.path() + "/primary.db";
  auto digest = [&](const std::string& db) { return cmdtest::Run(Workload({"digest", db})).out; };

  ASSERT_EQ(cmdtest::Run(Workload({"init", primary})).status, 0);
  auto replicate = Child::Start(Tarnwell(dirs_, {"replicate", "-interval", "50ms", "-sync-interval", "50ms",
                                                 "-min-checkpoint-pages", "200", primary, root_}));
  std::vector<std::unique_ptr<Child>> banks;
  for (int i = 0; i < 2; i++)
    banks.push_back(Child::Start(Workload({"bank", primary, "200", "15", std::to_string(i)})));
  ASSERT_NO_FATAL_FAILURE(StartFollowerAndReaders("0"));
  ASSERT_NO_FATAL_FAILURE(KillAndRestart(
      3, [&] { return std::none_of(banks.begin(), banks.end(), [](auto& b) { return b->Running(); }); }));
  for (auto& bank : banks) {
    RunResult r = bank->Wait(300s);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  const std::string want = digest(primary);
  ASSERT_FALSE(want.empty());
  EXPECT_TRUE(WaitFor([&] { return digest(follower_) == want; }, 120s))
      << "follower " << digest(follower_) << ", primary " << want;
  StopAll();
  replicate->Signal(SIGINT);
  RunResult replicated = replicate->Wait(180s);
  EXPECT_EQ(replicated.status, 0) << replicated.err;
  dirs_.ExpectNoLeftovers();
}

}  // namespace
}  // namespace cmdtest
