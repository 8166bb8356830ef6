// What a command process sets up before it does anything else, and what it
// may ask of the system about itself. process_posix.cpp and
// process_windows.cpp implement these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace base {

// A command's set-up: a reader of standard output that has gone, or a write
// past the file size limit, is a failed write rather than a signal that
// kills the process; the soft limit on open files is raised to the hard
// limit (staged copies are held open). On Windows: no error dialogs, and
// standard streams in binary mode.
void PrepareCommandProcess();

// The command line after the program's name, as UTF-8 (on Windows read from
// the system's UTF-16 command line, not argv's code page).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// How many files the process may hold open (the soft limit, at most 2^20),
// and how many it holds now (0 where that cannot be told).
uint64_t OpenFileLimit();
uint64_t OpenFileCount();

}  // namespace base
