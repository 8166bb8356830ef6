#include "pgf/lz4_frame.h"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/stream_doubles.h"
#include "pgf/xxh32.h"

namespace pgf {
namespace {

using base::Bytes;
using base::BytesReader;
using base::ConstBytes;

const std::vector<uint8_t> kTrailing = {'N', 'E', 'X', 'T'};

// Text rows, compressible like table data.
std::vector<uint8_t> TextContent(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += base::Format("row %d: name-%d, balance %d;\n", i, i * 7 % 1000, i * 31);
  s.resize(n);
  return {s.begin(), s.end()};
}

std::vector<uint8_t> RandomContent(size_t n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Frames liblz4 makes with settings other than ours; `chunk` feeds the input
// in pieces, which with autoFlush makes one block per piece.
std::vector<uint8_t> LibFrame(ConstBytes content, LZ4F_preferences_t prefs, size_t chunk) {
  LZ4F_cctx* cctx = nullptr;
  EXPECT_FALSE(LZ4F_isError(LZ4F_createCompressionContext(&cctx, LZ4F_VERSION)));
  std::vector<uint8_t> out(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(content.size() + chunk, &prefs) * 2 + 64 * 1024);
  size_t n = LZ4F_compressBegin(cctx, out.data(), out.size(), &prefs);
  for (size_t off = 0; off < content.size(); off += chunk) {
    size_t len = std::min(chunk, content.size() - off);
    size_t k = LZ4F_compressUpdate(cctx, out.data() + n, out.size() - n, content.data() + off, len, nullptr);
    EXPECT_FALSE(LZ4F_isError(k)) << LZ4F_getErrorName(k);
    n += k;
  }
  n += LZ4F_compressEnd(cctx, out.data() + n, out.size() - n, nullptr);
  LZ4F_freeCompressionContext(cctx);
  out.resize(n);
  return out;
}

std::vector<uint8_t> WithTrailing(std::vector<uint8_t> frame) {
  frame.insert(frame.end(), kTrailing.begin(), kTrailing.end());
  return frame;
}

// Reads one frame the way the decoder does: exactly the expected content,
// then one more byte, which must be refused as the end of the frame. The
// stream must then stand on the trailing bytes.
void ExpectOneFrame(const std::vector<uint8_t>& stream, ConstBytes content) {
  BytesReader src(stream);
  LZ4FrameReader zr;
  zr.Reset(src);
  std::vector<uint8_t> got(content.size());
  base::IOResult res = base::ReadFull(zr, got);
  if (!content.empty()) {
    ASSERT_TRUE(res.err.ok()) << res.err.message();
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin(), content.end()));
  uint8_t extra = 0;
  res = zr.Read(Bytes(&extra, 1));
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(base::Is(res.err, base::ErrEOF)) << res.err.message();
  ASSERT_EQ(src.Remaining(), kTrailing.size());
  std::vector<uint8_t> rest(kTrailing.size());
  ASSERT_TRUE(base::ReadFull(src, rest).err.ok());
  EXPECT_EQ(rest, kTrailing);
}

TEST(LZ4FrameWriter, WritesThePageFrameSettings) {
  auto page = TextContent(4096);
  LZ4FrameWriter zw;
  for (int round = 0; round < 3; ++round) {  // one context, reused
    ASSERT_TRUE(zw.Begin().ok());
    ASSERT_TRUE(zw.Write(page).ok());
    ASSERT_TRUE(zw.Close().ok());
    ConstBytes f = zw.Frame();
    ASSERT_GT(f.size(), 7u);
    EXPECT_EQ(f[0], 0x04);
    EXPECT_EQ(f[3], 0x18);
    EXPECT_EQ(f[4], 0x64) << "FLG";
    EXPECT_EQ(f[5], 0x40) << "BD";
    ExpectOneFrame(WithTrailing({f.begin(), f.end()}), page);
  }
}

TEST(LZ4FrameWriter, SinglePageIsOneBlock) {
  auto page = RandomContent(65536);  // incompressible: a stored block
  LZ4FrameWriter zw;
  ASSERT_TRUE(zw.Begin().ok());
  ASSERT_TRUE(zw.Write(page).ok());
  ASSERT_TRUE(zw.Close().ok());
  ConstBytes f = zw.Frame();
  // descriptor 7, one block word and block, end mark, content checksum
  uint32_t word = f[7] | (f[8] << 8) | (f[9] << 16) | (uint32_t{f[10]} << 24);
  EXPECT_EQ(f.size(), 7u + 4 + (word & 0x7FFFFFFF) + 4 + 4);
  ExpectOneFrame(WithTrailing({f.begin(), f.end()}), page);
}

struct LibCase {
  const char* name;
  size_t size;
  bool random;
  LZ4F_blockSizeID_t blockSize;
  LZ4F_blockMode_t mode;
  bool blockChecksum;
  bool contentChecksum;
  bool contentSize;
  size_t chunk;
  int level;
};

TEST(LZ4FrameReader, AcceptsFramesOfOtherSettings) {
  const LibCase cases[] = {
      {"block checksums", 4096, false, LZ4F_max64KB, LZ4F_blockIndependent, true, true, false, 4096, 0},
      {"content size", 4096, false, LZ4F_max64KB, LZ4F_blockIndependent, false, true, true, 4096, 0},
      {"no content checksum", 4096, false, LZ4F_max64KB, LZ4F_blockIndependent, false, false, false, 4096, 0},
      {"64 KiB page in 4 KiB linked blocks", 65536, false, LZ4F_max64KB, LZ4F_blockLinked, false, true, false, 4096, 0},
      {"64 KiB page in 512-byte blocks, all options", 65536, false, LZ4F_max64KB, LZ4F_blockLinked, true, true, true,
       512, 0},
      {"several independent blocks", 20000, false, LZ4F_max64KB, LZ4F_blockIndependent, false, true, false, 3000, 0},
      {"stored blocks", 8192, true, LZ4F_max64KB, LZ4F_blockIndependent, true, true, true, 2048, 0},
      {"256 KiB block size", 65536, false, LZ4F_max256KB, LZ4F_blockIndependent, false, true, false, 65536, 0},
      {"4 MiB block size, high compression", 70000, false, LZ4F_max4MB, LZ4F_blockLinked, false, true, true, 70000, 9},
      {"empty content", 0, false, LZ4F_max64KB, LZ4F_blockIndependent, false, true, false, 1, 0},
      {"empty content with size", 0, false, LZ4F_max64KB, LZ4F_blockIndependent, true, true, true, 1, 0},
  };
  for (const LibCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = c.random ? RandomContent(c.size) : TextContent(c.size);
    LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
    prefs.frameInfo.blockSizeID = c.blockSize;
    prefs.frameInfo.blockMode = c.mode;
    prefs.frameInfo.blockChecksumFlag = c.blockChecksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
    prefs.frameInfo.contentChecksumFlag = c.contentChecksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
    prefs.frameInfo.contentSize = c.contentSize ? c.size : 0;
    prefs.compressionLevel = c.level;
    prefs.autoFlush = 1;
    ExpectOneFrame(WithTrailing(LibFrame(content, prefs, c.chunk)), content);
  }
}

TEST(LZ4FrameReader, ShortReadsAndSmallBuffers) {
  auto content = TextContent(65536);
  LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
  prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.autoFlush = 1;
  auto frame = LibFrame(content, prefs, 5000);
  auto stream = WithTrailing(frame);
  // At most one byte per read: every piece of the frame is assembled from
  // many short reads.
  base::testing::PieceReader src(stream, 1);
  LZ4FrameReader zr;
  zr.Reset(src);
  std::vector<uint8_t> got;
  uint8_t buf[777];
  for (;;) {
    base::IOResult res = zr.Read(buf);
    got.insert(got.end(), buf, buf + res.n);
    if (res.err) {
      ASSERT_TRUE(base::Is(res.err, base::ErrEOF)) << res.err.message();
      break;
    }
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(src.Pos(), frame.size());
}

TEST(LZ4FrameReader, MoreContentThanExpectedIsNotTheEnd) {
  auto content = TextContent(4097);
  LZ4FrameWriter zw;
  ASSERT_TRUE(zw.Begin().ok());
  ASSERT_TRUE(zw.Write(content).ok());
  ASSERT_TRUE(zw.Close().ok());
  BytesReader src(zw.Frame());
  LZ4FrameReader zr;
  zr.Reset(src);
  std::vector<uint8_t> page(4096);
  ASSERT_TRUE(base::ReadFull(zr, page).err.ok());
  uint8_t extra = 0;
  base::IOResult res = zr.Read(Bytes(&extra, 1));
  EXPECT_EQ(res.n, 1u);
  EXPECT_EQ(extra, content[4096]);
}

std::vector<uint8_t> PageFrame(ConstBytes content) {
  LZ4FrameWriter zw;
  EXPECT_TRUE(zw.Begin().ok());
  EXPECT_TRUE(zw.Write(content).ok());
  EXPECT_TRUE(zw.Close().ok());
  return {zw.Frame().begin(), zw.Frame().end()};
}

// Reads a whole frame (bounded); returns the content and the error that
// ended it (ErrEOF for a clean end).
std::pair<std::vector<uint8_t>, base::Error> Drain(ConstBytes stream, size_t limit) {
  BytesReader src(stream);
  LZ4FrameReader zr;
  zr.Reset(src);
  std::vector<uint8_t> got;
  uint8_t buf[1024];
  while (got.size() <= limit) {
    base::IOResult res = zr.Read(buf);
    got.insert(got.end(), buf, buf + res.n);
    if (res.err) return {got, res.err};
  }
  return {got, base::Error::New("too long")};
}

TEST(LZ4FrameReader, RejectsDamagedFrames) {
  auto content = TextContent(4096);
  auto frame = PageFrame(content);
  struct Case {
    const char* name;
    size_t offset;
    uint8_t xorMask;
    const char* message;
  };
  const Case cases[] = {
      {"magic", 0, 0x01, "lz4: not an LZ4 frame (magic 0x184d2205)"},
      {"descriptor flags", 4, 0x10, "lz4: ERROR_headerChecksum_invalid"},
      {"header checksum", 6, 0x01, "lz4: ERROR_headerChecksum_invalid"},
      {"content checksum", frame.size() - 1, 0x80, "lz4: ERROR_contentChecksum_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = frame;
    bad[c.offset] ^= c.xorMask;
    auto [got, err] = Drain(bad, content.size());
    EXPECT_EQ(err.message(), c.message);
  }
  // A block size word beyond the 64 KiB the descriptor allows.
  auto bad = frame;
  bad[7] = 0x01;
  bad[8] = 0x00;
  bad[9] = 0x02;
  bad[10] = 0x00;
  EXPECT_FALSE(Drain(bad, content.size()).second.ok());
}

// Every cut of the frame ends in ErrUnexpectedEOF, including the empty
// stream: a frame was promised.
TEST(LZ4FrameReader, TruncationIsUnexpected) {
  auto content = TextContent(4096);
  auto frame = PageFrame(content);
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    auto [got, err] = Drain(ConstBytes(frame.data(), cut), content.size());
    EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF)) << "cut " << cut << ": " << err.message();
  }
}

// Under ThreadSanitizer this single-threaded sweep costs minutes and can
// find nothing that tool looks for, so it takes every 7th bit there; the
// other builds take every one.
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

// No single flipped bit makes the reader return wrong content quietly, and
// none crashes it.
TEST(LZ4FrameReader, FlippedBitsNeverPassUnnoticed) {
  auto content = TextContent(4096);
  for (bool blockChecksum : {false, true}) {
    LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs.frameInfo.blockChecksumFlag = blockChecksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
    prefs.autoFlush = 1;
    auto frame = WithTrailing(LibFrame(content, prefs, 4096));
    for (size_t bit = 0; bit < (frame.size() - kTrailing.size()) * 8; bit += kSweepStep) {
      auto bad = frame;
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      auto [got, err] = Drain(bad, content.size() + 1024);
      if (base::Is(err, base::ErrEOF)) {
        EXPECT_EQ(got, content) << "bit " << bit;
      }
    }
  }
}

TEST(LZ4FrameReader, ErrorsAreStickyUntilReset) {
  auto content = TextContent(4096);
  auto bad = PageFrame(content);
  bad[0] ^= 1;
  auto good = PageFrame(content);
  BytesReader src1(bad);
  LZ4FrameReader zr;
  zr.Reset(src1);
  std::vector<uint8_t> page(4096);
  base::Error first = base::ReadFull(zr, page).err;
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(zr.Read(page).err, first);
  BytesReader src2(good);
  zr.Reset(src2);
  ASSERT_TRUE(base::ReadFull(zr, page).err.ok());
  EXPECT_EQ(page, content);
}

uint32_t LE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// liblz4 ends a frame with the XXH32 of its content: our XXH32 must give the
// same value for every length, whether fed at once or in pieces.
TEST(XXH32, MatchesLiblz4) {
  EXPECT_EQ(XXH32::Sum(nullptr, 0), 0x02CC5D05u);
  std::mt19937 rng(9);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 70; ++n) sizes.push_back(n);
  for (size_t n : {255, 4096, 4099, 65536, 100003}) sizes.push_back(n);
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    auto content = RandomContent(n);
    LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    auto frame = LibFrame(content, prefs, std::max<size_t>(n, 1));
    const uint32_t want = LE32(frame.data() + frame.size() - 4);
    EXPECT_EQ(XXH32::Sum(content.data(), n), want);
    XXH32 h;
    for (size_t off = 0; off < n;) {
      size_t k = std::min<size_t>(n - off, rng() % 40);
      h.Update(content.data() + off, k);
      off += k;
    }
    EXPECT_EQ(h.Digest(), want);
  }
}

