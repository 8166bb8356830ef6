#include "tarnwell/recovery/sqlite_coverage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "pgf/pgf.h"

namespace tarnwell {
namespace {

using base::Context;
using base::Error;
using base::Result;

// A database image described by what the free-list analysis reads: page 1's
// header and the trunk pages. Every other page reads as zeroes; `missing`
// says which pages no file wrote.
struct Trunk {
  Trunk(uint32_t pgno, std::vector<uint32_t> leaves) : pgno(pgno), leaves(std::move(leaves)) {}
  uint32_t pgno;
  std::vector<uint32_t> leaves;
  std::optional<uint32_t> leafCount;  // stored count; default: leaves.size()
};

struct Image {
  uint32_t pageSize = 4096;
  uint32_t commit = 10;
  uint8_t reserved = 0;
  std::vector<Trunk> trunks;           // chain order; each names the next
  std::optional<uint32_t> nextOfLast;  // the last trunk's next pointer (cycles)
  std::optional<uint32_t> firstTrunk;  // header offset 32; default: trunks[0]
  std::optional<uint32_t> freeCount;   // header offset 36; default: what the chain holds
  std::optional<uint32_t> headerPageSize;
  std::optional<uint32_t> headerCommit;
  bool badMagic = false;
  std::set<uint32_t> missing;

  // The 10-page database of 4096-byte pages whose free list is trunk 7
  // listing leaves 8 and 9.
  static Image Classic() {
    Image img;
    img.trunks = {{7, {8, 9}}};
    return img;
  }

  std::map<uint32_t, std::vector<uint8_t>> Pages() const {
    // Invalid geometries still get pages big enough to build; they are
    // refused before any read.
    const size_t size = std::max<size_t>(pageSize, 512);
    std::map<uint32_t, std::vector<uint8_t>> pages;
    std::vector<uint8_t>& p1 = pages[1];
    p1.assign(size, 0);
    std::memcpy(p1.data(), badMagic ? "SQLite format 4" : "SQLite format 3", 16);
    uint32_t storedSize = headerPageSize.value_or(pageSize);
    pgf::PutU16(&p1[16], static_cast<uint16_t>(storedSize == 65536 ? 1 : storedSize));
    p1[20] = reserved;
    pgf::PutU32(&p1[28], headerCommit.value_or(commit));
    pgf::PutU32(&p1[32], firstTrunk.value_or(trunks.empty() ? 0 : trunks[0].pgno));
    uint32_t count = 0;
    for (const Trunk& t : trunks) count += 1 + static_cast<uint32_t>(t.leaves.size());
    pgf::PutU32(&p1[36], freeCount.value_or(count));
    for (size_t i = 0; i < trunks.size(); ++i) {
      const Trunk& t = trunks[i];
      std::vector<uint8_t>& page = pages[t.pgno];
      page.assign(size, 0);
      uint32_t next = i + 1 < trunks.size() ? trunks[i + 1].pgno : nextOfLast.value_or(0);
      pgf::PutU32(&page[0], next);
      pgf::PutU32(&page[4], t.leafCount.value_or(static_cast<uint32_t>(t.leaves.size())));
      for (size_t j = 0; j < t.leaves.size(); ++j) pgf::PutU32(&page[8 + 4 * j], t.leaves[j]);
    }
    return pages;
  }
};

// Runs the analysis over an image and records every call it makes.
struct Probe {
  explicit Probe(const Image& img) : img(img), pages(img.Pages()) {}

  PagePresentFunc Present() {
    return [this](uint32_t p) {
      ++presentCalls;
      return !img.missing.count(p);
    };
  }
  PageReadFunc Reader() {
    return [this](uint32_t p) -> Result<std::vector<uint8_t>> {
      reads.push_back(p);
      if (readHook) {
        if (auto r = readHook(p)) return *r;
      }
      auto it = pages.find(p);
      if (it != pages.end()) return it->second;
      return std::vector<uint8_t>(img.pageSize, 0);
    };
  }
  Result<std::vector<uint32_t>> Missing(const Context& ctx = Context::Background()) {
    return missingSQLitePages(ctx, img.pageSize, img.commit, Present(), Reader());
  }

  const Image& img;
  std::map<uint32_t, std::vector<uint8_t>> pages;
  std::function<std::optional<Result<std::vector<uint8_t>>>(uint32_t)> readHook;
  uint64_t presentCalls = 0;
  std::vector<uint32_t> reads;
};

Image With(Image img, const std::function<void(Image&)>& edit) {
  edit(img);
  return img;
}

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t p = from; p <= to; ++p) v.push_back(p);
  return v;
}

