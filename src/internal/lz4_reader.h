// LZ4ReadCloser decompresses an LZ4 frame-format stream: one frame or several
// concatenated ones (skippable frames are passed over), checking block and
// content checksums when the frames carry them. Closing closes the source.
//
// The stream ends with EOF only at a frame boundary after at least one frame;
// a source that ends before that gives ErrUnexpectedEOF, and damaged frames an
// "lz4: ..." error. Errors stick: once a Read fails, every later Read fails
// the same way.
#pragma once

#include <memory>

#include "base/io.h"

namespace tarnwell::internal {

class LZ4ReadCloser final : public base::ReadCloser {
 public:
  explicit LZ4ReadCloser(std::unique_ptr<base::ReadCloser> source);
  LZ4ReadCloser(LZ4ReadCloser&&) noexcept;
  LZ4ReadCloser& operator=(LZ4ReadCloser&&) noexcept;
  ~LZ4ReadCloser() override;

  base::IOResult Read(base::Bytes p) override;
  // Closes the source; the decoder itself holds nothing that needs closing.
  base::Error Close() override;

 private:
  class FrameReader;
  std::unique_ptr<base::ReadCloser> underlying_;
  std::unique_ptr<FrameReader> reader_;  // reads from *underlying_
};

LZ4ReadCloser NewLZ4Reader(std::unique_ptr<base::ReadCloser> r);

}  // namespace tarnwell::internal
