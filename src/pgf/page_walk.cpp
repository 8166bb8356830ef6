// The reading thread reads the stream in large chunks and walks the frames
// where the reads put them, exactly as the sequential path would walk the
// stream; each frame that has our writer's layout is handed, in place, to
// the workers, a batch at a time. A worker runs the sequential frame code on
// those bytes, so its errors are the sequential ones. The reading thread
// takes the results back in file order, shifting each page's CRC into the
// file checksum, and reports the first failing page. A frame of any other
// layout, or one the stream fails inside, is decoded on the reading thread
// from the chunk and then the rest of the stream, once every earlier frame
// is accounted for. What the walk read past the end-of-pages marker goes
// back to the host, where Close finds it.
//
// The reading thread's cost per frame is what limits the walk: frames are
// never copied after the stream's read (the kernel writes them straight into
// a chunk), and workers are woken, and their results taken back, a batch at
// a time.
#include "pgf/page_walk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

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
constexpr size_t kChunkSize = 1 << 20;
constexpr size_t kChunks = 8;
constexpr size_t kBatch = 256;
constexpr size_t kBatchPages = 1 << 20;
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
    const base::ConstBytes rest = win_.Rest();
    host_.GiveBack(win_.TakeChunk(), rest, win_.Err());
    return res;
  }

 private:
  enum class Got { kAll, kShort, kEarlierFailed };
  enum class Layout { kOurs, kOther, kEarlierFailed };

  PageCheckResult Walk(const PageCheckHooks& hooks);
  PageCheckResult TakeOldest();
  PageCheckResult Drain();
  PageCheckResult Fail(Error err, int page, bool decoder);
  Got Need(size_t n);
  Layout FrameLayout(size_t& frameLen);

  // The batch being filled, after the last one handed to the workers.
  Batch& Filling() { return batches_[ring_.Next()]; }
  bool Empty() { return ring_.Empty() && Filling().n == 0; }
  void Add(const Batch::Frame& f, uint64_t chunk);
  Batch& Oldest();
  uint64_t OldestChunk() const { return batches_[ring_.OldestSlot()].chunk; }
  void Pop() {
    batches_[ring_.OldestSlot()].n = 0;
    ring_.Pop();
  }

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
  if (b.n == batchFrames_) ring_.Publish();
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
PageCheckResult PageWalk::TakeOldest() {
  const Batch& b = Oldest();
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
      host_.SetAhead(win_.Avail());
      if (Error err = hooks.before()) return Fail(err, i, false);
    }
    switch (Need(PageHeaderSize)) {
      case Got::kAll:
        break;
      case Got::kShort:
        return Fail(shortHeader(win_.Err(), win_.Avail()), i, true);
      case Got::kEarlierFailed:
        return earlier_;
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
    } else {
      if (PageCheckResult res = Drain(); res.err) return res;
      host_.AddPageHeader(win_.At());
      win_.Skip(PageHeaderSize);
      if (Error err = host_.DecodeFrame(win_, buf_, hdr.Pgno)) return {err, i, true};
    }
    if (hooks.after) {
      host_.SetAhead(win_.Avail());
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
