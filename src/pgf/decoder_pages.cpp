// Checking page frames on worker threads. The reading thread reads the
// stream in large chunks and walks the frames where the reads put them,
// exactly as the sequential path would walk the stream; each frame that has
// our writer's layout is handed, in place, to the workers, a batch at a
// time. A worker runs the sequential frame code on those bytes, so its
// errors are the sequential ones. The reading thread takes the results back
// in file order, shifting each page's CRC into the file checksum, and
// reports the first failing page. A frame of any other layout, or one the
// stream fails inside, is decoded on the reading thread from the chunk and
// then the rest of the stream, once every earlier frame is accounted for.
// What the walk read past the end-of-pages marker goes back to the
// decoder's input, where Close finds it.
//
// The reading thread's cost per frame is what limits the walk: frames are
// never copied after the stream's read (the kernel writes them straight into
// a chunk), and workers are woken, and their results taken back, a batch at
// a time.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/scope_guard.h"
#include "pgf/decoder.h"
#include "pgf/page_frame.h"

namespace pgf {

using base::Bytes;
using base::IOResult;

namespace {

// At most kChunks * kChunkSize bytes of the stream and kBatches * kBatch
// frames are in flight: enough to keep every worker busy, little enough to
// stay flat.
constexpr size_t kChunkSize = 256 << 10;
constexpr size_t kChunks = 6;
constexpr size_t kBatch = 64;  // frames a worker takes at once
constexpr size_t kBatches = 32;

using namespace lz4layout;
static_assert(kChunks >= 2 && kChunkSize >= PageHeaderSize + kDescriptorLen + kPageBlock + 3 * kWordLen);

// The stream, read in large pieces into a ring of chunks. Bytes stay where
// the read put them; a chunk is written again only once its frames are
// done with, which the caller sees to before asking for bytes that move the
// window on (Moves).
class Window final : public base::Reader {
 public:
  explicit Window(base::Reader& in) : in_(in) {
    for (auto& c : chunks_) c = std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
  }

  const uint8_t* At() const { return Cur() + pos_; }
  size_t Avail() const { return len_ - pos_; }
  void Skip(size_t n) { pos_ += n; }
  // The running number of the chunk the cursor is in.
  uint64_t ChunkNo() const { return chunk_; }
  // Whether n bytes at the cursor need the next chunk: the bytes held are
  // then moved to its start.
  bool Moves(size_t n) const { return Avail() < n && pos_ + n > kChunkSize; }
  // Reads until n bytes lie at the cursor; false when the stream ends or
  // fails first (Err then says which).
  bool Need(size_t n) {
    if (Moves(n)) Move();
    while (Avail() < n) {
      if (err_) return false;
      ReadMore();
    }
    return true;
  }
  // The stream's end or failure after the bytes held, once met.
  const Error& Err() const { return err_; }
  base::ConstBytes Rest() const { return {At(), Avail()}; }
  // Gives up the chunk that holds Rest(); the window is done with.
  std::unique_ptr<uint8_t[]> TakeChunk() { return std::move(chunks_[chunk_ % kChunks]); }

