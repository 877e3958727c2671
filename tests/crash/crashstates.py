"""The states a power loss can leave of a journaled run, and their undo.

A run of patchb is recorded with the call recorder (an LD_PRELOAD library):
every open, write (with its bytes), truncation, sync, rename, unlink and
close on FILE, LOG and their folder. The recorded calls are replayed on a
model of the file system, and after each call the states a power loss could
leave are built, under two models:

- strict: of a file's writes since its last completed sync, any subset of
  4 KiB blocks persists, each block as it stood after any of those writes;
  the file's size is any of the sizes it had meanwhile, so a new size may be
  durable before its data (zeros below it); a new folder entry (or a rename
  or unlink) persists only once the folder is synced, in order, any prefix
  of them before that. Where there are too many such states a bounded,
  deterministic sample of them is taken.
- in order: every call up to some point persists and nothing after it; the
  last write may be torn at a 4 KiB block boundary.

Each state is laid into FILE (in place, so that FILE keeps its identity) and
LOG, and `patchb --undo=LOG FILE` must restore FILE byte for byte; it may
refuse only where FILE holds its bytes from before the run, and a refusal
must leave FILE as it was.

A run over several files (one journal, a section a file) is checked the same
way over all its files: the states of every file, LOG and their folder, and
besides those the states of a crash between two sections (the files before
the boundary patched, the next header cut short or partly zeros), each undone
with `patchb --undo=LOG` (no file named), which must restore every file byte
for byte and print the count of each, or refuse only where no file was
changed, writing none of them; and with `patchb --undo=LOG F` (the last
file named), which must do the same for F alone and leave the others.

Run as a script for the long check: python3 crashstates.py --long."""

import argparse
import collections
import hashlib
import itertools
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import tempfile

BIN_DIR = os.environ.get(
    "BIN_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build"))

BLOCK = 4096
MIB = 1 << 20


def binary(name):
    return os.path.abspath(os.path.join(BIN_DIR, name))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------- the trace

Event = collections.namedtuple("Event", "kind args")


def parse_trace(text):
    """The recorder's lines as Events; numbers as ints, bytes as bytes."""
    events = []
    for line in text.splitlines():
        kind, _, rest = line.partition(" ")
        parts = rest.split(" ")
        if kind == "open":
            args = (int(parts[0]), rest.split(" ", 1)[1])
        elif kind == "write":
            args = (int(parts[0]), int(parts[1]), bytes.fromhex(parts[2]))
        elif kind in ("truncate", "dup", "out"):
            args = (int(parts[0]), int(parts[1]))
        elif kind == "sync-begin":
            args = (int(parts[0]), parts[1], int(parts[2]))
        elif kind == "sync-end":
            args = (int(parts[0]), int(parts[1]))
        elif kind == "close":
            args = (int(parts[0]),)
        elif kind in ("rename", "unlink"):
            args = tuple(parts)
        else:
            raise ValueError("unknown trace line: " + line)
        events.append(Event(kind, args))
    return events


# The user that runs a recorded program when it must not be root (tests run
# as root cannot otherwise meet a folder they may not read).
UNPRIVILEGED = 65534


def record(command, watch, env=None, stdin=b"", unprivileged=False, cwd=None):
    """Runs `command` (in the folder `cwd`) with the recorder following the
    folder `watch`, as an unprivileged user with `unprivileged` (from copies
    of the program and the recorder in a folder that user can reach). Returns
    (CompletedProcess, events)."""
    with tempfile.TemporaryDirectory(prefix="crash-trace-") as folder:
        trace = os.path.join(folder, "trace")
        recorder = binary("call_recorder.so")
        preexec = None
        if unprivileged:
            os.chmod(folder, 0o777)
            command = [shutil.copy(command[0], folder)] + list(command[1:])
            recorder = shutil.copy(recorder, folder)

            def preexec():
                os.setgid(UNPRIVILEGED)
                os.setuid(UNPRIVILEGED)
        environment = dict(os.environ if env is None else env)
        environment.update(LD_PRELOAD=recorder, CALL_WATCH=os.path.realpath(watch),
                           CALL_TRACE=trace)
        done = subprocess.run(command, input=stdin, capture_output=True, env=environment,
                              timeout=300, preexec_fn=preexec, cwd=cwd)
        text = read_bytes(trace).decode() if os.path.exists(trace) else ""
    return done, parse_trace(text)


def recorded_calls(events, watch):
    """Counter of ("write", name) and ("sync", name) calls and of ("bytes",
    name) written, per file of the folder `watch` in the recorded `events`."""
    calls = collections.Counter()
    names = {}
    for kind, args in events:
        if kind == "open":
            names[args[0]] = os.path.relpath(args[1], os.path.realpath(watch))
        elif kind == "dup":
            names[args[1]] = names.get(args[0])
        elif kind == "write":
            calls["write", names[args[0]]] += 1
            calls["bytes", names[args[0]]] += len(args[2])
        elif kind == "sync-begin" and args[1] in ("fsync", "fdatasync"):
            calls["sync", names[args[2]]] += 1
    return calls


STRACE_CALLS = {"write": "write", "pwrite64": "write", "writev": "write",
                "pwritev": "write", "fsync": "sync", "fdatasync": "sync"}


