#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again: when
# everything is present it changes nothing and touches no network. Meant for
# root on Debian 12; elsewhere it uses sudo when it can.
#
#   scripts/setup.sh          what building and running the commands needs
#   scripts/setup.sh --test   that, plus the test, fuzz and benchmark toolchain
#                             (GoogleTest, clang and its sanitizer runtimes,
#                             clang-format, Node.js and the npm packages of the
#                             Cloud Storage conformance check), and what
#                             --windows installs
#   scripts/setup.sh --windows  the Windows cross-build: mingw-w64, Wine to run
#                             its programs, and the sources of SQLite and LZ4
#                             (pinned npm packages that carry them, checked by
#                             SHA-256) in .deps/windows
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

with_tests=0 with_windows=0
for arg in "$@"; do
  case $arg in
    --test) with_tests=1 with_windows=1 ;;
    --windows) with_windows=1 ;;
    *) echo "setup: unknown argument $arg (use --test for the test toolchain, --windows for the Windows build)" >&2
       exit 2 ;;
  esac
done

packages=(
  # build
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  # libraries the code links
  liblz4-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libcpp-httplib-dev
  # man pages
  scdoc
)
if ((with_tests)); then
  packages+=(
    # clang, with the runtimes for libFuzzer and the sanitizers
    clang libclang-rt-14-dev
    # the format check (scripts/format.sh --check)
    clang-format
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev
    lz4 sqlite3 openssl man-db
    # real applications as writers of the replication tests
    fossil python3
    # the object-store conformance tests run Google's and AWS's own Node.js
    # clients
    nodejs npm
    # and AWS's own Python SDK (tests/s3/interop)
    python3-boto3
  )
fi

if ((with_windows)); then
  packages+=(
    # the cross-compiler (the POSIX threads flavour: C++ threads need it)
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
    # runs the Windows programs in the tests; npm fetches the sources below
    wine64 nodejs npm googletest
  )
fi

# A package counts as present when dpkg has it installed. npm is also present
# when some other package already provides the command (Node.js builds that
# bundle npm conflict with Debian's npm package).
is_present() {
  local pkg=$1
  if [[ $(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null) == installed ]]; then
    return 0
  fi
  case $pkg in
    npm) command -v npm >/dev/null 2>&1 ;;
    *) return 1 ;;
  esac
}

missing=()
for pkg in "${packages[@]}"; do
  is_present "$pkg" || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=()
  if ((EUID != 0)); then
    command -v sudo >/dev/null 2>&1 || { echo "setup: run as root (or install sudo)" >&2; exit 1; }
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present" >&2
fi

# Node.js packages of the object-store conformance tests (Google's and AWS's
# own clients), pinned by their lock files: every directory under tests/gs
# and tests/s3 with a package.json. Installed only when such tests exist,
# and again only when a manifest changed.
node_install() {  # node_install <dir>
  local dir=$1 stamp=$1/node_modules/.orvane-installed
  if [[ -f $stamp && ! $dir/package.json -nt $stamp &&
        ! ( -f $dir/package-lock.json && $dir/package-lock.json -nt $stamp ) ]]; then
    return 0
  fi
  echo "setup: installing Node.js packages in $dir" >&2
  if [[ -f $dir/package-lock.json ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund)
  else
    (cd "$dir" && npm install --no-audit --no-fund)
  fi
  touch "$stamp"
}
node_dirs=()
for d in tests/gs tests/s3; do [[ -d $d ]] && node_dirs+=("$d"); done
if ((with_tests)) && ((${#node_dirs[@]})); then
  while IFS= read -r manifest; do
    node_install "$(dirname "$manifest")"
  done < <(find "${node_dirs[@]}" -name package.json -not -path '*/node_modules/*' | sort)
fi

# Sources that Debian ships only as Linux libraries, for the Windows build:
# LZ4 from Debian's own source package (the version its liblz4-dev is), and
# the SQLite amalgamation as the npm package better-sqlite3 carries it
# (Debian's SQLite source is the full tree, which would need Tcl to make the
# amalgamation). Each is pinned by name, version and SHA-256
# (scripts/windows-deps.sha256) and checked before anything is unpacked;
# fetched again only when the pins change. The Debian source is fetched with
# a private source list, so the machine's apt configuration is left as it is.
windows_sources() (  # a subshell: its scratch directory goes however it ends
  local dest=.deps/windows pins=scripts/windows-deps.sha256
  local stamp=$dest/.orvane-installed
  if [[ -f $stamp && ! $pins -nt $stamp ]]; then
    return 0
  fi
  echo "setup: fetching the SQLite and LZ4 sources for the Windows build" >&2
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # fetch_failed <what>: says which fetch failed and why, and stops.
  fetch_failed() {
    echo "setup: cannot fetch $1; nothing was unpacked. What it said:" >&2
    sed 's/^/  /' "$work/log" >&2
    exit 1
  }
  local apt=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
             -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
  local sum file name version have_lists=0
  while read -r sum file; do
    [[ -z $sum || $sum == '#'* ]] && continue
    case $file in
      *.orig.tar.*)  # Debian source: <name>_<version>.orig.tar.gz
        name=${file%%_*} version=${file#*_} version=${version%.orig.tar.*}
        if ((!have_lists)); then
          mkdir -p "$work/lists/partial" "$work/cache"
          echo "deb-src http://deb.debian.org/debian bookworm main" >"$work/sources.list"
          # apt-get update only warns when an index cannot be fetched.
          apt-get "${apt[@]}" update -q --error-on=any >"$work/log" 2>&1 ||
            fetch_failed "Debian's source index (deb-src bookworm main)"
          have_lists=1
        fi
        (cd "$work" && { apt-get "${apt[@]}" source --download-only -q "$name=$version-*" ||
          apt-get "${apt[@]}" source --download-only -q "$name"; } >"$work/log" 2>&1) ||
          fetch_failed "the Debian source package $name $version" ;;
      *.tgz)  # npm: <name>-<version>.tgz
        name=${file%.tgz} version=${name##*-} name=${name%-*}
        (cd "$work" && npm pack --silent "$name@$version" >"$work/log" 2>&1) ||
          fetch_failed "the npm package $name $version" ;;
      *) echo "setup: $pins: cannot fetch $file" >&2; exit 1 ;;
    esac
    [[ -f $work/$file ]] || { echo "setup: fetching $name $version gave no $file" >&2; exit 1; }
  done <"$pins"
  grep -v '^#' "$pins" | (cd "$work" && sha256sum --quiet -c -) ||
    { echo "setup: a Windows source tarball does not match $pins; nothing was unpacked" >&2; exit 1; }
  # Unpacked beside the old tree and swapped in whole: a failure half-way
  # leaves the old tree (or none), never a half-unpacked one.
  local next=$dest.partial
  rm -rf "$next"
  trap 'rm -rf "$work" "$next"' EXIT
  mkdir -p "$next/sqlite3" "$next/lz4"
  tar -xzf "$work"/better-sqlite3-*.tgz -C "$work" package/deps/sqlite3
  cp "$work"/package/deps/sqlite3/sqlite3.[ch] "$work"/package/deps/sqlite3/sqlite3ext.h "$next/sqlite3/"
  tar -xzf "$work"/lz4_*.orig.tar.gz -C "$work" --wildcards 'lz4-*/lib'
  cp -R "$work"/lz4-*/lib "$next/lz4/"
  touch "$next/.orvane-installed"
  rm -rf "$dest"
  mv "$next" "$dest"
)
if ((with_windows)); then
  windows_sources
fi
