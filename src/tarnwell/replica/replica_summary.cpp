#include "tarnwell/replica/replica_summary.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/format.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

namespace {

// Ascending TXIDs as maximal runs of consecutive values.
std::vector<TXIDSpan> toRuns(const std::set<TXID>& txids) {
  std::vector<TXIDSpan> runs;
  for (TXID t : txids) {
    if (!runs.empty() && runs.back().Max + 1 == t) {
      runs.back().Max = t;
    } else {
      runs.push_back({t, t});
    }
  }
  return runs;
}

}  // namespace

std::vector<TXIDSpan> ReachableTXIDs(const pgf::FileInfoSlice& files) {
  // A file can end a chain when some chain ends in [MinTXID-1, MaxTXID-1].
  // Such an end is smaller than the file's own, so visiting files by
  // ascending MaxTXID sees every end that can enable a file before the file.
  std::vector<const pgf::FileInfo*> byMax;
  byMax.reserve(files.size());
  for (const auto& f : files) {
    if (f && f->MinTXID >= 1 && f->MaxTXID >= f->MinTXID) byMax.push_back(f.get());
  }
  std::sort(byMax.begin(), byMax.end(),
            [](const pgf::FileInfo* a, const pgf::FileInfo* b) { return a->MaxTXID < b->MaxTXID; });
  std::set<TXID> ends{0};
  for (const pgf::FileInfo* f : byMax) {
    auto it = ends.lower_bound(f->MinTXID - 1);
    if (it != ends.end() && *it < f->MaxTXID) ends.insert(f->MaxTXID);
  }
  ends.erase(0);
  return toRuns(ends);
}

std::vector<TXIDSpan> SpansMinus(const std::vector<TXIDSpan>& a, const std::vector<TXIDSpan>& b) {
  std::vector<TXIDSpan> out;
  size_t j = 0;
  for (TXIDSpan s : a) {
    while (j < b.size() && b[j].Max < s.Min) ++j;
    for (size_t k = j; k < b.size() && b[k].Min <= s.Max; ++k) {
      if (b[k].Min > s.Min) out.push_back({s.Min, b[k].Min - 1});
      if (b[k].Max >= s.Max) {
        s.Min = 0;  // the rest is in b
        break;
      }
      s.Min = b[k].Max + 1;
    }
    if (s.Min != 0) out.push_back(s);
  }
  return out;
}

uint64_t SpansCount(const std::vector<TXIDSpan>& spans) {
  uint64_t n = 0;
  for (const TXIDSpan& s : spans) n += s.Max - s.Min + 1;
  return n;
}

std::vector<TXIDSpan> UncoveredTXIDs(const pgf::FileInfoSlice& files, TXID newest) {
  std::vector<TXIDSpan> covered;
  for (const auto& f : files) {
    if (f && f->MinTXID >= 1 && f->MaxTXID >= f->MinTXID) covered.push_back({f->MinTXID, f->MaxTXID});
  }
  std::sort(covered.begin(), covered.end(), [](const TXIDSpan& a, const TXIDSpan& b) { return a.Min < b.Min; });
  std::vector<TXIDSpan> gaps;
  TXID next = 1;  // the first TXID not yet known to be covered
  for (const TXIDSpan& c : covered) {
    if (next > newest) break;
    if (c.Min > next) gaps.push_back({next, std::min(c.Min - 1, newest)});
    if (c.Max >= next) next = c.Max + 1;
    if (next == 0) break;  // covered up to the largest TXID
  }
  if (next != 0 && next <= newest) gaps.push_back({next, newest});
  return gaps;
}

NearbyTXIDs NearestReachable(const std::vector<TXIDSpan>& reachable, TXID t) {
  NearbyTXIDs n;
  for (const TXIDSpan& s : reachable) {
    if (s.Max < t) {
      n.before = s.Max;
    } else if (s.Min > t) {
      n.after = s.Min;
      break;
    } else {
      // t itself is reachable: its neighbours within the run, or the runs
      // beside it.
      if (s.Min < t) n.before = t - 1;
      if (s.Max > t) {
        n.after = t + 1;
        break;
      }
    }
  }
  return n;
}

std::chrono::system_clock::time_point StateCreatedAt(const pgf::FileInfoSlice& files, TXID t) {
  std::chrono::system_clock::time_point at{};
  for (const auto& f : files) {
    if (!f || f->MaxTXID != t || f->CreatedAt == std::chrono::system_clock::time_point{}) continue;
    if (at == std::chrono::system_clock::time_point{} || f->CreatedAt < at) at = f->CreatedAt;
  }
  return at;
}

bool SpansContain(const std::vector<TXIDSpan>& spans, TXID t) {
  return std::any_of(spans.begin(), spans.end(), [t](const TXIDSpan& s) { return s.Min <= t && t <= s.Max; });
}

ReplicaSummary SummarizeFiles(pgf::FileInfoSlice files) {
  ReplicaSummary s;
  std::sort(files.begin(), files.end(), [](const pgf::FileInfoPtr& a, const pgf::FileInfoPtr& b) {
    if (a->Level != b->Level) return a->Level < b->Level;
    if (a->MinTXID != b->MinTXID) return a->MinTXID < b->MinTXID;
    return a->MaxTXID < b->MaxTXID;
  });
  for (const auto& f : files) {
    if (s.Levels.empty() || s.Levels.back().Level != f->Level) s.Levels.push_back({f->Level, 0, 0});
    s.Levels.back().Files++;
    s.Levels.back().Bytes += f->Size;
    s.NewestTXID = std::max(s.NewestTXID, f->MaxTXID);
  }
  s.Reachable = ReachableTXIDs(files);
  s.Gaps = UncoveredTXIDs(files, s.NewestTXID);
  s.Files = std::move(files);
  return s;
}

Result<ReplicaSummary> SummarizeReplica(const Context& ctx, ReplicaClient& client) {
  // Listed at once, taken in level order: the first failing level is
  // reported, as listing one after another would.
  std::vector<Result<pgf::FileInfoSlice>> levels(SnapshotLevel + 1, Error::New("not listed"));
  if (Error err = ctx.Err()) return err;
  ForEachLevelAtOnce([&](int level) {
    auto itr = client.PGFFiles(ctx, level, 0, true);
    if (!itr) {
      levels[level] = base::Wrap(itr.error(), base::Format("list level %d", level));
      return;
    }
    auto files = pgf::SliceFileIterator(**itr);
    if (!files) {
      levels[level] = base::Wrap(files.error(), base::Format("list level %d", level));
      return;
    }
    levels[level] = std::move(*files);
  });
  pgf::FileInfoSlice all;
  for (auto& files : levels) {
    if (Error err = ctx.Err()) return err;
    if (!files) return files.error();
    all.insert(all.end(), files->begin(), files->end());
  }
  return SummarizeFiles(std::move(all));
}

}  // namespace tarnwell
