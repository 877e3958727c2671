"""End-to-end tests of --rules: the order of rules at a position, a rule of
the file against the same rule on the command line, the rules file's errors
and its conflicts with the options it stands in for."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import run  # noqa: E402
from test_recipes import UTF8, TRY, Recipe, skipped  # noqa: E402


def rules_recipe(test, folder, text, content, program="patchb", after=(), extra=()):
    """A Recipe whose rules file, holding `text`, lies in `folder`."""
    rules = os.path.join(folder, "rules")
    run.write_file(rules, text.encode() if isinstance(text, str) else text)
    return Recipe(test, program, ["--rules=" + rules] + list(extra), content, after)


class Order(unittest.TestCase):
    def test_rules_in_the_file_order_at_each_position(self):
        # "AB"->"XB", then at the same position "XB" sees the write and
        # makes it "XY"; in the other order "XB" finds nothing first.
        cases = [
            ("# two rules\n\n\"AB\" 0 \"X\"\n\"XB\" 1 \"Y\"\n",
             [(0, 0x58), (1, 0x59), (3, 0x58), (4, 0x59)]),
            ("\"XB\" 1 \"Y\"\n  # the other order\n\"AB\" 0 \"X\"\n", [(0, 0x58), (3, 0x58)]),
        ]
        for text, writes in cases:
            with self.subTest(text=text), run.scratch() as folder:
                rules_recipe(self, folder, text, b"AB AB").check(writes)

    def test_an_earlier_position_feeds_a_later_rule(self):
        # At 0 the first rule writes "CD" at 2; at 2 the second rule finds
        # it. A byte both rules write (3) is listed once: first old, last new.
        text = "41:42 2 43:44\n43 1 45\n"
        with run.scratch() as folder:
            rules_recipe(self, folder, text, b"ABxxx").check([(2, 0x43), (3, 0x45)])

    def test_limits_and_guards_per_rule_range_for_all(self):
        text = "\"A\" 1 \"9\" expect=31 max=1\n\"B\" 1 \"8\"\n"
        content = b"A1B1A1B2"
        with run.scratch() as folder:
            rules_recipe(self, folder, text, content).check(
                [(1, 0x39), (3, 0x38), (7, 0x38)])
        with run.scratch() as folder:
            rules_recipe(self, folder, text, content, extra=["--range=3:"]).check(
                [(5, 0x39), (7, 0x38)])

    def test_patchw_interleaves_the_patterns_not_the_writes(self):
        text = "\"AC\" 0 31:32\n4?:?? 2 ??:39\n"
        with run.scratch() as folder:
            rules_recipe(self, folder, text, b"A C B x", "patchw", ["32"]).check(
                [(0, 0x31), (1, 0x32), (5, 0x39)])


class SameAsTheCommandLine(unittest.TestCase):
    """One rule in a rules file gives exactly what the options give."""

    CASES = [
        # rule line, the same as options, content
        ('"Hello" 1 "a"', ["--fragment=Hello", "--offset=1", "--write-text=a"],
         b"Hello, Hello!"),
        ("e8:??:??:??:??:85:c0 5 9090 expect=85c0 max=1",
         ["--hex=e8 ?? ?? ?? ?? 85 c0", "--offset=5", "--write=9090", "--expect=85c0",
          "--max-count=1"],
         b"\xe8\x01\x02\x03\x04\x85\xc0" * 3),
        ("41 1 39 expect=31", ["--hex=41", "--offset=1", "--write=39", "--expect=31"],
         b"A1A2A1"),
        ("4? 0 ??:5a", ["--hex=4?", "--offset=0", "--write=??5a"], b"ABCxyz@"),
        (r'"a\"b\\c\x00" 0 "\x7f"', ["--hex=61 22 62 5c 63 00", "--offset=0", "--code=0x7F"],
         b'a"b\\c\x00.a"b\\c\x00'),
        ('"мир" 0 "Мир"', ["--fragment=мир", "--offset=0", "--write-text=Мир"],
         "мир, мир".encode("cp866")),
    ]

    def outcome(self, program, args, content, after):
        with run.scratch() as folder:
            path = os.path.join(folder, "file")
            run.write_file(path, content)
            done = run.run(program, args + ["--list", path] + after, env=UTF8)
            return done.stdout, done.stderr, done.returncode, run.read_file(path)

    def test_rule_file_equals_options(self):
        for line, options, content in self.CASES:
            for program, after in [("patchb", []), ("patchw", ["0"])]:
                with self.subTest(line=line, program=program), run.scratch() as folder:
                    rules = os.path.join(folder, "rules")
                    run.write_file(rules, line.encode() + b"\n")
                    by_rules = self.outcome(program, ["--rules=" + rules], content, after)
                    by_options = self.outcome(program, options, content, after)
                    self.assertEqual(by_rules, by_options)
                    if program == "patchb":
                        self.assertNotEqual(by_rules[3], content, "the case changes nothing")

    def test_encoding_converts_the_quoted_text(self):
        text = "Привет, мир"
        content = text.encode("utf-16-le")
        with run.scratch() as folder:
            recipe = rules_recipe(self, folder, '"мир" 0 "Мир"\n', content,
                                  extra=["--encoding=UTF-16LE"])
            at = content.find("мир".encode("utf-16-le"))
            recipe.check([(at + i, byte) for i, byte in enumerate("Мир".encode("utf-16-le"))])


class RulesErrors(unittest.TestCase):
    """A faulty rules file is named with its line, status 2, before FILE is
    opened for writing: FILE keeps its bytes and no journal is created."""

    CASES = [
        # the rules file's text, what is wrong after "patchb: RULES:LINE: "
        ('# one\n"AB 0 "X"\n', 2, "a blank must follow a quoted text"),
        ('"AB" 0 "X"\n"AB" 0 "X\n', 2, "a quoted text is not closed"),
        ('\n\n"AB" x "X"\n', 3, "OFFSET 'x' is not a decimal number from 0 to 9223372036854775807"),
        ('"AB" 0\n', 1, "a rule is PATTERN OFFSET WRITE [expect=HEX] [max=N]"),
        ("zz 0 41\n", 1, "PATTERN 'zz': not a hex digit, '?', a space or a colon at character 1"),
        ("??:?? 0 41\n", 1, "PATTERN '??:??': a pattern needs at least one fixed hex digit"),
        ('"AB" 0 ""\n', 1, "WRITE an empty text"),
        ("41 0 4\n", 1, "WRITE '4': a byte needs two hex digits, or ?? at character 1"),
        ('"AB" 0 "X" expect=4142\n', 1,
         "expect= 2 bytes for 1 byte written: it must be as long as the write"),
        ('"AB" 0 "X" max=0\n', 1, "max= '0' is not a count from 1 to 9223372036854775807"),
        ('"AB" 0 "X" max=1 max=2\n', 1,
         "unexpected 'max=2': only expect=HEX and max=N, once each"),
        ('"AB" 0 "X" foo\n', 1, "unexpected 'foo': only expect=HEX and max=N, once each"),
        ('"A\\q" 0 "X"\n', 1, 'PATTERN unknown escape in "A\\q": use \\", \\\\ or \\xHH'),
        ('"€" 0 "X"\n', 1, "PATTERN text: character U+20AC '€' is not in code page 866"),
    ]

    def run_rules(self, folder, text, args=()):
        rules = os.path.join(folder, "rules")
        path = os.path.join(folder, "file")
        run.write_file(rules, text.encode())
        run.write_file(path, b"AB AB")
        done = run.run("patchb", ["--rules=rules", "--undo-log=log", *args, "file"],
                       cwd=folder, env=UTF8)
        self.assertEqual(run.read_file(path), b"AB AB")
        self.assertEqual(sorted(os.listdir(folder)), ["file", "rules"])
        return done

    def test_errors_name_the_file_and_line(self):
        for text, line, what in self.CASES:
            with self.subTest(text=text), run.scratch() as folder:
                done = self.run_rules(folder, text)
                self.assertEqual((done.stdout, done.stderr.decode(), done.returncode),
                                 ("".encode(), f"patchb: rules:{line}: {what}\n", 2))

    def test_missing_rules_file(self):
        with run.scratch() as folder:
            run.write_file(os.path.join(folder, "file"), b"AB")
            done = run.run("patchb", ["--rules=none", "--undo-log=log", "file"], cwd=folder)
            self.assertEqual((done.stdout, done.stderr, done.returncode),
                             (b"", b"patchb: none: No such file or directory\n", 2))
            self.assertEqual(sorted(os.listdir(folder)), ["file"])

    def test_an_encoding_iconv_lacks(self):
        with run.scratch() as folder:
            done = self.run_rules(folder, '"AB" 0 "X"\n', ["--encoding=NO-SUCH"])
            self.assertEqual(
                (done.stdout, done.stderr, done.returncode),
                (b"", b"patchb: --encoding: 'NO-SUCH' is not an encoding iconv knows"
                      b" (see iconv -l)\n", 2))

    def test_a_rules_file_of_up_to_64_mib(self):
        # A rule, then a comment of NUL bytes (a hole) to the size.
        limit = 64 << 20
        for size, expected in [(limit, (b"2\n", b"", 0)),
                               (limit + 1, (b"", b"patchb: rules: larger than 64 MiB\n", 2))]:
            with self.subTest(size=size), run.scratch() as folder:
                rules = os.path.join(folder, "rules")
                path = os.path.join(folder, "file")
                run.write_file(rules, b'"AB" 0 "X"\n#')
                os.truncate(rules, size)
                run.write_file(path, b"AB AB")
                done = run.run("patchb", ["--rules=rules", "--undo-log=log", "file"], cwd=folder)
                self.assertEqual((done.stdout, done.stderr, done.returncode), expected)
                self.assertEqual(run.read_file(path), b"XB XB" if size == limit else b"AB AB")
                self.assertEqual(sorted(os.listdir(folder)),
                                 ["file", "log", "rules"] if size == limit else ["file", "rules"])

    def test_options_a_rules_file_stands_in_for(self):
        conflict = b"patchb: --rules gives the patterns, offsets and bytes written\n"
        for option in ["--fragment=A", "--hex=41", "--offset=0", "--code=1", "--write=41",
                       "--write-text=A", "--expect=41", "--max-count=1"]:
            with self.subTest(option=option), run.scratch() as folder:
                done = self.run_rules(folder, '"AB" 0 "X"\n', [option])
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (b"", conflict + TRY["patchb"], 2))

    def test_a_guard_skips_in_a_rules_file_too(self):
        with run.scratch() as folder:
            rules_recipe(self, folder, "41 1 39 expect=31\n", b"A1A2A1").check(
                [(1, 0x39), (5, 0x39)], skipped("patchb", 1))


if __name__ == "__main__":
    unittest.main()
