#include "tarnwell/replica/replica_client.h"

#include <thread>
#include <vector>

#include "base/error.h"
#include "base/scope_guard.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

const Error ErrPermanentRefusal = Error::New("the store refuses the write whatever the retry");

Error FindPGFFiles(const Context& ctx, ReplicaClient& client, int level, bool useMetadata, const FileFilter& filter,
                   pgf::FileInfoSlice& out) {
  out.clear();
  auto itr = client.PGFFiles(ctx, level, 0, useMetadata);
  if (!itr) return itr.error();
  pgf::FileIterator& it = **itr;
  // Closed on the early ways out; the normal end closes it below and reports
  // what Close says.
  base::ScopeGuard closeOnError([&it] { (void)it.Close(); });

  pgf::FileInfoSlice found;
  while (it.Next()) {
    pgf::FileInfoPtr info = it.Item();
    auto [accept, err] = filter(info);
    if (accept) found.push_back(info);
    if (base::Is(err, ErrStopIter)) break;
    if (err) {
      out = std::move(found);
      return err;
    }
  }
  // The iterator's Err is not consulted: a client whose listing fails
  // mid-way reports it from Close.
  closeOnError.Cancel();
  if (Error err = it.Close()) return err;
  out = std::move(found);
  return Error();
}

Result<pgf::FileInfoSlice> FindPGFFiles(const Context& ctx, ReplicaClient& client, int level, bool useMetadata,
                                        const FileFilter& filter) {
  pgf::FileInfoSlice out;
  if (Error err = FindPGFFiles(ctx, client, level, useMetadata, filter, out)) return err;
  return out;
}

void ForEachLevelAtOnce(const std::function<void(int level)>& list) {
  std::vector<std::jthread> tasks;
  for (int level = 1; level <= SnapshotLevel; ++level) tasks.emplace_back([&list, level] { list(level); });
  list(0);
}  // joins the tasks

}  // namespace tarnwell
