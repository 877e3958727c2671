#!/usr/bin/env python3
"""One run over many small files: 10,000 files of 4 KiB, one literal rule,
against `grep -c -F` over the same files, cached; a dry run and a live run
(the pattern is rare, so the live run writes nothing, but it opens each file
for writing and takes its lock). Also the same files in one run against one
run a file, for a sample of them."""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

FILES = 10_000
FILE_SIZE = 4096
RUNS = 7
GOAL = 1.0
SAMPLE = 200
PATTERN = "lambdx"


def make_files(folder):
    """FILES files of FILE_SIZE bytes of words; their names, sorted."""
    rng = random.Random(4096)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"omega", b"kappa", b"sigma", b"lambda",
             b"\xa0\xa1\xa2", b"\xe0\xe1"]
    names = []
    for index in range(FILES):
        text = b" ".join(rng.choice(words) for _ in range(900))[:FILE_SIZE]
        name = os.path.join(folder, f"f{index:05d}")
        with open(name, "wb") as f:
            f.write(text)
        names.append(name)
    return names


def seconds(argv):
    """Median seconds of RUNS runs of argv (status 0 or 1: nothing found)."""
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        done = subprocess.run(argv, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
        if done.returncode not in (0, 1):
            sys.exit(f"{argv[0]} failed with status {done.returncode}")
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build")
    args = parser.parse_args()
    patchb = os.path.join(args.bin, "patchb")
    with tempfile.TemporaryDirectory(prefix="bench-files-") as folder:
        names = make_files(folder)
        patch = [patchb, f"--fragment={PATTERN}", "--offset=0", "--code=65"]
        grep = seconds(["grep", "-c", "-F", PATTERN] + names)
        dry = seconds(patch + ["--dry-run"] + names)
        live = seconds(patch + names)
        one_pass = seconds(patch + ["--dry-run"] + names[:SAMPLE])
        start = time.perf_counter()
        for name in names[:SAMPLE]:
            subprocess.run(patch + ["--dry-run", name], stdout=subprocess.DEVNULL)
        each = time.perf_counter() - start
    print(f"{FILES} files of {FILE_SIZE} bytes, one rule (grep -c -F: {grep * 1000:.1f} ms)")
    for name, value in (("dry run", dry), ("live run", live)):
        ratio = value / grep
        verdict = "met" if ratio <= GOAL else "not met"
        print(f"  {name:9} {value * 1000:7.1f} ms  {ratio:5.2f} x grep  (goal <= {GOAL} x: {verdict})")
    print(f"  {SAMPLE} files in one run against one run a file: {one_pass / each:.3f} x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
