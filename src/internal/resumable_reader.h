// ResumableReader reads one replica file as a single stream and survives
// dropped connections: when the stream fails or ends before the file's known
// size, it reopens the file at the offset reached so far and carries on.
// Each Read makes at most four attempts, back to back; bytes that arrived
// before a failure are returned first and the reopen happens on the next Read.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "pgf/pgf.h"

namespace tarnwell::internal {

// Opens a replica file from `offset`, at most `size` bytes when size > 0. A
// missing file is reported as base::IsNotExist. Every replica client offers
// this operation.
class PGFFileOpener {
 public:
  virtual ~PGFFileOpener() = default;
  virtual base::Result<std::unique_ptr<base::ReadCloser>> OpenPGFFile(const base::Context& ctx, int level,
                                                                      pgf::TXID minTXID, pgf::TXID maxTXID,
                                                                      int64_t offset, int64_t size) = 0;
};

class ResumableReader final : public base::ReadCloser {
 public:
  static constexpr int kMaxAttempts = 4;

  ResumableReader(base::Context ctx, std::shared_ptr<PGFFileOpener> client, int level, pgf::TXID minTXID,
                  pgf::TXID maxTXID, int64_t size, std::unique_ptr<base::ReadCloser> rc, base::Logger logger);

  base::IOResult Read(base::Bytes p) override;
  // Closes the current stream, if any.
  base::Error Close() override;

  int64_t offset() const { return offset_; }

 private:
  // Returns the error that ends this Read at once, or empty after a failure
  // worth another attempt (recorded in `lastErr`).
  base::Error reopen(int attempt, base::Error& lastErr);
  void dropStream();

  base::Context ctx_;
  std::shared_ptr<PGFFileOpener> client_;
  int level_;
  pgf::TXID minTXID_;
  pgf::TXID maxTXID_;
  int64_t size_;        // expected length; <= 0 when unknown
  int64_t offset_ = 0;  // bytes delivered so far: where the next open starts
  std::unique_ptr<base::ReadCloser> rc_;
  base::Logger logger_;
};

// `rc` may be a stream already open at the file's start, or null: the first
// Read then opens the file.
ResumableReader NewResumableReader(base::Context ctx, std::shared_ptr<PGFFileOpener> client, int level,
                                   pgf::TXID minTXID, pgf::TXID maxTXID, int64_t size,
                                   std::unique_ptr<base::ReadCloser> rc, base::Logger logger);

}  // namespace tarnwell::internal
