#!/usr/bin/python3
"""End to end on the bundled data: zelvar02-cluster's JSON, CSV and plots parsed back.

Usage: check_outputs.py PROGRAM DATA_DIR WORK_DIR
Checks that the run is reproducible and byte-identical for 1 and 8 threads (each fit's time
only with --timings), that the JSON is valid UTF-8 and follows docs/result-schema.json, that
every BIC in it is 2 loglik - npar log n and the best is the largest, that the CSV rows are the
memberships with their argmax classification and uncertainty, that predict on the training rows
gives back the fit's memberships and log-likelihood, and that the SVG and PNG files are
well-formed images of the announced size (SVG as XML, PNG chunk by chunk with zlib).
"""
import json
import jsonschema
import math
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

program, data_dir, work, schema_path = sys.argv[1:5]
schema = json.load(open(schema_path))
jsonschema.Draft7Validator.check_schema(schema)
os.makedirs(work, exist_ok=True)
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(*args):
    done = subprocess.run([program, *args], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{program} {' '.join(args)}: exit {done.returncode}: {done.stderr}")
    return done.stdout


def check_svg(path, min_paths):
    root = ET.parse(path).getroot()
    check(root.tag.endswith("svg"), f"{path}: root element {root.tag}")
    check(root.get("width", "").startswith("720"), f"{path}: width {root.get('width')}")
    drawn = [e for e in root.iter() if e.tag.split("}")[-1] in ("path", "use")]
    check(len(drawn) >= min_paths, f"{path}: {len(drawn)} drawn elements")


def check_png(path, size=(720, 540)):
    data = open(path, "rb").read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: no PNG signature")
    at, idat, width, height, channels = 8, b"", 0, 0, 4
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc = struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]
        check(zlib.crc32(kind + body) == crc, f"{path}: bad CRC in {kind}")
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            check(depth == 8 and colour in (2, 6), f"{path}: depth {depth}, colour type {colour}")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    check(size is None or (width, height) == size, f"{path}: size {width}x{height}")
    pixels = zlib.decompress(idat)
    stride = 1 + channels * width  # a filter byte, then the pixels of one row
    check(len(pixels) == height * stride, f"{path}: {len(pixels)} bytes of pixels")
    # Not a blank page: many distinct (filtered) pixel rows.
    rows = {pixels[r * stride + 1:(r + 1) * stride] for r in range(height)}
    check(len(rows) > 10, f"{path}: only {len(rows)} distinct pixel rows")


faithful = os.path.join(data_dir, "no_header.csv")
# The bundled data through the default path, twice with one thread and once with eight.
one = os.path.join(work, "one.json")
out1 = run("--threads", "1", "--json", one, "-o", os.path.join(work, "rows.csv"),
           "--plot-bic", os.path.join(work, "bic.svg"), "--plot", os.path.join(work, "plot.png"))
again = os.path.join(work, "again.json")
run("--threads", "1", "--json", again)
eight = os.path.join(work, "eight.json")
out8 = run("--threads", "8", "--json", eight)
def load(path):
    """The JSON result, read as strict UTF-8 and checked against the schema."""
    with open(path, encoding="utf-8", errors="strict") as f:
        result = json.load(f)
    try:
        jsonschema.validate(result, schema)
    except jsonschema.ValidationError as e:
        check(False, f"{path}: not as the schema says: {e.message} at {list(e.absolute_path)}")
    return result


# Without --timings nothing in the file depends on the clock or the thread count.
blob = open(one, "rb").read()
check(blob == open(again, "rb").read(), "two runs give different JSON files")
check(blob == open(eight, "rb").read(), "1 and 8 threads give different JSON files")
check(out1 == out8, "printed reports differ between 1 and 8 threads")
timed = os.path.join(work, "timed.json")
run("--threads", "2", "-G", "1:2", "--json", timed, "--timings")
check(all(f["seconds"] >= 0 for f in load(timed)["fits"]), "--timings: no seconds")

# Under the prior: the prior recorded, a log posterior for every usable fit.
with_prior = os.path.join(work, "prior.json")
run("--threads", "2", "-G", "1:4", "--prior-shrinkage", "0.05", "--json", with_prior)
prior_result = load(with_prior)
check(prior_result["prior"] is not None and prior_result["prior"]["shrinkage"] == 0.05,
      "--prior-shrinkage: not recorded")
check(all(f["log_posterior"] is not None for f in prior_result["fits"] if f["bic"] is not None),
      "a usable fit under the prior without its log posterior")

