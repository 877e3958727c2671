"""End-to-end tests of patchb and patchw through pipes: keys come from
standard input byte for byte, messages go out as code-page-866 bytes."""

import os
import signal
import stat
import subprocess
import time
import unittest

import run

STARS = b"*" * 22 + b"\n"


def report(count):
    return STARS + f"ЧИСЛО ЗАМЕН - {count}\n".encode("cp866")



class Case:
    def __init__(self, name, program, content, keys, out, status, after=None, filler="0",
                 args=None):
        self.name = name
        self.program = program
        self.content = content
        self.keys = keys
        self.out = out
        self.status = status
        self.after = content if after is None else after
        self.filler = filler
        self.args = args


CP = lambda text: text.encode("cp866")  # noqa: E731

CASES = [
    # name, program, file, keys, output, status, file afterwards
    Case("patches every occurrence", "patchb", b"Hello world Hello", b"Hello\r1\r88\r",
         report(2), 0, b"HXllo world HXllo"),
    Case("overlapping matches", "patchb", b"AAAA", b"AA\r0\r66\r", report(3), 0, b"BBBA"),
    Case("a replacement creates a match", "patchb", b"ABB", b"AB\r1\r65\r", report(2), 0,
         b"AAA"),
    Case("a replacement destroys a match", "patchb", b"ABABA", b"ABA\r2\r88\r", report(1), 0,
         b"ABXBA"),
    Case("offset beyond the fragment", "patchb", b"ABC", b"AB\r2\r88\r", report(1), 0, b"ABX"),
    Case("no occurrence", "patchb", b"abcdef", b"xyz\r1\r88\r", report(0), 0),
    Case("empty file", "patchb", b"", b"A\r0\r66\r", report(0), 0),
    Case("file shorter than the fragment", "patchb", b"AB", b"ABC\r0\r66\r", report(0), 0),
    Case("FFh bytes are data", "patchb", b"\xff\xffA\xff", b"\xff\xff\r2\r66\r", report(1), 0,
         b"\xff\xffB\xff"),
    Case("offset 0 names the first byte", "patchb", b"xAy", b"A\r0\r66\r", report(1), 0,
         b"xBy"),
    Case("white space and sign in the numbers", "patchb", b"xAy", b"A\r\t+1\r66\r",
         report(1), 0, b"xAB"),
    Case("code -1 is 255", "patchb", b"xAy", b"A\r0\r-1\r", report(1), 0, b"x\xffy"),
    Case("code -9 is 247", "patchb", b"xAy", b"A\r0\r-9\r", report(1), 0, b"x\xf7y"),
    Case("empty code is 0", "patchb", b"xAy", b"A\r0\r\r", report(1), 0, b"x\x00y"),
    Case("code of letters is 0", "patchb", b"xAy", b"A\r0\rzz\r", report(1), 0, b"x\x00y"),
    Case("third code digit dropped", "patchb", b"xAy", b"A\r0\r655\r", report(1), 0, b"xAy"),
    Case("fifth offset character dropped", "patchb", b"xAy", b"A\r00001\r66\r", report(1), 0,
         b"xBy"),
    Case("a match past the end is not written", "patchb", b"AB", b"A\r1\r65\r", report(1), 0,
         b"AA"),
    Case("a patch position past the end is not counted", "patchb", b"xxA", b"A\r5\r66\r",
         report(0), 0),
    Case("Backspace erases", "patchb", b"Hello", b"Hx\x08ello\r0\r74\r", report(1), 0,
         b"Jello"),
    Case("extended keys are ignored", "patchb", b"Hello", b"H\x00\x48ello\x00\x4b\r0\r74\r",
         report(1), 0, b"Jello"),
    Case("Esc and Tab are stored", "patchb", b"a\x1b\tb", b"\x1b\t\r1\r65\r", report(1), 0,
         b"a\x1bAb"),
    Case("Cyrillic fragment", "patchb", CP("Привет, мир"), CP("Привет") + b"\r0\r33\r",
         report(1), 0, CP("!ривет, мир")),
    Case("negative offset refused", "patchb", b"Hello", b"Hello\r-1\r88\r",
         b"Parameter 2 must be >0.\n", 2),
    Case("offset -999 refused", "patchb", b"Hello", b"Hello\r-999\r88\r",
         b"Parameter 2 must be >0.\n", 2),
    Case("empty fragment refused", "patchb", b"Hello", b"\r1\r88\r",
         b"Parameter 1 must not be empty.\n", 2),
    Case("negative offset before empty fragment", "patchb", b"Hello", b"\r-1\r88\r",
         b"Parameter 2 must be >0.\n", 2),
    Case("keys end in the fragment", "patchb", b"Hello", b"Hel", b"Keyboard input ended.\n", 3),
    Case("keys end in the code", "patchb", b"Hello", b"Hello\r1\r8",
         b"Keyboard input ended.\n", 3),
    Case("keys end inside an extended key", "patchb", b"Hello", b"Hello\x00",
         b"Keyboard input ended.\n", 3),
    Case("extra arguments are ignored", "patchb", b"xAy", b"A\r0\r66\r", report(1), 0, b"xBy",
         args=["FILE", "more", "args"]),
    # patchw: the fragment with the filler after every character but the last
    Case("interleaved text", "patchw", b"H\0e\0l\0l\0o\0", b"Hello\r2\r69\r", report(1), 0,
         b"H\0E\0l\0l\0o\0"),
    Case("interleaved, odd offset hits a filler", "patchw", b"H\0i\0", b"Hi\r1\r33\r",
         report(1), 0, b"H!i\0"),
    Case("interleaved, last character has no filler", "patchw", b"xHAi", b"Hi\r0\r74\r",
         report(1), 0, b"xJAi", filler="65"),
    Case("filler wraps modulo 2^32", "patchw", b"HAi", b"Hi\r0\r74\r", report(1), 0, b"JAi",
         filler="4294967361"),
    Case("filler -1 is FFh", "patchw", b"H\xffi", b"Hi\r0\r74\r", report(1), 0, b"J\xffi",
         filler="-1"),
    Case("filler 12x is 0Ch", "patchw", b"H\x0ci", b"Hi\r0\r74\r", report(1), 0, b"J\x0ci",
         filler="12x"),
    Case("filler without digits is 0", "patchw", b"H\0i", b"Hi\r0\r74\r", report(1), 0,
         b"J\0i", filler="zz"),
    Case("one character: the filler plays no part", "patchw", b"aXa", b"X\r0\r89\r",
         report(1), 0, b"aYa", filler="7"),
    Case("patchw refuses a negative offset", "patchw", b"H\0i", b"Hi\r-5\r74\r",
         b"Parameter 2 must be >0.\n", 2),
    Case("patchw refuses an empty fragment", "patchw", b"H\0i", b"\r0\r74\r",
         b"Parameter 1 must not be empty.\n", 2),
    Case("patchw extra arguments are ignored", "patchw", b"H\0i", b"Hi\r0\r74\r", report(1), 0,
         b"J\0i", args=["FILE", "0", "extra"]),
]


