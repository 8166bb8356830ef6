#!/usr/bin/env bash
# Checks that no package includes a package above it. The order, lowest
# first; a package may include those of the lines before its own, never one
# of its own line (other than itself) or after:
#
#   base                  errors, contexts, streams, files, logging
#   pgf                   the PGF file format
#   internal              readers, locks, directory watches, metrics
#   tarnwell              the library: recovery, replication, restore,
#                         maintenance, the replica interface
#   file objstore         the directory client; the object-store client and
#                         its shared HTTP transport
#   gs s3                 the stores behind objstore
#   cmd                   the commands (cmd/), which may include any of them
#
# tests/, tools/ and bench/ sit above everything and are not checked. A
# directory under src/ that is not in the order fails the check: a new
# package takes its place here first.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

layers=(
  "base"
  "pgf"
  "internal"
  "tarnwell"
  "file objstore"
  "gs s3"
  "cmd"
)

declare -A rank
for i in "${!layers[@]}"; do
  for pkg in ${layers[i]}; do rank[$pkg]=$i; done
done

status=0
for dir in src/*/; do
  pkg=$(basename "$dir")
  if [[ -z ${rank[$pkg]:-} ]]; then
    echo "layers: package src/$pkg is not in the order of scripts/check-layers.sh" >&2
    status=1
  fi
done

# check <package> <files...>: every quoted include of a known package.
check() {
  local pkg=$1 f line inc
  shift
  for f in "$@"; do
    while IFS= read -r line; do
      inc=${line#*\"}
      inc=${inc%%/*}
      [[ -n ${rank[$inc]:-} ]] || continue  # a file of its own directory, or not a package
      if [[ $inc != "$pkg" ]] && ((rank[$inc] >= rank[$pkg])); then
        echo "layers: $f includes ${line#*\"}: $inc is not below $pkg" | tr -d '"' >&2
        status=1
      fi
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$f" || true)
  done
}

for pkg in "${!rank[@]}"; do
  if [[ $pkg == cmd ]]; then
    root=cmd
  else
    root=src/$pkg
  fi
  [[ -d $root ]] || continue
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "$root" | grep -E '\.(c|cc|cpp|h|hpp)$' || true)
  ((${#files[@]})) && check "$pkg" "${files[@]}"
done

if ((status == 0)); then
  echo "layers: no package includes one above it"
fi
exit "$status"
