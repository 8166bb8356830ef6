#include "tarnwell/recovery/validated_pgf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/assert_ok.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "base/stream_doubles.h"
#include "base/temp_dir_test.h"
#include "memory_cap.h"
#include "pgf/pgf_testutil.h"
#include "tarnwell/pgf_craft.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {
namespace {

using base::Context;
using pgfcraft::Page;
using pgfcraft::PageData;

// Every test stages into a fresh directory of its own, so "nothing left
// behind" is simply "the directory is empty".
class StageTest : public base::TempDirTest {
 protected:
  StageTest() : base::TempDirTest("stage-test-*") {}
  void SetUp() override {
    base::TempDirTest::SetUp();
    SetEnv(kTempDirEnv, dir_);
  }
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    auto entries = base::ReadDir(dir_);
    EXPECT_TRUE(entries) << entries.error().message();
    if (entries) {
      for (auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }
  // Cancels a staging that is blocked in `staging`: it must end within a
  // second with the cancellation as its copy failure, leaving no file.
  void ExpectCancelEndsStagingPromptly(const std::function<void()>& cancel,
                                       std::future<base::Result<std::unique_ptr<ValidatedPGF>>>& staging) {
    const auto cancelledAt = std::chrono::steady_clock::now();
    cancel();
    ASSERT_EQ(staging.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, std::chrono::seconds(1));
    auto v = staging.get();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "stage PGF: context canceled");
    EXPECT_TRUE(base::Is(v.error(), base::ErrCanceled));
    EXPECT_TRUE(Left().empty());
  }
  base::Result<std::unique_ptr<ValidatedPGF>> Stage(const std::vector<uint8_t>& b, int level, pgf::TXID minTXID,
                                                    pgf::TXID maxTXID, const Context& ctx = Context::Background()) {
    base::BytesReader rd{base::ConstBytes(b)};
    auto v = StagePGF(ctx, rd, level, minTXID, maxTXID, StageOptions{.checkThreads = 3});
    // Checking the frames on the calling thread alone gives the same answer.
    base::BytesReader rd2{base::ConstBytes(b)};
    auto seq = StagePGF(ctx, rd2, level, minTXID, maxTXID, StageOptions{.checkThreads = 0});
    EXPECT_EQ(v.ok(), seq.ok());
    if (!v && !seq) {
      EXPECT_EQ(v.error().message(), seq.error().message());
    }
    // Checking the stream without a copy gives it too, either way.
    for (int threads : {3, 0}) {
      base::BytesReader rd3{base::ConstBytes(b)};
      base::Error checked = CheckPGF(ctx, rd3, level, minTXID, maxTXID, threads);
      EXPECT_EQ(checked.message(), v ? std::string() : v.error().message()) << "CheckPGF, threads " << threads;
    }
    return v;
  }
};

std::vector<uint8_t> Cut(const std::vector<uint8_t>& b, size_t n) { return {b.begin(), b.begin() + n}; }

TEST_F(StageTest, ValidFileIsHandedBackWhole) {
  const auto f = pgfcraft::Snapshot(512, 4, 7);
  auto v = Stage(f.bytes, SnapshotLevel, 1, 7);
  ASSERT_TRUE(v) << v.error().message();
  ValidatedPGF& got = **v;

  EXPECT_EQ(got.Header.MinTXID, 1u);
  EXPECT_EQ(got.Header.MaxTXID, 7u);
  EXPECT_EQ(got.Header.Commit, 4u);
  EXPECT_EQ(got.Header.Timestamp, 1700000000123);
  ASSERT_EQ(got.Index.size(), 4u);
  for (const auto& [pgno, e] : got.Index) {
    EXPECT_EQ(e.Level, SnapshotLevel);
    EXPECT_EQ(e.MinTXID, 1u);
    EXPECT_EQ(e.MaxTXID, 7u);
    EXPECT_EQ(e.Offset, f.index.at(pgno).Offset);
    EXPECT_EQ(e.Size, f.index.at(pgno).Size);
  }

  // A private copy, positioned at the start, holding exactly the stream.
  const std::string name = got.name();
  EXPECT_EQ(base::PathDir(name), dir_);
  EXPECT_TRUE(base::PathBase(name).starts_with("tarnwell-validated-")) << name;
  EXPECT_TRUE(base::PathBase(name).ends_with(".pgf")) << name;
  EXPECT_EQ(got.Stat()->mode, 0600u);
  auto content = base::ReadAll(got);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, f.bytes);

  EXPECT_OK(got.Close());
  EXPECT_TRUE(Left().empty());
}

