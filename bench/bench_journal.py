#!/usr/bin/env python3
"""The undo journal: --undo of the 64 MiB dense journal (64 MiB of ABAB...,
every A patched) against the patch run that wrote it, undo's peak memory,
the journal's bytes per changed byte on dense and on scattered changes, and
the journaled run against the plain run of the same patch."""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time

from peak import peak_rss_kib

MIB = 1 << 20
SIZE = 64 * MIB
RUNS = 5
UNDO_GOAL = 3.0           # --undo within 3 x the patch run
UNDO_RSS_GOAL_KIB = 16 << 10
BYTES_GOAL = 2.5          # journal bytes per changed byte, a run getting one new byte
LOG_GOAL = 1.3            # --undo-log run against the plain run


class Report:
    def __init__(self):
        self.goals = []

    def goal(self, name, met, detail):
        self.goals.append((name, "met" if met else "NOT met", detail))

    def print(self):
        print("goals:")
        for name, state, detail in self.goals:
            print(f"  [{state}] {name}: {detail}")
        return all(state != "NOT met" for _, state, _ in self.goals)


def make_file(path, unit):
    """SIZE bytes of `unit` repeated, written a piece at a time."""
    piece = unit * (MIB // len(unit))
    with open(path, "wb") as f:
        for _ in range(SIZE // len(piece)):
            f.write(piece)


def timed(argv):
    """Runs argv after the page cache's dirty pages are written out; returns
    seconds. Fails on a status other than 0."""
    os.sync()
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{argv} failed with status {done.returncode}")
    return seconds


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def undo_rows(report, patchb, folder):
    path = os.path.join(folder, "abab")
    log = path + ".log"
    make_file(path, b"AB")
    patch = [patchb, "--fragment=A", "--offset=0", "--code=67", f"--undo-log={log}", path]
    undo = [patchb, f"--undo={log}", path]
    patch_times, undo_times = [], []
    for _ in range(RUNS):
        remove(log)
        patch_times.append(timed(patch))
        undo_times.append(timed(undo))
    t_patch, t_undo = statistics.median(patch_times), statistics.median(undo_times)
    journal = os.path.getsize(log)
    print(f"dense 64 MiB ABAB, every A patched: patch run {t_patch * 1000:.1f} ms, "
          f"--undo {t_undo * 1000:.1f} ms, journal {journal} bytes")
    report.goal(f"--undo of the dense journal <= {UNDO_GOAL} x the patch run",
                t_undo <= UNDO_GOAL * t_patch, f"{t_undo / t_patch:.3f}")
    remove(log)
    timed(patch)
    peak = peak_rss_kib(undo)
    report.goal("--undo of the dense journal: peak RSS <= 16 MiB", peak <= UNDO_RSS_GOAL_KIB,
                f"{peak} KiB")
    remove(log)
    return path


def size_rows(report, patchb, folder, abab):
    # (name, file unit, fragment, offset, code, goal applies)
    cases = [
        ("dense ABAB, every A patched", abab, None, "A", 0, 67, True),
        ("every other byte, old bytes differing", "mixed",
         b"".join(b"A" + bytes([c]) for c in range(0x42, 0x5B)), "A", 1, 0x61, True),
        ("every byte, one old byte", "same", b"A", "A", 0, 66, True),
        ("one byte in 64", "sparse", b"Q" + bytes(range(1, 64)), "Q", 3, 0, False),
        ("random bytes, every A", "random", None, "A", 0, 0x61, False),
    ]
    for name, file, unit, fragment, offset, code, bounded in cases:
        path = file if file == abab else os.path.join(folder, file)
        if file == "random":
            with open(path, "wb") as f:
                rng = random.Random(866)
                for _ in range(SIZE // MIB):
                    f.write(rng.randbytes(MIB))
        elif unit is not None:
            make_file(path, unit)
        log = path + ".log"
        remove(log)
        done = subprocess.run([patchb, f"--fragment={fragment}", f"--offset={offset}",
                               f"--code={code}", f"--undo-log={log}", path],
                              stdout=subprocess.PIPE, check=True)
        changed = int(done.stdout)
        per_byte = os.path.getsize(log) / changed
        print(f"journal of {name}: {os.path.getsize(log)} bytes for {changed} changed bytes, "
              f"{per_byte:.3f} a byte")
        if bounded:
            report.goal(f"journal bytes per changed byte, {name} <= {BYTES_GOAL}",
                        per_byte <= BYTES_GOAL, f"{per_byte:.3f}")
        remove(log)
        if file != abab:
            os.remove(path)


def log_rows(report, patchb, abab):
    """The dense file patched back and forth (every A to C, then every C to
    A), journaled and plain in turn, each run changing 32 Mi bytes. Shown
    for what the journal costs where every batch is full; the goal of 1.3 x
    is bench_scan's row of 65,536 replacements in 256 MiB."""
    log = abab + ".log"
    state = [0]  # 0: the file holds A, 1: it holds C

    def run(logged):
        fragment, code = ("A", 67) if state[0] == 0 else ("C", 65)
        remove(log)
        seconds = timed([patchb, f"--fragment={fragment}", "--offset=0", f"--code={code}"] +
                        ([f"--undo-log={log}"] if logged else []) + [abab])
        state[0] ^= 1
        return seconds

    logged_times, plain_times = [], []
    for index in range(2 * RUNS):
        order = (True, False) if index % 2 == 0 else (False, True)
        for logged in order:
            (logged_times if logged else plain_times).append(run(logged))
    remove(log)
    t_log, t_plain = statistics.median(logged_times), statistics.median(plain_times)
    print(f"dense 64 MiB ABAB, 32 Mi changes a run: --undo-log {t_log * 1000:.1f} ms, "
          f"plain {t_plain * 1000:.1f} ms, ratio {t_log / t_plain:.2f} (no goal: every "
          f"batch is full and synced)")


def scattered_log_row(report, patchb, folder):
    """65,536 replacements in 64 MiB of text, journaled, plain, and plain
    followed by `sync FILE`, in turn, each run changing every one of them.
    A journaled run ends by making FILE durable (its end record must not be
    durable before FILE is), which the plain run leaves to the kernel; the
    plain run made durable is the comparison for that, and the bare plain
    run is shown beside it."""
    path = os.path.join(folder, "text")
    log = path + ".log"
    line = b"the quick brown fox jumps over the lazy dog, " * 22
    make_file(path, (line[:1024 - 7] + b"MARKER\n"))
    code = [ord("a")]

    def patch(logged):
        code[0] = ord("a") + (code[0] - ord("a") + 1) % 26
        remove(log)
        return timed([patchb, "--fragment=MARKER", "--offset=6", f"--code={code[0]}"] +
                     ([f"--undo-log={log}"] if logged else []) + [path])

    def durable():
        seconds = patch(False)
        start = time.perf_counter()
        subprocess.run(["sync", path], check=True)
        return seconds + time.perf_counter() - start

    kinds = {"logged": lambda: patch(True), "plain": lambda: patch(False), "durable": durable}
    times = {kind: [] for kind in kinds}
    for index in range(2 * RUNS):
        order = list(kinds) if index % 2 == 0 else list(reversed(kinds))
        for kind in order:
            times[kind].append(kinds[kind]())
    remove(log)
    os.remove(path)
    t_log, t_plain, t_durable = (statistics.median(times[kind]) for kind in kinds)
    print(f"text 64 MiB, 65,536 replacements: --undo-log {t_log * 1000:.1f} ms, "
          f"plain {t_plain * 1000:.1f} ms ({t_log / t_plain:.2f} x), plain and sync FILE "
          f"{t_durable * 1000:.1f} ms")
    report.goal(f"--undo-log run, 65,536 replacements, <= {LOG_GOAL} x the plain run",
                t_log <= LOG_GOAL * t_plain, f"{t_log / t_plain:.3f}")
    report.goal(f"--undo-log run, 65,536 replacements, <= {LOG_GOAL} x the plain run made "
                f"durable", t_log <= LOG_GOAL * t_durable, f"{t_log / t_durable:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build", help="the build folder")
    args = parser.parse_args()
    build = os.path.abspath(args.bin)
    patchb = os.path.join(build, "patchb")
    if not os.path.exists(patchb):
        print(f"no {patchb}: build it first")
        return 1
    folder = os.path.join(build, "bench-journal-data")
    os.makedirs(folder, exist_ok=True)
    report = Report()
    abab = undo_rows(report, patchb, folder)
    log_rows(report, patchb, abab)
    scattered_log_row(report, patchb, folder)
    size_rows(report, patchb, folder, abab)
    os.remove(abab)
    return 0 if report.print() else 1


if __name__ == "__main__":
    sys.exit(main())
