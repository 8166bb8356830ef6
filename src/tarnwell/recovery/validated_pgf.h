// Staging: no PGF file is trusted while it is only a stream. StagePGF copies
// one stream into a private temporary file and reads the copy back
// completely, checking header, identity, every page frame, page order and
// bounds, checksums, the page index against the real frame positions, the
// trailer and, for snapshots, completeness. Only a file that passes every
// check is handed back; any failure removes the copy and names the first
// check that failed (the text is shown as a rejection reason).
//
// A large stream is read back while it is still being copied: past 4 MiB
// the rest of the copy goes on in a thread of its own, and the calling
// thread checks the copy behind it. The answer is the one copying first and
// checking after gives: the copy always reads the stream to its end, a
// failed copy is reported in preference to anything the check found, and
// the check's answer is reported only once the copy has succeeded.
//
// Also here: the stream wrappers that make reading a remote file respond to
// cancellation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "pgf/pgf.h"

namespace tarnwell {

// The directory for staged copies; unset or empty means the platform's
// temporary directory.
inline constexpr const char* kTempDirEnv = "TARNWELL_TEMP_DIR";

// A staged, fully checked PGF file: the open temporary copy (read/write,
// positioned at 0 when handed out) with its header and page index. Every
// operation of the open file is available on it directly; file() gives the
// handle itself.
//
// Close closes the handle and then removes the copy. A caller that keeps the
// copy instead closes only the handle (file().Close()) and takes over its
// name(). Destroying an object whose handle is still open removes the copy.
// A copy staged without a name (StageOptions::keepName false) is gone once
// its handle is closed; name() then only describes where it was.
class ValidatedPGF final : public base::ReadCloser, public base::Writer, public base::ReaderAt {
 public:
  explicit ValidatedPGF(base::File f, bool named = true) : file_(std::move(f)), named_(named) {}
  ~ValidatedPGF() override;
  ValidatedPGF(const ValidatedPGF&) = delete;
  ValidatedPGF& operator=(const ValidatedPGF&) = delete;

  base::IOResult Read(base::Bytes p) override { return file_.Read(p); }
  base::IOResult Write(base::ConstBytes p) override { return file_.Write(p); }
  base::IOResult ReadAt(base::Bytes p, int64_t off) override { return file_.ReadAt(p, off); }
  base::IOResult WriteAt(base::ConstBytes p, int64_t off) { return file_.WriteAt(p, off); }
  base::Result<int64_t> Seek(int64_t off, int whence) { return file_.Seek(off, whence); }
  base::Error Sync() { return file_.Sync(); }
  base::Error Truncate(int64_t size) { return file_.Truncate(size); }
  base::Result<base::FileStat> Stat() const { return file_.Stat(); }
  const std::string& name() const { return file_.name(); }
  bool named() const { return named_; }
  int fd() const { return file_.fd(); }
  bool is_open() const { return file_.is_open(); }
  base::File& file() { return file_; }

  // Closes the handle, then removes the file even when closing failed.
  // Returns the close error if there was one, else the removal error.
  base::Error Close() override;

 private:
  base::File file_;
  bool named_;