def traced_calls(command, watch):
    """The same Counter as recorded_calls, from strace's view of `command`."""
    import re
    with tempfile.TemporaryDirectory(prefix="crash-strace-") as folder:
        out = os.path.join(folder, "strace")
        subprocess.run(["strace", "-f", "-y", "-qq", "-o", out, "-e",
                        "trace=" + ",".join(STRACE_CALLS), "--"] + command,
                       capture_output=True, timeout=300, check=False)
        text = read_bytes(out).decode(errors="replace")
    root = os.path.realpath(watch)
    start = re.compile(r"^(\d+)\s+(\w+)\((\d+)<([^>]*)>")
    resumed = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>.*= (-?\d+)")
    ended = re.compile(r"= (-?\d+)(?: \w+ \(.*\))?$")
    calls = collections.Counter()
    waiting = {}
    for line in text.splitlines():
        match = start.match(line)
        if match:
            pid, name, _, path = match.groups()
            if name not in STRACE_CALLS or not (path == root or path.startswith(root + "/")):
                continue
            key = os.path.relpath(path, root)
            calls[STRACE_CALLS[name], key] += 1
            result = ended.search(line)
            if result is None:
                waiting[pid] = (name, key)
            elif STRACE_CALLS[name] == "write" and int(result.group(1)) > 0:
                calls["bytes", key] += int(result.group(1))
            continue
        match = resumed.match(line)
        if match and match.group(1) in waiting:
            name, key = waiting.pop(match.group(1))
            if STRACE_CALLS[name] == "write" and int(match.group(3)) > 0:
                calls["bytes", key] += int(match.group(3))
    return calls


# ---------------------------------------------------------------- the model

class Inode:
    """A file of the model: what a sync has made durable, and the writes and
    truncations since, in order."""

    def __init__(self, name, content=b""):
        self.name = name
        self.durable = bytes(content)
        self.pending = []  # ("write", offset, bytes) or ("truncate", length)

    def live(self, upto=None):
        """The content after the durable one and the first `upto` pending ops."""
        content = bytearray(self.durable)
        for op in self.pending[:upto]:
            apply_op(content, op)
        return bytes(content)

    def make_durable(self, count):
        """The first `count` pending ops have reached the disk."""
        self.durable = self.live(count)
        self.pending = self.pending[count:]


def apply_op(content, op):
    if op[0] == "write":
        _, offset, data = op
        if len(content) < offset:
            content.extend(bytes(offset - len(content)))
        content[offset:offset + len(data)] = data
    else:
        length = op[1]
        if length < len(content):
            del content[length:]
        else:
            content.extend(bytes(length - len(content)))


class Folder:
    """The watched folder: its entries as they stand and as a sync of the
    folder has made them durable, and the changes since (in order)."""

    def __init__(self, entries):
        self.durable = dict(entries)
        self.pending = []  # ("link", name, inode), ("unlink", name), ("rename", a, b)

    def entries(self, upto=None):
        result = dict(self.durable)
        for change in self.pending[:upto]:
            if change[0] == "link":
                result[change[1]] = change[2]
            elif change[0] == "unlink":
                result.pop(change[1], None)
            else:
                inode = result.pop(change[1], None)
                if inode is not None:
                    result[change[2]] = inode
        return result

    def make_durable(self, count):
        self.durable = self.entries(count)
        self.pending = self.pending[count:]


class Replay:
    """The recorded calls replayed on the model, one at a time."""

    def __init__(self, folder, files):
        self.folder_path = os.path.realpath(folder)
        self.inodes = {name: Inode(name, content) for name, content in files.items()}
        self.folder = Folder(self.inodes)
        self.fds = {}  # fd -> Inode, or the Folder
        self.syncs = {}  # sync number -> [(what, count of its pending ops covered)]

    def step(self, event):
        kind, args = event
        if kind == "open":
            fd, path = args
            if path == self.folder_path:
                self.fds[fd] = self.folder
                return
            name = os.path.basename(path)
            if path.endswith(" (deleted)"):  # an unnamed temporary file
                self.fds[fd] = Inode(name)
                return
            inode = self.folder.entries().get(name)
            if inode is None:
                inode = Inode(name)
                self.folder.pending.append(("link", name, inode))
            self.fds[fd] = inode
        elif kind == "dup":
            self.fds[args[1]] = self.fds[args[0]]
        elif kind == "close":
            self.fds.pop(args[0], None)
        elif kind == "write":
            fd, offset, data = args
            self.fds[fd].pending.append(("write", offset, data))
        elif kind == "truncate":
            fd, length = args
            self.fds[fd].pending.append(("truncate", length))
        elif kind == "sync-begin":
            number, how, fd = args
            if how == "sync" or (how == "syncfs" and fd in self.fds):
                targets = self.all_inodes() + [self.folder]
            elif how == "syncfs":
                targets = []  # a file system that may not be the folder's
            else:
                targets = [self.fds[fd]]
            self.syncs[number] = [(target, len(target.pending)) for target in targets]
        elif kind == "sync-end":
            number, result = args
            covered = self.syncs.pop(number)
            if result != 0:
                return
            for target, count in covered:
                target.make_durable(count)
                # A sync begun before this one ended counted the same ops.
                for others in self.syncs.values():
                    for index, (other, other_count) in enumerate(others):
                        if other is target:
                            others[index] = (other, max(0, other_count - count))
        elif kind == "rename":
            self.folder.pending.append(("rename", os.path.basename(args[0]),
                                        os.path.basename(args[1])))
        elif kind == "unlink":
            self.folder.pending.append(("unlink", os.path.basename(args[0])))

    def all_inodes(self):
        seen = {}
        for inode in list(self.folder.entries().values()) + list(self.folder.durable.values()) + [
                change[2] for change in self.folder.pending if change[0] == "link"] + [
                target for target in self.fds.values() if isinstance(target, Inode)]:
            seen[id(inode)] = inode
        return list(seen.values())


