#!/usr/bin/env bash
# Ward agglomeration side by side: hceii_ (p = 4) and hc1e_ (p = 1) against scipy's
# linkage(x, method='ward') and base R's hclust(dist(x), method = "ward.D2"), all on the same
# seeded clustered data (four clusters), each tool in its own process per size, on
# single-threaded OpenBLAS (peer_env.sh; the peers without OPENBLAS_CORETYPE and
# OPENBLAS_L2_SIZE, and the kernels scipy's numpy runs printed first). Prints the median of the
# runs, the ratios to scipy and R, the peak resident sets and a cross-check of the merge heights
# (h = sqrt(2 c) for our cost c).
#
# Usage: bench/peers/ward_peers.sh
# Environment: SIZES (default "1000 2000 5000 10000 20000"), UNIVARIATE_SIZES (default
# "10000 20000"; either may be set empty to skip its table), RUNS (default 5), BUILD (default
# <repo>/build-ward-peers), SKIP_R=1.
# Needs cmake, g++, /usr/bin/python3 with numpy and scipy, and Rscript. At n = 20000 scipy holds
# about 3.1 GiB and R about 3.3 GiB; the whole command takes about half an hour.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD:-$root/build-ward-peers}
sizes=${SIZES-"1000 2000 5000 10000 20000"}
univariate_sizes=${UNIVARIATE_SIZES-"10000 20000"}
runs=${RUNS:-5}
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=bench/peers/peer_env.sh
source "$root/bench/peers/peer_env.sh"
select_openblas

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELVAR_TESTS=OFF \
  -DZELVAR_BENCHMARKS=OFF > "$work/cmake.log"
cmake --build "$build" -j4 --target zelvar02 >> "$work/cmake.log"
g++ -std=c++20 -O2 -I"$root/src" -I"$root/tests" "$root/bench/peers/ward_peers_driver.cpp" \
  -o "$work/driver" "$build/zelvar02.so" -Wl,-rpath,"$build"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { awk -v key="$1" '{ for (i = 1; i < NF; ++i) if ($i == key) print $(i + 1) }' "$2"; }

run_table() {
  local p=$1 ours=$2 list=$3
  echo
  echo "Ward agglomeration, $ours on p = $p, median of $runs runs (seconds); peak resident set in MiB"
  printf '%6s | %8s %8s %8s %8s | %7s %7s %7s | %8s %8s %8s %8s %8s | %8s %8s\n' \
    n ours ours-4k scipy R ours/sp 4k/sp 4k/R arrays ours scipy R huge-4k dh-scipy dh-R
  for n in $list; do
    local data=$work/data_${p}_$n.bin costs=$work/costs_${p}_$n.bin
    "$work/driver" generate "$n" "$p" "$data"
    "$work/driver" time "$data" "$runs" "$costs" advised > "$work/ours.txt"
    "$work/driver" time "$data" "$runs" "$costs" plain > "$work/plain.txt"
    peer "$python" "$root/bench/peers/ward_peers.py" "$data" "$runs" "$costs" > "$work/scipy.txt"
    local t_ours t_plain t_scipy t_r="-" m_r="-" dh_r="-"
    t_ours=$(grep -E '^[0-9.]+$' "$work/ours.txt" | median)
    t_plain=$(grep -E '^[0-9.]+$' "$work/plain.txt" | median)
    t_scipy=$(grep -E '^[0-9.]+$' "$work/scipy.txt" | median)
    if [ "${SKIP_R:-0}" != 1 ]; then
      peer Rscript --vanilla "$root/bench/peers/ward_peers.R" "$data" "$runs" "$costs" > "$work/r.txt"
      t_r=$(grep -E '^[0-9.]+$' "$work/r.txt" | median)
      m_r=$(field peak "$work/r.txt")
      dh_r=$(field difference "$work/r.txt")
    fi
    local ratio_r="-"
    [ "$t_r" != "-" ] && ratio_r=$(awk -v a="$t_plain" -v b="$t_r" 'BEGIN { printf "%.3f", a / b }')
    printf '%6d | %8.3f %8.3f %8.3f %8s | %7.3f %7.3f %7s | %8.1f %8.1f %8.1f %8s %8.1f | %8s %8s\n' \
      "$n" "$t_ours" "$t_plain" "$t_scipy" "$t_r" \
      "$(awk -v a="$t_ours" -v b="$t_scipy" 'BEGIN { print a / b }')" \
      "$(awk -v a="$t_plain" -v b="$t_scipy" 'BEGIN { print a / b }')" "$ratio_r" \
      "$(field arrays "$work/ours.txt")" "$(field peak "$work/ours.txt")" \
      "$(field peak "$work/scipy.txt")" "$m_r" "$(field huge "$work/plain.txt")" \
      "$(field difference "$work/scipy.txt")" "$dh_r"
    rm -f "$data" "$costs"
  done
}

echo "columns: ours = d advised for huge pages before first touch, as numpy allocates scipy's"
echo "arrays; ours-4k = d a plain zero-filled vector (4 KiB pages) as R passes it, whose pages"
echo "the routine trades for 2 MiB ones before its fill (huge-4k: MiB of the process in huge"
echo "pages after the call); arrays = the caller's arrays"
echo "(data, its working copy, ic, v, d); ours/scipy peaks include each process's baseline"
echo "(about 6 MiB for ours, 50 MiB for python and R); dh = largest relative difference of the"
echo "sorted merge heights."
echo "scipy's BLAS: $(peer "$python" "$root/bench/peers/ward_peers.py" --blas)"
if [ -n "$sizes" ]; then run_table 4 hceii_ "$sizes"; fi
if [ -n "$univariate_sizes" ]; then run_table 1 hc1e_ "$univariate_sizes"; fi
