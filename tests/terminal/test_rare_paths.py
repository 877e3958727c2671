"""patchb on the paths a real terminal takes now and then: a paste, standard
output redirected or a pipe whose reader has gone, a window resized, stops
from outside and from the keyboard, signals ignored from the start, keys
typed ahead of the form or during the scan. Each run leaves the terminal as
it found it."""

import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from formpane import (  # noqa: E402
    BLACK, BRIGHT_WHITE, CYAN, FIELD_LEFT, FIELD_ROWS, PATCHB, STARS, FormTestCase, form_screen)

PERCENT = re.compile(r" {5}[ \d]{2}\d% {5}")


def report_bytes(count):
    return (STARS + "\n" + f"ЧИСЛО ЗАМЕН - {count}\n").encode("cp866")


class RarePaths(FormTestCase):
    maxDiff = None

    def program(self):
        return PATCHB.command("")[0]

    def sh(self, script, *args):
        """A command line that runs `script` with sh, $0, $1 ... being `args`."""
        return ["sh", "-c", script] + [str(arg) for arg in args]

    def paste(self, pane, text, raw=False):
        """Pastes `text` as a terminal does: bracketed when the program asked
        for it, each LF sent as CR, or with `raw` every byte as it is (as
        terminals that keep LF or CR LF do)."""
        self.tmux.tmux("set-buffer", "-b", "clip", text)
        self.tmux.tmux("paste-buffer", "-p", *(["-r"] if raw else []), "-b", "clip",
                       "-t", pane.name)

    def long_scan(self, pane_path):
        """A sparse file of 1 TiB with one match at its start: the scan passes
        it at once and then reads holes for a long time."""
        with open(pane_path, "wb") as out:
            out.write(b"Hello")
            out.truncate(1 << 40)

    def stop_scan(self, pane):
        pane.send_keys("C-c")
        self.assertEqual(pane.wait_exit(), 128 + signal.SIGINT)

    # ---- Tests ----

    def test_a_paste_is_taken_whole_and_its_line_ends_end_the_fields(self):
        cases = [
            # what is pasted at the first field, sent as it is or not, then
            # what is typed
            ("one field", "Hello", False, ("\r", "1\r", "88\r")),
            ("the whole form", "Hello\n1\n88\n", False, ()),
            ("the whole form with LF line ends", "Hello\n1\n88\n", True, ()),
            ("the whole form with CR LF line ends", "Hello\r\n1\r\n88\r\n", True, ()),
        ]
        for name, pasted, raw, typed in cases:
            with self.subTest(name):
                path = self.make_file(b"xxHelloyyHello")
                pane = self.start_form(PATCHB, path)
                self.paste(pane, pasted, raw)
                if typed:
                    pane.wait_for(lambda: self.field(pane, 0, 6) == "Hello ", "the pasted text")
                    for number, keys in enumerate(typed):
                        if keys[:-1]:
                            self.type_text(pane, number, keys[:-1])
                        self.enter(pane, number)
                self.assertEqual(pane.wait_exit(), 0)
                pane.wait_for_text("ЧИСЛО ЗАМЕН - 2", row=18)
                self.assertEqual(self.read(path), b"xxHXlloyyHXllo")
                self.assert_terminal_restored(pane)

    def test_a_paste_longer_than_one_read_is_taken_whole_with_its_esc(self):
        # 100 characters with an Esc among them, then the offset and the
        # code: the keyboard gives it in more than one read, and no byte of
        # it may be taken for keys typed ahead or for the start of a key.
        fragment = "".join(chr(ord("a") + index % 26) for index in range(100))
        fragment = fragment[:70] + "\x1b" + fragment[70:]
        stored = fragment.encode("ascii")
        path = self.make_file(b"<" + stored + b">")
        pane = self.start_form(PATCHB, path)
        self.paste(pane, fragment + "\n0\n66\n")
        self.assertEqual(pane.wait_exit(), 0)
        pane.wait_for_text("ЧИСЛО ЗАМЕН - 1", row=18)
        self.assertEqual(self.read(path), b"<B" + stored[1:] + b">")
        self.assert_terminal_restored(pane)

    def test_a_paste_after_a_stop_is_taken_whole(self):
        # The stop turns bracketed paste off with the other modes; the
        # continue must turn it on again, or the pasted line ends would be
        # taken for keys typed ahead.
        path = self.make_file(b"Hello")
        pane = self.start_form(PATCHB, path)
        raw = pane.stty_now()
        pane.signal(signal.SIGTSTP)
        pane.wait_for(lambda: pane.process_state() == "T", "the program to stop")
        pane.signal(signal.SIGCONT)
        pane.wait_for(lambda: pane.stty_now() == raw, "raw mode again")
        # A key drawn after the redraw: the modes set with it are in force.
        self.type_text(pane, 0, "H")
        self.paste(pane, "ello\n1\n88\n")
        self.assertEqual(pane.wait_exit(), 0)
        pane.wait_for_text("ЧИСЛО ЗАМЕН - 1", row=18)
        self.assertEqual(self.read(path), b"HXllo")
        self.assert_terminal_restored(pane)

    def test_form_on_the_terminal_when_standard_output_is_redirected(self):
        path = self.make_file(b"Hello")
        log = os.path.join(self.folder, "log")
        command = self.sh('exec "$0" "$1" > "$2"', self.program(), path, log)
        pane = self.start_form(PATCHB, path, command=command)
        self.assertEqual(pane.lines(), form_screen(1))
        self.fill_form(pane, "Hello", "1", "88")
        self.assertEqual(pane.wait_exit(), 0)
        self.assertEqual(self.read(log), report_bytes(1), "the report in the scripting form")
        self.assertEqual(pane.row(17).strip(), "", "no report on the form")
        self.assertEqual(self.read(path), b"HXllo")
        self.assert_terminal_restored(pane)

    def test_a_gone_reader_ends_the_program_by_sigpipe_with_the_terminal_restored(self):
        path = self.make_file(b"Hello")
        status = os.path.join(self.folder, "status")
        command = ["bash", "-c", '"$0" "$1" | true; echo "${PIPESTATUS[0]}" > "$2"',
                   self.program(), path, status]
        pane = self.start_form(PATCHB, path, command=command)
        self.fill_form(pane, "Hello", "1", "88")
        self.assertEqual(pane.wait_exit(), 0)
        self.assertEqual(self.read(status), f"{128 + signal.SIGPIPE}\n".encode())
        self.assertEqual(self.read(path), b"HXllo")
        self.assert_terminal_restored(pane)

    def test_a_real_resize_redraws_the_form(self):
        path = self.make_file(b"Hello")
        pane = self.start_form(PATCHB, path)
        self.type_text(pane, 0, "He")
        pane.reset_terminal()
        pane.wait_for(lambda: "ВВЕДИТЕ" not in pane.text(), "the pane to be cleared")
        pane.resize(90, 30)
        pane.wait_for(lambda: pane.lines()[:25] == [line.ljust(90) for line in
                                                     form_screen(1, ("He", "", ""))],
                      "the form drawn again")
        self.type_text_after(pane, "He", "llo")
        self.enter(pane, 0)
        self.fill_from(pane, 1, ("1", "88"))
        self.assertEqual(pane.wait_exit(), 0)
        self.assertEqual(self.read(path), b"HXllo")
        self.assert_terminal_restored(pane)

    def type_text_after(self, pane, shown, text):
        for end in range(1, len(text) + 1):
            self.press(pane, 0, lambda key=text[end - 1]: pane.send_text(key),
                       shown + text[:end])

    def test_a_window_change_during_the_scan_redraws_the_form_and_the_wait_box(self):
        path = os.path.join(self.folder, "big")
        self.long_scan(path)
        pane = self.start_form(PATCHB, path)
        self.fill_form(pane, "Hello", "1", "88")
        pane.wait_for(lambda: PERCENT.fullmatch(pane.row(12)[51:65]), "the percentage")
        pane.reset_terminal()
        pane.wait_for(lambda: "ПОДОЖДИТЕ." not in pane.text(), "the pane to be cleared")
        pane.resize(80, 24)
        pane.wait_for(lambda: "ПОДОЖДИТЕ." in pane.row(11) and "ВВЕДИТЕ" in pane.row(6),
                      "the form and the wait box drawn again")
        self.stop_scan(pane)
        self.assert_terminal_restored(pane)

    def test_stop_signals_from_outside_and_from_the_keyboard(self):
        # SIGSTOP cannot be caught: on SIGCONT the program must still take
        # raw mode again (whoever had the terminal may have changed it) and
        # redraw. A second Ctrl-Z after the first restores the terminal again.
        path = self.make_file(b"Hello")
        # After the program, a line longer than the screen: it wraps only if
        # the program turned wrapping back on, stops or not.
        command = self.sh('"$0" "$1"; status=$?; printf "%0100d" 0; exit $status',
                          self.program(), path)
        pane = self.start_form(PATCHB, path, command=command)
        raw = pane.stty_now()
        pane.signal_group(signal.SIGSTOP)
        pane.wait_for(lambda: pane.process_state() == "T", "the program to stop")
        subprocess.run(["stty", "-F", pane.tty(), pane.stty_before()], check=True, timeout=10)
        pane.reset_terminal()
        pane.wait_for(lambda: "ВВЕДИТЕ" not in pane.text(), "the pane to be cleared")
        pane.signal_group(signal.SIGCONT)
        pane.wait_for_text("ВВЕДИТЕ", row=6)
        pane.wait_for(lambda: pane.stty_now() == raw, "raw mode again")
        for _ in range(2):
            pane.signal_group(signal.SIGTSTP)
            pane.wait_for(lambda: pane.process_state() == "T", "the program to stop")
            self.assertEqual(pane.stty_now(), pane.stty_before(), "restored while stopped")
            pane.signal_group(signal.SIGCONT)
            pane.wait_for(lambda: pane.stty_now() == raw, "raw mode again")
        self.fill_form(pane, "Hello", "1", "88")
        self.assertEqual(pane.wait_exit(), 0)
        self.assertEqual(self.read(path), b"HXllo")
        self.assert_terminal_restored(pane)
        pane.wait_for(lambda: pane.row(20).rstrip() == "0" * 20, "the long line wrapped")
        self.assertEqual(pane.row(19), "0" * 80)

    def test_a_scan_stopped_as_it_continues_ends_on_the_screen_in_its_colours(self):
        # SIGINT waits while the program is stopped and comes with SIGCONT:
        # the scan ends before it shows its progress again, and what it
        # draws then (the progress row cleared, the report) must not take
        # the colours the stop put back.
        path = os.path.join(self.folder, "big")
        self.long_scan(path)
        pane = self.start_form(PATCHB, path)
        self.fill_form(pane, "Hello", "1", "88")
        pane.wait_for(lambda: PERCENT.fullmatch(pane.row(12)[51:65]), "the percentage")
        pane.signal(signal.SIGTSTP)
        pane.wait_for(lambda: pane.process_state() == "T", "the program to stop")
        pane.signal(signal.SIGINT)
        pane.signal(signal.SIGCONT)
        self.assertEqual(pane.wait_exit(), 128 + signal.SIGINT)
        self.assertEqual(pane.lines(), form_screen(
            3, ("Hello", "1", "88"), wait_box=True,
            below=(STARS, "ЧИСЛО ЗАМЕН - 1", "Interrupted.")))
        cells = pane.cells()
        self.assertEqual([(cell.fg, cell.bg) for cell in cells[12][51:65]],
                         [(BRIGHT_WHITE, CYAN)] * 14, "the wait box's empty row")
        self.assertEqual([(cell.fg, cell.bg) for cell in cells[17][10:32]],
                         [(BRIGHT_WHITE, BLACK)] * 22, "the report")
        self.assert_terminal_restored(pane)

    def flag(self, pane, name):
        return self.tmux.tmux("display-message", "-p", "-t", pane.name,
                              "#{" + name + "}").strip()

    def test_screen_modes_are_put_back_while_stopped_and_after_the_end(self):
        # Wrapping is off while the form is drawn; a stop turns it on again
        # until the continue, and after the end a paste reaches the shell
        # without the marks of bracketed paste.
        path = self.make_file(b"Hello")
        pasted = os.path.join(self.folder, "pasted")
        command = self.sh('"$0" "$1"; status=$?; echo READY; head -n 1 > "$2"; exit $status',
                          self.program(), path, pasted)
        pane = self.start_form(PATCHB, path, command=command)
        raw = pane.stty_now()
        self.assertEqual(self.flag(pane, "wrap_flag"), "0", "no wrapping while drawn")
        pane.signal_group(signal.SIGTSTP)
        pane.wait_for(lambda: pane.process_state() == "T", "the program to stop")
        pane.wait_for(lambda: self.flag(pane, "wrap_flag") == "1", "wrapping while stopped")
        self.assertEqual(self.flag(pane, "cursor_flag"), "1", "the cursor shown while stopped")
        pane.signal_group(signal.SIGCONT)
        pane.wait_for(lambda: pane.stty_now() == raw, "raw mode again")
        pane.wait_for(lambda: self.flag(pane, "wrap_flag") == "0", "no wrapping once continued")
        self.fill_form(pane, "Hello", "1", "88")
        pane.wait_for_text("READY", row=19)
        self.assertEqual(self.flag(pane, "wrap_flag"), "1", "wrapping after the end")
        self.assertEqual(self.flag(pane, "cursor_flag"), "1", "the cursor shown after the end")
        self.paste(pane, "after\n")
        self.assertEqual(pane.wait_exit(), 0)
        self.assertEqual(self.read(pasted), b"after\n")
        self.assertEqual(self.read(path), b"HXllo")
        self.assert_terminal_restored(pane)

    def test_signals_that_end_the_program_restore_the_terminal(self):
        # In the form and during the scan alike: the terminal's modes as
        # found, the form left on the screen and the prompt below it (no
        # message followed the drawing). SIGQUIT comes from Ctrl-\ during
        # the scan, when the signal keys are on.
        cases = [
            ("in the form", signal.SIGTERM),
            ("in the form", signal.SIGHUP),
            ("during the scan", signal.SIGQUIT),
            ("during the scan", signal.SIGHUP),
        ]
        for moment, number in cases:
            with self.subTest(moment, signal=number.name):
                scan = moment == "during the scan"
                path = os.path.join(self.folder, "big")
                if scan:
                    self.long_scan(path)
                else:
                    self.make_file(b"Hello", name="big")
                command = self.sh('ulimit -c 0; exec "$0" "$1"', self.program(), path)
                pane = self.start_form(PATCHB, path, command=command)
                if scan:
                    self.fill_form(pane, "Hello", "1", "88")
                    pane.wait_for(lambda: PERCENT.fullmatch(pane.row(12)[51:65]),
                                  "the percentage")
                if number == signal.SIGQUIT:
                    pane.send_keys("C-\\")
                else:
                    pane.signal(number)
                self.assertEqual(pane.wait_exit(), 128 + number)
                self.assert_terminal_restored(pane)
                self.assertEqual(pane.row(6)[12:19], "ВВЕДИТЕ", "the form stays")
                self.assertEqual("ПОДОЖДИТЕ." in pane.row(11), scan)
                self.wait_cursor(pane, (0, 17))
                os.remove(path)

    def test_a_restoring_handler_that_cannot_be_installed_touches_nothing(self):
        # sigaction made to fail for one of the signals whose handler would
        # restore the terminal: the program must say so and end before it
        # draws or changes a terminal mode, the file untouched.
        library = os.path.abspath(os.path.join(os.path.dirname(self.program()),
                                               "fail_sigaction.so"))
        for number in (signal.SIGTSTP, signal.SIGINT, signal.SIGPIPE):
            with self.subTest(signal=number.name):
                path = self.make_file(b"Hello")
                pane = self.start_command(PATCHB.command(path),
                                          env={"LD_PRELOAD": library,
                                               "FAIL_SIGACTION": str(int(number))})
                self.assertEqual(pane.wait_exit(), 3)
                pane.wait_for_text("patchb: cannot catch the signals that restore the terminal",
                                   row=0)
                self.assertEqual("".join(pane.lines()[1:]).strip(), "", "nothing drawn")
                self.assert_terminal_restored(pane)
                self.assertEqual(self.read(path), b"Hello")

    def test_signals_ignored_at_the_start_stay_ignored(self):
        path = self.make_file(b"Hello")
        command = [sys.executable, "-c",
                   "import os, signal, sys\n"
                   "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
                   "os.execv(sys.argv[1], sys.argv[1:])\n", self.program(), path]
        pane = self.start_form(PATCHB, path, command=command)
        pane.signal(signal.SIGHUP)
        self.fill_form(pane, "Hello", "1", "88")  # still there, still reading keys
        self.assertEqual(pane.wait_exit(), 0)
        self.assertEqual(self.read(path), b"HXllo")

    def test_keys_typed_before_the_form_reads_are_discarded(self):
        # The program starts only once the test says so; the keys typed before
        # wait in the terminal and must not reach the field.
        path = self.make_file(b"QAQ")
        fifo = os.path.join(self.folder, "go")
        os.mkfifo(fifo)
        command = self.sh('read -r _ < "$0"; exec "$1" "$2"', fifo, self.program(), path)
        pane = self.start_command(command)
        pane.send_text("xyz")
        pane.wait_for_text("xyz")
        with open(fifo, "w", encoding="ascii") as go:
            go.write("\n")
        self.wait_cursor(pane, (FIELD_LEFT, FIELD_ROWS[0]))
        self.type_text(pane, 0, "Q")
        self.assertEqual(self.field(pane, 0, 4), "Q   ")
        self.enter(pane, 0)
        self.fill_from(pane, 1, ("1", "66"))
        self.assertEqual(pane.wait_exit(), 0)
        self.assertEqual(self.read(path), b"QBQ")

    def test_keys_typed_during_the_scan_do_not_reach_the_shell(self):
        path = os.path.join(self.folder, "big")
        self.long_scan(path)
        pane = self.start_form(PATCHB, path)
        self.fill_form(pane, "Hello", "1", "88")
        pane.wait_for(lambda: PERCENT.fullmatch(pane.row(12)[51:65]), "the percentage")
        pane.send_text("echo typed\r")
        pane.wait_for(lambda: pane.input_pending() >= 11, "the keys to wait in the terminal")
        # Not Ctrl-C: the terminal itself discards the keys typed before it.
        pane.signal(signal.SIGTERM)
        self.assertEqual(pane.wait_exit(), 128 + signal.SIGTERM)
        self.assert_terminal_restored(pane)
        # In line mode the terminal counts whole lines only: look in raw mode.
        subprocess.run(["stty", "-F", pane.tty(), "-icanon"], check=True, timeout=10)
        self.assertEqual(pane.input_pending(), 0, "nothing left for the shell to read")


if __name__ == "__main__":
    unittest.main()