result = load(one)
check(result["prior"] is None, "a prior recorded without --prior")
check(all("seconds" not in f for f in result["fits"]), "seconds without --timings")
n = result["observations"]
check(n == 272, f"{n} observations")
usable = [f for f in result["fits"] if f["bic"] is not None]
check(len(usable) >= 40, f"only {len(usable)} usable fits")
for f in usable:
    expected = 2 * f["loglik"] - f["parameters"] * math.log(n)
    # 1e-12 relative: one product and one difference of numbers of order 1e3.
    check(abs(f["bic"] - expected) <= 1e-12 * abs(expected), f"BIC of {f['model']} G={f['G']}")
best = result["fits"][result["best"]["index"]]
check(best["bic"] == max(f["bic"] for f in usable), "best is not the largest BIC")
check(f"best: {best['model']} with G = {best['G']}" in out1, "report names another best")
G = best["G"]

rows = open(os.path.join(work, "rows.csv")).read().splitlines()
check(rows[0] == "row,classification,uncertainty," + ",".join(f"z{k + 1}" for k in range(G)),
      f"CSV header {rows[0]}")
check(len(rows) == n + 1, f"{len(rows) - 1} CSV rows")
for i, line in enumerate(rows[1:]):
    cells = line.split(",")
    z = [float(c) for c in cells[3:]]
    top = max(range(G), key=lambda k: (z[k], -k))
    check(int(cells[1]) == top + 1, f"CSV row {i + 1}: class {cells[1]}, argmax {top + 1}")
    check(abs(float(cells[2]) - (1 - z[top])) < 1e-15, f"CSV row {i + 1}: uncertainty")
    check(abs(sum(z) - 1) < 1e-12, f"CSV row {i + 1}: memberships sum to {sum(z)}")
    check(z == result["memberships"][i], f"CSV row {i + 1} differs from the JSON")

# The nested arrays in their natural order: G means of p against the classes' weighted means.
p = result["variables"]
check(len(best["means"]) == G and all(len(m) == p for m in best["means"]), "means: not G by p")
check(len(best["covariances"]) == G and all(len(c) == p and all(len(r) == p for r in c)
                                            for c in best["covariances"]), "covariances: not G p by p")
data = [[float(c) for c in line.split(",")] for line in open(faithful).read().split()]
for k in range(G):
    weight = sum(result["memberships"][i][k] for i in range(n))
    for j in range(p):
        mean = sum(result["memberships"][i][k] * data[i][j] for i in range(n)) / weight
        # The M-step's mean from the memberships of the last E-step (converged to 1e-5).
        check(abs(mean - best["means"][k][j]) <= 1e-3 * abs(mean), f"mean {k + 1},{j + 1}")
    check(all(best["covariances"][k][a][b] == best["covariances"][k][b][a]
              for a in range(p) for b in range(p)), f"covariance {k + 1} not symmetric")

# predict on the training rows: the memberships and log-likelihood of the fit itself.
predicted = subprocess.run([program, "predict", "--model", one, faithful], capture_output=True,
                           text=True)
check(predicted.returncode == 0, f"predict: {predicted.stderr}")
lines = predicted.stdout.splitlines()
check(lines[0] == "row,classification,uncertainty," + ",".join(f"z{k + 1}" for k in range(G)) +
      ",log_density", f"predict header {lines[0]}")
check(len(lines) == n + 1, f"predict: {len(lines) - 1} rows")
total = 0.0
for i, line in enumerate(lines[1:]):
    cells = line.split(",")
    z = [float(c) for c in cells[3:3 + G]]
    check(max(abs(a - b) for a, b in zip(z, result["memberships"][i])) <= 1e-6,
          f"predict row {i + 1}: memberships {z}")
    check(int(cells[1]) == result["classification"][i], f"predict row {i + 1}: class")
    total += float(cells[-1])
check(abs(total - best["loglik"]) <= 1e-6 * abs(best["loglik"]),
      f"predict: log densities sum to {total}, the fit's log-likelihood is {best['loglik']}")

# A headerless file whose first and last columns are constant: the run keeps x2 and x3, and
# predict on the same file takes those two columns back, giving the fit's own memberships.
bare = os.path.join(work, "bare.csv")
with open(bare, "w") as f:
    f.write("".join(f"7,{','.join(line.split(',')[:2])},7\n"
                    for line in open(faithful).read().split()))
bare_json = os.path.join(work, "bare.json")
run(bare, "-G", "2", "-m", "VVV", "--json", bare_json)
bare_fit = load(bare_json)
check(bare_fit["names"] == ["x2", "x3"], f"headerless names {bare_fit['names']}")
done = subprocess.run([program, "predict", "--model", bare_json, bare], capture_output=True,
                      text=True)
check(done.returncode == 0 and len(done.stdout.splitlines()) == n + 1,
      f"predict headerless: {done.stderr}")
