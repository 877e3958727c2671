"""End-to-end tests of the patchers at the edges of what they are given: a
fragment read from a file, a temporary folder that is missing or cannot
grow, too little memory, a journal read from a slow pipe, and a journal
asked for by a form that never reaches its scan."""

import os
import resource
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import run  # noqa: E402

MIB = 1 << 20
MAX_FRAGMENT = 65536


class FragmentFile(unittest.TestCase):
    def test_the_bytes_of_the_file_as_they_are(self):
        rng_bytes = bytes((i * 131 + 7) % 251 for i in range(MAX_FRAGMENT))
        interleaved = b"\0".join(bytes([b]) for b in rng_bytes)
        cases = [
            # name, program, fragment, file, extra operands, offset, count, file afterwards
            ("control bytes and line ends", "patchb", b"\r\n\0\x1a\xff", b"x\r\n\0\x1a\xffy",
             [], 5, 1, b"x\r\n\0\x1a\xffC"),
            ("a final line break is part of it", "patchb", b"A\n", b"A A\nA\n", [], 0, 2,
             b"A C\nC\n"),
            ("the longest fragment", "patchb", rng_bytes, rng_bytes + b"." + rng_bytes, [],
             MAX_FRAGMENT, 1, rng_bytes + b"C" + rng_bytes),
            ("patchw interleaves the longest", "patchw", rng_bytes, interleaved + b"!", ["0"],
             len(interleaved), 1, interleaved + b"C"),
        ]
        for name, program, fragment, content, extra, offset, count, after in cases:
            with self.subTest(name), run.scratch() as folder:
                fragment_path = os.path.join(folder, "fragment")
                run.write_file(fragment_path, fragment)
                path = os.path.join(folder, "FILE")
                run.write_file(path, content)
                done = run.run(program, ["--fragment-file=" + fragment_path,
                                         f"--offset={offset}", "--code=67", path] + extra)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (b"%d\n" % count, b"", 0))
                self.assertEqual(run.read_file(path), after)

    def test_lengths_and_files_refused(self):
        for name, make, why in [
            ("empty", lambda p: run.write_file(p, b""), b"the fragment is empty"),
            ("one byte too long", lambda p: run.write_file(p, b"A" * (MAX_FRAGMENT + 1)),
             b"longer than 65536 bytes"),
            ("missing", lambda p: None, b"No such file or directory"),
            ("a folder", os.mkdir, b"Is a directory"),
        ]:
            with self.subTest(name), run.scratch() as folder:
                fragment_path = os.path.join(folder, "fragment")
                make(fragment_path)
                path = os.path.join(folder, "FILE")
                run.write_file(path, b"xAy")
                log = os.path.join(folder, "LOG")
                done = run.run("patchb", ["--fragment-file=" + fragment_path, "--offset=0",
                                          "--code=67", "--undo-log=" + log, path])
                self.assertEqual(done.stderr, b"patchb: --fragment-file: %s: %s\n"
                                 % (fragment_path.encode(), why))
                self.assertEqual((done.stdout, done.returncode), (b"", 2))
                self.assertEqual(run.read_file(path), b"xAy")
                self.assertFalse(os.path.exists(log))


def far_spill_file(path):
    """A file whose dry run at an 8 MiB offset keeps more far replacements
    than fit in memory, after a first window whose lines are printed."""
    data = bytearray(13 * MIB)
    for index in range(20):
        data[3 * index] = 0x41
    # Gaps of 2 and 3 bytes in turn, so that no three replacements recur at
    # one distance and the queue cannot keep them as a few series.
    position = int(4.5 * MIB)
    for index in range(100000):
        data[position] = 0x41
        position += 2 + index % 2
    run.write_file(path, bytes(data))


def no_file_growth():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))


