/*
 * Serves small reads from a block fetched ahead and gathers small writes into a block, letting
 * requests of at least the block's size bypass an empty buffer. A read calls the stream at most
 * once, so it may return fewer bytes than asked. Gathered bytes leave only through Flush.
 */
#include "base/bufio.h"

#include <algorithm>
#include <cstring>

namespace base {

IOResult BufferedReader::Read(Bytes p) {
  if (p.empty()) return {};
  if (pos_ == end_) {
    if (err_) return {0, err_};
    if (p.size() >= size_) {
      // Large reads bypass the buffer.
      IOResult res = r_.Read(p);
      consumed_ += static_cast<int64_t>(res.n);
      if (res.err) err_ = res.err;
      return res;
    }
    IOResult res = r_.Read(Bytes(buf_.get(), size_));
    pos_ = 0;
    end_ = res.n;
    if (res.err) err_ = res.err;
    if (end_ == 0) return {0, err_};
  }
  size_t n = std::min(p.size(), end_ - pos_);
  std::memcpy(p.data(), buf_.get() + pos_, n);
  pos_ += n;
  consumed_ += static_cast<int64_t>(n);
  return {n, Error()};
}

IOResult BufferedWriter::Write(ConstBytes p) {
  if (buf_.size() + p.size() > buf_.capacity()) {
    if (Error err = Flush()) return {0, err};
    if (p.size() >= buf_.capacity()) {
      if (Error err = WriteAll(w_, p)) return {0, err};
      return {p.size(), Error()};
    }
  }
  // The piece now fits, so the vector never reallocates and its capacity stays the flush
  // threshold.
  buf_.insert(buf_.end(), p.begin(), p.end());
  return {p.size(), Error()};
}

Error BufferedWriter::Flush() {
  if (buf_.empty()) return Error();
  Error err = WriteAll(w_, ConstBytes(buf_.data(), buf_.size()));
  buf_.clear();
  return err;
}

}  // namespace base
