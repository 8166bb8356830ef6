#include "tarnwell/recovery/validated_pgf.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/behind_flush.h"
#include "base/bufio.h"
#include "base/format.h"
#include "base/thread_annotations.h"
#include "pgf/decoder.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

using base::Error;
using pgf::TXID;

namespace {

// The copy's one buffer. Its pieces are large enough that system calls do
// not count, small enough that the buffer adds little to staging's peak
// (it is alive while a large file is checked).
constexpr size_t kCopyBufferSize = 256 << 10;
// A copy the caller keeps (an upload written into place) takes larger
// pieces: a producer on another thread (a compaction's merge) hands its
// output over a piece at a time, and waits for each handoff.
constexpr size_t kKeptCopyBufferSize = 1 << 20;
// Checking on the calling thread reads the copy back through a read buffer:
// the decoder takes a page in many small exact pieces. (With workers the
// decoder reads large chunks itself.)
constexpr size_t kReadBackBufferSize = 1 << 20;
// From this many bytes of stream on, the rest of the copy goes on in a
// thread of its own while the calling thread checks what is already copied,
// with the frames fanned out to the decoder's workers. Starting threads
// costs more than checking a small file's few frames after the copy, which
// showed in many-file recoveries.
constexpr int64_t kBesideFromBytes = 4 << 20;

// Marks a failure of the staged copy itself; the message stays the cause's.
struct LocalStagingFailure {};
Error local(Error err) {
  if (!err) return err;
  return Error::Typed(err.message(), LocalStagingFailure{}, {err});
}

// What the check's reads give once the copy has failed. Never reported: the
// copy's own error is.
const Error errCopyFailed = Error::New("copy of the stream failed");

// What the check reads: the file from its start, and whether the whole file
// reaches a given length (which may mean waiting for the rest of it).
class CheckSource : public base::Reader {
 public:
  virtual base::Result<bool> Holds(int64_t end) = 0;
};

// The copy, read back from its start at explicit offsets, so that reading
// never moves the position the copy writes at. While the copy goes on, a
// read waits for bytes beyond those already read; once the copy has ended,
// its end is the end of the stream; once it has failed, reads fail.
// Nothing ever waits for the reading side.
class ReadBack final : public CheckSource {
 public:
  explicit ReadBack(base::File& f) : f_(f) {}

  // The copy has reached `total` bytes.
  void Wrote(int64_t total) EXCLUDES(mu_) {
    bool wake;
    {
      base::MutexLock lock(mu_);
      written_ = total;
      wake = waiting_;
    }
    if (wake) cv_.notify_one();
  }
  // The copy has ended, successfully or not; only the first call counts.
  void End(bool ok) EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (ended_) return;
      ended_ = true;
      failed_ = !ok;
    }
    cv_.notify_all();
  }

  base::IOResult Read(base::Bytes p) override {
    if (p.empty()) return {};
    int64_t avail;
    {
      base::MutexLock lock(mu_);
      while (!ended_ && written_ <= pos_) Await(lock);
      if (failed_) return {0, errCopyFailed};
      avail = written_ - pos_;
    }
    if (avail == 0) return {0, base::ErrEOF};
    const size_t n = static_cast<size_t>(std::min<int64_t>(avail, static_cast<int64_t>(p.size())));
    base::IOResult res = f_.ReadAt(p.first(n), pos_);
    pos_ += static_cast<int64_t>(res.n);
    if (res.err && !base::Is(res.err, base::ErrEOF)) res.err = local(res.err);
    return res;
  }

  // Whether the file's size, once the copy has ended, is at least `end`.
  base::Result<bool> Holds(int64_t end) override EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      while (!ended_) Await(lock);
      if (failed_) return errCopyFailed;
    }
    auto st = f_.Stat();
    if (!st) return local(st.error());
    return st->size >= end;
  }

 private:
  // One wait for the copy's next step; the writer signals only when someone
  // waits, which keeps a copy that runs ahead free of wake-ups.
  void Await(base::MutexLock& lock) REQUIRES(mu_) {
    waiting_ = true;
    lock.Wait(cv_);
    waiting_ = false;
  }

  base::File& f_;
  base::Mutex mu_;
  std::condition_variable cv_;
  int64_t written_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  bool waiting_ GUARDED_BY(mu_) = false;
  int64_t pos_ = 0;  // the reading side's own
};

