// sqlite-writer: an application process for the replication engine's tests
// and benchmarks. It commits transactions of varied size to a database in WAL
// mode as applications do (its own checkpoints of every mode, a VACUUM),
// and every transaction appends a row to "log" with the running state sum,
// so that any copy of the database tells which committed state it is:
//
//   state = sum over rows r of data of h(r.id, r.payload)   (mod 2^64)
//
// The last log row holds the state after its transaction; a copy whose data
// sums to that value is a state the writer passed through.
//
//   sqlite-writer init DB
//   sqlite-writer run DB WRITER_ID TXNS SEED [small]
//   sqlite-writer check DB        prints "ok <seq> <rows>" or the mismatch
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace {

uint64_t rowHash(int64_t id, const std::string& payload) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= static_cast<const uint8_t*>(p)[i];
      h *= 1099511628211ull;
    }
  };
  mix(&id, sizeof id);
  mix(payload.data(), payload.size());
  return h;
}

[[noreturn]] void die(sqlite3* db, const std::string& what) {
  std::fprintf(stderr, "sqlite-writer: %s: %s\n", what.c_str(), db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

// Runs sql; BUSY after the busy timeout is returned to the caller to retry.
int exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) die(db, sql);
  }
  ~Stmt() { sqlite3_finalize(s); }
};

sqlite3* open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die(db, "open");
  // As WAL applications commonly run: the log is flushed at checkpoints.
  exec(db, "PRAGMA busy_timeout = 10000; PRAGMA synchronous = NORMAL;");
  return db;
}

std::string payload(std::mt19937_64& rng, size_t n) {
  static const char kAlpha[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(n, ' ');
  for (char& c : s) c = kAlpha[rng() % 36];
  return s;
}

// One transaction: inserts, updates and deletes, then the log row. Returns
// false when the database was busy (the caller retries).
bool transaction(sqlite3* db, std::mt19937_64& rng, int writer, bool small) {
  if (exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) return false;
  uint64_t state = 0;
  {
    Stmt s(db, "SELECT state FROM log ORDER BY seq DESC LIMIT 1");
    if (sqlite3_step(s.s) == SQLITE_ROW) state = static_cast<uint64_t>(sqlite3_column_int64(s.s, 0));
  }
  int inserts = small ? 1 : 1 + static_cast<int>(rng() % (rng() % 10 == 0 ? 200 : 20));
  int changes = small ? 0 : static_cast<int>(rng() % 4);
  {
    Stmt ins(db, "INSERT INTO data(writer, payload) VALUES (?, ?)");
    for (int i = 0; i < inserts; ++i) {
      std::string p = payload(rng, small ? 60 : 20 + rng() % 1500);
      sqlite3_bind_int(ins.s, 1, writer);
      sqlite3_bind_text(ins.s, 2, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(ins.s) != SQLITE_DONE) die(db, "insert");
      sqlite3_reset(ins.s);
      state += rowHash(sqlite3_last_insert_rowid(db), p);
    }
  }
  for (int i = 0; i < changes; ++i) {
    Stmt pick(db, "SELECT id, payload FROM data WHERE id >= (abs(random()) % (SELECT max(id) FROM data)) LIMIT 1");
    if (sqlite3_step(pick.s) != SQLITE_ROW) continue;
    int64_t id = sqlite3_column_int64(pick.s, 0);
    std::string old(reinterpret_cast<const char*>(sqlite3_column_text(pick.s, 1)));
    state -= rowHash(id, old);
    if (rng() % 2) {
      std::string p = payload(rng, 10 + rng() % 800);
      Stmt up(db, "UPDATE data SET payload = ? WHERE id = ?");
      sqlite3_bind_text(up.s, 1, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(up.s, 2, id);
      if (sqlite3_step(up.s) != SQLITE_DONE) die(db, "update");
      state += rowHash(id, p);
    } else {
      Stmt del(db, "DELETE FROM data WHERE id = ?");
      sqlite3_bind_int64(del.s, 1, id);
      if (sqlite3_step(del.s) != SQLITE_DONE) die(db, "delete");
    }
  }
  {
    Stmt log(db, "INSERT INTO log(writer, state) VALUES (?, ?)");
    sqlite3_bind_int(log.s, 1, writer);
    sqlite3_bind_int64(log.s, 2, static_cast<int64_t>(state));
    if (sqlite3_step(log.s) != SQLITE_DONE) die(db, "log");
  }
  if (exec(db, "COMMIT") != SQLITE_OK) {
    exec(db, "ROLLBACK");
    return false;
  }
  return true;
}

int check(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die(db, "open");
  uint64_t sum = 0;
  int64_t rows = 0;
  {
    Stmt s(db, "SELECT id, payload FROM data");
    while (sqlite3_step(s.s) == SQLITE_ROW) {
      sum += rowHash(sqlite3_column_int64(s.s, 0), reinterpret_cast<const char*>(sqlite3_column_text(s.s, 1)));
      ++rows;
    }
  }
  int64_t seq = 0;
  uint64_t state = 0;
  {
    Stmt s(db, "SELECT seq, state FROM log ORDER BY seq DESC LIMIT 1");
    if (sqlite3_step(s.s) == SQLITE_ROW) {
      seq = sqlite3_column_int64(s.s, 0);
      state = static_cast<uint64_t>(sqlite3_column_int64(s.s, 1));
    }
  }
  sqlite3_close(db);
  if (sum != state) {
    std::printf("mismatch seq=%lld rows=%lld\n", static_cast<long long>(seq), static_cast<long long>(rows));
    return 1;
  }
  std::printf("ok %lld %lld\n", static_cast<long long>(seq), static_cast<long long>(rows));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: sqlite-writer init|run|check DB ...\n");
    return 2;
  }
  std::string mode = argv[1], path = argv[2];
  if (mode == "check") return check(path);
  if (mode == "init") {
    sqlite3* db = open(path);
    if (exec(db,
             "PRAGMA journal_mode = wal;"
             "CREATE TABLE IF NOT EXISTS data(id INTEGER PRIMARY KEY AUTOINCREMENT, writer INTEGER, payload TEXT);"
             "CREATE INDEX IF NOT EXISTS data_writer ON data(writer);"
             "CREATE TABLE IF NOT EXISTS log(seq INTEGER PRIMARY KEY AUTOINCREMENT, writer INTEGER, state INTEGER);") !=
        SQLITE_OK) {
      die(db, "init");
    }
    sqlite3_close(db);
    return 0;
  }
  if (mode != "run" || argc < 6) return 2;
  int writer = std::atoi(argv[3]);
  long txns = std::atol(argv[4]);
  std::mt19937_64 rng(std::strtoull(argv[5], nullptr, 10));
  bool small = argc > 6 && std::string(argv[6]) == "small";
  // A pause after each transaction, as an application that is not always
  // committing leaves its log idle between them.
  bool paced = argc > 6 && std::string(argv[6]) == "paced";

  sqlite3* db = open(path);
  static const char* kModes[] = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};
  for (long i = 0; i < txns;) {
    if (!transaction(db, rng, writer, small)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ++i;
    if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    if (small) continue;
    // The application's own maintenance, as real ones do it.
    if (rng() % 97 == 0) exec(db, std::string("PRAGMA wal_checkpoint(") + kModes[rng() % 4] + ");");
    if (writer == 0 && i == txns / 2) exec(db, "VACUUM;");
  }
  sqlite3_close(db);
  return 0;
}
