#!/usr/bin/env bash
# Installs the built library into a scratch prefix and builds two consumers against it: a C
# program through pkg-config, and a CMake project through find_package(zelvar02).
set -euo pipefail
build=$1
source_root=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
libdir=$(find "$scratch/prefix" -name zelvar02.pc -printf '%h\n' | head -1)

export PKG_CONFIG_PATH="$libdir"
cc "$source_root/tests/frame/consumer/consumer.c" $(pkg-config --cflags --libs zelvar02) -lm \
  -o "$scratch/consumer_pc"
"$scratch/consumer_pc"

cmake -S "$source_root/tests/frame/consumer" -B "$scratch/consumer_build" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer_build" >/dev/null
LD_LIBRARY_PATH="$(dirname "$(find "$scratch/prefix" -name zelvar02.so | head -1)")" \
  "$scratch/consumer_build/consumer"
