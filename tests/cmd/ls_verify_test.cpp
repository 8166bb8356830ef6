// tarnwell ls and tarnwell verify on replicas that tarnwell replicate made
// from writer processes, in a directory and on the Cloud Storage test
// server. One replica is made per backend and shared; each case damages a
// copy of it (flipped bytes, truncations, a missing file) and expects verify
// to name exactly the damaged files, the levels that lost their continuity
// and the TXIDs that remain recoverable, the same in its text and its JSON.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "cmd/backend.h"
#include "cmd/cmd_testutil.h"
#include "pgf/pgf.h"
#include "testkit/gcs_server.h"

namespace cmdtest {
namespace {

using pgf::TXID;

constexpr const char* kBucket = "replicas";

std::string Hex(TXID t) { return pgf::TXIDString(t); }

// The file of one TXID at level 0 as ls and verify print it.
std::string Level0Name(TXID t) { return "level 0 " + Hex(t) + "-" + Hex(t); }

// What the subcommands print for a run of TXIDs, as text and as JSON.
struct Span {
  TXID min, max;
};
std::string SpansText(const std::vector<Span>& spans) {
  if (spans.empty()) return "none";
  std::string out;
  for (const Span& s : spans) {
    if (!out.empty()) out += ", ";
    out += s.min == s.max ? Hex(s.min) : Hex(s.min) + "-" + Hex(s.max);
  }
  return out;
}
Json SpansJSON(const std::vector<Span>& spans) {
  Json a = Json::array();
  for (const Span& s : spans) a.push_back({{"min_txid", Hex(s.min)}, {"max_txid", Hex(s.max)}});
  return a;
}

// One replica written by `tarnwell replicate` while writer processes commit,
// and copies of it to damage.
class SharedReplica {
 public:
  explicit SharedReplica(Backend backend) : backend_(backend) {}

  // Replicates a short workload; false (with a test failure) when that fails.
  bool Make() {
    auto s = StartBackendServer(backend_, kBucket);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return false;
    }
    server_ = std::move(*s);
    const std::string db = scratch_.path() + "/app.db";
    if (cmdtest::Run(Spec("sqlite-writer", {"init", db})).status != 0) return false;
    auto rep = Child::Start(
        Spec("tarnwell", {"replicate", "-interval", "50ms", "-sync-interval", "50ms", "-compaction", "off",
                          "-snapshot-interval", "off", "-retention", "off", "-l0-retention", "off", db, Source("db")}));
    // Maintenance is off: the damage cases below expect the captured
    // level-0 files, one a TXID. Rounds of two writers each, every round waited for until the replica
    // holds a file more, so that the replica has enough files to damage
    // whatever the machine's speed.
    for (int round = 0; round < 8; ++round) {
      const size_t before = Names("db").size();
      std::vector<std::unique_ptr<Child>> writers;
      for (int w = 0; w < 2; ++w) {
        writers.push_back(Child::Start(
            Spec("sqlite-writer", {"run", db, std::to_string(w), "40", std::to_string(round * 10 + w + 7)})));
      }
      for (auto& w : writers) EXPECT_EQ(w->Wait(std::chrono::minutes(10)).status, 0);
      if (!WaitFor([&] { return Names("db").size() > before; }, std::chrono::minutes(2))) {
        ADD_FAILURE() << "the replica did not grow after round " << round;
        return false;
      }
    }
    rep->Signal(SIGINT);
    RunResult r = rep->Wait(std::chrono::minutes(5));
    if (r.status != 0) {
      ADD_FAILURE() << "tarnwell replicate: " << r.err;
      return false;
    }
    // The replica's files are level-0 files of TXIDs 1..n, one a file.
    const auto files = Files("db");
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& [name, bytes] = files[i];
      auto parsed = pgf::ParseFilename(base::PathBase(name));
      if (!parsed || name.rfind("pgf/0/", 0) != 0 || parsed->MinTXID != i + 1 || parsed->MaxTXID != i + 1) {
        ADD_FAILURE() << "not the level-0 file of TXID " << i + 1 << ": " << name;
        return false;
      }
      sizes_.push_back(static_cast<int64_t>(bytes.size()));
      bytes_ += static_cast<int64_t>(bytes.size());
    }
    return true;
  }

  TXID Newest() const { return sizes_.size(); }
  int64_t Bytes() const { return bytes_; }

