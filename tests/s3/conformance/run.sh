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

# A third signer: libcurl's own (curl --aws-sigv4), where the command is
# there. It does not add x-amz-content-sha256, which S3 requires, so the
# header is given and signed with the rest.
if ((status == 0)) && command -v curl >/dev/null 2>&1; then
  sig=(--aws-sigv4 "aws:amz:us-east-1:s3" --user "AKIDTESTKITS3:testkit/s3+secret"
       -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -s -o "$test_server_work/curl.out" -w "%{http_code}")
  url="http://127.0.0.1:$port/conformance/curl/a%20b%2Bc.txt"
  put=$(curl "${sig[@]}" -X PUT --data-binary "signed by libcurl" "$url")
  get=$(curl "${sig[@]}" "$url")
  if [[ $put == 200 && $get == 200 && $(cat "$test_server_work/curl.out") == "signed by libcurl" ]]; then
    echo "ok - libcurl's signer: a PUT and a GET are accepted"
  else
    echo "not ok - libcurl's signer: PUT answered $put, GET $get"
    status=1
  fi
fi
stop_test_server || status=1
finish_test_run "$status"
