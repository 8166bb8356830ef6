// The capture cycle through its real causes: an application connection that
// writes and checkpoints between cycles, handles that stop and start again
// on the same metadata directory, and every outcome checked by recovering
// the captured files.
#include "tarnwell/replication/db.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "base/assert_ok.h"
#include "internal/mkdir_all.h"
#include "pgf/decoder.h"
#include "tarnwell/capture_fixture.h"
#include "tarnwell/replication/replica.h"
#include "tarnwell/replication/replication_state.h"
#include "tarnwell/tarnwell.h"

namespace capturetest {
namespace {

const base::Context kCtx = base::Context::Background();

struct Decoded {
  pgf::Header header;
  std::vector<uint32_t> pages;
};

Decoded decodeFile(const std::string& path) {
  Decoded d;
  auto f = base::File::OpenRead(path);
  EXPECT_TRUE(f) << path;
  if (!f) return d;
  pgf::Decoder dec(*f);
  EXPECT_OK(dec.DecodeHeader());
  d.header = dec.Header();
  std::vector<uint8_t> page(d.header.PageSize);
  for (;;) {
    pgf::PageHeader ph;
    base::Error err = dec.DecodePage(ph, page);
    if (base::Is(err, base::ErrEOF)) break;
    EXPECT_OK(err) << err;
    if (err) break;
    d.pages.push_back(ph.Pgno);
  }
  EXPECT_OK(dec.Close());
  return d;
}

std::string l0(const std::string& meta, pgf::TXID t) { return meta + "/pgf/0/" + pgf::FormatFilename(t, t); }

TEST_F(CaptureTest, SnapshotThenIncrementalsThenSkip) {
  App app(dbPath_);
  app.Insert(60);
  auto db = Handle();
  ASSERT_OK(db->Sync(kCtx));
  std::string s1 = app.Content();

  Decoded f1 = decodeFile(l0(meta_, 1));
  EXPECT_EQ(f1.header.WALOffset, 32);
  EXPECT_EQ(f1.pages.size(), f1.header.Commit);  // every page, 1..commit
  EXPECT_EQ(f1.pages.front(), 1u);

  app.Insert(3);
  ASSERT_OK(db->Sync(kCtx));
  std::string s2 = app.Content();
  Decoded f2 = decodeFile(l0(meta_, 2));
  EXPECT_EQ(f2.header.WALOffset, f1.header.WALOffset + f1.header.WALSize);
  EXPECT_LT(f2.pages.size(), f1.pages.size());
  EXPECT_EQ(std::set<uint32_t>(f2.pages.begin(), f2.pages.end()).size(), f2.pages.size());

  ASSERT_OK(db->Sync(kCtx));
  EXPECT_EQ(Logged("sync: skip"), 1);
  EXPECT_EQ(LocalFiles().size(), 2u);

  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(RecoverContent(meta_, 1), s1);
  EXPECT_EQ(RecoverContent(meta_, 2), s2);
  // Close uploaded both.
  EXPECT_EQ(RecoverContent(replicaDir_), s2);
}

// A snapshot of a few megabytes, read from the database file in runs
// straight into the compression jobs, with pages throughout whose newest
// version is in the log and pages past the end of the database file that
// only the log holds: it recovers the database as the application sees it.
TEST_F(CaptureTest, LargeSnapshotTakesPagesFromTheLog) {
  App app(dbPath_);
  app.Insert(1500, 3000);
  app.Checkpoint("TRUNCATE");
  app.Exec("UPDATE t SET b = hex(randomblob(700)) WHERE rowid % 97 = 0");
  app.Insert(200, 3000);
  auto db = Handle();
  ASSERT_OK(db->Sync(kCtx));
  const std::string want = app.Content();

  Decoded f1 = decodeFile(l0(meta_, 1));
  EXPECT_GT(uint64_t{f1.header.Commit} * f1.header.PageSize, uint64_t{4} << 20);
  EXPECT_EQ(f1.pages.size(), f1.header.Commit);
  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(RecoverContent(meta_, 1), want);
}

// A level-0 file the disk has no room for: the cycle fails with the write's
// error, nothing is published and no temporary is left; once there is room
// again the next cycle captures the state.
TEST_F(CaptureTest, FullDiskPublishesNoLevel0File) {
  App app(dbPath_);
  app.Insert(3000);            // a snapshot of well over a megabyte: many blocks of the writer
  app.Checkpoint("TRUNCATE");  // the log stays short: only the level-0 file grows past the limit
  auto db = Handle();
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &lim), 0);
  struct rlimit small = lim;
  small.rlim_cur = 300 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Error err = db->Sync(kCtx);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrnoOf(err), EFBIG) << err.message();
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{});

  ASSERT_OK(db->Sync(kCtx));
  EXPECT_EQ(LocalFiles().size(), 1u);
  const std::string s = app.Content();
  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(RecoverContent(meta_), s);
}

