#!/usr/bin/env bash
# EM and ME time per iteration of zelvar02 beside scikit-learn and Armadillo, in one run on the
# same seeded data sets (single thread everywhere), with the ratios zelvar02 / faster peer, and
# the p curve of VVV and EEE (time per iteration / p^2 for p = 8 .. 256 at n = 2e4, G = 4).
#
#   bash bench/peers/em_peers.sh [runs] [all]
#
# runs: rounds (default 5). Each round times every side once on every data set, one side after
# the other, so that the load of the machine falls on all sides alike; each figure is the
# median over the rounds. With "all", a second table gives every model of the library beside
# VVV on the same data sets. Each round also measures the machine's rate of separate multiplies
# and adds (machine_peak), against which a third table sets the least arithmetic of VVV and
# EEE: how much of the machine's rate a side would have to sustain to meet each target.
#
# Conditions: every side runs on OpenBLAS with one thread. Installing libopenblas0-pthread
# (below, when it is missing) does not change the machine's default BLAS: each process of this
# script gets OpenBLAS through LD_LIBRARY_PATH (ZELVAR_PEERS_BLAS_DIR overrides the directory;
# set it to an empty string to run on the default BLAS), and each side prints the BLAS it has
# actually loaded, with the core whose kernels it runs. The peers' commands run without
# OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE (peer_env.sh), so that OpenBLAS runs its kernels for
# this machine. Armadillo is built with -O3 -march=native (without OpenMP). The default data
# are overlapping components (no membership exactly 0); the well-separated clusters, where most
# memberships are exactly 0, give a second column. The tables end with a check that zelvar02
# and scikit-learn reached the same log-likelihood after the same EM iterations from the same
# start; the script fails if they did not.
#
# ZELVAR_PEERS_BASELINE=<path of another zelvar02.so> times that library too, in the same
# rounds, and prints its tables after the first (a before/after comparison under one load).
# ZELVAR_PEERS_SETS="n p G;n p G;..." restricts the table to those data sets (default: all
# below), and ZELVAR_PEERS_CURVE="p p ..." the p curve (an empty string skips it).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
runs="${1:-5}"
scope="${2:-table}"
# shellcheck source=bench/peers/peer_env.sh
source "$here/peer_env.sh"
select_openblas
build="$root/build-peers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake -S "$root" -B "$build" -DZELVAR_TESTS=OFF -DZELVAR_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target zelvar02 -j4 >/dev/null
g++ -O2 -std=c++20 -I"$root/src" -I"$root/tests" -I"$here" "$here/em_peers_zelvar.cpp" \
  -o "$work/zelvar" -ldl
g++ -O2 -std=c++20 -ffp-contract=off "$here/machine_peak.cpp" -o "$work/machine_peak"
g++ -O3 -march=native -std=c++17 -DARMA_DONT_USE_OPENMP -I"$here" \
  "$here/em_peers_armadillo.cpp" -o "$work/armadillo" -larmadillo -ldl
python=/usr/bin/python3

# The data sets of the table, (n, p, G), each as overlapping and as separated components, and
# the p curve (overlapping components).
sets=("100000 8 5" "1000000 4 4" "20000 30 4" "20000 60 4" "20000 65 4" "20000 100 4"
  "5000 200 3")
curve=(8 16 32 48 64 65 96 128 192 256)
if [ -n "${ZELVAR_PEERS_SETS+x}" ]; then IFS=';' read -r -a sets <<<"$ZELVAR_PEERS_SETS"; fi
# shellcheck disable=SC2206
if [ -n "${ZELVAR_PEERS_CURVE+x}" ]; then curve=($ZELVAR_PEERS_CURVE); fi
models="vii vvi eee vvv"
[ "$scope" = all ] && models="1e 1v eii vii eei vvi evi vei eee vvv eev vev"
for set in "${sets[@]}"; do
  for kind in overlap separated; do
    # shellcheck disable=SC2086
    "$work/zelvar" write "$work" $kind $set
  done
done
for p in "${curve[@]}"; do "$work/zelvar" write "$work" overlap 20000 "$p" 4; done

results="$work/results.txt"
baseline="${ZELVAR_PEERS_BASELINE:-}"
baseline_results="$work/baseline_results.txt"
: >"$baseline_results"
for round in $(seq 1 "$runs"); do
  echo "em_peers: round $round of $runs" >&2
  # The machine's multiply-add rate, once a round (its speed drifts within a run).
  "$work/machine_peak" 3 >>"$results"
  for set in "${sets[@]}"; do
    for kind in overlap separated; do
      # shellcheck disable=SC2086
      {
        "$work/zelvar" time "$build/zelvar02.so" "$work" $kind $set 1 $models >>"$results"
        if [ -n "$baseline" ]; then
          "$work/zelvar" time "$baseline" "$work" $kind $set 1 $models >>"$baseline_results"
        fi
        peer "$python" "$here/em_peers_sklearn.py" "$work" $kind $set 1 spherical diag tied full
        peer "$work/armadillo" "$work" $kind $set 1 diag full
      } | tee -a "$baseline_results" >>"$results"
    done
  done
  for p in "${curve[@]}"; do
    "$work/zelvar" time "$build/zelvar02.so" "$work" overlap 20000 "$p" 4 1 vvv eee >>"$results"
    if [ -n "$baseline" ]; then
      "$work/zelvar" time "$baseline" "$work" overlap 20000 "$p" 4 1 vvv eee >>"$baseline_results"
    fi
  done
done
if [ -n "${ZELVAR_PEERS_KEEP:-}" ]; then
  cp "$results" "$ZELVAR_PEERS_KEEP"
  [ -n "$baseline" ] && cp "$baseline_results" "$ZELVAR_PEERS_KEEP.baseline"
fi
"$python" "$here/em_peers_table.py" "$results" "$scope"
if [ -n "$baseline" ]; then
  echo
  echo "Baseline library $baseline, the same rounds:"
  "$python" "$here/em_peers_table.py" "$baseline_results" "$scope"
fi
