#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, Clang with AddressSanitizer, UndefinedBehaviorSanitizer
# and coverage over the whole library) and runs each for SECONDS (default 20) from the committed
# seed corpus. Any finding (a sanitizer report, a write outside the caller's arrays, a break of
# the rule not on the known-open list in tests/reliability/rule.cpp, a BLAS argument error or a
# slow unit) fails the script; the input is left in build-fuzz/findings/.
# The mutations are seeded (ZELVAR_FUZZ_SEED, default 1), so a CI run explores the same inputs
# each time; set another seed to explore elsewhere.
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
groups=(univariate spherical diagonal ellipsoidal orientation kernels agglomeration utilities)

# The multi-versioned kernels are resolved by ifunc before the sanitizer runtimes start, so the
# fuzz build uses the baseline kernels (the battery checks that both give the same bits).
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DZELVAR_FUZZ=ON -DZELVAR_MULTIVERSION=OFF \
  -DZELVAR_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j"${ZELVAR_JOBS:-$(nproc)}" --target "${groups[@]/#/fuzz_}" >/dev/null

mkdir -p build-fuzz/findings
for group in "${groups[@]}"; do
  work=$(mktemp -d)
  log=build-fuzz/findings/${group}.log
  set +e
  OPENBLAS_NUM_THREADS=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/fuzz_${group}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -seed="${ZELVAR_FUZZ_SEED:-1}" \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/${group}-" \
    "$work" "fuzz/corpus/${group}" >"$log" 2>&1
  status=$?
  set -e
  rm -rf "$work"
  units=$(grep -oE 'number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  echo "fuzz_${group}: ${seconds} s, ${units} calls"
  if [ "$status" -ne 0 ]; then
    grep -E -A12 '^\*\*\*|ERROR: |runtime error|SUMMARY' "$log" | head -60
    echo "fuzz_${group}: finding (exit ${status}); log and input in build-fuzz/findings/"
    exit 1
  fi
done
