// The replication engine's figures, through the real command:
//
//   replicate_bench [build dir] [data dir]
//                   [overhead|lag|amplification|walsize|backtoback|appcheckpoint|snapshot]...
//
// With section names, only those sections run (all of them by default).
//
//   capture_overhead: commits per second of a writer process (one small
//     insert per commit) while `tarnwell replicate -interval 100ms` runs into
//     a local directory, divided by the same writer alone; the two alternate,
//     three times each, and the medians are compared.
//   capture_lag_ms_p99: from a commit returning to the level-0 file that
//     holds it appearing in the replica, capture and upload every 100 ms.
//   snapshot_capture_vs_cp: the first cycle on a 1 GiB database (a full
//     snapshot into the metadata directory), divided by `cp` of the database.
//     snapshot_capture_vs_durable_cp divides it by a durable copy instead
//     (`cp`, then `sync` of the copy, timed together): the level-0 file is
//     flushed before it is published, and `cp` alone flushes nothing, so
//     this one shows how close the capture comes to what the disk allows.
//   capture_write_amplification: bytes of level-0 files uploaded after the
//     first snapshot, divided by the bytes of the distinct pages they hold,
//     while a writer updates random rows of a 1 GiB database about 60 times
//     a second for 120 s (replicate with its default settings). How much
//     is left in the metadata directory at the end goes to standard error.
//   wal_size_vs_unreplicated: the log's peak size while a writer commits
//     and three readers each hold a snapshot for 100 ms at a time, with
//     replicate running, divided by the same workload without it.
//   wal_size_back_to_back_vs_unreplicated: the same with a writer that
//     commits back to back and no reader.
//   app_checkpoint_ms_p99: an application's TRUNCATE checkpoint (busy
//     timeout 10 s) beside a light writer while replicate runs with
//     -interval 1s; the target is under two intervals.
//   replicate_peak_rss_mib: peak resident memory of tarnwell replicate
//     through that snapshot and a sustained workload of four writers;
//     replicate_peak_rss_mib_64mib is the same on a 64 MiB database, to show
//     it does not grow with the database.
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "figure_util.h"
#include "pgf/decoder.h"
#include "pgf/pgf.h"

namespace {

using figure::Clock;

struct Proc {
  pid_t pid = -1;
};

Proc spawn(const std::vector<std::string>& argv, const std::string& errPath) {
  return Proc{figure::Spawn(argv, errPath)};
}

// Interrupts and reaps; returns the peak RSS in MiB, or -1.
double stop(Proc p) {
  ::kill(p.pid, SIGINT);
  struct rusage ru {};
  int status = 0;
  while (wait4(p.pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "replicate exited with %d\n", status);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string l0(const std::string& root, pgf::TXID t) { return root + "/pgf/0/" + pgf::FormatFilename(t, t); }

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), msg ? msg : "");
    std::exit(1);
  }
}

// A database of about `mib` MiB in WAL mode, made once and kept.
std::string makeDatabase(const std::string& data, int mib) {
  std::string path = data + "/replicate-" + std::to_string(mib) + "mib.db";
  if (figure::FileSize(path) >= int64_t{mib} << 20) {
    // Reused: start from an empty log, as a fresh database would.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    sqlite3_close(db);
    return path;
  }
  (void)base::Remove(path);
  (void)base::Remove(path + "-wal");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "PRAGMA journal_mode = wal; CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB);");
  const int rows = mib * 256;  // 4 KiB-ish each
  for (int i = 0; i < rows; i += 2000) {
    exec(db,
         "BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000) "
         "INSERT INTO t(b) SELECT randomblob(1500) || zeroblob(2500) FROM c; COMMIT;");
  }
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
  sqlite3_close(db);
  return path;
}

double writerRate(const std::string& build, const std::string& db, int n) {
  figure::ChildRun r = figure::Run({build + "/sqlite-writer", "run", db, "0", std::to_string(n), "7", "small"});
  return r.ok ? n / r.seconds : 0;
}

void captureOverhead(const std::string& build, const std::string& data) {
  const std::string dir = data + "/overhead";
  (void)base::RemoveAll(dir);
  (void)tarnwell::internal::MkdirAll(dir, std::nullopt);
  const std::string db = dir + "/w.db";
  figure::Run({build + "/sqlite-writer", "init", db});
  std::vector<double> alone, with;
  for (int i = 0; i < 3; ++i) {
    alone.push_back(writerRate(build, db, 2000));
    Proc p =
        spawn({build + "/tarnwell", "replicate", "-interval", "100ms", "-sync-interval", "100ms", db, dir + "/replica"},
              build + "/logs/replicate_bench-replicate.log");
    waitFor([&] { return base::Stat(l0(dir + "/replica", 1)).ok(); }, std::chrono::seconds(60));
    with.push_back(writerRate(build, db, 2000));
    stop(p);
  }
  std::fprintf(stderr, "commits/s alone %.0f, with replicate %.0f\n", figure::Median(alone), figure::Median(with));
  std::printf("capture_overhead: %.3f\n", figure::Median(with) / figure::Median(alone));
}

