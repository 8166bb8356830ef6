#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "base/stream_doubles.h"
#include "pgf/pgf.h"

namespace pgf {
namespace {

Header ValidSnapshot() {
  Header h;
  h.Version = Version;
  h.PageSize = 4096;
  h.Commit = 2;
  h.MinTXID = 1;
  h.MaxTXID = 1;
  return h;
}

// A header that sets every field to a distinct value, with WAL settings.
Header FullHeader() {
  Header h;
  h.Version = Version;
  h.Flags = 0;
  h.PageSize = 1024;
  h.Commit = 0x01020304;
  h.MinTXID = 0x1112131415161718;
  h.MaxTXID = 0x2122232425262728;
  h.Timestamp = -1700000000000;
  h.PreApplyChecksum = 0x8122334455667788;
  h.WALOffset = 0x32;
  h.WALSize = 0x0000004142434445;
  h.WALSalt1 = 0x51525354;
  h.WALSalt2 = 0x61626364;
  h.NodeID = 0x7172737475767778;
  return h;
}

// --- header validation ----------------------------------------------------------

TEST(HeaderTest, Validate) {
  struct Case {
    const char* name;
    std::function<void(Header&)> mutate;
    std::string err;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid snapshot", [](Header&) {}, ""},
      {"version", [](Header& h) { h.Version = 2; }, "invalid version"},
      {"version before flags", [](Header& h) { h.Version = 0, h.Flags = 1; }, "invalid version"},
      {"flag bit 1", [](Header& h) { h.Flags = 1; }, "invalid flags: 0x00000001"},
      {"high flag", [](Header& h) { h.Flags = 0x80000002; }, "invalid flags: 0x80000002"},
      {"no-checksum flag", [](Header& h) { h.Flags = HeaderFlagNoChecksum; }, ""},
      {"page size 1000", [](Header& h) { h.PageSize = 1000; }, "invalid page size: 1000"},
      {"page size 131072", [](Header& h) { h.PageSize = 131072; }, "invalid page size: 131072"},
      {"page size 256", [](Header& h) { h.PageSize = 256; }, "invalid page size: 256"},
      {"page size 0", [](Header& h) { h.PageSize = 0; }, "invalid page size: 0"},
      {"page size 65536", [](Header& h) { h.PageSize = 65536; }, ""},
      {"min txid", [](Header& h) { h.MinTXID = 0; }, "minimum transaction id required"},
      {"max txid", [](Header& h) { h.MaxTXID = 0; }, "maximum transaction id required"},
      {"order", [](Header& h) { h.MinTXID = 9, h.MaxTXID = 8, h.PreApplyChecksum = ChecksumFlag; },
       "transaction ids out of order: (9,8)"},
      {"wal offset", [](Header& h) { h.WALOffset = -1; }, "wal offset cannot be negative: -1"},
      {"wal size", [](Header& h) { h.WALOffset = 32, h.WALSize = -5; }, "wal size cannot be negative: -5"},
      {"salt2 without offset", [](Header& h) { h.WALSalt2 = 7; }, "wal offset required if salt exists"},
      {"salt without offset, size too", [](Header& h) { h.WALSalt1 = 7, h.WALSize = 4096; },
       "wal offset required if salt exists"},
      {"size without offset", [](Header& h) { h.WALSize = 4096; }, "wal offset required if wal size exists"},
      {"wal fields together", [](Header& h) { h.WALOffset = 32, h.WALSize = 4096, h.WALSalt1 = 1, h.WALSalt2 = 2; },
       ""},
      {"snapshot pre-apply", [](Header& h) { h.PreApplyChecksum = 0x8000000000000001; },
       "pre-apply checksum must be zero on snapshots"},
      {"snapshot pre-apply, no-checksum", [](Header& h) { h.Flags = 2, h.PreApplyChecksum = ChecksumFlag; },
       "pre-apply checksum must be zero on snapshots"},
      {"incremental", [](Header& h) { h.MinTXID = 5, h.MaxTXID = 6, h.PreApplyChecksum = 0x8000000000000001; }, ""},
      {"incremental, no top bit", [](Header& h) { h.MinTXID = h.MaxTXID = 5, h.PreApplyChecksum = 1; },
       "invalid pre-apply checksum format"},
      {"incremental, none", [](Header& h) { h.MinTXID = h.MaxTXID = 5; },
       "pre-apply checksum required on non-snapshot files"},
      {"incremental, no-checksum", [](Header& h) { h.MinTXID = h.MaxTXID = 5, h.Flags = 2; }, ""},
      {"incremental, no-checksum but one",
       [](Header& h) { h.MinTXID = h.MaxTXID = 5, h.Flags = 2, h.PreApplyChecksum = ChecksumFlag; },
       "pre-apply checksum not allowed"},
      {"commit, timestamp, node unchecked", [](Header& h) { h.Commit = 0, h.Timestamp = -1, h.NodeID = ~0ull; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header h = ValidSnapshot();
    c.mutate(h);
    EXPECT_EQ(h.Validate().message(), c.err);
  }
}

TEST(HeaderTest, PageSizesAndFlags) {
  for (uint32_t sz = 1; sz != 0; sz <<= 1) EXPECT_EQ(IsValidPageSize(sz), sz >= 512 && sz <= 65536) << sz;
  for (uint32_t sz : {0u, 511u, 513u, 1000u, 1536u, 4095u, 4097u, 65535u, 65537u, 98304u}) {
    EXPECT_FALSE(IsValidPageSize(sz)) << sz;
  }
  EXPECT_TRUE(IsValidHeaderFlags(0));
  EXPECT_TRUE(IsValidHeaderFlags(HeaderFlagNoChecksum));
  EXPECT_FALSE(IsValidHeaderFlags(1));
  EXPECT_FALSE(IsValidHeaderFlags(4));
}

TEST(HeaderTest, Accessors) {
  Header h = FullHeader();
  EXPECT_FALSE(h.IsSnapshot());
  EXPECT_FALSE(h.NoChecksum());
  EXPECT_EQ(h.LockPgno(), 1048577u);
  EXPECT_EQ(h.PreApplyPos(), (Pos{0x1112131415161717, 0x8122334455667788}));
  h.Flags = HeaderFlagNoChecksum;
  EXPECT_TRUE(h.NoChecksum());
}

TEST(LockPgnoTest, KnownPages) {
  EXPECT_EQ(LockPgno(512), 2097153u);
  EXPECT_EQ(LockPgno(1024), 1048577u);
  EXPECT_EQ(LockPgno(4096), 262145u);
  EXPECT_EQ(LockPgno(65536), 16385u);
}

// --- header encoding ---------------------------------------------------------------

TEST(HeaderTest, MarshalLayout) {
  std::vector<uint8_t> b = FullHeader().MarshalBinary();
  ASSERT_EQ(b.size(), 100u);
  auto hex = [&](size_t off, size_t n) {
    std::string s;
    for (size_t i = off; i < off + n; ++i) s += base::Format("%02x", b[i]);
    return s;
  };
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "PGF1");
  EXPECT_EQ(hex(4, 4), "00000000");
  EXPECT_EQ(hex(8, 4), "00000400");
  EXPECT_EQ(hex(12, 4), "01020304");
  EXPECT_EQ(hex(16, 8), "1112131415161718");
  EXPECT_EQ(hex(24, 8), "2122232425262728");
  EXPECT_EQ(hex(32, 8), "fffffe74301a9800");  // -1700000000000, two's complement
  EXPECT_EQ(hex(40, 8), "8122334455667788");
  EXPECT_EQ(hex(48, 8), "0000000000000032");
  EXPECT_EQ(hex(56, 8), "0000004142434445");
  EXPECT_EQ(hex(64, 4), "51525354");
  EXPECT_EQ(hex(68, 4), "61626364");
  EXPECT_EQ(hex(72, 8), "7172737475767778");
  EXPECT_EQ(hex(80, 20), std::string(40, '0'));
}

TEST(HeaderTest, MarshalRoundTrip) {
  const Header want = FullHeader();
  std::vector<uint8_t> b = want.MarshalBinary();

  Header got;
  ASSERT_TRUE(got.UnmarshalBinary(b).ok());
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.Version, 3);

  // Version is never stored; reserved bytes are ignored on reading.
  Header other = want;
  other.Version = 7;
  EXPECT_EQ(other.MarshalBinary(), b);
  b[99] = 0xff;
  ASSERT_TRUE(got.UnmarshalBinary(b).ok());
  EXPECT_EQ(got, want);
}

TEST(HeaderTest, UnmarshalFailures) {
  std::vector<uint8_t> b = FullHeader().MarshalBinary();

  Header got;
  EXPECT_EQ(got.UnmarshalBinary(base::ConstBytes(b).first(99)), base::ErrShortBuffer);

  b[0] = 'X';
  Error err = got.UnmarshalBinary(b);
  EXPECT_EQ(err, ErrInvalidFile);
  EXPECT_EQ(err.message(), "invalid PGF file");
  EXPECT_EQ(got.Version, 0) << "version stays unset";
  EXPECT_EQ(got.MinTXID, FullHeader().MinTXID) << "fields stay as decoded";
}

// --- page header and trailer ---------------------------------------------------------

TEST(PageHeaderTest, ValidateAndEncoding) {
  EXPECT_EQ((PageHeader{0, 0}).Validate().message(), "page number required");
  EXPECT_EQ((PageHeader{0, 1}).Validate().message(), "page number required");
  EXPECT_EQ((PageHeader{3, 1}).Validate().message(), "no flags allowed, reserved for future use");
  EXPECT_TRUE((PageHeader{3, 0}).Validate().ok());
  EXPECT_TRUE(PageHeader{}.IsZero());
  EXPECT_FALSE((PageHeader{0, 1}).IsZero());

  PageHeader ph{0x01020304, 0x0506};
  std::vector<uint8_t> b = ph.MarshalBinary();
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  PageHeader got;
  ASSERT_TRUE(got.UnmarshalBinary(b).ok());
  EXPECT_EQ(got.Pgno, ph.Pgno);
  EXPECT_EQ(got.Flags, ph.Flags);
  EXPECT_EQ(got.UnmarshalBinary(base::ConstBytes(b).first(5)), base::ErrShortBuffer);
}

TEST(TrailerTest, Validate) {
  Header sums = ValidSnapshot();
  Header noSums = ValidSnapshot();
  noSums.Flags = HeaderFlagNoChecksum;
  constexpr Checksum kGood = 0x8000000000000009;
  struct Case {
    const Header* h;
    Trailer t;
    std::string err;
  };
  const Case cases[] = {
      {&sums, {kGood, kGood}, ""},
      {&sums, {0, kGood}, "post-apply checksum required"},
      {&sums, {9, kGood}, "invalid post-apply checksum format"},
      {&sums, {0, 0}, "post-apply checksum required"},
      {&sums, {kGood, 0}, "file checksum required"},
      {&sums, {kGood, 9}, "invalid file checksum format"},
      {&noSums, {0, kGood}, ""},
      {&noSums, {kGood, kGood}, "post-apply checksum not allowed"},
      {&noSums, {0, 0}, "file checksum required"},
      {&noSums, {0, 9}, "invalid file checksum format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(c.t.Validate(*c.h).message(), c.err);
  }
}

TEST(TrailerTest, Encoding) {
  Trailer t{0x8000000000000001, 0x8000000000000002};
  std::vector<uint8_t> b = t.MarshalBinary();
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(GetU64(b.data()), t.PostApplyChecksum);
  EXPECT_EQ(GetU64(b.data() + TrailerChecksumOffset), t.FileChecksum);
  Trailer got;
  ASSERT_TRUE(got.UnmarshalBinary(b).ok());
  EXPECT_EQ(got.PostApplyChecksum, t.PostApplyChecksum);
  EXPECT_EQ(got.FileChecksum, t.FileChecksum);
  EXPECT_EQ(got.UnmarshalBinary(base::ConstBytes(b).first(15)), base::ErrShortBuffer);
}

// --- PeekHeader -------------------------------------------------------------------------

std::vector<uint8_t> ReadAllOf(base::Reader& r) {
  Result<std::vector<uint8_t>> all = base::ReadAll(r);
  EXPECT_TRUE(all.ok()) << all.error().message();
  return all.ok() ? *all : std::vector<uint8_t>{};
}

TEST(PeekHeaderTest, DecodesAndReplaysTheWholeStream) {
  std::vector<uint8_t> file = FullHeader().MarshalBinary();
  for (int i = 0; i < 50; ++i) file.push_back(static_cast<uint8_t>(i));

  base::testing::PieceReader src(file, 7);
  PeekResult peek = PeekHeader(src);
  ASSERT_TRUE(peek.err.ok()) << peek.err.message();
  EXPECT_EQ(peek.header, FullHeader());
  EXPECT_EQ(ReadAllOf(*peek.reader), file);
}

TEST(PeekHeaderTest, ShortAndInvalidStreams) {
  std::vector<uint8_t> file = FullHeader().MarshalBinary();

  base::BytesReader empty(base::ConstBytes{});
  PeekResult peek = PeekHeader(empty);
  EXPECT_EQ(peek.err, base::ErrEOF);
  EXPECT_EQ(ReadAllOf(*peek.reader), std::vector<uint8_t>{});

  base::BytesReader partial(base::ConstBytes(file).first(40));
  peek = PeekHeader(partial);
  EXPECT_EQ(peek.err, base::ErrUnexpectedEOF);
  EXPECT_EQ(peek.header, Header{}) << "a short stream gives a zero header";
  EXPECT_EQ(ReadAllOf(*peek.reader), std::vector<uint8_t>(file.begin(), file.begin() + 40));

  file[3] = '2';
  base::BytesReader bad(file);
  peek = PeekHeader(bad);
  EXPECT_EQ(peek.err, ErrInvalidFile);
  EXPECT_EQ(peek.header.PageSize, 1024u);
  EXPECT_EQ(ReadAllOf(*peek.reader), file);
}

TEST(PeekHeaderTest, DoesNotValidate) {
  Header h = FullHeader();
  h.PageSize = 3;
  std::vector<uint8_t> b = h.MarshalBinary();
  base::BytesReader r(b);
  PeekResult peek = PeekHeader(r);
  EXPECT_TRUE(peek.err.ok());
  EXPECT_EQ(peek.header.PageSize, 3u);
}

// --- page index and varints ------------------------------------------------------------

const std::vector<uint8_t> kTwoPageIndex = {0x01, 0x64, 0x28, 0x02, 0x8C, 0x01, 0x26, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};

TEST(PageIndexTest, DecodesKnownBytes) {
  std::vector<uint8_t> b = kTwoPageIndex;
  b.push_back(0xAA);  // the trailer would follow
  base::BytesReader r(b);
  Result<PageIndex> idx = DecodePageIndex(r, 2, 10, 12, 2);
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  const PageIndex want = {{1, PageIndexElem{2, 10, 12, 100, 40}}, {2, PageIndexElem{2, 10, 12, 140, 38}}};
  EXPECT_EQ(*idx, want);
  EXPECT_EQ(r.Remaining(), 1u) << "stops right after the index size";

  // The same entries encode to the same bytes.
  std::vector<uint8_t> enc;
  for (auto [pgno, e] : want) {
    AppendUvarint(enc, pgno);
    AppendUvarint(enc, static_cast<uint64_t>(e.Offset));
    AppendUvarint(enc, static_cast<uint64_t>(e.Size));
  }
  AppendUvarint(enc, 0);
  enc.resize(enc.size() + 8);
  PutU64(enc.data() + enc.size() - 8, 8);
  EXPECT_EQ(enc, kTwoPageIndex);
}

TEST(PageIndexTest, LaterEntryReplacesEarlierAndSizeIsNotChecked) {
  const std::vector<uint8_t> b = {0x05, 0x10, 0x20, 0x05, 0x30, 0x40, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x63};
  base::BytesReader r(b);
  Result<PageIndex> idx = DecodePageIndex(r, 0, 1, 1, 2);
  ASSERT_TRUE(idx.ok()) << idx.error().message();
  ASSERT_EQ(idx->size(), 1u);
  EXPECT_EQ(idx->at(5).Offset, 0x30);
  EXPECT_EQ(idx->at(5).Size, 0x40);
}

// A file indexes at most the pages it holds: the map stops growing there,
// while repeated entries for pages already in it do not count again. A page
// number wider than 32 bits would alias a real page.
TEST(PageIndexTest, BoundedByThePagesHeldAndTo32BitPages) {
  struct Case {
    std::vector<uint8_t> index;  // entries and terminator; the size field is added
    size_t maxPages;
    std::string err;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {{0x01, 0x64, 0x28, 0x02, 0x8C, 0x01, 0x26, 0x00}, 2, ""},
      {{0x01, 0x64, 0x28, 0x02, 0x8C, 0x01, 0x26, 0x00}, 1, "page index names more pages than the file holds (1)"},
      {{0x01, 0x64, 0x28, 0x00}, 0, "page index names more pages than the file holds (0)"},
      {{0x05, 0x10, 0x20, 0x05, 0x30, 0x40, 0x05, 0x50, 0x60, 0x00}, 1, ""},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x64, 0x28, 0x00}, 1, ""},  // 0xffffffff, the largest
      {{0x80, 0x80, 0x80, 0x80, 0x10, 0x64, 0x28, 0x00},
       1,
       "read page index pgno: page number out of range: 4294967296"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.index));
    std::vector<uint8_t> b = c.index;
    b.insert(b.end(), 8, 0);
    base::BytesReader r(b);
    Result<PageIndex> idx = DecodePageIndex(r, 0, 1, 1, c.maxPages);
    if (c.err.empty()) {
      ASSERT_TRUE(idx.ok()) << idx.error().message();
    } else {
      ASSERT_FALSE(idx.ok());
      EXPECT_EQ(idx.error().message(), c.err);
    }
  }
}

