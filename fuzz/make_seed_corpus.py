#!/usr/bin/python3
"""Writes the seed corpus: twelve inputs per group, byte 0 = 0 .. 11 choosing the entry point
(modulo the group's entry points), then 40 to 300 seeded random bytes for the sizes,
flags, limits and values (fuzz/driver.h). Run from the repository root; the files are
committed, so this is only needed to re-create them."""
import os
import random

GROUPS = ["univariate", "spherical", "diagonal", "ellipsoidal", "orientation", "kernels",
          "agglomeration", "utilities"]

for index, group in enumerate(GROUPS):
    folder = os.path.join("fuzz", "corpus", group)
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(1000 + index)
    for k in range(12):
        data = bytes([k]) + bytes(rng.randrange(256) for _ in range(rng.randrange(40, 300)))
        with open(os.path.join(folder, "seed_%02d" % k), "wb") as out:
            out.write(data)
