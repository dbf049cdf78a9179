#!/usr/bin/env bash
# The distributed fit under mpiexec: 1 to 4 processes over shared memory and over TCP on the
# loopback interface must write identical bits (mpi_fit_check also checks each fit against the
# one-process fit).   mpi_bits.sh MPI_FIT_CHECK MPIEXEC
set -euo pipefail
check=$1 mpiexec=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Open MPI refuses to start as root unless told; CI runs as root in a container.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OPENBLAS_NUM_THREADS=1
transports=("shared memory:--mca btl self,vader" "tcp loopback:--mca btl self,tcp --mca btl_tcp_if_include lo")
for transport in "${transports[@]}"; do
  name=${transport%%:*} options=${transport#*:}
  for P in 1 2 3 4; do
    # shellcheck disable=SC2086
    "$mpiexec" -n "$P" --oversubscribe $options "$check" "$dir/$P-${name// /_}.txt" >/dev/null
    if ! cmp -s "$dir/1-shared_memory.txt" "$dir/$P-${name// /_}.txt"; then
      echo "mpi_bits: $P processes over $name differ from 1 process" >&2
      exit 1
    fi
    echo "mpi_bits: $P processes over $name: identical"
  done
done
