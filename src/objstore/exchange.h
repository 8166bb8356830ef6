// The two retried forms of a request the store clients share: a stream whose
// head is in (the caller reads the body), and a whole exchange with its body.
// Both repeat a try that failed below HTTP or got a status `retryable` names,
// spaced by the Retrier, and log each repeat at debug level by the request's
// description (never its headers).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "objstore/http.h"
#include "objstore/retry.h"

namespace tarnwell::objstore {

// One try of a request: its response stream, head read.
using OpenFunc = std::function<Result<std::unique_ptr<HttpStream>>()>;

struct RetryOptions {
  const RetryPolicy& policy;
  int maxTries;  // 1: no retries
  const base::Logger& logger;
  const std::string& what;
  std::function<bool(int status)> retryable = RetryableStatus;
};

Result<std::unique_ptr<HttpStream>> RetriedOpen(const Context& ctx, const RetryOptions& opt, const OpenFunc& open);

struct Exchange {
  HttpResponse resp;
  std::string body;
};
// Also repeated when the body breaks off; a body past `limit` bytes fails.
Result<Exchange> RetriedExchange(const Context& ctx, const RetryOptions& opt, const OpenFunc& open, int64_t limit);

}  // namespace tarnwell::objstore
