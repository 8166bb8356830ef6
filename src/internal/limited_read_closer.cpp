#include "internal/limited_read_closer.h"

namespace tarnwell::internal {

LimitedReadCloser LimitReadCloser(std::unique_ptr<base::ReadCloser> r, int64_t n) {
  return LimitedReadCloser(std::move(r), n);
}

base::IOResult LimitedReadCloser::Read(base::Bytes p) {
  if (N <= 0) return {0, base::ErrEOF};
  if (static_cast<uint64_t>(N) < p.size()) p = p.first(static_cast<size_t>(N));
  base::IOResult res = R->Read(p);
  N -= static_cast<int64_t>(res.n);
  return res;
}

}  // namespace tarnwell::internal
