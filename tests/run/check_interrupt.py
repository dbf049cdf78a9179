#!/usr/bin/python3
"""Ctrl-C during a run of zelvar02-cluster: exit status 130 within a second of the signal (the
run stops between two iterations of its fits, or two merges of its agglomeration), one line on
standard error, and no output file, temporary or complete, where the run would have written.

Usage: check_interrupt.py PROGRAM WORK_DIR [BOUND_SECONDS]

BOUND_SECONDS (default 1) is how soon the program must end after the signal; a Debug build under
the sanitizers passes a larger one, since there the work between two checks is many times slower.
"""
import os
import random
import signal
import subprocess
import sys
import time

program, work = sys.argv[1:3]
bound = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0
os.makedirs(work, exist_ok=True)
for name in os.listdir(work):
    os.remove(os.path.join(work, name))
data = os.path.join(work, "data.csv")
random.seed(5)
with open(data, "w") as f:
    f.write("a,b,c,d,e\n")
    for i in range(150000):
        f.write(",".join(f"{random.gauss(i % 4, 1):.5f}" for _ in range(5)) + "\n")
failures = []
# The whole run takes tens of seconds; the signal comes at 0.3 s (reading), 1 s (the start) and
# 4 s (the fits).
for delay in (0.3, 1.0, 4.0):
    outputs = [os.path.join(work, f"out{delay}.{ext}") for ext in ("csv", "json", "svg", "png")]
    process = subprocess.Popen(
        [program, data, "-q", "--threads", "1", "--hc-sample", "3000", "-o", outputs[0], "--json",
         outputs[1], "--plot-bic", outputs[2], "--plot", outputs[3]],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(delay)
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    try:
        out, err = process.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        failures.append(f"at {delay} s: still running 20 s after SIGINT")
        continue
    waited = time.monotonic() - sent
    err = err.decode()
    print(f"SIGINT at {delay} s: exit {process.returncode} after {waited:.3f} s: {err.strip()}")
    # A bound on responsiveness, generous for a loaded machine: the run itself takes tens of
    # seconds, and a poll comes every iteration.
    if waited > bound:
        failures.append(f"at {delay} s: the program ended {waited:.3f} s after SIGINT")
    if process.returncode != 130:
        failures.append(f"at {delay} s: exit status {process.returncode}, not 130: {err}")
    if err.splitlines() != ["zelvar02-cluster: interrupted"]:
        failures.append(f"at {delay} s: standard error {err!r}")
    if out:
        failures.append(f"at {delay} s: a report on standard output")
left = sorted(set(os.listdir(work)) - {"data.csv"})
if left:
    failures.append(f"files left behind: {left}")
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