void captureLag(const std::string& build, const std::string& data) {
  const std::string dir = data + "/lag";
  (void)base::RemoveAll(dir);
  (void)tarnwell::internal::MkdirAll(dir, std::nullopt);
  const std::string path = dir + "/lag.db";
  const std::string replica = dir + "/replica";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db,
       "PRAGMA journal_mode = wal; PRAGMA wal_autocheckpoint = 0; PRAGMA busy_timeout = 5000;"
       "CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT);");
  // No checkpoints during the measurement: the log only grows, so its size
  // after a commit is where that commit ends.
  Proc p =
      spawn({build + "/tarnwell", "replicate", "-interval", "100ms", "-sync-interval", "100ms", "-min-checkpoint-pages",
             "1000000", "-truncate-pages", "0", "-checkpoint-interval", "0", path, replica},
            build + "/logs/replicate_bench-replicate.log");
  waitFor([&] { return base::Stat(l0(replica, 1)).ok(); }, std::chrono::seconds(60));

  std::mt19937 rng(3);
  std::vector<double> lags;
  pgf::TXID seen = 1;
  for (int i = 0; i < 200; ++i) {
    exec(db, "INSERT INTO t(b) VALUES (hex(randomblob(100)))");
    const auto committed = Clock::now();
    const int64_t end = figure::FileSize(path + "-wal");
    bool ok = waitFor(
        [&] {
          for (;;) {
            auto f = base::File::OpenRead(l0(replica, seen + 1));
            if (!f) return false;
            uint8_t h[pgf::HeaderSize];
            if (base::ReadFull(*f, h).err) return false;
            pgf::Header hdr;
            if (hdr.UnmarshalBinary(h)) return false;
            ++seen;
            if (hdr.WALOffset + hdr.WALSize >= end) return true;
          }
        },
        std::chrono::seconds(30));
    if (!ok) break;
    lags.push_back(std::chrono::duration<double, std::milli>(Clock::now() - committed).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
  }
  stop(p);
  sqlite3_close(db);
  if (lags.empty()) return;
  std::sort(lags.begin(), lags.end());
  double p99 = lags[std::min(lags.size() - 1, lags.size() * 99 / 100)];
  std::fprintf(stderr, "lag median %.1f ms over %zu commits\n", figure::Median(lags), lags.size());
  std::printf("capture_lag_ms_p99: %.1f\n", p99);
}

// The first cycle on a database of `mib` MiB, then four writers; returns the
// snapshot's seconds and the process's peak RSS.
std::pair<double, double> snapshotAndLoad(const std::string& build, const std::string& data, int mib) {
  const std::string path = makeDatabase(data, mib);
  const std::string dir = data + "/snapshot-" + std::to_string(mib);
  (void)base::RemoveAll(dir);
  (void)base::RemoveAll(data + "/.replicate-" + std::to_string(mib) + "mib.db-tarnwell");
  (void)tarnwell::internal::MkdirAll(dir, std::nullopt);
  const std::string meta = dir + "/meta";
  figure::Run({"cat", path}, "/dev/null");  // warm the page cache as cp's run will find it

  const auto start = Clock::now();
  Proc p = spawn({build + "/tarnwell", "replicate", "-meta-dir", meta, "-interval", "1s", path, dir + "/replica"},
                 build + "/logs/replicate_bench-replicate.log");
  waitFor([&] { return base::Stat(l0(meta, 1)).ok(); }, std::chrono::seconds(600));
  const double seconds = figure::SecondsSince(start);

  // A sustained workload on top of the large database.
  std::vector<Proc> writers;
  for (int w = 0; w < 4; ++w) {
    figure::Run({build + "/sqlite-writer", "init", path});
    writers.push_back(spawn({build + "/sqlite-writer", "run", path, std::to_string(w), "300", std::to_string(w)},
                            build + "/logs/replicate_bench-writer.log"));
  }
  for (Proc& w : writers) {
    int status = 0;
    waitpid(w.pid, &status, 0);
  }
  return {seconds, stop(p)};
}

