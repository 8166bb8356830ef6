#include "tarnwell/replica_client.h"

#include "base/error.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {

namespace {

// Closes the iterator when the walk ends, whichever way; Close() may also be
// called early, and a second close is harmless for our iterators.
class IteratorCloser {
 public:
  explicit IteratorCloser(pgf::FileIterator& itr) : itr_(itr) {}
  IteratorCloser(const IteratorCloser&) = delete;
  IteratorCloser& operator=(const IteratorCloser&) = delete;
  ~IteratorCloser() {
    if (!closed_) (void)itr_.Close();
  }
  Error Close() {
    closed_ = true;
    return itr_.Close();
  }

 private:
  pgf::FileIterator& itr_;
  bool closed_ = false;
};

}  // namespace

Error FindPGFFiles(const Context& ctx, ReplicaClient& client, int level, bool useMetadata, const FileFilter& filter,
                   pgf::FileInfoSlice& out) {
  out.clear();
  auto itr = client.PGFFiles(ctx, level, 0, useMetadata);
  if (!itr) return itr.error();
  IteratorCloser closer(**itr);

  pgf::FileInfoSlice found;
  while ((*itr)->Next()) {
    pgf::FileInfoPtr info = (*itr)->Item();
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
  if (Error err = closer.Close()) return err;
  out = std::move(found);
  return Error();
}

Result<pgf::FileInfoSlice> FindPGFFiles(const Context& ctx, ReplicaClient& client, int level, bool useMetadata,
                                        const FileFilter& filter) {
  pgf::FileInfoSlice out;
  if (Error err = FindPGFFiles(ctx, client, level, useMetadata, filter, out)) return err;
  return out;
}

}  // namespace tarnwell
