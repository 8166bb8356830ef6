// An ordered ring of work slots shared by one owner thread and a few
// workers. The owner fills the slot after the last published one and
// publishes it; workers take published slots in order, a few at a time, and
// work on them; the owner takes results back from the oldest slot, waiting
// for it if need be. So the owner sees the results in the order it published
// them, however the workers share the work, and memory is fixed by the
// number of slots.
//
// The ring only orders and wakes: the slots' contents live with the owner,
// indexed by slot number. A worker may read and write a slot from the moment
// it is handed the slot until it marks it done; the owner from Oldest()
// until it publishes the slot again. Workers are woken a run of slots at a
// time, and wake the owner only while it waits: a wake-up per slot could
// cost as much as the work in it.
//
// Only the owner's thread calls the ring's member functions; the workers
// live inside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace pgf {

// Worker threads for the encoder's compression and the decoder's page walk
// when the caller picks none: the cores beside the calling thread, at most 7.
int DefaultWorkerThreads();

class WorkerRing {
 public:
  // Works on one slot, on a worker thread.
  using SlotWork = std::function<void(size_t slot)>;

  // Starts `threads` workers; each calls makeWork once, on its own thread,
  // and keeps what it returns, so a worker's state (a compressor, a page
  // buffer) is that worker's alone. A worker takes up to `take` published
  // slots at once, and is woken once that many wait.
  WorkerRing(size_t slots, size_t take, int threads, const std::function<SlotWork()>& makeWork);
  // Stops and joins the workers (Stop).
  ~WorkerRing();
  WorkerRing(const WorkerRing&) = delete;
  WorkerRing& operator=(const WorkerRing&) = delete;

  // Stops and joins the workers; published slots not yet taken are dropped,
  // and slots being worked on are finished first. Afterwards no worker
  // touches a slot. Safe to call again.
  void Stop() EXCLUDES(mu_);

  size_t Slots() const { return slots_; }
  // Every slot is published and not yet taken back: Next() would be the
  // oldest.
  bool Full() const { return published_ - oldest_ == slots_; }
  bool Empty() const { return published_ == oldest_; }
  // The slot the owner fills next; only while !Full().
  size_t Next() const { return next_; }
  // Slots the owner may fill before it must take one back; from Next() on,
  // the first Slots() - Next() of them are consecutive.
  size_t Free() const { return slots_ - (published_ - oldest_); }
  // Hands Next() to the workers.
  void Publish() EXCLUDES(mu_) { Publish(1); }
  // Hands the n slots from Next() on to the workers at once (n <= Free(),
  // not past the ring's end): one lock and one wake-up for a run.
  void Publish(size_t n) EXCLUDES(mu_);
  // The oldest published slot, once its work is done; only while !Empty().
  size_t Oldest() EXCLUDES(mu_);
  // As Oldest, but while the oldest slot is not done the owner works on
  // published slots no worker has taken yet (with `help`, its own work
  // function) instead of waiting: a handoff to a worker that is slow to be
  // scheduled then costs the owner nothing.
  size_t OldestHelping(const SlotWork& help) EXCLUDES(mu_);
  // Whether the oldest published slot's work is done; only while !Empty().
  bool OldestDone() const { return done_[oldestSlot_].load(std::memory_order_acquire); }
  // The oldest slot not yet taken back, published or not, without waiting.
  size_t OldestSlot() const { return oldestSlot_; }
  // Gives the oldest slot back to the owner for filling.
  void Pop() {
    ++oldest_;
    oldestSlot_ = Wrap(oldestSlot_ + 1);
  }

 private:
  void Work(const SlotWork& work) EXCLUDES(mu_);
  // Takes up to `take` published slots nobody has taken yet; false when
  // there are none.
  bool TakeRun(size_t& first, size_t& n) REQUIRES(mu_);
  // Works on a run TakeRun gave and marks each of its slots done.
  void WorkOn(const SlotWork& work, size_t first, size_t n);
  // A slot number one step on, without a division: the owner asks for
  // Next() once a page, and the page walk's reading thread has little time.
  size_t Wrap(size_t slot) const { return slot == slots_ ? 0 : slot; }

  const size_t slots_;
  const size_t take_;
  // Per slot: its work is done. Set with release by the worker, read with
  // acquire by the owner, so the slot's results are visible without the lock.
  std::unique_ptr<std::atomic<bool>[]> done_;
  size_t published_ = 0;   // the owner's count; the workers' copy is shared_
  size_t oldest_ = 0;      // owner only
  size_t next_ = 0;        // published_ % slots_, owner only
  size_t oldestSlot_ = 0;  // oldest_ % slots_, owner only

  base::Mutex mu_;
  std::condition_variable work_;          // a worker may take slots, or stop
  std::condition_variable ready_;         // a slot is done while the owner waits
  size_t shared_ GUARDED_BY(mu_) = 0;     // slots published
  size_t taken_ GUARDED_BY(mu_) = 0;      // slots taken by workers
  size_t idle_ GUARDED_BY(mu_) = 0;       // workers waiting for slots
  bool waiting_ GUARDED_BY(mu_) = false;  // the owner waits in Oldest
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> workers_;  // owner (and Stop) only
};

// Jobs of type J as the slots of a WorkerRing: the owner fills the job after
// the last submitted one and submits it, workers work on submitted jobs, and
// the owner takes them back from the oldest, in the order it submitted them,
// working meanwhile on jobs no worker has taken yet rather than wait. The
// jobs live as long as the ring: memory does not grow with the work.
template <typename J>
class JobRing {
 public:
  // One worker's (or the owner's) work on a job, made once per thread, so
  // that what it keeps (a compressor, a page buffer) is that thread's alone.
  using JobWork = std::function<void(J&)>;

  JobRing(std::vector<J> jobs, size_t take, int threads, const std::function<JobWork()>& makeWork)
      : jobs_(std::move(jobs)),
        help_(ForSlot(makeWork())),
        ring_(jobs_.size(), take, threads, [this, makeWork] { return ForSlot(makeWork()); }) {}
  JobRing(const JobRing&) = delete;
  JobRing& operator=(const JobRing&) = delete;

  bool Full() const { return ring_.Full(); }
  bool Empty() const { return ring_.Empty(); }
  // The job filled next; only while !Full().
  J& Next() { return jobs_[ring_.Next()]; }
  void Submit() { ring_.Publish(); }
  // The oldest submitted job once its work is done; only while !Empty().
  J& Oldest() { return jobs_[ring_.OldestHelping(help_)]; }
  void Pop() { ring_.Pop(); }

 private:
  WorkerRing::SlotWork ForSlot(JobWork work) {
    return [this, work = std::move(work)](size_t slot) { work(jobs_[slot]); };
  }

  std::vector<J> jobs_;
  WorkerRing::SlotWork help_;  // the owner's own work
  WorkerRing ring_;            // last: its workers stop before the jobs go
};

}  // namespace pgf
