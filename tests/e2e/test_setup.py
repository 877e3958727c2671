"""The first-time entry: tools/ensure-deps (what it installs as root, the one
line it prints otherwise) and ./setup (installs, then hands its arguments to
make), run against stand-in commands on a search path of their own; and
tools/apt-mirror, which finds the mirror for the fresh-machine check."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import run  # noqa: E402

SOURCE_DIR = os.path.abspath(os.environ.get(
    "SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))
ENSURE_DEPS = os.path.join(SOURCE_DIR, "tools", "ensure-deps")
SETUP = os.path.join(SOURCE_DIR, "setup")
APT_MIRROR = os.path.join(SOURCE_DIR, "tools", "apt-mirror")

BUILD_PACKAGES = "cmake ninja-build g++ make"
BUILD_COMMANDS = ["cmake", "ninja", "g++", "make"]
UPDATE = "apt-get -qq -o DPkg::Lock::Timeout=600 update"
INSTALL = f"apt-get -qq -o DPkg::Lock::Timeout=600 install -y {BUILD_PACKAGES}"


def stub_path(folder, uid, commands):
    """Fills `folder` with the real commands the scripts use and stand-ins:
    `id` printing `uid`, and each of `commands` ({name: shell body}); every
    stand-in appends its name and arguments to folder/calls. Returns folder."""
    for name in ["sh", "awk", "ls", "dirname"]:
        os.symlink(shutil.which(name), os.path.join(folder, name))
    commands = dict(commands, id=f'echo {uid}')
    for name, body in commands.items():
        path = os.path.join(folder, name)
        run.write_file(path, f'#!/bin/sh\necho "{name} $*" >>"{folder}/calls"\n{body}\n'.encode())
        os.chmod(path, 0o755)
    return folder


def calls(folder):
    """The stand-ins' calls so far, one line each ("id -u" left out)."""
    try:
        with open(os.path.join(folder, "calls")) as f:
            return [line.rstrip("\n") for line in f if not line.startswith("id ")]
    except FileNotFoundError:
        return []


