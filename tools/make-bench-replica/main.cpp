// make-bench-replica: builds the replica the recovery benchmarks restore.
//
//   make-bench-replica -dir DIR -mib N [-txs 200] [-page-size 4096] [-seed 1]
//
// Fills a real SQLite database of about N MiB with ordinary tables (integer
// and text columns, secondary and unique indexes, a foreign key) in DIR, writes
// it as a level-9 snapshot at TXID 1, then runs `txs` small transactions of
// updates, inserts and deletes and writes each as a level-0 file. The replica
// is DIR/replica; DIR/manifest records the parameters, the latest TXID and the
// SHA-256 of the final database, and is written last, so a complete replica
// with the same parameters is reused as it stands.
//
// Memory stays small whatever the size: the snapshot is encoded while reading
// the database file, and each transaction's pages are found by a VFS shim that
// records the page numbers SQLite writes to the main database file, then read
// back from the file. The database checksum is an XOR of page checksums, so it
// follows each transaction by swapping the changed pages' checksums.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "internal/mkdir_all.h"
#include "pgf/encoder.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery/digest.h"
#include "tarnwell/tarnwell.h"
#include "testkit/replica_builder.h"

namespace {

using base::Error;
using base::Errorf;
using base::Result;
using pgf::TXID;

// --- the recording VFS ------------------------------------------------------

// Page numbers written to a main database file while recording is on.
struct WriteLog {
  bool recording = false;
  uint32_t pageSize = 4096;
  std::set<uint32_t> pages;
  bool truncated = false;
};
WriteLog gLog;
sqlite3_vfs* gRealVfs = nullptr;

struct ShimFile {
  sqlite3_file base;
  bool mainDb;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }

int shimClose(sqlite3_file* f) { return shim(f)->real()->pMethods->xClose(shim(f)->real()); }
int shimRead(sqlite3_file* f, void* p, int n, sqlite3_int64 off) {
  return shim(f)->real()->pMethods->xRead(shim(f)->real(), p, n, off);
}
int shimWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 off) {
  if (shim(f)->mainDb && gLog.recording && n > 0) {
    const uint64_t first = static_cast<uint64_t>(off) / gLog.pageSize;
    const uint64_t last = (static_cast<uint64_t>(off) + static_cast<uint64_t>(n) - 1) / gLog.pageSize;
    for (uint64_t p = first; p <= last; ++p) gLog.pages.insert(static_cast<uint32_t>(p + 1));
  }
  return shim(f)->real()->pMethods->xWrite(shim(f)->real(), p, n, off);
}
int shimTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (shim(f)->mainDb && gLog.recording) gLog.truncated = true;
  return shim(f)->real()->pMethods->xTruncate(shim(f)->real(), size);
}
int shimSync(sqlite3_file* f, int flags) { return shim(f)->real()->pMethods->xSync(shim(f)->real(), flags); }
int shimFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return shim(f)->real()->pMethods->xFileSize(shim(f)->real(), size);
}
int shimLock(sqlite3_file* f, int lock) { return shim(f)->real()->pMethods->xLock(shim(f)->real(), lock); }
int shimUnlock(sqlite3_file* f, int lock) { return shim(f)->real()->pMethods->xUnlock(shim(f)->real(), lock); }
int shimCheckReservedLock(sqlite3_file* f, int* out) {
  return shim(f)->real()->pMethods->xCheckReservedLock(shim(f)->real(), out);
}
int shimFileControl(sqlite3_file* f, int op, void* arg) {
  return shim(f)->real()->pMethods->xFileControl(shim(f)->real(), op, arg);
}
int shimSectorSize(sqlite3_file* f) { return shim(f)->real()->pMethods->xSectorSize(shim(f)->real()); }
int shimDeviceCharacteristics(sqlite3_file* f) {
  return shim(f)->real()->pMethods->xDeviceCharacteristics(shim(f)->real());
}

