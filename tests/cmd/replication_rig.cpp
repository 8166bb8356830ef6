#include "cmd/replication_rig.h"

#include <signal.h>

namespace cmdtest {

ReplicationRig::ReplicationRig()
    : db_(scratch_.path() + "/app.db"),
      meta_(scratch_.path() + "/.app.db-tarnwell"),
      replica_(scratch_.path() + "/replica") {}

std::string ReplicationRig::target() const {
  if (server_) return std::string("gs://") + kBucket + "/db";
  if (s3_) return std::string("s3://") + kBucket + "/db?endpoint=" + s3_->endpoint() + "&region=" + s3_->region();
  return replica_;
}

RunSpec ReplicationRig::Spec(const std::string& binary, std::vector<std::string> args) const {
  RunSpec spec = dirs_.BuiltSpec(binary, std::move(args), server_ ? server_->host() : "");
  if (s3_) {
    // The test server's key, and no profile or metadata service of the machine.
    spec.env["AWS_ACCESS_KEY_ID"] = testkit::S3Server::kAccessKeyId;
    spec.env["AWS_SECRET_ACCESS_KEY"] = testkit::S3Server::kSecretAccessKey;
    spec.env["AWS_CONFIG_FILE"] = scratch_.path() + "/no-aws-config";
    spec.env["AWS_SHARED_CREDENTIALS_FILE"] = scratch_.path() + "/no-aws-credentials";
    spec.env["AWS_EC2_METADATA_DISABLED"] = "true";
  }
  return spec;
}

std::unique_ptr<Child> ReplicationRig::StartReplicate(std::vector<std::string> extra, const std::string& db) {
  std::vector<std::string> args{"replicate", "-interval",
                                "50ms",      "-sync-interval",
                                "50ms",      "-min-checkpoint-pages",
                                "300",       "-shutdown-sync-timeout",
                                "60s",       "-compaction",
                                "off",       "-snapshot-interval",
                                "off",       "-retention",
                                "off",       "-l0-retention",
                                "off"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(db.empty() ? db_ : db);
  args.push_back(target());
  RunSpec spec = Spec("tarnwell", args);
  spec.env["TARNWELL_CHECK_INVARIANTS"] = "1";
  for (const auto& [name, value] : replicateEnv_) spec.env[name] = value;
  return Child::Start(spec);
}

RunResult ReplicationRig::Interrupt(std::unique_ptr<Child>& c) {
  c->Signal(SIGINT);
  RunResult r = c->Wait(std::chrono::minutes(3));
  EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  return r;
}

void ReplicationRig::InitDB() { ASSERT_EQ(cmdtest::Run(Spec("sqlite-writer", {"init", db_})).status, 0); }

std::vector<std::unique_ptr<Child>> ReplicationRig::StartWriters(int n, int txns, int seed) {
  return cmdtest::StartWriters(Spec("sqlite-writer", {}), db_, n, txns, seed);
}

std::string ReplicationRig::CheckState(const std::string& path) {
  return cmdtest::Run(Spec("sqlite-writer", {"check", path})).out;
}

std::string ReplicationRig::Recover(pgf::TXID txid, Json* record) {
  std::string out = dirs_.out + "/r-" + std::to_string(++recoveries_) + ".db";
  std::vector<std::string> args{"-source", target(), "-output", out};
  if (txid) args.insert(args.end(), {"-txid", pgf::TXIDString(txid)});
  RunSpec s = dirs_.Spec(args);
  if (server_) s.env["STORAGE_EMULATOR_HOST"] = server_->host();
  RunResult r = cmdtest::Run(s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (record) *record = ParseRecord(r);
  return out;
}

void ReplicationRig::ReachableSpan(pgf::TXID* lo, pgf::TXID* hi) {
  Json listed = ParseRecord(cmdtest::Run(Spec("tarnwell", {"ls", "-json", target()})));
  ASSERT_EQ(listed["reachable"].size(), 1u) << listed.dump();
  *lo = *pgf::ParseTXID(listed["reachable"][0]["min_txid"].get<std::string>());
  *hi = *pgf::ParseTXID(listed["reachable"][0]["max_txid"].get<std::string>());
}

void ReplicationRig::ExpectCommittedStatesInOrder(const std::vector<pgf::TXID>& txids, const std::string& context) {
  long prevSeq = -1;
  for (pgf::TXID t : txids) {
    std::string st = CheckState(Recover(t));
    ASSERT_EQ(st.rfind("ok ", 0), 0u) << "TXID " << t << ": " << st << context;
    long seq = std::stol(st.substr(3));
    EXPECT_GE(seq, prevSeq) << "TXID " << t;
    prevSeq = seq;
  }
}

std::vector<pgf::TXID> ReplicationRig::Spread(pgf::TXID lo, pgf::TXID hi, pgf::TXID parts) {
  std::vector<pgf::TXID> out;
  for (pgf::TXID t = lo; t <= hi; t += std::max<pgf::TXID>(1, (hi - lo) / parts)) out.push_back(t);
  return out;
}

}  // namespace cmdtest
