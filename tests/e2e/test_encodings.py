"""End-to-end tests of the encodings of --fragment: text converted into any
encoding iconv knows, checked against files that the iconv command writes;
the locale's own coding (KOI8-R, ISO-8859-1, code page 866, a locale that is
not installed); the warning for UTF-8 typed in an ASCII locale; refusals."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import run  # noqa: E402

UTF8 = dict(os.environ, LC_ALL="C.UTF-8")
PLAIN = dict(os.environ, LC_ALL="C")


def iconv(text, encoding, source="UTF-8"):
    """`text` (str) as the iconv command writes it in `encoding`."""
    return subprocess.run(["iconv", "-f", source, "-t", encoding], input=text.encode(),
                          capture_output=True, check=True, timeout=30).stdout


def patch(args, path, env, program="patchb"):
    """Runs a patcher in the option mode with `args` on `path`."""
    operands = [path] + (["0"] if program == "patchw" else [])
    return run.run(program, args + operands, subprocess.DEVNULL, env=env)


class Encodings(unittest.TestCase):
    # The text of the files; the word looked for, Cyrillic and Latin.
    TEXT = "Начало: Привет, World! Привет.\n"
    WORDS = ["Привет", "World", "Привет, World"]
    ENCODINGS = ["CP866", "CP1251", "KOI8-R", "CP1125", "UTF-16LE", "UTF-16BE", "UTF-8"]

    def test_text_matches_where_iconv_put_it(self):
        for encoding in self.ENCODINGS:
            content = iconv(self.TEXT, encoding)
            for word in self.WORDS:
                with self.subTest(encoding=encoding, word=word), run.scratch() as folder:
                    path = os.path.join(folder, "FILE")
                    run.write_file(path, content)
                    # The last byte of each match becomes '#': the offset is
                    # the word's length in the encoding, less one.
                    encoded = iconv(word, encoding)
                    offset = len(encoded) - 1
                    done = patch([f"--encoding={encoding}", f"--fragment={word}",
                                  f"--offset={offset}", "--code=35", "--list"], path, UTF8)
                    expected = bytearray(content)
                    lines = b""
                    at = content.find(encoded)
                    while at >= 0:
                        lines += b"%d %02X 23\n" % (at + offset, content[at + offset])
                        expected[at + offset] = 0x23
                        at = content.find(encoded, at + 1)
                    count = lines.count(b"\n")
                    self.assertGreater(count, 0)
                    self.assertEqual((done.stdout, done.stderr, done.returncode),
                                     (lines + b"%d\n" % count, b"", 0))
                    self.assertEqual(run.read_file(path), bytes(expected))

    def test_cp1251_word_in_a_file_made_by_iconv(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            run.write_file(path, iconv("Привет, мир", "CP1251"))
            done = patch(["--encoding=CP1251", "--fragment=Привет", "--offset=0", "--code=0x3F",
                          "--dry-run", "--list"], path, UTF8)
            self.assertEqual((done.stdout, done.stderr, done.returncode),
                             (b"0 CF 3F\n1\n", b"", 0))
            # Without it, the same word is code page 866 and matches nothing.
            done = patch(["--fragment=Привет", "--offset=0", "--code=0x3F"], path, UTF8)
            self.assertEqual((done.stdout, done.returncode), (b"0\n", 1))
            self.assertEqual(run.read_file(path), iconv("Привет, мир", "CP1251"))

    def test_code_page_866_by_name_is_the_default(self):
        # The console's table: a picture glyph is its control code, which
        # iconv's CP866 would refuse.
        for option in [[], ["--encoding=cp866"], ["--encoding=IBM866"]]:
            with self.subTest(option=option), run.scratch() as folder:
                path = os.path.join(folder, "FILE")
                run.write_file(path, b"x\x01\x8f!")
                done = patch(option + ["--fragment=☺П", "--offset=1", "--code=65"], path, UTF8)
                self.assertEqual((done.stdout, done.stderr, done.returncode), (b"1\n", b"", 0))
                self.assertEqual(run.read_file(path), b"x\x01A!")

    def test_refusals_before_the_file_is_opened(self):
        try_b = b"Try 'patchb --help' for more information.\n"
        cases = [
            (["--encoding=CP9999", "--fragment=a"],
             b"patchb: --encoding: 'CP9999' is not an encoding iconv knows (see iconv -l)\n"),
            (["--encoding=CP1251//TRANSLIT", "--fragment=a"],
             b"patchb: --encoding: 'CP1251//TRANSLIT': no suffixes such as //TRANSLIT: a "
             b"character the encoding lacks is an error\n"),
            (["--encoding=", "--fragment=a"], b"patchb: --encoding: no encoding given\n"),
            (["--encoding=KOI8-R", "--fragment=Їжак"],
             "patchb: --fragment: character U+0407 'Ї' is not in KOI8-R\n".encode()),
            (["--encoding=CP1251", "--fragment=a\xff"],
             b"patchb: --fragment: invalid UTF-8 at byte 2\n"),
            (["--encoding=UTF-16LE", "--hex=41"],
             b"patchb: --encoding needs --fragment, --write-text or --rules, whose text it converts\n" + try_b),
        ]
        for args, message in cases:
            with self.subTest(args=args), run.scratch() as folder:
                path = os.path.join(folder, "missing")
                words = [os.fsencode(a) if "\xff" not in a else a.encode("latin-1")
                         for a in args]
                done = patch(words + [b"--offset=0", b"--code=66"], os.fsencode(path), UTF8)
                self.assertEqual((done.stdout, done.stderr, done.returncode), (b"", message, 2))
                self.assertFalse(os.path.exists(path))
        done = run.run("patchb", ["--undo=LOG", "--encoding=CP1251", "FILE"], env=UTF8)
        self.assertEqual((done.stderr, done.returncode),
                         (b"patchb: --undo restores and takes no option that patches\n" + try_b, 2))


class LocaleCodings(unittest.TestCase):
    """Text typed in the locale's own coding, with locales made by localedef
    in a folder of the test's."""

    @classmethod
    def setUpClass(cls):
        cls.locales = tempfile.TemporaryDirectory(prefix="e2e-locales-")
        for source, charmap in [("ru_RU", "KOI8-R"), ("de_DE", "ISO-8859-1")]:
            subprocess.run(["localedef", "-i", source, "-f", charmap,
                            os.path.join(cls.locales.name, f"{source}.{charmap}")],
                           check=True, capture_output=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls.locales.cleanup()

    def env(self, locale):
        return dict(os.environ, LOCPATH=self.locales.name, LC_ALL=locale)

    def test_text_typed_in_the_locales_coding(self):
        koi8 = self.env("ru_RU.KOI8-R")
        latin1 = self.env("de_DE.ISO-8859-1")
        cases = [
            # locale, --fragment's bytes as typed, encoding, the file's text
            (koi8, "Привет".encode("koi8-r"), None, iconv("Привет!", "CP866")),
            (koi8, "Привет".encode("koi8-r"), "KOI8-R", iconv("Привет!", "KOI8-R")),
            (koi8, "Привет".encode("koi8-r"), "UTF-16BE", iconv("Привет!", "UTF-16BE")),
            (latin1, "Grüße".encode("latin-1"), "UTF-16LE", iconv("Grüße!", "UTF-16LE")),
            (latin1, "Grüße".encode("latin-1"), "UTF-8", "Grüße!".encode()),
        ]
        for env, typed, encoding, content in cases:
            with self.subTest(locale=env["LC_ALL"], encoding=encoding), \
                    run.scratch() as folder:
                path = os.path.join(folder, "FILE")
                run.write_file(path, content)
                option = [f"--encoding={encoding}".encode()] if encoding else []
                done = patch(option + [b"--fragment=" + typed, b"--offset=0", b"--code=0x2A",
                                       b"--list"], path.encode(), env)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (b"0 %02X 2A\n1\n" % content[0], b"", 0))

    def test_a_character_is_named_as_typed(self):
        # KOI8-R's A0h is a box-drawing line, which CP1251 lacks; the message
        # shows it as the KOI8-R terminal does.
        done = patch([b"--encoding=CP1251", b"--fragment=\xd7\xa0", b"--offset=0", b"--code=1"],
                     b"FILE", self.env("ru_RU.KOI8-R"))
        self.assertEqual((done.stderr, done.returncode),
                         (b"patchb: --fragment: character U+2550 '\xa0' is not in CP1251\n", 2))


