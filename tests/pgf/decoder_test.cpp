#include "pgf/decoder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/stream_doubles.h"
#include "memory_cap.h"
#include "pgf/pgf.h"
#include "pgf_testutil.h"
#include "tarnwell/pgf_craft.h"

namespace pgf {
namespace {

using base::Bytes;
using base::BytesReader;
using base::ConstBytes;
using pgftest::File;
using pgftest::Pages;

std::string Msg(const Error& err) { return err.ok() ? "" : err.message(); }

// Checked on worker threads and on the calling thread alone: the answers
// must agree to the byte.
// Under ThreadSanitizer each Verify pays for starting its worker threads
// many times over, so the exhaustive sweeps below take every 7th position
// there; the other builds still take every one.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kSweepStep = 7;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr size_t kSweepStep = 7;
#else
constexpr size_t kSweepStep = 1;
#endif
#else
constexpr size_t kSweepStep = 1;
#endif

std::string VerifyBytes(ConstBytes b) {
  BytesReader r(b);
  Decoder d(r);
  const std::string parallel = Msg(d.Verify(2));
  BytesReader r2(b);
  Decoder d2(r2);
  EXPECT_EQ(parallel, Msg(d2.Verify(0)));
  return parallel;
}

File Snapshot(uint32_t pageSize, uint32_t commit) {
  auto f = pgftest::EncodeSnapshot(pageSize, pgftest::SnapshotPages(pageSize, commit), commit);
  EXPECT_TRUE(f.ok()) << Msg(f.error());
  return *f;
}

std::vector<uint8_t> Concat(ConstBytes a, ConstBytes b) {
  std::vector<uint8_t> v(a.begin(), a.end());
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

TEST(Decoder, EmptySnapshot) {
  auto f = pgftest::EncodeFile(pgftest::MakeHeader(4096, 0, 1, 1), {}, ChecksumFlag);
  ASSERT_TRUE(f.ok()) << Msg(f.error());
  ASSERT_EQ(f->bytes.size(), 131u);
  BytesReader r(f->bytes);
  Decoder d(r);
  ASSERT_EQ(Msg(d.DecodeHeader()), "");
  std::vector<uint8_t> buf(4096);
  PageHeader hdr;
  EXPECT_EQ(d.DecodePage(hdr, buf), base::ErrEOF);
  ASSERT_EQ(Msg(d.Close()), "");
  EXPECT_TRUE(d.PageIndex().empty());
  EXPECT_EQ(d.Trailer().PostApplyChecksum, ChecksumFlag);
  EXPECT_EQ(d.PostApplyPos(), (Pos{1, ChecksumFlag}));
  EXPECT_EQ(d.N(), 131 - 8);
}

// The calls a caller makes, each with the outcome it must have.
enum class Op { kHeader, kPage, kPageShort, kClose };
struct Step {
  Op op;
  std::string want;  // "" for success
};

TEST(Decoder, StateMachine) {
  File f = Snapshot(4096, 2);
  std::vector<uint8_t> cut(f.bytes.begin(), f.bytes.begin() + static_cast<long>(f.marker));
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"page before header", &f.bytes, {{Op::kPage, "cannot read page header, expected header"}}},
      {"close before header", &f.bytes, {{Op::kClose, "cannot close, expected header"}}},
      {"close right after header", &f.bytes, {{Op::kHeader, ""}, {Op::kClose, "cannot close, expected page"}}},
      {"wrong buffer size reads nothing",
       &f.bytes,
       {{Op::kHeader, ""},
        {Op::kPageShort, "invalid page buffer size: 4095, expecting 4096"},
        {Op::kPage, ""},
        {Op::kPage, ""},
        {Op::kPage, "EOF"},
        {Op::kClose, ""}}},
      {"end of pages repeats, then closed",
       &f.bytes,
       {{Op::kHeader, ""},
        {Op::kPage, ""},
        {Op::kPage, ""},
        {Op::kPage, "EOF"},
        {Op::kPage, "EOF"},
        {Op::kClose, ""},
        {Op::kClose, ""},
        {Op::kPage, "pgf decoder closed"}}},
      {"stream ends where a page header should start",
       &cut,
       {{Op::kHeader, ""},
        {Op::kPage, ""},
        {Op::kPage, ""},
        {Op::kPage, "EOF"},
        {Op::kClose, "cannot close, expected page"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r(*c.bytes);
    Decoder d(r);
    std::vector<uint8_t> buf(4096), shortBuf(4095);
    PageHeader hdr;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      Error err;
      switch (c.steps[i].op) {
        case Op::kHeader: err = d.DecodeHeader(); break;
        case Op::kPage: err = d.DecodePage(hdr, buf); break;
        case Op::kPageShort: err = d.DecodePage(hdr, shortBuf); break;
        case Op::kClose: err = d.Close(); break;
      }
      ASSERT_EQ(Msg(err), c.steps[i].want) << "step " << i;
    }
  }
  // The named errors are the named values.
  BytesReader r(f.bytes);
  Decoder d(r);
  ASSERT_TRUE(d.Verify().ok());
  std::vector<uint8_t> buf(4096);
  PageHeader hdr;
  EXPECT_EQ(d.DecodePage(hdr, buf), ErrDecoderClosed);
}

TEST(Decoder, ReadsPagesBackWithTheirIndex) {
  Pages pages = pgftest::SnapshotPages(4096, 3);
  auto f = pgftest::EncodeFile(pgftest::MakeHeader(4096, 3, 1, 7), pages, pgftest::DatabaseChecksumOf(pages, 4096, 3));
  ASSERT_TRUE(f.ok());
  BytesReader r(f->bytes);
  Decoder d(r);
  ASSERT_TRUE(d.DecodeHeader().ok());
  std::vector<uint8_t> buf(4096);
  PageHeader hdr;
  for (const auto& [pgno, data] : pages) {
    ASSERT_TRUE(d.DecodePage(hdr, buf).ok());
    EXPECT_EQ(hdr.Pgno, pgno);
    EXPECT_EQ(buf, data);
  }
  EXPECT_EQ(d.DecodePage(hdr, buf), base::ErrEOF);
  ASSERT_EQ(Msg(d.Close()), "");
  EXPECT_EQ(d.PageN(), 3);
  ASSERT_EQ(d.PageIndex().size(), 3u);
  for (const auto& [pgno, e] : d.PageIndex()) {
    EXPECT_EQ(e, (PageIndexElem{0, 1, 7, f->index.at(pgno).Offset, f->index.at(pgno).Size}));
  }
  EXPECT_EQ(d.PostApplyPos(), (Pos{7, pgftest::DatabaseChecksumOf(pages, 4096, 3)}));
}

std::vector<uint8_t> BytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Decoder, RejectsMalformedFiles) {
  const uint32_t ps = 1024;
  const Header snap = pgftest::MakeHeader(ps, 2, 1, 1);
  const auto p1 = pgftest::LeafPage(ps, 1), p2 = pgftest::LeafPage(ps, 2);
  const Checksum dbsum = pgftest::DatabaseChecksumOf({{1, p1}, {2, p2}}, ps, 2);
  auto longer = Concat(p1, BytesOf("x"));
  auto shorter = std::vector<uint8_t>(p1.begin(), p1.end() - 1);
  auto badContentChecksum = pgftest::PageFrame(p1);
  badContentChecksum.back() ^= 1;
  auto changed = p1;
  changed[500] ^= 0x20;
  Header badSize = snap;
  badSize.PageSize = 1000;
  Header noChecksum = pgftest::MakeHeader(ps, 2, 1, 1, HeaderFlagNoChecksum);
  Header incremental = pgftest::MakeHeader(ps, 2, 5, 6);
  auto pages = [&](std::vector<pgftest::RawPage> v) { return v; };
  const std::vector<pgftest::RawPage> good = pages({{{1, 0}, p1, {}, {}}, {{2, 0}, p2, {}, {}}});

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  const Case cases[] = {
      {"empty stream", {}, "decode header: EOF"},
      {"magic", Concat(BytesOf("PGF2"), ConstBytes(pgftest::CraftFile(snap, good, dbsum).bytes).subspan(4)),
       "decode header: unmarshal header: invalid PGF file"},
      {"invalid header", pgftest::CraftFile(badSize, good, dbsum).bytes, "decode header: invalid page size: 1000"},
      {"page flags", pgftest::CraftFile(snap, pages({{{1, 1}, p1, {}, {}}}), dbsum).bytes,
       "decode page 0: no flags allowed, reserved for future use"},
      {"page number 0 with flags", pgftest::CraftFile(snap, pages({{{0, 1}, p1, {}, {}}}), dbsum).bytes,
       "decode page 0: page number required"},
      {"frame longer than a page",
       pgftest::CraftFile(snap, pages({{{1, 0}, p1, pgftest::PageFrame(longer), {}}}), dbsum).bytes,
       "decode page 0: read lz4 trailer: expected lz4 end frame"},
      {"frame shorter than a page",
       pgftest::CraftFile(snap, pages({{{1, 0}, p1, pgftest::PageFrame(shorter), {}}}), dbsum).bytes,
       "decode page 0: unexpected EOF"},
      {"frame with no content",
       pgftest::CraftFile(snap, pages({{{1, 0}, p1, pgftest::PageFrame({}), {}}}), dbsum).bytes,
       "decode page 0: unexpected EOF"},
      {"frame content checksum", pgftest::CraftFile(snap, pages({{{1, 0}, p1, badContentChecksum, {}}}), dbsum).bytes,
       "decode page 0: read lz4 trailer: expected lz4 end frame"},
      {"page recompressed with other contents",
       pgftest::CraftFile(snap, pages({{{1, 0}, changed, {}, p1}, {{2, 0}, p2, {}, {}}}), dbsum).bytes,
       "close reader: file checksum mismatch"},
      {"snapshot post-apply checksum", pgftest::CraftFile(snap, good, ChecksumFlag | 1).bytes,
       base::Format("close reader: post-apply checksum in trailer (8000000000000001) does not match calculated "
                    "checksum (%s)",
                    dbsum)},
      {"snapshot with the right checksum", pgftest::CraftFile(snap, good, dbsum).bytes, ""},
      {"snapshot without checksums", pgftest::CraftFile(noChecksum, good, 0).bytes, ""},
      {"incremental post-apply is not compared", pgftest::CraftFile(incremental, good, ChecksumFlag | 1).bytes, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyBytes(c.bytes), c.want);
  }
}

// A snapshot may carry the lock page (another writer's doing): it is decoded
// like any page but left out of the database checksum.
TEST(Decoder, LockPageIsLeftOutOfTheDatabaseChecksum) {
  const uint32_t ps = 65536, lock = LockPgno(ps);
  const Header h = pgftest::MakeHeader(ps, lock, 1, 1);
  const auto p1 = pgftest::LeafPage(ps, 1), pl = pgftest::LeafPage(ps, 2);
  const std::vector<pgftest::RawPage> pages = {{{1, 0}, p1, {}, {}}, {{lock, 0}, pl, {}, {}}};
  const Checksum without = ChecksumPage(1, p1);
  EXPECT_EQ(VerifyBytes(pgftest::CraftFile(h, pages, without).bytes), "");
  const Checksum with = (without ^ ChecksumPage(lock, pl)) | ChecksumFlag;
  EXPECT_NE(VerifyBytes(pgftest::CraftFile(h, pages, with).bytes), "");
}

TEST(Decoder, CorruptedBytes) {
  File f = Snapshot(4096, 3);
  const size_t page1 = static_cast<size_t>(f.index.at(1).Offset);
  const size_t page2 = static_cast<size_t>(f.index.at(2).Offset);
  const size_t frame1 = page1 + PageHeaderSize;
  const std::string mismatch = "close reader: file checksum mismatch";
  struct Case {
    const char* name;
    size_t offset;
    uint8_t mask;
    std::string want;
  };
  const Case cases[] = {
      {"header magic", 0, 0x01, "decode header: unmarshal header: invalid PGF file"},
      {"header flags", 7, 0x01, "decode header: invalid flags: 0x00000001"},
      {"header page size", 10, 0x01, "decode header: invalid page size: 4352"},
      {"header commit", 15, 0x01, mismatch},
      {"header min txid", 23, 0x02, "decode header: transaction ids out of order: (3,1)"},
      {"header max txid", 31, 0x02, "close reader: file checksum mismatch"},
      {"header timestamp", 39, 0x01, mismatch},
      {"header reserved", 90, 0x80, mismatch},
      {"page header number", page2 + 3, 0x04, mismatch},
      {"page header flags", page2 + 5, 0x01, "decode page 1: no flags allowed, reserved for future use"},
      {"frame magic", frame1, 0x01, "decode page 0: lz4: not an LZ4 frame (magic 0x184d2205)"},
      {"frame descriptor", frame1 + 4, 0x04, "decode page 0: lz4: ERROR_headerChecksum_invalid"},
      {"frame content checksum", page2 - 2, 0x10, "decode page 0: read lz4 trailer: expected lz4 end frame"},
      // The index bytes are then taken for a frame.
      {"end-of-pages marker", f.marker + 3, 0x01,
       base::Format("decode page 3: lz4: not an LZ4 frame (magic 0x%08x)",
                    f.bytes[f.indexStart] | f.bytes[f.indexStart + 1] << 8 | f.bytes[f.indexStart + 2] << 16 |
                        uint32_t{f.bytes[f.indexStart + 3]} << 24)},
      {"index entry offset", f.indexStart + 1, 0x01, mismatch},
      // The index then runs on into the size field, leaving too little for a trailer.
      {"index terminator", f.indexSize - 1, 0x01, "close reader: unexpected EOF"},
      {"index size", f.indexSize + 7, 0x01, mismatch},
      {"trailer post-apply checksum", f.trailer + 7, 0x01, mismatch},
      {"trailer file checksum", f.trailer + 15, 0x01, mismatch},
      {"trailer file checksum flag", f.trailer + 8, 0x80, mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = f.bytes;
    bad[c.offset] ^= c.mask;
    EXPECT_EQ(VerifyBytes(bad), c.want);
  }
}

std::vector<uint8_t> DatabaseOf(ConstBytes file) {
  BytesReader r(file);
  Decoder d(r);
  base::BufferWriter w;
  EXPECT_TRUE(d.DecodeDatabaseTo(w).ok());
  return w.bytes();
}

// No single flipped bit gets a wrong page past the decoder. Inside a
// compressed block a flip can leave the decompressed page unchanged (a match
// offset moved within a run of equal bytes): such a file is still the same
// database. Anywhere else every flip is rejected.
TEST(Decoder, NoFlippedBitPassesUnnoticed) {
  File f = Snapshot(512, 2);
  const auto want = DatabaseOf(f.bytes);
  auto inFrame = [&](size_t off) {
    for (const auto& [pgno, e] : f.index) {
      if (off >= static_cast<size_t>(e.Offset) + PageHeaderSize && off < static_cast<size_t>(e.Offset + e.Size)) {
        return true;
      }
    }
    return false;
  };
  for (size_t bit = 0; bit < f.bytes.size() * 8; bit += kSweepStep) {
    auto bad = f.bytes;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    if (VerifyBytes(bad).empty()) {
      ASSERT_TRUE(inFrame(bit / 8)) << "bit " << bit;
      ASSERT_EQ(DatabaseOf(bad), want) << "bit " << bit;
    }
  }
}

// Enough frames to fill the workers' window several times over: whichever
// frames are damaged or cut, the earliest one decides the message, and
// VerifyBytes holds it to the sequential one.
TEST(Decoder, LongFilesFailOnTheirFirstBadFrame) {
  File f = Snapshot(1024, 300);
  EXPECT_EQ(VerifyBytes(f.bytes), "");
  auto frameAt = [&](uint32_t pgno) { return static_cast<size_t>(f.index.at(pgno).Offset); };
  for (uint32_t pgno : {1u, 2u, 64u, 65u, 130u, 299u, 300u}) {
    SCOPED_TRACE(pgno);
    auto block = f.bytes;
    block[frameAt(pgno) + PageHeaderSize + 12] ^= 0x5a;
    EXPECT_NE(VerifyBytes(block), "");
    auto both = block;  // a later page damaged too
    if (pgno < 300) both[frameAt(300) + PageHeaderSize + 12] ^= 0x5a;
    EXPECT_EQ(VerifyBytes(both), VerifyBytes(block));
    auto descriptor = f.bytes;  // off the workers' layout: decoded in line
    descriptor[frameAt(pgno) + PageHeaderSize + 5] ^= 0x10;
    EXPECT_NE(VerifyBytes(descriptor), "");
    auto header = f.bytes;
    header[frameAt(pgno) + 4] = 0xff;  // page header flags
    EXPECT_NE(VerifyBytes(header), "");
    for (size_t cut : {size_t{3}, size_t{PageHeaderSize} + 9, size_t{PageHeaderSize} + 40}) {
      VerifyBytes(ConstBytes(f.bytes).first(frameAt(pgno) + cut));
    }
  }
}

using base::testing::PieceReader;

// A file several times the workers' read-ahead, whose 64 KiB frames lie
// across the ends of its chunks, given in uneven pieces, cut or failing
// anywhere: the walk on workers answers as the sequential one does.
TEST(Decoder, LongStreamsAgreeWhereverTheyEndOrFail) {
  const uint32_t ps = 65536;
  Pages pages;
  std::mt19937 rng(5);
  for (uint32_t p = 1; p <= 200; ++p) {
    std::vector<uint8_t> d(ps);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    if (p % 3 == 0) std::fill(d.begin(), d.begin() + ps / 2, 0);  // some frames compress
    pages[p] = std::move(d);
  }
  auto f = pgftest::EncodeSnapshot(ps, pages, 200);
  ASSERT_TRUE(f.ok()) << Msg(f.error());
  constexpr size_t kChunk = 512 << 10;  // the read-ahead's chunk; it holds sixteen
  ASSERT_GT(f->bytes.size(), 20 * kChunk + 17);
  auto verify = [&](ConstBytes b, size_t piece, const Error& err, int threads) {
    PieceReader r(b, piece, err);
    Decoder d(r);
    return Msg(d.Verify(threads));
  };
  const Error boom = Error::New("boom");
  const size_t frame40 = static_cast<size_t>(f->index.at(40).Offset);
  std::vector<size_t> ends = {f->bytes.size(), frame40,           frame40 + 3,        frame40 + 40000,
                              f->marker + 2,   f->indexStart + 5, f->bytes.size() - 3};
  // Near chunk ends, and past the point where the read-ahead reuses its first chunk.
  for (size_t k : {1, 2, 15, 16, 17, 20}) ends.push_back(k * kChunk + 17);
  for (size_t end : ends) {
    for (size_t piece : {size_t{1} << 20, size_t{7777}}) {
      for (const Error& err : {Error(), boom}) {
        SCOPED_TRACE(base::Format("end %d piece %d err %q", end, piece, Msg(err)));
        const ConstBytes b = ConstBytes(f->bytes).first(end);
        const std::string want = verify(b, piece, err, 0);
        EXPECT_EQ(verify(b, piece, err, 3), want);
        if (end == f->bytes.size() && err.ok()) {
          EXPECT_EQ(want, "");
        }
      }
    }
  }
  auto bad = f->bytes;
  bad[frame40 + PageHeaderSize + 30000] ^= 0x01;
  EXPECT_EQ(verify(bad, 7777, {}, 3), verify(bad, 7777, {}, 0));
  EXPECT_NE(verify(bad, 7777, {}, 0), "");
}

TEST(Decoder, TruncatedFiles) {
  File f = Snapshot(4096, 2);
  const size_t page2 = static_cast<size_t>(f.index.at(2).Offset);
  struct Case {
    const char* name;
    size_t length;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", 0, "decode header: EOF"},
      {"inside the header", 50, "decode header: unexpected EOF"},
      {"after the header", HeaderSize, "close reader: cannot close, expected page"},
      {"inside a page header", HeaderSize + 3, "decode page 0: unexpected EOF"},
      {"after a page header", HeaderSize + PageHeaderSize, "decode page 0: unexpected EOF"},
      {"inside a frame", HeaderSize + PageHeaderSize + 20, "decode page 0: unexpected EOF"},
      {"before the content checksum", page2 - 4, "decode page 0: read lz4 trailer: expected lz4 end frame"},
      {"between pages", page2, "close reader: cannot close, expected page"},
      {"before the marker", f.marker, "close reader: cannot close, expected page"},
      {"inside the marker", f.marker + 2, "decode page 2: unexpected EOF"},
      {"after the marker", f.indexStart, "close reader: read page index: read page index pgno: EOF"},
      {"inside the index", f.indexStart + 2, "close reader: read page index: read page index size: EOF"},
      {"before the index size", f.indexSize, "close reader: read page index: read page index size: EOF"},
      {"inside the index size", f.indexSize + 4, "close reader: read page index: read page index size: unexpected EOF"},
      {"before the trailer", f.trailer, "close reader: EOF"},
      {"inside the trailer", f.trailer + 9, "close reader: unexpected EOF"},
      {"one byte short", f.bytes.size() - 1, "close reader: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyBytes(ConstBytes(f.bytes).first(c.length)), c.want);
  }
  for (size_t n = 0; n < f.bytes.size(); n += kSweepStep) {
    ASSERT_NE(VerifyBytes(ConstBytes(f.bytes).first(n)), "") << n;
  }
  EXPECT_EQ(VerifyBytes(f.bytes), "");
}

// --- the part after the end-of-pages marker ----------------------------------

// What Close gives when it reads the whole rest of the stream into memory:
// hash all but the last 8 bytes, decode the index from the start, take the
// 16 bytes after it as the trailer, compare. The decoder must agree with it
// on every input while holding only a fixed window.
std::string ReadEverythingClose(Hasher h, ConstBytes tail, const Header& hdr, Checksum dbsum) {
  if (tail.size() > 8) h.Write(tail.data(), tail.size() - 8);
  BytesReader r(tail);
  auto idx = DecodePageIndex(r, 0, hdr.MinTXID, hdr.MaxTXID, hdr.Commit);
  if (!idx.ok()) return "read page index: " + idx.error().message();
  uint8_t b[TrailerSize];
  if (auto res = base::ReadFull(r, b); res.err) return res.err.message();
  if ((h.Sum64() | ChecksumFlag) != GetU64(b + 8)) return "file checksum mismatch";
  if (GetU64(b) != dbsum) return "post-apply checksum mismatch";
  return "";
}

// Decodes the pages of `head` (a file cut after its marker), then closes over
// `tail`.
std::string StreamingClose(ConstBytes head, ConstBytes tail) {
  auto bytes = Concat(head, tail);
  BytesReader r(bytes);
  Decoder d(r);
  if (Error err = d.DecodeHeader()) return "header: " + err.message();
  std::vector<uint8_t> buf(d.Header().PageSize);
  PageHeader hdr;
  Error err;
  while (!(err = d.DecodePage(hdr, buf))) {
  }
  if (err != base::ErrEOF) return "page: " + err.message();
  std::string got = Msg(d.Close());
  if (got.starts_with("post-apply checksum in trailer")) return "post-apply checksum mismatch";
  return got;
}

// The file checksum state at the end-of-pages marker of an encoded snapshot.
Hasher HashUpToMarker(ConstBytes file, const Pages& pages) {
  Hasher h;
  h.Write(file.data(), HeaderSize);
  for (const auto& [pgno, data] : pages) {
    uint8_t ph[PageHeaderSize] = {};
    PutU32(ph, pgno);
    h.Write(ph, sizeof ph);
    h.Write(data);
  }
  const uint8_t marker[PageHeaderSize] = {};
  h.Write(marker, sizeof marker);
  return h;
}

// Eight bytes that, hashed after the state h, bring the CRC to `target`: the
// CRC is linear, so its last 64 input bits can be solved for.
uint64_t ForgeCRC(const Hasher& h, uint64_t target) {
  constexpr uint64_t kPoly = 0xD800000000000000ull;
  uint64_t want = target ^ ~uint64_t{0};
  for (int i = 0; i < 64; ++i) {
    const uint64_t top = want >> 63;
    want = ((want ^ (top ? kPoly : 0)) << 1) | top;
  }
  return (h.Sum64() ^ ~uint64_t{0}) ^ want;
}

// A tail with an index of `entries` entries naming pages 1 to 3 over and
// over (a later entry replaces an earlier one; the decoder does not compare
// them with the pages) and a trailer that makes it a well-formed file.
std::vector<uint8_t> WellFormedTail(const Hasher& atMarker, size_t entries, Checksum postApply) {
  std::vector<uint8_t> t;
  for (size_t i = 1; i <= entries; ++i) {
    AppendUvarint(t, (i - 1) % 3 + 1);
    AppendUvarint(t, 100 + i * 300);
    AppendUvarint(t, 300);
  }
  t.push_back(0);
  uint8_t b[8];
  PutU64(b, t.size());
  t.insert(t.end(), b, b + 8);
  PutU64(b, postApply);
  t.insert(t.end(), b, b + 8);
  Hasher h = atMarker;
  h.Write(t.data(), t.size());
  PutU64(b, h.Sum64() | ChecksumFlag);
  t.insert(t.end(), b, b + 8);
  return t;
}

// A snapshot of `commit` pages, the part of it up to its index, and what a
// tail after that part starts from.
struct SnapshotHead {
  SnapshotHead(uint32_t ps, uint32_t commit)
      : pages(pgftest::SnapshotPages(ps, commit)),
        dbsum(pgftest::DatabaseChecksumOf(pages, ps, commit)),
        f(*pgftest::EncodeSnapshot(ps, pages, commit)),
        head(ConstBytes(f.bytes).first(f.indexStart)),
        atMarker(HashUpToMarker(f.bytes, pages)) {}
  Pages pages;
  Checksum dbsum;
  pgftest::File f;
  ConstBytes head;
  Hasher atMarker;
};

TEST(Decoder, CloseAgreesWithReadingEverything) {
  const uint32_t ps = 512;
  const SnapshotHead snap(ps, 3);
  const pgftest::File* f = &snap.f;
  const ConstBytes head = snap.head;
  const Checksum dbsum = snap.dbsum;
  const Header hdr = pgftest::MakeHeader(ps, 3, 1, 1);
  const Hasher& atMarker = snap.atMarker;

  std::mt19937 rng(11);
  std::vector<std::vector<uint8_t>> tails;
  for (size_t n : {0, 1, 8, 9, 24, 25, 40, 65536 + 3, 300000}) tails.emplace_back(n, 0);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> t(rng() % 300);
    for (auto& b : t) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    tails.push_back(t);
  }
  // The real tail, and one whose index alone outgrows the decoder's window;
  // each cut short, followed by more bytes, and damaged.
  const std::vector<uint8_t> validTails[] = {
      std::vector<uint8_t>(f->bytes.begin() + static_cast<long>(f->indexStart), f->bytes.end()),
      WellFormedTail(atMarker, 12000, dbsum)};
  for (const auto& valid : validTails) {
    tails.push_back(valid);
    const size_t n = valid.size();
    for (size_t cut :
         {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, n / 2, n - 24, n - 17, n - 16, n - 9, n - 8, n - 1}) {
      tails.emplace_back(valid.begin(), valid.begin() + static_cast<long>(cut));
    }
    for (size_t extra : {1, 7, 8, 9, 16, 17, 100, 70000, 200000}) {
      std::vector<uint8_t> t = valid;
      for (size_t i = 0; i < extra; ++i) t.push_back(static_cast<uint8_t>(rng()));
      tails.push_back(t);
    }
    for (int i = 0; i < 50; ++i) {
      std::vector<uint8_t> t = valid;
      t[rng() % t.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      tails.push_back(t);
    }
    // Trailing bytes forged to keep the file checksum: reading everything
    // accepts such a file, so the decoder must too.
    std::vector<uint8_t> t = valid;
    Hasher h = atMarker;
    h.Write(t.data(), t.size());
    const uint64_t fileChecksum = GetU64(t.data() + t.size() - 8);
    const uint64_t forged = ForgeCRC(h, fileChecksum);
    uint8_t y[8];
    for (int i = 0; i < 8; ++i) y[i] = static_cast<uint8_t>(forged >> (8 * i));
    h.Write(y, 8);
    ASSERT_EQ(h.Sum64(), fileChecksum);
    t.insert(t.end(), y, y + 8);
    t.insert(t.end(), 8, 0xAB);
    ASSERT_EQ(ReadEverythingClose(atMarker, t, hdr, dbsum), "");
    tails.push_back(t);
  }
  ASSERT_EQ(ReadEverythingClose(atMarker, validTails[1], hdr, dbsum), "");

  for (size_t i = 0; i < tails.size(); ++i) {
    SCOPED_TRACE(base::Format("tail %d of %d bytes", i, tails[i].size()));
    EXPECT_EQ(StreamingClose(head, tails[i]), ReadEverythingClose(atMarker, tails[i], hdr, dbsum));
  }
}

// The walk on workers reads ahead of the pages into what follows them; all
// it read, over several of its chunks, goes back to the decoder for the
// index and trailer, whatever the pieces the stream comes in and wherever
// it fails.
TEST(Decoder, WhatTheWalkReadAheadGoesBackWhole) {
  const SnapshotHead snap(4096, 600);
  const auto file = Concat(snap.head, WellFormedTail(snap.atMarker, 500000, snap.dbsum));
  ASSERT_GT(file.size() - snap.head.size(), size_t{3} << 20);  // an index over several chunks
  const Error boom = Error::New("boom");
  for (size_t end : {file.size(), snap.head.size() + (size_t{2} << 20) + 5, file.size() - 3}) {
    for (size_t piece : {size_t{1} << 20, size_t{7777}}) {
      for (const Error& err : {Error(), boom}) {
        SCOPED_TRACE(base::Format("end %d piece %d err %q", end, piece, Msg(err)));
        auto verify = [&](int threads) {
          PieceReader r(ConstBytes(file).first(end), piece, err);
          Decoder d(r);
          return Msg(d.Verify(threads));
        };
        const std::string want = verify(0);
        EXPECT_EQ(verify(3), want);
        if (end == file.size() && err.ok()) {
          EXPECT_EQ(want, "");
        }
      }
    }
  }
}

// Serves `head`, then `garbage` bytes of a pattern made on the fly, then
// (optionally) a failure instead of the end.
class GarbageReader final : public base::Reader {
 public:
  GarbageReader(ConstBytes head, uint64_t garbage, Error failure = {})
      : head_(head), garbage_(garbage), failure_(std::move(failure)) {}
  base::IOResult Read(Bytes p) override {
    if (pos_ < head_.size()) {
      size_t n = std::min(p.size(), head_.size() - pos_);
      std::memcpy(p.data(), head_.data() + pos_, n);
      pos_ += n;
      return {n, Error()};
    }
    const uint64_t done = pos_ - head_.size();
    if (done == garbage_) return {0, failure_.ok() ? base::ErrEOF : failure_};
    size_t n = static_cast<size_t>(std::min<uint64_t>(p.size(), garbage_ - done));
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((done + i) * 131 % 251);
    pos_ += n;
    return {n, Error()};
  }
  uint64_t pos_ = 0;

 private:
  ConstBytes head_;
  uint64_t garbage_;
  Error failure_;
};

long MaxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(Decoder, GarbageAfterTheTrailerFailsInBoundedMemory) {
  File f = Snapshot(4096, 3);
  const uint64_t garbage = uint64_t{256} << 20;
  const long before = MaxRSSKiB();
  GarbageReader r(f.bytes, garbage);
  Decoder d(r);
  Error err = d.Verify();
  EXPECT_EQ(Msg(err), "close reader: file checksum mismatch");
  EXPECT_TRUE(base::Is(err, ErrChecksumMismatch));
  EXPECT_EQ(r.pos_, f.bytes.size() + garbage);
  EXPECT_LT(MaxRSSKiB() - before, 64 * 1024) << "KiB of peak memory grew while reading 256 MiB";
}

// A file's index names at most the pages it holds. One naming millions more
// is refused as soon as it outgrows the pages read, before the map takes
// memory per entry (4,000,000 entries would take ~350 MB here).
TEST(Decoder, AnIndexOfMorePagesThanTheFileHoldsIsRefusedInBoundedMemory) {
  if (!testcap::kMemoryCapWorks) GTEST_SKIP() << "the memory cap does not work under sanitizers";
  constexpr uint32_t kEntries = 4'000'000;
  const pgfcraft::Spec spec{pgfcraft::Header(512, kEntries + 10, 5, 6), {{1, pgfcraft::PageData(512, 1)}}, {}, {}};
  const std::vector<uint8_t> bytes = pgfcraft::Build(spec, [](std::vector<uint8_t>& idx) {
                                       for (uint32_t p = 2; p < kEntries + 2; ++p) {
                                         AppendUvarint(idx, p);
                                         AppendUvarint(idx, 100);
                                         AppendUvarint(idx, 40);
                                       }
                                     }).bytes;
  const testcap::CapResult res = testcap::RunWithMemoryCap(96 << 20, [&](std::string& msg) {
    BytesReader r(bytes);
    Decoder d(r);
    msg = Msg(d.Verify(0));
    return true;
  });
  EXPECT_TRUE(res.exited) << "signal " << res.signal;
  EXPECT_EQ(res.message, "close reader: read page index: page index names more pages than the file holds (1)");
  // An index that repeats the pages it holds is still read whole.
  const std::vector<uint8_t> repeated = pgfcraft::Build(spec, [](std::vector<uint8_t>& idx) {
                                          for (int i = 0; i < 3; ++i) {
                                            AppendUvarint(idx, 1);
                                            AppendUvarint(idx, 100);
                                            AppendUvarint(idx, 40);
                                          }
                                        }).bytes;
  EXPECT_EQ(VerifyBytes(repeated), "");
}

TEST(Decoder, StreamFailureAfterTheMarkerComesFirst) {
  File f = Snapshot(4096, 2);
  const Error boom = Error::New("boom");
  auto overflow = Concat(ConstBytes(f.bytes).first(f.indexStart), std::vector<uint8_t>(11, 0xFF));
  struct Case {
    const char* name;
    ConstBytes head;
    uint64_t garbage;
  };
  const Case cases[] = {
      {"after a whole file", f.bytes, 1000},
      {"after a whole file, at once", f.bytes, 0},
      {"inside the index", ConstBytes(f.bytes).first(f.indexStart + 2), 0},
      {"after an index that cannot parse", overflow, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GarbageReader r(c.head, c.garbage, boom);
    Decoder d(r);
    Error err = d.Verify();
    EXPECT_EQ(Msg(err), "close reader: read all: boom");
    EXPECT_TRUE(base::Is(err, boom));
  }
}

// --- DecodeDatabaseTo ----------------------------------------------------------

TEST(Decoder, DecodeDatabaseTo) {
  const uint32_t ps = 1024;
  Pages pages = pgftest::SnapshotPages(ps, 4);
  auto image = [&](uint32_t commit) {
    std::vector<uint8_t> v;
    for (uint32_t p = 1; p <= commit; ++p) v.insert(v.end(), pages[p].begin(), pages[p].end());
    return v;
  };
  auto raw = [&](std::initializer_list<uint32_t> pgnos) {
    std::vector<pgftest::RawPage> v;
    for (uint32_t p : pgnos) v.push_back({{p, 0}, pages[p], {}, {}});
    return v;
  };
  const Header snap4 = pgftest::MakeHeader(ps, 4, 1, 3);
  const Header snap1 = pgftest::MakeHeader(ps, 1, 1, 3);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
    std::vector<uint8_t> image;
  };
  const Case cases[] = {
      {"whole snapshot", pgftest::CraftFile(snap4, raw({1, 2, 3, 4}), pgftest::DatabaseChecksumOf(pages, ps, 4)).bytes,
       "", image(4)},
      {"not a snapshot",
       pgftest::CraftFile(pgftest::MakeHeader(ps, 4, 2, 3), raw({1}), ChecksumFlag).bytes,
       "cannot decode non-snapshot PGF file to SQLite database",
       {}},
      {"missing page", pgftest::CraftFile(snap4, raw({1, 2, 4}), ChecksumFlag).bytes,
       "unexpected pgno while decoding page: read 4, expected 3", image(2)},
      {"page after commit", pgftest::CraftFile(snap1, raw({1, 2}), ChecksumFlag).bytes,
       "unexpected page 2 after commit 1", image(1)},
      {"too few pages", pgftest::CraftFile(snap4, raw({1, 2}), ChecksumFlag).bytes, "decode page 3: EOF", image(2)},
      {"bad trailer", pgftest::CraftFile(snap1, raw({1}), ChecksumFlag | 9).bytes,
       base::Format("close decoder: post-apply checksum in trailer (8000000000000009) does not match calculated "
                    "checksum (%s)",
                    ChecksumPage(1, pages[1])),
       image(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r(c.bytes);
    Decoder d(r);
    base::BufferWriter w;
    EXPECT_EQ(Msg(d.DecodeDatabaseTo(w)), c.want);
    EXPECT_EQ(w.bytes(), c.image);
  }
  // Past the end, with the stream failing.
  auto f = pgftest::CraftFile(snap1, raw({1}), ChecksumPage(1, pages[1]));
  GarbageReader r(ConstBytes(f.bytes).first(f.marker), 0, Error::New("boom"));
  Decoder d(r);
  base::DiscardWriter w;
  EXPECT_EQ(Msg(d.DecodeDatabaseTo(w)), "unexpected error decoding after end of database: boom");
}

}  // namespace
}  // namespace pgf
