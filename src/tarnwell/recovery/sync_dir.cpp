#include "base/file.h"
#include "tarnwell/recovery/recovery_publish.h"

namespace tarnwell {

// A new directory entry (the published output's hard link) survives a crash
// only once the directory itself is flushed.
base::Error syncDir(const std::string& path) { return base::SyncDir(path); }

}  // namespace tarnwell
