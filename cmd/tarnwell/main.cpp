// tarnwell: replicate a live SQLite database into a replica, restore and
// follow it, and inspect, verify and maintain replicas.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/signal_watcher.h"
#include "cmd/tarnwell/commands.h"
#include "file/replica_client.h"
#include "gs/replica_client.h"
#include "s3/replica_client.h"

namespace {

using tarnwell::cmd::Subcommand;

// Subcommands in the order the usage lists them.
const Subcommand kSubcommands[] = {
    {"replicate", "replicate a live database into a replica until interrupted", tarnwell::cmd::RunReplicate},
    {"ls", "list a replica's files and the TXIDs it can recover", tarnwell::cmd::RunLs},
    {"verify", "check every file of a replica without writing a database", tarnwell::cmd::RunVerify},
    {"restore", "restore a database from a replica, optionally following it", tarnwell::cmd::RunRestore},
    {"compact", "merge a replica's newest files of one level into the next level", tarnwell::cmd::RunCompact},
    {"retain", "delete the files of a replica that retention no longer needs", tarnwell::cmd::RunRetain},
    {"status", "show a replicated database's local and replica TXIDs and last upload", tarnwell::cmd::RunStatus},
    {"check", "check for monitoring that replicate runs and the newest state reached the replica",
     tarnwell::cmd::RunCheck},
    {"reset", "remove a database's local replication state so replicate starts over", tarnwell::cmd::RunReset},
    {"version", "print the version of tarnwell", tarnwell::cmd::RunVersion},
};

std::string usage() {
  std::string out =
      "tarnwell replicates SQLite databases into replicas and restores them.\n\n"
      "Usage:\n\n\ttarnwell <command> [arguments]\n\nThe commands are:\n\n";
  for (const Subcommand& s : kSubcommands) {
    std::string name = s.name;
    out += "\t" + name + std::string(name.size() < 10 ? 10 - name.size() : 1, ' ') + s.summary + "\n";
  }
  out += "\nUse \"tarnwell <command> -h\" for more information about a command.\n";
  return out;
}

}  // namespace

// SIGINT and SIGTERM are blocked before any initialiser runs, the shared
// libraries' own included (their set-up reads configuration files and takes
// milliseconds): a signal in a command's first moments then waits for the
// watcher and ends the command its own way (cleanup, exit status) instead
// of killing it. The dynamic loader's mapping of the libraries comes before
// and cannot be covered from inside the program.
__attribute__((section(".preinit_array"), used)) void (*const kBlockStopSignalsFirst)(int, char**, char**) =
    [](int, char**, char**) { base::BlockStopSignals(); };

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit (RLIMIT_FSIZE) fails with EFBIG and
  // takes the path of any failed write, which removes what it was writing,
  // rather than killing the process with its temporary files left behind.
  signal(SIGXFSZ, SIG_IGN);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto [hardCtx, hardCancel] = base::WithCancel(base::Context::Background());
  // The first SIGINT or SIGTERM ends the command's context, the second its
  // hard context.
  std::optional<base::SignalWatcher> signals(std::in_place, [cancel = cancel, hardCancel = hardCancel](int n) {
    if (n == 1) {
      cancel();
    } else {
      hardCancel();
    }
  });

  base::SetDefaultLogger(base::Logger(base::StderrSink(), base::Level::kInfo));
  // Links both clients in; registering twice is harmless.
  tarnwell::file::RegisterFileReplicaClient();
  tarnwell::gs::RegisterGSReplicaClient();
  tarnwell::s3::RegisterS3ReplicaClient();

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "-help" || args[0] == "--help" || args[0] == "help") {
    tarnwell::cmd::WriteStderr(usage());
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "-version" || args[0] == "--version") args[0] = "version";
  for (const Subcommand& s : kSubcommands) {
    if (args[0] == s.name) {
      tarnwell::cmd::Env env{ctx, hardCtx};
      int rc = s.run(env, std::vector<std::string>(args.begin() + 1, args.end()));
      signals.reset();  // _Exit runs no destructors
      std::_Exit(rc);
    }
  }
  tarnwell::cmd::WriteStderr("tarnwell " + args[0] + ": unknown command\nRun 'tarnwell -h' for usage.\n");
  return 2;
}
