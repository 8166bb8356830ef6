#include "objstore/retry.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "base/backoff.h"

namespace tarnwell::objstore {

bool RetryableStatus(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

Retrier::Retrier(const base::Context& ctx, const RetryPolicy& policy, int maxTries)
    : ctx_(ctx), policy_(policy), maxTries_(std::max(1, maxTries)) {}

base::Error Retrier::Backoff(std::chrono::milliseconds atLeast) const {
  base::BackoffListener::Notify();
  auto d = policy_.initialBackoff;
  for (int i = 1; i < failures_ && d < policy_.maxBackoff; ++i) d *= 2;
  d = std::min(d, policy_.maxBackoff);
  thread_local std::mt19937 rng(std::random_device{}());
  const auto half = d.count() / 2;
  const auto jittered = std::chrono::milliseconds(half + std::uniform_int_distribution<int64_t>(0, half)(rng));
  if (ctx_.WaitFor(std::max(jittered, std::min(atLeast, kMaxRetryAfter)))) return ctx_.Err();
  return base::Error();
}

std::chrono::milliseconds RetryAfter(std::string_view header) {
  int64_t seconds = 0;
  if (!ParseInt64(header, seconds) || seconds <= 0) return std::chrono::milliseconds(0);
  if (seconds >= kMaxRetryAfter.count() / 1000) return kMaxRetryAfter;
  return std::chrono::seconds(seconds);
}

bool ParseInt64(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

ContentRange ParseContentRange(std::string_view v) {
  ContentRange r;
  if (!v.starts_with("bytes ")) return r;
  v.remove_prefix(6);
  const size_t slash = v.find('/');
  if (slash == std::string_view::npos) return r;
  std::string_view span = v.substr(0, slash), total = v.substr(slash + 1);
  if (total != "*" && !ParseInt64(total, r.total)) r.total = -1;
  if (const size_t dash = span.find('-'); dash != std::string_view::npos) {
    if (!ParseInt64(span.substr(0, dash), r.first) || !ParseInt64(span.substr(dash + 1), r.last)) r.first = r.last = -1;
  }
  return r;
}

}  // namespace tarnwell::objstore