// The stream itself, read once from its start, for a check that keeps no
// copy. A failed read is remembered: like a failed copy, it is reported in
// preference to whatever the check made of it. Holds reads ahead the few
// bytes it needs and hands them to the next reads.
class StreamSource final : public CheckSource {
 public:
  StreamSource(const base::Context& ctx, base::Reader& rd) : rd_(ctx, rd) {}

  base::IOResult Read(base::Bytes p) override {
    if (p.empty()) return {};
    if (held_.size() > taken_) {
      const size_t n = std::min(p.size(), held_.size() - taken_);
      std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(taken_), n, p.begin());
      taken_ += n;
      return {n, Error()};
    }
    return ReadStream(p);
  }

  base::Result<bool> Holds(int64_t end) override {
    if (held_.size() == taken_) {
      held_.clear();
      taken_ = 0;
    }
    while (read_ < end) {
      uint8_t buf[64];
      const size_t want = static_cast<size_t>(std::min<int64_t>(end - read_, sizeof buf));
      base::IOResult res = ReadStream(base::Bytes(buf, want));
      held_.insert(held_.end(), buf, buf + res.n);
      if (base::Is(res.err, base::ErrEOF)) return false;
      if (res.err) return res.err;
    }
    return true;
  }

  // Reads the rest of the stream, as a copy would; the stream's failure, if
  // it failed at any point.
  Error Finish() {
    auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyBufferSize);
    while (!failed_) {
      base::IOResult res = ReadStream(base::Bytes(buf.get(), kCopyBufferSize));
      if (res.err) break;
    }
    return err_;
  }

 private:
  base::IOResult ReadStream(base::Bytes p) {
    if (failed_) return {0, err_};
    base::IOResult res = rd_.Read(p);
    read_ += static_cast<int64_t>(res.n);
    if (res.err && !base::Is(res.err, base::ErrEOF)) {
      failed_ = true;
      err_ = res.err;
    }
    return res;
  }

  contextPGFReader rd_;
  int64_t read_ = 0;           // bytes taken from the stream
  std::vector<uint8_t> held_;  // read ahead by Holds, not yet handed out
  size_t taken_ = 0;
  bool failed_ = false;
  Error err_;
};

// Copies the stream into the file in large pieces, read straight into one
// buffer and written out as they come, telling `back` how far the copy is.
// A copy the caller keeps (writeback) starts its writeback as it goes.
// Such a copy is also flushed behind as it goes (BehindFlush).
class StreamCopy {
 public:
  StreamCopy(const base::Context& ctx, base::Reader& rd, base::File& f, ReadBack& back, bool writeback)
      : cr_(ctx, rd),
        f_(f),
        back_(back),
        writeback_(writeback),
        bufSize_(writeback ? kKeptCopyBufferSize : kCopyBufferSize),
        buf_(std::make_unique_for_overwrite<uint8_t[]>(bufSize_)) {
    if (writeback) flush_.emplace(f);
  }

  // Copies until the stream has ended or failed (true; err() then says
  // whether it failed) or at least `upTo` bytes are in the file (false).
  bool Run(int64_t upTo) {
    while (copied_ < upTo) {
      base::IOResult res = cr_.Read(base::Bytes(buf_.get(), bufSize_));
      if (res.n > 0) {
        if (base::IOResult w = f_.Write(base::ConstBytes(buf_.get(), res.n)); w.err) {
          if (flush_) (void)flush_->Finish(false);
          return End(local(w.err));
        }
        copied_ += static_cast<int64_t>(res.n);
        back_.Wrote(copied_);
        if (writeback_ && copied_ - started_ >= kWritebackEvery) {
          // Advisory: the caller's flush is what counts.
          (void)f_.StartWriteback(started_, copied_ - started_);
          started_ = copied_;
        }
        if (flush_) flush_->Wrote(copied_);
      }
      if (res.err) {
        if (!base::Is(res.err, base::ErrEOF)) {
          if (flush_) (void)flush_->Finish(false);
          return End(res.err);
        }
        // A complete copy's rest is flushed while the check reads it to
        // its end; a failed flush is still the copy's failure.
        back_.End(true);
        return End(flush_ ? local(flush_->Finish(true)) : Error());
      }
    }
    return false;
  }
  const Error& err() const { return err_; }

 private:
  // (Of two calls to back_.End only the first counts.)
  bool End(Error err) {
    err_ = std::move(err);
    back_.End(!err_);
    return true;
  }

  static constexpr int64_t kWritebackEvery = 8 << 20;

