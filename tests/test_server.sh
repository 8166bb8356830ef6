# The local test servers of the conformance runs, started and stopped for a
# script that sources this file (tests/gs/conformance/run.sh,
# tests/s3/conformance/run.sh):
#
#   start_test_server BIN [ARGS...]  starts BIN (which prints its port on one
#                                    line), sets $port, and stops the server
#                                    on exit; the server's log goes to
#                                    $test_server_log
#   stop_test_server                 stops it (SIGTERM); fails when it did not
#                                    end cleanly (a crash, a sanitizer report)
#   finish_test_run STATUS           prints the server's log when STATUS is
#                                    not 0, and exits with STATUS

test_server_work=$(mktemp -d)
test_server_log=$test_server_work/server.log
test_server_pid=
port=

_test_server_cleanup() {
  if [[ -n $test_server_pid ]]; then
    kill "$test_server_pid" 2>/dev/null
    wait "$test_server_pid" 2>/dev/null
  fi
  rm -rf "$test_server_work"
}
trap _test_server_cleanup EXIT

start_test_server() {
  "$@" >"$test_server_work/port" 2>"$test_server_log" &
  test_server_pid=$!
  for _ in $(seq 200); do
    [[ -s $test_server_work/port ]] && break
    sleep 0.05
  done
  port=$(head -n1 "$test_server_work/port")
  if [[ -z $port ]]; then
    echo "FAIL: the test server printed no port"
    cat "$test_server_log"
    exit 1
  fi
}

stop_test_server() {
  kill "$test_server_pid"
  wait "$test_server_pid"
  local server_status=$?
  test_server_pid=
  if ((server_status != 0)); then
    echo "FAIL: the test server exited with status $server_status"
    return 1
  fi
}

finish_test_run() {
  local status=$1
  if ((status != 0)); then
    echo "--- the server's log:"
    cat "$test_server_log"
  fi
  exit "$status"
}
