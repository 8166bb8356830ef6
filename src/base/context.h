// Cancellation contexts. A context ends when it is cancelled, when its
// deadline passes or when its parent ends; Err() then names why. Every
// blocking operation takes one and checks it between units of work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // A context that never ends.
  static Context Background();

  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  // Blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;
  std::optional<Clock::time_point> Deadline() const;

  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;  // null: never ends
};

// Ends the context with ErrCanceled (a no-op once it has ended). A parent
// holds each child until one of them ends, so call it when the work is done.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

// AfterFunc runs fn once when ctx ends (at once if it already has), on the
// process's context thread: never on the thread that cancels, which may hold
// locks fn needs. That one thread also ends contexts at their deadlines, so fn
// must be short and must not block (closing a stream is the use).
//
// The returned stop() unregisters fn. It returns true when that prevented fn
// from running, false when fn had already started (or stop() was called
// before). When fn has started, stop() returns only once fn has returned,
// so whatever fn uses may be destroyed after it; called from inside an
// after-function it does not wait (that would wait for itself).
using StopFunc = std::function<bool()>;
StopFunc AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace base
