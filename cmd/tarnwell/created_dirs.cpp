#include "cmd/tarnwell/created_dirs.h"

#include "base/file.h"

namespace tarnwell::cmd {

void CreatedDirs::Note(const std::string& path, bool withContents) {
  std::vector<Dir> missing;
  for (std::string p = base::PathClean(path); p != "/" && p != "."; p = base::PathDir(p)) {
    auto st = base::Lstat(p);
    if (st || !base::IsNotExist(st.error())) break;
    missing.push_back({p, withContents && p == base::PathClean(path)});
  }
  // Parents after their children: Undo goes in reverse order of creation.
  dirs_.insert(dirs_.begin(), missing.begin(), missing.end());
}

void CreatedDirs::Undo() {
  for (const Dir& d : dirs_) (void)(d.withContents ? base::RemoveAll(d.path) : base::Remove(d.path));
  dirs_.clear();
}

}  // namespace tarnwell::cmd
