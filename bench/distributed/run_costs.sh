#!/usr/bin/env bash
# The measured constants of the cost model in README.md: the all-gather of the statistics
# records for 2 to 8 processes over shared memory and over TCP on the loopback interface, and
# one block's compute, one fold and the M-step, with one process alone and with eight at once.
# Each line carries the 1-minute load average just before it ran.
#
#   bench/distributed/run_costs.sh [BUILD_DIR]        (BUILD_DIR default: build-mpi)
#   PROCESSES ["2 4 8"], MODELS ["VVV EEE"], RECORD [367] (doubles per block's record)
set -euo pipefail
build=${1:-build-mpi}
costs=$build/bench/distributed/distributed_costs
[ -x "$costs" ] || {
  echo "run_costs: $costs not found (cmake -DZELVAR_MPI=ON, target distributed_costs)" >&2
  exit 2
}
read -r -a processes <<<"${PROCESSES:-2 4 8}"
read -r -a models <<<"${MODELS:-VVV EEE}"
record=${RECORD:-367}
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OPENBLAS_NUM_THREADS=1
mpirun=(mpiexec --bind-to none --oversubscribe)
load() { cut -d' ' -f1 /proc/loadavg; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT

for transport in "shared memory:--mca btl self,vader" \
  "tcp loopback:--mca btl self,tcp --mca btl_tcp_if_include lo"; do
  name=${transport%%:*}
  read -r -a options <<<"${transport#*:}"
  for P in "${processes[@]}"; do
    echo "## all-gather over $name, load $(load)" | tee -a "$log"
    "${mpirun[@]}" -n "$P" "${options[@]}" "$costs" gather "$record" | tee -a "$log"
  done
done
for model in "${models[@]}"; do
  for P in 1 8; do
    echo "## compute, load $(load)"
    "${mpirun[@]}" -n "$P" "$costs" compute "$model"
  done
done

# Per transport and process count, the line t = a + r / b through the fastest calls of the
# smallest and the largest gather, r = (P - 1) / P of the bytes gathered (what each process
# receives): a the cost of a call that moves almost nothing, b the bandwidth into one process.
# The fastest call rather than the median: on a shared machine a process that polls for its
# data can lose its core for a time slice, which no network would charge.
/usr/bin/python3 - "$log" <<'PY'
import sys

runs, transport = {}, None
for line in open(sys.argv[1]):
    if line.startswith("## all-gather over "):
        transport = line[len("## all-gather over "):].split(",")[0]
    elif line[:1].isdigit():
        P, blocks, each, total, median, low = line.split()
        P, total = int(P), float(total)
        runs.setdefault((transport, P), []).append(((P - 1) / P * total, float(low) * 1e-6))
print("| transport | processes | a (us per call) | b (GB/s into each process) |")
print("|---|---|---|---|")
for (transport, P), points in runs.items():
    (r0, t0), (r1, t1) = min(points), max(points)
    slope = (t1 - t0) / (r1 - r0)
    a = t0 - slope * r0
    print(f"| {transport} | {P} | {a * 1e6:.1f} | {1e-9 / slope:.2f} |")
PY
