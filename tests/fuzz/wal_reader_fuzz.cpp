// Feeds arbitrary bytes to the WAL reader as a log: the page map, the salts
// walk and a continuing reader at the first frame boundary must come back
// with an answer (never a crash or a read outside the log), and every offset
// in the page map must be a frame boundary inside the bytes.
#include <cstdint>
#include <cstdlib>

#include "base/context.h"
#include "base/io.h"
#include "tarnwell/replication/wal_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::Context ctx = base::Context::Background();
  base::Logger logger(std::make_shared<base::MemorySink>(), base::Level::kError);
  base::BytesReader r{base::ConstBytes(data, size)};

  auto rd = tarnwell::WALReader::New(r, logger);
  if (!rd) return 0;
  const int64_t frameSize = int64_t{rd->PageSize()} + tarnwell::WALFrameHeaderSize;
  auto pm = rd->PageMap(ctx);
  if (pm) {
    for (const auto& [pgno, off] : pm->pages) {
      if (pgno > pm->commit || off < tarnwell::WALHeaderSize || (off - tarnwell::WALHeaderSize) % frameSize != 0 ||
          off + frameSize > static_cast<int64_t>(size)) {
        std::abort();
      }
    }
    if (pm->endOffset > static_cast<int64_t>(size)) std::abort();
  }

  auto salts = tarnwell::WALReader::New(r, logger);
  if (salts) (void)salts->FrameSaltsUntil(ctx, {0, 0});

  if (size > 16) {
    uint32_t s1 = data[size - 1], s2 = data[size - 2];
    auto cont = tarnwell::WALReader::NewWithOffset(ctx, r, tarnwell::WALHeaderSize + frameSize, s1, s2, logger);
    if (cont) (void)cont->PageMap(ctx);
  }
  return 0;
}
