#!/usr/bin/env bash
# The whole clustering run called from Python (zelvar02.MixtureSelection) against the program
# zelvar02-cluster, on the seeded (n = 1e5, p = 8, G = 5) data of bench/peers/run_peers.sh, with
# the same four models (VII, VVI, EEE, VVV) and G = 1..9: one thread and all cores, medians of
# repeated runs, and whether both give the same table.
#
#   bash bench/python_run.sh [runs]      # runs: repetitions, figures are medians (5)
#
# BLAS stays single-threaded on both sides; the run's own thread pool does the parallel work.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
runs="${1:-5}"
export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1
build="$root/build-python-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAR_TESTS=OFF \
  -DZELVAR_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target zelvar02-cluster -j4 >/dev/null
/usr/bin/python3 -m venv --system-site-packages "$build/venv"
"$build/venv/bin/python" -m pip install --no-build-isolation --no-index --quiet "$root/python"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/venv/bin/python" "$here/python_run.py" "$build/zelvar02-cluster" "$work" "$runs"
