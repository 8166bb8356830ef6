// Throughput of the PGF decoder and encoder over a snapshot of ordinary table
// data: a real SQLite database (4096-byte pages, rows of integers and text)
// is built in a temporary directory, and its pages are encoded as one
// snapshot. Figures are in page bytes per second (1 GB = 1e9 bytes), working
// from and to memory:
//
//   decode_gbps: Decoder::Verify over the snapshot (every check it makes,
//                database checksum included)
//   encode_gbps: Encoder writing the snapshot into a memory buffer
//   encode_one_thread_gbps: the same with every page compressed on the
//                calling thread (for comparison; not a target)
//
// Both check or compress pages on worker threads beside the calling one, so
// passes are timed in elapsed time. Each figure is the fastest of the whole
// passes made in about two seconds (see Measure).
//
// Usage: pgf_codec_gbps [decode|encode]   (default: both)
#include <sqlite3.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "pgf/decoder.h"
#include "pgf/encoder.h"
#include "pgf/pgf.h"

namespace {

constexpr uint32_t kPageSize = 4096;
constexpr int kCustomers = 60000;
constexpr int kOrders = 400000;
constexpr double kSeconds = 2.0;

bool Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

const char* Pick(const std::vector<const char*>& v, uint64_t r) { return v[r % v.size()]; }

// An ordinary application database: customers and their orders, with an
// index, filled the way an application fills it (ids in order, timestamps
// that advance, names and products from a catalogue, free-text notes).
bool BuildDatabase(const std::string& path) {
  static const std::vector<const char*> kFirst = {
      "James",   "Mary",    "Robert",  "Patricia", "John",    "Jennifer", "Michael", "Linda",  "David",   "Elizabeth",
      "William", "Barbara", "Richard", "Susan",    "Joseph",  "Jessica",  "Thomas",  "Sarah",  "Charles", "Karen",
      "Daniel",  "Lisa",    "Matthew", "Nancy",    "Anthony", "Betty",    "Mark",    "Sandra", "Donald",  "Ashley",
      "Sofia",   "Lukas",   "Emma",    "Noah",     "Mia",     "Hugo",     "Lea",     "Mateo",  "Chloe",   "Yuki"};
  static const std::vector<const char*> kLast = {
      "Smith",     "Johnson", "Williams", "Brown",  "Jones",    "Garcia",  "Miller", "Davis",   "Rodriguez", "Martinez",
      "Hernandez", "Lopez",   "Gonzalez", "Wilson", "Anderson", "Thomas",  "Taylor", "Moore",   "Jackson",   "Martin",
      "Lee",       "Perez",   "Thompson", "White",  "Harris",   "Sanchez", "Clark",  "Ramirez", "Lewis",     "Robinson",
      "Muller",    "Schmidt", "Rossi",    "Dubois", "Jansen",   "Novak",   "Silva",  "Tanaka",  "Kowalski",  "Larsen"};
  static const std::vector<const char*> kDomains = {"gmail.com", "yahoo.com", "outlook.com", "example.org",
                                                    "mail.de",   "proton.me", "icloud.com",  "company.co"};
  static const std::vector<const char*> kCities = {
      "Springfield", "Riverside",  "Franklin",  "Greenville", "Bristol", "Clinton", "Fairview", "Salem",
      "Madison",     "Georgetown", "Arlington", "Ashland",    "Dover",   "Oxford",  "Jackson",  "Burlington"};
  static const std::vector<const char*> kStreets = {"Oak Street",  "Maple Avenue",    "Pine Road",   "Cedar Lane",
                                                    "Elm Street",  "Washington Blvd", "Lake Drive",  "Hill Road",
                                                    "Park Avenue", "Main Street",     "Church Lane", "Mill Road"};
  static const std::vector<const char*> kProducts = {"USB-C charging cable 2m",
                                                     "Wireless mouse",
                                                     "Mechanical keyboard (US layout)",
                                                     "27-inch monitor",
                                                     "Laptop stand, aluminium",
                                                     "Noise-cancelling headphones",
                                                     "Webcam 1080p",
                                                     "Desk lamp LED",
                                                     "Office chair, ergonomic",
                                                     "External SSD 1TB",
                                                     "HDMI cable 1.5m",
                                                     "Phone case, black",
                                                     "Screen protector (2 pack)",
                                                     "Bluetooth speaker",
                                                     "Smart watch band",
                                                     "Power bank 20000mAh",
                                                     "Coffee mug, ceramic",
                                                     "Notebook A5, dotted",
                                                     "Gel pens (10 pack)",
                                                     "Backpack 25L",
                                                     "Water bottle 750ml",
                                                     "Running shoes, size 42",
                                                     "Yoga mat",
                                                     "Kettle 1.7L"};
  static const std::vector<const char*> kStatus = {"pending",   "paid",      "shipped",   "delivered",
                                                   "delivered", "delivered", "cancelled", "refunded"};
  static const std::vector<const char*> kNotes = {"",
                                                  "",
                                                  "",
                                                  "",
                                                  "Leave at the front door",
                                                  "Gift wrap please",
                                                  "Call before delivery",
                                                  "Deliver after 5pm",
                                                  "Second attempt",
                                                  "Customer asked for invoice by email",
                                                  "Fragile"};

  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  bool ok = Exec(db, "PRAGMA page_size=4096") && Exec(db, "PRAGMA journal_mode=OFF") &&
            Exec(db,
                 "CREATE TABLE customer(id INTEGER PRIMARY KEY, first_name TEXT, last_name TEXT, email TEXT, "
                 "phone TEXT, city TEXT, street TEXT, created_at TEXT, status TEXT)") &&
            Exec(db,
                 "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customer(id), "
                 "product TEXT, quantity INTEGER, unit_price_cents INTEGER, status TEXT, ordered_at TEXT, "
                 "note TEXT)") &&
            Exec(db, "CREATE INDEX orders_customer ON orders(customer_id)") && Exec(db, "BEGIN");
  uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // Seconds since 2023-01-01, advancing a little with every row.
  auto timestamp = [](int64_t t) {
    const int64_t day = t / 86400, sec = t % 86400;
    return base::Format("2023-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(1 + day / 28 % 12),
                        static_cast<int>(1 + day % 28), static_cast<int>(sec / 3600), static_cast<int>(sec / 60 % 60),
                        static_cast<int>(sec % 60));
  };

  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO customer VALUES(?,?,?,?,?,?,?,?,?)", -1, &st, nullptr) == SQLITE_OK;
  int64_t t = 0;
  for (int i = 1; ok && i <= kCustomers; ++i) {
    const char* first = Pick(kFirst, next());
    const char* last = Pick(kLast, next());
    const std::string email =
        base::Format("%s.%s%d@%s", first, last, static_cast<int>(next() % 100), Pick(kDomains, next()));
    const std::string phone =
        base::Format("+1-555-%03d-%04d", static_cast<int>(next() % 1000), static_cast<int>(next() % 10000));
    const std::string street = base::Format("%d %s", static_cast<int>(1 + next() % 2000), Pick(kStreets, next()));
    t += static_cast<int64_t>(next() % 600);
    const std::string created = timestamp(t);
    sqlite3_bind_int(st, 1, i);
    sqlite3_bind_text(st, 2, first, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, last, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, email.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, phone.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, Pick(kCities, next()), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, street.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 9, next() % 10 == 0 ? "inactive" : "active", -1, SQLITE_STATIC);
    ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
  }
  sqlite3_finalize(st);

  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO orders VALUES(?,?,?,?,?,?,?,?)", -1, &st, nullptr) == SQLITE_OK;
  t = 0;
  for (int i = 1; ok && i <= kOrders; ++i) {
    t += static_cast<int64_t>(next() % 120);
    const std::string ordered = timestamp(t);
    sqlite3_bind_int(st, 1, i);
    sqlite3_bind_int(st, 2, static_cast<int>(1 + next() % kCustomers));
    sqlite3_bind_text(st, 3, Pick(kProducts, next()), -1, SQLITE_STATIC);
    sqlite3_bind_int(st, 4, static_cast<int>(1 + next() % 4));
    sqlite3_bind_int(st, 5, static_cast<int>(199 + next() % 30000));
    sqlite3_bind_text(st, 6, Pick(kStatus, next()), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, ordered.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 8, Pick(kNotes, next()), -1, SQLITE_STATIC);
    ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
  }
  sqlite3_finalize(st);
  ok = ok && Exec(db, "COMMIT");
  sqlite3_close(db);
  return ok;
}

struct Snapshot {
  std::vector<uint8_t> db;  // the database file
  uint32_t commit = 0;
  std::vector<uint8_t> file;  // its PGF snapshot
};

pgf::Header SnapshotHeader(uint32_t commit) {
  pgf::Header h;
  h.Version = pgf::Version;
  h.PageSize = kPageSize;
  h.Commit = commit;
  h.MinTXID = 1;
  h.MaxTXID = 1;
  return h;
}

pgf::Error Encode(const Snapshot& s, pgf::Checksum sum, base::Writer& w, pgf::EncoderOptions opts = {}) {
  pgf::Encoder enc(w, opts);
  if (pgf::Error err = enc.EncodeHeader(SnapshotHeader(s.commit))) return err;
  const uint32_t lock = pgf::LockPgno(kPageSize);
  for (uint32_t p = 1; p <= s.commit; ++p) {
    if (p == lock) continue;
    base::ConstBytes page(s.db.data() + size_t{p - 1} * kPageSize, kPageSize);
    if (pgf::Error err = enc.EncodePage(pgf::PageHeader{p, 0}, page)) return err;
  }
  enc.SetPostApplyChecksum(sum);
  return enc.Close();
}

// Keeps its storage between runs, so that timing measures the encoder and
// not the growth of a vector.
class ReusedBuffer final : public base::Writer {
 public:
  base::IOResult Write(base::ConstBytes p) override {
    if (len_ + p.size() > buf_.size()) buf_.resize((len_ + p.size()) * 2);
    std::memcpy(buf_.data() + len_, p.data(), p.size());
    len_ += p.size();
    return {p.size(), pgf::Error()};
  }
  void Reset() { len_ = 0; }
  size_t size() const { return len_; }

