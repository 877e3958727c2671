"""End-to-end tests of latcyr: the converted bytes appended to the output,
the messages on standard output, the exit statuses, and what is left in the
output after every kind of failure."""

import os
import pty
import random
import resource
import select
import signal
import stat
import subprocess
import time
import tty
import unittest

import run

PAIRS = {
    "A": 0x80, "B": 0x82, "C": 0x91, "E": 0x85, "H": 0x8D, "K": 0x8A, "M": 0x8C,
    "O": 0x8E, "P": 0x90, "T": 0x92, "X": 0x95, "Y": 0x93, "a": 0xA0, "b": 0xA2,
    "c": 0xE1, "e": 0xA5, "g": 0xA4, "k": 0xAA, "m": 0xE2, "n": 0xAF, "o": 0xAE,
    "p": 0xE0, "u": 0xA8, "x": 0xE5, "y": 0xE6,
}
TABLE = bytes(PAIRS.get(chr(i), i) for i in range(256))

OK = b"O.K.\n"
ARGS = b"ERROR! We need 2 parameters!\n"
NO_WRITE_OPEN = b"Can't open file to write.\n"
NO_READ_OPEN = b"Can't open file to read.\n"
SAME = b"Input and output are the same file.\n"
NO_READ = b"Can't read file.\n"
NO_WRITE = b"Can't write file.\n"


def convert(data):
    return data.translate(TABLE)


def latcyr(*args, **kwargs):
    return run.run("latcyr", [str(a) for a in args], **kwargs)