class TemporaryFile(unittest.TestCase):
    ARGS = ["--dry-run", "--list", "--hex=41", f"--offset={8 * MIB}", "--code=67"]

    def test_failures_name_the_temporary_folder(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            far_spill_file(path)
            whole = run.run("patchb", self.ARGS + [path], env=dict(os.environ, TMPDIR=folder))
            self.assertEqual((whole.stderr, whole.returncode), (b"", 0))
            self.assertTrue(whole.stdout.endswith(b"\n100020\n"))
            missing = os.path.join(folder, "missing")
            for name, tmpdir, preexec, message in [
                ("a missing folder", missing, None,
                 b"cannot create a temporary file in %s: No such file or directory"
                 % missing.encode()),
                ("a file that cannot grow", folder, no_file_growth,
                 b"temporary file in %s: File too large" % folder.encode()),
            ]:
                with self.subTest(name):
                    done = run.run("patchb", self.ARGS + [path], preexec_fn=preexec,
                                   env=dict(os.environ, TMPDIR=tmpdir))
                    self.assertEqual((done.stderr, done.returncode),
                                     (b"patchb: " + message + b"\n", 2))
                    # The lines printed before are the first ones of the list;
                    # no count follows them.
                    self.assertGreater(done.stdout.count(b"\n"), 20)
                    self.assertTrue(whole.stdout.startswith(done.stdout))
                    self.assertTrue(done.stdout.endswith(b" 00 43\n"))

    def test_a_full_folder(self):
        # A 64 KiB tmpfs in a mount namespace of the program's own, where
        # the system lets the tests make one.
        mount = 'mount -t tmpfs -o size=64k tmpfs "$0" && exec "$@"'
        with run.scratch() as folder:
            small = os.path.join(folder, "small")
            os.mkdir(small)
            probe = subprocess.run(["unshare", "-m", "sh", "-c", mount, small, "true"],
                                   capture_output=True, timeout=60)
            if probe.returncode != 0:
                self.skipTest("no tmpfs can be mounted here: " + probe.stderr.decode())
            path = os.path.join(folder, "FILE")
            far_spill_file(path)
            done = subprocess.run(["unshare", "-m", "sh", "-c", mount, small,
                                   run.program("patchb")] + self.ARGS + [path],
                                  capture_output=True, timeout=60,
                                  env=dict(os.environ, TMPDIR=small))
            self.assertEqual((done.stderr, done.returncode),
                             (b"patchb: temporary file in %s: No space left on device\n"
                              % small.encode(), 2))
            self.assertGreater(done.stdout.count(b"\n"), 20)
            self.assertTrue(done.stdout.endswith(b" 00 43\n"))


def limited(kib):
    def preexec():
        resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))
    return preexec


def lowest_memory_kib():
    """The smallest address-space limit, in KiB and to 64 KiB, under which
    patchb starts and prints its version."""
    low, high = 1024, 512 * 1024
    while high - low > 64:
        middle = (low + high) // 2
        done = run.run("patchb", ["--version"], preexec_fn=limited(middle))
        if done.returncode == 0:
            high = middle
        else:
            low = middle
    return high


