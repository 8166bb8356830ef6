#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again: when
# everything is present it changes nothing and touches no network. Meant for
# root on Debian 12; elsewhere it uses sudo when it can.
#
#   scripts/setup.sh          what building and running the commands needs
#   scripts/setup.sh --test   that, plus the test, fuzz and benchmark toolchain
#                             (GoogleTest, clang and its sanitizer runtimes,
#                             clang-format, Node.js and the npm packages of the
#                             Cloud Storage conformance check)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

with_tests=0
for arg in "$@"; do
  case $arg in
    --test) with_tests=1 ;;
    *) echo "setup: unknown argument $arg (use --test for the test toolchain)" >&2; exit 2 ;;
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
    # the cloud-storage conformance tests run Google's own Node.js client
    nodejs npm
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

# Node.js packages of the cloud-storage conformance tests, pinned by their
# lock files: every directory under tests/gs with a package.json. Installed
# only when such tests exist, and again only when a manifest changed.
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
if ((with_tests)) && [[ -d tests/gs ]]; then
  while IFS= read -r manifest; do
    node_install "$(dirname "$manifest")"
  done < <(find tests/gs -name package.json -not -path '*/node_modules/*' | sort)
fi
