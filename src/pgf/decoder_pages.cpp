// Checking page frames on worker threads. The reading thread walks the
// stream exactly as the sequential path would and hands each frame that has
// our writer's layout, whole, to a worker; the worker runs the sequential
// frame code on those bytes, so its errors are the sequential ones. The
// reading thread takes the results back in file order, shifting each page's
// CRC into the file checksum, and reports the first failing page. A frame
// of any other layout, or one the stream fails inside, is decoded on the
// reading thread from the bytes already taken followed by the rest of the
// stream, once every earlier frame is accounted for.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pgf/decoder.h"
#include "pgf/page_frame.h"
#include "pgf/xxh32.h"

namespace pgf {

using base::Bytes;
using base::IOResult;

namespace {

constexpr size_t kInFlight = 64;
constexpr size_t kBatch = 8;  // frames a worker takes at once
constexpr uint32_t kFrameMagic = 0x184D2204;
constexpr uint8_t kPageFLG = 0x64;
constexpr uint8_t kPageBD = 0x40;
constexpr size_t kDescriptorLen = 7;
constexpr size_t kWordLen = 4;
constexpr size_t kPageBlock = 64 << 10;
constexpr uint32_t kStoredBlock = 0x80000000u;

uint32_t ReadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// A frame's bytes, in a buffer that grows without clearing what it adds:
// the bytes are about to be overwritten by the read.
struct FrameBytes {
  std::unique_ptr<uint8_t[]> buf;
  size_t cap = 0;
  size_t len = 0;

  uint8_t* Grow(size_t n) {
    if (len + n > cap) {
      const size_t want = std::max(len + n, 2 * cap);
      auto grown = std::make_unique_for_overwrite<uint8_t[]>(want);
      if (len > 0) std::memcpy(grown.get(), buf.get(), len);
      buf = std::move(grown);
      cap = want;
    }
    uint8_t* at = buf.get() + len;
    len += n;
    return at;
  }
  base::ConstBytes View() const { return {buf.get(), len}; }
};

// Appends n bytes from r to frame. A stream that fails first leaves what it
// gave in frame and its own error (not ReadFull's rewording) as the result.
Error appendExact(base::Reader& r, FrameBytes& frame, size_t n) {
  uint8_t* at = frame.Grow(n);
  size_t got = 0;
  while (got < n) {
    IOResult res = r.Read(Bytes(at + got, n - got));
    got += res.n;
    if (res.err && got < n) {
      frame.len -= n - got;
      return res.err;
    }
  }
  return Error();
}

// Reads one page frame into `frame` if it has exactly the layout our writer
// gives a page: our descriptor, one block of at most 64 KiB, the end mark,
// the content checksum. Otherwise returns false with the bytes taken so far
// in `frame` and, if the stream failed, its error in streamErr.
bool readPageFrame(base::Reader& r, FrameBytes& frame, uint8_t pageHC, Error& streamErr) {
  frame.len = 0;
  if ((streamErr = appendExact(r, frame, kDescriptorLen + kWordLen))) return false;
  const uint8_t* d = frame.buf.get();
  if (ReadLE32(d) != kFrameMagic || d[4] != kPageFLG || d[5] != kPageBD || d[6] != pageHC) return false;
  const uint32_t w = ReadLE32(d + kDescriptorLen);
  const size_t size = w & ~kStoredBlock;
  if (w == 0 || size > kPageBlock) return false;
  if ((streamErr = appendExact(r, frame, size + kWordLen))) return false;
  if (ReadLE32(frame.buf.get() + frame.len - kWordLen) != 0) return false;
  if ((streamErr = appendExact(r, frame, kWordLen))) return false;
  return true;
}

// Serves the bytes already taken from a stream, then the stream's error if
// it failed, else the rest of the stream.
class ReplayReader final : public base::Reader {
 public:
  ReplayReader(base::ConstBytes taken, Error err, base::Reader& rest) : taken_(taken), err_(std::move(err)), rest_(rest) {}
  IOResult Read(Bytes p) override {
    if (pos_ < taken_.size()) {
      const size_t n = std::min(p.size(), taken_.size() - pos_);
      std::memcpy(p.data(), taken_.data() + pos_, n);
      pos_ += n;
      return {n, Error()};
    }
    if (err_) return {0, err_};
    return rest_.Read(p);
  }

