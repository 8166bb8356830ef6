#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include "base/file.h"
#include "base/process.h"

namespace base {

namespace {
constexpr uint64_t kOpenFileCeiling = uint64_t{1} << 20;
}  // namespace

void PrepareCommandProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  if (struct rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

uint64_t OpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return std::min<uint64_t>(lim.rlim_cur == RLIM_INFINITY ? kOpenFileCeiling : lim.rlim_cur, kOpenFileCeiling);
}

uint64_t OpenFileCount() {
  auto fds = ReadDir("/proc/self/fd");
  return fds ? fds->size() : 0;
}

}  // namespace base