// What the application (or anything else) does to the log between two runs
// of the engine, and what the next cycle must make of it.
TEST_F(CaptureTest, LogChangedBetweenRuns) {
  struct Case {
    const char* name;
    std::function<void(App&)> between;
    std::string reason;  // "" = continue without a snapshot
  };
  std::vector<Case> cases = {
      {"appended", [](App& a) { a.Insert(5); }, ""},
      {"truncated before the engine captured it to its end",
       [](App& a) {
         a.Insert(5);
         a.Checkpoint("TRUNCATE");
       },
       "wal truncated by another process"},
      {"truncated after the engine captured it to its end", [](App& a) { a.Checkpoint("TRUNCATE"); },
       "wal truncated by another process"},
      {"restarted once",
       [](App& a) {
         a.Insert(20);
         a.Checkpoint("PASSIVE");
         a.Insert(1);  // restarts the log over old frames
       },
       "full or restart checkpoint detected, snapshotting"},
      {"restarted twice",
       [](App& a) {
         a.Checkpoint("PASSIVE");
         a.Insert(1);
         a.Checkpoint("PASSIVE");
         a.Insert(1);
       },
       "full or restart checkpoint detected, snapshotting"},
      {"overwritten",
       [](App& a) {
         a.Checkpoint("RESTART");
         a.Insert(200, 800);  // the new generation runs past the old end
       },
       "last page does not exist in last pgf file, wal overwritten by another process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    App app(dbPath_);
    app.Insert(40);
    {
      auto db = Handle();
      ASSERT_OK(db->Sync(kCtx));
      app.Insert(2);
      ASSERT_OK(db->Close(kCtx));
    }
    std::string before = app.Content();
    c.between(app);
    std::string after = app.Content();

    auto db = Handle();
    ASSERT_OK(db->Sync(kCtx));
    ASSERT_OK(db->Close(kCtx));
    auto files = LocalFiles();
    ASSERT_EQ(files.size(), 3u);
    Decoded last = decodeFile(l0(meta_, 3));
    if (c.reason.empty()) {
      EXPECT_LT(last.pages.size(), last.header.Commit);
    } else {
      EXPECT_EQ(Logged("reason=\"" + c.reason + "\""), 1) << c.reason;
      EXPECT_EQ(last.pages.size(), last.header.Commit);  // a snapshot
      EXPECT_EQ(last.header.WALOffset, 32);
    }
    EXPECT_EQ(RecoverContent(meta_, 2), before);
    EXPECT_EQ(RecoverContent(meta_, 3), after);
    EXPECT_EQ(RecoverContent(replicaDir_), after);
  }
}

// The application's own checkpoints while the engine watches: its read
// transaction keeps them from restarting the log under it, and every cycle
// goes on where the last stopped.
TEST_F(CaptureTest, ApplicationCheckpointsWhileWatched) {
  App app(dbPath_);
  app.Insert(30);
  auto db = Handle();
  ASSERT_OK(db->Sync(kCtx));
  std::vector<std::string> states{"", app.Content()};
  for (const char* mode : {"PASSIVE", "FULL", "RESTART", "TRUNCATE", "PASSIVE"}) {
    SCOPED_TRACE(mode);
    app.Insert(4);
    app.Checkpoint(mode);
    app.Insert(2);
    ASSERT_OK(db->Sync(kCtx));
    states.push_back(app.Content());
  }
  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(Logged("snap=true"), 1);  // the first cycle only
  for (pgf::TXID t = 1; t < states.size(); ++t) EXPECT_EQ(RecoverContent(meta_, t), states[t]) << t;
}

// The log removed by hand while the application has it open: its commits
// go to the removed file, out of the engine's reach, so each cycle fails
// and says why (read as an empty log, it passed as truncated and every
// cycle reported success with nothing captured).
TEST_F(CaptureTest, LogRemovedByHandFailsTheCycle) {
  App app(dbPath_);
  app.Insert(30);
  auto db = Handle();
  ASSERT_OK(db->Sync(kCtx));
  ASSERT_OK(base::Remove(dbPath_ + "-wal"));
  app.Insert(5);
  base::Error err = db->Sync(kCtx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("was removed while the database is open"), std::string::npos) << err.message();
  (void)db->Close(kCtx);
}

// A forced truncation that finds the database busy is tried again at the
// next cycle, and the cycle that captured the log still succeeds: a failed
// cycle would back the monitor off and leave what the applications commit
// uncaptured for minutes.
TEST_F(CaptureTest, BusyForcedTruncationIsTriedAgainNextCycle) {
  App app(dbPath_);
  app.Insert(30);
  auto db = Handle();
  db->TruncatePageN = 1;  // every cycle forces one
  db->BusyTimeout = std::chrono::milliseconds(20);
  ASSERT_OK(db->Sync(kCtx));
  app.Insert(5);
  App holder(dbPath_);
  holder.Exec("BEGIN IMMEDIATE");  // the write lock the truncation needs
  base::Error busy = db->Sync(kCtx);
  EXPECT_OK(busy) << busy.message();
  EXPECT_EQ(Logged("truncate checkpoint skipped"), 1);
  holder.Exec("ROLLBACK");
  app.Insert(3);
  ASSERT_OK(db->Sync(kCtx));
  const std::string want = app.Content();
  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(RecoverContent(meta_), want);
  EXPECT_EQ(RecoverContent(replicaDir_), want);
}

// The engine's checkpoints in every mode, each followed by commits that
// start the log over (or, after TRUNCATE, write it anew): every cycle
// continues the history from the new log's header, no file after the first
// is a snapshot, and the engine itself commits nothing (the application's
// data_version, which moves with other connections' commits, stays put while
// it does not write).
TEST_F(CaptureTest, EngineCheckpointsContinueTheLogWithoutSnapshots) {
  App app(dbPath_);
  app.Insert(30);
  auto db = Handle();
  db->MinCheckpointPageN = 5;  // the policy checkpoints after most cycles too
  ASSERT_OK(db->Sync(kCtx));
  std::vector<std::string> states{"", app.Content()};
  auto dataVersion = [&] { return app.Query("PRAGMA data_version"); };
  for (const char* mode : {"PASSIVE", "FULL", "RESTART", "TRUNCATE", "PASSIVE"}) {
    SCOPED_TRACE(mode);
    app.Insert(20);
    ASSERT_OK(db->Sync(kCtx));
    states.push_back(app.Content());
    const int64_t before = dataVersion();
    ASSERT_OK(db->Checkpoint(kCtx, mode));
    ASSERT_OK(db->Sync(kCtx));
    // A truncation starts the log over, which a connection sees as a change.
    if (std::string(mode) != "TRUNCATE") {
      EXPECT_EQ(dataVersion(), before) << "the engine committed";
    }
    app.Insert(3);  // starts the log over
    ASSERT_OK(db->Sync(kCtx));
    states.push_back(app.Content());
  }
  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(Logged("snap=true"), 1);  // the first cycle only
  int restarted = 0;
  for (pgf::TXID t = 1; t < states.size(); ++t) {
    EXPECT_EQ(RecoverContent(meta_, t), states[t]) << t;
    if (t > 1 && decodeFile(l0(meta_, t)).header.WALOffset == 32) ++restarted;
  }
  EXPECT_GE(restarted, 5) << "the log did not start over after the checkpoints";
  EXPECT_EQ(RecoverContent(replicaDir_), states.back());
  EXPECT_EQ(app.Query("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '_tarnwell%'"), 0);
}

// A transaction that reads before it writes, open across the engine's
// cycles and checkpoints, commits: the engine neither overtakes its snapshot
// nor takes the write lock (SQLite gives such a transaction no busy wait for
// it), and its checkpoints do not wait for the transaction's.
TEST_F(CaptureTest, DeferredTransactionAcrossEngineCheckpoints) {
  App app(dbPath_);
  app.Insert(30);
  auto db = Handle();
  db->MinCheckpointPageN = 1;
  ASSERT_OK(db->Sync(kCtx));
  for (const char* mode : {"PASSIVE", "FULL", "RESTART"}) {
    for (bool writing : {false, true}) {
      SCOPED_TRACE(std::string(mode) + (writing ? " while it writes" : " while it reads"));
      app.Insert(10);
      App deferred(dbPath_);
      deferred.Exec("BEGIN; SELECT COUNT(*) FROM t;");
      if (writing) deferred.Exec("INSERT INTO t(b) VALUES ('deferred')");
      ASSERT_OK(db->Sync(kCtx));
      ASSERT_OK(db->Checkpoint(kCtx, mode));
      ASSERT_OK(db->Sync(kCtx));
      deferred.Exec("INSERT INTO t(b) VALUES ('deferred'); COMMIT;");
      ASSERT_OK(db->Sync(kCtx));
    }
  }
  const std::string want = app.Content();
  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(Logged("snap=true"), 1);
  EXPECT_EQ(RecoverContent(meta_), want);
}

// Busy and full are told by SQLite's result code through any wrapping, not
// by the words of a message.
TEST_F(CaptureTest, SQLiteErrorsByResultCode) {
  App app(dbPath_);
  app.Exec("BEGIN IMMEDIATE");
  auto conn = tarnwell::SQLiteConn::Open(dbPath_);
  ASSERT_TRUE(conn);
  base::Error busy = conn->Exec("BEGIN IMMEDIATE");
  ASSERT_TRUE(busy);
  app.Exec("ROLLBACK");
  struct Case {
    base::Error err;
    bool busy, full;
  };
  const Case cases[] = {
      {base::Errorf("checkpoint: %w", busy), true, false},
      {base::Errorf("cycle: %w", tarnwell::SQLiteError(SQLITE_BUSY_SNAPSHOT)), true, false},
      {base::Errorf("cycle: %w", tarnwell::SQLiteError(SQLITE_FULL)), false, true},
      {base::Error::New("database is locked"), false, false},
      {base::Errorf("write: %w", base::Error::New("no space left on device")), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarnwell::DB::isSQLiteBusyError(c.err), c.busy) << c.err;
    EXPECT_EQ(tarnwell::DB::isDiskFullError(c.err), c.full) << c.err;
  }
}

// A process whose local files go before it has published one of its own:
// its first file cannot be published (a directory holds its name) and the
// level-0 directory is gone before the next cycle. Numbering must continue
// after the files it started from, which the replica holds, not start over
// at 1 beneath them.
TEST_F(CaptureTest, LocalFilesLostBeforeTheFirstFileOfAProcess) {
  App app(dbPath_);
  app.Insert(30);
  {
    auto db = Handle();
    ASSERT_OK(db->Sync(kCtx));
    ASSERT_OK(db->Close(kCtx));
  }
  app.Insert(5);
  auto db = Handle();
  ASSERT_OK(tarnwell::internal::MkdirAll(l0(meta_, 2) + "/taken", std::nullopt));
  ASSERT_TRUE(db->Sync(kCtx));
  ASSERT_OK(base::RemoveAll(meta_ + "/pgf"));

  base::Error err = db->Sync(kCtx);
  ASSERT_TRUE(err);
  const tarnwell::PGFError* pe = base::As<tarnwell::PGFError>(err);
  ASSERT_TRUE(pe && pe->IsAutoRecoverable()) << err.message();
  ASSERT_OK(db->ResetLocalState(kCtx));
  ASSERT_OK(db->Sync(kCtx));
  const std::string want = app.Content();
  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{pgf::FormatFilename(2, 2)});
  EXPECT_EQ(RecoverContent(replicaDir_), want);
}