def durable_content(replay, name):
    """What a power loss now leaves of `name` for sure: its synced content,
    or None while its folder entry is not durable."""
    inode = replay.folder.durable.get(name)
    return None if inode is None else inode.durable


# ---------------------------------------------------------------- states

def blocks_of(begin, end):
    """The numbers of the blocks that bytes [begin, end) lie in."""
    return range(begin // BLOCK, (end + BLOCK - 1) // BLOCK) if end > begin else range(0)


def apply_to_block(piece, block, op):
    """Applies `op` to `piece`, the content of block number `block` (bytes
    past the file's end read as zeros)."""
    start = block * BLOCK
    if op[0] == "write":
        _, offset, data = op
        begin, end = max(offset, start), min(offset + len(data), start + BLOCK)
        if begin < end:
            piece[begin - start:end - start] = data[begin - offset:end - offset]
    elif op[1] < start + BLOCK:
        cut = max(0, op[1] - start)
        piece[cut:] = bytes(BLOCK - cut)


Choices = collections.namedtuple("Choices", "base sizes final_size blocks finals")


def file_choices(inode):
    """For the strict model: the file's durable content, the sizes it may
    have, and for each block its writes touched, the contents the block may
    hold (blocks[b]) and the one it holds now (blocks[b][finals[b]])."""
    base = inode.durable
    size = len(base)
    sizes = {size}
    touched = set()
    for op in inode.pending:
        if op[0] == "write":
            _, offset, data = op
            touched.update(blocks_of(min(offset, size), offset + len(data)))
            size = max(size, offset + len(data))
        else:
            touched.update(blocks_of(min(op[1], size), max(op[1], size)))
            size = op[1]
        sizes.add(size)
    blocks = {}
    finals = {}
    for block in sorted(touched):
        piece = bytearray(base[block * BLOCK:(block + 1) * BLOCK])
        piece.extend(bytes(BLOCK - len(piece)))
        versions = [bytes(piece)]
        for op in inode.pending:
            apply_to_block(piece, block, op)
            if bytes(piece) not in versions:
                versions.append(bytes(piece))
        if len(versions) > 1:
            blocks[block] = versions
            finals[block] = versions.index(bytes(piece))
    return Choices(base, sorted(sizes), size, blocks, finals)


class Picked(collections.namedtuple("Picked", "base size overlay")):
    """A file's content in a strict state: `base` cut or padded with zeros to
    `size`, with the blocks of `overlay` ((number, bytes), ...) laid over it."""

    def content(self):
        content = bytearray(self.base[:self.size])
        content.extend(bytes(self.size - len(content)))
        for block, piece in self.overlay:
            start = block * BLOCK
            content[start:min(self.size, start + BLOCK)] = piece
        return bytes(content)


def picked(choices, size, picks):
    """The Picked content of `choices` at `size` with block b holding version
    picks[b]; blocks that change nothing are left out of the overlay, so that
    equal contents of one base compare equal."""
    overlay = []
    for block, pick in sorted(picks.items()):
        start = block * BLOCK
        if start >= size:
            continue
        piece = choices.blocks[block][pick][:size - start]
        old = choices.base[start:start + len(piece)]
        if piece != old + bytes(len(piece) - len(old)):
            overlay.append((block, piece))
    return Picked(choices.base, size, tuple(overlay))


def strict_states(replay, names, rng, samples):
    """The states under the strict model at this point of `replay`, for the
    files named `names`: a list of {name: Picked, or None (no entry)}, and
    the number of states there are."""
    entry_choices = range(len(replay.folder.pending) + 1)
    per_inode = {id(inode): file_choices(inode) for inode in replay.all_inodes()}
    total = len(entry_choices)
    for choices in per_inode.values():
        total *= len(choices.sizes)
        for versions in choices.blocks.values():
            total *= len(versions)

    def one(entries_at, pick_of):
        entries = replay.folder.entries(entries_at)
        state = {}
        for name in names:
            inode = entries.get(name)
            choices = per_inode[id(inode)] if inode is not None else None
            state[name] = None if inode is None else picked(choices, *pick_of(choices))
        return state

    if total <= samples:
        # Every combination: the files' choices taken as one product.
        order = list(per_inode.values())
        axes = [list(entry_choices)]
        for choices in order:
            axes.append(choices.sizes)
            axes.extend(range(len(choices.blocks[block])) for block in sorted(choices.blocks))
        states = []
        for combination in itertools.product(*axes):
            values = iter(combination[1:])
            chosen = {}
            for choices in order:
                size = next(values)
                chosen[id(choices)] = (size, {block: next(values)
                                              for block in sorted(choices.blocks)})
            states.append(one(combination[0], lambda choices: chosen[id(choices)]))
        return states, total

    # The corners first: nothing since the syncs, everything; then a sample.
    states = [
        one(0, lambda choices: (len(choices.base), {})),
        one(len(replay.folder.pending), lambda choices: (choices.final_size, choices.finals)),
    ]
    for _ in range(samples - 2):
        states.append(one(rng.choice(entry_choices), lambda choices: (
            rng.choice(choices.sizes), {block: rng.randrange(len(versions))
                                        for block, versions in choices.blocks.items()})))
    return states, total


def in_order_states(replay, event, names):
    """The states under the in-order model just after `event` was replayed:
    everything up to it durable, and, for a write, that write torn at each
    block boundary it crosses."""
    state = {}
    entries = replay.folder.entries()
    for name in names:
        inode = entries.get(name)
        state[name] = None if inode is None else inode.live()
    states = [state]
    if event is not None and event.kind == "write":
        fd, offset, data = event.args
        inode = replay.fds.get(fd)
        target = [name for name in names if entries.get(name) is inode]
        if target:
            before = bytearray(inode.live(len(inode.pending) - 1))
            boundary = (offset // BLOCK + 1) * BLOCK
            while boundary < offset + len(data):
                torn = bytearray(before)
                apply_op(torn, ("write", offset, data[:boundary - offset]))
                states.append(dict(state, **{target[0]: bytes(torn)}))
                boundary += BLOCK
    return states


# ---------------------------------------------------------------- undo

class Laid:
    """FILE and LOG on disk, rewritten in place for each state so that FILE
    keeps the identity the journal may have recorded."""

    def __init__(self, file_path, log_path):
        self.file_path = file_path
        self.log_path = log_path
        self.file_now = read_bytes(file_path)

    def lay_file(self, content, mtime_ns):
        fd = os.open(self.file_path, os.O_WRONLY)
        try:
            now = self.file_now
            for start in range(0, max(len(content), len(now)), BLOCK):
                piece = content[start:start + BLOCK]
                if piece != now[start:start + BLOCK] and piece:
                    os.pwrite(fd, piece, start)
            if len(content) != len(now):
                os.ftruncate(fd, len(content))
        finally:
            os.close(fd)
        self.file_now = content
        os.utime(self.file_path, ns=(mtime_ns, mtime_ns))

    def lay_log(self, content):
        if os.path.lexists(self.log_path):
            os.unlink(self.log_path)
        if content is not None:
            with open(self.log_path, "wb") as f:
                f.write(content)

    def reread(self):
        self.file_now = read_bytes(self.file_path)
        return self.file_now


Verdict = collections.namedtuple("Verdict", "outcome status stderr")

# The undo's crash states where FILE's time is the undo's own: a measurement
# of what a second undo makes of them, outside the count of failures.
UNDO_TOUCHED = "undo, strict, its time"

# What can come of one state: the first two are sound.
RESTORED = "restored"                          # exit 0, FILE the original
REFUSED_UNCHANGED = "refused, FILE unchanged"  # FILE never changed, undo refuses
SOUND = (RESTORED, REFUSED_UNCHANGED)
FORCED = "refused, restored with --force"      # FILE patched, only --force undoes it
REFUSED_CHANGED = "refused, FILE changed"      # FILE patched, undo refuses
WRONG = "restored wrongly"                     # exit 0, FILE not the original
WROTE_ON_REFUSAL = "wrote while refusing"      # a refusal that changed FILE
ABORTED = "ended abnormally"                   # neither 0 nor 2


def undo_state(laid, state, original, mtimes, program="patchb"):
    """Lays `state` ({"FILE": bytes, "LOG": bytes or None}) and undoes it."""
    content = state["FILE"]
    laid.lay_file(content, mtimes[0] if content == original else mtimes[1])
    laid.lay_log(state["LOG"])
    done = subprocess.run([binary(program), "--undo=" + laid.log_path, laid.file_path],
                          capture_output=True, timeout=120)
    after = laid.reread()
    if done.returncode == 0:
        outcome = RESTORED if after == original else WRONG
    elif done.returncode == 2:
        if after != content:
            outcome = WROTE_ON_REFUSAL
        elif content == original:
            outcome = REFUSED_UNCHANGED
        else:
            outcome = REFUSED_CHANGED
            forced = subprocess.run([binary(program), "--undo=" + laid.log_path, "--force",
                                     laid.file_path], capture_output=True, timeout=120)
            if forced.returncode == 0 and laid.reread() == original:
                outcome = FORCED
    else:
        outcome = ABORTED
    return Verdict(outcome, done.returncode, done.stderr)


# Outcomes that are known and left for now, by the journal's first bytes:
# (model, outcome) pairs.
KNOWN_LIMITS = {
    # An undo cut short is finished with --force, as documented: a plain
    # second undo finds bytes that hold their old value again and takes FILE
    # for changed since the run.
    b"patch-undo-journal 2 ": {("undo, strict", FORCED), ("undo, in order", FORCED),
                               (UNDO_TOUCHED, FORCED)},
}


def known_limits(header):
    """The (model, outcome) pairs tolerated for a journal beginning `header`."""
    for head, limits in KNOWN_LIMITS.items():
        if header.startswith(head):
            return limits
    return set()


def unsound(result):
    """The outcomes of `result` that are neither sound nor a known limit."""
    limits = known_limits(result.header)
    return {outcome: count for outcome, count in result.outcomes.items()
            if outcome not in SOUND and (result.model, outcome) not in limits}


# ---------------------------------------------------------------- workloads

# With `folder_mode`, the run is made by an unprivileged user in a folder of
# that mode (0o333: LOG can be created there, the folder cannot be opened).
Workload = collections.namedtuple("Workload", "name content args folder_mode",
                                  defaults=(None,))


def small_workload():
    """3 matches in 303 bytes."""
    content = bytearray(b"." * 303)
    for at in (10, 150, 290):
        content[at:at + 6] = b"colour"
    return Workload("small", bytes(content), ["--fragment=colour", "--offset=5", "--code=0x52"])


def dense_workload(size):
    """A match at every other byte: more runs than one batch holds from 40 KiB on."""
    return Workload("dense %d KiB" % (size // 1024), b"AB" * (size // 2),
                    ["--fragment=A", "--offset=0", "--code=67"])


def far_workload(size, offset, matches):
    """`matches` matches 4 bytes apart from byte 16 on, each changing a byte
    `offset` on: past the window when `offset` is 4 MiB or more."""
    content = bytearray(size)
    for index in range(matches):
        at = 16 + 4 * index
        content[at:at + 3] = b"FAR"
    return Workload("far %d at %d MiB" % (matches, offset // MIB), bytes(content),
                    ["--fragment=FAR", "--offset=%d" % offset, "--code=0x2A"])


def unreadable_folder_workload():
    """The small workload in a folder that its user cannot open for reading,
    so that the folder itself cannot be synced; only root can set that up."""
    return small_workload()._replace(name="small, folder 0333", folder_mode=0o333)


def ci_workloads():
    workloads = [small_workload(), dense_workload(40 * 1024),
                 far_workload(4 * MIB + 64 * 1024, 4 * MIB + 4096, 12)]
    if os.geteuid() == 0:
        workloads.append(unreadable_folder_workload())
    return workloads


def long_workloads():
    return ci_workloads() + [
        dense_workload(160 * 1024),
        Workload("runs 192 KiB", b"A" * (192 * 1024),
                 ["--fragment=A", "--offset=0", "--code=66"]),
        far_workload(6 * MIB, 5 * MIB, 768),
    ]


# ---------------------------------------------------------------- the check

Result = collections.namedtuple("Result", "workload model states points outcomes examples header")


def record_workload(folder, workload, program="patchb"):
    """Writes FILE, records the journaled run on it and checks that the
    replayed calls give exactly the files the run left. Returns the events,
    the replay's starting files and the paths."""
    file_path = os.path.join(folder, "FILE")
    log_path = os.path.join(folder, "LOG")
    with open(file_path, "wb") as f:
        f.write(workload.content)
        os.fsync(f.fileno())
    before_ns = os.stat(file_path).st_mtime_ns
    unprivileged = workload.folder_mode is not None
    if unprivileged:
        os.chmod(file_path, 0o666)
        os.chmod(folder, workload.folder_mode)
    done, events = record([binary(program)] + workload.args +
                          ["--undo-log=" + log_path, file_path], folder,
                          unprivileged=unprivileged)
    if done.returncode not in (0, 1):
        raise AssertionError("the recorded run failed: %r" % (done,))
    replay = Replay(folder, {"FILE": workload.content})
    for event in events:
        replay.step(event)
    entries = replay.folder.entries()
    for name, path in (("FILE", file_path), ("LOG", log_path)):
        actual = read_bytes(path)
        if entries[name].live() != actual:
            raise AssertionError("the recorded calls do not give %s as the run left it" % name)
    after_ns = os.stat(file_path).st_mtime_ns
    return events, file_path, log_path, (before_ns, after_ns), read_bytes(log_path)


def content_of(value):
    """A file's content in a state: None (no entry), bytes, or a Picked."""
    return value.content() if isinstance(value, Picked) else value


class StateKeys:
    """Keys that tell states apart without building their contents: a Picked
    by its base's digest, size and overlay, whole contents by their digest."""

    def __init__(self):
        self.bases = {}  # id(base) -> (base, digest): the base kept alive with its id

    def digest(self, content):
        known = self.bases.get(id(content))
        if known is None or known[0] is not content:
            known = (content, hashlib.sha256(content).digest())
            self.bases[id(content)] = known
        return known[1]

    def of(self, state, names):
        parts = []
        for name in names:
            value = state[name]
            if value is None:
                parts.append(b"-")
            elif isinstance(value, Picked):
                # The same content as whole bytes would give another key: a
                # state checked twice, which costs time and changes nothing.
                parts.append(self.digest(value.base) + b"%d" % value.size)
                parts.extend(b"%d:" % block + hashlib.sha256(piece).digest()
                             for block, piece in value.overlay)
            else:
                parts.append(b"=" + hashlib.sha256(value).digest())
            parts.append(b"|")
        return hashlib.sha256(b"".join(parts)).digest()


def check_states(name, model, events, start, paths, original, mtimes, samples, seed):
    """Replays `events` from the durable files `start` ({"FILE": ..., and
    "LOG" when it exists}), builds the crash states after each call under
    `model` and undoes each one into `paths` (FILE's and LOG's). Returns the
    Result, header left empty."""
    laid = Laid(*paths)
    return states_undone(name, model, events, start, os.path.dirname(paths[0]), ("FILE", "LOG"),
                         lambda state: undo_state(laid, state, original, mtimes), samples, seed)


def states_undone(name, model, events, start, folder, names, undo, samples, seed):
    """Replays `events` in `folder` from the durable files `start`, builds
    the crash states of the files `names` after each call under `model` and
    hands each one ({name: bytes or None}) to `undo`, which returns its
    Verdict. Returns the Result, header left empty."""
    rng = random.Random("%s %s %d" % (name, model, seed))
    replay = Replay(folder, start)
    seen = set()
    keys = StateKeys()
    outcomes = collections.Counter()
    examples = {}
    for index in range(len(events) + 1):
        event = events[index - 1] if index > 0 else None
        if event is not None:
            replay.step(event)
        if "strict" in model.split(", "):
            states, _ = strict_states(replay, names, rng, samples)
        else:
            states = in_order_states(replay, event, names)
        for state in states:
            key = keys.of(state, names)
            if key in seen:
                continue
            seen.add(key)
            verdict = undo({name: content_of(state[name]) for name in names})
            outcomes[verdict.outcome] += 1
            if verdict.outcome not in SOUND and verdict.outcome not in examples:
                examples[verdict.outcome] = (index, verdict.status,
                                             verdict.stderr.decode(errors="replace"))
    return Result(name, model, len(seen), len(events) + 1, outcomes, examples, b"")


def check_workload(workload, samples, models=("strict", "in order"), seed=20261222,
                   undo_too=False, undo_touched=False):
    """Records `workload`, builds its crash states under each model and
    undoes each one. With `undo_too`, also records an undo of the finished
    run and undoes again each state a power loss during that undo could
    leave, and with `undo_touched` those states again with FILE's time
    changed by the undo. Returns a Result per model (and per model of the
    undo)."""
    results = []
    with tempfile.TemporaryDirectory(prefix="crash-") as folder:
        events, file_path, log_path, mtimes, log_final = record_workload(folder, workload)
        header = log_final.split(b"\n", 1)[0]
        patched = read_bytes(file_path)
        paths = (file_path, log_path)
        for model in models:
            result = check_states(workload.name, model, events, {"FILE": workload.content},
                                  paths, workload.content, mtimes, samples, seed)
            results.append(result._replace(header=header))
        if undo_too:
            laid = Laid(*paths)
            laid.lay_file(patched, mtimes[1])
            laid.lay_log(log_final)
            done, undo_events = record([binary("patchb"), "--undo=" + log_path, file_path],
                                       folder)
            if done.returncode != 0 or read_bytes(file_path) != workload.content:
                raise AssertionError("the recorded undo failed: %r" % (done,))
            for model in models:
                result = check_states(workload.name, "undo, " + model, undo_events,
                                      {"FILE": patched, "LOG": log_final}, paths,
                                      workload.content, mtimes, samples, seed)
                results.append(result._replace(header=header))
            if undo_touched:
                # The undo's writes gave FILE a time of their own, and it landed.
                touched = (mtimes[0], mtimes[1] + 1_000_000_000)
                result = check_states(workload.name, UNDO_TOUCHED, undo_events,
                                      {"FILE": patched, "LOG": log_final}, paths,
                                      workload.content, touched, samples, seed)
                results.append(result._replace(header=header))
    return results


# ---------------------------------------------------------------- several files

# One journaled run over several files, `files` ((name, content), ...) in the
# order the run is given them: one journal, a section a file.
FilesWorkload = collections.namedtuple("FilesWorkload", "name files args")

# An undo that restored every file but printed a count that is not the number
# of bytes it changed in some file.
MISCOUNTED = "restored, a count wrong"


# An undo of one file named that changed another.
WROTE_ANOTHER = "wrote a file not named"

# The model of a crash between two sections.
BETWEEN = "between sections"


def printed_counts(stdout, names):
    """The counts `patchb --undo=LOG` printed, {name: count}, where `names`
    are the files in the order of the run. A bare count (a journal of one
    section) is the first file's."""
    counts = {}
    for line in stdout.decode(errors="replace").splitlines():
        name, colon, count = line.rpartition(":")
        counts[name if colon else names[0]] = int(count) if count.isdigit() else -1
    return counts


def changed_bytes(content, original):
    return sum(a != b for a, b in zip(content, original)) + abs(len(content) - len(original))


def undo_files_state(laid, state, originals, mtimes, program="patchb", alone=None):
    """Lays `state` ({name: bytes, ..., "LOG": bytes or None}) into the files
    of `laid` ({name: Laid}, in the order of the run; mtimes[name] the times
    before and after the run) and runs `patchb --undo=LOG` in their folder
    (the journal names them as the run was given them), no file named:
    every file must come back as `originals` has it, or, only where none of
    them was changed, the undo may refuse without writing. With `alone`, runs
    `patchb --undo=LOG ALONE`, which judges that file alone the same way and
    must leave the others as they were."""
    names = list(originals)
    for name in names:
        content = state[name]
        laid[name].lay_file(content, mtimes[name][0 if content == originals[name] else 1])
    first = laid[names[0]]
    first.lay_log(state["LOG"])
    command = [binary(program), "--undo=" + first.log_path] + ([alone] if alone else [])
    folder = os.path.dirname(first.file_path)
    done = subprocess.run(command, capture_output=True, timeout=120, cwd=folder)
    after = {name: laid[name].reread() for name in names}
    judged = [alone] if alone else names
    if any(after[name] != state[name] for name in names if name not in judged):
        outcome = WROTE_ANOTHER
    elif done.returncode == 0:
        if any(after[name] != originals[name] for name in judged):
            outcome = WRONG
        else:
            counts = printed_counts(done.stdout, judged)
            expected = {name: changed_bytes(state[name], originals[name]) for name in judged}
            right = all(counts.get(name, 0) == expected[name] for name in judged) and \
                set(counts) <= set(judged)
            outcome = RESTORED if right else MISCOUNTED
    elif done.returncode == 2:
        if any(after[name] != state[name] for name in judged):
            outcome = WROTE_ON_REFUSAL
        elif all(state[name] == originals[name] for name in judged):
            outcome = REFUSED_UNCHANGED
        else:
            outcome = REFUSED_CHANGED
            forced = subprocess.run(command + ["--force"], capture_output=True, timeout=120,
                                    cwd=folder)
            if forced.returncode == 0 and all(laid[name].reread() == originals[name]
                                              for name in judged):
                outcome = FORCED
    else:
        outcome = ABORTED
    return Verdict(outcome, done.returncode, done.stderr)


def record_files(folder, workload, program="patchb"):
    """Writes the files of `workload` into `folder`, records the journaled
    run over them there (named as `workload` names them, so that the
    journal's layout does not hang on the folder's path) and checks that the
    replayed calls give exactly the files the run left.
    Returns the events, the paths ({name: path}), LOG's path, the times
    ({name: (before, after)}) and the journal."""
    paths = {name: os.path.join(folder, name) for name, _ in workload.files}
    log_path = os.path.join(folder, "LOG")
    before = {}
    for name, content in workload.files:
        with open(paths[name], "wb") as f:
            f.write(content)
            os.fsync(f.fileno())
        before[name] = os.stat(paths[name]).st_mtime_ns
    done, events = record([binary(program)] + workload.args + ["--undo-log=" + log_path] +
                          list(paths), folder, cwd=folder)
    if done.returncode not in (0, 1):
        raise AssertionError("the recorded run failed: %r" % (done,))
    replay = Replay(folder, dict(workload.files))
    for event in events:
        replay.step(event)
    entries = replay.folder.entries()
    for name, path in list(paths.items()) + [("LOG", log_path)]:
        if entries[name].live() != read_bytes(path):
            raise AssertionError("the recorded calls do not give %s as the run left it" % name)
    mtimes = {name: (before[name], os.stat(path).st_mtime_ns) for name, path in paths.items()}
    return events, paths, log_path, mtimes, read_bytes(log_path)


def section_starts(log):
    """The offsets in the journal `log` of its headers after the first."""
    starts = []
    at = 0
    for line in log.split(b"\n")[:-1]:
        if at > 0 and line.startswith(b"patch-undo-journal "):
            starts.append(at)
        at += len(line) + 1
    return starts


def between_sections_states(log, originals, patched, every=1):
    """The states of a crash between two sections of the finished journal
    `log`: the files of the sections before the boundary as the run left them
    (each was made durable before its end record), the later ones as before
    the run, and the journal up to the boundary followed by the next header
    cut short at each byte, or with the bytes after (or before) every
    `every`-th byte zeros, as where one of the blocks it lies in did not land
    (the size ahead of it). The same again without the end record of the
    section before, as where the run of its file ended in a fault after its
    last commit. Yields (boundary number, state)."""
    names = list(originals)
    for number, start in enumerate(section_starts(log), 1):
        header = log[start:log.index(b"\n", start) + 1]
        files = {name: patched[name] if index < number else originals[name]
                 for index, name in enumerate(names)}
        last = log.rindex(b"\n", 0, start - 1) + 1
        prefixes = [log[:start]] + ([log[:last]] if log.startswith(b"e ", last) else [])
        logs = {}
        for prefix, cut in itertools.product(prefixes, range(len(header) + 1)):
            logs[prefix + header[:cut]] = None
            if cut % every == 0 or cut == len(header):
                logs[prefix + header[:cut] + bytes(len(header) - cut)] = None
                logs[prefix + bytes(cut) + header[cut:]] = None
        for journal in logs:
            yield number, dict(files, LOG=journal)


def check_files_workload(workload, samples, models=("strict", "in order"), seed=20261222,
                         undo_too=False, undo_touched=False, every=1, named=()):
    """Records the run of `workload` over its files, builds its crash states
    (of every file, LOG and their folder) under each model, and those of a
    crash between two sections (the next header's zeros at every `every`-th
    byte), and undoes each one with `patchb --undo=LOG`; the states of each
    model again with `patchb --undo=LOG NAME` for each file of `named`.
    With `undo_too`, also records an undo of the finished run and undoes again
    each state a power loss during that undo could leave, and with
    `undo_touched` those states again with the times of the files changed by
    the undo. Returns a Result per model (BETWEEN among them)."""
    results = []
    originals = dict(workload.files)
    names = tuple(originals) + ("LOG",)
    with tempfile.TemporaryDirectory(prefix="crash-") as folder:
        events, paths, log_path, mtimes, log_final = record_files(folder, workload)
        header = log_final.split(b"\n", 1)[0]
        patched = {name: read_bytes(path) for name, path in paths.items()}
        laid = {name: Laid(path, log_path) for name, path in paths.items()}

        def undo(state, times=mtimes):
            return undo_files_state(laid, state, originals, times)

        for model in models:
            result = states_undone(workload.name, model, events, originals, folder, names, undo,
                                   samples, seed)
            results.append(result._replace(header=header))
        for alone, model in itertools.product(named, models):
            result = states_undone(
                workload.name, "%s, %s named" % (model, alone), events, originals, folder, names,
                lambda state: undo_files_state(laid, state, originals, mtimes, alone=alone),
                samples, seed)
            results.append(result._replace(header=header))
        outcomes = collections.Counter()
        examples = {}
        for number, state in between_sections_states(log_final, originals, patched, every):
            verdict = undo(state)
            outcomes[verdict.outcome] += 1
            if verdict.outcome not in SOUND and verdict.outcome not in examples:
                examples[verdict.outcome] = (number, verdict.status,
                                             verdict.stderr.decode(errors="replace"))
        results.append(Result(workload.name, BETWEEN, sum(outcomes.values()),
                              len(section_starts(log_final)), outcomes, examples, header))
        if undo_too:
            for name in originals:
                laid[name].lay_file(patched[name], mtimes[name][1])
            laid[names[0]].lay_log(log_final)
            done, undo_events = record([binary("patchb"), "--undo=" + log_path], folder,
                                       cwd=folder)
            if done.returncode != 0 or any(read_bytes(paths[name]) != originals[name]
                                           for name in originals):
                raise AssertionError("the recorded undo failed: %r" % (done,))
            for name in originals:
                laid[name].reread()  # the undo wrote them
            for model in models:
                result = states_undone(workload.name, "undo, " + model, undo_events,
                                       dict(patched, LOG=log_final), folder, names, undo,
                                       samples, seed)
                results.append(result._replace(header=header))
            if undo_touched:
                # The undo's writes gave the files a time of their own, and it landed.
                touched = {name: (before, after + 1_000_000_000)
                           for name, (before, after) in mtimes.items()}
                result = states_undone(workload.name, UNDO_TOUCHED, undo_events,
                                       dict(patched, LOG=log_final), folder, names,
                                       lambda state: undo(state, touched), samples, seed)
                results.append(result._replace(header=header))
    return results


def irregular(size, matches, byte=b"A", filler=b"."):
    """`size` bytes of `filler` with `matches` bytes `byte` at gaps of 2, 3
    and 5 in turn: a record of the journal every two matches."""
    content = bytearray(filler * size)
    at = 1
    for index in range(matches):
        content[at:at + 1] = byte
        at += (2, 3, 5)[index % 3]
    return bytes(content)


# The zeros of a torn header between two sections at every CI_EVERY-th byte
# in the short check (its cuts at every byte).
CI_EVERY = 8


def ci_files_workloads():
    return [
        # A first section long enough for the third header to lie across
        # the first block's end (its tail may land without its head), a
        # section without records (no match), one of two batches.
        FilesWorkload("three files", (("F1", irregular(9 * 1024, 512)), ("F2", b"." * 5000),
                                      ("F3", b"AB" * (20 * 1024))),
                      ["--fragment=A", "--offset=0", "--code=66"]),
        FilesWorkload("two files", (("F1", b"xAx"), ("F2", irregular(6000, 40))),
                      ["--fragment=A", "--offset=0", "--code=66"]),
    ]


def long_files_workloads():
    return ci_files_workloads() + [
        FilesWorkload("three files, 160 KiB", (("F1", b"AB" * (80 * 1024)),
                                               ("F2", irregular(64 * 1024, 3000)),
                                               ("F3", b"A" * (96 * 1024))),
                      ["--fragment=A", "--offset=0", "--code=66"]),
    ]


def failures(result):
    return sum(count for outcome, count in result.outcomes.items() if outcome not in SOUND)


def describe(result):
    text = "%-20s %-22s %6d states after %3d %s: %5d restored, %4d refused unchanged, " \
        "%4d fail" % (result.workload, result.model, result.states, result.points,
                      "boundaries" if result.model == BETWEEN else "calls",
                      result.outcomes[RESTORED], result.outcomes[REFUSED_UNCHANGED],
                      failures(result))
    limits = known_limits(result.header)
    for outcome, (index, status, stderr) in sorted(result.examples.items()):
        text += "\n    %d %s%s (e.g. %s %d, status %d: %s)" % (
            result.outcomes[outcome], outcome,
            ", a known limit" if (result.model, outcome) in limits else "",
            "at boundary" if result.model == BETWEEN else "after call", index, status,
            stderr.strip())
    return text


def check_and_describe(arguments):
    workload, samples, every = arguments
    if isinstance(workload, FilesWorkload):
        results = check_files_workload(workload, samples, undo_too=True, undo_touched=True,
                                       every=every, named=workload.files[-1][:1])
    else:
        results = check_workload(workload, samples, undo_too=True, undo_touched=True)
    counted = [result for result in results if result.model != UNDO_TOUCHED]
    return [describe(result) for result in results], \
        sum(sum(unsound(result).values()) for result in counted), results[0].header


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--long", action="store_true",
                        help="more workloads and more sampled states per call")
    parser.add_argument("--samples", type=int, default=None,
                        help="states sampled per call where there are more")
    parser.add_argument("--jobs", type=int, default=1, help="workloads checked at once")
    options = parser.parse_args()
    samples = options.samples or (400 if options.long else 48)
    workloads = long_workloads() + long_files_workloads() if options.long else \
        ci_workloads() + ci_files_workloads()
    every = 1 if options.long else CI_EVERY
    failed = 0
    with multiprocessing.Pool(max(1, min(options.jobs, len(workloads)))) as pool:
        # The runs over several files take longest: begun first, printed in turn.
        pending = {}
        for index in sorted(range(len(workloads)),
                            key=lambda index: not isinstance(workloads[index], FilesWorkload)):
            pending[index] = pool.apply_async(check_and_describe,
                                              ((workloads[index], samples, every),))
        for index in range(len(workloads)):
            lines, count, header = pending[index].get()
            print("\n".join(lines), flush=True)
            failed += count
    print("journal: %s" % header.decode(errors="replace"))
    print("%d states fail beyond the known limits" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
