// orvane-sqlite-recover: rebuilds a SQLite database as it stood after one
// transaction from a replica, proves it with SQLite's own checks, and
// publishes it without ever overwriting anything. One recovery per run; the
// outcome is one JSON line on standard output and the exit status.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/progress.h"
#include "base/signal_watcher.h"
#include "file/replica_client.h"
#include "gs/replica_client.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery/recovery.h"
#include "tarnwell/replica/command_args.h"
#include "tarnwell/replica/replica_client.h"

namespace {

using base::Error;
using base::Errorf;

constexpr int kRecoveryProtocol = 1;
const char* const kFlagSetName = "orvane-sqlite-recover";

// --- options ----------------------------------------------------------------

struct Options {
  std::string source;
  std::string output;
  std::string txid;
  bool dryRun = false;
  bool version = false;
  std::vector<std::string> positional;
};

// Parse errors are reported on standard error with the usage listing, then
// returned (the caller prints them once more).
base::Result<Options> parseArgs(const std::vector<std::string>& args) {
  Options o;
  base::FlagSet fs(kFlagSetName);
  fs.String("source", &o.source, "", "local replica directory or gs:// replica URL");
  fs.String("output", &o.output, "", "new SQLite file; existing paths are never overwritten");
  // A plain string, checked by run after the version and the source: this
  // command's order of checks and its message for a bad value are part of
  // its interface, and an empty value means the latest.
  fs.String("txid", &o.txid, "", "exact hexadecimal transaction ID; defaults to latest");
  fs.Bool("dry-run", &o.dryRun, false, "validate a reconstruction without publishing a database");
  fs.Bool("version", &o.version, false, "print recovery protocol version");
  if (Error err = fs.Parse(args)) return err;
  o.positional = fs.Args();
  return o;
}

// --- source -------------------------------------------------------------------

// This command reads a local directory or a gs:// URL, the prefix as
// written: any other URL (file://, GS://, s3://) is refused with one
// message, before the shared reader sees it. A local replica must hold its
// pgf directory: a mistyped path would otherwise read as an empty replica.
base::Result<std::shared_ptr<tarnwell::ReplicaClient>> openSource(const std::string& source) {
  if (source.rfind("gs://", 0) != 0 && source.find("://") != std::string::npos) {
    return Error::New("unsupported recovery source scheme; use a local directory or gs://");
  }
  auto client = tarnwell::NewReplicaClientFromArg(source);
  if (!client) return client.error();
  if (auto* local = dynamic_cast<tarnwell::file::ReplicaClient*>(client->get())) {
    auto st = base::Stat(base::PathJoin(local->Path(), "pgf"));
    if (!st || !st->is_dir) return Error::New("--source must contain an pgf directory");
  }
  return client;
}

// The progress line's text for one report of the engine.
std::string progressText(const tarnwell::RecoveryProgress& p) {
  using Stage = tarnwell::RecoveryProgress::Stage;
  switch (p.stage) {
    case Stage::kStaging:
      return base::Format("staging: %d of %d files, %s of %s", p.files, p.totalFiles, base::HumanBytes(p.bytes),
                          base::HumanBytes(p.totalBytes));
    case Stage::kApplying: return base::Format("applying: %d of %d files, %d pages", p.files, p.totalFiles, p.pages);
    case Stage::kChecking: break;
  }
  return "checking the rebuilt database";
}

Error writeJSONLine(base::Writer& out, const std::string& json) {
  std::string line = json + "\n";
  return base::WriteAll(out, base::AsBytes(line));
}

}  // namespace

// run performs one invocation: parse, check, recover, print the result.
Error run(const base::Context& ctx, const std::vector<std::string>& args, base::Writer& out) {
  auto parsed = parseArgs(args);
  if (!parsed) return parsed.error();
  const Options& o = *parsed;
  if (!o.positional.empty()) return Error::New("unexpected positional arguments");
  if (o.version) {
    base::JsonWriter w;
    w.BeginObject().Key("recovery_protocol").Int(kRecoveryProtocol).EndObject();
    return writeJSONLine(out, w.str());
  }
  if (o.source.empty()) return Error::New("--source is required");
  pgf::TXID target = 0;
  if (!o.txid.empty()) {
    auto t = pgf::ParseTXID(o.txid);
    if (!t || *t == 0) return Error::New("--txid must be a nonzero 16-digit hexadecimal transaction ID");
    target = *t;
  }
  auto client = openSource(o.source);
  if (!client) return client.error();
  if (Error err = (*client)->Init(ctx)) return err;

  tarnwell::RecoveryOptions opt;
  opt.OutputPath = o.output;
  opt.TXID = target;
  opt.DryRun = o.dryRun;
  // Only a terminal gets a progress line; anything else sees exactly the
  // record and the messages.
  base::ProgressLine progress;
  if (progress.enabled()) {
    opt.Progress = [&progress, last = std::optional<tarnwell::RecoveryProgress::Stage>()](
                       const tarnwell::RecoveryProgress& p) mutable {
      // A new stage and the end of one are always drawn.
      const bool force = p.stage != last || p.files == p.totalFiles;
      last = p.stage;
      progress.Update(progressText(p), force);
    };
  }
  tarnwell::RecoveryResult res = tarnwell::RecoverReplica(ctx, **client, opt);
  progress.Finish();

  base::JsonWriter w;
  w.BeginObject();
  res.report.WriteJSONMembers(w);
  if (res.err) w.Key("error").String(res.err.message());
  w.EndObject();
  if (Error err = writeJSONLine(out, w.str())) return err;
  return res.err;
}

namespace {

class StdoutWriter final : public base::Writer {
 public:
  base::IOResult Write(base::ConstBytes p) override {
    Error err = base::WriteStdout(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
    return {err ? 0 : p.size(), err};
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output that has gone is a failed write, reported
  // and ending the run with status 1, not a reason to die of SIGPIPE; a
  // write past the file size limit fails with EFBIG and takes the path of
  // any failed write, which removes what it was writing. Staged copies are
  // held open (they have no name to reopen them by), one descriptor each:
  // the soft limit is raised to the hard one.
  base::PrepareCommandProcess();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The only effect of SIGINT/SIGTERM (the first or any later one; on
  // Windows Ctrl+C, Ctrl+Break and the console closing) is to cancel the
  // run's context.
  std::optional<base::SignalWatcher> signals(std::in_place, [cancel = cancel](int) { cancel(); });

  base::SetDefaultLogger(base::Logger(base::StderrSink(), base::Level::kInfo));
  // Links both clients in; registering twice is harmless.
  tarnwell::file::RegisterFileReplicaClient();
  tarnwell::gs::RegisterGSReplicaClient();

  std::vector<std::string> args = base::CommandLineArgs(argc, argv);
  StdoutWriter out;
  Error err = run(ctx, args, out);
  if (err) {
    (void)base::WriteStderr(err.message() + "\n");
    signals.reset();  // _Exit runs no destructors
    std::_Exit(1);
  }
  return 0;
}