 public:
  pgf::Header Header;
  // Page number -> entry, each carrying the level and TXID range given to
  // StagePGF and an Offset/Size checked against the frames.
  pgf::PageIndex Index;
};

// Copies `rd` to its end (without closing it) into a new temporary file and
// validates the copy as the PGF file of `level` covering minTXID..maxTXID.
// The caller owns the result and must Close it. On failure nothing is left
// behind. Cancellation noticed during the copy is "stage PGF: <ctx error>";
// noticed between pages, the context's error itself.
base::Result<std::unique_ptr<ValidatedPGF>> StagePGF(const base::Context& ctx, base::Reader& rd, int level,
                                                     pgf::TXID minTXID, pgf::TXID maxTXID);

// Whether a staging failure is the local side's own (creating, writing or
// reading back the staged copy: a missing or full temporary directory, say)
// rather than the stream's or the file's. Such a failure says nothing about
// the file, so a caller must not count the file as damaged.
bool IsLocalStagingFailure(const base::Error& err);

struct StageOptions {
  // Whether the result carries its page index. A caller that never looks
  // at it (the recovery engine) leaves it out, so staging a snapshot costs
  // a few bytes a page instead of a map entry a page; the index is checked
  // against the frames all the same.
  bool keepIndex = true;
  // Worker threads that decompress and hash the page frames: negative for
  // the default (the decoder's pool for streams of 4 MiB or more, else
  // none), 0 to do it all on the calling thread once the copy is complete.
  // With workers, a stream of 4 MiB or more is checked while the rest of it
  // is still being copied. The outcome does not depend on it.
  int checkThreads = -1;
  // Whether the copy has a name in the temporary directory
  // ("tarnwell-validated-*.pgf"), which a caller needs only to keep the copy
  // after closing its handle. Without one the copy lives exactly as long as
  // its handle, and nothing is left behind whatever ends the process.
  bool keepName = true;
};
base::Result<std::unique_ptr<ValidatedPGF>> StagePGF(const base::Context& ctx, base::Reader& rd, int level,
                                                     pgf::TXID minTXID, pgf::TXID maxTXID, StageOptions opts);

// Checks `rd` exactly as StagePGF checks its copy, with the same answers,
// but reads the stream once and keeps nothing: for a caller that wants only
// the verdict (verify). The stream is read to its end whatever the check
// finds, and its failure is reported first, as a failed copy is; a failure
// here is never a local one. checkThreads as StageOptions::checkThreads,
// except that 0 checks on the calling thread as the stream is read.
base::Error CheckPGF(const base::Context& ctx, base::Reader& rd, int level, pgf::TXID minTXID, pgf::TXID maxTXID,
                     int checkThreads = -1);

// Copies `rd` to its end into `f`, an empty file open for reading and
// writing, and checks the copy as StagePGF does (keepName and keepIndex do
// not apply): for a caller that keeps the copy under a name of its own, so
// that the bytes are written once. The copy's writeback to the device starts
// as it goes (every 8 MiB), so that the caller's flush before publishing has
// little left to wait for. The failures are StagePGF's; the caller removes f
// after one.
base::Error StagePGFInto(const base::Context& ctx, base::Reader& rd, base::File& f, int level, pgf::TXID minTXID,
                         pgf::TXID maxTXID, StageOptions opts = {});

// A stream whose closing is tied to a context. When the wrapped stream's
// Close may interrupt a concurrent Read (CloseInterruptsRead), the context's
// end closes it from the context thread, which is what wakes a read blocked
// on the network or on a pipe; any other stream is never closed under a
// reader, and cancellation is seen before each read instead. Whichever comes
// first, cancellation or Close, performs the single close of the wrapped
// stream; Close reports its outcome either way.
class contextPGFReadCloser final : public base::ReadCloser {
 public:
  base::IOResult Read(base::Bytes p) override;
  bool CloseInterruptsRead() const override { return s_->rc->CloseInterruptsRead(); }
  // Unregisters from the context, then returns closeReader().
  base::Error Close() override;
  // Closes the wrapped stream once; later calls return the stored outcome.
  base::Error closeReader();

  ~contextPGFReadCloser() override;

 private:
  friend std::unique_ptr<contextPGFReadCloser> newContextPGFReadCloser(const base::Context& ctx,
                                                                       std::unique_ptr<base::ReadCloser> reader);
  // Shared with the context's after-function.
  struct Shared {
    std::unique_ptr<base::ReadCloser> rc;
    std::once_flag once;
    base::Error closeErr;
    base::Error closeReader();
  };
  explicit contextPGFReadCloser(base::Context ctx) : ctx_(std::move(ctx)) {}

  base::Context ctx_;
  std::shared_ptr<Shared> s_;
  base::StopFunc stop;  // empty when the stream is not closed under a reader
};

std::unique_ptr<contextPGFReadCloser> newContextPGFReadCloser(const base::Context& ctx,
                                                              std::unique_ptr<base::ReadCloser> reader);

// A stream that checks its context before every read.
class contextPGFReader final : public base::Reader {
 public:
  contextPGFReader(base::Context ctx, base::Reader& rd) : ctx(std::move(ctx)), rd(rd) {}
  base::IOResult Read(base::Bytes p) override;

  base::Context ctx;
  base::Reader& rd;
};

}  // namespace tarnwell