TEST_F(CaptureTest, DatabaseAppearsLater) {
  auto db = Handle();
  ASSERT_OK(db->Sync(kCtx));
  EXPECT_EQ(Logged("sync: no database found"), 1);
  EXPECT_TRUE(LocalFiles().empty());
  App app(dbPath_);
  app.Insert(5);
  ASSERT_OK(db->Sync(kCtx));
  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(RecoverContent(meta_), app.Content());
}

// Characters a URI would read differently are only characters of a name.
TEST_F(CaptureTest, PathThatWouldMisreadAsAURI) {
  dbPath_ = dir_ + "/shop?mode=ro#x%41.db";
  App app(dbPath_);
  app.Insert(10);
  auto db = Handle();
  ASSERT_OK(db->Sync(kCtx));
  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(RecoverContent(meta_), app.Content());
  EXPECT_FALSE(base::Stat(dir_ + "/shop"));
}

TEST_F(CaptureTest, NotADatabase) {
  ASSERT_OK(base::WriteFileString(dbPath_, std::string(8192, 'x')));
  auto db = Handle();
  base::Error err = db->Sync(kCtx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(tarnwell::IsDatabaseUnusable(err)) << err;
  EXPECT_NE(err.message().find("file is not a database"), std::string::npos) << err;
  ASSERT_OK(db->Close(kCtx));
  EXPECT_FALSE(base::Stat(dbPath_ + "-wal"));
}

TEST_F(CaptureTest, OneProcessPerMetadataDirectory) {
  App app(dbPath_);
  auto first = Handle();
  tarnwell::DB second(dbPath_);
  second.SetMetaPath(meta_);
  second.MonitorInterval = std::chrono::nanoseconds(0);
  second.SetReplica(std::make_unique<tarnwell::Replica>(&second, tarnwell::file::NewReplicaClient(replicaDir_)));
  base::Error err = second.Open();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "meta directory " + meta_ + " is in use by another tarnwell process");
  ASSERT_OK(first->Close(kCtx));
  EXPECT_OK(second.Open());
  EXPECT_OK(second.Close(kCtx));
}

