// The directories a command is about to create, noted before it creates
// them, so that a start that fails takes away what it added and nothing that
// was there before.
#pragma once

#include <string>
#include <vector>

namespace tarnwell::cmd {

class CreatedDirs {
 public:
  // Notes `path` and each of its parents that do not exist yet.
  // `withContents`: what the command put inside `path` itself goes too (the
  // metadata directory's lock file); otherwise only empty directories go.
  void Note(const std::string& path, bool withContents);
  // Removes the noted directories, deepest first; failures are ignored (a
  // directory another process has put something in stays).
  void Undo();

 private:
  struct Dir {
    std::string path;
    bool withContents;
  };
  std::vector<Dir> dirs_;
};

}  // namespace tarnwell::cmd
