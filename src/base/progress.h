// A progress line on standard error, drawn only when standard error is a
// terminal (nothing at all otherwise, so logs and pipes stay clean). Redrawn
// at most ten times a second; Finish() erases it, Keep() leaves it.
#pragma once

#include <chrono>
#include <string>

#include "base/thread_annotations.h"

namespace base {

class ProgressLine {
 public:
  // `enabled` overrides the terminal check (tests).
  ProgressLine();
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}
  ~ProgressLine() { Finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }
  // Replaces the line with `text` unless it was redrawn very recently;
  // `force` draws regardless (the last update).
  void Update(const std::string& text, bool force = false) EXCLUDES(mu_);
  // Erases the line; later updates draw it again.
  void Finish() EXCLUDES(mu_);
  // Leaves the line as drawn and ends it, so that what is written next
  // (log lines, say) starts on a line of its own; later updates draw a new
  // line.
  void Keep() EXCLUDES(mu_);

 private:
  const bool enabled_;
  Mutex mu_;
  bool drawn_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_ GUARDED_BY(mu_){};
};

// "12.3 MiB" style sizes for progress lines.
std::string HumanBytes(int64_t n);

}  // namespace base
