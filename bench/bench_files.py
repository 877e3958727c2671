#!/usr/bin/env python3
"""One run over many small files: 10,000 files of 4 KiB, one literal rule,
against `grep -c -F` over the same files, cached; a dry run and a live run
(the pattern is rare, so the live run writes nothing, but it opens each file
for writing and takes its lock). Also the same files in one run against one
run a file, for a sample of them; and 1,000 rules of 6 to 12 bytes from the
files' text in one dry run over them (a match every 6 bytes), against the
same run over one file of all their bytes (grep -c -F -f beside them stops
at a file's first match: each file is one line)."""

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
RULES = 1000
MANY_GOAL = 1.2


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


def rule_files(folder, names):
    """A rules file of RULES phrases of 6 to 12 bytes from the first files,
    each starting at a word (in hex, writing its first byte again), and
    grep's patterns file of them; returns both paths."""
    text = b"".join(open(name, "rb").read() for name in names[:50])
    starts = [0] + [at + 1 for at in range(len(text)) if text[at:at + 1] == b" "]
    rng = random.Random(RULES)
    phrases = set()
    while len(phrases) < RULES:
        at = rng.choice(starts)
        phrase = text[at:at + rng.randint(6, 12)]
        if len(phrase) >= 6:
            phrases.add(phrase)
    rules = os.path.join(folder, "rules")
    patterns = os.path.join(folder, "patterns")
    with open(rules, "w") as out:
        for phrase in sorted(phrases):
            out.write(f"{phrase.hex()} 0 {phrase[0]:02x}\n")
    with open(patterns, "wb") as out:
        out.write(b"".join(phrase + b"\n" for phrase in sorted(phrases)))
    return rules, patterns


def once(argv):
    """Seconds of one run of argv (status 0 or 1: nothing found). Its output
    goes to a pipe, read and dropped: grep writing to /dev/null stops at
    each file's first match instead of counting them."""
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode not in (0, 1):
        sys.exit(f"{argv[0]} failed with status {done.returncode}")
    return elapsed


def seconds(*argvs):
    """Median seconds of RUNS runs of each argv, run in turn round after
    round, so that a machine that slows down or speeds up meanwhile weighs
    on each alike."""
    times = [[] for _ in argvs]
    for _ in range(RUNS):
        for index, argv in enumerate(argvs):
            times[index].append(once(argv))
    medians = [statistics.median(each) for each in times]
    return medians[0] if len(medians) == 1 else medians


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build")
    args = parser.parse_args()
    patchb = os.path.join(args.bin, "patchb")
    with tempfile.TemporaryDirectory(prefix="bench-files-") as folder:
        names = make_files(folder)
        patch = [patchb, f"--fragment={PATTERN}", "--offset=0", "--code=65"]
        grep, dry, live = seconds(["grep", "-c", "-F", PATTERN] + names,
                                  patch + ["--dry-run"] + names, patch + names)
        one_pass = seconds(patch + ["--dry-run"] + names[:SAMPLE])
        rules, patterns = rule_files(folder, names)
        joined = os.path.join(folder, "joined")
        with open(joined, "wb") as out:
            for name in names:
                with open(name, "rb") as f:
                    out.write(f.read())
        many, one = seconds([patchb, f"--rules={rules}", "--dry-run"] + names,
                            [patchb, f"--rules={rules}", "--dry-run", joined])
        grep_many = seconds(["grep", "-c", "-F", "-f", patterns] + names)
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
    ratio = many / one
    verdict = "met" if ratio <= MANY_GOAL else "not met"
    print(f"{RULES} rules over the same files, dry run: {many * 1000:.1f} ms, over one file of "
          f"their bytes {one * 1000:.1f} ms, {ratio:.2f} x  (goal <= {MANY_GOAL} x: {verdict}); "
          f"grep -c -F -f {grep_many * 1000:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