TEST_F(StageTest, AcceptedShapes) {
  struct Case {
    const char* name;
    pgfcraft::File file;
    int level;
    pgf::TXID minTXID, maxTXID;
    size_t pages;
  };
  auto encoded = [](base::Result<pgftest::File> f) {
    EXPECT_TRUE(f) << f.error().message();
    pgfcraft::File out;
    if (f) out.bytes = f->bytes;
    return out;
  };
  const std::vector<Case> cases = {
      {"encoder's snapshot", encoded(pgftest::EncodeSnapshot(4096, pgftest::SnapshotPages(4096, 20), 20, 3)),
       SnapshotLevel, 1, 3, 20},
      {"encoder's incremental",
       encoded(pgftest::EncodeFile(pgftest::MakeHeader(4096, 30, 4, 6),
                                   {{5, pgftest::LeafPage(4096, 5)}, {30, pgftest::LeafPage(4096, 30)}},
                                   pgf::ChecksumFlag | 7)),
       0, 4, 6, 2},
      {"incremental at level 0", pgfcraft::Incremental(1024, 50, 3, 4, {2, 17, 50}), 0, 3, 4, 3},
      {"empty database snapshot", pgfcraft::Snapshot(4096, 0, 1), SnapshotLevel, 1, 1, 0},
      {"snapshot at a lower level", pgfcraft::Snapshot(512, 2, 9), 3, 1, 9, 2},
      {"no database checksums",
       [] {
         pgfcraft::Spec s{pgfcraft::Header(512, 8, 4, 4), {{8, PageData(512, 3)}}, {}, {}};
         s.header.Flags = pgf::HeaderFlagNoChecksum;
         s.header.PreApplyChecksum = 0;
         return pgfcraft::Build(s);
       }(),
       1, 4, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Stage(c.file.bytes, c.level, c.minTXID, c.maxTXID);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ((*v)->Index.size(), c.pages);
    EXPECT_EQ(*(*v)->Seek(0, SEEK_CUR), 0);
    EXPECT_OK((*v)->Close());
  }
  EXPECT_TRUE(Left().empty());
}

// Each file is wrong in exactly one way; staging names the first check it
// fails and leaves nothing behind.
TEST_F(StageTest, RejectsWithTheFirstFailedCheck) {
  const auto two = pgfcraft::Incremental(512, 10, 5, 6, {2, 4});
  const size_t page2 = static_cast<size_t>(two.index.at(4).Offset);  // second frame's header
  auto withIndex = [](pgfcraft::Spec s, auto edit) {
    s.editIndex = edit;
    return pgfcraft::Build(s).bytes;
  };
  const pgfcraft::Spec twoSpec{pgfcraft::Header(512, 10, 5, 6), {{2, PageData(512, 1)}, {4, PageData(512, 2)}}, {}, {}};
  using Entries = std::vector<std::pair<uint32_t, pgf::PageIndexElem>>;

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int level;
    pgf::TXID minTXID, maxTXID;
    std::string want;  // the whole message, or its start when `prefix`
    bool prefix = false;
    base::Error cause = base::Error();  // reachable through the wrapping
  };
  std::vector<Case> cases = {
      {"empty stream", {}, 0, 5, 6, "PGF header: EOF", false, base::ErrEOF},
      {"shorter than a header", Cut(two.bytes, 99), 0, 5, 6, "PGF header: unexpected EOF", false,
       base::ErrUnexpectedEOF},
      {"wrong magic",
       [&] {
         auto b = two.bytes;
         b[3] = '2';
         return b;
       }(),
       0, 5, 6, "PGF header: ", true, pgf::ErrInvalidFile},
      {"invalid header",
       [&] {
         pgfcraft::Spec s = twoSpec;
         s.header.Flags = 1;
         return pgfcraft::Build(s).bytes;
       }(),
       0, 5, 6, "PGF header: invalid flags: 0x00000001"},
      {"maxTXID one higher", two.bytes, 0, 5, 7, "PGF transaction identity mismatch"},
      {"minTXID differs", two.bytes, 0, 4, 6, "PGF transaction identity mismatch"},
      {"incremental at the snapshot level", two.bytes, SnapshotLevel, 5, 6,
       "snapshot level requires a full snapshot starting at TXID 1"},
      {"pages 3 then 2", pgfcraft::Incremental(512, 10, 5, 6, {3, 2}).bytes, 0, 5, 6,
       "invalid PGF page order or bounds: 2"},
      {"page repeated", pgfcraft::Incremental(512, 10, 5, 6, {4, 4}).bytes, 0, 5, 6,
       "invalid PGF page order or bounds: 4"},
      {"page beyond commit", pgfcraft::Incremental(512, 10, 5, 6, {5, 11}).bytes, 0, 5, 6,
       "invalid PGF page order or bounds: 11"},
      {"lock page", pgfcraft::Incremental(65536, 16400, 5, 6, {3, 16385}).bytes, 0, 5, 6,
       "invalid PGF page order or bounds: 16385"},
      {"damaged frame",
       [&] {
         auto b = two.bytes;
         b[page2 - 2] ^= 0x01;  // content checksum of the first frame
         return b;
       }(),
       0, 5, 6, "PGF page: ", true},
      {"cut inside a frame", Cut(two.bytes, page2 - 10), 0, 5, 6, "PGF page: ", true, base::ErrUnexpectedEOF},
      {"cut inside a page header", Cut(two.bytes, page2 + 3), 0, 5, 6, "PGF page: unexpected EOF", false,
       base::ErrUnexpectedEOF},
      {"cut before a page header", Cut(two.bytes, page2), 0, 5, 6, "truncated PGF trailer"},
      {"cut after the end-of-pages marker", Cut(two.bytes, two.endMarkerOffset + 6), 0, 5, 6, "truncated PGF trailer"},
      {"fifteen bytes after the marker", Cut(two.bytes, two.endMarkerOffset + 6 + 15), 0, 5, 6,
       "truncated PGF trailer"},
      {"trailer cut short", Cut(two.bytes, two.bytes.size() - 4), 0, 5, 6, "PGF checksum or index: ", true},
      {"bytes after the trailer",
       [&] {
         auto b = two.bytes;
         b.push_back(0);
         return b;
       }(),
       0, 5, 6, "PGF checksum or index: file checksum mismatch", false, pgf::ErrChecksumMismatch},
      {"index size field changed",
       [&] {
         auto b = two.bytes;
         b[b.size() - 17] ^= 0x01;
         return b;
       }(),
       0, 5, 6, "PGF checksum or index: file checksum mismatch", false, pgf::ErrChecksumMismatch},
      {"snapshot post-apply checksum wrong",
       [&] {
         pgfcraft::Spec s{pgfcraft::Header(512, 1, 1, 1), {{1, PageData(512, 1)}}, pgf::ChecksumFlag | 5, {}};
         return pgfcraft::Build(s).bytes;
       }(),
       0, 1, 1, "PGF checksum or index: post-apply checksum in trailer", true},
      {"page 2 indexed at page 1's offset",
       withIndex(twoSpec, [](Entries& e) { e[1].second.Offset = e[0].second.Offset; }), 0, 5, 6,
       "PGF index does not match page 4"},
      {"wrong frame size in the index", withIndex(twoSpec, [](Entries& e) { e[0].second.Size += 1; }), 0, 5, 6,
       "PGF index does not match page 2"},
      {"index names a page that is not there", withIndex(twoSpec, [](Entries& e) { e[1].first = 7; }), 0, 5, 6,
       "PGF index does not match page 7"},
      {"one index entry too many",
       withIndex(twoSpec,
                 [](Entries& e) {
                   e.push_back({9, {0, 0, 0, 900, 20}});
                 }),
       0, 5, 6, "PGF index page count mismatch"},
      {"one index entry missing", withIndex(twoSpec, [](Entries& e) { e.pop_back(); }), 0, 5, 6,
       "PGF index page count mismatch"},
      {"a page indexed twice, the later entry wrong",
       withIndex(twoSpec,
                 [](Entries& e) {
                   e.push_back({4, e[0].second});
                 }),
       0, 5, 6, "PGF index does not match page 4"},
      {"a page indexed twice in place of another", withIndex(twoSpec, [](Entries& e) { e[1] = e[0]; }), 0, 5, 6,
       "PGF index page count mismatch"},
      {"snapshot missing page 2",
       pgfcraft::Build({pgfcraft::Header(512, 3, 1, 2), {{1, PageData(512, 1)}, {3, PageData(512, 3)}}, {}, {}}).bytes,
       SnapshotLevel, 1, 2, "incomplete PGF snapshot: 2 pages, expected 3"},
      {"snapshot past the lock page counts it out",
       pgfcraft::Build({pgfcraft::Header(65536, 16386, 1, 2), {{1, PageData(65536, 1)}}, {}, {}}).bytes, 0, 1, 2,
       "incomplete PGF snapshot: 1 pages, expected 16385"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Stage(c.bytes, c.level, c.minTXID, c.maxTXID);
    ASSERT_FALSE(v);
    // The same check without keeping the index gives the same answer.
    base::BytesReader rd{base::ConstBytes(c.bytes)};
    auto lean = StagePGF(Context::Background(), rd, c.level, c.minTXID, c.maxTXID, StageOptions{.keepIndex = false});
    ASSERT_FALSE(lean);
    EXPECT_EQ(lean.error().message(), v.error().message());
    const std::string& msg = v.error().message();
    if (c.prefix) {
      EXPECT_TRUE(msg.starts_with(c.want)) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
    if (c.cause) {
      EXPECT_TRUE(base::Is(v.error(), c.cause)) << msg;
    }
    EXPECT_TRUE(Left().empty());
  }
}

// Past the workers' window of frames, a damaged frame still wins over a
// later order error, and the order error is reported once the frames before
// it are known good (Stage holds both to the sequential answers).
TEST_F(StageTest, LongFilesReportTheirFirstFailure) {
  pgfcraft::Spec spec{pgfcraft::Header(512, 200, 5, 6), {}, {}, {}};
  for (uint32_t p = 1; p <= 150; ++p) spec.pages.push_back({p, PageData(512, p)});
  spec.pages.push_back({90, PageData(512, 90)});
  const pgfcraft::File f = pgfcraft::Build(spec);
  auto v = Stage(f.bytes, 0, 5, 6);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "invalid PGF page order or bounds: 90");
  for (uint32_t pgno : {3u, 100u, 150u}) {
    auto bad = f.bytes;
    bad[static_cast<size_t>(f.index.at(pgno).Offset) + pgf::PageHeaderSize + 12] ^= 0x5a;
    auto w = Stage(bad, 0, 5, 6);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message().starts_with("PGF page: ")) << w.error().message();
  }
  EXPECT_TRUE(Left().empty());
}