class OutOfMemory(unittest.TestCase):
    """A run that needs more memory than it may have ends with one message
    and status 2, FILE and LOG as they were, instead of an abort."""

    @classmethod
    def setUpClass(cls):
        cls.start_kib = lowest_memory_kib()

    def test_patch_run_and_undo(self):
        # The list's window takes 4 MiB: one more MiB than the start is too
        # little.
        limit = limited(self.start_kib + 1024)
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            content = b"AB" * (2 * MIB)
            run.write_file(path, content)
            log = os.path.join(folder, "LOG")
            for extra in [["--list"], ["--list", "--dry-run"], ["--undo-log=" + log]]:
                with self.subTest(extra=extra):
                    done = run.run("patchb", extra + ["--hex=41", "--offset=0", "--code=66",
                                                      path], preexec_fn=limit)
                    self.assertEqual((done.stdout, done.stderr, done.returncode),
                                     (b"", b"patchb: out of memory\n", 2))
                    self.assertEqual(run.read_file(path), content)
                    self.assertFalse(os.path.exists(log), "no journal without a scan")
            with self.subTest("the form"):
                done = run.run("patchb", ["--undo-log=" + log, path], b"A\r0\r66\r",
                               preexec_fn=limit)
                self.assertEqual((done.stderr, done.returncode),
                                 (b"patchb: out of memory\n", 2))
                self.assertEqual(run.read_file(path), content)
                self.assertFalse(os.path.exists(log), "no journal without a scan")
            # A journal of megabytes, more than the room left: the old bytes
            # differ from one change to the next, so no record joins them.
            mixed = bytes(0x41 if i % 2 == 0 else 0x80 + (i * 7919 >> 3) % 64
                          for i in range(len(content)))
            run.write_file(path, mixed)
            patched = run.run("patchb", ["--hex=41", "--offset=1", "--code=66",
                                         "--undo-log=" + log, path])
            self.assertEqual(patched.returncode, 0)
            self.assertGreater(os.path.getsize(log), 4 * MIB)
            with self.subTest("undo"):
                # Undo's memory does not grow with the journal: either it fits
                # in the room left and restores, or it says so and writes nothing.
                undo = run.run("patchb", ["--undo=" + log, path], preexec_fn=limit)
                if undo.returncode == 0:
                    self.assertEqual(run.read_file(path), mixed)
                    return
                self.assertEqual((undo.stdout, undo.stderr, undo.returncode),
                                 (b"", b"patchb: out of memory\n", 2))
                undo = run.run("patchb", ["--undo=" + log, path])
                self.assertEqual(undo.returncode, 0)
                self.assertEqual(run.read_file(path), mixed)


class UndoFromASlowPipe(unittest.TestCase):
    def test_the_journal_is_waited_for(self):
        # As --undo=<(sleep 1; cat LOG) gives it: a pipe that stays empty
        # for a while after it is opened.
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            run.write_file(path, b"xAyA")
            log = os.path.join(folder, "LOG")
            patched = run.run("patchb", ["--fragment=A", "--offset=0", "--code=66",
                                         "--undo-log=" + log, path])
            self.assertEqual(patched.returncode, 0)
            journal = run.read_file(log)
            read_end, write_end = os.pipe()
            proc = subprocess.Popen([run.program("patchb"), f"--undo=/dev/fd/{read_end}", path],
                                    pass_fds=[read_end], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            os.close(read_end)
            self.addCleanup(proc.kill)
            run.wait_until(lambda: proc.poll() is not None
                           or run.sleeps_in(proc.pid, "pipe_read"),
                           "patchb to wait for the journal")
            writer = threading.Thread(target=lambda: (os.write(write_end, journal),
                                                      os.close(write_end)))
            writer.start()
            out, err = proc.communicate(timeout=60)
            writer.join()
            self.assertEqual((out, err, proc.returncode), (b"2\n", b"", 0))
            self.assertEqual(run.read_file(path), b"xAyA")


class NoJournalWithoutAScan(unittest.TestCase):
    """A form that ends before its scan leaves no journal of its own making;
    one that scans keeps it."""

    def test_cases(self):
        for name, keys, status, kept in [
            ("the keys end", b"", 3, False),
            ("the keys end inside the form", b"A\r0", 3, False),
            ("a negative offset is refused", b"A\r-1\r66\r", 2, False),
            ("a complete request", b"A\r0\r66\r", 0, True),
        ]:
            for program, extra in [("patchb", []), ("patchw", ["0"])]:
                with self.subTest(name, program=program), run.scratch() as folder:
                    path = os.path.join(folder, "FILE")
                    run.write_file(path, b"xAy")
                    log = os.path.join(folder, "LOG")
                    done = run.run(program, ["--undo-log=" + log, path] + extra, keys)
                    self.assertEqual(done.returncode, status, done.stdout)
                    self.assertEqual(os.path.exists(log), kept)
                    if kept:
                        self.assertEqual(run.read_file(path), b"xBy")

    def test_a_journal_that_was_there_is_left_alone(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            run.write_file(path, b"xAy")
            log = os.path.join(folder, "LOG")
            run.write_file(log, b"someone else's")
            done = run.run("patchb", ["--undo-log=" + log, path], b"")
            self.assertEqual(done.returncode, 2)
            self.assertEqual(run.read_file(log), b"someone else's")


if __name__ == "__main__":
    unittest.main()
