"""End-to-end tests of the patchers' options: --help and --version, option
errors before anything is opened, the option mode's count, messages and
statuses, --list and --dry-run against the literal scan, far patch
positions, files over 4 GiB, signals and progress."""

import errno
import os
import pty
import random
import re
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import run  # noqa: E402

UTF8 = dict(os.environ, LC_ALL="C.UTF-8")
PLAIN = dict(os.environ, LC_ALL="C")
MIB = 1 << 20


def reference_scan(data, pattern, offset, code):
    """The literal scan over a bytearray, patched in place: every position in
    turn, compared after every earlier replacement. Returns the list of
    (offset, before, after) replacements in the order they happen."""
    changes = []
    size = len(data)
    # No position between two matches changes, so the next match in the data
    # as it is now is the next one the literal scan finds.
    position = data.find(pattern)
    while position >= 0:
        target = position + offset
        if target < size:
            changes.append((target, data[target], code))
            data[target] = code
        position = data.find(pattern, position + 1)
    return changes


def list_lines(changes):
    """The --list lines of `changes`, as bytes."""
    return b"".join(b"%d %02X %02X\n" % change for change in changes)


def interleave(fragment, filler):
    out = bytearray()
    for index, byte in enumerate(fragment):
        out.append(byte)
        if index + 1 < len(fragment):
            out.append(filler)
    return bytes(out)


class HelpAndVersion(unittest.TestCase):
    def test_help_lists_every_option_and_ignores_the_rest(self):
        for program, synopsis in [("patchb", b"Usage: patchb [OPTION]... FILE...\n"),
                                  ("patchw", b"Usage: patchw [OPTION]... FILE FILLER\n")]:
            for args in [["--help"], ["missing-file", "--help"],
                         ["--dry-run", "x", "--help", "--bogus"]]:
                with self.subTest(program=program, args=args), run.scratch() as folder:
                    done = run.run(program, args, cwd=folder)
                    self.assertEqual((done.returncode, done.stderr), (0, b""))
                    self.assertTrue(done.stdout.startswith(synopsis), done.stdout)
                    self.assertIn(b"\n  or:  %s --undo=LOG [FILE]...\n" % program.encode(),
                                  done.stdout)
                    for option in [b"--fragment=TEXT", b"--hex=HEX", b"--offset=N", b"--code=N",
                                   b"--list", b"--dry-run", b"--undo-log=LOG", b"--undo=LOG",
                                   b"--help", b"--version", b"Exit status"]:
                        self.assertIn(option, done.stdout)
                    self.assertEqual(os.listdir(folder), [])

    def test_only_a_syntax_error_before_them_stops_help_and_version(self):
        # The option loop stops at its first error, so an unknown option, an
        # ambiguous abbreviation or a value missing or given where none is
        # taken is reported; values, conflicts and operands are looked at
        # only after --help and --version, so they do not stop them.
        cases = [
            # arguments before --help / --version, what standard error gets
            (["--offset=-1"], None),
            (["--fragment=\u20ac"], None),
            (["--code=1", "--write=31"], None),
            (["--undo=x", "--list"], None),
            (["a", "b", "c"], None),
            (["--bogus"], b"patchb: unrecognized option '--bogus'\n"),
            (["--u"], b"patchb: option '--u' is ambiguous; possibilities: '--undo-log' '--undo'\n"),
            (["--offset"], b"patchb: option '--offset' requires an argument\n"),
            (["--list=1"], b"patchb: option '--list' doesn't allow an argument\n"),
        ]
        env = dict(os.environ, LC_ALL="C.UTF-8")
        for before, stderr in cases:
            for option, start in [("--help", b"Usage: patchb "), ("--version", b"patchb ")]:
                with self.subTest(args=before, option=option), run.scratch() as folder:
                    done = run.run("patchb", before + [option], cwd=folder, env=env)
                    if stderr is None:
                        self.assertEqual((done.returncode, done.stderr), (0, b""))
                        self.assertTrue(done.stdout.startswith(start), done.stdout)
                    else:
                        self.assertEqual((done.returncode, done.stdout, done.stderr),
                                         (2, b"", stderr + TRY_B))
                    self.assertEqual(os.listdir(folder), [])

    def test_version(self):
        for program in ["patchb", "patchw"]:
            with self.subTest(program=program):
                done = run.run(program, ["--version", "whatever"])
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                lines = done.stdout.decode().splitlines()
                self.assertRegex(lines[0], rf"^{program} \d+\.\d+\.\d+$")
                self.assertRegex(lines[1], r"^Vector path: (scalar|sse2|avx2) "
                                 r"\(PATCH_SCAN_PATH=scalar\|sse2\|avx2 chooses one\)$")
                self.assertTrue(lines[2].startswith("Copyright (C) "), lines)
        # One version for the tools.
        self.assertEqual(run.run("patchb", ["--version"]).stdout.split()[1],
                         run.run("patchw", ["--vers"]).stdout.split()[1])


