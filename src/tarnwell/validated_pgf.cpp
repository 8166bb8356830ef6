#include "tarnwell/validated_pgf.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/bufio.h"
#include "base/format.h"
#include "pgf/decoder.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

using base::Error;
using pgf::TXID;

namespace {

// The copy reads the stream in large pieces straight into one buffer and
// writes them out as they come: one pass, no second buffer.
constexpr size_t kCopyBufferSize = 1 << 20;
// Reading the copy back goes through a read buffer: the decoder takes a page
// in many small exact pieces, and the buffer's count of bytes handed out is
// the exact file position of each frame.
constexpr size_t kReadBackBufferSize = 1 << 20;

// Where a page's frame starts in the staged file. Frames follow one another
// without a gap, so a frame's size is where the next one (or the end-of-pages
// marker) starts less its own start; not storing it keeps a snapshot's list
// at 16 bytes a page.
struct SeenPage {
  int64_t offset;
  uint32_t pgno;
};

Error copyStream(const base::Context& ctx, base::Reader& rd, base::File& f) {
  contextPGFReader cr(ctx, rd);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyBufferSize]);
  for (;;) {
    base::IOResult res = cr.Read(base::Bytes(buf.get(), kCopyBufferSize));
    if (res.n > 0) {
      if (base::IOResult w = f.Write(base::ConstBytes(buf.get(), res.n)); w.err) return w.err;
    }
    if (res.err) return base::Is(res.err, base::ErrEOF) ? Error() : res.err;
  }
}

// The frames read, ascending by pgno, and where the end-of-pages marker starts.
struct Seen {
  std::vector<SeenPage> pages;
  int64_t end = 0;

  int64_t SizeOf(size_t i) const { return (i + 1 < pages.size() ? pages[i + 1].offset : end) - pages[i].offset; }
};

// Steps through the page frames, checking order and bounds and recording
// where each frame lies. The decoder checks the frames' contents on worker
// threads; the outcome is the same as checking them one after another.
Error decodePages(const base::Context& ctx, pgf::Decoder& dec, const base::BufferedReader& br,
                  const pgf::Header& hdr, int threads, Seen& seen) {
  const uint32_t lockPgno = hdr.LockPgno();
  uint32_t prev = 0;
  int64_t start = 0;
  pgf::Decoder::PageCheckHooks hooks;
  hooks.before = [&]() -> Error {
    if (Error err = ctx.Err()) return err;
    start = br.Consumed();
    return Error();
  };
  hooks.after = [&](const pgf::PageHeader& ph) -> Error {
    if (ph.Pgno <= prev || ph.Pgno > hdr.Commit || ph.Pgno == lockPgno) {
      return base::Errorf("invalid PGF page order or bounds: %d", ph.Pgno);
    }
    seen.pages.push_back({start, ph.Pgno});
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
  IndexCheck(const Seen& seen, pgf::PageIndex* keep, int level, TXID minTXID, TXID maxTXID)
      : seen_(seen),
        present_(seen.pages.size(), false),
        matched_(seen.pages.size(), false),
        keep_(keep),
        level_(level),
        minTXID_(minTXID),
        maxTXID_(maxTXID) {}

  void Visit(uint32_t pgno, const pgf::PageIndexElem& e) {
    auto it = std::lower_bound(seen_.pages.begin(), seen_.pages.end(), pgno,
                               [](const SeenPage& s, uint32_t p) { return s.pgno < p; });
    if (it == seen_.pages.end() || it->pgno != pgno) {
      unknown_.insert(pgno);
    } else {
      size_t i = static_cast<size_t>(it - seen_.pages.begin());
      present_[i] = true;
      matched_[i] = it->offset == e.Offset && seen_.SizeOf(i) == e.Size;
    }
    if (keep_) (*keep_)[pgno] = pgf::PageIndexElem{level_, minTXID_, maxTXID_, e.Offset, e.Size};
  }

  Error Result() const {
    size_t entries = unknown_.size() + static_cast<size_t>(std::count(present_.begin(), present_.end(), true));
    if (entries != seen_.pages.size()) return Error::New("PGF index page count mismatch");
    if (!unknown_.empty()) return base::Errorf("PGF index does not match page %d", *unknown_.begin());
    for (size_t i = 0; i < matched_.size(); ++i) {
      if (!matched_[i]) return base::Errorf("PGF index does not match page %d", seen_.pages[i].pgno);
    }
    return Error();
  }

 private:
  const Seen& seen_;
  std::vector<bool> present_;
  std::vector<bool> matched_;
  std::set<uint32_t> unknown_;  // entries for pages no frame holds
  pgf::PageIndex* keep_;
  int level_;
  TXID minTXID_, maxTXID_;
};

// Reads the staged copy back from its start and checks all of it.
Error validate(const base::Context& ctx, ValidatedPGF& v, int level, TXID minTXID, TXID maxTXID,
               const StageOptions& opts) {
  if (auto pos = v.Seek(0, SEEK_SET); !pos) return pos.error();
  base::BufferedReader br(v.file(), kReadBackBufferSize);
  pgf::Decoder dec(br);

  if (Error err = dec.DecodeHeader()) return base::Errorf("PGF header: %w", err);
  const pgf::Header hdr = dec.Header();
  if (hdr.MinTXID != minTXID || hdr.MaxTXID != maxTXID) return Error::New("PGF transaction identity mismatch");
  if (level == SnapshotLevel && !hdr.IsSnapshot()) {
    return Error::New("snapshot level requires a full snapshot starting at TXID 1");
  }

  Seen seen;
  // Room for every frame the file can hold, so the list never grows by
  // copying (a frame takes at least a page header and a minimal LZ4 frame).
  if (auto size = v.Stat(); size) {
    constexpr int64_t kMinFrame = pgf::PageHeaderSize + 7;
    seen.pages.reserve(static_cast<size_t>(std::min<int64_t>(hdr.Commit, size->size / kMinFrame)));
  }
  // Starting workers costs more than checking a small file's few frames on
  // this thread, so by default only larger files fan out.
  constexpr int64_t kParallelFromBytes = 4 << 20;
  int threads = opts.checkThreads;
  if (threads < 0) {
    auto size = v.Stat();
    threads = size && size->size >= kParallelFromBytes ? pgf::Decoder::DefaultCheckThreads() : 0;
  }
  if (Error err = decodePages(ctx, dec, br, hdr, threads, seen)) return err;

  auto st = v.Stat();
  if (!st) return st.error();
  if (st->size - br.Consumed() < pgf::TrailerSize) return Error::New("truncated PGF trailer");

  pgf::PageIndex index;
  IndexCheck check(seen, opts.keepIndex ? &index : nullptr, level, minTXID, maxTXID);
  dec.SetPageIndexVisitor([&](uint32_t pgno, const pgf::PageIndexElem& e) { check.Visit(pgno, e); });
  if (Error err = dec.Close()) return base::Errorf("PGF checksum or index: %w", err);
  if (Error err = check.Result()) return err;

  if (hdr.IsSnapshot()) {
    const uint32_t want = hdr.Commit >= hdr.LockPgno() ? hdr.Commit - 1 : hdr.Commit;
    if (seen.pages.size() != want) {
      return base::Errorf("incomplete PGF snapshot: %d pages, expected %d", seen.pages.size(), want);
    }
  }
  if (auto pos = v.Seek(0, SEEK_SET); !pos) return pos.error();
  v.Header = hdr;
  v.Index = std::move(index);
  return Error();
}

}  // namespace

