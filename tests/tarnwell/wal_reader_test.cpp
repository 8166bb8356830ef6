#include "tarnwell/replication/wal_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "tarnwell/wal_craft.h"

namespace tarnwell {
namespace {

using walcraft::WAL;

const base::Context kCtx = base::Context::Background();
base::Logger quiet() { return base::Logger(std::make_shared<base::MemorySink>(), base::Level::kError); }

base::Result<WALPageMapResult> pageMap(std::vector<uint8_t>& b) {
  base::BytesReader r{base::ConstBytes(b)};
  auto rd = WALReader::New(r, quiet());
  if (!rd) return rd.error();
  return rd->PageMap(kCtx);
}

// The cases SQLite's format allows and the reader must read right, in both
// checksum byte orders.
TEST(WALReaderTest, PageMapCases) {
  for (ByteOrder bo : {ByteOrder::kLittle, ByteOrder::kBig}) {
    SCOPED_TRACE(bo == ByteOrder::kBig ? "big-endian" : "little-endian");
    {
      WAL w(bo, 4096);  // header only
      auto pm = pageMap(w.bytes());
      ASSERT_TRUE(pm) << pm.error();
      EXPECT_TRUE(pm->pages.empty());
      EXPECT_EQ(pm->endOffset, 0);
      EXPECT_EQ(pm->commit, 0u);
    }
    {
      // Second transaction torn inside its last frame: only the first counts.
      WAL w(bo, 4096);
      w.Frame(1, 0, 1).Frame(2, 2, 2).Frame(3, 0, 3).Frame(1, 3, 4);
      w.bytes().resize(w.bytes().size() - 100);
      auto pm = pageMap(w.bytes());
      ASSERT_TRUE(pm) << pm.error();
      EXPECT_EQ(pm->pages, (WALPageMap{{1, w.FrameOffset(0)}, {2, w.FrameOffset(1)}}));
      EXPECT_EQ(pm->endOffset, w.FrameOffset(2));
      EXPECT_EQ(pm->commit, 2u);
    }
    {
      // A page written in two transactions maps to its later frame; frames
      // after the last commit are not in the map.
      WAL w(bo, 1024);
      w.Frame(1, 0, 1).Frame(2, 2, 2).Frame(2, 2, 3).Frame(3, 0, 4);
      auto pm = pageMap(w.bytes());
      ASSERT_TRUE(pm) << pm.error();
      EXPECT_EQ(pm->pages, (WALPageMap{{1, w.FrameOffset(0)}, {2, w.FrameOffset(2)}}));
      EXPECT_EQ(pm->endOffset, w.FrameOffset(3));
    }
    {
      // A frame of another generation ends the log even though later
      // frames carry the header's salts.
      WAL w(bo, 1024);
      w.Frame(1, 1, 1).Frame(2, 2, 2, std::pair{9u, 9u}).Frame(3, 3, 3);
      auto pm = pageMap(w.bytes());
      ASSERT_TRUE(pm) << pm.error();
      EXPECT_EQ(pm->pages, (WALPageMap{{1, w.FrameOffset(0)}}));
      EXPECT_EQ(pm->commit, 1u);
    }
    {
      // A commit that shrinks the database drops the pages above its size.
      WAL w(bo, 1024);
      w.Frame(1, 0, 1).Frame(5, 5, 2).Frame(2, 2, 3);
      auto pm = pageMap(w.bytes());
      ASSERT_TRUE(pm) << pm.error();
      EXPECT_EQ(pm->pages, (WALPageMap{{1, w.FrameOffset(0)}, {2, w.FrameOffset(2)}}));
      EXPECT_EQ(pm->commit, 2u);
      EXPECT_EQ(pm->endOffset, w.FrameOffset(3));
    }
    {
      // A flipped bit in a page fails its checksum: the log ends before it.
      WAL w(bo, 1024);
      w.Frame(1, 1, 1).Frame(2, 2, 2);
      w.bytes()[static_cast<size_t>(w.FrameOffset(1)) + 24 + 7] ^= 1;
      auto pm = pageMap(w.bytes());
      ASSERT_TRUE(pm) << pm.error();
      EXPECT_EQ(pm->commit, 1u);
    }
  }
}

TEST(WALReaderTest, HeaderFailures) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::string want;  // "" = end of stream
  };
  std::vector<Case> cases = {
      {"short", [](auto& b) { b.resize(31); }, ""},
      {"bad header checksum", [](auto& b) { b[27] ^= 1; }, ""},
      {"magic", [](auto& b) { pgf::PutU32(b.data(), 0x12345678); }, "invalid wal header magic: 12345678"},
      {"version",
       [](auto& b) {
         pgf::PutU32(b.data() + 4, 3007001);
         auto [c1, c2] = WALChecksum(ByteOrder::kLittle, 0, 0, base::ConstBytes(b.data(), 24));
         pgf::PutU32(b.data() + 24, c1);
         pgf::PutU32(b.data() + 28, c2);
       },
       "unsupported wal version: 3007001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WAL w(ByteOrder::kLittle, 4096);
    c.edit(w.bytes());
    base::BytesReader r{base::ConstBytes(w.bytes())};
    auto rd = WALReader::New(r, quiet());
    ASSERT_FALSE(rd);
    if (c.want.empty()) {
      EXPECT_TRUE(base::Is(rd.error(), base::ErrEOF)) << rd.error();
    } else {
      EXPECT_EQ(rd.error().message(), c.want);
    }
  }
}

TEST(WALReaderTest, ContinuingOffsets) {
  WAL w(ByteOrder::kLittle, 4096);
  w.Frame(1, 1, 1).Frame(2, 2, 2);
  base::BytesReader r{base::ConstBytes(w.bytes())};

  auto at32 = WALReader::NewWithOffset(kCtx, r, 32, 0x1111, 0x2222, quiet());
  ASSERT_FALSE(at32);
  EXPECT_EQ(at32.error().message(), "offset (32) must be greater than the wal header size (32)");
  auto at33 = WALReader::NewWithOffset(kCtx, r, 33, 0x1111, 0x2222, quiet());
  ASSERT_FALSE(at33);
  EXPECT_EQ(at33.error().message(), "unaligned wal offset 33 for page size 4096");

  // At the second frame: the first loads the running checksum, so the second
  // verifies.
  auto next = WALReader::NewWithOffset(kCtx, r, 32 + 4120, 0x1111, 0x2222, quiet());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->Offset(), 32);
  auto pm = next->PageMap(kCtx);
  ASSERT_TRUE(pm) << pm.error();
  EXPECT_EQ(pm->pages, (WALPageMap{{2, w.FrameOffset(1)}}));

