#!/usr/bin/env bash
# The Windows programs under Wine: the platform layer's tests, then the
# recovery command end to end against the Linux build on the same inputs.
#
#   tests/windows/wine_e2e.sh <windows build dir> <linux build dir>
#
# The Linux build supplies make-sample-replica, gcs-test-server and its own
# orvane-sqlite-recover. Checks: the bundled sample recovers to the digest
# the sample's history gives, and to the file the Linux command writes;
# damaged replicas (a flipped byte, a truncated file, a missing file, a
# foreign file) give the same report and exit status as on Linux, paths
# aside; and the same from the Cloud Storage test server (the Linux
# gcs-test-server on loopback), reached through WinHTTP. Wine runs in a throwaway prefix under the Windows build directory,
# with no display.
set -euo pipefail

win=$(cd "$1" && pwd)
lin=$(cd "$2" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

wine=$(command -v wine64 || true)
[[ -n $wine ]] || wine=/usr/lib/wine/wine64
export WINEPREFIX=$win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*" >&2; failed=$((failed + 1)); }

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

echo "=== from the Cloud Storage test server on Linux"
"$lin/gcs-test-server" -bucket test >"$work/port" 2>"$work/server.err" &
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

echo
echo "wine_e2e: $passed passed, $failed failed"
((failed == 0))
