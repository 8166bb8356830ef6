#include "objstore/range_reader.h"

#include <algorithm>

#include "base/format.h"

namespace tarnwell::objstore {

namespace {

// A download reopens at most this many times in a row without receiving a byte.
constexpr int kMaxReopens = 4;

class RangeReader final : public ObjectReader {
 public:
  RangeReader(const Context& parent, RangeOpener open, int64_t offset, int64_t length, RangeReaderOptions opt)
      : open_(std::move(open)), opt_(std::move(opt)), parent_(parent), pos_(offset) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    if (length > 0) wantEnd_ = offset + length;
  }
  ~RangeReader() override { (void)Close(); }

  int64_t Size() const override { return size_; }

  Error open() {
    auto st = openAt(pos_);
    if (!st) return st.error();
    base::MutexLock lk(mu_);
    cur_ = std::move(*st);
    return Error();
  }

  base::IOResult Read(base::Bytes p) override {
    // A read that makes progress returns, so the limit is on reopens in a row.
    Retrier reopens(ctx_, opt_.retry, kMaxReopens + 1);
    for (;;) {
      std::shared_ptr<HttpStream> s;
      {
        base::MutexLock lk(mu_);
        if (closed_) return {0, ErrBodyClosed};
        s = cur_;
      }
      if (eof_ || (end() >= 0 && pos_ >= end())) {
        eof_ = true;
        return {0, base::ErrEOF};
      }
      if (!s) {
        auto st = openAt(pos_);
        if (!st) {
          if (!retryable(st.error()) || !reopens.Failed()) return {0, st.error()};
          if (Error err = reopens.Backoff()) return {0, stopError(err)};
          continue;
        }
        base::MutexLock lk(mu_);
        if (closed_) return {0, ErrBodyClosed};
        cur_ = std::move(*st);
        continue;
      }
      base::Bytes q = p;
      if (end() >= 0) q = p.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), end() - pos_)));
      base::IOResult r = s->Read(q);
      pos_ += static_cast<int64_t>(r.n);
      if (!r.err) return r;
      Error err = r.err;
      if (err == base::ErrEOF) {
        if (end() < 0 || pos_ >= end()) {
          eof_ = true;
          return r;
        }
        // The body ended before the bytes the service announced.
        err = Error::Typed(base::Format("%s: connection closed after %d of %d bytes", opt_.what, pos_, end()),
                           TransportError{0});
      }
      if (!retryable(err)) return {r.n, stopError(err)};
      drop(s);
      opt_.logger.Debug("download interrupted, resuming", {{"object", opt_.object}, {"offset", pos_}, {"error", err}});
      if (r.n > 0) return {r.n, Error()};  // the bytes first; the next Read reopens
      if (!reopens.Failed()) return {0, err};
      if (Error e = reopens.Backoff()) return {0, stopError(e)};
    }
  }

  // Safe while a Read runs on another thread: the stream is swapped out
  // under the lock, and closing it wakes that Read.
  bool CloseInterruptsRead() const override { return true; }
  Error Close() override {
    std::shared_ptr<HttpStream> s;
    {
      base::MutexLock lk(mu_);
      if (closed_) return Error();
      closed_ = true;
      s = std::move(cur_);
    }
    if (cancel_) cancel_();  // wakes a reopen in progress
    if (s) (void)s->Close();
    return Error();
  }

 private:
  // Where the stream ends: the requested end, cut at the object's size.
  int64_t end() const {
    if (wantEnd_ >= 0 && size_ >= 0) return std::min(wantEnd_, size_);
    return wantEnd_ >= 0 ? wantEnd_ : size_;
  }

  bool retryable(const Error& err) const { return IsTransportError(err) && !parent_.Err() && !isClosed(); }
  bool isClosed() const {
    base::MutexLock lk(mu_);
    return closed_;
  }
  // A failure after Close or cancellation reads as that, not as its symptom.
  Error stopError(const Error& err) const {
    if (Error e = parent_.Err()) return e;
    if (isClosed()) return ErrBodyClosed;
    return err;
  }
  void drop(const std::shared_ptr<HttpStream>& s) {
    (void)s->Close();
    base::MutexLock lk(mu_);
    if (cur_ == s) cur_.reset();
  }

  Result<std::shared_ptr<HttpStream>> openAt(int64_t pos) {
    auto r = open_(ctx_, pos, wantEnd_);
    if (!r) return stopError(r.error());
    if (r->size >= 0) size_ = r->size;
    if (!r->stream) eof_ = true;
    return std::move(r->stream);
  }

  RangeOpener open_;
  RangeReaderOptions opt_;
  Context parent_;
  Context ctx_ = Context::Background();
  base::CancelFunc cancel_;
  int64_t pos_ = 0;
  int64_t wantEnd_ = -1;  // exclusive; -1: to the object's end
  int64_t size_ = -1;
  bool eof_ = false;

  mutable base::Mutex mu_;  // against a Close from another thread
  std::shared_ptr<HttpStream> cur_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

Result<RangeOpen> CheckRangeReply(std::unique_ptr<HttpStream> st, int64_t pos, const std::string& what,
                                  const std::function<Error(HttpStream&)>& statusError) {
  RangeOpen out;
  const HttpResponse& resp = st->response();
  if (resp.status == 416) {  // at or past the end: nothing to read
    if (ContentRange cr = ParseContentRange(resp.Header("Content-Range")); cr.total >= 0) out.size = cr.total;
    (void)st->Close();
    return out;
  }
  if (resp.status != 200 && resp.status != 206) return statusError(*st);
  if (resp.status == 206) {
    ContentRange cr = ParseContentRange(resp.Header("Content-Range"));
    if (cr.first != pos) {
      (void)st->Close();
      return base::Errorf("%s: the service sent bytes from %d, not %d", what, cr.first, pos);
    }
    if (cr.total >= 0) out.size = cr.total;
  } else {
    if (pos > 0) {
      (void)st->Close();
      return base::Errorf("%s: the service ignored the byte range", what);
    }
    if (int64_t n = -1; ParseInt64(resp.Header("Content-Length"), n)) out.size = n;
  }
  out.stream = std::move(st);
  return out;
}

Result<std::unique_ptr<ObjectReader>> OpenRangeReader(const Context& ctx, RangeOpener open, int64_t offset,
                                                      int64_t length, RangeReaderOptions opt) {
  auto r = std::make_unique<RangeReader>(ctx, std::move(open), std::max<int64_t>(offset, 0), length, std::move(opt));
  if (Error err = r->open()) return err;
  return std::unique_ptr<ObjectReader>(std::move(r));
}

}  // namespace tarnwell::objstore
