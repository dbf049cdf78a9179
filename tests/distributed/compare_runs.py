"""Compares the JSON of zelvar02-cluster-mpi with that of zelvar02-cluster on the same data and
options. Both must satisfy docs/result-schema.json. Then the two documents are walked side by
side: the same members in the same order, equal text, integers and flags (statuses, iteration
counts, starts, degeneracy marks, the best fit, classification, sizes, warnings), and numbers
(the rows of factors and axes up to their sign) equal up to the rounding of sums taken over blocks of rows instead of all rows at once:
|a - b| <= 1e-10 max(1, |a|). Prints the largest relative difference of the log-likelihoods.
   compare_runs.py SCHEMA ONE_PROCESS.json MPI.json"""
import json
import sys

import jsonschema

schema = json.load(open(sys.argv[1]))
one = json.load(open(sys.argv[2]))
mpi = json.load(open(sys.argv[3]))
for name, document in (("one process", one), ("mpi", mpi)):
    try:
        jsonschema.validate(document, schema)
    except jsonschema.ValidationError as error:
        sys.exit(f"compare_runs: the {name} JSON does not follow the schema: {error.message}")

problems = []


def signed_rows(value):
    """Every row of a matrix (or of each matrix of a list) times the sign of its largest entry:
    a triangular factor U with U'U = S, and the axes of an orientation, are fixed only up to the
    sign of each row, and sums in another order may flip it."""
    if value and isinstance(value[0], list):
        return [signed_rows(v) for v in value]
    sign = -1.0 if max(value, key=abs, default=0.0) < 0 else 1.0
    return [sign * v for v in value]


for document in (one, mpi):
    for fit in document["fits"]:
        for key in ("factor", "orientation"):
            if key in fit.get("estimate", {}):
                fit["estimate"][key] = signed_rows(fit["estimate"][key])


def walk(a, b, where):
    if len(problems) > 20:
        return
    if isinstance(a, bool) or isinstance(b, bool) or isinstance(a, str) or a is None:
        if a != b:
            problems.append(f"{where}: {a!r} vs {b!r}")
    elif isinstance(a, dict):
        if not isinstance(b, dict) or list(a) != list(b):
            problems.append(f"{where}: members {list(a)} vs {list(b) if isinstance(b, dict) else b}")
            return
        for key in a:
            walk(a[key], b[key], f"{where}.{key}")
    elif isinstance(a, list):
        if not isinstance(b, list) or len(a) != len(b):
            problems.append(f"{where}: a list of {len(a)} vs {b if not isinstance(b, list) else len(b)}")
            return
        for i, (x, y) in enumerate(zip(a, b)):
            walk(x, y, f"{where}[{i}]")
    elif isinstance(a, int) and isinstance(b, int):
        if a != b:
            problems.append(f"{where}: {a} vs {b}")
    elif isinstance(b, (int, float)):
        if abs(a - b) > 1e-10 * max(1.0, abs(a)):
            problems.append(f"{where}: {a!r} vs {b!r}")
    else:
        problems.append(f"{where}: {a!r} vs {b!r}")


walk({k: v for k, v in one.items() if k != "source"}, {k: v for k, v in mpi.items() if k != "source"}, "")
worst = max((abs(a["loglik"] - b["loglik"]) / abs(a["loglik"])
             for a, b in zip(one["fits"], mpi["fits"]) if a["loglik"] is not None
             and b["loglik"] is not None), default=0.0)
for p in problems:
    print("compare_runs:", p, file=sys.stderr)
print(f"compare_runs: {len(mpi['fits'])} fits, largest relative difference of the "
      f"log-likelihoods {worst:.2g}")
sys.exit(1 if problems else 0)
