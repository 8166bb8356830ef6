#include <string>
#include <vector>

#include "base/file.h"

namespace base {

namespace {

#if defined(_WIN32)
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

// A path of the Windows file system: a drive ("C:...") or a UNC or device
// path ("\\server\share", "\\?\C:\..."). Anything else, on every platform, is
// slash-separated: object names, URL paths, and POSIX paths.
bool isNativeWindows(std::string_view p) {
  if (!kWindowsPaths) return false;
  const bool drive = p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  const bool unc = p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
  return drive || unc;
}

struct Style {
  std::string_view seps;
  char sep;
};

Style styleOf(std::string_view p) { return isNativeWindows(p) ? Style{"/\\", '\\'} : Style{"/", '/'}; }

// The root a native Windows path keeps through cleaning: "C:\", "C:" (a
// drive's current directory), "\\server\share\" or "\\?\C:\"; "" otherwise.
std::string_view windowsRoot(std::string_view p) {
  if (!isNativeWindows(p)) return {};
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (p[1] == ':') return p.size() >= 3 && sep(p[2]) ? p.substr(0, 3) : p.substr(0, 2);
  // \\?\C:\ and \\.\C:\ name a drive; \\server\share\ a share.
  size_t i = 2;
  for (int k = 0; k < 2; ++k) {
    while (i < p.size() && !sep(p[i])) ++i;
    if (i < p.size()) ++i;
  }
  return p.substr(0, i);
}

}  // namespace

std::string PathJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return PathClean(b);
  if (b.empty()) return PathClean(a);
  std::string s(a);
  s += styleOf(a).sep;
  s += b;
  return PathClean(s);
}

std::string PathClean(std::string_view p) {
  if (p.empty()) return ".";
  const Style st = styleOf(p);
  std::string out;
  bool rooted;
  if (std::string_view root = windowsRoot(p); !root.empty()) {
    out.assign(root);
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
    rooted = out.back() == '\\';
    p.remove_prefix(root.size());
  } else {
    rooted = p[0] == '/';
    if (rooted) out = "/";
  }
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find_first_of(st.seps, i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += st.sep;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string PathDir(std::string_view p) {
  const Style st = styleOf(p);
  size_t slash = p.find_last_of(st.seps);
  if (slash == std::string_view::npos) return ".";
  return PathClean(p.substr(0, slash + 1));
}

std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  const Style st = styleOf(p);
  while (p.size() > 1 && st.seps.find(p.back()) != std::string_view::npos) p.remove_suffix(1);
  size_t slash = p.find_last_of(st.seps);
  if (slash != std::string_view::npos && p.size() > 1) p = p.substr(slash + 1);
  return std::string(p);
}

}  // namespace base
