#!/usr/bin/env bash
# The Windows programs under Wine: the platform layer's tests, then the
# recovery command end to end against the Linux build on the same inputs.
#
#   tests/windows/wine_e2e.sh <windows build dir> <linux build dir>
#
# The Linux build supplies make-sample-replica, gcs-test-server, pgf-dump and its own
# orvane-sqlite-recover. Checks: the bundled sample recovers to the digest
# the sample's history gives, and to the file the Linux command writes;
# damaged replicas (a flipped byte, a truncated file or header, a missing
# file, a foreign file, a level that is a file) and odd paths (spaces,
# non-ASCII names, past MAX_PATH) give the same report and exit status as on
# Linux, paths aside; outputs that exist or cannot be made are refused with
# nothing published; and the same from the Cloud Storage test server (the
# Linux gcs-test-server on loopback), reached through WinHTTP, with
# downloads cut and with Ctrl+C mid-download. Nothing may be left in the
# prefix's %TEMP%. Wine runs in a throwaway prefix under the Windows build
# directory, with no display.
set -euo pipefail

win=$(cd "$1" && pwd)
lin=$(cd "$2" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

wine=$(command -v wine64 || true)
[[ -n $wine ]] || wine=/usr/lib/wine/wine64
export WINEPREFIX=$win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
# Wine turns the command line into UTF-16 by the locale: non-ASCII paths
# reach the program intact only under a UTF-8 one.
export LC_ALL=C.UTF-8
mkdir -p "$WINEPREFIX"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*" >&2; failed=$((failed + 1)); }

# What the Windows temporary directory holds before the programs run: the
# staged copies go there, and none may be left when the script ends.
wintemp() { { find "$WINEPREFIX/drive_c/users" -mindepth 3 -path '*/Temp/*' 2>/dev/null || true; } | sort; }
temp_before=$(wintemp)

echo "=== platform layer (windows_test.exe)"
if "$wine" "$win/windows_test.exe"; then ok "windows_test.exe"; else fail "windows_test.exe"; fi

# Unix paths reach Windows programs through Wine's Z: drive.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

echo "=== the bundled sample"
"$lin/make-sample-replica" "$root/samples/sample.sql" "$work/replica" >"$work/sample.txt"
line='^database after transaction \([0-9a-f]\{16\}\): .* sha256 \([0-9a-f]\{64\}\)$'
txid=$(sed -n "s/$line/\1/p" "$work/sample.txt" | tail -n 1)
digest=$(sed -n "s/$line/\2/p" "$work/sample.txt" | tail -n 1)
rc=0
"$wine" "$win/orvane-sqlite-recover.exe" --source "$(winpath "$work/replica")" \
  --output "$(winpath "$work/recovered.sqlite")" >"$work/out.json" 2>"$work/err.txt" || rc=$?
if ((rc == 0)) && grep -q '"status":"restored"' "$work/out.json" &&
    grep -q "\"recovered_txid\":\"$txid\"" "$work/out.json" && grep -q "\"output_sha256\":\"$digest\"" "$work/out.json" &&
    [[ $(sha256sum <"$work/recovered.sqlite" | cut -d' ' -f1) == "$digest" ]]; then
  ok "sample recovered to $digest at $txid"
else
  fail "sample recovery (exit $rc): $(head -c 600 "$work/err.txt")"
fi
if grep -q "\"output_path\":\"Z:\\\\\\\\" "$work/out.json"; then ok "output path in the Windows form"; else fail "output path: $(grep -o "\"output_path\":\"[^\"]*\"" "$work/out.json")"; fi
if [[ -n $(find "$work" -maxdepth 1 -name '.orvane-recovery-*') ]]; then fail "temporary database left behind"; fi