 private:
  base::ConstBytes taken_;
  size_t pos_ = 0;
  Error err_;
  base::Reader& rest_;
};

struct Slot {
  FrameBytes frame;
  uint8_t head[PageHeaderSize];
  uint32_t pgno = 0;
  bool counted = false;
  // Filled by the worker.
  Error err;
  uint64_t body = 0;
  Checksum page = 0;
  bool done = false;
};

// A ring of kInFlight slots: the reading thread fills the slot after the
// last submitted one, workers take submitted slots in order, and the reading
// thread takes results back from the oldest.
class FramePool {
 public:
  FramePool(int threads, uint32_t pageSize, const crc64::ZeroShift& shift) : slots_(kInFlight), shift_(shift) {
    for (int i = 0; i < threads; ++i) {
      workers_.emplace_back([this, pageSize] { Work(pageSize); });
    }
  }
  ~FramePool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    workers_.clear();  // joins
  }
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  bool Full() const { return submitted_ - oldest_ == kInFlight; }
  bool Empty() const { return submitted_ == oldest_; }
  // The slot the next frame goes into; only while !Full().
  Slot& Next() { return slots_[submitted_ % kInFlight]; }
  // Workers are woken a batch at a time, and wake the reading thread only
  // when it waits: one wake-up a page costs more than checking the page.
  void Submit() {
    Slot& s = Next();
    s.done = false;
    bool wake;
    {
      std::lock_guard lock(mu_);
      ++submitted_;
      wake = submitted_ - taken_ >= kBatch;
    }
    if (wake) work_.notify_one();
  }
  // Waits for the oldest submitted frame's result; only while !Empty().
  Slot& Oldest() {
    Slot& s = slots_[oldest_ % kInFlight];
    std::unique_lock lock(mu_);
    if (s.done) return s;
    if (taken_ < submitted_) work_.notify_all();
    waiting_ = true;
    done_.wait(lock, [&] { return s.done; });
    waiting_ = false;
    return s;
  }
  void Pop() { ++oldest_; }

 private:
  void Work(uint32_t pageSize) {
    LZ4FrameReader zr;
    std::vector<uint8_t> page(pageSize);
    for (;;) {
      size_t first, n;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return stop_ || taken_ < submitted_; });
        if (stop_) return;
        first = taken_;
        n = std::min(kBatch, submitted_ - taken_);
        taken_ += n;
      }
      for (size_t i = first; i < first + n; ++i) Check(zr, page, slots_[i % kInFlight]);
      bool wake;
      {
        std::lock_guard lock(mu_);
        for (size_t i = first; i < first + n; ++i) slots_[i % kInFlight].done = true;
        wake = waiting_;
      }
      if (wake) done_.notify_one();
    }
  }

  void Check(LZ4FrameReader& zr, std::vector<uint8_t>& page, Slot& s) {
    base::BytesReader mem(s.frame.View());
    s.err = ReadPageFrameContent(zr, mem, page);
    if (s.err) return;
    s.body = crc64::Update(0, page.data(), page.size());
    if (s.counted) {
      uint8_t be[4];
      PutU32(be, s.pgno);
      const uint64_t head = crc64::Update(crc64::kInit, be, sizeof be);
      s.page = crc64::Finish(shift_(head) ^ s.body) | ChecksumFlag;
    }
    s.err = CheckPageFrameEnd(zr);
  }

  std::vector<Slot> slots_;
  const crc64::ZeroShift& shift_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  bool stop_ = false;
  bool waiting_ = false;  // the reading thread waits for a result
  size_t submitted_ = 0;  // written by the reading thread under mu_
  size_t taken_ = 0;      // by workers, under mu_
  size_t oldest_ = 0;     // reading thread only
  std::vector<std::jthread> workers_;  // last: joined before the slots go
};

}  // namespace

int Decoder::DefaultCheckThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 2u, 8u)) - 1;
}

