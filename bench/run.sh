#!/usr/bin/env bash
# Measures the project's speed figures and prints one line per figure:
#
#   name: value
#
#   bench/run.sh              every figure, in table order
#   bench/run.sh name...      only those figures
#   bench/run.sh --list       the figure names
#
# Builds in Release with the benchmark programs into build-bench/ (or
# BENCH_BUILD_DIR) first. A figure whose program does not build, fails or
# prints no line for it shows as "name: error (...)"; the others still run, and
# the exit status is then 1. Programs' own chatter goes to
# <build dir>/logs/<program>.log.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD

# The figures. One row per figure:
#
#   name      targets          command
#
# targets: the CMake targets the command needs, comma-separated ("-": none).
# command: run by bash from the repository root with $B set to the build
# directory; it prints "name: value" on standard output (other lines there are
# ignored). Rows with the same targets and command share one run, so a program
# that measures several figures at once appears once per figure it prints.
FIGURES=(
  'crc64_gbps      crc64_gbps        $B/crc64_gbps'
  'decode_gbps     pgf_codec_gbps    $B/pgf_codec_gbps decode'
  'encode_gbps     pgf_codec_gbps    $B/pgf_codec_gbps encode'
  'stage_gbps                   stage_bench          $B/stage_bench $B/bench-data'
  'stage_vs_cp                  stage_bench          $B/stage_bench $B/bench-data'
  'recover_vs_baseline          recover_bench,make-bench-replica,orvane-sqlite-recover  $B/recover_bench $B $B/bench-data'
  'recover_peak_rss_mib         recover_bench,make-bench-replica,orvane-sqlite-recover  $B/recover_bench $B $B/bench-data'
  'recover_peak_rss_mib_256mib  recover_bench,make-bench-replica,orvane-sqlite-recover  $B/recover_bench $B $B/bench-data'
  'recover_peak_rss_mib_1gib    recover_bench,make-bench-replica,orvane-sqlite-recover  $B/recover_bench $B $B/bench-data'
  'chain_select_ms              chain_select_bench   $B/chain_select_bench'
  'gcs_vs_local                 gcs_vs_local,make-bench-replica,orvane-sqlite-recover  $B/gcs_vs_local $B $B/bench-data'
  's3_vs_local                  s3_vs_local,make-bench-replica,tarnwell  $B/s3_vs_local $B $B/bench-data'
  'gcs_restore_vs_local         s3_vs_local,make-bench-replica,tarnwell  $B/s3_vs_local $B $B/bench-data'
  'gcs_latency50ms_vs_0ms_recover  gcs_latency,tarnwell,orvane-sqlite-recover  $B/gcs_latency $B $B/bench-data'
  'gcs_latency50ms_vs_0ms_restore  gcs_latency,tarnwell,orvane-sqlite-recover  $B/gcs_latency $B $B/bench-data'
  'gcs_latency50ms_vs_0ms_verify   gcs_latency,tarnwell,orvane-sqlite-recover  $B/gcs_latency $B $B/bench-data'
  'gcs_latency50ms_vs_0ms_recover_1k  gcs_latency,tarnwell,orvane-sqlite-recover  $B/gcs_latency $B $B/bench-data'
  'gcs_latency50ms_vs_0ms_restore_1k  gcs_latency,tarnwell,orvane-sqlite-recover  $B/gcs_latency $B $B/bench-data'
  'gcs_latency50ms_vs_0ms_verify_1k   gcs_latency,tarnwell,orvane-sqlite-recover  $B/gcs_latency $B $B/bench-data'
  'restore_50k_files_vs_cp      files50k_bench,make-bench-replica,tarnwell,orvane-sqlite-recover  $B/files50k_bench $B $B/bench-data'
  'restore_50k_peak_rss_mib     files50k_bench,make-bench-replica,tarnwell,orvane-sqlite-recover  $B/files50k_bench $B $B/bench-data'
  'recover_50k_files_vs_cp      files50k_bench,make-bench-replica,tarnwell,orvane-sqlite-recover  $B/files50k_bench $B $B/bench-data'
  'recover_50k_peak_rss_mib     files50k_bench,make-bench-replica,tarnwell,orvane-sqlite-recover  $B/files50k_bench $B $B/bench-data'
  'compact_gbps                 maintenance_bench,make-bench-replica  $B/maintenance_bench $B $B/bench-data'
  'compact_peak_rss_mib         maintenance_bench,make-bench-replica  $B/maintenance_bench $B $B/bench-data'
  'compact_peak_rss_mib_1gib    maintenance_bench,make-bench-replica  $B/maintenance_bench $B $B/bench-data'
  'compact_10k_peak_rss_mib     maintenance_bench,make-bench-replica  $B/maintenance_bench $B $B/bench-data'
  'retention_full_vs_recover    maintenance_bench,make-bench-replica  $B/maintenance_bench $B $B/bench-data'
  'restore_vs_cp                restore_bench,make-bench-replica,tarnwell  $B/restore_bench $B $B/bench-data'
  'restore_peak_rss_mib         restore_bench,make-bench-replica,tarnwell  $B/restore_bench $B $B/bench-data'
  'restore_vs_cp_data_copy      restore_bench,make-bench-replica,tarnwell  $B/restore_bench $B $B/bench-data'
  'restore_vs_durable_cp        restore_bench,make-bench-replica,tarnwell  $B/restore_bench $B $B/bench-data'
  'verify_vs_cp                 verify_bench,make-bench-replica,tarnwell  $B/verify_bench $B $B/bench-data'
  'verify_peak_rss_mib          verify_bench,make-bench-replica,tarnwell  $B/verify_bench $B $B/bench-data'
  'follow_lag_ms_p99            follow_lag,tarnwell  $B/follow_lag $B $B/bench-data'
  'capture_overhead             replicate_bench,tarnwell,sqlite-writer  $B/replicate_bench $B $B/bench-data overhead lag snapshot'
  'capture_lag_ms_p99           replicate_bench,tarnwell,sqlite-writer  $B/replicate_bench $B $B/bench-data overhead lag snapshot'
  'capture_write_amplification  replicate_bench,tarnwell,sqlite-writer  $B/replicate_bench $B $B/bench-data amplification'
  'wal_size_vs_unreplicated     replicate_bench,tarnwell,sqlite-writer  $B/replicate_bench $B $B/bench-data walsize'
  'wal_size_back_to_back_vs_unreplicated  replicate_bench,tarnwell,sqlite-writer  $B/replicate_bench $B $B/bench-data backtoback'
  'app_checkpoint_ms_p99        replicate_bench,tarnwell,sqlite-writer  $B/replicate_bench $B $B/bench-data appcheckpoint'
  'snapshot_capture_vs_cp       replicate_bench,tarnwell,sqlite-writer  $B/replicate_bench $B $B/bench-data overhead lag snapshot'
  'snapshot_capture_vs_durable_cp replicate_bench,tarnwell,sqlite-writer  $B/replicate_bench $B $B/bench-data overhead lag snapshot'
  'replicate_peak_rss_mib       replicate_bench,tarnwell,sqlite-writer  $B/replicate_bench $B $B/bench-data overhead lag snapshot'
  'replicate_peak_rss_mib_64mib replicate_bench,tarnwell,sqlite-writer  $B/replicate_bench $B $B/bench-data overhead lag snapshot'
  'recover_files_bounded        recover_files_bench,tarnwell,sqlite-writer,orvane-sqlite-recover  $B/recover_files_bench $B $B/bench-data'
  'recover_files_staged         recover_files_bench,tarnwell,sqlite-writer,orvane-sqlite-recover  $B/recover_files_bench $B $B/bench-data'
  'retention_replica_mib_day1   tarnwell,sqlite-writer  python3 bench/retention_window.py $B $B/bench-data'
  'retention_replica_mib_day2   tarnwell,sqlite-writer  python3 bench/retention_window.py $B $B/bench-data'
  'retention_replica_mib_day3   tarnwell,sqlite-writer  python3 bench/retention_window.py $B $B/bench-data'
  'retention_history_max_days   tarnwell,sqlite-writer  python3 bench/retention_window.py $B $B/bench-data'
  'retention_window_restored    tarnwell,sqlite-writer  python3 bench/retention_window.py $B $B/bench-data'
  'retention_window_lag_s_max   tarnwell,sqlite-writer  python3 bench/retention_window.py $B $B/bench-data'
)

