"""The clustering run from Python against the program, on the same data and options.

    python_run.py PROGRAM WORK_DIR [runs]

The data are bench/peers/run_peers.py's (n = 100000, p = 8, 5 components; both of its twins,
separated and overlapping means). The program reads
them from a CSV file (`-q`, no output file); Python gets them as the C-ordered float64 array
they were made as. Each time is the median of `runs` repetitions, once with one thread and once
with all cores. Printed per data set: both times, their ratio, and whether the two tables
agree.
"""
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent / "peers"))
from run_peers import P, TWINS, make_data  # noqa: E402

from zelvar02 import MixtureSelection  # noqa: E402

MODELS = ["VII", "VVI", "EEE", "VVV"]


def program_time(program, data, threads, runs, json_path=None):
    command = [program, data, "-q", "--threads", str(threads), "-m", ",".join(MODELS),
               "-G", "1:9"]
    if json_path:
        command += ["--json", json_path]
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def python_time(X, threads, runs):
    times, selection = [], None
    for _ in range(runs):
        start = time.perf_counter()
        selection = MixtureSelection(models=MODELS, n_components=range(1, 10),
                                     threads=threads).fit(X)
        times.append(time.perf_counter() - start)
    return statistics.median(times), selection


def main():
    program, work = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    print(f"models {' '.join(MODELS)}, G = 1..9; medians of {runs} runs\n")
    print("| data | threads | program s | Python s | Python / program | same BIC in every cell |")
    print("|---|---|---|---|---|---|")
    for name, spread in TWINS:
        X, _ = make_data(spread)
        data = os.path.join(work, f"data_{name}.csv")
        np.savetxt(data, X, delimiter=",", fmt="%.17g",
                   header=",".join(f"x{j + 1}" for j in range(P)), comments="")
        json_path = os.path.join(work, "result.json")
        program_time(program, data, 0, 1, json_path)
        expected = json.load(open(json_path))["fits"]
        for threads, label in ((1, "1"), (0, f"all ({os.cpu_count()})")):
            program_seconds = program_time(program, data, threads, runs)
            python_seconds, selection = python_time(X, threads, runs)
            same = all((row["bic"] == fit["bic"]) if fit["bic"] is not None else
                       np.isnan(row["bic"]) for row, fit in zip(selection.table_, expected))
            print(f"| {name} (n = {X.shape[0]}, p = {X.shape[1]}) | {label} | "
                  f"{program_seconds:.3f} | {python_seconds:.3f} | "
                  f"{python_seconds / program_seconds:.3f} | {same} |")


if __name__ == "__main__":
    main()