  // The REPLICA argument of the replica under `name` (a directory below the
  // scratch directory, or a prefix in the bucket).
  std::string Source(const std::string& name) const {
    return server_ ? std::string("gs://") + kBucket + "/" + name : scratch_.path() + "/" + name;
  }

  // The REPLICA argument of a replica with no file: an empty directory, or a
  // prefix nothing in the bucket starts with.
  std::string EmptySource(const std::string& name) const {
    if (!server_) (void)scratch_.Sub(name);
    return Source(name);
  }

  RunSpec Spec(const std::string& binary, std::vector<std::string> args) const {
    RunSpec s = dirs_.Spec(std::move(args));
    s.binary = BuiltPath(binary);
    if (server_) s.env["STORAGE_EMULATOR_HOST"] = server_->host();
    return s;
  }
  const RecoveryDirs& dirs() const { return dirs_; }

  // The files of the replica `name` as "pgf/<level>/<file>", sorted by
  // MinTXID (names that are not PGF file names last).
  std::vector<std::string> Names(const std::string& name) const {
    std::vector<std::string> out;
    if (server_) {
      for (const std::string& object : server_->ObjectNames(kBucket)) {
        if (object.rfind(name + "/", 0) == 0) out.push_back(object.substr(name.size() + 1));
      }
    } else {
      for (const std::string& level : Entries(scratch_.path() + "/" + name + "/pgf")) {
        for (const std::string& f : Entries(scratch_.path() + "/" + name + "/pgf/" + level)) {
          out.push_back("pgf/" + level + "/" + f);
        }
      }
    }
    auto minTXID = [](const std::string& n) {
      auto parsed = pgf::ParseFilename(base::PathBase(n));
      return parsed ? parsed->MinTXID : ~TXID{0};
    };
    std::stable_sort(out.begin(), out.end(),
                     [&](const std::string& a, const std::string& b) { return minTXID(a) < minTXID(b); });
    return out;
  }

  // Those files with their bytes.
  std::vector<std::pair<std::string, std::string>> Files(const std::string& name) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& n : Names(name)) {
      out.emplace_back(n, server_ ? *server_->GetObject(kBucket, name + "/" + n)->data
                                  : *base::ReadFileString(scratch_.path() + "/" + name + "/" + n));
    }
    return out;
  }

  // Copies the replica to `name`, each file through `edit` (which may
  // change its bytes, or return false to leave the file out).
  void CopyTo(const std::string& name, const std::function<bool(TXID, std::string&)>& edit) {
    for (auto [path, bytes] : Files("db")) {
      const TXID t = pgf::ParseFilename(base::PathBase(path))->MaxTXID;
      if (!edit(t, bytes)) continue;
      if (server_) {
        const auto info = server_->GetObject(kBucket, "db/" + path);
        server_->PutObject(kBucket, name + "/" + path, bytes, info->metadata, info->created);
      } else {
        WriteBytes(scratch_.path() + "/" + name + "/" + path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
      }
    }
  }

 private:
  Backend backend_;
  ScratchDir scratch_;
  RecoveryDirs dirs_{scratch_};
  std::unique_ptr<testkit::GCSServer> server_;
  std::vector<int64_t> sizes_;
  int64_t bytes_ = 0;
};

class LsVerifyTest : public ::testing::TestWithParam<Backend> {
 protected:
  static void TearDownTestSuite() { replicas_.clear(); }

  void SetUp() override {
    // Made once, by the first test that needs it; a replica that could not
    // be made is not tried again.
    if (!replicas_.count(GetParam())) {
      auto r = std::make_unique<SharedReplica>(GetParam());
      replicas_[GetParam()] = r->Make() ? std::move(r) : nullptr;
    }
    rep_ = replicas_[GetParam()].get();
    if (!rep_) {
      // A failure while making it is not fatal by itself, and a skip after a
      // failure would still run the body.
      if (HasFailure()) GTEST_FAIL() << "could not make the replica";
      GTEST_SKIP() << "no replica to test (see the first test's failure)";
    }
  }

