#include "objstore/exchange.h"

namespace tarnwell::objstore {

Result<std::unique_ptr<HttpStream>> RetriedOpen(const Context& ctx, const RetryOptions& opt, const OpenFunc& open) {
  for (Retrier tries(ctx, opt.policy, opt.maxTries);;) {
    auto st = open();
    const bool failed = !st && IsTransportError(st.error());
    if (!(failed || (st && opt.retryable((*st)->response().status))) || !tries.Failed()) return st;
    opt.logger.Debug("retrying request", {{"request", opt.what},
                                          {"attempt", tries.failures()},
                                          {"status", st ? (*st)->response().status : 0},
                                          {"error", st ? Error() : st.error()}});
    const auto wait = st ? RetryAfter((*st)->response().Header("retry-after")) : std::chrono::milliseconds(0);
    if (st) (void)(*st)->Close();
    if (Error err = tries.Backoff(wait)) return err;
  }
}

Result<Exchange> RetriedExchange(const Context& ctx, const RetryOptions& opt, const OpenFunc& open, int64_t limit) {
  for (Retrier tries(ctx, opt.policy, opt.maxTries);;) {
    Exchange rep;
    Error err;
    auto st = open();
    if (!st) {
      err = st.error();
    } else {
      rep.resp = (*st)->response();
      auto all = base::ReadAll(**st, limit);
      (void)(*st)->Close();
      if (all) {
        rep.body.assign(all->begin(), all->end());
      } else {
        err = all.error();
      }
    }
    const bool transient = err ? IsTransportError(err) : opt.retryable(rep.resp.status);
    if (!transient || !tries.Failed()) {
      if (err) return err;
      return rep;
    }
    opt.logger.Debug(
        "retrying request",
        {{"request", opt.what}, {"attempt", tries.failures()}, {"status", rep.resp.status}, {"error", err}});
    if (Error e = tries.Backoff(err ? std::chrono::milliseconds(0) : RetryAfter(rep.resp.Header("retry-after"))))
      return e;
  }
}

}  // namespace tarnwell::objstore
