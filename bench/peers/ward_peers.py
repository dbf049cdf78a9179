"""Side-by-side peer: scipy's Ward linkage on the data file written by ward_peers_driver.

Usage: ward_peers.py <data file> <runs> <costs file>
       ward_peers.py --blas      the BLAS numpy runs on and its kernels' architecture
Prints one line per run (seconds, for linkage alone, which forms the condensed distances
itself), then the peak resident set (VmHWM, MiB) and the resident set before the data were
read, then the largest relative difference between its merge heights and sqrt(2 c) for our
costs c (both sorted), a cross-check of the two hierarchies.
"""
import sys
import time

import numpy as np
from scipy.cluster.hierarchy import linkage


def resident_peak_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return float(line.split()[1]) / 1024.0
    return -1.0


def blas_in_use():
    from threadpoolctl import threadpool_info
    np.ones((8, 8)) @ np.ones((8, 8))
    for pool in threadpool_info():
        if pool.get("user_api") == "blas":
            return (f"{pool.get('internal_api')} {pool.get('version')}, {pool.get('num_threads')} "
                    f"thread(s), architecture {pool.get('architecture')}")
    return "none found"


def main():
    if sys.argv[1:] == ["--blas"]:
        print(blas_in_use())
        return
    path, runs, costs_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    before = resident_peak_mib()
    with open(path, "rb") as data_file:
        n, p = np.fromfile(data_file, dtype=np.int32, count=2)
        x = np.fromfile(data_file, dtype=np.float64, count=n * p).reshape((p, n)).T.copy()
    tree = None
    for _ in range(runs):
        start = time.perf_counter()
        tree = linkage(x, method="ward")
        print(f"{time.perf_counter() - start:.6f}")
    print(f"peak {resident_peak_mib():.1f} before {before:.1f}")
    ours = np.sort(np.sqrt(2.0 * np.fromfile(costs_path, dtype=np.float64)))
    theirs = np.sort(tree[:, 2])
    scale = max(theirs.max(), 1e-300)
    print(f"height difference {np.max(np.abs(ours - theirs)) / scale:.3g}")


if __name__ == "__main__":
    main()
