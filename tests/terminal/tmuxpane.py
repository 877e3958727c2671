"""Driving the built programs on a real terminal: a private tmux server whose
panes run one program each at a fixed size.

    with TmuxServer() as tmux:
        pane = tmux.start([program("patchb"), path], width=80, height=25)
        pane.wait_for_text("ВВЕДИТЕ")
        pane.type_until(lambda: pane.send_text("abc"), lambda: "abc" in pane.row(7))
        pane.send_keys("Enter")
        status = pane.wait_exit()

Everything waits by polling the pane until a condition holds, each wait with
a short deadline (10 s) after which the failure shows the pane; nothing
sleeps for a fixed time and hopes. A program that clears the
keys typed ahead before each read loses keys sent before it waits: send a key
once the screen shows the program waiting, and use `type_until` to send it
again if the screen does not change.

Each pane runs its command through a small wrapper that records `stty -g`
before and after the run and the exit status (128 + N after a signal N) in
files of the pane's own folder. The command runs as a foreground job of its
own (so SIGTSTP stops it), and the pane stays as the program left it after
the end, until it is killed.
"""

import fcntl
import itertools
import os
import re
import shlex
import shutil
import signal as signals
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from dataclasses import dataclass

DEADLINE = float(os.environ.get("TMUX_TEST_DEADLINE", "10"))
POLL_INTERVAL = 0.05

_WRAPPER = """\
import os, signal, subprocess, sys

folder, command = sys.argv[1], sys.argv[2:]


def record(name, text):
    with open(os.path.join(folder, name + ".tmp"), "w") as out:
        out.write(text)
    os.replace(os.path.join(folder, name + ".tmp"), os.path.join(folder, name))


def stty():
    return subprocess.run(["stty", "-g"], capture_output=True, text=True).stdout


signal.signal(signal.SIGTTOU, signal.SIG_IGN)
record("stty-before", stty())
# The program runs as a foreground job of its own, as under a job-control
# shell, so that a SIGTSTP really stops it.
child = subprocess.Popen(command, process_group=0)
os.tcsetpgrp(0, child.pid)
record("pid", str(child.pid))
status = child.wait()
os.tcsetpgrp(0, os.getpgrp())
record("stty-after", stty())
record("status", str(128 - status if status < 0 else status))
while True:  # the pane stays as the program left it
    signal.pause()
"""

_counter = itertools.count()


@dataclass(frozen=True)
class Cell:
    """One cell of a captured pane. `fg` and `bg` are ANSI colour numbers
    0-15 (8-15 bright), or None for the terminal's default colour."""
    char: str
    fg: object
    bg: object


def wait_until(predicate, what, deadline=DEADLINE, describe=None):
    """Polls `predicate` until it returns a true value, which is returned.
    Raises AssertionError naming `what` (and `describe()` if given) when the
    deadline passes."""
    end = time.monotonic() + deadline
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > end:
            detail = "\n" + describe() if describe else ""
            raise AssertionError(f"timed out waiting for {what}{detail}")
        time.sleep(POLL_INTERVAL)


class TmuxServer:
    """A tmux server of its own (private socket, no configuration file, UTF-8),
    killed by `close` or at the end of a `with` block."""

    def __init__(self):
        if shutil.which("tmux") is None:
            raise RuntimeError("tmux is not installed")
        self.socket = f"conkit-test-{os.getpid()}-{next(_counter)}"
        self.folder = tempfile.TemporaryDirectory(prefix="tmuxpane-")
        # A holding session keeps the server up between test panes; the
        # options apply to every pane started afterwards.
        self.tmux("new-session", "-d", "-s", "hold", "-x", "80", "-y", "25", "cat",
                  ";", "set-option", "-g", "remain-on-exit", "on",
                  ";", "set-option", "-g", "status", "off")

    def tmux(self, *args):
        """Runs one tmux command on this server; returns its standard output."""
        done = subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "-u"] + list(args),
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def start(self, command, width=80, height=25, env=None):
        """Starts `command` (a list of arguments) in a new detached session of
        `width` x `height` cells with LANG=C.UTF-8 and returns its Pane."""
        name = f"pane{next(_counter)}"
        folder = os.path.join(self.folder.name, name)
        os.mkdir(folder)
        wrapper = os.path.join(folder, "wrapper.py")
        with open(wrapper, "w", encoding="ascii") as script:
            script.write(_WRAPPER)
        variables = {"LANG": "C.UTF-8"}
        variables.update(env or {})
        line = ["env", "-u", "LC_ALL", "-u", "LC_CTYPE"]
        line += [f"{key}={value}" for key, value in variables.items()]
        line += [sys.executable, wrapper, folder] + list(command)
        self.tmux("new-session", "-d", "-s", name, "-x", str(width), "-y", str(height),
                  shlex.join(line))
        return Pane(self, name, folder, width, height)

    def close(self):
        """Kills the server and every pane on it."""
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True,
                       timeout=60)
        self.folder.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


