// DirWatch tells a process that polls a directory's listing when to look
// again: Wait returns as soon as an entry whose name ends in the watch's
// suffix has been added to the directory (created, linked or renamed into
// it) since the watch was opened or the last Wait returned. A follower then
// sees a new file as it lands instead of at its next interval.
//
// A watch is only a hint: events can be lost (the directory removed and made
// again, the kernel's queue overflowing), so its users still look at least
// once an interval. Linux watches with inotify; elsewhere Open returns
// nullptr and callers poll as before.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"

namespace tarnwell::internal {

class DirWatch {
 public:
  // A watch on `dir`, or nullptr where the platform offers none or the
  // directory cannot be watched (it does not exist, say).
  static std::unique_ptr<DirWatch> Open(const std::string& dir, const std::string& suffix);
  virtual ~DirWatch() = default;

  // Waits until a matching entry has been added, `until` has passed or ctx
  // has ended, whichever comes first; true when an entry has been added.
  virtual bool Wait(const base::Context& ctx, base::Context::Clock::time_point until) = 0;
};

}  // namespace tarnwell::internal