// An index of millions of entries for pages no frame holds: the mismatch is
// certain once the unknown pages outnumber the frames, so staging must not
// collect them all (a set of 4,000,000 pages would take ~190 MB here).
TEST_F(StageTest, AnIndexOfUnheldPagesTakesNoMemoryPerEntry) {
  if (!testcap::kMemoryCapWorks) GTEST_SKIP() << "the memory cap does not work under sanitizers";
  constexpr uint32_t kEntries = 4'000'000;
  const pgfcraft::Spec spec{pgfcraft::Header(512, kEntries + 10, 5, 6), {{1, PageData(512, 1)}}, {}, {}};
  const std::vector<uint8_t> bytes = pgfcraft::Build(spec, [](std::vector<uint8_t>& idx) {
                                       for (uint32_t p = 2; p < kEntries + 2; ++p) {
                                         pgf::AppendUvarint(idx, p);
                                         pgf::AppendUvarint(idx, 100);
                                         pgf::AppendUvarint(idx, 40);
                                       }
                                     }).bytes;
  const testcap::CapResult res = testcap::RunWithMemoryCap(96 << 20, [&](std::string& msg) {
    base::BytesReader rd{base::ConstBytes(bytes)};
    auto v = StagePGF(Context::Background(), rd, 0, 5, 6, StageOptions{.checkThreads = 0});
    msg = v ? "staged" : v.error().message();
    return !v;
  });
  EXPECT_TRUE(res.exited) << "signal " << res.signal;
  EXPECT_EQ(res.message, "PGF index page count mismatch");
  EXPECT_TRUE(Left().empty());
}

