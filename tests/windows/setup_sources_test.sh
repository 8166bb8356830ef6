#!/usr/bin/env bash
# scripts/setup.sh --windows fetching the pinned SQLite and LZ4 sources, in
# a scratch copy of the scripts: with no network (when this machine lets
# the script make a network namespace of its own), with a digest that does
# not match, and as it should. A failure must say what failed, leave the
# tree in .deps as it was (none, or the old one), and leave no scratch
# directory behind; success leaves the sources and nothing half-made.
#
#   tests/windows/setup_sources_test.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*" >&2; failed=$((failed + 1)); }

# fresh <name>: a scratch clone of what setup.sh reads, at $work/<name>.
fresh() {
  mkdir -p "$work/$1/scripts" "$work/$1/tmp"
  cp "$root/scripts/setup.sh" "$root/scripts/windows-deps.sha256" "$work/$1/scripts/"
}
# setup <name> [command prefix...]: runs it there with its own TMPDIR;
# sets rc, and the output is in $work/<name>.log.
setup() {
  local name=$1
  shift
  rc=0
  (cd "$work/$name" && TMPDIR=$work/$name/tmp "$@" bash scripts/setup.sh --windows) >"$work/$name.log" 2>&1 || rc=$?
}
leftovers() { find "$work/$1/tmp" "$work/$1/.deps" -mindepth 1 -maxdepth 1 -name '*' 2>/dev/null | grep -v "/\.deps/windows$" || true; }

if unshare -n true 2>/dev/null; then
  fresh offline
  setup offline unshare -n
  if ((rc != 0)) && grep -q "^setup: cannot fetch Debian's source index" "$work/offline.log" &&
      [[ ! -e $work/offline/.deps/windows && -z $(leftovers offline) ]]; then
    ok "no network: refused, saying what it could not fetch, nothing left"
  else
    fail "no network: exit $rc, left: $(leftovers offline); it said: $(tail -n 5 "$work/offline.log")"
  fi
else
  echo "skip: no network namespace can be made here (the offline case)"
fi

# A digest that does not match, over an older tree that must stay as it is.
fresh mismatch
mkdir -p "$work/mismatch/.deps/windows"
echo old >"$work/mismatch/.deps/windows/marker"
touch -d '2000-01-01' "$work/mismatch/.deps/windows/marker"
touch -d '2000-01-01' "$work/mismatch/.deps/windows/.orvane-installed"
awk '$2 ~ /^lz4_/ { $0 = ($1 ~ /^0/ ? "1" : "0") substr($1, 2) "  " $2 } 1' "$root/scripts/windows-deps.sha256" \
  >"$work/mismatch/scripts/windows-deps.sha256"
if cmp -s "$root/scripts/windows-deps.sha256" "$work/mismatch/scripts/windows-deps.sha256"; then
  fail "mismatch: could not change the LZ4 digest"
else
  setup mismatch
  if ((rc != 0)) && grep -q "^setup: a Windows source tarball does not match" "$work/mismatch.log" &&
      [[ $(cat "$work/mismatch/.deps/windows/marker") == old && -z $(leftovers mismatch) ]]; then
    ok "a digest that differs: refused, the old tree untouched, nothing left"
  else
    fail "mismatch: exit $rc, left: $(leftovers mismatch); it said: $(tail -n 5 "$work/mismatch.log")"
  fi
fi

fresh good
setup good
if ((rc == 0)) && [[ -f $work/good/.deps/windows/sqlite3/sqlite3.c && -f $work/good/.deps/windows/lz4/lib/lz4.c &&
    -f $work/good/.deps/windows/.orvane-installed && -z $(leftovers good) ]]; then
  ok "the pinned sources fetched, checked and unpacked"
else
  fail "good pins: exit $rc, left: $(leftovers good); it said: $(tail -n 5 "$work/good.log")"
fi

echo
echo "setup_sources: $passed passed, $failed failed"
((failed == 0))
