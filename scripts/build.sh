#!/usr/bin/env bash
# Configures (once) and builds the project.
#
#   scripts/build.sh [dir] [cmake args...]
#
# dir defaults to build/. The cmake arguments apply when the directory is
# configured; passing them again reconfigures with them. ORVANE_JOBS sets the
# build's parallelism (default: every core). BUILD_TARGETS, when set, limits
# the build to those targets (space-separated). KEEP_GOING=1 builds every
# target it can past a failure, so that a test run can still use them.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

dir=${1:-build}
(($#)) && shift

# The generator is fixed when a directory is first configured; naming it again
# for an existing directory would fail if it was made with another one.
generator=()
if [[ ! -f $dir/CMakeCache.txt ]] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi

if [[ ! -f $dir/CMakeCache.txt || $# -gt 0 ]]; then
  cmake -S . -B "$dir" "${generator[@]}" "$@"
fi

targets=()
for t in ${BUILD_TARGETS:-}; do targets+=(--target "$t"); done
keep_going=()
if [[ -n ${KEEP_GOING:-} ]]; then
  if [[ -f $dir/build.ninja ]]; then keep_going=(-- -k 0); else keep_going=(-- -k); fi
fi
cmake --build "$dir" -j "${ORVANE_JOBS:-$(nproc)}" "${targets[@]}" "${keep_going[@]}"
