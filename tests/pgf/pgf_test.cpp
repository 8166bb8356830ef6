#include "pgf/pgf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pgf {
namespace {

// --- TXID and checksum text forms ---------------------------------------------

TEST(TXIDTest, StringIsSixteenLowerCaseDigits) {
  EXPECT_EQ(TXIDString(0), "0000000000000000");
  EXPECT_EQ(TXIDString(255), "00000000000000ff");
  EXPECT_EQ(TXIDString(~TXID{0}), "ffffffffffffffff");
  EXPECT_EQ(ChecksumString(0x8000000000001234), "8000000000001234");
}

struct ParseCase {
  std::string in;
  uint64_t want;
  std::string err;  // empty: success
};

TEST(TXIDTest, Parse) {
  const std::vector<ParseCase> cases = {
      {"00000000000000FF", 255, ""},
      {"00000000000000ff", 255, ""},
      {"ffffffffffffffff", ~uint64_t{0}, ""},
      {"", 0, R"(invalid formatted transaction id length: "")"},
      {"0x0000000000000001", 0, R"(invalid formatted transaction id length: "0x0000000000000001")"},
      {"000000000000001", 0, R"(invalid formatted transaction id length: "000000000000001")"},
      {"000000000000000g", 0, R"(invalid transaction id format: "000000000000000g")"},
      {"+000000000000001", 0, R"(invalid transaction id format: "+000000000000001")"},
      {"00000000_0000001", 0, R"(invalid transaction id format: "00000000_0000001")"},
      {"000000000000000\n", 0, R"(invalid transaction id format: "000000000000000\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<TXID> r = ParseTXID(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ChecksumTest, ParseUsesItsOwnMessagesAndIgnoresTheTopBit) {
  Result<Checksum> r = ParseChecksum("0000000000000001");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(ParseChecksum("abc").error().message(), R"(invalid formatted checksum length: "abc")");
  EXPECT_EQ(ParseChecksum("z000000000000000").error().message(), R"(invalid checksum format: "z000000000000000")");
}

// --- JSON forms ----------------------------------------------------------------

TEST(TXIDTest, MarshalJSON) {
  EXPECT_EQ(MarshalTXIDJSON(1), "\"0000000000000001\"");
  EXPECT_EQ(MarshalChecksumJSON(0x8000000000000000), "\"8000000000000000\"");
}

struct JSONCase {
  std::string json;
  uint64_t want;    // value after success
  std::string err;  // empty: success
};

constexpr uint64_t kSentinel = 0x1234;

TEST(TXIDTest, UnmarshalJSON) {
  const std::vector<JSONCase> cases = {
      {"null", 0, ""},
      {" null\n", 0, ""},
      {R"("00000000000000ff")", 255, ""},
      {R"("00000000000000FF")", 255, ""},
      {R"("\u0030000000000000001")", 1, ""},  // an escaped digit is still a digit
      {"1", 0, "cannot unmarshal TXID from JSON value"},
      {"true", 0, "cannot unmarshal TXID from JSON value"},
      {"{}", 0, "cannot unmarshal TXID from JSON value"},
      {"nul", 0, "cannot unmarshal TXID from JSON value"},
      {R"("0000000000000001)", 0, "cannot unmarshal TXID from JSON value"},
      {R"("00000000" "00000001")", 0, "cannot unmarshal TXID from JSON value"},
      {R"("\q")", 0, "cannot unmarshal TXID from JSON value"},
      {"\"a\tb\"", 0, "cannot unmarshal TXID from JSON value"},  // raw control byte
      {R"("1")", 0, R"(cannot parse TXID from JSON string: "1")"},
      {R"("")", 0, R"(cannot parse TXID from JSON string: "")"},
      {R"("a\"b\\c\n")", 0, R"(cannot parse TXID from JSON string: "a\"b\\c\n")"},
      {R"("\ud83d\ude00")", 0, "cannot parse TXID from JSON string: \"\xF0\x9F\x98\x80\""},
      {R"("\ud800")", 0, "cannot parse TXID from JSON string: \"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    TXID got = kSentinel;
    Error err = UnmarshalTXIDJSON(c.json, got);
    if (c.err.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(err.message(), c.err);
      EXPECT_EQ(got, kSentinel) << "target must be left unchanged on failure";
    }
  }
}

TEST(ChecksumTest, UnmarshalJSON) {
  const std::vector<JSONCase> cases = {
      {"null", 0, ""},
      {R"("8000000000000001")", 0x8000000000000001, ""},
      {"[]", 0, "cannot unmarshal checksum from JSON value"},
      {R"("80")", 0, R"(cannot parse checksum from JSON string: "80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Checksum got = kSentinel;
    Error err = UnmarshalChecksumJSON(c.json, got);
    if (c.err.empty()) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(err.message(), c.err);
      EXPECT_EQ(got, kSentinel);
    }
  }
}

TEST(TXIDTest, JSONRoundTrip) {
  for (TXID t : {TXID{0}, TXID{1}, TXID{0xdeadbeef}, ~TXID{0}}) {
    TXID got = kSentinel;
    ASSERT_TRUE(UnmarshalTXIDJSON(MarshalTXIDJSON(t), got).ok());
    EXPECT_EQ(got, t);
  }
}

// --- positions and file descriptions ---------------------------------------------

TEST(PosTest, StringAndIsZero) {
  EXPECT_EQ((Pos{5, 0x8000000000001234}).String(), "0000000000000005/8000000000001234");
  EXPECT_TRUE(Pos{}.IsZero());
  EXPECT_FALSE((Pos{0, 1}).IsZero());
  EXPECT_FALSE((Pos{1, 0}).IsZero());
}

TEST(FileInfoTest, Positions) {
  FileInfo snap{.Level = 9, .MinTXID = 1, .MaxTXID = 7, .PostApplyChecksum = 0x8000000000000007};
  EXPECT_EQ(snap.PreApplyPos(), (Pos{0, 0}));

  FileInfo inc{.MinTXID = 8, .MaxTXID = 9, .PreApplyChecksum = 0x8000000000000007};
  EXPECT_EQ(inc.PreApplyPos(), (Pos{7, 0x8000000000000007}));
}

TEST(FileInfoTest, IsContiguous) {
  struct Case {
    TXID prev, min, max;
    bool want;
  };
  const Case cases[] = {
      {10, 11, 12, true},   // adjacent
      {10, 5, 11, true},    // overlaps but reaches past
      {0, 1, 1, true},      // first file
      {10, 12, 13, false},  // gap
      {10, 5, 10, false},   // no progress
      {10, 11, 10, false},  // inverted range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsContiguous(c.prev, c.min, c.max), c.want) << c.prev << " " << c.min << "-" << c.max;
  }
}

FileInfoPtr Info(int level, TXID min, TXID max) {
  return std::make_shared<FileInfo>(FileInfo{.Level = level, .MinTXID = min, .MaxTXID = max});
}

TEST(FileInfoSliceIteratorTest, EmptyList) {
  FileInfoSlice a;
  auto itr = NewFileInfoSliceIterator(a);
  EXPECT_EQ(itr->Item(), nullptr);
  EXPECT_FALSE(itr->Next());
  EXPECT_FALSE(itr->Next());
  EXPECT_EQ(itr->Item(), nullptr);
  EXPECT_TRUE(itr->Err().ok());
  EXPECT_TRUE(itr->Close().ok());
}

TEST(FileInfoSliceIteratorTest, SortsCallersListAndWalksIt) {
  FileInfoSlice a = {Info(1, 5, 6), Info(0, 3, 3), Info(0, 1, 2), Info(0, 1, 1)};
  auto itr = NewFileInfoSliceIterator(a);

  // The caller's list is reordered by level, then MinTXID, then MaxTXID.
  std::vector<std::tuple<int, TXID, TXID>> sorted;
  for (const auto& f : a) sorted.emplace_back(f->Level, f->MinTXID, f->MaxTXID);
  const std::vector<std::tuple<int, TXID, TXID>> want = {{0, 1, 1}, {0, 1, 2}, {0, 3, 3}, {1, 5, 6}};
  EXPECT_EQ(sorted, want);

  EXPECT_EQ(itr->Item(), a[0]) << "Item before Next is the first element";
  std::vector<std::tuple<int, TXID, TXID>> seen;
  while (itr->Next()) seen.emplace_back(itr->Item()->Level, itr->Item()->MinTXID, itr->Item()->MaxTXID);
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(itr->Next());
  EXPECT_EQ(itr->Item(), nullptr);
}

// An iterator that fails after handing out its items, and records Close.
class FailingIterator final : public FileIterator {
 public:
  FailingIterator(FileInfoSlice items, Error err, Error closeErr)
      : items_(std::move(items)), err_(std::move(err)), closeErr_(std::move(closeErr)) {}
  Error Close() override {
    closed = true;
    return closeErr_;
  }
  Error Err() override { return err_; }
  FileInfoPtr Item() override { return items_[i_ - 1]; }
  bool Next() override { return i_ < items_.size() && ++i_ > 0; }
  bool closed = false;

 private:
  FileInfoSlice items_;
  Error err_, closeErr_;
  size_t i_ = 0;
};

TEST(SliceFileIteratorTest, DrainsAndAlwaysCloses) {
  const Error iterErr = Error::New("listing failed");
  const Error closeErr = Error::New("close failed");
  FileInfoSlice items = {Info(0, 1, 1), Info(0, 2, 2)};

  FailingIterator good(items, Error(), Error());
  Result<FileInfoSlice> r = SliceFileIterator(good);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, items);
  EXPECT_TRUE(good.closed);

  FailingIterator bad(items, iterErr, closeErr);
  r = SliceFileIterator(bad);
  EXPECT_EQ(r.error(), iterErr) << "the iteration error wins over the close error";
  EXPECT_TRUE(bad.closed);

  FailingIterator badClose(items, Error(), closeErr);
  EXPECT_EQ(SliceFileIterator(badClose).error(), closeErr);
}

// --- file names ----------------------------------------------------------------

TEST(FilenameTest, Format) {
  EXPECT_EQ(FormatFilename(1, 255), "0000000000000001-00000000000000ff.pgf");
  EXPECT_EQ(FormatFilename(1, 2), "0000000000000001-0000000000000002.pgf");
}

TEST(FilenameTest, Parse) {
  Result<TXIDRange> r = ParseFilename("0000000000000001-0000000000000002.pgf");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->MinTXID, 1u);
  EXPECT_EQ(r->MaxTXID, 2u);

  r = ParseFilename("ffffffffffffffff-0000000000000001.pgf");  // no order required
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->MinTXID, ~TXID{0});
  EXPECT_EQ(r->MaxTXID, 1u);

  for (std::string bad : {
           "00000000000000FF-0000000000000100.pgf",    // upper-case digits
           "0000000000000001-0000000000000002.PGF",    // upper-case extension
           "1/0000000000000001-0000000000000002.pgf",  // directory part
           "000000000000001-0000000000000002.pgf",     // 15-digit groups
           "0000000000000001-000000000000002.pgf",
           "0000000000000001_0000000000000002.pgf",
           "0000000000000001-0000000000000002.pgfx",
           "0000000000000001-0000000000000002.pg",
           "0000000000000001-0000000000000002",
           "",
       }) {
    EXPECT_EQ(ParseFilename(bad).error().message(), "invalid pgf filename: " + bad);
  }
}

// --- checksums ---------------------------------------------------------------------

TEST(HasherTest, CheckValueAndStreaming) {
  const std::string s = "123456789";
  Hasher h = NewHasher();
  h.Write(base::AsBytes(s));
  EXPECT_EQ(h.Sum64(), 0xB90956C775A41001u);

  h.Reset();
  h.Write(base::AsBytes(s.substr(0, 4)));
  h.Write(base::AsBytes(""));
  h.Write(base::AsBytes(s.substr(4)));
  EXPECT_EQ(h.Sum64(), 0xB90956C775A41001u) << "a split write sums the same";
}

TEST(ChecksumPageTest, KnownValueAndHasherReuse) {
  const std::vector<uint8_t> zeros(4096, 0);
  EXPECT_EQ(ChecksumPage(1, zeros), 0xD9328F592D9E733Du);

  Hasher h;
  h.Write(base::AsBytes("left over state"));
  EXPECT_EQ(ChecksumPageWithHasher(h, 1, zeros), 0xD9328F592D9E733Du) << "the hasher is reset first";
  EXPECT_EQ(ChecksumPageWithHasher(h, 1, zeros), 0xD9328F592D9E733Du);
  EXPECT_NE(ChecksumPage(2, zeros), ChecksumPage(1, zeros)) << "the page number is part of the sum";
  EXPECT_NE(ChecksumPage(0x01000000, zeros), ChecksumPage(1, zeros)) << "page number is big-endian";
}

TEST(DatabaseChecksumTest, FixedValuesAndOrderIndependence) {
  EXPECT_EQ(DatabaseChecksum({}, 4096, 0), ChecksumFlag);

  std::vector<uint8_t> db(3 * 512);
  for (size_t i = 0; i < db.size(); ++i) db[i] = static_cast<uint8_t>(i * 7);
  base::ConstBytes p1(db.data(), 512), p2(db.data() + 512, 512), p3(db.data() + 1024, 512);

  EXPECT_EQ(DatabaseChecksum(p1, 512, 1), ChecksumPage(1, p1));
  Checksum want = ChecksumFlag;
  for (auto [pgno, page] : {std::pair{3u, p3}, {1u, p1}, {2u, p2}}) {
    want = (want ^ ChecksumPage(pgno, page)) | ChecksumFlag;
  }
  EXPECT_EQ(DatabaseChecksum(db, 512, 3), want);
}

TEST(DatabaseChecksumTest, SkipsTheLockPage) {
  // Pages past the end of the buffer read as zeros, so a 1 GiB database of
  // zeros needs no memory. With 64 KiB pages the lock page is 16385.
  constexpr uint32_t kPageSize = 65536;
  const uint32_t lock = LockPgno(kPageSize);
  ASSERT_EQ(lock, 16385u);
  const Checksum before = DatabaseChecksum({}, kPageSize, lock - 1);
  EXPECT_EQ(DatabaseChecksum({}, kPageSize, lock), before);

  const std::vector<uint8_t> zeros(kPageSize, 0);
  EXPECT_EQ(DatabaseChecksum({}, kPageSize, lock + 1), (before ^ ChecksumPage(lock + 1, zeros)) | ChecksumFlag);
}

// A merged file names the newest input's history, and starts it only when
// that history starts within the inputs.
TEST(NodeIDTest, MergedNodeID) {
  const uint64_t a = 0x11, b = 0x22, S = NodeIDStartBit;
  struct Case {
    std::vector<uint64_t> in;
    uint64_t want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 0},
           {{a, a, a}, a},
           {{a | S, a}, a | S},
           {{a, b | S, b}, b | S},
           {{a, b, b}, b},      // b never starts here: not a start
           {{b | S, a, a}, a},  // a start of another history does not count
           {{a | S, a, 0}, 0},  // the newest input names no history
           {{0, a}, a},
       }) {
    EXPECT_EQ(MergedNodeID(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace pgf
