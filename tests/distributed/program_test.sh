#!/usr/bin/env bash
# zelvar02-cluster-mpi end to end, against zelvar02-cluster on the same file and options: the
# bundled data (272 rows, one block, every row in the agglomeration), the same with a constant
# column, and a generated file of 150,000 rows (three blocks, the starts from a sample of 2000
# rows), with 1 to 4 processes over shared memory and TCP on the loopback.
#  - The JSON of every process count and transport is the same file, byte for byte.
#  - It follows docs/result-schema.json and agrees with zelvar02-cluster's member by member
#    (compare_runs.py): statuses, iteration counts, starts, degeneracy marks, the best fit, the
#    classification, sizes and warnings equal; numbers to 1e-10 relative.
#  - The report on standard output is zelvar02-cluster's, character for character, and so are
#    the BIC plot and the classification column of -o; -o too is the same bytes for every run.
# Bad input and refused options give one line and a non-zero status, and leave an existing
# output file as it was.
#   program_test.sh MPI_PROGRAM ONE_PROCESS_PROGRAM MPIEXEC FAITHFUL_CSV SCHEMA
set -euo pipefail
mpi_program=$1 one_process=$2 mpiexec=$3 faithful=$4 schema=$5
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
# A constant column between the two of the bundled data: left out of every fit, with a warning.
awk -F, 'NR == 1 {print $1 ",station," $2; next} {print $1 ",7," $2}' "$faithful" \
  >"$dir/constant.csv"