// Open clears the engine's own temporary names, nothing else of a directory
// the user chose.
TEST_F(CaptureTest, OpenRemovesOnlyItsOwnTemporaryFiles) {
  std::string ours = meta_ + "/pgf/0/" + pgf::FormatFilename(5, 5) + ".tmp";
  std::string theirs = meta_ + "/notes.tmp";
  std::string theirsDeep = meta_ + "/pgf/0/draft.tmp";
  ASSERT_OK(base::RemoveAll(meta_));
  ASSERT_OK(tarnwell::internal::MkdirAll(meta_ + "/pgf/0", std::nullopt));
  for (const auto& p : {ours, theirs, theirsDeep}) ASSERT_OK(base::WriteFileString(p, "x"));
  auto db = Handle();
  EXPECT_FALSE(base::Stat(ours));
  EXPECT_TRUE(base::Stat(theirs));
  EXPECT_TRUE(base::Stat(theirsDeep));
  ASSERT_OK(db->Close(kCtx));
}

// The replica holds a history the local state does not know (the
// metadata directory lost, or another database's): replication is refused,
// naming both, and nothing is written; after a reset the next file starts a
// new history, a snapshot numbered after the replica's newest TXID.
TEST_F(CaptureTest, ReplicaOfAnotherHistory) {
  App app(dbPath_);
  app.Insert(20);
  {
    auto db = Handle();
    ASSERT_OK(db->Sync(kCtx));
    app.Insert(2);
    ASSERT_OK(db->Close(kCtx));  // replica at 2
  }
  std::string at2 = app.Content();

  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  std::string saved = dir_ + "/meta-copy";
  std::vector<Case> cases = {
      {"metadata deleted", [&] { ASSERT_OK(base::RemoveAll(meta_)); }},
      {"metadata of another history",
       [&] {
         // Same TXIDs, other files: as if restored from another machine.
         ASSERT_OK(base::RemoveAll(meta_));
         auto db = std::make_unique<tarnwell::DB>(dbPath_);
         db->SetMetaPath(meta_);
         db->MonitorInterval = std::chrono::nanoseconds(0);
         db->ShutdownSyncTimeout = std::chrono::nanoseconds(0);
         db->Logger = base::Logger(sink_, base::Level::kTrace);
         auto r = std::make_unique<tarnwell::Replica>(db.get(), tarnwell::file::NewReplicaClient(dir_ + "/other"));
         r->MonitorEnabled = false;
         db->SetReplica(std::move(r));
         ASSERT_OK(db->Open());
         for (int i = 0; i < 6; ++i) {
           app.Insert(1);
           ASSERT_OK(db->Sync(kCtx));
         }
         ASSERT_OK(db->Close(kCtx));
       }},
  };
  pgf::TXID expectNext = 3;
  std::string prev;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    app.Insert(1);
    {
      const std::vector<std::string> before = LocalFiles();
      auto db = Handle();
      base::Error err = db->Sync(kCtx);
      EXPECT_TRUE(tarnwell::IsHistoryConflict(err)) << err;
      EXPECT_NE(err.message().find("holds history"), std::string::npos) << err;
      EXPECT_NE(err.message().find(dbPath_), std::string::npos) << err;
      EXPECT_NE(err.message().find("tarnwell reset"), std::string::npos) << err;
      ASSERT_OK(db->Close(kCtx));
      EXPECT_EQ(LocalFiles(), before) << "touched the local state";
      EXPECT_EQ(RecoverContent(replicaDir_), expectNext == 3 ? at2 : prev);
      tarnwell::DB reset(dbPath_);
      reset.SetMetaPath(meta_);
      ASSERT_OK(reset.ResetMetaDir());
    }
    auto db = Handle();
    ASSERT_OK(db->Sync(kCtx));
    std::string now = app.Content();
    ASSERT_OK(db->Close(kCtx));
    EXPECT_EQ(LocalFiles(), std::vector<std::string>{pgf::FormatFilename(expectNext, expectNext)});
    Decoded d = decodeFile(l0(meta_, expectNext));
    EXPECT_EQ(d.pages.size(), d.header.Commit);
    EXPECT_EQ(RecoverContent(replicaDir_, 2), at2);
    EXPECT_EQ(RecoverContent(replicaDir_), now);
    EXPECT_TRUE(tarnwell::StartsHistory(d.header.NodeID));
    EXPECT_NE(tarnwell::HistoryOf(d.header.NodeID), 0u);
    EXPECT_EQ(Logged("tarnwell reset asked for a new history"), expectNext - 2);
    prev = now;
    ++expectNext;
  }
}

