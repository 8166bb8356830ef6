// A read-ahead thread of the walk's own reads the stream in large chunks,
// so that the system's copy of the bytes runs beside the walk. The walking
// thread walks the frames where the reads put them, exactly as the
// sequential path would walk the stream; each frame that has our writer's
// layout is handed, in place, to the workers, a batch at a time. A worker
// runs the sequential frame code on those bytes, so its errors are the
// sequential ones. The walking thread takes the results back in file order,
// shifting each page's CRC into the file checksum, and reports the first
// failing page. A frame of any other layout, or one the stream fails
// inside, is decoded on the walking thread from the chunk and then the rest
// of the stream, once every earlier frame is accounted for. What was read
// past where the walk stopped goes back to the host, where Close finds it.
//
// The walking thread's cost per frame is what limits the walk: frames are
// never copied after the stream's read (the kernel writes them straight into
// a chunk), workers are woken, and their results taken back, a batch at a
// time, and the read-ahead is woken a few chunks at a time.
#include "pgf/page_walk.h"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

#include "pgf/lz4_frame.h"
#include "pgf/page_frame.h"
#include "pgf/worker_ring.h"

namespace pgf {

using base::Bytes;
using base::IOResult;
using PageCheckResult = Decoder::PageCheckResult;
using PageCheckHooks = Decoder::PageCheckHooks;

namespace {

// At most kChunks * kChunkSize bytes of the stream and kBatches batches of
// frames are in flight: enough to keep every worker busy, little enough to
// stay flat. A batch holds up to kBatch frames and about kBatchPages bytes of
// pages: a wake-up (slow on a busy machine) is then worth its cost, and a
// window of large pages still holds several batches.
// Half a megabyte: sixteen of them keep the read-ahead ahead of the walk as
// well as sixteen 1 MiB chunks did, in the memory eight of those took
// (uploads inside the replicator walk too, beside everything else it holds).
constexpr size_t kChunkSize = 512 << 10;
constexpr size_t kChunks = 16;
// A read-ahead that has caught up with the walk goes on once this many
// chunks are free again (or the walk waits for it): it then reads several
// chunks a wake-up, rather than trailing the walk a chunk at a time.
constexpr size_t kRefill = 4;
// How far ahead of the walk its bytes are fetched into the walking core's
// cache, a cache line at a time.
constexpr size_t kPrefetch = 16 << 10;
constexpr size_t kLine = 64;
constexpr size_t kBatch = 256;
constexpr size_t kBatchPages = 1 << 20;
constexpr size_t kBatches = 32;

using namespace lz4layout;
static_assert(kChunks > kRefill && kRefill >= 1 &&
              kChunkSize >= PageHeaderSize + kDescriptorLen + kPageBlock + 3 * kWordLen);

// Room in front of a chunk's bytes for what the walk had left of the chunk
// before: the rest of a page header and frame, so less than both.
constexpr size_t kSlack = PageHeaderSize + kDescriptorLen + kPageBlock + 3 * kWordLen;

// A chunk's slot: kSlack bytes of room, then the chunk.
constexpr size_t kSlot = kSlack + kChunkSize;
// The window's memory is one block in huge pages where the system offers
// them: the read-ahead then takes a handful of page faults per file instead
// of one per 4 KiB, and the walking thread, which reads bytes another core
// wrote, misses the TLB once per 2 MiB rather than once a frame or two.
constexpr size_t kHugePage = 2 << 20;
constexpr size_t kWindowBytes = (kChunks * kSlot + kHugePage - 1) / kHugePage * kHugePage;

std::shared_ptr<uint8_t[]> NewWindowMemory() {
  void* p = ::operator new (kWindowBytes, std::align_val_t{kHugePage});
#ifdef MADV_HUGEPAGE
  (void)::madvise(p, kWindowBytes, MADV_HUGEPAGE);  // only advice: small pages work too
#endif
  return std::shared_ptr<uint8_t[]>(static_cast<uint8_t*>(p),
                                    [](uint8_t* q) { ::operator delete (q, std::align_val_t{kHugePage}); });
}

// The stream, read ahead in large pieces into a ring of chunks by a thread
// of its own, so that the system's copy of the bytes runs beside the walk
// rather than in it. Bytes stay where the read put them. Moving into the
// next chunk copies the few bytes left of the current one in front of the
// next one's, so a frame always lies in one piece. A chunk's slot is read
// into again only once the walk has released it (Release: its frames are
// done with); chunks are numbered from 1 in stream order.
class Window final : public base::Reader {
 public:
  explicit Window(base::Reader& in) : in_(in), mem_(NewWindowMemory()) {
    for (size_t i = 0; i < kChunks; ++i) chunks_[i].buf = mem_.get() + i * kSlot;
    reader_ = std::jthread([this] { Fill(); });
  }
  ~Window() { Stop(); }