class PatcherTable(unittest.TestCase):
    def test_cases(self):
        for case in CASES:
            with self.subTest(case.name), run.scratch() as folder:
                path = os.path.join(folder, "data.bin")
                with open(path, "wb") as f:
                    f.write(case.content)
                if case.args is not None:
                    args = [path if a == "FILE" else a for a in case.args]
                elif case.program == "patchw":
                    args = [path, case.filler]
                else:
                    args = [path]
                done = run.run(case.program, args, case.keys)
                self.assertEqual(done.stdout, case.out)
                self.assertEqual(done.returncode, case.status)
                self.assertEqual(done.stderr, b"")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), case.after)


class CommandLine(unittest.TestCase):
    def test_argument_count(self):
        for program, args, message in [
            ("patchb", [], b"We need 1 parameter.\n"),
            ("patchw", [], b"We need 2 parameters.\n"),
            ("patchw", ["file"], b"We need 2 parameters.\n"),
        ]:
            with self.subTest(program=program, args=args), run.scratch() as folder:
                done = run.run(program, args, b"A\r0\r66\r", cwd=folder)
                self.assertEqual((done.stdout, done.returncode), (message, 1))
                self.assertEqual(os.listdir(folder), [])

    def test_files_that_cannot_be_opened(self):
        with run.scratch() as folder:
            os.chmod(folder, 0o755)
            missing = os.path.join(folder, "missing")
            readonly = os.path.join(folder, "readonly")
            with open(readonly, "wb") as f:
                f.write(b"xAy")
            os.chmod(readonly, 0o444)
            for program, extra in [("patchb", []), ("patchw", ["0"]), ("patchw", ["text"])]:
                for path, unprivileged in [(missing, False), (folder, False), (readonly, True)]:
                    with self.subTest(program=program, path=os.path.basename(path)):
                        done = run.run(program, [path] + extra, b"A\r0\r66\r",
                                       unprivileged=unprivileged)
                        self.assertEqual(done.stdout, b"No file-sourse.\n")
                        self.assertEqual(done.returncode, 255)
            self.assertFalse(os.path.exists(missing))
            with open(readonly, "rb") as f:
                self.assertEqual(f.read(), b"xAy")

    def test_long_names(self):
        with run.scratch() as folder:
            deep = os.path.join(folder, "d" * 200, "e" * 200)
            os.makedirs(deep)
            path = os.path.join(deep, "f" * 120)
            self.assertGreater(len(path), 500)
            with open(path, "wb") as f:
                f.write(b"xAy")
            done = run.run("patchb", [path], b"A\r0\r66\r")
            self.assertEqual((done.stdout, done.returncode), (report(1), 0))
            done = run.run("patchw", [path, "0" * 300 + "7"], b"B\r0\r67\r")
            self.assertEqual((done.stdout, done.returncode), (report(1), 0))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"xCy")


