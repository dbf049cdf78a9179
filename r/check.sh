#!/usr/bin/env bash
# Builds the R package's source tarball from this repository and checks it.
#
# Usage: bash r/check.sh [OUTPUT_DIR]   (default: build-r/ in the repository root)
#
# The package directory is staged in a temporary folder with the library's sources copied into
# its src/zelvar (tools/copy-sources.sh), so the tarball that R CMD build makes is
# self-contained; R CMD check --no-manual then installs and tests that tarball. The check fails
# on any ERROR, WARNING or NOTE.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
out=${1:-$root/build-r}
mkdir -p "$out"
out=$(cd "$out" && pwd -P)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cp -R "$root/r/zelvar02" "$stage/zelvar02"
rm -rf "$stage/zelvar02/src/zelvar"
(cd "$stage/zelvar02" && sh tools/copy-sources.sh "$root" && ./cleanup)

cd "$out"
rm -rf zelvar02_*.tar.gz zelvar02.Rcheck
R CMD build --no-manual "$stage/zelvar02"
export MAKEFLAGS="-j${ZELVAR_R_JOBS:-4}"
export OPENBLAS_NUM_THREADS=1
R CMD check --no-manual zelvar02_*.tar.gz
log=zelvar02.Rcheck/00check.log
if grep -E '^Status: .*(ERROR|WARNING|NOTE)' "$log" >/dev/null; then
  echo "R CMD check reported problems; see $out/$log" >&2
  exit 1
fi
