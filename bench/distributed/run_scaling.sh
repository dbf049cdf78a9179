#!/usr/bin/env bash
# Strong scaling of the whole clustering run of zelvar02-cluster-mpi: one seeded data set, the
# same command for every process count, wall times, speed-ups and the split into reading,
# starts and fits. The JSON of every run must give the same results for every process count
# (the check compares them with the wall times and the process count left out, all other
# numbers exactly); the script fails when one differs.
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
#   EXTRA [""]                    further options of every run
#
# The split: "launch+read" is a run with the same data and process count that reads the file,
# agglomerates 10 rows and fits EII with G = 1 for one iteration: what every run pays before
# its starts. "fits" is the fits' own wall time when the program reports it (each fit's
# seconds under --timings, or the phase times of its JSON), and "starts" the rest of the run:
# the sample's gather, its agglomeration, the broadcast, the start fits on the sample. Every figure is the wall time of
# the whole mpiexec, or the program's own on process 0, in seconds; "load" is the 1-minute load
# average just before the run (the machine may be shared).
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
help=$("$program" --help 2>&1 || true)
# The fits' own seconds, where the program can report them, and a single start per fit (the
# program's default may add others).
grep -q -- '--timings' <<<"$help" && options+=(--timings)
grep -q -- '--one-start' <<<"$help" && options+=(--one-start)
options+=("${extra[@]}")

load() { cut -d' ' -f1 /proc/loadavg; }
now() { date +%s.%N; }
results=$dir/times.txt
: >"$results"
echo "run_scaling: $rows x $columns ($size MB), ${options[*]}; ${processes[*]} processes," \
  "$rounds round(s)"
for ((round = 1; round <= rounds; ++round)); do
  for P in "${processes[@]}"; do
    l0=$(load)
    t0=$(now)
    "${mpirun[@]}" -n "$P" "$program" "$data" -G 1 --models EII --max-iter 1 --hc-sample 10 \
      >/dev/null
    t1=$(now)
    l1=$(load)
    out=$dir/fit-$P-$round.json
    "${mpirun[@]}" -n "$P" "$program" "$data" "${options[@]}" --json "$out" >/dev/null
    t2=$(now)
    wall=$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.3f", b - a }')
    base=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    echo "$P $round $base $wall $l0 $l1 $out" >>"$results"
    echo "run_scaling: round $round, $P processes: $wall s (load $l1)"
  done
done

/usr/bin/python3 - "$results" <<'PY'
import json
import statistics
import sys

def results_only(value):
    """The JSON without wall times and the process count: what must not depend on P."""
    if isinstance(value, dict):
        return {k: results_only(v) for k, v in value.items()
                if k != "processes" and k != "seconds" and not k.endswith("_seconds")}
    if isinstance(value, list):
        return [results_only(v) for v in value]
    return value

def fit_seconds(doc):
    """The fits' wall time as the program reports it (its phase times, or each fit's seconds
    under --timings), None if it does not."""
    if "fit_seconds" in doc:
        return doc["fit_seconds"]
    fits = [f["seconds"] for f in doc.get("fits", []) if isinstance(f.get("seconds"), float)]
    return sum(fits) if fits else None

runs = {}
reference = None
for line in open(sys.argv[1]):
    P, rnd, base, wall, l0, l1, path = line.split()
    with open(path) as f:
        doc = json.load(f)
    body = json.dumps(results_only(doc), sort_keys=True)
    if reference is None:
        reference = (P, body)
    elif body != reference[1]:
        sys.exit(f"run_scaling: the results of {P} processes (round {rnd}) differ from "
                 f"those of {reference[0]}")
    runs.setdefault(int(P), []).append((float(base), float(wall), float(l1), fit_seconds(doc)))

def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None

def cell(v):
    return "-" if v is None else f"{v:.2f}"

print("run_scaling: every run gave the same results (but for times and the process count)")
print()
print("| processes | wall s | speed-up | launch+read s | starts s | fits s | load |")
print("|---|---|---|---|---|---|---|")
one = median([w for _, w, _, _ in runs[min(runs)]])
for P in sorted(runs):
    r = runs[P]
    wall = median([w for _, w, _, _ in r])
    base = median([b for b, _, _, _ in r])
    fits = median([f for *_, f in r])
    starts = None if fits is None else max(0.0, wall - base - fits)
    loads = "/".join(f"{l:.1f}" for *_, l, _ in r)
    print(f"| {P} | {wall:.2f} | {one / wall:.2f} | {cell(base)} | {cell(starts)} | "
          f"{cell(fits)} | {loads} |")
PY
