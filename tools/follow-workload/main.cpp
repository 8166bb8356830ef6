// follow-workload: the two sides of a follower under test, as processes.
//
//   follow-workload produce REPLICA DB TXS PACE_MS [COMPACT_EVERY [DAMAGE_AT [SNAPSHOT_EVERY]]]
//     Runs a bank on the real SQLite database DB (transfers, new and closed
//     accounts) and publishes every state to the replica directory: a
//     snapshot first, then one level-0 file per transaction, PACE_MS apart.
//     Every COMPACT_EVERY transactions the last run of level-0 files is
//     compacted into one level-1 file and removed from level 0; transaction
//     DAMAGE_AT is first published damaged and replaced a little later.
//     Every SNAPSHOT_EVERY transactions a snapshot is published and every
//     file of levels 0 and 1 that it covers is removed, as retention does.
//
//   follow-workload init DB
//   follow-workload bank DB TXS PACE_MS SEED
//     The same bank as an application runs it, with no replica of its own:
//     init creates it on DB in WAL mode, and each bank process commits TXS
//     of its transactions PACE_MS apart, several processes at once if need
//     be (a replicator captures what they commit).
//
//   follow-workload digest DB
//     Prints one digest of every account, to compare two copies of a bank.
//
//   follow-workload read DB STOPFILE
//     Queries DB in a loop until STOPFILE exists, on one long-lived
//     connection and on fresh ones, checking that the total balance is
//     1000 per account and that every row's digest matches it. Exits 1 at
//     the first error or broken invariant; prints how many reads it made.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "file/replica_client.h"
#include "pgf/pgf.h"
#include "tarnwell/tarnwell.h"
#include "testkit/replica_builder.h"

namespace {

using pgf::TXID;

// FNV-1a over the row's text form: a torn row would not match.
std::string rowDigest(int64_t id, int64_t bal, const std::string& note) {
  std::string text = base::Format("%d|%d|%s", id, bal, note);
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return base::Hex16(h);
}

void sqlDigest(sqlite3_context* ctx, int, sqlite3_value** v) {
  const unsigned char* note = sqlite3_value_text(v[2]);
  std::string d =
      rowDigest(sqlite3_value_int64(v[0]), sqlite3_value_int64(v[1]), note ? reinterpret_cast<const char*>(note) : "");
  sqlite3_result_text(ctx, d.c_str(), -1, SQLITE_TRANSIENT);
}

int die(const std::string& msg) {
  std::fprintf(stderr, "follow-workload: %s\n", msg.c_str());
  return 1;
}

// The bank: 150 accounts of 1000 each; every transaction keeps the total at
// 1000 per account and every row's digest in step with its content.
constexpr const char* kCreateBank = "CREATE TABLE acct(id INTEGER PRIMARY KEY, bal INTEGER, note TEXT, digest TEXT)";
constexpr const char* kOpenAccounts =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<150) "
    "INSERT INTO acct SELECT i, 1000, hex(randomblob(40)), '' FROM n; "
    "UPDATE acct SET digest = rowdigest(id, bal, note)";

// One transaction of the bank, as SQL.
std::string bankTx(std::mt19937& rng) {
  int kind = static_cast<int>(rng() % 10);
  int x = 1 + static_cast<int>(rng() % 150), y = 1 + static_cast<int>(rng() % 150);
  if (kind == 0) {
    // A new account, with a large note that grows the file.
    return "INSERT INTO acct(bal, note, digest) VALUES (1000, hex(randomblob(1500)), ''); "
           "UPDATE acct SET digest = rowdigest(id, bal, note) WHERE id = last_insert_rowid()";
  }
  if (kind == 1) {
    // An account closed into another; its pages go to the free list.
    return base::Format(
        "UPDATE acct SET bal = bal + (SELECT bal - 1000 FROM acct WHERE id = (SELECT max(id) FROM acct)), "
        "note = hex(randomblob(40)) WHERE id = %d AND (SELECT max(id) FROM acct) > 150; "
        "DELETE FROM acct WHERE id = (SELECT max(id) FROM acct) AND id > 150; "
        "UPDATE acct SET digest = rowdigest(id, bal, note) WHERE id = %d",
        x, x);
  }
  int amt = 1 + static_cast<int>(rng() % 100);
  return base::Format(
      "UPDATE acct SET bal = bal - %d, note = hex(randomblob(40)) WHERE id = %d; "
      "UPDATE acct SET bal = bal + %d WHERE id = %d; "
      "UPDATE acct SET digest = rowdigest(id, bal, note) WHERE id IN (%d, %d)",
      amt, x, amt, y, x, y);
}

