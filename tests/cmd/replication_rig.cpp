#include "cmd/replication_rig.h"

#include <signal.h>

namespace cmdtest {

ReplicationRig::ReplicationRig()
    : db_(scratch_.path() + "/app.db"),
      meta_(scratch_.path() + "/.app.db-tarnwell"),
      replica_(scratch_.path() + "/replica") {}

RunSpec ReplicationRig::Spec(const std::string& binary, std::vector<std::string> args) const {
  RunSpec s = dirs_.Spec(std::move(args));
  s.binary = BuiltPath(binary);
  if (server_) s.env["STORAGE_EMULATOR_HOST"] = server_->host();
  return s;
}

std::unique_ptr<Child> ReplicationRig::StartReplicate(std::vector<std::string> extra) {
  std::vector<std::string> args{"replicate", "-interval", "50ms", "-sync-interval", "50ms",
                                "-min-checkpoint-pages", "300", "-shutdown-sync-timeout", "60s"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(db_);
  args.push_back(target());
  return Child::Start(Spec("tarnwell", args));
}

RunResult ReplicationRig::Interrupt(std::unique_ptr<Child>& c) {
  c->Signal(SIGINT);
  RunResult r = c->Wait(std::chrono::minutes(3));
  EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  return r;
}

void ReplicationRig::InitDB() { ASSERT_EQ(cmdtest::Run(Spec("sqlite-writer", {"init", db_})).status, 0); }

std::vector<std::unique_ptr<Child>> ReplicationRig::StartWriters(int n, int txns, int seed) {
  std::vector<std::unique_ptr<Child>> out;
  for (int w = 0; w < n; ++w) {
    out.push_back(Child::Start(Spec("sqlite-writer", {"run", db_, std::to_string(w), std::to_string(txns),
                                                      std::to_string(seed * 100 + w)})));
  }
  return out;
}

void ReplicationRig::WaitWriters(std::vector<std::unique_ptr<Child>>& ws) {
  for (auto& w : ws) {
    RunResult r = w->Wait(std::chrono::minutes(10));
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

std::string ReplicationRig::CheckState(const std::string& path) {
  return cmdtest::Run(Spec("sqlite-writer", {"check", path})).out;
}

std::string ReplicationRig::Recover(pgf::TXID txid) {
  std::string out = dirs_.out + "/r-" + std::to_string(++recoveries_) + ".db";
  std::vector<std::string> args{"-source", target(), "-output", out};
  if (txid) args.insert(args.end(), {"-txid", pgf::TXIDString(txid)});
  RunSpec s = dirs_.Spec(args);
  if (server_) s.env["STORAGE_EMULATOR_HOST"] = server_->host();
  RunResult r = cmdtest::Run(s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return out;
}

}  // namespace cmdtest
