"""Helpers shared by the end-to-end tests: where the programs are, running
them with bytes in and out, and scratch folders."""

import os
import shutil
import subprocess
import tempfile
import time

BIN_DIR = os.environ.get(
    "BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))

# The user that runs a program when the tests run as root and a file's
# permissions must count (they do not stop root).
UNPRIVILEGED = 65534


def program(name):
    """Absolute path of a built program."""
    return os.path.abspath(os.path.join(BIN_DIR, name))


def _drop_root():
    os.setgid(UNPRIVILEGED)
    os.setuid(UNPRIVILEGED)


def _run(command, stdin, timeout, **kwargs):
    if isinstance(stdin, (bytes, bytearray)):
        return subprocess.run(command, input=bytes(stdin), capture_output=True,
                              timeout=timeout, **kwargs)
    return subprocess.run(command, stdin=stdin, capture_output=True, timeout=timeout, **kwargs)


def run(name, args, stdin=b"", timeout=120, unprivileged=False, **kwargs):
    """Runs a built program with `args`, feeding `stdin` (bytes, or a file
    object / subprocess constant). Returns the CompletedProcess with bytes.

    With `unprivileged`, a test running as root runs the program as an
    unprivileged user, from a copy in a folder that user can reach (the build
    folder may lie below one it cannot); the files it names must be reachable
    for that user too."""
    command = [program(name)] + list(args)
    if not unprivileged or os.geteuid() != 0:
        return _run(command, stdin, timeout, **kwargs)
    with tempfile.TemporaryDirectory(prefix="e2e-bin-") as folder:
        os.chmod(folder, 0o755)
        command[0] = shutil.copy(command[0], folder)
        return _run(command, stdin, timeout, preexec_fn=_drop_root, **kwargs)


def scratch():
    """A temporary folder, removed when the returned object is cleaned up."""
    return tempfile.TemporaryDirectory(prefix="e2e-")


def write_file(path, content):
    """Writes `content` (bytes) to the file `path`."""
    with open(path, "wb") as f:
        f.write(content)


def read_file(path):
    """The bytes of the file `path`."""
    with open(path, "rb") as f:
        return f.read()


def scan_reached(pid):
    """How far a running program has taken bytes from its files: what it has
    read, or the end of the furthest piece of a file it holds mapped shared
    (a scan searches a file by such a mapping where it can), whichever is
    more; -1 once it has gone."""
    try:
        with open(f"/proc/{pid}/io") as io:
            fields = dict(line.split(": ") for line in io.read().splitlines())
        reached = int(fields["rchar"])
        with open(f"/proc/{pid}/maps") as maps:
            for line in maps:
                parts = line.split()
                if len(parts) < 6 or parts[1][3] != "s":
                    continue
                begin, end = (int(value, 16) for value in parts[0].split("-"))
                reached = max(reached, int(parts[2], 16) + end - begin)
    except (FileNotFoundError, ProcessLookupError):
        return -1
    return reached


def wait_until(predicate, what, deadline=60.0):
    """Polls `predicate` until it holds; fails naming `what` once `deadline`
    seconds have passed."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.005)
    raise AssertionError(f"timed out waiting for {what}")


def sleeps_in(pid, call):
    """Whether the process's main thread sleeps in the kernel function `call`
    (`pipe_read`, `pipe_write`), or, where the kernel does not tell where it
    waits, sleeps at all."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            where = f.read()
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return call in where or (where in ("", "0") and state == "S")
