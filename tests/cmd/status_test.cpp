// tarnwell status and tarnwell reset beside a real tarnwell replicate process
// and real writer processes: status reads without disturbing the replicating
// process and reports in sync once the workload settles; reset is refused
// while a process holds the metadata directory, works once that process is
// killed with SIGKILL, removes only the engine's files, and a restarted
// replicate continues the replica's one history.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "base/assert_ok.h"
#include "base/file.h"
#include "cmd/cmd_testutil.h"
#include "cmd/replication_rig.h"
#include "objstore/rfc3339.h"
#include "pgf/pgf.h"
#include "tarnwell/replication/replication_state.h"
#include "testkit/gcs_server.h"

namespace cmdtest {
namespace {

// The rig's database and replica, with a metadata directory of the test's
// choosing.
class StatusResetTest : public ::testing::Test, public ReplicationRig {
 protected:
  void SetUp() override { meta_ = scratch_.path() + "/meta"; }

  RunResult Tarnwell(std::vector<std::string> args) { return cmdtest::Run(Spec("tarnwell", std::move(args))); }

  // Into `target` as given (the rig's target() is the replica it names
  // without credentials), with the test's metadata directory.
  std::unique_ptr<Child> StartReplicate(const std::string& target) {
    // Maintenance is off: the checks read the captured level-0 history.
    return Child::Start(
        Spec("tarnwell", {"replicate", "-interval", "50ms", "-sync-interval", "50ms", "-min-checkpoint-pages", "300",
                          "-compaction", "off", "-snapshot-interval", "off", "-retention", "off", "-l0-retention",
                          "off", "-meta-dir", meta_, db_, target}));
  }
  // `status` exits 1, still printing its report, for a replication that never
  // started; a wait for the first capture expects either.
  Json StatusJSON(std::optional<int> wantStatus = 0) {
    RunResult r = Tarnwell({"status", "-json", "-meta-dir", meta_, db_});
    if (wantStatus) {
      EXPECT_EQ(r.status, *wantStatus) << r.err;
    }
    return ParseRecord(r);
  }
  // Whether status says a replicate process holds the metadata directory
  // (which it takes only once it has started).
  bool ReplicateRunning() {
    return Tarnwell({"status", "-json", "-meta-dir", meta_, db_}).out.find("\"replicate_running\":true") !=
           std::string::npos;
  }
  // Waits until status reports the replica in sync; returns that report.
  Json WaitInSync() {
    Json j;
    EXPECT_TRUE(WaitFor([&] {
      j = StatusJSON(std::nullopt);
      return j["in_sync"] == true;
    })) << j.dump();
    return j;
  }

  // The text output states the same facts as the JSON document, one aligned
  // line each.
  void ExpectTextMatches(const Json& j) {
    RunResult r = Tarnwell({"status", "-meta-dir", meta_, db_});
    ASSERT_EQ(r.status, 0) << r.err;
    auto txid = [](const Json& v) { return v == std::string(16, '0') ? std::string("none") : v.get<std::string>(); };
    std::string want =
        "database:      " + db_ + "\n" + "metadata dir:  " + meta_ + "\n" +
        "replicate:     " + (j["replicate_running"].get<bool>() ? "running" : "not running") + "\n" +
        "local TXID:    " + txid(j["local_txid"]) + "\n" + "history:       " + j["history"].get<std::string>() + "\n" +
        "replica:       " + j["replica"].get<std::string>() + "\n" + "replica TXID:  " + txid(j["replica_txid"]) +
        "\n" + "last upload:   " + j["last_upload_at"].get<std::string>() + " (replica TXID " +
        txid(j["recorded_replica_txid"]) + " then)\n" + "in sync:       " + (j["in_sync"].get<bool>() ? "yes" : "no") +
        "\n";
    EXPECT_EQ(r.out, want);
  }

