#include "base/progress.h"

#include "base/file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace base {

ProgressLine::ProgressLine() : enabled_(::isatty(2) == 1) {}

void ProgressLine::Update(const std::string& text, bool force) {
  if (!enabled_) return;
  MutexLock lk(mu_);
  auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  drawn_ = true;
  (void)WriteStderr("\r" + text + "\x1b[K");
}

void ProgressLine::Finish() {
  if (!enabled_) return;
  MutexLock lk(mu_);
  if (!drawn_) return;
  drawn_ = false;
  (void)WriteStderr("\r\x1b[K");
}

void ProgressLine::Keep() {
  if (!enabled_) return;
  MutexLock lk(mu_);
  if (!drawn_) return;
  drawn_ = false;
  (void)WriteStderr("\n");
}

std::string HumanBytes(int64_t n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  }
  return buf;
}

}  // namespace base
