"""End-to-end tests of what the three programs write on standard output and
how that can fail: a full device, a closed pipe with SIGPIPE ignored or not,
standard output that is the file being patched, a pipe nobody reads when a
stop request comes, and the progress line kept off a list on a terminal."""

import errno
import fcntl
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import run  # noqa: E402

REQUEST = ["--fragment=A", "--offset=0", "--code=66"]
NO_SPACE = b"write error: No space left on device\n"
BROKEN = b"write error: Broken pipe\n"
MIB = 1 << 20


def queued(fd):
    """The bytes waiting in the pipe whose read end is `fd`."""
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)


def dense_changes(size):
    """The list lines of --hex=41 --offset=0 --code=0x42 over 'AB' * (size/2)."""
    return b"".join(b"%d 41 42\n" % position for position in range(0, size, 2))


def sigpipe_ignored():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


def sigint_default():
    # A test run from a background job (`make test &`) has SIGINT ignored,
    # and so would the program it starts: the stops it sends must count.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class WriteErrors(unittest.TestCase):
    """A failed write of standard output is reported once, GNU style, with
    status 2, by each program and for each thing it writes there."""

    CASES = [
        # program, arguments (FILE is a file holding "xAy"), status
        ("patchb", ["--help"], 2),
        ("patchb", ["--version"], 2),
        ("patchw", ["--help"], 2),
        ("patchw", ["--version"], 2),
        ("latcyr", ["--help"], 2),
        ("latcyr", ["--version"], 2),
        ("patchb", REQUEST + ["FILE"], 2),
        ("patchb", REQUEST + ["--list", "FILE"], 2),
        ("patchb", REQUEST + ["--list", "--dry-run", "FILE"], 2),
        ("patchw", REQUEST + ["--list", "FILE", "0"], 2),
        ("patchb", ["--undo=LOG", "FILE"], 2),
        # latcyr's report keeps the status of the copy, which was done.
        ("latcyr", ["FILE", "OUT"], 0),
    ]

    def run_case(self, program, args, stdout, **kwargs):
        folder = self.enterContext(run.scratch())
        path = os.path.join(folder, "FILE")
        run.write_file(path, b"xAy")
        log = os.path.join(folder, "LOG")
        if "--undo=LOG" in args:
            run.write_file(log, b"patch-undo-journal 1 size 3\n1 41 42\n")
            run.write_file(path, b"xBy")
        named = [path if a == "FILE" else os.path.join(folder, a) if a == "OUT"
                 else a.replace("LOG", log) for a in args]
        return subprocess.run([run.program(program)] + named, stdin=subprocess.DEVNULL,
                              stdout=stdout, stderr=subprocess.PIPE, timeout=60, **kwargs)

    def test_a_full_device(self):
        for program, args, status in self.CASES:
            with self.subTest(program=program, args=args), open("/dev/full", "wb") as full:
                done = self.run_case(program, args, full)
                self.assertEqual(done.stderr, program.encode() + b": " + NO_SPACE)
                self.assertEqual(done.returncode, status)

    def test_a_closed_pipe(self):
        for program, args, status in self.CASES:
            for ignored in [True, False]:
                with self.subTest(program=program, args=args, sigpipe_ignored=ignored):
                    read_end, write_end = os.pipe()
                    os.close(read_end)
                    try:
                        # Python's children start with SIGPIPE at its default.
                        done = self.run_case(program, args, write_end,
                                             preexec_fn=sigpipe_ignored if ignored else None)
                    finally:
                        os.close(write_end)
                    if ignored:
                        self.assertEqual(done.stderr, program.encode() + b": " + BROKEN)
                        self.assertEqual(done.returncode, status)
                    else:
                        self.assertEqual(done.stderr, b"")
                        self.assertEqual(done.returncode, -signal.SIGPIPE)


