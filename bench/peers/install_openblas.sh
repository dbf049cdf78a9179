#!/usr/bin/env bash
# Installs OpenBLAS (pthread build) for the peer timings without changing the machine's default
# BLAS and LAPACK: Debian's package makes itself the default through the alternatives system,
# so the alternatives in force before are put back. The peer scripts select OpenBLAS per
# process with LD_LIBRARY_PATH.
set -euo pipefail
arch_dir=/usr/lib/x86_64-linux-gnu
if [ -e "$arch_dir/openblas-pthread/libblas.so.3" ]; then exit 0; fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
names=(libblas.so.3-x86_64-linux-gnu liblapack.so.3-x86_64-linux-gnu)
before=()
for name in "${names[@]}"; do
  before+=("$(update-alternatives --query "$name" 2>/dev/null | sed -n 's/^Value: //p')")
done
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends libopenblas0-pthread >/dev/null
for index in "${!names[@]}"; do
  if [ -n "${before[$index]}" ]; then
    "${sudo_cmd[@]}" update-alternatives --set "${names[$index]}" "${before[$index]}" >/dev/null
  fi
done