ValidatedPGF::~ValidatedPGF() {
  if (file_.is_open()) (void)Close();
}

Error ValidatedPGF::Close() {
  const std::string name = file_.name();
  Error closeErr = file_.Close();
  Error removeErr = base::Remove(name);
  return closeErr ? closeErr : removeErr;
}

base::Result<std::unique_ptr<ValidatedPGF>> StagePGF(const base::Context& ctx, base::Reader& rd, int level,
                                                     TXID minTXID, TXID maxTXID) {
  return StagePGF(ctx, rd, level, minTXID, maxTXID, StageOptions{});
}

base::Result<std::unique_ptr<ValidatedPGF>> StagePGF(const base::Context& ctx, base::Reader& rd, int level,
                                                     TXID minTXID, TXID maxTXID, StageOptions opts) {
  auto f = base::CreateTemp(base::Getenv(kTempDirEnv), "tarnwell-validated-*.pgf");
  if (!f) return f.error();
  // From here the object owns the copy: dropping it on any failure closes and
  // removes the file.
  auto v = std::make_unique<ValidatedPGF>(std::move(*f));

  if (Error err = copyStream(ctx, rd, v->file())) {
    // A read that failed because cancellation closed the stream under it is
    // reported as the cancellation.
    if (Error cerr = ctx.Err()) err = cerr;
    return base::Errorf("stage PGF: %w", err);
  }
  if (Error err = validate(ctx, *v, level, minTXID, maxTXID, opts)) return err;
  return v;
}

// --- cancellation-aware streams -----------------------------------------------

Error contextPGFReadCloser::Shared::closeReader() {
  std::call_once(once, [this] { closeErr = rc->Close(); });
  return closeErr;
}

base::IOResult contextPGFReadCloser::Read(base::Bytes p) { return s_->rc->Read(p); }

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
  std::unique_ptr<contextPGFReadCloser> w(new contextPGFReadCloser());
  w->s_ = std::make_shared<contextPGFReadCloser::Shared>();
  w->s_->rc = std::move(reader);
  // The after-function holds the shared part, not the wrapper, so it may
  // run after the wrapper is gone.
  w->stop = base::AfterFunc(ctx, [s = w->s_] { (void)s->closeReader(); });
  return w;
}

base::IOResult contextPGFReader::Read(base::Bytes p) {
  if (Error err = ctx.Err()) return {0, err};
  return rd.Read(p);
}

}  // namespace tarnwell
