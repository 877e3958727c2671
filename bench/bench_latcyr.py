#!/usr/bin/env python3
"""latcyr against `LC_ALL=C tr` with the same 25-letter mapping: a 256 MiB
text-like input appended to a file on the same disk, the two tools run
alternately, the medians compared; also latcyr's peak memory."""

import argparse
import ctypes
import filecmp
import os
import random
import statistics
import subprocess
import sys
import time

LATIN = b"ABCEHKMOPTXYabcegkmnopuxy"
CYRILLIC = bytes([0x80, 0x82, 0x91, 0x85, 0x8D, 0x8A, 0x8C, 0x8E, 0x90, 0x92, 0x95, 0x93,
                  0xA0, 0xA2, 0xE1, 0xA5, 0xA4, 0xAA, 0xE2, 0xAF, 0xAE, 0xE0, 0xA8, 0xE5,
                  0xE6])
INPUT_SIZE = 256 << 20
PAIRS = 5
RATIO_GOAL = 0.75
RSS_GOAL_KIB = 4 << 10


def octal(data):
    return "".join(f"\\{b:03o}" for b in data)


def make_input(path):
    """Writes INPUT_SIZE bytes of generated lines: words in both cases with
    digits and punctuation, CR LF line ends. Kept between runs."""
    if os.path.exists(path) and os.path.getsize(path) == INPUT_SIZE:
        return
    rng = random.Random(866)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(1, 10)))
             for _ in range(5000)]
    words += [w.capitalize() for w in words[:1500]] + [w.upper() for w in words[:300]]
    words += [str(rng.randint(0, 99999)) for _ in range(500)]
    lines = []
    size = 0
    while size < 8 << 20:  # 8 MiB of distinct text, then repeated
        line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 14)))
        line += rng.choice([".", ",", ";", "!", "?", ""]) + "\r\n"
        lines.append(line)
        size += len(line)
    block = "".join(lines).encode("ascii")
    with open(path + ".tmp", "wb") as f:
        written = 0
        while written < INPUT_SIZE:
            part = block[:INPUT_SIZE - written]
            f.write(part)
            written += len(part)
    os.replace(path + ".tmp", path)


def timed(argv, stdin=None, stdout=None, env=None):
    """Runs argv to its end; returns (seconds, peak RSS in KiB, status)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return seconds, usage.ru_maxrss, proc.returncode


def run_latcyr(latcyr, src, dst):
    seconds, _, status = timed([latcyr, src, dst], stdout=subprocess.DEVNULL)
    if status != 0:
        sys.exit(f"latcyr failed with status {status}")
    return seconds


def peak_rss_kib(argv):
    """Peak RSS of argv on its own. A child forked by this script would count
    the script's own memory as well (the peak survives the fork and the exec),
    so a small shell starts the program in the background and this script, as
    the subreaper that inherits it, reaps it with wait4."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"prctl failed: {os.strerror(ctypes.get_errno())}")
    shell = subprocess.run(["sh", "-c", '"$@" >/dev/null & echo $!', "sh"] + argv,
                           stdout=subprocess.PIPE, check=True)
    _, status, usage = os.wait4(int(shell.stdout), 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed with status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_maxrss


def run_tr(src, dst):
    env = dict(os.environ, LC_ALL="C")
    with open(src, "rb") as fin, open(dst, "ab") as fout:
        seconds, _, status = timed(["tr", octal(LATIN), octal(CYRILLIC)], stdin=fin,
                                   stdout=fout, env=env)
    if status != 0:
        sys.exit(f"tr failed with status {status}")
    return seconds


def remove(*paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build", help="the build folder")
    args = parser.parse_args()
    latcyr = os.path.join(os.path.abspath(args.bin), "latcyr")
    folder = os.path.join(os.path.abspath(args.bin), "bench-latcyr")
    os.makedirs(folder, exist_ok=True)
    src = os.path.join(folder, "input.txt")
    out_latcyr = os.path.join(folder, "out-latcyr")
    out_tr = os.path.join(folder, "out-tr")
    make_input(src)

    # Warm the cache, measure latcyr's memory, and check once that both
    # tools give the same bytes.
    remove(out_latcyr, out_tr)
    peak = peak_rss_kib([latcyr, src, out_latcyr])
    run_tr(src, out_tr)
    same = filecmp.cmp(out_latcyr, out_tr, shallow=False)

    latcyr_times, tr_times = [], []
    for _ in range(PAIRS):
        remove(out_latcyr, out_tr)
        latcyr_times.append(run_latcyr(latcyr, src, out_latcyr))
        tr_times.append(run_tr(src, out_tr))
    remove(out_latcyr, out_tr)

    latcyr_median = statistics.median(latcyr_times)
    tr_median = statistics.median(tr_times)
    ratio = latcyr_median / tr_median
    print(f"input: {INPUT_SIZE >> 20} MiB, {PAIRS} pairs, medians")
    print(f"output equal to tr's: {'yes' if same else 'NO'}")
    print(f"latcyr: {latcyr_median:.3f} s")
    print(f"tr:     {tr_median:.3f} s")
    print(f"ratio latcyr/tr: {ratio:.2f} (goal <= {RATIO_GOAL}): "
          f"{'met' if ratio <= RATIO_GOAL else 'NOT met'}")
    print(f"latcyr peak RSS: {peak / 1024:.2f} MiB (goal <= {RSS_GOAL_KIB >> 10} MiB): "
          f"{'met' if peak <= RSS_GOAL_KIB else 'NOT met'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
