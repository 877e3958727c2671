"""patchb on a terminal whose locale's character set is code page 866: the
program must write the code-page-866 bytes themselves and read keys as such
bytes. Runs the program on a pty of its own, decodes what it writes as code
page 866 into a terminal emulator (pyte) and types code-page-866 bytes."""

import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

try:
    import pyte
except ImportError:  # Debian's python3-pyte, seen from another Python
    sys.path.append("/usr/lib/python3/dist-packages")
    import pyte

BIN_DIR = os.environ.get("BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
DEADLINE = 10.0


def build_locale(folder):
    """A ru_RU.IBM866 locale in `folder`, made without root."""
    subprocess.run(["localedef", "-i", "ru_RU", "-f", "IBM866",
                    os.path.join(folder, "ru_RU.IBM866")],
                   check=True, capture_output=True, timeout=120)


class PtyProgram:
    """A program on a pty of 80 x 25 as its controlling terminal, what it
    writes read into an emulated screen through a code-page-866 decoder."""

    def __init__(self, command, env):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.before = termios.tcgetattr(slave)
        self.slave = slave

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave,
                                        env=env, preexec_fn=controlling_terminal)
        self.screen = pyte.Screen(80, 25)
        self.stream = pyte.Stream(self.screen)
        self.raw = b""

    def pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return
        try:
            data = os.read(self.master, 65536)
        except OSError:  # the program has ended and closed the pty
            return
        self.raw += data
        self.stream.feed(data.decode("cp866"))

    def wait_for(self, predicate, what):
        end = time.monotonic() + DEADLINE
        while not predicate():
            if time.monotonic() > end:
                raise AssertionError(f"timed out waiting for {what}\n" + "\n".join(self.lines()))
            self.pump(0.05)

    def lines(self):
        return self.screen.display

    def cursor(self):
        return self.screen.cursor.x, self.screen.cursor.y

    def type(self, data):
        os.write(self.master, data)

    def wait_exit(self):
        end = time.monotonic() + DEADLINE
        while self.process.poll() is None:
            if time.monotonic() > end:
                raise AssertionError("timed out waiting for the end\n" + "\n".join(self.lines()))
            self.pump(0.05)
        self.pump(0.05)
        return self.process.returncode

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)


class CodePage866Terminal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.locales = tempfile.TemporaryDirectory(prefix="cp866-locale-")
        build_locale(cls.locales.name)

    @classmethod
    def tearDownClass(cls):
        cls.locales.cleanup()

    def start(self, path):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm",
               "LOCPATH": self.locales.name, "LC_ALL": "ru_RU.IBM866"}
        program = PtyProgram([os.path.join(BIN_DIR, "patchb"), path], env)
        self.addCleanup(program.close)
        return program

    def test_prompts_frame_and_keys_in_code_page_866(self):
        with tempfile.TemporaryDirectory(prefix="cp866-") as folder:
            path = os.path.join(folder, "data")
            content = "<Привет>".encode("cp866")
            with open(path, "wb") as out:
                out.write(content)
            program = self.start(path)
            program.wait_for(lambda: program.cursor() == (12, 7), "the fragment field")
            lines = program.lines()
            self.assertEqual(lines[5][10:12], "┌─")
            self.assertEqual(lines[6][12:46], "ВВЕДИТЕ ФРАГМЕНТ, КОТОРЫЙ МЫ ИЩЕМ:")
            self.assertIn("\x82\x82\x85\x84\x88\x92\x85".encode("latin-1"), program.raw,
                          "the prompt's own bytes, not UTF-8")
            for index, char in enumerate("При"):
                program.type(char.encode("cp866"))
                program.wait_for(lambda end=index + 1: program.lines()[7][12:12 + end] ==
                                 "При"[:end], f"{char!r} in the field")
            program.type(b"\r")
            program.wait_for(lambda: program.cursor() == (12, 11), "the offset field")
            for key, where in ((b"1", (13, 11)), (b"\r", (12, 13)), (b"3", (13, 13)),
                               (b"3", (14, 13)), (b"\r", None)):
                program.type(key)
                if where:
                    program.wait_for(lambda where=where: program.cursor() == where, f"{where}")
            self.assertEqual(program.wait_exit(), 0)
            program.wait_for(lambda: "ЧИСЛО ЗАМЕН - 1" in program.lines()[18], "the report")
            with open(path, "rb") as data:
                self.assertEqual(data.read(), "<П!ивет>".encode("cp866"))
            self.assertEqual(termios.tcgetattr(program.slave), program.before)


if __name__ == "__main__":
    unittest.main()
