#!/usr/bin/env bash
# Installs what zelvar02 needs on a fresh Debian machine: the compiler and build tools, BLAS and
# LAPACK, GoogleTest and Google Benchmark, base R (the host the library is built for) with its
# package build tools (r-base-dev, for the R package in r/) and the Python peers used by the
# benchmarks.
set -euo pipefail
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
  build-essential cmake binutils pkg-config \
  libblas-dev liblapack-dev \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  r-base-core r-base-dev \
  python3 python3-numpy python3-scipy python3-sklearn libarmadillo-dev >/dev/null
