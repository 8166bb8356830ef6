// Compressing pages on worker threads for the encoder. The encoder fills the
// job after the last submitted one with a page, workers compress submitted
// jobs into complete LZ4 frames, and the encoder takes the frames back from
// the oldest job, so the file still goes out in page order from the
// encoder's own thread. Jobs live in a fixed ring: memory does not grow with
// the file. Workers are woken a batch at a time and wake the encoder only
// while it waits: one wake-up per page would cost as much as compressing it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pgf/pgf.h"

namespace pgf {

class CompressPool {
 public:
  struct Job {
    uint8_t head[PageHeaderSize];
    uint32_t pgno = 0;
    std::unique_ptr<uint8_t[]> page;   // the page as given, pageSize bytes
    std::unique_ptr<uint8_t[]> frame;  // its frame, once compressed (room for the longest)
    size_t frameLen = 0;
  };

  CompressPool(int threads, uint32_t pageSize);
  // Stops and joins the workers; jobs not yet taken back are dropped.
  ~CompressPool();
  CompressPool(const CompressPool&) = delete;
  CompressPool& operator=(const CompressPool&) = delete;

  bool Full() const { return submitted_ - oldest_ == jobs_.size(); }
  bool Empty() const { return submitted_ == oldest_; }
  // The job the next page goes into; only while !Full().
  Job& Next() { return jobs_[submitted_ % jobs_.size()]; }
  void Submit();
  // Waits until the oldest submitted job is compressed; only while !Empty().
  Job& Oldest();
  void Pop() { ++oldest_; }

 private:
  void Work();

  const uint32_t pageSize_;
  const size_t batch_;  // jobs a worker takes at once
  std::vector<Job> jobs_;
  std::vector<char> done_;  // per job, under mu_
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable ready_;
  bool stop_ = false;
  bool waiting_ = false;  // the encoder waits for a frame
  size_t submitted_ = 0;  // written by the encoder under mu_
  size_t taken_ = 0;      // by workers, under mu_
  size_t oldest_ = 0;     // encoder's thread only
  std::vector<std::jthread> workers_;  // last: joined before the jobs go
};

}  // namespace pgf
