#!/usr/bin/env python3
"""The option mode's patch recipes, rules files and the single pattern at
the floor, on the 256 MiB text of bench_scan.py (made there, shared):

  recipes  a masked pattern (three fixed bytes and a half byte) and a 4-byte
           --write, each against the literal one-byte run on the same text;
           --range and --max-count beside them; --apply of a saved list of
           65,536 lines against the live run that made it
  rules    10, 100 and 1,000 literal rules of 6 to 12 bytes taken from the
           text in one --rules run, against grep -c -F -f with the same
           patterns, and against the single-rule runs they replace; the same
           rules changing the bytes they match, and (100 and 1,000) with
           their second byte free, with 8 free bytes before them and their
           second and fourth free, with 20 free bytes before them, and with 1
           to 24 before them, a count each, as dry runs against them; the
           1,000 with max=1 beside one rule found nowhere, against that rule
           alone; 100 and 1,000 taken from the mixed text, on it, against
           grep alone
  floor    a literal pattern that rarely matches, the whole program against
           cat, on the text and on 256 MiB of mixed Latin and Cyrillic
           (code page 866) words

Every run writes bytes already there (or is a dry run), except the --apply
row, which works on a copy of its own. Everything is cached (read once before). A run that
outlasts RUN_LIMIT seconds is stopped and its row reported as beyond it.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

import bench_scan
from bench_scan import FRAGMENT, JOURNAL_FRAGMENT, MIB, Report, pairs, shell, timed, warm

RUN_LIMIT = 30.0  # seconds: a slower run is stopped and reported as such
# (a rules pass: 1.5 x its single-rule runs when that is longer)
RULE_SIZES = (10, 100, 1000)
MIXED_RULE_SIZES = (100, 1000)
SINGLE_SAMPLE = 20  # single-rule runs timed for the largest rule count
MIXED_SIZE = 256 * MIB

# Cyrillic in code page 866: А-Я 0x80-0x9F, а-п 0xA0-0xAF, р-я 0xE0-0xEF.
CYRILLIC_LOWER = bytes(range(0xA0, 0xB0)) + bytes(range(0xE0, 0xF0))
CYRILLIC_UPPER = bytes(range(0x80, 0xA0))
LATIN_LOWER = b"abcdefghijklmnopqrstuvwxyz"


def limited(argv, limit=RUN_LIMIT):
    """Runs argv as timed() does; returns seconds, or None once it has run
    for `limit` seconds (it is killed then)."""
    start = time.perf_counter()
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              env=dict(os.environ, LC_ALL="C"), timeout=limit)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        raise RuntimeError(f"{argv} failed with status {done.returncode}")
    return time.perf_counter() - start


def make_mixed(path):
    """MIXED_SIZE bytes of CR LF lines of Latin and Cyrillic (CP866) words,
    about half each, some capitalised; a 4 MiB piece repeated."""
    if os.path.exists(path) and os.path.getsize(path) == MIXED_SIZE:
        return
    rng = random.Random(866)
    words = []
    for _ in range(3000):
        letters = LATIN_LOWER if rng.random() < 0.5 else CYRILLIC_LOWER
        word = bytes(rng.choice(letters) for _ in range(rng.randint(1, 11)))
        words.append(word)
    piece = bytearray()
    while len(piece) < 4 * MIB:
        line = []
        for _ in range(rng.randint(4, 12)):
            word = rng.choice(words)
            if rng.random() < 0.1:
                first = word[0]
                if first in CYRILLIC_LOWER:
                    upper = CYRILLIC_UPPER[CYRILLIC_LOWER.index(first)]
                else:
                    upper = first - 0x20
                word = bytes([upper]) + word[1:]
            line.append(word)
        piece += b" ".join(line) + rng.choice([b".", b",", b"", b"!"]) + b"\r\n"
    piece = bytes(piece[: 4 * MIB])
    with open(path + ".tmp", "wb") as out:
        for _ in range(MIXED_SIZE // len(piece)):
            out.write(piece)
    os.replace(path + ".tmp", path)


def word_starts(piece, rng, count):
    """`count` random positions in `piece` where a word starts."""
    starts = []
    while len(starts) < count:
        at = rng.randrange(1, len(piece) - 64)
        while piece[at - 1] not in b" \n":
            at += 1
        starts.append(at)
    return starts


def rare_phrase(path, seed, cyrillic=False):
    """A phrase of the file's first 4 MiB (its repeated piece) found there
    once: starts at a word (a Cyrillic one if `cyrillic`), 10 to 16 bytes,
    no line end."""
    with open(path, "rb") as f:
        piece = f.read(4 * MIB)
    rng = random.Random(seed)
    for at in word_starts(piece, rng, 2000):
        if cyrillic and piece[at] < 0x80:
            continue
        for length in range(10, 17):
            phrase = piece[at:at + length]
            if b"\r" in phrase or b"\n" in phrase:
                break
            if piece.count(phrase) == 1:
                return phrase
    raise RuntimeError(f"no phrase found once in {path}")


def rule_phrases(path, count):
    """`count` distinct phrases of 6 to 12 bytes from the text, each starting
    at a word and inside one line, so each occurs."""
    with open(path, "rb") as f:
        piece = f.read(4 * MIB)
    rng = random.Random(count)
    phrases, seen = [], set()
    while len(phrases) < count:
        at = word_starts(piece, rng, 1)[0]
        phrase = piece[at:at + rng.randint(6, 12)]
        if b"\n" in phrase or b'"' in phrase or b"\\" in phrase or phrase in seen:
            continue
        seen.add(phrase)
        phrases.append(phrase)
    return phrases


def recipes(report, patchb, text, journal, folder):
    fragment = FRAGMENT.decode()
    # The literal run writes the byte already after the fragment's first.
    literal = [patchb, f"--fragment={fragment}", "--offset=1", f"--code={FRAGMENT[1]}"]
    literal_run = lambda: timed(literal + [text], keep_output=False)[0]

    def row(name, argv, goal=None):
        first = lambda: (timed(argv + [text], keep_output=False)[0], 0)
        t_row, t_literal, ratio, _ = pairs(first, literal_run)
        count = int(timed(argv + ["--dry-run", text])[1])
        print(f"text 256 MiB, {name}: {t_row * 1000:.1f} ms ({count} replacements), "
              f"literal --code {t_literal * 1000:.1f} ms, ratio {ratio:.3f}"
              + ("" if goal else " (no goal)"))
        if goal:
            report.ratio(f"{name} / literal --code run", ratio, goal)

    literal_count = int(timed(literal + ["--dry-run", text])[1])
    print(f"literal run: --fragment={fragment} --offset=1: {literal_count} replacements")
    # Three fixed bytes (r a t) and a half byte: as many matches as the
    # literal; the byte written is the fixed r.
    row("masked --hex='6? ?? 72 61 74'",
        [patchb, "--hex=6? ?? 72 61 74", "--offset=2", "--code=0x72"], goal=1.1)
    row("4-byte --write", [patchb, f"--fragment={fragment}", "--offset=0",
                           f"--write={FRAGMENT[:4].hex()}"], goal=1.1)
    row("--range of the first half", literal + [f"--range=0:{128 * MIB}"])
    row("--max-count=1000", literal + ["--max-count=1000"])
    apply_row(report, patchb, journal, folder)


def apply_row(report, patchb, journal, folder):
    """--apply of the list that --dry-run --list gives for 65,536
    replacements in 256 MiB, against the live run it stands for. Both take a
    copy from the same state to the same state; the list read backwards puts
    the copy back between runs. Every run starts with no write-out pending."""
    copy = os.path.join(folder, "apply.txt")
    forward = os.path.join(folder, "apply.list")
    backward = os.path.join(folder, "apply.back")
    shutil.copyfile(journal, copy)
    # '~' is never in the text, so every line changes its byte.
    live = [patchb, f"--fragment={JOURNAL_FRAGMENT.decode()}",
            f"--offset={len(JOURNAL_FRAGMENT)}", "--code=126"]
    listing = timed(live + ["--dry-run", "--list", copy])[1]
    lines = listing.decode().splitlines()
    with open(forward, "w") as out:
        out.write(listing.decode())
    with open(backward, "w") as out:
        for line in lines[:-1]:
            offset, old, new = line.split()
            out.write(f"{offset} {new} {old}\n")
        out.write(lines[-1] + "\n")

    # --apply makes FILE durable at its end, which the live run leaves to the
    # kernel: the live run followed by `sync FILE` is shown beside the bare one.
    def run(argv, sync=False):
        os.sync()
        start = time.perf_counter()
        timed(argv + [copy], keep_output=False)
        if sync:
            subprocess.run(["sync", copy], check=True)
        seconds = time.perf_counter() - start
        os.sync()
        timed([patchb, f"--apply={backward}", copy], keep_output=False)
        return seconds
    kinds = {"apply": lambda: run([patchb, f"--apply={forward}"]), "live": lambda: run(live),
             "durable": lambda: run(live, sync=True)}
    times = {kind: [] for kind in kinds}
    for index in range(5):
        for kind in (list(kinds) if index % 2 == 0 else list(reversed(kinds))):
            times[kind].append(kinds[kind]())
    t_apply, t_live, t_durable = (statistics.median(times[kind]) for kind in kinds)
    print(f"--apply of a list of {len(lines) - 1} lines on 256 MiB: {t_apply * 1000:.1f} ms, "
          f"the live run that made it {t_live * 1000:.1f} ms, live and sync FILE "
          f"{t_durable * 1000:.1f} ms")
    for name, kind in (("the live run", "live"), ("the live run and sync FILE", "durable")):
        ratio = statistics.median(a / b for a, b in zip(times["apply"], times[kind]))
        report.ratio(f"--apply of 65,536 lines / {name}", ratio, 2.0)
    for path in (copy, forward, backward):
        os.remove(path)


def rule_files(folder, name, phrases, quoted, change=False, second_free=False, late_free=False,
               lead_free=0, lead_each=False):
    """Writes a rules file of `phrases` (each writing its first byte again,
    or with `change` that byte with bit 5 flipped, a letter's other case;
    the patterns in double quotes, or in hex, with `second_free` their
    second byte ??, with `late_free` 8 bytes ?? before them and their second
    and fourth ??, with `lead_free` that many ?? before them, with
    `lead_each` 1 to 24 ?? before them, a count each in turn) and grep's
    patterns file of them; returns both paths."""
    rules_file = os.path.join(folder, f"{name}-rules")
    patterns = os.path.join(folder, f"{name}-patterns")
    with open(rules_file, "w") as out:
        for index, phrase in enumerate(phrases):
            if lead_each:
                lead_free = 1 + index % 24
            pattern = f'"{phrase.decode()}"' if quoted else phrase.hex()
            if second_free:
                pattern = phrase[:1].hex() + "??" + phrase[2:].hex()
            if late_free:
                pattern = ("??" * 8 + phrase[:1].hex() + "??" + phrase[2:3].hex() + "??"
                           + phrase[4:].hex())
            if lead_free:
                pattern = "??" * lead_free + phrase.hex()
            out.write(f"{pattern} 0 {phrase[0] ^ (0x20 if change else 0):02x}\n")
    with open(patterns, "wb") as out:
        out.write(b"".join(phrase + b"\n" for phrase in phrases))
    return rules_file, patterns


def mixed_rules(report, patchb, mixed, folder):
    """Rules of the mixed text (written in hex: its bytes are code page 866)
    on it, against grep -c -F -f: a second kind of text, with matches far
    rarer than the benchmark text's."""
    for count in MIXED_RULE_SIZES:
        rules_file, patterns = rule_files(folder, f"mixed{count}", rule_phrases(mixed, count),
                                          quoted=False)
        argv = [patchb, f"--rules={rules_file}", mixed]
        grep = lambda: shell(f"grep -c -F -f {patterns} {mixed} | cat")[0]
        t_pass, t_grep, ratio, _ = pairs(lambda: (timed(argv, keep_output=False)[0], 0), grep,
                                         runs=1)
        matched = int(timed(argv + ["--dry-run"])[1])
        print(f"{count} rules of the mixed text on it, 256 MiB: {t_pass * 1000:.1f} ms "
              f"({matched} replacements), grep -c -F -f {t_grep * 1000:.1f} ms")
        report.ratio(f"{count} rules on the mixed text / grep -c -F -f", ratio, 0.5)
        for path in (rules_file, patterns):
            os.remove(path)


