#include "internal/mkdir_all.h"

#include <string_view>

namespace tarnwell::internal {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The parent of `path` after trailing separators are stripped: the text
// before its last separator, or "" when there is none.
std::string parentOf(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && isSeparator(path[i - 1])) --i;
  while (i > 0 && !isSeparator(path[i - 1])) --i;
  if (i == 0) return {};
  std::string parent(path.substr(0, i - 1));
  // \\?\X: names a drive, not its root; the root is what must exist.
  if (parent.size() == 6 && isSeparator(parent[0]) && isSeparator(parent[1]) && parent[2] == '?' &&
      isSeparator(parent[3]) && parent[5] == ':') {
    parent += '\\';
  }
  return parent;
}

bool isDir(const std::string& path) {
  auto st = base::Lstat(path);
  return st && st->is_dir;
}

}  // namespace

base::Error MkdirAll(const std::string& path, const std::optional<base::FileStat>& fi) {
  if (auto st = base::Stat(path)) {
    if (st->is_dir) return base::Error();
    return base::NotDirectoryError("mkdir", path);
  }

  if (std::string parent = parentOf(path); !parent.empty()) {
    if (base::Error err = MkdirAll(parent, fi)) return err;
  }

  uint32_t mode = fi ? (fi->mode & 07777) : 0700;
  base::Error err = base::Mkdir(path, mode);
  if (err && isDir(path)) return base::Error();  // someone else made it meanwhile
  return err;
}

}  // namespace tarnwell::internal
