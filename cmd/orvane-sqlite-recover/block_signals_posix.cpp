// SIGINT and SIGTERM are blocked before any initialiser runs, the shared
// libraries' own included (their set-up reads configuration files and takes
// milliseconds): a signal in a command's first moments then waits for the
// watcher and ends the command its own way (cleanup, exit status) instead
// of killing it. The dynamic loader's mapping of the libraries comes before
// and cannot be covered from inside the program.
#include "base/signal_watcher.h"

__attribute__((section(".preinit_array"), used)) void (*const kBlockStopSignalsFirst)(int, char**, char**) =
    [](int, char**, char**) { base::BlockStopSignals(); };
