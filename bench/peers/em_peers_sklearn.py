"""Side-by-side EM timing, scikit-learn's side.

    em_peers_sklearn.py <dir> <kind> <n> <p> <G> <runs> <type>...

reads the data set that em_peers_zelvar wrote and prints one line per covariance type:
"sklearn TYPE kind n p G seconds blas loglik iterations": the median over runs of the time per
EM iteration; the BLAS numpy runs on (as threadpoolctl finds it loaded, limited to one thread,
with the architecture whose kernels it runs); and the log-likelihood after `iterations` EM
iterations from the same start as em_peers_zelvar's fit of as many iterations (CHECK_FIT), which
em_peers_table compares with that side's. Every
initialisation is explicit (weights_init, means_init, precisions_init), reg_covar = 0 and
tol = 0, so a fit of m iterations runs exactly m iterations (checked through n_iter_); the time
per iteration is the difference of fits of 2 and 6 iterations divided by 4, which cancels the
set-up and the final E-step that every fit performs.
"""
import os
import sys
import time
import warnings

import numpy as np
from threadpoolctl import threadpool_info, threadpool_limits
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import GaussianMixture

SHORT_FIT, LONG_FIT = 2, 6
# The iterations of em_peers_zelvar's long EM fit, whose log-likelihood it prints: both sides
# must reach the same value after as many iterations from the same start.
CHECK_FIT = {"overlap": 4, "separated": 2}


def read(directory, what, kind, n, p, G, shape):
    name = os.path.join(directory, f"{what}_{kind}_{n}_{p}_{G}.bin")
    return np.fromfile(name, dtype="<f8").reshape(shape, order="F")


def main():
    directory, data_kind = sys.argv[1], sys.argv[2]
    n, p, G, runs = (int(v) for v in sys.argv[3:7])
    types = sys.argv[7:]
    threadpool_limits(limits=1)
    np.ones((8, 8)) @ np.ones((8, 8))
    blas = "none"
    for pool in threadpool_info():
        if pool.get("user_api") == "blas":
            api = pool.get("internal_api")
            if api == "openblas":
                blas = (f"openblas-{pool.get('version')}/{pool.get('num_threads')}thr/"
                        f"{pool.get('architecture')}")
            else:
                blas = f"{api}:{os.path.basename(pool.get('filepath', ''))}"
            break
    read_set = lambda what, shape: read(directory, what, data_kind, n, p, G, shape)
    x = np.asfortranarray(read_set("x", (n, p)))
    x = np.ascontiguousarray(x)  # sklearn works on C-ordered data
    mu = read_set("mu", (p, G)).T.copy()
    sigma = read_set("sigma", (p, p, G))
    pooled = read_set("pooled", (p, p))
    pro = read_set("pro", (G,))
    warnings.simplefilter("ignore", ConvergenceWarning)
    for kind in types:
        if kind == "spherical":
            precisions = np.array([p / np.trace(sigma[:, :, k]) for k in range(G)])
        elif kind == "diag":
            precisions = np.array([1.0 / np.diag(sigma[:, :, k]) for k in range(G)])
        elif kind == "tied":
            precisions = np.linalg.inv(pooled)
        else:
            precisions = np.array([np.linalg.inv(sigma[:, :, k]) for k in range(G)])

        def fit(iterations, keep=None):
            model = GaussianMixture(n_components=G, covariance_type=kind, tol=0.0, reg_covar=0.0,
                                    max_iter=iterations, n_init=1, init_params="random_from_data",
                                    random_state=0, weights_init=pro, means_init=mu,
                                    precisions_init=precisions)
            start = time.perf_counter()
            model.fit(x)
            seconds = time.perf_counter() - start
            if model.n_iter_ != iterations:
                raise SystemExit(f"sklearn {kind}: {model.n_iter_} of {iterations} iterations")
            if keep is not None:
                keep.append(model)
            return seconds

        values = sorted((fit(LONG_FIT) - fit(SHORT_FIT)) / (LONG_FIT - SHORT_FIT)
                        for _ in range(runs))
        # lower_bound_ is the mean log-likelihood of the last iteration's E-step, at the
        # parameters before its M-step: the value an em entry point returns in eps.
        check, checked = CHECK_FIT[data_kind], []
        fit(check, checked)
        loglik = checked[0].lower_bound_ * n
        print(f"sklearn {kind} {data_kind} {n} {p} {G} {values[len(values) // 2]:.6g} {blas} "
              f"{loglik:.17g} {check}", flush=True)


if __name__ == "__main__":
    main()
