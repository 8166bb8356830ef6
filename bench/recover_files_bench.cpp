// How many files a recovery needs from a replica that `tarnwell replicate`
// has maintained for a day of a busy workload, through the real commands:
//
//   recover_files_bench [build dir] [data dir]
//
// The default schedule is compressed in time by 1440 (a day is a minute):
// compaction 1=30s,2=5m,3=1h, snapshots every 24h, retention 24h checked
// hourly, level-0 retention 5m checked every 15s, each interval divided by
// 1440. Capture and upload run every 10 ms (a second divided by 1440 is below
// what one capture cycle takes). Two writer processes commit small
// transactions without pause for a day and a half, so that snapshots have
// aged out and retention has pruned below them; then the command is
// interrupted and the latest TXID recovered.
//
//   recover_files_bounded: the files the recovery of the latest TXID applies
//     (the "sources" of its report). Target: at most 50.
//   recover_files_staged: the files in the replica at that moment, each of
//     which such a recovery stages (copies and checks) before choosing.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/flags.h"
#include "figure_util.h"

namespace {

using namespace std::chrono_literals;
using figure::Clock;

constexpr int kScale = 1440;
constexpr auto kDay = std::chrono::nanoseconds(24h) / kScale;

std::string scaled(std::chrono::nanoseconds d) { return base::FormatDuration(d / kScale); }

bool reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int countFiles(const std::string& replica) {
  int n = 0;
  for (int level = 0; level <= 9; ++level) {
    auto entries = base::ReadDir(base::PathJoin(replica, "pgf/" + std::to_string(level)));
    if (!entries) continue;
    for (const base::DirEntry& e : *entries) n += e.name.ends_with(".pgf");
  }
  return n;
}

// The entries of the report's "sources" array.
int countSources(const std::string& report) {
  const size_t from = report.find("\"sources\":[");
  const size_t to = report.find("],\"rejected\"", from);
  if (from == std::string::npos || to == std::string::npos) return -1;
  int n = 0;
  for (size_t at = report.find("\"level\":", from); at != std::string::npos && at < to;
       at = report.find("\"level\":", at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : figure::ProgramDir(argv[0]);
  const std::string data = argc > 2 ? argv[2] : base::PathJoin(build, "bench-data");
  if (!figure::PrepareDataDirs(data)) return 1;
  auto dir = base::MkdirTemp(data, "files-bounded-*");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().message().c_str());
    return 1;
  }
  struct Cleanup {
    std::string d;
    ~Cleanup() { (void)base::RemoveAll(d); }
  } cleanup{*dir};
  const std::string db = base::PathJoin(*dir, "busy.db"), replica = base::PathJoin(*dir, "replica");
  const std::string log = base::PathJoin(*dir, "replicate.log"), writerLog = base::PathJoin(*dir, "writers.log");
  const std::string writer = base::PathJoin(build, "sqlite-writer");

  if (!figure::Run({writer, "init", db}).ok) return 1;
  const pid_t rep = figure::Spawn({base::PathJoin(build, "tarnwell"),
                                   "replicate",
                                   "-interval",
                                   "10ms",
                                   "-sync-interval",
                                   "10ms",
                                   "-compaction",
                                   "1=" + scaled(30s) + ",2=" + scaled(5min) + ",3=" + scaled(1h),
                                   "-snapshot-interval",
                                   scaled(24h),
                                   "-retention",
                                   scaled(24h),
                                   "-retention-check-interval",
                                   scaled(1h),
                                   "-l0-retention",
                                   scaled(5min),
                                   "-l0-retention-check-interval",
                                   scaled(15s),
                                   db,
                                   replica},
                                  log);
  if (rep < 0) return 1;

  // A day and a half of two writers that never pause.
  const auto until = Clock::now() + kDay * 3 / 2;
  std::vector<std::thread> writers;
  std::atomic<bool> writersOK{true};
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; Clock::now() < until; ++round) {
        pid_t p = figure::Spawn({writer, "run", db, std::to_string(w), "200", std::to_string(round * 2 + w), "small"},
                                writerLog);
        if (p < 0 || !reap(p)) writersOK = false;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ::kill(rep, SIGINT);
  const bool stopped = reap(rep);
  if (!writersOK || !stopped) {
    std::fprintf(stderr, "writers or replicate failed; see %s and %s\n", writerLog.c_str(), log.c_str());
    std::fputs(figure::ReadText(log).substr(0, 4000).c_str(), stderr);
    return 1;
  }

  const int staged = countFiles(replica);
  const std::string out = base::PathJoin(*dir, "recovered.db"), reportPath = base::PathJoin(*dir, "report.json");
  figure::ChildRun r =
      figure::Run({base::PathJoin(build, "orvane-sqlite-recover"), "-source", replica, "-output", out}, reportPath);
  const std::string report = figure::ReadText(reportPath);
  if (!r.ok) {
    std::fprintf(stderr, "recovery failed: %s\n", report.c_str());
    return 1;
  }
  const std::string checkPrimary = base::PathJoin(*dir, "primary.check"),
                    checkCopy = base::PathJoin(*dir, "copy.check");
  figure::Run({writer, "check", db}, checkPrimary);
  figure::Run({writer, "check", out}, checkCopy);
  if (figure::ReadText(checkPrimary) != figure::ReadText(checkCopy)) {
    std::fprintf(stderr, "the recovered database is not the primary's last state\n");
    return 1;
  }
  std::printf("recover_files_bounded: %d\n", countSources(report));
  std::printf("recover_files_staged: %d\n", staged);
  return 0;
}