  const uint8_t* At() const { return cur_ + pos_; }
  size_t Avail() const { return len_ - pos_; }
  void Skip(size_t n) { pos_ += n; }
  // Asks the cache for the bytes up to kPrefetch past the cursor. The
  // read-ahead wrote them on another core, so without this each frame's
  // first look past its header waits for memory, one frame after another.
  void Prefetch() {
    const uint8_t* const end = cur_ + std::min(len_, pos_ + kPrefetch);
    for (; pf_ < end; pf_ += kLine) __builtin_prefetch(pf_, 0, 3);
  }
  // The number of the chunk the cursor is in.
  uint64_t ChunkNo() const { return chunk_; }
  // Bytes of the stream the cursor has passed.
  int64_t Used() const { return passed_ + static_cast<int64_t>(pos_); }
  // Whether n bytes at the cursor need the next chunk.
  bool Moves(size_t n) const { return Avail() < n && !last_; }
  // Waits until n bytes lie at the cursor; false when the stream ends or
  // fails first (Err then says which). Only n <= kSlack.
  bool Need(size_t n) {
    while (Avail() < n) {
      if (last_) return false;
      Move();
    }
    return true;
  }
  // The stream's end or failure after the bytes held, once met.
  const Error& Err() const { return err_; }
  // Chunks before `chunk` are done with: their slots may be read into again.
  void Release(uint64_t chunk) EXCLUDES(mu_) {
    if (chunk <= released_) return;
    released_ = chunk;
    free_.store(chunk);
    // The read-ahead says it waits before it looks at free_ a last time and
    // sleeps, so either it sees the chunks released or this sees it wait;
    // while it reads, releasing costs no lock.
    if (!fillerWaits_.load()) return;
    bool wake;
    {
      base::MutexLock lock(mu_);
      wake = fillerWaits_.load() && FillerMayGo();
    }
    if (wake) cv_.notify_all();
  }

  // Stops and joins the reading thread; it finishes the read it is in.
  void Stop() EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (reader_.joinable()) reader_.join();
  }
  // Once stopped: the bytes at the cursor and those read after them, and
  // the stream's error after those if it met one.
  ReadAhead TakeRest() EXCLUDES(mu_) {
    ReadAhead rest;
    uint64_t filled;
    {
      base::MutexLock lock(mu_);
      filled = filled_;
    }
    if (cur_ != nullptr) rest.pieces.push_back({mem_, {At(), Avail()}});
    rest.err = err_;
    for (uint64_t c = chunk_ + 1; c <= filled; ++c) {
      Chunk& ch = chunks_[c % kChunks];
      rest.pieces.push_back({mem_, {ch.buf + kSlack, ch.len}});
      rest.err = ch.err;
    }
    return rest;
  }

  // The bytes at the cursor, then the rest of the stream, then its error.
  // Only while no frame is in flight: it releases what it moves past.
  IOResult Read(Bytes p) override {
    if (p.empty()) return {};
    while (Avail() == 0) {
      if (last_) return {0, err_};
      Release(chunk_ + 1);
      Move();
    }
    const size_t n = std::min(p.size(), Avail());
    std::memcpy(p.data(), At(), n);
    pos_ += n;
    return {n, Error()};
  }

