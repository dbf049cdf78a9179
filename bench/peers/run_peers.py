#!/usr/bin/python3
"""The whole clustering run of zelvar02-cluster beside a scikit-learn loop, on the same data.

    run_peers.py PROGRAM WORK_DIR [runs]

Seeded data: n = 100000 observations in p = 8 dimensions from G = 5 Gaussian components with
random full covariances. zelvar02-cluster runs the four models it shares with scikit-learn
(VII, VVI, EEE, VVV) for G = 1..9, once with one thread and once with all cores;
scikit-learn's GaussianMixture runs covariance types spherical, diag, tied, full with
n_components 1..9 at its defaults (one k-means start, tol 1e-3, max_iter 100, reg_covar 1e-6),
single-threaded. Every time is the median of `runs` repetitions (default 5). Printed: per
(model, G) time, log-likelihood and BIC side by side, totals and ratios, the share of cells
where the tool's log-likelihood is at least scikit-learn's, and each side's chosen pair with its
adjusted Rand index against the true labels.
"""
import json
import os
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import adjusted_rand_score
from sklearn.mixture import GaussianMixture

N, P, TRUE_G, SEED = 100000, 8, 5, 20261221
PAIRS = [("VII", "spherical"), ("VVI", "diag"), ("EEE", "tied"), ("VVV", "full")]
GROUPS = range(1, 10)


def make_data():
    rng = np.random.default_rng(SEED)
    means = rng.normal(0.0, 4.0, size=(TRUE_G, P))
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
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([program, data, "-q", "--threads", str(threads), "-m", "VII,VVI,EEE,VVV",
                        "-G", "1:9", "--json", json_path, "-o", rows_path],
                       check=True, stdout=subprocess.DEVNULL)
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


def main():
    program, work = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    os.makedirs(work, exist_ok=True)
    x, labels = make_data()
    data = os.path.join(work, "data.csv")
    np.savetxt(data, x, delimiter=",", fmt="%.17g",
               header=",".join(f"x{j + 1}" for j in range(P)), comments="")

    wall_1, fit_1, result, classes = run_tool(program, data, work, 1, runs)
    wall_all, _, result_all, _ = run_tool(program, data, work, 0, runs)
    same = [f["loglik"] for f in result["fits"]] == [f["loglik"] for f in result_all["fits"]]
    sk = run_sklearn(x, runs)

    fits = {(f["model"], f["G"]): f for f in result["fits"]}
    print(f"n = {N}, p = {P}, {TRUE_G} true components; medians of {runs} runs; "
          f"zelvar02-cluster single-threaded vs scikit-learn single-threaded\n")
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
    print(f"\ntool, whole run (read, start, 36 fits), 1 thread: {wall_1:.2f} s "
          f"({wall_1 / sk_total:.3f} x scikit-learn); all cores ({os.cpu_count()}): "
          f"{wall_all:.2f} s ({wall_all / sk_total:.3f} x); scikit-learn, 36 fits: {sk_total:.2f} s")
    print(f"tool log-likelihood >= scikit-learn's in {at_least} of {cells} cells "
          f"({100.0 * at_least / cells:.0f}%); 1 thread and all cores identical: {same}")
    best = result["best"]
    ari = adjusted_rand_score(labels, classes)
    kind, G = max(sk, key=lambda key: sk[key][2])
    sk_ari = adjusted_rand_score(labels, sk[(kind, G)][3].predict(x))
    print(f"chosen: tool {best['model']} G={best['G']} (ARI {ari:.4f}); "
          f"scikit-learn {kind} G={G} (ARI {sk_ari:.4f})")


if __name__ == "__main__":
    main()
