// Small helpers shared by the figure programs that bench/run.sh runs: timing,
// medians, and running a child process the way a user would (its wall time
// and its own peak resident memory, from wait4).
#pragma once

#include "internal/mkdir_all.h"
#include "tarnwell/recovery/validated_pgf.h"

#include "base/file.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace figure {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct ChildRun {
  bool ok = false;        // exited with status 0
  int status = -1;        // raw wait status
  double seconds = 0;     // wall time from spawn to reaping
  double peakRssMiB = 0;  // the child's own ru_maxrss
};

// Runs argv[0] (searched in PATH) with standard output sent to `stdoutPath`
// ("" keeps ours; our own output is the figures, so callers redirect) and
// standard error appended to ours.
inline ChildRun Run(const std::vector<std::string>& argv, const std::string& stdoutPath = "/dev/null") {
  ChildRun out;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "spawn %s: error %d\n", args[0], rc);
    return out;
  }
  struct rusage ru {};
  int status = 0;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      return out;
    }
  }
  out.seconds = SecondsSince(start);
  out.status = status;
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out.peakRssMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
  if (!out.ok) std::fprintf(stderr, "%s: exit status %d\n", args[0], status);
  return out;
}

// A copy that is on the disk when it returns, as a restore's or a capture's
// output is before it is published: cp without shared extents, then `sync` of
// the copy (an fsync of that file), timed together.
inline ChildRun DurableCopy(const std::string& from, const std::string& to) {
  return Run({"sh", "-c", "cp --reflink=never \"$1\" \"$2\" && sync \"$2\"", "sh", from, to});
}

// Starts argv[0] (a path) with standard error appended to `errPath` and
// returns its process id, or -1 when it cannot start. The caller reaps it.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& errPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline std::string ReadText(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

// The value of `key` in "key=value" lines, or "".
inline std::string ManifestValue(const std::string& text, const std::string& key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, key.size() + 1, key + "=") == 0)
      return text.substr(at + key.size() + 1, end - at - key.size() - 1);
    at = end + 1;
  }
  return "";
}

// A benchmark replica made by make-bench-replica (kept under the data
// directory and reused by later runs).
struct Replica {
  std::string root;    // the replica directory given to --source
  std::string sha256;  // of the database it was made from
};

// Makes (or finds) the replica of a database of about `mib` MiB: a snapshot
// and `txs` level-0 files.
inline bool MakeReplica(const std::string& build, const std::string& data, int mib, Replica& out, int txs = 200) {
  const std::string name =
      "replica-" + std::to_string(mib) + "mib" + (txs == 200 ? "" : "-" + std::to_string(txs) + "txs");
  const std::string dir = base::PathJoin(data, name);
  const std::string manifest = base::PathJoin(data, name + ".out");
  ChildRun r = Run({base::PathJoin(build, "make-bench-replica"), "-dir", dir, "-mib", std::to_string(mib), "-txs",
                    std::to_string(txs)},
                   manifest);
  if (!r.ok) return false;
  const std::string text = ReadText(manifest);
  out.root = ManifestValue(text, "replica");
  out.sha256 = ManifestValue(text, "sha256");
  return !out.root.empty() && !out.sha256.empty();
}

inline int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The directory of the running program (the build directory for bench programs).
inline std::string ProgramDir(const char* argv0) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return base::PathDir(std::string(buf, static_cast<size_t>(n)));
  return base::PathDir(argv0);
}

// Creates the data directory, its "out" directory and the staging directory
// (TARNWELL_TEMP_DIR, defaulting to data/tmp); false after printing why.
inline bool PrepareDataDirs(const std::string& data) {
  if (base::Getenv(tarnwell::kTempDirEnv).empty()) {
    setenv(tarnwell::kTempDirEnv, base::PathJoin(data, "tmp").c_str(), 1);
  }
  for (const std::string& d : {data, base::PathJoin(data, "out"), base::Getenv(tarnwell::kTempDirEnv)}) {
    if (base::Error err = tarnwell::internal::MkdirAll(d, std::nullopt)) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return false;
    }
  }
  return true;
}

// One recovery of `source` into a fresh `output` with the real command, its
// record written to reportPath; false (with a message) when it fails or its
// output is not the database with digest `sha256`.
inline bool Recover(const std::string& build, const std::string& source, const std::string& sha256,
                    const std::string& output, const std::string& reportPath, ChildRun& run) {
  (void)base::Remove(output);
  run = Run({base::PathJoin(build, "orvane-sqlite-recover"), "-source", source, "-output", output}, reportPath);
  const std::string report = ReadText(reportPath);
  if (!run.ok) {
    std::fprintf(stderr, "recovery from %s failed: %s\n", source.c_str(), report.c_str());
    return false;
  }
  if (report.find("\"output_sha256\":\"" + sha256 + "\"") == std::string::npos) {
    std::fprintf(stderr, "recovery from %s differs from the source (want %s): %s\n", source.c_str(), sha256.c_str(),
                 report.c_str());
    return false;
  }
  return true;
}

// Hands every file of the replica at `root` to `put` as the object
// <prefix>/pgf/<level>/<file> with its bytes, to load a bucket of a test
// server; the bytes loaded, or -1 (with a message).
inline int64_t LoadReplicaObjects(const std::string& root, const std::string& prefix,
                                  const std::function<void(const std::string& key, std::string data)>& put) {
  const std::string pgf = base::PathJoin(root, "pgf");
  auto levels = base::ReadDir(pgf);
  if (!levels) {
    std::fprintf(stderr, "%s\n", levels.error().message().c_str());
    return -1;
  }
  int64_t total = 0;
  for (const base::DirEntry& level : *levels) {
    if (!level.is_dir) continue;
    auto files = base::ReadDir(base::PathJoin(pgf, level.name));
    if (!files) return -1;
    for (const base::DirEntry& f : *files) {
      auto data = base::ReadFileString(base::PathJoin(base::PathJoin(pgf, level.name), f.name));
      if (!data) {
        std::fprintf(stderr, "%s\n", data.error().message().c_str());
        return -1;
      }
      total += static_cast<int64_t>(data->size());
      put(prefix + "/pgf/" + level.name + "/" + f.name, std::move(*data));
    }
  }
  return total;
}

}  // namespace figure
