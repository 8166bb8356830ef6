#include "tarnwell/recovery/recovery_rebuild.h"

#include "base/bufio.h"
#include "base/format.h"
#include "pgf/decoder.h"
#include "tarnwell/recovery/recovery_checksums.h"
#include "tarnwell/recovery/sqlite_coverage.h"

namespace tarnwell {

using base::Context;
using base::Error;

namespace {

class FileWriterAt final : public PageWriterAt {
 public:
  explicit FileWriterAt(base::File& f) : f_(f) {}
  base::IOResult WriteAt(base::ConstBytes p, int64_t off) override { return f_.WriteAt(p, off); }

 private:
  base::File& f_;
};

int64_t pageOffset(uint32_t pgno, uint32_t pageSize) {
  return static_cast<int64_t>(pgno - 1) * static_cast<int64_t>(pageSize);
}

// The pages of a decoder whose header is read, written where they belong;
// then the file cut or extended to the file's size.
Error applyPages(const Context& ctx, pgf::Decoder& dec, base::File& dst, PageSet& present,
                 const std::function<void()>& onPage) {
  const pgf::Header& h = dec.Header();
  if (h.IsSnapshot()) {
    if (Error err = dst.Truncate(0)) return err;
    present.Clear();
  }
  std::vector<uint8_t> buf(h.PageSize);
  for (;;) {
    if (Error err = ctx.Err()) return err;
    pgf::PageHeader ph;
    Error err = dec.DecodePage(ph, base::Bytes(buf));
    if (err == base::ErrEOF) break;  // the end of the pages, by identity
    if (err) return err;
    base::IOResult w = dst.WriteAt(base::ConstBytes(buf), pageOffset(ph.Pgno, h.PageSize));
    if (w.err) return w.err;
    present.Add(ph.Pgno);
    if (onPage) onPage();
  }
  if (Error err = dec.Close()) return err;
  if (Error err = dst.Truncate(static_cast<int64_t>(h.Commit) * h.PageSize)) return err;
  present.TruncateAbove(h.Commit);
  return Error();
}

base::Result<std::vector<uint32_t>> zeroFillable(const Context& ctx, base::File& db, const pgf::Header& header,
                                                 const PageSet& present) {
  PagePresentFunc isPresent = [&](uint32_t p) { return present.Contains(p); };
  PageReadFunc readPage = [&](uint32_t p) -> base::Result<std::vector<uint8_t>> {
    if (Error err = ctx.Err()) return err;
    std::vector<uint8_t> buf(header.PageSize);
    base::IOResult r = db.ReadAt(base::Bytes(buf), pageOffset(p, header.PageSize));
    if (r.err) return r.err;
    return buf;
  };
  auto missing = missingSQLitePages(ctx, header.PageSize, header.Commit, isPresent, readPage);
  if (!missing) return base::Errorf("recovery page coverage: %w", missing.error());
  return missing;
}

}  // namespace

base::Result<RebuiltDatabase> rebuildRecoveryDatabase(const Context& ctx, base::File& db,
                                                      const std::vector<recoveryCandidate>& selected,
                                                      RecoveryReport& report, const RecoveryProgressFunc& progress) {
  // Progress is told every so many pages: a page is only a few microseconds.
  constexpr int64_t kPagesPerReport = 256;
  RecoveryProgress p{RecoveryProgress::Stage::kApplying};
  p.totalFiles = static_cast<int64_t>(selected.size());
  std::function<void()> onPage;
  if (progress) {
    progress(p);
    onPage = [&p, &progress] {
      if (++p.pages % kPagesPerReport == 0) progress(p);
    };
  }
  RebuiltDatabase rebuilt;
  pgf::Header& header = rebuilt.header;
  PageSet present;
  const recoveryCandidate* prev = nullptr;
  for (const recoveryCandidate& c : selected) {
    if (Error err = ctx.Err()) return err;
    // An open copy is read through its own handle (it has no name); one
    // kept by name past the descriptor budget is opened for the read.
    base::File named;
    base::Reader* src = c.copy.get();
    if (c.copy) {
      if (auto pos = c.copy->Seek(0, SEEK_SET); !pos) return pos.error();
    } else {
      auto opened = base::File::OpenRead(c.path);
      if (!opened) return opened.error();
      named = std::move(*opened);
      src = &named;
    }
    base::BufferedReader buffered(*src);
    AppliedHeader applied = applyRecoveryPGF(ctx, db, buffered, header.PageSize, present, onPage);
    Error closeErr = named.is_open() ? named.Close() : Error();
    if (applied.err) return applied.err;
    if (closeErr) return closeErr;
    if (prev) {
      if (Error err = checkRecoveryChainLink(prev->info, rebuilt.postApply, c.info, applied.header)) return err;
    }
    header = applied.header;
    rebuilt.postApply = applied.postApply;
    prev = &c;
    if (progress) {
      p.files++;
      progress(p);
    }
  }

  auto zero = zeroFillable(ctx, db, header, present);
  if (!zero) return zero.error();
  report.ZeroFilledPages = std::move(*zero);
  FileWriterAt writer(db);
  if (Error err = zeroRecoveryPages(ctx, writer, header.PageSize, report.ZeroFilledPages)) return err;
  if (Error err = db.Sync()) return err;
  return rebuilt;
}

AppliedHeader applyRecoveryPGF(const Context& ctx, base::File& dst, base::Reader& src, uint32_t pageSize,
                               PageSet& present, const std::function<void()>& onPage) {
  AppliedHeader out;
  pgf::Decoder dec(src);
  // The copy was checked when it was staged; Close reads its index only to
  // verify the file, so the entries need not be kept.
  dec.SetPageIndexVisitor([](uint32_t, const pgf::PageIndexElem&) {});
  if (Error err = dec.DecodeHeader()) return {out.header, err};
  out.header = dec.Header();
  if (pageSize != 0 && pageSize != out.header.PageSize) {
    out.err = Error::New("recovery source page size changed");
  } else {
    out.err = applyPages(ctx, dec, dst, present, onPage);
    if (!out.err) out.postApply = dec.Trailer().PostApplyChecksum;
  }
  return out;
}

Error zeroRecoveryPages(const Context& ctx, PageWriterAt& dst, uint32_t pageSize, const std::vector<uint32_t>& pages) {
  if (Error err = ctx.Err()) return err;
  if (pages.empty()) return Error();
  std::vector<uint8_t> zero(pageSize, 0);
  for (uint32_t p : pages) {
    if (Error err = ctx.Err()) return err;
    base::IOResult w = dst.WriteAt(base::ConstBytes(zero), pageOffset(p, pageSize));
    if (w.err) return w.err;
    if (w.n < pageSize) return base::ErrShortWrite;
  }
  return Error();
}

}  // namespace tarnwell
