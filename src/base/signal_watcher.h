// SignalWatcher takes SIGINT and SIGTERM for the process: while it lives the
// signals are blocked in every thread and taken by a watcher thread of its
// own, which calls onSignal with how many have arrived so far (1 for the
// first). Nothing runs in a signal handler. The destructor stops the watcher
// and joins it.
//
// Make it first thing in main, before any other thread starts, so that every
// thread inherits the blocked signals; they stay blocked after it is gone, so
// a late signal does not kill a process that is already finishing.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace base {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts from now on. The first statement of main: from then on a signal
// waits for the watcher instead of killing the process with its default
// action, however early it comes.
void BlockStopSignals();

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int count)> onSignal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Watch();

  std::function<void(int)> onSignal_;
  std::atomic<bool> stopping_{false};
  std::jthread thread_;  // last: starts once the rest is set
};

}  // namespace base
