// A fixed ring of jobs worked on by a pool of threads and taken back in the
// order they were submitted. One owning thread fills the job after the last
// submitted one, workers process submitted jobs in batches, and the owner
// takes results back from the oldest. Workers are woken a batch at a time
// and wake the owner only while it waits: one wake-up per job would cost as
// much as the work on a small page.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace pgf {

template <typename Job>
class WorkRing {
 public:
  WorkRing(size_t capacity, size_t batch) : jobs_(capacity), batch_(batch) {}
  // Stops and joins the workers; jobs not yet taken back are dropped.
  ~WorkRing() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    workers_.clear();  // joins
  }
  WorkRing(const WorkRing&) = delete;
  WorkRing& operator=(const WorkRing&) = delete;

  // Every job, for setting up their buffers before Start.
  std::vector<Job>& Jobs() { return jobs_; }

  // Starts the workers. make() is called once per worker, on the owner's
  // thread, and returns what that worker runs on each job (with any state of
  // its own, such as a codec context).
  template <typename MakeWorker>
  void Start(int threads, MakeWorker make) {
    for (int i = 0; i < threads; ++i) {
      workers_.emplace_back([this, work = make()]() mutable { Work(work); });
    }
  }

  bool Full() const { return submitted_ - oldest_ == jobs_.size(); }
  bool Empty() const { return submitted_ == oldest_; }
  // The job the next submission fills; only while !Full().
  Job& Next() { return jobs_[submitted_ % jobs_.size()]; }
  void Submit() {
    bool wake;
    {
      std::lock_guard lock(mu_);
      done_[submitted_ % jobs_.size()] = false;
      ++submitted_;
      wake = submitted_ - taken_ >= batch_;
    }
    if (wake) work_.notify_one();
  }
  // Waits until the oldest submitted job is processed; only while !Empty().
  Job& Oldest() {
    const size_t i = oldest_ % jobs_.size();
    std::unique_lock lock(mu_);
    if (!done_[i]) {
      if (taken_ < submitted_) work_.notify_all();
      waiting_ = true;
      ready_.wait(lock, [&] { return done_[i]; });
      waiting_ = false;
    }
    return jobs_[i];
  }
  void Pop() { ++oldest_; }

 private:
  template <typename F>
  void Work(F& process) {
    for (;;) {
      size_t first, n;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return stop_ || taken_ < submitted_; });
        if (stop_) return;
        first = taken_;
        n = std::min(batch_, submitted_ - taken_);
        taken_ += n;
      }
      for (size_t i = first; i < first + n; ++i) process(jobs_[i % jobs_.size()]);
      bool wake;
      {
        std::lock_guard lock(mu_);
        for (size_t i = first; i < first + n; ++i) done_[i % jobs_.size()] = true;
        wake = waiting_;
      }
      if (wake) ready_.notify_one();
    }
  }

  std::vector<Job> jobs_;
  std::vector<char> done_ = std::vector<char>(jobs_.size(), 0);  // under mu_
  const size_t batch_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable ready_;
  bool stop_ = false;
  bool waiting_ = false;  // the owner waits for a result
  size_t submitted_ = 0;  // written by the owner under mu_
  size_t taken_ = 0;      // by workers, under mu_
  size_t oldest_ = 0;     // owner's thread only
  std::vector<std::jthread> workers_;  // last: joined before the jobs go
};

}  // namespace pgf