// Version 1 methods: no shared memory and no memory mapping, which a
// rollback-journal database does not need, so every write passes xWrite.
const sqlite3_io_methods kShimMethods = {
    1,
    shimClose,
    shimRead,
    shimWrite,
    shimTruncate,
    shimSync,
    shimFileSize,
    shimLock,
    shimUnlock,
    shimCheckReservedLock,
    shimFileControl,
    shimSectorSize,
    shimDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int shimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  ShimFile* s = shim(f);
  s->base.pMethods = nullptr;
  s->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  int rc = gRealVfs->xOpen(gRealVfs, name, s->real(), flags, outFlags);
  if (s->real()->pMethods) s->base.pMethods = &kShimMethods;
  return rc;
}

sqlite3_vfs gShimVfs;
constexpr const char* kShimName = "bench-record";

Error registerShim() {
  gRealVfs = sqlite3_vfs_find(nullptr);
  if (!gRealVfs) return Error::New("no default SQLite VFS");
  gShimVfs = *gRealVfs;
  gShimVfs.zName = kShimName;
  gShimVfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + gRealVfs->szOsFile;
  gShimVfs.xOpen = shimOpen;
  gShimVfs.pNext = nullptr;
  if (sqlite3_vfs_register(&gShimVfs, 0) != SQLITE_OK) return Error::New("register SQLite VFS");
  return Error();
}

// --- SQLite helpers ---------------------------------------------------------

struct Db {
  sqlite3* h = nullptr;
  ~Db() { sqlite3_close_v2(h); }
  Error Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string m = msg ? msg : sqlite3_errmsg(h);
      sqlite3_free(msg);
      return Errorf("sqlite: %s: %s", sql.substr(0, 60), m);
    }
    return Error();
  }
  Result<int64_t> Int(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return Errorf("sqlite: %s", sqlite3_errmsg(h));
    int64_t v = 0;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Errorf("sqlite: %s", sqlite3_errmsg(h));
    return v;
  }
};

struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() { sqlite3_finalize(st); }
  Error Prepare(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return Errorf("sqlite: %s", sqlite3_errmsg(db));
    return Error();
  }
  // Binds integers and texts in order, runs to completion and resets.
  template <typename... Args>
  Error Run(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Errorf("sqlite: %s", sqlite3_errmsg(sqlite3_db_handle(st)));
    return Error();
  }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(st, i, v); }
  void Bind(int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
};

const char* const kSchema = R"(
CREATE TABLE customers(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE,
  city TEXT NOT NULL,
  balance INTEGER NOT NULL,
  created INTEGER NOT NULL);
CREATE INDEX customers_city ON customers(city, name);
CREATE TABLE orders(
  id INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  amount INTEGER NOT NULL,
  status TEXT NOT NULL,
  note TEXT,
  created INTEGER NOT NULL);
CREATE INDEX orders_customer ON orders(customer_id);
CREATE INDEX orders_status ON orders(status, created);
)";

// Text that looks like what applications store: words, not noise.
class TextGen {
 public:
  explicit TextGen(uint64_t seed) : rng_(seed) {}
  int64_t Int(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  std::string Words(int minChars, int maxChars) {
    static const char* const kWords[] = {
        "delivery",  "invoice", "priority", "customer", "requested", "return",  "window",  "fragile", "express",
        "warehouse", "pallet",  "refund",   "account",  "billing",   "address", "pending", "courier", "note",
        "call",      "before",  "after",    "morning",  "evening",   "gate",    "code",    "floor",   "office",
        "the",       "and",     "with",     "please",   "leave",     "at",      "door",    "back",    "side"};
    const size_t want = static_cast<size_t>(Int(minChars, maxChars));
    std::string s;
    while (s.size() < want) {
      if (!s.empty()) s.push_back(' ');
      s += kWords[Int(0, std::size(kWords) - 1)];
      if (Int(0, 5) == 0) s += std::to_string(Int(1, 99999));
    }
    return s;
  }
  std::string City() {
    static const char* const kCities[] = {"Lisbon", "Porto",   "Vigo",   "Lyon", "Turin", "Ghent",
                                          "Bergen", "Tallinn", "Krakow", "Cork", "Graz",  "Malmo"};
    return kCities[Int(0, std::size(kCities) - 1)];
  }
  std::string Status() {
    static const char* const kStatus[] = {"new", "paid", "packed", "shipped", "delivered", "returned"};
    return kStatus[Int(0, std::size(kStatus) - 1)];
  }

 private:
  std::mt19937_64 rng_;
};

// --- the replica ------------------------------------------------------------

struct Params {
  std::string dir;
  int64_t mib = 0;
  int txs = 200;
  uint32_t pageSize = 4096;
  uint64_t seed = 1;

