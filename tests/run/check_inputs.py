#!/usr/bin/python3
"""zelvar02-cluster on files as people write them, and on input that must not exhaust memory.

Usage: check_inputs.py PROGRAM FAITHFUL_CSV WORK_DIR

Files written by R's write.csv and write.csv2 (base R, through Rscript) and by pandas' to_csv
(the bytes it writes when pandas is not installed), a tab file and standard input must all run
without options and give the fits of the bundled file bit for bit; a Latin-1 header must come
out as UTF-8; --id and --na omit must give the fits of the file without the identifier column
or the omitted rows, and mark those rows NA. Then endless or oversized input (/dev/zero, long
lines through a pipe and in a file) must stop with one line, exit 1 and a bounded peak of
resident memory, measured with wait4.
"""
import json
import os
import shutil
import subprocess
import sys
import threading

program, faithful, work = sys.argv[1:4]
os.makedirs(work, exist_ok=True)
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def path(name):
    return os.path.join(work, name)


def run(*args, stdin=None):
    done = subprocess.run([program, "-q", "-G", "1:4", "-m", "EII,VVI,VVV", *args],
                          capture_output=True, input=stdin)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode(
        "utf-8", "replace")


def fits(json_path):
    """What a run found: every fit and the best fit's per-row results (no file names)."""
    with open(json_path, encoding="utf-8", errors="strict") as f:
        result = json.load(f)
    return {k: result[k] for k in ("names", "fits", "best", "classification", "uncertainty",
                                   "memberships", "sizes")}


rows = [line.split(",") for line in open(faithful).read().split()[1:]]
reference = path("reference.json")
status, _, err = run(faithful, "--json", reference)
check(status == 0, f"bundled file: {err}")
expected = fits(reference)

# Files written by the peers, each run with no option at all.
r_script = """
write.csv(faithful, "{0}/r.csv")
write.csv2(faithful, "{0}/r2.csv")
x <- faithful; names(x)[1] <- "dur\\u00e9e"
write.csv(x, "{0}/latin1.csv", fileEncoding = "latin1")
write.table(faithful, "{0}/r-tab.txt", sep = "\\t")
write.table(faithful, "{0}/r-space.txt")
""".format(work)
rscript = shutil.which("Rscript")
check(rscript is not None, "Rscript is missing (scripts/setup.sh installs r-base-core)")
if rscript:
    done = subprocess.run([rscript, "-e", r_script], capture_output=True, text=True)
    check(done.returncode == 0, f"Rscript: {done.stderr}")
pandas_csv = path("pandas.csv")
# pandas in a process of its own: this one stays small, since a child's peak memory counts what
# it had before exec, inherited from here.
done = subprocess.run([sys.executable, "-c", """if True:
    import sys, pandas
    d = pandas.read_csv(sys.argv[1])
    d.to_csv(sys.argv[2])""", faithful, pandas_csv], capture_output=True, text=True)
if done.returncode != 0:
    check("No module named" in done.stderr, f"pandas: {done.stderr}")
    # What to_csv writes: an empty index header cell, the index from 0, shortest floats.
    with open(pandas_csv, "w") as f:
        f.write(",eruptions,waiting\n")
        for i, r in enumerate(rows):
            f.write(f"{i},{float(r[0])!r},{r[1]}\n")
with open(path("tab.tsv"), "w") as f:
    f.write("eruptions\twaiting\n" + "".join(f"{r[0]}\t{r[1]}\n" for r in rows))
with open(path("points.csv"), "w") as f:
    f.write("\"eruptions\";\"waiting\"\n" + "".join(f"{r[0]};{r[1]}\n" for r in rows))
