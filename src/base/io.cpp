/*
 * Implements loops that drive a reader or writer to completion, small in-memory and wrapping
 * streams, and a pipe between threads. A read can deliver bytes together with an error, so the
 * loops count or pass on res.n before they act on res.err. The wrappers hold references or
 * pointers to streams they do not own. Both pipe ends share one Pipe, whose state is guarded by
 * mu_; a single cv_ serves readers and writers, so each change is announced with notify_all and
 * every waiter rechecks its own condition.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace base {

// The end of a stream is ErrEOF itself. A wrapped ErrEOF ("inflate: EOF") is a
// failure of the layer that wrapped it and is passed on, never taken for the
// end.
IOResult ReadFull(Reader& r, Bytes p) {
  size_t got = 0;
  while (got < p.size()) {
    IOResult res = r.Read(p.subspan(got));
    got += res.n;
    if (res.err) {
      // A full buffer counts as success even if an error came with the last bytes. With 10 bytes
      // wanted, 4 followed by ErrEOF give ErrUnexpectedEOF, while 0 give ErrEOF.
      if (got == p.size()) return {got, Error()};
      if (res.err == ErrEOF) return {got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {got, res.err};
    }
  }
  return {got, Error()};
}

Result<std::vector<uint8_t>> ReadAll(Reader& r, int64_t limit) {
  // The buffer doubles when full, so a stream read in small pieces costs no
  // more than one read in large ones.
  std::vector<uint8_t> out(512);
  size_t filled = 0;
  for (;;) {
    // Growth is capped at 64 MiB a step: 512 becomes 1024, but 128 MiB becomes 192 MiB.
    if (filled == out.size()) out.resize(std::min(out.size() * 2, out.size() + (64u << 20)));
    IOResult res = r.Read(Bytes(out.data() + filled, out.size() - filled));
    filled += res.n;
    // Checked before the error, so a stream that passes the limit in the same read that ends it
    // still fails. Exactly `limit` bytes are accepted.
    if (limit >= 0 && static_cast<int64_t>(filled) > limit) return Error::New("read limit exceeded");
    if (res.err) {
      if (res.err != ErrEOF) return res.err;
      out.resize(filled);
      return out;
    }
  }
}

Error WriteAll(Writer& w, ConstBytes p) {
  while (!p.empty()) {
    IOResult res = w.Write(p);
    if (res.err) return res.err;
    // A writer that takes nothing and reports no error would otherwise keep this loop running
    // forever.
    if (res.n == 0) return ErrShortWrite;
    p = p.subspan(res.n);
  }
  return Error();
}

Result<int64_t> Copy(Writer& w, Reader& r) {
  std::vector<uint8_t> buf(256 << 10);
  int64_t total = 0;
  for (;;) {
    IOResult res = r.Read(Bytes(buf));
    // Bytes that arrive with an error are written out before the error is looked at, or the tail
    // of the stream would be lost.
    if (res.n > 0) {
      if (Error err = WriteAll(w, ConstBytes(buf.data(), res.n))) return err;
      total += static_cast<int64_t>(res.n);
    }
    if (res.err) {
      if (res.err == ErrEOF) return total;
      return res.err;
    }
  }
}

IOResult BytesReader::Read(Bytes p) {
  // An empty request at the end is not an error, whereas a non-empty one gets ErrEOF.
  if (pos_ >= data_.size()) return {0, p.empty() ? Error() : ErrEOF};
  size_t n = std::min(p.size(), data_.size() - pos_);
  if (n == 0) return {};  // an empty span may have no storage to copy into
  std::memcpy(p.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

// Leaves pos_ alone, so it can be mixed with Read. With 10 bytes of data, 4 bytes asked at offset
// 8 give n = 2 and ErrEOF.
IOResult BytesReader::ReadAt(Bytes p, int64_t off) {
  if (off < 0) return {0, Error::New("negative offset")};
  size_t o = static_cast<size_t>(off);
  if (o >= data_.size()) return {0, ErrEOF};
  size_t n = std::min(p.size(), data_.size() - o);
  if (n > 0) std::memcpy(p.data(), data_.data() + o, n);
  return {n, n < p.size() ? ErrEOF : Error()};
}

IOResult BufferWriter::Write(ConstBytes p) {
  buf_.insert(buf_.end(), p.begin(), p.end());
  return {p.size(), Error()};
}

IOResult MultiReader::Read(Bytes p) {
  while (i_ < rs_.size()) {
    IOResult res = rs_[i_]->Read(p);
    if (res.err == ErrEOF) {
      ++i_;
      // The ErrEOF belongs to one source, not to the whole sequence, so it is dropped and the next
      // call goes on with the next reader.
      if (res.n > 0) return {res.n, Error()};
      continue;
    }
    return res;
  }
  return {0, ErrEOF};
}

IOResult LimitedReader::Read(Bytes p) {
  if (n_ <= 0) return {0, ErrEOF};
  // Shortens the request so that r_ is never read past the limit: with n_ = 10, a 16-byte span
  // becomes 10 bytes.
  if (static_cast<int64_t>(p.size()) > n_) p = p.first(static_cast<size_t>(n_));
  IOResult res = r_.Read(p);
  n_ -= static_cast<int64_t>(res.n);
  return res;
}

IOResult CountingReader::Read(Bytes p) {
  IOResult res = r_.Read(p);
  if (res.n > 0 && onRead_) onRead_(res.n);
  return res;
}

std::pair<std::unique_ptr<Pipe::ReadEnd>, std::unique_ptr<Pipe::WriteEnd>> Pipe::Make(size_t capacity) {
  // Each end holds a shared_ptr, so the Pipe lives until both are gone. A capacity of 0 leaves
  // buf_ empty, which is what sends Read and Write to the direct variants.
  auto p = std::make_shared<Pipe>();
  {
    MutexLock lk(p->mu_);
    p->buf_.resize(capacity);
  }
  return {std::make_unique<ReadEnd>(p), std::make_unique<WriteEnd>(p)};
}

IOResult Pipe::Read(Bytes p) {
  MutexLock lk(mu_);
  if (buf_.empty()) return ReadDirect(lk, p);
  while (size_ == 0 && !wclosed_ && !rclosed_) lk.Wait(cv_);
  if (rclosed_) return {0, ErrClosedPipe};
  // Reached with no bytes only after the write end closed, so buffered data is delivered before
  // werr_ or ErrEOF.
  if (size_ == 0) return {0, werr_ ? werr_ : ErrEOF};
  size_t n = std::min(p.size(), size_);
  for (size_t i = 0; i < n;) {
    // Copies in at most two runs, because the stored bytes may wrap past the end of buf_.
    size_t run = std::min(n - i, buf_.size() - head_);
    std::memcpy(p.data() + i, buf_.data() + head_, run);
    head_ = (head_ + run) % buf_.size();
    i += run;
  }
  size_ -= n;
  cv_.notify_all();
  return {n, Error()};
}

IOResult Pipe::Write(ConstBytes p) {
  MutexLock lk(mu_);
  if (buf_.empty()) return WriteDirect(lk, p);
  size_t done = 0;
  do {  // at least once, so that even an empty write sees a closed pipe
    while (!p.empty() && size_ == buf_.size() && !rclosed_ && !wclosed_) lk.Wait(cv_);
    if (wclosed_) return {done, ErrClosedPipe};
    if (rclosed_) return {done, rerr_ ? rerr_ : ErrClosedPipe};
    if (p.empty()) break;
    size_t tail = (head_ + size_) % buf_.size();
    // A run is bounded by the input left, the free space and the distance to the end of buf_. With
    // 8 slots, head_ = 6 and size_ = 1, tail is 7 and one byte fits; the next pass starts at slot
    // 0 with 6 free.
    size_t run = std::min({p.size() - done, buf_.size() - size_, buf_.size() - tail});
    std::memcpy(buf_.data() + tail, p.data() + done, run);
    size_ += run;
    done += run;
    cv_.notify_all();
  } while (done < p.size());
  return {done, Error()};
}

IOResult Pipe::ReadDirect(MutexLock& lk, Bytes p) {
  while (!(taken_ < pendingLen_ || wclosed_ || rclosed_)) lk.Wait(cv_);
  if (rclosed_) return {0, ErrClosedPipe};
  // Nothing is pending here, so the wait ended because the write end closed.
  if (taken_ == pendingLen_) return {0, werr_ ? werr_ : ErrEOF};
  size_t n = std::min(p.size(), pendingLen_ - taken_);
  std::memcpy(p.data(), pending_ + taken_, n);
  taken_ += n;
  cv_.notify_all();
  return {n, Error()};
}

IOResult Pipe::WriteDirect(MutexLock& lk, ConstBytes p) {
  // One write at a time: a second writer waits for the first to be taken.
  while (!(!writing_ || rclosed_ || wclosed_)) lk.Wait(cv_);
  if (wclosed_) return {0, ErrClosedPipe};
  if (rclosed_) return {0, rerr_ ? rerr_ : ErrClosedPipe};
  if (p.empty()) return {0, Error()};
  writing_ = true;
  // Points into the caller's memory without copying, so this call must not return until the bytes
  // are taken or an end closes.
  pending_ = p.data();
  pendingLen_ = p.size();
  taken_ = 0;
  cv_.notify_all();
  while (!(taken_ == pendingLen_ || rclosed_ || wclosed_)) lk.Wait(cv_);
  // Saved before the reset below, which stops a reader from following the old pointer and lets a
  // waiting writer start.
  const size_t done = taken_;
  writing_ = false;
  pending_ = nullptr;
  pendingLen_ = taken_ = 0;
  cv_.notify_all();
  // A write taken in full succeeds even if an end was closed meanwhile.
  if (done == p.size()) return {done, Error()};
  if (wclosed_) return {done, ErrClosedPipe};
  return {done, rerr_ ? rerr_ : ErrClosedPipe};
}

void Pipe::ReadEnd::shut(const Error& err) {
  MutexLock lk(p_->mu_);
  // The first close wins, so the destructor's shut does not replace an error given earlier to
  // CloseWithError.
  if (!p_->rclosed_) {
    p_->rclosed_ = true;
    p_->rerr_ = err ? err : ErrClosedPipe;
  }
  p_->cv_.notify_all();
}

void Pipe::WriteEnd::shut(const Error& err) {
  MutexLock lk(p_->mu_);
  if (!p_->wclosed_) {
    p_->wclosed_ = true;
    // An empty err is kept as it is; the read side turns it into ErrEOF.
    p_->werr_ = err;
  }
  p_->cv_.notify_all();
}

}  // namespace base