// Our writer's frames, read by liblz4 itself with every check on, and by our
// reader.
TEST(LZ4FrameWriter, FramesDecodeWithLiblz4) {
  LZ4F_dctx* dctx = nullptr;
  ASSERT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)));
  LZ4FrameWriter zw;
  for (size_t n : {0, 1, 4096, 65536, 65537, 200000}) {
    for (bool random : {false, true}) {
      SCOPED_TRACE(base::Format("%d bytes, random %v", n, random));
      auto content = random ? RandomContent(n) : TextContent(n);
      ASSERT_TRUE(zw.Begin().ok());
      ASSERT_TRUE(zw.Write(content).ok());
      ASSERT_TRUE(zw.Close().ok());
      std::vector<uint8_t> got(n + 1);
      size_t dst = got.size(), src = zw.Frame().size();
      LZ4F_resetDecompressionContext(dctx);
      size_t rc = LZ4F_decompress(dctx, got.data(), &dst, zw.Frame().data(), &src, nullptr);
      ASSERT_FALSE(LZ4F_isError(rc)) << LZ4F_getErrorName(rc);
      EXPECT_EQ(rc, 0u) << "frame complete";
      EXPECT_EQ(src, zw.Frame().size());
      got.resize(dst);
      EXPECT_EQ(got, content);
      // And by our reader, which leaves frames of several blocks to liblz4.
      ExpectOneFrame(WithTrailing({zw.Frame().begin(), zw.Frame().end()}), content);
    }
  }
  LZ4F_freeDecompressionContext(dctx);
}

