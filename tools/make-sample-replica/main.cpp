// make-sample-replica SQL_FILE REPLICA_DIR
//
// Replays a workload (one transaction per line; a first line "-- setup: ..."
// holds settings run before it) against a new SQLite database, then writes a
// replica of its whole history: snapshots at level 9, compacted runs at
// levels 3 and 1, one file per transaction at level 0 for the last hundred
// transactions (some leaving out free-list leaf pages, as SQLite may leave
// them unwritten). Prints the SHA-256 of the database after the last
// transaction, which a recovery of the latest TXID must reproduce.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/scope_guard.h"
#include "testkit/replica_builder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SQL_FILE REPLICA_DIR\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::string root = argv[2];
  auto work = base::MkdirTemp("", "orvane-sample-*");
  if (!work) {
    std::fprintf(stderr, "%s\n", work.error().message().c_str());
    return 1;
  }
  base::ScopeGuard removeWork([dir = *work] { (void)base::RemoveAll(dir); });

  auto history = testkit::History::Create(base::PathJoin(*work, "sample.sqlite"));
  if (!history) {
    std::fprintf(stderr, "%s\n", history.error().message().c_str());
    return 1;
  }
  testkit::History& h = **history;
  std::string line;
  const std::string setup = "-- setup: ";
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    base::Error err = line.rfind(setup, 0) == 0 ? h.Setup(line.substr(setup.size())) : h.Tx(line);
    if (err) {
      std::fprintf(stderr, "transaction %llu: %s\n", static_cast<unsigned long long>(h.latest() + 1),
                   err.message().c_str());
      return 1;
    }
  }
  const pgf::TXID n = h.latest();
  if (n < 10) {
    std::fprintf(stderr, "the workload needs at least 10 transactions\n");
    return 1;
  }

  testkit::ReplicaBuilder b(root, h.pageSize(), [&](pgf::TXID t) -> const testkit::Image& { return h.images()[t]; });
  std::vector<testkit::FileSpec> files = {
      {9, 1, n / 4},          // an old snapshot
      {9, 1, n * 5 / 8},      // a newer one
      {3, n / 4 + 1, n / 2},  // compacted runs
      {3, n / 2 + 1, n * 3 / 4},
      {1, n * 5 / 8 + 1, n * 7 / 10, true},  // leaves free-list leaves out
      {1, n * 7 / 10 + 1, n * 4 / 5},
  };
  for (pgf::TXID t = n * 3 / 4 + 1; t <= n; ++t) files.push_back({0, t, t, t % 3 == 0});
  for (const auto& f : files) {
    if (auto path = b.Write(f); !path) {
      std::fprintf(stderr, "%s\n", path.error().message().c_str());
      return 1;
    }
  }
  std::printf("wrote %zu PGF files for %llu transactions under %s/pgf\n", files.size(),
              static_cast<unsigned long long>(n), root.c_str());
  std::printf("database after transaction %s: %zu bytes, sha256 %s\n", base::Hex16(n).c_str(), h.images()[n].size(),
              testkit::SHA256Of(h.images()[n]).c_str());
  return 0;
}
