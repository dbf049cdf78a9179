#!/usr/bin/env bash
# Sets up the machine, builds zelvar02 and runs the clustering tool on the bundled data (Old
# Faithful: 272 eruptions, duration and waiting time): a Ward hierarchy, then every
# multivariate covariance model fitted by ME from it, compared by BIC.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zelvar_cluster >/dev/null
./build/zelvar_cluster "$@"
