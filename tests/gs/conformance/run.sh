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

. "$here/../../test_server.sh"
start_test_server "$server_bin" -bucket conformance -v

STORAGE_EMULATOR_HOST="http://127.0.0.1:$port" node "$here/conformance.js" conformance
status=$?
stop_test_server || status=1
finish_test_run "$status"
