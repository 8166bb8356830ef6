#include "internal/lz4_reader.h"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/assert_ok.h"

namespace tarnwell::internal {
namespace {

using base::Error;

// Half text-like, half random, so that blocks both shrink and stay raw.
std::vector<uint8_t> Content(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = (i / 4096) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("sqlite page "[i % 12]);
  }
  return b;
}

struct FrameOptions {
  LZ4F_blockSizeID_t blockSize = LZ4F_max64KB;
  bool blockChecksum = false;
  bool contentSize = false;
  bool contentChecksum = true;
};

std::vector<uint8_t> Compress(const std::vector<uint8_t>& data, FrameOptions o = {}) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = o.blockSize;
  prefs.frameInfo.blockChecksumFlag = o.blockChecksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  prefs.frameInfo.contentChecksumFlag = o.contentChecksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  prefs.frameInfo.contentSize = o.contentSize ? data.size() : 0;
  std::vector<uint8_t> out(LZ4F_compressFrameBound(data.size(), &prefs));
  size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  EXPECT_FALSE(LZ4F_isError(n)) << LZ4F_getErrorName(n);
  out.erase(out.begin() + static_cast<ptrdiff_t>(n), out.end());
  return out;
}

// Serves its bytes `chunk` at a time and counts closes.
class ChunkedSource final : public base::ReadCloser {
 public:
  ChunkedSource(std::vector<uint8_t> data, size_t chunk, int* closes)
      : data_(std::move(data)), chunk_(chunk), closes_(closes) {}
  base::IOResult Read(base::Bytes p) override {
    size_t n = std::min({p.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, p.begin());
    pos_ += n;
    return {n, n == 0 ? base::ErrEOF : Error()};
  }
  Error Close() override {
    ++*closes_;
    return Error();
  }

 private:
  std::vector<uint8_t> data_;
  size_t chunk_, pos_ = 0;
  int* closes_;
};

// Reads everything with reads of `bufSize`; returns the bytes and the error
// that ended the stream.
std::pair<std::vector<uint8_t>, Error> Drain(base::Reader& r, size_t bufSize) {
  std::vector<uint8_t> out, buf(bufSize);
  for (;;) {
    auto [n, err] = r.Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    if (err) return {out, err};
  }
}

struct RoundTrip {
  std::string name;
  size_t size;
  FrameOptions opts;
  size_t chunk;    // source delivery size
  size_t bufSize;  // caller's read size
  int frames;      // concatenated frames of `size` bytes each
};

class LZ4RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(LZ4RoundTripTest, YieldsTheOriginalBytesThenEOF) {
  const RoundTrip& c = GetParam();
  std::vector<uint8_t> want, stream;
  for (int f = 0; f < c.frames; ++f) {
    std::vector<uint8_t> part = Content(c.size, static_cast<uint32_t>(f + 1));
    std::vector<uint8_t> z = Compress(part, c.opts);
    want.insert(want.end(), part.begin(), part.end());
    stream.insert(stream.end(), z.begin(), z.end());
  }
  int closes = 0;
  LZ4ReadCloser r = NewLZ4Reader(std::make_unique<ChunkedSource>(stream, c.chunk, &closes));
  auto [got, err] = Drain(r, c.bufSize);
  EXPECT_EQ(err, base::ErrEOF) << err.message();
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size();
  std::vector<uint8_t> more(8);
  EXPECT_EQ(r.Read(more).err, base::ErrEOF) << "the end stays the end";
  EXPECT_EQ(closes, 0);
  EXPECT_OK(r.Close());
  EXPECT_EQ(closes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LZ4RoundTripTest,
    ::testing::Values(
        RoundTrip{"OneFrameLargeReads", 1 << 20, {}, 1 << 20, 1 << 16, 1},
        RoundTrip{"ByteAtATimeSourceAndSmallReads", 100000, {}, 1, 7, 1},
        RoundTrip{"OneByteReadsDrainBufferedOutput", 70000, {}, 1 << 16, 1, 1},
        RoundTrip{"BlockChecksumsAndContentSize", 300000, {LZ4F_max256KB, true, true, true}, 4096, 5000, 1},
        RoundTrip{"FourMegabyteBlocksNoChecksum", 5 << 20, {LZ4F_max4MB, false, false, false}, 1 << 16, 1 << 20, 1},
        RoundTrip{"ConcatenatedFrames", 50000, {}, 999, 4096, 3}, RoundTrip{"EmptyContentFrame", 0, {}, 64, 64, 1}),
    [](const auto& info) { return info.param.name; });

TEST(LZ4ReaderTest, SkippableFramesArePassedOver) {
  std::vector<uint8_t> data = Content(10000, 7);
  std::vector<uint8_t> stream = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 'x', 'y', 'z'};  // magic 0x184D2A50, 3 bytes
  std::vector<uint8_t> z = Compress(data);
  stream.insert(stream.end(), z.begin(), z.end());
  int closes = 0;
  LZ4ReadCloser r = NewLZ4Reader(std::make_unique<ChunkedSource>(stream, 5, &closes));
  auto [got, err] = Drain(r, 1000);
  EXPECT_EQ(err, base::ErrEOF);
  EXPECT_TRUE(got == data);
}

struct Damage {
  std::string name;
  std::function<void(std::vector<uint8_t>&)> apply;
  std::string wantPrefix;  // of the error's message
};

class LZ4DamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(LZ4DamageTest, FailsAndKeepsFailing) {
  std::vector<uint8_t> stream = Compress(Content(200000, 3), {LZ4F_max64KB, true, false, true});
  GetParam().apply(stream);
  int closes = 0;
  LZ4ReadCloser r = NewLZ4Reader(std::make_unique<ChunkedSource>(stream, 777, &closes));
  auto [got, err] = Drain(r, 4096);
  ASSERT_TRUE(err);
  EXPECT_NE(err, base::ErrEOF) << "damage must not pass for a clean end";
  EXPECT_EQ(err.message().rfind(GetParam().wantPrefix, 0), 0u) << err.message();
  EXPECT_LE(got.size(), 200000u);
  std::vector<uint8_t> more(8);
  EXPECT_EQ(r.Read(more).err, err) << "errors stick";
  EXPECT_OK(r.Close());
  EXPECT_EQ(closes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LZ4DamageTest,
    ::testing::Values(
        Damage{"EmptySource", [](auto& s) { s.clear(); }, "unexpected EOF"},
        Damage{"TruncatedInHeader", [](auto& s) { s.erase(s.begin() + 5, s.end()); }, "unexpected EOF"},
        Damage{"TruncatedInBlock", [](auto& s) { s.erase(s.begin() + static_cast<ptrdiff_t>(s.size() / 2), s.end()); },
               "unexpected EOF"},
        Damage{"MissingContentChecksum", [](auto& s) { s.erase(s.end() - 4, s.end()); }, "unexpected EOF"},
        Damage{"BadMagic", [](auto& s) { s[0] ^= 0xFF; }, "lz4: "},
        Damage{"FlippedPayloadBit", [](auto& s) { s[s.size() / 2] ^= 0x10; }, "lz4: "},
        Damage{"FlippedContentChecksum", [](auto& s) { s[s.size() - 1] ^= 0x01; }, "lz4: "},
        Damage{"GarbageAfterFrame",
               [](auto& s) {
                 s.insert(s.end(), {1, 2, 3, 4, 5, 6, 7, 8});
               },
               "lz4: "}),
    [](const auto& info) { return info.param.name; });

TEST(LZ4ReaderTest, SourceErrorsPassThrough) {
  const Error broken = Error::New("connection reset");
  class Failing final : public base::ReadCloser {
   public:
    explicit Failing(Error e) : e_(std::move(e)) {}
    base::IOResult Read(base::Bytes) override { return {0, e_}; }
    Error Close() override { return Error(); }
    Error e_;
  };
  LZ4ReadCloser r = NewLZ4Reader(std::make_unique<Failing>(broken));
  std::vector<uint8_t> buf(16);
  EXPECT_EQ(r.Read(buf).err, broken);
}

}  // namespace
}  // namespace tarnwell::internal
