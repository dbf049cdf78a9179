#!/usr/bin/env bash
# Sets up the machine, builds zelvar02 and runs the example on its bundled data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVAR_TESTS=OFF -DZELVAR_BENCHMARKS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target zelvar_example >/dev/null
./build/zelvar_example "$@"
