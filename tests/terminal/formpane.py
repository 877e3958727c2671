"""What the terminal tests of patchb and patchw share: the programs, the
form as it should look, and a test case whose helpers fill the form in a
tmux pane and wait for what it shows."""

import os
import sys
import tempfile
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmuxpane import TmuxTestCase  # noqa: E402

BIN_DIR = os.environ.get("BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))

# ANSI colour numbers as the pane reports them for the PC colours used.
RED, CYAN, BRIGHT_WHITE, BLACK = 1, 6, 15, 0

PROMPTS = [
    (6, "ВВЕДИТЕ ФРАГМЕНТ, КОТОРЫЙ МЫ ИЩЕМ:"),
    (10, "А ТЕПЕРЬ СМЕЩЕНИЕ ЗАМЕНЯЕМОГО ЗНАКА ОТ НАЧАЛА ФРАГМЕНТА:"),
    (12, "А ТЕПЕРЬ ASCII-КОД ВСТАВЛЯЕМОГО ЗНАКА:"),
]
FIELD_ROWS = (7, 11, 13)
FIELD_LEFT = 12
WAIT_BOX = ["╔" + "═" * 14 + "╗", "║" + " " * 14 + "║", "║  ПОДОЖДИТЕ.  ║",
            "║" + " " * 14 + "║", "╚" + "═" * 14 + "╝"]
STARS = "*" * 22
SMALL_SCREEN = "The screen must be at least 80x24."


@dataclass(frozen=True)
class Patcher:
    """One of the two programs: its name, the arguments after the file, and
    the filler byte it puts after each character of the fragment (None for
    the byte patcher)."""
    name: str
    extra: tuple
    filler: object

    def command(self, path):
        return [os.path.abspath(os.path.join(BIN_DIR, self.name)), path] + list(self.extra)

    def stored(self, fragment):
        """The bytes the program looks for when `fragment` (bytes) is typed."""
        if self.filler is None:
            return fragment
        return bytes([self.filler]).join(fragment[i:i + 1] for i in range(len(fragment)))


PATCHB = Patcher("patchb", (), None)
PATCHW = Patcher("patchw", ("0",), 0)
PATCHERS = (PATCHB, PATCHW)


def cp866(text):
    return text.encode("cp866")


def put(grid, col, row, text):
    grid[row][col:col + len(text)] = list(text)


def form_screen(prompts, fields=("", "", ""), wait_box=False, below=(), height=25):
    """The screen's rows as text: the form with its first `prompts` prompts,
    the fields as shown, the wait box if drawn, and `below` as the lines
    printed from column 10 of row 17."""
    grid = [[" "] * 80 for _ in range(25)]
    put(grid, 10, 5, "┌" + "─" * 59 + "┐")
    for row in range(6, 15):
        put(grid, 10, row, "│" + " " * 59 + "│")
    put(grid, 10, 15, "└" + "─" * 59 + "┘")
    for (row, prompt) in PROMPTS[:prompts]:
        put(grid, 12, row, prompt)
    for row, text in zip(FIELD_ROWS, fields):
        put(grid, FIELD_LEFT, row, text)
    if wait_box:
        for row, text in enumerate(WAIT_BOX, start=9):
            put(grid, 50, row, text)
    for index, line in enumerate(below):
        put(grid, 10 if index == 0 else 0, 17 + index, line)
    return ["".join(row) for row in grid[:height]]


class FormTestCase(TmuxTestCase):
    maxDiff = None

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="patchers-")
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    # ---- Helpers ----

    def make_file(self, content, name="data"):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as out:
            out.write(content)
        return path

    def start(self, patcher, path, width=80, height=25, env=None):
        return self.start_command(patcher.command(path), width, height, env)

    def start_command(self, command, width=80, height=25, env=None):
        pane = self.tmux.start(command, width=width, height=height, env=env)
        self.addCleanup(pane.kill)
        return pane

    def start_form(self, patcher, path, height=25, command=None, env=None):
        """A patcher (or `command`) whose form waits for the fragment's first
        key."""
        pane = self.start_command(command or patcher.command(path), height=height, env=env)
        self.wait_cursor(pane, (FIELD_LEFT, FIELD_ROWS[0]))
        return pane

    def wait_cursor(self, pane, where):
        pane.wait_for(lambda: pane.cursor() == where, f"the cursor at {where}")

    def field(self, pane, number, width):
        return pane.row(FIELD_ROWS[number])[FIELD_LEFT:FIELD_LEFT + width]

    def press(self, pane, number, send, shown):
        """Sends one key to field `number` and waits until the field shows
        `shown` with the cursor just after it."""
        where = (FIELD_LEFT + len(shown), FIELD_ROWS[number])
        pane.type_until(send, lambda: pane.cursor() == where and
                        self.field(pane, number, len(shown) + 1) == shown + " ",
                        f"field {number} to show {shown!r}")

    def type_text(self, pane, number, text):
        """Types `text` one key at a time into field `number`, which is empty."""
        for end in range(1, len(text) + 1):
            self.press(pane, number, lambda key=text[end - 1]: pane.send_text(key), text[:end])

    def enter(self, pane, number):
        """Ends field `number` with Enter; waits for the next field's cursor,
        or for the wait box after the last field."""
        if number < 2:
            where = (FIELD_LEFT, FIELD_ROWS[number + 1])
            done = lambda: pane.cursor() == where  # noqa: E731
        else:
            done = lambda: "ПОДОЖДИТЕ." in pane.row(11)  # noqa: E731
        pane.type_until(lambda: pane.send_keys("Enter"), done, f"Enter in field {number}")

    def fill_form(self, pane, fragment, offset, code):
        self.fill_from(pane, 0, (fragment, offset, code))

    def fill_from(self, pane, first, texts):
        """Types each of `texts` into the empty fields from number `first` on,
        each ended with Enter."""
        for number, text in enumerate(texts, start=first):
            self.type_text(pane, number, text)
            self.enter(pane, number)

    def assert_screen(self, pane, expected):
        """Waits for the pane to show `expected` (the terminal may still be
        taking in the program's last output when it has ended), then compares
        so that a failure shows the difference."""
        try:
            pane.wait_for(lambda: pane.lines() == expected, "the expected screen")
        except AssertionError:
            pass
        self.assertEqual(pane.lines(), expected)

    def assert_terminal_restored(self, pane):
        self.assertEqual(pane.stty_after(), pane.stty_before())

    def read(self, path):
        with open(path, "rb") as data:
            return data.read()