// Bytes of the level-0 files above TXID 1 and the distinct pages they hold.
std::pair<int64_t, int64_t> uploadedAndDistinct(const std::string& replica) {
  int64_t bytes = 0;
  std::set<uint32_t> pages;
  uint32_t pageSize = 0;
  auto names = base::ReadDir(replica + "/pgf/0");
  if (!names) return {0, 0};
  for (const base::DirEntry& e : *names) {
    auto r = pgf::ParseFilename(e.name);
    if (!r || r->MaxTXID <= 1) continue;
    const std::string path = replica + "/pgf/0/" + e.name;
    bytes += figure::FileSize(path);
    auto f = base::File::OpenRead(path);
    if (!f) continue;
    pgf::Decoder dec(*f);
    if (dec.DecodeHeader()) continue;
    pageSize = dec.Header().PageSize;
    std::vector<uint8_t> page(pageSize);
    pgf::PageHeader ph;
    while (!dec.DecodePage(ph, page)) pages.insert(ph.Pgno);
  }
  return {bytes, static_cast<int64_t>(pages.size()) * pageSize};
}

int64_t treeSize(const std::string& dir) {
  int64_t n = 0;
  auto entries = base::ReadDir(dir);
  if (!entries) return 0;
  for (const base::DirEntry& e : *entries) {
    n += e.is_dir ? treeSize(dir + "/" + e.name) : figure::FileSize(dir + "/" + e.name);
  }
  return n;
}

void writeAmplification(const std::string& build, const std::string& data) {
  const std::string path = makeDatabase(data, 1024);
  const std::string dir = data + "/amplification";
  (void)base::RemoveAll(dir);
  (void)tarnwell::internal::MkdirAll(dir, std::nullopt);
  const std::string meta = dir + "/meta", replica = dir + "/replica";
  Proc p = spawn({build + "/tarnwell", "replicate", "-meta-dir", meta, "-compaction", "off", "-retention", "off",
                  "-snapshot-interval", "off", path, replica},
                 build + "/logs/replicate_bench-replicate.log");
  waitFor([&] { return base::Stat(l0(replica, 1)).ok(); }, std::chrono::seconds(600));

  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "PRAGMA busy_timeout = 10000;");
  int64_t rows = 0;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT max(id) FROM t", -1, &q, nullptr);
  if (sqlite3_step(q) == SQLITE_ROW) rows = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  std::mt19937_64 rng(11);
  const auto end = Clock::now() + std::chrono::seconds(120);
  int txns = 0;
  while (Clock::now() < end) {
    exec(db, "UPDATE t SET b = randomblob(1500) || zeroblob(2500) WHERE id = " + std::to_string(1 + rng() % rows));
    ++txns;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  sqlite3_close(db);
  stop(p);
  auto [bytes, distinct] = uploadedAndDistinct(replica);
  std::fprintf(stderr,
               "%d transactions, %lld bytes uploaded after the first snapshot, %lld bytes of distinct pages, "
               "%lld bytes left in the metadata directory\n",
               txns, static_cast<long long>(bytes), static_cast<long long>(distinct),
               static_cast<long long>(treeSize(meta)));
  if (distinct > 0) std::printf("capture_write_amplification: %.2f\n", double(bytes) / double(distinct));
}

// The peak size of the log while a writer commits, pausing `pause` between
// commits, and `readerN` readers hold snapshots in turn, for 20 s; with
// `replicate`, the command runs beside.
int64_t peakLog(const std::string& build, const std::string& dir, bool replicate, int readerN,
                std::chrono::milliseconds pause) {
  (void)base::RemoveAll(dir);
  (void)tarnwell::internal::MkdirAll(dir, std::nullopt);
  const std::string path = dir + "/readers.db";
  sqlite3* w = nullptr;
  sqlite3_open(path.c_str(), &w);
  exec(w, "PRAGMA journal_mode = wal; PRAGMA busy_timeout = 10000; CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB);");
  for (int i = 0; i < 600; ++i) exec(w, "INSERT INTO t(b) VALUES (randomblob(3000))");
  Proc p;
  if (replicate) {
    p = spawn({build + "/tarnwell", "replicate", "-compaction", "off", path, dir + "/replica"},
              build + "/logs/replicate_bench-replicate.log");
    waitFor([&] { return base::Stat(l0(dir + "/replica", 1)).ok(); }, std::chrono::seconds(60));
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < readerN; ++r) {
    readers.emplace_back([&, r] {
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      exec(db, "PRAGMA busy_timeout = 10000;");
      std::this_thread::sleep_for(std::chrono::milliseconds(33 * r));
      while (!done) {
        exec(db, "BEGIN; SELECT COUNT(*) FROM t;");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        exec(db, "COMMIT");
      }
      sqlite3_close(db);
    });
  }
  std::mt19937 rng(5);
  int64_t peak = 0;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    exec(w, "UPDATE t SET b = randomblob(3000) WHERE id = " + std::to_string(1 + rng() % 600));
    peak = std::max(peak, figure::FileSize(path + "-wal"));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  done = true;
  for (auto& t : readers) t.join();
  sqlite3_close(w);
  if (replicate) stop(p);
  return peak;
}

