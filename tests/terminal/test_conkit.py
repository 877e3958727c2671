"""The console kit on a real terminal: con_driver (frames, colours, glyph
samples, one input field, a message of the typed bytes at (10, 17)) under
tmux."""

import os
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tmuxpane import TmuxTestCase  # noqa: E402

BIN_DIR = os.environ.get("BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
DRIVER = os.path.abspath(os.path.join(BIN_DIR, "con_driver"))

# ANSI colour numbers as the pane reports them.
RED, CYAN, BLUE, BRIGHT_GREEN, BRIGHT_YELLOW, BRIGHT_WHITE, BLACK = 1, 6, 4, 10, 11, 15, 0

CONTROL_GLYPHS = "☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼"
OTHER_GLYPHS = "╔═╗║╚╝┌─┐│└┘░▒▓█ АБВЯабпрсяЁё№■ |\u00a0| ⌂"

FIELD_ROW = 7
FIELD_LEFT = 12


class ConsoleKitOnTerminal(TmuxTestCase):
    def start(self, width=80, height=25):
        pane = self.tmux.start([DRIVER], width=width, height=height)
        self.addCleanup(pane.kill)
        return pane

    def start_waiting(self, width=80, height=25):
        """A driver whose field waits for its first key."""
        pane = self.start(width, height)
        pane.wait_for_text("TYPE:", row=6)
        pane.wait_for(lambda: pane.cursor() == (FIELD_LEFT, FIELD_ROW), "the field's cursor")
        return pane

    def field(self, pane, width=8):
        return pane.row(FIELD_ROW)[FIELD_LEFT:FIELD_LEFT + width]

    def type_into_field(self, pane, send, expected):
        """Sends one key and waits for the field to read `expected`."""
        pane.type_until(send, lambda: self.field(pane, len(expected) + 1) == expected + " ",
                        f"the field to read {expected!r}")

    def finish(self, pane, expected_message):
        pane.type_until(lambda: pane.send_keys("Enter"),
                        lambda: expected_message in pane.row(17), "the message")
        self.assertEqual(pane.wait_exit(), 0)
        self.assertEqual(pane.row(17)[:10 + len(expected_message)],
                         " " * 10 + expected_message)
        self.assertEqual(pane.stty_after(), pane.stty_before())

    def test_glyphs_and_colours(self):
        pane = self.start_waiting()
        lines = pane.lines()
        self.assertEqual(lines[1][2:2 + len(CONTROL_GLYPHS)], CONTROL_GLYPHS)
        self.assertEqual(lines[2][2:2 + len(OTHER_GLYPHS)], OTHER_GLYPHS)
        self.assertEqual(lines[3][2:4], " ♪")  # 00h a blank, 0Dh its glyph
        self.assertEqual(lines[24], "BOTTOM ROW".ljust(79) + "Z")  # nothing scrolled
        self.assertEqual(lines[0].strip(), "")
        self.assertEqual(lines[5][10:12], "┌─")
        self.assertEqual(lines[9][50:66], "╔" + "═" * 14 + "╗")
        self.assertEqual(lines[11][50:66], "║  WAITING     ║")
        cells = pane.cells()
        expected = [
            ("cleared area", 40, 20, " ", BRIGHT_WHITE, BLACK),
            ("control samples", 2, 1, "☺", BRIGHT_YELLOW, BLUE),
            ("box samples", 2, 2, "╔", BRIGHT_GREEN, BLACK),
            ("code 00h on white", 2, 3, " ", RED, BRIGHT_WHITE),
            ("single frame corner", 10, 5, "┌", RED, BRIGHT_WHITE),
            ("prompt", 12, 6, "T", RED, BRIGHT_WHITE),
            ("frame inside", 30, 12, " ", BRIGHT_WHITE, BRIGHT_WHITE),
            ("double frame corner", 50, 9, "╔", BRIGHT_WHITE, CYAN),
            ("double frame inside", 60, 12, " ", BRIGHT_WHITE, CYAN),
            ("bottom row", 0, 24, "B", BRIGHT_WHITE, RED),
        ]
        for name, col, row, char, fg, bg in expected:
            with self.subTest(name):
                self.assertEqual(cells[row][col].char, char)
                self.assertEqual((cells[row][col].fg, cells[row][col].bg), (fg, bg))
        self.assertNotEqual(pane.stty_now(), pane.stty_before(), "raw mode while waiting")
        self.finish(pane, "KEYS")

    def test_keys_land_as_code_page_866_bytes(self):
        pane = self.start_waiting()
        self.type_into_field(pane, lambda: pane.send_text("П"), "П")
        self.type_into_field(pane, lambda: pane.send_text("x"), "Пx")
        self.type_into_field(pane, lambda: pane.send_keys("BSpace"), "П")
        pane.send_keys("Up")  # does nothing; the next key lands next to П
        self.type_into_field(pane, lambda: pane.send_text("я"), "Пя")
        self.type_into_field(pane, lambda: pane.send_keys("C-c"), "Пя♥")  # a key, no signal
        self.type_into_field(pane, lambda: pane.send_keys("Escape"), "Пя♥←")
        self.type_into_field(pane, lambda: pane.send_text("?"), "Пя♥←?")
        self.assertEqual(pane.cell(FIELD_LEFT, FIELD_ROW).fg, RED)
        self.finish(pane, "KEYS 8F EF 03 1B 3F")
        self.assertEqual(pane.cursor(), (0, 18), "the prompt comes below the message")

    def test_the_terminals_own_erase_character_is_backspace(self):
        # Ctrl-B made the erase character before the start: it erases, and
        # Ctrl-H and 7Fh still do.
        command = ["sh", "-c", 'old=$(stty -g); stty erase "^B"; "$0"; status=$?; '
                   'stty "$old"; exit $status', DRIVER]
        pane = self.tmux.start(command)
        self.addCleanup(pane.kill)
        pane.wait_for_text("TYPE:", row=6)
        pane.wait_for(lambda: pane.cursor() == (FIELD_LEFT, FIELD_ROW), "the field's cursor")
        self.type_into_field(pane, lambda: pane.send_text("a"), "a")
        self.type_into_field(pane, lambda: pane.send_text("b"), "ab")
        self.type_into_field(pane, lambda: pane.send_keys("C-b"), "a")
        self.type_into_field(pane, lambda: pane.send_text("c"), "ac")
        self.type_into_field(pane, lambda: pane.send_keys("C-h"), "a")
        self.type_into_field(pane, lambda: pane.send_text("d"), "ad")
        self.type_into_field(pane, lambda: pane.send_keys("BSpace"), "a")
        self.finish(pane, "KEYS 61")

    def test_terminal_restored_after_sigterm_in_a_key_wait(self):
        pane = self.start_waiting()
        pane.signal(signal.SIGTERM)
        self.assertEqual(pane.wait_exit(), 128 + signal.SIGTERM)
        self.assertEqual(pane.stty_after(), pane.stty_before())
        self.assertIn("TYPE:", pane.row(6), "the drawing stays")
        self.assertEqual(pane.cursor(), (0, 17), "the prompt comes below the form")

    def test_stop_and_continue(self):
        pane = self.start_waiting()
        pane.signal(signal.SIGTSTP)
        pane.wait_for(lambda: pane.process_state() == "T", "the program to stop")
        self.assertEqual(pane.stty_now(), pane.stty_before(), "restored while stopped")
        pane.reset_terminal()
        pane.wait_for(lambda: "TYPE:" not in pane.text(), "the pane to be cleared")
        pane.signal(signal.SIGCONT)
        pane.wait_for_text("TYPE:", row=6)
        pane.wait_for(lambda: pane.stty_now() != pane.stty_before(), "raw mode again")
        self.assertEqual(pane.row(11)[50:66], "║  WAITING     ║")
        self.type_into_field(pane, lambda: pane.send_text("a"), "a")
        self.finish(pane, "KEYS 61")

    def test_window_change_redraws(self):
        pane = self.start_waiting()
        pane.reset_terminal()
        pane.wait_for(lambda: "TYPE:" not in pane.text(), "the pane to be cleared")
        pane.signal(signal.SIGWINCH)
        pane.wait_for_text("TYPE:", row=6)
        self.assertEqual(pane.row(24), "BOTTOM ROW".ljust(79) + "Z")
        self.assertEqual(pane.cell(50, 9).bg, CYAN)
        self.type_into_field(pane, lambda: pane.send_text("b"), "b")
        self.finish(pane, "KEYS 62")

    def test_a_resize_just_before_the_wait_is_not_lost(self):
        # The driver raises SIGWINCH after its redraw check and before it
        # waits, once the trigger file exists: the redraw must come at once,
        # not after the next key. With the keys from the terminal, then from
        # a pipe.
        for piped in (False, True):
            with self.subTest(piped=piped), tempfile.TemporaryDirectory() as folder:
                trigger = os.path.join(folder, "winch")
                env = {"CON_DRIVER_WINCH": trigger}
                if piped:
                    fifo = os.path.join(folder, "keys")
                    os.mkfifo(fifo)
                    pane = self.tmux.start(["sh", "-c", 'exec "$0" < "$1"', DRIVER, fifo],
                                           env=env)
                    self.addCleanup(pane.kill)
                    keys = os.open(fifo, os.O_WRONLY)
                    self.addCleanup(os.close, keys)
                    pane.wait_for_text("TYPE:", row=6)
                else:
                    pane = self.tmux.start([DRIVER], env=env)
                    self.addCleanup(pane.kill)
                    pane.wait_for(lambda: pane.cursor() == (FIELD_LEFT, FIELD_ROW), "the field")
                pane.reset_terminal()
                pane.wait_for(lambda: "TYPE:" not in pane.text(), "the pane to be cleared")
                open(trigger, "w").close()
                if piped:
                    os.write(keys, b"\x00\x48")  # an extended key: changes nothing
                else:
                    pane.send_keys("Up")
                pane.wait_for_text("TYPE:", row=6)
                self.assertFalse(os.path.exists(trigger), "the signal was raised")

    def test_small_window_is_refused(self):
        pane = self.start(width=60, height=20)
        self.assertEqual(pane.wait_exit(), 3)
        self.assertEqual(pane.row(0).rstrip(), "The screen must be at least 80x24.")
        self.assertNotIn("TYPE:", pane.text())
        self.assertEqual(pane.stty_after(), pane.stty_before())

    def test_24_rows_are_enough(self):
        pane = self.start_waiting(height=24)
        self.assertNotIn("BOTTOM", pane.text())  # the 25th row lives in the grid only
        self.assertEqual(pane.row(9)[50:66], "╔" + "═" * 14 + "╗")
        self.type_into_field(pane, lambda: pane.send_text("Ё"), "Ё")
        self.finish(pane, "KEYS F0")


if __name__ == "__main__":
    unittest.main()