class EnsureDeps(unittest.TestCase):
    def test_missing_packages(self):
        # (case, uid, stand-ins, status, stderr, stand-in calls)
        cases = [
            ("user with sudo", 1000, {"sudo": ""}, 1,
             f"Missing packages; run: sudo apt-get install {BUILD_PACKAGES}", []),
            ("user without sudo", 1000, {}, 1,
             f"Missing packages; run as root: apt-get install {BUILD_PACKAGES}", []),
            ("root without apt-get", 0, {}, 1,
             f"Missing packages, and no apt-get to install them: {BUILD_PACKAGES}", []),
            ("root, apt-get fails", 0, {"apt-get": "echo 'E: no network' >&2; exit 100"}, 1,
             f"E: no network\nensure-deps: apt-get install {BUILD_PACKAGES} failed",
             [UPDATE]),
            ("root installs", 0, {"apt-get": "echo 'debconf: a warning' >&2"}, 0, "",
             [UPDATE, INSTALL]),
            # Another package manager holds the lists' lock twice, then
            # dpkg's: each time a wait and another try, one line for all.
            ("root waits for the lock", 0,
             {"apt-get": 'n=0; [ ! -f "$0.n" ] || read -r n <"$0.n"; echo $((n + 1)) >"$0.n"\n'
                         'case $n in 0 | 1 | 3) echo "E: Could not get lock $n" >&2; exit 100 ;; esac',
              "sleep": ""}, 0,
             "ensure-deps: another package manager holds the lock; waiting",
             [UPDATE, "sleep 5", UPDATE, "sleep 5", UPDATE, INSTALL, "sleep 5", INSTALL]),
            ("root, the lock is never released", 0,
             {"apt-get": 'echo "E: Could not get lock" >&2; exit 100', "sleep": ""}, 1,
             "ensure-deps: another package manager holds the lock; waiting\n"
             f"E: Could not get lock\nensure-deps: apt-get install {BUILD_PACKAGES} failed",
             [UPDATE] + ["sleep 5", UPDATE] * 120),
        ]
        for name, uid, commands, status, line, expected_calls in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                stub_path(folder, uid, commands)
                done = subprocess.run(["/bin/sh", ENSURE_DEPS, "build"], capture_output=True,
                                      text=True, env={"PATH": folder}, timeout=60)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stderr.strip("\n"), line)
                self.assertEqual(calls(folder), expected_calls)

    def test_nothing_missing(self):
        with tempfile.TemporaryDirectory() as folder:
            stub_path(folder, 1000, {name: "" for name in BUILD_COMMANDS})
            done = subprocess.run(["/bin/sh", ENSURE_DEPS, "build", "build"],
                                  capture_output=True, text=True,
                                  env={"PATH": folder}, timeout=60)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
            self.assertEqual(calls(folder), [])

    def test_unknown_kind(self):
        done = subprocess.run(["/bin/sh", ENSURE_DEPS, "build", "docs"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertIn("unknown kind docs", done.stderr)


def project_copy(tree):
    """Copies ./setup and tools/ensure-deps into the folder `tree`; returns
    the copy of setup (so that no test runs make in the real tree)."""
    os.makedirs(os.path.join(tree, "tools"))
    shutil.copy(ENSURE_DEPS, os.path.join(tree, "tools"))
    return shutil.copy(SETUP, tree)


class Setup(unittest.TestCase):
    def run_setup(self, folder, args, uid, commands):
        """./setup with `args` on a search path of stand-ins only (with
        /usr/sbin in it, setup adds no system folder)."""
        stub_path(folder, uid, commands)
        setup = project_copy(os.path.join(folder, "tree"))
        return subprocess.run(["/bin/sh", setup] + args, capture_output=True, text=True,
                              env={"PATH": f"{folder}:/usr/sbin"}, timeout=60)

    def test_arguments_and_status_go_to_make(self):
        with tempfile.TemporaryDirectory() as folder:
            commands = {name: "" for name in BUILD_COMMANDS}
            commands["make"] = "exit 3"
            done = self.run_setup(folder, ["install", "PREFIX=/opt/x"], 1000, commands)
            self.assertEqual(done.returncode, 3, done.stderr)
            self.assertEqual(calls(folder), ["make install PREFIX=/opt/x"])

    def test_stops_when_packages_are_missing(self):
        # The line names what the targets given need too (the test tools'
        # commands are missing here; their files may be on the machine).
        cases = [([], "ninja-build make\n"), (["test"], "ninja-build make python3 tmux ")]
        for args, named in cases:
            with self.subTest(args), tempfile.TemporaryDirectory() as folder:
                done = self.run_setup(folder, args, 1000, {"cmake": "", "g++": ""})
                self.assertEqual(done.returncode, 1)
                self.assertIn("Missing packages; run as root: apt-get install " + named,
                              done.stderr)
                self.assertEqual(calls(folder), [])

    def test_empty_environment_passes_a_search_path_on(self):
        # A shell started without PATH searches a default of its own but does
        # not export it: make and cmake below must still get one.
        with tempfile.TemporaryDirectory() as tree:
            setup = project_copy(tree)
            run.write_file(os.path.join(tree, "Makefile"), b"show:\n\t@printenv PATH\n")
            done = subprocess.run(["/bin/sh", setup, "show"],
                                  capture_output=True, text=True, env={}, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            folders = done.stdout.strip().split(":")
            self.assertIn("/usr/bin", folders)
            self.assertIn("/usr/sbin", folders)


DEB822_SECURITY = ("Types: deb\nURIs: http://security.example/debian-security\n"
                   "Suites: bookworm-security\nComponents: main\n")


class AptMirror(unittest.TestCase):
    def test_sources(self):
        # (case, {file below the apt folder: text}, address printed or None)
        cases = [
            ("one-line form, options, source entries and other suites first",
             {"sources.list": "# deb http://old.example/debian bookworm main\n"
                              "deb-src http://src.example/debian bookworm main\n"
                              "deb [arch=amd64 signed-by=/k.gpg] http://sec.example/d "
                              "bookworm-security main\n"
                              "deb [ arch=amd64 ] http://one.example/debian bookworm main\n"},
             "http://one.example/debian"),
            ("deb822 form: a disabled entry, then several suites and addresses",
             {"sources.list.d/a.sources":
                  "Types: deb\nURIs: http://off.example/debian\nSuites: bookworm\n"
                  "Enabled: no\n\n" + DEB822_SECURITY + "\n"
                  "# the main archive\nTypes: deb deb-src\n"
                  "URIs: https://two.example/debian http://spare.example/debian\n"
                  "Suites: bookworm bookworm-updates\nComponents: main\n"},
             "https://two.example/debian"),
            ("deb822 form, addresses on a continuation line, no blank line at the end",
             {"sources.list.d/b.sources":
                  "Types: deb\nSuites: bookworm\nURIs:\n http://three.example/debian\n"},
             "http://three.example/debian"),
            ("only source entries and other suites",
             {"sources.list": "deb-src http://src.example/debian bookworm main\n",
              "sources.list.d/c.sources": DEB822_SECURITY},
             None),
            ("addresses apt alone understands", {
                "sources.list": "deb cdrom:[Debian 12]/ bookworm main\n"
                                "deb mirror+file:/etc/apt/mirrors.txt bookworm main\n"},
             None),
            ("no sources", {}, None),
        ]
        for name, files, address in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as etc:
                os.mkdir(os.path.join(etc, "sources.list.d"))
                for path, text in files.items():
                    run.write_file(os.path.join(etc, path), text.encode())
                done = subprocess.run(["/bin/sh", APT_MIRROR, "bookworm", etc],
                                      capture_output=True, text=True, timeout=60)
                if address is None:
                    self.assertEqual((done.returncode, done.stdout), (1, ""))
                else:
                    self.assertEqual((done.returncode, done.stdout), (0, address + "\n"),
                                     done.stderr)


if __name__ == "__main__":
    unittest.main()