class ScanPathChoice(unittest.TestCase):
    """PATCH_SCAN_PATH: --version names the path a scan takes, and a value
    that names no path this processor runs is one warning on standard error
    when the option mode scans, with the same result."""

    def shown_path(self, program, value):
        env = dict(os.environ, PATCH_SCAN_PATH=value)
        line = run.run(program, ["--version"], env=env).stdout.decode().splitlines()[1]
        return re.match(r"Vector path: (\w+) ", line).group(1)

    def test_version_names_the_path_and_a_bad_value_warns(self):
        unset = dict(os.environ)
        unset.pop("PATCH_SCAN_PATH", None)
        best = re.match(r"Vector path: (\w+) ", run.run("patchb", ["--version"], env=unset)
                        .stdout.decode().splitlines()[1]).group(1)
        runnable = ["avx2", "sse2", "scalar"][["avx2", "sse2", "scalar"].index(best):]
        cases = [
            # value, the path --version names (None: the best, with a warning)
            ("", best),
            ("scalar", "scalar"),
            ("sse2", "sse2"),
            ("avx2", "avx2" if best == "avx2" else None),  # None where the CPU lacks it
            ("sse", None),  # latcyr's old spelling is not one of the scan's
            ("AVX2", None),
            ("fastest", None),
        ]
        for program, after in [("patchb", []), ("patchw", ["0"])]:
            for value, named in cases:
                with self.subTest(program=program, value=value), run.scratch() as folder:
                    self.assertEqual(self.shown_path(program, value), named or best)
                    path = os.path.join(folder, "f")
                    run.write_file(path, b"ABAB")
                    done = run.run(program, ["--hex=41", "--offset=0", "--code=0x78", path] + after,
                                   env=dict(os.environ, PATCH_SCAN_PATH=value))
                    warning = b""
                    if named is None:
                        warning = (b"%s: warning: PATCH_SCAN_PATH='%s' is not a path this "
                                   b"processor runs; it runs %s, and %s is used\n"
                                   % (program.encode(), value.encode(),
                                      " ".join(runnable).encode(), best.encode()))
                    self.assertEqual((done.stdout, done.stderr, done.returncode),
                                     (b"2\n", warning, 0))
                    self.assertEqual(run.read_file(path), b"xBxB")


TRY_B = b"Try 'patchb --help' for more information.\n"
TRY_W = b"Try 'patchw --help' for more information.\n"
REQUEST = ["--fragment=A", "--offset=0", "--code=66"]