int produce(const std::vector<std::string>& a) {
  const std::string root = a[0], dbPath = a[1];
  const int txs = std::atoi(a[2].c_str());
  const auto pace = std::chrono::milliseconds(std::atoi(a[3].c_str()));
  const int compactEvery = a.size() > 4 ? std::atoi(a[4].c_str()) : 0;
  const TXID damageAt = a.size() > 5 ? std::strtoull(a[5].c_str(), nullptr, 10) : 0;
  const int snapshotEvery = a.size() > 6 ? std::atoi(a[6].c_str()) : 0;

  auto history = testkit::History::Create(dbPath);
  if (!history) return die(history.error().message());
  testkit::History& h = **history;
  sqlite3_create_function(h.db(), "rowdigest", 3, SQLITE_UTF8, nullptr, sqlDigest, nullptr, nullptr);
  testkit::ReplicaBuilder builder(root, h.pageSize(),
                                  [&](TXID t) -> const testkit::Image& { return h.images().at(t); });
  auto client = tarnwell::file::NewReplicaClient(root);
  const base::Context ctx = base::Context::Background();
  auto publish = [&](int level, TXID min, TXID max) -> base::Error {
    auto bytes = builder.Build({level, min, max, false});
    if (!bytes) return bytes.error();
    base::BytesReader r{base::ConstBytes(*bytes)};
    auto w = client->WritePGFFile(ctx, level, min, max, r);
    return w ? base::Error() : w.error();
  };

  if (auto err = h.Tx(kCreateBank)) return die(err.message());
  if (auto err = h.Tx(kOpenAccounts)) return die(err.message());
  if (auto err = publish(tarnwell::SnapshotLevel, 1, h.latest())) return die(err.message());

  std::mt19937 rng(42);
  TXID runStart = h.latest() + 1;
  for (int i = 0; i < txs; i++) {
    if (auto err = h.Tx(bankTx(rng))) return die(err.message());
    const TXID t = h.latest();
    if (t == damageAt) {
      auto bytes = builder.Build({0, t, t, false});
      if (!bytes) return die(bytes.error().message());
      std::vector<uint8_t> bad = *bytes;
      bad[bad.size() / 2] ^= 0x55;
      const std::string path = builder.PathOf({0, t, t, false});
      if (auto err = base::WriteFileString(path, std::string(bad.begin(), bad.end()))) return die(err.message());
      std::this_thread::sleep_for(pace * 10);
      (void)base::Remove(path);
    }
    if (auto err = publish(0, t, t)) return die(err.message());
    if (compactEvery > 0 && t + 1 - runStart >= static_cast<TXID>(compactEvery)) {
      if (auto err = publish(1, runStart, t)) return die(err.message());
      pgf::FileInfoSlice gone;
      for (TXID u = runStart; u <= t; u++) {
        gone.push_back(std::make_shared<pgf::FileInfo>(pgf::FileInfo{.Level = 0, .MinTXID = u, .MaxTXID = u}));
      }
      if (auto err = client->DeletePGFFiles(ctx, gone)) return die(err.message());
      runStart = t + 1;
    }
    if (snapshotEvery > 0 && i % snapshotEvery == snapshotEvery - 1) {
      if (auto err = publish(tarnwell::SnapshotLevel, 1, t)) return die(err.message());
      pgf::FileInfoSlice covered;
      for (int level : {0, 1}) {
        auto itr = client->PGFFiles(ctx, level, 0, false);
        if (!itr) return die(itr.error().message());
        while ((*itr)->Next()) {
          if ((*itr)->Item()->MaxTXID <= t) covered.push_back((*itr)->Item());
        }
        (void)(*itr)->Close();
      }
      if (auto err = client->DeletePGFFiles(ctx, covered)) return die(err.message());
      if (runStart <= t) runStart = t + 1;
    }
    std::this_thread::sleep_for(pace);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(h.latest()));
  return 0;
}

