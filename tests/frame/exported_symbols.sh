#!/usr/bin/env bash
# The library's dynamic symbol table holds the entry points and the shared block and nothing
# else, and every entry point that a shim defines is exported under its exact name.
set -euo pipefail
library=$1
source_root=$2
names="$source_root/tests/entry_point_names.txt"

exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sort -u)
allowed=$( (cat "$names"; echo vvvzel_) | sort -u)
# Definitions in the shims: `extern "C" <type> name_(` in any *_entry.cpp.
defined=$(grep -h -o -E '^extern "C" (void|double) [a-z0-9]+_\(' "$source_root"/src/*/*_entry.cpp \
          | sed -E 's/.* ([a-z0-9]+_)\(/\1/' | sort -u)

status=0
unexpected=$(comm -23 <(echo "$exported") <(echo "$allowed"))
if [ -n "$unexpected" ]; then
  echo "exported but not an entry point:"; echo "$unexpected"; status=1
fi
missing=$(comm -23 <(echo "$defined") <(echo "$exported"))
if [ -n "$missing" ]; then
  echo "defined by a shim but not exported:"; echo "$missing"; status=1
fi
unknown=$(comm -23 <(echo "$defined") <(echo "$allowed"))
if [ -n "$unknown" ]; then
  echo "defined by a shim but not declared as an entry point:"; echo "$unknown"; status=1
fi
count=$(echo "$defined" | grep -c . || true)
echo "$count entry points defined and exported; no other symbol exported"
exit $status
