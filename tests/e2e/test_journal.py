"""End-to-end tests of the undo journal: --undo-log with and without the
form, --undo round trips, runs killed at any moment and then undone, the
journal's refusals, and a journal that cannot be written."""

import fcntl
import hashlib
import os
import random
import resource
import signal
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import run  # noqa: E402
from test_options import interleave, reference_scan  # noqa: E402

MIB = 1 << 20
STARS = b"*" * 22 + b"\n"


def report(count):
    return STARS + f"ЧИСЛО ЗАМЕН - {count}\n".encode("cp866")


def header(size):
    """The header of a journal of format version 1."""
    return b"patch-undo-journal 1 size %d\n" % size


def journal_lines(changes):
    """The changed bytes of `changes`, as the journal must record them."""
    return [(offset, before, after) for offset, before, after in changes if before != after]


def parse_journal(text):
    """The header's size and the journal's records split into single bytes,
    each batch checked against its commit and the end record present."""
    lines = text.split(b"\n")
    assert lines[-1] == b"", "every line ends with a line break"
    fields = lines[0].split(b" ")
    assert fields[:3] == [b"patch-undo-journal", b"2", b"nonce"], lines[0]
    assert zlib.crc32(lines[0][:lines[0].rindex(b" crc ")]) == int(fields[-1], 16), lines[0]
    nonce = bytes.fromhex(fields[3].decode())
    records, batch, commits = [], b"", 0
    for line in lines[1:-2]:
        if line.startswith(b"c "):
            commits += 1
            _, sequence, length, crc = line.split(b" ")
            assert (int(sequence), int(length)) == (commits, len(batch)), line
            assert zlib.crc32(nonce + batch + line[:-8]) == int(crc, 16), line
            batch = b""
            continue
        batch += line + b"\n"
        offset, count, stride, new, old = line.split(b" ")
        old = bytes.fromhex(old.decode())
        for i in range(int(count)):
            records.append((int(offset) + i * int(stride), old[0 if len(old) == 1 else i],
                            int(new, 16)))
    assert batch == b"" and lines[-2].startswith(b"e %d " % commits), lines[-2]
    return int(fields[9]), records


