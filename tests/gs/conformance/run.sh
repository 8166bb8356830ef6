#!/usr/bin/env bash
# Runs Google's Node client (conformance.js) against the local Cloud Storage
# test server, as a CTest test:
#
#   run.sh PATH/TO/gcs-test-server
#
# Exits 77 (skipped) when Node.js or the npm packages are missing; install
# them with scripts/setup.sh.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
server_bin=${1:?usage: run.sh PATH/TO/gcs-test-server}

if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node is not installed (scripts/setup.sh installs it)"
  exit 77
fi
if [[ ! -d $here/node_modules/@google-cloud/storage ]]; then
  echo "SKIP: @google-cloud/storage is not installed in $here (run scripts/setup.sh, or npm ci there)"
  exit 77
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$server_bin" -bucket conformance -v >"$work/port" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  sleep 0.05
done
port=$(head -n1 "$work/port")
if [[ -z $port ]]; then
  echo "FAIL: the test server printed no port"
  cat "$work/server.log"
  exit 1
fi

STORAGE_EMULATOR_HOST="http://127.0.0.1:$port" node "$here/conformance.js" conformance
status=$?
# The server ends cleanly on SIGTERM; anything else (a sanitizer report, a
# crash) fails the check too.
kill "$server_pid"
wait "$server_pid"
server_status=$?
server_pid=
if ((server_status != 0)); then
  echo "FAIL: the test server exited with status $server_status"
  status=1
fi
if ((status != 0)); then
  echo "--- the server's log:"
  cat "$work/server.log"
fi
exit "$status"
