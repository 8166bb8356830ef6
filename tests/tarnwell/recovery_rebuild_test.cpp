// Tests of applying files to the rebuilt database and of zero-filled pages.
#include "tarnwell/recovery/recovery_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "base/temp_dir_test.h"
#include "tarnwell/pgf_craft.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {
namespace {

using base::Context;
using base::Error;

class ApplyTest : public base::TempDirTest {
 protected:
  ApplyTest() : base::TempDirTest("apply-test-*") {}
  void SetUp() override {
    base::TempDirTest::SetUp();
    auto f = base::File::Open(dir_ + "/db", base::File::kRead | base::File::kWrite | base::File::kCreate);
    ASSERT_TRUE(f);
    db_ = std::move(*f);
  }

  AppliedHeader Apply(const pgfcraft::File& f, uint32_t pageSize, const Context& ctx = Context::Background()) {
    base::BytesReader rd{base::ConstBytes(f.bytes)};
    return applyRecoveryPGF(ctx, db_, rd, pageSize, present_);
  }
  std::vector<uint32_t> Present(uint32_t upTo) const {
    std::vector<uint32_t> v;
    for (uint32_t p = 1; p <= upTo; ++p) {
      if (present_.Contains(p)) v.push_back(p);
    }
    return v;
  }
  std::vector<uint8_t> Page(uint32_t pgno, uint32_t pageSize) {
    std::vector<uint8_t> b(pageSize);
    base::IOResult r = db_.ReadAt(base::Bytes(b), static_cast<int64_t>(pgno - 1) * pageSize);
    EXPECT_OK(r.err) << r.err.message();
    return b;
  }
  int64_t Size() { return db_.Stat()->size; }

  base::File db_;
  PageSet present_;
};

TEST_F(ApplyTest, SizeAndPresentPagesFollowEachFile) {
  const uint32_t ps = 1024;
  // A snapshot of 6 pages, then a file that shrinks to 3, then one that grows
  // to 5 writing only page 5: page 4 is a hole, not the old page 4.
  AppliedHeader a = Apply(pgfcraft::Snapshot(ps, 6, 2, 1), 0);
  ASSERT_OK(a.err) << a.err.message();
  EXPECT_EQ(a.header.Commit, 6u);
  EXPECT_EQ(Size(), 6 * ps);
  EXPECT_EQ(Present(10), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));

  AppliedHeader b = Apply(pgfcraft::Incremental(ps, 3, 3, 3, {2}, 2), ps);
  ASSERT_OK(b.err) << b.err.message();
  EXPECT_EQ(Size(), 3 * ps);
  EXPECT_EQ(Present(10), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(Page(2, ps), pgfcraft::PageData(ps, 2002));
  EXPECT_EQ(Page(3, ps), pgfcraft::PageData(ps, 1003));

  AppliedHeader c = Apply(pgfcraft::Incremental(ps, 5, 4, 4, {5}, 3), ps);
  ASSERT_OK(c.err) << c.err.message();
  EXPECT_EQ(c.header.MaxTXID, 4u);
  EXPECT_EQ(Size(), 5 * ps);
  EXPECT_EQ(Present(10), (std::vector<uint32_t>{1, 2, 3, 5}));
  EXPECT_EQ(Page(4, ps), std::vector<uint8_t>(ps, 0));
  EXPECT_EQ(Page(5, ps), pgfcraft::PageData(ps, 3005));

  // A snapshot starts over: the file is cut to nothing and every page forgotten.
  AppliedHeader d = Apply(pgfcraft::Snapshot(ps, 2, 9, 4), ps);
  ASSERT_OK(d.err) << d.err.message();
  EXPECT_EQ(Size(), 2 * ps);
  EXPECT_EQ(Present(10), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Page(1, ps), pgfcraft::PageData(ps, 4001));
}

TEST_F(ApplyTest, Failures) {
  const uint32_t ps = 1024;
  ASSERT_OK(Apply(pgfcraft::Snapshot(ps, 3, 2, 1), 0).err);

  // Another page size: refused before anything is written, header returned.
  AppliedHeader other = Apply(pgfcraft::Incremental(4096, 3, 3, 3, {1}), ps);
  EXPECT_EQ(other.err.message(), "recovery source page size changed");
  EXPECT_EQ(other.header.PageSize, 4096u);
  EXPECT_EQ(Page(1, ps), pgfcraft::PageData(ps, 1001));
  EXPECT_EQ(Size(), 3 * ps);

  // A damaged file: the decoder's error as it is.
  pgfcraft::File bad = pgfcraft::Incremental(ps, 3, 3, 3, {2});
  bad.bytes.resize(bad.bytes.size() - 3);
  EXPECT_TRUE(Apply(bad, ps).err);

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(Apply(pgfcraft::Incremental(ps, 3, 3, 3, {2}), ps, ctx).err, base::ErrCanceled);
}

// A writer that records what it is asked to write and can fail.
class RecordingWriter final : public PageWriterAt {
 public:
  base::IOResult WriteAt(base::ConstBytes p, int64_t off) override {
    writes.push_back(off);
    allZero = allZero && std::all_of(p.begin(), p.end(), [](uint8_t b) { return b == 0; });
    sizes.insert(p.size());
    if (failAt && writes.size() == failAt) return {p.size() / 2, err};
    return {p.size(), Error()};
  }
  std::vector<int64_t> writes;
  std::set<size_t> sizes;
  bool allZero = true;
  size_t failAt = 0;
  Error err;
};

TEST(ZeroRecoveryPagesTest, WritesZeroPagesInListOrder) {
  const Error boom = Error::New("boom");
  auto [cancelled, cancel] = base::WithCancel(Context::Background());
  cancel();
  struct Case {
    const char* name;
    std::vector<uint32_t> pages;
    size_t failAt;
    Error failWith;
    Context ctx;
    std::vector<int64_t> writes;
    Error want;
  };
  const std::vector<Case> cases = {
      {"nothing to write", {}, 0, {}, Context::Background(), {}, {}},
      {"list order", {7, 1, 3}, 0, {}, Context::Background(), {6 * 512, 0, 2 * 512}, {}},
      {"short write", {7, 1, 3}, 2, {}, Context::Background(), {6 * 512, 0}, base::ErrShortWrite},
      {"write error", {7, 1, 3}, 2, boom, Context::Background(), {6 * 512, 0}, boom},
      {"cancelled", {7}, 0, {}, cancelled, {}, base::ErrCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    w.failAt = c.failAt;
    w.err = c.failWith;
    Error err = zeroRecoveryPages(c.ctx, w, 512, c.pages);
    EXPECT_EQ(err, c.want) << err.message();
    EXPECT_EQ(w.writes, c.writes);
    EXPECT_TRUE(w.allZero);
    if (!w.writes.empty()) {
      EXPECT_EQ(w.sizes, std::set<size_t>{512});
    }
  }
}

}  // namespace
}  // namespace tarnwell