struct Case {
  const char* name;
  Image img;
  std::vector<uint32_t> want;  // when err is empty
  std::string err;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe(c.img);
    auto got = probe.Missing();
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << "got pages instead of: " << c.err;
      EXPECT_EQ(got.error().message(), c.err);
    }
    // Leaf pages are never read; page 1 comes first, then trunks in chain order.
    if (!probe.reads.empty()) {
      EXPECT_EQ(probe.reads.front(), 1u);
    }
    std::set<uint32_t> trunks;
    for (const Trunk& t : c.img.trunks) trunks.insert(t.pgno);
    for (size_t i = 1; i < probe.reads.size(); ++i) EXPECT_TRUE(trunks.count(probe.reads[i])) << probe.reads[i];
  }
}

TEST(MissingSQLitePagesTest, FreeListDecidesWhatMayBeZeroFilled) {
  const Image classic = Image::Classic();
  auto missing = [&](std::set<uint32_t> m) { return With(classic, [&](Image& i) { i.missing = m; }); };
  RunCases({
      {"free leaves", missing({8, 9}), {8, 9}, ""},
      {"one free leaf", missing({9}), {9}, ""},
      {"missing trunk", missing({7}), {}, "missing required SQLite page 7"},
      {"trunk and leaves", missing({7, 8, 9}), {}, "missing required SQLite page 7"},
      {"used page", missing({5}), {}, "missing required SQLite page 5 (not a free leaf)"},
      {"lowest used page named", missing({3, 5, 8, 10}), {}, "missing required SQLite page 3 (not a free leaf)"},
      {"page 1 with others", missing({1, 8, 9}), {}, "missing required SQLite page 1"},
      {"count says 2, chain holds 3",
       With(missing({8}), [](Image& i) { i.freeCount = 2; }),
       {},
       "SQLite freelist count mismatch: got 3, expected 2"},
      {"count says 5, chain holds 4",
       With(missing({8}),
            [](Image& i) {
              i.trunks = {{7, {8, 9, 10}}}, i.freeCount = 5;
            }),
       {},
       "SQLite freelist count mismatch: got 4, expected 5"},
      {"empty free list",
       With(missing({4}), [](Image& i) { i.trunks.clear(); }),
       {},
       "missing required SQLite page 4 (not a free leaf)"},
      {"two trunks",
       With(missing({3, 9, 10}),
            [](Image& i) {
              i.trunks = {{7, {8, 9}}, {2, {3, 10}}};
            }),
       {3, 9, 10},
       ""},
      {"missing second trunk",
       With(missing({2, 3}),
            [](Image& i) {
              i.trunks = {{7, {8, 9}}, {2, {3, 10}}};
            }),
       {},
       "missing required SQLite page 2"},
  });
}

TEST(MissingSQLitePagesTest, HeaderChecks) {
  const Image base = With(Image::Classic(), [](Image& i) { i.missing = {8}; });
  auto edit = [&](const std::function<void(Image&)>& f) { return With(base, f); };
  const std::string disagrees = "SQLite header disagrees with PGF page size or commit";
  RunCases({
      {"wrong magic",
       edit([](Image& i) { i.badMagic = true; }),
       {},
       "invalid SQLite header for missing-page validation"},
      {"page size differs", edit([](Image& i) { i.headerPageSize = 1024; }), {}, disagrees},
      {"commit differs", edit([](Image& i) { i.headerCommit = 11; }), {}, disagrees},
      {"count above commit", edit([](Image& i) { i.freeCount = 11; }), {}, "invalid SQLite freelist count"},
      // Equal to commit passes the bound and then disagrees with the chain.
      {"count equal to commit",
       edit([](Image& i) { i.freeCount = 10; }),
       {},
       "SQLite freelist count mismatch: got 3, expected 10"},
      {"65536 stored as 1",
       With(Image::Classic(),
            [](Image& i) {
              i.pageSize = 65536, i.commit = 5, i.trunks = {{3, {4, 5}}}, i.missing = {5};
            }),
       {5},
       ""},
      {"usable 479", edit([](Image& i) { i.pageSize = 512, i.reserved = 33; }), {}, "invalid SQLite usable page size"},
      {"usable 480", edit([](Image& i) { i.pageSize = 512, i.reserved = 32; }), {8}, ""},
  });
}

