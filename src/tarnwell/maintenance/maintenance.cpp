#include "tarnwell/maintenance/maintenance.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "base/flags.h"
#include "base/format.h"
#include "tarnwell/maintenance/retention_view.h"
#include "tarnwell/maintenance/snapshot.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

using base::Context;
using base::Error;
using base::Errorf;
using base::Result;
using Clock = base::Context::Clock;

// --- the schedule ------------------------------------------------------------

Result<nanoseconds> ParseScheduleDuration(std::string_view s) {
  if (s == "off" || s == "0") return nanoseconds(0);
  auto d = base::ParseDuration(s);
  if (!d) return Errorf("invalid duration %q: want a duration such as 30s, 5m or 24h, or off", std::string(s));
  if (*d < nanoseconds(0)) return Errorf("invalid duration %q: must not be negative", std::string(s));
  return *d;
}

Result<std::vector<CompactionInterval>> ParseCompactionSchedule(std::string_view s) {
  std::vector<CompactionInterval> out;
  if (s.empty() || s == "off") return out;
  const std::string all(s);
  size_t start = 0;
  for (;;) {
    const size_t comma = all.find(',', start);
    const std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) return Errorf("invalid compaction item %q: want LEVEL=INTERVAL, such as 1=30s", item);
    const std::string levelText = item.substr(0, eq), intervalText = item.substr(eq + 1);
    int level = 0;
    auto [end, ec] = std::from_chars(levelText.data(), levelText.data() + levelText.size(), level);
    if (ec != std::errc() || end != levelText.data() + levelText.size() || level < 1 || level >= SnapshotLevel) {
      return Errorf("invalid compaction level %q: want a level from 1 to %d", levelText, SnapshotLevel - 1);
    }
    const int want = out.empty() ? 1 : out.back().level + 1;
    if (level != want) {
      return Errorf("compaction level %d out of order: levels go 1, 2, 3, ... (each compacted from the one below)",
                    level);
    }
    auto d = base::ParseDuration(intervalText);
    if (!d) return Errorf("invalid compaction interval %q for level %d", intervalText, level);
    if (*d <= nanoseconds(0)) return Errorf("compaction interval for level %d must be positive", level);
    out.push_back({level, *d});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

nanoseconds MaintenanceSchedule::snapshotCheckInterval() const {
  return std::min<nanoseconds>(snapshotInterval / 4, std::chrono::hours(1));
}

// --- the loop ------------------------------------------------------------------

Maintenance::Maintenance(base::Logger logger, std::vector<MaintenanceStep> steps)
    : logger_(std::move(logger)), steps_(std::move(steps)) {}

Maintenance::~Maintenance() { Stop(); }

void Maintenance::Start(const Context& ctx) {
  Stop();
  if (steps_.empty()) return;
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  base::MutexLock lk(mu_);
  cancel_ = cancel;
  thread_ = std::jthread([this, loopCtx = loopCtx] { loop(loopCtx); });
}

void Maintenance::Stop() {
  base::MutexLock lk(mu_);
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
  cancel_ = nullptr;
}

void Maintenance::loop(Context ctx) {
  struct Due {
    Clock::time_point at;
    nanoseconds backoff{0};
    int consecutive = 0;
  };
  std::vector<Due> due;
  const auto start = Clock::now();
  for (const MaintenanceStep& s : steps_) due.push_back({start + s.firstDelay});

  while (!ctx.Done()) {
    size_t next = 0;
    for (size_t i = 1; i < due.size(); ++i) {
      if (due[i].at < due[next].at) next = i;
    }
    if (ctx.WaitFor(due[next].at - Clock::now())) return;
    const MaintenanceStep& step = steps_[next];
    Due& d = due[next];

    const auto began = Clock::now();
    Error err = step.run(ctx);
    const auto took = base::FormatDuration(Clock::now() - began);
    if (ctx.Done()) return;  // a step cut short by Stop is no failure
    if (!err) {
      if (d.consecutive > 0) {
        logger_.Info("maintenance recovered", {{"step", step.name}, {"previous_errors", d.consecutive}});
      }
      logger_.Debug("maintenance step done", {{"step", step.name}, {"duration", took}});
      d = {Clock::now() + step.interval};
      continue;
    }
    d.backoff = d.consecutive == 0 ? BackoffBase : std::min<nanoseconds>(d.backoff * 2, BackoffMax);
    ++d.consecutive;
    d.at = Clock::now() + d.backoff;
    logger_.Error("maintenance step failed", {{"step", step.name},
                                              {"error", err.message()},
                                              {"duration", took},
                                              {"consecutive_errors", d.consecutive},
                                              {"backoff", base::FormatDuration(d.backoff)}});
  }
}

// --- the replica's steps ---------------------------------------------------------

namespace {

MaintenanceStep compactionStep(std::shared_ptr<Compactor> c, CompactionInterval ci) {
  return {base::Format("compact level %d", ci.level), ci.interval, ci.interval,
          [c, level = ci.level](const Context& ctx) {
            const auto began = Clock::now();
            auto info = c->Compact(ctx, level);
            if (!info && base::Is(info.error(), ErrNoCompaction)) {
              c->logger.Debug("nothing to compact", {{"level", level}});
              return Error();
            }
            if (!info) return Errorf("compact level %d: %w", level, info.error());
            c->logger.Info("compacted", {{"level", level},
                                         {"minTXID", pgf::TXIDString((*info)->MinTXID)},
                                         {"maxTXID", pgf::TXIDString((*info)->MaxTXID)},
                                         {"size", (*info)->Size},
                                         {"duration", base::FormatDuration(Clock::now() - began)}});
            return Error();
          }};
}

// The highest level the schedule compacts into (0: none). The files of a
// level below it that the next level has not taken yet are still to be
// compacted: deleting them would leave that level a gap.
int topCompactedLevel(const MaintenanceSchedule& s) { return s.compaction.empty() ? 0 : s.compaction.back().level; }

MaintenanceStep snapshotStep(std::shared_ptr<Compactor> c, const MaintenanceSchedule& s) {
  // Snapshot ends stay on compacted boundaries, where the files after them
  // start; only a replica that is never compacted takes level 0.
  // Full retention validation needs them on the top compacted level's
  // boundaries, which are every level's: a snapshot then replaces whole
  // files of each level.
  const int lowestLevel = s.compaction.empty() ? 0 : 1;
  const int top = topCompactedLevel(s);
  const nanoseconds every = s.snapshotInterval;
  return {"snapshot", s.snapshotCheckInterval(), s.snapshotCheckInterval(),
          [c, every, lowestLevel, top](const Context& ctx) {
            auto newest = c->MaxPGFFileInfo(ctx, SnapshotLevel);
            if (!newest) return Errorf("newest snapshot: %w", newest.error());
            // A snapshot without a creation time counts as old.
            const auto age = std::chrono::system_clock::now() - newest->CreatedAt;
            if (newest->MaxTXID != 0 && newest->CreatedAt != std::chrono::system_clock::time_point{} && age < every) {
              return Error();
            }
            const auto began = Clock::now();
            auto info = BuildSnapshot(ctx, *c->client, c->fullValidation() && top > 0 ? top : lowestLevel);
            if (!info && base::Is(info.error(), ErrNoCompaction)) {
              c->logger.Debug("no snapshot: nothing follows the newest one");
              return Error();
            }
            if (!info) return Errorf("snapshot: %w", info.error());
            c->logger.Info("snapshot written", {{"level", SnapshotLevel},
                                                {"maxTXID", pgf::TXIDString((*info)->MaxTXID)},
                                                {"size", (*info)->Size},
                                                {"duration", base::FormatDuration(Clock::now() - began)}});
            return Error();
          }};
}

// The MinTXID of each level's first file, levels 0 to 8.
Result<std::set<pgf::TXID>> levelStarts(const Context& ctx, ReplicaClient& client) {
  std::set<pgf::TXID> out;
  for (int level = 0; level < SnapshotLevel; ++level) {
    auto itr = client.PGFFiles(ctx, level, 0, false);
    if (!itr) return Errorf("list level %d: %w", level, itr.error());
    pgf::TXID first = 0;
    while ((*itr)->Next()) {
      pgf::FileInfoPtr f = (*itr)->Item();
      if (f && (first == 0 || f->MinTXID < first)) first = f->MinTXID;
    }
    if (Error err = closeRetentionListing(**itr)) return Errorf("list level %d: %w", level, err);
    if (first != 0) out.insert(first);
  }
  return out;
}

// `deletedN` counts the files retention deleted, so that a run that
// deleted nothing says so only at debug level.
MaintenanceStep retentionStep(std::shared_ptr<Compactor> c, const MaintenanceSchedule& s,
                              std::shared_ptr<int64_t> deletedN) {
  const nanoseconds retention = s.retention;
  const int top = topCompactedLevel(s);
  return {
      "retention", s.retentionCheckInterval, s.retentionCheckInterval,
      [c, retention, top, deletedN](const Context& ctx) {
        const int64_t before = *deletedN;
        // One cutoff for every level, taken before snapshot retention
        // takes its own, so no level goes further back than it does.
        const auto cutoff = std::chrono::system_clock::now() -
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(retention);
        // The snapshots that go are proved against the history below
        // them first and deleted last: the levels' proofs start from
        // their states.
        auto plan = c->PlanSnapshotRetention(ctx, retention);
        if (!plan) return Errorf("snapshot retention: %w", plan.error());
        // Without a snapshot nothing below stands in for the history;
        // nor without one older than the cutoff: the window's first
        // restore points are then built on the start of the history,
        // and every file of it stays until a snapshot is that old.
        const pgf::FileInfoPtr* oldest = nullptr;
        for (const pgf::FileInfoPtr& f : plan->retained) {
          if (!oldest || f->MaxTXID < (*oldest)->MaxTXID) oldest = &f;
        }
        // A snapshot without a creation time counts as old.
        const bool based = oldest && (*oldest)->CreatedAt < cutoff;
        // Full validation deletes a level in whole units of the files
        // above it, so it takes the file that ends where they end too.
        const pgf::TXID past = c->fullValidation() ? 1 : 0;
        // Each level on its own: one that cannot be proved replaced keeps
        // its files without holding up the others. Only files older than
        // the cutoff go, so every restore point of the window stays at
        // the granularity of the level that holds it.
        std::vector<Error> failed;
        for (int level = 0; based && level < SnapshotLevel; ++level) {
          pgf::TXID below = plan->minSnapshotTXID + past;
          if (level < top) {
            auto above = c->MaxPGFFileInfo(ctx, level + 1);
            if (!above) {
              failed.push_back(
                  Errorf("retention of level %d: newest file of level %d: %w", level, level + 1, above.error()));
              continue;
            }
            below = std::min(below, above->MaxTXID + 1);
          }
          if (Error err = c->EnforceRetentionByTXID(ctx, level, below, cutoff)) {
            failed.push_back(Errorf("retention of level %d: %w", level, err));
          }
        }
        // A snapshot that ends just before a level's first file is the
        // state the proof of that level's next deletion starts from
        // (the unit of a snapshot that reaches back before it): in full
        // validation it stays until that level has moved on.
        if (c->fullValidation() && !plan->deleted.empty()) {
          auto starts = levelStarts(ctx, *c->client);
          if (!starts) {
            failed.push_back(Errorf("snapshot retention: %w", starts.error()));
            plan->deleted.clear();
          } else {
            std::erase_if(plan->deleted, [&](const pgf::FileInfoPtr& f) { return starts->count(f->MaxTXID + 1) > 0; });
          }
        }
        if (Error err = c->FinishSnapshotRetention(ctx, *plan)) {
          failed.insert(failed.begin(), Errorf("snapshot retention: %w", err));
        }
        if (failed.empty()) {
          const int64_t deleted = *deletedN - before;
          c->logger.Log(deleted > 0 ? base::Level::kInfo : base::Level::kDebug, "retention enforced",
                        {{"min_snapshot_txid", pgf::TXIDString(plan->minSnapshotTXID)}, {"deleted_count", deleted}});
        }
        return base::Join(std::move(failed));
      }};
}

MaintenanceStep l0RetentionStep(std::shared_ptr<Compactor> c, const MaintenanceSchedule& s) {
  const nanoseconds retention = s.l0Retention;
  return {"l0 retention", s.l0RetentionCheckInterval, s.l0RetentionCheckInterval, [c, retention](const Context& ctx) {
            if (Error err = c->EnforceL0Retention(ctx, retention)) return Errorf("l0 retention: %w", err);
            return Error();
          }};
}

}  // namespace

std::vector<MaintenanceStep> ReplicaMaintenanceSteps(std::shared_ptr<ReplicaClient> client,
                                                     const MaintenanceSchedule& schedule, base::Logger logger) {
  auto c = std::make_shared<Compactor>(std::move(client), std::move(logger));
  c->RetentionEnabled = true;
  c->VerifyCompaction = true;
  c->LocalFileDeleter = schedule.localFileDeleter;
  c->CompactionVerifyErrorCounter = schedule.compactionVerifyErrors;
  // Steps run one at a time on the maintenance thread: a plain count will do.
  auto deletedN = std::make_shared<int64_t>(0);
  c->RetentionObserver = [deletedN](int, const pgf::FileInfoSlice& files) {
    *deletedN += static_cast<int64_t>(files.size());
  };

  std::vector<MaintenanceStep> steps;
  for (const CompactionInterval& ci : schedule.compaction) steps.push_back(compactionStep(c, ci));
  if (schedule.snapshotInterval > nanoseconds(0)) steps.push_back(snapshotStep(c, schedule));
  if (schedule.retention > nanoseconds(0)) steps.push_back(retentionStep(c, schedule, deletedN));
  if (schedule.l0Retention > nanoseconds(0) && !schedule.compaction.empty()) {
    steps.push_back(l0RetentionStep(c, schedule));
  }
  return steps;
}

}  // namespace tarnwell