def v2_journal(path, stat, size, records, every=64):
    """A journal of format version 2 as a program would write it for the file
    whose os.stat is `stat`: `records` are (offset, old bytes, new byte) runs
    of consecutive bytes, committed `every` records."""
    nonce = os.urandom(8)
    head = (b"patch-undo-journal 2 nonce %s device %d inode %d size %d mtime %d.%09d" %
            (nonce.hex().upper().encode(), stat.st_dev, stat.st_ino, size,
             stat.st_mtime_ns // 10**9, stat.st_mtime_ns % 10**9))
    with open(path, "wb") as out:
        out.write(head + b" crc %08X\n" % zlib.crc32(head))
        sequence = 0
        for first in range(0, len(records), every):
            batch = b"".join(b"%d %d 1 %02X %s\n" % (offset, len(old), new, old.hex().encode())
                             for offset, old, new in records[first:first + every])
            sequence += 1
            commit = b"c %d %d " % (sequence, len(batch))
            out.write(batch + commit + b"%08X\n" % zlib.crc32(nonce + batch + commit))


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

    def test_far_changes_one_piece_apart(self):
        # Matches every 64 KiB, each changing the byte 5 MiB on: past the
        # journaled scan's window, so the changes go out ahead of the scan.
        size = 12 * MIB
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            original = bytearray(bytes(range(1, 251)) * (size // 250 + 1))[:size]
            for at in range(0, size, 65536):
                original[at] = ord("Q")
            original = bytes(original)
            run.write_file(path, original)
            expected = bytearray(original)
            changes = reference_scan(expected, b"Q", 5 * MIB, 0)
            count = patched("patchb", path, log, "Q", 5 * MIB, 0)
            self.assertEqual(count, len(changes))
            self.assertTrue(run.read_file(path) == bytes(expected))
            self.assertEqual(parse_journal(run.read_file(log)), (size, journal_lines(changes)))
            self.assertEqual(undo(path, log), (b"%d\n" % len(journal_lines(changes)), b"", 0))
            self.assertTrue(run.read_file(path) == original)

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
            self.assertEqual((undone.stdout, undone.stderr, undone.returncode), (b"3\n", b"", 0))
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
            # Old bytes that differ: the records hold each of them.
            original = b"".join(b"a" + bytes([0x30 + i % 40]) for i in range(1500))
            run.write_file(path, original)
            done = subprocess.run(
                [run.program("patchb"), "--fragment=a", "--offset=1", "--code=98",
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
                 b"nothing restored; add --force to restore every recorded byte that still "
                 b"holds its new value"),
                (header(7) + b"0 41 61\n", b"FILE: holds 8 bytes, the journal's header says 7; "
                 b"nothing restored; add --force to restore every recorded byte that still "
                 b"holds its new value"),
                (header(8) + b"0 41 61\n1 42 42\n", b"LOG:3: not a valid record of this journal"),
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
            # A file longer (or shorter) than the header says: --force restores
            # the recorded bytes that hold their new value and keeps the size.
            for size in (7, 9):
                with self.subTest(force_with_header_size=size):
                    run.write_file(path, b"aBCDEFGH")
                    run.write_file(log, header(size) + b"0 41 61\n")
                    self.assertEqual(undo(path, log, "--force"), (
                        b"1\n", b"patchb: %s: 1 bytes restored, 0 held their old value, 0 held "
                        b"neither and were left, 0 lay past the end of the file\n"
                        % path.encode(), 0))
                    self.assertEqual(run.read_file(path), b"ABCDEFGH")


FORCE_HINT = (b"; add --force to restore every recorded byte that still holds its new "
              b"value\n")


def patched(program, path, log, fragment, offset, code, *extra):
    """A journaled run of the option mode; returns its count."""
    done = run.run(program, [f"--fragment={fragment}", f"--offset={offset}", f"--code={code}",
                             f"--undo-log={log}", path] + list(extra))
    assert done.returncode in (0, 1) and done.stderr == b"", done
    return int(done.stdout)


def undo(path, log, *options, program="patchb"):
    done = run.run(program, [f"--undo={log}"] + list(options) + [path])
    return done.stdout, done.stderr, done.returncode


class RightFileRightOrder(unittest.TestCase):
    def test_runs_are_undone_newest_first_and_never_out_of_order(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "f")
            logs = [os.path.join(folder, name) for name in ("a.log", "b.log", "c.log")]
            run.write_file(path, b"colour colour")
            os.utime(path, ns=(10**18, 10**18))
            self.assertEqual(patched("patchb", path, logs[0], "colour", 5, 0x52), 2)
            self.assertEqual(patched("patchb", path, logs[1], "colouR", 5, 0x72), 2)
            self.assertEqual(patched("patchw", path, logs[2], "q", 0, 0x43, "0"), 0)
            # The file looks as it did at first, but two runs lie on it (the
            # third changed nothing).
            self.assertEqual(run.read_file(path), b"colour colour")
            for older in logs[:1]:
                out, err, status = undo(path, older)
                self.assertEqual((out, status), (b"", 2))
                self.assertTrue(err.startswith(b"patchb: " + path.encode() +
                                               b": changed since the run of " + older.encode() +
                                               b" ended ("), err)
                self.assertTrue(err.endswith(b"nothing restored; undo the later runs first, "
                                             b"newest first" + FORCE_HINT), err)
                self.assertEqual(run.read_file(path), b"colour colour")
            # Newest first, with either program.
            self.assertEqual(undo(path, logs[2], program="patchw"), (b"0\n", b"", 0))
            self.assertEqual(undo(path, logs[1]), (b"2\n", b"", 0))
            self.assertEqual(run.read_file(path), b"colouR colouR")
            self.assertEqual(undo(path, logs[0]), (b"2\n", b"", 0))
            self.assertEqual(run.read_file(path), b"colour colour")
            self.assertEqual(os.stat(path).st_mtime_ns, 10**18)
            # Undone again: the file is as it was before that run.
            self.assertEqual(undo(path, logs[0]), (b"0\n", b"", 0))
            # The newer journal, now that the older run is undone too: out of order.
            out, err, status = undo(path, logs[1])
            self.assertEqual((out, status), (b"", 2))
            self.assertIn(b": changed since the run of ", err)

    def test_a_journal_of_another_file_is_refused_and_forced(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            other = os.path.join(folder, "OTHER")
            log = os.path.join(folder, "LOG")
            rng = random.Random(7)
            original = bytes(rng.choice(b"abc") for _ in range(100000))
            run.write_file(path, original)
            count = patched("patchb", path, log, "ab", 1, 0x7A)
            self.assertGreater(count, 6000)
            patched_bytes = run.read_file(path)
            # Another file of that size and content, but another file.
            run.write_file(other, patched_bytes)
            out, err, status = undo(other, log)
            stat = os.stat(path)
            self.assertEqual((out, status), (b"", 2))
            self.assertEqual(err, b"patchb: %s: was made for another file (device %d, inode %d), "
                             b"not %s; nothing restored" % (log.encode(), stat.st_dev,
                                                            stat.st_ino, other.encode())
                             + FORCE_HINT)
            self.assertEqual(run.read_file(other), patched_bytes)
            out, err, status = undo(other, log, "--force")
            self.assertEqual((out, status), (b"%d\n" % count, 0))
            self.assertEqual(err, b"patchb: %s: %d bytes restored, 0 held their old value, "
                             b"0 held neither and were left, 0 lay past the end of the file\n"
                             % (other.encode(), count))
            self.assertEqual(run.read_file(other), original)

    def test_force_leaves_a_third_value_and_counts_it(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            run.write_file(path, b"AAAAAAAA")
            self.assertEqual(patched("patchb", path, log, "A", 0, 0x42), 8)
            ended = os.stat(path).st_mtime_ns
            with open(path, "r+b") as f:
                f.seek(2)
                f.write(b"ZA")
            os.utime(path, ns=(ended, ended))
            # Even with the time of the run's end, a third value is refused.
            self.assertEqual(undo(path, log), (
                b"", b"patchb: " + path.encode() + b": the byte at offset 2 holds 5A, neither its "
                b"new byte 42 nor its old byte 41; nothing restored\n", 2))
            self.assertEqual(run.read_file(path), b"BBZABBBB")
            self.assertEqual(undo(path, log, "--force"), (
                b"6\n", b"patchb: " + path.encode() + b": 6 bytes restored, 1 held their old "
                b"value, 1 held neither and were left, 0 lay past the end of the file\n", 0))
            self.assertEqual(run.read_file(path), b"AAZAAAAA")

    def test_an_old_value_again_is_a_change_whatever_the_time(self):
        # A later change within the same tick of the clock leaves the time
        # the run left; the byte that holds its old value again tells.
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            run.write_file(path, b"AAAA")
            self.assertEqual(patched("patchb", path, log, "A", 0, 0x42), 4)
            ended = os.stat(path).st_mtime_ns
            with open(path, "r+b") as f:
                f.seek(1)
                f.write(b"A")
            os.utime(path, ns=(ended, ended))
            out, err, status = undo(path, log)
            self.assertEqual((out, status), (b"", 2))
            self.assertEqual(err, b"patchb: %s: changed since the run of %s ended (the byte at "
                             b"offset 1 holds its old value again); nothing restored; undo the "
                             b"later runs first, newest first" % (path.encode(), log.encode())
                             + FORCE_HINT)
            self.assertEqual(run.read_file(path), b"BABB")

    def test_a_new_value_again_after_the_undo_is_a_change_whatever_the_time(self):
        # The undo set the time before the run back; a later change that
        # kept that time is told by a byte that holds its new value again.
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            run.write_file(path, b"AAAA")
            os.utime(path, ns=(10**18, 10**18))
            self.assertEqual(patched("patchb", path, log, "A", 0, 0x42), 4)
            self.assertEqual(undo(path, log), (b"4\n", b"", 0))
            with open(path, "r+b") as f:
                f.seek(2)
                f.write(b"B")
            os.utime(path, ns=(10**18, 10**18))
            out, err, status = undo(path, log)
            self.assertEqual((out, status), (b"", 2))
            self.assertEqual(err, b"patchb: %s: changed since the run of %s was undone (the byte "
                             b"at offset 2 holds its new value again); nothing restored; undo "
                             b"the later runs first, newest first" % (path.encode(), log.encode())
                             + FORCE_HINT)
            self.assertEqual(run.read_file(path), b"AABA")

    def test_force_sets_the_time_back_only_where_the_file_is_then_as_before(self):
        # 10**18: the time before the run. Touched only, the file is as
        # before once forced and gets that time back; with a third value, or
        # a byte past the end, it keeps the time of its last write.
        for name, change, forced, as_before in [
                ("touched", lambda f: None, b"AAAAAAAA", True),
                ("a third value", lambda f: f.write(b"Z"), b"ZAAAAAAA", False),
                ("shrunk", lambda f: f.truncate(6), b"AAAAAA", False)]:
            with self.subTest(name), run.scratch() as folder:
                path = os.path.join(folder, "FILE")
                log = os.path.join(folder, "LOG")
                run.write_file(path, b"AAAAAAAA")
                os.utime(path, ns=(10**18, 10**18))
                self.assertEqual(patched("patchb", path, log, "A", 0, 0x42), 8)
                with open(path, "r+b") as f:
                    change(f)
                later = 2 * 10**18
                os.utime(path, ns=(later, later))
                out, err, status = undo(path, log, "--force")
                self.assertEqual(status, 0, err)
                self.assertEqual(run.read_file(path), forced)
                self.assertEqual(os.stat(path).st_mtime_ns == 10**18, as_before)

    def test_a_file_grown_or_shrunk_after_the_run(self):
        for name, change, forced, outside, left in [
                ("grown", lambda f: f.write(b"xyz"), b"AAAAAAAAxyz", 0, 8),
                ("shrunk", lambda f: f.truncate(6), b"AAAAAA", 2, 6)]:
            with self.subTest(name), run.scratch() as folder:
                path = os.path.join(folder, "FILE")
                log = os.path.join(folder, "LOG")
                run.write_file(path, b"AAAAAAAA")
                self.assertEqual(patched("patchb", path, log, "A", 0, 0x42), 8)
                with open(path, "ab") as f:
                    change(f)
                before = run.read_file(path)
                out, err, status = undo(path, log)
                self.assertEqual((out, status), (b"", 2))
                self.assertTrue(err.startswith(
                    b"patchb: %s: changed since the run of %s ended (it holds %d bytes"
                    % (path.encode(), log.encode(), len(before))), err)
                self.assertTrue(err.endswith(FORCE_HINT), err)
                self.assertEqual(run.read_file(path), before)
                self.assertEqual(undo(path, log, "--force"), (
                    b"%d\n" % left, b"patchb: %s: %d bytes restored, 0 held their old value, "
                    b"0 held neither and were left, %d lay past the end of the file\n"
                    % (path.encode(), left, outside), 0))
                self.assertEqual(run.read_file(path), forced)

    def test_a_journal_of_version_1(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            run.write_file(path, b"xBByBx")
            run.write_file(log, header(6) + b"1 4141 4242\n4 41 42\n5 78")
            self.assertEqual(undo(path, log), (b"3\n", b"", 0))
            self.assertEqual(run.read_file(path), b"xAAyAx")
            self.assertEqual(undo(path, log, "--force"), (
                b"0\n", b"patchb: " + path.encode() + b": 0 bytes restored, 3 held their old "
                b"value, 0 held neither and were left, 0 lay past the end of the file\n", 0))

    def test_options_that_do_not_go_with_undo(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            run.write_file(path, b"AAAA")
            patched("patchb", path, log, "A", 0, 0x42)
            for args, why in [
                    ([f"--undo={log}", f"--undo-log={log}.x", path],
                     b"--undo restores and takes no option that patches"),
                    (["--force", path], b"--force goes only with --undo"),
                    (["--force", "--fragment=A", "--offset=0", "--code=67", path],
                     b"--force goes only with --undo")]:
                with self.subTest(args=args):
                    done = run.run("patchb", args, b"")
                    self.assertEqual(done.stderr, b"patchb: " + why +
                                     b"\nTry 'patchb --help' for more information.\n")
                    self.assertEqual((done.stdout, done.returncode), (b"", 2))
                    self.assertEqual(run.read_file(path), b"BBBB")
                    self.assertFalse(os.path.exists(log + ".x"))

    def test_a_journal_read_from_a_pipe(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            run.write_file(path, b"ABAB" * 1000)
            self.assertEqual(patched("patchb", path, log, "A", 1, 0x43), 2000)
            done = run.run("patchb", ["--undo=/dev/stdin", path], run.read_file(log))
            self.assertEqual((done.stdout, done.stderr, done.returncode), (b"2000\n", b"", 0))
            self.assertEqual(run.read_file(path), b"ABAB" * 1000)

    def test_a_folder_that_cannot_be_read_is_synced_with_its_file_system(self):
        with run.scratch() as folder:
            os.chmod(folder, 0o777)
            path = os.path.join(folder, "FILE")
            logs = os.path.join(folder, "logs")
            os.mkdir(logs, 0o333)
            os.chmod(logs, 0o333)
            log = os.path.join(logs, "LOG")
            run.write_file(path, b"AxAx")
            if os.geteuid() == 0:
                # Its owner may set its time back.
                os.chown(path, run.UNPRIVILEGED, run.UNPRIVILEGED)
            done = run.run("patchb", ["--fragment=A", "--offset=1", "--code=66",
                                      f"--undo-log={log}", path], unprivileged=True)
            self.assertEqual((done.stdout, done.stderr, done.returncode), (b"2\n", b"", 0))
            done = run.run("patchb", [f"--undo={log}", path], unprivileged=True)
            self.assertEqual((done.stdout, done.stderr, done.returncode), (b"2\n", b"", 0))
            self.assertEqual(run.read_file(path), b"AxAx")


def end_time(log, section):
    """The modification time (ns) in the end record of section `section`
    (from 0) of the journal `log`."""
    ends = [line for line in run.read_file(log).split(b"\n") if line.startswith(b"e ")]
    sec, nsec = ends[section].split(b" ")[3].split(b".")
    return int(sec) * 10**9 + int(nsec)


class SeveralFiles(unittest.TestCase):
    """One journal of a run over several files, undone whole or not at all."""

    # "AX" at 0 writes X over A: in "AAX" the match at 1 makes one at 0 that
    # only the next pass over the file finds, so a file named twice gets two
    # sections that both change it.
    TWICE = ["--fragment=AX", "--offset=0", "--code=88", "--undo-log=x.log"]

    def journaled(self, folder, names=("a", "./a", "b")):
        run.write_file(os.path.join(folder, "a"), b"AAX")
        run.write_file(os.path.join(folder, "b"), b"xAX")
        done = run.run("patchb", self.TWICE + list(names), cwd=folder)
        self.assertEqual(done.returncode, 0, done)
        return done.stdout

    def test_a_file_of_two_sections_is_restored_by_both_and_counted_once(self):
        for args in (["--undo=x.log"], ["--undo=x.log", "a", "b"]):
            with self.subTest(args=args), run.scratch() as folder:
                self.assertEqual(self.journaled(folder), b"a:1\n./a:1\nb:1\n")
                self.assertEqual(run.read_file(os.path.join(folder, "a")), b"XXX")
                done = run.run("patchb", args, cwd=folder)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (b"a:2\nb:1\n", b"", 0))
                self.assertEqual(run.read_file(os.path.join(folder, "a")), b"AAX")
                self.assertEqual(run.read_file(os.path.join(folder, "b")), b"xAX")

    def test_a_refusal_of_one_file_restores_none_of_the_others(self):
        # a's newer section (./a) holds a third value, and a the time its
        # older section ended, which that section alone would accept: b, the
        # newest section, must not be restored before a is refused.
        with run.scratch() as folder:
            self.journaled(folder)
            path = os.path.join(folder, "a")
            with open(path, "r+b") as f:
                f.write(b"Z")
            first = end_time(os.path.join(folder, "x.log"), 0)
            os.utime(path, ns=(first, first))
            for args in (["--undo=x.log"], ["--undo=x.log", "b", "a"]):
                with self.subTest(args=args):
                    done = run.run("patchb", args, cwd=folder)
                    self.assertEqual((done.stdout, done.returncode), (b"", 2))
                    self.assertEqual(done.stderr, b"patchb: a: the byte at offset 0 holds 5A, "
                                     b"neither its new byte 58 nor its old byte 41; nothing "
                                     b"restored\n")
                    self.assertEqual(run.read_file(path), b"ZXX")
                    self.assertEqual(run.read_file(os.path.join(folder, "b")), b"xXX")

    def test_a_copy_put_in_place_of_a_recorded_file(self):
        # Without --force a file is its identity: by its recorded name it is
        # refused as another file, named it is not in the journal; with
        # --force its name finds its section and it is restored byte by byte.
        with run.scratch() as folder:
            self.journaled(folder, ["a", "b"])
            a, b, c = (os.path.join(folder, name) for name in ("a", "b", "c"))
            recorded = os.stat(b)
            # The patched b kept under another name (its inode stays taken),
            # a copy in its place, and another copy under a name of its own.
            os.rename(b, os.path.join(folder, "kept"))
            run.write_file(b, b"xXX")
            run.write_file(c, b"xXX")
            for args, out, err in [
                    ([], b"", b"patchb: x.log: was made for another file (device %d, inode %d), "
                     b"not b; nothing restored" % (recorded.st_dev, recorded.st_ino)
                     + FORCE_HINT),
                    (["a", "b"], b"", b"patchb: b: not recorded in x.log; nothing restored"
                     + FORCE_HINT),
                    (["--force", "a", "c"], b"", b"patchb: c: not recorded in x.log; nothing "
                     b"restored (with --force a file is also found by the name it was patched "
                     b"under)\n"),
                    (["--force"], b"a:1\nb:1\n", None),
                    (["--force", "b", "a"], b"b:1\na:1\n", None)]:
                with self.subTest(args=args):
                    for path, content in ((a, b"AXX"), (b, b"xXX")):
                        with open(path, "r+b") as f:
                            f.write(content)
                    done = run.run("patchb", ["--undo=x.log"] + args, cwd=folder)
                    if err is None:
                        self.assertEqual((done.stdout, done.returncode), (out, 0))
                        self.assertIn(b"patchb: b: 1 bytes restored", done.stderr)
                        self.assertEqual((run.read_file(a), run.read_file(b)), (b"AAX", b"xAX"))
                    else:
                        self.assertEqual((done.stdout, done.stderr, done.returncode),
                                         (out, err, 2))
                        self.assertEqual((run.read_file(a), run.read_file(b)), (b"AXX", b"xXX"))
            self.assertEqual(run.read_file(c), b"xXX")

    def test_a_journal_that_names_no_file_is_undone_only_with_its_files_named(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            # A name longer than a header holds (3,072 bytes), and a journal
            # of version 1, which has no names.
            long_name = "./" * 1537 + "FILE"
            for case in ("long name", "version 1"):
                with self.subTest(case):
                    run.write_file(path, b"xBy")
                    log = os.path.join(folder, case.replace(" ", "_"))
                    if case == "version 1":
                        run.write_file(log, header(3) + b"1 41 42\n")
                    else:
                        run.write_file(path, b"xAy")
                        done = run.run("patchb", ["--fragment=A", "--offset=0", "--code=66",
                                                  f"--undo-log={log}", long_name], cwd=folder)
                        self.assertEqual((done.stdout, done.stderr), (b"1\n", b""))
                    done = run.run("patchb", [f"--undo={log}"], cwd=folder)
                    self.assertEqual((done.stdout, done.returncode), (b"", 2))
                    self.assertEqual(done.stderr, b"patchb: %s: a file of it is not named in "
                                     b"it; name the files to restore after LOG\n" % log.encode())
                    self.assertEqual(run.read_file(path), b"xBy")
                    done = run.run("patchb", [f"--undo={log}", "FILE"], cwd=folder)
                    self.assertEqual((done.stdout, done.stderr, done.returncode),
                                     (b"1\n", b"", 0))
                    self.assertEqual(run.read_file(path), b"xAy")

    def test_no_file_is_restored_while_another_process_holds_one(self):
        with run.scratch() as folder:
            self.journaled(folder, ["a", "b"])
            for args in (["--undo=x.log"], ["--undo=x.log", "a", "b"]):
                with self.subTest(args=args), open(os.path.join(folder, "b"), "rb") as held:
                    fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    done = run.run("patchb", args, cwd=folder)
                    self.assertEqual((done.stdout, done.stderr, done.returncode),
                                     (b"", b"patchb: b: in use by another process\n", 2))
                    self.assertEqual(run.read_file(os.path.join(folder, "a")), b"AXX")
                    self.assertEqual(run.read_file(os.path.join(folder, "b")), b"xXX")

    def test_a_file_whose_run_failed_midway_is_undone_with_the_files_after_it(self):
        # Writes to a at 5 MiB and on fail (the size limit counts offsets):
        # its run stops with a fault after its first batches, and has no end
        # record; b is patched after it in the same journal.
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (5 * MIB, 5 * MIB))

        with run.scratch() as folder:
            original = b"AB" * (4 * MIB)
            run.write_file(os.path.join(folder, "a"), original)
            run.write_file(os.path.join(folder, "b"), b"ABAB")
            done = subprocess.run(
                [run.program("patchb"), "--fragment=A", "--offset=1", "--code=67",
                 "--undo-log=x.log", "a", "b"],
                cwd=folder, capture_output=True, timeout=120, preexec_fn=limited,
                restore_signals=False)
            self.assertEqual((done.stdout, done.stderr, done.returncode),
                             (b"b:2\n", b"patchb: a: File too large\n", 2))
            self.assertNotEqual(run.read_file(os.path.join(folder, "a")), original)
            undone = run.run("patchb", ["--undo=x.log"], cwd=folder)
            self.assertEqual((undone.stderr, undone.returncode), (b"", 0))
            self.assertTrue(undone.stdout.startswith(b"a:") and undone.stdout.endswith(b"\nb:2\n"),
                            undone.stdout)
            self.assertTrue(run.read_file(os.path.join(folder, "a")) == original)
            self.assertEqual(run.read_file(os.path.join(folder, "b")), b"ABAB")


class BoundedMemory(unittest.TestCase):
    def test_a_run_short_of_memory_leaves_file_and_journal_consistent(self):
        # Under each limit the run ends however it ends (done, refused, out
        # of memory); the journal it leaves, if any, restores the file.
        size = 4 * MIB
        original = bytes(range(256)) * (size // 256)
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            ended = set()
            # Steps of 256 KiB: some limits end the run between two batches.
            for limit_mib in [quarter / 4 for quarter in range(16, 64)]:
                with self.subTest(limit_mib=limit_mib):
                    run.write_file(path, original)
                    if os.path.exists(log):
                        os.unlink(log)
                    limit = int(limit_mib * MIB)

                    def limited():
                        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

                    done = subprocess.run(
                        [run.program("patchb"), "--hex=41", "--offset=1", "--code=0",
                         f"--undo-log={log}", path],
                        capture_output=True, timeout=120, preexec_fn=limited)
                    ended.add(done.returncode)
                    if not os.path.exists(log):
                        self.assertEqual(run.read_file(path), original)
                        continue
                    undone = run.run("patchb", [f"--undo={log}", path])
                    self.assertEqual((undone.stderr, undone.returncode), (b"", 0))
                    self.assertTrue(run.read_file(path) == original)
            # The limits reach from a run that cannot start to one that ends.
            self.assertIn(0, ended)
            self.assertGreater(len(ended), 1)

    def test_undo_of_a_journal_ten_times_the_memory_limit(self):
        limit = 16 * MIB
        size = 82 * MIB
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            original = bytes(range(1, 256)) * (size // 255 + 1)
            original = original[:size]
            # Every byte became 00: records of 4,096 old bytes each.
            run.write_file(path, bytes(size))
            records = [(offset, original[offset:offset + 4096], 0)
                       for offset in range(0, size, 4096)]
            v2_journal(log, os.stat(path), size, records)
            self.assertGreaterEqual(os.path.getsize(log), 10 * limit)

            def limited():
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

            done = subprocess.run([run.program("patchb"), f"--undo={log}", path],
                                  capture_output=True, timeout=120, preexec_fn=limited)
            self.assertEqual((done.stdout, done.stderr, done.returncode),
                             (b"%d\n" % size, b"", 0))
            self.assertTrue(run.read_file(path) == original)


def checksum(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Crash(unittest.TestCase):
    def test_a_run_stopped_by_sigterm_ends_its_journal_and_is_undone(self):
        size = 64 * MIB
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            log = os.path.join(folder, "LOG")
            original = b"AB" * (size // 2)
            run.write_file(path, original)
            proc = subprocess.Popen([run.program("patchb"), "--fragment=A", "--offset=1",
                                     "--code=67", f"--undo-log={log}", path],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # Stopped once a few batches are in the journal: polled, no sleeps.
            while proc.poll() is None:
                try:
                    if os.path.getsize(log) > 2000:
                        break
                except FileNotFoundError:
                    pass
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=60)
            if proc.returncode != -signal.SIGTERM:
                self.skipTest("the run ended before the signal came")
            count = int(out)
            self.assertLess(count, size // 2)
            # The end record follows the last commit; every counted change
            # is recorded, and the file as the run left it is undone.
            self.assertEqual(len(parse_journal(run.read_file(log))[1]), count)
            undone = run.run("patchb", [f"--undo={log}", path])
            self.assertEqual((undone.stdout, undone.stderr, undone.returncode),
                             (b"%d\n" % count, b"", 0))
            self.assertTrue(run.read_file(path) == original)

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

            start = run.read_file(log).index(b"\n") + 1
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
