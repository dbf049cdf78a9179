"""Prints the peer tables from the lines of em_peers_zelvar, em_peers_sklearn and
em_peers_armadillo (one line per side, model, data kind, data set and round): per row the
medians over the rounds of the times per EM and ME iteration in milliseconds on overlapping
components, the ratios zelvar02 / faster peer on overlapping and on separated components with
the target of the row, the BLAS each side loaded and the share of exact-zero memberships; then
the p curve of VVV and EEE (time per iteration / p^2 and its rise from one p to the next).
Lines "peak <GFlop/s> <isa>" (machine_peak) add the floor of VVV and EEE: the least arithmetic
an iteration of theirs performs, set against the machine's multiply-add rate and the target.

The lines of zelvar02 and scikit-learn also carry the log-likelihood each reached after the same
number of EM iterations from the same start; the script fails (exit status 1, after the tables)
if any pair of them differs by more than LOGLIK_TOLERANCE relative, or if their iteration
counts differ, since then the two sides did not do the same work."""
import math
import statistics
import sys

FAST_SETS = [(100000, 8, 5), (1000000, 4, 4)]
WIDE_SETS = [(20000, 30, 4), (20000, 60, 4), (20000, 65, 4), (20000, 100, 4), (5000, 200, 3)]
# model, peers (sklearn type, armadillo type or None); target per data set
ROWS = [("vii", ("spherical", None)), ("vvi", ("diag", "diag")), ("eee", ("tied", None)),
        ("vvv", ("full", "full"))]
TARGET = {s: 0.33 for s in FAST_SETS} | {s: 0.5 for s in WIDE_SETS}
TARGET[(20000, 100, 4)] = TARGET[(5000, 200, 3)] = 0.8
TARGET[(20000, 65, 4)] = None  # measured beside the others, no target of its own
# The share of the machine's rate VVV and EEE are to sustain on the target rows (floor table).
RATE_TARGET = 0.6
CURVE = [8, 16, 32, 48, 64, 65, 96, 128, 192, 256]
CLIFF = 1.3
MAX_BLOCKED = 64  # above, EEE pools its components into one fold and solves once per row
# Both sides compute the same EM iterations in different orders of rounding (an orthogonal
# factor against a formed covariance); over a few iterations on these data sets the
# log-likelihoods have agreed to about 1e-13 relative.
LOGLIK_TOLERANCE = 1e-9


def floor_flops(model, n, p, G):
    """The multiplies and adds an EM or ME iteration of VVV or EEE performs at the least.
    The M-step folds every weighted row into a triangular factor by Householder reflections
    (2 p (p - 1) per row: per column pair of the stacked block a product and an update, each a
    multiply and an add per row), the E-step solves a triangular system per row (p^2: a
    multiply and a subtraction per pair m < j, a division per j, then |v|^2). VVV and EEE up to
    64 variables do both per component (their operation order is fixed there); EEE above folds
    n pooled rows once, solves once per row and takes G distances (3 p each). Means, fills,
    the posterior normalization and the factors' own work come on top, so this is a floor."""
    if model == "eee" and p > MAX_BLOCKED:
        return n * (2 * p * (p - 1) + p * p + 3 * p * G)
    return n * G * (2 * p * (p - 1) + p * p)


def short_blas(label):
    if label.startswith("openblas-"):
        version, _, rest = label[len("openblas-"):].partition("/")
        threads, _, core = rest.partition("/")
        return f"ob{version}x{threads.replace('thr', '')}" + (f":{core}" if core else "")
    return "ref" if label.startswith("reference") else label


