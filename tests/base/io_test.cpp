#include "base/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/bufio.h"
#include "base/format.h"

namespace base {
namespace {

using namespace std::chrono_literals;

const Error ErrDisk = Error::New("disk on fire");

std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Replays a script of reads: each step hands out some bytes and an error.
class ScriptReader final : public Reader {
 public:
  struct Step {
    std::string data;
    Error err;
  };
  explicit ScriptReader(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  IOResult Read(Bytes p) override {
    if (steps_.empty()) return {0, ErrEOF};
    Step& s = steps_.front();
    size_t n = std::min(p.size(), s.data.size());
    std::memcpy(p.data(), s.data.data(), n);
    s.data.erase(0, n);
    if (!s.data.empty()) return {n, Error()};
    Error err = s.err;
    steps_.pop_front();
    return {n, err};
  }

 private:
  std::deque<Step> steps_;
};

// Hands out its data a few bytes at a time.
class TrickleReader final : public Reader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  IOResult Read(Bytes p) override {
    if (pos_ == data_.size()) return {0, ErrEOF};
    size_t n = std::min({p.size(), step_, data_.size() - pos_});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string data_;
  size_t step_, pos_ = 0;
};

class FailingWriter final : public Writer {
 public:
  IOResult Write(ConstBytes p) override { return {p.size() / 2, ErrDisk}; }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(IOTest, ReadFull) {
  struct Case {
    std::vector<ScriptReader::Step> steps;
    size_t want_n;
    Error want_err;
  };
  const Error wrapped_eof = Errorf("decode: %w", ErrEOF);
  Case cases[] = {
      {{{"abcd", Error()}}, 4, Error()},
      {{{"ab", Error()}, {"cd", Error()}}, 4, Error()},
      {{{"abcd", ErrEOF}}, 4, Error()},  // the end arrives with the last bytes
      {{{"abcdef", Error()}}, 4, Error()},
      {{}, 0, ErrEOF},
      {{{"ab", Error()}}, 2, ErrUnexpectedEOF},
      {{{"ab", ErrDisk}}, 2, ErrDisk},
      {{{"", ErrDisk}}, 0, ErrDisk},
      // A wrapped end-of-stream is a failure of its own, not the end.
      {{{"ab", wrapped_eof}}, 2, wrapped_eof},
  };
  for (auto& c : cases) {
    ScriptReader r(c.steps);
    uint8_t buf[4];
    IOResult res = ReadFull(r, Bytes(buf));
    EXPECT_EQ(res.n, c.want_n);
    EXPECT_EQ(res.err, c.want_err) << res.err.message();
  }
}

TEST(IOTest, ReadAll) {
  const std::string big = Pattern(3 << 20);
  BytesReader r(big);
  auto all = ReadAll(r);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Str(*all), big);

  // Many small reads: the result grows with the data, not with the reads.
  TrickleReader trickle(Pattern(200000), 7);
  auto small = ReadAll(trickle);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(Str(*small), Pattern(200000));

  BytesReader empty("");
  EXPECT_TRUE(ReadAll(empty)->empty());

  ScriptReader failing({{"abc", Error()}, {"de", ErrDisk}});
  EXPECT_EQ(ReadAll(failing).error(), ErrDisk);
  ScriptReader wrapped({{"abc", Wrap(ErrEOF, "inflate")}});
  EXPECT_EQ(ReadAll(wrapped).error().message(), "inflate: EOF");

