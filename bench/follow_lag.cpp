// The time from a commit on a primary to its visibility for a reader of a
// follower, through the real replicator and a local replica directory.
//
//   follow_lag [build dir] [data dir] [commits]
//
// A real SQLite database in WAL mode commits `commits` updates (default 100)
// at random moments while `tarnwell replicate -interval 100ms -sync-interval
// 100ms` captures and uploads it into a local directory; a follower
// (`tarnwell restore -follow -follow-interval 100ms`) applies what arrives,
// and a reader polls its database until the update shows. Prints
//
//   follow_lag_ms_p99: <99th percentile of commit-to-visibility, ms>
//   follow_lag_ms_p50: <the median>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "figure_util.h"

extern char** environ;

namespace {

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void stop(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

bool exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  std::fprintf(stderr, "follow_lag: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
  return false;
}

bool waitFor(const std::function<bool()>& cond) {
  const auto start = figure::Clock::now();
  while (!cond()) {
    if (figure::SecondsSince(start) > 120) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : figure::ProgramDir(argv[0]);
  const std::string data = argc > 2 ? argv[2] : base::PathJoin(build, "bench-data");
  const int commits = argc > 3 ? std::max(10, std::atoi(argv[3])) : 100;
  if (!figure::PrepareDataDirs(data)) return 1;
  const std::string dir = base::PathJoin(data, "follow-lag");
  (void)base::RemoveAll(dir);
  if (base::Mkdir(dir, 0755)) return 1;
  const std::string root = dir + "/replica", primary = dir + "/primary.db", follower = dir + "/follower.db";
  const std::string tarnwell = base::PathJoin(build, "tarnwell");

  sqlite3* pdb = nullptr;
  if (sqlite3_open(primary.c_str(), &pdb) != SQLITE_OK) return 1;
  sqlite3_busy_timeout(pdb, 10000);
  if (!exec(pdb,
            "PRAGMA journal_mode = wal; CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, pad BLOB);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
            "INSERT INTO t SELECT i, 0, randomblob(500) FROM n")) {
    return 1;
  }
  pid_t replicate = spawn(
      {tarnwell, "replicate", "-interval", "100ms", "-sync-interval", "100ms", "-log-level", "warn", primary, root});
  pid_t follow = -1;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  std::vector<double> lags;
  bool ok = [&] {
    if (replicate < 0 || !waitFor([&] { return base::ReadDir(root + "/pgf/0").ok(); })) {
      std::fprintf(stderr, "follow_lag: the replicator wrote nothing\n");
      return false;
    }
    follow = spawn({tarnwell, "restore", "-follow", "-follow-interval", "100ms", "-log-level", "warn", root, follower});
    if (follow < 0 || !waitFor([&] { return base::Stat(follower + "-txid").ok(); })) {
      std::fprintf(stderr, "follow_lag: the follower never restored\n");
      return false;
    }
    if (sqlite3_open_v2(follower.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
    sqlite3_busy_timeout(db, 10000);
    sqlite3_prepare_v2(db, "SELECT v FROM t WHERE id = 1", -1, &st, nullptr);

    std::mt19937 rng(7);
    for (int i = 1; i <= commits; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));
      const auto start = figure::Clock::now();
      if (!exec(pdb, base::Format("UPDATE t SET v = %d WHERE id = 1", i))) return false;
      for (;;) {
        sqlite3_reset(st);
        int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW && sqlite3_column_int(st, 0) == i) break;
        if ((rc != SQLITE_ROW && rc != SQLITE_BUSY) || figure::SecondsSince(start) > 60) {
          std::fprintf(stderr, "follow_lag: commit %d never showed: %s\n", i, sqlite3_errmsg(db));
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      lags.push_back(figure::SecondsSince(start) * 1000);
    }
    return true;
  }();
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  stop(follow, SIGTERM);
  stop(replicate, SIGINT);
  sqlite3_close_v2(pdb);
  (void)base::RemoveAll(dir);
  if (!ok) return 1;
  std::sort(lags.begin(), lags.end());
  std::printf("follow_lag_ms_p99: %.0f\n", lags[std::min(lags.size() - 1, lags.size() * 99 / 100)]);
  std::printf("follow_lag_ms_p50: %.0f\n", figure::Median(lags));
  return 0;
}
