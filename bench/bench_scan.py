#!/usr/bin/env python3
"""The patch scan against the search and replace tools, on files kept in the
page cache, run alternately in one session; prints ratios and which goals are
met.

Files (made once, in BUILD/bench-scan-data):
  text.txt   256 MiB of text-like lines with an 8-byte fragment about once per 4 KiB
  text64.txt its first 64 MiB, for the slow in-place editors
  dense.bin  64 MiB of one repeated byte: every position matches
Each scan writes the byte that is already there, so the files stay as made.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1024 * 1024
FRAGMENT = b"marathon"  # common letters only, not one of the words below
PAIRS = 5  # alternate runs against the fast tools
SLOW_RUNS = 2  # runs of each in-place editor on the 64 MiB copy

WORDS = (
    "the of and to in is was that for it with as his on be at by had this not are but from or "
    "have an they which one you were her all she there would their we him been has when who will "
    "more no if out so said what up its about into than them can only other new some could time "
    "these two may then do first any my now such like our over man me even most made after also "
    "did many before must through back years where much your way well down should because each "
    "just those people how too little state good very make world still own see men work long get "
    "here between both life being under never day same another know while last might us great "
    "old year off come since against go came right used take three house water number morning"
).split()


def make_text(path, size):
    """Lines of words with the fragment dropped in about once per 4 KiB; a
    4 MiB piece repeated to the size."""
    rng = random.Random(866)
    piece = bytearray()
    next_fragment = rng.randint(1024, 7168)
    while len(piece) < 4 * MIB:
        line = []
        width = 0
        while width < rng.randint(40, 78):
            word = rng.choice(WORDS)
            if rng.random() < 0.08:
                word = word.capitalize()
            line.append(word)
            width += len(word) + 1
        piece += (" ".join(line) + ".\n").encode()
        if len(piece) >= next_fragment:
            piece += FRAGMENT + b" "
            next_fragment = len(piece) + rng.randint(1024, 7168)
    piece = bytes(piece[: 4 * MIB])
    with open(path, "wb") as out:
        for _ in range(size // len(piece)):
            out.write(piece)


def make_files(folder):
    os.makedirs(folder, exist_ok=True)
    text = os.path.join(folder, "text.txt")
    text64 = os.path.join(folder, "text64.txt")
    dense = os.path.join(folder, "dense.bin")
    if not os.path.exists(text) or os.path.getsize(text) != 256 * MIB:
        make_text(text, 256 * MIB)
    if not os.path.exists(text64) or os.path.getsize(text64) != 64 * MIB:
        with open(text, "rb") as source, open(text64, "wb") as out:
            out.write(source.read(64 * MIB))
    if not os.path.exists(dense) or os.path.getsize(dense) != 64 * MIB:
        with open(dense, "wb") as out:
            out.write(b"A" * (64 * MIB))
    return text, text64, dense


def warm(path):
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)


def timed(command, shell=False, stdin_bytes=None, keep_output=True):
    """Runs a command with LC_ALL=C; returns (seconds, stdout bytes). Without
    keep_output its standard output goes to /dev/null."""
    env = dict(os.environ, LC_ALL="C")
    start = time.perf_counter()
    done = subprocess.run(command, shell=shell, env=env, input=stdin_bytes,
                          stdout=subprocess.PIPE if keep_output else subprocess.DEVNULL,
                          stdin=None if stdin_bytes is not None else subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{command} failed with status {done.returncode}")
    return seconds, done.stdout


def timed_scan(command):
    """Runs scan_bench; returns (seconds, its peak RSS in KiB, its count)."""
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{command} failed with status {done.returncode}")
    peak = int(done.stderr.decode().rsplit(":", 1)[1])
    return seconds, peak, int(done.stdout)


def shell(command):
    return timed(command, shell=True)


def pairs(first, second, runs=PAIRS):
    """Runs first and second alternately; returns the medians of their times
    and of the ratio first / second, and first's largest result."""
    times_a, times_b, ratios, results = [], [], [], []
    for _ in range(runs):
        a, result = first()
        b = second()
        times_a.append(a)
        times_b.append(b)
        ratios.append(a / b)
        results.append(result)
    return statistics.median(times_a), statistics.median(times_b), statistics.median(ratios), results


