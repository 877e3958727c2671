"""End-to-end tests of the patch recipes of the option mode: masked patterns,
several bytes written, the --expect guard, --max-count and --range, text in
another encoding, and a real program patched and restored. Every case runs
as a dry run, live with a journal, and undone, with the same list and count
each time. Also --apply: a saved list or a journal applied to another copy."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import run  # noqa: E402

UTF8 = dict(os.environ, LC_ALL="C.UTF-8")
PLAIN = dict(os.environ, LC_ALL="C")
TRY = {name: b"Try '%s --help' for more information.\n" % name.encode()
       for name in ["patchb", "patchw"]}


def skipped(program, count):
    """The message of `count` matches that the guard left alone."""
    what = b"1 match skipped" if count == 1 else b"%d matches skipped" % count
    return (b"%s: %s: the bytes at the patch position are not those of --expect\n"
            % (program.encode(), what))


def expected_changes(content, writes):
    """(offset, old, new) of each byte in `writes` ((offset, new) pairs in
    increasing order), the old value from the file as it was."""
    return [(offset, content[offset], new) for offset, new in writes]


def list_lines(changes):
    return b"".join(b"%d %02X %02X\n" % change for change in changes)


def applied(content, changes):
    out = bytearray(content)
    for offset, _, new in changes:
        out[offset] = new
    return bytes(out)


class Recipe:
    """Runs one request on a fresh copy of `content` in the three ways."""

    def __init__(self, test, program, args, content, operands_after=(), env=UTF8):
        self.test = test
        self.program = program
        self.args = list(args)
        self.content = content
        self.after = list(operands_after)  # patchw's FILLER
        self.env = env

    def run(self, folder, extra):
        path = os.path.join(folder, "file")
        return run.run(self.program, self.args + extra + [path] + self.after, env=self.env)

    def check(self, writes, stderr=b"", status=None):
        """The dry run, the live run with --list and a journal, then --undo:
        the list and count of `writes`, `stderr` and the status each time."""
        changes = expected_changes(self.content, writes)
        stdout = list_lines(changes) + b"%d\n" % len(changes)
        if status is None:
            status = 0 if changes else 1
        with run.scratch() as folder:
            path = os.path.join(folder, "file")
            log = os.path.join(folder, "file.log")
            run.write_file(path, self.content)
            dry = self.run(folder, ["--dry-run", "--list"])
            self.test.assertEqual((dry.stdout, dry.stderr, dry.returncode),
                                  (stdout, stderr, status), "dry run")
            self.test.assertEqual(run.read_file(path), self.content, "dry run wrote")
            live = self.run(folder, ["--list", "--undo-log=" + log])
            self.test.assertEqual((live.stdout, live.stderr, live.returncode),
                                  (stdout, stderr, status), "live run")
            self.test.assertEqual(run.read_file(path), applied(self.content, changes))
            # The journal records the bytes that changed, each once.
            undo = run.run(self.program, ["--undo=" + log, path], env=self.env)
            restored = sum(1 for _, old, new in changes if old != new)
            self.test.assertEqual((undo.stdout, undo.stderr, undo.returncode),
                                  (b"%d\n" % restored, b"", 0), "undo")
            self.test.assertEqual(run.read_file(path), self.content, "undo left a change")


class Masks(unittest.TestCase):
    CASES = [
        # name, program, args, FILLER (patchw), content, (offset, new) written
        ("whole and half bytes", "patchb", ["--hex=41 ?? 43 4?", "--offset=1", "--write=5a"], [],
         b"ABCDxABCE ABCDxAB\x43\x50", [(1, 0x5A), (6, 0x5A), (11, 0x5A)]),
        ("low nibble fixed", "patchb", ["--hex=?1", "--offset=0", "--code=0"], [],
         b"\x01\x11\x12\xf1\x10", [(0, 0), (1, 0), (3, 0)]),
        ("colons between masked bytes", "patchb", ["--hex=de:??:??:ef", "--offset=3",
                                                   "--code=0xEE"], [],
         b"\xde\xad\xbe\xef\xde\x00\xef\xde\x01\x02\xef", [(3, 0xEE), (10, 0xEE)]),
        # patchw: the filler after each character, a masked one included; the
        # filler byte stays fixed, so "A\0x\0C" is no match with filler 32.
        ("patchw interleaved mask", "patchw", ["--hex=41 ?? 43", "--offset=0",
                                               "--write=31 ?? 33"], ["32"],
         b"A B C A x C A\x00x\x00C", [(0, 0x31), (2, 0x33), (6, 0x31), (8, 0x33)]),
        ("patchw filler zero", "patchw", ["--hex=41 ?? 43", "--offset=0", "--write=31 ?? 33"],
         ["0"], b"A B C A\x00x\x00C", [(6, 0x31), (8, 0x33)]),
        ("patchw half byte", "patchw", ["--hex=4? 42", "--offset=2", "--code=0x5a"], ["32"],
         b"A B C B@\x00B", [(2, 0x5A), (6, 0x5A)]),
    ]

    def test_masked_patterns(self):
        for name, program, args, filler, content, writes in self.CASES:
            with self.subTest(name):
                Recipe(self, program, args, content, filler).check(writes)


class SeveralBytes(unittest.TestCase):
    CASES = [
        # name, args, content, (offset, new) written
        # The write at 2 makes a match at 2, whose write makes one at 4,
        # whose write lies past the end: not written, not counted.
        ("later matches see the write", ["--hex=4142", "--offset=2", "--write=41 42"],
         b"ABxxxx", [(2, 0x41), (3, 0x42), (4, 0x41), (5, 0x42)]),
        ("past the end", ["--hex=4142", "--offset=0", "--write=31:32:33:34"], b"xxAB",
         [(2, 0x31), (3, 0x32)]),
        ("patch position past the end", ["--hex=4142", "--offset=5", "--write=3132"], b"xAB",
         []),
        # Each byte once, with its first old and its last new value, in
        # increasing offset order: bytes 2 and 3 are written twice.
        ("?? keeps, a byte written twice", ["--hex=4?", "--offset=0", "--write=?? 42 43"],
         b"AAAA", [(1, 0x42), (2, 0x42), (3, 0x42)]),
        ("write-text", ["--fragment=world", "--offset=1", "--write-text=ORLD"],
         b"Hello, world! world", [(8, 0x4F), (9, 0x52), (10, 0x4C), (11, 0x44),
                                   (15, 0x4F), (16, 0x52), (17, 0x4C), (18, 0x44)]),
        ("write-text in code page 866", ["--fragment=OK", "--offset=0", "--write-text=ОК"],
         b"[OK]", [(1, 0x8E), (2, 0x8A)]),
    ]

    def test_writes(self):
        for name, args, content, writes in self.CASES:
            with self.subTest(name):
                Recipe(self, "patchb", args, content).check(writes)


class Guard(unittest.TestCase):
    CALL = b"\xe8\x01\x02\x03\x04\x85\xc0\x74\x05"
    CASES = [
        # name, args, content, (offset, new) written, matches skipped
        ("some skipped", ["--hex=41", "--offset=1", "--write=39", "--expect=31"],
         b"A1A2A1A1A2", [(1, 0x39), (5, 0x39), (7, 0x39)], 2),
        ("one skipped", ["--hex=41", "--offset=1", "--write=39", "--expect=31"], b"A1A2",
         [(1, 0x39)], 1),
        ("masked guard", ["--hex=41", "--offset=1", "--write=39", "--expect=3?"], b"A1A2AB",
         [(1, 0x39), (3, 0x39)], 1),
        ("several bytes", ["--hex=e8 ?? ?? ?? ?? 85 c0", "--offset=7", "--write=9090",
                           "--expect=7405"],
         CALL + CALL.replace(b"\x74", b"\x75") + CALL, [(7, 0x90), (8, 0x90),
                                                         (25, 0x90), (26, 0x90)], 1),
        # A guard byte past the end fails the guard unless it is ??.
        ("guard past the end", ["--hex=41", "--offset=1", "--write=3939", "--expect=3132"],
         b"xxA1", [], 1),
        ("?? past the end", ["--hex=41", "--offset=1", "--write=3939", "--expect=31??"],
         b"xxA1", [(3, 0x39)], 0),
        ("with --code", ["--hex=41", "--offset=1", "--code=0x39", "--expect=32"], b"A1A2",
         [(3, 0x39)], 1),
    ]

    def test_guard(self):
        for name, args, content, writes, count in self.CASES:
            with self.subTest(name):
                stderr = skipped("patchb", count) if count else b""
                Recipe(self, "patchb", args, content).check(writes, stderr)

    def test_nothing_replaced_is_status_1_in_both_programs(self):
        for program, after in [("patchb", []), ("patchw", ["32"])]:
            with self.subTest(program):
                Recipe(self, program, ["--hex=41", "--offset=1", "--write=39", "--expect=33"],
                       b"A1A2A1", after).check([], skipped(program, 3), 1)


class Limits(unittest.TestCase):
    ABS = b"ABxABxAB"
    CASES = [
        # name, args, content, (offset, new) written
        ("max-count", ["--hex=41", "--offset=1", "--code=0x79", "--max-count=2"], b"AxAxAxA",
         [(1, 0x79), (3, 0x79)]),
        ("max-count larger than the matches", ["--hex=41", "--offset=1", "--code=0x79",
                                               "--max-count=9"], b"AxAx", [(1, 0x79),
                                                                           (3, 0x79)]),
        ("range", ["--range=3:6"], ABS, [(3, 0x61)]),
        ("range without TO", ["--range=3:"], ABS, [(3, 0x61), (6, 0x61)]),
        ("range without FROM", ["--range=:4"], ABS, [(0, 0x61), (3, 0x61)]),
        ("range of the whole", ["--range=:"], ABS, [(0, 0x61), (3, 0x61), (6, 0x61)]),
        # A match that starts inside the range counts, wherever it ends.
        ("match running past TO", ["--range=6:7"], ABS, [(6, 0x61)]),
        ("no match starts inside", ["--range=4:6"], ABS, []),
        ("empty range", ["--range=3:3"], ABS, []),
        ("range beyond the file", ["--range=100:200"], ABS, []),
        ("range and max-count", ["--range=1:", "--max-count=1"], ABS, [(3, 0x61)]),
    ]

    def test_limits(self):
        for name, args, content, writes in self.CASES:
            if args[0].startswith("--range"):
                args = ["--hex=4142", "--offset=0", "--code=0x61"] + args
            with self.subTest(name):
                Recipe(self, "patchb", args, content).check(writes)

    def test_guard_before_limit(self):
        # The limit counts the matches that passed the guard, and reading
        # stops at it: the match at 8 is not looked at.
        Recipe(self, "patchb", ["--hex=41", "--offset=1", "--write=39", "--expect=31",
                                "--max-count=2"],
               b"A1A2A1A1A2").check([(1, 0x39), (5, 0x39)], skipped("patchb", 1))


def iconv(text, encoding):
    """`text` in `encoding`, as the iconv command writes it."""
    done = subprocess.run(["iconv", "-f", "UTF-8", "-t", encoding], input=text.encode(),
                          capture_output=True, check=True, timeout=60)
    return done.stdout


class Encodings(unittest.TestCase):
    CASES = [
        # encoding (None: the default), text, fragment, write-text at its start
        (None, "Файл не найден, не открыт", "не", "НЕ"),
        ("CP866", "Файл не найден", "найден", "НАЙДЕН"),
        ("CP1251", "Привет, мир! мир", "мир", "Мир"),
        ("KOI8-R", "Привет, мир", "Привет", "ПРИВЕТ"),
        ("CP1125", "Київ і Львів", "і", "ї"),
        ("UTF-16LE", "Hello, мир! Hello", "Hello", "HELLO"),
        ("UTF-16LE", "Привет, мир", "мир", "Мир"),
        ("UTF-16BE", "Привет, мир", "мир", "Мир"),
        ("UTF-8", "Привет, мир", "мир", "МИР"),
    ]

    def test_round_trips_against_iconv(self):
        for encoding, text, fragment, write in self.CASES:
            with self.subTest(encoding=encoding, text=text):
                name = encoding or "CP866"
                content = iconv(text, name)
                pattern = iconv(fragment, name)
                replacement = iconv(write, name)
                writes = []
                at = content.find(pattern)
                while at >= 0:
                    writes += [(at + i, byte) for i, byte in enumerate(replacement)]
                    at = content.find(pattern, at + 1)
                args = ["--fragment=" + fragment, "--offset=0", "--write-text=" + write]
                if encoding:
                    args.append("--encoding=" + encoding)
                Recipe(self, "patchb", args, content).check(writes)
                # The file now holds what iconv makes of the changed text.
                self.assertEqual(applied(content, expected_changes(content, writes)),
                                 iconv(text.replace(fragment, write), name))

    def test_write_text_errors(self):
        cases = [
            (["--fragment=a", "--write-text=€"],
             "patchb: --write-text: character U+20AC '€' is not in code page 866\n"),
            (["--fragment=a", "--write-text=Ж", "--encoding=CP1252"],
             "patchb: --write-text: character U+0416 'Ж' is not in CP1252\n"),
            (["--hex=61", "--write-text=x", "--encoding=NO-SUCH"],
             "patchb: --encoding: 'NO-SUCH' is not an encoding iconv knows (see iconv -l)\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args), run.scratch() as folder:
                path = os.path.join(folder, "f")
                run.write_file(path, b"abc")
                done = run.run("patchb", args + ["--offset=0", path], env=UTF8)
                self.assertEqual((done.stdout, done.stderr.decode(), done.returncode),
                                 (b"", stderr, 2))
                self.assertEqual(run.read_file(path), b"abc")


class Refusals(unittest.TestCase):
    """Each is refused with status 2 before anything is opened for writing:
    the file keeps its bytes and no journal is created."""

    REQUEST = ["--hex=41", "--offset=0"]
    CASES = [
        # program, arguments, standard error
        ("patchb", ["--hex=4", "--offset=0", "--code=1"],
         b"patchb: --hex: '4': a byte needs two hex digits or '?'s at character 1\n"),
        ("patchb", ["--hex=41 ???", "--offset=0", "--code=1"],
         b"patchb: --hex: '41 ???': a byte needs two hex digits or '?'s at character 6\n"),
        ("patchw", ["--hex=?? ??", "--offset=0", "--code=1"],
         b"patchw: --hex: '?? ??': a pattern needs at least one fixed hex digit\n"),
        ("patchb", REQUEST + ["--write="], b"patchb: --write: no bytes given\n"),
        ("patchb", REQUEST + ["--write=4?"],
         b"patchb: --write: '4?': a byte is written whole: two hex digits, or ?? to keep it"
         b" at character 1\n"),
        ("patchb", REQUEST + ["--write-text="], b"patchb: --write-text: the text is empty\n"),
        ("patchb", REQUEST + ["--write=3132", "--expect=31"],
         b"patchb: --expect: 1 byte for 2 bytes written: it must be as long as the write\n"),
        ("patchw", REQUEST + ["--code=1", "--expect=3132"],
         b"patchw: --expect: 2 bytes for 1 byte written: it must be as long as the write\n"),
        ("patchb", REQUEST + ["--code=1", "--range=9:3"],
         b"patchb: --range: '9:3': FROM is past TO\n"),
        ("patchb", REQUEST + ["--code=1", "--range=3"],
         b"patchb: --range: '3' is not FROM:TO, two decimal byte offsets"
         b" (either may be left out)\n"),
        ("patchb", REQUEST + ["--code=1", "--range=-1:3"],
         b"patchb: --range: '-1:3' is not FROM:TO, two decimal byte offsets"
         b" (either may be left out)\n"),
        ("patchb", REQUEST + ["--code=1", "--max-count=0"],
         b"patchb: --max-count: '0' is not a count from 1 to 9223372036854775807\n"),
        ("patchw", REQUEST + ["--code=1", "--max-count=-2"],
         b"patchw: --max-count: '-2' is not a count from 1 to 9223372036854775807\n"),
        # Conflicts are usage errors.
        ("patchb", REQUEST + ["--code=1", "--write=31"],
         b"patchb: --code and --write cannot be used together\n" + TRY["patchb"]),
        ("patchb", REQUEST + ["--write=31", "--write-text=1"],
         b"patchb: --write and --write-text cannot be used together\n" + TRY["patchb"]),
        ("patchb", REQUEST + ["--expect=41"],
         b"patchb: --expect needs --code, --write or --write-text\n" + TRY["patchb"]),
        ("patchb", REQUEST + ["--code=1", "--encoding=CP1251"],
         b"patchb: --encoding needs --fragment, --write-text or --rules, whose text it"
         b" converts\n" + TRY["patchb"]),
        ("patchb", ["--range=1:2"],
         b"patchb: --fragment or --hex, --offset and --code must all be given\n" + TRY["patchb"]),
        ("patchb", ["--max-count=1", "--dry-run"],
         b"patchb: --fragment or --hex, --offset and --code must all be given\n" + TRY["patchb"]),
    ]

    def test_refused_before_anything_is_opened(self):
        for program, args, stderr in self.CASES:
            with self.subTest(program=program, args=args), run.scratch() as folder:
                path = os.path.join(folder, "f")
                run.write_file(path, b"A1A2")
                after = ["32"] if program == "patchw" else []
                done = run.run(program, args + ["--undo-log=" + os.path.join(folder, "log"),
                                                path] + after, env=UTF8)
                self.assertEqual((done.stdout, done.stderr, done.returncode), (b"", stderr, 2))
                self.assertEqual(run.read_file(path), b"A1A2")
                self.assertEqual(os.listdir(folder), ["f"])


class RealProgram(unittest.TestCase):
    """A copy of basename gets a new message by --write-text guarded by
    --expect, runs with it, and is restored byte for byte by --undo."""

    def test_patch_run_and_undo_a_program(self):
        original = shutil.which("basename") or "/usr/bin/basename"
        with run.scratch() as folder:
            copy = os.path.join(folder, "basename")
            log = os.path.join(folder, "basename.log")
            shutil.copy2(original, copy)
            before = run.read_file(copy)
            said = subprocess.run([copy, "--version"], capture_output=True, env=PLAIN,
                                  timeout=60).stdout
            self.assertIn(b"David MacKenzie", said)
            recipe = ["--fragment=David MacKenzie", "--offset=6", "--write-text=MACKENZIE",
                      "--expect=" + b"MacKenzie".hex()]
            done = run.run("patchb", recipe + ["--undo-log=" + log, copy], env=PLAIN)
            self.assertEqual((done.stdout, done.stderr, done.returncode), (b"9\n", b"", 0))
            after = run.read_file(copy)
            self.assertEqual(len(after), len(before))
            at = before.find(b"David MacKenzie") + 6
            self.assertEqual(after[:at] + after[at + 9:], before[:at] + before[at + 9:])
            said = subprocess.run([copy, "--version"], capture_output=True, env=PLAIN,
                                  timeout=60).stdout
            self.assertIn(b"Written by David MACKENZIE.", said)
            # Done once: the guard refuses to do it again.
            again = run.run("patchb", ["--fragment=David MACKENZIE"] + recipe[1:] + [copy],
                            env=PLAIN)
            self.assertEqual((again.stdout, again.stderr, again.returncode),
                             (b"0\n", skipped("patchb", 1), 1))
            undo = run.run("patchb", ["--undo=" + log, copy], env=PLAIN)
            # Seven of the nine bytes changed ('M' and 'K' stay).
            self.assertEqual((undo.stdout, undo.stderr, undo.returncode), (b"7\n", b"", 0))
            self.assertEqual(run.read_file(copy), before)


MIB = 1 << 20


class ApplyPatch(unittest.TestCase):
    """--apply=PATCH: every recorded byte is checked first; one holding its
    old byte is written, one holding its new byte is done already, any other
    refuses the whole patch naming it, with nothing written."""

    # Changes close together (several in one piece of the file read and
    # written back) and far apart (in other pieces), in a file of 3 MiB.
    POSITIONS = [0, 6, 12, 4096, 70000, MIB - 3, MIB + 3, int(1.5 * MIB), 3 * MIB - 6]

    def setUp(self):
        self.folder = self.enterContext(run.scratch())
        content = bytearray(b"".join(b"%07d\n" % i for i in range(3 * MIB // 8)))
        for at in self.POSITIONS:
            content[at:at + 5] = b"PATCH"
        self.content = bytes(content)
        patched = bytearray(content)
        for at in self.POSITIONS:
            patched[at + 1] = ord("x")
        self.patched = bytes(patched)
        self.lines = b"".join(b"%d 41 78\n" % (at + 1) for at in self.POSITIONS)
        original = self.copy("original", self.content)
        made = run.run("patchb", ["--fragment=PATCH", "--offset=1", "--code=0x78", "--dry-run",
                                  "--list", original])
        self.assertEqual(made.stdout, self.lines + b"%d\n" % len(self.POSITIONS))
        self.patch = self.copy("fix.txt", made.stdout)

    def copy(self, name, content):
        path = os.path.join(self.folder, name)
        run.write_file(path, content)
        return path

    def test_copies_as_they_stand(self):
        part = bytearray(self.content)
        for at in self.POSITIONS[::2]:
            part[at + 1] = ord("x")
        neither = bytearray(self.content)
        neither[self.POSITIONS[-1] + 1] = ord("y")
        offset = self.POSITIONS[-1] + 1
        two = bytearray(neither)
        two[self.POSITIONS[2] + 1] = ord("z")
        for name, content, out, err, status, after in [
            ("as it was", self.content, b"9\n", b"", 0, self.patched),
            ("patched in part", bytes(part), b"4\n", b"", 0, self.patched),
            ("patched already", self.patched, b"0\n", b"", 1, self.patched),
            ("a byte that holds neither", bytes(neither), b"",
             b"patchb: COPY: the byte at offset %d holds 79, neither the patch's old 41 nor "
             b"its new 78: nothing written\n" % offset, 2, bytes(neither)),
            # The first of them is named.
            ("two bytes that hold neither", bytes(two), b"",
             b"patchb: COPY: the byte at offset %d holds 7A, neither the patch's old 41 nor "
             b"its new 78: nothing written\n" % (self.POSITIONS[2] + 1), 2, bytes(two)),
        ]:
            with self.subTest(name):
                target = self.copy("copy", content)
                done = run.run("patchb", ["--apply=" + self.patch, target])
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (out, err.replace(b"COPY", target.encode()), status))
                self.assertTrue(run.read_file(target) == after)

    def test_dry_run_list_and_journal(self):
        target = self.copy("copy", self.content)
        dry = run.run("patchb", ["--apply=" + self.patch, "--dry-run", "--list", target])
        self.assertEqual((dry.stdout, dry.stderr, dry.returncode),
                         (self.lines + b"9\n", b"", 0))
        self.assertTrue(run.read_file(target) == self.content)
        log = os.path.join(self.folder, "LOG")
        live = run.run("patchb", ["--apply=" + self.patch, "--list", "--undo-log=" + log, target])
        self.assertEqual((live.stdout, live.stderr, live.returncode),
                         (self.lines + b"9\n", b"", 0))
        self.assertTrue(run.read_file(target) == self.patched)
        # The journal of that run is a patch too: applied forward to another copy.
        other = self.copy("other", self.content)
        forward = run.run("patchb", ["--apply=" + log, other])
        self.assertEqual((forward.stdout, forward.stderr, forward.returncode), (b"9\n", b"", 0))
        self.assertTrue(run.read_file(other) == self.patched)
        undone = run.run("patchb", ["--undo=" + log, target])
        self.assertEqual((undone.stdout, undone.stderr, undone.returncode), (b"9\n", b"", 0))
        self.assertTrue(run.read_file(target) == self.content)

    def test_changes_at_the_edges_of_the_pieces_read(self):
        # The file is read and written back a MiB at a time from the first
        # change on: changes on the last byte of a piece, on the first of
        # the next, and on the file's last byte.
        offsets = [0, MIB - 1, MIB, 2 * MIB - 1, 2 * MIB, 3 * MIB - 1]
        changes = [(at, self.content[at], 0x2A) for at in offsets]
        patch = self.copy("edges.txt", list_lines(changes) + b"%d\n" % len(changes))
        target = self.copy("copy", self.content)
        done = run.run("patchb", ["--apply=" + patch, "--list", target])
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (list_lines(changes) + b"6\n", b"", 0))
        self.assertTrue(run.read_file(target) == applied(self.content, changes))

    def test_a_line_whose_old_and_new_are_alike_is_done_already(self):
        # A byte that a run wrote and then gave back its value is listed so;
        # it holds its new value already and is not written or counted.
        target = self.copy("copy", b"AAAA")
        patch = self.copy("alike.txt", b"0 41 41\n2 41 42\n2\n")
        done = run.run("patchb", ["--apply=" + patch, "--list", target])
        self.assertEqual((done.stdout, done.stderr, done.returncode), (b"2 41 42\n1\n", b"", 0))
        self.assertEqual(run.read_file(target), b"AABA")

    def test_nothing_written_when_the_list_cannot_be_written(self):
        # Each batch is listed before its bytes reach the file: a list that
        # cannot be written stops the run with the file as it was.
        target = self.copy("copy", self.content)
        with open("/dev/full", "wb") as full:
            done = subprocess.run([run.program("patchb"), "--apply=" + self.patch, "--list",
                                   target], stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((done.stderr, done.returncode),
                         (b"patchb: write error: No space left on device\n", 2))
        self.assertTrue(run.read_file(target) == self.content)

    def test_patches_refused(self):
        past = 3 * MIB
        for name, patch, why in [
            ("a count that does not match", b"1 41 78\n3\n",
             b"PATCH:2: the count says 3 changes, the list holds 1: is it cut short?"),
            ("a change past the end", b"1 41 78\n%d 41 78\n2\n" % past,
             b"COPY: the patch changes offset %d, past the end of the file: nothing written"
             % past),
        ]:
            with self.subTest(name):
                target = self.copy("copy", self.content)
                path = self.copy("patch", patch)
                done = run.run("patchb", ["--apply=" + path, target])
                self.assertEqual((done.stdout, done.returncode), (b"", 2))
                self.assertEqual(done.stderr, b"patchb: " + why.replace(
                    b"PATCH", path.encode()).replace(b"COPY", target.encode()) + b"\n")
                self.assertTrue(run.read_file(target) == self.content, "nothing written")


if __name__ == "__main__":
    unittest.main()