TEST_F(StageTest, IndexLeftOutOnRequestButStillChecked) {
  const pgfcraft::Spec spec{pgfcraft::Header(512, 10, 5, 6), {{2, PageData(512, 1)}, {4, PageData(512, 2)}}, {}, {}};
  const std::vector<uint8_t> bytes = pgfcraft::Build(spec).bytes;
  for (const bool keepIndex : {true, false}) {
    base::BytesReader rd{base::ConstBytes(bytes)};
    auto v = StagePGF(Context::Background(), rd, 0, 5, 6, StageOptions{.keepIndex = keepIndex});
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ((*v)->Index.size(), keepIndex ? 2u : 0u);
  }
}

TEST_F(StageTest, KeepingTheCopyByClosingOnlyTheHandle) {
  auto v = Stage(pgfcraft::Snapshot(512, 1, 1).bytes, 0, 1, 1);
  ASSERT_TRUE(v) << v.error().message();
  const std::string name = (*v)->name();
  EXPECT_OK((*v)->file().Close());
  v = base::Error::New("dropped");  // destroying the record leaves the kept copy alone
  EXPECT_TRUE(base::Stat(name));
  EXPECT_OK(base::Remove(name));
}

// Without a name the copy is never in the temporary directory: not while it
// is staged, not once it is handed back, and not after a SIGKILL mid-copy.
TEST_F(StageTest, ACopyWithoutANameIsNeverInTheTempDir) {
  const auto f = pgfcraft::Snapshot(512, 4, 7);
  base::BytesReader rd{base::ConstBytes(f.bytes)};
  auto v = StagePGF(Context::Background(), rd, SnapshotLevel, 1, 7, StageOptions{.keepName = false});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE((*v)->named());
  EXPECT_TRUE(Left().empty());
  auto content = base::ReadAll(**v);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, f.bytes);
  EXPECT_OK((*v)->Close());

  // A staging killed while it copies: the child tells when the copy has
  // begun, then blocks in its read until the kill.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    class Stalling final : public base::Reader {
     public:
      Stalling(const std::vector<uint8_t>& b, int fd) : b_(b), fd_(fd) {}
      base::IOResult Read(base::Bytes p) override {
        if (done_) {
          (void)!::write(fd_, "x", 1);
          for (;;) ::pause();
        }
        done_ = true;
        const size_t n = std::min(p.size(), b_.size() / 2);
        std::memcpy(p.data(), b_.data(), n);
        return {n, base::Error()};
      }

     private:
      const std::vector<uint8_t>& b_;
      int fd_;
      bool done_ = false;
    } stalling(f.bytes, ready[1]);
    (void)StagePGF(Context::Background(), stalling, SnapshotLevel, 1, 7,
                   StageOptions{.checkThreads = 0, .keepName = false});
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);  // the copy is under way
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(Left().empty());
}