class KeyInput(unittest.TestCase):
    def test_no_keys_at_all(self):
        for stdin in [subprocess.DEVNULL, "closed"]:
            with self.subTest(stdin=stdin), run.scratch() as folder:
                path = os.path.join(folder, "data")
                with open(path, "wb") as f:
                    f.write(b"Hello")
                if stdin == "closed":
                    done = subprocess.run(
                        ["sh", "-c", 'exec "$0" "$1" <&-', run.program("patchb"), path],
                        capture_output=True, timeout=60)
                else:
                    done = run.run("patchb", [path], stdin)
                self.assertEqual((done.stdout, done.returncode),
                                 (b"Keyboard input ended.\n", 3))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"Hello")

    def test_longest_fragment(self):
        # The field takes 139 characters; the 140th key is dropped. Were it
        # taken, the 140-byte fragment would match once, not twice.
        for program, content, extra in [
            ("patchb", b"a" * 140, []),
            ("patchw", b"a\0" * 140, ["0"]),
        ]:
            with self.subTest(program=program), run.scratch() as folder:
                path = os.path.join(folder, "data")
                with open(path, "wb") as f:
                    f.write(content)
                done = run.run(program, [path] + extra, b"a" * 140 + b"\r0\r66\r")
                self.assertEqual((done.stdout, done.returncode), (report(2), 0))
                with open(path, "rb") as f:
                    step = 1 if program == "patchb" else 2
                    expected = bytearray(content)
                    expected[0] = expected[step] = ord("B")
                    self.assertEqual(f.read(), bytes(expected))


class FileFailures(unittest.TestCase):
    def test_fifo_cannot_be_scanned(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "fifo")
            os.mkfifo(path)
            done = run.run("patchb", [path], b"A\r0\r66\r")
            self.assertEqual((done.stdout, done.returncode), (b"File error.\n", 1))

    def test_dry_run_with_the_form_neither_waits_for_a_fifo_nor_takes_a_folder(self):
        with run.scratch() as folder:
            fifo = os.path.join(folder, "fifo")
            os.mkfifo(fifo)
            done = run.run("patchb", ["--dry-run", fifo], b"A\r0\r66\r", timeout=30)
            self.assertEqual((done.stdout, done.returncode), (b"File error.\n", 1))
            done = run.run("patchb", ["--dry-run", folder], b"A\r0\r66\r", timeout=30)
            self.assertEqual((done.stdout, done.returncode), (b"No file-sourse.\n", 255))

    def test_interrupted_scan(self):
        # A long sparse file keeps the scan busy; SIGTERM then stops it with
        # the count so far and the file unchanged in size.
        with run.scratch() as folder:
            path = os.path.join(folder, "big")
            size = 1 << 40
            with open(path, "wb") as f:
                f.write(b"A" * 4096)
                f.truncate(size)
            proc = subprocess.Popen([run.program("patchb"), path], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            proc.stdin.write(b"A\r0\r66\r")
            proc.stdin.close()
            proc.stdin = None
            self.addCleanup(proc.kill)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and run.scan_reached(proc.pid) <= (64 << 20):
                time.sleep(0.01)
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=60)
            # Ended by the signal itself: a shell shows 128 + SIGTERM.
            self.assertEqual(proc.returncode, -signal.SIGTERM)
            self.assertTrue(out.startswith(STARS), out)
            self.assertTrue(out.endswith(b"\nInterrupted.\n"), out)
            self.assertIn(report(4096)[len(STARS):], out)
            self.assertEqual(os.path.getsize(path), size)
            with open(path, "rb") as f:
                self.assertEqual(f.read(4097), b"B" * 4096 + b"\0")


if __name__ == "__main__":
    unittest.main()
