#include "internal/limited_read_closer.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/assert_ok.h"

namespace tarnwell::internal {
namespace {

using base::Error;

// Serves `size` bytes and records how much each read asked for.
class CountingSource final : public base::ReadCloser {
 public:
  explicit CountingSource(size_t size, Error readErr = Error(), Error closeErr = Error())
      : left_(size), readErr_(std::move(readErr)), closeErr_(std::move(closeErr)) {}
  base::IOResult Read(base::Bytes p) override {
    asked.push_back(p.size());
    if (readErr_) return {std::min<size_t>(p.size(), 3), readErr_};
    size_t n = std::min(p.size(), left_);
    left_ -= n;
    return {n, n == 0 ? base::ErrEOF : Error()};
  }
  Error Close() override {
    ++closes;
    return closeErr_;
  }
  std::vector<size_t> asked;
  int closes = 0;

 private:
  size_t left_;
  Error readErr_, closeErr_;
};

TEST(LimitedReadCloserTest, StopsAtTheLimitWithoutReadingTheSourceAgain) {
  auto src = std::make_unique<CountingSource>(100);
  CountingSource* s = src.get();
  LimitedReadCloser r = LimitReadCloser(std::move(src), 10);
  std::vector<uint8_t> buf(64);
  auto first = r.Read(buf);
  EXPECT_EQ(first.n, 10u);
  EXPECT_OK(first.err);
  auto second = r.Read(buf);
  EXPECT_EQ(second.n, 0u);
  EXPECT_EQ(second.err, base::ErrEOF);
  EXPECT_EQ(s->asked, std::vector<size_t>{10}) << "the source is asked for no more than the limit, once";
  EXPECT_EQ(r.N, 0);
}

TEST(LimitedReadCloserTest, NonPositiveLimitNeverTouchesTheSource) {
  for (int64_t n : {0, -5}) {
    auto src = std::make_unique<CountingSource>(100);
    CountingSource* s = src.get();
    LimitedReadCloser r = LimitReadCloser(std::move(src), n);
    std::vector<uint8_t> buf(8);
    EXPECT_EQ(r.Read(buf).err, base::ErrEOF);
    EXPECT_TRUE(s->asked.empty());
  }
}

TEST(LimitedReadCloserTest, PassesSourceErrorsAndCloseResultUnchanged) {
  const Error readErr = Error::New("disk on fire");
  const Error closeErr = Error::New("close failed");
  auto src = std::make_unique<CountingSource>(100, readErr, closeErr);
  CountingSource* s = src.get();
  LimitedReadCloser r = LimitReadCloser(std::move(src), 50);
  std::vector<uint8_t> buf(8);
  auto res = r.Read(buf);
  EXPECT_EQ(res.n, 3u);
  EXPECT_EQ(res.err, readErr);
  EXPECT_EQ(r.N, 47) << "bytes that came with an error still count";
  EXPECT_EQ(r.Close(), closeErr);
  EXPECT_EQ(s->closes, 1);
}

TEST(LimitedReadCloserTest, ShortSourceEndsWithItsOwnEOF) {
  LimitedReadCloser r = LimitReadCloser(std::make_unique<CountingSource>(5), 10);
  auto all = base::ReadAll(r);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  EXPECT_EQ(r.N, 5);
}

}  // namespace
}  // namespace tarnwell::internal
