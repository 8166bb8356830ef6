// Stream doubles the tests share. PieceReader serves bytes in pieces of at
// most `piece` bytes a read, so that a reader under test must assemble what
// it needs from short reads; at the end it fails with `endErr` (end of
// stream when none), and with `failAt` set it fails with `err` once that
// many bytes have gone, after waiting `pause`. `onRead(total)` sees each
// read.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/io.h"

namespace base::testing {

class PieceReader final : public Reader {
 public:
  explicit PieceReader(ConstBytes b, size_t piece = 64 << 10, Error endErr = {})
      : b_(b), piece_(piece), endErr_(std::move(endErr)) {}

  IOResult Read(Bytes p) override {
    if (failAt && pos_ >= *failAt) {
      std::this_thread::sleep_for(pause);
      return {0, err};
    }
    if (pos_ == b_.size()) return {0, endErr_.ok() ? ErrEOF : endErr_};
    size_t n = std::min({p.size(), piece_, b_.size() - pos_});
    if (failAt) n = std::min(n, *failAt - pos_);
    std::memcpy(p.data(), b_.data() + pos_, n);
    pos_ += n;
    if (onRead) onRead(pos_);
    return {n, Error()};
  }
  // The bytes served so far.
  size_t Pos() const { return pos_; }

  std::optional<size_t> failAt;
  std::chrono::milliseconds pause{0};
  Error err;
  std::function<void(size_t)> onRead;

 private:
  ConstBytes b_;
  size_t piece_;
  Error endErr_;
  size_t pos_ = 0;
};

}  // namespace base::testing
