"""Compares the JSON of zelvar02-cluster-mpi with that of zelvar02-cluster --one-start on the
same data: every fit the one-process run completed has the same iteration count and a
log-likelihood within 1e-10 relative, failed fits fail in both, and the best (model, G) is the
same. Prints the largest relative difference.   compare_runs.py ONE_PROCESS.json MPI.json"""
import json
import sys

one = json.load(open(sys.argv[1]))
mpi = json.load(open(sys.argv[2]))
usable = ("converged", "iteration limit")
by_key = {(f["model"], f["G"]): f for f in one["fits"]}
worst, problems = 0.0, []
for fit in mpi["fits"]:
    ref = by_key[(fit["model"], fit["groups"])]
    ref_ok = ref["status"] in usable
    if ("log_likelihood" in fit) != ref_ok:
        problems.append(f"{fit['model']} G={fit['groups']}: {fit['status']} vs {ref['status']}")
        continue
    if not ref_ok:
        continue
    rel = abs(fit["log_likelihood"] - ref["loglik"]) / abs(ref["loglik"])
    worst = max(worst, rel)
    if rel > 1e-10 or fit["iterations"] != ref["iterations"]:
        problems.append(f"{fit['model']} G={fit['groups']}: loglik {fit['log_likelihood']!r} vs "
                        f"{ref['loglik']!r}, iterations {fit['iterations']} vs {ref['iterations']}")
best = (mpi["best"]["model"], mpi["best"]["groups"])
if best != (one["best"]["model"], one["best"]["G"]):
    problems.append(f"best {best} vs {(one['best']['model'], one['best']['G'])}")
for p in problems:
    print("compare_runs:", p, file=sys.stderr)
print(f"compare_runs: {len(mpi['fits'])} fits, largest relative difference {worst:.2g}")
sys.exit(1 if problems else 0)
