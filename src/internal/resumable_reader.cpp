#include "internal/resumable_reader.h"

#include <utility>

#include "base/format.h"

namespace tarnwell::internal {

using base::Attr;
using base::Error;
using base::Errorf;
using base::IOResult;

namespace {

// Failures that another attempt cannot cure: the file is gone or the caller
// gave up.
bool isFinalOpenError(const Error& err) {
  return base::IsNotExist(err) || base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

}  // namespace

ResumableReader::ResumableReader(base::Context ctx, std::shared_ptr<PGFFileOpener> client, int level, pgf::TXID minTXID,
                                 pgf::TXID maxTXID, int64_t size, std::unique_ptr<base::ReadCloser> rc,
                                 base::Logger logger)
    : ctx_(std::move(ctx)),
      client_(std::move(client)),
      level_(level),
      minTXID_(minTXID),
      maxTXID_(maxTXID),
      size_(size),
      rc_(std::move(rc)),
      logger_(std::move(logger)) {}

ResumableReader NewResumableReader(base::Context ctx, std::shared_ptr<PGFFileOpener> client, int level,
                                   pgf::TXID minTXID, pgf::TXID maxTXID, int64_t size,
                                   std::unique_ptr<base::ReadCloser> rc, base::Logger logger) {
  return ResumableReader(std::move(ctx), std::move(client), level, minTXID, maxTXID, size, std::move(rc),
                         std::move(logger));
}

IOResult ResumableReader::Read(base::Bytes p) {
  Error lastErr;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (!rc_) {
      if (Error err = reopen(attempt, lastErr)) return {0, err};
      if (!rc_) continue;
    }

    auto [n, err] = rc_->Read(p);
    offset_ += static_cast<int64_t>(n);
    if (!err) return {n, Error()};

    // Only the end itself counts; a wrapped EOF is a failure of the stream.
    if (err == base::ErrEOF) {
      if (size_ <= 0 || offset_ >= size_) return {n, base::ErrEOF};
      logger_.Debug(
          "premature EOF on pgf file, reconnecting",
          {Attr("level", level_), Attr("min", pgf::TXIDString(minTXID_)), Attr("max", pgf::TXIDString(maxTXID_)),
           Attr("offset", offset_), Attr("size", size_), Attr("attempt", attempt)});
    } else {
      logger_.Debug(
          "read error on pgf file, reconnecting",
          {Attr("level", level_), Attr("min", pgf::TXIDString(minTXID_)), Attr("max", pgf::TXIDString(maxTXID_)),
           Attr("error", err), Attr("offset", offset_), Attr("attempt", attempt)});
    }
    dropStream();
    // Hand over what did arrive; the next Read reopens at the new offset.
    if (n > 0) return {n, Error()};
  }

  if (lastErr) {
    return {0, Errorf("max retries exceeded reading pgf file (level=%d, min=%s, max=%s, offset=%d): %w", level_,
                      minTXID_, maxTXID_, offset_, lastErr)};
  }
  return {0, Errorf("max retries exceeded reading pgf file (level=%d, min=%s, max=%s, offset=%d)", level_, minTXID_,
                    maxTXID_, offset_)};
}

Error ResumableReader::reopen(int attempt, Error& lastErr) {
  auto opened = client_->OpenPGFFile(ctx_, level_, minTXID_, maxTXID_, offset_, 0);
  if (opened) {
    rc_ = std::move(*opened);
    return Error();
  }
  const Error& cause = opened.error();
  Error err = Errorf("reopen pgf file at offset %d: %w", offset_, cause);
  if (isFinalOpenError(cause) || ctx_.Done()) return err;
  lastErr = err;
  logger_.Debug("reopen pgf file failed, retrying",
                {Attr("level", level_), Attr("min", pgf::TXIDString(minTXID_)), Attr("max", pgf::TXIDString(maxTXID_)),
                 Attr("offset", offset_), Attr("error", cause), Attr("attempt", attempt)});
  return Error();
}

void ResumableReader::dropStream() {
  if (Error err = rc_->Close()) {
    logger_.Debug("close pgf file",
                  {Attr("level", level_), Attr("min", pgf::TXIDString(minTXID_)),
                   Attr("max", pgf::TXIDString(maxTXID_)), Attr("offset", offset_), Attr("error", err)});
  }
  rc_.reset();
}

Error ResumableReader::Close() {
  if (!rc_) return Error();
  Error err = rc_->Close();
  rc_.reset();
  return err;
}

}  // namespace tarnwell::internal
