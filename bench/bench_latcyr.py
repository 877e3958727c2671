#!/usr/bin/env python3
"""latcyr against a plain `cat IN >> OUT` of the same 256 MiB text-like input,
with the input in the page cache (warm) and evicted before each run of either
command (cold); the two commands run alternately and their medians are
compared. Also latcyr against `LC_ALL=C tr` with the same mapping, the time
of each conversion path the machine has, and latcyr's peak memory."""

import argparse
import filecmp
import os
import random
import statistics
import subprocess
import sys
import time

from peak import peak_rss_kib

LATIN = b"ABCEHKMOPTXYabcegkmnopuxy"
CYRILLIC = bytes([0x80, 0x82, 0x91, 0x85, 0x8D, 0x8A, 0x8C, 0x8E, 0x90, 0x92, 0x95, 0x93,
                  0xA0, 0xA2, 0xE1, 0xA5, 0xA4, 0xAA, 0xE2, 0xAF, 0xAE, 0xE0, 0xA8, 0xE5,
                  0xE6])
INPUT_SIZE = 256 << 20
WARM_PAIRS = 9
COLD_PAIRS = 5
PATH_RUNS = 3
WARM_GOAL, WARM_BEYOND = 1.3, 1.1
COLD_GOAL, COLD_BEYOND = 1.15, 1.05
TR_GOAL = 0.75
RSS_GOAL_KIB = 4 << 10


def octal(data):
    return "".join(f"\\{b:03o}" for b in data)


def make_input(path):
    """Writes INPUT_SIZE bytes of generated lines: words in both cases with
    digits and punctuation, CR LF line ends. Kept between runs, and synced, so
    that evicting it from the cache really sends the next read to the disk."""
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
        f.flush()
        os.fsync(f.fileno())
    os.replace(path + ".tmp", path)


def evict(path):
    """Drops the file's pages from the page cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def timed(argv, stdin=None, stdout=None, env=None):
    """Runs argv to its end; returns seconds. Fails the benchmark on a
    status other than 0."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, env=env)
    _, status, _ = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{argv[0]} failed with status {code}")
    return seconds


def latcyr_env(path):
    env = dict(os.environ)
    if path:
        env["LATCYR_PATH"] = path
    return env


def run_latcyr(latcyr, src, dst, path=None):
    return timed([latcyr, src, dst], stdout=subprocess.DEVNULL, env=latcyr_env(path))


def run_cat(src, dst):
    """`cat IN >> OUT`: the output opened for appending by the caller, as the
    shell would."""
    with open(dst, "ab") as out:
        return timed(["cat", src], stdout=out)


def run_tr(src, dst):
    env = dict(os.environ, LC_ALL="C")
    with open(src, "rb") as fin, open(dst, "ab") as fout:
        return timed(["tr", octal(LATIN), octal(CYRILLIC)], stdin=fin, stdout=fout, env=env)


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def supported_paths():
    """The conversion paths this machine can run, best last, as latcyr picks
    them: AVX2, else SSSE3, else the table alone."""
    flags = cpu_flags()
    paths = ["scalar"]
    if "ssse3" in flags:
        paths.append("sse2")
    if "avx2" in flags:
        paths.append("avx2")
    return paths


def remove(*paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def fresh(*paths):
    """Removes the outputs and writes the dirty pages of everything out, so
    that each timed run starts with no writeback of an earlier one pending."""
    remove(*paths)
    os.sync()


def alternate(pairs, first, second, before=None):
    """Runs first and second alternately `pairs` times; returns both lists of
    seconds."""
    a, b = [], []
    for _ in range(pairs):
        if before:
            before()
        a.append(first())
        if before:
            before()
        b.append(second())
    return a, b


def verdict(ratio, goal, beyond=None):
    if beyond is not None and ratio <= beyond:
        return "met, and beyond"
    return "met" if ratio <= goal else "NOT met"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build", help="the build folder")
    args = parser.parse_args()
    latcyr = os.path.join(os.path.abspath(args.bin), "latcyr")
    folder = os.path.join(os.path.abspath(args.bin), "bench-latcyr")
    os.makedirs(folder, exist_ok=True)
    src = os.path.join(folder, "input.txt")
    out_latcyr = os.path.join(folder, "out-latcyr")
    out_other = os.path.join(folder, "out-other")
    make_input(src)
    paths = supported_paths()
    forced = os.environ.get("LATCYR_PATH")
    chosen = forced if forced in paths else paths[-1]

    # Warm the cache, measure latcyr's memory, and check once that every path
    # and tr give the same bytes.
    fresh(out_latcyr, out_other)
    peak = peak_rss_kib([latcyr, src, out_latcyr])
    run_tr(src, out_other)
    same = filecmp.cmp(out_latcyr, out_other, shallow=False)
    for path in paths:
        fresh(out_latcyr)
        run_latcyr(latcyr, src, out_latcyr, path)
        same = same and filecmp.cmp(out_latcyr, out_other, shallow=False)

    def clean():
        fresh(out_latcyr, out_other)

    def cold():
        clean()
        evict(src)

    warm_l, warm_c = alternate(WARM_PAIRS, lambda: run_latcyr(latcyr, src, out_latcyr),
                               lambda: run_cat(src, out_other), clean)
    cold_l, cold_c = alternate(COLD_PAIRS, lambda: run_latcyr(latcyr, src, out_latcyr),
                               lambda: run_cat(src, out_other), cold)
    tr_l, tr_t = alternate(WARM_PAIRS, lambda: run_latcyr(latcyr, src, out_latcyr),
                           lambda: run_tr(src, out_other), clean)
    path_times = {}
    for path in paths:
        times = []
        for _ in range(PATH_RUNS):
            clean()
            times.append(run_latcyr(latcyr, src, out_latcyr, path))
        path_times[path] = statistics.median(times)
    remove(out_latcyr, out_other)

    med = statistics.median
    warm = med(warm_l) / med(warm_c)
    cold_ratio = med(cold_l) / med(cold_c)
    tr_ratio = med(tr_l) / med(tr_t)
    print(f"input: {INPUT_SIZE >> 20} MiB; medians of {WARM_PAIRS} warm and {COLD_PAIRS} cold "
          f"alternating pairs")
    print(f"path chosen: {chosen} (this machine has: {', '.join(paths)})")
    print(f"output equal to tr's on every path: {'yes' if same else 'NO'}")
    print(f"warm: latcyr {med(warm_l):.3f} s, cat {med(warm_c):.3f} s")
    print(f"cold: latcyr {med(cold_l):.3f} s, cat {med(cold_c):.3f} s")
    print(f"ratio latcyr/cat, warm: {warm:.2f} (goal <= {WARM_GOAL}, beyond <= {WARM_BEYOND}): "
          f"{verdict(warm, WARM_GOAL, WARM_BEYOND)}")
    print(f"ratio latcyr/cat, cold: {cold_ratio:.2f} (goal <= {COLD_GOAL}, "
          f"beyond <= {COLD_BEYOND}): {verdict(cold_ratio, COLD_GOAL, COLD_BEYOND)}")
    print(f"ratio latcyr/tr: {tr_ratio:.2f} (goal <= {TR_GOAL}): {verdict(tr_ratio, TR_GOAL)}")
    cat_warm = med(warm_c)
    print("per path, warm, against cat: " +
          ", ".join(f"{p} {t:.3f} s ({t / cat_warm:.2f})" for p, t in path_times.items()))
    print(f"latcyr peak RSS: {peak / 1024:.2f} MiB (goal <= {RSS_GOAL_KIB >> 10} MiB): "
          f"{verdict(peak, RSS_GOAL_KIB)}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
