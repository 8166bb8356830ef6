// What the Windows implementations of the platform layer share (only the
// *_windows.cpp files include this): UTF-8 <-> UTF-16 for the system's wide
// entry points, and system errors carrying Windows' error code.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// A path for the wide file API: separators made backslashes, and the long
// path prefix ("\\?\") on an absolute drive or UNC path, so that paths
// longer than MAX_PATH work.
std::wstring PathW(const std::string& path);

// The errno that stands for a Windows error code (0 when none fits).
int ErrnoFromWin(uint32_t code);
// "op path: <the system's text for code>", carrying code and its errno.
Error WinError(std::string_view op, std::string_view path, uint32_t code);
// The same for GetLastError().
Error LastError(std::string_view op, std::string_view path);

}  // namespace base::win32
