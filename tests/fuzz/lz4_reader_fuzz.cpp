// Feeds arbitrary bytes to the LZ4 stream reader of the older replica
// layout. The first byte picks a read size; the rest is the stream. The
// answer must not depend on how the stream is read: reading it in pieces of
// that size and in 64 KiB pieces give the same bytes and the same error.
// Errors (and the end) must stick, and output is capped so that a hostile
// frame cannot make a run take unbounded memory. A failing Read may hold
// back the bytes it decoded, so on failure the two runs need only agree on
// the error and on the bytes both handed out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "internal/lz4_reader.h"

namespace {

constexpr size_t kOutputCap = size_t{32} << 20;

struct Outcome {
  std::vector<uint8_t> bytes;
  std::string err;
};

Outcome drain(const uint8_t* data, size_t size, size_t piece) {
  auto src = std::make_unique<base::BytesReader>(base::ConstBytes(data, size));
  tarnwell::internal::LZ4ReadCloser r = tarnwell::internal::NewLZ4Reader(std::move(src));
  Outcome out;
  std::vector<uint8_t> buf(piece);
  for (;;) {
    base::IOResult res = r.Read(base::Bytes(buf));
    if (res.n > buf.size()) std::abort();
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(res.n));
    if (res.err) {
      out.err = res.err.message();
      base::IOResult again = r.Read(base::Bytes(buf));
      if (again.n != 0 || !again.err || again.err.message() != out.err) std::abort();
      break;
    }
    if (out.bytes.size() > kOutputCap) {
      out.err = "cap";
      break;
    }
  }
  if (base::Error err = r.Close()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{1} + data[0] % 97;
  Outcome small = drain(data + 1, size - 1, piece);
  Outcome large = drain(data + 1, size - 1, size_t{64} << 10);
  if (small.err == "cap" || large.err == "cap") return 0;
  if (small.err != large.err) std::abort();
  const size_t common = std::min(small.bytes.size(), large.bytes.size());
  if (!std::equal(small.bytes.begin(), small.bytes.begin() + static_cast<std::ptrdiff_t>(common),
                  large.bytes.begin())) {
    std::abort();
  }
  if (small.err == "EOF" && small.bytes.size() != large.bytes.size()) std::abort();
  return 0;
}