  // The bytes at the cursor, then the rest of the stream, then its error.
  // Only while no frame is in flight: it moves on without asking.
  IOResult Read(Bytes p) override {
    if (p.empty()) return {};
    while (Avail() == 0) {
      if (err_) return {0, err_};
      if (len_ == kChunkSize) Move();
      ReadMore();
    }
    const size_t n = std::min(p.size(), Avail());
    std::memcpy(p.data(), At(), n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  uint8_t* Cur() const { return chunks_[chunk_ % kChunks].get(); }
  void Move() {
    uint8_t* next = chunks_[(chunk_ + 1) % kChunks].get();
    if (Avail() > 0) std::memcpy(next, At(), Avail());
    len_ = Avail();
    pos_ = 0;
    ++chunk_;
  }
  void ReadMore() {
    IOResult res = in_.Read(Bytes(Cur() + len_, kChunkSize - len_));
    len_ += res.n;
    if (res.err) err_ = res.err;
  }

  base::Reader& in_;
  std::unique_ptr<uint8_t[]> chunks_[kChunks];
  uint64_t chunk_ = 0;
  size_t pos_ = 0, len_ = 0;
  Error err_;
};

// What ReadFull reports for a page header the stream ends or fails inside,
// `got` bytes into it.
Error shortHeader(const Error& streamErr, size_t got) {
  if (streamErr == base::ErrEOF) return got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
  return streamErr;
}

// Moves the file checksum's register across one page header and page. A
// frame adds Update(0, header) moved across the page, then the page's own
// CRC, so a run of frames can be summed apart from what precedes it and
// joined on afterwards.
const crc64::ZeroShift& frameShift(uint32_t pageSize) {
  static std::mutex mu;
  static std::vector<std::pair<uint32_t, std::unique_ptr<crc64::ZeroShift>>> shifts;
  std::lock_guard lock(mu);
  for (auto& [size, shift] : shifts) {
    if (size == pageSize) return *shift;
  }
  shifts.emplace_back(pageSize, std::make_unique<crc64::ZeroShift>(PageHeaderSize + size_t{pageSize}));
  return *shifts.back().second;
}

// A run of consecutive frames, checked by one worker as a unit.
struct Batch {
  struct Frame {
    const uint8_t* head;  // the page header; the frame follows it
    size_t len;           // of the frame
    uint32_t pgno;
    bool counted;
  };
  Frame frames[kBatch];
  size_t n = 0;
  uint64_t chunk = 0;  // the window chunk holding the first frame
  // Filled by the worker before it sets done: the first frame that failed
  // (n when none) and its error; for the frames before it, their share of
  // the file checksum register and the XOR of their page checksums.
  size_t failed = 0;
  Error err;
  uint64_t hash = 0;
  Checksum pages = 0;
  bool anyCounted = false;
  std::atomic<bool> done{false};
};

// A ring of kBatches batches: the reading thread fills the batch after the
// last published one and publishes it when full, workers take published
// batches in order, and the reading thread takes results back from the
// oldest. One wake-up a batch: one a frame would cost more than checking it.
class FramePool {
 public:
  FramePool(int threads, uint32_t pageSize, const crc64::ZeroShift& pageShift)
      : batches_(std::make_unique<Batch[]>(kBatches)), pageShift_(pageShift), frameShift_(frameShift(pageSize)) {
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

  const crc64::ZeroShift& FrameShift() const { return frameShift_; }
  bool Empty() const { return oldest_ == published_ && Filling().n == 0; }
  // No room for another frame until the oldest batch is taken back.
  bool Full() const { return published_ - oldest_ == kBatches; }
  // Adds a frame to the batch being filled; only while !Full().
  void Add(const Batch::Frame& f, uint64_t chunk) {
    Batch& b = Filling();
    if (b.n == 0) {
      b.chunk = chunk;
      b.done.store(false, std::memory_order_relaxed);
    }
    b.frames[b.n++] = f;
    if (b.n == kBatch) Publish();
  }
  // The oldest batch, its result in; only while !Empty().
  Batch& Oldest() {
    if (oldest_ == published_) Publish();
    Batch& b = batches_[oldest_ % kBatches];
    if (!b.done.load(std::memory_order_acquire)) Wait(b);
    return b;
  }
  uint64_t OldestChunk() const { return oldest_ == published_ ? Filling().chunk : batches_[oldest_ % kBatches].chunk; }
  void Pop() {
    batches_[oldest_ % kBatches].n = 0;
    ++oldest_;
  }

 private:
  Batch& Filling() const { return batches_[published_ % kBatches]; }

  void Publish() {
    bool wake;
    {
      std::lock_guard lock(mu_);
      ++published_;
      wake = idle_ > 0;
    }
    if (wake) work_.notify_one();
  }

  void Wait(Batch& b) {
    std::unique_lock lock(mu_);
    waiting_ = true;
    done_.wait(lock, [&] { return b.done.load(std::memory_order_acquire); });
    waiting_ = false;
  }

  void Work(uint32_t pageSize) {
    LZ4FrameReader zr;
    std::vector<uint8_t> page(pageSize);
    std::unique_lock lock(mu_);
    for (;;) {
      while (!stop_ && taken_ == published_) {
        ++idle_;
        work_.wait(lock);
        --idle_;
      }
      if (stop_) return;
      Batch& b = batches_[taken_++ % kBatches];
      lock.unlock();
      Check(zr, page, b);
      b.done.store(true, std::memory_order_release);
      lock.lock();
      if (waiting_) done_.notify_one();
    }
  }

  // Runs the sequential frame code on each frame, up to the first failure.
  void Check(LZ4FrameReader& zr, std::vector<uint8_t>& page, Batch& b) {
    b.hash = 0;
    b.pages = 0;
    b.anyCounted = false;
    b.failed = b.n;
    b.err = Error();
    for (size_t i = 0; i < b.n; ++i) {
      const Batch::Frame& f = b.frames[i];
      base::BytesReader mem(base::ConstBytes(f.head + PageHeaderSize, f.len));
      Error err = ReadPageFrameContent(zr, mem, page);
      if (!err) err = CheckPageFrameEnd(zr);
      if (err) {
        b.failed = i;
        b.err = std::move(err);
        return;
      }
      const uint64_t body = crc64::Update(0, page.data(), page.size());
      b.hash = frameShift_(b.hash) ^ pageShift_(crc64::Update(0, f.head, PageHeaderSize)) ^ body;
      if (f.counted) {
        uint8_t be[4];
        PutU32(be, f.pgno);
        const uint64_t head = crc64::Update(crc64::kInit, be, sizeof be);
        b.pages ^= crc64::Finish(pageShift_(head) ^ body) | ChecksumFlag;
        b.anyCounted = true;
      }
    }
  }

  std::unique_ptr<Batch[]> batches_;
  const crc64::ZeroShift& pageShift_;
  const crc64::ZeroShift& frameShift_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  bool stop_ = false;
  bool waiting_ = false;  // the reading thread waits for a result
  size_t idle_ = 0;       // workers waiting for batches
  size_t published_ = 0;  // written by the reading thread under mu_
  size_t taken_ = 0;      // by workers, under mu_
  size_t oldest_ = 0;     // reading thread only
  std::vector<std::jthread> workers_;  // last: joined before the batches go
};

}  // namespace

IOResult Decoder::Input::Read(Bytes p) {
  if (!back_.empty()) {
    const size_t n = std::min(p.size(), back_.size());
    std::memcpy(p.data(), back_.data(), n);
    back_ = back_.subspan(n);
    if (back_.empty()) backBuf_.reset();
    used_ += static_cast<int64_t>(n);
    return {n, Error()};
  }
  if (backErr_) return {0, backErr_};
  IOResult res = r_.Read(p);
  used_ += static_cast<int64_t>(res.n);
  return res;
}

void Decoder::Input::Unread(std::unique_ptr<uint8_t[]> buf, base::ConstBytes p, Error err) {
  backBuf_ = std::move(buf);
  back_ = p;
  backErr_ = std::move(err);
  used_ -= static_cast<int64_t>(p.size());
}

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
  Window win(r_);
  // On every way out, what the walk read and did not use goes back.
  base::ScopeGuard giveBack([this, &win] {
    const base::ConstBytes rest = win.Rest();
    r_.Unread(win.TakeChunk(), rest, win.Err());
    ahead_ = 0;
  });
  FramePool pool(threads, header_.PageSize, *shift_);  // after the window: stopped before its chunks go

  int oldestPage = 0;  // the first page of the pool's oldest batch
  // Takes back the oldest batch into the checksums; its first error, if any.
  auto takeOldest = [&]() -> PageCheckResult {
    const Batch& b = pool.Oldest();
    if (b.failed < b.n) return {b.err, oldestPage + static_cast<int>(b.failed), true};
    for (size_t k = 0; k < b.n; ++k) hash_ = pool.FrameShift()(hash_);
    hash_ ^= b.hash;
    n_ += static_cast<int64_t>(b.n) * (PageHeaderSize + header_.PageSize);
    pageN_ += static_cast<int>(b.n);
    if (b.anyCounted) chksum_ = (chksum_ ^ b.pages) | ChecksumFlag;
    oldestPage += static_cast<int>(b.n);
    pool.Pop();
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
  // n bytes at the window's cursor. When they need the next chunk, the
  // frames still in it from its last round are taken back first; one of
  // them failing ends the walk with its error (in `earlier`).
  enum class Got { kAll, kShort, kEarlierFailed };
  PageCheckResult earlier;
  auto need = [&](size_t n) -> Got {
    if (win.Avail() >= n) return Got::kAll;
    if (win.Moves(n)) {
      while (!pool.Empty() && pool.OldestChunk() + kChunks <= win.ChunkNo() + 1) {
        if ((earlier = takeOldest()).err) return Got::kEarlierFailed;
      }
    }
    return win.Need(n) ? Got::kAll : Got::kShort;
  };
  // What follows the page header at the cursor: a whole page frame of our
  // writer's layout (its length then in frameLen), or anything else,
  // including a frame the stream ends or fails inside.
  enum class Layout { kOurs, kOther, kEarlierFailed };
  const uint8_t pageHC = PageDescriptorChecksum();
  auto frameLayout = [&](size_t& frameLen) -> Layout {
    auto notThere = [](Got g) { return g == Got::kEarlierFailed ? Layout::kEarlierFailed : Layout::kOther; };
    constexpr size_t kHead = PageHeaderSize + kDescriptorLen + kWordLen;
    if (Got g = need(kHead); g != Got::kAll) return notThere(g);
    const uint8_t* d = win.At() + PageHeaderSize;
    if (ReadLE32(d) != kFrameMagic || d[4] != kPageFLG || d[5] != kPageBD || d[6] != pageHC) return Layout::kOther;
    const uint32_t w = ReadLE32(d + kDescriptorLen);
    const size_t size = w & ~kStoredBlock;
    if (w == 0 || size > kPageBlock) return Layout::kOther;
    if (Got g = need(kHead + size + kWordLen); g != Got::kAll) return notThere(g);
    if (ReadLE32(win.At() + kHead + size) != 0) return Layout::kOther;
    if (Got g = need(kHead + size + 2 * kWordLen); g != Got::kAll) return notThere(g);
    frameLen = kDescriptorLen + kWordLen + size + 2 * kWordLen;
    return Layout::kOurs;
  };

  const bool snapshotSums = header_.IsSnapshot() && !header_.NoChecksum();
  const uint32_t lockPgno = header_.LockPgno();
  std::vector<uint8_t> buf(header_.PageSize);
  for (int i = 0;; ++i) {
    if (hooks.before) {
      ahead_ = static_cast<int64_t>(win.Avail());
      if (Error err = hooks.before()) return fail(err, i, false);
    }
    switch (need(PageHeaderSize)) {
      case Got::kAll:
        break;
      case Got::kShort:
        return fail(shortHeader(win.Err(), win.Avail()), i, true);
      case Got::kEarlierFailed:
        return earlier;
    }
    PageHeader hdr;
    hdr.Pgno = GetU32(win.At());
    hdr.Flags = GetU16(win.At() + 4);
    if (hdr.IsZero()) {
      if (PageCheckResult res = drain(); res.err) return res;
      hash_ = crc64::Update(hash_, win.At(), PageHeaderSize);
      n_ += PageHeaderSize;
      win.Skip(PageHeaderSize);
      state_ = State::kClose;
      return {};
    }
    if (Error err = hdr.Validate()) return fail(err, i, true);
    size_t frameLen = 0;
    const Layout layout = frameLayout(frameLen);
    if (layout == Layout::kEarlierFailed) return earlier;
    if (layout == Layout::kOurs) {
      if (pool.Full()) {
        if (PageCheckResult res = takeOldest(); res.err) return res;
      }
      pool.Add({win.At(), frameLen, hdr.Pgno, snapshotSums && hdr.Pgno != lockPgno}, win.ChunkNo());
      win.Skip(PageHeaderSize + frameLen);
    } else {
      if (PageCheckResult res = drain(); res.err) return res;
      hash_ = crc64::Update(hash_, win.At(), PageHeaderSize);
      n_ += PageHeaderSize;
      win.Skip(PageHeaderSize);
      if (Error err = DecodeFrame(win, buf, hdr.Pgno)) return {err, i, true};
    }
    if (hooks.after) {
      ahead_ = static_cast<int64_t>(win.Avail());
      if (Error err = hooks.after(hdr)) {
        if (PageCheckResult res = drain(); res.err) return res;
        return {err, i, false};
      }
    }
  }
}

}  // namespace pgf
