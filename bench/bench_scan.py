#!/usr/bin/env python3
"""The patch scan and the whole patchb program against cat and the search
and replace tools, run alternately in one session; prints ratios of medians
with their goals, the search path, and peak memory.

Files (made once, in BUILD/bench-scan-data):
  text.txt     256 MiB of text-like lines with an 8-byte fragment about once per 4 KiB
  text64.txt   its first 64 MiB, for the slow in-place editors
  dense.bin    64 MiB of one repeated byte: every position matches
  dense20.bin  20 MiB of one repeated byte, for a patch position 5 MiB on
  journal.txt  256 MiB of text with a fragment exactly 65,536 times
  abab.bin     64 MiB of "AB": a match at every other byte, for near and far offsets
Each scan writes the byte that is already there, so the files stay as made;
the rows marked "changing" alternate between two codes, so that every
replacement changes its byte and the file returns to its first state every
second run. "Cold" runs evict the file from the page cache before each run of
either command.
"""

import argparse
import itertools
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

from peak import peak_rss_kib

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
    dense20 = os.path.join(folder, "dense20.bin")
    if not os.path.exists(dense20) or os.path.getsize(dense20) != 20 * MIB:
        with open(dense20, "wb") as out:
            out.write(b"A" * (20 * MIB))
    journal = os.path.join(folder, "journal.txt")
    if not os.path.exists(journal) or os.path.getsize(journal) != 256 * MIB:
        make_journal_text(text, journal)
    return text, text64, dense, dense20, journal


JOURNAL_FRAGMENT = b"JOURNAL!"  # upper case: never in the generated words


def make_journal_text(text, path):
    """The text with JOURNAL_FRAGMENT laid at the start of every 4 KiB:
    exactly 65,536 matches in 256 MiB."""
    with open(text, "rb") as source, open(path + ".tmp", "wb") as out:
        while True:
            block = bytearray(source.read(4 * MIB))
            if not block:
                break
            for at in range(0, len(block), 4096):
                block[at:at + len(JOURNAL_FRAGMENT)] = JOURNAL_FRAGMENT
            out.write(block)
    os.replace(path + ".tmp", path)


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
    fields = dict(line.split(": ", 1) for line in done.stderr.decode().splitlines() if ": " in line)
    return seconds, int(fields["peak RSS KiB"]), int(done.stdout), fields["path"]


def shell(command):
    return timed(command, shell=True)


