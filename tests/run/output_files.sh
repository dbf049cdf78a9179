#!/usr/bin/env bash
# What zelvar02-cluster does to the files it writes, case by case.
# Usage: output_files.sh PROGRAM CASE DATA   (DATA: a CSV file to cluster; exit 77: skipped)
set -u
program=$(realpath "$1") case=$2 data=$(realpath "$3")
work=$(mktemp -d)
mounted=""
cleanup() {
  [ -n "$mounted" ] && umount "$mounted"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
run() { "$program" -q -G 1:3 "$@"; }

# The files in a directory other than the expected ones: temporary remnants.
remnants() {
  local dir=$1
  shift
  local f extra=""
  for f in "$dir"/* "$dir"/.[!.]*; do
    [ -e "$f" ] || continue
    local name=${f##*/} known=0 k
    for k in "$@"; do [ "$name" = "$k" ] && known=1; done
    [ $known -eq 1 ] || extra="$extra $name"
  done
  echo "$extra"
}

case $case in
full_disk)
  # A filesystem with room for the old files and little else: every output fails part way.
  if [ "$(id -u)" -ne 0 ]; then echo "skipped: mounting a small tmpfs needs root"; exit 77; fi
  disk=$work/disk
  mkdir "$disk"
  mount -t tmpfs -o size=512k tmpfs "$disk" || { echo "skipped: cannot mount a tmpfs"; exit 77; }
  mounted=$disk
  for f in rows.csv result.json points.svg bic.png; do echo "old $f" >"$disk/$f"; done
  chmod 640 "$disk/rows.csv"
  avail=$(df -B1 --output=avail "$disk" | tail -1)
  head -c $((avail - 4096)) /dev/zero >"$disk/filler"
  run -o "$disk/rows.csv" --json "$disk/result.json" --plot "$disk/points.svg" \
    --plot-bic "$disk/bic.png" >/dev/null 2>"$work/err"
  status=$?
  [ $status -eq 1 ] || fail "exit status $status, expected 1: $(cat "$work/err")"
  for f in rows.csv result.json points.svg bic.png; do
    grep -q "error: $disk/$f: cannot write.*No space left on device" "$work/err" ||
      fail "no message for $f: $(cat "$work/err")"
    [ "$(cat "$disk/$f")" = "old $f" ] || fail "$f was not kept as it was"
  done
  [ "$(stat -c %a "$disk/rows.csv")" = 640 ] || fail "the old file's mode changed"
  extra=$(remnants "$disk" rows.csv result.json points.svg bic.png filler)
  [ -z "$extra" ] || fail "remnants left:$extra"
  # With the filler gone the same run succeeds and replaces every file.
  rm "$disk/filler"
  run -o "$disk/rows.csv" --json "$disk/result.json" --plot "$disk/points.svg" \
    --plot-bic "$disk/bic.png" >/dev/null || fail "the run with room failed"
  head -1 "$disk/rows.csv" | grep -q '^row,classification' || fail "rows.csv not replaced"
  ;;
modes)
  # A new file gets 0666 less the umask, as a plain create gives it; a replaced file keeps its
  # mode; a symbolic link stays a link to the replaced file.
  cd "$work" || exit 1
  umask 027
  run -o new.csv >/dev/null || fail "run failed"
  [ "$(stat -c %a new.csv)" = 640 ] || fail "new file mode $(stat -c %a new.csv), expected 640"
  echo old >kept.json
  chmod 604 kept.json
  ln -s kept.json link.json
  run --json link.json >/dev/null || fail "run failed"
  [ "$(stat -c %a kept.json)" = 604 ] || fail "replaced file mode $(stat -c %a kept.json)"
  [ -L link.json ] || fail "the symbolic link was replaced by a file"
  grep -q '"observations"' kept.json || fail "the file behind the link was not written"
  extra=$(remnants "$work" new.csv kept.json link.json)
  [ -z "$extra" ] || fail "remnants left:$extra"
  # A file that may not be written is not replaced either (root may write any file).
  if [ "$(id -u)" -ne 0 ]; then
    echo old >locked.csv
    chmod 444 locked.csv
    run -o locked.csv >/dev/null 2>err && fail "a read-only file was replaced"
    grep -q "locked.csv: cannot write: Permission denied" err || fail "message: $(cat err)"
    [ "$(cat locked.csv)" = old ] || fail "the read-only file changed"
    rm -f locked.csv err
  fi
  # A device is written in place, never replaced.
  run -o /dev/null --json /dev/null >/dev/null || fail "writing to /dev/null failed"
  [ -c /dev/null ] || fail "/dev/null is no longer a device"
  ;;
