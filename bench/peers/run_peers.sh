#!/usr/bin/env bash
# The clustering run of zelvar02-cluster beside a scikit-learn loop over the same four
# covariance structures and G = 1..9, in one run on the same seeded data (n = 1e5, p = 8,
# G = 5 true components, as well-separated and as overlapping components): times,
# log-likelihoods and BIC per (model, G), the chosen pairs with their adjusted Rand index.
#
#   bash bench/peers/run_peers.sh [runs]      # runs: repetitions, figures are medians (5)
#
# Both sides run on OpenBLAS (peer_env.sh), single-threaded; the tool's all-core run uses its
# own thread pool (--threads 0). scikit-learn runs without OPENBLAS_CORETYPE and
# OPENBLAS_L2_SIZE, on the kernels OpenBLAS picks for this machine (printed first); the tool's
# processes keep the values they had.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
runs="${1:-5}"
# shellcheck source=bench/peers/peer_env.sh
source "$here/peer_env.sh"
select_openblas
ZELVAR_INHERITED_OPENBLAS="$(env | grep -E '^OPENBLAS_(CORETYPE|L2_SIZE)=' || true)"
export ZELVAR_INHERITED_OPENBLAS
build="$root/build-peers"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAR_TESTS=OFF \
  -DZELVAR_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target zelvar02-cluster -j4 >/dev/null
peer /usr/bin/python3 "$here/run_peers.py" "$build/zelvar02-cluster" "$work" "$runs"