def rules(report, patchb, text, folder):
    for count in RULE_SIZES:
        phrases = rule_phrases(text, count)
        rules_file, patterns = rule_files(folder, f"text{count}", phrases, quoted=True)
        # The same rules one run each (a sample for the largest count).
        sample = phrases if count <= 100 else random.Random(1).sample(phrases, SINGLE_SAMPLE)
        seconds = 0.0
        for phrase in sample:
            seconds += timed([patchb, f"--fragment={phrase.decode()}", "--offset=0",
                              f"--code={phrase[0]}", text], keep_output=False)[0]
        singles = seconds * count / len(sample)
        how = "" if len(sample) == count else f", from {len(sample)} runs"

        # One pass; stopped once it is well past both of its goals.
        argv = [patchb, f"--rules={rules_file}", text]
        grep = lambda: shell(f"grep -c -F -f {patterns} {text} | cat")[0]
        limit = max(RUN_LIMIT, 1.5 * singles)
        first = limited(argv, limit)
        if first is None:
            t_grep = statistics.median(grep() for _ in range(3))
            print(f"{count} rules on text 256 MiB: stopped after {limit:.0f} s, "
                  f"grep -c -F -f {t_grep * 1000:.1f} ms")
            print(f"  {count} single-rule runs {singles * 1000:.0f} ms{how}")
            report.goal(f"{count} rules / grep -c -F -f <= 0.5", False,
                        f"> {limit / t_grep:.1f} (stopped after {limit:.0f} s)")
            report.goal(f"one pass of {count} rules <= {count} single-rule runs", False,
                        f"> {limit / singles:.2f} (stopped after {limit:.0f} s)")
        else:
            runs = 3 if first < 5 else 1
            t_pass, t_grep, ratio, _ = pairs(lambda: (timed(argv, keep_output=False)[0], 0),
                                             grep, runs=runs)
            matched = int(timed(argv + ["--dry-run"])[1]) if first < 5 else None
            print(f"{count} rules on text 256 MiB: {t_pass * 1000:.1f} ms"
                  + (f" ({matched} replacements)" if matched is not None else "")
                  + f", grep -c -F -f {t_grep * 1000:.1f} ms ({runs} pairs)")
            print(f"  {count} single-rule runs {singles * 1000:.0f} ms{how}; one pass / runs "
                  f"= {t_pass / singles:.3f}")
            report.ratio(f"{count} rules / grep -c -F -f", ratio, 0.5)
            report.ratio(f"one pass of {count} rules / {count} single-rule runs",
                         t_pass / singles, 1.0)
            changing(report, patchb, text, folder, count, phrases, t_grep)
            if count >= 100:
                masked_rules(report, patchb, text, folder, count, phrases)
            if count == max(RULE_SIZES):
                limited_rules(report, patchb, text, folder, count, phrases)
        for path in (rules_file, patterns):
            os.remove(path)


