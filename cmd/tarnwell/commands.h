// The subcommands of the tarnwell command. Each lives in a file of its own
// and is listed in main.cpp's table.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"

namespace tarnwell::cmd {

// What every subcommand receives from main.
struct Env {
  // Ends at the first SIGINT or SIGTERM.
  base::Context ctx;
  // Ends at the second: a command that finishes work after the first signal
  // (a last upload, say) gives up when this one ends.
  base::Context hardCtx;
};

// A subcommand's entry point: its arguments after the subcommand's name; the
// process's exit status.
using RunFunc = int (*)(const Env& env, const std::vector<std::string>& args);

struct Subcommand {
  const char* name;
  const char* summary;
  RunFunc run;
};

// The subcommands.
int RunLs(const Env& env, const std::vector<std::string>& args);
int RunVerify(const Env& env, const std::vector<std::string>& args);
int RunRestore(const Env& env, const std::vector<std::string>& args);
int RunReplicate(const Env& env, const std::vector<std::string>& args);
int RunCompact(const Env& env, const std::vector<std::string>& args);
int RunRetain(const Env& env, const std::vector<std::string>& args);
int RunCheck(const Env& env, const std::vector<std::string>& args);
int RunStatus(const Env& env, const std::vector<std::string>& args);
int RunReset(const Env& env, const std::vector<std::string>& args);
int RunVersion(const Env& env, const std::vector<std::string>& args);

// Writes text to standard error / standard output in full.
inline void WriteStderr(const std::string& s) { (void)base::WriteStderr(s); }
inline bool WriteStdout(const std::string& s) { return base::WriteStdout(s).ok(); }

}  // namespace tarnwell::cmd
