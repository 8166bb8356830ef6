// Feeds arbitrary bytes to staged validation. The identity passed is the one
// the header claims (when it has one), so inputs get past the identity check
// and exercise the page, index and trailer checks. Every call must end with
// no staged file left behind, whatever the input, and with the answer that
// checking the frames on the calling thread alone, and checking the stream
// without a copy, give.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery/validated_pgf.h"

namespace {

const std::string& TempDir() {
  static const std::string dir = [] {
    auto d = base::MkdirTemp("", "stage-fuzz-*");
    if (!d) std::abort();
    setenv("TARNWELL_TEMP_DIR", d->c_str(), 1);
    return *d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = TempDir();
  pgf::Header h;
  (void)h.UnmarshalBinary(base::ConstBytes(data, size));
  int level = (size > 0 && (data[size - 1] & 1)) ? 9 : 0;
  base::BytesReader r{base::ConstBytes(data, size)};
  auto staged = tarnwell::StagePGF(base::Context::Background(), r, level, h.MinTXID, h.MaxTXID,
                                   tarnwell::StageOptions{.checkThreads = 3});
  // Checking the frames on the calling thread alone must give the same answer.
  base::BytesReader r2{base::ConstBytes(data, size)};
  auto inOrder = tarnwell::StagePGF(base::Context::Background(), r2, level, h.MinTXID, h.MaxTXID,
                                    tarnwell::StageOptions{.checkThreads = 0});
  if (staged.ok() != inOrder.ok()) std::abort();
  if (!staged && staged.error().message() != inOrder.error().message()) std::abort();
  // So must checking the stream without a copy.
  base::BytesReader r3{base::ConstBytes(data, size)};
  base::Error checked = tarnwell::CheckPGF(base::Context::Background(), r3, level, h.MinTXID, h.MaxTXID, 3);
  if (checked.message() != (staged ? std::string() : staged.error().message())) std::abort();
  if (staged) {
    if (base::Error err = (*staged)->Close()) std::abort();
    if (base::Error err = (*inOrder)->Close()) std::abort();
  }
  auto left = base::ReadDir(dir);
  if (!left || !left->empty()) std::abort();  // a staged copy outlived the call
  return 0;
}