def changing(report, patchb, text, folder, count, phrases, t_grep):
    """The same rules writing the other case of the byte they find, so each
    match changes the bytes (and may make or unmake others), against the
    rules that write the byte they find, both as dry runs (the text stays as
    it is): a write that changes bytes costs no more than its own positions."""
    kept_file, _ = rule_files(folder, f"kept{count}", phrases, quoted=True)
    changed_file, patterns = rule_files(folder, f"changed{count}", phrases, quoted=True,
                                        change=True)
    run = lambda rules_file: timed([patchb, f"--rules={rules_file}", "--dry-run", text],
                                   keep_output=False)[0]
    t_changed, t_kept, ratio, _ = pairs(lambda: (run(changed_file), 0), lambda: run(kept_file),
                                        runs=3)
    print(f"  the same rules changing the bytes they match, dry: {t_changed * 1000:.1f} ms, "
          f"writing the byte they find {t_kept * 1000:.1f} ms; "
          f"against grep -c -F -f {t_changed / t_grep:.3f}")
    report.ratio(f"{count} rules that change bytes / the same writing the byte found", ratio, 1.5)
    for path in (kept_file, changed_file, patterns):
        os.remove(path)


def masked_rules(report, patchb, text, folder, count, phrases):
    """The same rules with their second byte free (so no rule fixes four
    first bytes), with 8 free bytes before them and their second and fourth
    free (so none fixes two of its first 8, nor four in a row), with 20
    free bytes before them, and with 1 to 24 before them, a count each (so
    that few share the offset of their fixed bytes), each against them
    literal, as dry runs."""
    literal_file, _ = rule_files(folder, f"literal{count}", phrases, quoted=False)
    run = lambda rules_file: timed([patchb, f"--rules={rules_file}", "--dry-run", text],
                                   keep_output=False)[0]
    for name, free in (("the second byte free", {"second_free": True}),
                       ("8 free bytes before them and their second and fourth free",
                        {"late_free": True}),
                       ("20 free bytes before them", {"lead_free": 20}),
                       ("1 to 24 free bytes before them, a count each", {"lead_each": True})):
        masked_file, patterns = rule_files(folder, f"masked{count}", phrases, quoted=False,
                                           **free)
        t_masked, t_literal, ratio, _ = pairs(lambda: (run(masked_file), 0),
                                              lambda: run(literal_file), runs=3)
        print(f"  the same rules with {name}, dry: {t_masked * 1000:.1f} ms, "
              f"literal {t_literal * 1000:.1f} ms")
        report.ratio(f"{count} rules with {name} / the same literal", ratio, 2.5)
        for path in (masked_file, patterns):
            os.remove(path)
    os.remove(literal_file)


