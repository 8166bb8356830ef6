// The retry policy of the object-store clients, and the small readings of
// HTTP they share: which statuses are worth another try, and a response's
// Content-Range.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarnwell::objstore {

struct RetryPolicy {
  int maxAttempts = 5;  // per request; 1: no retries
  std::chrono::milliseconds initialBackoff{250};
  std::chrono::milliseconds maxBackoff{8000};
};

// 408, 429 and 5xx: the service may answer differently next time.
bool RetryableStatus(int status);

// The one back-off of the clients: counts the failed tries of one operation
// against a limit and sleeps between them, doubling from the policy's first
// wait up to its longest, half of each wait random so that clients failing
// together do not retry together. Holds references: the context and policy
// must outlive it.
class Retrier {
 public:
  Retrier(const base::Context& ctx, const RetryPolicy& policy, int maxTries);

  // Counts a failed try; false when it was the last one allowed.
  bool Failed() { return ++failures_ < maxTries_; }
  int failures() const { return failures_; }
  // The operation moved forward: earlier failures no longer count.
  void Progressed() { failures_ = 0; }

  // Waits before the next try; the context's error when it ends first. At
  // least `atLeast` (a service's Retry-After), when that is longer.
  base::Error Backoff(std::chrono::milliseconds atLeast = std::chrono::milliseconds(0)) const;

 private:
  const base::Context& ctx_;
  const RetryPolicy& policy_;
  const int maxTries_;
  int failures_ = 0;
};

// The longest Retry-After a client waits for: a service asking for more is
// retried sooner, within the policy's tries, rather than stalling a run.
inline constexpr std::chrono::milliseconds kMaxRetryAfter{5000};
// A Retry-After header's wait in whole seconds, at most kMaxRetryAfter; 0
// when absent or not whole seconds (the HTTP-date form is not read).
std::chrono::milliseconds RetryAfter(std::string_view header);

// A whole decimal int64 and nothing else.
bool ParseInt64(std::string_view s, int64_t& out);

// "bytes a-b/total", "bytes */total"; -1 for what is missing or "*".
struct ContentRange {
  int64_t first = -1, last = -1, total = -1;
};
ContentRange ParseContentRange(std::string_view v);

}  // namespace tarnwell::objstore
