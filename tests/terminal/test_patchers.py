"""patchb and patchw on a real terminal under tmux: the form as it is drawn
prompt by prompt, its glyphs and colours, keys typed into it, the report and
the patched file, the refusals, and Ctrl-C during a long scan. Every run
leaves the terminal's settings as it found them."""

import os
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from formpane import (  # noqa: E402
    BLACK, BRIGHT_WHITE, CYAN, FIELD_LEFT, FIELD_ROWS, PATCHB, PATCHERS, PATCHW, RED, SMALL_SCREEN,
    STARS, FormTestCase, Patcher, cp866, form_screen)


class PatchersOnTerminal(FormTestCase):
    # ---- Tests ----

    def test_form_appears_prompt_by_prompt_in_its_colours(self):
        for patcher in PATCHERS:
            with self.subTest(patcher.name):
                path = self.make_file(b"--" + patcher.stored(b"ab") + b"--")
                pane = self.start_form(patcher, path)
                self.assert_screen(pane, form_screen(1))
                self.type_text(pane, 0, "ab")
                self.enter(pane, 0)
                self.assert_screen(pane, form_screen(2, ("ab", "", "")))
                self.type_text(pane, 1, "1")
                self.enter(pane, 1)
                self.assert_screen(pane, form_screen(3, ("ab", "1", "")))
                self.type_text(pane, 2, "88")
                self.enter(pane, 2)
                self.assertEqual(pane.wait_exit(), 0)
                finished = form_screen(3, ("ab", "1", "88"), wait_box=True,
                                       below=(STARS, "ЧИСЛО ЗАМЕН - 1"))
                self.assert_screen(pane, finished)
                cells = pane.cells()
                expected = [
                    ("cleared screen", 0, 0, " ", BRIGHT_WHITE, BLACK),
                    ("right of the form", 75, 10, " ", BRIGHT_WHITE, BLACK),
                    ("frame corner", 10, 5, "┌", RED, BRIGHT_WHITE),
                    ("frame side", 70, 14, "│", RED, BRIGHT_WHITE),
                    ("frame bottom", 40, 15, "─", RED, BRIGHT_WHITE),
                    ("first prompt", 12, 6, "В", RED, BRIGHT_WHITE),
                    ("third prompt", 49, 12, ":", RED, BRIGHT_WHITE),
                    ("second prompt right of the box", 67, 10, ":", RED, BRIGHT_WHITE),
                    ("fragment", 12, 7, "a", RED, BRIGHT_WHITE),
                    ("offset", 12, 11, "1", RED, BRIGHT_WHITE),
                    ("code", 13, 13, "8", RED, BRIGHT_WHITE),
                    ("inside of the form", 30, 14, " ", BRIGHT_WHITE, BRIGHT_WHITE),
                    ("inside beside a field", 40, 8, " ", BRIGHT_WHITE, BRIGHT_WHITE),
                    ("wait box corner", 50, 9, "╔", BRIGHT_WHITE, CYAN),
                    ("wait box side", 65, 11, "║", BRIGHT_WHITE, CYAN),
                    ("wait text", 53, 11, "П", BRIGHT_WHITE, CYAN),
                    ("wait box inside", 60, 12, " ", BRIGHT_WHITE, CYAN),
                    ("report", 10, 17, "*", BRIGHT_WHITE, BLACK),
                    ("count line", 0, 18, "Ч", BRIGHT_WHITE, BLACK),
                    ("bottom row", 79, 24, " ", BRIGHT_WHITE, BLACK),
                ]
                for name, col, row, char, fg, bg in expected:
                    cell = cells[row][col]
                    self.assertEqual((name, cell.char, cell.fg, cell.bg),
                                     (name, char, fg, bg))
                self.wait_cursor(pane, (0, 19))  # the prompt comes below the report
                self.assert_terminal_restored(pane)

    def test_typed_keys_land_as_code_page_866_bytes(self):
        # Cyrillic arrives as UTF-8 and is stored as code page 866; Backspace
        # erases; arrow keys do nothing; Esc and Tab are stored as bytes and
        # shown as their glyphs. A key shown as None changes nothing: the key
        # after it shows where it lands.
        keys = [
            (lambda pane: pane.send_text("П"), "П"),
            (lambda pane: pane.send_text("x"), "Пx"),
            (lambda pane: pane.send_keys("BSpace"), "П"),
            (lambda pane: pane.send_keys("Up"), None),
            (lambda pane: pane.send_keys("Left"), None),
            (lambda pane: pane.send_text("р"), "Пр"),
            (lambda pane: pane.send_keys("Escape"), "Пр←"),
            (lambda pane: pane.send_keys("Tab"), "Пр←○"),
            (lambda pane: pane.send_text("Ё"), "Пр←○Ё"),
        ]
        typed = cp866("Пр") + b"\x1b\t" + cp866("Ё")
        for patcher in PATCHERS:
            with self.subTest(patcher.name):
                match = patcher.stored(typed)
                path = self.make_file(b"<" + match + b">" + match)
                pane = self.start_form(patcher, path)
                for send, shown in keys:
                    if shown is None:
                        send(pane)
                        pane.wait_key_taken()
                        continue
                    self.press(pane, 0, lambda send=send: send(pane), shown)
                self.enter(pane, 0)
                self.fill_from(pane, 1, ("0", "65"))
                self.assertEqual(pane.wait_exit(), 0)
                pane.wait_for_text("ЧИСЛО ЗАМЕН - 2", row=18)
                patched = b"A" + match[1:]
                self.assertEqual(self.read(path), b"<" + patched + b">" + patched)
                self.assert_terminal_restored(pane)

    def test_report_and_patched_file(self):
        cases = [
            # program, file, fragment, offset, code, count, file afterwards
            (PATCHB, b"xxHelloyyHello", "Hello", "1", "88", 2, b"xxHXlloyyHXllo"),
            (PATCHB, b"nothing here", "Hello", "1", "88", 0, b"nothing here"),
            (PATCHW, b"H\0i\0 H\0i\0", "Hi", "2", "33", 2, b"H\0!\0 H\0!\0"),
            # An odd offset replaces a filler byte.
            (Patcher("patchw", ("46",), 46), b"a.b.c|a.b.c", "abc", "3", "45", 2,
             b"a.b-c|a.b-c"),
        ]
        for patcher, content, fragment, offset, code, count, after in cases:
            with self.subTest(f"{patcher.name} {patcher.extra} {fragment}"):
                path = self.make_file(content)
                pane = self.start_form(patcher, path)
                self.fill_form(pane, fragment, offset, code)
                self.assertEqual(pane.wait_exit(), 0)
                self.assert_screen(pane, form_screen(
                    3, (fragment, offset, code), wait_box=True,
                    below=(STARS, f"ЧИСЛО ЗАМЕН - {count}")))
                self.wait_cursor(pane, (0, 19))
                self.assertEqual(self.read(path), after)
                self.assert_terminal_restored(pane)

    def test_negative_offset_is_refused(self):
        for patcher in PATCHERS:
            with self.subTest(patcher.name):
                content = patcher.stored(b"Hello")
                path = self.make_file(content)
                pane = self.start_form(patcher, path)
                self.fill_form(pane, "Hello", "-1", "88")
                self.assertEqual(pane.wait_exit(), 2)
                self.assert_screen(pane, form_screen(3, ("Hello", "-1", "88"), wait_box=True,
                                                     below=("Parameter 2 must be >0.",)))
                self.wait_cursor(pane, (0, 18))
                self.assertEqual(self.read(path), content)
                self.assert_terminal_restored(pane)

    def test_24_rows_are_enough(self):
        for patcher in PATCHERS:
            with self.subTest(patcher.name):
                path = self.make_file(patcher.stored(b"ab"))
                pane = self.start_form(patcher, path, height=24)
                self.fill_form(pane, "ab", "0", "66")
                self.assertEqual(pane.wait_exit(), 0)
                self.assert_screen(pane, form_screen(3, ("ab", "0", "66"), wait_box=True,
                                                     below=(STARS, "ЧИСЛО ЗАМЕН - 1"),
                                                     height=24))
                self.assertEqual(self.read(path), patcher.stored(b"Bb"))
                self.assert_terminal_restored(pane)

    def test_a_terminal_wider_than_255_columns_shows_the_whole_form(self):
        path = self.make_file(b"Hello")
        pane = self.start_command(PATCHB.command(path), width=300, height=30)
        self.wait_cursor(pane, (FIELD_LEFT, FIELD_ROWS[0]))
        self.fill_form(pane, "Hello", "1", "88")
        self.assertEqual(pane.wait_exit(), 0)
        expected = form_screen(3, ("Hello", "1", "88"), wait_box=True,
                               below=(STARS, "ЧИСЛО ЗАМЕН - 1"))
        expected = [line.ljust(300) for line in expected]
        pane.wait_for(lambda: pane.lines()[:25] == expected, "the whole form")
        self.assertEqual(self.read(path), b"HXllo")
        self.assert_terminal_restored(pane)

    def test_keys_that_end_in_a_pipe_are_reported_below_the_form(self):
        # The keys come from a pipe while the form is drawn on the terminal:
        # the message starts at column 10 of row 17 as every other one does,
        # and the file stays as it was.
        cases = [
            # keys, prompts shown, the fields as typed
            ("Hel", 1, ("Hel", "", "")),
            ("Hello\r1\r8", 3, ("Hello", "1", "8")),
        ]
        for keys, prompts, fields in cases:
            with self.subTest(keys=keys):
                path = self.make_file(b"Hello")
                command = ["sh", "-c", 'printf "$2" | exec "$0" "$1"',
                           PATCHB.command(path)[0], path, keys]
                pane = self.start_command(command)
                self.assertEqual(pane.wait_exit(), 3)
                self.assert_screen(pane, form_screen(prompts, fields,
                                                     below=("Keyboard input ended.",)))
                self.wait_cursor(pane, (0, 18))
                self.assertEqual(self.read(path), b"Hello")
                self.assert_terminal_restored(pane)

    def test_small_screen_is_refused(self):
        for patcher, journal in [(PATCHB, False), (PATCHW, False), (PATCHB, True)]:
            with self.subTest(patcher.name, journal=journal):
                content = patcher.stored(b"ab")
                path = self.make_file(content)
                log = path + ".log"
                # A journal asked for is created before the form and removed
                # again when no scan ran.
                extra = ["--undo-log=" + log] if journal else []
                pane = self.start_command(patcher.command(path) + extra, width=60, height=20)
                self.assertEqual(pane.wait_exit(), 3)
                self.assertFalse(os.path.exists(log))
                pane.wait_for_text(SMALL_SCREEN, row=0)
                lines = pane.lines()
                self.assertEqual(lines[0].rstrip(), SMALL_SCREEN)
                self.assertEqual("".join(lines[1:]).strip(), "", "nothing drawn")
                self.assertEqual(self.read(path), content)
                self.assert_terminal_restored(pane)

    def test_ctrl_c_stops_a_long_scan(self):
        # A sparse file of 1 TiB with three matches at its start: the scan
        # passes them at once and then reads holes for a long time. Ctrl-C
        # must still work after the scan has been stopped and continued.
        size = 1 << 40
        percent = re.compile(r" {5}[ \d]{2}\d% {5}")
        cases = [(PATCHB, False), (PATCHW, False), (PATCHB, True)]
        for patcher, stop_first in cases:
            with self.subTest(f"{patcher.name}{' after a stop' if stop_first else ''}"):
                match = patcher.stored(b"Hello")
                head = match + b"." + match + b"." * 5000 + match
                path = os.path.join(self.folder, "big")
                with open(path, "wb") as out:
                    out.write(head)
                    out.truncate(size)
                pane = self.start_form(patcher, path)
                self.fill_form(pane, "Hello", "1", "88")
                pane.wait_for(lambda: percent.fullmatch(pane.row(12)[51:65]),
                              "the percentage in the wait box")
                self.assertEqual(pane.row(12)[59], "%", "centred in the box")
                cell = pane.cell(59, 12)
                self.assertEqual((cell.fg, cell.bg), (BRIGHT_WHITE, CYAN))
                if stop_first:
                    pane.signal(signal.SIGTSTP)
                    pane.wait_for(lambda: pane.process_state() == "T", "the program to stop")
                    self.assertEqual(pane.stty_now(), pane.stty_before(), "restored while stopped")
                    pane.signal(signal.SIGCONT)
                    pane.wait_for(lambda: pane.stty_now() != pane.stty_before(), "raw mode again")
                pane.send_text("zz")  # echo stays off: nothing lands on the form
                pane.send_keys("C-c")
                self.assertEqual(pane.wait_exit(), 128 + signal.SIGINT)
                self.assert_screen(pane, form_screen(
                    3, ("Hello", "1", "88"), wait_box=True,
                    below=(STARS, "ЧИСЛО ЗАМЕН - 3", "Interrupted.")))
                # The percentage is gone and its row is the wait box's again.
                cells = pane.cells()
                self.assertEqual([(cell.fg, cell.bg) for cell in cells[12][51:65]],
                                 [(BRIGHT_WHITE, CYAN)] * 14)
                self.assertEqual(os.path.getsize(path), size)
                with open(path, "rb") as data:
                    patched = data.read(len(head))
                self.assertEqual(patched, head.replace(match, match[:1] + b"X" + match[2:]))
                self.assert_terminal_restored(pane)
                os.remove(path)

if __name__ == "__main__":
    unittest.main()
