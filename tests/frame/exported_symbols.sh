#!/usr/bin/env bash
# The library's dynamic symbol table holds exactly what the public headers declare, each under
# its exact name: their C symbols (the entry points and the shared block vvvzel_ among them) and
# the C++ symbols of their exported namespaces; and every entry point is defined by a shim. The
# lists are the ones the build generated from the headers (cmake/boundary_lists.cmake); the
# shims' definitions are read from the sources, so the two sides are found independently.
set -euo pipefail
library=$1
source_root=$2
lists=$3

status=0
entry_points=$(grep -v '^[[:space:]]*$' "$lists/entry_point_names.txt" | sort)
c_symbols=$(grep -v '^[[:space:]]*$' "$lists/exported_symbols.txt" | sort)
namespaces=$(grep -v '^[[:space:]]*$' "$lists/exported_namespaces.txt" || true)
entry_point_count=$(echo "$entry_points" | grep -c .)
if [ "$entry_point_count" -ne "$(echo "$entry_points" | sort -u | grep -c .)" ]; then
  echo "an entry point is listed twice"; status=1
fi
# The header read independently of the generator: every `ZELVAR_API <type> name_(`.
declared=$(tr '\n' ' ' < "$source_root/src/frame/entry_points.h" \
           | grep -o -E 'ZELVAR_API (void|double) [a-z0-9]+_\(' \
           | sed -E 's/.* ([a-z0-9]+_)\(/\1/' | sort -u)
if [ "$declared" != "$entry_points" ]; then
  echo "the generated entry-point list differs from the declarations in entry_points.h:"
  diff <(echo "$declared") <(echo "$entry_points") || true
  status=1
fi

symbols=$(nm -D --defined-only "$library" | awk '{print $3}' | sort -u)
exported_c=$(echo "$symbols" | grep -v '^_Z' || true)
# The C++ symbols, demangled: the form the version script's namespace patterns match.
exported_cxx=$(echo "$symbols" | grep '^_Z' | c++filt || true)

unexpected=$(comm -23 <(echo "$exported_c") <(echo "$c_symbols"))
if [ -n "$unexpected" ]; then
  echo "exported but declared by no public header:"; echo "$unexpected"; status=1
fi
not_exported=$(comm -13 <(echo "$exported_c") <(echo "$c_symbols"))
if [ -n "$not_exported" ]; then
  echo "declared by a public header but not exported:"; echo "$not_exported"; status=1
fi
outside=""
while IFS= read -r symbol; do
  [ -n "$symbol" ] || continue
  inside=0
  while IFS= read -r ns; do
    if [ -n "$ns" ] && [[ "$symbol" == "$ns::"* ]]; then inside=1; fi
  done <<< "$namespaces"
  if [ $inside -eq 0 ]; then outside+="$symbol"$'\n'; fi
done <<< "$exported_cxx"
if [ -n "$outside" ]; then
  echo "C++ symbols exported outside the public namespaces:"; printf '%s' "$outside"; status=1
fi

# Definitions in the shims: `extern "C" <type> name_(` in any *_entry.cpp.
defined=$(grep -h -o -E '^extern "C" (void|double) [a-z0-9]+_\(' "$source_root"/src/*/*_entry.cpp \
          | sed -E 's/.* ([a-z0-9]+_)\(/\1/' | sort -u)
undefined=$(comm -13 <(echo "$defined") <(echo "$entry_points"))
if [ -n "$undefined" ]; then
  echo "entry point defined by no shim:"; echo "$undefined"; status=1
fi
unknown=$(comm -23 <(echo "$defined") <(echo "$entry_points"))
if [ -n "$unknown" ]; then
  echo "defined by a shim but not declared as an entry point:"; echo "$unknown"; status=1
fi
if [ $status -eq 0 ]; then
  echo "all $entry_point_count entry points defined; exactly the public headers' symbols" \
       "($(echo "$c_symbols" | grep -c .) C, $(echo "$exported_cxx" | grep -c . || true) C++) are exported"
fi
exit $status