 private:
  std::vector<uint8_t> buf_;
  size_t len_ = 0;
};

double Seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs whole passes over the file for about kSeconds and reports the fastest
// pass: other work on a shared machine only ever slows a pass down (caches,
// memory bandwidth), so the fastest one is the best estimate of what the
// code does on this CPU, and it varies far less from run to run than the
// mean.
template <typename F>
double Measure(double bytesPerRun, F run) {
  if (!run()) return -1;  // warm up
  double best = 0, total = 0;
  while (total < kSeconds) {
    const double start = Seconds();
    if (!run()) return -1;
    const double took = Seconds() - start;
    total += took;
    if (best == 0 || took < best) best = took;
  }
  return bytesPerRun / best / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (!which.empty() && which != "decode" && which != "encode") {
    std::fprintf(stderr, "usage: %s [decode|encode]\n", argv[0]);
    return 2;
  }

  auto dir = base::MkdirTemp(base::TempDir(), "pgf-codec-*");
  if (!dir.ok()) {
    std::fprintf(stderr, "temp dir: %s\n", dir.error().message().c_str());
    return 1;
  }
  const std::string path = base::PathJoin(*dir, "bench.db");
  Snapshot s;
  const bool built = BuildDatabase(path);
  auto content = base::ReadFileString(path);
  (void)base::RemoveAll(*dir);  // a leftover scratch directory does not change the figures
  if (!built || !content.ok()) {
    std::fprintf(stderr, "could not build the database\n");
    return 1;
  }
  s.db.assign(content->begin(), content->end());
  s.commit = static_cast<uint32_t>(s.db.size() / kPageSize);
  const pgf::Checksum sum = pgf::DatabaseChecksum(s.db, kPageSize, s.commit);

  base::BufferWriter first;
  if (pgf::Error err = Encode(s, sum, first)) {
    std::fprintf(stderr, "encode: %s\n", err.message().c_str());
    return 1;
  }
  s.file = std::move(first.bytes());
  const double pageBytes = static_cast<double>(s.commit) * kPageSize;
  std::fprintf(stderr, "database %u pages (%.1f MB), snapshot %.1f MB (ratio %.2f)\n", s.commit, pageBytes / 1e6,
               static_cast<double>(s.file.size()) / 1e6, pageBytes / static_cast<double>(s.file.size()));

  int status = 0;
  if (which.empty() || which == "decode") {
    double gbps = Measure(pageBytes, [&] {
      base::BytesReader r(s.file);
      pgf::Decoder d(r);
      pgf::Error err = d.Verify();
      if (err) std::fprintf(stderr, "decode: %s\n", err.message().c_str());
      return err.ok();
    });
    if (gbps < 0) status = 1;
    std::printf("decode_gbps: %.2f\n", gbps);
  }
  if (which.empty() || which == "encode") {
    ReusedBuffer out;
    auto encodeWith = [&](pgf::EncoderOptions opts) {
      return Measure(pageBytes, [&] {
        out.Reset();
        pgf::Error err = Encode(s, sum, out, opts);
        if (err) std::fprintf(stderr, "encode: %s\n", err.message().c_str());
        return err.ok();
      });
    };
    const double gbps = encodeWith({});
    // For comparison: every page compressed on the calling thread.
    const double oneThread = encodeWith({.compressThreads = 0});
    if (gbps < 0 || oneThread < 0) status = 1;
    std::printf("encode_gbps: %.2f\n", gbps);
    std::printf("encode_one_thread_gbps: %.2f\n", oneThread);
  }
  return status;
}