  contextPGFReader cr_;
  base::File& f_;
  ReadBack& back_;
  const bool writeback_;
  const size_t bufSize_;
  std::unique_ptr<uint8_t[]> buf_;
  int64_t copied_ = 0;
  int64_t started_ = 0;                     // the copy's writeback has started below here
  std::optional<base::BehindFlush> flush_;  // a kept copy's
  Error err_;
};

// Where a page's frame starts in the staged file. Frames follow one another
// without a gap, so a frame's size is where the next one (or the end-of-pages
// marker) starts less its own start; not storing it keeps a snapshot's list
// at 16 bytes a page.
struct SeenPage {
  int64_t offset;
  uint32_t pgno;
};

// The frames read, ascending by pgno, and where the end-of-pages marker
// starts. Held in fixed blocks: the list grows with the frames actually read
// (never from what the header claims) and never moves what it holds.
class Seen {
 public:
  void Add(SeenPage p) {
    if ((n_ & kMask) == 0) blocks_.push_back(std::make_unique_for_overwrite<SeenPage[]>(kMask + 1));
    blocks_.back()[n_ & kMask] = p;
    ++n_;
  }
  size_t size() const { return n_; }
  const SeenPage& operator[](size_t i) const { return blocks_[i >> kShift][i & kMask]; }
  int64_t SizeOf(size_t i) const { return (i + 1 < n_ ? (*this)[i + 1].offset : end) - (*this)[i].offset; }
  // Where pgno's frame is in the list, or size() when there is none. `hint`
  // is tried first: an index lists its pages in the frames' order.
  size_t Find(uint32_t pgno, size_t hint) const {
    if (hint < n_ && (*this)[hint].pgno == pgno) return hint;
    size_t lo = 0, hi = n_;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if ((*this)[mid].pgno < pgno) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo < n_ && (*this)[lo].pgno == pgno ? lo : n_;
  }

  int64_t end = 0;

 private:
  static constexpr size_t kShift = 12;  // 4096 pages, 64 KiB a block
  static constexpr size_t kMask = (size_t{1} << kShift) - 1;
  std::vector<std::unique_ptr<SeenPage[]>> blocks_;
  size_t n_ = 0;
};

// Steps through the page frames, checking order and bounds and recording
// where each frame lies. With threads > 0 the decoder checks the frames'
// contents on worker threads; the outcome is the same as checking them one
// after another.
Error decodePages(const base::Context& ctx, pgf::Decoder& dec, const pgf::Header& hdr, int threads, Seen& seen) {
  const uint32_t lockPgno = hdr.LockPgno();
  uint32_t prev = 0;
  int64_t start = 0;
  pgf::Decoder::PageCheckHooks hooks;
  hooks.before = [&]() -> Error {
    if (Error err = ctx.Err()) return err;
    start = dec.Offset();
    return Error();
  };
  hooks.after = [&](const pgf::PageHeader& ph) -> Error {
    if (ph.Pgno <= prev || ph.Pgno > hdr.Commit || ph.Pgno == lockPgno) {
      return base::Errorf("invalid PGF page order or bounds: %d", ph.Pgno);
    }
    seen.Add({start, ph.Pgno});
    prev = ph.Pgno;
    return Error();
  };
  pgf::Decoder::PageCheckResult res = dec.CheckPages(hooks, threads);
  if (res.err) return res.decoder ? base::Errorf("PGF page: %w", res.err) : res.err;
  seen.end = start;
  return Error();
}

// The index must name exactly the frames that were read, where they lie.
// Entries are checked as the decoder reads them, with two bits per frame;
// the outcome is the one a check over the finished map (a later entry for a
// page replacing an earlier one) would give.
class IndexCheck {
 public:
  explicit IndexCheck(const Seen& seen) : seen_(seen), present_(seen.size(), false), matched_(seen.size(), false) {}

  void Visit(uint32_t pgno, const pgf::PageIndexElem& e) {
    const size_t i = seen_.Find(pgno, next_);
    if (i == seen_.size()) {
      // Once more pages are unknown than frames were read, the count cannot
      // match whatever follows; recording more would only let the set grow
      // with the index (a few bytes of file buy a node each).
      if (unknown_.size() <= seen_.size()) unknown_.insert(pgno);
    } else {
      present_[i] = true;
      matched_[i] = seen_[i].offset == e.Offset && seen_.SizeOf(i) == e.Size;
      next_ = i + 1;
    }
  }

