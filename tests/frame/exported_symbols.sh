#!/usr/bin/env bash
# The library's dynamic symbol table holds exactly the 82 entry points, the shared block
# vvvzel_ and the functions declared in frame/fit.h, each under its exact name, and every entry
# point is defined by a shim.
set -euo pipefail
library=$1
source_root=$2
names="$source_root/tests/entry_point_names.txt"
entry_point_count=82

status=0
declared=$(grep -v '^[[:space:]]*$' "$names" | sort -u)
declared_count=$(echo "$declared" | grep -c .)
if [ "$declared_count" -ne "$entry_point_count" ]; then
  echo "$names lists $declared_count distinct names, not $entry_point_count"; status=1
fi

exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sort -u)
fits=$(grep -h -o -E '^ZELVAR_FIT_API [a-z_ *]+ \**zelvar_[a-z_]+\(' "$source_root/src/frame/fit.h" \
       | sed -E 's/.*(zelvar_[a-z_]+)\(/\1/' | sort -u)
expected=$( (echo "$declared"; echo vvvzel_; echo "$fits") | sort -u)
# Definitions in the shims: `extern "C" <type> name_(` in any *_entry.cpp.
defined=$(grep -h -o -E '^extern "C" (void|double) [a-z0-9]+_\(' "$source_root"/src/*/*_entry.cpp \
          | sed -E 's/.* ([a-z0-9]+_)\(/\1/' | sort -u)

unexpected=$(comm -23 <(echo "$exported") <(echo "$expected"))
if [ -n "$unexpected" ]; then
  echo "exported but not an entry point:"; echo "$unexpected"; status=1
fi
not_exported=$(comm -13 <(echo "$exported") <(echo "$expected"))
if [ -n "$not_exported" ]; then
  echo "entry point (or the shared block) not exported:"; echo "$not_exported"; status=1
fi
undefined=$(comm -13 <(echo "$defined") <(echo "$declared"))
if [ -n "$undefined" ]; then
  echo "entry point defined by no shim:"; echo "$undefined"; status=1
fi
unknown=$(comm -23 <(echo "$defined") <(echo "$declared"))
if [ -n "$unknown" ]; then
  echo "defined by a shim but not declared as an entry point:"; echo "$unknown"; status=1
fi
count=$(echo "$defined" | grep -c . || true)
if [ $status -eq 0 ]; then
  echo "all $count entry points defined; exactly they, vvvzel_ and the fits are exported"
else
  echo "$count of $entry_point_count entry points defined"
fi
exit $status