for name in ("r.csv", "r2.csv", "pandas.csv", "tab.tsv", "points.csv", "r-tab.txt",
             "r-space.txt"):
    if not os.path.exists(path(name)):
        continue
    out_json, out_rows = path(name + ".json"), path(name + ".rows.csv")
    status, out, err = run(path(name), "--json", out_json, "-o", out_rows)
    check(status == 0 and err == "", f"{name}: exit {status}: {err}")
    if status != 0:
        continue
    check("272 observations of 2 variables (eruptions, waiting)" in out, f"{name}: {out[:200]}")
    check(fits(out_json) == expected, f"{name}: not the fits of the bundled file")
    header = open(out_rows).readline().strip()
    has_names = name in ("r.csv", "r2.csv", "pandas.csv", "r-tab.txt", "r-space.txt")
    check(header.startswith("row,id,classification" if has_names else "row,classification"),
          f"{name}: rows header {header}")
    if has_names:
        first = open(out_rows).read().splitlines()[1].split(",")
        check(first[1] == ("0" if name == "pandas.csv" else "1"), f"{name}: row name {first[1]}")
# The same decimal commas with the options spelled out.
status, _, err = run(path("r2.csv"), "--sep", ";", "--decimal", ",", "--json", path("r2b.json"))
check(status == 0 and fits(path("r2b.json")) == expected, f"--sep ; --decimal ,: {err}")
status, _, err = run(path("r2.csv"), "--decimal", ".")
check(status == 1 and "'3,6' is not a number" in err, f"--decimal . on decimal commas: {err}")

# A Latin-1 header comes out as UTF-8 in the JSON (strict decoding above) and the report.
if os.path.exists(path("latin1.csv")):
    check(b"dur\xe9e" in open(path("latin1.csv"), "rb").read(), "R wrote no Latin-1 byte")
    status, out, err = run(path("latin1.csv"), "--json", path("latin1.json"))
    check(status == 0, f"latin1.csv: {err}")
    if status == 0:
        check(fits(path("latin1.json"))["names"] == ["dur\u00e9e", "waiting"], "Latin-1 names")
        check("dur\u00e9e" in out, "report: Latin-1 name")

# Standard input.
status, out, err = run("-", "--json", path("stdin.json"), stdin=open(faithful, "rb").read())
check(status == 0 and "from standard input" in out, f"standard input: {err}")
check(status != 0 or fits(path("stdin.json")) == expected, "standard input: other fits")

# --id and --na omit: the fits of the file without the identifier column and the bad rows.
bad = {4: "NA", 30: "", 31: "n/a", 100: "abc", 271: "NaN"}
with open(path("holes.csv"), "w") as f, open(path("clean.csv"), "w") as g:
    f.write("eruptions,day,waiting\n")
    g.write("eruptions,waiting\n")
    for i, r in enumerate(rows):
        waiting = bad.get(i, r[1])
        f.write(f"{r[0]},\"day {i + 1}, late\",{waiting}\n")
        if i not in bad:
            g.write(f"{r[0]},{r[1]}\n")
status, _, err = run(path("clean.csv"), "--json", path("clean.json"))
status2, out, err2 = run(path("holes.csv"), "--id", "day", "--na", "omit", "--json",
                         path("holes.json"), "-o", path("holes.rows.csv"))
check(status == 0 and status2 == 0, f"--na omit: {err} {err2}")
if status == 0 and status2 == 0:
    check(fits(path("holes.json")) == fits(path("clean.json")), "--na omit: other fits")
    # Data rows, as the output rows and the JSON count them: the header is not one.
    check("5 of 272 data rows left out" in out and "(data rows 5, 31, 32, 101, 272)" in out,
          f"--na omit report: {out[:300]}")
    saved = json.load(open(path("holes.json")))
    check(saved["omitted"] == sorted(i + 1 for i in bad), f"omitted {saved['omitted']}")
    check(saved["ids"][:2] == ["day 1, late", "day 2, late"] and len(saved["ids"]) == 267,
          "JSON ids")
    lines = open(path("holes.rows.csv")).read().splitlines()
    check(len(lines) == 273, f"{len(lines) - 1} output rows")
    for i in range(272):
        prefix = f'{i + 1},"day {i + 1}, late",'  # the identifier holds a comma: quoted
        check(lines[i + 1].startswith(prefix), f"row {i + 1}: {lines[i + 1]}")
        cells = lines[i + 1][len(prefix):].split(",")
        check(len(cells) == len(lines[0].split(",")) - 2, f"row {i + 1}: {len(cells)} cells")
        check((cells == ["NA"] * len(cells)) == (i in bad), f"row {i + 1}: NA marks {cells}")
