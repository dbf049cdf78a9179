#!/usr/bin/env bash
# EM and ME time per iteration of zelvar02 beside scikit-learn and Armadillo, in one run on the
# same seeded data sets (single thread everywhere), with the ratios zelvar02 / peer.
#
#   bash bench/peers/em_peers.sh [runs] [all]
#
# runs: repetitions per measurement, each figure is their median (default 5). With "all", a
# second table gives every model of the library beside VVV on the same data sets.
# Builds zelvar02 (default build type) in build-peers/ and the Armadillo driver without OpenMP.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
runs="${1:-5}"
scope="${2:-table}"
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
build="$root/build-peers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -DZELVAR_TESTS=OFF -DZELVAR_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target zelvar02 -j4 >/dev/null
g++ -O2 -std=c++20 -I"$root/src" -I"$root/tests" "$here/em_peers_zelvar.cpp" -o "$work/zelvar" -ldl
g++ -O2 -std=c++17 -DARMA_DONT_USE_OPENMP "$here/em_peers_armadillo.cpp" -o "$work/armadillo" \
  -larmadillo
python=/usr/bin/python3

# The data sets of the table: (n, p, G).
sets=("100000 8 5" "1000000 4 4" "20000 30 4")
results="$work/results.txt"
for set in "${sets[@]}"; do
  read -r n p G <<<"$set"
  "$work/zelvar" write "$work" "$n" "$p" "$G"
  models="vii vvi eee vvv"
  [ "$scope" = all ] && models="1e 1v eii vii eei vvi evi vei eee vvv eev vev"
  # shellcheck disable=SC2086
  "$work/zelvar" time "$build/zelvar02.so" "$work" "$n" "$p" "$G" "$runs" $models >>"$results"
  "$python" "$here/em_peers_sklearn.py" "$work" "$n" "$p" "$G" "$runs" \
    spherical diag tied full >>"$results"
  "$work/armadillo" "$work" "$n" "$p" "$G" "$runs" diag full >>"$results"
done
"$python" "$here/em_peers_table.py" "$results" "$scope"
