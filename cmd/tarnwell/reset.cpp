// tarnwell reset: removes a database's local replication state and asks for
// a new history, so that the next tarnwell replicate starts one with a
// snapshot numbered after the replica's newest TXID, whatever history the
// replica holds. Refused while a replicating process holds the metadata
// directory.
#include <string>
#include <vector>

#include "base/flags.h"
#include "cmd/tarnwell/commands.h"
#include "cmd/tarnwell/db_arg.h"
#include "tarnwell/replication/db.h"

namespace tarnwell::cmd {

namespace {

const char* const kUsage =
    "Usage: tarnwell reset [-meta-dir DIR] DB\n\n"
    "Removes the local replication state of DB from its metadata directory: the\n"
    "captured level-0 files and the recorded replication state. The next tarnwell\n"
    "replicate starts a new history of DB with a snapshot numbered after the\n"
    "replica's newest TXID, even in a replica that holds another history (that is\n"
    "how a database is deliberately made the one a replica follows); the replica\n"
    "is not touched until then. Other files in the directory stay. Refused while\n"
    "tarnwell replicate runs on the directory.\n\n"
    "Flags:\n";

int fail(const std::string& msg) {
  WriteStderr("tarnwell reset: " + msg + "\n");
  return 1;
}

}  // namespace

int RunReset(const Env&, const std::vector<std::string>& args) {
  base::FlagSet fs("tarnwell reset");
  fs.SetUsageHeader(kUsage);
  std::string metaDir;
  MetaDirFlag(fs, &metaDir);
  if (base::Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (fs.Args().size() != 1) {
    WriteStderr("tarnwell reset: want DB\n" + fs.Usage());
    return 2;
  }
  auto dbArg = ResolveDBArg(fs.Args()[0], metaDir);
  if (!dbArg) return fail(dbArg.error().message());
  if (base::Error err = CheckMetaDirExists(*dbArg)) return fail(err.message());

  DB db(dbArg->path);
  db.SetMetaPath(dbArg->metaDir);
  if (base::Error err = db.ResetMetaDir()) {
    if (base::Is(err, ErrMetaDirInUse)) return fail(err.message() + ": stop tarnwell replicate on it first");
    return fail(err.message());
  }
  (void)WriteStdout("removed the local replication state in " + dbArg->metaDir +
                    "; the next tarnwell replicate starts a new history with a snapshot\n");
  return 0;
}

}  // namespace tarnwell::cmd