// A frame whose content size field disagrees with its content, with the
// header checksum made to match, and a damaged block checksum: caught both
// for single-block frames (decoded here) and multi-block ones (by liblz4).
TEST(LZ4FrameReader, ChecksFramesItDecodesItself) {
  for (size_t chunk : {size_t{4096}, size_t{1000}}) {
    SCOPED_TRACE(chunk == 4096 ? "one block" : "several blocks");
    auto content = TextContent(4096);
    LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
    prefs.frameInfo.contentSize = content.size();
    prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs.autoFlush = 1;
    const auto frame = LibFrame(content, prefs, chunk);
    ASSERT_EQ(frame[4] & 0x08, 0x08);
    ExpectOneFrame(WithTrailing(frame), content);

    auto wrongSize = frame;
    wrongSize[6] ^= 0x01;  // content size 4097
    wrongSize[14] = static_cast<uint8_t>(XXH32::Sum(&wrongSize[4], 10) >> 8);
    EXPECT_EQ(Drain(wrongSize, content.size() + 1).second.message(), "lz4: ERROR_frameSize_wrong");

    auto badBlockChecksum = frame;
    const uint32_t word = LE32(&frame[15]) & 0x7FFFFFFF;
    badBlockChecksum[19 + word] ^= 0x01;
    EXPECT_EQ(Drain(badBlockChecksum, content.size()).second.message(), "lz4: ERROR_blockChecksum_invalid");
  }
}

