"""Prints the peer table from the lines of em_peers_zelvar, em_peers_sklearn and
em_peers_armadillo: per row, the times per EM and ME iteration in milliseconds and the ratios
zelvar02 / peer (against the faster peer where two are named), with the target of each row."""
import math
import sys

# model, peers (sklearn type, armadillo type or None), data sets, target ratio
ROWS = [
    ("vii", ("spherical", None), [(100000, 8, 5), (1000000, 4, 4)], 0.5),
    ("vvi", ("diag", "diag"), [(100000, 8, 5), (1000000, 4, 4), (20000, 30, 4)], 0.5),
    ("eee", ("tied", None), [(100000, 8, 5), (20000, 30, 4)], 0.5),
    ("vvv", ("full", "full"), [(100000, 8, 5), (1000000, 4, 4), (20000, 30, 4)], 0.5),
]


def main():
    times = {}
    for line in open(sys.argv[1]):
        fields = line.split()
        key = (fields[0], fields[1], int(fields[2]), int(fields[3]), int(fields[4]))
        times[key] = [float(v) for v in fields[5:]]
    ms = lambda v: "n/a" if v is None or math.isnan(v) else f"{1e3 * v:.2f}"
    ratio = lambda a, b: "n/a" if a is None or b is None or math.isnan(a) or math.isnan(b) \
        else f"{a / b:.2f}"
    print("Time per iteration in ms (median of the runs); ratio = zelvar02 / faster peer.")
    print(f"{'model':6} {'(n, p, G)':16} {'zelvar EM':>10} {'zelvar ME':>10} {'sklearn':>9} "
          f"{'armadillo':>10} {'EM ratio':>9} {'ME ratio':>9} {'target':>7} met")
    for model, (sk, arma), sets, target in ROWS:
        for n, p, G in sets:
            em, me = times.get(("zelvar", model, n, p, G), [math.nan, math.nan])
            sk_time = times.get(("sklearn", sk, n, p, G), [math.nan])[0]
            arma_time = times.get(("armadillo", arma, n, p, G), [None])[0] if arma else None
            peers = [t for t in (sk_time, arma_time) if t is not None and not math.isnan(t)]
            best = min(peers) if peers else math.nan
            met = all(not math.isnan(v) and v / best <= target for v in (em, me))
            print(f"{model.upper():6} {str((n, p, G)):16} {ms(em):>10} {ms(me):>10} "
                  f"{ms(sk_time):>9} {ms(arma_time) if arma else '-':>10} "
                  f"{ratio(em, best):>9} {ratio(me, best):>9} {target:>7} "
                  f"{'yes' if met else 'no'}")
    if len(sys.argv) > 2 and sys.argv[2] == "all":
        print()
        print("Every model beside VVV on the same data (ms per iteration; ratio = model / VVV, "
              "target <= 1.5)")
        models = ["1e", "1v", "eii", "vii", "eei", "vvi", "evi", "vei", "eee", "vvv", "eev",
                  "vev"]
        for n, p, G in [(100000, 8, 5), (1000000, 4, 4), (20000, 30, 4)]:
            vvv = times.get(("zelvar", "vvv", n, p, G), [math.nan, math.nan])
            for model in models:
                em, me = times.get(("zelvar", model, n, p, G), [math.nan, math.nan])
                ok = all(not math.isnan(a) and a / b <= 1.5 for a, b in zip((em, me), vvv))
                print(f"{model.upper():6} {str((n, p, G)):16} {ms(em):>10} {ms(me):>10} "
                      f"{ratio(em, vvv[0]):>9} {ratio(me, vvv[1]):>9} {'yes' if ok else 'no'}")


if __name__ == "__main__":
    main()
