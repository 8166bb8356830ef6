#!/usr/bin/env bash
# Runs AWS's S3 client (conformance.js) against an S3 server, as a CTest
# test:
#
#   run.sh ours PATH/TO/s3-test-server   the project's local test server
#   run.sh s3rver                        the independent s3rver, in-process
#
# Exits 77 (skipped) when Node.js or the npm packages are missing; install
# them with scripts/setup.sh --test.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=${1:?usage: run.sh ours PATH/TO/s3-test-server | run.sh s3rver}

if ! command -v node >/dev/null 2>&1; then
  echo "SKIP: node is not installed (scripts/setup.sh --test installs it)"
  exit 77
fi
for pkg in @aws-sdk/client-s3 s3rver; do
  if [[ ! -d $here/node_modules/$pkg ]]; then
    echo "SKIP: $pkg is not installed in $here (run scripts/setup.sh --test, or npm ci there)"
    exit 77
  fi
done

if [[ $mode == s3rver ]]; then
  # s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps in
  # its legacy provider.
  exec node --openssl-legacy-provider "$here/conformance.js" s3rver
fi
[[ $mode == ours ]] || { echo "usage: run.sh ours PATH/TO/s3-test-server | run.sh s3rver"; exit 2; }
server_bin=${2:?usage: run.sh ours PATH/TO/s3-test-server}

. "$here/../../test_server.sh"
start_test_server "$server_bin" -bucket conformance -v

node "$here/conformance.js" ours "http://127.0.0.1:$port" conformance
status=$?
stop_test_server || status=1
finish_test_run "$status"