// One figure of peakLog: with replication, divided by without, in one run.
void walSizeFigure(const std::string& build, const std::string& data, const char* figureName, int readerN,
                   std::chrono::milliseconds pause) {
  const std::string dir = data + "/" + figureName;
  const int64_t alone = peakLog(build, dir + "-alone", false, readerN, pause);
  const int64_t with = peakLog(build, dir + "-replicated", true, readerN, pause);
  (void)base::RemoveAll(dir + "-alone");
  (void)base::RemoveAll(dir + "-replicated");
  std::fprintf(stderr, "%s: peak log %lld bytes alone, %lld bytes replicated\n", figureName,
               static_cast<long long>(alone), static_cast<long long>(with));
  if (alone > 0) std::printf("%s: %.2f\n", figureName, double(with) / double(alone));
}

void walSize(const std::string& build, const std::string& data) {
  walSizeFigure(build, data, "wal_size_vs_unreplicated", 3, std::chrono::milliseconds(5));
}

// A writer that commits back to back, with no reader: SQLite's own
// checkpoint after its commits restarts the log when nothing holds it.
void walSizeBackToBack(const std::string& build, const std::string& data) {
  walSizeFigure(build, data, "wal_size_back_to_back_vs_unreplicated", 0, std::chrono::milliseconds(0));
}

void appCheckpoint(const std::string& build, const std::string& data) {
  const std::string dir = data + "/app-checkpoint";
  (void)base::RemoveAll(dir);
  (void)tarnwell::internal::MkdirAll(dir, std::nullopt);
  const std::string path = dir + "/c.db";
  sqlite3* w = nullptr;
  sqlite3_open(path.c_str(), &w);
  exec(w,
       "PRAGMA journal_mode = wal; PRAGMA busy_timeout = 10000; PRAGMA wal_autocheckpoint = 0;"
       "CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB);");
  Proc p = spawn({build + "/tarnwell", "replicate", "-interval", "1s", path, dir + "/replica"},
                 build + "/logs/replicate_bench-replicate.log");
  waitFor([&] { return base::Stat(l0(dir + "/replica", 1)).ok(); }, std::chrono::seconds(60));
  std::vector<double> ms;
  std::mt19937 rng(9);
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 5; ++k) exec(w, "INSERT INTO t(b) VALUES (randomblob(2000))");
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    const auto start = Clock::now();
    exec(w, "PRAGMA wal_checkpoint(TRUNCATE);");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  sqlite3_close(w);
  stop(p);
  std::sort(ms.begin(), ms.end());
  std::fprintf(stderr, "application TRUNCATE checkpoint median %.1f ms\n", figure::Median(ms));
  std::printf("app_checkpoint_ms_p99: %.1f\n", ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = argc > 1 ? argv[1] : figure::ProgramDir(argv[0]);
  const std::string data = argc > 2 ? argv[2] : build + "/bench-data";
  (void)tarnwell::internal::MkdirAll(data, std::nullopt);
  (void)tarnwell::internal::MkdirAll(build + "/logs", std::nullopt);

  std::vector<std::string> sections(argv + std::min(argc, 3), argv + argc);
  auto wanted = [&](const char* s) { return sections.empty() || std::ranges::count(sections, s) > 0; };

  if (wanted("overhead")) captureOverhead(build, data);
  std::fflush(stdout);
  if (wanted("lag")) captureLag(build, data);
  std::fflush(stdout);
  if (wanted("amplification")) writeAmplification(build, data);
  std::fflush(stdout);
  if (wanted("walsize")) walSize(build, data);
  std::fflush(stdout);
  if (wanted("backtoback")) walSizeBackToBack(build, data);
  std::fflush(stdout);
  if (wanted("appcheckpoint")) appCheckpoint(build, data);
  std::fflush(stdout);
  if (!wanted("snapshot")) return 0;

  auto [small, smallRss] = snapshotAndLoad(build, data, 64);
  (void)small;
  auto [snap, rss] = snapshotAndLoad(build, data, 1024);
  std::vector<double> cps, durableCps;
  const std::string path = makeDatabase(data, 1024);
  const std::string copy = data + "/cp-copy.db";
  for (int i = 0; i < 3; ++i) {
    cps.push_back(figure::Run({"cp", path, copy}).seconds);
    (void)base::Remove(copy);
    durableCps.push_back(figure::DurableCopy(path, copy).seconds);
    (void)base::Remove(copy);
  }
  std::fprintf(stderr, "snapshot %.2f s, cp %.2f s, cp and sync %.2f s\n", snap, figure::Median(cps),
               figure::Median(durableCps));
  std::printf("snapshot_capture_vs_cp: %.2f\n", snap / figure::Median(cps));
  std::printf("snapshot_capture_vs_durable_cp: %.2f\n", snap / figure::Median(durableCps));
  std::printf("replicate_peak_rss_mib: %.1f\n", rss);
  std::printf("replicate_peak_rss_mib_64mib: %.1f\n", smallRss);
  return 0;
}
