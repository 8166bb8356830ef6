#include "internal/lz4_reader.h"

#include <lz4frame.h>

#include <vector>

#include "base/format.h"

namespace tarnwell::internal {

using base::Error;
using base::IOResult;

namespace {
constexpr size_t kInputBufferSize = 64 << 10;
}  // namespace

// Feeds the source through an LZ4F decompression context, straight into the
// caller's buffer.
class LZ4ReadCloser::FrameReader {
 public:
  explicit FrameReader(base::Reader& src) : src_(src), in_(kInputBufferSize) {
    LZ4F_errorCode_t rc = LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION);
    if (LZ4F_isError(rc)) err_ = lz4Error(rc);
  }
  ~FrameReader() { LZ4F_freeDecompressionContext(dctx_); }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  IOResult Read(base::Bytes p) {
    if (err_) return {0, err_};
    if (p.empty()) return {};
    for (;;) {
      // Called even with no input left: the context may hold decoded bytes
      // that did not fit into the caller's buffer last time.
      size_t produced = p.size();
      size_t consumed = len_ - pos_;
      size_t hint = LZ4F_decompress(dctx_, p.data(), &produced, in_.data() + pos_, &consumed, nullptr);
      if (LZ4F_isError(hint)) return fail(lz4Error(hint));
      pos_ += consumed;
      if (consumed > 0) midFrame_ = true;
      if (hint == 0) {
        midFrame_ = false;
        sawFrame_ = true;
      }
      if (produced > 0) return {produced, Error()};
      if (pos_ < len_) {
        if (consumed == 0) return fail(Error::New("lz4: decoder made no progress"));
        continue;
      }
      if (Error e = fill()) return fail(e);
    }
  }

 private:
  static Error lz4Error(size_t code) { return base::Errorf("lz4: %s", LZ4F_getErrorName(code)); }

  IOResult fail(Error e) {
    err_ = std::move(e);
    return {0, err_};
  }

  // Refills the input buffer; at the source's end, says whether that end
  // falls on a frame boundary.
  Error fill() {
    if (srcEOF_) return midFrame_ || !sawFrame_ ? base::ErrUnexpectedEOF : base::ErrEOF;
    auto [n, err] = src_.Read(in_);
    pos_ = 0;
    len_ = n;
    if (err == base::ErrEOF) {
      srcEOF_ = true;
      return n > 0 ? Error() : fill();
    }
    return err;
  }

  base::Reader& src_;
  LZ4F_dctx* dctx_ = nullptr;
  std::vector<uint8_t> in_;
  size_t pos_ = 0, len_ = 0;
  bool srcEOF_ = false;
  bool midFrame_ = false;  // bytes of a frame consumed, its end not yet seen
  bool sawFrame_ = false;  // at least one frame completed
  Error err_;
};

LZ4ReadCloser::LZ4ReadCloser(std::unique_ptr<base::ReadCloser> source)
    : underlying_(std::move(source)), reader_(std::make_unique<FrameReader>(*underlying_)) {}
LZ4ReadCloser::LZ4ReadCloser(LZ4ReadCloser&&) noexcept = default;
LZ4ReadCloser& LZ4ReadCloser::operator=(LZ4ReadCloser&&) noexcept = default;
LZ4ReadCloser::~LZ4ReadCloser() = default;

IOResult LZ4ReadCloser::Read(base::Bytes p) { return reader_->Read(p); }

Error LZ4ReadCloser::Close() { return underlying_->Close(); }

LZ4ReadCloser NewLZ4Reader(std::unique_ptr<base::ReadCloser> r) { return LZ4ReadCloser(std::move(r)); }

}  // namespace tarnwell::internal