  // The replica's level-0 TXIDs are 1..n without a gap, and its latest
  // state, recovered by orvane-sqlite-recover, is the database's.
  void ExpectReplicaRecovers() {
    if (!server_) {
      // A replicate killed in the middle of an upload leaves that upload's
      // temporary (removed by a later writer once it is old): only the
      // published names make the history.
      std::vector<std::string> names;
      for (const std::string& n : Entries(replica_ + "/pgf/0")) {
        if (!n.ends_with(".tmp")) names.push_back(n);
      }
      ASSERT_FALSE(names.empty());
      for (size_t i = 0; i < names.size(); ++i) {
        auto r = pgf::ParseFilename(names[i]);
        ASSERT_TRUE(r) << names[i];
        ASSERT_EQ(r->MaxTXID, i + 1) << "the replica's history has a gap";
      }
    }
    const std::string out = Recover(0);
    std::string primary = CheckState(db_);
    ASSERT_EQ(primary.rfind("ok ", 0), 0u) << primary;
    EXPECT_EQ(CheckState(out), primary);
  }
};

TEST_F(StatusResetTest, BesideReplicateKilledAndRestarted) {
  // A chosen metadata directory holding files of its own, beside the
  // engine's and among them.
  WriteBytes(meta_ + "/notes.txt", {'k', 'e', 'e', 'p'});
  WriteBytes(meta_ + "/pgf/0/draft.tmp", {'k'});
  InitDB();
  auto rep = StartReplicate(replica_);
  auto writers = StartWriters(2, 300, 1);
  ASSERT_TRUE(WaitFor([&] { return !Entries(replica_ + "/pgf/0").empty(); }, std::chrono::minutes(2)));

  // While it runs: status reads (the replica is named once the first upload
  // run has ended), reset is refused and removes nothing.
  Json during;
  EXPECT_TRUE(WaitFor([&] {
    during = StatusJSON(std::nullopt);
    return during["replica"] == replica_;
  })) << during.dump();
  EXPECT_EQ(during["replicate_running"], true);
  RunResult refused = Tarnwell({"reset", "-meta-dir", meta_, db_});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("in use by another tarnwell process"), std::string::npos) << refused.err;
  EXPECT_FALSE(Entries(meta_ + "/pgf/0").empty());

  WaitWriters(writers);
  Json settled = WaitInSync();
  EXPECT_EQ(settled["local_txid"], settled["replica_txid"]);
  EXPECT_EQ(settled["replica_reachable"], true);
  EXPECT_TRUE(tarnwell::objstore::ParseRFC3339(settled["last_upload_at"].get<std::string>())) << settled.dump();

  rep->Signal(SIGKILL);
  EXPECT_EQ(rep->Wait().signal, SIGKILL);
  RunResult reset = Tarnwell({"reset", "-meta-dir", meta_, db_});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(Entries(meta_), (std::vector<std::string>{"lock", "notes.txt", "pgf", "tarnwell-history"}));
  EXPECT_EQ(Entries(meta_ + "/pgf"), std::vector<std::string>{"0"});
  EXPECT_EQ(Entries(meta_ + "/pgf/0"), std::vector<std::string>{"draft.tmp"});
  Json after = StatusJSON(1);
  EXPECT_EQ(after["replicate_running"], false);
  EXPECT_EQ(after["local_txid"], std::string(16, '0'));
  EXPECT_TRUE(after["replica"].is_null());
  EXPECT_TRUE(after["in_sync"].is_null()) << "no replica is known";