def evict(path):
    """Drops the file from the page cache (written back first)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def run_status(argv):
    """Runs argv once with LC_ALL=C; returns (status, stdout bytes)."""
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, env=dict(os.environ, LC_ALL="C"))
    return done.returncode, done.stdout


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
        self.goals.append((name, "met" if met else "NOT met", detail))

    def ratio(self, name, value, goal, beyond=None):
        """A ratio that must stay at or below `goal` (and, better, `beyond`)."""
        state = "met" if value <= goal else "NOT met"
        if beyond is not None and value <= beyond:
            state = "beyond"
        bounds = f"goal <= {goal}" + (f", beyond <= {beyond}" if beyond is not None else "")
        self.goals.append((name, state, f"{value:.3f} ({bounds})"))

    def skip(self, name, why):
        self.goals.append((name, "skipped", why))

    def print(self):
        print("goals:")
        for name, state, detail in self.goals:
            print(f"  [{state}] {name}: {detail}")
        return all(state != "NOT met" for _, state, _ in self.goals)


def whole_program(report, patchb, scan, text, dense, journal):
    """The whole patchb program, keys from a pipe, output to /dev/null: against
    cat, against the scan alone, cold, changing, and in its option mode."""
    fragment = FRAGMENT.decode()

    def form(path, keys):
        def run():
            return timed([patchb, path], stdin_bytes=keys, keep_output=False)[0], 0
        return run

    def cat(path):
        return lambda: shell(f"cat {path} > /dev/null")[0]

    def cold(run, path):
        def run_cold():
            evict(path)
            return run()
        return run_cold

    # The fragment, offset 1 and the code of the byte already there (the code
    # field holds two digits).
    text_keys = f"{fragment}\r1\r{FRAGMENT[1]}\r".encode()
    dense_keys = b"AA\r0\r65\r"
    run_text = form(text, text_keys)

    scan_offset1 = scan(text, fragment, 1, str(FRAGMENT[1]), "text")
    t_prog, t_lib, prog_ratio, _ = pairs(run_text, lambda: scan_offset1()[0], runs=5)
    print(f"patchb on text 256 MiB: {t_prog * 1000:.1f} ms, scan_bench {t_lib * 1000:.1f} ms")
    print(f"  patchb / scan_bench = {prog_ratio:.3f}")
    report.goal("patchb <= 1.1 x scan_bench", prog_ratio <= 1.1, f"{prog_ratio:.3f}")

    t_prog, t_cat, text_ratio, _ = pairs(run_text, cat(text), runs=7)
    print(f"patchb on text 256 MiB, cached: {t_prog * 1000:.1f} ms, cat {t_cat * 1000:.1f} ms")
    report.ratio("patchb / cat, text 256 MiB cached", text_ratio, 1.6, 1.25)

    t_prog, t_cat, dense_ratio, _ = pairs(form(dense, dense_keys), cat(dense), runs=7)
    print(f"patchb on dense 64 MiB, cached: {t_prog * 1000:.1f} ms, cat {t_cat * 1000:.1f} ms")
    report.ratio("patchb / cat, dense 64 MiB (every position matches) cached", dense_ratio, 5, 3)

    t_prog, t_cat, cold_ratio, _ = pairs(cold(run_text, text), cold(cat(text), text), runs=5)
    print(f"patchb on text 256 MiB, evicted: {t_prog * 1000:.1f} ms, cat {t_cat * 1000:.1f} ms")
    report.ratio("patchb / cat, text 256 MiB evicted before each run", cold_ratio, 1.15, 1.05)
    warm(text)

    # Every replacement changes its byte: the space after the fragment becomes
    # '_' and back on the next run.
    codes = iter([ord("_"), ord(" ")] * 8)
    changing = lambda: form(text, f"{fragment}\r8\r{next(codes)}\r".encode())()
    t_prog, t_cat, change_ratio, _ = pairs(changing, cat(text), runs=4)
    print(f"patchb on text 256 MiB, changing every match: {t_prog * 1000:.1f} ms, "
          f"cat {t_cat * 1000:.1f} ms, ratio {change_ratio:.3f} (no goal)")

    keys_file = os.path.join(os.path.dirname(text), "keys")
    for name, path, keys in (("text", text, text_keys), ("dense", dense, dense_keys)):
        with open(keys_file, "wb") as out:
            out.write(keys)
        peak = peak_rss_kib([patchb, path], keys_file)
        report.goal(f"patchb peak RSS on {name} <= 8 MiB", peak <= 8 * 1024, f"{peak} KiB")
    os.remove(keys_file)

    option_mode(report, patchb, run_text, text, journal)


FAR_RUNS = 5  # rounds of runs of each kind, one at each offset a round


def far_offsets(report, patchb, folder):
    """patchb --fragment=A --code=67 on 64 MiB of ABAB at an offset inside the
    window (100,000), just past it (256 KiB) and far past any window (32 MiB):
    plain, journaled and dry. Each run starts from the file as made, its
    write-out done; the three offsets take turns."""
    pristine = os.path.join(folder, "abab.bin")
    if not os.path.exists(pristine) or os.path.getsize(pristine) != 64 * MIB:
        with open(pristine + ".tmp", "wb") as out:
            out.write(b"AB" * (32 * MIB))
        os.replace(pristine + ".tmp", pristine)
    work = os.path.join(folder, "abab-work.bin")
    log = work + ".undo"
    shutil.copyfile(pristine, work)
    near, offsets = 100000, ((262144, "256 KiB"), (32 * MIB, "32 MiB"))
    kinds = (("plain", []), ("--undo-log", [f"--undo-log={log}"]), ("--dry-run", ["--dry-run"]))
    for kind, extra in kinds:
        def run(offset):
            if kind != "--dry-run":
                shutil.copyfile(pristine, work)
            if os.path.exists(log):
                os.remove(log)
            os.sync()
            argv = [patchb, "--fragment=A", f"--offset={offset}", "--code=67"] + extra + [work]
            return timed(argv, keep_output=False)[0]
        # The dry runs, too, read the file as made, not as the last live run
        # left it.
        shutil.copyfile(pristine, work)
        times = {offset: [] for offset in (near,) + tuple(offset for offset, _ in offsets)}
        for index in range(FAR_RUNS):
            order = list(times) if index % 2 == 0 else list(reversed(times))
            for offset in order:
                times[offset].append(run(offset))
        t_near = statistics.median(times[near])
        print(f"patchb {kind} on 64 MiB of ABAB: offset 100,000 {t_near * 1000:.0f} ms, " +
              ", ".join(f"offset {label} {statistics.median(times[offset]) * 1000:.0f} ms"
                        for offset, label in offsets))
        for offset, label in offsets:
            ratio = statistics.median(far / close for far, close in zip(times[offset], times[near]))
            report.ratio(f"{kind} offset {label} / offset 100,000, a match every other byte",
                         ratio, 2.0)
    for path in (work, log):
        if os.path.exists(path):
            os.remove(path)


def option_mode(report, patchb, run_text, text, journal):
    """patchb --fragment=TEXT --offset=N --code=N FILE and its --dry-run and
    --undo-log=LOG, once the program has that mode."""
    fragment = FRAGMENT.decode()
    argv = [patchb, f"--fragment={fragment}", "--offset=1", f"--code={FRAGMENT[1]}"]
    rows = ("option mode / form from a pipe", "--dry-run / live option run changing every match",
            "--undo-log / plain option run, 65,536 replacements",
            "--undo-log / plain option run and sync FILE, 65,536 replacements")
    status, out = run_status(argv + [text])
    if status != 0 or not out.strip().isdigit():
        for row in rows:
            report.skip(row, f"skipped (no option mode: status {status})")
        return

    def option(extra, path):
        def run():
            return timed(argv + extra + [path], keep_output=False)[0], 0
        return run

    t_opt, t_form, ratio, _ = pairs(option([], text), lambda: run_text()[0], runs=5)
    print(f"patchb option mode: {t_opt * 1000:.1f} ms, form from a pipe {t_form * 1000:.1f} ms")
    report.ratio(rows[0], ratio, 1.05)

    # The live run changes every one of its bytes (the byte after each match
    # gets a code other than the one the run before wrote), as a patch does;
    # the dry run asks for the same and writes nothing.
    live_codes = itertools.cycle(range(ord("a"), ord("z") + 1))
    changing = lambda extra: timed([patchb, f"--fragment={fragment}",
                                    f"--offset={len(FRAGMENT)}", f"--code={next(live_codes)}"]
                                   + extra + [text], keep_output=False)[0]
    t_dry, t_live, ratio, _ = pairs(lambda: (changing(["--dry-run"]), 0),
                                    lambda: changing([]), runs=5)
    print(f"patchb --dry-run: {t_dry * 1000:.1f} ms, live {t_live * 1000:.1f} ms "
          "(every match changing its byte)")
    # The text as it was: a space after each fragment again.
    timed([patchb, f"--fragment={fragment}", f"--offset={len(FRAGMENT)}", "--code=32", text],
          keep_output=False)
    report.ratio(rows[1], ratio, 1.0)

    log = journal + ".undo"
    # Every run changes every one of its 65,536 bytes: the byte after the
    # fragment gets a code other than the one the run before wrote.
    codes = itertools.cycle(range(ord("a"), ord("z") + 1))
    journal_argv = lambda: [patchb, f"--fragment={JOURNAL_FRAGMENT.decode()}",
                            f"--offset={len(JOURNAL_FRAGMENT)}", f"--code={next(codes)}"]
    sizes = []

    # Each run rewrites the whole file in the page cache; the disk writes it
    # out afterwards. Every run of either command starts once that is done,
    # so that no run's syncs wait behind the one before's write-out.
    def logged():
        if os.path.exists(log):
            os.remove(log)
        os.sync()
        seconds = timed(journal_argv() + [f"--undo-log={log}", journal], keep_output=False)[0]
        sizes.append(os.path.getsize(log))
        return seconds, 0

    def plain():
        os.sync()
        return timed(journal_argv() + [journal], keep_output=False)[0]

    # The journaled run ends by making FILE durable, which the plain run
    # leaves to the kernel: the plain run followed by `sync FILE` shows what
    # the journal itself costs beyond that.
    def durable():
        os.sync()
        start = time.perf_counter()
        timed(journal_argv() + [journal], keep_output=False)
        subprocess.run(["sync", journal], check=True)
        return time.perf_counter() - start

    kinds = {"logged": lambda: logged()[0], "plain": plain, "durable": durable}
    times = {kind: [] for kind in kinds}
    for index in range(5):
        for kind in (list(kinds) if index % 2 == 0 else list(reversed(kinds))):
            times[kind].append(kinds[kind]())
    os.remove(log)
    t_log, t_plain, t_durable = (statistics.median(times[kind]) for kind in kinds)
    ratio = statistics.median(a / b for a, b in zip(times["logged"], times["plain"]))
    durable_ratio = statistics.median(a / b for a, b in zip(times["logged"], times["durable"]))
    print(f"patchb --undo-log: {t_log * 1000:.1f} ms, plain {t_plain * 1000:.1f} ms, "
          f"plain and sync FILE {t_durable * 1000:.1f} ms, "
          f"journal {max(sizes)} bytes for 65,536 replacements")
    report.ratio(rows[2], ratio, 1.3)
    report.ratio(rows[3], durable_ratio, 1.3)

    # The journaled run's window is larger than the plain run's: its memory.
    if os.path.exists(log):
        os.remove(log)
    peak = peak_rss_kib(journal_argv() + [f"--undo-log={log}", journal], os.devnull)
    os.remove(log)
    report.goal("patchb --undo-log peak RSS on 256 MiB, 65,536 replacements <= 8 MiB",
                peak <= 8 * 1024, f"{peak} KiB")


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
    text, text64, dense, dense20, journal = make_files(folder)
    for path in (text, text64, dense, dense20, journal):
        warm(path)
    report = Report()
    fragment = FRAGMENT.decode()
    code = str(FRAGMENT[0])  # the byte already at offset 0
    rss = {}

    paths = set()

    def scan(path, pattern, offset, scan_code, key, dry_run=False):
        def run():
            argv = [scan_bench] + (["--dry-run"] if dry_run else [])
            seconds, peak, count, used = timed_scan(argv + [path, pattern, str(offset), scan_code])
            rss[key] = max(rss.get(key, 0), peak)
            paths.add(used)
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

    # A pattern with holes, three bytes of it fixed, against the literal one:
    # candidates come from the fixed bytes, so the search runs as fast.
    def masked_scan():
        argv = [scan_bench, "--mask=ff0000ff000000ff", text, fragment, "0", code]
        seconds, _, count, used = timed_scan(argv)
        paths.add(used)
        return seconds, count
    t_masked, t_literal, masked_ratio, masked_counts = pairs(masked_scan, lambda: scan_text()[0])
    print(f"text 256 MiB, pattern {fragment} with three bytes fixed: {t_masked * 1000:.1f} ms "
          f"({masked_counts[0]} replacements), literal {t_literal * 1000:.1f} ms")
    report.ratio("text: masked pattern, three bytes fixed / literal scan", masked_ratio, 1.1)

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

    # A patch position 5 MiB on in a 20 MiB file where every position
    # matches, dry: the queue of replacements past the window stays small.
    far_dry = scan(dense20, "A", 5 * MIB, str(ord("A")), "far-dry", dry_run=True)
    far_dry()
    report.goal("dense 20 MiB, offset 5 MiB, dry run: peak RSS <= 8 MiB",
                rss["far-dry"] <= 8 * 1024, f"{rss['far-dry']} KiB")

    patchb = os.path.join(build, "patchb")
    if not os.path.exists(patchb):
        print(f"no {patchb} yet: the whole program is left out")
        print(f"search path: {', '.join(sorted(paths))}")
        return 0 if report.print() else 1
    whole_program(report, patchb, scan, text, dense, journal)
    far_offsets(report, patchb, folder)
    print(f"search path: {', '.join(sorted(paths))}")
    return 0 if report.print() else 1


if __name__ == "__main__":
    sys.exit(main())