TEST(PageIndexTest, TruncationAtEveryStep) {
  struct Case {
    size_t len;
    std::string err;
    Error cause;
  };
  const Case cases[] = {
      {0, "read page index pgno: EOF", base::ErrEOF},
      {1, "read page index offset: EOF", base::ErrEOF},
      {2, "read page index size: EOF", base::ErrEOF},
      {5, "read page index offset: unexpected EOF", base::ErrUnexpectedEOF},  // inside 8C 01
      {7, "read page index pgno: EOF", base::ErrEOF},
      {8, "read page index size: EOF", base::ErrEOF},
      {12, "read page index size: unexpected EOF", base::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    base::BytesReader r(base::ConstBytes(kTwoPageIndex).first(c.len));
    Result<PageIndex> idx = DecodePageIndex(r, 0, 1, 1, 2);
    ASSERT_FALSE(idx.ok());
    EXPECT_EQ(idx.error().message(), c.err);
    EXPECT_TRUE(base::Is(idx.error(), c.cause));
  }

  std::vector<uint8_t> runaway(11, 0xff);
  base::BytesReader r(runaway);
  Result<PageIndex> idx = DecodePageIndex(r, 0, 1, 1, 2);
  EXPECT_TRUE(base::Is(idx.error(), ErrVarintOverflow));
  EXPECT_EQ(idx.error().message(), "read page index pgno: varint overflows a 64-bit integer");
}

TEST(VarintTest, RoundTripAndLimits) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{16383}, uint64_t{16384},
                     uint64_t{1} << 63, ~uint64_t{0}}) {
    std::vector<uint8_t> b;
    AppendUvarint(b, v);
    uint8_t buf[10];
    EXPECT_EQ(PutUvarint(buf, v), b.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), buf));
    base::BytesReader r(b);
    Result<uint64_t> got = ReadUvarint(r);
    ASSERT_TRUE(got.ok()) << v;
    EXPECT_EQ(*got, v);
    EXPECT_EQ(r.Remaining(), 0u);
  }
  std::vector<uint8_t> max;
  AppendUvarint(max, ~uint64_t{0});
  EXPECT_EQ(max.size(), 10u);
  EXPECT_EQ(max.back(), 0x01);

  // A tenth byte above 1 overflows 64 bits.
  max.back() = 0x02;
  base::BytesReader r(max);
  EXPECT_EQ(ReadUvarint(r).error(), ErrVarintOverflow);
}

}  // namespace
}  // namespace pgf