TEST(MissingSQLitePagesTest, FreeListChainChecks) {
  const Image base = With(Image::Classic(), [](Image& i) { i.missing = {8}; });
  auto edit = [&](const std::function<void(Image&)>& f) { return With(base, f); };
  auto bad = [](uint32_t p) { return "invalid or duplicate SQLite freelist page " + std::to_string(p); };
  // usable 480 holds 118 leaf numbers per trunk.
  auto fullTrunk = [](uint32_t leaves) {
    return [leaves](Image& i) {
      i.pageSize = 512, i.reserved = 32, i.commit = 200;
      i.trunks = {{2, Range(3, 2 + leaves)}};
      i.missing = {3, 2 + leaves};
    };
  };
  RunCases({
      {"trunk cycle",
       edit([](Image& i) {
         i.trunks = {{7, {8}}, {2, {9}}}, i.nextOfLast = 7;
       }),
       {},
       bad(7)},
      {"trunk points to itself", edit([](Image& i) { i.nextOfLast = 7; }), {}, bad(7)},
      {"leaf listed twice",
       edit([](Image& i) {
         i.trunks = {{7, {8, 9, 8}}};
       }),
       {},
       bad(8)},
      {"leaf equal to a trunk",
       edit([](Image& i) {
         i.trunks = {{7, {8, 7}}};
       }),
       {},
       bad(7)},
      {"leaf equal to a later trunk",
       edit([](Image& i) {
         i.trunks = {{7, {8, 2}}, {2, {9}}};
       }),
       {},
       bad(2)},
      {"leaf 0",
       edit([](Image& i) {
         i.trunks = {{7, {8, 0}}};
       }),
       {},
       bad(0)},
      {"leaf 1",
       edit([](Image& i) {
         i.trunks = {{7, {1, 8}}};
       }),
       {},
       bad(1)},
      {"leaf above commit",
       edit([](Image& i) {
         i.trunks = {{7, {8, 11}}};
       }),
       {},
       bad(11)},
      {"first trunk 1", edit([](Image& i) { i.firstTrunk = 1; }), {}, bad(1)},
      {"first trunk above commit", edit([](Image& i) { i.firstTrunk = 11; }), {}, bad(11)},
      {"leaf count at the limit", With(base, fullTrunk(118)), {3, 120}, ""},
      {"leaf count above the limit", With(base, fullTrunk(119)), {}, "invalid SQLite freelist trunk 2"},
      {"leaf count 1022 at usable 4096",
       edit([](Image& i) {
         i.commit = 1100, i.trunks = {{2, Range(3, 1024)}}, i.missing = {1024};
       }),
       {1024},
       ""},
      {"leaf count 1023 at usable 4096",
       edit([](Image& i) {
         i.commit = 1100, i.trunks = {{2, Range(3, 1024)}}, i.trunks[0].leafCount = 1023;
       }),
       {},
       "invalid SQLite freelist trunk 2"},
  });
}

TEST(MissingSQLitePagesTest, LockPageIsNeverMissingNorFree) {
  for (uint32_t pageSize : {512u, 4096u, 65536u}) {
    const uint32_t lock = 1073741824 / pageSize + 1;
    SCOPED_TRACE(pageSize);
    Image img;
    img.pageSize = pageSize;
    img.commit = lock + 2;
    img.missing = {lock};
    {
      Probe probe(img);
      auto got = probe.Missing();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->empty());
      EXPECT_TRUE(probe.reads.empty());
      EXPECT_EQ(probe.presentCalls, uint64_t{lock} + 1);  // every page but the lock page
    }
    // The free list may not name it, as a leaf nor as a trunk.
    img.missing = {lock, lock + 2};
    img.trunks = {{lock + 1, {lock, lock + 2}}};
    EXPECT_EQ(Probe(img).Missing().error().message(),
              "invalid or duplicate SQLite freelist page " + std::to_string(lock));
    img.trunks = {{lock, {lock + 2}}};
    EXPECT_EQ(Probe(img).Missing().error().message(),
              "invalid or duplicate SQLite freelist page " + std::to_string(lock));
  }
}

TEST(MissingSQLitePagesTest, NothingMissingReadsNothing) {
  // Page 1 would fail every header check, yet it is never looked at.
  Image img = With(Image::Classic(), [](Image& i) { i.badMagic = true, i.headerCommit = 3; });
  Probe probe(img);
  auto got = probe.Missing();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(probe.reads.empty());
  EXPECT_EQ(probe.presentCalls, 10u);

  Image empty;
  empty.commit = 0;
  Probe none(empty);
  got = none.Missing();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(none.presentCalls, 0u);
  EXPECT_TRUE(none.reads.empty());
}

