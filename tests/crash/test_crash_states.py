"""Every state a power loss could leave of a journaled run (and of its undo),
built from the recorded calls, is undone byte for byte, or refused only where
FILE was never changed (over several files in one journal: all of them, or
refused only where none was changed, and also where the crash fell between
two sections); and the model that builds the states produces the states
that matter (a torn tail, a size ahead of its data, a missing entry)."""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crashstates as cs  # noqa: E402
from crashstates import BLOCK, Event  # noqa: E402

# Sampled states per call where there are more (the long run: make crashcheck).
SAMPLES = 48


class CrashStates(unittest.TestCase):
    def test_every_state_is_undone_or_refused_with_file_untouched(self):
        for workload in cs.ci_workloads():
            for result in cs.check_workload(workload, SAMPLES, undo_too=True):
                print(cs.describe(result), file=sys.stderr)
                with self.subTest(workload=workload.name, model=result.model):
                    self.assertEqual(cs.unsound(result), {}, cs.describe(result))
                    # A fixture whose states never hold a changed FILE checks nothing.
                    self.assertGreater(result.outcomes[cs.RESTORED], 0, cs.describe(result))
                    self.assertGreater(result.outcomes[cs.REFUSED_UNCHANGED]
                                       + result.outcomes[cs.RESTORED], 1)

    def test_every_state_of_a_run_over_several_files_restores_them_all_or_none_changed(self):
        for workload in cs.ci_files_workloads():
            # The last file named alone: the one whose section may be absent.
            results = cs.check_files_workload(workload, SAMPLES, undo_too=True,
                                              every=cs.CI_EVERY, named=workload.files[-1][:1])
            for result in results:
                print(cs.describe(result), file=sys.stderr)
                with self.subTest(workload=workload.name, model=result.model):
                    self.assertEqual(cs.unsound(result), {}, cs.describe(result))
                    self.assertGreater(result.outcomes[cs.RESTORED], 0, cs.describe(result))
            between = next(result for result in results if result.model == cs.BETWEEN)
            with self.subTest(workload=workload.name, model=cs.BETWEEN):
                # Each of them holds a patched file: a refusal is a failure.
                self.assertEqual(between.outcomes[cs.RESTORED], between.states)
                self.assertEqual(between.points, len(workload.files) - 1)


class SeveralFiles(unittest.TestCase):
    """The states of a crash between two sections, and the counts of an undo
    of several files, on a hand-made journal."""

    LOG = b"head 1\nrecord\ne 1\npatch-undo-journal 2 two\ne 0\n"

    def test_between_two_sections_the_next_header_is_torn_or_absent(self):
        states = list(cs.between_sections_states(
            self.LOG, {"F1": b"old1", "F2": b"old2"}, {"F1": b"new1", "F2": b"new2"}))
        self.assertEqual({number for number, _ in states}, {1})
        self.assertEqual({(state["F1"], state["F2"]) for _, state in states},
                         {(b"new1", b"old2")})
        logs = {state["LOG"] for _, state in states}
        prefix, header = self.LOG[:18], b"patch-undo-journal 2 two\n"
        self.assertIn(prefix, logs)
        self.assertIn(prefix + header, logs)
        self.assertIn(prefix + header[:5], logs)
        self.assertIn(prefix + bytes(len(header)), logs)
        self.assertIn(prefix + header[:5] + bytes(len(header) - 5), logs)
        self.assertIn(prefix + bytes(5) + header[5:], logs)
        self.assertNotIn(self.LOG, logs, "nothing of the second section past its header")
        # The first section without its end record, as after a fault.
        self.assertIn(b"head 1\nrecord\n", logs)
        self.assertIn(b"head 1\nrecord\n" + header, logs)
        self.assertIn(b"head 1\nrecord\n" + header[:5] + bytes(len(header) - 5), logs)
        self.assertEqual(len(logs), 2 * 3 * len(header))

    def test_the_counts_printed_are_read_per_file(self):
        names = ["F1", "F2"]
        self.assertEqual(cs.printed_counts(b"F1:3\nF2:0\n", names), {"F1": 3, "F2": 0})
        self.assertEqual(cs.printed_counts(b"7\n", names), {"F1": 7})
        self.assertEqual(cs.printed_counts(b"F2:x\n", names), {"F2": -1})


def write(fd, offset, data):
    return Event("write", (fd, offset, data))


def sync(number, fd, how="fdatasync"):
    return [Event("sync-begin", (number, how, fd)), Event("sync-end", (number, 0))]


