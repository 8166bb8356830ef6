#!/usr/bin/env bash
# Runs the whole test suite:
#   0. the conventions: every C/C++ file of the project's own as
#      .clang-format lays it out (scripts/format.sh --check), and no package
#      including one above it (scripts/check-layers.sh, which states the
#      order);
#   1. a normal build in build/, all tests;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/,
#      all tests again;
#   3. a ThreadSanitizer build in build-tsan/, all tests again;
#   4. when clang is present, the libraries and commands built with clang in
#      build-clang/, whose thread-safety analysis (-Wthread-safety) fails the
#      build on a member touched without the lock that guards it;
#   5. when clang is present and tests/fuzz/*_fuzz.cpp exist, the libFuzzer
#      targets built with clang in build-fuzz/, each run for FUZZ_SECONDS
#      (default 30) from a scratch copy of its seed corpus
#      (tests/fuzz/corpus/<target>/, or the target name without "_fuzz").
#   6. the Windows build (mingw-w64, build-windows/) under Wine: the
#      platform layer's tests and the recovery command end to end on the
#      sample and on damaged replicas, against the normal build's command
#      (tests/windows/wine_e2e.sh); before it, setup.sh's fetch of the
#      pinned sources in a scratch copy, failing and not
#      (tests/windows/setup_sources_test.sh).
# Every stage runs even when an earlier one failed; the exit status is 1 when
# any failed. ORVANE_JOBS sets build and test parallelism (default: every core).
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

export ORVANE_JOBS=${ORVANE_JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-30}

# Sanitizer reports must fail the run, with enough context to act on.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

passed=()
failed=()

stage() { echo; echo "=== $*"; }

record() {  # record <stage> <status>
  if (($2 == 0)); then passed+=("$1"); else failed+=("$1"); fi
}

# run_suite <name> <build dir> [cmake args...]
run_suite() {
  local name=$1 dir=$2
  shift 2
  local built=0
  stage "$name: build ($dir)"
  KEEP_GOING=1 scripts/build.sh "$dir" "$@" || built=$?
  # Whatever did build is still tested, so one broken unit does not hide the
  # state of the rest; the stage fails either way.
  if [[ ! -f $dir/CTestTestfile.cmake ]]; then
    echo "test.sh: $name configure failed" >&2
    return 1
  fi
  stage "$name: tests"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$ORVANE_JOBS") || return 1
  if ((built != 0)); then
    echo "test.sh: $name build failed (see above); the tests that built passed" >&2
    return 1
  fi
}

# fuzz_target <name>: runs one built target; a crash, leak, timeout or
# sanitizer report is a failure, and its input is kept in build-fuzz/findings/.
fuzz_target() {
  local name=$1 seeds work rc
  work=$(mktemp -d)
  mkdir -p "$work/corpus" "$work/artifacts"
  for seeds in "tests/fuzz/corpus/$name" "tests/fuzz/corpus/${name%_fuzz}"; do
    if [[ -d $seeds ]]; then
      cp -R "$seeds/." "$work/corpus/"
      break
    fi
  done
  stage "fuzz: $name for ${fuzz_seconds}s from $(find "$work/corpus" -type f | wc -l) seed(s)"
  "build-fuzz/$name" -max_total_time="$fuzz_seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1
  rc=$?
  if ((rc == 0)); then
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$work/log" || true
  else
    echo "test.sh: fuzz target $name failed (exit $rc); end of its log:" >&2
    tail -n 60 "$work/log" >&2
    if compgen -G "$work/artifacts/*" >/dev/null; then
      mkdir -p "build-fuzz/findings/$name"
      cp "$work/artifacts/"* "build-fuzz/findings/$name/"
      echo "test.sh: inputs kept in build-fuzz/findings/$name/:" >&2
      for f in "build-fuzz/findings/$name/"*; do
        echo "--- $f" >&2
        od -A x -t x1z -N 512 "$f" >&2
      done
    fi
  fi
  rm -rf "$work"
  return "$rc"
}

# The clang build that checks the lock annotations. Tests are left out: they
# are held to gcc, and clang 14 rejects some of their lambdas (captured
# structured bindings), which would say nothing about locks.
run_thread_safety() {
  if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
    echo "test.sh: clang not found; skipping the thread-safety stage"
    return 0
  fi
  stage "thread-safety: clang build (build-clang)"
  CC=clang CXX=clang++ scripts/build.sh build-clang -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF \
    -DORVANE_SANITIZE=OFF -DORVANE_FUZZ=OFF -DORVANE_TSAN=OFF
}

