"""The peak memory of one program run, for the benchmarks' memory rows."""

import ctypes
import os
import subprocess

PR_SET_CHILD_SUBREAPER = 36


def peak_rss_kib(argv, stdin_path=os.devnull):
    """Peak RSS in KiB of argv on its own, its standard input from
    `stdin_path` and its output to /dev/null. A child forked by this script
    would count the script's own memory as well (the peak survives the fork
    and the exec), so a small shell starts the program in the background and
    this script, as the subreaper that inherits it, reaps it with wait4."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise RuntimeError(f"prctl failed: {os.strerror(ctypes.get_errno())}")
    command = '"$@" <"$STDIN" >/dev/null & echo $!'
    shell = subprocess.run(["sh", "-c", command, "sh"] + argv, stdout=subprocess.PIPE,
                           env=dict(os.environ, STDIN=stdin_path), check=True)
    _, status, usage = os.wait4(int(shell.stdout), 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv[0]} failed with status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_maxrss
