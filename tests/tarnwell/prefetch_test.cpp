// The prefetcher hands every file over as its stream gave it, in list
// order, while keeping its requests and the bytes it holds within bounds.
#include "tarnwell/replica/prefetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

using base::Context;

// A stream of `data`, then `readErr` (or the end); `closeErr` on Close.
class FakeStream final : public base::ReadCloser {
 public:
  FakeStream(std::string data, Error readErr, Error closeErr, std::atomic<int>& open)
      : data_(std::move(data)), readErr_(readErr), closeErr_(closeErr), open_(open) {
    ++open_;
  }
  ~FakeStream() override { (void)Close(); }
  base::IOResult Read(base::Bytes p) override {
    if (pos_ == data_.size()) return {0, readErr_ ? readErr_ : base::ErrEOF};
    const size_t n = std::min(p.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, p.data());
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    --open_;
    return closeErr_;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  Error readErr_, closeErr_;
  bool closed_ = false;
  std::atomic<int>& open_;
};

std::string Replay(PrefetchedPGF& f, Error& err) {
  PrefetchedReader r(f);
  std::string out;
  char buf[7];
  for (;;) {
    base::IOResult res = r.Read(base::Bytes(reinterpret_cast<uint8_t*>(buf), sizeof buf));
    out.append(buf, res.n);
    if (res.err) {
      err = res.err == base::ErrEOF ? Error() : res.err;
      return out;
    }
  }
}

TEST(PrefetchTest, FilesComeBackAsTheirStreamsGaveThemWithinTheBounds) {
  constexpr int kThreads = 3;
  constexpr int64_t kMaxFile = 64, kWindow = 200;
  const Error openErr = Error::New("open refused"), readErr = Error::New("connection reset"),
              closeErr = Error::New("close failed");
  struct Case {
    int64_t listed;
    std::string data;
    Error open, read, close;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 40; i++) cases.push_back({50, std::string(50, static_cast<char>('a' + i % 26)), {}, {}, {}});
  cases[2] = {50, "", openErr, {}, {}};
  cases[3] = {50, "partial", {}, readErr, {}};
  cases[4] = {50, std::string(500, 'x'), {}, {}, {}};  // longer than listed and than a fetch takes
  cases[5] = {50, std::string(50, 'c'), {}, {}, closeErr};
  cases[6] = {1000, std::string(1000, 'L'), {}, {}, {}};  // left to the reader
  cases[7] = {0, "", {}, {}, {}};

  std::vector<pgf::FileInfo> files(cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    files[i].MinTXID = files[i].MaxTXID = i + 1;
    files[i].Size = cases[i].listed;
  }
  std::atomic<int> open{0}, opening{0}, mostOpening{0};
  std::atomic<size_t> released{0};
  std::atomic<bool> overWindow{false};
  PGFPrefetcher p(
      Context::Background(), files,
      [&](const Context&, const pgf::FileInfo& f) -> Result<std::unique_ptr<base::ReadCloser>> {
        const size_t i = f.MinTXID - 1;
        const int now = ++opening;
        for (int m = mostOpening.load(); now > m && !mostOpening.compare_exchange_weak(m, now);) {
        }
        // What is fetched and not yet released stays within the window
        // (unless it is all there is).
        int64_t ahead = 0;
        for (size_t k = released.load(); k <= i; k++) ahead += k == 6 ? 0 : std::min<int64_t>(files[k].Size, kMaxFile);
        if (i > released.load() && ahead > kWindow + kMaxFile) overWindow = true;
        const Case& c = cases[i];
        --opening;
        if (c.open) return c.open;
        return std::unique_ptr<base::ReadCloser>(new FakeStream(c.data, c.read, c.close, open));
      },
      PrefetchOptions{.threads = kThreads, .maxFileBytes = kMaxFile, .windowBytes = kWindow, .windowFiles = 100});

  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    ASSERT_EQ(p.Fetches(i), c.listed <= kMaxFile);
    if (!p.Fetches(i)) continue;
    auto f = p.Take(i);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->openErr, c.open);
    if (c.open) continue;
    Error err;
    EXPECT_EQ(Replay(*f, err), c.data);
    EXPECT_EQ(err, c.read);
    const Error closed = f->rest ? f->rest->Close() : f->closeErr;
    EXPECT_EQ(closed, c.close);
    EXPECT_EQ(f->rest != nullptr, static_cast<int64_t>(c.data.size()) > kMaxFile);
    f->rest.reset();
    released = i + 1;
    p.ReleaseBefore(i + 1);
  }
  EXPECT_LE(mostOpening.load(), kThreads);
  EXPECT_FALSE(overWindow.load());
  EXPECT_EQ(open.load(), 0);  // every stream closed, by the fetch or by us
}

// Ending the context, or dropping the prefetcher, ends fetches that wait on
// the network, and a reader waiting for a file gets the context's error.
TEST(PrefetchTest, CancellationEndsWaitingFetchesAndTakes) {
  std::vector<pgf::FileInfo> files(4);
  for (size_t i = 0; i < files.size(); i++) files[i].MinTXID = files[i].MaxTXID = i + 1, files[i].Size = 10;
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto blocked = [](const Context& c, const pgf::FileInfo&) -> Result<std::unique_ptr<base::ReadCloser>> {
    while (!c.WaitFor(std::chrono::seconds(60))) {
    }
    return c.Err();
  };
  {
    PGFPrefetcher p(ctx, files, blocked, PrefetchOptions{.threads = 2});
    cancel();
    auto f = p.Take(0);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), base::ErrCanceled);
  }
  PGFPrefetcher dropped(Context::Background(), files, blocked, PrefetchOptions{.threads = 2});
}  // the second prefetcher's fetches end with it

}  // namespace
}  // namespace tarnwell
