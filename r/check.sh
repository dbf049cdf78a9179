#!/usr/bin/env bash
# Builds the R package's source tarball from this repository and checks it.
#
# Usage: bash r/check.sh [OUTPUT_DIR [PROGRAM]]   (default: build-r/ in the repository root)
#
# The package directory is staged in a temporary folder with the library's sources copied into
# its src/zelvar (tools/copy-sources.sh), so the tarball that R CMD build makes is
# self-contained; R CMD check --no-manual then installs and tests that tarball. The check fails
# on any ERROR, WARNING or NOTE. Where clang++ is installed, the tarball is then installed once
# more with Clang as R's C and C++ compiler, and the package's tests run against that build.
# Given the program zelvar02-cluster of the CMake build, the run from R is compared with the
# program's on the bundled data (compare_program.R).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd -P)
out=${1:-$root/build-r}
program=${2:-}
if [ -n "$program" ]; then program=$(cd "$(dirname "$program")" && pwd -P)/$(basename "$program"); fi
mkdir -p "$out"
out=$(cd "$out" && pwd -P)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cp -R "$root/r/zelvar02" "$stage/zelvar02"
rm -rf "$stage/zelvar02/src/zelvar"
(cd "$stage/zelvar02" && sh tools/copy-sources.sh "$root" && ./cleanup)

# R CMD check looks for dependency cycles in the index of getOption("repos"). The package has no
# dependencies and the check must not reach out to a remote archive, so it is given an empty
# local repository instead.
mkdir -p "$stage/repository/src/contrib"
: >"$stage/repository/src/contrib/PACKAGES"
printf 'options(repos = c(CRAN = "file://%s/repository"))\n' "$stage" >"$stage/Rprofile"
export R_PROFILE_USER="$stage/Rprofile"

cd "$out"
rm -rf zelvar02_*.tar.gz zelvar02.Rcheck
R CMD build --no-manual "$stage/zelvar02"
export MAKEFLAGS="-j${ZELVAR_R_JOBS:-4}"
export OPENBLAS_NUM_THREADS=1
# R's default flags carry -g, and the debug sections of the library's multi-versioned kernels
# (two register blockings of each, for 256- and 512-bit registers) and of the model fits
# instantiated for frame/fit.h are several times the size of the code: the installed shared
# object is 11.8 MB, 1.7 MB once stripped of them. The size note's threshold is therefore raised
# from 5 to 20 MB (stripping at install instead removes the symbol table that the check of
# compiled code reads).
export _R_CHECK_PKG_SIZES_THRESHOLD_=20
R CMD check --no-manual zelvar02_*.tar.gz
log=zelvar02.Rcheck/00check.log
if grep -E '^Status: .*(ERROR|WARNING|NOTE)' "$log" >/dev/null; then
  echo "R CMD check reported problems; see $out/$log" >&2
  exit 1
fi

if command -v clang++ >/dev/null && command -v clang >/dev/null; then
  mkdir -p "$stage/clang-library"
  printf 'CC = clang\nCXX = clang++\nCXX20 = clang++\n' >"$stage/Makevars.clang"
  R_MAKEVARS_USER="$stage/Makevars.clang" R CMD INSTALL -l "$stage/clang-library" \
    zelvar02_*.tar.gz >clang-install.log 2>&1 || {
    cat clang-install.log >&2
    exit 1
  }
  for test in zelvar02.Rcheck/tests/*.R; do
    R_LIBS="$stage/clang-library" Rscript --vanilla "$test" >/dev/null 2>clang-test.log || {
      echo "$test failed in the Clang build:" >&2
      cat clang-test.log >&2
      exit 1
    }
  done
  echo "Clang build: installed and $(ls zelvar02.Rcheck/tests/*.R | wc -l) test files passed"
fi

if [ -n "$program" ]; then
  Rscript --vanilla "$root/r/compare_program.R" "$program" "$root/examples/data/faithful.csv" \
    "$out/zelvar02.Rcheck"
fi