  BytesReader at_limit("12345");
  EXPECT_EQ(Str(*ReadAll(at_limit, 5)), "12345");
  BytesReader over_limit("123456");
  EXPECT_FALSE(ReadAll(over_limit, 5).ok());
}

TEST(IOTest, CopyAndWriteAll) {
  const std::string data = Pattern(700000);
  TrickleReader r(data, 100000);
  BufferWriter w;
  auto n = Copy(w, r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 700000);
  EXPECT_EQ(Str(w.bytes()), data);

  ScriptReader failing({{"abc", ErrDisk}});
  BufferWriter got;
  EXPECT_EQ(Copy(got, failing).error(), ErrDisk);
  EXPECT_EQ(Str(got.bytes()), "abc");  // what arrived before the failure is kept

  BytesReader src("payload");
  FailingWriter fw;
  EXPECT_EQ(Copy(fw, src).error(), ErrDisk);
  EXPECT_EQ(WriteAll(fw, AsBytes("xy")), ErrDisk);
}

TEST(IOTest, MultiReaderConcatenates) {
  ScriptReader a({{"ab", ErrEOF}});
  BytesReader empty("");
  ScriptReader c({{"c", Error()}, {"de", ErrEOF}});
  MultiReader m({&a, &empty, &c});
  auto all = ReadAll(m);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Str(*all), "abcde");
  uint8_t b;
  EXPECT_EQ(m.Read(Bytes(&b, 1)).err, ErrEOF);

  ScriptReader bad({{"x", ErrDisk}});
  BytesReader tail("never");
  MultiReader stops({&bad, &tail});
  EXPECT_EQ(ReadAll(stops).error(), ErrDisk);
}

TEST(IOTest, LimitedReaderStopsAtItsLimit) {
  BytesReader src("0123456789");
  LimitedReader lr(src, 4);
  auto got = ReadAll(lr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Str(*got), "0123");
  EXPECT_EQ(lr.remaining(), 0);
  EXPECT_EQ(src.Remaining(), 6u);  // not a byte more was taken

  BytesReader short_src("01");
  LimitedReader more(short_src, 10);
  EXPECT_EQ(Str(*ReadAll(more)), "01");
  EXPECT_EQ(more.remaining(), 8);
}

TEST(IOTest, BytesReaderReadAt) {
  BytesReader r("abcdef");
  uint8_t buf[4];
  IOResult res = r.ReadAt(Bytes(buf), 1);
  EXPECT_EQ(res.n, 4u);
  EXPECT_TRUE(res.err.ok());
  res = r.ReadAt(Bytes(buf), 4);
  EXPECT_EQ(res.n, 2u);
  EXPECT_EQ(res.err, ErrEOF);
  EXPECT_EQ(r.ReadAt(Bytes(buf), 6).err, ErrEOF);
  EXPECT_FALSE(r.ReadAt(Bytes(buf), -1).err.ok());
  // Empty spans without storage read nothing and fail nothing.
  EXPECT_TRUE(r.Read(Bytes()).err.ok());
  EXPECT_TRUE(r.ReadAt(Bytes(), 2).err.ok());
}

TEST(IOTest, BufferedReaderHandsOutTheStreamThenItsError) {
  const std::string data = Pattern(5000);
  ScriptReader src({{data, ErrDisk}});
  BufferedReader br(src, 1024);
  std::string got;
  uint8_t small[10];
  IOResult res;
  while (!(res = br.Read(Bytes(small))).err) got.append(small, small + res.n);
  got.append(small, small + res.n);
  EXPECT_EQ(res.err, ErrDisk);
  EXPECT_EQ(got, data);
  EXPECT_EQ(br.Consumed(), 5000);

  BytesReader plain(data);
  BufferedReader big(plain, 16);
  std::vector<uint8_t> buf(4000);
  EXPECT_EQ(ReadFull(big, Bytes(buf)).n, 4000u);  // larger than the buffer
  EXPECT_EQ(Str(*ReadAll(big)), data.substr(4000));
}

TEST(PipeTest, ProducerThreadToConsumer) {
  const std::string data = Pattern(3 << 20);
  auto [r, w] = Pipe::Make(64 << 10);
  std::thread producer([&data, w = std::move(w)] {
    size_t off = 0, step = 1;
    while (off < data.size()) {
      size_t n = std::min(step, data.size() - off);
      ASSERT_TRUE(WriteAll(*w, AsBytes(std::string_view(data).substr(off, n))).ok());
      off += n;
      step = step * 3 % 100003 + 1;
    }
    (void)w->Close();
  });
  auto got = ReadAll(*r);
  producer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(Str(*got) == data);
}

TEST(PipeTest, WithoutABufferAWriteReturnsOnceTheReaderHasTakenIt) {
  const std::string data = Pattern(1 << 20);
  auto [r, w] = Pipe::Make(0);
  std::atomic<size_t> written{0};
  std::thread producer([&, w = std::move(w)] {
    for (size_t off = 0; off < data.size(); off += 70001) {
      std::string_view part = std::string_view(data).substr(off, 70001);
      IOResult res = w->Write(AsBytes(part));
      ASSERT_EQ(res.n, part.size());
      ASSERT_TRUE(res.err.ok());
      written += res.n;
    }
    w->CloseWithError(ErrDisk);
  });
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    IOResult res = r->Read(Bytes(buf));
    got.append(buf.begin(), buf.begin() + res.n);
    // Whatever a write has returned, the reader has already taken.
    EXPECT_LE(written.load(), got.size());
    if (res.err) {
      EXPECT_EQ(res.err, ErrDisk);
      break;
    }
  }
  producer.join();
  EXPECT_TRUE(got == data);

