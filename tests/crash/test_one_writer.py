"""One writer at a time: while another process holds the lock on FILE (or
latcyr's OUT), a live run, a form run and an undo are refused before they
write anything; a dry run, which only reads, goes on; and a running patchb
holds the lock itself, so that a second one at once is refused."""

import fcntl
import os
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import run  # noqa: E402

ORIGINAL = b"colour colour\n"


class Held:
    """The lock on `path` held by this test, as another writer would hold it."""

    def __init__(self, path):
        self.path = path

    def __enter__(self):
        self.file = open(self.path, "rb")
        fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return self

    def __exit__(self, *exc):
        self.file.close()


def lock_is_taken(path):
    """True when another open file holds the lock on `path`."""
    with open(path, "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        return False


class OneWriter(unittest.TestCase):
    def test_a_locked_file_is_refused_before_anything_is_written(self):
        cases = [
            # name, program, arguments (FILE and LOG named so), keys on standard input
            ("option mode", "patchb", ["--fragment=col", "--offset=0", "--code=67", "FILE"], b""),
            ("option mode with a journal", "patchb",
             ["--fragment=col", "--offset=0", "--code=67", "--undo-log=NEW", "FILE"], b""),
            ("patchw's option mode", "patchw", ["--hex=63", "--offset=0", "--code=67", "FILE", "0"],
             b""),
            ("form", "patchb", ["FILE"], b"col\r0\r67\r"),
            ("form with a journal", "patchb", ["--undo-log=NEW", "FILE"], b"col\r0\r67\r"),
            ("undo", "patchb", ["--undo=LOG", "FILE"], b""),
            ("a saved patch", "patchb", ["--apply=PATCH", "FILE"], b""),
        ]
        for name, program, args, keys in cases:
            with self.subTest(name), run.scratch() as folder:
                path = os.path.join(folder, "FILE")
                log = os.path.join(folder, "LOG")
                new = os.path.join(folder, "NEW")
                patch = os.path.join(folder, "PATCH")
                run.write_file(path, ORIGINAL)
                run.write_file(patch, b"0 63 43\n")  # its first byte, 'c', becomes 'C'
                made = run.run("patchb", ["--fragment=our", "--offset=0", "--code=0x4F",
                                          "--undo-log=" + log, path])
                self.assertEqual(made.returncode, 0, made)
                patched = run.read_file(path)
                named = [a.replace("FILE", path).replace("=LOG", "=" + log)
                         .replace("=NEW", "=" + new).replace("=PATCH", "=" + patch) for a in args]
                with Held(path):
                    done = run.run(program, named, keys)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (b"", b"%s: %s: in use by another process\n"
                                  % (program.encode(), path.encode()), 2))
                self.assertEqual(run.read_file(path), patched)
                self.assertFalse(os.path.exists(new), "a journal was created")
                # The same run once the lock is free changes the file.
                done = run.run(program, named, keys)
                self.assertIn(done.returncode, (0, 1), done)
                self.assertNotEqual(run.read_file(path), patched, name)

    def test_a_small_file_with_nothing_to_write_is_only_read(self):
        # A single pattern found nowhere in a file of up to 16 KiB: the run
        # reads it without the lock, writes nothing, and counts 0. Found
        # anywhere (the last bytes, or as patchw interleaves it), or in a
        # larger file, the file is locked first and so refused here.
        small = b"x" * 4090 + b"colour"
        cases = [
            # name, program, arguments, file, its status while locked, found
            ("nowhere", "patchb", ["--fragment=cold"], small, 1, False),
            ("nowhere in 16 KiB", "patchb", ["--fragment=cold"], b"y" * 16384, 1, False),
            ("nowhere, with a journal", "patchb", ["--fragment=cold", "--undo-log=NEW"], small,
             1, False),
            ("in the last bytes", "patchb", ["--fragment=lour"], small, 2, True),
            ("one byte over 16 KiB", "patchb", ["--fragment=cold"], b"y" * 16385, 2, False),
            ("patchw's filler between", "patchw", ["--hex=636f6c", "--filler=0"],
             b"x" * 100 + b"c\0o\0l\0", 2, True),
            ("patchw's filler nowhere", "patchw", ["--hex=636f6c", "--filler=0"],
             b"x" * 100 + b"col", 1, False),
        ]
        for name, program, args, content, status, found in cases:
            with self.subTest(name), run.scratch() as folder:
                path = os.path.join(folder, "FILE")
                new = os.path.join(folder, "NEW")
                run.write_file(path, content)
                named = [a.replace("=NEW", "=" + new) for a in args]
                command = named + ["--offset=0", "--code=67", path]
                with Held(path):
                    done = run.run(program, command)
                self.assertEqual(run.read_file(path), content)
                if status == 1:
                    self.assertEqual((done.stdout, done.stderr, done.returncode),
                                     (b"0\n", b"", 1))
                    if "--undo-log=NEW" in args:
                        undone = run.run(program, ["--undo=" + new, path])
                        self.assertEqual(undone.returncode, 0, undone)
                        self.assertEqual(run.read_file(path), content)
                    continue
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (b"", b"%s: %s: in use by another process\n"
                                  % (program.encode(), path.encode()), 2))
                self.assertFalse(os.path.exists(new), "a journal was created")
                # Free, the same run patches the file (where its pattern is).
                done = run.run(program, command)
                self.assertEqual(done.returncode, 0 if found else 1, done)
                self.assertEqual(run.read_file(path) != content, found)

    def test_a_dry_run_only_reads_and_goes_on(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            run.write_file(path, ORIGINAL)
            with Held(path):
                option = run.run("patchb", ["--dry-run", "--fragment=col", "--offset=0",
                                            "--code=67", path])
                form = run.run("patchb", ["--dry-run", path], b"col\r0\r67\r")
            self.assertEqual((option.stdout, option.stderr, option.returncode), (b"2\n", b"", 0))
            self.assertEqual(form.returncode, 0, form)
            self.assertEqual(run.read_file(path), ORIGINAL)

    def test_latcyr_refuses_an_output_in_use_and_not_an_input(self):
        with run.scratch() as folder:
            source = os.path.join(folder, "IN")
            output = os.path.join(folder, "OUT")
            run.write_file(source, b"Text")
            run.write_file(output, b"kept ")
            with Held(output):
                refused = run.run("latcyr", [source, output])
            self.assertEqual((refused.stdout, refused.stderr, refused.returncode),
                             (b"", b"latcyr: %s: in use by another process\n" % output.encode(),
                              255))
            self.assertEqual(run.read_file(output), b"kept ")
            with Held(source):
                copied = run.run("latcyr", [source, output])
            self.assertEqual((copied.stdout, copied.returncode), (b"O.K.\n", 0))
            self.assertEqual(run.read_file(output), b"kept " + "Тех".encode("cp866") + b"t")

    def test_latcyr_shares_an_output_that_is_not_a_regular_file(self):
        with run.scratch() as folder:
            source = os.path.join(folder, "IN")
            fifo = os.path.join(folder, "FIFO")
            run.write_file(source, b"ok")
            os.mkfifo(fifo)
            reader = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
            try:
                fcntl.flock(reader, fcntl.LOCK_EX | fcntl.LOCK_NB)
                done = run.run("latcyr", [source, fifo])
                self.assertEqual((done.stdout, done.returncode), (b"O.K.\n", 0))
                self.assertEqual(os.read(reader, 100), "ок".encode("cp866"))
            finally:
                os.close(reader)

    def test_two_patchb_at_once(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            run.write_file(path, ORIGINAL)
            # The first one waits in its form for keys, holding the lock.
            first = subprocess.Popen([run.program("patchb"), path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                deadline = time.monotonic() + 10
                while not lock_is_taken(path):
                    if time.monotonic() > deadline or first.poll() is not None:
                        self.fail("the first patchb never took the lock: %r"
                                  % (first.poll(),))
                    select.select([], [], [], 0.01)
                second = run.run("patchb", ["--fragment=col", "--offset=0", "--code=67",
                                            path])
                self.assertEqual((second.stderr, second.returncode),
                                 (b"patchb: %s: in use by another process\n" % path.encode(),
                                  2))
                self.assertEqual(run.read_file(path), ORIGINAL)
                out, err = first.communicate(b"our\r0\r79\r", timeout=60)
            finally:
                if first.poll() is None:
                    first.kill()
                    first.wait()
            self.assertEqual((err, first.returncode), (b"", 0))
            self.assertEqual(run.read_file(path), b"colOur colOur\n")


if __name__ == "__main__":
    unittest.main()