class Model(unittest.TestCase):
    """The states built from a hand-made trace in the folder /w."""

    def replay(self, events):
        replay = cs.Replay("/w", {"FILE": b"F" * 10})
        replay.folder_path = "/w"
        for event in events:
            replay.step(event)
        return replay

    def strict(self, events, samples=10000):
        states, _ = cs.strict_states(self.replay(events), ("FILE", "LOG"),
                                     random.Random(1), samples)
        return states

    def logs(self, events):
        return {cs.content_of(state["LOG"]) for state in self.strict(events)}

    def test_a_new_entry_persists_only_once_its_folder_is_synced(self):
        created = [Event("open", (5, "/w/LOG")), write(5, 0, b"head\n")] + sync(1, 5)
        self.assertEqual(self.logs(created), {None, b"head\n"})
        folder = [Event("open", (6, "/w"))] + sync(2, 6, "fsync")
        self.assertEqual(self.logs(created + folder), {b"head\n"})
        self.assertEqual(self.logs(created + [Event("sync-begin", (2, "syncfs", 5)),
                                              Event("sync-end", (2, 0))]), {b"head\n"})

    def test_unsynced_blocks_persist_in_any_subset_with_the_size_ahead(self):
        head = b"h" * 100
        tail = b"a" * (BLOCK - 100) + b"b" * BLOCK + b"c" * 10
        events = [Event("open", (5, "/w/LOG")), write(5, 0, head)] + sync(1, 5) + [
            Event("open", (6, "/w"))] + sync(2, 6, "fsync") + [write(5, 100, tail)]
        logs = self.logs(events)
        whole = head + tail
        self.assertIn(head, logs)
        self.assertIn(whole, logs)
        # The size durable before the data: zeros where the blocks did not land.
        self.assertIn(head + bytes(len(tail)), logs)
        # A later block without the one before it.
        self.assertIn(head + bytes(BLOCK - 100) + b"b" * BLOCK + b"c" * 10, logs)
        self.assertNotIn(head + tail[:50], logs, "only whole blocks land")
        # The old size: the head alone; the new one: any subset of its three blocks.
        self.assertEqual(len(logs), 1 + 2 ** 3)

    def test_a_block_may_hold_any_of_its_versions_since_the_last_sync(self):
        events = [Event("open", (5, "/w/LOG"))] + [
            Event("open", (6, "/w"))] + sync(1, 6, "fsync") + [
            write(5, 0, b"one\n"), write(5, 4, b"two\n")]
        self.assertEqual(self.logs(events) - {b"", bytes(4), bytes(8)},
                         {b"one\n", b"one\ntwo\n", b"one\n" + bytes(4)})

    def test_a_sync_covers_only_the_writes_before_it_began(self):
        events = [Event("open", (3, "/w/FILE")),
                  Event("sync-begin", (1, "fdatasync", 3)), write(3, 0, b"G"),
                  Event("sync-end", (1, 0))]
        self.assertEqual({cs.content_of(state["FILE"]) for state in self.strict(events)},
                         {b"F" * 10, b"G" + b"F" * 9})
        failed = [Event("open", (3, "/w/FILE")), write(3, 0, b"G"),
                  Event("sync-begin", (1, "fdatasync", 3)), Event("sync-end", (1, 5))]
        self.assertIn(b"F" * 10, {cs.content_of(state["FILE"]) for state in self.strict(failed)})

    def test_in_order_states_tear_a_write_only_at_block_boundaries(self):
        replay = self.replay([Event("open", (3, "/w/FILE"))])
        event = write(3, BLOCK - 2, b"xyzw" + b"q" * BLOCK)
        replay.step(event)
        files = [state["FILE"] for state in cs.in_order_states(replay, event, ("FILE",))]
        self.assertEqual(files, [b"F" * 10 + bytes(BLOCK - 12) + b"xyzw" + b"q" * BLOCK,
                                 b"F" * 10 + bytes(BLOCK - 12) + b"xy",
                                 b"F" * 10 + bytes(BLOCK - 12) + b"xyzw" + b"q" * (BLOCK - 2)])

    def test_sampling_is_bounded_and_deterministic(self):
        events = [Event("open", (5, "/w/LOG"))] + [
            write(5, index * BLOCK, bytes([65 + index]) * BLOCK) for index in range(12)]
        first = self.strict(events, samples=30)
        self.assertEqual(len(first), 30)
        self.assertEqual(first, self.strict(events, samples=30))


if __name__ == "__main__":
    unittest.main()
