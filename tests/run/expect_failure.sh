#!/usr/bin/env bash
# Runs zelvar02-cluster on bad input and checks how it fails: a non-zero exit status that is
# not a signal (no abort, no crash), exactly one line on standard error, matching the pattern.
# Usage: expect_failure.sh PROGRAM PATTERN ARGS...
set -u
program=$1 pattern=$2
shift 2
stderr=$(mktemp)
trap 'rm -f "$stderr"' EXIT
"$program" "$@" >/dev/null 2>"$stderr"
status=$?
lines=$(wc -l <"$stderr")
message=$(cat "$stderr")
if [ "$status" -eq 0 ]; then echo "exit status 0, expected a failure: $message"; exit 1; fi
if [ "$status" -ge 128 ]; then echo "killed by signal $((status - 128)): $message"; exit 1; fi
if [ "$lines" -ne 1 ]; then echo "expected one line on standard error, got $lines:"; cat "$stderr"; exit 1; fi
if ! grep -Eq -- "$pattern" "$stderr"; then echo "message '$message' does not match '$pattern'"; exit 1; fi
echo "ok (exit $status): $message"
