"""End-to-end tests of one option-mode run over several files: FILE
operands, --files0-from, patchw's --filler, the named count and list lines,
the status of the whole run, and the files no run may patch."""

import fcntl
import os
import pty
import resource
import signal
import subprocess
import sys
import termios
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import run  # noqa: E402

PATCH = ["--fragment=Hello", "--offset=0", "--code=0x68"]


def files_in(folder, contents):
    """Writes each (name, bytes) of `contents` in `folder`; their paths."""
    paths = []
    for name, content in contents:
        path = os.path.join(folder, name)
        run.write_file(path, content)
        paths.append(path)
    return paths


class SeveralFiles(unittest.TestCase):
    def test_each_file_patched_and_named_and_the_status_of_all(self):
        # A file with matches, one without, one missing: the others are done
        # all the same, and the missing one makes the status 2.
        cases = [
            ("matches and none", ["a", "c"], 0,
             [b"a:0 48 68", b"a:6 48 68", b"a:2", b"c:0"]),
            ("none anywhere", ["c"], 1, [b"0"]),
            ("one missing between", ["a", "missing", "b"], 2,
             [b"a:0 48 68", b"a:6 48 68", b"a:2", b"b:1 48 68", b"b:1"]),
            ("one file names none", ["b"], 0, [b"1 48 68", b"1"]),
        ]
        for name, operands, status, lines in cases:
            with self.subTest(name), run.scratch() as folder:
                files_in(folder, [("a", b"Hello Hello"), ("b", b"xHello"), ("c", b"nothing")])
                done = run.run("patchb", PATCH + ["--list"] + operands, cwd=folder)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stdout.splitlines(), lines)
                if "missing" in operands:
                    self.assertEqual(done.stderr,
                                     b"patchb: missing: No such file or directory\n")
                if "a" in operands:
                    self.assertEqual(run.read_file(os.path.join(folder, "a")), b"hello hello")
                if "b" in operands:
                    self.assertEqual(run.read_file(os.path.join(folder, "b")), b"xhello")

    def test_a_file_whose_scan_fails_is_its_own_error(self):
        # A FIFO opens, for a dry run or not, and so does a folder for a dry
        # run: their scans fail, and the files after them are still done.
        err = b"patchb: d: Is a directory\npatchb: ff: Illegal seek\n"
        for extra in (["--dry-run"], []):
            with self.subTest(extra), run.scratch() as folder:
                files_in(folder, [("a", b"Hello"), ("b", b"Hello")])
                os.mkdir(os.path.join(folder, "d"))
                os.mkfifo(os.path.join(folder, "ff"))
                done = run.run("patchb", PATCH + extra + ["a", "d", "ff", "b"], cwd=folder)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (b"a:1\nb:1\n", err, 2))
                self.assertEqual(run.read_file(os.path.join(folder, "b")),
                                 b"Hello" if extra else b"hello")

    def test_a_file_the_journal_cannot_record_is_its_own_error(self):
        # A FIFO has no size for its section: first or later, it is an error
        # of its own, and the journal records the files around it.
        for order in (["ff", "a", "b"], ["a", "ff", "b"]):
            with self.subTest(order), run.scratch() as folder:
                files_in(folder, [("a", b"Hello"), ("b", b"Hello")])
                os.mkfifo(os.path.join(folder, "ff"))
                done = run.run("patchb", PATCH + ["--undo-log=log"] + order, cwd=folder)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (b"a:1\nb:1\n", b"patchb: ff: Illegal seek\n", 2))
                undone = run.run("patchb", ["--undo=log"], cwd=folder)
                self.assertEqual(undone.returncode, 0, undone.stderr)
                for name in ("a", "b"):
                    self.assertEqual(run.read_file(os.path.join(folder, name)), b"Hello")

    def test_counts_that_cannot_be_written_are_reported_once(self):
        # Count lines to a pipe or a file are written in pieces; a failure
        # of the output is reported once, the files patched all the same.
        with run.scratch() as folder:
            names = [f"f{index}" for index in range(3)]
            files_in(folder, [(name, b"Hello") for name in names])
            with open("/dev/full", "wb") as full:
                done = subprocess.run([run.program("patchb")] + PATCH + names, cwd=folder,
                                      stdout=full, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((done.stderr, done.returncode),
                             (b"patchb: write error: No space left on device\n", 2))
            for name in names:
                self.assertEqual(run.read_file(os.path.join(folder, name)), b"hello")

    def test_counts_go_out_in_pieces_and_a_failure_is_reported_once(self):
        # 400 count lines of 203 bytes each: the first piece is written once
        # 64 KiB are held, while files are still to be done; the rest when
        # the run ends. To /dev/full every piece fails, one report for all.
        long = "x" * 200
        names = (long + "\0") * 400 + "last"
        with run.scratch() as folder:
            files_in(folder, [(long, b"nothing"), ("last", b"Hello"),
                              ("names", names.encode())])
            read_end, write_end = os.pipe()
            self.addCleanup(os.close, read_end)
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 65536)
            proc = subprocess.Popen([run.program("patchb")] + PATCH + ["--files0-from=names"],
                                    cwd=folder, stdout=write_end, stderr=subprocess.PIPE)
            os.close(write_end)
            self.addCleanup(proc.kill)

            def queued():
                return int.from_bytes(fcntl.ioctl(read_end, termios.FIONREAD, b"\0" * 4),
                                      sys.byteorder)

            run.wait_until(lambda: proc.poll() is not None or (
                queued() == 65536 and run.sleeps_in(proc.pid, "pipe_write")),
                "the first piece to fill the pipe")
            self.assertIsNone(proc.poll(), "the counts were held to the end")
            self.assertEqual(run.read_file(os.path.join(folder, "last")), b"Hello")
            out = b""
            while piece := os.read(read_end, 65536):
                out += piece
            _, err = proc.communicate(timeout=60)
            self.assertEqual((proc.returncode, err), (0, b""))
            self.assertEqual(out, (long + ":0\n").encode() * 400 + b"last:1\n")
            self.assertEqual(run.read_file(os.path.join(folder, "last")), b"hello")
            with open("/dev/full", "wb") as full:
                done = subprocess.run([run.program("patchb")] + PATCH +
                                      ["--dry-run", "--files0-from=names"], cwd=folder,
                                      stdout=full, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((done.stderr, done.returncode),
                             (b"patchb: write error: No space left on device\n", 2))

    def test_on_a_terminal_each_count_goes_out_when_its_file_is_done(self):
        # The terminal's output stopped (as by ^S): the run waits to write
        # a's count before b is opened.
        with run.scratch() as folder:
            files_in(folder, [("a", b"Hello"), ("b", b"Hello")])
            master, slave = pty.openpty()
            self.addCleanup(os.close, master)
            termios.tcflow(slave, termios.TCOOFF)
            proc = subprocess.Popen([run.program("patchb")] + PATCH + ["a", "b"], cwd=folder,
                                    stdout=slave, stderr=subprocess.PIPE)
            self.addCleanup(proc.kill)
            run.wait_until(lambda: proc.poll() is not None or run.sleeps_in(proc.pid, "wait_woken")
                           or run.sleeps_in(proc.pid, "n_tty_write"), "the count to wait")
            self.assertIsNone(proc.poll(), "the run ended on a stopped terminal")
            self.assertEqual(run.read_file(os.path.join(folder, "b")), b"Hello")
            termios.tcflow(slave, termios.TCOON)
            os.close(slave)
            out = b""
            try:
                while piece := os.read(master, 4096):
                    out += piece
            except OSError:  # EIO: the program has closed the terminal
                pass
            _, err = proc.communicate(timeout=60)
            self.assertEqual((out, err, proc.returncode), (b"a:1\r\nb:1\r\n", b"", 0))
            self.assertEqual(run.read_file(os.path.join(folder, "b")), b"hello")

    def test_patchw_with_filler_takes_every_operand_as_a_file(self):
        with run.scratch() as folder:
            files_in(folder, [("a", b"H\0i\0"), ("b", b"xH\0i\0")])
            done = run.run("patchw", ["--filler=0", "--fragment=Hi", "--offset=2", "--code=0x49",
                                      "a", "b"], cwd=folder)
            self.assertEqual((done.stdout, done.stderr, done.returncode),
                             (b"a:1\nb:1\n", b"", 0))
            self.assertEqual(run.read_file(os.path.join(folder, "b")), b"xH\0I\0")
            # Without --filler the second operand is still patchw's FILLER.
            done = run.run("patchw", ["--fragment=HI", "--offset=2", "--code=0x69", "a", "0"],
                           cwd=folder)
            self.assertEqual((done.stdout, done.returncode), (b"1\n", 0))
            self.assertEqual(run.read_file(os.path.join(folder, "a")), b"H\0i\0")

    def test_patchw_files_with_a_filler_other_than_zero(self):
        # --filler=32 alone says the filler, by FILE operands or by names
        # read: "z" holds the fragment interleaved with 0 and stays.
        for name, args in [("operands", ["a", "z", "b"]), ("names read", ["--files0-from=names"])]:
            with self.subTest(name), run.scratch() as folder:
                files_in(folder, [("a", b"H i "), ("z", b"H\0i\0"), ("b", b"xH i "),
                                  ("names", b"a\0z\0b\0")])
                done = run.run("patchw", ["--filler=32", "--fragment=Hi", "--offset=2",
                                          "--code=0x49"] + args, cwd=folder)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (b"a:1\nz:0\nb:1\n", b"", 0))
                for file, content in [("a", b"H I "), ("z", b"H\0i\0"), ("b", b"xH I ")]:
                    self.assertEqual(run.read_file(os.path.join(folder, file)), content)

    def test_files0_from_a_pipe_and_a_file(self):
        with run.scratch() as folder:
            files_in(folder, [("a", b"Hello"), ("b", b"Hello"), ("c d", b"Hello"),
                              ("names", b"a\0c d\0\0missing")])
            done = run.run("patchb", PATCH + ["--dry-run", "--files0-from=names"], cwd=folder)
            self.assertEqual(done.stdout, b"a:1\nc d:1\n")
            self.assertEqual(done.stderr, b"patchb: names:3: invalid zero-length file name\n"
                                          b"patchb: missing: No such file or directory\n")
            self.assertEqual(done.returncode, 2)
            done = run.run("patchb", PATCH + ["--files0-from=-"], stdin=b"b\0", cwd=folder)
            self.assertEqual((done.stdout, done.stderr, done.returncode), (b"1\n", b"", 0))
            self.assertEqual(run.read_file(os.path.join(folder, "b")), b"hello")
            self.assertEqual(run.read_file(os.path.join(folder, "a")), b"Hello")

    def test_names_read_empty_and_with_line_breaks(self):
        # An empty name is an error of its own: the status is 2 even where
        # every other name is patched, and it counts as a name, so that the
        # one file beside it is named. A line break is part of a name.
        cases = [
            ("an empty name after one file", b"a\0\0", b"a:1\n",
             b"patchb: names:2: invalid zero-length file name\n", 2, ["a"]),
            ("an empty name alone", b"\0", b"",
             b"patchb: names:1: invalid zero-length file name\n", 2, []),
            ("no name at all", b"", b"", b"", 1, []),
            ("a name with a line break", b"x\ny\0a", b"x\ny:1\na:1\n", b"", 0, ["x\ny", "a"]),
        ]
        for name, names, out, err, status, patched in cases:
            with self.subTest(name), run.scratch() as folder:
                files_in(folder, [("a", b"Hello"), ("x\ny", b"Hello"), ("x", b"Hello"),
                                  ("y", b"Hello"), ("names", names)])
                done = run.run("patchb", PATCH + ["--files0-from=names"], cwd=folder)
                self.assertEqual((done.stdout, done.stderr, done.returncode), (out, err, status))
                for file in ["a", "x\ny", "x", "y"]:
                    self.assertEqual(run.read_file(os.path.join(folder, file)),
                                     b"hello" if file in patched else b"Hello", file)

    def test_refusals_before_any_file_is_written(self):
        cases = [
            ("operands beside --files0-from", "patchb", ["--files0-from=names", "a"],
             b"patchb: extra operand 'a': file operands cannot be combined with --files0-from\n"),
            ("no list to read", "patchb", ["--files0-from=nowhere"],
             b"patchb: cannot read nowhere: No such file or directory\n"),
            ("patchb has no filler", "patchb", ["--filler=0", "a"],
             b"patchb: --filler is for patchw: patchb's fragments have no filler\n"),
            ("patchb's undo has no filler either", "patchb", ["--undo=names", "--filler=0", "a"],
             b"patchb: --filler is for patchw: patchb's fragments have no filler\n"),
            ("patchw's names need a filler", "patchw", ["--files0-from=names"],
             b"patchw: --files0-from needs --filler: every name read is a FILE\n"),
        ]
        for name, program, args, message in cases:
            with self.subTest(name), run.scratch() as folder:
                files_in(folder, [("a", b"Hello"), ("b", b"Hello"), ("names", b"a\0")])
                request = [] if args[0].startswith("--undo") else PATCH
                done = run.run(program, request + args, cwd=folder)
                self.assertEqual(done.returncode, 2)
                self.assertTrue(done.stderr.startswith(message), done.stderr)
                self.assertEqual(done.stdout, b"")
                self.assertEqual(run.read_file(os.path.join(folder, "a")), b"Hello")

    def test_a_file_is_never_matched_by_the_bytes_of_the_one_before(self):
        # The scans keep their memory from file to file: each file is
        # matched by its own bytes alone, by one rule or by several.
        with run.scratch() as folder:
            files_in(folder, [("a", b"xxxxHello"), ("b", b"xxxxHell"), ("c", b"Hello")])
            rules = files_in(folder, [("rules", b'"Hello" 0 "h"\n"xHel" 0 "X"\n')])[0]
            for args in (PATCH, ["--rules=" + rules]):
                with self.subTest(args[0]):
                    done = run.run("patchb", args + ["--dry-run", "a", "b", "c"], cwd=folder)
                    ones = b"a:2\nb:1\nc:1\n" if "--rules" in args[0] else b"a:1\nb:0\nc:1\n"
                    self.assertEqual((done.stdout, done.returncode), (ones, 0), done.stderr)

    def test_more_files_than_descriptors(self):
        # Each file is closed before the next is opened, whether the run
        # writes to it, only reads it (a dry run, or nothing found) or
        # journals it: 200 files under a limit of 32 descriptors.
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

        names = [f"f{index:03}" for index in range(200)]
        for extra in ([], ["--dry-run"], ["--undo-log=log"]):
            with self.subTest(extra), run.scratch() as folder:
                files_in(folder, [(name, b"Hello" if index % 50 == 0 else b"Hell")
                                  for index, name in enumerate(names)])
                done = run.run("patchb", PATCH + extra + names, cwd=folder,
                               preexec_fn=few_descriptors)
                counts = [f"{name}:{1 if index % 50 == 0 else 0}".encode()
                          for index, name in enumerate(names)]
                self.assertEqual((done.stdout.splitlines(), done.stderr, done.returncode),
                                 (counts, b"", 0))

    def test_files_refused_once_open_are_closed_too(self):
        # 40 files refused after they were opened, under a limit of 32
        # descriptors: by --apply's check, or as the journal itself. The
        # file after them is still opened and patched.
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

        refused = [f"j{index:02}" for index in range(40)]
        cases = [
            ("the patch does not fit", ["--apply=fix"] + refused + ["last"], b"last:1\n",
             b"".join(b"patchb: %s: the byte at offset 0 holds 4A, neither the patch's old 48 "
                      b"nor its new 68: nothing written\n" % name.encode() for name in refused)),
            ("the journal", PATCH + ["--undo-log=x.log", "a"] + ["x.log"] * 40 + ["last"],
             b"a:1\nlast:1\n", b"patchb: x.log: is the journal (--undo-log)\n" * 40),
        ]
        for name, args, out, err in cases:
            with self.subTest(name), run.scratch() as folder:
                files_in(folder, [(file, b"Jello") for file in refused] +
                         [("a", b"Hello"), ("last", b"Hello"), ("fix", b"0 48 68\n1\n")])
                done = run.run("patchb", args, cwd=folder, preexec_fn=few_descriptors)
                self.assertEqual((done.stdout, done.stderr, done.returncode), (out, err, 2))
                self.assertEqual(run.read_file(os.path.join(folder, "last")), b"hello")

    def test_skipped_matches_are_counted_for_each_file(self):
        with run.scratch() as folder:
            files_in(folder, [("a", b"Hello Hello"), ("b", b"Hellx")])
            done = run.run("patchb", ["--fragment=Hell", "--offset=4", "--write=21",
                                      "--expect=6f", "a", "b"], cwd=folder)
            self.assertEqual((done.stdout, done.returncode), (b"a:2\nb:0\n", 0))
            self.assertEqual(done.stderr, b"patchb: b: 1 match skipped: the bytes at the patch "
                                          b"position are not those of --expect\n")

    def test_the_rules_file_and_the_patch_file_are_never_patched(self):
        with run.scratch() as folder:
            a, rules = files_in(folder, [("a", b"Hello"), ("rules", b'"Hello" 0 "h"\n')])
            done = run.run("patchb", ["--rules=" + rules, rules, a])
            self.assertEqual(done.stderr, b"patchb: %s: is the rules file (--rules)\n"
                             % rules.encode())
            self.assertEqual((done.stdout, done.returncode), (a.encode() + b":1\n", 2))
            self.assertEqual(run.read_file(rules), b'"Hello" 0 "h"\n')
            self.assertEqual(run.read_file(a), b"hello")

    def test_the_request_files_are_known_by_what_they_are_not_by_name(self):
        # Each named another way than its option names it, and each would
        # be patched by its own request: "0 30 31" turns the list's own
        # first byte from "0" to "1".
        cases = [
            ("the rules file", ["--rules=rules", "./rules", "a"], "rules",
             b"patchb: ./rules: is the rules file (--rules)\n"),
            ("the patch file", ["--apply=fix", "./fix", "a"], "fix",
             b"patchb: ./fix: is the patch file (--apply)\n"),
        ]
        for name, args, request, message in cases:
            with self.subTest(name), run.scratch() as folder:
                files_in(folder, [("a", b"0 Hello"), ("rules", b'"Hello" 0 "h"\n'),
                                  ("fix", b"0 30 31\n1\n")])
                done = run.run("patchb", args, cwd=folder)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (b"a:1\n", message, 2))
                self.assertEqual(run.read_file(os.path.join(folder, "rules")),
                                 b'"Hello" 0 "h"\n')
                self.assertEqual(run.read_file(os.path.join(folder, "fix")), b"0 30 31\n1\n")
                self.assertEqual(run.read_file(os.path.join(folder, "a")),
                                 b"0 hello" if request == "rules" else b"1 Hello")

    def test_one_patch_applied_to_several_copies(self):
        with run.scratch() as folder:
            first, second, third = files_in(
                folder, [("first", b"Hello, Hello"), ("second", b"Hello, Hello"),
                         ("third", b"Hello, Jello")])
            made = run.run("patchb", PATCH + ["--dry-run", "--list", first])
            fix = os.path.join(folder, "fix.txt")
            run.write_file(fix, made.stdout)
            done = run.run("patchb", ["--apply=" + fix, second, third, fix])
            self.assertEqual(done.returncode, 2)
            self.assertEqual(done.stdout, second.encode() + b":2\n")
            self.assertIn(b"patchb: %s: the byte at offset 7 holds 4A" % third.encode(),
                          done.stderr)
            self.assertIn(b"patchb: %s: is the patch file (--apply)\n" % fix.encode(),
                          done.stderr)
            self.assertEqual(run.read_file(second), b"hello, hello")
            self.assertEqual(run.read_file(third), b"Hello, Jello")
            # A patch that cannot be read is said once, for every file.
            done = run.run("patchb", ["--apply=" + fix + ".missing", second, third])
            self.assertEqual((done.stdout, done.returncode), (b"", 2))
            self.assertEqual(done.stderr.count(b"\n"), 1, done.stderr)


