#!/usr/bin/env bash
# Formats the project's own C and C++ files (src, cmd, tests, tools, bench)
# with clang-format and the repository's .clang-format.
#
#   scripts/format.sh           rewrites every file that differs
#   scripts/format.sh --check   changes nothing; lists the files that differ
#                               and exits 1 when there is any
#   scripts/format.sh FILE...   formats (or with --check, checks) only these
#
# CLANG_FORMAT names the binary (default: clang-format, which
# scripts/setup.sh --test installs). Only files git tracks or would add are
# taken, so build directories and node_modules are never touched.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

check=0
files=()
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    -*) echo "format: unknown option $arg (use --check)" >&2; exit 2 ;;
    *) files+=("$arg") ;;
  esac
done

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format: $clang_format not found (scripts/setup.sh --test installs it)" >&2
  exit 2
fi

if ((${#files[@]} == 0)); then
  while IFS= read -r -d '' f; do
    [[ -f $f ]] && files+=("$f")
  done < <(git ls-files -z --cached --others --exclude-standard -- \
    'src/*' 'cmd/*' 'tests/*' 'tools/*' 'bench/*' |
    grep -zE '\.(c|cc|cpp|h|hpp)$')
fi
((${#files[@]})) || exit 0

if ((check == 0)); then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "${ORVANE_JOBS:-4}" "$clang_format" -i
  exit 0
fi

differ=()
for f in "${files[@]}"; do
  if ! "$clang_format" "$f" | cmp -s - "$f"; then
    differ+=("$f")
  fi
done
if ((${#differ[@]})); then
  echo "format: ${#differ[@]} file(s) differ from .clang-format (run scripts/format.sh):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  exit 1
fi
