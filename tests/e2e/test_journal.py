"""End-to-end tests of the undo journal: --undo-log with and without the
form, --undo round trips, runs killed at any moment and then undone, the
journal's refusals, and a journal that cannot be written."""

import hashlib
import os
import random
import resource
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import run  # noqa: E402
from test_options import interleave, reference_scan  # noqa: E402

MIB = 1 << 20
STARS = b"*" * 22 + b"\n"


def report(count):
    return STARS + f"ЧИСЛО ЗАМЕН - {count}\n".encode("cp866")


def header(size):
    return b"patch-undo-journal 1 size %d\n" % size


def journal_lines(changes):
    """The journal's records of `changes` one byte a line (the programs may
    join runs of consecutive bytes)."""
    return [(offset, before, after) for offset, before, after in changes if before != after]


def parse_journal(text):
    """The header's size and the journal's records split into single bytes."""
    lines = text.split(b"\n")
    head, size = lines[0].rsplit(b" ", 1)
    assert head == b"patch-undo-journal 1 size", lines[0]
    assert lines[-1] == b"", "every line ends with a line break"
    records = []
    for line in lines[1:-1]:
        offset, before, after = line.split(b" ")
        old, new = bytes.fromhex(before.decode()), bytes.fromhex(after.decode())
        assert len(old) == len(new) > 0, line
        records += [(int(offset) + i, old[i], new[i]) for i in range(len(old))]
    return int(size), records


