#include "tarnwell/replica/prefetch.h"

#include <algorithm>
#include <chrono>

#include "base/backoff.h"
#include "base/process.h"

namespace tarnwell {

int RemoteRequestsInFlight() {
  const uint64_t limit = base::OpenFileLimit();
  if (limit == 0) return kRemoteRequestsInFlight;
  return static_cast<int>(std::clamp<uint64_t>(limit / 4 / kDescriptorsPerRequest, 4, kRemoteRequestsInFlight));
}

PrefetchOptions PrefetchOptionsFor(const ReplicaClient& client) {
  PrefetchOptions o;
  o.threads = RemoteRequestsInFlight();
  if (client.Type() == "file") {
    o.threads = kLocalRequestsInFlight;
    o.windowBytes = int64_t{4} << 20;
  }
  return o;
}

base::IOResult PrefetchedReader::Read(base::Bytes p) {
  if (bytes_.Remaining() > 0) return bytes_.Read(p);
  if (f_.rest) return f_.rest->Read(p);
  if (f_.readErr) return {0, f_.readErr};
  return {0, base::ErrEOF};
}

PGFPrefetcher::PGFPrefetcher(const base::Context& ctx, std::vector<pgf::FileInfo> files, OpenFunc open,
                             PrefetchOptions opt)
    : parent_(ctx), files_(std::move(files)), open_(std::move(open)), opt_(opt), fetched_(files_.size()) {
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  size_t n = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    fetched_[i] = files_[i].Size <= opt_.maxFileBytes;
    n += fetched_[i] ? 1 : 0;
  }
  {
    base::MutexLock lk(mu_);
    slots_.resize(files_.size());
    while (next_ < files_.size() && !fetched_[next_]) ++next_;
  }
  maxThreads_ = std::min<size_t>(static_cast<size_t>(std::max(opt_.threads, 1)), n);
  base::MutexLock lk(mu_);
  const size_t start = std::min<size_t>(maxThreads_, kPrefetchStartThreads);
  for (size_t t = 0; t < start; ++t) threads_.emplace_back([this] { run(); });
}

void PGFPrefetcher::grow() {
  if (busy_ < threads_.size() || threads_.size() >= maxThreads_) return;
  if (backingOff_ > 0 || calm_ < threads_.size()) return;
  calm_ = 0;
  const size_t add = std::min(threads_.size(), maxThreads_ - threads_.size());
  for (size_t t = 0; t < add; ++t) threads_.emplace_back([this] { run(); });
}

PGFPrefetcher::~PGFPrefetcher() {
  std::vector<std::jthread> threads;
  {
    base::MutexLock lk(mu_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  admitted_.notify_all();
  ready_.notify_all();
  cancel_();
  threads.clear();  // joins
}

bool PGFPrefetcher::admissible(size_t i) const {
  if (held_ == 0) return true;  // nothing older is held: the reader may be waiting for this one
  const int64_t size = std::max<int64_t>(files_[i].Size, 0);
  return i - std::min(i, released_) < opt_.windowFiles && held_ + size <= opt_.windowBytes;
}

void PGFPrefetcher::run() {
  for (;;) {
    size_t i = 0;
    {
      base::MutexLock lk(mu_);
      lk.Wait(admitted_, [&]() REQUIRES(mu_) { return stopping_ || next_ >= files_.size() || admissible(next_); });
      if (stopping_ || next_ >= files_.size()) {
        admitted_.notify_one();  // passes the end on to the next waiting thread
        return;
      }
      i = next_++;
      while (next_ < files_.size() && !fetched_[next_]) ++next_;
      held_ += std::max<int64_t>(files_[i].Size, 0);
      ++busy_;
      if (next_ < files_.size() && admissible(next_)) admitted_.notify_one();
    }
    bool backedOff = false;
    PrefetchedPGF f;
    {
      base::BackoffListener listen([&] {
        if (backedOff) return;
        backedOff = true;
        base::MutexLock lk(mu_);
        ++backingOff_;
        calm_ = 0;
      });
      f = fetch(files_[i]);
    }
    {
      base::MutexLock lk(mu_);
      --busy_;
      if (backedOff) {
        --backingOff_;
      } else {
        ++calm_;
      }
      // The window counts what is held, which a file longer than listed
      // (up to maxFileBytes) may exceed.
      Slot& s = slots_[i];
      held_ -= std::max<int64_t>(files_[i].Size, 0);
      if (!s.released) {
        s.bytes = static_cast<int64_t>(f.data.size());
        held_ += s.bytes;
        s.file = std::move(f);
      }
      s.ready = true;
      if (next_ < files_.size() && admissible(next_)) admitted_.notify_one();
    }
    ready_.notify_one();
  }
}

PrefetchedPGF PGFPrefetcher::fetch(const pgf::FileInfo& info) {
  PrefetchedPGF f;
  auto stream = open_(ctx_, info);
  if (!stream) {
    f.openErr = stream.error();
    return f;
  }
  // One read past the listed size tells a file that grew from one that
  // ended where it was listed to.
  const size_t cap = static_cast<size_t>(std::max<int64_t>(opt_.maxFileBytes, 0));
  f.data.resize(std::min<size_t>(static_cast<size_t>(std::max<int64_t>(info.Size, 0)) + 1, cap + 1));
  size_t n = 0;
  for (;;) {
    if (n == f.data.size()) {
      if (n > cap) {
        // Longer than anything fetched here: the stream goes with the bytes.
        f.data.resize(n);
        f.rest = std::move(*stream);
        return f;
      }
      f.data.resize(std::min(cap + 1, n + std::max<size_t>(n, 4096)));
    }
    base::IOResult r = (*stream)->Read(base::Bytes(f.data.data() + n, f.data.size() - n));
    n += r.n;
    if (r.err) {
      if (r.err != base::ErrEOF) f.readErr = r.err;
      break;
    }
  }
  f.data.resize(n);
  f.data.shrink_to_fit();
  f.closeErr = (*stream)->Close();
  return f;
}

Result<PrefetchedPGF> PGFPrefetcher::Take(size_t i) {
  base::MutexLock lk(mu_);
  for (bool waited = false;; waited = true) {
    // An ended context wins over a fetch it cut short.
    if (Error err = parent_.Err()) return err;
    if (slots_[i].ready) break;
    // A wait longer than a local read takes is the store's round trip.
    if (waited && !stopping_) grow();
    lk.WaitFor(ready_, std::chrono::milliseconds(waited ? 20 : 2), [&]() REQUIRES(mu_) { return slots_[i].ready; });
  }
  if (slots_[i].taken) return Error::New("prefetched file taken twice");
  slots_[i].taken = true;
  return std::move(slots_[i].file);
}

void PGFPrefetcher::ReleaseBefore(size_t i) {
  {
    base::MutexLock lk(mu_);
    for (; released_ < i && released_ < files_.size(); ++released_) {
      Slot& s = slots_[released_];
      s.released = true;
      if (!s.ready) continue;
      held_ -= s.bytes;
      s.bytes = 0;
      s.file = PrefetchedPGF{};
    }
  }
  admitted_.notify_one();
}

}  // namespace tarnwell
