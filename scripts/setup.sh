#!/usr/bin/env bash
# Installs what zelvar02 needs on a fresh Debian machine: the compilers (GCC and Clang) and build
# tools, BLAS and LAPACK, GoogleTest and Google Benchmark, base R (the host the library is built
# for) with its package build tools (r-base-dev, for the R package in r/), the libraries of the
# program zelvar02-cluster (CLI11, libcsv, fast_float, cairo, nlohmann-json; jsonschema for its
# tests), the Python peers used by the benchmarks, and what the Python module (python/) builds
# and tests with (pybind11, pip, venv, pytest; pandas and matplotlib for its table and plots),
# and Open MPI for the distributed fit (distributed/).
# Only packages that are missing are installed: when everything is there already, it needs
# neither root nor the package manager.
set -euo pipefail
packages=(
  build-essential cmake binutils pkg-config clang clang-format libclang-rt-14-dev
  libblas-dev liblapack-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  r-base-core r-base-dev
  libcli11-dev libcsv-dev libfast-float-dev libcairo2-dev nlohmann-json3-dev python3-jsonschema
  python3 python3-numpy python3-scipy python3-sklearn libarmadillo-dev
  python3-dev python3-pip python3-venv python3-setuptools python3-wheel pybind11-dev
  python3-pybind11 python3-pytest python3-pandas python3-matplotlib
  libopenmpi-dev openmpi-bin
)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ "${#missing[@]}" -eq 0 ]; then exit 0; fi
echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
