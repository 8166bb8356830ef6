#include "cmd/command_runner.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace cmdtest {

namespace {

// Reads fd to its end: the end of a pipe, or EIO on a pseudo-terminal's
// master once no one holds its other side.
void drain(int fd, std::string& into, std::mutex& mu) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Taken only after the read returns, so StderrSoFar is not held up while the child is silent.
    std::lock_guard lk(mu);
    into.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

// A pseudo-terminal as {master, slave}, both close-on-exec. Raw mode passes
// bytes as written (no newline translation), so what is read from the
// master is what the child wrote.
bool openRawTerminal(int fds[2]) {
  if (::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) return false;
  struct termios raw {};
  if (::tcgetattr(fds[1], &raw) != 0) return false;
  cfmakeraw(&raw);
  return ::tcsetattr(fds[1], TCSANOW, &raw) == 0 && ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 &&
         ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
}

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // An inherited entry that extra also sets is left out: with both TMPDIR=/tmp and TMPDIR=/x
    // present, the value the child sees would depend on how it searches.
    if (!extra.count(key)) env.push_back(kv);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

std::string BinaryPath() { return std::string(ORVANE_BINARY_DIR) + "/orvane-sqlite-recover"; }
std::string TarnwellPath() { return std::string(ORVANE_BINARY_DIR) + "/tarnwell"; }
std::string ToolPath(const std::string& name) { return std::string(ORVANE_BINARY_DIR) + "/" + name; }
std::string BuiltPath(const std::string& name) { return std::string(ORVANE_BINARY_DIR) + "/" + name; }

std::unique_ptr<Child> Child::Start(const RunSpec& spec) {
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<std::string> argStrings{!spec.binary.empty()    ? spec.binary
                                      : !spec.program.empty() ? spec.program
                                                              : BinaryPath()};
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> envStrings = environmentWith(spec.env);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);
  const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  const char* stdoutFile = spec.stdoutFile.empty() ? nullptr : spec.stdoutFile.c_str();

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (spec.stderrTerminal) {
    if (!openRawTerminal(errPipe)) throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  } else if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int goneReader[2] = {-1, -1};
  if (spec.stdoutReaderGone) {
    if (::pipe2(goneReader, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    ::close(goneReader[0]);
  }

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (cwd && ::chdir(cwd) != 0) _exit(126);
    int out = stdoutFile ? ::open(stdoutFile, O_WRONLY) : goneReader[1] >= 0 ? goneReader[1] : outPipe[1];
    if (out < 0 || ::dup2(devNull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(errPipe[1], 2) < 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(devNull);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (goneReader[1] >= 0) ::close(goneReader[1]);

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->outReader_ = std::jthread([fd = outPipe[0], &s = c->out_, &mu = c->outMu_] { drain(fd, s, mu); });
  c->errReader_ = std::jthread([fd = errPipe[0], &s = c->err_, &mu = c->outMu_] { drain(fd, s, mu); });
  return c;
}

Child::~Child() {
  // Killing the child lets the readers reach their end. Being declared last, they are destroyed,
  // and so joined, before the strings and mutex they use.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    Reap(0);
  }
}

bool Child::Reap(int options) {
  if (reaped_) return true;
  for (;;) {
    pid_t r = ::waitpid(pid_, &rawStatus_, options);
    if (r < 0 && errno == EINTR) continue;
    if (r == pid_) reaped_ = true;
    return reaped_;
  }
}

bool Child::Running() { return !Reap(WNOHANG); }

namespace {

// Whether the process has `sig` blocked or caught, read from the main
// thread's masks in /proc. Until it has, the default action applies: a signal
// that arrives while the dynamic loader or a sanitizer runtime is still
// starting the process (tens of milliseconds under ASan on a busy machine)
// kills it before any of its code runs.
bool HandlesSignal(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  uint64_t mask = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigCgt:")) mask |= std::stoull(line.substr(7), nullptr, 16);
  }
  return (mask >> (sig - 1)) & 1;
}

}  // namespace

void Child::Signal(int sig) {
  // An interrupt is meant for the command's own handling, not for the
  // loader: wait (generously) until the child has it in hand.
  if (sig == SIGINT || sig == SIGTERM) {
    WaitFor([&] { return !Running() || HandlesSignal(pid_, sig); }, std::chrono::minutes(1));
  }
  if (!reaped_) ::kill(pid_, sig);
}

std::string Child::StderrSoFar() {
  std::lock_guard lk(outMu_);
  return err_;
}

RunResult Child::Wait(std::chrono::milliseconds limit) {
  RunResult res;
  // On a timeout the kill shows up as signal SIGKILL with status -1, unless the child ended just
  // before it.
  if (!WaitFor([this] { return Reap(WNOHANG); }, limit)) {
    res.timedOut = true;
    ::kill(pid_, SIGKILL);
    Reap(0);
  }
  // The pipes reach their end once the child (the only writer) is gone.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (WIFEXITED(rawStatus_)) res.status = WEXITSTATUS(rawStatus_);
  if (WIFSIGNALED(rawStatus_)) res.signal = WTERMSIG(rawStatus_);
  res.out = out_;
  res.err = err_;
  return res;
}

RunResult Run(const RunSpec& spec) { return Child::Start(spec)->Wait(); }

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the clock, so a limit of 0 still checks once and the final sleep is followed
    // by another check.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace cmdtest