class StandardOutputIsTheFile(unittest.TestCase):
    def test_refused_before_anything_is_written(self):
        for how in ["append", "hard link", "read and write"]:
            for extra in [[], ["--list"], ["--dry-run", "--list"], ["--undo-log=LOG"]]:
                with self.subTest(how=how, extra=extra), run.scratch() as folder:
                    path = os.path.join(folder, "FILE")
                    run.write_file(path, b"xAyA")
                    named = path
                    if how == "hard link":
                        named = os.path.join(folder, "link")
                        os.link(path, named)
                    log = os.path.join(folder, "LOG")
                    args = REQUEST + [a.replace("LOG", log) for a in extra] + [named]
                    mode = "r+b" if how == "read and write" else "ab"
                    with open(path, mode) as out:
                        done = subprocess.run([run.program("patchb")] + args, stdout=out,
                                              stderr=subprocess.PIPE, timeout=60)
                    self.assertEqual(done.stderr, b"patchb: %s: standard output is the file "
                                     b"being patched\n" % named.encode())
                    self.assertEqual(done.returncode, 2)
                    self.assertEqual(run.read_file(path), b"xAyA")
                    self.assertFalse(os.path.exists(log))

    def test_another_file_is_fine(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            run.write_file(path, b"xAyA")
            out_path = os.path.join(folder, "out")
            with open(out_path, "wb") as out:
                done = subprocess.run([run.program("patchb"), "--list"] + REQUEST + [path],
                                      stdout=out, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((done.stderr, done.returncode), (b"", 0))
            self.assertEqual(run.read_file(out_path), b"1 41 42\n3 41 42\n2\n")
            self.assertEqual(run.read_file(path), b"xByB")

    def test_a_device_may_be_both(self):
        # /dev/null as FILE and as standard output: a device is scanned as
        # empty (no match: status 1), and nothing written to it can land in a
        # file being patched.
        for extra in [[], ["--list"], ["--dry-run", "--list"]]:
            with self.subTest(extra=extra), open("/dev/null", "wb") as out:
                done = subprocess.run([run.program("patchb")] + extra + REQUEST + ["/dev/null"],
                                      stdout=out, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual((done.stderr, done.returncode), (b"", 1))


class StopWhileTheOutputIsBlocked(unittest.TestCase):
    """A list into a pipe nobody reads: a stop request ends the program by
    its signal at once, the file holds a prefix of the replacements and the
    journal restores it byte for byte."""

    SIZE = 2 * MIB

    def start_blocked(self, args, pipe_size=None):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        if pipe_size is not None:
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, pipe_size)
        proc = subprocess.Popen([run.program("patchb")] + args, stdin=subprocess.DEVNULL,
                                stdout=write_end, stderr=subprocess.PIPE,
                                preexec_fn=sigint_default)
        os.close(write_end)
        self.addCleanup(proc.kill)
        capacity = fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ)
        run.wait_until(lambda: proc.poll() is not None or (
            queued(read_end) > capacity - 4096 and run.sleeps_in(proc.pid, "pipe_write")),
            "the list to fill the pipe")
        self.assertIsNone(proc.poll(), "the program waits for its reader")
        return proc, read_end

    def test_stop_ends_the_run_with_the_file_consistent(self):
        content = b"AB" * (self.SIZE // 2)
        # A pipe large enough for the first batch's lines lets it reach the
        # file before the list blocks.
        for number, extra, pipe_size in [
            (signal.SIGTERM, [], None),
            (signal.SIGINT, [], MIB),
            (signal.SIGTERM, ["--undo-log=LOG"], None),
            (signal.SIGINT, ["--undo-log=LOG"], MIB),
            (signal.SIGTERM, ["--dry-run"], None),
        ]:
            with self.subTest(signal=number, extra=extra, pipe_size=pipe_size), \
                    run.scratch() as folder:
                path = os.path.join(folder, "FILE")
                run.write_file(path, content)
                log = os.path.join(folder, "LOG")
                args = (["--hex=41", "--offset=0", "--code=0x42", "--list"]
                        + [a.replace("LOG", log) for a in extra] + [path])
                proc, read_end = self.start_blocked(args, pipe_size)
                proc.send_signal(number)
                # Well within the deadline: the output is given up after half
                # a second without progress.
                _, err = proc.communicate(timeout=10)
                self.assertEqual((proc.returncode, err), (-number, b""))
                listed = b""
                while chunk := os.read(read_end, 1 << 16):
                    listed += chunk
                self.assertTrue(dense_changes(self.SIZE).startswith(listed),
                                "the lines printed are the scan's, with no count after them")
                after = run.read_file(path)
                changed = next((i for i in range(0, self.SIZE, 2) if after[i] != 0x42),
                               self.SIZE) // 2
                if "--dry-run" in extra:
                    changed = 0
                # The replacements written back are the first ones, in order.
                self.assertEqual(after, b"BB" * changed + content[2 * changed:])
                if pipe_size is not None:
                    self.assertGreater(changed, 0, "the first batch reached the file")
                if extra == ["--undo-log=LOG"]:
                    undo = run.run("patchb", ["--undo=" + log, path])
                    self.assertEqual((undo.stdout, undo.stderr, undo.returncode),
                                     (b"%d\n" % changed, b"", 0))
                    self.assertEqual(run.read_file(path), content)

    def test_stop_while_the_count_waits_for_room(self):
        # 4096 lines of 16 bytes fill the pipe exactly: the count's write
        # starts on a full pipe and has written nothing when the scan, which
        # is over, is asked to stop. The program still ends by the signal.
        positions = [100_000_000 + 2 * k for k in range(4096)]
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            with open(path, "wb") as f:
                for position in positions:
                    f.seek(position)
                    f.write(b"A")
            proc, read_end = self.start_blocked(["--hex=41", "--offset=0", "--code=0x42",
                                                 "--list", path], 1 << 16)
            lines = b"".join(b"%d 41 42\n" % position for position in positions)
            self.assertEqual(len(lines), 1 << 16)
            run.wait_until(lambda: queued(read_end) == len(lines), "the whole list in the pipe")
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=10)
            self.assertEqual((proc.returncode, err), (-signal.SIGTERM, b""))
            self.assertEqual(os.read(read_end, 1 << 17), lines)
            with open(path, "rb") as f:
                f.seek(positions[-1])
                self.assertEqual(f.read(), b"B")


def start_long_scan(folder, extra=(), **kwargs):
    """A scan of a 1 TiB sparse file holding 4096 'A's at its start, which
    keeps the program busy long enough to be stopped."""
    path = os.path.join(folder, "big")
    with open(path, "wb") as f:
        f.write(b"A" * 4096)
        f.truncate(1 << 40)
    kwargs.setdefault("preexec_fn", sigint_default)
    proc = subprocess.Popen([run.program("patchb")] + list(extra) + REQUEST + [path],
                            stdin=subprocess.DEVNULL, **kwargs)
    return proc, path


def sigint_ignored():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class SignalsIgnoredAtTheStart(unittest.TestCase):
    def test_sigint_ignored_stays_ignored(self):
        # As `patchb ... &` starts it from a script: SIGINT ignored.
        with run.scratch() as folder:
            proc, _ = start_long_scan(folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      preexec_fn=sigint_ignored)
            self.addCleanup(proc.kill)
            run.wait_until(lambda: run.scan_reached(proc.pid) > 64 * MIB,
                           "the scan to be under way")
            proc.send_signal(signal.SIGINT)
            at_signal = run.scan_reached(proc.pid)
            run.wait_until(lambda: proc.poll() is not None
                       or run.scan_reached(proc.pid) > at_signal + 1024 * MIB,
                       "the scan to go on past the SIGINT")
            self.assertIsNone(proc.poll(), "SIGINT stopped the scan")
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=60)
            self.assertEqual((proc.returncode, out, err), (-signal.SIGTERM, b"4096\n", b""))