def limited_rules(report, patchb, text, folder, count, phrases):
    """The same rules each with max=1, and one more found nowhere, against
    that one alone: rules that reached their limits cost nothing more."""
    rules_file = os.path.join(folder, f"limited{count}-rules")
    nowhere = "qqzzxxqqzz"
    with open(rules_file, "w") as out:
        for phrase in phrases:
            out.write(f'"{phrase.decode()}" 0 {phrase[0]:02x} max=1\n')
        out.write(f'"{nowhere}" 0 41\n')
    limited = lambda: timed([patchb, f"--rules={rules_file}", "--dry-run", text],
                            keep_output=False)[0]
    # Status 1 (nothing replaced) is this run's answer.
    alone = lambda: shell(f"{patchb} --fragment={nowhere} --offset=0 --code=65 --dry-run "
                          f"{text} >/dev/null; true")[0]
    t_limited, t_alone, ratio, _ = pairs(lambda: (limited(), 0), alone, runs=3)
    print(f"  the same rules with max=1 and one found nowhere, dry: {t_limited * 1000:.1f} ms, "
          f"that one alone {t_alone * 1000:.1f} ms")
    report.ratio(f"{count} rules with max=1 and one found nowhere / that one alone", ratio, 2.0)
    os.remove(rules_file)


