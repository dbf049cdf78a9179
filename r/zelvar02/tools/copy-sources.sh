#!/bin/sh
# Usage: sh tools/copy-sources.sh REPOSITORY_ROOT (run in the package directory)
#
# Copies the library's sources into src/zelvar, replacing an older copy: the *.cpp and *.h of
# every subsystem the CMake build compiles (the list ZELVAR_SUBSYSTEMS in its CMakeLists.txt,
# folders under src/), so both builds compile the same files, and those of the clustering run
# layer (run/ at the repository root), which the package calls as the program does.
set -e
root=$1
subsystems=`sed -n 's/^set(ZELVAR_SUBSYSTEMS \(.*\))$/\1/p' "$root/CMakeLists.txt"`
if [ -z "$subsystems" ]; then
  echo "copy-sources: no ZELVAR_SUBSYSTEMS list in $root/CMakeLists.txt" >&2
  exit 1
fi
rm -rf src/zelvar
for dir in $subsystems; do
  if [ ! -d "$root/src/$dir" ]; then continue; fi
  mkdir -p "src/zelvar/$dir"
  for file in "$root/src/$dir"/*.cpp "$root/src/$dir"/*.h; do
    if [ -f "$file" ]; then cp "$file" "src/zelvar/$dir/"; fi
  done
done
if [ -f "$root/run/run.h" ]; then
  mkdir -p src/zelvar/run
  for file in "$root/run"/*.cpp "$root/run"/*.h; do
    if [ -f "$file" ]; then cp "$file" src/zelvar/run/; fi
  done
fi