// The database file moved over by another (restored from a copy) while the
// handle runs: the next cycle opens the new file and starts a new history
// with a snapshot, so the replica's TXIDs are states of the old file up to
// the move and of the new one after it, never a mix.
TEST_F(CaptureTest, ReplacedDatabaseFileStartsANewHistory) {
  auto app = std::make_unique<App>(dbPath_);
  app->Insert(30);
  auto db = Handle();
  std::vector<std::string> states{""};
  for (int i = 0; i < 2; ++i) {
    app->Insert(3);
    ASSERT_OK(db->Sync(kCtx));
    states.push_back(app->Content());
  }
  const tarnwell::HistoryID first = db->History();
  ASSERT_OK(db->Replica()->Sync(kCtx));

  const std::string copy = dir_ + "/copy.db";
  {
    App other(copy);
    other.Insert(7);
  }
  app->Insert(2);  // committed to the old file's log, never captured
  app.reset();
  ASSERT_OK(base::Rename(copy, dbPath_));
  (void)base::Remove(dbPath_ + "-wal");
  (void)base::Remove(dbPath_ + "-shm");
  app = std::make_unique<App>(dbPath_);
  app->Insert(1);

  ASSERT_OK(db->Sync(kCtx));
  const std::string now = app->Content();
  EXPECT_EQ(Logged("database file replaced, opening it anew"), 1);
  EXPECT_EQ(Logged("starting a new history with a snapshot"), 1);
  EXPECT_NE(db->History(), first);
  Decoded d = decodeFile(l0(meta_, 3));
  EXPECT_EQ(d.pages.size(), d.header.Commit);
  EXPECT_TRUE(tarnwell::StartsHistory(d.header.NodeID));
  EXPECT_EQ(tarnwell::HistoryOf(d.header.NodeID), db->History());
  EXPECT_EQ(tarnwell::HistoryOf(decodeFile(l0(meta_, 2)).header.NodeID), first);

  app->Insert(1);
  ASSERT_OK(db->Sync(kCtx));
  const std::string later = app->Content();
  ASSERT_OK(db->Replica()->Sync(kCtx));
  ASSERT_OK(db->Close(kCtx));
  for (pgf::TXID t = 1; t <= 2; ++t) EXPECT_EQ(RecoverContent(replicaDir_, t), states[t]);
  EXPECT_EQ(RecoverContent(replicaDir_, 3), now);
  EXPECT_EQ(RecoverContent(replicaDir_, 4), later);
}

