// Maintenance of a replica on a schedule, beside replication: level
// compaction at one interval per level, snapshots, and retention. A
// Maintenance runs its steps on one thread of its own (Start to Stop) that
// sleeps on its context until the next step is due, so Stop never waits out
// an interval; a running step is cancelled through the same context.
//
// Steps run one at a time, the earliest due first (on a tie, in the order
// they were given). A step that fails is logged and retried after a back-off
// that doubles up to a cap; it never stops the loop or the other steps, and
// nothing here touches capture or upload. A success resets the back-off and
// schedules the step one interval later.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "pgf/pgf.h"
#include "tarnwell/maintenance/compactor.h"
#include "tarnwell/replica/replica_client.h"

namespace tarnwell {

using std::chrono::nanoseconds;

// --- the schedule ------------------------------------------------------------

struct CompactionInterval {
  int level = 0;  // compacted from level - 1
  nanoseconds interval{};
  bool operator==(const CompactionInterval&) const = default;
};

// "1=30s,2=5m,3=1h": levels from 1 up, each the one after the previous (a
// level is compacted from the one below it), at most 8; positive intervals.
// "" and "off" give no compaction.
base::Result<std::vector<CompactionInterval>> ParseCompactionSchedule(std::string_view s);
// A duration that "0" or "off" turns off (0); never negative.
base::Result<nanoseconds> ParseScheduleDuration(std::string_view s);

inline constexpr const char* DefaultCompactionSchedule = "1=30s,2=5m,3=1h";
inline constexpr std::chrono::hours DefaultSnapshotInterval{24};

struct MaintenanceSchedule {
  std::vector<CompactionInterval> compaction;
  nanoseconds snapshotInterval{DefaultSnapshotInterval};
  // The window of restore points kept: snapshots older than this go, but
  // for the newest of them, on which the window's first restore points are
  // built; then the lower levels' files older than this that the oldest
  // snapshot kept covers. 0: no retention.
  nanoseconds retention{DefaultRetention};
  nanoseconds retentionCheckInterval{DefaultRetentionCheckInterval};
  // Level-0 files older than this that level 1 covers go; 0: never.
  nanoseconds l0Retention{DefaultL0Retention};
  nanoseconds l0RetentionCheckInterval{DefaultL0RetentionCheckInterval};
  // Removes the local copy of a file retention deleted from the replica.
  std::function<base::Error(int level, pgf::TXID minTXID, pgf::TXID maxTXID)> localFileDeleter;
  // Counts failed post-compaction checks (the database's series of
  // "tarnwell_compaction_verify_error_count"); optional.
  internal::Counter* compactionVerifyErrors = nullptr;

  // How often the snapshot step looks whether the newest snapshot has
  // reached its interval: a quarter of it, at most an hour.
  nanoseconds snapshotCheckInterval() const;
};

// --- the loop ------------------------------------------------------------------

struct MaintenanceStep {
  std::string name;
  nanoseconds interval{};
  // From Start to the first run.
  nanoseconds firstDelay{};
  std::function<base::Error(const base::Context& ctx)> run;
};

class Maintenance {
 public:
  Maintenance(base::Logger logger, std::vector<MaintenanceStep> steps);
  ~Maintenance();
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // A failed step waits BackoffBase, then twice as long after each further
  // failure, at most BackoffMax. Set before Start.
  nanoseconds BackoffBase = std::chrono::seconds(1);
  nanoseconds BackoffMax = std::chrono::minutes(5);

  // Runs the steps on a thread of their own under a context derived from
  // ctx, until ctx ends or Stop. No-op without steps.
  void Start(const base::Context& ctx);
  // Cancels a running step and joins the thread.
  void Stop();

  const std::vector<MaintenanceStep>& steps() const { return steps_; }

 private:
  void loop(base::Context ctx);

  base::Logger logger_;
  const std::vector<MaintenanceStep> steps_;
  base::Mutex mu_;
  base::CancelFunc cancel_ GUARDED_BY(mu_);
  std::jthread thread_ GUARDED_BY(mu_);
};

// The steps of a replica's schedule over `client`: one compaction per level,
// then the snapshot, retention and level-0 retention (those that are on).
std::vector<MaintenanceStep> ReplicaMaintenanceSteps(std::shared_ptr<ReplicaClient> client,
                                                     const MaintenanceSchedule& schedule, base::Logger logger);

}  // namespace tarnwell