 private:
  struct Chunk {
    uint8_t* buf = nullptr;  // kSlack bytes of room, then the chunk (in mem_)
    // Set by the reading thread before it counts the chunk as filled.
    size_t len = 0;
    Error err;          // the stream's end or failure right after the chunk
    bool last = false;  // nothing follows: err is set
  };

  // Moves the cursor into the next chunk, once it is read.
  void Move() EXCLUDES(mu_) {
    const uint64_t next = chunk_ + 1;
    {
      base::MutexLock lock(mu_);
      while (filled_ < next) {
        walkerWaits_ = true;
        // A read-ahead waiting for more free chunks goes on now.
        if (fillerWaits_ && FillerMayGo()) cv_.notify_all();
        lock.Wait(cv_);
        walkerWaits_ = false;
      }
    }
    Chunk& c = chunks_[next % kChunks];
    const size_t keep = Avail();
    uint8_t* start = c.buf + kSlack - keep;
    if (keep > 0) std::memcpy(start, At(), keep);
    passed_ += static_cast<int64_t>(pos_);
    cur_ = start;
    pf_ = start;
    pos_ = 0;
    len_ = keep + c.len;
    chunk_ = next;
    if (c.last) {
      last_ = true;
      err_ = c.err;
    }
  }

  // Whether the read-ahead, waiting for the slot of chunk fillerNext_, may
  // go on: kRefill slots are free from it on, or the walk waits for it.
  bool FillerMayGo() const REQUIRES(mu_) {
    const uint64_t free = free_.load();
    if (fillerNext_ >= free + kChunks) return false;
    return walkerWaits_ || fillerNext_ + kRefill <= free + kChunks;
  }

  // The reading thread: fills chunks in order while their slots are free,
  // up to the stream's end or failure, or until stopped (a chunk read in
  // part then counts as filled, so that no byte read is lost).
  void Fill() EXCLUDES(mu_) {
    for (uint64_t next = 1;; ++next) {
      {
        base::MutexLock lock(mu_);
        fillerNext_ = next;
        if (next >= free_.load() + kChunks) {
          while (!stop_) {
            fillerWaits_.store(true);
            if (FillerMayGo()) break;
            lock.Wait(cv_);
          }
          fillerWaits_.store(false);
        }
        if (stop_) return;
      }
      Chunk& c = chunks_[next % kChunks];
      c.len = 0;
      c.err = Error();
      c.last = false;
      bool stopped = false;
      while (c.len < kChunkSize && !stopped) {
        IOResult res = in_.Read(Bytes(c.buf + kSlack + c.len, kChunkSize - c.len));
        c.len += res.n;
        if (res.err) {
          c.err = res.err;
          c.last = true;
          break;
        }
        stopped = stop_.load(std::memory_order_relaxed);
      }
      bool wake;
      {
        base::MutexLock lock(mu_);
        filled_ = next;
        wake = walkerWaits_;
      }
      if (wake) cv_.notify_all();
      if (c.last || stopped) return;
    }
  }

  base::Reader& in_;
  const std::shared_ptr<uint8_t[]> mem_;  // every chunk's slot, kSlot bytes each
  Chunk chunks_[kChunks];
  // The walk's own.
  uint64_t chunk_ = 0;  // none yet
  const uint8_t* cur_ = nullptr;
  const uint8_t* pf_ = nullptr;  // where Prefetch goes on from
  size_t pos_ = 0, len_ = 0;
  int64_t passed_ = 0;  // bytes of the stream before cur_
  bool last_ = false;
  Error err_;
  uint64_t released_ = 0;