// The replica removed under a running handle: the next upload run finds
// the file it last uploaded gone and uploads nothing on top of the void;
// the replica starts again from a snapshot of the database as it is, so it
// restores the last captured state.
TEST_F(CaptureTest, ReplicaRemovedUnderTheHandle) {
  App app(dbPath_);
  app.Insert(20);
  auto db = Handle();
  tarnwell::Replica* r = db->Replica();
  for (int i = 0; i < 2; ++i) {
    app.Insert(2);
    ASSERT_OK(db->Sync(kCtx));
  }
  ASSERT_OK(r->Sync(kCtx));
  ASSERT_OK(base::RemoveAll(replicaDir_));
  app.Insert(2);
  ASSERT_OK(db->Sync(kCtx));
  base::Error err = r->Sync(kCtx);
  EXPECT_TRUE(base::Is(err, tarnwell::ErrReplicaLostHistory)) << err;
  EXPECT_EQ(Entries(replicaDir_ + "/pgf/0"), std::vector<std::string>{});

  ASSERT_OK(db->RestartReplica(kCtx, err));
  ASSERT_OK(db->Sync(kCtx));
  const std::string now = app.Content();
  ASSERT_OK(r->Sync(kCtx));
  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(Entries(replicaDir_ + "/pgf/0"), std::vector<std::string>{pgf::FormatFilename(1, 1)});
  EXPECT_EQ(RecoverContent(replicaDir_), now);
  EXPECT_EQ(Logged("replica lost its history, starting it again with a snapshot"), 1);
}

// The same after a restart: the second run builds on a file that an earlier
// process uploaded and whose local copy is gone by then; the replica
// removed before it is still found before anything goes on top of the void.
TEST_F(CaptureTest, ReplicaRemovedAfterARestart) {
  App app(dbPath_);
  app.Insert(20);
  {
    auto db = Handle();
    ASSERT_OK(db->Sync(kCtx));
    ASSERT_OK(db->Replica()->Sync(kCtx));
    ASSERT_OK(db->Close(kCtx));
  }
  auto db = Handle();
  db->RemoveUploadedFiles = true;  // as replicate runs
  tarnwell::Replica* r = db->Replica();
  app.Insert(2);
  ASSERT_OK(db->Sync(kCtx));
  ASSERT_OK(r->Sync(kCtx));
  ASSERT_OK(base::RemoveAll(replicaDir_));
  app.Insert(2);
  ASSERT_OK(db->Sync(kCtx));
  base::Error err = r->Sync(kCtx);
  EXPECT_TRUE(base::Is(err, tarnwell::ErrReplicaLostHistory)) << err;
  EXPECT_EQ(Entries(replicaDir_ + "/pgf/0"), std::vector<std::string>{});

  ASSERT_OK(db->RestartReplica(kCtx, err));
  ASSERT_OK(db->Sync(kCtx));
  const std::string now = app.Content();
  ASSERT_OK(r->Sync(kCtx));
  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(RecoverContent(replicaDir_), now);
}

