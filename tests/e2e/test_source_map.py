"""README's source map against the build: every library and program of the
pieces' CMake files has its row under its folder, each row names the sources
that CMake compiles into it, and its "May use" column names exactly the
project's libraries that it links."""

import os
import re
import unittest

SOURCE_DIR = os.environ.get(
    "SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

# Folders whose CMake files build the programs and their libraries; tests and
# benchmarks have rows of their own kind.
PIECES = ["fileio", "conkit", "cli", "scan", "journal", "patch", "patchb", "patchw", "latcyr"]

COMMAND = re.compile(r"\b(add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)", re.S)
KEYWORDS = {"STATIC", "SHARED", "OBJECT", "MODULE", "PUBLIC", "PRIVATE", "INTERFACE"}


def cmake_targets(folder):
    """{target: (kind, sources, links)} of one folder's CMakeLists.txt."""
    with open(os.path.join(SOURCE_DIR, folder, "CMakeLists.txt")) as f:
        text = re.sub(r"#.*", "", f.read())
    targets = {}
    for command, body in COMMAND.findall(text):
        words = [w for w in body.split() if w not in KEYWORDS]
        name, rest = words[0], words[1:]
        if command == "target_link_libraries":
            targets[name][2].update(rest)
        else:
            kind = "program" if command == "add_executable" else "library"
            targets[name] = (kind, [w for w in rest if w.endswith(".cpp")], set())
    return targets


def readme_rows():
    """[(folder, target, holds, may use)] of README's source map, the folder
    carried down into the rows that leave it empty."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        text = f.read()
    start = text.index("## Source map")
    end = text.index("\n## ", start + 1)
    rows = []
    folder = ""
    for line in text[start:end].splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 4 or cells[0] in ("Folder", "---") or set(cells[0]) <= {"-"} and cells[0]:
            continue
        if cells[0]:
            folder = cells[0].strip("`").rstrip("/").split("/")[0]
        target = re.findall(r"`([^`]+)`", cells[1])
        rows.append((folder, target[0] if target else "", cells[2], cells[3]))
    return rows


def named(cell):
    return set(re.findall(r"`([^`]+)`", cell))


class SourceMap(unittest.TestCase):

    def setUp(self):
        self.rows = readme_rows()
        self.targets = {}
        for folder in PIECES:
            for name, target in cmake_targets(folder).items():
                self.targets[name] = (folder,) + target

    def test_every_target_has_one_row_in_its_folder(self):
        mapped = {(folder, target) for folder, target, _, _ in self.rows if folder in PIECES}
        built = {(folder, name) for name, (folder, *_rest) in self.targets.items()}
        self.assertEqual(mapped - built, set(), "rows with no such target in that folder")
        self.assertEqual(built - mapped, set(), "targets the map leaves out")

    def test_each_row_names_the_sources_compiled_into_it(self):
        for folder, target, holds, _ in self.rows:
            if target not in self.targets:
                continue
            names = named(holds)
            for source in self.targets[target][2]:
                stem = os.path.splitext(source)[0]
                top = stem.split("/")[0] + "/"
                with self.subTest(target=target, source=source):
                    self.assertTrue({stem + ".*", stem + ".cpp", source, top} & names,
                                    f"{source} is not named in the row of {target}: {holds}")
            # And nothing that the target does not compile.
            for name in names:
                if re.fullmatch(r"[\w/]+\.(\*|cpp)", name):
                    stem = name.rsplit(".", 1)[0]
                    with self.subTest(target=target, named=name):
                        self.assertIn(stem + ".cpp",
                                      self.targets[target][2],
                                      f"{name} is in the row of {target} but not built into it")

    def test_may_use_names_exactly_the_linked_libraries(self):
        for folder, target, _, may_use in self.rows:
            if target not in self.targets:
                continue
            links = {name for name in self.targets[target][3] if name in self.targets}
            with self.subTest(target=target):
                self.assertEqual(named(may_use) & set(self.targets), links)


if __name__ == "__main__":
    unittest.main()