_SGR = re.compile(r"\x1b\[([0-9;:]*)m")


class TmuxTestCase(unittest.TestCase):
    """A test case whose tests share one private tmux server, `self.tmux`,
    started before the first test of the class and killed after the last."""

    @classmethod
    def setUpClass(cls):
        cls.tmux = TmuxServer()

    @classmethod
    def tearDownClass(cls):
        cls.tmux.close()


def _apply_sgr(parameters, fg, bg):
    """The colours after one SGR sequence (tmux's capture-pane -e forms)."""
    codes = [int(p) if p.isdigit() else 0 for p in re.split(r"[;:]", parameters)] or [0]
    index = 0
    while index < len(codes):
        code = codes[index]
        if code == 0:
            fg = bg = None
        elif 30 <= code <= 37:
            fg = code - 30
        elif 90 <= code <= 97:
            fg = code - 90 + 8
        elif code == 39:
            fg = None
        elif 40 <= code <= 47:
            bg = code - 40
        elif 100 <= code <= 107:
            bg = code - 100 + 8
        elif code == 49:
            bg = None
        elif code in (38, 48) and index + 2 < len(codes) and codes[index + 1] == 5:
            if code == 38:
                fg = codes[index + 2]
            else:
                bg = codes[index + 2]
            index += 2
        index += 1
    return fg, bg


