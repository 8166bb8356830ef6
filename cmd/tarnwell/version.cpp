// tarnwell version: the release the command was built from.
#include <string>
#include <vector>

#include "base/flags.h"
#include "cmd/tarnwell/commands.h"

namespace tarnwell::cmd {

int RunVersion(const Env&, const std::vector<std::string>& args) {
  base::FlagSet fs("tarnwell version");
  fs.SetUsageHeader(
      "Usage: tarnwell version\n\n"
      "Prints the version of tarnwell on standard output.\n");
  if (base::Error err = fs.Parse(args)) return base::Is(err, base::ErrHelp) ? 0 : 2;
  if (!fs.Args().empty()) {
    WriteStderr("tarnwell version: takes no arguments\n" + fs.Usage());
    return 2;
  }
  if (!WriteStdout(std::string("tarnwell ") + ORVANE_VERSION + "\n")) {
    WriteStderr("tarnwell version: write standard output failed\n");
    return 1;
  }
  return 0;
}

}  // namespace tarnwell::cmd
