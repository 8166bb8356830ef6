#include "pgf/encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "pgf/decoder.h"
#include "pgf_testutil.h"

namespace pgf {
namespace {

using base::BytesReader;
using base::ConstBytes;

std::string Msg(const Error& err) { return err.ok() ? "" : err.message(); }

TEST(Encoder, EmptySnapshotIs131Bytes) {
  const Header h = pgftest::MakeHeader(4096, 0, 1, 1);
  base::BufferWriter w;
  Encoder enc(w);
  ASSERT_TRUE(enc.EncodeHeader(h).ok());
  enc.SetPostApplyChecksum(ChecksumFlag);
  ASSERT_EQ(Msg(enc.Close()), "");
  const std::vector<uint8_t>& b = w.bytes();
  ASSERT_EQ(b.size(), 131u);
  EXPECT_EQ(enc.N(), 131);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 100), h.MarshalBinary());
  const std::vector<uint8_t> tail = {0,    0, 0, 0, 0, 0,        // end-of-pages marker
                                     0,                          // index terminator
                                     0,    0, 0, 0, 0, 0, 0, 1,  // index size
                                     0x80, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 100, b.begin() + 123), tail);
  Hasher hash;
  hash.Write(b.data(), 123);
  EXPECT_EQ(GetU64(b.data() + 123), hash.Sum64() | ChecksumFlag);
  EXPECT_EQ(enc.PostApplyPos(), (Pos{1, ChecksumFlag}));

  base::BufferWriter w2;
  Encoder enc2(w2);
  ASSERT_TRUE(enc2.EncodeHeader(h).ok());
  enc2.SetPostApplyChecksum(ChecksumFlag | 1);
  EXPECT_EQ(Msg(enc2.Close()), "post-apply checksum must be empty for zero-length database");
}

enum class Op { kHeader, kBadHeader, kPage, kClose };
struct Step {
  Op op;
  uint32_t pgno;
  std::string want;
};