// Frames made by the lz4 command-line tool, when it is installed.
TEST(LZ4FrameReader, AcceptsFramesOfTheCommandLineTool) {
  if (std::system("lz4 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "lz4 command not installed";
  auto dir = base::MkdirTemp(base::TempDir(), "lz4-cli-*");
  ASSERT_TRUE(dir.ok());
  auto content = TextContent(150000);
  std::string in = base::PathJoin(*dir, "in");
  ASSERT_TRUE(base::WriteFileString(in, std::string(content.begin(), content.end())).ok());
  const char* options[] = {
      "-BD --content-size",         "-B4",    "-B4 --no-frame-crc",        "-B4 -BX",
      "-B5 -BD -BX --content-size", "-9 -B6", "-1 -B4 -BX --no-frame-crc",
  };
  for (const char* opt : options) {
    SCOPED_TRACE(opt);
    std::string out = base::PathJoin(*dir, "out.lz4");
    std::string cmd = base::Format("lz4 -q -f %s %s %s", opt, in, out);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto frame = base::ReadFileString(out);
    ASSERT_TRUE(frame.ok());
    ExpectOneFrame(WithTrailing({frame->begin(), frame->end()}), content);
  }
  // The legacy format is not a frame.
  std::string out = base::PathJoin(*dir, "legacy.lz4");
  ASSERT_EQ(std::system(base::Format("lz4 -q -f -l %s %s", in, out).c_str()), 0);
  auto legacy = base::ReadFileString(out);
  ASSERT_TRUE(legacy.ok());
  auto [got, err] = Drain(base::AsBytes(*legacy), content.size());
  EXPECT_EQ(err.message(), "lz4: not an LZ4 frame (magic 0x184c2102)");
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace pgf
