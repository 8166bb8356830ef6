// Runs work in a child process whose heap may grow by only so much, so that a
// test can show that memory stays bounded whatever the input: a child that
// outgrows the cap dies of an allocation failure instead of passing.
//
// The cap is RLIMIT_DATA over what the process holds at the fork. Thread
// stacks count towards it, so the work should run on the calling thread.
// Sanitizer builds reserve memory in ways the limit cannot tell apart from
// growth; tests skip there (kMemoryCapWorks).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace testcap {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryCapWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMemoryCapWorks = false;
#else
inline constexpr bool kMemoryCapWorks = true;
#endif
#else
inline constexpr bool kMemoryCapWorks = true;
#endif

// The process's data size (VmData) in bytes, or 0 when unknown.
inline long long DataBytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmData:", 7) == 0) {
      kb = std::atoll(line + 7);
      break;
    }
  }
  std::fclose(f);
  return kb * 1024;
}

// What became of the child: it returned (ok holds work's answer, message
// what it said) or it died (signal).
struct CapResult {
  bool exited = false;
  bool ok = false;
  int signal = 0;
  std::string message;
};

// Runs `work` in a child whose data may grow by `extraBytes`. `work` returns
// whether it got the expected answer and may set a message for the parent.
inline CapResult RunWithMemoryCap(long long extraBytes, const std::function<bool(std::string&)>& work) {
  int fds[2];
  CapResult out;
  if (::pipe(fds) != 0) return out;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const long long cap = DataBytes() + extraBytes;
    struct rlimit rl {
      static_cast<rlim_t>(cap), static_cast<rlim_t>(cap)
    };
    if (::setrlimit(RLIMIT_DATA, &rl) != 0) ::_exit(3);
    std::string message;
    const bool ok = work(message);
    (void)!::write(fds[1], message.data(), message.size());
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) break;
    out.message.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    out.exited = true;
    out.ok = WEXITSTATUS(status) == 0;
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace testcap
