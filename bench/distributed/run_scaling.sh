#!/usr/bin/env bash
# Strong scaling of the whole clustering run of zelvar02-cluster-mpi: one seeded data set, the
# same command for every process count, wall times, speed-ups and a split of the time. The JSON
# of every run must be byte-identical to that of the first process count, the fits' wall times
# (--timings) left out; the script fails when one differs.
#
#   bench/distributed/run_scaling.sh [BUILD_DIR]        (BUILD_DIR default: build-mpi)
#
# Environment (defaults in brackets):
#   ROWS [4000000], COLUMNS [8]   the data: 5 Gaussian components, seed 20270104, written once
#                                 to BUILD_DIR/scaling/ and reused by later calls
#   GROUPS_SPEC [1:9]             -G of every run
#   MODELS [EII,VVI,EEE,VVV]      --models of every run (empty: the program's default, eight)
#   PROCESSES ["1 2 4 8"]         process counts, in this order within a round
#   ROUNDS [1]                    rounds; each runs every process count once, so that a change
#                                 of the machine's load falls on all counts alike; the table
#                                 shows each count's median
#   EXTRA [""]                    further options of every run (--one-start, say)
#
# The split, in wall seconds: "launch+read" is a run with the same data and process count that
# starts the processes, reads the file, agglomerates 10 rows and fits EII with G = 1 for one
# iteration (what every run pays before its starts); "fits" is the sum of the fits' own seconds
# on process 0 (each fit on the sample and then on all rows); "starts+output" the rest: the
# sample's gather and agglomeration, the Ward and k-means starts, the best fit's memberships
# gathered on process 0 and the JSON written. "load" is the 1-minute load average just before
# each run (the machine may be shared).
set -euo pipefail
build=${1:-build-mpi}
program=$build/zelvar02-cluster-mpi
[ -x "$program" ] || {
  echo "run_scaling: $program not found (cmake -DZELVAR_MPI=ON, target zelvar02-cluster-mpi)" >&2
  exit 2
}
rows=${ROWS:-4000000} columns=${COLUMNS:-8} groups=${GROUPS_SPEC:-1:9}
models=${MODELS-EII,VVI,EEE,VVV} rounds=${ROUNDS:-1}
read -r -a processes <<<"${PROCESSES:-1 2 4 8}"
read -r -a extra <<<"${EXTRA:-}"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OPENBLAS_NUM_THREADS=1
mpirun=(mpiexec --bind-to none --oversubscribe)

dir=$build/scaling
mkdir -p "$dir"
data=$dir/data-${rows}x${columns}.csv
if [ ! -s "$data" ]; then
  echo "run_scaling: writing $data"
  /usr/bin/python3 - "$data.tmp" "$rows" "$columns" <<'PY'
import sys
import numpy as np
path, n, p = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(20270104)
G = 5
means = rng.normal(scale=4.0, size=(G, p))
# Each component its own covariance A A' (volume, shape and orientation vary).
factors = [rng.normal(size=(p, p)) * rng.uniform(0.3, 1.0) for _ in range(G)]
weights = np.array([0.3, 0.25, 0.2, 0.15, 0.1])
with open(path, "w") as out:
    out.write(",".join(f"x{j + 1}" for j in range(p)) + "\n")
    chunk = 250000
    for start in range(0, n, chunk):
        m = min(chunk, n - start)
        g = rng.choice(G, size=m, p=weights)
        x = np.empty((m, p))
        for k in range(G):
            rows = g == k
            x[rows] = means[k] + rng.normal(size=(rows.sum(), p)) @ factors[k].T
        np.savetxt(out, x, fmt="%.6f", delimiter=",")
PY
  mv "$data.tmp" "$data"
fi
size=$(du -m "$data" | cut -f1)

options=(-G "$groups")
[ -n "$models" ] && options+=(--models "$models")
# Each fit's own seconds in the JSON, where the program can report them.
"$program" --help 2>&1 | grep -q -- '--timings' && options+=(--timings)
options+=("${extra[@]}")

load() { cut -d' ' -f1 /proc/loadavg; }
now() { date +%s.%N; }
# The JSON without the wall times: the bytes that must not depend on the process count.
results_only() { sed -E 's/"([a-z_]+_)?seconds": [-+0-9.eE]+(, )?//g; /"processes":/d' "$1"; }
results=$dir/times.txt
reference=$dir/reference.json
: >"$results"
echo "run_scaling: $rows x $columns ($size MB), ${options[*]}; ${processes[*]} processes," \
  "$rounds round(s)"
for ((round = 1; round <= rounds; ++round)); do
  for P in "${processes[@]}"; do
    t0=$(now)
    # (Its one fit stops at the iteration limit, and says so on standard error.)
    "${mpirun[@]}" -n "$P" "$program" "$data" -G 1 --models EII --max-iter 1 --hc-sample 10 \
      >/dev/null 2>&1
    t1=$(now)
    l=$(load)
    out=$dir/fit-$P.json
    "${mpirun[@]}" -n "$P" "$program" "$data" "${options[@]}" --json "$out" >/dev/null
    t2=$(now)
    if [ "$round" = 1 ] && [ "$P" = "${processes[0]}" ]; then
      results_only "$out" >"$reference"
    elif ! cmp -s "$reference" <(results_only "$out"); then
      echo "run_scaling: the JSON of $P processes (round $round) differs from that of" \
        "${processes[0]} (but for the wall times): $out" >&2
      exit 1
    fi
    fits=$(grep -o '"seconds": [-+0-9.eE]*' "$out" | awk '{ s += $2 } END { print NR ? s : "-" }')
    wall=$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.3f", b - a }')
    base=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    echo "$P $round $base $wall $l $fits" >>"$results"
    echo "run_scaling: round $round, $P processes: $wall s (load $l)"
  done
done
echo "run_scaling: every JSON identical to that of ${processes[0]} processes but for the wall" \
  "times ($(du -m "$reference" | cut -f1) MB)"

/usr/bin/python3 - "$results" <<'PY'
import statistics
import sys

runs = {}
for line in open(sys.argv[1]):
    P, _, base, wall, load, fits = line.split()
    runs.setdefault(int(P), []).append(
        (float(base), float(wall), float(load), None if fits == "-" else float(fits)))

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

def cell(v):
    return "-" if v is None else f"{v:.2f}"

print()
print("| processes | wall s | speed-up | launch+read s | fits s | starts+output s | load |")
print("|---|---|---|---|---|---|---|")
one = median([r[1] for r in runs[min(runs)]])
for P in sorted(runs):
    r = runs[P]
    base, wall, fits = median([x[0] for x in r]), median([x[1] for x in r]), median([x[3] for x in r])
    rest = median([None if x[3] is None else x[1] - x[0] - x[3] for x in r])
    loads = "/".join(f"{x[2]:.1f}" for x in r)
    print(f"| {P} | {wall:.2f} | {one / wall:.2f} | {base:.2f} | {cell(fits)} | {cell(rest)} | "
          f"{loads} |")
PY