class ListOnATerminal(unittest.TestCase):
    def test_no_progress_among_the_lines(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        with run.scratch() as folder:
            proc, _ = start_long_scan(folder, ["--list"], stdout=slave, stderr=slave)
            os.close(slave)
            self.addCleanup(proc.kill)
            seen = b""
            # Far past the half second after which progress would be shown.
            deadline = time.monotonic() + 60
            while run.scan_reached(proc.pid) < (4 << 30) and time.monotonic() < deadline:
                ready, _, _ = select.select([master], [], [], 0.1)
                if ready:
                    seen += os.read(master, 1 << 16)
            self.assertGreater(run.scan_reached(proc.pid), 4 << 30, "the scan went on")
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=60)
            while True:
                try:
                    chunk = os.read(master, 1 << 16)
                except OSError as error:  # the terminal closes with the program
                    self.assertEqual(error.errno, errno.EIO)
                    break
                if not chunk:
                    break
                seen += chunk
            lines = b"".join(b"%d 41 42\n" % position for position in range(4096))
            self.assertEqual(seen.replace(b"\r\n", b"\n"), lines + b"4096\n")


class ShortWrites(unittest.TestCase):
    """Every write and pwrite takes at most 4,096 bytes a call (a preloaded
    shim): the list, the journal, the file's write-back near and far, the
    undo and latcyr's copy still come out whole and in place."""

    def setUp(self):
        self.shim = dict(os.environ, LD_PRELOAD=os.path.join(run.BIN_DIR, "short_writes.so"))

    def test_a_journaled_list_and_its_undo(self):
        size = 2 * MIB
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            content = b"AB" * (size // 2)
            run.write_file(path, content)
            log = os.path.join(folder, "LOG")
            done = run.run("patchb", ["--hex=41", "--offset=0", "--code=0x42", "--list",
                                      "--undo-log=" + log, path], env=self.shim)
            self.assertEqual((done.stderr, done.returncode), (b"", 0))
            self.assertEqual(done.stdout, dense_changes(size) + b"%d\n" % (size // 2))
            self.assertEqual(run.read_file(path), b"B" * size)
            undo = run.run("patchb", ["--undo=" + log, path], env=self.shim)
            self.assertEqual((undo.stdout, undo.stderr, undo.returncode),
                             (b"%d\n" % (size // 2), b"", 0))
            self.assertEqual(run.read_file(path), content)

    def test_far_replacements(self):
        # Runs past the window are written from 64 KiB of code bytes.
        offset = 5 * MIB
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            run.write_file(path, b"A" * (2 * offset))
            done = run.run("patchb", ["--fragment=A", f"--offset={offset}", "--code=66", path],
                           env=self.shim)
            self.assertEqual((done.stdout, done.stderr, done.returncode),
                             (b"%d\n" % offset, b"", 0))
            self.assertEqual(run.read_file(path), b"A" * offset + b"B" * offset)

    def test_latcyr_copy(self):
        with run.scratch() as folder:
            source = os.path.join(folder, "in")
            run.write_file(source, bytes(range(256)) * (3 * MIB // 256 + 7))
            plain, shimmed = os.path.join(folder, "plain"), os.path.join(folder, "shimmed")
            self.assertEqual(run.run("latcyr", [source, plain]).returncode, 0)
            done = run.run("latcyr", [source, shimmed], env=self.shim)
            self.assertEqual((done.stdout, done.returncode), (b"O.K.\n", 0))
            self.assertEqual(run.read_file(shimmed), run.read_file(plain))


if __name__ == "__main__":
    unittest.main()
