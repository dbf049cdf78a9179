#!/usr/bin/env bash
# Sets up the machine, builds zelvar02 and runs zelvar02-cluster on the bundled data (Old
# Faithful: 272 eruptions, duration and waiting time): a VVV hierarchical start, every
# multivariate covariance model fitted for G = 1..9, the BIC table with the best fit marked, its
# parameters, and both plots (build/bic.png, build/classification.png). Extra arguments go to
# the program, e.g. `bash scripts/example.sh mydata.csv --groups 1:5`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zelvar02-cluster >/dev/null
./build/zelvar02-cluster --plot-bic build/bic.png --plot build/classification.png "$@"
echo "plots: build/bic.png build/classification.png"