class Journal(unittest.TestCase):
    def test_round_trips_on_random_cases(self):
        rng = random.Random(20261222)
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            for case in range(30):
                program = "patchb" if case % 2 == 0 else "patchw"
                alphabet = b"ab" if case % 3 else b"abc"
                size = rng.choice([0, 1, 5, 100, 2000])
                original = bytes(rng.choice(alphabet) for _ in range(size))
                fragment = bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 3)))
                offset = rng.choice([0, 1, 2, 5, 33])
                code = rng.choice(alphabet + b"z")
                filler = rng.choice(alphabet)
                pattern = fragment if program == "patchb" else interleave(fragment, filler)
                expected = bytearray(original)
                changes = reference_scan(expected, pattern, offset, code)
                log = os.path.join(folder, f"log{case}")
                operands = [path] + ([str(filler)] if program == "patchw" else [])
                with self.subTest(case=case, program=program):
                    run.write_file(path, original)
                    done = run.run(program, ["--hex=" + fragment.hex(), f"--offset={offset}",
                                             f"--code={code}", f"--undo-log={log}"] + operands)
                    self.assertEqual((done.stdout, done.stderr),
                                     (b"%d\n" % len(changes), b""))
                    self.assertEqual(run.read_file(path), bytes(expected))
                    self.assertEqual(parse_journal(run.read_file(log)),
                                     (size, journal_lines(changes)))
                    # Either program restores, with or without patchw's FILLER.
                    undoer = ["patchb", "patchw"][case % 4 // 2]
                    kept = [str(filler)] if undoer == "patchw" and case % 3 == 2 else []
                    undone = run.run(undoer, [f"--undo={log}", path] + kept)
                    restored = sum(1 for a, b in zip(original, expected) if a != b)
                    self.assertEqual((undone.stdout, undone.stderr, undone.returncode),
                                     (b"%d\n" % restored, b"", 0))
                    self.assertEqual(run.read_file(path), original)

    def test_with_the_form(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            run.write_file(path, b"AAAA")
            done = run.run("patchb", [path, f"--undo-log={log}"], b"AA\r0\r66\r")
            self.assertEqual((done.stdout, done.stderr, done.returncode), (report(3), b"", 0))
            self.assertEqual(run.read_file(path), b"BBBA")
            self.assertEqual(parse_journal(run.read_file(log)),
                             (4, [(0, 0x41, 0x42), (1, 0x41, 0x42), (2, 0x41, 0x42)]))
            undone = run.run("patchb", ["--undo", log, path])
            self.assertEqual((undone.stdout, undone.returncode), (b"3\n", 0))
            self.assertEqual(run.read_file(path), b"AAAA")

    def test_form_with_a_dry_run(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            run.write_file(path, b"ABAA")
            os.chmod(path, 0o444)
            os.chmod(folder, 0o755)
            done = run.run("patchw", ["--dry-run", path, "66"], b"AA\r0\r67\r",
                           unprivileged=True)
            self.assertEqual((done.stdout, done.stderr, done.returncode), (report(1), b"", 0))
            self.assertEqual(run.read_file(path), b"ABAA")

    def test_form_refuses_the_list(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            run.write_file(path, b"AAAA")
            done = run.run("patchb", ["--list", path], b"AA\r0\r66\r")
            self.assertEqual(done.returncode, 2)
            self.assertTrue(done.stderr.startswith(b"patchb: --list needs"), done.stderr)
            self.assertEqual(done.stdout, b"")
            self.assertEqual(run.read_file(path), b"AAAA")


class JournalRefusals(unittest.TestCase):
    def test_a_journal_that_cannot_be_created(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            run.write_file(path, b"xAy")
            old = os.path.join(folder, "old")
            run.write_file(old, b"keep")
            link = os.path.join(folder, "link")
            os.symlink(path, link)
            dangling = os.path.join(folder, "dangling")
            os.symlink(os.path.join(folder, "nowhere"), dangling)
            same = b": is the file to patch; the journal must be a new file\n"
            for log, why in [(old, b": File exists\n"), (path, same), (link, same),
                             ("/dev/full", b": File exists\n"),
                             (dangling, b": File exists\n"),
                             (os.path.join(folder, "none", "log"),
                              b": No such file or directory\n")]:
                for form in [False, True]:
                    with self.subTest(log=os.path.basename(log), form=form):
                        args = [] if form else ["--fragment=A", "--offset=0", "--code=66"]
                        done = run.run("patchb", args + [f"--undo-log={log}", path],
                                       b"A\r0\r66\r")
                        self.assertEqual(done.stderr, b"patchb: " + log.encode() + why)
                        self.assertEqual((done.stdout, done.returncode), (b"", 2))
                        self.assertEqual(run.read_file(path), b"xAy")
            self.assertEqual(run.read_file(old), b"keep")
            self.assertFalse(os.path.exists(os.path.join(folder, "nowhere")))

    def test_a_journal_that_fills_up_stops_the_patch_before_the_file_changes(self):
        # The journal may grow to 2000 bytes; the first batch needs more, so
        # it is refused and the file stays as it was.
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))

        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            original = b"a." * 500
            run.write_file(path, original)
            done = subprocess.run(
                [run.program("patchb"), "--fragment=a", "--offset=0", "--code=98",
                 f"--undo-log={log}", path],
                capture_output=True, timeout=60, preexec_fn=limited, restore_signals=False)
            self.assertEqual(done.stderr, b"patchb: " + log.encode() + b": File too large\n")
            self.assertEqual((done.stdout, done.returncode), (b"", 2))
            self.assertEqual(run.read_file(path), original)
            # What the journal holds is a true record: undo finds nothing to restore.
            undone = run.run("patchb", [f"--undo={log}", path])
            self.assertEqual((undone.stdout, undone.returncode), (b"0\n", 0))
            self.assertEqual(run.read_file(path), original)

    def test_undo_refuses_a_bad_journal(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            for journal, why in [
                (b"", b"LOG:1: not an undo journal"),
                (header(8) + b"0 41 61\n9 41 61\n", b"LOG:3: not a valid record of this journal"),
                (header(9) + b"0 41 61\n", b"FILE: holds 8 bytes, the journal's header says 9; "
                 b"nothing restored"),
                (header(8) + b"0 41 61\n3 58 59\n", b"FILE: the byte at offset 3 holds 44, "
                 b"neither its new byte 59 nor its old byte 58; nothing restored"),
            ]:
                for program in ["patchb", "patchw"]:
                    with self.subTest(journal=journal, program=program):
                        run.write_file(path, b"aBCDEFGH")
                        run.write_file(log, journal)
                        done = run.run(program, [f"--undo={log}", path])
                        named = why.replace(b"LOG", log.encode(), 1).replace(
                            b"FILE", path.encode(), 1)
                        self.assertEqual(done.stderr, program.encode() + b": " + named + b"\n")
                        self.assertEqual((done.stdout, done.returncode), (b"", 2))
                        self.assertEqual(run.read_file(path), b"aBCDEFGH")


def checksum(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Crash(unittest.TestCase):
    def test_killed_runs_are_undone_byte_for_byte(self):
        # 16 MiB with a match every 64 bytes: a journal growing batch by
        # batch over the whole run.
        size = 16 * MIB
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            run.write_file(path, (b"Q" + bytes(range(1, 64))) * (size // 64))
            original = checksum(path)
            command = [run.program("patchb"), "--fragment=Q", "--offset=3", "--code=0",
                       f"--undo-log={log}", path]

            # A whole run first: how large the journal grows.
            done = subprocess.run(command, capture_output=True, timeout=120)
            self.assertEqual((done.stdout, done.returncode), (b"%d\n" % (size // 64), 0))
            full = os.path.getsize(log)
            undone = run.run("patchb", [f"--undo={log}", path])
            self.assertEqual((undone.stdout, undone.returncode), (b"%d\n" % (size // 64), 0))
            self.assertEqual(checksum(path), original)

            start = len(header(size))
            moments = [start + (full - start) * k // 20 for k in range(20)]
            killed_mid_run = 0
            for moment in moments:
                with self.subTest(journal_bytes=moment):
                    os.unlink(log)
                    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
                    # Killed once the journal has reached `moment` bytes:
                    # polled, no sleeps.
                    while proc.poll() is None:
                        try:
                            if os.path.getsize(log) >= moment:
                                break
                        except FileNotFoundError:
                            pass
                    proc.send_signal(signal.SIGKILL)
                    proc.wait(timeout=60)
                    if proc.returncode == -signal.SIGKILL:
                        killed_mid_run += 1
                    undone = run.run("patchb", [f"--undo={log}", path])
                    self.assertEqual((undone.stderr, undone.returncode), (b"", 0))
                    self.assertEqual(checksum(path), original)
            self.assertGreater(killed_mid_run, 0, "no run was killed before its end")


if __name__ == "__main__":
    unittest.main()