def written_copy(path, copy):
    """A copy of `path` written in 1 MiB pieces: its page cache is what the
    writes made (small folios, as any file just written has it), not what a
    read of the file makes."""
    with open(path, "rb") as src, open(copy, "wb") as out:
        while piece := src.read(MIB):
            out.write(piece)


def cached_by_reads(path):
    """Puts `path` out of the page cache and reads it back in, so that its
    cache is what reads make (large folios where the system has them)."""
    bench_scan.evict(path)
    warm(path)


def floor(report, patchb, scan_bench, text, mixed):
    """The whole program on a pattern found 64 times in 256 MiB (once in each
    repeated 4 MiB piece) against cat, both cached; the scan alone beside
    them, to tell the scan's share from the program's. The mixed text twice:
    cached by reads, and just written."""
    written = os.path.join(os.path.dirname(mixed), "mixed-written.txt")
    cached_by_reads(text)
    cached_by_reads(mixed)
    written_copy(mixed, written)
    for name, path, seed in (("text", text, 1), ("mixed Latin and Cyrillic", mixed, 2),
                             ("mixed Latin and Cyrillic, just written", written, 2)):
        phrase = rare_phrase(path, seed, cyrillic=path != text)
        argv = [patchb, f"--hex={phrase.hex()}", "--offset=0", f"--code={phrase[0]}", path]
        count = int(timed(argv + ["--dry-run"])[1])
        cat = lambda: shell(f"cat {path} > /dev/null")[0]
        t_prog, t_cat, ratio, _ = pairs(lambda: (timed(argv, keep_output=False)[0], 0), cat,
                                        runs=7)
        scan = ""
        if os.path.exists(scan_bench):
            # scan_bench takes the pattern as an argument's bytes.
            alone = [scan_bench, path, os.fsdecode(phrase), "0", str(phrase[0])]
            t_scan = statistics.median(bench_scan.timed_scan(alone)[0] for _ in range(5))
            scan = f", scan alone {t_scan * 1000:.1f} ms ({t_scan / t_cat:.2f} x cat)"
        print(f"{name} 256 MiB, pattern {phrase!r} ({len(phrase)} bytes) found {count} times: "
              f"patchb {t_prog * 1000:.1f} ms, cat {t_cat * 1000:.1f} ms{scan}")
        report.ratio(f"floor: patchb / cat, rare pattern, {name} 256 MiB cached", ratio, 1.25)
        if path == written:
            continue
        # Cold: both read the file with none of it in the page cache.
        cold = lambda run: lambda: (bench_scan.evict(path), run())[1]
        t_prog, t_cat, ratio, _ = pairs(cold(lambda: (timed(argv, keep_output=False)[0], 0)),
                                        cold(cat), runs=5)
        print(f"{name} 256 MiB, evicted before each run: patchb {t_prog * 1000:.1f} ms, "
              f"cat {t_cat * 1000:.1f} ms")
        report.ratio(f"floor: patchb / cat, rare pattern, {name} 256 MiB evicted", ratio, 1.05)
        warm(path)
    os.remove(written)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build", help="the build folder")
    parser.add_argument("--only", choices=("recipes", "rules", "floor"),
                        help="run one part alone")
    args = parser.parse_args()
    build = os.path.abspath(args.bin)
    patchb = os.path.join(build, "patchb")
    if not os.path.exists(patchb):
        print(f"no {patchb}: build it first")
        return 1
    text, _, _, _, journal = bench_scan.make_files(os.path.join(build, "bench-scan-data"))
    folder = os.path.join(build, "bench-recipes-data")
    os.makedirs(folder, exist_ok=True)
    mixed = os.path.join(folder, "mixed.txt")
    make_mixed(mixed)
    for path in (text, journal, mixed):
        warm(path)
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    report = Report()
    if args.only in (None, "recipes"):
        recipes(report, patchb, text, journal, folder)
    if args.only in (None, "floor"):
        floor(report, patchb, os.path.join(build, "bench", "scan_bench"), text, mixed)
    if args.only in (None, "rules"):
        rules(report, patchb, text, folder)
        mixed_rules(report, patchb, mixed, folder)
    return 0 if report.print() else 1


if __name__ == "__main__":
    sys.exit(main())
