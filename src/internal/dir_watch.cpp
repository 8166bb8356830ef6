#include "internal/dir_watch.h"

#if defined(__linux__)
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#endif

namespace tarnwell::internal {

#if defined(__linux__)
namespace {

// A descriptor closed when its last holder lets go: the wake-up a context's
// after-function writes to may outlive the Wait that registered it.
struct OwnedFD {
  explicit OwnedFD(int f) : fd(f) {}
  ~OwnedFD() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFD(const OwnedFD&) = delete;
  OwnedFD& operator=(const OwnedFD&) = delete;
  int fd;
};

class InotifyWatch final : public DirWatch {
 public:
  InotifyWatch(std::shared_ptr<OwnedFD> events, std::shared_ptr<OwnedFD> wake, std::string suffix)
      : events_(std::move(events)), wake_(std::move(wake)), suffix_(std::move(suffix)) {}

  bool Wait(const base::Context& ctx, base::Context::Clock::time_point until) override {
    if (TakeEvents()) return true;
    if (ctx.Done()) return false;
    base::StopFunc stop = base::AfterFunc(ctx, [wake = wake_] {
      const uint64_t one = 1;
      (void)!::write(wake->fd, &one, sizeof one);
    });
    bool added = false;
    for (;;) {
      const auto now = base::Context::Clock::now();
      if (ctx.Done() || now >= until) break;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd fds[2] = {{events_->fd, POLLIN, 0}, {wake_->fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 60'000)));
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && (fds[0].revents & POLLIN) && TakeEvents()) {
        added = true;
        break;
      }
      if (n > 0 && (fds[1].revents & POLLIN)) {
        uint64_t v;
        (void)!::read(wake_->fd, &v, sizeof v);
      }
    }
    (void)stop();
    return added;
  }

 private:
  // Reads every queued event; whether one added a matching entry (or the
  // queue overflowed, which may have lost one).
  bool TakeEvents() {
    alignas(inotify_event) char buf[16 << 10];
    bool added = false;
    for (;;) {
      const ssize_t n = ::read(events_->fd, buf, sizeof buf);
      if (n <= 0) return added;  // EAGAIN: nothing more queued
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->mask & IN_Q_OVERFLOW) added = true;
        if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
          const std::string_view name(ev->name, ::strnlen(ev->name, ev->len));
          if (name.ends_with(suffix_)) added = true;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  std::shared_ptr<OwnedFD> events_;
  std::shared_ptr<OwnedFD> wake_;
  std::string suffix_;
};

}  // namespace

std::unique_ptr<DirWatch> DirWatch::Open(const std::string& dir, const std::string& suffix) {
  auto events = std::make_shared<OwnedFD>(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (events->fd < 0) return nullptr;
  if (::inotify_add_watch(events->fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) return nullptr;
  auto wake = std::make_shared<OwnedFD>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake->fd < 0) return nullptr;
  return std::make_unique<InotifyWatch>(std::move(events), std::move(wake), suffix);
}

#else

std::unique_ptr<DirWatch> DirWatch::Open(const std::string&, const std::string&) { return nullptr; }

#endif

}  // namespace tarnwell::internal