  RunResult Tarnwell(std::vector<std::string> args) const {
    return cmdtest::Run(rep_->Spec("tarnwell", std::move(args)));
  }
  // The one JSON document a run printed.
  static Json ParseDoc(const RunResult& r) {
    Json j = Json::parse(r.out, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << r.out << "\nstderr: " << r.err;
    return j;
  }

  static std::map<Backend, std::unique_ptr<SharedReplica>> replicas_;
  SharedReplica* rep_ = nullptr;
};

std::map<Backend, std::unique_ptr<SharedReplica>> LsVerifyTest::replicas_;

TEST_P(LsVerifyTest, SoundReplica) {
  const TXID n = rep_->Newest();
  const std::string src = rep_->Source("db");
  const std::vector<Span> all{{1, n}};

  RunResult ls = Tarnwell({"ls", src});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find(Hex(1) + "  " + Hex(1)), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(base::Format("level 0: %d files, %d bytes\n", n, rep_->Bytes())), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("newest TXID: " + Hex(n) + "\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("recoverable TXIDs: " + SpansText(all) + "\n"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("gap:"), std::string::npos) << ls.out;

  RunResult lsJSON = Tarnwell({"ls", "-json", src});
  ASSERT_EQ(lsJSON.status, 0) << lsJSON.err;
  Json j = ParseDoc(lsJSON);
  EXPECT_EQ(j["files"].size(), n);
  EXPECT_EQ(j["files"][0]["max_txid"], Hex(1));
  EXPECT_EQ(j["levels"], Json::parse(base::Format(R"([{"level":0,"files":%d,"bytes":%d}])", n, rep_->Bytes())));
  EXPECT_EQ(j["newest_txid"], Hex(n));
  EXPECT_EQ(j["reachable"], SpansJSON(all));
  EXPECT_EQ(j["gaps"], Json::array());
  // Times at one width (milliseconds always written), and the window of
  // restorable states from the first file's time to the newest's.
  for (const Json& f : j["files"]) EXPECT_EQ(f["created_at"].get<std::string>().size(), 24u) << f.dump();
  const Json first = j["files"][0]["created_at"], last = j["files"][n - 1]["created_at"];
  EXPECT_EQ(j["earliest_state"], (Json{{"txid", Hex(1)}, {"created_at", first}}));
  EXPECT_EQ(j["latest_state"], (Json{{"txid", Hex(n)}, {"created_at", last}}));
  EXPECT_NE(ls.out.find("restorable states: " + first.get<std::string>() + " (TXID " + Hex(1) + ") to " +
                        last.get<std::string>() + " (TXID " + Hex(n) + ")\n"),
            std::string::npos)
      << ls.out;

  RunResult v = Tarnwell({"verify", src});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_NE(v.out.find(base::Format("checked %d files, %d bytes: all passed\n", n, rep_->Bytes())), std::string::npos)
      << v.out;
  EXPECT_NE(v.out.find("recoverable TXIDs: " + SpansText(all) + "\n"), std::string::npos) << v.out;

  RunResult vJSON = Tarnwell({"verify", "-json", "-parallel", "3", src});
  EXPECT_EQ(vJSON.status, 0) << vJSON.err;
  Json vj = ParseDoc(vJSON);
  EXPECT_EQ(vj["ok"], true);
  EXPECT_EQ(vj["files_checked"], n);
  EXPECT_EQ(vj["bytes_checked"], rep_->Bytes());
  EXPECT_EQ(vj["damaged"], Json::array());
  EXPECT_EQ(vj["level_errors"], Json::array());
  EXPECT_EQ(vj["newest_txid"], Hex(n));
  EXPECT_EQ(vj["recoverable"], SpansJSON(all));
  rep_->dirs().ExpectNoLeftovers();
}

// Each case damages a copy of the replica; verify must name every damaged
// file (and nothing else) and say what remains recoverable.
TEST_P(LsVerifyTest, DamagedCopies) {
  const TXID n = rep_->Newest();
  const TXID mid = n / 2, late = n - 2;
  enum Kind { kFlip, kTruncate, kMissing };
  struct Damage {
    TXID txid;
    Kind kind;
    double at;  // where in the file, as a fraction of its size
  };
  struct Case {
    const char* name;
    std::vector<Damage> damages;
    std::vector<Span> recoverable;
    std::vector<Span> gaps;       // in the sound files' history
    std::string levelError = "";  // expected in the level-0 finding, if any
  };
  const std::vector<Case> cases = {
      {"a flipped byte in the first snapshot", {{1, kFlip, 0.5}}, {}, {{1, 1}}},
      {"a flipped last byte (the trailer) in the middle", {{mid, kFlip, 1.0}}, {{1, mid - 1}}, {{mid, mid}}},
      {"the newest file cut in half", {{n, kTruncate, 0.5}}, {{1, n - 1}}, {{n, n}}},
      {"a flipped header byte and a file cut to nothing",
       {{mid, kFlip, 0.0}, {late, kTruncate, 0.0}},
       {{1, mid - 1}},
       {{mid, mid}, {late, late}}},
      {"a missing file", {{mid, kMissing, 0}}, {{1, mid - 1}}, {{mid, mid}}, "TXID gap detected"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "case-" + std::to_string(i);
    rep_->CopyTo(name, [&](TXID t, std::string& bytes) {
      for (const Damage& d : c.damages) {
        if (d.txid != t) continue;
        const size_t at = std::min(bytes.size() - 1, static_cast<size_t>(d.at * static_cast<double>(bytes.size())));
        if (d.kind == kMissing) return false;
        if (d.kind == kFlip) bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
        if (d.kind == kTruncate) bytes.resize(at);
      }
      return true;
    });
    std::vector<std::string> damaged;
    for (const Damage& d : c.damages) {
      if (d.kind != kMissing) damaged.push_back(Level0Name(d.txid));
    }

    RunResult text = Tarnwell({"verify", rep_->Source(name)});
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    size_t named = 0;
    for (size_t at = text.out.find("damaged: "); at != std::string::npos; at = text.out.find("damaged: ", at + 1))
      named++;
    EXPECT_EQ(named, damaged.size()) << text.out;
    for (const std::string& f : damaged) {
      EXPECT_NE(text.out.find("damaged: " + f + " ("), std::string::npos) << f << "\n" << text.out;
    }
    EXPECT_NE(text.out.find("recoverable TXIDs: " + SpansText(c.recoverable) + "\n"), std::string::npos) << text.out;
    for (const Span& g : c.gaps) {
      EXPECT_NE(text.out.find("gap: no sound file covers " + SpansText({g}) + "\n"), std::string::npos) << text.out;
    }
    EXPECT_EQ(text.out.find("inconsistent: level 0: " + c.levelError) != std::string::npos, !c.levelError.empty())
        << text.out;

    RunResult json = Tarnwell({"verify", "-json", rep_->Source(name)});
    EXPECT_EQ(json.status, 1) << json.err;
    Json j = ParseDoc(json);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["files_checked"], c.damages[0].kind == kMissing ? n - 1 : n);
    std::vector<std::string> jsonDamaged;
    for (const Json& d : j["damaged"]) {
      EXPECT_FALSE(d["reason"].get<std::string>().empty());
      EXPECT_NE(text.out.find(d["reason"].get<std::string>()), std::string::npos) << "the text gives the same reason";
      jsonDamaged.push_back("level " + std::to_string(d["level"].get<int>()) + " " + d["min_txid"].get<std::string>() +
                            "-" + d["max_txid"].get<std::string>());
    }
    EXPECT_EQ(jsonDamaged, damaged);
    EXPECT_EQ(j["recoverable"], SpansJSON(c.recoverable));
    EXPECT_EQ(j["gaps"], SpansJSON(c.gaps));
    if (c.levelError.empty()) {
      EXPECT_EQ(j["level_errors"], Json::array());
    } else {
      ASSERT_EQ(j["level_errors"].size(), 1u) << json.out;
      EXPECT_EQ(j["level_errors"][0]["level"], 0);
      EXPECT_NE(j["level_errors"][0]["reason"].get<std::string>().find(c.levelError), std::string::npos) << json.out;
    }

    // Below the first damage every file checked is sound; a missing file
    // still breaks its level, which is checked whole.
    if (const TXID first = c.damages[0].txid; first > 1) {
      RunResult below = Tarnwell({"verify", "-txid", Hex(first - 1), rep_->Source(name)});
      EXPECT_EQ(below.status, c.levelError.empty() ? 0 : 1) << below.out << below.err;
      EXPECT_NE(below.out.find(base::Format("checked %d files", first - 1)), std::string::npos) << below.out;
    }
  }
  rep_->dirs().ExpectNoLeftovers();
}

// A replica without a single file is a finding of its own, never "all
// passed": a mistyped path or prefix, or an emptied bucket.
TEST_P(LsVerifyTest, EmptyReplicaFails) {
  const std::string src = rep_->EmptySource("empty");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ls", src}, {"ls", "-json", src}, {"verify", src}, {"verify", "-json", src}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = Tarnwell(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("tarnwell " + args[0] + ": replica " + src + " holds no PGF files at any level"),
              std::string::npos)
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, LsVerifyTest, AllBackends(), BackendTestName);

}  // namespace
}  // namespace cmdtest