def main():
    samples, blas, zeros, peaks, logliks = {}, {}, {}, [], {}
    for line in open(sys.argv[1]):
        f = line.split()
        if f and f[0] == "peak":
            peaks.append((float(f[1]), f[2]))
            continue
        side, model, kind = f[0], f[1], f[2]
        key = (side, model, kind, int(f[3]), int(f[4]), int(f[5]))
        count = 2 if side == "zelvar" else 1
        values = [float(v) for v in f[6:6 + count]]
        samples.setdefault(key, []).append(values)
        blas.setdefault(side, set()).add(f[6 + count])
        if side == "zelvar" and len(f) > 7 + count:
            zeros[(model,) + key[2:]] = float(f[7 + count])
        check = 8 + count if side == "zelvar" else 7 + count
        if side in ("zelvar", "sklearn") and len(f) > check + 1:
            logliks.setdefault(key, set()).add((float(f[check]), int(f[check + 1])))
    times = {k: [statistics.median(v[i] for v in vs) for i in range(len(vs[0]))]
             for k, vs in samples.items()}
    # Rounds: the samples of one table row (a data set of the curve that is also a table set
    # gets two samples per round).
    rounds = min((len(v) for k, v in samples.items() if k[4] != 65), default=0)
    nan = [math.nan, math.nan]
    ms = lambda v: "n/a" if v is None or math.isnan(v) else f"{1e3 * v:.2f}"
    rat = lambda a, b: "n/a" if math.isnan(a) or math.isnan(b) else f"{a / b:.2f}"

    print(f"Time per iteration in ms, median of {rounds} interleaved rounds, one thread; "
          "ratio = zelvar02 / faster peer.")
    print("BLAS loaded: " + "; ".join(f"{side} {', '.join(sorted(labels))}"
                                      for side, labels in sorted(blas.items())))
    print("Data: overlapping components (default); 'sep' = well-separated clusters. "
          "zeros = share of exact-0 memberships (VVV EM, overlap / sep).")
    print(f"{'model':5} {'(n, p, G)':16} {'zel EM':>8} {'zel ME':>8} {'sklearn':>8} "
          f"{'arma':>8} {'EM rat':>6} {'ME rat':>6} {'sepEM':>6} {'sepME':>6} {'target':>6} "
          f"{'met':3} {'BLAS zel/skl/arma':22} zeros")
    for model, (sk, arma) in ROWS:
        for n, p, G in FAST_SETS + WIDE_SETS:
            if ("zelvar", model, "overlap", n, p, G) not in times:
                continue  # a data set left out of this run (ZELVAR_PEERS_SETS)
            ratios, cells = [], {}
            for kind in ("overlap", "separated"):
                em, me = times.get(("zelvar", model, kind, n, p, G), nan)
                sk_time = times.get(("sklearn", sk, kind, n, p, G), [math.nan])[0]
                arma_time = times.get(("armadillo", arma, kind, n, p, G), [math.nan])[0] \
                    if arma else math.nan
                peers = [t for t in (sk_time, arma_time) if not math.isnan(t)]
                best = min(peers) if peers else math.nan
                cells[kind] = (em, me, sk_time, arma_time, best)
                if kind == "overlap":
                    ratios = [em / best, me / best]
            em, me, sk_time, arma_time, best = cells["overlap"]
            sem, sme, _, _, sbest = cells["separated"]
            target = TARGET[(n, p, G)]
            met = "-" if target is None else \
                ("yes" if all(not math.isnan(r) and r <= target for r in ratios) else "no")
            labels = "/".join(short_blas(next(iter(sorted(blas.get(s, {"?"})))))
                              for s in ("zelvar", "sklearn", "armadillo"))
            zero = "/".join(f"{zeros.get((model, k, n, p, G), math.nan):.2f}"
                            for k in ("overlap", "separated"))
            print(f"{model.upper():5} {str((n, p, G)):16} {ms(em):>8} {ms(me):>8} "
                  f"{ms(sk_time):>8} {ms(arma_time) if arma else '-':>8} {rat(em, best):>6} "
                  f"{rat(me, best):>6} {rat(sem, sbest):>6} {rat(sme, sbest):>6} "
                  f"{target if target else '-':>6} {met:3} {labels:22} {zero}")

    floor_rows = [(m, s) for m in ("eee", "vvv") for s in FAST_SETS + WIDE_SETS
                  if TARGET[s] is not None and ("zelvar", m, "overlap") + s in times]
    if peaks and floor_rows:
        peak, isa = max(peaks)
        print()
        print(f"Floor of VVV and EEE: least multiplies and adds per iteration (floor_flops) at "
              f"the machine's best measured rate, {peak:.1f} GFlop/s ({isa}, separate multiply "
              f"and add, best of {len(peaks)} measurements in this run). 'need' = floor / "
              f"(target x faster peer): the share of that rate a side would have to sustain to "
              f"meet the target (over 1: no code performing these operations can); 'zel' = "
              f"floor / zelvar02's time, the share it sustains.")
        print(f"'rate' says whether zel EM and ME reach {RATE_TARGET} of the rate.")
        print(f"{'model':5} {'(n, p, G)':16} {'GFlop':>7} {'floor ms':>9} {'target ms':>9} "
              f"{'need':>6} {'zel EM':>6} {'zel ME':>6} {'rate':>4}")
        for model, (n, p, G) in floor_rows:
            peers = dict(ROWS)[model]
            target = TARGET[(n, p, G)]
            em, me = times[("zelvar", model, "overlap", n, p, G)]
            peer_times = [times.get((side, t, "overlap", n, p, G), [math.nan])[0]
                          for side, t in zip(("sklearn", "armadillo"), peers) if t]
            best = min((t for t in peer_times if not math.isnan(t)), default=math.nan)
            flops = floor_flops(model, n, p, G)
            floor = flops / (peak * 1e9)
            share = lambda t: "n/a" if math.isnan(t) else f"{floor / t:.2f}"
            rate = "yes" if min(floor / em, floor / me) >= RATE_TARGET else "no"
            print(f"{model.upper():5} {str((n, p, G)):16} {flops / 1e9:>7.2f} "
                  f"{1e3 * floor:>9.2f} {ms(target * best):>9} {share(target * best):>6} "
                  f"{share(em):>6} {share(me):>6} {rate:>4}")

    # The p points measured (ZELVAR_PEERS_CURVE may leave some or all out).
    curve = [p for p in CURVE if ("zelvar", "vvv", "overlap", 20000, p, 4) in times]
    if curve:
        print()
        print(f"p curve, zelvar02 alone, n = 20000, G = 4, overlapping components: ms per "
              f"iteration, ns per iteration / p^2, rise = (t/p^2) / (t/p^2 at the previous p), "
              f"cliff if a rise > {CLIFF}")
        for model in ("vvv", "eee"):
            print(f"{model.upper():5} {'p':>4} {'EM ms':>9} {'EM /p^2':>8} {'rise':>5} "
                  f"{'ME ms':>9} {'ME /p^2':>8} {'rise':>5}")
            previous, worst = None, [0.0, 0.0]
            for p in curve:
                em, me = times.get(("zelvar", model, "overlap", 20000, p, 4), nan)
                scaled = [1e9 * em / p ** 2, 1e9 * me / p ** 2]
                rises = [s / q for s, q in zip(scaled, previous)] if previous else [math.nan] * 2
                worst = [max(w, r) if not math.isnan(r) else w for w, r in zip(worst, rises)]
                fmt = lambda r: "" if math.isnan(r) else f"{r:.2f}"
                print(f"{'':5} {p:>4} {ms(em):>9} {scaled[0]:>8.1f} {fmt(rises[0]):>5} "
                      f"{ms(me):>9} {scaled[1]:>8.1f} {fmt(rises[1]):>5}")
                previous = scaled
            print(f"{'':5} largest rise EM {worst[0]:.2f}, ME {worst[1]:.2f}: "
                  f"{'no cliff' if max(worst) <= CLIFF else 'cliff'}")

    failures = check_logliks(logliks)
    if len(sys.argv) > 2 and sys.argv[2] == "all":
        print()
        print("Every model beside VVV on the same overlapping data (ms per iteration; "
              "ratio = model / VVV, target <= 1.5)")
        models = ["1e", "1v", "eii", "vii", "eei", "vvi", "evi", "vei", "eee", "vvv", "eev",
                  "vev"]
        for n, p, G in FAST_SETS + WIDE_SETS:
            if ("zelvar", "vvv", "overlap", n, p, G) not in times:
                continue
            vvv = times.get(("zelvar", "vvv", "overlap", n, p, G), nan)
            for model in models:
                em, me = times.get(("zelvar", model, "overlap", n, p, G), nan)
                ok = all(not math.isnan(a) and a / b <= 1.5 for a, b in zip((em, me), vvv))
                print(f"{model.upper():6} {str((n, p, G)):16} {ms(em):>10} {ms(me):>10} "
                      f"{rat(em, vvv[0]):>9} {rat(me, vvv[1]):>9} {'yes' if ok else 'no'}")
    if failures:
        for failure in failures:
            print(f"em_peers: log-likelihood check failed: {failure}", file=sys.stderr)
        sys.exit(1)


