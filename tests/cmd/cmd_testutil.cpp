#include "cmd/cmd_testutil.h"

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "internal/mkdir_all.h"
#include "pgf/decoder.h"

namespace cmdtest {

ScratchDir::ScratchDir() {
  auto d = base::MkdirTemp("", "cmd-test-*");
  if (!d) ADD_FAILURE() << d.error().message();
  path_ = d ? *d : "";
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) (void)base::RemoveAll(path_);
}

std::string ScratchDir::Sub(const std::string& rel) const {
  std::string p = base::PathJoin(path_, rel);
  if (base::Error err = tarnwell::internal::MkdirAll(p, std::nullopt)) ADD_FAILURE() << err.message();
  return p;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = base::ReadDir(dir);
  if (!entries) return names;
  for (const auto& e : *entries) names.push_back(e.name);
  return names;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  auto s = base::ReadFileString(path);
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return {};
  }
  return std::vector<uint8_t>(s->begin(), s->end());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (base::Error err = tarnwell::internal::MkdirAll(base::PathDir(path), std::nullopt)) {
    ADD_FAILURE() << err.message();
    return;
  }
  std::string data(bytes.begin(), bytes.end());
  if (base::Error err = base::WriteFileString(path, data)) ADD_FAILURE() << err.message();
}

std::vector<std::unique_ptr<Child>> StartWriters(RunSpec spec, const std::string& db, int n, int txns, int seed) {
  std::vector<std::unique_ptr<Child>> out;
  for (int w = 0; w < n; ++w) {
    spec.args = {"run", db, std::to_string(w), std::to_string(txns), std::to_string(seed * 100 + w)};
    out.push_back(Child::Start(spec));
  }
  return out;
}

void WaitWriters(std::vector<std::unique_ptr<Child>>& writers) {
  for (auto& w : writers) {
    RunResult r = w->Wait(std::chrono::minutes(10));
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

Json ParseRecord(const RunResult& r) {
  if (r.out.empty() || r.out.back() != '\n' || r.out.find('\n') != r.out.size() - 1) {
    ADD_FAILURE() << "want one JSON line on standard output, got: " << r.out << "\nstderr: " << r.err;
    return Json::object();
  }
  Json j = Json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << r.out;
    return Json::object();
  }
  return j;
}

Json ExpectCanceledRun(const RunResult& r) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "context canceled\n");
  Json j = ParseRecord(r);
  EXPECT_EQ(j["error"], "context canceled");
  EXPECT_EQ(j["status"], "failed");
  return j;
}

PGFPages DecodePGFFile(const std::string& path) {
  PGFPages out;
  std::vector<uint8_t> bytes = ReadBytes(path);
  base::BytesReader rd{base::ConstBytes(bytes)};
  pgf::Decoder dec(rd);
  if (base::Error err = dec.DecodeHeader()) {
    ADD_FAILURE() << path << ": " << err.message();
    return out;
  }
  out.header = dec.Header();
  std::vector<uint8_t> page(out.header.PageSize);
  for (;;) {
    pgf::PageHeader ph;
    base::Error err = dec.DecodePage(ph, base::Bytes(page));
    if (err == base::ErrEOF) break;
    if (err) {
      ADD_FAILURE() << path << ": " << err.message();
      return out;
    }
    out.pages.insert(ph.Pgno);
  }
  if (base::Error err = dec.Close()) ADD_FAILURE() << path << ": " << err.message();
  out.index = dec.PageIndex();
  return out;
}

}  // namespace cmdtest

namespace cmdtest {

namespace {

std::string insertBooks(int count, int bodyBytes) {
  return base::Format(
      "INSERT INTO book(author_id, title, body) "
      "SELECT (SELECT id FROM author ORDER BY random() LIMIT 1), 'title ' || hex(randomblob(4)), randomblob(%d) "
      "FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < %d) SELECT n FROM c)",
      bodyBytes, count);
}

void must(base::Error err) {
  if (err) ADD_FAILURE() << "catalogue: " << err.message();
}

std::unique_ptr<Catalogue> buildCatalogue() {
  static ScratchDir dir;  // holds the database for the life of the program
  auto c = std::make_unique<Catalogue>();
  auto h = testkit::History::Create(dir.path() + "/catalogue.db");
  if (!h) {
    ADD_FAILURE() << h.error().message();
    return c;
  }
  c->history = std::move(*h);
  testkit::History& db = *c->history;
  must(db.Setup("PRAGMA foreign_keys=ON"));
  must(
      db.Tx("CREATE TABLE author(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
            "CREATE TABLE book(id INTEGER PRIMARY KEY, author_id INTEGER NOT NULL REFERENCES author(id),"
            " title TEXT NOT NULL, body BLOB);"
            "CREATE INDEX book_by_author ON book(author_id);"
            "CREATE INDEX book_by_title ON book(title)"));
  for (int i = 0; i < 8; ++i) {
    must(db.Tx(base::Format("INSERT INTO author(name) VALUES ('author %d a'), ('author %d b'); %s", i, i,
                            insertBooks(25, 700))));
  }
  must(db.Tx("UPDATE book SET title = title || ' (revised)', body = randomblob(1500) WHERE id % 3 = 0"));
  must(db.Tx("DELETE FROM book WHERE id % 2 = 0"));
  must(
      db.Tx("DELETE FROM book WHERE author_id IN (SELECT id FROM author WHERE id % 4 = 0);"
            "DELETE FROM author WHERE id % 4 = 0"));
  must(db.Tx(insertBooks(10, 400)));
  must(db.Tx("DELETE FROM book WHERE id > 30"));
  must(db.Setup("VACUUM"));
  must(db.Tx("SELECT count(*) FROM book"));  // records the shrunk file
  c->shrunk = db.latest();
  for (int i = 0; i < 4; ++i) must(db.Tx(insertBooks(25, 600)));
  must(db.Tx(insertBooks(40, 3000)));
  c->bigIn = db.latest();
  must(db.Tx("DELETE FROM book WHERE length(body) = 3000"));
  c->bigOut = db.latest();
  must(db.Tx("UPDATE author SET name = name || '!' WHERE id % 2 = 1"));
  for (int i = 0; i < 3; ++i) {
    must(db.Tx(base::Format("INSERT INTO author(name) VALUES ('late author %d'); %s", i, insertBooks(5, 300))));
  }
  must(db.Tx("DELETE FROM book WHERE id % 5 = 0"));
  c->latest = db.latest();
  return c;
}

}  // namespace

testkit::ReplicaBuilder Catalogue::Builder(const std::string& root) const {
  return testkit::ReplicaBuilder(root, PageSize(), [this](pgf::TXID t) -> const testkit::Image& { return At(t); });
}

const Catalogue& TheCatalogue() {
  static std::unique_ptr<Catalogue> c = buildCatalogue();
  return *c;
}

}  // namespace cmdtest
