#!/usr/bin/env bash
# Installs a build into a scratch prefix as an operator would (cmake --install,
# no root, no network) and checks what lands there: the commands run from
# the prefix and answer help and usage errors with their exit statuses, every
# tarnwell command the usage lists has its -h and a section in the man page,
# and every command's man page renders with man(1) without a warning.
#
#   tests/install/install_test.sh BUILD_DIR [CMAKE]
#
# Exits 77 (skipped) only when man(1) is not installed.
set -euo pipefail

build=$1
cmake=${2:-cmake}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvane-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_status STATUS CMD...: runs CMD (output kept in $scratch/out and
# $scratch/err) and checks its exit status.
expect_status() {
  local want=$1 got=0
  shift
  "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || got=$?
  if [[ $got != "$want" ]]; then
    fail "$* exited with $got, want $want; stderr: $(head -c 2000 "$scratch/err")"
  fi
}

unset DESTDIR
if ! "$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
  cat "$scratch/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi

tarnwell=$prefix/bin/tarnwell
recover=$prefix/bin/orvane-sqlite-recover
dump=$prefix/bin/pgf-dump
pages=("$prefix/share/man/man1/tarnwell.1" "$prefix/share/man/man1/orvane-sqlite-recover.1"
       "$prefix/share/man/man1/pgf-dump.1")
for f in "$tarnwell" "$recover" "$dump"; do
  [[ -x $f ]] || fail "$f is not installed as an executable"
done
for f in "${pages[@]}"; do
  [[ -s $f ]] || fail "$f is not installed (is scdoc missing?)"
done
((failures == 0)) || exit 1

# The commands, run from the prefix.
expect_status 0 "$tarnwell" -h
grep -q '^Usage:' "$scratch/err" || fail "tarnwell -h prints no usage"
commands=$(awk '/^The commands are:/ { on = 1; next } on && /^\t[a-z]/ { print $1 }' "$scratch/err")
[[ -n $commands ]] || fail "tarnwell -h lists no commands"
expect_status 2 "$tarnwell"
expect_status 2 "$tarnwell" no-such-command
for c in $commands; do
  expect_status 0 "$tarnwell" "$c" -h
  grep -q "$c" "$scratch/err" || fail "tarnwell $c -h prints no usage"
  grep -q "^\.SS $c\b" "${pages[0]}" || fail "the installed man page has no section for $c"
done
expect_status 2 "$tarnwell" ls -no-such-flag /nonexistent
expect_status 0 "$recover" --version
grep -qx '{"recovery_protocol":1}' "$scratch/out" || fail "orvane-sqlite-recover --version printed $(cat "$scratch/out")"
expect_status 1 "$recover" --no-such-flag
expect_status 0 "$tarnwell" version
grep -qE '^tarnwell [0-9]+\.[0-9]+\.[0-9]+$' "$scratch/out" || fail "tarnwell version printed $(cat "$scratch/out")"
expect_status 0 "$dump" -h
expect_status 2 "$dump"

# The man pages, rendered as man(1) shows them; groff reports problems as
# warnings on standard error.
if ! command -v man >/dev/null 2>&1; then
  echo "man is not installed: the man pages were installed but not rendered" >&2
  ((failures == 0)) || exit 1
  exit 77
fi
for page in "${pages[@]}"; do
  name=$(basename "$page" .1)
  expect_status 0 env LC_ALL=C MANWIDTH=80 MANPAGER=cat PAGER=cat MAN_DISABLE_SECCOMP=1 man -l "$page"
  [[ ! -s $scratch/err ]] || fail "man -l $page warned: $(head -c 2000 "$scratch/err")"
  grep -q '^NAME' "$scratch/out" || fail "man -l $page shows no NAME section"
  grep -q "^ *$name - " "$scratch/out" || fail "man -l $page does not name $name"
done

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "installed into a scratch prefix: the commands run, their man pages render"