run_case() {  # name csv "options" runs...: each run "P transport"
  local name=$1 csv=$2
  read -r -a options <<<"$3"
  shift 3
  "$one_process" "$csv" "${options[@]}" --threads 1 -q --json "$dir/$name-one.json" \
    -o "$dir/$name-one.csv" --plot-bic "$dir/$name-one.svg" >"$dir/$name-one.txt" \
    2>"$dir/$name-one.err"
  local first=""
  for run in "$@"; do
    local P=${run% *} transport=${run#* } mca
    if [ "$transport" = tcp ]; then mca=("${tcp[@]}"); else mca=("${shm[@]}"); fi
    local out="$dir/$name-$P-$transport"
    "$mpiexec" -n "$P" --oversubscribe "${mca[@]}" "$mpi_program" "$csv" "${options[@]}" \
      --json "$out.json" -o "$out.csv" --plot-bic "$out.svg" >"$out.txt" 2>"$out.err"
    if [ -z "$first" ]; then
      first=$out
      /usr/bin/python3 "$here/compare_runs.py" "$schema" "$dir/$name-one.json" "$out.json"
      if ! cmp -s "$dir/$name-one.txt" "$out.txt"; then
        echo "program_test: $name: the report differs from zelvar02-cluster's:" >&2
        diff "$dir/$name-one.txt" "$out.txt" >&2 || true
        exit 1
      fi
      # The rows' classification, and the BIC plot (its coordinates rounded far above the
      # differences of rounding), as the program writes them.
      if ! cmp -s <(cut -d, -f1,2 "$dir/$name-one.csv") <(cut -d, -f1,2 "$out.csv") ||
        ! cmp -s "$dir/$name-one.svg" "$out.svg"; then
        echo "program_test: $name: -o or --plot-bic differs from zelvar02-cluster's" >&2
        exit 1
      fi
      if ! cmp -s <(sed 's/^zelvar02-cluster: /X: /' "$dir/$name-one.err") \
        <(sed 's/^zelvar02-cluster-mpi: /X: /' "$out.err"); then
        echo "program_test: $name: the warnings differ from zelvar02-cluster's" >&2
        exit 1
      fi
    elif ! cmp -s "$first.json" "$out.json" || ! cmp -s "$first.csv" "$out.csv" ||
      ! cmp -s "$first.svg" "$out.svg"; then
      echo "program_test: $name with $P processes over $transport differs" >&2
      exit 1
    fi
    echo "program_test: $name, $P processes over $transport: identical"
  done
}
# The default models, all ten.
run_case faithful "$faithful" "-G 1:4" "1 shm" "2 shm" "3 shm" "4 shm" "2 tcp" "4 tcp"
run_case big "$dir/big.csv" "-G 1:4 -m EII,VEI,VVI,EEE,EEV,VEV,VVV" "1 shm" "3 shm" "4 tcp"
# With a noise component: its density from the axes and extents reduced over the blocks.
run_case faithful-noise "$faithful" "-G 1:4 -m EII,VEI,VVI,EEE,EEV,VEV,VVV --noise" \
  "1 shm" "3 shm" "2 tcp"
run_case big-noise "$dir/big.csv" "-G 1:3 -m EII,EEE,VVV --noise" "1 shm" "4 tcp"
# The hierarchy's start alone from another agglomeration, scaled columns, ICL; on the sample too.
run_case faithful-icl "$faithful" "-G 1:5 --one-start --hc EEE --scale \
  --criterion icl" "1 shm" "3 shm"
run_case big-icl "$dir/big.csv" "-G 2:4 -m VVI,EEE,VVV --scale --criterion icl" "2 shm" "3 tcp"
# Under the conjugate prior: its defaults from all rows' scatter, or its options and a scale file.
printf '0.1,0.2\n0.2,30\n' >"$dir/scale.csv"
run_case faithful-prior "$faithful" "-G 1:4 --prior-shrinkage 0.5 --prior-dof 6 --noise" \
  "1 shm" "3 shm" "2 tcp"
run_case faithful-prior-scale "$faithful" "-G 1:3 --prior-scale $dir/scale.csv" "2 shm"
run_case big-prior "$dir/big.csv" "-G 1:3 -m EII,VEI,EEE,VEV,VVV --prior" "1 shm" "4 tcp"
# One variable: the models E and V, the univariate agglomeration.
cut -d, -f1 "$faithful" >"$dir/one.csv"
run_case one-variable "$dir/one.csv" "-G 1:5" "1 shm" "3 shm"
run_case constant "$dir/constant.csv" "-G 1:3 -m EII,EEE,VVV" "1 shm" "2 tcp"
grep -q "constant column 'station' left out of every fit" "$dir/constant-1-shm.err"
# Kept, the constant column makes every fit but the spherical ones singular or degenerate.
run_case keep-constant "$dir/constant.csv" "-G 1:3 -m EII,VVI,EEE,VVV --keep-constant --scale" \
  "1 shm" "3 tcp"
grep -q '"status": "singular"' "$dir/keep-constant-1-shm.json"

# The same data with semicolons and decimal commas, and with tabs, given or detected, read to
# the same numbers: the JSON, which names the file, is the comma file's byte for byte.
mkdir "$dir/comma" "$dir/semicolon" "$dir/tab"
cp "$faithful" "$dir/comma/data.csv"
tr ',.' ';,' <"$faithful" >"$dir/semicolon/data.csv"
tr ',' '\t' <"$faithful" >"$dir/tab/data.csv"
(cd "$dir/comma" && "$mpiexec" -n 1 "$mpi_program" data.csv -G 1:4 --json reference.json >/dev/null)
while read -r P where options; do
  read -r -a given <<<"$options"
  (cd "$dir/$where" && "$mpiexec" -n "$P" --oversubscribe "${shm[@]}" "$mpi_program" data.csv \
    -G 1:4 "${given[@]}" --json "fit-$P.json" </dev/null >/dev/null)
  cmp "$dir/comma/reference.json" "$dir/$where/fit-$P.json" || {
    echo "program_test: $where with $P processes and '$options' differs from the comma file" >&2
    exit 1
  }
  echo "program_test: $where, $P processes, '$options': the comma file's JSON"
done <<'CASES'
3 comma --sep , --decimal point
1 semicolon --sep semicolon --decimal ,
3 semicolon --sep ; --decimal comma
3 semicolon
1 tab --sep tab
3 tab
CASES

# Bad input and refused options: one line of the program, a non-zero status, and the JSON
# file of an earlier run untouched.
sed '140000s/.*/1.0,abc,2.0/' "$dir/big.csv" >"$dir/bad.csv"
bad_case() {  # expected-line csv options...
  local expected=$1 csv=$2
  shift 2
  echo kept >"$dir/kept.json"
  bad_status=0
  "$mpiexec" -n 3 --oversubscribe "$mpi_program" "$csv" "$@" --json "$dir/kept.json" \
    >/dev/null 2>"$dir/err.txt" || bad_status=$?
  if [ "$bad_status" -eq 0 ]; then
    echo "program_test: accepted: $*" >&2
    exit 1
  fi
  if [ "$(grep -c '^zelvar02-cluster-mpi:' "$dir/err.txt")" -ne 1 ] ||
    ! grep -qxF "zelvar02-cluster-mpi: error: $expected" "$dir/err.txt"; then
    echo "program_test: for $*, expected the line 'zelvar02-cluster-mpi: error: $expected', got:" >&2
    cat "$dir/err.txt" >&2
    exit 1
  fi
  [ "$(cat "$dir/kept.json")" = kept ] || {
    echo "program_test: $* touched the output file" >&2
    exit 1
  }
  echo "program_test: refused with one line: ${*:-$csv}"
}
# Data row 139,999 is in the third block, which the last of three processes reads.
bad_case "$dir/bad.csv: row 139999, column 2 ('b'): 'abc' is not a finite number" \
  "$dir/bad.csv" -G 1:2
bad_case "--models: unknown model 'VVX' (known: E V EII VII EEI VEI EVI VVI EEE EEV VEV VVV)" \
  "$faithful" -m EII,VVX
bad_case "--prior-dof: give a number above -1 and at most 1e6" "$faithful" --prior-dof=-3
bad_case "--threads: every process runs one thread; start more processes instead (mpirun -n)" \
  "$faithful" --threads 2
bad_case "--plot: the rows are spread over the processes; plot the -o output with the data" \
  "$faithful" --plot "$dir/p.svg"
bad_case "--sep: give one character, auto, comma, semicolon, tab or space (got 'xy')" \
  "$faithful" --sep xy
# The decimal comma needs another separator: a usage error when both are given, an input error
# when the comma is the separator found in the file; zelvar02-cluster's lines and statuses.
for options in "--sep comma --decimal comma" "--decimal ,"; do
  read -r -a given <<<"$options"
  one_status=0
  "$one_process" "$faithful" "${given[@]}" -q 2>"$dir/one-err.txt" >/dev/null || one_status=$?
  bad_case "$(sed 's/^zelvar02-cluster: error: //' "$dir/one-err.txt")" "$faithful" "${given[@]}"
  [ "$bad_status" -eq "$one_status" ] && [ "$one_status" -ne 0 ] || {
    echo "program_test: $options: status $bad_status, zelvar02-cluster's $one_status" >&2
    exit 1
  }
done
[ "$bad_status" -eq 1 ] && grep -q "needs another separator than the comma" "$dir/err.txt"
# Rows are cut at line ends: a quoted cell holding a line break stops the read with one line.
printf 'a,b\n1,2\n"3\n4",5\n6,7\n' >"$dir/line-break.csv"
bad_case "$dir/line-break.csv: row 2 has a quote left open; a quoted cell cannot hold a line \
break here, as rows are cut at line ends" "$dir/line-break.csv" -G 1
bad_case "--groups: the number of components must be at least 1 (got '0:3')" "$faithful" -G 0:3
bad_case "$faithful: model E is univariate; data with several variables take the multivariate models" \
  "$faithful" -m E
