// Real recoveries through the binary: replicas built from a real database's
// images, the chain the walk must pick, the database it must produce, and
// the files that staging must turn away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "cmd/cmd_testutil.h"
#include "tarnwell/pgf_craft.h"

namespace cmdtest {
namespace {

using pgf::TXID;
using testkit::FileSpec;

FileSpec F(int level, TXID minTXID, TXID maxTXID, bool omitFreeLeaves = false) {
  return FileSpec{level, minTXID, maxTXID, omitFreeLeaves};
}

// One file per transaction from `from` to `to`.
std::vector<FileSpec> Singles(TXID from, TXID to, bool omitFreeLeaves = false) {
  std::vector<FileSpec> out;
  for (TXID t = from; t <= to; ++t) out.push_back(F(0, t, t, omitFreeLeaves));
  return out;
}

std::vector<FileSpec> Join(std::initializer_list<std::vector<FileSpec>> parts) {
  std::vector<FileSpec> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Hex(TXID t) { return pgf::TXIDString(t); }

// The pages a recovery of `chain` must zero-fill: those no file of the chain
// wrote since the last snapshot or shrink, read from the files themselves.
std::vector<uint32_t> UnwrittenPages(const testkit::ReplicaBuilder& b, const std::vector<FileSpec>& chain) {
  std::set<uint32_t> present;
  pgf::Header last;
  for (const FileSpec& f : chain) {
    PGFPages p = DecodePGFFile(b.PathOf(f));
    if (p.header.IsSnapshot()) present.clear();
    present.insert(p.pages.begin(), p.pages.end());
    present.erase(present.upper_bound(p.header.Commit), present.end());
    last = p.header;
  }
  std::vector<uint32_t> missing;
  for (uint32_t pg = 1; pg <= last.Commit; ++pg) {
    if (!present.count(pg) && pg != last.LockPgno()) missing.push_back(pg);
  }
  return missing;
}

// The report's entry for an accepted replica file.
Json SourceEntry(const testkit::ReplicaBuilder& b, const FileSpec& f) {
  std::vector<uint8_t> bytes = ReadBytes(b.PathOf(f));
  return Json{{"level", f.level},
              {"min_txid", Hex(f.minTXID)},
              {"max_txid", Hex(f.maxTXID)},
              {"size", bytes.size()},
              {"sha256", testkit::SHA256Of(bytes)}};
}

Json SourceEntries(const testkit::ReplicaBuilder& b, const std::vector<FileSpec>& chain) {
  Json out = Json::array();
  for (const FileSpec& f : chain) out.push_back(SourceEntry(b, f));
  return out;
}

bool OmitsPages(const std::vector<FileSpec>& chain) {
  for (const FileSpec& f : chain) {
    if (f.omitFreeLeaves) return true;
  }
  return false;
}

struct Case {
  const char* name;
  std::vector<FileSpec> files;
  std::string txid;  // "" recovers the latest
  bool dryRun = false;
  std::vector<FileSpec> chain;  // what the walk must pick, in order
  std::string error = "";       // empty: the recovery succeeds
  bool zeroFills = false;       // the chain leaves pages that must be zero-filled
};

class RecoverTest : public ::testing::Test {
 protected:
  const Catalogue& cat_ = TheCatalogue();
};

TEST_F(RecoverTest, PicksTheChainAndRebuildsItsDatabase) {
  const TXID N = cat_.latest, S = cat_.shrunk, in = cat_.bigIn, out = cat_.bigOut;
  ASSERT_TRUE(S > 13 && in > S + 1 && out == in + 1 && N > out + 2);
  // A replica with compacted runs above the level-0 files; the level-1 run
  // over the big rows' coming and going leaves their pages out.
  const std::vector<FileSpec> layered = Join({
      {F(9, 1, 4)},
      Singles(5, N),
      {F(1, 5, 8), F(1, 9, 12), F(2, 5, 12), F(1, 13, S), F(3, 13, in - 1), F(1, in, out, true)},
  });
  const std::vector<Case> cases = {
      {"a level-9 snapshot and level-0 files", Join({{F(9, 1, 4)}, Singles(5, N)}), "", false,
       Join({{F(9, 1, 4)}, Singles(5, N)})},
      {"compacted runs reach furthest", layered, "", false,
       Join({{F(9, 1, 4), F(2, 5, 12), F(3, 13, in - 1), F(1, in, out, true)}, Singles(out + 1, N)}), "", true},
      {"an earlier TXID leaves out the runs that end above it",
       layered,
       Hex(10),
       false,
       {F(9, 1, 4), F(1, 5, 8), F(0, 9, 9), F(0, 10, 10)}},
      {"the TXID where the database shrank", layered, Hex(S), false, {F(9, 1, 4), F(2, 5, 12), F(1, 13, S)}},
      {"dry run without an output",
       layered,
       Hex(out),
       true,
       {F(9, 1, 4), F(2, 5, 12), F(3, 13, in - 1), F(1, in, out, true)},
       "",
       true},
      {"the snapshot alone", layered, "0000000000000004", false, {F(9, 1, 4)}},
      {"level-0 files that omit free-list leaves", Join({{F(9, 1, 4)}, Singles(5, N, true)}), "", false,
       Join({{F(9, 1, 4)}, Singles(5, N, true)})},
      {"the highest level wins among equal ranges", {F(0, 1, N), F(9, 1, N), F(1, 1, N)}, "", false, {F(9, 1, N)}},
      {"the earliest start wins among equal ends",
       Join({{F(9, 1, 10), F(1, 5, 20), F(0, 11, 20)}, Singles(21, N)}),
       Hex(20),
       false,
       {F(9, 1, 10), F(1, 5, 20)}},
      {"an overlapping run continues the chain", Join({{F(9, 1, 10), F(0, 8, S + 2), F(1, 11, S)}, Singles(S + 3, N)}),
       "", false, Join({{F(9, 1, 10), F(0, 8, S + 2)}, Singles(S + 3, N)})},
      // The walk stops short: the partial chain stays in the report.
      {"a gap",
       Join({{F(9, 1, 10)}, Singles(12, N)}),
       "",
       false,
       {F(9, 1, 10)},
       "cannot restore requested TXID " + Hex(N) + ": validated history stops at 000000000000000a"},
      {"a TXID beyond the replica", Join({{F(9, 1, 4)}, Singles(5, N)}), "00000000000000FF", false,
       Join({{F(9, 1, 4)}, Singles(5, N)}),
       "cannot restore requested TXID 00000000000000ff: validated history stops at " + Hex(N)},
      {"no file starts at TXID 1",
       Singles(2, N),
       "",
       false,
       {},
       "cannot restore requested TXID " + Hex(N) + ": validated history stops at 0000000000000000"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    RecoveryDirs dirs(scratch);
    const std::string root = scratch.Sub("replica");
    testkit::ReplicaBuilder b = cat_.Builder(root);
    for (const FileSpec& f : c.files) ASSERT_TRUE(b.Write(f)) << f.level << " " << f.minTXID << "-" << f.maxTXID;
    const std::string output = dirs.out + "/db.sqlite";
    std::vector<std::string> args = {"--source", root};
    if (!c.txid.empty()) args.insert(args.end(), {"--txid", c.txid});
    if (c.dryRun) {
      args.push_back("--dry-run");
    } else {
      args.insert(args.end(), {"--output", output});
    }
    const TXID target = c.txid.empty() ? N : *pgf::ParseTXID(c.txid);

    RunResult r = cmdtest::Run(dirs.Spec(args));
    Json j = ParseRecord(r);
    EXPECT_EQ(j["requested_txid"], Hex(target));
    EXPECT_EQ(j["sources"], SourceEntries(b, c.chain));
    EXPECT_EQ(j["rejected"], Json::array());
    dirs.ExpectNoLeftovers();

    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, c.error + "\n");
      EXPECT_EQ(j["status"], "failed");
      EXPECT_EQ(j["error"], c.error);
      EXPECT_FALSE(j.contains("output_sha256") || j.contains("integrity") || j.contains("recovered_txid"));
      EXPECT_EQ(Entries(dirs.out), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(j.contains("error"));
    EXPECT_EQ(j["recovered_txid"], Hex(target));
    EXPECT_EQ(j["integrity"], "ok");
    EXPECT_EQ(j["foreign_keys"], "ok");
    const std::vector<uint32_t> unwritten = UnwrittenPages(b, c.chain);
    EXPECT_EQ(c.zeroFills, !unwritten.empty()) << "the case does not exercise what it is meant to";
    EXPECT_EQ(j["zero_filled_pages"], Json(unwritten));

    const testkit::Image expected = b.Expected(c.chain);
    // Without omitted pages the chain gives back the database exactly.
    if (!OmitsPages(c.chain)) {
      EXPECT_TRUE(expected == cat_.At(target));
    }
    EXPECT_EQ(j["output_sha256"], testkit::SHA256Of(expected));

    if (c.dryRun) {
      EXPECT_EQ(j["status"], "validated");
      EXPECT_FALSE(j.contains("output_path"));
      EXPECT_EQ(Entries(dirs.out), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(j["status"], "restored");
    EXPECT_EQ(j["output_path"], output);
    EXPECT_EQ(Entries(dirs.out), std::vector<std::string>{"db.sqlite"});
    EXPECT_EQ(j["output_sha256"], testkit::SHA256Of(ReadBytes(output)));
    struct stat st {};
    ASSERT_EQ(::stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Each kind of damage a staged file can carry is reported with its message,
// in inventory order, while the intact files still make a chain. A damaged
// file that ends above the target is never opened.
TEST_F(RecoverTest, RejectsDamagedFilesAndRecoversAroundThem) {
  const TXID N = cat_.latest, target = N - 1;
  ScratchDir scratch;
  RecoveryDirs dirs(scratch);
  const std::string root = scratch.Sub("replica");
  testkit::ReplicaBuilder b = cat_.Builder(root);
  const std::vector<FileSpec> chain = Join({{F(9, 1, 4)}, Singles(5, target)});
  for (const FileSpec& f : Join({chain, {F(0, N, N)}})) ASSERT_TRUE(b.Write(f));

  // Every damaged file would otherwise reach further than the level-0 files.
  auto valid = [&](const FileSpec& f) {
    auto bytes = b.Build(f);
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes ? *bytes : std::vector<uint8_t>{};
  };
  auto firstFrame = [&](const std::vector<uint8_t>& bytes) {
    const std::string probe = scratch.path() + "/probe.pgf";
    WriteBytes(probe, bytes);
    return DecodePGFFile(probe).index.begin()->second;
  };
  struct Damaged {
    FileSpec at;  // where the file is stored
    std::vector<uint8_t> bytes;
    std::string error;
  };
  std::vector<Damaged> damaged;
  {
    auto bytes = valid(F(1, 5, 8));
    bytes[0] = 'X';
    damaged.push_back({F(1, 5, 8), bytes, "PGF header: unmarshal header: invalid PGF file"});
  }
  {
    auto bytes = valid(F(1, 9, 12));
    const pgf::PageIndexElem frame = firstFrame(bytes);
    bytes[frame.Offset + frame.Size - 1] ^= 0x20;  // the frame's content checksum
    damaged.push_back({F(1, 9, 12), bytes, "PGF page: read lz4 trailer: expected lz4 end frame"});
  }
  {
    pgfcraft::Spec s{pgfcraft::Header(cat_.PageSize(), 10, 5, 12),
                     {{2, pgfcraft::PageData(cat_.PageSize(), 2)}, {3, pgfcraft::PageData(cat_.PageSize(), 3)}},
                     {},
                     [](auto& entries) { entries[0].second.Offset = entries[1].second.Offset; }};
    damaged.push_back({F(2, 5, 12), pgfcraft::Build(s).bytes, "PGF index does not match page 2"});
  }
  {
    auto bytes = valid(F(2, 13, 20));
    const pgf::PageIndexElem frame = firstFrame(bytes);
    bytes.resize(frame.Offset + frame.Size);
    damaged.push_back({F(2, 13, 20), bytes, "truncated PGF trailer"});
  }
  damaged.push_back({F(3, 5, 16), valid(F(3, 5, 15)), "PGF transaction identity mismatch"});
  damaged.push_back({F(9, 5, 12), valid(F(9, 5, 12)), "snapshot level requires a full snapshot starting at TXID 1"});
  Json rejected = Json::array();
  for (const Damaged& d : damaged) {
    WriteBytes(b.PathOf(d.at), d.bytes);
    rejected.push_back(Json{{"level", d.at.level},
                            {"min_txid", Hex(d.at.minTXID)},
                            {"max_txid", Hex(d.at.maxTXID)},
                            {"size", d.bytes.size()},
                            {"error", d.error}});
  }
  WriteBytes(b.PathOf(F(4, 1, N)), {'n', 'o', 't', ' ', 'P', 'G', 'F'});  // ends above the target

  RunResult r = cmdtest::Run(dirs.Spec({"--source", root, "--output", dirs.out + "/db.sqlite", "--txid", Hex(target)}));
  EXPECT_EQ(r.status, 0) << r.err;
  Json j = ParseRecord(r);
  EXPECT_EQ(j["status"], "restored");
  EXPECT_EQ(j["rejected"], rejected);
  EXPECT_EQ(j["sources"], SourceEntries(b, chain));
  EXPECT_EQ(j["output_sha256"], testkit::SHA256Of(cat_.At(target)));
  EXPECT_EQ(testkit::SHA256Of(ReadBytes(dirs.out + "/db.sqlite")), testkit::SHA256Of(cat_.At(target)));
  dirs.ExpectNoLeftovers();

  // The record's members, and those of its entries, in declared order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "status", "requested_txid", "recovered_txid", "sources",
                                            "rejected", "zero_filled_pages", "integrity", "foreign_keys", "output_path",
                                            "output_sha256"}));
}

// A rebuilt database that SQLite does not accept is never published.
TEST(SQLiteChecksTest, RefusedDatabaseIsNotPublished) {
  struct Case {
    const char* name;
    std::vector<std::string> txs;
    std::string error;
  };
  const std::string schema =
      "CREATE TABLE parent(id INTEGER PRIMARY KEY); "
      "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id), v TEXT); "
      "CREATE INDEX child_v ON child(v); INSERT INTO parent VALUES (1)";
  const std::vector<Case> cases = {
      // Enforcement is off in the writer; the check runs regardless.
      {"a foreign-key violation",
       {schema, "INSERT INTO child(parent_id, v) VALUES (1, 'ok'), (7, 'orphan')"},
       "recovery foreign-key check failed"},
      {"an index that does not match its table",
       {schema, "INSERT INTO child(parent_id, v) VALUES (1, 'a'), (1, 'b')",
        "PRAGMA writable_schema=ON; "
        "UPDATE sqlite_schema SET sql = 'CREATE INDEX child_v ON child(id)' WHERE name = 'child_v'"},
       "recovery integrity check: row 1 missing from index child_v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    RecoveryDirs dirs(scratch);
    auto h = testkit::History::Create(scratch.path() + "/src.db");
    ASSERT_TRUE(h) << h.error().message();
    for (const std::string& tx : c.txs) ASSERT_OK((*h)->Tx(tx)) << tx;
    const std::string root = scratch.Sub("replica");
    testkit::ReplicaBuilder b(root, (*h)->pageSize(),
                              [&](TXID t) -> const testkit::Image& { return (*h)->images().at(t); });
    const FileSpec snapshot = F(9, 1, (*h)->latest());
    ASSERT_TRUE(b.Write(snapshot));

    RunResult r = cmdtest::Run(dirs.Spec({"--source", root, "--output", dirs.out + "/db.sqlite"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error + "\n");
    Json j = ParseRecord(r);
    EXPECT_EQ(j["error"], c.error);
    EXPECT_EQ(j["sources"], SourceEntries(b, {snapshot}));
    EXPECT_EQ(j["zero_filled_pages"], Json::array());
    EXPECT_FALSE(j.contains("integrity") || j.contains("recovered_txid") || j.contains("output_sha256"));
    EXPECT_EQ(Entries(dirs.out), std::vector<std::string>{});
    dirs.ExpectNoLeftovers();
  }
}

}  // namespace
}  // namespace cmdtest
