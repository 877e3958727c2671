"""The order of a journaled run's system calls, read from its recorded calls:
the journal's first line is durable (its folder entry too) before any record
is written after it; whatever has reached FILE can be undone from what of the
journal is durable at that moment; and --undo (and --apply of a list) makes
FILE durable before it prints its count. Over several files in one journal: a section begins only
once the one before it is durable, its header is durable before anything
after it, what reaches any file can be undone from the durable journal, and
the undo of them all makes each durable before it prints. Also how many
writes of FILE a run makes."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crashstates as cs  # noqa: E402

WORKLOADS = [cs.small_workload(), cs.dense_workload(40 * 1024),
             cs.far_workload(4 * cs.MIB + 64 * 1024, 4 * cs.MIB + 4096, 12)]


def header_lines(content):
    """(start, end) of each header line of the journal `content`, its line
    break included."""
    lines = []
    at = 0
    while True:
        found = content.find(b"patch-undo-journal ", at)
        if found < 0:
            return lines
        end = content.find(b"\n", found)
        if end < 0:
            return lines
        if found == 0 or content[found - 1:found] == b"\n":
            lines.append((found, end + 1))
        at = end + 1


def file_writes(events, replay):
    """Replays `events`, yielding after each write that reaches FILE."""
    for index, event in enumerate(events):
        replay.step(event)
        if event.kind == "write" and replay.fds.get(event.args[0]) is replay.inodes["FILE"]:
            yield index


class CallOrder(unittest.TestCase):
    def recorded(self, folder, workload, program="patchb"):
        events, file_path, log_path, mtimes, _ = cs.record_workload(folder, workload, program)
        return events, file_path, log_path, mtimes

    def assert_durable_before_the_count(self, events, replay):
        """Replays `events` up to the first write to standard output: FILE
        has nothing pending then."""
        for event in events:
            if event.kind == "out" and event.args[0] == 1:
                self.assertEqual(replay.inodes["FILE"].pending, [],
                                 "the count is printed before FILE is durable")
                return
            replay.step(event)
        self.fail("no count was printed")

    def test_the_first_line_is_durable_before_any_record(self):
        for workload in WORKLOADS:
            with self.subTest(workload=workload.name), \
                    tempfile.TemporaryDirectory(prefix="order-") as folder:
                events, *_ = self.recorded(folder, workload)
                replay = cs.Replay(folder, {"FILE": workload.content})
                later = 0
                for event in events:
                    if event.kind == "write" and replay.fds.get(event.args[0]) is \
                            replay.folder.entries().get("LOG"):
                        fd, offset, data = event.args
                        after = bytearray(replay.folder.entries()["LOG"].live())
                        cs.apply_op(after, ("write", offset, data))
                        line_end = after.find(b"\n") + 1
                        if line_end > 0 and offset + len(data) > line_end:
                            later += 1
                            durable = cs.durable_content(replay, "LOG")
                            self.assertIsNotNone(durable, "LOG's entry is not durable")
                            self.assertEqual(durable[:line_end], after[:line_end],
                                             "the first line is not durable")
                    replay.step(event)
                self.assertGreater(later, 0, "no record was written")

    def test_what_reaches_file_can_be_undone_from_the_durable_journal(self):
        for workload in WORKLOADS:
            with self.subTest(workload=workload.name), \
                    tempfile.TemporaryDirectory(prefix="order-") as folder:
                events, file_path, log_path, mtimes = self.recorded(folder, workload)
                replay = cs.Replay(folder, {"FILE": workload.content})
                laid = cs.Laid(file_path, log_path)
                checked = 0
                for index in file_writes(events, replay):
                    state = {"FILE": replay.inodes["FILE"].live(),
                             "LOG": cs.durable_content(replay, "LOG")}
                    verdict = cs.undo_state(laid, state, workload.content, mtimes)
                    self.assertEqual(verdict.outcome, cs.RESTORED,
                                     "after call %d: %r" % (index + 1, verdict))
                    checked += 1
                self.assertGreater(checked, 0)

    def test_undo_makes_file_durable_before_it_prints_its_count(self):
        for workload in WORKLOADS:
            with self.subTest(workload=workload.name), \
                    tempfile.TemporaryDirectory(prefix="order-") as folder:
                _, file_path, log_path, _ = self.recorded(folder, workload)
                patched = cs.read_bytes(file_path)
                done, events = cs.record([cs.binary("patchb"), "--undo=" + log_path, file_path],
                                         folder)
                self.assertEqual(done.returncode, 0, done)
                self.assertEqual(cs.read_bytes(file_path), workload.content)
                replay = cs.Replay(folder, {"FILE": patched, "LOG": cs.read_bytes(log_path)})
                self.assert_durable_before_the_count(events, replay)
                self.assertEqual(replay.inodes["FILE"].live(), workload.content)

    def test_apply_makes_file_durable_before_it_prints_its_count(self):
        for workload in WORKLOADS:
            with self.subTest(workload=workload.name), \
                    tempfile.TemporaryDirectory(prefix="order-") as folder, \
                    tempfile.TemporaryDirectory(prefix="order-list-") as elsewhere:
                file_path = os.path.join(folder, "FILE")
                list_path = os.path.join(elsewhere, "list")
                with open(file_path, "wb") as f:
                    f.write(workload.content)
                with open(list_path, "wb") as out:
                    listed = subprocess.run(
                        [cs.binary("patchb")] + workload.args + ["--dry-run", "--list", file_path],
                        stdout=out, timeout=300)
                self.assertEqual(listed.returncode, 0)
                done, events = cs.record([cs.binary("patchb"), "--apply=" + list_path, file_path],
                                         folder)
                self.assertEqual(done.returncode, 0, done)
                replay = cs.Replay(folder, {"FILE": workload.content})
                self.assert_durable_before_the_count(events, replay)
                self.assertEqual(replay.inodes["FILE"].live(), cs.read_bytes(file_path))
                self.assertNotEqual(cs.read_bytes(file_path), workload.content)

    def test_a_section_begins_once_the_one_before_is_durable_its_header_before_its_records(self):
        across = 0
        for workload in cs.ci_files_workloads():
            with self.subTest(workload=workload.name), \
                    tempfile.TemporaryDirectory(prefix="order-") as folder:
                events, *_, log = cs.record_files(folder, workload)
                across += sum(start // cs.BLOCK != (end - 1) // cs.BLOCK
                              for start, end in header_lines(log))
                replay = cs.Replay(folder, dict(workload.files))
                begun = after_header = 0
                for event in events:
                    log = replay.folder.entries().get("LOG")
                    if event.kind == "write" and log is not None and \
                            replay.fds.get(event.args[0]) is log:
                        fd, offset, data = event.args
                        after = bytearray(log.live())
                        cs.apply_op(after, ("write", offset, data))
                        end = offset + len(data)
                        durable = cs.durable_content(replay, "LOG")
                        headers = header_lines(bytes(after))
                        for start, _ in headers:
                            if 0 < start and offset <= start < end:
                                begun += 1
                                self.assertEqual(durable[:start], after[:start],
                                                 "a section begins before the one before it "
                                                 "is durable")
                        ended = [line_end for _, line_end in headers if line_end < end]
                        if ended:
                            after_header += 1
                            self.assertIsNotNone(durable, "LOG's entry is not durable")
                            self.assertEqual(durable[:ended[-1]], after[:ended[-1]],
                                             "a header is not durable before what follows it")
                    replay.step(event)
                self.assertEqual(begun, len(workload.files) - 1)
                self.assertGreater(after_header, len(workload.files))
        # Where a header lies across a block's end, its tail may land without
        # its head: the crash states of such a journal are the ones that
        # need each header durable before what follows it.
        self.assertGreater(across, 0, "no header of the fixtures lies across a block's end")

    def test_what_reaches_any_of_several_files_can_be_undone_from_the_durable_journal(self):
        for workload in cs.ci_files_workloads():
            with self.subTest(workload=workload.name), \
                    tempfile.TemporaryDirectory(prefix="order-") as folder:
                events, paths, log_path, mtimes, _ = cs.record_files(folder, workload)
                originals = dict(workload.files)
                laid = {name: cs.Laid(path, log_path) for name, path in paths.items()}
                replay = cs.Replay(folder, originals)
                checked = set()
                for index, event in enumerate(events):
                    replay.step(event)
                    target = replay.fds.get(event.args[0]) if event.kind == "write" else None
                    written = [name for name in originals if replay.inodes[name] is target]
                    if not written:
                        continue
                    state = {name: replay.inodes[name].live() for name in originals}
                    state["LOG"] = cs.durable_content(replay, "LOG")
                    verdict = cs.undo_files_state(laid, state, originals, mtimes)
                    self.assertEqual(verdict.outcome, cs.RESTORED,
                                     "after call %d: %r" % (index + 1, verdict))
                    checked.add(written[0])
                self.assertEqual(checked, {name for name, content in workload.files
                                           if replay.inodes[name].live() != content})

    def test_an_undo_of_several_files_makes_them_durable_before_it_prints(self):
        for workload in cs.ci_files_workloads():
            with self.subTest(workload=workload.name), \
                    tempfile.TemporaryDirectory(prefix="order-") as folder:
                _, paths, log_path, _, log = cs.record_files(folder, workload)
                patched = {name: cs.read_bytes(path) for name, path in paths.items()}
                done, events = cs.record([cs.binary("patchb"), "--undo=" + log_path], folder,
                                         cwd=folder)
                self.assertEqual(done.returncode, 0, done)
                replay = cs.Replay(folder, dict(patched, LOG=log))
                printed = False
                for event in events:
                    if event.kind == "out" and event.args[0] == 1:
                        for name, content in workload.files:
                            self.assertEqual(replay.inodes[name].durable, content,
                                             "%s is not durable when the counts are printed"
                                             % name)
                        printed = True
                        break
                    replay.step(event)
                self.assertTrue(printed)

    @unittest.skipIf(shutil.which("strace") is None, "strace is not installed")
    def test_the_recorder_sees_the_calls_that_strace_sees(self):
        for workload in WORKLOADS:
            with self.subTest(workload=workload.name), \
                    tempfile.TemporaryDirectory(prefix="order-") as folder:
                path = os.path.join(folder, "FILE")
                log = os.path.join(folder, "LOG")
                command = [cs.binary("patchb")] + workload.args + ["--undo-log=" + log, path]
                with open(path, "wb") as f:
                    f.write(workload.content)
                _, events = cs.record(command, folder)
                recorded = cs.recorded_calls(events, folder)
                with open(path, "wb") as f:
                    f.write(workload.content)
                os.unlink(log)
                traced = cs.traced_calls(command, folder)
                self.assertEqual(recorded, traced)
                self.assertGreater(recorded["sync", "LOG"], 0)
                self.assertGreater(recorded["write", "FILE"], 0)


class FileWrites(unittest.TestCase):
    """How many writes of FILE a run makes. Replacements far past the window
    are gathered into pieces of 64 KiB: a run with thousands of them
    scattered over a few MiB makes a few dozen writes, not one each, with and
    without a journal. A byte in the window that holds the code already is
    counted but not rewritten: where every one does, FILE is not written."""

    PIECE = 64 * 1024

    def test_far_replacements_take_a_write_per_piece(self):
        matches, spacing, offset = 3000, 1000, 5 * cs.MIB  # 3 MB of far positions
        content = bytearray(9 * cs.MIB)
        for index in range(matches):
            at = 16 + spacing * index
            content[at:at + 3] = b"FAR"
        expected = bytearray(content)
        for index in range(matches):
            expected[16 + spacing * index + offset] = 0x2A
        span = spacing * matches
        for journal in (False, True):
            with self.subTest(journal=journal), \
                    tempfile.TemporaryDirectory(prefix="far-") as folder:
                path = os.path.join(folder, "FILE")
                with open(path, "wb") as f:
                    f.write(content)
                command = [cs.binary("patchb"), "--fragment=FAR", "--offset=%d" % offset,
                           "--code=0x2A", path]
                if journal:
                    command.insert(1, "--undo-log=" + os.path.join(folder, "LOG"))
                done, events = cs.record(command, folder)
                self.assertEqual(done.returncode, 0, done)
                self.assertEqual(done.stdout, b"%d\n" % matches)
                self.assertEqual(cs.read_bytes(path), expected)
                writes = cs.recorded_calls(events, folder)["write", "FILE"]
                self.assertLessEqual(writes, 2 * (span // self.PIECE + 2),
                                     "%d writes for %d far replacements" % (writes, matches))

    def test_bytes_that_hold_the_code_already_are_not_written(self):
        content = b"AB" * (3 * cs.MIB // 2)
        # (Far past the window the pieces are written back whole all the same.)
        for offset, journal in [(1, False), (1, True), (4097, False)]:
            with self.subTest(offset=offset, journal=journal), \
                    tempfile.TemporaryDirectory(prefix="same-") as folder:
                path = os.path.join(folder, "FILE")
                with open(path, "wb") as f:
                    f.write(content + b"AB" * (offset // 2 + 1))
                command = [cs.binary("patchb"), "--fragment=A", "--offset=%d" % offset,
                           "--code=66", path]
                if journal:
                    command.insert(1, "--undo-log=" + os.path.join(folder, "LOG"))
                done, events = cs.record(command, folder)
                self.assertEqual(done.returncode, 0, done)
                self.assertGreater(int(done.stdout), 0)
                self.assertEqual(cs.recorded_calls(events, folder)["write", "FILE"], 0)


if __name__ == "__main__":
    unittest.main()