class OptionErrors(unittest.TestCase):
    """Every one of these ends with status 2 before anything is opened: the
    file is not read, no journal is created, no key is read."""

    CASES = [
        # program, arguments (FILE and LOG stand for paths), standard error
        ("patchb", ["--bogus", "FILE"], b"patchb: unrecognized option '--bogus'\n" + TRY_B),
        ("patchb", ["FILE", "--dry-run=yes"],
         b"patchb: option '--dry-run' doesn't allow an argument\n" + TRY_B),
        ("patchb", ["FILE", "--offset"], b"patchb: option '--offset' requires an argument\n"
         + TRY_B),
        ("patchb", ["--fragment", "--dry-run", "FILE"],
         b"patchb: option '--fragment' requires an argument\n" + TRY_B),
        ("patchb", ["--u=LOG", "FILE"],
         b"patchb: option '--u=LOG' is ambiguous; possibilities: '--undo-log' '--undo'\n"
         .replace(b"--u=LOG", b"--u") + TRY_B),
        ("patchw", ["--fragm", "A", "FILE", "0", "--what"],
         b"patchw: option '--fragm' is ambiguous; possibilities: '--fragment' "
         b"'--fragment-file'\n" + TRY_W),
        ("patchw", ["--fragment", "A", "FILE", "0", "--what"],
         b"patchw: unrecognized option '--what'\n" + TRY_W),
        # requests that are incomplete or conflict
        ("patchb", ["--fragment=A", "--offset=1", "FILE"],
         b"patchb: --fragment or --hex, --offset and --code must all be given\n" + TRY_B),
        ("patchb", ["--code=1", "FILE"],
         b"patchb: --fragment or --hex, --offset and --code must all be given\n" + TRY_B),
        ("patchb", ["--fragment=A", "--hex=41", "--offset=0", "--code=1", "FILE"],
         b"patchb: --fragment and --hex cannot be used together\n" + TRY_B),
        ("patchb", ["--fragment-file=LOG", "--hex=41", "--offset=0", "--code=1", "FILE"],
         b"patchb: --fragment-file cannot be used with --fragment or --hex\n" + TRY_B),
        ("patchb", ["--fragment=A", "--offset=0", "--code=1", "FILE", "--fragment-file=LOG"],
         b"patchb: --fragment-file cannot be used with --fragment or --hex\n" + TRY_B),
        ("patchb", ["--fragment-file=LOG", "--code=1", "FILE"],
         b"patchb: --fragment or --hex, --offset and --code must all be given\n" + TRY_B),
        ("patchb", ["--undo=LOG", "--fragment-file=LOG", "FILE"],
         b"patchb: --undo restores and takes no option that patches\n" + TRY_B),
        ("patchb", ["--fragment-file=-", "--offset=0", "--code=1", "FILE"],
         b"patchb: --fragment-file: standard input cannot be the fragment; name a file\n"),
        # a fragment file that cannot be read is named with the reason, not as empty
        ("patchb", ["--fragment-file=/proc/self/mem", "--offset=0", "--code=1", "FILE"],
         b"patchb: --fragment-file: /proc/self/mem: Input/output error\n"),
        ("patchb", ["--list", "FILE"],
         b"patchb: --list needs --fragment or --hex, --offset and --code (the form has the "
         b"screen)\n" + TRY_B),
        ("patchb", ["--list", "--dry-run", "FILE"],
         b"patchb: --list needs --fragment or --hex, --offset and --code (the form has the "
         b"screen)\n" + TRY_B),
        ("patchb", REQUEST + ["--dry-run", "--undo-log=LOG", "FILE"],
         b"patchb: --undo-log cannot be used with --dry-run: nothing would be changed\n" + TRY_B),
        ("patchb", ["--undo-log=LOG", "--dry-run", "FILE"],
         b"patchb: --undo-log cannot be used with --dry-run: nothing would be changed\n" + TRY_B),
        ("patchb", ["--undo=LOG", "--dry-run", "FILE"],
         b"patchb: --undo restores and takes no option that patches\n" + TRY_B),
        ("patchw", ["--undo=LOG"] + REQUEST + ["FILE"],
         b"patchw: --undo restores and takes no option that patches\n" + TRY_W),
        ("patchb", ["--undo=LOG", "--undo-log=LOG.x", "FILE"],
         b"patchb: --undo restores and takes no option that patches\n" + TRY_B),
        ("patchb", ["--undo=LOG", "--files0-from=LOG.x"],
         b"patchb: --undo restores and takes no option that patches\n" + TRY_B),
        ("patchb", ["--files0-from=LOG", "FILE"],
         b"patchb: --filler and --files0-from need --fragment or --hex, --offset and --code, or "
         b"--rules or --apply (the form patches one FILE)\n" + TRY_B),
        # --apply takes nothing that would change what it writes
        ("patchb", ["--apply=LOG", "--max-count=1", "FILE"],
         b"patchb: --apply takes its changes from PATCH alone\n" + TRY_B),
        ("patchb", ["--apply=LOG", "--encoding=CP1251", "FILE"],
         b"patchb: --apply takes its changes from PATCH alone\n" + TRY_B),
        ("patchb", ["--apply=LOG", "--range=0:1", "FILE"],
         b"patchb: --apply takes its changes from PATCH alone\n" + TRY_B),
        ("patchb", ["--apply=LOG", "--dry-run", "--undo-log=LOG.x", "FILE"],
         b"patchb: --undo-log cannot be used with --dry-run: nothing would be changed\n" + TRY_B),
        # operands
        ("patchb", REQUEST, b"patchb: missing operand\n" + TRY_B),
        ("patchw", ["--filler=0"] + REQUEST, b"patchw: missing operand\n" + TRY_W),
        ("patchw", REQUEST + ["FILE"], b"patchw: missing FILLER operand\n" + TRY_W),
        ("patchw", REQUEST + ["FILE", "0", "x"], b"patchw: extra operand 'x'\n" + TRY_W),
        ("patchb", ["--dry-run"], b"patchb: missing operand\n" + TRY_B),
        ("patchb", ["--undo-log=LOG", "FILE", "more"], b"patchb: extra operand 'more'\n" + TRY_B),
        ("patchw", ["--undo=LOG", "FILE", "0", "x"], b"patchw: extra operand 'x'\n" + TRY_W),
        # values
        ("patchb", ["--hex=4", "--offset=0", "--code=1", "FILE"],
         b"patchb: --hex: '4': a byte needs two hex digits or '?'s at character 1\n"),
        ("patchb", ["--hex=zz", "--offset=0", "--code=1", "FILE"],
         b"patchb: --hex: 'zz': not a hex digit, '?', a space or a colon at character 1\n"),
        ("patchb", ["--hex=", "--offset=0", "--code=1", "FILE"], b"patchb: --hex: no bytes given\n"),
        ("patchb", ["--fragment=", "--offset=0", "--code=1", "FILE"],
         b"patchb: --fragment: the fragment is empty\n"),
        ("patchb", ["--fragment=\u20ac", "--offset=0", "--code=1", "FILE"],
         "patchb: --fragment: character U+20AC '\u20ac' is not in code page 866\n".encode()),
        ("patchw", ["--fragment=a\u00e9", "--offset=0", "--code=1", "FILE", "0"],
         "patchw: --fragment: character U+00E9 '\u00e9' is not in code page 866\n".encode()),
        ("patchb", ["--fragment=A", "--offset=-1", "--code=1", "FILE"],
         b"patchb: --offset: '-1' is not a decimal number from 0 to 9223372036854775807\n"),
        ("patchb", ["--fragment=A", "--offset=9223372036854775808", "--code=1", "FILE"],
         b"patchb: --offset: '9223372036854775808' is not a decimal number from 0 to "
         b"9223372036854775807\n"),
        ("patchb", ["--fragment=A", "--offset=1x", "--code=1", "FILE"],
         b"patchb: --offset: '1x' is not a decimal number from 0 to 9223372036854775807\n"),
        ("patchb", ["--fragment=A", "--offset=0", "--code=256", "FILE"],
         b"patchb: --code: '256' is not a code from 0 to 255 (or 0x00 to 0xFF)\n"),
        ("patchb", ["--fragment=A", "--offset=0", "--code=0x1FF", "FILE"],
         b"patchb: --code: '0x1FF' is not a code from 0 to 255 (or 0x00 to 0xFF)\n"),
        ("patchb", ["--fragment=A", "--offset=0", "--code=-1", "FILE"],
         b"patchb: --code: '-1' is not a code from 0 to 255 (or 0x00 to 0xFF)\n"),
    ]

    def test_errors_come_before_anything_is_opened(self):
        for program, args, message in self.CASES:
            with self.subTest(args=args), run.scratch() as folder:
                # FILE exists and would be patched; LOG would be created.
                path = os.path.join(folder, "FILE")
                run.write_file(path, b"xAy")
                log = os.path.join(folder, "LOG")
                named = [path if a == "FILE" else a.replace("LOG", log) for a in args]
                done = run.run(program, named, b"A\r0\r66\r", env=UTF8)
                self.assertEqual(done.stderr, message)
                self.assertEqual((done.stdout, done.returncode), (b"", 2))
                self.assertEqual(run.read_file(path), b"xAy")
                self.assertEqual(sorted(os.listdir(folder)), ["FILE"])


