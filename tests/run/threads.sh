#!/usr/bin/env bash
# zelvar02-cluster and its threads, case by case.
# Usage: threads.sh PROGRAM CASE   (exit 77: skipped)
set -u
program=$(realpath "$1") case=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$work" || exit 1

case $case in
cannot_start)
  # Under address-space limits from just above what one thread needs upwards, the workers'
  # stacks (8 MiB each) and malloc arenas (64 MiB each) cannot all be mapped. Whatever the limit,
  # a run never aborts: it prints what one thread prints, or fails with one line naming the
  # cause (the fits' memory can run out too, once some threads hold arenas). Both thread pools
  # are reached: the fits', and the reader's, which parses a file of 1 MiB or more in pieces.
  awk 'BEGIN { srand(7); print "a,b";
               for (i = 0; i < 70000; i++) printf "%.6f,%.6f\n", rand() + (i % 2) * 3, rand() }' \
    >big.csv
  [ "$(stat -c %s big.csv)" -gt 1048576 ] || fail "big.csv is under 1 MiB"
  succeeded=0
  for input in bundled big; do
    if [ $input = big ]; then args=(-q -G 1 -m EII big.csv); else args=(-q -G 1:3); fi
    lowest=""
    for kib in 30000 40000 50000 60000 80000 100000 150000 200000; do
      if (ulimit -v $kib && "$program" --threads 1 "${args[@]}" >one.txt 2>/dev/null); then
        lowest=$kib
        break
      fi
    done
    # A sanitizer's runtime reserves terabytes of address space and never starts under a limit.
    [ -n "$lowest" ] || { echo "skipped: the program does not run under an address-space limit"; exit 77; }
    for ((kib = lowest; kib <= lowest + 96000; kib += 6000)); do
      (ulimit -v $kib && exec "$program" --threads 8 "${args[@]}") >eight.txt 2>err.txt
      status=$?
      [ $status -lt 128 ] || fail "$input: killed by signal $((status - 128)) at ulimit -v $kib: $(cat err.txt)"
      if [ $status -eq 0 ]; then
        cmp -s one.txt eight.txt || fail "$input: the report differs from one thread's at ulimit -v $kib"
        succeeded=$((succeeded + 1))
      else
        [ $status -eq 1 ] && [ "$(wc -l <err.txt)" -eq 1 ] && grep -q "not enough memory" err.txt ||
          fail "$input: exit $status at ulimit -v $kib: $(cat err.txt)"
      fi
    done
  done
  [ $succeeded -gt 0 ] || fail "no run under a limit succeeded"
  echo "$succeeded runs under a limit succeeded"
  ;;
affinity)
  # --threads 0 counts the CPUs of the affinity mask; more than those is capped with a note.
  command -v taskset >/dev/null || { echo "skipped: no taskset"; exit 77; }
  # The first two CPUs this process may use (the list reads like 0-3,8,10-11).
  cpus=()
  IFS=, read -ra ranges <<<"$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status)"
  for range in "${ranges[@]}"; do
    for ((cpu = ${range%-*}; cpu <= ${range#*-} && ${#cpus[@]} < 2; cpu++)); do cpus+=("$cpu"); done
  done
  [ ${#cpus[@]} -ge 2 ] || { echo "skipped: one CPU"; exit 77; }
  two="${cpus[0]},${cpus[1]}"
  taskset -c "$two" "$program" -q -G 1:2 --threads 8 >capped.txt 2>err.txt ||
    fail "capped run failed: $(cat err.txt)"
  grep -q "note: --threads 8 is more than the 2 CPUs this process may use; running 2" err.txt ||
    fail "no note: '$(cat err.txt)'"
  [ "$(wc -l <err.txt)" -eq 1 ] || fail "more than the note: $(cat err.txt)"
  taskset -c "$two" "$program" -q -G 1:2 --threads 0 >all.txt 2>err.txt || fail "run failed"
  [ -s err.txt ] && fail "--threads 0 printed: $(cat err.txt)"
  cmp -s capped.txt all.txt || fail "the reports differ"
  ;;
*)
  fail "unknown case $case"
  ;;
esac
echo ok
