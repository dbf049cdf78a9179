#!/usr/bin/env bash
# The iteration table of README.md: distributed_iterations for each model and process count,
# in interleaved rounds (every round runs every model and count once, so that a change of the
# machine's load falls on all alike), then each cell's median over the rounds. Fails when a
# model's log-likelihood differs between process counts.
#
#   bench/distributed/run_iterations.sh [BUILD_DIR]    (BUILD_DIR default: build-mpi)
#   MODELS ["VVV EEE"], PROCESSES ["1 2 4 8"], ROUNDS [5], ROWS [4000000], COLUMNS [8],
#   COMPONENTS [5], ITERATIONS [10]
set -euo pipefail
build=${1:-build-mpi}
bench=$build/bench/distributed/distributed_iterations
[ -x "$bench" ] || {
  echo "run_iterations: $bench not found (cmake -DZELVAR_MPI=ON, target distributed_iterations)" >&2
  exit 2
}
read -r -a models <<<"${MODELS:-VVV EEE}"
read -r -a processes <<<"${PROCESSES:-1 2 4 8}"
rounds=${ROUNDS:-5} rows=${ROWS:-4000000} columns=${COLUMNS:-8} components=${COMPONENTS:-5}
iterations=${ITERATIONS:-10}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OPENBLAS_NUM_THREADS=1
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for ((round = 1; round <= rounds; ++round)); do
  for model in "${models[@]}"; do
    for P in "${processes[@]}"; do
      l=$(cut -d' ' -f1 /proc/loadavg)
      line=$(mpiexec -n "$P" --bind-to none --oversubscribe "$bench" "$model" "$rows" \
        "$columns" "$components" "$iterations")
      echo "run_iterations: round $round, load $l: $line"
      echo "$l $line" >>"$log"
    done
  done
done
/usr/bin/python3 - "$log" <<'PY'
import re
import statistics
import sys

cells, logliks = {}, {}
for line in open(sys.argv[1]):
    load, rest = line.split(" ", 1)
    m = re.match(r"(\S+) n=\d+ p=\d+ G=\d+ processes=(\d+): \d+ iterations, ([\d.]+) s per "
                 r"iteration, ([\d.]+) s of it in the all-gather; loglik (\S+)", rest)
    model, P = m.group(1), int(m.group(2))
    cells.setdefault((model, P), []).append((float(m.group(3)), float(m.group(4)), float(load)))
    logliks.setdefault(model, set()).add(m.group(5))
for model, values in logliks.items():
    if len(values) != 1:
        sys.exit(f"run_iterations: {model}: the log-likelihood differs between runs: {values}")
print("| Model | Processes | s / iteration | of it in the all-gather | speed-up over 1 | load |")
print("|---|---|---|---|---|---|")
for model in dict.fromkeys(k[0] for k in cells):
    one = statistics.median(t for t, _, _ in cells[(model, min(P for m, P in cells if m == model))])
    for (m, P), runs in sorted(cells.items()):
        if m != model:
            continue
        t = statistics.median(r[0] for r in runs)
        g = statistics.median(r[1] for r in runs)
        loads = "/".join(f"{r[2]:.1f}" for r in runs)
        print(f"| {model} | {P} | {t:.3f} | {g:.3f} | {one / t:.2f} | {loads} |")
for model, values in logliks.items():
    print(f"{model}: the log-likelihood {values.pop()} for every process count")
PY
