// Runs the command binary as a child process for end-to-end tests: chosen
// arguments, extra environment and working directory; captures standard
// output, standard error and the exit status, and lets a test signal the
// child while it works.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cmdtest {

// Path of the orvane-sqlite-recover binary built next to the tests.
std::string BinaryPath();
// Paths of the tarnwell command and of a development tool built alongside.
std::string TarnwellPath();
std::string ToolPath(const std::string& name);

// Path of another program built next to the tests (tarnwell, sqlite-writer).
std::string BuiltPath(const std::string& name);

struct RunSpec {
  std::string binary;                      // empty: BinaryPath()
  std::vector<std::string> args;           // without the program name
  std::string program;                     // empty: BinaryPath()
  std::map<std::string, std::string> env;  // set on top of this process's environment
  std::string cwd;                         // empty: this process's
  std::string stdoutFile;                  // empty: captured; else opened for writing as standard output
  bool stdoutReaderGone = false;           // standard output is a pipe whose reader has gone
  bool stderrTerminal = false;             // standard error is a pseudo-terminal (raw mode), still captured
};

struct RunResult {
  int status = -1;  // exit status; -1 when the child did not exit normally
  int signal = 0;   // the signal that ended the child, if one did
  bool timedOut = false;
  std::string out;
  std::string err;
};

// A started child. Its output is drained while it runs, so a chatty child
// never blocks on a full pipe. Dropping a child that was not waited for
// kills it.
class Child {
 public:
  static std::unique_ptr<Child> Start(const RunSpec& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child is still running (it has not been reaped).
  bool Running();
  // Sends `sig`; SIGINT and SIGTERM only once the child blocks or catches
  // them (or has ended), so that they reach its own handling.
  void Signal(int sig);
  // What the child has written to standard error so far.
  std::string StderrSoFar();
  // Waits for the child to end; kills it after `limit`.
  RunResult Wait(std::chrono::milliseconds limit = std::chrono::minutes(10));

 private:
  Child() = default;
  bool Reap(int options);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int rawStatus_ = 0;
  std::mutex outMu_;  // out_ and err_ while the readers run
  std::string out_;
  std::string err_;
  std::jthread outReader_;
  std::jthread errReader_;
};

// Starts the binary and waits for it.
RunResult Run(const RunSpec& spec);

// Polls `cond` every millisecond until it holds or `limit` has passed;
// returns whether it held. The default limit is far beyond any healthy run:
// sanitizer builds on a loaded machine take minutes to reach a late phase.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::minutes(10));

}  // namespace cmdtest
