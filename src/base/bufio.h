// A read buffer in front of a stream. Readers that consume a stream in many
// small pieces (a page header, an LZ4 block header, ...) read from it instead
// of issuing one system call per piece; it reads ahead from the stream, so
// put it only in front of a stream that is consumed entirely by its users.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/io.h"

namespace base {

class BufferedReader final : public Reader {
 public:
  // The buffer is left uninitialised: a merge makes one per input, and
  // zeroing them all would cost before anything is read.
  explicit BufferedReader(Reader& r, size_t size = 256 << 10)
      : r_(r), buf_(std::make_unique_for_overwrite<uint8_t[]>(size)), size_(size) {}

  IOResult Read(Bytes p) override;
  // Bytes handed out so far: the logical position in the underlying stream.
  int64_t Consumed() const { return consumed_; }
  // Bytes read ahead from the stream and not yet handed out.
  size_t Buffered() const { return end_ - pos_; }

 private:
  Reader& r_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t pos_ = 0, end_ = 0;
  int64_t consumed_ = 0;
  Error err_;  // sticky error of the underlying stream, given after the buffer drains
};

// A write buffer in front of a stream: small writes are gathered into
// blocks of `size` bytes; a write at least that large goes straight through.
// Flush hands on what is gathered; nothing is flushed on destruction.
class BufferedWriter final : public Writer {
 public:
  explicit BufferedWriter(Writer& w, size_t size = 256 << 10) : w_(w) { buf_.reserve(size); }

  IOResult Write(ConstBytes p) override;
  Error Flush();

 private:
  Writer& w_;
  std::vector<uint8_t> buf_;
};

}  // namespace base