  Error Result() const {
    size_t entries = unknown_.size() + static_cast<size_t>(std::count(present_.begin(), present_.end(), true));
    if (entries != seen_.size()) return Error::New("PGF index page count mismatch");
    if (!unknown_.empty()) return base::Errorf("PGF index does not match page %d", *unknown_.begin());
    for (size_t i = 0; i < matched_.size(); ++i) {
      if (!matched_[i]) return base::Errorf("PGF index does not match page %d", seen_[i].pgno);
    }
    return Error();
  }

 private:
  const Seen& seen_;
  std::vector<bool> present_;
  std::vector<bool> matched_;
  std::set<uint32_t> unknown_;  // entries for pages no frame holds, at most one more than the frames
  size_t next_ = 0;             // where the next entry's frame probably is
};

// What a passing check hands to the staged file.
struct Checked {
  pgf::Header header;
  pgf::PageIndex index;
};

// Reads the copy back from its start and checks all of it.
Error validate(const base::Context& ctx, CheckSource& back, int threads, int level, TXID minTXID, TXID maxTXID,
               bool keepIndex, Checked& out) {
  std::optional<base::BufferedReader> br;
  base::Reader* src = &back;
  if (threads == 0) src = &br.emplace(back, kReadBackBufferSize);
  pgf::Decoder dec(*src);

  if (Error err = dec.DecodeHeader()) return base::Errorf("PGF header: %w", err);
  const pgf::Header hdr = dec.Header();
  if (hdr.MinTXID != minTXID || hdr.MaxTXID != maxTXID) return Error::New("PGF transaction identity mismatch");
  if (level == SnapshotLevel && !hdr.IsSnapshot()) {
    return Error::New("snapshot level requires a full snapshot starting at TXID 1");
  }

  Seen seen;
  if (Error err = decodePages(ctx, dec, hdr, threads, seen)) return err;

  auto holds = back.Holds(dec.Offset() + pgf::TrailerSize);
  if (!holds) return holds.error();
  if (!*holds) return Error::New("truncated PGF trailer");

  IndexCheck check(seen);
  dec.SetPageIndexVisitor([&](uint32_t pgno, const pgf::PageIndexElem& e) { check.Visit(pgno, e); });
  if (Error err = dec.Close()) return base::Errorf("PGF checksum or index: %w", err);
  if (Error err = check.Result()) return err;

  if (hdr.IsSnapshot()) {
    const uint32_t want = hdr.Commit >= hdr.LockPgno() ? hdr.Commit - 1 : hdr.Commit;
    if (seen.size() != want) {
      return base::Errorf("incomplete PGF snapshot: %d pages, expected %d", seen.size(), want);
    }
  }
  out.header = hdr;
  // Once checked against the frames, the index's entries are exactly the
  // frames' pages, offsets and sizes.
  if (keepIndex) {
    for (size_t i = 0; i < seen.size(); ++i) {
      out.index.emplace_hint(out.index.end(), seen[i].pgno,
                             pgf::PageIndexElem{level, minTXID, maxTXID, seen[i].offset, seen.SizeOf(i)});
    }
  }
  return Error();
}

}  // namespace

bool IsLocalStagingFailure(const Error& err) { return base::As<LocalStagingFailure>(err) != nullptr; }

ValidatedPGF::~ValidatedPGF() {
  if (file_.is_open()) (void)Close();
}

Error ValidatedPGF::Close() {
  const std::string name = file_.name();
  Error closeErr = file_.Close();
  Error removeErr = named_ ? base::Remove(name) : Error();
  return closeErr ? closeErr : removeErr;
}

base::Result<std::unique_ptr<ValidatedPGF>> StagePGF(const base::Context& ctx, base::Reader& rd, int level,
                                                     TXID minTXID, TXID maxTXID) {
  return StagePGF(ctx, rd, level, minTXID, maxTXID, StageOptions{});
}