refused)
  # Outputs that would destroy the input or each other: refused with one line, before anything
  # is read or written. Each row: the pattern of the message, then the arguments.
  cd "$work" || exit 1
  cp "$data" data.csv
  mkdir sub
  ln -s data.csv link.csv
  ln data.csv hard.svg
  before=$(md5sum <data.csv)
  while IFS='|' read -r pattern args; do
    [ -z "$pattern" ] && continue
    # shellcheck disable=SC2086
    run $args >/dev/null 2>err
    status=$?
    [ $status -ne 0 ] && [ $status -lt 128 ] || fail "$args: exit status $status"
    [ "$(wc -l <err)" -eq 1 ] || fail "$args: expected one line: $(cat err)"
    grep -Eq -- "$pattern" err || fail "$args: '$(cat err)' does not match '$pattern'"
    [ "$(md5sum <data.csv)" = "$before" ] || fail "$args: the input was changed"
    extra=$(remnants "$work" data.csv link.csv hard.svg sub err)
    [ -z "$extra" ] || fail "$args: files written:$extra"
  done <<'CASES'
-o 'data.csv': that is the input file|data.csv -o data.csv
--json './data.csv': that is the input file|data.csv --json ./data.csv
-o 'link.csv': that is the input file|data.csv -o link.csv
--plot-bic 'hard.svg': that is the input file|data.csv --plot-bic hard.svg
-o 'sub/../data.csv': that is the input file|./data.csv -o sub/../data.csv
--json 'x.json': the same file as -o 'x.json'|data.csv -o x.json --json x.json
--plot-bic 'sub/../p.svg': the same file as --plot './p.svg'|data.csv --plot ./p.svg --plot-bic sub/../p.svg
--json 'link.csv': the same file as -o 'hard.svg'|-o hard.svg --json link.csv
CASES
  # Standard input redirected from the input file: "-" reads it, and /dev/stdin names it too.
  for args in "- -o data.csv" "- --json link.csv" "- -o /dev/stdin" "predict --model m.json - -o data.csv"; do
    # shellcheck disable=SC2086
    "$program" -q $args <data.csv >/dev/null 2>err
    status=$?
    [ $status -eq 2 ] && grep -q "that is the input file" err || fail "$args <data.csv: $(cat err)"
    [ "$(md5sum <data.csv)" = "$before" ] || fail "$args <data.csv: the input was changed"
  done
  # Standard output redirected to a file that is also an output.
  run -o out.txt >out.txt 2>err
  [ $? -eq 2 ] && grep -q "that is the file standard output goes to" err || fail "stdout: $(cat err)"
  # /dev/null may take every output at once.
  run data.csv -o /dev/null --json /dev/null >/dev/null || fail "/dev/null twice refused"
  ;;
stdout_full)
  # A report that standard output does not take is a failure, also for --help.
  for args in "" "--help" "--version"; do
    # shellcheck disable=SC2086
    "$program" -q -G 1:2 $args >/dev/full 2>"$work/err"
    status=$?
    [ $status -eq 1 ] || fail "'$args' > /dev/full: exit status $status"
    grep -q "standard output: cannot write: No space left on device" "$work/err" ||
      fail "'$args': message '$(cat "$work/err")'"
  done
  ;;
*)
  fail "unknown case $case"
  ;;
esac
echo ok
