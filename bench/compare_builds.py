#!/usr/bin/env python3
"""patchb of two build folders on the same scan rows, run alternately in one
session: prints each row's medians and the median of new / old, goal within
noise (<= 1.05). Not one of make bench's scripts:

  python3 bench/compare_builds.py --new build --old /path/to/old/build

The rows: literal patterns of several lengths on the 256 MiB text, every
position matching (64 MiB dense), a match every other byte with the patch
position 32 MiB on (far), the dry run, and 65,536 changes plain and
journaled. The files are bench_scan.py's, made in NEW/bench-scan-data when
missing. Every row but the last two writes the bytes already there; those
change 65,536 bytes a run, each run a code other than the one before.
"""

import argparse
import itertools
import os
import statistics
import sys

import bench_scan
from bench_recipes import limited
from bench_scan import JOURNAL_FRAGMENT, MIB, warm

PAIRS = 5
GOAL = 1.05
RUN_LIMIT = 20.0  # seconds: a slower run is stopped, and its row with it


def make_abab(folder):
    path = os.path.join(folder, "abab.bin")
    if not os.path.exists(path) or os.path.getsize(path) != 64 * MIB:
        with open(path + ".tmp", "wb") as out:
            out.write(b"AB" * (32 * MIB))
        os.replace(path + ".tmp", path)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--new", required=True, help="the build folder measured")
    parser.add_argument("--old", required=True, help="the build folder compared with")
    parser.add_argument("--pairs", type=int, default=PAIRS)
    args = parser.parse_args()
    programs = {}
    for kind in ("new", "old"):
        programs[kind] = os.path.join(os.path.abspath(getattr(args, kind)), "patchb")
        if not os.path.exists(programs[kind]):
            print(f"no {programs[kind]}: build it first")
            return 1
    folder = os.path.join(os.path.abspath(args.new), "bench-scan-data")
    text, _, dense, _, journal = bench_scan.make_files(folder)
    abab = make_abab(folder)
    for path in (text, dense, journal, abab):
        warm(path)
    log = os.path.join(folder, "compare.undo")
    codes = itertools.cycle(range(ord("a"), ord("z") + 1))

    def changing(extra):
        """Arguments changing 65,536 bytes of the journal text, each run a
        code other than the run before's; no write-out pending."""
        def arguments():
            if os.path.exists(log):
                os.remove(log)
            os.sync()
            return [f"--fragment={JOURNAL_FRAGMENT.decode()}",
                    f"--offset={len(JOURNAL_FRAGMENT)}", f"--code={next(codes)}"] + extra + [
                        journal]
        return arguments

    # (name, arguments, or a function giving them just before each run)
    rows = [
        ("text 256 MiB, literal of 2 bytes 'ma'", ["--fragment=ma", "--offset=0", "--code=109",
                                                   text]),
        ("text 256 MiB, literal of 4 bytes 'mara'", ["--fragment=mara", "--offset=0",
                                                     "--code=109", text]),
        ("text 256 MiB, literal of 8 bytes 'marathon'", ["--fragment=marathon", "--offset=1",
                                                         "--code=97", text]),
        ("text 256 MiB, literal of 15 bytes, rare", ["--fragment=now much with m", "--offset=0",
                                                     "--code=110", text]),
        ("text 256 MiB, 'marathon' --dry-run", ["--fragment=marathon", "--offset=1",
                                                "--code=97", "--dry-run", text]),
        ("dense 64 MiB, 'AA' at every position", ["--fragment=AA", "--offset=0", "--code=65",
                                                  dense]),
        ("ABAB 64 MiB, 'A' offset 100,000", ["--fragment=A", "--offset=100000", "--code=65",
                                             abab]),
        ("ABAB 64 MiB, 'A' offset 32 MiB (far)", ["--fragment=A", f"--offset={32 * MIB}",
                                                  "--code=65", abab]),
        ("ABAB 64 MiB, 'A' offset 32 MiB, --dry-run", ["--fragment=A", f"--offset={32 * MIB}",
                                                       "--code=65", "--dry-run", abab]),
        ("text 256 MiB, 65,536 changes", changing([])),
        ("text 256 MiB, 65,536 changes, --undo-log", changing([f"--undo-log={log}"])),
    ]
    print(f"new: {programs['new']}\nold: {programs['old']}")
    print(f"load: {' '.join(f'{value:.2f}' for value in os.getloadavg())}")
    worst = 0.0
    for name, arguments in rows:
        times = {"new": [], "old": []}
        ratios = []
        stopped = None
        for index in range(args.pairs):
            order = ("new", "old") if index % 2 == 0 else ("old", "new")
            for kind in order:
                argv = arguments() if callable(arguments) else arguments
                seconds = limited([programs[kind]] + argv, RUN_LIMIT)
                if seconds is None:
                    stopped = kind
                    break
                times[kind].append(seconds)
            if stopped:
                break
            ratios.append(times["new"][-1] / times["old"][-1])
        if stopped:
            other = "old" if stopped == "new" else "new"
            shown = (f"{other} {statistics.median(times[other]) * 1000:.1f} ms"
                     if times[other] else f"{other} not run")
            state = "NOT met" if stopped == "new" else "met"
            print(f"  [{state}] {name}: {stopped} stopped after {RUN_LIMIT:.0f} s, {shown}")
            if stopped == "new":
                worst = float("inf")
            continue
        ratio = statistics.median(ratios)
        worst = max(worst, ratio)
        state = "met" if ratio <= GOAL else "NOT met"
        print(f"  [{state}] {name}: new {statistics.median(times['new']) * 1000:.1f} ms, "
              f"old {statistics.median(times['old']) * 1000:.1f} ms, new / old {ratio:.3f} "
              f"(goal <= {GOAL})")
    if os.path.exists(log):
        os.remove(log)
    print(f"worst new / old: {worst:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