class AsciiLocale(unittest.TestCase):
    def test_utf8_in_an_ascii_locale_warns_and_goes_on(self):
        way_out = b"; run with LC_ALL=C.UTF-8 to have it read as UTF-8\n"
        cases = [
            (PLAIN, "C", b"reads text as ASCII"),
            (dict(os.environ, LC_ALL="POSIX"), "POSIX", b"reads text as ASCII"),
            (dict(os.environ, LC_ALL="", LC_CTYPE="", LANG="xx_XX.UTF-8"), "xx_XX.UTF-8",
             b"is not installed and text is read as ASCII"),
        ]
        for program in ["patchb", "patchw"]:
            for env, name, why in cases:
                with self.subTest(program=program, locale=name), run.scratch() as folder:
                    path = os.path.join(folder, "FILE")
                    word = "Привет".encode()
                    content = word if program == "patchb" else b"\0".join(bytes([b]) for b in word)
                    run.write_file(path, content + b"!")
                    done = patch(["--fragment=Привет", "--offset=0", "--code=65"], path, env,
                                 program)
                    warning = (b"%s: warning: --fragment reads as UTF-8, but the locale '%s' "
                               % (program.encode(), name.encode()) + why + way_out)
                    # The bytes are taken as they are, as the C locale does.
                    self.assertEqual((done.stdout, done.stderr, done.returncode),
                                     (b"1\n", warning, 0))
                    self.assertEqual(run.read_file(path), b"A" + content[1:] + b"!")

    def test_the_warning_names_the_option_whose_text_it_is(self):
        with run.scratch() as folder:
            path = os.path.join(folder, "FILE")
            run.write_file(path, b"A123")
            done = patch(["--fragment=A", "--offset=0", "--write-text=Да"], path, PLAIN)
            # The bytes are taken as they are: four of them.
            self.assertEqual((done.stdout, done.stderr, done.returncode),
                             (b"4\n", b"patchb: warning: --write-text reads as UTF-8, but the "
                              b"locale 'C' reads text as ASCII; run with LC_ALL=C.UTF-8 to have "
                              b"it read as UTF-8\n", 0))
            self.assertEqual(run.read_file(path), "Да".encode())

    def test_no_warning_for_what_is_not_utf8(self):
        for fragment in [b"plain", b"\x8f\xe0"]:
            with self.subTest(fragment=fragment), run.scratch() as folder:
                path = os.path.join(folder, "FILE")
                run.write_file(path, fragment)
                done = patch([b"--fragment=" + fragment, b"--offset=0", b"--code=65"],
                             path.encode(), PLAIN)
                self.assertEqual((done.stdout, done.stderr, done.returncode), (b"1\n", b"", 0))


if __name__ == "__main__":
    unittest.main()