run_fuzz() {
  local targets=() src t rc=0
  for src in tests/fuzz/*_fuzz.cpp; do
    [[ -e $src ]] && targets+=("$(basename "$src" .cpp)")
  done
  if ((${#targets[@]} == 0)); then
    echo "test.sh: no fuzz targets; skipping the fuzz stage"
    return 0
  fi
  if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
    echo "test.sh: clang not found; skipping the fuzz stage"
    return 0
  fi
  stage "fuzz: build (build-fuzz) ${targets[*]}"
  if ! CC=clang CXX=clang++ BUILD_TARGETS="${targets[*]}" scripts/build.sh build-fuzz \
      -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF -DORVANE_SANITIZE=OFF -DORVANE_TSAN=OFF; then
    echo "test.sh: fuzz build failed" >&2
    return 1
  fi
  for t in "${targets[@]}"; do
    fuzz_target "$t" || rc=1
  done
  return "$rc"
}

# The Windows stage needs the cross-compiler and Wine (scripts/setup.sh
# --test installs both); the end-to-end half also needs the normal build's
# make-sample-replica, pgf-dump, gcs-test-server and command, built here
# so that the stage stands on its own.
run_windows() {
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
    # CI installs it (setup.sh --test): there a missing toolchain is a
    # failure, never a stage quietly left out.
    if [[ ${CI:-} == true ]]; then
      echo "test.sh: mingw-w64 not found in CI; the Windows stage cannot run (scripts/setup.sh --windows)"
      return 1
    fi
    echo "test.sh: mingw-w64 not found; skipping the Windows stage (scripts/setup.sh --windows)"
    return 0
  fi
  local start=$SECONDS rc=0
  stage "windows: fetching the pinned sources (tests/windows/setup_sources_test.sh)"
  tests/windows/setup_sources_test.sh || rc=1
  stage "windows: cross-build (build-windows)"
  scripts/build-windows.sh build-windows -DORVANE_TESTS=ON || return 1
  stage "windows: under Wine"
  BUILD_TARGETS="make-sample-replica orvane-sqlite-recover pgf-dump gcs-test-server" scripts/build.sh build || return 1
  tests/windows/wine_e2e.sh build-windows build || return 1
  echo "test.sh: the Windows stage took $((SECONDS - start)) s"
  return "$rc"
}

run_format() {
  stage "format: scripts/format.sh --check"
  scripts/format.sh --check
}

run_layers() {
  stage "layers: scripts/check-layers.sh"
  scripts/check-layers.sh
}

# Each stage names every option it depends on, so a directory configured
# otherwise before (the README's first command configures build/ without
# tests) is reconfigured for the stage instead of failing or testing the wrong
# build. The build type stays whatever the directory already has.
suite_options=(-DORVANE_TESTS=ON -DORVANE_FUZZ=OFF)
run_format
record format $?
run_layers
record layers $?
run_suite normal build "${suite_options[@]}" -DORVANE_SANITIZE=OFF -DORVANE_TSAN=OFF
record normal $?
run_suite asan build-asan "${suite_options[@]}" -DORVANE_SANITIZE=ON -DORVANE_TSAN=OFF
record asan $?
# Under ThreadSanitizer the end-to-end runs of the commands (thousands of
# files, writer processes, repeated kills) and the few library tests that
# recover a replica dozens of times take many times their normal minutes;
# they run in the normal and ASan stages. Everything else runs here, the
# tests of every thread and lock included. TSAN_GTEST_FILTER overrides the
# selection.
GTEST_FILTER=${TSAN_GTEST_FILTER:--InterruptTest.*:ReplicateTest.*:FollowCmdTest.*:RestoreCmdTest.*:Replicas/MaintenanceCmdTest.*:GSRecoveryTest.*:DamagedReplicaSweep.*:Clients/CompactionLadderTest.*:RetentionTest.RetentionByTXIDKeepsEveryStateItPromises} \
  run_suite tsan build-tsan "${suite_options[@]}" -DORVANE_SANITIZE=OFF -DORVANE_TSAN=ON
record tsan $?
run_thread_safety
record thread-safety $?
run_fuzz
record fuzz $?
run_windows
record windows $?

echo
if ((${#failed[@]})); then
  echo "test.sh: FAILED: ${failed[*]} (passed: ${passed[*]:-none})"
  exit 1
fi
echo "test.sh: all stages passed: ${passed[*]}"