Decoder::PageCheckResult Decoder::CheckPagesInOrder(const PageCheckHooks& hooks) {
  std::vector<uint8_t> buf(header_.PageSize);
  for (int i = 0;; ++i) {
    if (hooks.before) {
      if (Error err = hooks.before()) return {err, i, false};
    }
    PageHeader hdr;
    Error err = DecodePage(hdr, buf);
    if (base::Is(err, base::ErrEOF)) return {};
    if (err) return {err, i, true};
    if (hooks.after) {
      if (Error err = hooks.after(hdr)) return {err, i, false};
    }
  }
}

Decoder::PageCheckResult Decoder::CheckPages(const PageCheckHooks& hooks, int threads) {
  if (threads <= 0 || shift_ == nullptr || state_ != State::kPage) return CheckPagesInOrder(hooks);
  PageCheckResult res = CheckPagesOnWorkers(hooks, threads);
  // The end of the stream where a page header should start ends the walk,
  // as DecodePage's ErrEOF does.
  if (res.decoder && base::Is(res.err, base::ErrEOF)) return {};
  return res;
}

Decoder::PageCheckResult Decoder::CheckPagesOnWorkers(const PageCheckHooks& hooks, int threads) {

  FramePool pool(threads, header_.PageSize, *shift_);
  int oldestPage = 0;  // the page the pool's oldest slot holds
  // Takes back the oldest result into the checksums; its error, if any.
  auto takeOldest = [&]() -> PageCheckResult {
    Slot& s = pool.Oldest();
    hash_ = crc64::Update(hash_, s.head, PageHeaderSize);
    n_ += PageHeaderSize;
    if (s.err) return {s.err, oldestPage, true};
    hash_ = (*shift_)(hash_) ^ s.body;
    n_ += header_.PageSize;
    ++pageN_;
    if (s.counted) chksum_ = (chksum_ ^ s.page) | ChecksumFlag;
    pool.Pop();
    ++oldestPage;
    return {};
  };
  auto drain = [&]() -> PageCheckResult {
    while (!pool.Empty()) {
      if (PageCheckResult res = takeOldest(); res.err) return res;
    }
    return {};
  };
  // An error met on this thread for page i stands only if no earlier page failed.
  auto fail = [&](Error err, int i, bool decoder) -> PageCheckResult {
    if (PageCheckResult res = drain(); res.err) return res;
    return {std::move(err), i, decoder};
  };

  const uint8_t page[2] = {kPageFLG, kPageBD};
  const uint8_t pageHC = static_cast<uint8_t>(XXH32::Sum(page, 2) >> 8);
  std::vector<uint8_t> buf(header_.PageSize);
  for (int i = 0;; ++i) {
    if (hooks.before) {
      if (Error err = hooks.before()) return fail(err, i, false);
    }
    uint8_t b[PageHeaderSize];
    if (IOResult res = base::ReadFull(r_, b); res.err) return fail(res.err, i, true);
    PageHeader hdr;
    hdr.Pgno = GetU32(b);
    hdr.Flags = GetU16(b + 4);
    if (hdr.IsZero()) {
      if (PageCheckResult res = drain(); res.err) return res;
      hash_ = crc64::Update(hash_, b, sizeof b);
      n_ += PageHeaderSize;
      state_ = State::kClose;
      return {};
    }
    if (Error err = hdr.Validate()) return fail(err, i, true);
    if (pool.Full()) {
      if (PageCheckResult res = takeOldest(); res.err) return res;
    }
    Slot& s = pool.Next();
    Error streamErr;
    if (readPageFrame(r_, s.frame, pageHC, streamErr)) {
      std::memcpy(s.head, b, sizeof b);
      s.pgno = hdr.Pgno;
      s.counted = header_.IsSnapshot() && !header_.NoChecksum() && hdr.Pgno != header_.LockPgno();
      pool.Submit();
    } else {
      if (PageCheckResult res = drain(); res.err) return res;
      hash_ = crc64::Update(hash_, b, sizeof b);
      n_ += PageHeaderSize;
      ReplayReader rest(s.frame.View(), streamErr, r_);
      if (Error err = DecodeFrame(rest, buf, hdr.Pgno)) return {err, i, true};
    }
    if (hooks.after) {
      if (Error err = hooks.after(hdr)) {
        if (PageCheckResult res = drain(); res.err) return res;
        return {err, i, false};
      }
    }
  }
}

}  // namespace pgf
