// orvane-sqlite-recover: rebuilds a SQLite database as it stood after one
// transaction from a replica, proves it with SQLite's own checks, and
// publishes it without ever overwriting anything. One recovery per run; the
// outcome is one JSON line on standard output and the exit status.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "file/replica_client.h"
#include "gs/replica_client.h"
#include "pgf/pgf.h"
#include "tarnwell/recovery.h"
#include "tarnwell/replica_client.h"

namespace {

using base::Error;
using base::Errorf;

constexpr int kRecoveryProtocol = 1;
const char* const kFlagSetName = "orvane-sqlite-recover";
const Error ErrHelp = Error::New("flag: help requested");

// --- options ----------------------------------------------------------------

struct Options {
  std::string source;
  std::string output;
  std::string txid;
  bool dryRun = false;
  bool version = false;
  std::vector<std::string> positional;
};

struct FlagDef {
  const char* name;
  bool boolean;
  const char* usage;
};

// Registration order; the usage listing sorts by name.
const FlagDef kFlags[] = {
    {"source", false, "local replica directory or gs:// replica URL"},
    {"output", false, "new SQLite file; existing paths are never overwritten"},
    {"txid", false, "exact hexadecimal transaction ID; defaults to latest"},
    {"dry-run", true, "validate a reconstruction without publishing a database"},
    {"version", true, "print recovery protocol version"},
};

void writeStderr(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string usage() {
  std::map<std::string, const FlagDef*> sorted;
  for (const FlagDef& f : kFlags) sorted[f.name] = &f;
  std::string out = base::Format("Usage of %s:\n", kFlagSetName);
  for (const auto& [name, f] : sorted) {
    out += "  -" + name;
    if (!f->boolean) out += " string";
    out += "\n    \t";
    out += f->usage;
    out += "\n";
  }
  return out;
}

bool parseBool(const std::string& v, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}

void setString(Options& o, const std::string& name, const std::string& v) {
  if (name == "source") o.source = v;
  if (name == "output") o.output = v;
  if (name == "txid") o.txid = v;
}

void setBool(Options& o, const std::string& name, bool v) {
  if (name == "dry-run") o.dryRun = v;
  if (name == "version") o.version = v;
}

// Parse errors are reported on standard error with the usage listing, then
// returned (the caller prints them once more).
Error failParse(const Error& err) {
  writeStderr(err.message() + "\n" + usage());
  return err;
}

base::Result<Options> parseArgs(const std::vector<std::string>& args) {
  Options o;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failParse(Errorf("bad flag syntax: %s", arg));
    ++i;
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (!def) {
      if (name == "help" || name == "h") {
        writeStderr(usage());
        return ErrHelp;
      }
      return failParse(Errorf("flag provided but not defined: -%s", name));
    }
    if (def->boolean) {
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return failParse(Errorf("invalid boolean value %q for -%s: %v", value, name, "parse error"));
      }
      setBool(o, name, v);
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return failParse(Errorf("flag needs an argument: -%s", name));
      value = args[i++];
    }
    setString(o, name, value);
  }
  o.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return o;
}

// --- source -------------------------------------------------------------------

base::Result<std::shared_ptr<tarnwell::ReplicaClient>> openSource(const std::string& source) {
  if (source.rfind("gs://", 0) == 0) return tarnwell::NewReplicaClientFromURL(source);
  if (source.find("://") != std::string::npos) {
    return Error::New("unsupported recovery source scheme; use a local directory or gs://");
  }
  auto abs = base::Abs(source);
  if (!abs) return abs.error();
  auto st = base::Stat(base::PathJoin(*abs, "pgf"));
  if (!st || !st->is_dir) return Error::New("--source must contain an pgf directory");
  return std::shared_ptr<tarnwell::ReplicaClient>(tarnwell::file::NewReplicaClient(*abs));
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

  tarnwell::RecoveryOptions opt{o.output, target, o.dryRun};
  tarnwell::RecoveryResult res = tarnwell::RecoverReplica(ctx, **client, opt);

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
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(1, p.data() + done, p.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, base::SysError("write", "/dev/stdout", errno)};
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Block the signals in every thread and take them on a watcher thread, so
  // the only effect of SIGINT/SIGTERM (the first or any later one) is to
  // cancel the run's context.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread([set, cancel = cancel]() mutable {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) cancel();
    }
  }).detach();

  base::SetDefaultLogger(base::Logger(base::StderrSink(), base::Level::kInfo));
  tarnwell::gs::RegisterGSReplicaClient();  // links the gs client in; registering twice is harmless

  std::vector<std::string> args(argv + 1, argv + argc);
  StdoutWriter out;
  Error err = run(ctx, args, out);
  if (err) {
    writeStderr(err.message() + "\n");
    std::_Exit(1);
  }
  return 0;
}