  // A reader that goes away releases a writer that waits for it.
  auto pipe = Pipe::Make(0);
  IOResult res;
  std::thread blocked([&] { res = pipe.second->Write(AsBytes("never taken")); });
  pipe.first->CloseWithError(ErrDisk);
  blocked.join();
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err, ErrDisk);
}

TEST(PipeTest, WriterErrorReachesReaderAfterBufferedBytes) {
  auto [r, w] = Pipe::Make();
  ASSERT_TRUE(WriteAll(*w, AsBytes("head")).ok());
  w->CloseWithError(ErrDisk);
  uint8_t buf[16];
  IOResult res = r->Read(Bytes(buf));
  EXPECT_EQ(std::string(buf, buf + res.n), "head");
  EXPECT_EQ(r->Read(Bytes(buf)).err, ErrDisk);
  EXPECT_EQ(r->Read(Bytes(buf)).err, ErrDisk);
  EXPECT_EQ(w->Write(AsBytes("x")).err, ErrClosedPipe);
  EXPECT_EQ(w->Write(ConstBytes()).err, ErrClosedPipe);
}

TEST(PipeTest, ReaderCloseReleasesBlockedWriter) {
  auto pipe = Pipe::Make(8);
  IOResult res;
  std::thread producer([&res, &pipe] { res = pipe.second->Write(AsBytes("0123456789abcdef")); });
  std::this_thread::sleep_for(20ms);  // let it fill the buffer and block
  pipe.first->CloseWithError(ErrDisk);
  producer.join();
  EXPECT_LE(res.n, 8u);  // 8 when it had blocked on the full buffer, as it almost always has
  EXPECT_EQ(res.err, ErrDisk);
  uint8_t buf[4];
  EXPECT_EQ(pipe.first->Read(Bytes(buf)).err, ErrClosedPipe);

  auto [r2, w2] = Pipe::Make(8);
  (void)r2->Close();
  EXPECT_EQ(w2->Write(AsBytes("x")).err, ErrClosedPipe);
}

TEST(PipeTest, WriterCloseReleasesBlockedReader) {
  auto pipe = Pipe::Make();
  IOResult res;
  std::thread consumer([&res, &pipe] {
    uint8_t buf[4];
    res = pipe.first->Read(Bytes(buf));
  });
  std::this_thread::sleep_for(20ms);
  (void)pipe.second->Close();
  consumer.join();
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err, ErrEOF);
}

TEST(PipeTest, DroppedEndsCloseThePipe) {
  auto [r, w] = Pipe::Make();
  ASSERT_TRUE(WriteAll(*w, AsBytes("tail")).ok());
  w.reset();
  EXPECT_EQ(Str(*ReadAll(*r)), "tail");

  auto [r2, w2] = Pipe::Make();
  r2.reset();
  EXPECT_EQ(w2->Write(AsBytes("x")).err, ErrClosedPipe);
}

}  // namespace
}  // namespace base
