// A live database replicated by the real command, for end-to-end tests:
// writer processes (tools/sqlite-writer) committing to it, the `tarnwell
// replicate` process, the replica in a directory or in a bucket of the Cloud
// Storage or the S3 test server, and recoveries of the replica with
// orvane-sqlite-recover whose state the writer tool checks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/cmd_testutil.h"
#include "pgf/pgf.h"
#include "testkit/gcs_server.h"
#include "testkit/s3_server.h"

namespace cmdtest {

class ReplicationRig {
 public:
  static constexpr const char* kBucket = "replicas";

  ReplicationRig();

  // A run of a program built next to the tests, with the rig's temporary
  // directories and, once there is one, the test server as the emulator.
  RunSpec Spec(const std::string& binary, std::vector<std::string> args) const;
  // The replica: the directory, or replicas/db in a bucket of the Cloud
  // Storage or the S3 test server.
  std::string target() const;

  // `tarnwell replicate` with short intervals (and `extra` flags) into
  // target(). Maintenance is off unless `extra` turns it on: most tests check
  // the level-0 history as captured.
  // `db`: another database than db_ (with its own metadata directory).
  std::unique_ptr<Child> StartReplicate(std::vector<std::string> extra = {}, const std::string& db = "");
  // Set in the environment of every replicate the rig starts.
  std::map<std::string, std::string> replicateEnv_;
  // Interrupts a running replicate and expects a clean exit.
  RunResult Interrupt(std::unique_ptr<Child>& c);

  void InitDB();
  std::vector<std::unique_ptr<Child>> StartWriters(int n, int txns, int seed);
  // "ok <seq> <rows>" of a database, or what is wrong with it.
  std::string CheckState(const std::string& path);
  // Recovers target() at `txid` (0: the latest) into a new file; its path.
  // With `record`, the run's JSON record goes there.
  std::string Recover(pgf::TXID txid, Json* record = nullptr);
  // The one run of TXIDs that `tarnwell ls -json` says target() can
  // restore (a fatal failure when there is not exactly one).
  void ReachableSpan(pgf::TXID* lo, pgf::TXID* hi);
  // Recovers each of `txids`, in ascending order: every one must be a state
  // the writers passed through, and the states must come in the order they
  // committed. `context` is added to a failure's message.
  void ExpectCommittedStatesInOrder(const std::vector<pgf::TXID>& txids, const std::string& context = "");
  // From lo to at most hi in `parts` equal steps (at least 1).
  static std::vector<pgf::TXID> Spread(pgf::TXID lo, pgf::TXID hi, pgf::TXID parts);

  ScratchDir scratch_;
  RecoveryDirs dirs_{scratch_};
  std::unique_ptr<testkit::GCSServer> server_;
  std::unique_ptr<testkit::S3Server> s3_;
  std::string db_, meta_, replica_;
  int recoveries_ = 0;
};

}  // namespace cmdtest