status, _, err = run(path("holes.csv"), "--id", "day")
check(status == 1 and "row 6, column 3 ('waiting'): 'NA' is a missing value" in err,
      f"without --na omit: {err}")


# Every error is one line, whatever the cells hold: a line end or a terminal's escape inside a
# quoted cell comes out as a visible escape, a long cell is cut.
for stdin, shown in [(b'a,b\n1,"2\n3"\n4,5\n', "'2\\n3' is not a number"),
                     (b'a,b\n1,"\x1b[31mred"\n', "'\\x1b[31mred' is not a number"),
                     (b'a,b\n1,"' + b"x\ty" * 30 + b'"\n', "'" + "x\\ty" * 10 + "...'"),
                     (b'"a\nb",c\nx,1\n', "column 1 ('a\\nb'): 'x'"),
                     (b'"x\ty" "b"\n"1" 3.6 z\n', "column 3 ('b'): 'z'")]:
    status, _, err = run("-", stdin=stdin)
    check(status == 1 and err.count("\n") == 1 and "\x1b" not in err and shown in err,
          f"one-line error for {stdin[:30]!r}: {err!r}")


# Input that has no end or no line ends: one line, exit 1, bounded memory.
def measured(args, feed=None, feed_bytes=0):
    """Exit status, standard error and peak resident kilobytes of one run."""
    process = subprocess.Popen([program, "-q", *args], stdin=subprocess.PIPE if feed else None,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def writer():
        block, sent = feed * ((1 << 20) // len(feed)), 0  # about 1 MiB
        try:
            while sent < feed_bytes:
                process.stdin.write(block)
                sent += len(block)
            process.stdin.close()
        except (BrokenPipeError, ValueError):
            pass

    thread = threading.Thread(target=writer) if feed else None
    if thread:
        thread.start()
    err = process.stderr.read().decode("utf-8", "replace")
    _, status, usage = os.wait4(process.pid, 0)
    if thread:
        thread.join()
    return os.waitstatus_to_exitcode(status), err, usage.ru_maxrss


long_file = path("long_line.csv")
with open(long_file, "wb") as f:
    f.write(b"a\n")
    for _ in range(200):
        f.write(b"7" * (1 << 20))
limit_cases = [
    ("/dev/zero", ["/dev/zero"], None, 0, "/dev/zero: line 1 holds a NUL byte", 40 << 10),
    ("one cell of 300 MB through a pipe", ["-"], b"1", 300 << 20,
     "standard input: row 1, column 1: a cell longer than 1 MiB", 40 << 10),
    ("a line of 300 MB through a pipe", ["-"], b"0123456789" * 10 + b",", 300 << 20,
     "standard input: line 1 is longer than 64 MiB", 200 << 10),
    ("short cells without end through a pipe", ["-"], b"1,", 300 << 20,
     "standard input: row 1 has more than 1048576 cells", 64 << 10),
    ("a line of 200 MB in a file", [long_file], None, 0,
     "long_line.csv: line 2 is longer than 64 MiB", 120 << 10),
]
# AddressSanitizer's shadow memory and its quarantine of freed blocks add to the peak as they
# like: under it the messages are checked and the peaks only shown.
def sanitized_build():
    """Whether the program links AddressSanitizer, read in blocks (this process stays small)."""
    token, tail = b"__asan_init", b""
    with open(program, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            if token in tail + block:
                return True
            tail = block[-len(token):]
    return False


sanitized = sanitized_build()
for name, args, feed, size, message, kilobytes in limit_cases:
    status, err, peak = measured(args, feed, size)
    lines = err.splitlines()
    check(status == 1 and len(lines) == 1 and message in err, f"{name}: exit {status}: {err}")
    check(sanitized or peak < kilobytes, f"{name}: peak {peak} KB, above {kilobytes} KB")
    print(f"{name}: peak {peak} KB" + (" (sanitized build: not bounded)" if sanitized else ""))
os.remove(long_file)

if failures:
    print("\n".join(failures[:30]))
    sys.exit(1)
print("ok")