  std::string Key() const { return base::Format("mib=%d txs=%d page_size=%d seed=%d", mib, txs, pageSize, seed); }
};

// Buffers the encoder's many small writes into large file writes.
class BufferedFileWriter final : public base::Writer {
 public:
  explicit BufferedFileWriter(base::File& f) : f_(f) { buf_.reserve(kSize); }
  base::IOResult Write(base::ConstBytes p) override {
    if (buf_.size() + p.size() > kSize) {
      if (Error err = Flush()) return {0, err};
    }
    if (p.size() >= kSize) {
      if (Error err = base::WriteAll(f_, p)) return {0, err};
    } else {
      buf_.insert(buf_.end(), p.begin(), p.end());
    }
    return {p.size(), Error()};
  }
  Error Flush() {
    Error err = base::WriteAll(f_, buf_);
    buf_.clear();
    return err;
  }

 private:
  static constexpr size_t kSize = 1 << 20;
  base::File& f_;
  std::vector<uint8_t> buf_;
};

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Builder {
 public:
  explicit Builder(Params p) : p_(std::move(p)), text_(p_.seed) {}

  Error Run() {
    const std::string dbPath = base::PathJoin(p_.dir, "scratch.sqlite");
    replica_ = base::PathJoin(p_.dir, "replica");
    if (Error err = Open(dbPath)) return err;
    if (Error err = Fill()) return err;
    if (Error err = WriteSnapshot(dbPath)) return err;
    auto reader = base::File::OpenRead(dbPath);
    if (!reader) return reader.error();
    for (TXID t = 2; t < static_cast<TXID>(p_.txs) + 2; ++t) {
      if (Error err = Change(*reader, t)) return err;
    }
    if (auto pos = reader->Seek(0, SEEK_SET); !pos) return pos.error();
    auto digest = tarnwell::SHA256Hex(*reader);
    if (!digest) return digest.error();
    latest_ = static_cast<TXID>(p_.txs) + 1;
    sha256_ = *digest;
    return Error();
  }

  TXID latest() const { return latest_; }
  const std::string& sha256() const { return sha256_; }
  int64_t dbBytes() const { return int64_t{commit_} * p_.pageSize; }

 private:
  Error Open(const std::string& path) {
    gLog.pageSize = p_.pageSize;
    if (sqlite3_open_v2(path.c_str(), &db_.h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, kShimName) != SQLITE_OK) {
      return Errorf("open %s: %s", path, sqlite3_errmsg(db_.h));
    }
    // The file is the whole state after each commit (no WAL); durability is
    // not needed for a scratch database.
    return db_.Exec(base::Format(
        "PRAGMA page_size=%d; PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536; "
        "PRAGMA foreign_keys=ON;",
        p_.pageSize));
  }

  // Transaction 1: the schema and rows until the file reaches the size.
  Error Fill() {
    if (Error err = db_.Exec(kSchema)) return err;
    Stmt cust, ord;
    if (Error err = cust.Prepare(db_.h, "INSERT INTO customers VALUES(?,?,?,?,?,?)")) return err;
    if (Error err = ord.Prepare(db_.h, "INSERT INTO orders VALUES(?,?,?,?,?,?)")) return err;
    const int64_t target = p_.mib << 20;
    for (;;) {
      auto pages = db_.Int("PRAGMA page_count");
      if (!pages) return pages.error();
      const int64_t have = *pages * p_.pageSize;
      if (have >= target) break;
      // About 330 bytes per order with its index entries; smaller steps near
      // the end keep the overshoot small.
      const int64_t rows = std::clamp<int64_t>((target - have) / 400, 200, 50000);
      if (Error err = db_.Exec("BEGIN")) return err;
      for (int64_t i = 0; i < rows; ++i) {
        if (nextOrder_ % 8 == 0 || customers_ == 0) {
          ++customers_;
          if (Error err = cust.Run(customers_, text_.Words(8, 24), base::Format("c%d@example.org", customers_),
                                   text_.City(), text_.Int(0, 1000000), NowMillis())) {
            return err;
          }
        }
        ++nextOrder_;
        if (Error err = ord.Run(nextOrder_, text_.Int(1, customers_), text_.Int(100, 500000), text_.Status(),
                                text_.Words(20, 200), NowMillis() + nextOrder_)) {
          return err;
        }
      }
      if (Error err = db_.Exec("COMMIT")) return err;
    }
    return Error();
  }

  Error WriteSnapshot(const std::string& dbPath) {
    auto in = base::File::OpenRead(dbPath);
    if (!in) return in.error();
    auto st = in->Stat();
    if (!st) return st.error();
    commit_ = static_cast<uint32_t>(st->size / p_.pageSize);
    sums_.assign(size_t{commit_} + 1, 0);
    sum_ = pgf::ChecksumFlag;

    pgf::Header h;
    h.Version = pgf::Version;
    h.PageSize = p_.pageSize;
    h.Commit = commit_;
    h.MinTXID = 1;
    h.MaxTXID = 1;
    h.Timestamp = NowMillis();
    const std::string path = tarnwell::PGFFilePath(replica_, tarnwell::SnapshotLevel, 1, 1);
    if (Error err = tarnwell::internal::MkdirAll(base::PathDir(path), std::nullopt)) return err;
    auto out = base::File::Open(path, base::File::kWrite | base::File::kCreate | base::File::kTruncate);
    if (!out) return out.error();
    BufferedFileWriter w(*out);
    pgf::Encoder enc(w);
    if (Error err = enc.EncodeHeader(h)) return err;

    const uint32_t lock = pgf::LockPgno(p_.pageSize);
    const uint32_t perChunk = (4u << 20) / p_.pageSize;
    std::vector<uint8_t> chunk(size_t{perChunk} * p_.pageSize);
    for (uint32_t first = 1; first <= commit_; first += perChunk) {
      const uint32_t n = std::min(perChunk, commit_ - first + 1);
      base::Bytes buf(chunk.data(), size_t{n} * p_.pageSize);
      if (base::IOResult r = in->ReadAt(buf, int64_t{first - 1} * p_.pageSize); r.err) return r.err;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t pgno = first + i;
        if (pgno == lock) continue;
        base::ConstBytes page = buf.subspan(size_t{i} * p_.pageSize, p_.pageSize);
        if (Error err = enc.EncodePage(pgf::PageHeader{pgno, 0}, page)) return err;
        sums_[pgno] = pgf::ChecksumPage(pgno, page);
        sum_ = (sum_ ^ sums_[pgno]) | pgf::ChecksumFlag;
      }
    }
    enc.SetPostApplyChecksum(sum_);
    if (Error err = enc.Close()) return err;
    if (Error err = w.Flush()) return err;
    return out->Close();
  }

