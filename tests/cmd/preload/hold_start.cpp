// Preloaded into a command by the signal tests (LD_PRELOAD): its initialiser
// runs among the shared libraries' own, before the command's main, and holds
// the process there until the test says so. It creates the file named by
// ORVANE_HOLD_START_READY, then reads the FIFO named by ORVANE_HOLD_START_FIFO
// until its writer closes it. A signal sent meanwhile arrives exactly in the
// start-up window that precedes main. Without both variables it does nothing.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace {

__attribute__((constructor)) void holdStart() {
  const char* ready = getenv("ORVANE_HOLD_START_READY");
  const char* fifo = getenv("ORVANE_HOLD_START_FIFO");
  if (ready == nullptr || fifo == nullptr) return;
  int fd = open(ready, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  fd = open(fifo, O_RDONLY | O_CLOEXEC);  // waits for the test to open its end
  if (fd < 0) return;
  char buf[16];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  close(fd);
}

}  // namespace