  // Under other salts the frame before is of another generation.
  auto other = WALReader::NewWithOffset(kCtx, r, 32 + 4120, 7, 7, quiet());
  ASSERT_FALSE(other);
  ASSERT_NE(base::As<PrevFrameMismatchError>(other.error()), nullptr);
  EXPECT_EQ(other.error().message(), "prev frame mismatch: EOF");
  EXPECT_TRUE(base::Is(other.error(), base::ErrEOF));

  // Past the end of the log.
  auto past = WALReader::NewWithOffset(kCtx, r, 32 + 5 * 4120, 0x1111, 0x2222, quiet());
  ASSERT_FALSE(past);
  EXPECT_NE(base::As<PrevFrameMismatchError>(past.error()), nullptr);

  auto rd = WALReader::New(r, quiet());
  ASSERT_TRUE(rd);
  std::vector<uint8_t> small(100);
  auto f = rd->readFrame(kCtx, small, true);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "WALReader.ReadFrame(): buffer size (100) must match page size (4096)");
}

TEST(WALReaderTest, FrameSaltsUntil) {
  // A log restarted twice: the newest generation overwrote the start, older
  // frames follow.
  WAL w(ByteOrder::kLittle, 512, 3, 3);
  w.Frame(1, 1, 1)
      .Frame(2, 2, 1, std::pair{2u, 2u})
      .Frame(3, 3, 1, std::pair{1u, 1u})
      .Frame(4, 4, 1, std::pair{1u, 1u});
  base::BytesReader r{base::ConstBytes(w.bytes())};
  auto rd = WALReader::New(r, quiet());
  ASSERT_TRUE(rd);
  auto s = rd->FrameSaltsUntil(kCtx, {1, 1});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (std::set<SaltPair>{{3, 3}, {2, 2}, {1, 1}}));
  auto all = rd->FrameSaltsUntil(kCtx, {8, 8});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

// A log SQLite wrote: applying the page map to the database file gives the
// file SQLite's own checkpoint gives.
TEST(WALReaderTest, RealLogMatchesSQLiteCheckpoint) {
  auto dir = base::MkdirTemp("", "wal-reader-*");
  ASSERT_TRUE(dir);
  std::string path = *dir + "/db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  auto exec = [&](const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  };
  exec("PRAGMA journal_mode=wal; PRAGMA wal_autocheckpoint=0;");
  exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b);");
  for (int i = 0; i < 200; ++i) exec("INSERT INTO t(b) VALUES (hex(randomblob(" + std::to_string(20 + i % 300) + ")))");
  exec("DELETE FROM t WHERE a % 3 = 0; UPDATE t SET b = b || 'x' WHERE a % 5 = 0;");

  auto wal = base::ReadFileString(path + "-wal");
  auto before = base::ReadFileString(path);
  ASSERT_TRUE(wal && before);
  std::vector<uint8_t> walBytes(wal->begin(), wal->end());
  auto pm = pageMap(walBytes);
  ASSERT_TRUE(pm) << pm.error();
  EXPECT_EQ(pm->endOffset, static_cast<int64_t>(walBytes.size()));

  std::string image = *before;
  image.resize(size_t{pm->commit} * 4096);
  for (const auto& [pgno, off] : pm->pages) {
    image.replace(size_t{pgno - 1} * 4096, 4096, *wal, static_cast<size_t>(off + 24), 4096);
  }
  exec("PRAGMA wal_checkpoint(TRUNCATE);");
  sqlite3_close(db);
  auto after = base::ReadFileString(path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(image == *after);
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace tarnwell