// Two processes of one history (its database and metadata copied to a
// second primary): the one whose files no longer continue the replica's
// stops with a conflict naming the replica, before uploading anything on
// top of the other's state; an upload of a TXID the other one wrote is
// refused the same way.
TEST_F(CaptureTest, SecondPrimaryOfOneHistoryStops) {
  auto app = std::make_unique<App>(dbPath_);
  app->Insert(20);
  {
    auto a = Handle();
    ASSERT_OK(a->Sync(kCtx));
    ASSERT_OK(a->Close(kCtx));
  }
  const std::string db2 = dir_ + "/second.db", meta2 = dir_ + "/meta2";
  app->Exec("VACUUM INTO '" + db2 + "'");
  std::filesystem::copy(meta_, meta2, std::filesystem::copy_options::recursive);
  App app2(db2);

  auto a = Handle();
  auto b = Handle(db2, meta2);
  app2.Insert(3);
  ASSERT_OK(b->Sync(kCtx));  // continues the replica's TXID 1
  app->Insert(2);
  ASSERT_OK(a->Sync(kCtx));
  ASSERT_OK(a->Replica()->Sync(kCtx));
  ASSERT_OK(b->Replica()->Sync(kCtx));  // level with the replica: nothing to upload

  base::Error refused = b->Replica()->uploadPGFFile(kCtx, 0, 2, 2);
  EXPECT_TRUE(tarnwell::IsHistoryConflict(refused)) << refused.message();
  app2.Insert(3);
  ASSERT_OK(b->Sync(kCtx));
  base::Error err = b->Replica()->Sync(kCtx);
  EXPECT_TRUE(tarnwell::IsHistoryConflict(err)) << err;
  EXPECT_NE(err.message().find("another process"), std::string::npos) << err;
  EXPECT_NE(err.message().find(tarnwell::HistoryString(a->History())), std::string::npos) << err;

  app->Insert(1);
  ASSERT_OK(a->Sync(kCtx));
  const std::string now = app->Content();
  ASSERT_OK(a->Replica()->Sync(kCtx));
  ASSERT_OK(b->Close(kCtx));
  ASSERT_OK(a->Close(kCtx));
  EXPECT_EQ(RecoverContent(replicaDir_), now);
}

TEST_F(CaptureTest, ReplicaUploadsInOrderAndRecoversFromLostLocalFiles) {
  App app(dbPath_);
  app.Insert(10);
  auto db = Handle();
  tarnwell::Replica* r = db->Replica();
  EXPECT_EQ(r->Sync(kCtx).message(), "no position, waiting for data");
  std::vector<std::string> states{""};
  for (int i = 0; i < 4; ++i) {
    app.Insert(2);
    ASSERT_OK(db->Sync(kCtx));
    states.push_back(app.Content());
  }
  ASSERT_OK(r->Sync(kCtx));
  EXPECT_EQ(Logged("pgf file uploaded"), 4);
  EXPECT_EQ(r->Pos().TXID, 4u);
  auto st = db->GetSyncStatus(kCtx);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->InSync);

  // Files 5 and 6 captured; 5 is lost before it is uploaded.
  for (int i = 0; i < 2; ++i) {
    app.Insert(2);
    ASSERT_OK(db->Sync(kCtx));
  }
  ASSERT_OK(base::Remove(l0(meta_, 5)));
  base::Error err = r->Sync(kCtx);
  ASSERT_TRUE(err);
  const tarnwell::PGFError* pe = base::As<tarnwell::PGFError>(err);
  ASSERT_NE(pe, nullptr) << err;
  EXPECT_TRUE(pe->IsAutoRecoverable());
  EXPECT_TRUE(r->Pos().IsZero());  // forgotten after the failure

  ASSERT_OK(db->ResetLocalState(kCtx));
  app.Insert(1);
  ASSERT_OK(db->Sync(kCtx));
  std::string now = app.Content();
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{pgf::FormatFilename(5, 5)});
  ASSERT_OK(r->Sync(kCtx));
  ASSERT_OK(db->Close(kCtx));
  for (pgf::TXID t = 1; t <= 4; ++t) EXPECT_EQ(RecoverContent(replicaDir_, t), states[t]);
  EXPECT_EQ(RecoverContent(replicaDir_, 5), now);
}

