// The locks are between processes, so every check runs a real SQLite
// connection in another process: the sqlite3 shell.
#include "internal/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/assert_ok.h"
#include "base/temp_dir_test.h"

extern char** environ;

namespace tarnwell::internal {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// A running sqlite3 shell with its standard input on a pipe and its output
// going to a file.
class Shell {
 public:
  Shell(const std::vector<std::string>& args, const std::string& outPath) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> argv = {"sqlite3", "-batch"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    spawnErr_ = posix_spawnp(&pid_, "sqlite3", &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    in_ = fds[1];
    if (spawnErr_ != 0) pid_ = -1;
  }
  ~Shell() {
    CloseInput();
    Wait();
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Send(const std::string& s) { ASSERT_EQ(::write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  int Wait() {
    if (pid_ <= 0) return exit_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int spawnErr_ = 0;
  int exit_ = -1;
};

class FileLockTest : public base::TempDirFixture<::testing::TestWithParam<std::string>> {
 protected:
  FileLockTest() : TempDirFixture("filelock-*") {}
  void SetUp() override {
    TempDirFixture::SetUp();
    db_ = dir_ + "/app.db";
    Outcome made = Run("PRAGMA journal_mode=" + GetParam() + "; CREATE TABLE t(x); INSERT INTO t VALUES(1);");
    if (made.exitCode == 127 || made.exitCode == -1) GTEST_SKIP() << "the sqlite3 shell is not installed";
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }

  // Runs one shell over the database and returns how it ended.
  Outcome Run(const std::string& sql) {
    const std::string out = dir_ + "/shell.out";
    Outcome o;
    {
      Shell sh({db_, sql}, out);
      if (!sh.started()) return o;
      sh.CloseInput();
      o.exitCode = sh.Wait();
    }
    auto text = base::ReadFileString(out);
    if (text) o.output = *text;
    return o;
  }

  // True when another process holds a lock that conflicts with an
  // exclusive lock on [off, off+len).
  static bool OthersHold(base::File& f, int64_t off, int64_t len) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off;
    fl.l_len = len;
    return ::fcntl(f.fd(), F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  }

  std::string db_;
};

TEST_P(FileLockTest, HeldLocksMakeOtherConnectionsBusyUntilUnlocked) {
  auto f = base::File::Open(db_, base::File::kRead | base::File::kWrite);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_OK(LockFileExclusive(*f));

  for (const std::string sql : {"SELECT count(*) FROM t;", "INSERT INTO t VALUES(2);"}) {
    Outcome o = Run(sql);
    EXPECT_NE(o.exitCode, 0) << sql;
    EXPECT_NE(o.output.find("database is locked"), std::string::npos) << sql << ": " << o.output;
  }

  ASSERT_OK(UnlockFile(*f));
  Outcome wrote = Run("INSERT INTO t VALUES(2);");
  EXPECT_EQ(wrote.exitCode, 0) << wrote.output;
  Outcome read = Run("SELECT count(*) FROM t;");
  EXPECT_EQ(read.exitCode, 0) << read.output;
  EXPECT_EQ(read.output, "2\n");
}

TEST_P(FileLockTest, LockingWaitsForReadersToFinish) {
  const bool wal = GetParam() == "WAL";
  std::atomic<bool> locked{false};
  base::Error lockErr;
  std::jthread locker;  // declared first so that it joins after the reader has gone
  auto f = base::File::Open(db_, base::File::kRead | base::File::kWrite);
  ASSERT_TRUE(f);

  const std::string out = dir_ + "/reader.out";
  Shell reader({db_}, out);
  ASSERT_TRUE(reader.started());
  // Preparing the SELECT loads the schema under a shared lock of its own and
  // lets it go again before the SELECT takes the one its transaction keeps:
  // a lock seen before the SELECT has run may be the passing one. The shell
  // writes a marker file once the SELECT is done.
  const std::string ready = dir_ + "/reader.ready";
  reader.Send("BEGIN; SELECT count(*) FROM t;\n.output " + ready + "\n.print ready\n.output stdout\n");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  auto selected = [&] {
    auto text = base::ReadFileString(ready);
    return text && *text == "ready\n";
  };
  while (!selected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(selected()) << "the reader never ran its SELECT";
  // The reader's shared lock shows up as a conflict on the shared range.
  ASSERT_TRUE(OthersHold(*f, kSQLiteSharedFirst, kSQLiteSharedSize)) << "the reader never took its shared lock";

  locker = std::jthread([&] {
    lockErr = LockFileExclusive(*f);
    locked = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(locked) << "an exclusive lock was granted over a live reader";

  reader.Send("COMMIT;\n");
  if (wal) {
    // A connection to a WAL database keeps its shared lock for as long as
    // it is open: only closing it lets the lock through.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(locked) << "granted while a WAL connection was still open";
    reader.CloseInput();
  }
  deadline = std::chrono::steady_clock::now() + 10s;
  while (!locked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(locked) << "the lock was not granted after the reader finished";
  locker.join();
  EXPECT_OK(lockErr) << lockErr.message();

  if (!wal) {
    // The reader, still connected, now cannot start another transaction.
    reader.Send("SELECT count(*) FROM t;\n");
    reader.CloseInput();
    reader.Wait();
    auto text = base::ReadFileString(out);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("database is locked"), std::string::npos) << *text;
  }
  EXPECT_OK(UnlockFile(*f));
}

INSTANTIATE_TEST_SUITE_P(JournalModes, FileLockTest, ::testing::Values("DELETE", "WAL"));

TEST(FileLockErrorTest, ReadOnlyHandleCannotTakeExclusiveLocks) {
  auto d = base::MkdirTemp("", "filelock-*");
  ASSERT_TRUE(d);
  const std::string path = *d + "/db";
  ASSERT_OK(base::WriteFileString(path, "x"));
  auto f = base::File::OpenRead(path);
  ASSERT_TRUE(f);
  base::Error err = LockFileExclusive(*f);
  EXPECT_EQ(base::ErrnoOf(err), EBADF) << err.message();
  (void)f->Close();
  (void)base::RemoveAll(*d);
}

// The probe status and check make sees the holder's mark and takes nothing:
// a holder taking the lock while probes run is never refused because of
// them (a probe that took a shared lock for an instant made a starting
// replicate fail whenever it was descheduled in that instant).
TEST(AdvisoryLockHeldTest, SeesTheMarkAndTakesNothing) {
  // 1 held, 0 not held, -1 the probe failed.
  auto held = [](const std::string& p) {
    auto r = AdvisoryLockHeld(p);
    return r ? int(*r) : -1;
  };
  auto d = base::MkdirTemp("", "filelock-*");
  ASSERT_TRUE(d);
  const std::string path = *d + "/lock";
  EXPECT_EQ(held(path), 0) << "no file, no holder";
  auto holder = base::File::Open(path, base::File::kRead | base::File::kWrite | base::File::kCreate, 0600);
  ASSERT_TRUE(holder);
  EXPECT_EQ(held(path), 0);

  std::atomic<bool> done{false};
  std::thread prober([&] {
    while (!done) (void)AdvisoryLockHeld(path);
  });
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    if (TryLockAdvisory(*holder)) {
      ++refused;
      continue;
    }
    ASSERT_OK(UnlockAdvisory(*holder));
  }
  done = true;
  prober.join();
  EXPECT_EQ(refused, 0) << "a probe kept the lock from its holder";

  ASSERT_OK(TryLockAdvisory(*holder));
  EXPECT_EQ(held(path), 0) << "an unmarked lock is not reported";
  ASSERT_OK(MarkAdvisoryLockHeld(*holder));
  EXPECT_EQ(held(path), 1);
  ASSERT_OK(holder->Close());
  EXPECT_EQ(held(path), 0) << "released with the holder's file";
  (void)base::RemoveAll(*d);
}

}  // namespace
}  // namespace tarnwell::internal