  base::Mutex mu_;
  std::condition_variable cv_;
  uint64_t filled_ GUARDED_BY(mu_) = 0;  // chunks read, in order
  // Chunks before it are released; written by the walk alone.
  std::atomic<uint64_t> free_{0};
  // The read-ahead waits, or is about to, for chunks to be released.
  std::atomic<bool> fillerWaits_{false};
  uint64_t fillerNext_ GUARDED_BY(mu_) = 1;  // the chunk the read-ahead reads next
  std::atomic<bool> stop_{false};            // set under mu_, read without it between reads
  bool walkerWaits_ GUARDED_BY(mu_) = false;
  std::jthread reader_;  // last: joined before the rest goes
};

// What ReadFull reports for a page header the stream ends or fails inside,
// `got` bytes into it.
Error shortHeader(const Error& streamErr, size_t got) {
  if (streamErr == base::ErrEOF) return got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
  return streamErr;
}

// A run of consecutive frames, checked by one worker as a unit: a slot of
// the walk's WorkerRing.
struct Batch {
  struct Frame {
    const uint8_t* head;  // the page header; the frame follows it
    size_t len;           // of the frame
    uint32_t pgno;
    bool counted;
  };
  // Written by the reading thread before the batch is published, and only
  // read while it is out: the reading thread may still look at chunk.
  Frame frames[kBatch];
  size_t n = 0;
  uint64_t chunk = 0;  // the window chunk holding the first frame
  // Filled by the worker: the first frame that failed (n when none) and its
  // error, and what the frames before it add to the sums.
  size_t failed = 0;
  Error err;
  CheckedFrames sums;
};

class PageWalk {
 public:
  PageWalk(PageWalkHost& host, const Header& header, const crc64::ZeroShift& pageShift, int threads)
      : host_(host),
        pageSize_(header.PageSize),
        batchFrames_(std::clamp<size_t>(kBatchPages / header.PageSize, 4, kBatch)),
        snapshotSums_(header.IsSnapshot() && !header.NoChecksum()),
        lockPgno_(header.LockPgno()),
        pageShift_(pageShift),
        frameShift_(*crc64::FrameShift(header.PageSize)),
        win_(host.Stream()),
        buf_(header.PageSize),
        batches_(std::make_unique<Batch[]>(kBatches)),
        help_(MakeWorker()),
        ring_(kBatches, 1, threads, [this] { return MakeWorker(); }) {}

  // Runs the walk, then hands what it read and did not use back to the host.
  PageCheckResult Run(const PageCheckHooks& hooks) {
    PageCheckResult res = Walk(hooks);
    ring_.Stop();  // no worker reads the window's chunks from here on
    win_.Stop();
    host_.GiveBack(win_.TakeRest());
    return res;
  }

 private:
  enum class Got { kAll, kShort, kEarlierFailed };
  enum class Layout { kOurs, kOther, kEarlierFailed };

  PageCheckResult Walk(const PageCheckHooks& hooks);
  PageCheckResult TakeOldest();
  PageCheckResult Account(const Batch& b);
  PageCheckResult Drain();
  PageCheckResult Fail(Error err, int page, bool decoder);
  Got Need(size_t n);
  Layout FrameLayout(size_t& frameLen);

  // The batch being filled, after the last one handed to the workers.
  Batch& Filling() { return batches_[ring_.Next()]; }
  bool Empty() { return ring_.Empty() && Filling().n == 0; }
  void Add(const Batch::Frame& f, uint64_t chunk);
  void Retire();
  Batch& Oldest();
  uint64_t OldestChunk() const { return batches_[ring_.OldestSlot()].chunk; }
  void Pop() {
    batches_[ring_.OldestSlot()].n = 0;
    ring_.Pop();
    Release();
  }
  // Tells the window which chunks no frame in flight lies in any more.
  void Release() { win_.Release(Empty() ? win_.ChunkNo() : OldestChunk()); }

  WorkerRing::SlotWork MakeWorker();
  void Check(LZ4FrameReader& zr, std::vector<uint8_t>& page, Batch& b) const;