class OptionMode(unittest.TestCase):
    CASES = [
        # name, program, arguments, file, standard output, status, file afterwards
        ("every occurrence", "patchb", ["--fragment=Hello", "--offset=1", "--code=88"],
         b"Hello world Hello", b"2\n", 0, b"HXllo world HXllo"),
        ("separate values", "patchb", ["--fragment", "Hello", "--offset", "1", "--code", "0x58"],
         b"Hello world Hello", b"2\n", 0, b"HXllo world HXllo"),
        ("options after the file", "patchb", ["FILE", "--code=66", "--offset=0", "--fragment=AA"],
         b"AAAA", b"3\n", 0, b"BBBA"),
        ("none found", "patchb", ["--fragment=xyz", "--offset=0", "--code=1"],
         b"abcdef", b"0\n", 1, b"abcdef"),
        ("a replacement that keeps the byte counts", "patchb",
         ["--fragment=A", "--offset=0", "--code=65"], b"xAy", b"1\n", 0, b"xAy"),
        ("patch position past the end", "patchb", ["--fragment=A", "--offset=5", "--code=66"],
         b"xxA", b"0\n", 1, b"xxA"),
        ("bytes the form cannot take", "patchb",
         ["--hex=00 08:0D", "--offset=3", "--code=0xFF"], b"\x00\x08\x0d.\x00\x08\x0d!",
         b"2\n", 0, b"\x00\x08\x0d\xff\x00\x08\x0d\xff"),
        ("codes from 100 up and long offsets", "patchb",
         ["--fragment=a", "--offset=10000", "--code=200"], b"a" + b"." * 10000,
         b"1\n", 0, b"a" + b"." * 9999 + b"\xc8"),
        ("Cyrillic from UTF-8", "patchb", ["--fragment=Привет", "--offset=0", "--code=33"],
         "Привет, мир".encode("cp866"), b"1\n", 0, "!ривет, мир".encode("cp866")),
        ("operands that look like options", "patchw",
         ["--fragment=Hi", "--offset=0", "--code=74", "FILE", "-1"], b"H\xffi", b"1\n", 0,
         b"J\xffi"),
        ("patchw interleaves", "patchw",
         ["--fragment=Hello", "--offset=2", "--code=69", "FILE", "0"],
         b"H\0e\0l\0l\0o\0", b"1\n", 0, b"H\0E\0l\0l\0o\0"),
        ("patchw reads the filler as the form does", "patchw",
         ["--hex=4869", "--offset=0", "--code=74", "FILE", "4294967361"], b"HAi", b"1\n", 0,
         b"JAi"),
    ]

    def test_cases(self):
        for name, program, args, content, out, status, after in self.CASES:
            with self.subTest(name), run.scratch() as folder:
                path = os.path.join(folder, "FILE")
                run.write_file(path, content)
                named = [path if a == "FILE" else a for a in args]
                if "FILE" not in args:
                    named += [path] + (["0"] if program == "patchw" else [])
                done = run.run(program, named, subprocess.DEVNULL, env=UTF8)
                self.assertEqual((done.stdout, done.stderr, done.returncode), (out, b"", status))
                self.assertEqual(run.read_file(path), after)

    def test_c_locale_takes_the_bytes_as_they_are(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            run.write_file(path, "x€y".encode())
            done = run.run("patchb", ["--fragment=€", "--offset=0", "--code=65", path],
                           env=PLAIN)
            self.assertEqual((done.stdout, done.returncode), (b"1\n", 0))
            self.assertEqual(run.read_file(path), b"xA\x82\xacy")

    def test_files_that_cannot_be_patched(self):
        with run.scratch() as folder:
            os.chmod(folder, 0o755)
            readonly = os.path.join(folder, "readonly")
            run.write_file(readonly, b"xAy")
            os.chmod(readonly, 0o444)
            fifo = os.path.join(folder, "fifo")
            os.mkfifo(fifo)
            missing = os.path.join(folder, "missing")
            for path, dry, unprivileged, message in [
                (missing, False, False, b"No such file or directory"),
                (missing, True, False, b"No such file or directory"),
                (folder, False, False, b"Is a directory"),
                (folder, True, False, b"Is a directory"),
                (readonly, False, True, b"Permission denied"),
                (fifo, False, False, b"Illegal seek"),
                (fifo, True, False, b"Illegal seek"),
            ]:
                with self.subTest(path=os.path.basename(path), dry_run=dry):
                    args = REQUEST + (["--dry-run"] if dry else []) + [path]
                    done = run.run("patchb", args, unprivileged=unprivileged, timeout=30)
                    self.assertEqual(done.stderr, b"patchb: %s: %s\n" % (path.encode(), message))
                    self.assertEqual((done.stdout, done.returncode), (b"", 2))
            self.assertFalse(os.path.exists(missing))
            self.assertEqual(run.read_file(readonly), b"xAy")

    def test_read_only_file_can_be_dry_run(self):
        with run.scratch() as folder:
            os.chmod(folder, 0o755)
            path = os.path.join(folder, "readonly")
            run.write_file(path, b"xAyAz")
            os.chmod(path, 0o444)
            done = run.run("patchb", ["--dry-run", "--list"] + REQUEST + [path],
                           unprivileged=True)
            self.assertEqual((done.stdout, done.stderr, done.returncode),
                             (b"1 41 42\n3 41 42\n2\n", b"", 0))
            self.assertEqual(run.read_file(path), b"xAyAz")

    def test_output_that_cannot_be_written(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            for extra in [[], ["--list"], ["--list", "--dry-run"]]:
                with self.subTest(extra=extra):
                    run.write_file(path, b"xAy")
                    with open("/dev/full", "wb") as full:
                        done = subprocess.run([run.program("patchb")] + extra + REQUEST + [path],
                                              stdout=full, stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual(done.stderr, b"patchb: write error: No space left on device\n")
                    self.assertEqual(done.returncode, 2)
                    if extra:
                        # The list is written before the change reaches the file.
                        self.assertEqual(run.read_file(path), b"xAy")


class DryRunEqualsLiveRun(unittest.TestCase):
    """--dry-run --list and then a live --list give the same lines and count;
    the live file equals the literal scan's."""

    def check(self, program, path, args, content, expected_file, expected_changes):
        run.write_file(path, content)
        dry = run.run(program, ["--dry-run", "--list"] + args)
        self.assertEqual(run.read_file(path), content, "a dry run writes nothing")
        live = run.run(program, ["--list"] + args)
        count = len(expected_changes)
        want = list_lines(expected_changes) + b"%d\n" % count
        for done in (dry, live):
            self.assertEqual(done.stderr, b"")
            self.assertEqual(done.returncode, 0 if count else 1)
            self.assertEqual(done.stdout, want)
        self.assertEqual(run.read_file(path), expected_file)

    def test_random_files_with_small_alphabets(self):
        rng = random.Random(866)
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            for case in range(40):
                program = "patchb" if case % 2 == 0 else "patchw"
                alphabet = b"ab" if case % 3 else b"abc"
                size = rng.choice([0, 1, 2, 7, 100, 1000, 3000])
                content = bytes(rng.choice(alphabet) for _ in range(size))
                fragment = bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 3)))
                offset = rng.choice([0, 1, 2, 3, 7, 40])
                code = rng.choice(alphabet + b"z")
                filler = rng.choice(alphabet)
                pattern = fragment if program == "patchb" else interleave(fragment, filler)
                expected = bytearray(content)
                changes = reference_scan(expected, pattern, offset, code)
                args = ["--hex=" + fragment.hex(), f"--offset={offset}", f"--code={code}", path]
                if program == "patchw":
                    args.append(str(filler))
                with self.subTest(case=case, program=program, fragment=fragment, offset=offset):
                    self.check(program, path, args, content, bytes(expected), changes)

    def test_far_patch_positions(self):
        # A 5 MiB offset in a 20 MiB file: every replacement lies far past
        # the window when its match is found.
        offset = 5 * MIB
        size = 20 * MIB
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            # Sparse: a few matches, each patch position beyond the window.
            content = bytearray(size)
            positions = [0, 3, 4096, offset - 1, offset, 2 * offset + 7, size - offset - 1,
                         size - offset, size - 2]
            for position in positions:
                content[position] = ord("A")
            expected = bytearray(content)
            changes = reference_scan(expected, b"A", offset, ord("B"))
            self.check("patchb", path, ["--fragment=A", f"--offset={offset}", "--code=66", path],
                       bytes(content), bytes(expected), changes)

    def test_far_patch_positions_dense(self):
        # Every position matches until the first replacements are reached:
        # [0, off) patch [off, 2off), which then does not match; [2off, 3off)
        # patches [3off, 4off).
        offset = 5 * MIB
        size = 4 * offset
        expected = (b"A" * offset + b"B" * offset) * 2
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            args = ["--fragment=A", f"--offset={offset}", "--code=66", path]
            run.write_file(path, b"A" * size)
            dry = run.run("patchb", ["--dry-run"] + args)
            self.assertEqual((dry.stdout, dry.returncode), (b"%d\n" % (2 * offset), 0))
            self.assertEqual(run.read_file(path), b"A" * size)
            live = run.run("patchb", args)
            self.assertEqual((live.stdout, live.returncode), (b"%d\n" % (2 * offset), 0))
            self.assertEqual(run.read_file(path), expected)

    def test_sparse_file_over_four_gibibytes(self):
        size = (4 << 30) + MIB
        with run.scratch() as folder:
            path = os.path.join(folder, "big")
            with open(path, "wb") as f:
                for position in [5, (1 << 32) - 3, (1 << 32) + 5, size - 6]:
                    f.seek(position)
                    f.write(b"Hello")
                f.truncate(size)
            args = ["--fragment=Hello", "--offset=1", "--code=0x58", path]
            want = b"".join(b"%d 65 58\n" % (p + 1)
                            for p in [5, (1 << 32) - 3, (1 << 32) + 5, size - 6]) + b"4\n"
            dry = run.run("patchb", ["--dry-run", "--list"] + args)
            self.assertEqual((dry.stdout, dry.stderr, dry.returncode), (want, b"", 0))
            live = run.run("patchb", ["--list"] + args)
            self.assertEqual((live.stdout, live.stderr, live.returncode), (want, b"", 0))
            self.assertIn(b"\n4294967302 65 58\n", live.stdout)
            with open(path, "rb") as f:
                f.seek((1 << 32) + 5)
                self.assertEqual(f.read(5), b"HXllo")
            self.assertEqual(os.path.getsize(path), size)