  // One transaction of ordinary changes, recorded and written as a level-0 file.
  Error Change(base::File& reader, TXID t) {
    gLog.pages.clear();
    gLog.truncated = false;
    gLog.recording = true;
    Error err = RunChanges();
    gLog.recording = false;
    if (err) return err;
    if (gLog.truncated) return Errorf("transaction %d truncated the database", t);

    auto st = reader.Stat();
    if (!st) return st.error();
    const uint32_t commit = static_cast<uint32_t>(st->size / p_.pageSize);
    if (commit < commit_) return Errorf("transaction %d shrank the database", t);
    sums_.resize(size_t{commit} + 1, 0);

    pgf::Header h;
    h.Version = pgf::Version;
    h.PageSize = p_.pageSize;
    h.Commit = commit;
    h.MinTXID = t;
    h.MaxTXID = t;
    h.Timestamp = NowMillis();
    h.PreApplyChecksum = sum_;

    const uint32_t lock = pgf::LockPgno(p_.pageSize);
    std::vector<uint8_t> data(gLog.pages.size() * p_.pageSize);
    std::map<uint32_t, const uint8_t*> pages;
    size_t i = 0;
    for (uint32_t pgno : gLog.pages) {
      if (pgno == lock || pgno > commit) continue;
      uint8_t* p = data.data() + i++ * p_.pageSize;
      if (base::IOResult r = reader.ReadAt(base::Bytes(p, p_.pageSize), int64_t{pgno - 1} * p_.pageSize); r.err) {
        return r.err;
      }
      const pgf::Checksum now = pgf::ChecksumPage(pgno, base::ConstBytes(p, p_.pageSize));
      sum_ = (sum_ ^ sums_[pgno] ^ now) | pgf::ChecksumFlag;
      sums_[pgno] = now;
      pages[pgno] = p;
    }
    // Pages past the old end that SQLite did not write read as zeroes.
    std::vector<uint8_t> zero(p_.pageSize, 0);
    for (uint32_t pgno = commit_ + 1; pgno <= commit; ++pgno) {
      if (pgno == lock || pages.count(pgno)) continue;
      sums_[pgno] = pgf::ChecksumPage(pgno, zero);
      sum_ = (sum_ ^ sums_[pgno]) | pgf::ChecksumFlag;
      pages[pgno] = zero.data();
    }
    commit_ = commit;

    auto bytes = testkit::EncodePGF(h, pages, sum_);
    if (!bytes) return bytes.error();
    const std::string path = tarnwell::PGFFilePath(replica_, 0, t, t);
    if (Error err = tarnwell::internal::MkdirAll(base::PathDir(path), std::nullopt)) return err;
    return base::WriteFileString(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }

  // A few row changes of each kind, as an application makes them.
  Error RunChanges() {
    if (!upd_.st) {
      if (Error err = upd_.Prepare(db_.h, "UPDATE orders SET status=?, amount=?, note=? WHERE id=?")) return err;
      if (Error err = ins_.Prepare(db_.h, "INSERT INTO orders VALUES(?,?,?,?,?,?)")) return err;
      if (Error err = del_.Prepare(db_.h, "DELETE FROM orders WHERE id=?")) return err;
      if (Error err = bal_.Prepare(db_.h, "UPDATE customers SET balance=balance+?, city=? WHERE id=?")) return err;
      if (Error err = cust_.Prepare(db_.h, "INSERT INTO customers VALUES(?,?,?,?,?,?)")) return err;
    }
    if (Error err = db_.Exec("BEGIN")) return err;
    for (int64_t n = text_.Int(2, 8); n > 0; --n) {
      if (Error err =
              upd_.Run(text_.Status(), text_.Int(100, 500000), text_.Words(20, 200), text_.Int(1, nextOrder_))) {
        return err;
      }
    }
    for (int64_t n = text_.Int(1, 6); n > 0; --n) {
      ++nextOrder_;
      if (Error err = ins_.Run(nextOrder_, text_.Int(1, customers_), text_.Int(100, 500000), text_.Status(),
                               text_.Words(20, 200), NowMillis())) {
        return err;
      }
    }
    for (int64_t n = text_.Int(0, 3); n > 0; --n) {
      if (Error err = del_.Run(text_.Int(1, nextOrder_))) return err;
    }
    if (text_.Int(0, 2) == 0) {
      if (Error err = bal_.Run(text_.Int(-500, 500), text_.City(), text_.Int(1, customers_))) return err;
    }
    if (text_.Int(0, 4) == 0) {
      ++customers_;
      if (Error err = cust_.Run(customers_, text_.Words(8, 24), base::Format("c%d@example.org", customers_),
                                text_.City(), int64_t{0}, NowMillis())) {
        return err;
      }
    }
    return db_.Exec("COMMIT");
  }

  Params p_;
  TextGen text_;
  Db db_;
  Stmt upd_, ins_, del_, bal_, cust_;
  std::string replica_;
  int64_t customers_ = 0;
  int64_t nextOrder_ = 0;
  uint32_t commit_ = 0;
  std::vector<pgf::Checksum> sums_;  // by page number; 0 for the lock page
  pgf::Checksum sum_ = 0;
  TXID latest_ = 0;
  std::string sha256_;
};

// --- command line -----------------------------------------------------------

int usage() {
  std::fprintf(stderr, "usage: make-bench-replica -dir DIR -mib N [-txs 200] [-page-size 4096] [-seed 1]\n");
  return 2;
}

bool parseArgs(int argc, char** argv, Params& p) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    while (!a.empty() && a[0] == '-') a.erase(0, 1);
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "dir") {
      p.dir = v;
    } else if (a == "mib") {
      p.mib = std::atoll(v);
    } else if (a == "txs") {
      p.txs = std::atoi(v);
    } else if (a == "page-size") {
      p.pageSize = static_cast<uint32_t>(std::atoi(v));
    } else if (a == "seed") {
      p.seed = std::strtoull(v, nullptr, 10);
    } else {
      return false;
    }
  }
  return !p.dir.empty() && p.mib > 0 && p.txs >= 0 && pgf::IsValidPageSize(p.pageSize);
}