# compare <name>: both commands on $work/<name>; the reports must match once
# each command's own spelling of the paths is taken out.
# With SYSERR=1 the system's own text ending the error (Linux's "Not a
# directory", Windows' "The directory name is invalid.") is left out too.
compare() {
  local name=$1 lrc=0 wrc=0 extra=("${@:2}")
  "$lin/orvane-sqlite-recover" --source "$work/$name" --dry-run "${extra[@]}" >"$work/$name.linux" 2>/dev/null || lrc=$?
  "$wine" "$win/orvane-sqlite-recover.exe" --source "$(winpath "$work/$name")" --dry-run "${extra[@]}" \
    >"$work/$name.windows" 2>/dev/null || wrc=$?
  local unixdir="$work/$name" windir
  windir=$(winpath "$work/$name")
  windir=${windir//\\/\\\\\\\\}  # as JSON escapes it
  sed -e "s|$unixdir/|<replica>/|g" "$work/$name.linux" >"$work/$name.l"
  sed -e "s|$windir\\\\\\\\|<replica>/|g" -e 's|\\\\|/|g' "$work/$name.windows" >"$work/$name.w"
  if ((${SYSERR:-0})); then
    sed -i -e 's|: [^:"]*"}$|: <system error>"}|' "$work/$name.l" "$work/$name.w"
  fi
  if ((lrc == wrc)) && cmp -s "$work/$name.l" "$work/$name.w"; then
    ok "$name: same report as on Linux (exit $lrc)"
  else
    fail "$name: exit $lrc on Linux, $wrc on Windows"
    diff "$work/$name.l" "$work/$name.w" | cut -c1-400 >&2 || true
  fi
}

echo "=== pgf-dump: the same dump as on Linux"
for f in "pgf/0/$(cd "$work/replica" && ls pgf/0 | sort | tail -n 1)" "pgf/9/$(cd "$work/replica" && ls pgf/9 | sort | head -n 1)"; do
  "$lin/pgf-dump" "$work/replica/$f" | sed 1d >"$work/dump.l" || true
  "$wine" "$win/pgf-dump.exe" "$(winpath "$work/replica/$f")" | sed 1d >"$work/dump.w" || true
  if [[ -s $work/dump.l ]] && cmp -s "$work/dump.l" "$work/dump.w"; then
    ok "pgf-dump $f"
  else
    fail "pgf-dump $f"
    diff "$work/dump.l" "$work/dump.w" | head -n 10 >&2 || true
  fi
done

echo "=== damaged replicas: the same reports as on Linux"
files=()
while IFS= read -r f; do files+=("$f"); done < <(cd "$work/replica" && find pgf -name '*.pgf' | sort)
newest=$(cd "$work/replica" && ls pgf/0 | sort | tail -n 1)
mid=${files[$((${#files[@]} / 2))]}

cp -R "$work/replica" "$work/intact"
compare intact
compare intact --txid "$txid"

cp -R "$work/replica" "$work/flipped"
size=$(stat -c %s "$work/flipped/$mid")
printf '\xff' | dd of="$work/flipped/$mid" bs=1 seek=$((size / 2)) conv=notrunc status=none
compare flipped

cp -R "$work/replica" "$work/truncated"
truncate -s $(($(stat -c %s "$work/truncated/pgf/0/$newest") - 7)) "$work/truncated/pgf/0/$newest"
compare truncated

cp -R "$work/replica" "$work/missing"
rm "$work/missing/$mid"
compare missing

cp -R "$work/replica" "$work/foreign"
echo "not a pgf file" >"$work/foreign/pgf/0/$newest"
compare foreign

compare nowhere
mkdir -p "$work/empty/pgf"
compare empty

# A file cut inside its header, in the newest level-0 file (the history
# stops short) and in the oldest snapshot (rejected, recovered without it).
cp -R "$work/replica" "$work/header0"
truncate -s 20 "$work/header0/pgf/0/$newest"
compare header0
cp -R "$work/replica" "$work/header9"
truncate -s 20 "$work/header9/pgf/9/$(cd "$work/replica" && ls pgf/9 | sort | head -n 1)"
compare header9

# A level directory that is a file fails the inventory; it is no empty level.
cp -R "$work/replica" "$work/levelfile"
level=$(cd "$work/replica" && ls -d pgf/* | sort | sed -n 2p)
rm -rf "${work:?}/levelfile/$level"
echo "not a directory" >"$work/levelfile/$level"
SYSERR=1 compare levelfile

compare intact --txid "$(printf '%016x' $((16#$txid + 1)))"

# Spaces and non-ASCII names in the source's path.
unicode=$'a dir/r\xc3\xa9plica \xe6\x97\xa5/x'  # "a dir/réplica 日/x"
mkdir -p "$work/$(dirname "$unicode")"
cp -R "$work/flipped" "$work/$unicode"
compare "$unicode"

echo "=== publishing: never over a file, only once complete"
# publish_fails <name> <output>: both commands recover the intact replica to
# output (a path under $work) and must fail with the same report once each
# one's spelling of $work (and the system's text of an error) is taken out;
# nothing new at output, no temporary database beside it.
state() {  # what is at a path: nothing, or its listing and contents
  if [[ ! -e $1 ]]; then echo missing; return; fi
  ls -ld --time-style=full-iso "$1"
  if [[ -f $1 ]]; then sha256sum <"$1"; fi
}
publish_fails() {
  local name=$1 out=$2 lrc=0 wrc=0 before
  before=$(state "$out")
  "$lin/orvane-sqlite-recover" --source "$work/intact" --output "$out" >"$work/pub-$name.linux" 2>/dev/null || lrc=$?
  "$wine" "$win/orvane-sqlite-recover.exe" --source "$(winpath "$work/intact")" --output "$(winpath "$out")" \
    >"$work/pub-$name.windows" 2>/dev/null || wrc=$?
  local windir
  windir=$(winpath "$work")
  windir=${windir//\\/\\\\\\\\}
  sed -e "s|$work/|<work>/|g" -e 's|orvane-recovery-[0-9]*|orvane-recovery-N|g' "$work/pub-$name.linux" >"$work/pub-$name.l"
  sed -e "s|$windir\\\\\\\\|<work>/|g" -e 's|\\\\|/|g' -e 's|orvane-recovery-[0-9]*|orvane-recovery-N|g' \
    "$work/pub-$name.windows" >"$work/pub-$name.w"
  # The system's own text ends some of these errors.
  sed -i -e 's|: [^:"]*"}$|: <system error>"}|' "$work/pub-$name.l" "$work/pub-$name.w"
  local after
  after=$(state "$out")
  local left
  left=$(find "$(dirname "$out")" -maxdepth 1 -name '.orvane-recovery-*' 2>/dev/null || true)
  if ((lrc == 1 && wrc == 1)) && cmp -s "$work/pub-$name.l" "$work/pub-$name.w" && [[ $before == "$after" && -z $left ]]; then
    ok "output $name: refused as on Linux, nothing published or left"
  else
    fail "output $name: exit $lrc on Linux, $wrc on Windows; output before: $before, after: $after; left: $left"
    diff "$work/pub-$name.l" "$work/pub-$name.w" | cut -c1-400 >&2 || true
  fi
}
mkdir -p "$work/out/a dir"
echo "keep me" >"$work/out/exists.sqlite"
publish_fails "an existing file" "$work/out/exists.sqlite"
publish_fails "an existing directory" "$work/out/a dir"
publish_fails "in a missing directory" "$work/out/none/new.sqlite"
# An output whose parent is a file: Linux refuses it before staging, Windows
# once it creates the temporary database (a known difference in the
# report); the exit status and the empty result are the same.
wrc=0
"$wine" "$win/orvane-sqlite-recover.exe" --source "$(winpath "$work/intact")" \
  --output "$(winpath "$work/out/exists.sqlite/new.sqlite")" >"$work/pub-parent.json" 2>/dev/null || wrc=$?
if ((wrc == 1)) && grep -q '"status":"failed"' "$work/pub-parent.json" && [[ $(cat "$work/out/exists.sqlite") == "keep me" ]]; then
  ok "output under a file: refused"
else
  fail "output under a file: exit $wrc: $(head -c 400 "$work/pub-parent.json")"
fi

# Past MAX_PATH, through a directory with spaces and non-ASCII names: the
# temporary database beside the output is a dot-name there too.
cp -R "$work/intact" "$work/$(dirname "$unicode")/intact"
outname=$'r\xc3\xa9cup\xc3\xa9r\xc3\xa9.sqlite'  # "récupéré.sqlite"
deep="$work/out/$(dirname "$unicode")"
while ((${#deep} <= 300)); do deep+=/$(printf 'd%.0s' {1..40}); done
mkdir -p "$deep"
rc=0
"$wine" "$win/orvane-sqlite-recover.exe" --source "$(winpath "$work/$(dirname "$unicode")/intact")" --output "$(winpath "$deep/$outname")" \
  >"$work/deep.json" 2>"$work/deep.err" || rc=$?
lrc=0
"$lin/orvane-sqlite-recover" --source "$work/$(dirname "$unicode")/intact" --output "$deep/linux.sqlite" >/dev/null 2>&1 || lrc=$?
if ((rc == lrc)) && grep -q '"status":"restored"' "$work/deep.json" && cmp -s "$deep/linux.sqlite" "$deep/$outname" &&
    [[ -z $(find "$deep" -name '.orvane-recovery-*') ]]; then
  ok "a ${#deep}-character output directory with spaces and non-ASCII names: the Linux result"
else
  fail "deep output (exit $rc, Linux $lrc): $(head -c 600 "$work/deep.err")"
fi

echo "=== from the Cloud Storage test server on Linux"
"$lin/gcs-test-server" -bucket test -v >"$work/port" 2>"$work/server.err" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 600); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(head -n 1 "$work/port")
export STORAGE_EMULATOR_HOST=http://127.0.0.1:$port
upload() {  # upload <replica dir> <prefix>: every file, as the bucket's objects under prefix
  local f
  (cd "$1" && find pgf -name '*.pgf' | sort) | while IFS= read -r f; do
    curl -sSf -X POST --data-binary "@$1/$f" -H 'Content-Type: application/octet-stream' \
      "$STORAGE_EMULATOR_HOST/upload/storage/v1/b/test/o?uploadType=media&name=$2/$f" >/dev/null
  done
}
upload "$work/replica" db
upload "$work/flipped" flipped
rc=0
"$wine" "$win/orvane-sqlite-recover.exe" --source gs://test/db --output "$(winpath "$work/from-gs.sqlite")" \
  >"$work/gs.json" 2>"$work/gs.err" || rc=$?
downloads=$(grep -c 'alt=media' "$work/server.err" || true)  # the media downloads of one recovery
if ((rc == 0)) && grep -q '"status":"restored"' "$work/gs.json" &&
    [[ $(sha256sum <"$work/from-gs.sqlite" | cut -d' ' -f1) == "$digest" ]]; then
  ok "gs://test/db recovered to $digest"
else
  fail "gs recovery (exit $rc): $(head -c 600 "$work/gs.err")"
fi
for prefix in db flipped; do
  lrc=0 wrc=0
  "$lin/orvane-sqlite-recover" --source "gs://test/$prefix" --dry-run >"$work/gs-$prefix.l" 2>/dev/null || lrc=$?
  "$wine" "$win/orvane-sqlite-recover.exe" --source "gs://test/$prefix" --dry-run >"$work/gs-$prefix.w" 2>/dev/null ||
    wrc=$?
  if ((lrc == wrc)) && cmp -s "$work/gs-$prefix.l" "$work/gs-$prefix.w"; then
    ok "gs://test/$prefix: same report as on Linux (exit $lrc)"
  else
    fail "gs://test/$prefix: exit $lrc on Linux, $wrc on Windows"
    diff "$work/gs-$prefix.l" "$work/gs-$prefix.w" | cut -c1-400 >&2 || true
  fi
done

# Dropped connections: a second server that cuts downloads mid-body. The
# first few cut ones are resumed, to the same database; when every download
# is cut, both commands give up on the same files with the same report, the
# transport's own words aside.
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
start_server() {  # start_server <gcs-test-server args...>: sets server and STORAGE_EMULATOR_HOST
  rm -f "$work/port"
  "$lin/gcs-test-server" -bucket test "$@" >"$work/port" 2>"$work/server.err" &
  server=$!
  for _ in $(seq 600); do [[ -s $work/port ]] && break; sleep 0.1; done
  export STORAGE_EMULATOR_HOST=http://127.0.0.1:$(head -n 1 "$work/port")
}
start_server -drop-downloads 3:3000 -v
upload "$work/replica" db
rc=0
"$wine" "$win/orvane-sqlite-recover.exe" --source gs://test/db --output "$(winpath "$work/from-gs-cut.sqlite")" \
  >"$work/gs-cut.json" 2>"$work/gs-cut.err" || rc=$?
cut=$(grep -c 'alt=media' "$work/server.err" || true)
if ((rc == 0 && cut == downloads + 3)) && grep -q '"status":"restored"' "$work/gs-cut.json" &&
    [[ $(sha256sum <"$work/from-gs-cut.sqlite" | cut -d' ' -f1) == "$digest" ]]; then
  ok "gs://test/db with three downloads cut after 3000 bytes: recovered to $digest"
else
  fail "gs recovery over cut downloads (exit $rc, $cut downloads, $downloads without cuts): $(head -c 600 "$work/gs-cut.err")"
fi
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
start_server -drop-downloads 1000000:0
upload "$work/replica" db
lrc=0 wrc=0
"$lin/orvane-sqlite-recover" --source gs://test/db --output "$work/gs-dead.sqlite" >"$work/gs-dead.l" 2>/dev/null || lrc=$?
"$wine" "$win/orvane-sqlite-recover.exe" --source gs://test/db --output "$(winpath "$work/gs-dead.sqlite")" \
  >"$work/gs-dead.w" 2>/dev/null || wrc=$?
sed -i -e 's|\(from bucket test\): [^"]*"|\1: <transport>"|g' "$work/gs-dead.l" "$work/gs-dead.w"
if ((lrc == 1 && wrc == 1)) && cmp -s "$work/gs-dead.l" "$work/gs-dead.w" && [[ ! -e $work/gs-dead.sqlite ]] &&
    grep -q '"status":"failed"' "$work/gs-dead.w"; then
  ok "gs://test/db with every download cut: the same failure as on Linux"
else
  fail "gs with every download cut: exit $lrc on Linux, $wrc on Windows"
  diff "$work/gs-dead.l" "$work/gs-dead.w" | cut -c1-400 >&2 || true
fi

# Ctrl+C: Wine hands a SIGINT to the program as CTRL_C_EVENT, through the
# console control handler. The server holds every download after 100000
# bytes, so the larger files never arrive and the run cannot end by itself;
# the signal goes once staged copies are in %TEMP% (on Linux, once downloads
# have begun). Both must end canceled, with nothing published or left.
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
start_server -stall-downloads 100000 -v
upload "$work/replica" db
# interrupt <pid> <condition...>: SIGINT once the condition holds; 0 if it did.
interrupt() {
  local pid=$1
  shift
  for _ in $(seq 1200); do
    if "$@"; then kill -INT "$pid"; return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  kill -KILL "$pid"
  return 1
}
staged() { [[ -n $(comm -13 <(echo "$temp_before") <(wintemp)) ]]; }
downloading() { grep -q 'alt=media' "$work/server.err"; }
lrc=0 wrc=0 lsent=0 wsent=0
"$lin/orvane-sqlite-recover" --source gs://test/db --output "$work/canceled.sqlite" >"$work/cancel.l" 2>/dev/null &
pid=$!
interrupt "$pid" downloading || lsent=$?
wait "$pid" || lrc=$?
"$wine" "$win/orvane-sqlite-recover.exe" --source gs://test/db --output "$(winpath "$work/canceled.sqlite")" \
  >"$work/cancel.w" 2>/dev/null &
pid=$!
interrupt "$pid" staged || wsent=$?
wait "$pid" || wrc=$?
if ((lsent == 0 && wsent == 0 && lrc == 1 && wrc == 1)) && grep -q '"status":"failed"' "$work/cancel.w" &&
    grep -q '"error":"context canceled"' "$work/cancel.w" && grep -q '"error":"context canceled"' "$work/cancel.l" &&
    [[ ! -e $work/canceled.sqlite && -z $(find "$work" -maxdepth 1 -name '.orvane-recovery-*') ]]; then
  ok "Ctrl+C mid-download: canceled as on Linux, nothing published"
else
  fail "Ctrl+C: signal sent on Linux $((lsent == 0)), Windows $((wsent == 0)); exit $lrc on Linux, $wrc on Windows: $(head -c 300 "$work/cancel.w")"
fi

left=$(comm -13 <(echo "$temp_before") <(wintemp))
if [[ -z $left ]]; then ok "nothing left in the Windows temporary directory"; else fail "left in %TEMP%: $left"; fi

echo
echo "wine_e2e: $passed passed, $failed failed"
((failed == 0))
