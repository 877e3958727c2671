#!/usr/bin/env python3
"""Runs every bench/bench_*.py in turn with the build folder; each prints its
figures as ratios against the reference tools measured in the same run."""

import argparse
import glob
import os
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default="build", help="the build folder")
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    status = 0
    for script in sorted(glob.glob(os.path.join(here, "bench_*.py"))):
        print(f"== {os.path.basename(script)}", flush=True)
        done = subprocess.run([sys.executable, script, "--bin", os.path.abspath(args.bin)])
        status = status or done.returncode
    return status


if __name__ == "__main__":
    sys.exit(main())