TEST_F(StageTest, UnwritableTempDirFailsUnchanged) {
  setenv(kTempDirEnv, (dir_ + "/missing").c_str(), 1);
  const auto bytes = pgfcraft::Snapshot(512, 1, 1).bytes;
  base::BytesReader rd{base::ConstBytes(bytes)};  // the temp name is random: not Stage's comparison
  auto v = StagePGF(Context::Background(), rd, 0, 1, 1);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::IsNotExist(v.error())) << v.error().message();
}

// A stream that fails with `err` after delivering `ok` bytes.
class FailingReader final : public base::Reader {
 public:
  FailingReader(std::vector<uint8_t> b, size_t ok, base::Error err) : b_(std::move(b)), ok_(ok), err_(err) {}
  base::IOResult Read(base::Bytes p) override {
    if (pos_ >= ok_) return {0, err_};
    size_t n = std::min(p.size(), ok_ - pos_);
    std::memcpy(p.data(), b_.data() + pos_, n);
    pos_ += n;
    return {n, base::Error()};
  }

 private:
  std::vector<uint8_t> b_;
  size_t ok_, pos_ = 0;
  base::Error err_;
};

TEST_F(StageTest, StreamErrorsAreWrapped) {
  const base::Error boom = base::Error::New("connection reset");
  FailingReader rd(pgfcraft::Snapshot(512, 3, 1).bytes, 700, boom);
  auto v = StagePGF(Context::Background(), rd, 0, 1, 1);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "stage PGF: connection reset");
  EXPECT_TRUE(base::Is(v.error(), boom));
  EXPECT_TRUE(Left().empty());
}

TEST_F(StageTest, CancelledBeforeCopyIsWrapped) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto v = Stage(pgfcraft::Snapshot(512, 2, 1).bytes, 0, 1, 1, ctx);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "stage PGF: context canceled");
  EXPECT_TRUE(base::Is(v.error(), base::ErrCanceled));
  EXPECT_TRUE(Left().empty());
}

// Delivers the whole file, then cancels as it reports the end: the copy
// succeeds and cancellation is noticed between pages.
class CancelAtEndReader final : public base::Reader {
 public:
  CancelAtEndReader(std::vector<uint8_t> b, base::CancelFunc cancel) : b_(std::move(b)), rd_(b_), cancel_(cancel) {}
  base::IOResult Read(base::Bytes p) override {
    base::IOResult r = rd_.Read(p);
    if (r.err) cancel_();
    return r;
  }

 private:
  std::vector<uint8_t> b_;
  base::BytesReader rd_;
  base::CancelFunc cancel_;
};

TEST_F(StageTest, CancelledBetweenPagesIsTheContextsOwnError) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  CancelAtEndReader rd(pgfcraft::Snapshot(512, 2, 1).bytes, cancel);
  auto v = StagePGF(ctx, rd, 0, 1, 1);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), base::ErrCanceled);
  EXPECT_TRUE(Left().empty());
}

// A real OS pipe whose writer never finishes. Close counts itself and closes
// the write end, which wakes a reader blocked in read(2); that reader then
// reports the closed pipe.
class OSPipeReader final : public base::ReadCloser {
 public:
  OSPipeReader() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    rfd_ = fds[0];
    wfd_ = fds[1];
  }
  ~OSPipeReader() override {
    ::close(rfd_);
    closeWriteEnd();
  }
  void Feed(const std::vector<uint8_t>& b) { ASSERT_EQ(::write(wfd_, b.data(), b.size()), ssize_t(b.size())); }
  base::IOResult Read(base::Bytes p) override {
    ssize_t n = ::read(rfd_, p.data(), p.size());
    if (n > 0) return {static_cast<size_t>(n), base::Error()};
    if (closed_) return {0, base::ErrClosedPipe};
    if (n == 0) return {0, base::ErrEOF};
    return {0, base::SysError("read", "pipe", errno)};
  }
  base::Error Close() override {
    ++closes;
    closed_ = true;
    closeWriteEnd();
    return closeResult;
  }
  bool CloseInterruptsRead() const override { return true; }

  std::atomic<int> closes{0};
  base::Error closeResult;

 private:
  void closeWriteEnd() {
    std::lock_guard lk(mu_);
    if (wfd_ >= 0) ::close(wfd_);
    wfd_ = -1;
  }
  int rfd_ = -1, wfd_ = -1;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

