#!/usr/bin/env bash
# zelvar02-cluster-mpi end to end: the bundled data (272 rows, one block) and a generated file of
# 150,000 rows (three blocks, the agglomeration on a sample of 2000 rows), with 1 to 4 processes
# over shared memory and TCP on the loopback. The JSON must be identical for every process count
# and transport (but for the process count and the wall times), and agree with zelvar02-cluster
# --one-start fit by fit (compare_runs.py), with and without a noise component. A bad cell in the rows of the last process gives one
# line naming the row and column, and a non-zero status.
#   program_test.sh MPI_PROGRAM ONE_PROCESS_PROGRAM MPIEXEC FAITHFUL_CSV
set -euo pipefail
mpi_program=$1 one_process=$2 mpiexec=$3 faithful=$4
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OPENBLAS_NUM_THREADS=1
shm=(--mca btl self,vader)
tcp=(--mca btl self,tcp --mca btl_tcp_if_include lo)

/usr/bin/python3 - "$dir/big.csv" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(3)
n = 150000
g = rng.integers(0, 3, n)
centres = np.array([[0, 0, 0], [5, 1, 2], [2, 6, -3]])
x = rng.normal(size=(n, 3)) * np.array([1, 2, 0.5]) + centres[g]
np.savetxt(sys.argv[1], x, fmt="%.6f", delimiter=",", header="a,b,c", comments="")
PY

strip() { grep -v -e 'seconds"' -e '"processes"' "$1"; }
run_case() {  # name csv models "options" runs...: each run "P transport"
  local name=$1 csv=$2 models=$3
  read -r -a extra <<<"$4"
  shift 4
  "$one_process" "$csv" -m "$models" --one-start "${extra[@]}" --json "$dir/$name-one.json" \
    >/dev/null
  local first=""
  for run in "$@"; do
    local P=${run% *} transport=${run#* } options
    if [ "$transport" = tcp ]; then options=("${tcp[@]}"); else options=("${shm[@]}"); fi
    local out="$dir/$name-$P-$transport.json"
    "$mpiexec" -n "$P" --oversubscribe "${options[@]}" "$mpi_program" "$csv" "${extra[@]}" \
      --models "$models" --json "$out" >/dev/null
    if [ -z "$first" ]; then
      first=$out
      /usr/bin/python3 "$here/compare_runs.py" "$dir/$name-one.json" "$out"
    elif ! cmp -s <(strip "$first") <(strip "$out"); then
      echo "program_test: $name with $P processes over $transport differs" >&2
      exit 1
    fi
    echo "program_test: $name, $P processes over $transport: identical"
  done
}
run_case faithful "$faithful" EII,VII,EEI,EVI,VVI,EEE,EEV,VVV "-G 1:4" "1 shm" "2 shm" "3 shm" \
  "4 shm" "2 tcp" "4 tcp"
run_case big "$dir/big.csv" EII,VVI,EEE,EEV,VVV "-G 1:4" "1 shm" "3 shm" "4 tcp"
# With a noise component: its density from the axes and extents reduced over the blocks.
run_case faithful-noise "$faithful" EII,VVI,EEE,EEV,VVV "-G 1:4 --noise" "1 shm" "3 shm" "2 tcp"
run_case big-noise "$dir/big.csv" EII,EEE,VVV "-G 1:3 --noise" "1 shm" "4 tcp"

# Data row 139,999 (in the third block, which the last of three processes reads) is bad.
sed '140000s/.*/1.0,abc,2.0/' "$dir/big.csv" >"$dir/bad.csv"
if "$mpiexec" -n 3 --oversubscribe "$mpi_program" "$dir/bad.csv" -G 1:2 >/dev/null \
  2>"$dir/err.txt"; then
  echo "program_test: a bad cell was accepted" >&2
  exit 1
fi
grep -q "^zelvar02-cluster-mpi: $dir/bad.csv: row 139999, column 2 ('b'): 'abc' is not a finite number$" "$dir/err.txt" || {
  echo "program_test: unexpected message:" >&2
  cat "$dir/err.txt" >&2
  exit 1
}
[ "$(grep -c '^zelvar02-cluster-mpi:' "$dir/err.txt")" -eq 1 ]
echo "program_test: a bad cell on the last process: one line, status non-zero"
