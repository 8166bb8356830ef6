// Windows has no stop signals: a console program is told of Ctrl+C,
// Ctrl+Break and the closing of its console through a control handler, which
// the system runs on a thread of its own. The handler only counts the event
// and wakes the watcher thread, which calls onSignal as on POSIX systems.
#include <windows.h>

#include <atomic>

#include "base/signal_watcher.h"

namespace base {

namespace {

// One watcher at a time, as one process has one console.
std::atomic<HANDLE> gWake{nullptr};
std::atomic<int> gPending{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: break;
    default: return FALSE;
  }
  HANDLE wake = gWake.load();
  if (wake == nullptr) return FALSE;  // no watcher: the default action
  gPending.fetch_add(1);
  ::ReleaseSemaphore(wake, 1, nullptr);
  return TRUE;
}

}  // namespace

// Nothing to block: events reach the handler only once it is installed, and
// before that the default action ends the process as on POSIX systems
// before main.
void BlockStopSignals() {}

SignalWatcher::SignalWatcher(std::function<void(int count)> onSignal) : onSignal_(std::move(onSignal)) {
  gWake.store(::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr));
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  thread_ = std::jthread([this] { Watch(); });
}

SignalWatcher::~SignalWatcher() {
  stopping_.store(true);
  HANDLE wake = gWake.load();
  if (wake != nullptr) ::ReleaseSemaphore(wake, 1, nullptr);
  thread_.join();
  // Later events find no watcher and are ignored, as blocked signals are on
  // POSIX systems: a process that is already finishing is not killed.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  gWake.store(nullptr);
  if (wake != nullptr) ::CloseHandle(wake);
}

void SignalWatcher::Watch() {
  HANDLE wake = gWake.load();
  int count = 0;
  for (;;) {
    if (wake == nullptr || ::WaitForSingleObject(wake, INFINITE) != WAIT_OBJECT_0) return;
    if (stopping_.load()) return;
    if (gPending.exchange(0) == 0) continue;
    onSignal_(++count);
  }
}

}  // namespace base