Error build(const Params& p, const std::string& manifest) {
  if (Error err = base::RemoveAll(p.dir)) return err;
  if (Error err = tarnwell::internal::MkdirAll(p.dir, std::nullopt)) return err;
  if (Error err = registerShim()) return err;
  Builder b(p);
  if (Error err = b.Run()) return err;
  if (Error err = base::Remove(base::PathJoin(p.dir, "scratch.sqlite"))) return err;
  return base::WriteFileString(manifest, base::Format("%s\nlatest_txid=%s\ndb_bytes=%d\nsha256=%s\n", p.Key(),
                                                      pgf::TXIDString(b.latest()), b.dbBytes(), b.sha256()));
}

}  // namespace

int main(int argc, char** argv) {
  Params p;
  if (!parseArgs(argc, argv, p)) return usage();
  const std::string manifest = base::PathJoin(p.dir, "manifest");
  auto existing = base::ReadFileString(manifest);
  if (!existing || existing->rfind(p.Key() + "\n", 0) != 0) {
    const auto start = std::chrono::steady_clock::now();
    if (Error err = build(p, manifest)) {
      std::fprintf(stderr, "make-bench-replica: %s\n", err.message().c_str());
      return 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "make-bench-replica: built %s in %.1f s\n", p.dir.c_str(), took.count());
    existing = base::ReadFileString(manifest);
    if (!existing) {
      std::fprintf(stderr, "make-bench-replica: %s\n", existing.error().message().c_str());
      return 1;
    }
  }
  std::fputs(existing->c_str(), stdout);
  std::printf("replica=%s\n", base::PathJoin(p.dir, "replica").c_str());
  return 0;
}
