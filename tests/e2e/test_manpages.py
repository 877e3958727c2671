"""The manual pages: each renders without a warning, names every message its
program prints and every exit status, and `cmake --install` puts the pages
beside the programs."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import run  # noqa: E402

SOURCE_DIR = os.environ.get(
    "SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_DIR = os.path.join(SOURCE_DIR, "man")

# What the patchers print (and the form's own texts), shared by both pages.
PATCHER_TEXTS = [
    "No file-sourse.",
    "The screen must be at least 80x24.",
    "Keyboard input ended.",
    "Parameter 2 must be >0.",
    "Parameter 1 must not be empty.",
    "**********************",
    "ЧИСЛО ЗАМЕН - N",
    "Interrupted.",
    "File error.",
    "ВВЕДИТЕ ФРАГМЕНТ, КОТОРЫЙ МЫ ИЩЕМ:",
    "А ТЕПЕРЬ СМЕЩЕНИЕ ЗАМЕНЯЕМОГО ЗНАКА ОТ НАЧАЛА ФРАГМЕНТА:",
    "А ТЕПЕРЬ ASCII-КОД ВСТАВЛЯЕМОГО ЗНАКА:",
    "ПОДОЖДИТЕ.",
]
PATCHER_STATUSES = ["0", "1", "2", "3", "130", "141", "255"]

# What the option mode prints, and the journal's header line.
OPTION_TEXTS = [
    "unrecognized option",
    "requires an argument",
    "is not in code page 866",
    "is not a code from 0 to 255 (or 0x00 to 0xFF)",
    "write error: No space left on device",
    "write error: Broken pipe",
    "standard output is the file being patched",
    "cannot create a temporary file in",
    "--fragment-file: standard input cannot be the fragment",
    "out of memory",
    ": File exists",
    "is the file to patch; the journal must be a new file",
    "not a valid record of this journal",
    "patch-undo-journal 1 size",
    # The recipes, rules and saved patches, and the run's surroundings.
    "matches skipped",
    "a pattern needs at least one fixed hex digit",
    "FROM is past TO",
    "a rule is PATTERN OFFSET WRITE",
    "no change to apply",
    "nor its new 90: nothing written",
    "cannot catch signals: Invalid argument",
    "cannot catch the signals that restore the terminal",
    "in use by another process",
    "is not a path this processor runs",
    "PATCH_SCAN_PATH=scalar|sse2|avx2",
    # Runs over several files and the journal of them all.
    "extra operand 'a': file operands cannot be combined with",
    "cannot read names: No such file or directory",
    "invalid zero-length file name",
    "is the rules file (--rules)",
    "is the patch file (--apply)",
    "is the journal (--undo-log)",
    "records the runs of several files; apply one file's list",
    "not recorded in x.log; nothing restored",
    "the files listed were restored, the others not",
    "a file of it is not named in it",
]

# page name -> (texts that must appear, statuses listed under EXIT STATUS)
PAGES = {
    "patchb": (["We need 1 parameter.",
                "patchb: --filler is for patchw: patchb's fragments have no filler"]
               + PATCHER_TEXTS + OPTION_TEXTS, PATCHER_STATUSES),
    "patchw": (["We need 2 parameters.",
                "patchw: --files0-from needs --filler: every name read is a FILE"]
               + PATCHER_TEXTS + OPTION_TEXTS, PATCHER_STATUSES),
    "latcyr": ([
        "ERROR! We need 2 parameters!",
        "Can't open file to write.",
        "Can't open file to read.",
        "Input and output are the same file.",
        "Can't read file.",
        "Can't write file.",
        "O.K.",
        "latcyr: unrecognized option '",
        "latcyr: option '",
        "' doesn't allow an argument",
        "Try 'latcyr --help' for more information.",
        "latcyr: write error: No space left on device",
        "latcyr: out of memory",
        "in use by another process",
        "is not a path this processor runs",
        "LATCYR_PATH=scalar|sse2|avx2",
    ], ["0", "2", "254", "255"]),
}

# Glyphs that a formatter may use for the plain ASCII marks of a message.
TYPOGRAPHIC = str.maketrans({"\u2212": "-", "\u2010": "-", "\u2019": "'"})


def page_path(name):
    return os.path.join(MAN_DIR, name + ".1")


def utf8_env(**extra):
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
    for key in ("MANPAGER", "PAGER", "MANROFFOPT", "MANOPT", "MAN_KEEP_FORMATTING"):
        env.pop(key, None)
    env.update(extra)
    return env


def render_man(name):
    """The page as `man -l` shows it on an 80-column terminal."""
    return subprocess.run(["man", "-l", page_path(name)], capture_output=True,
                          env=utf8_env(MANWIDTH="80"), timeout=60)


def plain_lines(text):
    """Rendered lines with overstrikes removed, indentation kept."""
    text = re.sub(r".\x08", "", text).translate(TYPOGRAPHIC)
    return [line.rstrip() for line in text.splitlines()]


def section(lines, heading):
    """The lines of one section of a rendered page: from its heading to the
    next line that is not indented."""
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines))
                if lines[i] and not lines[i][0].isspace()), len(lines))
    return lines[start:end]


class ManPages(unittest.TestCase):

    def test_groff_renders_without_warnings(self):
        for name in PAGES:
            with self.subTest(page=name):
                # The pages are plain ASCII, every other character a groff
                # escape, so no preprocessor (-k) is needed to read them: a
                # UTF-8 byte would be read as Latin-1, and not every one of
                # those gets a warning (an accented e would show as two letters).
                with open(page_path(name), "rb") as page:
                    text = page.read()
                self.assertEqual([(number + 1, line) for number, line
                                  in enumerate(text.splitlines()) if not line.isascii()], [])
                done = subprocess.run(
                    ["groff", "-man", "-ww", "-z", "-Tutf8", page_path(name)],
                    capture_output=True, env=utf8_env(), timeout=60)
                self.assertEqual(done.stderr.decode(errors="replace"), "")
                self.assertEqual(done.returncode, 0)

    def test_man_shows_name_line(self):
        for name in PAGES:
            with self.subTest(page=name):
                done = render_man(name)
                self.assertEqual(done.stderr.decode(errors="replace"), "")
                self.assertEqual(done.returncode, 0)
                name_lines = section(plain_lines(done.stdout.decode()), "NAME")
                self.assertTrue(name_lines, "no NAME section")
                self.assertTrue(name_lines[0].split()[:2] == [name, "-"], name_lines[0])

    def test_every_message_and_status_is_named(self):
        for name, (texts, statuses) in PAGES.items():
            lines = plain_lines(render_man(name).stdout.decode())
            collapsed = [" ".join(line.split()) for line in lines]
            for text in texts:
                with self.subTest(page=name, text=text):
                    self.assertTrue(any(text in line for line in collapsed),
                                    f"{text!r} missing from {name}(1)")
            listed = {line.split()[0] for line in section(lines, "EXIT STATUS")
                      if line.split() and line.split()[0].isdigit()}
            with self.subTest(page=name, section="EXIT STATUS"):
                self.assertEqual(listed, set(statuses))

    def test_every_option_of_the_help_is_described(self):
        for name in ["patchb", "patchw"]:
            helped = run.run(name, ["--help"]).stdout.decode()
            options = set(re.findall(r"^ +(--[a-z0-9-]+)", helped, re.M))
            self.assertGreaterEqual(len(options), 10, helped)
            described = {line.split("=")[0].split()[0]
                         for line in section(plain_lines(render_man(name).stdout.decode()),
                                             "OPTIONS")
                         if line.startswith("       --")}
            with self.subTest(page=name):
                self.assertEqual(options, described)

    def test_install_puts_pages_under_share_man(self):
        with tempfile.TemporaryDirectory(prefix="e2e-install-") as dest:
            done = subprocess.run(
                ["cmake", "--install", os.path.abspath(run.BIN_DIR),
                 "--prefix", "/usr/local"],
                capture_output=True, env=dict(os.environ, DESTDIR=dest), timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
            root = os.path.join(dest, "usr", "local")
            for name in PAGES:
                with self.subTest(page=name):
                    installed = os.path.join(root, "share", "man", "man1", name + ".1")
                    with open(installed, "rb") as got, open(page_path(name), "rb") as want:
                        self.assertEqual(got.read(), want.read())
                    self.assertTrue(os.access(os.path.join(root, "bin", name), os.X_OK))


if __name__ == "__main__":
    unittest.main()
