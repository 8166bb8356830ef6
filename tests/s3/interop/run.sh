#!/usr/bin/env bash
# Runs interop.py (AWS's Python SDK and s3rver against tarnwell's S3 client)
# as a CTest test, with a Python that has boto3: Debian's python3-boto3 is
# installed for /usr/bin/python3, which may not be the python3 on PATH.
#
#   run.sh PATH/TO/tarnwell PATH/TO/s3-test-server
#
# Exits 77 (skipped) when no Python has boto3; scripts/setup.sh --test
# installs it.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for py in /usr/bin/python3 python3; do
  if command -v "$py" >/dev/null 2>&1 && "$py" -c 'import boto3' 2>/dev/null; then
    exec "$py" "$here/interop.py" "${1:?usage: run.sh TARNWELL S3_TEST_SERVER}" "${2:?usage: run.sh TARNWELL S3_TEST_SERVER}" \
      "$here/../conformance"
  fi
done
echo "SKIP: no python3 with boto3 (scripts/setup.sh --test installs python3-boto3)"
exit 77
