# shellcheck shell=bash
# Sourced by the peer scripts: the conditions every peer benchmark shares.
#
# select_openblas: puts the installed OpenBLAS (pthread build, installed by install_openblas.sh
# when missing, without changing the machine's default BLAS) first on LD_LIBRARY_PATH for every
# process of the script, one thread each. ZELVAR_PEERS_BLAS_DIR overrides the directory; an empty
# string keeps the default BLAS.
#
# peer: runs a peer's command with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset. Some machines
# set them for old OpenBLAS builds; a current OpenBLAS then runs the kernels of the named core
# (Haswell) instead of the machine's own, which slows the peers by up to 1.6 at p >= 60. Only
# the peers' commands drop them; each peer prints the kernel it actually runs.
select_openblas() {
  local here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  export OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 GOTO_NUM_THREADS=1
  local blas_dir="${ZELVAR_PEERS_BLAS_DIR-/usr/lib/x86_64-linux-gnu/openblas-pthread}"
  if [ -n "$blas_dir" ]; then
    if [ ! -e "$blas_dir/libblas.so.3" ]; then
      bash "$here/install_openblas.sh"
    fi
    export LD_LIBRARY_PATH="$blas_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  fi
}

peer() {
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$@"
}
