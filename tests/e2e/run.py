"""Helpers shared by the end-to-end tests: where the programs are, running
them with bytes in and out, and scratch folders."""

import os
import subprocess
import tempfile

BIN_DIR = os.environ.get(
    "BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))


def program(name):
    """Absolute path of a built program."""
    return os.path.abspath(os.path.join(BIN_DIR, name))


def run(name, args, stdin=b"", timeout=120, **kwargs):
    """Runs a built program with `args`, feeding `stdin` (bytes, or a file
    object / subprocess constant). Returns the CompletedProcess with bytes."""
    if isinstance(stdin, (bytes, bytearray)):
        return subprocess.run([program(name)] + list(args), input=bytes(stdin),
                              capture_output=True, timeout=timeout, **kwargs)
    return subprocess.run([program(name)] + list(args), stdin=stdin,
                          capture_output=True, timeout=timeout, **kwargs)


def scratch():
    """A temporary folder, removed when the returned object is cleaned up."""
    return tempfile.TemporaryDirectory(prefix="e2e-")