  PageWalkHost& host_;
  const uint32_t pageSize_;
  const size_t batchFrames_;  // frames in a full batch
  const bool snapshotSums_;
  const uint32_t lockPgno_;
  const uint8_t pageHC_ = PageDescriptorChecksum();
  const crc64::ZeroShift& pageShift_;
  // Moves the file checksum's register across one page header and page. A
  // frame adds Update(0, header) moved across the page, then the page's own
  // CRC, so a run of frames can be summed apart from what precedes it and
  // joined on afterwards.
  const crc64::ZeroShift& frameShift_;
  Window win_;
  std::vector<uint8_t> buf_;  // a page decoded on this thread
  int oldestPage_ = 0;        // the first page of the oldest batch
  PageCheckResult earlier_;   // an earlier page's failure met by Need
  std::unique_ptr<Batch[]> batches_;
  // This thread's own frame check, for batches no worker has taken while it
  // waits for the oldest.
  const WorkerRing::SlotWork help_;
  WorkerRing ring_;  // last: stopped before the batches and the window go
};

void PageWalk::Add(const Batch::Frame& f, uint64_t chunk) {
  Batch& b = Filling();
  if (b.n == 0) b.chunk = chunk;
  b.frames[b.n++] = f;
  if (b.n == batchFrames_) {
    ring_.Publish();
    Retire();
  }
}

// Takes back the batches the workers have already finished, oldest first,
// without waiting, so that their chunks go back to the read-ahead early. A
// failed batch stays for TakeOldest, which reports it in its turn.
void PageWalk::Retire() {
  while (!ring_.Empty() && ring_.OldestDone()) {
    if (Account(batches_[ring_.OldestSlot()]).err) return;
  }
}

Batch& PageWalk::Oldest() {
  if (ring_.Empty()) ring_.Publish();  // the batch being filled is the oldest
  return batches_[ring_.OldestHelping(help_)];
}

WorkerRing::SlotWork PageWalk::MakeWorker() {
  struct State {
    explicit State(uint32_t pageSize) : page(pageSize) {}
    LZ4FrameReader zr;
    std::vector<uint8_t> page;
  };
  return [this, s = std::make_shared<State>(pageSize_)](size_t slot) { Check(s->zr, s->page, batches_[slot]); };
}

// Runs the sequential frame code on each frame, up to the first failure.
void PageWalk::Check(LZ4FrameReader& zr, std::vector<uint8_t>& page, Batch& b) const {
  b.sums = CheckedFrames();
  b.failed = b.n;
  b.err = Error();
  for (size_t i = 0; i < b.n; ++i) {
    const Batch::Frame& f = b.frames[i];
    const base::ConstBytes frame(f.head + PageHeaderSize, f.len);
    uint64_t body = 0;
    if (Error err = CheckPageFrame(zr, frame, page, body)) {
      b.failed = i;
      b.err = std::move(err);
      return;
    }
    b.sums.hash = frameShift_(b.sums.hash) ^ pageShift_(crc64::Update(0, f.head, PageHeaderSize)) ^ body;
    ++b.sums.count;
    if (f.counted) {
      uint8_t be[4];
      PutU32(be, f.pgno);
      const uint64_t head = crc64::Update(crc64::kInit, be, sizeof be);
      b.sums.pages ^= crc64::Finish(pageShift_(head) ^ body) | ChecksumFlag;
      b.sums.anyCounted = true;
    }
  }
}

// Takes back the oldest batch into the sums; its first error, if any.
PageCheckResult PageWalk::TakeOldest() { return Account(Oldest()); }

// The oldest batch, done, into the sums; its first error, if any, which
// leaves it in place.
PageCheckResult PageWalk::Account(const Batch& b) {
  if (b.failed < b.n) return {b.err, oldestPage_ + static_cast<int>(b.failed), true};
  host_.AddCheckedFrames(b.sums);
  oldestPage_ += static_cast<int>(b.n);
  Pop();
  return {};
}

PageCheckResult PageWalk::Drain() {
  while (!Empty()) {
    if (PageCheckResult res = TakeOldest(); res.err) return res;
  }
  return {};
}

// An error met on this thread for page i stands only if no earlier page failed.
PageCheckResult PageWalk::Fail(Error err, int page, bool decoder) {
  if (PageCheckResult res = Drain(); res.err) return res;
  return {std::move(err), page, decoder};
}

// n bytes at the window's cursor. When they need the next chunk, the frames
// still in it from its last round are taken back first; one of them failing
// ends the walk with its error (in earlier_).
PageWalk::Got PageWalk::Need(size_t n) {
  if (win_.Avail() >= n) return Got::kAll;
  if (win_.Moves(n)) {
    while (!Empty() && OldestChunk() + kChunks <= win_.ChunkNo() + 1) {
      if ((earlier_ = TakeOldest()).err) return Got::kEarlierFailed;
    }
    Release();
  }
  return win_.Need(n) ? Got::kAll : Got::kShort;
}

// What follows the page header at the cursor: a whole page frame of our
// writer's layout (its length then in frameLen), or anything else, including
// a frame the stream ends or fails inside.
PageWalk::Layout PageWalk::FrameLayout(size_t& frameLen) {
  auto notThere = [](Got g) { return g == Got::kEarlierFailed ? Layout::kEarlierFailed : Layout::kOther; };
  constexpr size_t kHead = PageHeaderSize + kDescriptorLen + kWordLen;
  if (Got g = Need(kHead); g != Got::kAll) return notThere(g);
  const uint8_t* d = win_.At() + PageHeaderSize;
  if (ReadLE32(d) != kFrameMagic || d[4] != kPageFLG || d[5] != kPageBD || d[6] != pageHC_) return Layout::kOther;
  const uint32_t w = ReadLE32(d + kDescriptorLen);
  const size_t size = w & ~kStoredBlock;
  if (w == 0 || size > kPageBlock) return Layout::kOther;
  if (Got g = Need(kHead + size + kWordLen); g != Got::kAll) return notThere(g);
  if (ReadLE32(win_.At() + kHead + size) != 0) return Layout::kOther;
  if (Got g = Need(kHead + size + 2 * kWordLen); g != Got::kAll) return notThere(g);
  frameLen = kDescriptorLen + kWordLen + size + 2 * kWordLen;
  return Layout::kOurs;
}

PageCheckResult PageWalk::Walk(const PageCheckHooks& hooks) {
  for (int i = 0;; ++i) {
    if (hooks.before) {
      host_.SetWalked(win_.Used());
      if (Error err = hooks.before()) return Fail(err, i, false);
    }
    switch (Need(PageHeaderSize)) {
      case Got::kAll: break;
      case Got::kShort: return Fail(shortHeader(win_.Err(), win_.Avail()), i, true);
      case Got::kEarlierFailed: return earlier_;
    }
    PageHeader hdr;
    hdr.Pgno = GetU32(win_.At());
    hdr.Flags = GetU16(win_.At() + 4);
    if (hdr.IsZero()) {
      if (PageCheckResult res = Drain(); res.err) return res;
      host_.AddPageHeader(win_.At());
      win_.Skip(PageHeaderSize);
      host_.EndPages();
      return {};
    }
    if (Error err = hdr.Validate()) return Fail(err, i, true);
    size_t frameLen = 0;
    const Layout layout = FrameLayout(frameLen);
    if (layout == Layout::kEarlierFailed) return earlier_;
    if (layout == Layout::kOurs) {
      if (ring_.Full()) {
        if (PageCheckResult res = TakeOldest(); res.err) return res;
      }
      Add({win_.At(), frameLen, hdr.Pgno, snapshotSums_ && hdr.Pgno != lockPgno_}, win_.ChunkNo());
      win_.Skip(PageHeaderSize + frameLen);
      win_.Prefetch();
    } else {
      if (PageCheckResult res = Drain(); res.err) return res;
      host_.AddPageHeader(win_.At());
      win_.Skip(PageHeaderSize);
      if (Error err = host_.DecodeFrame(win_, buf_, hdr.Pgno)) return {err, i, true};
    }
    if (hooks.after) {
      host_.SetWalked(win_.Used());
      if (Error err = hooks.after(hdr)) {
        if (PageCheckResult res = Drain(); res.err) return res;
        return {err, i, false};
      }
    }
  }
}

}  // namespace

PageCheckResult WalkPagesOnWorkers(PageWalkHost& host, const Header& header, const crc64::ZeroShift& pageShift,
                                   const PageCheckHooks& hooks, int threads) {
  PageWalk walk(host, header, pageShift, threads);
  return walk.Run(hooks);
}

}  // namespace pgf