for i, line in enumerate(done.stdout.splitlines()[1:]):
    z = [float(c) for c in line.split(",")[3:5]]
    check(max(abs(a - b) for a, b in zip(z, bare_fit["memberships"][i])) <= 1e-6,
          f"predict headerless row {i + 1}: memberships {z}")
# The model from standard input: the same prediction as from its file.
piped = subprocess.run([program, "predict", "--model", "-", faithful], capture_output=True,
                       text=True, input=open(one).read())
check(piped.returncode == 0 and piped.stdout == predicted.stdout,
      f"predict --model -: exit {piped.returncode}: {piped.stderr}")

# Scaled, with noise and identifiers: the schema's optional members; predict on the same rows
# undoes nothing the run did not do (the scaling, the noise component, the identifier column).
scaled = os.path.join(work, "scaled.json")
semicolon = os.path.join(data_dir, "semicolon.csv")
run(semicolon, "--id", "id", "--scale", "--noise", "-G", "1:3", "--json", scaled)
saved = load(scaled)
check(saved["ids"][:2] == ["row 1", "row 2"] and saved["id_name"] == "id", "ids in the JSON")
done = subprocess.run([program, "predict", "--model", scaled, semicolon, "--id", "id"],
                      capture_output=True, text=True)
check(done.returncode == 0, f"predict scaled: {done.stderr}")
lines = done.stdout.splitlines()
K = len(saved["memberships"][0])
check(lines[0].startswith("row,id,classification,") and lines[0].endswith(",noise,log_density"),
      f"predict scaled header {lines[0]}")
# The log densities are of the rows as given: by the change of variables z = (x - c) / s they
# sum to the scaled fit's log-likelihood less n times the sum of the log spreads.
scaled_best = saved["fits"][saved["best"]["index"]]
total = sum(float(line.split(",")[-1]) for line in lines[1:])
expected_total = scaled_best["loglik"] - (len(lines) - 1) * sum(map(math.log, saved["spread"]))
check(abs(total - expected_total) <= 1e-6 * abs(expected_total),
      f"predict scaled: log densities sum to {total}, expected {expected_total}")
for i, line in enumerate(lines[1:]):
    cells = line.split(",")
    z = [float(c) for c in cells[4:4 + K]]
    check(cells[1] == f"row {i + 1}", f"predict scaled row {i + 1}: id {cells[1]}")
    check(max(abs(a - b) for a, b in zip(z, saved["memberships"][i])) <= 1e-6,
          f"predict scaled row {i + 1}: memberships")
# A bad model or new file: exit 1 and one line naming the problem.
broken = os.path.join(work, "broken.json")
with open(broken, "w") as f:
    text = open(one).read()
    f.write(text[:len(text) // 2])
other = os.path.join(work, "other.csv")
with open(other, "w") as f:
    f.write("speed,waiting\n1,2\n3,4\n")
wrong = os.path.join(work, "wrong.json")
doc = json.load(open(one))
doc["fits"][doc["best"]["index"]]["means"][0].append(1.0)
json.dump(doc, open(wrong, "w"))
for model, data, message in ((broken, faithful, "broken.json: not JSON"),
                             (one, other, "other.csv: no column named 'eruptions'"),
                             (wrong, faithful, f"wrong.json: 'means' has {G * p + 1} values; "
                                               f"the model needs {G * p}")):
    done = subprocess.run([program, "predict", "--model", model, data], capture_output=True,
                          text=True)
    check(done.returncode == 1 and len(done.stderr.splitlines()) == 1 and message in done.stderr,
          f"predict {model} {data}: exit {done.returncode}: {done.stderr}")

check_svg(os.path.join(work, "bic.svg"), len(result["models"]))
check_png(os.path.join(work, "plot.png"))

# Three variables (principal axes) as SVG, one variable as PNG, both BIC plots as the other kind.
run(os.path.join(data_dir, "constant_column.csv"), "-m", "EII,VII", "--plot",
    os.path.join(work, "three.svg"), "--plot-bic", os.path.join(work, "three_bic.png"))
check_svg(os.path.join(work, "three.svg"), 10)
check_png(os.path.join(work, "three_bic.png"))
run(faithful, "--columns", "2", "--plot", os.path.join(work, "one.png"))
check_png(os.path.join(work, "one.png"))
# Every pair of the three variables: a larger, square-ish figure of nine panels.
run(os.path.join(data_dir, "constant_column.csv"), "-m", "EII,VII", "--plot",
    os.path.join(work, "pairs.png"), "--plot-pairs")
check_png(os.path.join(work, "pairs.png"), None)

if failures:
    print("\n".join(failures[:20]))
    sys.exit(1)
print("ok")
