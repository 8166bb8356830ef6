#include "base/backoff.h"

namespace base {

namespace {
thread_local BackoffListener* current = nullptr;
}  // namespace

BackoffListener::BackoffListener(std::function<void()> fn) : fn_(std::move(fn)), prev_(current) { current = this; }

BackoffListener::~BackoffListener() { current = prev_; }

void BackoffListener::Notify() {
  if (current && current->fn_) current->fn_();
}

}  // namespace base