// The copy always runs to the end of the stream, and its outcome comes
// first: a check that ran beside it and failed is reported only once the
// copy has succeeded, which gives the answers of copying first and checking
// after. The check runs on the calling thread either way (its memory then
// comes from where staging's memory always came from); only the rest of a
// large copy moves to a thread of its own.
namespace {

// Copies rd into f and checks the copy, reading it back behind the copy.
Error stage(const base::Context& ctx, base::Reader& rd, base::File& f, int level, TXID minTXID, TXID maxTXID,
            const StageOptions& opts, Checked& checked, bool writeback) {
  ReadBack back(f);
  StreamCopy copy(ctx, rd, f, back, writeback);
  Error checkErr;
  auto check = [&](int threads) {
    checkErr = validate(ctx, back, threads, level, minTXID, maxTXID, opts.keepIndex, checked);
  };

  const bool mayOverlap = opts.checkThreads != 0;
  if (!copy.Run(mayOverlap ? kBesideFromBytes : std::numeric_limits<int64_t>::max())) {
    std::jthread rest([&copy] { copy.Run(std::numeric_limits<int64_t>::max()); });
    check(opts.checkThreads < 0 ? pgf::Decoder::DefaultCheckThreads() : opts.checkThreads);
    rest.join();  // the copy reads the stream to its end whatever the check found
  } else if (!copy.err()) {
    // A stream short of kBesideFromBytes, or checking asked of this thread
    // alone: by default a small file's frames are checked here too.
    check(opts.checkThreads >= 0 ? opts.checkThreads : 0);
  }
  if (Error err = copy.err()) {
    // A read that failed because cancellation closed the stream under it is
    // reported as the cancellation.
    if (Error cerr = ctx.Err()) err = cerr;
    return base::Errorf("stage PGF: %w", err);
  }
  return checkErr;
}

}  // namespace

base::Result<std::unique_ptr<ValidatedPGF>> StagePGF(const base::Context& ctx, base::Reader& rd, int level,
                                                     TXID minTXID, TXID maxTXID, StageOptions opts) {
  constexpr const char* kPattern = "tarnwell-validated-*.pgf";
  const std::string dir = base::Getenv(kTempDirEnv);
  auto f = opts.keepName ? base::CreateTemp(dir, kPattern) : base::CreateUnnamedTemp(dir, kPattern);
  if (!f) return local(f.error());
  // From here the object owns the copy: dropping it on any failure closes and
  // removes the file.
  auto v = std::make_unique<ValidatedPGF>(std::move(*f), opts.keepName);
  Checked checked;
  if (Error err = stage(ctx, rd, v->file(), level, minTXID, maxTXID, opts, checked, /*writeback=*/false)) return err;
  if (auto pos = v->Seek(0, SEEK_SET); !pos) return local(pos.error());
  v->Header = checked.header;
  v->Index = std::move(checked.index);
  return v;
}

Error CheckPGF(const base::Context& ctx, base::Reader& rd, int level, TXID minTXID, TXID maxTXID, int checkThreads) {
  StreamSource src(ctx, rd);
  Checked checked;
  Error checkErr = validate(ctx, src, checkThreads < 0 ? pgf::Decoder::DefaultCheckThreads() : checkThreads, level,
                            minTXID, maxTXID, /*keepIndex=*/false, checked);
  if (Error err = src.Finish()) {
    if (Error cerr = ctx.Err()) err = cerr;
    return base::Errorf("stage PGF: %w", err);
  }
  return checkErr;
}

Error StagePGFInto(const base::Context& ctx, base::Reader& rd, base::File& f, int level, TXID minTXID, TXID maxTXID,
                   StageOptions opts) {
  opts.keepIndex = false;
  Checked checked;
  return stage(ctx, rd, f, level, minTXID, maxTXID, opts, checked, /*writeback=*/true);
}

// --- cancellation-aware streams -----------------------------------------------

Error contextPGFReadCloser::Shared::closeReader() {
  std::call_once(once, [this] { closeErr = rc->Close(); });
  return closeErr;
}

base::IOResult contextPGFReadCloser::Read(base::Bytes p) {
  if (!stop) {
    if (Error err = ctx_.Err()) return {0, err};
  }
  return s_->rc->Read(p);
}

Error contextPGFReadCloser::Close() {
  if (stop) stop();
  return closeReader();
}

Error contextPGFReadCloser::closeReader() { return s_->closeReader(); }

contextPGFReadCloser::~contextPGFReadCloser() {
  if (stop) stop();
}

std::unique_ptr<contextPGFReadCloser> newContextPGFReadCloser(const base::Context& ctx,
                                                              std::unique_ptr<base::ReadCloser> reader) {
  std::unique_ptr<contextPGFReadCloser> w(new contextPGFReadCloser(ctx));
  w->s_ = std::make_shared<contextPGFReadCloser::Shared>();
  w->s_->rc = std::move(reader);
  // Closing a stream that does not promise to wake its reader would pull
  // the descriptor from under a read in progress.
  if (w->s_->rc->CloseInterruptsRead()) {
    w->stop = base::AfterFunc(ctx, [s = w->s_] { (void)s->closeReader(); });
  }
  return w;
}

base::IOResult contextPGFReader::Read(base::Bytes p) {
  if (Error err = ctx.Err()) return {0, err};
  return rd.Read(p);
}

}  // namespace tarnwell
