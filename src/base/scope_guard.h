// ScopeGuard runs a cleanup when it leaves scope, on every path, unless
// Cancel() was called (the resource was handed on, say). Make it right after
// the resource it cleans up. Cleanups must not block: a destructor is no
// place for a network call or a wait.
#pragma once

#include <utility>

namespace base {

template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() {
    if (active_) fn_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The cleanup will not run.
  void Cancel() { active_ = false; }

 private:
  F fn_;
  bool active_ = true;
};

template <typename F>
ScopeGuard(F) -> ScopeGuard<F>;

}  // namespace base
