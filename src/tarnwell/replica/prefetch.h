// PGFPrefetcher: downloads the small files of a list ahead of the caller
// that reads them one after another, several requests at once, so that a
// bucket's round trip is paid once per batch of requests in flight instead
// of once per file. The reader still sees every file in list order, with the
// very bytes and errors that reading the stream itself would have given
// (an open failure, a read failure after some bytes, a close failure).
//
// Memory and connections are bounded whatever the list holds: at most
// `threads` requests run at once (each over one of the client's pooled,
// reused connections), files listed larger than `maxFileBytes` are left for
// the reader to open itself, a file that turns out longer is handed over as
// the bytes read plus its still open stream, and fetched files that the
// reader has not released hold at most `windowBytes` (beyond it only the
// oldest unreleased file is fetched, so a reader never waits on itself).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/thread_annotations.h"
#include "pgf/pgf.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

using base::Error;
using base::Result;

// Requests a reader of a bucket keeps in flight at most, each over a
// connection of its own (HTTP/1.1): at 50 ms a round trip, 10,000 small
// files a second. The client's pool keeps as many idle connections, so none
// is reopened.
inline constexpr int kRemoteRequestsInFlight = 512;
// Descriptors one request in flight holds at most: its connection and the
// wake-up pair of its transfer's event loop.
inline constexpr int kDescriptorsPerRequest = 3;
// The requests in flight a bucket reader keeps here: kRemoteRequestsInFlight,
// or fewer when the process may open too few descriptors for them, so that
// they hold at most a quarter of what it may open (at least 4 requests). A
// run that exhausts its descriptors fails to open the files it writes.
int RemoteRequestsInFlight();
// A prefetcher starts this many requests in flight and doubles them, up to
// its bound, whenever the reader has waited a few milliseconds while every
// one was busy: a fast store is read by a few threads, a slow one by as
// many as hide its round trip. It doubles at most once per round of fetches
// (as many as it has threads) completed without a retry, and never while a
// fetch backs off: a store that throttles (429, 503) or drops connections
// is not pressed with more requests.
inline constexpr int kPrefetchStartThreads = 16;
// A directory's opens cost no round trip: a few threads keep ahead of the
// reader, and more would only add their memory.
inline constexpr int kLocalRequestsInFlight = 4;
struct PrefetchOptions;
// Requests in flight and bytes held for the client's replica: a bucket's
// round trip wants many, a directory's few.
PrefetchOptions PrefetchOptionsFor(const ReplicaClient& client);

struct PrefetchOptions {
  int threads = kRemoteRequestsInFlight;    // requests in flight at most
  int64_t maxFileBytes = int64_t{1} << 20;  // larger listed files are not fetched
  int64_t windowBytes = int64_t{32} << 20;  // fetched and unreleased, at most
  size_t windowFiles = 8192;                // files fetched ahead of the oldest unreleased
};

// One fetched file, as its stream gave it.
struct PrefetchedPGF {
  Error openErr;                           // the open failed; nothing else is set
  std::vector<uint8_t> data;               // the bytes read
  Error readErr;                           // the read failed after `data`
  std::unique_ptr<base::ReadCloser> rest;  // longer than fetched: the stream, positioned after `data`
  Error closeErr;                          // closing the ended stream failed (not with `rest`)
};

// Reads a PrefetchedPGF as its stream would: the bytes, then the read error
// or the rest of the stream, then the end.
class PrefetchedReader final : public base::Reader {
 public:
  explicit PrefetchedReader(PrefetchedPGF& f) : f_(f), bytes_(base::ConstBytes(f.data.data(), f.data.size())) {}
  base::IOResult Read(base::Bytes p) override;

 private:
  PrefetchedPGF& f_;
  base::BytesReader bytes_;
};

// A fetched file as a stream of its own: the replayed bytes and errors; its
// Close closes the rest of the stream, if any.
class PrefetchedStream final : public base::ReadCloser {
 public:
  explicit PrefetchedStream(PrefetchedPGF f) : f_(std::move(f)), r_(f_) {}
  base::IOResult Read(base::Bytes p) override { return r_.Read(p); }
  Error Close() override { return f_.rest ? f_.rest->Close() : Error(); }

 private:
  PrefetchedPGF f_;
  PrefetchedReader r_;
};

class PGFPrefetcher {
 public:
  using OpenFunc = std::function<Result<std::unique_ptr<base::ReadCloser>>(const base::Context&, const pgf::FileInfo&)>;

  // Starts fetching `files` in order through `open`, which is called from
  // the prefetcher's threads with a context that ends with ctx or with the
  // prefetcher. Every file listed within maxFileBytes is fetched.
  PGFPrefetcher(const base::Context& ctx, std::vector<pgf::FileInfo> files, OpenFunc open, PrefetchOptions opt = {});
  // Stops the fetches in flight and joins the threads; streams handed out
  // as `rest` stay the caller's.
  ~PGFPrefetcher();
  PGFPrefetcher(const PGFPrefetcher&) = delete;
  PGFPrefetcher& operator=(const PGFPrefetcher&) = delete;

  // Whether file i is fetched here (else the caller opens it itself).
  bool Fetches(size_t i) const { return fetched_[i]; }
  // Waits for file i, which must be fetched here, and hands it over (once).
  // The context's error once ctx has ended. A caller that keeps files
  // unreleased while it waits for the next must keep them within
  // windowBytes - maxFileBytes, or the wait may never end.
  Result<PrefetchedPGF> Take(size_t i) EXCLUDES(mu_);
  // Files before i have been dropped by the caller: their bytes no longer
  // count against the window.
  void ReleaseBefore(size_t i) EXCLUDES(mu_);

 private:
  struct Slot {
    bool ready = false;
    bool taken = false;
    bool released = false;
    int64_t bytes = 0;  // counted in held_ while ready and not released
    PrefetchedPGF file;
  };
  void run() EXCLUDES(mu_);
  // The reader waits: more threads, when every one is busy.
  void grow() REQUIRES(mu_);
  // Whether file i may start now: within the window, or nothing is held.
  bool admissible(size_t i) const REQUIRES(mu_);
  PrefetchedPGF fetch(const pgf::FileInfo& info);

  const base::Context parent_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  const std::vector<pgf::FileInfo> files_;
  const OpenFunc open_;
  const PrefetchOptions opt_;
  std::vector<bool> fetched_;  // fixed at construction

  base::Mutex mu_;
  // Each waiter is woken only for what it waits on: a broadcast to every
  // fetching thread per file costs more than the files themselves.
  std::condition_variable admitted_;  // a fetching thread may start a file
  std::condition_variable ready_;     // a file is fetched, for the reader
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;      // the next file a thread starts
  size_t released_ GUARDED_BY(mu_) = 0;  // files before this are released
  int64_t held_ GUARDED_BY(mu_) = 0;     // listed bytes of started, unreleased files
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t maxThreads_ = 0;                  // fixed at construction
  size_t busy_ GUARDED_BY(mu_) = 0;        // threads fetching a file
  size_t backingOff_ GUARDED_BY(mu_) = 0;  // fetches in flight that have backed off
  size_t calm_ GUARDED_BY(mu_) = 0;        // fetches done without a back-off since the last growth or back-off
  std::vector<std::jthread> threads_ GUARDED_BY(mu_);
};

}  // namespace tarnwell
