// Publication: the validated file gets the output's name as a hard link,
// so a path that exists is never replaced, and the output's directory is
// flushed so that the new name survives a crash.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"

namespace tarnwell {

using SyncDirFunc = std::function<base::Error(const std::string&)>;

// `linked` is true once the output name exists, also when an error follows
// (the directory flush failed, or the run was cancelled meanwhile).
struct PublishResult {
  bool linked = false;
  base::Error err;
};
// Links the open file `source` itself, so that what is published is the
// file that was checked and hashed, whatever its temporary name points to
// by now.
PublishResult publishRecoveryFile(const base::Context& ctx, const base::File& source, const std::string& output,
                                  const SyncDirFunc& syncDirectory);
// The same for the file at the path `source`, opened first.
PublishResult publishRecoveryFile(const base::Context& ctx, const std::string& source, const std::string& output,
                                  const SyncDirFunc& syncDirectory);

// Flushes a directory's entries to stable storage.
base::Error syncDir(const std::string& path);

}  // namespace tarnwell