def sigint_default():
    # A test run from a background job (`make test &`) has SIGINT ignored,
    # and so would the program it starts: the stop it sends must count.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start_long_scan(folder, extra=(), **kwargs):
    """A scan of a 1 TiB sparse file holding 4096 'A's at its start, which
    keeps the program busy long enough to be stopped."""
    path = os.path.join(folder, "big")
    with open(path, "wb") as f:
        f.write(b"A" * 4096)
        f.truncate(1 << 40)
    proc = subprocess.Popen([run.program("patchb")] + list(extra) + REQUEST + [path],
                            stdin=subprocess.DEVNULL, preexec_fn=sigint_default, **kwargs)
    return proc, path


class Signals(unittest.TestCase):
    def test_stopped_scan_prints_its_count_and_ends_by_the_signal(self):
        for number in [signal.SIGTERM, signal.SIGINT]:
            with self.subTest(signal=number), run.scratch() as folder:
                proc, path = start_long_scan(folder, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE)
                self.addCleanup(proc.kill)
                run.wait_until(lambda: run.scan_reached(proc.pid) > 64 * MIB,
                               "the scan to be under way")
                proc.send_signal(number)
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, -number)
                self.assertEqual((out, err), (b"4096\n", b""))
                self.assertEqual(os.path.getsize(path), 1 << 40)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(4097), b"B" * 4096 + b"\0")

    def test_a_shell_sees_128_plus_the_signal(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "big")
            with open(path, "wb") as f:
                f.write(b"A")
                f.truncate(1 << 40)
            script = ('"$0" --fragment=A --offset=0 --code=66 "$1" & pid=$!\n'
                      'while :; do\n'
                      '  read=$(awk \'/^rchar/ {print $2}\' /proc/$pid/io)\n'
                      '  [ "${read:-0}" -ge 67108864 ] && break\n'
                      '  grep -q " $1$" /proc/$pid/maps && break\n'
                      'done\n'
                      'kill -TERM $pid; wait $pid; echo "status $?"')
            done = subprocess.run(["sh", "-c", script, run.program("patchb"), path],
                                  capture_output=True, timeout=120)
            self.assertEqual(done.stdout, b"1\nstatus 143\n")


