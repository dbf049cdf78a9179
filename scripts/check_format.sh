#!/usr/bin/env bash
# Every C and C++ file the repository tracks is laid out as .clang-format says (Debian's
# clang-format). Prints the offending places and fails if one is not; reformat with
# `clang-format -i FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run -Werror "${files[@]}"
echo "format: ${#files[@]} files match .clang-format"
