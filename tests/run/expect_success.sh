#!/usr/bin/env bash
# Runs zelvar02-cluster on good input: exit status 0, standard output matching OUT_PATTERN and
# standard error matching ERR_PATTERN (an empty pattern: standard error must be empty).
# Usage: expect_success.sh PROGRAM OUT_PATTERN ERR_PATTERN ARGS...
set -u
program=$1 out_pattern=$2 err_pattern=$3
shift 3
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$program" "$@" >"$out" 2>"$err"
status=$?
if [ "$status" -ne 0 ]; then echo "exit status $status:"; cat "$err"; exit 1; fi
if ! grep -Eq -- "$out_pattern" "$out"; then echo "standard output does not match '$out_pattern':"; cat "$out"; exit 1; fi
if [ -z "$err_pattern" ]; then
  if [ -s "$err" ]; then echo "unexpected standard error:"; cat "$err"; exit 1; fi
elif ! grep -Eq -- "$err_pattern" "$err"; then
  echo "standard error does not match '$err_pattern':"; cat "$err"; exit 1
fi
echo ok