B=${BENCH_BUILD_DIR:-build-bench}
[[ $B = /* ]] || B=$root/$B
export B
mkdir -p "$B/logs"

names=()
declare -A targets_of command_of
for row in "${FIGURES[@]}"; do
  read -r name targets cmd <<<"$row"
  names+=("$name")
  targets_of[$name]=$targets
  command_of[$name]=$cmd
done

if [[ ${1:-} == --list ]]; then
  printf '%s\n' "${names[@]}"
  exit 0
fi
(($#)) && wanted=("$@") || wanted=("${names[@]}")

status=0
fail() {  # fail <name> <why>
  echo "$1: error ($2)"
  status=1
}

# Configure once; each target is then built on its own so that one broken
# program costs only its own figures.
configured=0
configure() {
  if ((configured == 0)); then
    local generator=()
    if [[ ! -f $B/CMakeCache.txt ]] && command -v ninja >/dev/null 2>&1; then
      generator=(-G Ninja)
    fi
    if cmake -S "$root" -B "$B" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
         -DORVANE_BENCH=ON -DORVANE_TESTS=OFF -DORVANE_SANITIZE=OFF -DORVANE_FUZZ=OFF \
         >"$B/logs/configure.log" 2>&1; then
      configured=1
    else
      configured=-1
    fi
  fi
  ((configured > 0))
}

declare -A built  # target -> 0 ok, 1 failed
build_targets() {  # build_targets <a,b,c>; sets bad to the first that fails
  local t
  bad=
  [[ $1 == - ]] && return 0
  for t in ${1//,/ }; do
    if [[ -z ${built[$t]:-} ]]; then
      if cmake --build "$B" -j "${ORVANE_JOBS:-$(nproc)}" --target "$t" >"$B/logs/build-$t.log" 2>&1; then
        built[$t]=0
      else
        built[$t]=1
      fi
    fi
    if ((built[$t])); then
      bad=$t
      return 1
    fi
  done
}

declare -A output_of  # "targets|command" -> its standard output, once run
for name in "${wanted[@]}"; do
  if [[ -z ${command_of[$name]:-} ]]; then
    fail "$name" "unknown figure; see bench/run.sh --list"
    continue
  fi
  if ! configure; then
    fail "$name" "cmake configure failed; see $B/logs/configure.log"
    continue
  fi
  if ! build_targets "${targets_of[$name]}"; then
    if grep -qE "unknown target|No rule to make target" "$B/logs/build-$bad.log"; then
      fail "$name" "program $bad does not exist"
    else
      fail "$name" "build of $bad failed; see $B/logs/build-$bad.log"
    fi
    continue
  fi
  key="${targets_of[$name]}|${command_of[$name]}"
  read -r prog _ <<<"${command_of[$name]}"
  log="$B/logs/$(basename "$prog").log"
  if [[ -z ${output_of[$key]+set} ]]; then
    out=$(bash -c "${command_of[$name]}" 2>>"$log")
    rc=$?
    ((rc == 0)) || out+=$'\n'"#failed $rc"
    output_of[$key]=$out
  fi
  out=${output_of[$key]}
  line=$(grep -m1 -E "^$name: " <<<"$out")
  if [[ -n $line ]]; then
    echo "$line"
  elif rc_line=$(grep -m1 '^#failed ' <<<"$out"); then
    fail "$name" "program exited with status ${rc_line#\#failed }; see $log"
  else
    fail "$name" "no figure printed; see $log"
  fi
done
exit "$status"
