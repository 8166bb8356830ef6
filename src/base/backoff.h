// BackoffListener: tells a caller, on the thread that makes them, of the
// back-offs its requests start (a throttling status such as 429 or 503, or a
// connection failure), so that one that grows its requests in flight learns
// that the store asks it to slow down.
#pragma once

#include <functional>

namespace base {

// Calls `fn` for every back-off started on this thread while in scope;
// restores the listener it replaced.
class BackoffListener {
 public:
  explicit BackoffListener(std::function<void()> fn);
  ~BackoffListener();
  BackoffListener(const BackoffListener&) = delete;
  BackoffListener& operator=(const BackoffListener&) = delete;

  // Called by the one that backs off, before it waits.
  static void Notify();

 private:
  std::function<void()> fn_;
  BackoffListener* prev_;
};

}  // namespace base
