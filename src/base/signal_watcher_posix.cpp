#include "base/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

namespace base {

namespace {

sigset_t watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void(int count)> onSignal) : onSignal_(std::move(onSignal)) {
  BlockStopSignals();
  thread_ = std::jthread([this] { Watch(); });
}

SignalWatcher::~SignalWatcher() {
  // The watcher sleeps in sigwait: a signal aimed at its thread alone wakes
  // it, and the flag tells it that this one is not the user's.
  stopping_.store(true);
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalWatcher::Watch() {
  const sigset_t set = watched();
  int count = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (stopping_.load()) return;
    onSignal_(++count);
  }
}

}  // namespace base
