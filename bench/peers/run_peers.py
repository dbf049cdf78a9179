#!/usr/bin/python3
"""The whole clustering run of zelvar02-cluster beside a scikit-learn loop, on the same data.

    run_peers.py PROGRAM WORK_DIR [runs]

Seeded data: n = 100000 observations in p = 8 dimensions from G = 5 Gaussian components with
random full covariances, in two twins that differ only in how far apart the means are:
"separated" (means of sd 4 per coordinate, most memberships below 1e-16) and "overlapping"
(means of sd 1, the components overlap and few memberships vanish). zelvar02-cluster runs the four models it shares with scikit-learn
(VII, VVI, EEE, VVV) for G = 1..9, once with one thread and once with all cores;
scikit-learn's GaussianMixture runs covariance types spherical, diag, tied, full with
n_components 1..9 at its defaults (one k-means start, tol 1e-3, max_iter 100, reg_covar 1e-6),
single-threaded. Every time is the median of `runs` repetitions (default 5). Printed per data
set: per (model, G) time, log-likelihood and BIC side by side, totals and ratios, the share of
cells where the tool's log-likelihood is at least scikit-learn's, each side's chosen pair with
its adjusted Rand index against the true labels, and both log-likelihoods at the tool's chosen
pair. The first line names the BLAS and the kernels scikit-learn runs (threadpoolctl).

This process is a peer's: run_peers.sh starts it without OPENBLAS_CORETYPE and
OPENBLAS_L2_SIZE, and it gives the tool's processes back the values they had
(ZELVAR_INHERITED_OPENBLAS, "NAME=VALUE" lines).
"""
import json
import os
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np
import sklearn
from threadpoolctl import threadpool_info, threadpool_limits
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import adjusted_rand_score
from sklearn.mixture import GaussianMixture

N, P, TRUE_G, SEED = 100000, 8, 5, 20261221
# The standard deviation of the true means per coordinate, per data set; the covariances have
# eigenvalues between 0.2 and about 3.
TWINS = [("separated", 4.0), ("overlapping", 1.0)]
PAIRS = [("VII", "spherical"), ("VVI", "diag"), ("EEE", "tied"), ("VVV", "full")]
GROUPS = range(1, 10)


def make_data(spread):
    """The same draws for both twins: only the means' spread differs."""
    rng = np.random.default_rng(SEED)
    means = rng.normal(0.0, spread, size=(TRUE_G, P))
    labels = rng.choice(TRUE_G, size=N, p=[0.3, 0.25, 0.2, 0.15, 0.1])
    x = np.empty((N, P))
    for k in range(TRUE_G):
        a = rng.normal(size=(P, P))
        cov = a @ a.T / P + 0.2 * np.eye(P)
        rows = labels == k
        x[rows] = rng.multivariate_normal(means[k], cov, size=rows.sum())
    return x, labels


def run_tool(program, data, work, threads, runs):
    """Median wall time of the whole program, the per-fit times and the last JSON result."""
    walls, per_fit, result = [], {}, None
    json_path, rows_path = os.path.join(work, "tool.json"), os.path.join(work, "rows.csv")
    env = dict(os.environ)
    for line in os.environ.get("ZELVAR_INHERITED_OPENBLAS", "").splitlines():
        name, _, value = line.partition("=")
        if name:
            env[name] = value
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([program, data, "-q", "--threads", str(threads), "-m", "VII,VVI,EEE,VVV",
                        "-G", "1:9", "--json", json_path, "--timings", "-o", rows_path],
                       check=True, stdout=subprocess.DEVNULL, env=env)
        walls.append(time.perf_counter() - start)
        result = json.load(open(json_path))
        for f in result["fits"]:
            per_fit.setdefault((f["model"], f["G"]), []).append(f["seconds"])
    classes = np.loadtxt(rows_path, delimiter=",", skiprows=1, usecols=1)
    return statistics.median(walls), {k: statistics.median(v) for k, v in per_fit.items()}, \
        result, classes


def run_sklearn(x, runs):
    warnings.simplefilter("ignore", ConvergenceWarning)
    cells = {}
    for _, kind in PAIRS:
        for G in GROUPS:
            times = []
            for _ in range(runs):
                model = GaussianMixture(n_components=G, covariance_type=kind, random_state=0)
                start = time.perf_counter()
                model.fit(x)
                times.append(time.perf_counter() - start)
            loglik = model.score(x) * len(x)
            cells[(kind, G)] = (statistics.median(times), loglik, -model.bic(x), model)
    return cells


def blas_in_use():
    """The BLAS numpy runs on, with the kernels' architecture, as threadpoolctl finds it."""
    np.ones((8, 8)) @ np.ones((8, 8))
    for pool in threadpool_info():
        if pool.get("user_api") == "blas":
            return (f"{pool.get('internal_api')} {pool.get('version')}, "
                    f"{pool.get('num_threads')} thread(s), architecture "
                    f"{pool.get('architecture')} ({os.path.basename(pool.get('filepath', ''))})")
    return "none found"