  // Restarted: a snapshot after the replica's newest TXID, then the new
  // writes; the replica still recovers the final state.
  rep = StartReplicate(replica_);
  auto more = StartWriters(1, 100, 2);
  WaitWriters(more);
  Json resumed = WaitInSync();
  EXPECT_GT(resumed["local_txid"].get<std::string>(), settled["local_txid"].get<std::string>());
  rep->Signal(SIGINT);
  RunResult stopped = rep->Wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  Json final = StatusJSON();
  EXPECT_EQ(final["in_sync"], true) << final.dump();
  EXPECT_EQ(final["recorded_replica_txid"], final["replica_txid"]);
  ExpectTextMatches(final);
  ExpectReplicaRecovers();
  EXPECT_EQ(Entries(meta_),
            (std::vector<std::string>{"lock", "notes.txt", "pgf", "tarnwell-history", "tarnwell-state.json"}));
}

// A Cloud Storage replica: the state names it without the credentials and
// query the argument carried; once the service is gone, status still reports
// what the last upload recorded.
TEST_F(StatusResetTest, CloudStorageReplicaThenUnreachable) {
  auto s = testkit::GCSServer::Start();
  ASSERT_TRUE(s) << s.error();
  server_ = std::move(*s);
  server_->CreateBucket(kBucket);
  InitDB();
  auto rep = StartReplicate(std::string("gs://user:secret@") + kBucket + "/db?token=hidden");
  auto writers = StartWriters(1, 100, 3);
  WaitWriters(writers);
  Json settled = WaitInSync();
  EXPECT_EQ(settled["replica"], std::string("gs://") + kBucket + "/db");
  rep->Signal(SIGINT);
  EXPECT_EQ(rep->Wait().status, 0);
  std::vector<uint8_t> state = ReadBytes(meta_ + "/" + tarnwell::ReplicationStateFileName);
  std::string text(state.begin(), state.end());
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  ExpectReplicaRecovers();

  Json reached = StatusJSON();
  std::string host = server_->host();
  server_.reset();
  RunSpec spec = Spec("tarnwell", {"status", "-json", "-meta-dir", meta_, db_});
  spec.env["STORAGE_EMULATOR_HOST"] = host;
  RunResult r = cmdtest::Run(spec);
  ASSERT_EQ(r.status, 0) << r.err;
  Json gone = ParseRecord(r);
  EXPECT_EQ(gone["replica_reachable"], false);
  EXPECT_TRUE(gone["replica_txid"].is_null());
  EXPECT_FALSE(gone.value("replica_error", "").empty()) << gone.dump();
  EXPECT_EQ(gone["recorded_replica_txid"], reached["recorded_replica_txid"]);
  EXPECT_EQ(gone["last_upload_at"], reached["last_upload_at"]);
  EXPECT_EQ(gone["local_txid"], reached["local_txid"]);
  EXPECT_TRUE(gone["in_sync"].is_null()) << "an unreachable replica is not known to be behind";
  RunSpec textSpec = Spec("tarnwell", {"status", "-meta-dir", meta_, db_});
  textSpec.env["STORAGE_EMULATOR_HOST"] = host;
  RunResult t = cmdtest::Run(textSpec);
  EXPECT_NE(t.out.find("in sync:       unknown"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("replicate:     not running"), std::string::npos) << t.out;
}

// tarnwell check as a monitoring system runs it: all OK beside a running
// replicate; CRITICAL, and exit status 2, for each thing that is wrong once
// it is killed, writes go on without it and its replica goes away.
TEST_F(StatusResetTest, CheckForMonitoring) {
  auto check = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"check", "-meta-dir", meta_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(db_);
    return Tarnwell(args);
  };
  auto lines = [](const RunResult& r) {
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(r.out.substr(at, nl - at));
    }
    return out;
  };
  RunResult never = check({});
  EXPECT_EQ(never.status, 2);
  EXPECT_EQ(never.out.rfind("CRITICAL: no metadata directory " + meta_, 0), 0u) << never.out;