class Progress(unittest.TestCase):
    def test_progress_on_a_terminal_is_erased_at_the_end(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        with run.scratch() as folder:
            proc, _ = start_long_scan(folder, stdout=subprocess.PIPE, stderr=slave)
            os.close(slave)
            self.addCleanup(proc.kill)
            seen = b""
            deadline = time.monotonic() + 60
            while not re.search(rb"\rpatchb: +\d+%", seen) and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 1)
                if ready:
                    seen += os.read(master, 4096)
            self.assertRegex(seen, rb"^\rpatchb: +\d+%")
            proc.send_signal(signal.SIGTERM)
            out, _ = proc.communicate(timeout=60)
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError as error:  # the terminal closes with the program
                    self.assertEqual(error.errno, errno.EIO)
                    break
                if not chunk:
                    break
                seen += chunk
            self.assertEqual(out, b"4096\n")
            width = len(b"patchb: 100%")
            self.assertTrue(seen.endswith(b"\r" + b" " * width + b"\r"), seen[-40:])

    def test_no_progress_off_a_terminal(self):
        with run.scratch() as folder:
            proc, _ = start_long_scan(folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.addCleanup(proc.kill)
            # Far past the half second after which a terminal would show progress.
            run.wait_until(lambda: run.scan_reached(proc.pid) > (4 << 30),
                           "the scan to be under way")
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=60)
            self.assertEqual((out, err), (b"4096\n", b""))


if __name__ == "__main__":
    unittest.main()
