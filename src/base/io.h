// Byte streams. A Reader returns how many bytes it placed and an error; the
// end of a stream is the named ErrEOF (possibly together with n > 0).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace base {

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

struct IOResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IOResult Read(Bytes p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IOResult Write(ConstBytes p) = 0;
};

// Close is called once a stream is no longer wanted. By default it must not
// overlap any other call on the same object. A stream whose
// CloseInterruptsRead() is true also allows Close from another thread while
// a Read is in progress: that Read returns promptly with an error, even one
// blocked waiting for data, and never touches anything Close released. Only
// such streams may be closed to interrupt a reader (as cancellation does).
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
  virtual bool CloseInterruptsRead() const { return false; }
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads len(p) bytes at `off`; fewer only with an error (ErrEOF at the end).
  virtual IOResult ReadAt(Bytes p, int64_t off) = 0;
};

inline ConstBytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// These helpers take only ErrEOF itself for the end of a stream; an error that
// wraps it is a failure and is returned as it is.
//
// Reads exactly len(p) bytes. ErrEOF when nothing was read, ErrUnexpectedEOF
// when the stream ended part way.
IOResult ReadFull(Reader& r, Bytes p);
// Reads until ErrEOF; the end is not an error. Fails with "read limit
// exceeded" if more than `limit` bytes arrive (limit < 0: no limit).
Result<std::vector<uint8_t>> ReadAll(Reader& r, int64_t limit = -1);
// Copies r to w until r ends; returns the bytes copied.
Result<int64_t> Copy(Writer& w, Reader& r);
// Writes all of p or fails.
Error WriteAll(Writer& w, ConstBytes p);

// Reads from an in-memory buffer it does not own.
class BytesReader final : public ReadCloser, public ReaderAt {
 public:
  explicit BytesReader(ConstBytes data) : data_(data) {}
  explicit BytesReader(std::string_view s) : data_(AsBytes(s)) {}
  IOResult Read(Bytes p) override;
  IOResult ReadAt(Bytes p, int64_t off) override;
  Error Close() override { return Error(); }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  ConstBytes data_;
  size_t pos_ = 0;
};

// Collects everything written into a byte vector.
class BufferWriter final : public WriteCloser {
 public:
  IOResult Write(ConstBytes p) override;
  Error Close() override { return Error(); }
  std::vector<uint8_t>& bytes() { return buf_; }
  const std::vector<uint8_t>& bytes() const { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// Discards everything written.
class DiscardWriter final : public Writer {
 public:
  IOResult Write(ConstBytes p) override { return {p.size(), Error()}; }
};

// Reads the given readers one after another.
class MultiReader final : public Reader {
 public:
  explicit MultiReader(std::vector<Reader*> rs) : rs_(std::move(rs)) {}
  IOResult Read(Bytes p) override;

 private:
  std::vector<Reader*> rs_;
  size_t i_ = 0;
};

// Reads at most n bytes from r, then ErrEOF.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(r), n_(n) {}
  IOResult Read(Bytes p) override;
  int64_t remaining() const { return n_; }

 private:
  Reader& r_;
  int64_t n_;
};

// Reads r and tells onRead how many bytes each read gave (progress
// displays); a read that gave none is not reported.
class CountingReader final : public Reader {
 public:
  CountingReader(Reader& r, std::function<void(size_t n)> onRead) : r_(r), onRead_(std::move(onRead)) {}
  IOResult Read(Bytes p) override;

 private:
  Reader& r_;
  std::function<void(size_t n)> onRead_;
};

// A synchronous in-memory pipe between a producing thread and a consumer.
// Closing either end with an error makes the other end's calls return it;
// closing the write end without one gives the reader ErrEOF after the
// buffered bytes.
//
// Make(0) gives a pipe without a buffer: a write hands its bytes straight to
// the reader's buffers and returns only once the reader has taken all of
// them (or an end was closed), so nothing ever sits between the two sides.
class Pipe {
 public:
  class ReadEnd final : public ReadCloser {
   public:
    explicit ReadEnd(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
    ~ReadEnd() override { shut(ErrClosedPipe); }
    IOResult Read(Bytes p) override { return p_->Read(p); }
    Error Close() override {
      shut(ErrClosedPipe);
      return Error();
    }
    bool CloseInterruptsRead() const override { return true; }
    // Ends the pipe with err; never fails.
    void CloseWithError(const Error& err) { shut(err); }

   private:
    void shut(const Error& err);
    std::shared_ptr<Pipe> p_;
  };
  class WriteEnd final : public WriteCloser {
   public:
    explicit WriteEnd(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
    ~WriteEnd() override { shut(Error()); }
    IOResult Write(ConstBytes p) override { return p_->Write(p); }
    Error Close() override {
      shut(Error());
      return Error();
    }
    // Ends the pipe with err; never fails.
    void CloseWithError(const Error& err) { shut(err); }

   private:
    void shut(const Error& err);
    std::shared_ptr<Pipe> p_;
  };

  static std::pair<std::unique_ptr<ReadEnd>, std::unique_ptr<WriteEnd>> Make(size_t capacity = 1 << 20);

  IOResult Read(Bytes p) EXCLUDES(mu_);
  IOResult Write(ConstBytes p) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  IOResult ReadDirect(MutexLock& lk, Bytes p) REQUIRES(mu_);
  IOResult WriteDirect(MutexLock& lk, ConstBytes p) REQUIRES(mu_);

  std::vector<uint8_t> buf_ GUARDED_BY(mu_);  // ring buffer; empty for a pipe without one
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t size_ GUARDED_BY(mu_) = 0;
  // Without a buffer: the bytes of the write in progress and how many of
  // them the reader has taken.
  const uint8_t* pending_ GUARDED_BY(mu_) = nullptr;
  size_t pendingLen_ GUARDED_BY(mu_) = 0;
  size_t taken_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
  bool wclosed_ GUARDED_BY(mu_) = false;
  bool rclosed_ GUARDED_BY(mu_) = false;
  Error werr_ GUARDED_BY(mu_);
  Error rerr_ GUARDED_BY(mu_);
};

}  // namespace base
