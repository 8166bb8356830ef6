// Recoveries from Google Cloud Storage through the real binary, with the
// local test server standing in for the service (STORAGE_EMULATOR_HOST). The
// same replica recovered from a bucket and from a directory must give the
// same record and the same database; replicas written by Google's own Node
// client are recovered, and files written by our client are read back by
// Google's; service faults (cut downloads, 5xx answers, slow answers) are
// survived, and a stalled download does not keep a cancelled run alive.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "cmd/cmd_testutil.h"
#include "gs/replica_client.h"
#include "tarnwell/replica/prefetch.h"
#include "testkit/gcs_server.h"

namespace cmdtest {
namespace {

using pgf::TXID;
using testkit::FileSpec;
using testkit::GCSServer;

constexpr const char* kBucket = "replicas";

FileSpec F(int level, TXID minTXID, TXID maxTXID) { return FileSpec{level, minTXID, maxTXID, false}; }

std::string Hex(TXID t) { return pgf::TXIDString(t); }

std::string NodeDir() { return std::string(ORVANE_TESTDATA) + "/../gs/conformance"; }

// Why Google's Node client cannot run here, or "" when it can.
std::string NodeMissing() {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "node is not installed";
  if (!base::Stat(NodeDir() + "/node_modules/@google-cloud/storage")) {
    return "@google-cloud/storage is not installed (scripts/setup.sh)";
  }
  return "";
}

struct NodeRun {
  int status = -1;
  std::string out;  // standard output and error
};

// Runs node_client.js against `server`.
NodeRun RunNode(const GCSServer& server, const std::vector<std::string>& args) {
  std::string cmd = "STORAGE_EMULATOR_HOST=" + server.endpoint() + " node '" + NodeDir() + "/node_client.js'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  NodeRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// The header timestamp as our client writes it into "tarnwell-timestamp":
// RFC 3339 in UTC, trailing zeros of the fraction left out.
std::string TimestampText(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (int frac = static_cast<int>(ms % 1000); frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class GSRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = GCSServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    server_->CreateBucket(kBucket);
  }

  // Stores every file of the replica at `root` as the object
  // <prefix>/pgf/<level>/<name> (pgf/<level>/<name> for an empty prefix).
  void Upload(const std::string& root, const std::string& prefix) {
    auto levels = base::ReadDir(root + "/pgf");
    ASSERT_TRUE(levels) << levels.error().message();
    for (const base::DirEntry& level : *levels) {
      auto files = base::ReadDir(root + "/pgf/" + level.name);
      ASSERT_TRUE(files) << files.error().message();
      for (const base::DirEntry& f : *files) {
        std::vector<uint8_t> bytes = ReadBytes(root + "/pgf/" + level.name + "/" + f.name);
        server_->PutObject(kBucket, (prefix.empty() ? "" : prefix + "/") + "pgf/" + level.name + "/" + f.name,
                           std::string(bytes.begin(), bytes.end()));
      }
    }
  }

  RunSpec GSSpec(const RecoveryDirs& dirs, std::vector<std::string> args) const {
    RunSpec s = dirs.Spec(std::move(args));
    s.env["STORAGE_EMULATOR_HOST"] = server_->host();
    return s;
  }

  struct Outcome {
    RunResult local, gs;
    Json localRecord, gsRecord;
  };

  // Recovers the replica at `root` from its directory and from `url` with
  // the same further arguments, and expects the same outcome: status,
  // record (but for the output's path), database, nothing left behind.
  Outcome ExpectSameRecovery(const std::string& root, const std::string& url,
                             const std::vector<std::string>& extra = {}) {
    Outcome o;
    ScratchDir localScratch, gsScratch;
    RecoveryDirs localDirs(localScratch), gsDirs(gsScratch);
    const std::string localOut = localDirs.out + "/db.sqlite", gsOut = gsDirs.out + "/db.sqlite";
    o.local = cmdtest::Run(localDirs.Spec(Concat({"--source", root, "--output", localOut}, extra)));
    o.gs = cmdtest::Run(GSSpec(gsDirs, Concat({"--source", url, "--output", gsOut}, extra)));
    EXPECT_EQ(o.gs.status, o.local.status) << "local: " << o.local.err << "gs: " << o.gs.err;
    EXPECT_EQ(o.gs.err, o.local.err);
    o.localRecord = ParseRecord(o.local);
    o.gsRecord = ParseRecord(o.gs);
    Json l = o.localRecord, g = o.gsRecord;
    if (l.contains("output_path")) {
      EXPECT_EQ(g["output_path"], gsOut);
      l.erase("output_path");
      g.erase("output_path");
    }
    EXPECT_EQ(g, l);
    EXPECT_EQ(Entries(gsDirs.out), Entries(localDirs.out));
    if (base::Stat(localOut)) {
      EXPECT_EQ(ReadBytes(gsOut), ReadBytes(localOut));
    }
    localDirs.ExpectNoLeftovers();
    gsDirs.ExpectNoLeftovers();
    return o;
  }

  int Count(GCSServer::Op op, int status = 0) const {
    int n = 0;
    for (const GCSServer::Request& r : server_->Requests()) {
      if ((op == GCSServer::Op::kAny || r.op == op) && (status == 0 || r.status == status)) ++n;
    }
    return n;
  }

  const Catalogue& cat_ = TheCatalogue();
  std::unique_ptr<GCSServer> server_;
};

// A replica with choices to make and a damaged file, stored under a prefix
// and at the bucket root: every recovery from the bucket equals the one from
// the directory. Objects that are not replica files are passed over, and
// requests share connections.
TEST_F(GSRecoveryTest, RecoversFromBucketAsFromDirectory) {
  const TXID N = cat_.latest;
  ScratchDir scratch;
  const std::string root = scratch.Sub("replica");
  testkit::ReplicaBuilder b = cat_.Builder(root);
  std::vector<FileSpec> files = {F(9, 1, 4), F(1, 5, 12), F(2, 5, 20), F(1, 13, 16)};
  for (TXID t = 13; t <= N; ++t) files.push_back(F(0, t, t));
  for (const FileSpec& f : files) ASSERT_TRUE(b.Write(f));
  std::vector<uint8_t> damaged = ReadBytes(b.PathOf(F(1, 13, 16)));
  damaged[0] = 'X';
  WriteBytes(b.PathOf(F(1, 13, 16)), damaged);
  for (const std::string prefix : {"db", ""}) {
    Upload(root, prefix);
    const std::string at = prefix.empty() ? "" : prefix + "/";
    server_->PutObject(kBucket, at + "pgf/0/notes.txt", "not a replica file");
    // Level 10 is no level: listing level 1 must not take it for one.
    server_->PutObject(kBucket, at + "pgf/10/" + pgf::FormatFilename(1, N + 1), "not a level");
  }

  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> args;
    size_t rejected;
  };
  const std::vector<Case> cases = {
      {"latest", "gs://replicas/db", {}, 1},
      {"an earlier TXID", "gs://replicas/db", {"--txid", Hex(N - 3)}, 1},
      {"dry run", "gs://replicas/db", {"--dry-run"}, 1},
      {"replica at the bucket root", "gs://replicas", {}, 1},
      {"replica at the bucket root, with a slash", "gs://replicas/", {"--txid", Hex(14)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int connections = server_->ConnectionsAccepted();
    const int64_t requests = server_->RequestsAnswered();
    Outcome o = ExpectSameRecovery(root, c.url, c.args);
    EXPECT_EQ(o.gs.status, 0) << o.gs.err;
    EXPECT_EQ(o.gsRecord["rejected"].size(), c.rejected);
    // Connections are kept and reused: at most one per request in flight
    // (the files fetched ahead at once, and a spare), never one per request.
    const int opened = server_->ConnectionsAccepted() - connections;
    EXPECT_LE(opened, tarnwell::kRemoteRequestsInFlight + 1);
    EXPECT_LT(opened, server_->RequestsAnswered() - requests);
  }
}

// More than a thousand files in one level take several listing pages; all
// of them are found.
TEST_F(GSRecoveryTest, LevelOfManyPagesListsCompletely) {
  constexpr TXID kFiles = 1100;
  const testkit::Image& a = cat_.At(cat_.latest - 1);
  const testkit::Image& c = cat_.At(cat_.latest);
  ScratchDir scratch;
  const std::string root = scratch.Sub("replica");
  testkit::ReplicaBuilder b(root, cat_.PageSize(), [&](TXID t) -> const testkit::Image& {
    static const testkit::Image empty;
    return t == 0 ? empty : (t % 2 == 1 ? a : c);
  });
  ASSERT_TRUE(b.Write(F(9, 1, 1)));
  for (TXID t = 2; t <= kFiles; ++t) ASSERT_TRUE(b.Write(F(0, t, t)));
  Upload(root, "many");

  Outcome o = ExpectSameRecovery(root, "gs://replicas/many");
  EXPECT_EQ(o.gs.status, 0) << o.gs.err;
  EXPECT_EQ(o.gsRecord["sources"].size(), kFiles);
  int listings = 0;
  for (const GCSServer::Request& r : server_->Requests()) {
    if (r.op == GCSServer::Op::kList && r.target.find("pgf%2F0%2F") != std::string::npos) ++listings;
  }
  EXPECT_GE(listings, 2) << "level 0 was listed in one page";
}

// A replica that Google's own client uploaded (multipart and resumable
// uploads) is listed and recovered by ours.
TEST_F(GSRecoveryTest, ReplicaUploadedByGoogleClientIsRecovered) {
  if (std::string why = NodeMissing(); !why.empty()) GTEST_SKIP() << why;
  const TXID N = cat_.latest;
  ScratchDir scratch;
  const std::string root = scratch.Sub("replica");
  testkit::ReplicaBuilder b = cat_.Builder(root);
  std::vector<FileSpec> files = {F(9, 1, 6), F(1, 7, 10)};
  for (TXID t = 7; t <= N; ++t) files.push_back(F(0, t, t));
  for (const FileSpec& f : files) ASSERT_TRUE(b.Write(f));

  NodeRun up = RunNode(*server_, {"upload", root, kBucket, "node/db"});
  ASSERT_EQ(up.status, 0) << up.out;
  ASSERT_EQ(server_->ObjectNames(kBucket).size(), files.size()) << up.out;

  Outcome o = ExpectSameRecovery(root, "gs://replicas/node/db");
  EXPECT_EQ(o.gs.status, 0) << o.gs.err;
  EXPECT_EQ(o.gsRecord["output_sha256"], testkit::SHA256Of(cat_.At(N)));
}

// Files our client writes (validated, under the "does not exist"
// precondition, with the header's timestamp as metadata) are read back by
// Google's client as they were written, and recovered by ours.
TEST_F(GSRecoveryTest, FilesWrittenByOurClientAreReadByGoogleClient) {
  if (std::string why = NodeMissing(); !why.empty()) GTEST_SKIP() << why;
  const TXID N = cat_.latest;
  ScratchDir scratch;
  const std::string root = scratch.Sub("replica");
  testkit::ReplicaBuilder b = cat_.Builder(root);
  std::vector<FileSpec> files = {F(9, 1, 8)};
  for (TXID t = 9; t <= N; ++t) files.push_back(F(0, t, t));
  for (const FileSpec& f : files) ASSERT_TRUE(b.Write(f));

  // Our client finds the server the way the command does.
  ASSERT_EQ(::setenv("STORAGE_EMULATOR_HOST", server_->host().c_str(), 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("STORAGE_EMULATOR_HOST"); }
  } unset;
  auto client = tarnwell::gs::NewReplicaClient();
  client->Bucket = kBucket;
  client->Path = "ours";
  const base::Context ctx = base::Context::Background();
  std::map<std::string, Json> want;  // by name, the order of a listing
  for (const FileSpec& f : files) {
    std::vector<uint8_t> bytes = ReadBytes(b.PathOf(f));
    base::BytesReader rd(base::ConstBytes(bytes.data(), bytes.size()));
    auto info = client->WritePGFFile(ctx, f.level, f.minTXID, f.maxTXID, rd);
    ASSERT_TRUE(info) << info.error().message();
    const std::string name = "ours/pgf/" + std::to_string(f.level) + "/" + pgf::FormatFilename(f.minTXID, f.maxTXID);
    const int64_t stamp = DecodePGFFile(b.PathOf(f)).header.Timestamp;
    want[name] = Json{{"name", name},
                      {"size", bytes.size()},
                      {"metadata", {{"tarnwell-timestamp", TimestampText(stamp)}}},
                      {"sha256", testkit::SHA256Of(bytes)}};
  }

  NodeRun dump = RunNode(*server_, {"dump", kBucket, "ours/"});
  ASSERT_EQ(dump.status, 0) << dump.out;
  Json listed = Json::array();
  for (const auto& [name, entry] : want) listed.push_back(entry);
  EXPECT_EQ(Json::parse(dump.out, nullptr, false), listed) << dump.out;

  Outcome o = ExpectSameRecovery(root, "gs://replicas/ours");
  EXPECT_EQ(o.gs.status, 0) << o.gs.err;
}

// The service misbehaving the ways it does: a download cut off, 5xx and 429
// answers, a slow stream. The client resumes and retries; the recovery is
// the same as from the directory, and the fault did happen.
TEST_F(GSRecoveryTest, SurvivesServiceFaults) {
  const TXID N = cat_.latest;
  ScratchDir scratch;
  const std::string root = scratch.Sub("replica");
  testkit::ReplicaBuilder b = cat_.Builder(root);
  std::vector<FileSpec> files = {F(9, 1, N - 4)};
  for (TXID t = N - 3; t <= N; ++t) files.push_back(F(0, t, t));
  for (const FileSpec& f : files) ASSERT_TRUE(b.Write(f));
  Upload(root, "db");
  using Op = GCSServer::Op;

  struct Case {
    const char* name;
    std::function<void(GCSServer&)> fault;
    std::function<bool(int downloads)> happened;  // given the downloads of the run
  };
  int plain = 0;  // downloads of a run without faults
  const std::vector<Case> cases = {
      {"no fault", [](GCSServer&) {}, [&](int downloads) { return (plain = downloads) > 0; }},
      {"snapshot download cut after 3000 bytes", [](GCSServer& s) { s.DropDownloadsAfter(3000); },
       [&](int downloads) { return downloads == plain + 1; }},
      {"two 503s", [](GCSServer& s) { s.FailNext(2, 503); }, [&](int) { return Count(Op::kAny, 503) == 2; }},
      {"a 500 on a listing", [](GCSServer& s) { s.FailNext(1, 500, Op::kList); },
       [&](int) { return Count(Op::kList, 500) == 1; }},
      {"a 429 on a download", [](GCSServer& s) { s.FailNext(1, 429, Op::kDownload); },
       [&](int) { return Count(Op::kDownload, 429) == 1; }},
      {"slow downloads", [](GCSServer& s) { s.PaceDownloads(std::chrono::milliseconds(1), 4096); },
       [&](int downloads) { return downloads == plain; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ClearFaults();
    server_->ClearRequests();
    c.fault(*server_);
    Outcome o = ExpectSameRecovery(root, "gs://replicas/db");
    EXPECT_EQ(o.gs.status, 0) << o.gs.err;
    EXPECT_TRUE(c.happened(Count(Op::kDownload)));
  }
}

// A service that keeps failing ends the run with its error, a failed record
// and nothing left behind.
TEST_F(GSRecoveryTest, PersistentServiceFailureEndsTheRun) {
  server_->PutObject(kBucket, "db/pgf/9/" + pgf::FormatFilename(1, 1), "unreachable");
  server_->FailNext(1000, 503, GCSServer::Op::kList);
  ScratchDir scratch;
  RecoveryDirs dirs(scratch);
  RunResult r = cmdtest::Run(GSSpec(dirs, {"--source", "gs://replicas/db", "--output", dirs.out + "/db.sqlite"}));
  EXPECT_EQ(r.status, 1);
  Json j = ParseRecord(r);
  EXPECT_EQ(j["status"], "failed");
  EXPECT_EQ(j["requested_txid"], "");
  EXPECT_NE(j.value("error", ""), "");
  EXPECT_NE(r.err.find("503"), std::string::npos) << r.err;
  EXPECT_EQ(Entries(dirs.out), std::vector<std::string>{});
  dirs.ExpectNoLeftovers();
}

// SIGINT while a download hangs: the run ends at once with "context
// canceled", and leaves nothing behind.
TEST_F(GSRecoveryTest, InterruptDuringStalledDownloadEndsPromptly) {
  const TXID N = cat_.latest;
  ScratchDir replica;
  const std::string root = replica.Sub("replica");
  testkit::ReplicaBuilder b = cat_.Builder(root);
  ASSERT_TRUE(b.Write(F(9, 1, N)));
  Upload(root, "db");
  server_->StallDownloadsAfter(100);

  ScratchDir scratch;
  RecoveryDirs dirs(scratch);
  auto child = Child::Start(GSSpec(dirs, {"--source", "gs://replicas/db", "--output", dirs.out + "/db.sqlite"}));
  ASSERT_TRUE(WaitFor([&] { return server_->StalledDownloads() > 0 || !child->Running(); }));
  ASSERT_TRUE(child->Running()) << "the run ended before its download stalled";
  const auto signalled = std::chrono::steady_clock::now();
  child->Signal(SIGINT);
  RunResult r = child->Wait(std::chrono::seconds(20));
  const auto took = std::chrono::steady_clock::now() - signalled;
  server_->ReleaseStalls();

  EXPECT_FALSE(r.timedOut);
  EXPECT_LT(took, std::chrono::seconds(2));
  Json j = ExpectCanceledRun(r);
  EXPECT_EQ(j["sources"], Json::array());
  EXPECT_EQ(Entries(dirs.out), std::vector<std::string>{});
  dirs.ExpectNoLeftovers();
}

}  // namespace
}  // namespace cmdtest
