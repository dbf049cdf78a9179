#!/usr/bin/env bash
# Sets up the machine, builds zelvar02 and runs every test twice: in a plain optimized build
# (the R host test included) and in an AddressSanitizer + UndefinedBehaviorSanitizer build; in
# between, the R package is built and checked.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# The R package (r/zelvar02): its tarball built from this tree, then R CMD check --no-manual,
# which installs it with R's compilers against R's BLAS and LAPACK and runs its tests; then
# the run from R against the program's on the bundled data.
ZELVAR_R_JOBS="$jobs" bash r/check.sh build-r build/zelvar02-cluster

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DZELVAR_SANITIZE=ON -DZELVAR_BENCHMARKS=OFF
cmake --build build-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs"