class Pane:
    """One program running in its own tmux session."""

    def __init__(self, server, name, folder, width, height):
        self.server = server
        self.name = name
        self.folder = folder
        self.width = width
        self.height = height

    # ---- What the pane shows ----

    def lines(self):
        """The pane's rows as text, each padded to the pane's width."""
        out = self.server.tmux("capture-pane", "-p", "-N", "-t", self.name)
        rows = out.split("\n")[:self.height]
        rows += [""] * (self.height - len(rows))
        return [row.ljust(self.width) for row in rows]

    def row(self, number):
        """Row `number` (0 at the top) as text."""
        return self.lines()[number]

    def text(self):
        """The whole pane as one string of rows."""
        return "\n".join(self.lines())

    def cells(self):
        """The pane as rows of Cell, colours from capture-pane -e."""
        out = self.server.tmux("capture-pane", "-p", "-e", "-N", "-t", self.name)
        grid = []
        fg = bg = None
        for line in out.split("\n")[:self.height]:
            row = []
            position = 0
            while position < len(line):
                match = _SGR.match(line, position)
                if match:
                    fg, bg = _apply_sgr(match.group(1), fg, bg)
                    position = match.end()
                    continue
                if line[position] == "\x1b":  # some other sequence: skip it
                    end = re.match(r"\x1b[\[\]()][^a-zA-Z]*[a-zA-Z]?", line[position:])
                    position += end.end() if end else 1
                    continue
                row.append(Cell(line[position], fg, bg))
                position += 1
            grid.append(row)
        for row in grid:
            row.extend([Cell(" ", fg, bg)] * (self.width - len(row)))
        grid += [[Cell(" ", None, None)] * self.width] * (self.height - len(grid))
        return grid

    def cell(self, col, row):
        """The Cell at (col, row)."""
        return self.cells()[row][col]

    def cursor(self):
        """The cursor cell as (col, row)."""
        out = self.server.tmux("display-message", "-p", "-t", self.name,
                               "#{cursor_x} #{cursor_y}")
        col, row = out.split()
        return int(col), int(row)

    # ---- Waiting ----

    def wait_for(self, predicate, what, deadline=DEADLINE):
        """Polls `predicate()` until it holds; on timeout the assertion shows
        the pane."""
        return wait_until(predicate, what, deadline, describe=self.text)

    def wait_for_text(self, text, row=None, deadline=DEADLINE):
        """Waits until `text` shows on row `row`, or anywhere."""
        if row is None:
            return self.wait_for(lambda: text in self.text(), repr(text), deadline)
        return self.wait_for(lambda: text in self.row(row), f"{text!r} on row {row}", deadline)

    def wait_exit(self, deadline=DEADLINE):
        """Waits for the program to end; returns the exit status as a shell
        would give it (128 + N after signal N)."""
        path = os.path.join(self.folder, "status")
        self.wait_for(lambda: os.path.exists(path), "the program to end", deadline)
        with open(path, encoding="ascii") as status:
            return int(status.read().strip())

    # ---- Keys and signals ----

    def send_text(self, text):
        """Types `text` literally (UTF-8)."""
        self.server.tmux("send-keys", "-t", self.name, "-l", text)

    def send_keys(self, *names):
        """Presses named keys: Enter, BSpace, Up, Escape, Tab, C-c, F1 ..."""
        self.server.tmux("send-keys", "-t", self.name, *names)

    def type_until(self, send, predicate, what, tries=3, wait_each=3.0):
        """Calls `send()` and waits up to `wait_each` seconds for `predicate()`;
        sends again (the key may have been typed ahead and discarded) up to
        `tries` times in all."""
        for _ in range(tries - 1):
            send()
            try:
                return wait_until(predicate, what, wait_each)
            except AssertionError:
                pass
        send()
        return self.wait_for(predicate, what)

    def reset_terminal(self):
        """Resets the pane's terminal and clears what it shows, as a terminal
        that lost its contents would."""
        self.server.tmux("send-keys", "-t", self.name, "-R")

    def resize(self, width, height):
        """Resizes the pane's window to `width` x `height`."""
        self.server.tmux("resize-window", "-t", self.name, "-x", str(width), "-y", str(height))
        self.width = width
        self.height = height

    def pid(self):
        """The program's process id (waits until the wrapper has recorded it)."""
        path = os.path.join(self.folder, "pid")
        wait_until(lambda: os.path.exists(path), "the program's pid")
        with open(path, encoding="ascii") as pid:
            return int(pid.read().strip())

    def signal(self, number=signals.SIGTERM):
        """Sends signal `number` to the program."""
        os.kill(self.pid(), number)

    def signal_group(self, number):
        """Sends signal `number` to the program's whole process group (the
        command and every process it started), as a terminal's job control
        does."""
        os.killpg(self.pid(), number)

    def process_state(self):
        """The program's state letter from /proc (R, S, T ...), None once it
        has ended."""
        try:
            with open(f"/proc/{self.pid()}/stat", encoding="ascii") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            return None

    # ---- Terminal modes ----

    def tty(self):
        """The pane's terminal device."""
        return self.server.tmux("display-message", "-p", "-t", self.name,
                                "#{pane_tty}").strip()

    def input_pending(self):
        """The number of typed bytes that the program has not read yet (in
        raw mode; in line mode the terminal counts whole lines only)."""
        descriptor = os.open(self.tty(), os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            queued = fcntl.ioctl(descriptor, termios.FIONREAD, struct.pack("i", 0))
        finally:
            os.close(descriptor)
        return struct.unpack("i", queued)[0]

    def wait_key_taken(self):
        """Waits until the program has read every key sent so far and sleeps
        again, as it does while waiting for the next key: for a key that
        changes nothing on the screen."""
        self.wait_for(lambda: self.input_pending() == 0 and self.process_state() == "S",
                      "the program to take the keys sent")

    def stty_now(self):
        """`stty -g` of the pane's terminal at this moment."""
        done = subprocess.run(["stty", "-F", self.tty(), "-g"], capture_output=True, text=True,
                              timeout=60)
        return done.stdout.strip()

    def stty_before(self):
        """`stty -g` as recorded before the program started."""
        return self._read_recorded("stty-before")

    def stty_after(self):
        """`stty -g` as recorded after the program ended."""
        return self._read_recorded("stty-after")

    def _read_recorded(self, name):
        path = os.path.join(self.folder, name)
        wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 0, name)
        with open(path, encoding="ascii") as recorded:
            return recorded.read().strip()

    def kill(self):
        """Ends the pane's session."""
        self.server.tmux("kill-session", "-t", self.name)