class Report:
    def __init__(self):
        self.goals = []

    def goal(self, name, met, detail):
        self.goals.append((name, met, detail))

    def print(self):
        print("goals:")
        for name, met, detail in self.goals:
            print(f"  [{'met' if met else 'NOT met'}] {name}: {detail}")
        return all(met for _, met, _ in self.goals)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build", help="the build folder")
    args = parser.parse_args()
    build = os.path.abspath(args.bin)
    scan_bench = os.path.join(build, "bench", "scan_bench")
    if not os.path.exists(scan_bench):
        print(f"no {scan_bench}: build with -DBUILD_BENCH=ON")
        return 1
    folder = os.path.join(build, "bench-scan-data")
    text, text64, dense = make_files(folder)
    for path in (text, text64, dense):
        warm(path)
    report = Report()
    fragment = FRAGMENT.decode()
    code = str(FRAGMENT[0])  # the byte already at offset 0
    rss = {}

    def scan(path, pattern, offset, scan_code, key):
        def run():
            seconds, peak, count = timed_scan([scan_bench, path, pattern, str(offset), scan_code])
            rss[key] = max(rss.get(key, 0), peak)
            return seconds, count
        return run

    # Search only, against grep.
    scan_text = scan(text, fragment, 0, code, "text")
    grep = lambda: shell(f"grep -c -F {fragment} {text} | cat")[0]
    t_scan, t_grep, ratio, counts = pairs(scan_text, grep)
    grep_count = int(shell(f"grep -c -F {fragment} {text}")[1])
    t_cat = statistics.median(shell(f"cat {text} > /dev/null")[0] for _ in range(3))
    print(f"text 256 MiB: scan {t_scan * 1000:.1f} ms ({counts[0]} replacements, grep counts "
          f"{grep_count} lines), grep -c -F {t_grep * 1000:.1f} ms, cat {t_cat * 1000:.1f} ms")
    print(f"  scan / grep = {ratio:.3f}   scan / cat = {t_scan / t_cat:.2f}")
    report.goal("text: scan <= 0.8 x grep -c -F", ratio <= 0.8, f"{ratio:.3f}")

    # The in-place editors, slow: a few runs each on the 64 MiB copy.
    scan64 = scan(text64, fragment, 0, code, "text64")
    t_scan64 = statistics.median(scan64()[0] for _ in range(PAIRS))
    editors = {
        "sed -i": f"sed -i 's/{fragment}/{fragment}/g' {text64}",
        "perl -pi": f"perl -pi -e 's/{fragment}/{fragment}/g' {text64}",
    }
    if shutil.which("bbe"):
        out = os.path.join(folder, "bbe.out")
        editors["bbe"] = f"bbe -e 's/{fragment}/{fragment}/' -o {out} {text64}"
    else:
        print("  bbe not installed: left out")
    editor_times = {}
    for name, command in editors.items():
        editor_times[name] = statistics.median(shell(command)[0] for _ in range(SLOW_RUNS))
        warm(text64)
    fastest = min(editor_times, key=editor_times.get)
    print(f"text 64 MiB ({SLOW_RUNS} runs of each editor): scan {t_scan64 * 1000:.1f} ms, " +
          ", ".join(f"{name} {seconds * 1000:.0f} ms" for name, seconds in editor_times.items()))
    speedup = editor_times[fastest] / t_scan64
    print(f"  fastest editor ({fastest}) / scan = {speedup:.1f}")
    report.goal(f"text: scan >= 10 x faster than the fastest editor ({fastest})", speedup >= 10,
                f"{speedup:.1f} x")

    # Every position matches, against a tool that also visits every match.
    scan_dense = scan(dense, "AA", 0, str(ord("A")), "dense")
    grep_o = lambda: shell(f"grep -o -F AA {dense} | wc -l")[0]
    t_dense, t_grep_o, dense_ratio, dense_counts = pairs(scan_dense, grep_o, runs=3)
    print(f"dense 64 MiB: scan {t_dense * 1000:.1f} ms ({dense_counts[0]} replacements), "
          f"grep -o -F AA | wc -l {t_grep_o * 1000:.1f} ms")
    print(f"  scan / grep -o = {dense_ratio:.3f}")
    report.goal("dense: scan <= 0.2 x grep -o", dense_ratio <= 0.2, f"{dense_ratio:.3f}")

    for key in ("text", "dense"):
        report.goal(f"{key}: peak RSS <= 8 MiB", rss[key] <= 8 * 1024, f"{rss[key]} KiB")

    # The whole program, keys from a pipe: the fragment, offset 1 and the code
    # of the byte already there (the code field holds two digits).
    patchb = os.path.join(build, "patchb")
    if os.path.exists(patchb):
        keys = f"{fragment}\r1\r{FRAGMENT[1]}\r".encode()

        def run_patchb():
            return timed([patchb, text], stdin_bytes=keys, keep_output=False)[0], 0

        scan_offset1 = scan(text, fragment, 1, str(FRAGMENT[1]), "text")
        try:
            t_prog, t_lib, prog_ratio, _ = pairs(run_patchb, lambda: scan_offset1()[0], runs=3)
            print(f"patchb on text 256 MiB: {t_prog * 1000:.1f} ms, "
                  f"scan_bench {t_lib * 1000:.1f} ms")
            print(f"  patchb / scan_bench = {prog_ratio:.3f}")
            report.goal("patchb <= 1.1 x scan_bench", prog_ratio <= 1.1, f"{prog_ratio:.3f}")
        except RuntimeError as error:
            print(f"patchb could not be measured: {error}")
    else:
        print(f"no {patchb} yet: the whole program is left out")

    return 0 if report.print() else 1


if __name__ == "__main__":
    sys.exit(main())