class Conversion(unittest.TestCase):
    def test_examples(self):
        # name, output before (None: missing), input, runs, output after
        every_byte = bytes(range(256))
        big = bytes((i * 7 + i // 300) % 256 for i in range(3 * 65536 + 17))
        cases = [
            ("Hello", None, b"Hello", 1, b"\x8d\xa5ll\xae"),
            ("TOP 10 CR LF", None, b"TOP 10\r\n", 1, b"\x92\x8e\x90 10\r\n"),
            ("appended after what was there", b"old\n", b"Hello", 1, b"old\n\x8d\xa5ll\xae"),
            ("two runs append twice", None, b"Hello", 2, b"\x8d\xa5ll\xae" * 2),
            ("empty input creates an empty output", None, b"", 1, b""),
            ("empty input adds nothing", b"kept", b"", 1, b"kept"),
            ("00h, 1Ah and FFh are data", None, b"a\x00b\x1ac\xffd", 1,
             b"\xa0\x00\xa2\x1a\xe1\xff" + b"d"),
            ("small b m y and capitals B M Y; z and Z stay", None, b"bmyBMYzZ", 1,
             b"\xa2\xe2\xe6\x82\x8c\x93zZ"),
            ("a second pass changes nothing", None, b"\x8d\xa5ll\xae", 1, b"\x8d\xa5ll\xae"),
            ("every byte value", None, every_byte, 1, convert(every_byte)),
            ("an input of several blocks", None, big, 1, convert(big)),
        ]
        for name, before, data, runs, after in cases:
            with self.subTest(name), run.scratch() as d:
                src, dst = os.path.join(d, "in"), os.path.join(d, "out")
                run.write_file(src, data)
                if before is not None:
                    run.write_file(dst, before)
                for _ in range(runs):
                    done = latcyr(src, dst)
                    self.assertEqual((done.stdout, done.returncode), (OK, 0))
                self.assertEqual(run.read_file(dst), after)
                self.assertEqual(run.read_file(src), data)

    def test_every_forced_path_gives_the_same_bytes(self):
        # LATCYR_PATH picks the mapping; a path the CPU lacks or an unknown
        # name falls back to the fastest one. Several blocks of every byte
        # value, ending part-way through a vector.
        data = bytes(range(256)) * 9000 + b"Hello, World"
        # The names are the patch scan's; "sse" is the old spelling of sse2.
        runs = run.run("latcyr", ["--version"]).stdout.decode()
        for path in ["scalar", "sse2", "sse", "avx2", "unknown", ""]:
            with self.subTest(path=path), run.scratch() as d:
                src, dst = os.path.join(d, "in"), os.path.join(d, "out")
                run.write_file(src, data)
                done = latcyr(src, dst, env=dict(os.environ, LATCYR_PATH=path))
                self.assertEqual((done.stdout, done.returncode), (OK, 0))
                self.assertEqual(run.read_file(dst), convert(data))
                # A name the processor does not run is said, with those it does.
                known = path in ("", "scalar", "sse2", "sse") or (path == "avx2" and
                                                                "Vector path: avx2" in runs)
                if known:
                    self.assertEqual(done.stderr, b"")
                else:
                    self.assertRegex(done.stderr.decode(),
                                     r"^latcyr: warning: LATCYR_PATH='%s' is not a path this "
                                     r"processor runs; it runs( \w+)*? scalar, and \w+ is used\n$"
                                     % path)
            with self.subTest(version=path):
                shown = run.run("latcyr", ["--version"],
                                env=dict(os.environ, LATCYR_PATH=path)).stdout.decode()
                if path in ("scalar", "sse2"):
                    self.assertIn("Vector path: %s (LATCYR_PATH=" % path, shown)
                if path == "sse":
                    self.assertIn("Vector path: sse2 (LATCYR_PATH=", shown)

    def test_short_writes_put_every_byte_in_place(self):
        # Every write takes at most 4,096 bytes a call (a preloaded shim): the
        # rest of each 1 MiB block follows on where the last piece ended. The
        # input repeats nowhere, so a piece written again from the start of
        # its block, or one skipped, shows.
        data = random.Random(866).randbytes(2 * (1 << 20) + 4099)
        shim = dict(os.environ, LD_PRELOAD=os.path.join(run.BIN_DIR, "short_writes.so"))
        with run.scratch() as d:
            src, dst = os.path.join(d, "in"), os.path.join(d, "out")
            run.write_file(src, data)
            run.write_file(dst, b"kept")
            done = latcyr(src, dst, env=shim)
            self.assertEqual((done.stdout, done.stderr, done.returncode), (OK, b"", 0))
            self.assertEqual(run.read_file(dst), b"kept" + convert(data))

    def test_names_of_any_length(self):
        # Both names well past 300 characters: nested folders, and one
        # component of the longest length a name can have.
        shapes = [
            ("nested folders", ["f" * 100, "g" * 100, "h" * 100], "i" * 120),
            ("a 255-character file name", ["j" * 60], "k" * 255),
        ]
        for name, folders, leaf in shapes:
            with self.subTest(name), run.scratch() as d:
                folder = os.path.join(d, *folders)
                os.makedirs(folder)
                src = os.path.join(folder, "in" + leaf[2:])
                dst = os.path.join(folder, leaf)
                self.assertGreater(len(dst), 300)
                run.write_file(src, b"Hello")
                done = latcyr(src, dst)
                self.assertEqual((done.stdout, done.returncode), (OK, 0))
                self.assertEqual(run.read_file(dst), b"\x8d\xa5ll\xae")

    def test_new_output_mode_is_0666_less_umask(self):
        for umask, mode in [(0o022, 0o644), (0o000, 0o666), (0o077, 0o600)]:
            with self.subTest(umask=oct(umask)), run.scratch() as d:
                src, dst = os.path.join(d, "in"), os.path.join(d, "out")
                run.write_file(src, b"x")
                done = latcyr(src, dst, preexec_fn=lambda u=umask: os.umask(u))
                self.assertEqual(done.returncode, 0)
                self.assertEqual(stat.S_IMODE(os.stat(dst).st_mode), mode)

    def test_input_past_2_gib_is_copied_whole(self):
        # A sparse input of 2^31 + 5 bytes ending in "Hello"; the output is a
        # pipe that this test reads, so nothing large is written to disk.
        size = 2**31 + 5
        with run.scratch() as d:
            src = os.path.join(d, "sparse")
            with open(src, "wb") as f:
                f.truncate(size - 5)
                f.seek(size - 5)
                f.write(b"Hello")
            proc = subprocess.Popen([run.program("latcyr"), src, "/dev/stdout"],
                                    stdout=subprocess.PIPE)
            count, tail = 0, b""
            chunk = bytearray(1 << 20)
            view = memoryview(chunk)
            while True:
                got = proc.stdout.readinto(view)
                if not got:
                    break
                count += got
                tail = (tail + bytes(view[max(0, got - 16):got]))[-16:]
            proc.stdout.close()
            self.assertEqual(proc.wait(timeout=300), 0)
            # The converted input, then the message on the same pipe.
            self.assertEqual(count, size + len(OK))
            self.assertEqual(tail[-10:], b"\x8d\xa5ll\xae" + OK)


class Refusals(unittest.TestCase):
    def test_argument_count(self):
        for args in [[], ["in"], ["in", "out", "more"]]:
            with self.subTest(args=args), run.scratch() as d:
                run.write_file(os.path.join(d, "in"), b"Hello")
                done = latcyr(*args, cwd=d)
                self.assertEqual((done.stdout, done.returncode), (ARGS, 254))
                self.assertEqual(sorted(os.listdir(d)), ["in"])

    def test_open_failures(self):
        # name, how to set up the folder, input, output, message, output left
        # behind (None: there is none)
        def nothing(d):
            pass

        def folder(d):
            os.mkdir(os.path.join(d, "out"))

        def existing(d):
            run.write_file(os.path.join(d, "out"), b"kept")

        cases = [
            ("output in a missing folder", nothing, "in", "no/out", NO_WRITE_OPEN, None),
            ("output is a folder", folder, "in", "out", NO_WRITE_OPEN, "folder"),
            ("missing input leaves an empty output", nothing, "missing", "out", NO_READ_OPEN,
             b""),
            ("missing input leaves the output as it was", existing, "missing", "out",
             NO_READ_OPEN, b"kept"),
        ]
        for name, setup, src, dst, message, left in cases:
            with self.subTest(name), run.scratch() as d:
                run.write_file(os.path.join(d, "in"), b"Hello")
                setup(d)
                done = latcyr(src, dst, cwd=d)
                self.assertEqual((done.stdout, done.returncode), (message, 255))
                out = os.path.join(d, dst)
                if left is None:
                    self.assertFalse(os.path.lexists(out))
                elif left == "folder":
                    self.assertTrue(os.path.isdir(out))
                else:
                    self.assertEqual(run.read_file(out), left)

    def test_read_only_output(self):
        with run.scratch() as d:
            os.chmod(d, 0o777)
            src, dst = os.path.join(d, "in"), os.path.join(d, "out")
            run.write_file(src, b"Hello")
            run.write_file(dst, b"kept")
            os.chmod(src, 0o444)
            os.chmod(dst, 0o444)
            done = latcyr(src, dst, unprivileged=True)
            self.assertEqual((done.stdout, done.returncode), (NO_WRITE_OPEN, 255))
            self.assertEqual(run.read_file(dst), b"kept")

    def test_same_file(self):
        # Each way of naming the input again as the output is refused before
        # anything is written.
        cases = [
            ("the same name", lambda d: "in"),
            ("another path to it", lambda d: "./sub/../in"),
            ("a hard link", lambda d: (os.link(os.path.join(d, "in"), os.path.join(d, "hard")),
                                       "hard")[1]),
            ("a symbolic link", lambda d: (os.symlink("in", os.path.join(d, "soft")),
                                           "soft")[1]),
        ]
        for name, output_name in cases:
            with self.subTest(name), run.scratch() as d:
                os.mkdir(os.path.join(d, "sub"))
                run.write_file(os.path.join(d, "in"), b"Hello")
                # Should the refusal ever fail, the copy would read back what it
                # appends: a file size limit stops it before the disk fills.
                done = latcyr("in", output_name(d), cwd=d, preexec_fn=size_limit(1 << 20))
                self.assertEqual((done.stdout, done.returncode), (SAME, 255))
                self.assertEqual(run.read_file(os.path.join(d, "in")), b"Hello")


class Options(unittest.TestCase):
    """Long options only: an argument that begins with "--" is an option
    wherever it stands, "--" ends the options, and any other argument is an
    operand. Refusals end with the status of a wrong argument count, before
    any file is opened."""

    def test_help_and_version(self):
        # arguments, what standard output must match; the folder holds "in"
        # and "out", and neither may change
        cases = [
            (["--help"], "help"),
            (["--help", "in", "out"], "help"),
            (["in", "out", "--help"], "help"),
            (["--help", "--bogus"], "help"),
            (["--version"], "version"),
            (["in", "--version", "out"], "version"),
        ]
        for args, kind in cases:
            with self.subTest(args=args), run.scratch() as d:
                run.write_file(os.path.join(d, "in"), b"Hello")
                run.write_file(os.path.join(d, "out"), b"kept")
                done = latcyr(*args, cwd=d)
                self.assertEqual((done.stderr, done.returncode), (b"", 0))
                if kind == "help":
                    check_help(self, done.stdout.decode())
                else:
                    self.assertRegex(done.stdout.decode(),
                                     r"\Alatcyr \d+\.\d+\.\d+\nVector path: \w+ \(LATCYR_PATH=scalar\|sse2\|avx2 "
                                     r"chooses one\)\nCopyright \(C\) ")
                self.assertEqual(sorted(os.listdir(d)), ["in", "out"])
                self.assertEqual(run.read_file(os.path.join(d, "out")), b"kept")

    def test_refused_options_touch_nothing(self):
        # arguments, the complaint's first line; "in" and "out" exist, "new"
        # does not and must not appear
        cases = [
            (["--bogus", "in", "out"], "unrecognized option '--bogus'"),
            (["in", "out", "--bogus"], "unrecognized option '--bogus'"),
            (["in", "--bogus"], "unrecognized option '--bogus'"),
            (["--bogus", "in", "new"], "unrecognized option '--bogus'"),
            (["in", "new", "--x"], "unrecognized option '--x'"),
            (["--help=x", "in", "out"], "option '--help' doesn't allow an argument"),
            (["--bogus", "--help"], "unrecognized option '--bogus'"),
        ]
        for args, complaint in cases:
            with self.subTest(args=args), run.scratch() as d:
                run.write_file(os.path.join(d, "in"), b"Hello")
                run.write_file(os.path.join(d, "out"), b"kept")
                done = latcyr(*args, cwd=d)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(done.stderr.decode(),
                                 f"latcyr: {complaint}\n"
                                 "Try 'latcyr --help' for more information.\n")
                self.assertEqual(done.returncode, 2)
                self.assertEqual(sorted(os.listdir(d)), ["in", "out"])
                self.assertEqual(run.read_file(os.path.join(d, "in")), b"Hello")
                self.assertEqual(run.read_file(os.path.join(d, "out")), b"kept")

    def test_operands_that_look_like_options(self):
        # arguments, the input's name, the output's name; the input holds
        # "Hello" and the output is new
        cases = [
            (["--", "in", "--x"], "in", "--x"),
            (["--", "--x", "out"], "--x", "out"),
            (["--", "--", "out"], "--", "out"),
            (["-x", "out"], "-x", "out"),
            (["in", "-x"], "in", "-x"),
            (["-", "-x"], "-", "-x"),
        ]
        for args, src, dst in cases:
            with self.subTest(args=args), run.scratch() as d:
                run.write_file(os.path.join(d, src), b"Hello")
                done = latcyr(*args, cwd=d, stdin=b"stdin is not read")
                self.assertEqual((done.stdout, done.stderr, done.returncode), (OK, b"", 0))
                self.assertEqual(run.read_file(os.path.join(d, dst)), b"\x8d\xa5ll\xae")

    def test_operand_count_after_the_end_of_options(self):
        # "--" is no operand: the count is of what follows it.
        for args in [["--"], ["--", "in"], ["--", "in", "out", "more"]]:
            with self.subTest(args=args), run.scratch() as d:
                run.write_file(os.path.join(d, "in"), b"Hello")
                done = latcyr(*args, cwd=d)
                self.assertEqual((done.stdout, done.stderr, done.returncode), (ARGS, b"", 254))
                self.assertEqual(sorted(os.listdir(d)), ["in"])

    def test_help_or_version_that_cannot_be_written_fails(self):
        for option in ["--help", "--version"]:
            with self.subTest(option), open("/dev/full", "wb") as full:
                done = subprocess.run([run.program("latcyr"), option], stdout=full,
                                      stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(done.stderr, b"latcyr: write error: No space left on device\n")
                self.assertEqual(done.returncode, 2)


def check_help(test, text):
    """The help in the GNU layout: the usage line, a sentence, the options,
    and an "Exit status:" section that lists latcyr's four statuses."""
    lines = text.splitlines()
    test.assertEqual(lines[0], "Usage: latcyr [OPTION]... IN OUT")
    test.assertTrue(lines[1].startswith("Append IN to the end of OUT"), lines[1])
    options = [line.split()[0] for line in lines if line.startswith("      --")]
    test.assertEqual(options, ["--help", "--version"])
    start = lines.index("Exit status:") + 1
    listed = [line.split()[0] for line in lines[start:] if line[:2].strip()]
    test.assertEqual(listed, ["0", "2", "254", "255"])
    test.assertTrue(all(len(line) <= 79 for line in lines), "a line past 79 columns")


class FailuresDuringTheCopy(unittest.TestCase):
    def test_full_device_as_output(self):
        with run.scratch() as d:
            src = os.path.join(d, "in")
            run.write_file(src, b"Hello")
            done = latcyr(src, "/dev/full")
            self.assertEqual((done.stdout, done.returncode), (NO_WRITE, 255))

    def test_folder_as_input_leaves_the_output_unchanged(self):
        for before in [None, b"kept"]:
            with self.subTest(before=before), run.scratch() as d:
                dst = os.path.join(d, "out")
                if before is not None:
                    run.write_file(dst, before)
                done = latcyr(d, dst)
                self.assertEqual((done.stdout, done.returncode), (NO_READ, 255))
                self.assertEqual(run.read_file(dst), before or b"")

    def test_cut_back_only_what_this_run_wrote(self):
        # The input is a FIFO that this test feeds: a first line is converted
        # and appended, then (in one case) another writer appends its own
        # line, then the next block fails part-way on a file size limit.
        # Cutting back would delete the other writer's line, so the output is
        # then left as it is; with no other writer it goes back to its start.
        kept, first, other = b"kept\n", b"Hello\n", b"other writer\n"
        cases = [
            ("another writer appended", other,
             kept + convert(first) + other + b"\xe5" * 20),
            ("no other writer", b"", kept),
        ]
        for name, foreign, after in cases:
            with self.subTest(name), run.scratch() as d:
                src, dst = os.path.join(d, "in"), os.path.join(d, "out")
                os.mkfifo(src)
                run.write_file(dst, kept)
                limit = len(kept) + len(first) + len(foreign) + 20
                proc = subprocess.Popen([run.program("latcyr"), src, dst],
                                        stdout=subprocess.PIPE,
                                        preexec_fn=size_limit(limit))
                try:
                    with open(src, "wb", buffering=0) as fifo:
                        fifo.write(first)
                        wait_for_size(dst, len(kept) + len(first))
                        if foreign:
                            with open(dst, "ab") as f:
                                f.write(foreign)
                        fifo.write(b"x" * 100)
                    message, _ = proc.communicate(timeout=60)
                finally:
                    proc.kill()
                    proc.wait()
                self.assertEqual((message, proc.returncode), (NO_WRITE, 255))
                self.assertEqual(run.read_file(dst), after)

    def test_read_failure_after_the_copy_started(self):
        # The input is a terminal whose other side this test holds: a first
        # line is converted and appended, then (in one case) another writer
        # appends its own line, then the terminal is hung up while latcyr
        # waits to read more, and that read fails (EIO). A regular output
        # goes back to its start unless another writer added to it; a FIFO
        # keeps what it took. Each run reports the failed read.
        kept, first, other = b"kept\n", b"Hello\n", b"other writer\n"
        cases = [
            ("no other writer", "file", b"", kept),
            ("another writer appended", "file", other, kept + convert(first) + other),
            ("a FIFO is never cut back", "fifo", b"", convert(first)),
        ]
        for name, kind, foreign, after in cases:
            with self.subTest(name), run.scratch() as d:
                dst = os.path.join(d, "out")
                master, slave = pty.openpty()
                reader = None
                try:
                    tty.setraw(slave)
                    if kind == "fifo":
                        os.mkfifo(dst)
                        reader = os.open(dst, os.O_RDONLY | os.O_NONBLOCK)
                    else:
                        run.write_file(dst, kept)
                    proc = subprocess.Popen([run.program("latcyr"), os.ttyname(slave), dst],
                                            stdout=subprocess.PIPE)
                    try:
                        os.write(master, first)
                        if reader is None:
                            wait_for_size(dst, len(kept) + len(first))
                            if foreign:
                                with open(dst, "ab") as f:
                                    f.write(foreign)
                        else:
                            self.assertEqual(read_exactly(reader, len(first)), convert(first))
                        run.wait_until(lambda: run.sleeps_in(proc.pid, "wait_woken"),
                                       "latcyr to wait for more input")
                        os.close(master)
                        master = None
                        message, _ = proc.communicate(timeout=60)
                    finally:
                        proc.kill()
                        proc.wait()
                    self.assertEqual((message, proc.returncode), (NO_READ, 255))
                    if reader is None:
                        self.assertEqual(run.read_file(dst), after)
                    else:
                        self.assertEqual(convert(first) + os.read(reader, 100), after)
                finally:
                    for fd in (master, slave, reader):
                        if fd is not None:
                            os.close(fd)

    def test_folder_as_input_to_a_device_is_a_failed_read(self):
        # A device is never cut back: the read that fails is the failure.
        with run.scratch() as d:
            done = latcyr(d, "/dev/null")
            self.assertEqual((done.stdout, done.returncode), (NO_READ, 255))

    def test_write_failure_half_way_cuts_the_output_back(self):
        # A file size limit lets the first block through and stops a later
        # one part-way: the output must go back to exactly what it held.
        with run.scratch() as d:
            src, dst = os.path.join(d, "in"), os.path.join(d, "out")
            run.write_file(src, b"Hello world\r\n" * 20_000)
            run.write_file(dst, b"kept")
            done = latcyr(src, dst, preexec_fn=size_limit(100_000))
            self.assertEqual((done.stdout, done.returncode), (NO_WRITE, 255))
            self.assertEqual(run.read_file(dst), b"kept")


class Messages(unittest.TestCase):
    def test_status_stays_when_the_message_cannot_be_written(self):
        # Standard output closed, or a full device: the message is lost but
        # the status and the output file are as they would be.
        def closed_stdout():
            os.close(1)

        cases = [
            ("closed, converted", closed_stdout, None, ["in", "out"], 0, b"\x8d\xa5ll\xae"),
            ("closed, wrong arguments", closed_stdout, None, ["in"], 254, None),
            ("full, converted", None, "/dev/full", ["in", "out"], 0, b"\x8d\xa5ll\xae"),
            ("full, missing input", None, "/dev/full", ["missing", "out"], 255, b""),
        ]
        for name, preexec, stdout_path, args, status, left in cases:
            with self.subTest(name), run.scratch() as d:
                run.write_file(os.path.join(d, "in"), b"Hello")
                stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
                try:
                    done = subprocess.run([run.program("latcyr")] + args, cwd=d,
                                          stdout=stdout, preexec_fn=preexec, timeout=60)
                finally:
                    if stdout_path:
                        stdout.close()
                self.assertEqual(done.returncode, status)
                out = os.path.join(d, "out")
                if left is None:
                    self.assertFalse(os.path.exists(out))
                else:
                    self.assertEqual(run.read_file(out), left)


class ClosedStandardDescriptors(unittest.TestCase):
    def test_output_gets_the_converted_input_and_nothing_else(self):
        # With 0, 1 or 2 closed, the output must not take its number and
        # receive a message; each run ends with its usual status.
        data = b"Hello world\r\n" * 12_000
        cases = [
            # closed descriptor, arguments, size limit, status, output after
            (0, ["in", "out"], None, 0, convert(data)),
            (1, ["in", "out"], None, 0, convert(data)),
            (2, ["in", "out"], None, 0, convert(data)),
            (1, ["missing", "out"], None, 255, b""),
            (1, ["in", "out", "more"], None, 254, None),
            (1, ["out", "out"], None, 255, b"kept"),
            (1, ["in", "out"], 100_000, 255, b"kept"),
            (2, ["in", "out"], 100_000, 255, b"kept"),
        ]
        for fd, args, limit, status, after in cases:
            with self.subTest(fd=fd, args=args, limit=limit), run.scratch() as d:
                run.write_file(os.path.join(d, "in"), data)
                if status == 255 and args[0] != "missing":
                    run.write_file(os.path.join(d, "out"), b"kept")

                def setup(fd=fd, limit=limit):
                    if limit is not None:
                        size_limit(limit)()
                    os.close(fd)

                done = subprocess.run([run.program("latcyr")] + args, cwd=d,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, preexec_fn=setup,
                                      timeout=60)
                self.assertEqual(done.returncode, status)
                out = os.path.join(d, "out")
                if after is None:
                    self.assertFalse(os.path.exists(out))
                else:
                    self.assertEqual(run.read_file(out), after)

    def test_files_never_take_a_standard_descriptor(self):
        # While the copy waits on a FIFO input, neither file may be open as
        # descriptor 0, 1 or 2, whichever of them was closed at the start.
        for fd in (0, 1, 2):
            with self.subTest(fd=fd), run.scratch() as d:
                src, dst = os.path.join(d, "in"), os.path.join(d, "out")
                os.mkfifo(src)
                proc = subprocess.Popen([run.program("latcyr"), src, dst],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL,
                                        preexec_fn=lambda fd=fd: os.close(fd))
                try:
                    with open(src, "wb", buffering=0) as fifo:
                        fifo.write(b"Hello")
                        wait_for_size(dst, 5)
                        standard = [os.readlink(f"/proc/{proc.pid}/fd/{n}") for n in (0, 1, 2)]
                    self.assertEqual(proc.wait(timeout=60), 0)
                finally:
                    proc.kill()
                    proc.wait()
                self.assertEqual(standard[fd], "/dev/null")
                self.assertNotIn(os.path.realpath(src), standard)
                self.assertNotIn(os.path.realpath(dst), standard)
                self.assertEqual(run.read_file(dst), b"\x8d\xa5ll\xae")


def wait_for_size(path, size):
    """Waits until the file at `path` has grown to `size` bytes (the program
    under test has written its part); fails after a minute."""
    deadline = time.monotonic() + 60
    while os.path.getsize(path) < size:
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} never reached {size} bytes")
        time.sleep(0.005)


def read_exactly(fd, size):
    """Reads `size` bytes from the non-blocking descriptor `fd` as they come;
    fails after a minute."""
    deadline = time.monotonic() + 60
    got = b""
    while len(got) < size:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"only {len(got)} of {size} bytes came")
        try:
            got += os.read(fd, size - len(got))
        except BlockingIOError:
            pass
    return got


def size_limit(limit):
    """A preexec function that caps the size of files the program writes: a
    write past `limit` fails with EFBIG instead of raising a signal."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply



if __name__ == "__main__":
    unittest.main()