TEST(Encoder, StateMachine) {
  const std::vector<uint8_t> page(4096, 7);
  const Header incremental = pgftest::MakeHeader(4096, 10, 5, 6);
  const Header noChecksum = pgftest::MakeHeader(4096, 10, 5, 6, HeaderFlagNoChecksum);
  const Header snapshot = pgftest::MakeHeader(4096, 3, 1, 1);
  struct Case {
    const char* name;
    Header header;
    Checksum postApply;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"page before header", incremental, ChecksumFlag, {{Op::kPage, 1, "cannot encode page header, expected header"}}},
      {"close before header", incremental, ChecksumFlag, {{Op::kClose, 0, "cannot close, expected header"}}},
      {"header twice",
       incremental,
       ChecksumFlag,
       {{Op::kHeader, 0, ""}, {Op::kHeader, 0, "cannot encode header frame, expected page"}}},
      {"invalid header comes back unchanged and changes nothing",
       incremental,
       ChecksumFlag,
       {{Op::kBadHeader, 0, "invalid page size: 1000"}, {Op::kHeader, 0, ""}, {Op::kPage, 3, ""}, {Op::kClose, 0, ""}}},
      {"after close",
       incremental,
       ChecksumFlag,
       {{Op::kHeader, 0, ""},
        {Op::kClose, 0, ""},
        {Op::kPage, 1, "pgf encoder closed"},
        {Op::kHeader, 0, "pgf encoder closed"},
        {Op::kClose, 0, ""}}},
      {"close without a post-apply checksum",
       incremental,
       0,
       {{Op::kHeader, 0, ""}, {Op::kClose, 0, "validate trailer: post-apply checksum required"}}},
      {"post-apply checksum without the flag bit",
       incremental,
       1,
       {{Op::kHeader, 0, ""}, {Op::kClose, 0, "validate trailer: invalid post-apply checksum format"}}},
      {"no checksums", noChecksum, 0, {{Op::kHeader, 0, ""}, {Op::kPage, 2, ""}, {Op::kClose, 0, ""}}},
      {"a snapshot short of its commit is not completed, and can still be",
       snapshot,
       ChecksumFlag,
       {{Op::kHeader, 0, ""},
        {Op::kClose, 0, "incomplete snapshot: 0 pages, expected 3"},
        {Op::kPage, 1, ""},
        {Op::kPage, 2, ""},
        {Op::kClose, 0, "incomplete snapshot: 2 pages, expected 3"},
        {Op::kPage, 3, ""},
        {Op::kClose, 0, ""}}},
      {"no checksums, yet one given",
       noChecksum,
       ChecksumFlag,
       {{Op::kHeader, 0, ""}, {Op::kClose, 0, "validate trailer: post-apply checksum not allowed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::BufferWriter w;
    Encoder enc(w);
    enc.SetPostApplyChecksum(c.postApply);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      Error err;
      Header bad = c.header;
      bad.PageSize = 1000;
      switch (s.op) {
        case Op::kHeader: err = enc.EncodeHeader(c.header); break;
        case Op::kBadHeader: err = enc.EncodeHeader(bad); break;
        case Op::kPage: err = enc.EncodePage(PageHeader{s.pgno, 0}, page); break;
        case Op::kClose: err = enc.Close(); break;
      }
      ASSERT_EQ(Msg(err), s.want) << "step " << i;
      if (s.want == "pgf encoder closed") {
        EXPECT_EQ(err, ErrEncoderClosed);
      }
    }
  }
}

TEST(Encoder, PageRules) {
  const uint32_t lock = LockPgno(4096);
  const Header snapshot = pgftest::MakeHeader(4096, 10, 1, 1);
  const Header incremental = pgftest::MakeHeader(4096, 10, 5, 6);
  const Header large = pgftest::MakeHeader(4096, lock + 5, 5, 6);
  struct Case {
    const char* name;
    Header header;
    std::vector<uint32_t> before;  // pages written first
    PageHeader page;
    size_t bufLen;
    std::string want;
  };
  const Case cases[] = {
      {"beyond commit, checked first", incremental, {}, {11, 1}, 1, "page number 11 out-of-bounds for commit size 10"},
      {"page number 0", incremental, {}, {0, 0}, 4096, "page number required"},
      {"flags", incremental, {}, {3, 2}, 4096, "no flags allowed, reserved for future use"},
      {"buffer size", incremental, {}, {3, 0}, 4095, "invalid page buffer size: 4095, expecting 4096"},
      {"lock page", large, {}, {lock, 0}, 4096, base::Format("cannot encode lock page: pgno=%d", lock)},
      {"snapshot starting at 2", snapshot, {}, {2, 0}, 4096, "snapshot transaction file must start with page number 1"},
      {"snapshot skipping a page",
       snapshot,
       {1},
       {3, 0},
       4096,
       "nonsequential page numbers in snapshot transaction: 1,3"},
      {"snapshot repeating a page",
       snapshot,
       {1, 2},
       {2, 0},
       4096,
       "nonsequential page numbers in snapshot transaction: 2,2"},
      {"snapshot in order", snapshot, {1, 2}, {3, 0}, 4096, ""},
      {"incremental may start anywhere", incremental, {}, {7, 0}, 4096, ""},
      {"incremental with gaps", incremental, {5}, {9, 0}, 4096, ""},
      {"incremental repeating a page", incremental, {5, 9}, {9, 0}, 4096, "out-of-order page numbers: 9,9"},
      {"incremental going back", incremental, {9}, {5, 0}, 4096, "out-of-order page numbers: 9,5"},
      {"incremental across the lock page", large, {lock - 1}, {lock + 1, 0}, 4096, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::BufferWriter w;
    Encoder enc(w);
    ASSERT_TRUE(enc.EncodeHeader(c.header).ok());
    const std::vector<uint8_t> page(4096, 1);
    for (uint32_t p : c.before) ASSERT_EQ(Msg(enc.EncodePage(PageHeader{p, 0}, page)), "");
    const size_t written = w.bytes().size();
    const std::vector<uint8_t> buf(c.bufLen, 1);
    EXPECT_EQ(Msg(enc.EncodePage(c.page, buf)), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(w.bytes().size(), written) << "a refused page writes nothing";
    }
  }
}

// Page size 65536 puts the lock page at 16385, the nearest a test can get to
// it: the snapshot must step over it, and decodes back with zeroes there.
TEST(Encoder, SnapshotStepsOverTheLockPage) {
  const uint32_t ps = 65536, lock = LockPgno(ps);
  ASSERT_EQ(lock, 16385u);
  const uint32_t commit = lock + 2;
  auto pageOf = [&](uint32_t p) { return std::vector<uint8_t>(ps, static_cast<uint8_t>(p % 250 + 1)); };
  Checksum dbsum = ChecksumFlag;
  base::BufferWriter w;
  Encoder enc(w);
  ASSERT_TRUE(enc.EncodeHeader(pgftest::MakeHeader(ps, commit, 1, 1)).ok());
  auto put = [&](uint32_t p) {
    auto data = pageOf(p);
    Error err = enc.EncodePage(PageHeader{p, 0}, data);
    if (!err) dbsum = (dbsum ^ ChecksumPage(p, data)) | ChecksumFlag;
    return Msg(err);
  };
  for (uint32_t p = 1; p < lock; ++p) ASSERT_EQ(put(p), "") << p;
  EXPECT_EQ(put(lock), "cannot encode lock page: pgno=16385");
  EXPECT_EQ(put(lock + 2), "nonsequential page numbers in snapshot transaction (skip lock page): 16384,16387");
  ASSERT_EQ(put(lock + 1), "");
  EXPECT_EQ(Msg(enc.Close()), "incomplete snapshot: 16385 pages, expected 16386");
  ASSERT_EQ(put(lock + 2), "");
  enc.SetPostApplyChecksum(dbsum);
  ASSERT_EQ(Msg(enc.Close()), "");

  // Checks each page of the image as it arrives instead of holding 1 GiB.
  class PageChecker final : public base::Writer {
   public:
    PageChecker(uint32_t ps, std::function<std::vector<uint8_t>(uint32_t)> want) : ps_(ps), want_(std::move(want)) {}
    base::IOResult Write(ConstBytes p) override {
      EXPECT_EQ(p.size(), ps_);
      ++pgno_;
      std::vector<uint8_t> want = want_(pgno_);
      EXPECT_TRUE(std::equal(p.begin(), p.end(), want.begin(), want.end())) << "page " << pgno_;
      return {p.size(), Error()};
    }
    uint32_t pgno_ = 0;

   private:
    uint32_t ps_;
    std::function<std::vector<uint8_t>(uint32_t)> want_;
  };
  PageChecker check(ps, [&](uint32_t p) { return p == lock ? std::vector<uint8_t>(ps, 0) : pageOf(p); });
  BytesReader r(w.bytes());
  Decoder d(r);
  ASSERT_EQ(Msg(d.DecodeDatabaseTo(check)), "");
  EXPECT_EQ(check.pgno_, commit);
}

TEST(Encoder, RoundTripWithExactOffsets) {
  const uint32_t ps = 4096;
  pgftest::Pages pages = pgftest::SnapshotPages(ps, 2);
  base::BufferWriter w;
  Encoder enc(w);
  const Header h = pgftest::MakeHeader(ps, 2, 1, 4);
  ASSERT_TRUE(enc.EncodeHeader(h).ok());
  ASSERT_TRUE(enc.EncodePage(PageHeader{1, 0}, pages[1]).ok());
  const int64_t afterFirst = enc.N();
  ASSERT_TRUE(enc.EncodePage(PageHeader{2, 0}, pages[2]).ok());
  const Checksum dbsum = pgftest::DatabaseChecksumOf(pages, ps, 2);
  enc.SetPostApplyChecksum(dbsum);
  ASSERT_TRUE(enc.Close().ok());
  EXPECT_EQ(enc.N(), static_cast<int64_t>(w.bytes().size()));
  EXPECT_EQ(enc.PostApplyPos(), (Pos{4, dbsum}));
  EXPECT_EQ(enc.Header(), h);

  const auto& b = w.bytes();
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 100, b.begin() + 106), (std::vector<uint8_t>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(b[106 + 4], 0x64);  // the frame descriptor as written
  EXPECT_EQ(b[106 + 5], 0x40);

  BytesReader r(b);
  Decoder d(r);
  ASSERT_TRUE(d.DecodeHeader().ok());
  std::vector<uint8_t> buf(ps);
  PageHeader ph;
  for (uint32_t p = 1; p <= 2; ++p) {
    ASSERT_TRUE(d.DecodePage(ph, buf).ok());
    EXPECT_EQ(ph.Pgno, p);
    EXPECT_EQ(buf, pages[p]);
  }
  ASSERT_EQ(d.DecodePage(ph, buf), base::ErrEOF);
  ASSERT_EQ(Msg(d.Close()), "");
  EXPECT_EQ(d.PageIndex().at(1).Offset, 100);
  EXPECT_EQ(d.PageIndex().at(1).Size, afterFirst - 100);
  EXPECT_EQ(d.PageIndex().at(2).Offset, afterFirst);
  EXPECT_EQ(d.Trailer().PostApplyChecksum, dbsum);
}

// Fails the n-th call to Write, or writes short without an error.
class FailingWriter final : public base::Writer {
 public:
  FailingWriter(int failAt, Error err) : failAt_(failAt), err_(std::move(err)) {}
  base::IOResult Write(ConstBytes p) override {
    if (++calls_ == failAt_) {
      if (err_.ok()) return {p.size() / 2, Error()};
      return {0, err_};
    }
    return {p.size(), Error()};
  }

 private:
  int failAt_;
  Error err_;
  int calls_ = 0;
};

TEST(Encoder, SinkFailuresNameTheStep) {
  const Error full = Error::New("disk full");
  const char* steps[] = {
      "write header: disk full",
      "write: disk full",
      "write page data: disk full",
      "write empty page header: disk full",
      "write page index: write page index element: disk full",
      "write page index: write page index pgno: disk full",
      "write page index: write page index size: disk full",
      "write trailer: disk full",
  };
  const std::vector<uint8_t> page(512, 9);
  for (int failAt = 1; failAt <= 8; ++failAt) {
    for (bool shortWrite : {false, true}) {
      SCOPED_TRACE(base::Format("write %d%s", failAt, shortWrite ? " short" : ""));
      FailingWriter w(failAt, shortWrite ? Error() : full);
      Encoder enc(w);
      Error err = enc.EncodeHeader(pgftest::MakeHeader(512, 1, 1, 1));
      if (!err) err = enc.EncodePage(PageHeader{1, 0}, page);
      enc.SetPostApplyChecksum(ChecksumPage(1, page));
      if (!err) err = enc.Close();
      std::string want = steps[failAt - 1];
      if (shortWrite) want = want.substr(0, want.size() - std::strlen("disk full")) + "short write";
      EXPECT_EQ(Msg(err), want);
      EXPECT_TRUE(base::Is(err, shortWrite ? base::ErrShortWrite : full));
    }
  }
}

// Pages compressed on workers come out byte for byte as the caller's thread
// writes them, whether workers start with the first page, part-way through
// (the default, once the file passes a megabyte) or not at all.
// The same pages with 0, 1, 3 and the default number of workers.
static void WorkersWriteTheSameBytes(uint32_t ps, uint32_t commit) {
  const pgftest::Pages snapshot = pgftest::SnapshotPages(ps, commit);
  pgftest::Pages incremental;
  for (uint32_t p = 3; p <= commit; p += 2) incremental[p] = snapshot.at(p);

  struct Case {
    const char* name;
    Header header;
    const pgftest::Pages& pages;
    Checksum sum;
  };
  const Case cases[] = {
      {"snapshot", pgftest::MakeHeader(ps, commit, 1, 9), snapshot, pgftest::DatabaseChecksumOf(snapshot, ps, commit)},
      {"incremental", pgftest::MakeHeader(ps, commit, 10, 12), incremental, ChecksumFlag | 0xabc},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> want;
    for (int threads : {0, 1, 3, -1}) {
      SCOPED_TRACE(base::Format("%s, page size %d, %d threads", c.name, ps, threads));
      base::BufferWriter w;
      Encoder enc(w, EncoderOptions{threads});
      ASSERT_EQ(Msg(enc.EncodeHeader(c.header)), "");
      for (const auto& [pgno, data] : c.pages) ASSERT_EQ(Msg(enc.EncodePage(PageHeader{pgno, 0}, data)), "");
      enc.SetPostApplyChecksum(c.sum);
      ASSERT_EQ(Msg(enc.Close()), "");
      EXPECT_EQ(enc.N(), static_cast<int64_t>(w.bytes().size()));
      if (threads == 0) {
        want = w.bytes();
        BytesReader r(want);
        Decoder d(r);
        ASSERT_EQ(Msg(d.Verify()), "");
        EXPECT_EQ(d.PageIndex().size(), c.pages.size());
      } else {
        EXPECT_TRUE(w.bytes() == want);
      }
    }
  }
}

// Workers also take each page's CRC for the file checksum, joined by a
// shift that depends on the page size: the smallest, the usual and the
// largest page sizes.
TEST(Encoder, WorkersWriteTheSameBytes) {
  for (const uint32_t ps : {512u, 4096u, 65536u}) {
    // 4 KiB pages: past the megabyte where default workers start.
    const uint32_t commit = ps == 4096 ? 700 : 40;
    ASSERT_NO_FATAL_FAILURE(WorkersWriteTheSameBytes(ps, commit));
  }
}

// With workers a page is accepted before it is written, so a sink failure
// surfaces from a later call, named by the step that wrote, and sticks:
// the pages behind it are lost.
TEST(Encoder, WorkerSinkFailureSticks) {
  const Error full = Error::New("disk full");
  const uint32_t ps = 1024;
  const pgftest::Pages pages = pgftest::SnapshotPages(ps, 300);
  // Write 1 is the header; page i (from 0) writes its page header at call
  // 2 + 2i and its frame at 3 + 2i.
  struct Case {
    int failAt;
    bool shortWrite;
    std::string want;
  };
  const Case cases[] = {
      {2, false, "write: disk full"},
      {3, false, "write page data: disk full"},
      {200, false, "write: disk full"},
      {401, true, "write page data: short write"},
      {601, false, "write page data: disk full"},  // the last page, found by Close
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Format("write %d", c.failAt));
    FailingWriter w(c.failAt, c.shortWrite ? Error() : full);
    Encoder enc(w, EncoderOptions{2});
    ASSERT_EQ(Msg(enc.EncodeHeader(pgftest::MakeHeader(ps, 300, 1, 1))), "");
    Error first;
    for (const auto& [pgno, data] : pages) {
      Error err = enc.EncodePage(PageHeader{pgno, 0}, data);
      if (!first && err) first = err;
      if (first) {
        EXPECT_EQ(Msg(err), Msg(first));
      }
    }
    enc.SetPostApplyChecksum(pgftest::DatabaseChecksumOf(pages, ps, 300));
    Error closed = enc.Close();
    if (!first) first = closed;
    EXPECT_EQ(Msg(first), c.want);
    EXPECT_EQ(Msg(closed), c.want);
    EXPECT_EQ(Msg(enc.Close()), c.want);
    EXPECT_TRUE(base::Is(closed, c.shortWrite ? base::ErrShortWrite : full));
  }
}

// A page refused while others are in flight leaves the encoder as it was:
// the file still completes and decodes. An encoder dropped with pages in
// flight stops its workers.
TEST(Encoder, WorkersKeepRefusalsHarmless) {
  const uint32_t ps = 4096;
  const pgftest::Pages pages = pgftest::SnapshotPages(ps, 200);
  base::BufferWriter w;
  Encoder enc(w, EncoderOptions{3});
  ASSERT_EQ(Msg(enc.EncodeHeader(pgftest::MakeHeader(ps, 200, 5, 6))), "");
  for (const auto& [pgno, data] : pages) {
    ASSERT_EQ(Msg(enc.EncodePage(PageHeader{pgno, 0}, data)), "");
    if (pgno == 100) {
      EXPECT_EQ(Msg(enc.EncodePage(PageHeader{100, 0}, data)), "out-of-order page numbers: 100,100");
      EXPECT_EQ(Msg(enc.EncodePage(PageHeader{101, 0}, ConstBytes(data).first(100))),
                "invalid page buffer size: 100, expecting 4096");
    }
  }
  enc.SetPostApplyChecksum(ChecksumFlag | 1);
  ASSERT_EQ(Msg(enc.Close()), "");
  BytesReader r(w.bytes());
  Decoder d(r);
  ASSERT_EQ(Msg(d.Verify()), "");
  EXPECT_EQ(d.PageIndex().size(), pages.size());

  base::BufferWriter dropped;
  auto abandoned = std::make_unique<Encoder>(dropped, EncoderOptions{3});
  ASSERT_EQ(Msg(abandoned->EncodeHeader(pgftest::MakeHeader(ps, 200, 1, 1))), "");
  for (const auto& [pgno, data] : pages) ASSERT_EQ(Msg(abandoned->EncodePage(PageHeader{pgno, 0}, data)), "");
  abandoned.reset();
}

}  // namespace
}  // namespace pgf
