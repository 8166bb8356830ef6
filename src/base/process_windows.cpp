#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include "base/process.h"
#include "base/win32.h"

namespace base {

void PrepareCommandProcess() {
  // A failure is an error the command reports, never a dialog box that
  // waits for someone to click it.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // Bytes written are the bytes meant: no "\n" turned into "\r\n".
  (void)::_setmode(0, _O_BINARY);
  (void)::_setmode(1, _O_BINARY);
  (void)::_setmode(2, _O_BINARY);
}

std::vector<std::string> CommandLineArgs(int, char**) {
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (w == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(win32::Narrow(w[i]));
  ::LocalFree(w);
  return out;
}

// Handles are not limited the way POSIX descriptors are: only by memory.
uint64_t OpenFileLimit() { return uint64_t{1} << 20; }

uint64_t OpenFileCount() {
  DWORD n = 0;
  return ::GetProcessHandleCount(::GetCurrentProcess(), &n) ? n : 0;
}

}  // namespace base