  InitDB();
  auto rep = StartReplicate(replica_);
  ASSERT_TRUE(WaitFor([&] { return ReplicateRunning(); }));
  auto writers = StartWriters(2, 200, 5);
  // While the writers commit: the state at the check's start is awaited.
  RunResult busy = check({"-timeout", "5m"});
  EXPECT_EQ(busy.status, 0) << busy.out << busy.err;
  WaitWriters(writers);
  RunResult ok = check({"-json", "-timeout", "5m"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  Json j = ParseRecord(ok);
  EXPECT_EQ(j["status"], "OK");
  EXPECT_EQ(j["local_txid"], j["replica_txid"]);
  EXPECT_EQ(j["findings"].size(), 3u) << j.dump();
  for (const Json& f : j["findings"]) EXPECT_EQ(f["status"], "OK") << f.dump();

  rep->Signal(SIGKILL);
  EXPECT_EQ(rep->Wait().signal, SIGKILL);
  auto unseen = StartWriters(1, 20, 6);
  WaitWriters(unseen);
  RunResult stopped = check({});
  EXPECT_EQ(stopped.status, 2) << stopped.out;
  std::vector<std::string> l = lines(stopped);
  ASSERT_EQ(l.size(), 2u) << stopped.out;
  EXPECT_EQ(l[0], "CRITICAL: no replicate process is running for " + db_);
  EXPECT_EQ(l[1].rfind("CRITICAL: the state committed at the start of the check was not captured", 0), 0u) << l[1];

  // A replicate that stops while the check waits for it ends the wait: the
  // process is stopped (holding the directory) while writes go on, then
  // killed, before or after the check has seen it running.
  rep = StartReplicate(replica_);
  ASSERT_TRUE(WaitFor([&] { return ReplicateRunning(); }));
  rep->Signal(SIGSTOP);
  auto frozen = StartWriters(1, 20, 7);
  WaitWriters(frozen);
  auto waiting = Child::Start(Spec("tarnwell", {"check", "-timeout", "9m", "-meta-dir", meta_, db_}));
  rep->Signal(SIGKILL);
  EXPECT_EQ(rep->Wait().signal, SIGKILL);
  RunResult died = waiting->Wait();
  EXPECT_EQ(died.status, 2) << died.out << died.err;
  l = lines(died);
  ASSERT_EQ(l.size(), 2u) << died.out;
  EXPECT_TRUE(l[0] == "CRITICAL: no replicate process is running for " + db_ ||
              l[0] == "CRITICAL: the replicate process for " + db_ + " stopped during the check")
      << l[0];
  EXPECT_EQ(l[1].rfind("CRITICAL: the state committed at the start of the check was not captured", 0), 0u) << l[1];
  EXPECT_EQ(l[1].find("within"), std::string::npos) << "waited out its timeout: " << l[1];

  // Started again, it captures and uploads what it missed. The check's
  // timeout stays inside the harness's limit, so that a failure reports.
  rep = StartReplicate(replica_);
  ASSERT_TRUE(WaitFor([&] { return ReplicateRunning(); }));
  RunResult caughtUp = check({"-timeout", "5m"});
  EXPECT_EQ(caughtUp.status, 0) << caughtUp.out;
  rep->Signal(SIGKILL);
  EXPECT_EQ(rep->Wait().signal, SIGKILL);
  // A replica that lost a file before its newest cannot restore it,
  // whatever its newest TXID.
  std::vector<std::string> published;
  for (const std::string& n : Entries(replica_ + "/pgf/0")) {
    if (!n.ends_with(".tmp")) published.push_back(n);
  }
  ASSERT_GE(published.size(), 3u);
  const std::string lost = replica_ + "/pgf/0/" + published[1];
  ASSERT_OK(base::Rename(lost, scratch_.path() + "/lost.pgf"));
  RunResult holed = check({"-json"});
  EXPECT_EQ(holed.status, 2) << holed.out;
  Json h = ParseRecord(holed);
  ASSERT_EQ(h["findings"].size(), 3u) << h.dump();
  EXPECT_EQ(h["findings"][1]["status"], "OK") << h.dump();
  EXPECT_EQ(h["findings"][2]["status"], "CRITICAL") << h.dump();
  EXPECT_NE(h["findings"][2]["message"].get<std::string>().find("no chain of its files reaches it"), std::string::npos)
      << h.dump();
  ASSERT_OK(base::Rename(scratch_.path() + "/lost.pgf", lost));

  ASSERT_OK(base::Rename(replica_, replica_ + ".moved"));
  RunResult gone = check({"-json"});
  EXPECT_EQ(gone.status, 2);
  Json g = ParseRecord(gone);
  EXPECT_EQ(g["status"], "CRITICAL");
  ASSERT_EQ(g["findings"].size(), 3u) << g.dump();
  EXPECT_EQ(g["findings"][1]["status"], "OK") << g.dump();
  EXPECT_EQ(g["findings"][2]["check"], "replica");
  EXPECT_NE(g["findings"][2]["message"].get<std::string>().find("cannot be listed"), std::string::npos) << g.dump();
  EXPECT_TRUE(g["replica_txid"].is_null());

  EXPECT_EQ(check({"-timeout", "0s"}).status, 3);
  EXPECT_EQ(Tarnwell({"check"}).status, 3);
}

// No replicate process: what status and reset say about directories that
// were never replicated, records they cannot use, and bad arguments.
TEST_F(StatusResetTest, WithoutAReplicatingProcess) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string other = scratch_.path() + "/elsewhere";
  std::vector<Case> cases = {
      {{"status", db_}, 1, "no metadata directory " + scratch_.path() + "/.app.db-tarnwell"},
      {{"status", "-json", "-meta-dir", other, db_}, 1, "no metadata directory " + other},
      {{"reset", db_}, 1, "has never been replicated"},
      {{"reset", "-meta-dir", other, db_}, 1, "no metadata directory " + other},
      {{"status"}, 2, "want DB"},
      {{"reset", db_, db_}, 2, "want DB"},
      {{"status", "-timeout", "0s", "-meta-dir", meta_, db_}, 2, "-timeout must be positive"},
  };
  for (const Case& c : cases) {
    RunResult r = Tarnwell(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(base::Stat(other).ok()) << "a refused run created the directory";

  // A metadata directory that a replicate left before its database ever
  // appeared: the report, and exit status 1.
  ASSERT_OK(base::Mkdir(meta_));
  Json never = StatusJSON(1);
  EXPECT_EQ(never["local_txid"], "0000000000000000");
  EXPECT_TRUE(never["in_sync"].is_null());

  // A record naming a replica that is not there, and one that is damaged.
  ASSERT_OK(tarnwell::WriteReplicationState(meta_, {replica_, 7, base::SysTimeFromUnixMillis(1'700'000'000'123)}));
  Json missing = StatusJSON();
  EXPECT_EQ(missing["replica"], replica_);
  EXPECT_EQ(missing["replica_reachable"], false);
  EXPECT_NE(missing.value("replica_error", "").find("does not exist"), std::string::npos) << missing.dump();
  EXPECT_EQ(missing["recorded_replica_txid"], "0000000000000007");
  EXPECT_EQ(missing["last_upload_at"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(missing["local_txid"], "0000000000000000");

  WriteBytes(meta_ + "/" + tarnwell::ReplicationStateFileName, {'{', '"'});
  Json damaged = StatusJSON();
  EXPECT_EQ(damaged["replicate_running"], false);
  EXPECT_TRUE(damaged["replica"].is_null());
  EXPECT_NE(damaged.value("replica_error", "").find("replication state"), std::string::npos) << damaged.dump();

  RunResult top = Tarnwell({"-h"});
  EXPECT_NE(top.err.find("\tstatus "), std::string::npos) << top.err;
  EXPECT_NE(top.err.find("\treset "), std::string::npos) << top.err;
  for (const char* sub : {"status", "reset"}) {
    RunResult help = Tarnwell({sub, "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("-meta-dir"), std::string::npos) << help.err;
  }
}

}  // namespace
}  // namespace cmdtest