// The replication state follows the replica's TXID (and is not rewritten
// while it stands still); a failure to write it never fails an upload; the
// reset of a closed handle's directory is refused while another handle holds
// it and removes only the engine's files.
TEST_F(CaptureTest, ReplicationStateAndReset) {
  App app(dbPath_);
  app.Insert(10);
  auto db = Handle();
  tarnwell::Replica* r = db->Replica();
  r->URL = replicaDir_;
  const std::string state = meta_ + "/" + tarnwell::ReplicationStateFileName;
  auto recorded = [&]() -> pgf::TXID {
    auto s = tarnwell::ReadReplicationState(meta_);
    EXPECT_TRUE(s && *s) << (s ? "no record" : s.error().message());
    if (!s || !*s) return 0;
    EXPECT_EQ((*s)->Replica, replicaDir_);
    return (*s)->ReplicaTXID;
  };
  ASSERT_OK(db->Sync(kCtx));
  ASSERT_OK(r->Sync(kCtx));
  EXPECT_EQ(recorded(), 1u);
  uint64_t ino = base::Stat(state)->ino;
  ASSERT_OK(r->Sync(kCtx));
  EXPECT_EQ(base::Stat(state)->ino, ino) << "rewritten though the replica did not move";
  app.Insert(1);
  ASSERT_OK(db->Sync(kCtx));
  ASSERT_OK(r->Sync(kCtx));
  EXPECT_EQ(recorded(), 2u);

  // The record's name taken by a directory: uploads go on, one warning.
  ASSERT_OK(base::Remove(state));
  ASSERT_OK(tarnwell::internal::MkdirAll(state + "/x", std::nullopt));
  for (int i = 0; i < 2; ++i) {
    app.Insert(1);
    ASSERT_OK(db->Sync(kCtx));
    ASSERT_OK(r->Sync(kCtx));
  }
  EXPECT_EQ(r->Pos().TXID, 4u);
  EXPECT_EQ(Logged("cannot record replication state"), 1);
  EXPECT_FALSE(base::Stat(meta_ + "/" + tarnwell::ReplicationStateTempName));
  ASSERT_OK(base::RemoveAll(state));
  ASSERT_OK(r->Sync(kCtx));
  EXPECT_EQ(recorded(), 4u);

  ASSERT_OK(base::WriteFileString(meta_ + "/notes", "mine"));
  ASSERT_OK(tarnwell::internal::MkdirAll(meta_ + "/pgf/3", std::nullopt));
  ASSERT_OK(base::WriteFileString(meta_ + "/pgf/0/draft.tmp", "mine"));
  tarnwell::DB other(dbPath_);
  other.SetMetaPath(meta_);
  other.Logger = base::Logger(sink_, base::Level::kTrace);
  base::Error err = other.ResetMetaDir();
  EXPECT_TRUE(base::Is(err, tarnwell::ErrMetaDirInUse)) << err;
  EXPECT_EQ(LocalFiles().size(), 5u);
  ASSERT_OK(db->Close(kCtx));
  ASSERT_OK(other.ResetMetaDir());
  auto names = [](const std::string& dir) {
    std::vector<std::string> out;
    if (auto e = base::ReadDir(dir); e) {
      for (const auto& x : *e) out.push_back(x.name);
    }
    return out;
  };
  EXPECT_EQ(names(meta_), (std::vector<std::string>{"lock", "notes", "pgf", tarnwell::HistoryFileName}));
  EXPECT_EQ(names(meta_ + "/pgf"), std::vector<std::string>{"0"});
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{"draft.tmp"});
  ASSERT_OK(base::Remove(meta_ + "/pgf/0/draft.tmp"));

  // The next handle starts over with a snapshot after the replica's TXID.
  app.Insert(1);
  db = Handle();
  ASSERT_OK(db->Sync(kCtx));
  std::string now = app.Content();
  ASSERT_OK(db->Close(kCtx));
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{pgf::FormatFilename(5, 5)});
  EXPECT_EQ(RecoverContent(replicaDir_), now);
}

// The shutdown upload's attempts end with whichever comes first of the
// caller's context and the second interrupt (Done), long before the timeout.
TEST_F(CaptureTest, ShutdownUploadEndsWithItsContextOrTheInterrupt) {
  struct Case {
    const char* name;
    bool cancelCtx, cancelDone;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"caller's context ended", true, false, "after 0 attempts: context canceled"},
                                         {"interrupted", false, true, "after 0 attempts: context canceled"}}) {
    SCOPED_TRACE(c.name);
    auto db = Handle();  // no level-0 file: every upload run fails
    db->ShutdownSyncTimeout = std::chrono::minutes(2);
    auto [done, stopDone] = base::WithCancel(base::Context::Background());
    auto [ctx, stopCtx] = base::WithCancel(base::Context::Background());
    db->Done = done;
    if (c.cancelCtx) stopCtx();
    if (c.cancelDone) stopDone();
    base::Error err = db->syncReplicaWithRetry(ctx);
    EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err;
    EXPECT_EQ(err.message(), c.want);
    stopCtx();
    stopDone();
    db->ShutdownSyncTimeout = std::chrono::nanoseconds(0);
    ASSERT_OK(db->Close(kCtx));
  }
}

}  // namespace
}  // namespace capturetest