// One read transaction: the invariants of the bank.
std::string check(sqlite3* db) {
  auto err = [&](const char* what) { return std::string(what) + ": " + sqlite3_errmsg(db); };
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return err("begin");
  std::string problem;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*), coalesce(sum(bal), 0) FROM acct", -1, &st, nullptr) != SQLITE_OK) {
    problem = err("prepare sum");
  } else if (sqlite3_step(st) != SQLITE_ROW) {
    problem = err("sum");
  } else if (sqlite3_column_int64(st, 1) != 1000 * sqlite3_column_int64(st, 0)) {
    problem = base::Format("total %d for %d accounts", sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  if (problem.empty()) {
    if (sqlite3_prepare_v2(db, "SELECT id, bal, note, digest FROM acct", -1, &st, nullptr) != SQLITE_OK) {
      problem = err("prepare rows");
    } else {
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const unsigned char* note = sqlite3_column_text(st, 2);
        const unsigned char* digest = sqlite3_column_text(st, 3);
        std::string want = rowDigest(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
                                     note ? reinterpret_cast<const char*>(note) : "");
        if (!digest || want != reinterpret_cast<const char*>(digest)) {
          problem = base::Format("row %d does not match its digest", sqlite3_column_int64(st, 0));
          break;
        }
      }
      if (problem.empty() && rc != SQLITE_DONE) problem = err("rows");
    }
    sqlite3_finalize(st);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return problem;
}

sqlite3* openReader(const std::string& path) {
  sqlite3* db = nullptr;
  // Read-write, though it only reads: a connection that finds the journal of
  // an interrupted update must be able to roll it back.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 60000);
  return db;
}

int read(const std::vector<std::string>& a) {
  const std::string path = a[0], stop = a[1];
  while (!base::Stat(path)) {
    if (base::Stat(stop)) return die("database never appeared");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sqlite3* longLived = openReader(path);
  if (!longLived) return die("open " + path);
  int64_t reads = 0;
  while (!base::Stat(stop)) {
    if (std::string p = check(longLived); !p.empty()) return die("long-lived connection: " + p);
    sqlite3* fresh = openReader(path);
    if (!fresh) return die("open " + path);
    std::string p = check(fresh);
    sqlite3_close_v2(fresh);
    if (!p.empty()) return die("fresh connection: " + p);
    reads += 2;
  }
  sqlite3_close_v2(longLived);
  std::printf("%lld\n", static_cast<long long>(reads));
  return 0;
}

// A connection as the bank's application process has it.
sqlite3* openBank(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 60000);
  sqlite3_create_function(db, "rowdigest", 3, SQLITE_UTF8, nullptr, sqlDigest, nullptr, nullptr);
  return db;
}

int init(const std::vector<std::string>& a) {
  sqlite3* db = openBank(a[0]);
  if (!db) return die("open " + a[0]);
  const std::string sql = base::Format("PRAGMA journal_mode = wal; BEGIN; %s; %s; COMMIT;", kCreateBank, kOpenAccounts);
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  std::string msg = sqlite3_errmsg(db);
  sqlite3_close_v2(db);
  return rc == SQLITE_OK ? 0 : die("init: " + msg);
}

// Commits TXS transactions; a busy database (another bank process, a
// checkpoint) is waited for and the transaction tried again.
int bank(const std::vector<std::string>& a) {
  const int txs = std::atoi(a[1].c_str());
  const auto pace = std::chrono::milliseconds(std::atoi(a[2].c_str()));
  std::mt19937 rng(static_cast<uint32_t>(std::atoi(a[3].c_str())));
  sqlite3* db = openBank(a[0]);
  if (!db) return die("open " + a[0]);
  for (int i = 0; i < txs; i++) {
    const std::string sql = "BEGIN IMMEDIATE; " + bankTx(rng) + "; COMMIT;";
    for (;;) {
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) break;
      const int rc = sqlite3_errcode(db);
      std::string msg = sqlite3_errmsg(db);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
        sqlite3_close_v2(db);
        return die("bank: " + msg);
      }
    }
    std::this_thread::sleep_for(pace);
  }
  sqlite3_close_v2(db);
  return 0;
}

int digest(const std::vector<std::string>& a) {
  sqlite3* db = openBank(a[0]);
  if (!db) return die("open " + a[0]);
  sqlite3_stmt* st = nullptr;
  uint64_t h = 1469598103934665603ull;
  int rc = sqlite3_prepare_v2(db, "SELECT digest FROM acct ORDER BY id", -1, &st, nullptr);
  int64_t rows = 0;
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    if ((rc = sqlite3_step(st)) != SQLITE_ROW) break;
    for (const unsigned char* c = sqlite3_column_text(st, 0); c && *c; ++c) {
      h ^= *c;
      h *= 1099511628211ull;
    }
    ++rows;
  }
  std::string msg = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  if (rc != SQLITE_DONE) return die("digest: " + msg);
  std::printf("%lld %s\n", static_cast<long long>(rows), base::Hex16(h).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 5 && args[0] == "produce") return produce({args.begin() + 1, args.end()});
  if (args.size() == 3 && args[0] == "read") return read({args.begin() + 1, args.end()});
  if (args.size() == 2 && args[0] == "init") return init({args.begin() + 1, args.end()});
  if (args.size() == 5 && args[0] == "bank") return bank({args.begin() + 1, args.end()});
  if (args.size() == 2 && args[0] == "digest") return digest({args.begin() + 1, args.end()});
  std::fprintf(stderr,
               "usage: follow-workload produce REPLICA DB TXS PACE_MS [COMPACT_EVERY [DAMAGE_AT [SNAPSHOT_EVERY]]]\n"
               "       follow-workload init DB\n"
               "       follow-workload bank DB TXS PACE_MS SEED\n"
               "       follow-workload digest DB\n"
               "       follow-workload read DB STOPFILE\n");
  return 2;
}
