#!/usr/bin/env bash
# Cross-builds the Windows programs (orvane-sqlite-recover.exe, pgf-dump.exe
# and the platform layer's test program windows_test.exe) with mingw-w64.
#
#   scripts/build-windows.sh [dir] [cmake args...]
#
# dir defaults to build-windows/. Needs scripts/setup.sh --windows (the
# cross-compiler and the SQLite and LZ4 sources). ORVANE_JOBS, BUILD_TARGETS
# and KEEP_GOING work as for scripts/build.sh.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

dir=${1:-build-windows}
(($#)) && shift

args=()
if [[ ! -f $dir/CMakeCache.txt ]]; then
  args=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release)
fi
exec scripts/build.sh "$dir" "${args[@]}" "$@"