def check_logliks(logliks):
    """Compares every EM log-likelihood of zelvar02 with scikit-learn's on the same model, data
    set and iteration count; prints a summary and returns the failures as text."""
    failures, compared, largest = [], 0, 0.0
    for (side, model, kind, n, p, G), ours in sorted(logliks.items()):
        if side != "zelvar" or model not in dict(ROWS):
            continue
        peer_key = ("sklearn", dict(ROWS)[model][0], kind, n, p, G)
        if peer_key not in logliks:
            continue
        cell = f"{model.upper()} {kind} {(n, p, G)}"
        values = ours | logliks[peer_key]
        if len({iterations for _, iterations in values}) != 1:
            failures.append(f"{cell}: iteration counts differ: {sorted(values)}")
            continue
        lls = [ll for ll, _ in values]
        if any(math.isnan(ll) for ll in lls):
            failures.append(f"{cell}: a side returned no log-likelihood: {sorted(values)}")
            continue
        difference = (max(lls) - min(lls)) / max(1.0, max(abs(ll) for ll in lls))
        compared += 1
        largest = max(largest, difference)
        if difference > LOGLIK_TOLERANCE:
            failures.append(f"{cell}: zelvar02 {sorted(ours)} against scikit-learn "
                            f"{sorted(logliks[peer_key])} (relative {difference:.2g})")
    print()
    print(f"Log-likelihood check (same start, same EM iterations, zelvar02 against "
          f"scikit-learn): {compared} cells compared, largest relative difference "
          f"{largest:.2g} (tolerance {LOGLIK_TOLERANCE:g}); {len(failures)} failed.")
    return failures


if __name__ == "__main__":
    main()