TEST(MissingSQLitePagesTest, InvalidGeometryIsRefusedBeforeAnyPage) {
  struct Geometry {
    uint32_t pageSize, commit;
  };
  for (Geometry g : std::vector<Geometry>{
           {256, 10}, {131072, 10}, {3000, 10}, {0, 10}, {4096, 4294967295u}, {65536 * 2, 0}, {511, 0}}) {
    SCOPED_TRACE(testing::Message() << g.pageSize << "/" << g.commit);
    Image img = Image::Classic();
    img.pageSize = g.pageSize;
    img.commit = g.commit;
    img.missing = {8};
    Probe probe(img);
    EXPECT_EQ(probe.Missing().error().message(), "invalid SQLite page size or count");
    EXPECT_EQ(sqliteFreeLeafPages(g.pageSize, g.commit, probe.Present(), probe.Reader()).error().message(),
              "invalid SQLite page size or count");
    EXPECT_EQ(probe.presentCalls, 0u);
    EXPECT_TRUE(probe.reads.empty());
  }
  // The largest valid commit is accepted.
  Image img = Image::Classic();
  img.commit = 4294967294u;
  Probe probe(img);
  auto leaves = sqliteFreeLeafPages(img.pageSize, img.commit, probe.Present(), probe.Reader());
  ASSERT_TRUE(leaves) << leaves.error().message();
  EXPECT_EQ(leaves->size(), 2u);
}

TEST(MissingSQLitePagesTest, ReaderFaults) {
  const Image img = With(Image::Classic(), [](Image& i) { i.missing = {8}; });
  const Error boom = Error::New("boom");
  struct Fault {
    const char* name;
    uint32_t page;
    Result<std::vector<uint8_t>> result;
    std::string want;
  };
  const std::vector<Fault> faults = {
      {"short page 1", 1, std::vector<uint8_t>(4095), "invalid size for SQLite page 1"},
      {"long page 1", 1, std::vector<uint8_t>(4097), "invalid size for SQLite page 1"},
      {"short trunk", 7, std::vector<uint8_t>(4095), "invalid size for SQLite page 7"},
      {"page 1 read fails", 1, boom, "read required SQLite page 1: boom"},
      {"trunk read fails", 7, boom, "read required SQLite page 7: boom"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    Probe probe(img);
    probe.readHook = [&](uint32_t p) -> std::optional<Result<std::vector<uint8_t>>> {
      if (p == f.page) return f.result;
      return std::nullopt;
    };
    auto got = probe.Missing();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), f.want);
    if (!f.result) {
      EXPECT_TRUE(base::Is(got.error(), boom));
    }
  }
}

TEST(MissingSQLitePagesTest, Cancellation) {
  const Image img = With(Image::Classic(), [](Image& i) { i.commit = 100000, i.missing = {8, 99999}; });
  {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    cancel();
    Probe probe(img);
    EXPECT_EQ(probe.Missing(ctx).error(), base::ErrCanceled);
    EXPECT_EQ(probe.presentCalls, 0u);
  }
  {
    // Cancelled part way through the scan: it stops well before the end.
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    Probe probe(img);
    uint64_t calls = 0;
    auto present = [&](uint32_t p) {
      if (++calls == 5000) cancel();
      return !img.missing.count(p);
    };
    auto got = missingSQLitePages(ctx, img.pageSize, img.commit, present, probe.Reader());
    EXPECT_EQ(got.error(), base::ErrCanceled);
    EXPECT_LT(calls, 50000u);
    EXPECT_TRUE(probe.reads.empty());
  }
  {
    // Cancelled while the free list is read: the next read returns the
    // context's error, which stays recognisable.
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    Probe probe(img);
    probe.readHook = [&](uint32_t p) -> std::optional<Result<std::vector<uint8_t>>> {
      if (p == 1) cancel();
      return std::nullopt;
    };
    auto got = probe.Missing(ctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
    EXPECT_EQ(probe.reads, std::vector<uint32_t>{1});
  }
}

TEST(SQLiteFreeLeafPagesTest, ReturnsLeavesWithoutTrunks) {
  Image img = Image::Classic();
  img.trunks = {{7, {8, 9}}, {2, {3}}, {10, {}}};
  Probe probe(img);
  auto leaves = sqliteFreeLeafPages(img.pageSize, img.commit, probe.Present(), probe.Reader());
  ASSERT_TRUE(leaves) << leaves.error().message();
  EXPECT_EQ(std::set<uint32_t>(leaves->begin(), leaves->end()), (std::set<uint32_t>{3, 8, 9}));
  EXPECT_EQ(probe.reads, (std::vector<uint32_t>{1, 7, 2, 10}));

  // A caller that reports every page present gets the same answer; a
  // missing page 1 is refused before it is read.
  img.missing = {1};
  Probe noPage1(img);
  EXPECT_EQ(sqliteFreeLeafPages(img.pageSize, img.commit, noPage1.Present(), noPage1.Reader()).error().message(),
            "missing required SQLite page 1");
  EXPECT_TRUE(noPage1.reads.empty());
}

}  // namespace
}  // namespace tarnwell