class OneJournal(unittest.TestCase):
    """One LOG records a run over several files, a section each, and
    --undo restores them all, or those named."""

    def journaled(self, folder):
        paths = files_in(folder, [("a", b"Hello Hello"), ("b", b"xHello"), ("c", b"Hello!")])
        done = run.run("patchb", PATCH + ["--undo-log=x.log", "a", "missing", "b", "c"],
                       cwd=folder)
        self.assertEqual((done.stdout, done.returncode), (b"a:2\nb:1\nc:1\n", 2))
        self.assertEqual(done.stderr, b"patchb: missing: No such file or directory\n")
        return paths

    def contents(self, paths):
        return [run.read_file(path) for path in paths]

    def test_every_file_restored_or_those_named(self):
        before = [b"Hello Hello", b"xHello", b"Hello!"]
        with run.scratch() as folder:
            paths = self.journaled(folder)
            done = run.run("patchb", ["--undo=x.log", "b"], cwd=folder)
            self.assertEqual((done.stdout, done.stderr, done.returncode), (b"1\n", b"", 0))
            self.assertEqual(self.contents(paths), [b"hello hello", b"xHello", b"hello!"])
            done = run.run("patchb", ["--undo=x.log"], cwd=folder)
            self.assertEqual((done.stdout, done.stderr, done.returncode),
                             (b"a:2\nb:0\nc:1\n", b"", 0))
            self.assertEqual(self.contents(paths), before)

    def test_refusals_restore_nothing(self):
        cases = [
            ("a later run not undone", ["--undo=x.log"],
             b"patchb: c: changed since the run of x.log ended"),
            ("a file not in the journal", ["--undo=x.log", "a", "other"],
             b"patchb: other: not recorded in x.log; nothing restored"),
            ("a damaged section", ["--undo=x.log"],
             b"patchb: x.log:5: not a valid record of this journal\n"),
            ("the last section damaged, one file named", ["--undo=x.log", "a"],
             b"patchb: x.log:10: not a valid record of this journal, and whole records "),
        ]
        for name, args, message in cases:
            with self.subTest(name), run.scratch() as folder:
                paths = self.journaled(folder)
                files_in(folder, [("other", b"")])
                if name == "a later run not undone":
                    later = run.run("patchb", ["--fragment=hello", "--offset=1", "--code=0x45",
                                               "c"], cwd=folder)
                    self.assertEqual(later.returncode, 0)
                if "damaged" in name:
                    log = os.path.join(folder, "x.log")
                    lines = run.read_file(log).split(b"\n")
                    if name == "a damaged section":
                        self.assertTrue(lines[4].startswith(b"patch-undo-journal 2 "))
                        lines[4] = lines[4].replace(b" size 6 ", b" size 7 ")
                    else:
                        # The third section's record, past the file's end:
                        # the sections before it check out, this one not.
                        self.assertEqual(lines[9], b"0 1 1 68 48")
                        lines[9] = b"9 1 1 68 48"
                    run.write_file(log, b"\n".join(lines))
                held = self.contents(paths)
                done = run.run("patchb", args, cwd=folder)
                self.assertEqual((done.stdout, done.returncode), (b"", 2))
                self.assertTrue(done.stderr.startswith(message), done.stderr)
                self.assertEqual(self.contents(paths), held)

    def test_a_journal_that_cannot_be_created_ends_the_run_at_once(self):
        # Said once, for the first file: no file is patched unrecorded.
        cases = [
            ("the journal exists", "x.log", b"patchb: x.log: File exists\n"),
            ("its folder is missing", "none/x.log",
             b"patchb: none/x.log: No such file or directory\n"),
            ("it is the first file", "a",
             b"patchb: a: is the file to patch; the journal must be a new file\n"),
        ]
        for name, log, message in cases:
            with self.subTest(name), run.scratch() as folder:
                files_in(folder, [("a", b"Hello"), ("b", b"Hello"), ("x.log", b"old")])
                done = run.run("patchb", PATCH + ["--undo-log=" + log, "a", "b"], cwd=folder)
                self.assertEqual((done.stdout, done.stderr, done.returncode), (b"", message, 2))
                for file, content in [("a", b"Hello"), ("b", b"Hello"), ("x.log", b"old")]:
                    self.assertEqual(run.read_file(os.path.join(folder, file)), content)

    def test_the_journal_is_no_file_of_its_run(self):
        with run.scratch() as folder:
            files_in(folder, [("a", b"Hello"), ("b", b"Hello")])
            done = run.run("patchb", PATCH + ["--undo-log=x.log", "a", "x.log", "b"], cwd=folder)
            self.assertEqual((done.stdout, done.returncode), (b"a:1\nb:1\n", 2))
            self.assertEqual(done.stderr, b"patchb: x.log: is the journal (--undo-log)\n")
            undone = run.run("patchb", ["--undo=x.log"], cwd=folder)
            self.assertEqual((undone.stdout, undone.returncode), (b"a:1\nb:1\n", 0))

    def test_one_file_by_two_names_is_undone_once(self):
        with run.scratch() as folder:
            paths = self.journaled(folder)
            done = run.run("patchb", ["--undo=x.log", "a", "./a", "c"], cwd=folder)
            self.assertEqual((done.stdout, done.stderr, done.returncode),
                             (b"a:2\nc:1\n", b"", 0))
            self.assertEqual(run.read_file(paths[0]), b"Hello Hello")
            # A run that was given one file by two names: its journal names
            # both, and an undo naming none restores the file once.
            done = run.run("patchb", PATCH + ["--undo-log=y.log", "a", "./a"], cwd=folder)
            self.assertEqual(done.stdout, b"a:2\n./a:0\n")
            done = run.run("patchb", ["--undo=y.log"], cwd=folder)
            self.assertEqual((done.stdout, done.stderr, done.returncode), (b"2\n", b"", 0))
            self.assertEqual(run.read_file(paths[0]), b"Hello Hello")

    def test_a_stop_ends_the_run_after_the_file_being_patched(self):
        # SIGTERM while the second of three files is patched: its count is
        # printed, the third is never opened, and the journal undoes the two.
        with run.scratch() as folder:
            names = ["f1", "f2", "f3"]
            contents = [b"AB" * 1000, b"AB" * (16 << 20), b"AB" * 1000]
            paths = files_in(folder, list(zip(names, contents)))
            proc = subprocess.Popen(
                [run.program("patchb"), "--fragment=A", "--offset=0", "--code=0x61", "--list",
                 "--undo-log=x.log"] + names, cwd=folder, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE)
            seen = b""
            while not seen.startswith(b"f2:"):
                seen = proc.stdout.readline()
                self.assertNotEqual(seen, b"", "the run ended before the second file")
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=60)
            self.assertEqual((proc.returncode, err), (-signal.SIGTERM, b""))
            last = out.splitlines()[-1]
            self.assertTrue(last.startswith(b"f2:") and b" " not in last, last)
            self.assertEqual(run.read_file(paths[2]), contents[2])
            done = run.run("patchb", ["--undo=x.log"], cwd=folder)
            self.assertEqual((done.stderr, done.returncode), (b"", 0))
            self.assertEqual(done.stdout.splitlines()[0], b"f1:1000")
            self.assertEqual([run.read_file(path) for path in paths], contents)

    def test_a_journal_of_several_files_is_no_patch_to_apply(self):
        with run.scratch() as folder:
            self.journaled(folder)
            files_in(folder, [("copy", b"Hello Hello")])
            done = run.run("patchb", ["--apply=x.log", "copy"], cwd=folder)
            self.assertEqual((done.stderr, done.returncode),
                             (b"patchb: x.log: records the runs of several files; apply one "
                              b"file's list\n", 2))


if __name__ == "__main__":
    unittest.main()
