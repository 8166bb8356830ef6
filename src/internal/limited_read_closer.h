// LimitedReadCloser passes on at most N bytes of its stream, then reports the
// end without touching the stream again; closing closes the stream. Used for
// ranged opens of local replica files.
#pragma once

#include <cstdint>
#include <memory>

#include "base/io.h"

namespace tarnwell::internal {

class LimitedReadCloser final : public base::ReadCloser {
 public:
  LimitedReadCloser(std::unique_ptr<base::ReadCloser> r, int64_t n) : R(std::move(r)), N(n) {}

  // Reads into at most the first N bytes of p; R's error is passed on as is.
  base::IOResult Read(base::Bytes p) override;
  base::Error Close() override { return R->Close(); }
  // Read and Close share nothing but R.
  bool CloseInterruptsRead() const override { return R->CloseInterruptsRead(); }

  std::unique_ptr<base::ReadCloser> R;  // the underlying stream
  int64_t N;                            // bytes still allowed
};

LimitedReadCloser LimitReadCloser(std::unique_ptr<base::ReadCloser> r, int64_t n);

}  // namespace tarnwell::internal