def membership_floor_share(x, labels):
    """The share of memberships below 1e-16 under the true partition's full-covariance
    estimates: how well separated a data set is."""
    model = GaussianMixture(n_components=TRUE_G, covariance_type="full", max_iter=1,
                            means_init=np.array([x[labels == k].mean(0) for k in range(TRUE_G)]),
                            random_state=0)
    warnings.simplefilter("ignore", ConvergenceWarning)
    model.fit(x)
    return float(np.mean(model.predict_proba(x) < 1e-16))


def report(name, program, work, runs, spread, cores):
    x, labels = make_data(spread)
    data = os.path.join(work, f"data_{name}.csv")
    np.savetxt(data, x, delimiter=",", fmt="%.17g",
               header=",".join(f"x{j + 1}" for j in range(P)), comments="")

    wall_1, fit_1, result, classes = run_tool(program, data, work, 1, runs)
    wall_all, _, result_all, _ = run_tool(program, data, work, 0, runs)
    same = [f["loglik"] for f in result["fits"]] == [f["loglik"] for f in result_all["fits"]]
    sk = run_sklearn(x, runs)

    fits = {(f["model"], f["G"]): f for f in result["fits"]}
    print(f"\n## {name}: n = {N}, p = {P}, {TRUE_G} true components, means of sd {spread}; "
          f"memberships below 1e-16: {100 * membership_floor_share(x, labels):.0f}%; medians of "
          f"{runs} runs; zelvar02-cluster single-threaded vs scikit-learn single-threaded\n")
    print("| model / type | G | tool s | sklearn s | tool loglik | sklearn loglik | tool BIC "
          "| sklearn BIC |")
    print("|---|---|---|---|---|---|---|---|")
    at_least, cells = 0, 0
    for model, kind in PAIRS:
        for G in GROUPS:
            f = fits[(model, G)]
            t_sk, ll_sk, bic_sk, _ = sk[(kind, G)]
            ll = f["loglik"]
            tool_ll = "failed: " + f["status"] if ll is None else f"{ll:.1f}"
            tool_bic = "-" if f["bic"] is None else f"{f['bic']:.1f}"
            print(f"| {model} / {kind} | {G} | {fit_1[(model, G)]:.3f} | {t_sk:.3f} | {tool_ll} "
                  f"| {ll_sk:.1f} | {tool_bic} | {bic_sk:.1f} |")
            cells += 1
            if ll is not None and ll >= ll_sk - 1e-9 * abs(ll_sk):
                at_least += 1
    sk_total = sum(v[0] for v in sk.values())
    # On one thread a fit's seconds hold all of its own work (its sample fits from every start,
    # their E-steps on all data, the finish and the criteria): the rest of the run's wall time
    # is the reading, the input's copy, the agglomerations, k-means and the output.
    in_fits = sum(fit_1.values())
    print(f"\n{name}: tool, whole run (read, start, 36 fits), 1 thread: {wall_1:.2f} s "
          f"({wall_1 / sk_total:.3f} x scikit-learn); all cores ({cores}): "
          f"{wall_all:.2f} s ({wall_all / sk_total:.3f} x); scikit-learn, 36 fits: {sk_total:.2f} s")
    print(f"{name}: tool, 1 thread: {in_fits:.2f} s in the 36 fits (sample fits, E-steps and "
          f"finishes), {wall_1 - in_fits:.2f} s outside them (reading, agglomerations, k-means, "
          f"output)")
    print(f"{name}: tool log-likelihood >= scikit-learn's in {at_least} of {cells} cells "
          f"({100.0 * at_least / cells:.0f}%); 1 thread and all cores identical: {same}")
    best = result["best"]
    ari = adjusted_rand_score(labels, classes)
    kind, G = max(sk, key=lambda key: sk[key][2])
    sk_ari = adjusted_rand_score(labels, sk[(kind, G)][3].predict(x))
    print(f"{name}: chosen: tool {best['model']} G={best['G']} (ARI {ari:.4f}); "
          f"scikit-learn {kind} G={G} (ARI {sk_ari:.4f})")
    chosen = fits[(best["model"], best["G"])]["loglik"]
    peer = sk[(dict(PAIRS)[best["model"]], best["G"])][1]
    print(f"{name}: log-likelihood at the tool's chosen pair: tool {chosen:.2f}, scikit-learn "
          f"{peer:.2f} (tool {'at least' if chosen >= peer else 'below'} the peer's)")


def main():
    program, work = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    os.makedirs(work, exist_ok=True)
    threadpool_limits(limits=1)
    cores = len(os.sched_getaffinity(0))
    print(f"scikit-learn {sklearn.__version__} on {blas_in_use()}; {cores} CPUs in this "
          f"process's affinity mask")
    for name, spread in TWINS:
        report(name, program, work, runs, spread, cores)


if __name__ == "__main__":
    main()
