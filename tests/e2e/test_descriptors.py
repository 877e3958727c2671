"""patchb and patchw started with a standard descriptor closed: FILE must
never take its place, so that no message is written into FILE and FILE's
own bytes are never read as keys."""

import os
import subprocess
import unittest

import run

STARS = b"*" * 22 + b"\n"

# The shell redirection that closes each descriptor.
CLOSE = {0: "<&-", 1: ">&-", 2: "2>&-"}


def shell(program, args, closed, keys):
    """Runs `program` with `args` from sh with descriptor `closed` closed and
    `keys` on standard input (unless that is the one closed)."""
    script = 'exec "$@" ' + CLOSE[closed]
    command = ["sh", "-c", script, "sh", run.program(program)] + list(args)
    stdin = subprocess.DEVNULL if closed == 0 else None
    return subprocess.run(command, input=None if closed == 0 else keys, stdin=stdin,
                          capture_output=True, timeout=60)


class ClosedDescriptors(unittest.TestCase):
    def test_file_never_takes_a_standard_descriptor(self):
        cases = [
            # program, extra args, closed, file, keys, status, file afterwards, stdout
            ("patchb", [], 1, b"ABC", b"ABC\r-1\r1\r", 2, b"ABC", None),
            ("patchb", [], 1, b"ABC", b"\r1\r1\r", 2, b"ABC", None),
            ("patchb", [], 1, b"ABC", b"AB", 3, b"ABC", None),
            ("patchw", ["0"], 1, b"A\0B", b"AB\r-1\r1\r", 2, b"A\0B", None),
            ("patchb", [], 0, b"AB\r0\r88\rABABAB", None, 3, b"AB\r0\r88\rABABAB",
             b"Keyboard input ended.\n"),
            ("patchw", ["0"], 0, b"AB\r0\r88\rA\0B", None, 3, b"AB\r0\r88\rA\0B",
             b"Keyboard input ended.\n"),
            ("patchb", [], 2, b"xAy", b"A\r0\r66\r", 0, b"xBy",
             STARS + "ЧИСЛО ЗАМЕН - 1\n".encode("cp866")),
        ]
        for program, extra, closed, content, keys, status, after, out in cases:
            with self.subTest(program=program, closed=closed, keys=keys), \
                    run.scratch() as folder:
                path = os.path.join(folder, "data")
                with open(path, "wb") as f:
                    f.write(content)
                done = shell(program, [path] + extra, closed, keys)
                self.assertEqual(done.returncode, status, done.stderr)
                if out is not None:
                    self.assertEqual(done.stdout, out)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), after)


if __name__ == "__main__":
    unittest.main()