TEST_F(StageTest, CancellingABlockedReadEndsStagingPromptly) {
  auto pipe = std::make_unique<OSPipeReader>();
  OSPipeReader* p = pipe.get();
  p->closeResult = base::Error::New("close result");
  p->Feed(Cut(pgfcraft::Snapshot(512, 2, 1).bytes, 150));  // then nothing more, ever

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto rc = newContextPGFReadCloser(ctx, std::move(pipe));
  auto staging = std::async(std::launch::async, [&, c = ctx] { return StagePGF(c, *rc, 0, 1, 1); });
  ASSERT_EQ(staging.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // blocked

  ExpectCancelEndsStagingPromptly(cancel, staging);

  // Close reports the close that cancellation performed, and does not repeat it.
  EXPECT_EQ(rc->Close(), p->closeResult);
  EXPECT_EQ(rc->Close(), p->closeResult);
  EXPECT_EQ(p->closes.load(), 1);
}

// --- large streams: checked while the rest of them is still being copied ---

// Past the size from which staging checks the copy while it is written.
const pgfcraft::File& LargeSnapshot() {
  static const pgfcraft::File f = pgfcraft::Snapshot(4096, 2600, 5);
  return f;
}
constexpr size_t kBesideFrom = 4 << 20;

using base::testing::PieceReader;

// The answers of checking beside the copy are those of copying first and
// checking after on the calling thread: the same file, header and index for a
// good file, the same message for a bad one, nothing left behind.
TEST_F(StageTest, LargeStreamsCheckedBesideTheCopyAnswerAsCopyingFirst) {
  const pgfcraft::File& big = LargeSnapshot();
  ASSERT_GT(big.bytes.size(), kBesideFrom + (1 << 20));
  auto stageBoth = [&](const std::vector<uint8_t>& bytes, int level, pgf::TXID maxTXID) {
    PieceReader rd(bytes);
    auto beside = StagePGF(Context::Background(), rd, level, 1, maxTXID);
    base::BytesReader whole{base::ConstBytes(bytes)};
    auto after = StagePGF(Context::Background(), whole, level, 1, maxTXID, StageOptions{.checkThreads = 0});
    return std::make_pair(std::move(beside), std::move(after));
  };

  {
    auto [beside, after] = stageBoth(big.bytes, SnapshotLevel, 5);
    ASSERT_TRUE(beside) << beside.error().message();
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ((*beside)->Header, (*after)->Header);
    EXPECT_EQ((*beside)->Index, (*after)->Index);
    EXPECT_EQ((*beside)->Index.size(), 2600u);
    auto content = base::ReadAll(**beside);
    ASSERT_TRUE(content);
    EXPECT_TRUE(*content == big.bytes);
  }
  EXPECT_TRUE(Left().empty());

  const size_t near = static_cast<size_t>(big.index.at(12).Offset);
  const size_t far = static_cast<size_t>(big.index.at(2590).Offset);
  auto flip = [&](size_t at) {
    auto b = big.bytes;
    b[at] ^= 0x5a;
    return b;
  };
  // Pages 1..2600 of a snapshot whose header claims 2700.
  std::vector<Page> pages;
  for (uint32_t p = 1; p <= 2600; ++p) pages.push_back({p, PageData(4096, 5000 + p)});
  const pgf::Header claims2700 = pgfcraft::Header(4096, 2700, 1, 5);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int level = SnapshotLevel;
    pgf::TXID maxTXID = 5;
  };
  const std::vector<Case> cases = {
      {"identity differs", big.bytes, SnapshotLevel, 6},
      {"frame damaged early", flip(near + pgf::PageHeaderSize + 30)},
      {"frame damaged late", flip(far + pgf::PageHeaderSize + 30)},
      {"page header damaged late", flip(far + 4)},
      {"pages out of order late",
       [&] {
         auto swapped = pages;
         std::swap(swapped[2500], swapped[2501]);
         return pgfcraft::Build({claims2700, swapped, {}, {}}).bytes;
       }()},
      {"index wrong about one page",
       pgfcraft::Build({claims2700, pages, {}, [](auto& e) { e[1800].second.Size += 1; }}).bytes},
      {"snapshot missing its last pages", pgfcraft::Build({claims2700, pages, {}, {}}).bytes},
      {"cut after the end-of-pages marker", Cut(big.bytes, big.endMarkerOffset + pgf::PageHeaderSize + 3)},
      {"cut inside a late frame", Cut(big.bytes, far + 100)},
      {"bytes after the trailer",
       [&] {
         auto b = big.bytes;
         b.push_back(7);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [beside, after] = stageBoth(c.bytes, c.level, c.maxTXID);
    ASSERT_FALSE(after);
    ASSERT_FALSE(beside);
    EXPECT_EQ(beside.error().message(), after.error().message());
    EXPECT_TRUE(Left().empty());
  }
}

// A check that has already failed does not end the copy early, and the
// copy's own failure is what is reported.
TEST_F(StageTest, LargeStreamsReportTheCopysFailureOverTheCheck) {
  const base::Error boom = base::Error::New("connection reset");
  struct Case {
    const char* name;
    pgf::TXID maxTXID;  // 6: the header already fails the check
    size_t failAt;
  };
  const Case cases[] = {
      {"check failed long before", 6, kBesideFrom + (1 << 20)},
      {"check still running", 5, kBesideFrom + (1 << 20)},
      {"stream ends short of the end", 5, LargeSnapshot().bytes.size() - 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceReader rd(LargeSnapshot().bytes);
    rd.failAt = c.failAt;
    rd.pause = std::chrono::milliseconds(50);  // time for the check to get where it gets
    rd.err = boom;
    auto v = StagePGF(Context::Background(), rd, SnapshotLevel, 1, c.maxTXID);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "stage PGF: connection reset");
    EXPECT_TRUE(base::Is(v.error(), boom));
    EXPECT_TRUE(Left().empty());
    PieceReader again(LargeSnapshot().bytes);
    again.failAt = c.failAt;
    again.err = boom;
    base::Error checked = CheckPGF(Context::Background(), again, SnapshotLevel, 1, c.maxTXID);
    EXPECT_EQ(checked.message(), "stage PGF: connection reset") << "CheckPGF";
  }
}

// Cancelled while the copy of a large stream is blocked and the check waits
// for it: both stop at once, and the copy's failure names the cancellation.
TEST_F(StageTest, CancellingALargeStagingStopsCopyAndCheckPromptly) {
  const std::vector<uint8_t> head = Cut(LargeSnapshot().bytes, kBesideFrom + (1 << 20));
  auto pipe = std::make_unique<OSPipeReader>();
  OSPipeReader* p = pipe.get();
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto rc = newContextPGFReadCloser(ctx, std::move(pipe));
  std::atomic<size_t> got{0};
  class Counting final : public base::Reader {
   public:
    Counting(base::Reader& r, std::atomic<size_t>& n) : r_(r), n_(n) {}
    base::IOResult Read(base::Bytes b) override {
      base::IOResult res = r_.Read(b);
      n_ += res.n;
      return res;
    }

   private:
    base::Reader& r_;
    std::atomic<size_t>& n_;
  } counting(*rc, got);
  auto staging = std::async(std::launch::async, [&, c = ctx] { return StagePGF(c, counting, SnapshotLevel, 1, 5); });
  p->Feed(head);  // blocks until the copy has taken it, then nothing more comes
  for (int i = 0; i < 500 && got.load() < head.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(got.load(), head.size());
  ASSERT_EQ(staging.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);  // blocked

  ExpectCancelEndsStagingPromptly(cancel, staging);
  EXPECT_OK(rc->Close());
}

// Cancellation noticed by the copy of a stream that keeps coming: the same.
TEST_F(StageTest, CancellingALargeStagingMidCopy) {
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  PieceReader rd(LargeSnapshot().bytes);
  rd.onRead = [&, cancel = cancel](size_t total) {
    if (total >= kBesideFrom + (512 << 10)) cancel();
  };
  auto v = StagePGF(ctx, rd, SnapshotLevel, 1, 5);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "stage PGF: context canceled");
  EXPECT_TRUE(Left().empty());
}

// Cancelled from another thread while the copy reads a local file through
// the wrapper: the cancellation may close the file while the copy is inside
// a read of it, which must neither touch a released descriptor nor report
// anything but the cancellation. (Under ThreadSanitizer this is where a close
// racing a read shows.)
TEST_F(StageTest, CancellingTheStagingOfALocalFile) {
  auto src = base::MkdirTemp("", "stage-source-*");
  ASSERT_TRUE(src);
  auto cleanup = base::ScopeGuard([&] { (void)base::RemoveAll(*src); });
  const std::string path = *src + "/big.pgf";
  const auto& bytes = LargeSnapshot().bytes;
  ASSERT_OK(base::WriteFileString(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));

  // Past `at` bytes it reads in small pieces, so that a read is usually in
  // progress when the cancellation lands, and it holds back the end until
  // the context has ended, so the outcome never depends on who is faster.
  class Gate final : public base::Reader {
   public:
    Gate(base::Reader& r, size_t at, size_t total, Context ctx) : r_(r), at_(at), total_(total), ctx_(std::move(ctx)) {}
    base::IOResult Read(base::Bytes b) override {
      if (got_ >= at_) {
        passed = true;
        if (got_ + (64 << 10) >= total_) ctx_.Wait();
        b = b.first(std::min<size_t>(b.size(), 4096));
      }
      base::IOResult res = r_.Read(b);
      got_ += res.n;
      return res;
    }
    std::atomic<bool> passed{false};

   private:
    base::Reader& r_;
    size_t at_, total_;
    size_t got_ = 0;
    Context ctx_;
  };

  for (size_t cancelAt : {size_t{1} << 20, kBesideFrom + (1 << 20)}) {
    SCOPED_TRACE(cancelAt);
    auto f = base::File::OpenRead(path);
    ASSERT_TRUE(f);
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    auto rc = newContextPGFReadCloser(ctx, std::make_unique<base::File>(std::move(*f)));
    Gate gate(*rc, cancelAt, bytes.size(), ctx);
    auto staging = std::async(std::launch::async, [&, c = ctx] { return StagePGF(c, gate, SnapshotLevel, 1, 5); });
    while (!gate.passed) std::this_thread::yield();
    cancel();
    auto v = staging.get();
    ASSERT_FALSE(v);
    EXPECT_TRUE(base::Is(v.error(), base::ErrCanceled)) << v.error().message();
    (void)rc->Close();
    EXPECT_TRUE(Left().empty());
  }
}

// A copy written into place is flushed behind as it goes: a flush the
// device refuses fails the staging as a failure of the copy, even though
// every write went through.
TEST_F(StageTest, AFailedFlushBehindTheCopyFailsIt) {
  constexpr uint32_t kPageSize = 65536, kCommit = 900;
  auto encoded = pgftest::EncodeSnapshot(kPageSize, pgftest::SnapshotPages(kPageSize, kCommit), kCommit, 3);
  ASSERT_TRUE(encoded) << encoded.error().message();
  ASSERT_GT(encoded->bytes.size(), size_t{16} << 20);                              // a flush is due before the end
  auto f = base::File::Open("/dev/null", base::File::kRead | base::File::kWrite);  // refuses a flush
  ASSERT_TRUE(f) << f.error().message();
  base::BytesReader rd{base::ConstBytes(encoded->bytes)};
  base::Error err = StagePGFInto(Context::Background(), rd, *f, SnapshotLevel, 1, 3);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("stage PGF: sync /dev/null", 0), 0u) << err.message();
  EXPECT_TRUE(IsLocalStagingFailure(err));
}

TEST(ContextPGFReadCloser, CloseFirstMakesCancellationANoOp) {
  auto pipe = std::make_unique<OSPipeReader>();
  OSPipeReader* p = pipe.get();
  p->Feed({'a', 'b', 'c'});
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto rc = newContextPGFReadCloser(ctx, std::move(pipe));
  uint8_t buf[8];
  base::IOResult r = rc->Read(base::Bytes(buf));
  EXPECT_EQ(r.n, 3u);
  EXPECT_OK(r.err);
  EXPECT_OK(rc->Close());
  cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(p->closes.load(), 1);
  EXPECT_OK(rc->Close());
  EXPECT_EQ(p->closes.load(), 1);
}

TEST(ContextPGFReadCloser, AlreadyEndedContextClosesAtOnce) {
  auto pipe = std::make_unique<OSPipeReader>();
  OSPipeReader* p = pipe.get();
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  cancel();
  auto rc = newContextPGFReadCloser(ctx, std::move(pipe));
  for (int i = 0; i < 500 && p->closes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(p->closes.load(), 1);
  uint8_t buf[8];
  EXPECT_EQ(rc->Read(base::Bytes(buf)).err, base::ErrClosedPipe);
  EXPECT_OK(rc->Close());
  EXPECT_EQ(p->closes.load(), 1);
}

TEST(ContextPGFReader, ChecksTheContextBeforeEveryRead) {
  base::BytesReader src("abcdef");
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  contextPGFReader rd(ctx, src);
  uint8_t buf[3];
  EXPECT_EQ(rd.Read(base::Bytes(buf)).n, 3u);
  cancel();
  base::IOResult r = rd.Read(base::Bytes(buf));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, base::ErrCanceled);
  EXPECT_EQ(src.Remaining(), 3u);
}

}  // namespace
}  // namespace tarnwell
