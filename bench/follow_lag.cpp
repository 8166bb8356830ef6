// The time from a commit on a primary to its visibility for a reader of a
// follower, through a local replica directory.
//
//   follow_lag [build dir] [data dir] [commits]
//
// A real SQLite database commits `commits` updates (default 100) at random
// moments; each commit is published to the replica as a level-0 file at once,
// the way the replication engine uploads a captured file. A follower
// (`tarnwell restore -follow -follow-interval 100ms`) applies them, and a
// reader polls its database until the update shows. Prints
//
//   follow_lag_ms_p99: <99th percentile of commit-to-visibility, ms>
//   follow_lag_ms_p50: <the median>
//
// The primary's own capture and upload intervals are not part of this
// figure: publication happens right after the commit.
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "figure_util.h"
#include "file/replica_client.h"
#include "tarnwell/tarnwell.h"
#include "testkit/replica_builder.h"

extern char** environ;

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : figure::ProgramDir(argv[0]);
  const std::string data = argc > 2 ? argv[2] : base::PathJoin(build, "bench-data");
  const int commits = argc > 3 ? std::max(10, std::atoi(argv[3])) : 100;
  if (!figure::PrepareDataDirs(data)) return 1;
  const std::string dir = base::PathJoin(data, "follow-lag");
  (void)base::RemoveAll(dir);
  if (base::Mkdir(dir, 0755)) return 1;
  const std::string root = dir + "/replica", follower = dir + "/follower.db";

  auto history = testkit::History::Create(dir + "/primary.db");
  if (!history) return 1;
  testkit::History& h = **history;
  testkit::ReplicaBuilder builder(root, h.pageSize(),
                                  [&](pgf::TXID t) -> const testkit::Image& { return h.images().at(t); });
  auto client = tarnwell::file::NewReplicaClient(root);
  auto publish = [&](int level, pgf::TXID min, pgf::TXID max) {
    auto bytes = builder.Build({level, min, max, false});
    if (!bytes) return false;
    base::BytesReader r{base::ConstBytes(*bytes)};
    return client->WritePGFFile(base::Context::Background(), level, min, max, r).ok();
  };
  if (h.Tx("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, pad BLOB)") ||
      h.Tx("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
           "INSERT INTO t SELECT i, 0, randomblob(500) FROM n") ||
      !publish(tarnwell::SnapshotLevel, 1, h.latest())) {
    std::fprintf(stderr, "follow_lag: cannot build the primary\n");
    return 1;
  }

  std::vector<std::string> args = {base::PathJoin(build, "tarnwell"), "restore", "-follow", "-follow-interval",
                                   "100ms", "-log-level", "warn", root, follower};
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argvp[0], nullptr, nullptr, argvp.data(), environ) != 0) return 1;
  auto stopFollower = [&] {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
  };
  for (int i = 0; i < 60000 && !base::Stat(follower + "-txid"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(follower.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    stopFollower();
    return 1;
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE id = 1", -1, &st, nullptr);

  std::mt19937 rng(7);
  std::vector<double> lags;
  bool ok = true;
  for (int i = 1; i <= commits && ok; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));
    const auto start = figure::Clock::now();
    if (h.Tx(base::Format("UPDATE t SET v = %d WHERE id = 1", i)) || !publish(0, h.latest(), h.latest())) {
      ok = false;
      break;
    }
    for (;;) {
      sqlite3_reset(st);
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW && sqlite3_column_int(st, 0) == i) break;
      if (rc != SQLITE_ROW || figure::SecondsSince(start) > 30) {
        std::fprintf(stderr, "follow_lag: commit %d never showed: %s\n", i, sqlite3_errmsg(db));
        ok = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lags.push_back(figure::SecondsSince(start) * 1000);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  stopFollower();
  (void)base::RemoveAll(dir);
  if (!ok) return 1;
  std::sort(lags.begin(), lags.end());
  std::printf("follow_lag_ms_p99: %.0f\n", lags[std::min(lags.size() - 1, lags.size() * 99 / 100)]);
  std::printf("follow_lag_ms_p50: %.0f\n", figure::Median(lags));
  return 0;
}
