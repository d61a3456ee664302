"""Model-based random testing. Random programs of opens, reads, writes, seeks, flushes and closes,
awaited one by one or issued many at once, are checked against a plain model of the file's bytes
and position, and the file on disk must end as the model says; when a flush resolves, the writes
issued before it are on disk; random appends of two handles of one file lose nothing and keep
each handle's order; random mode strings are checked against the open-mode rules; random
configuration calls against the validation rules.

Examples are derandomized (the same programs on every run); a failure prints the minimal program
and a reproduce_failure blob. VORREL_MODEL_SCALE=k runs k times as many fresh random examples.
With VORREL_MODEL_STATS=1 (and -s) the numbers of programs, operations, mode strings and
configuration calls tried are printed at the end of the module.
"""

import asyncio
import errno
import functools
import os
import random
import stat
import tempfile
from collections import Counter
from dataclasses import dataclass

import pytest
from hypothesis import given
from hypothesis import strategies as st

import _vorrel
from conftest import CONFIG_RULES, DEFAULTS, budget, config_valid, INVALID_MSG, LOOP_KINDS, WORKER_COUNT_MSG, Index, fds_of, new_loop, run_python

AsyncFile = _vorrel.AsyncFile

CLOSED = "I/O operation on closed file."
IO_FAILED = "I/O operation failed"

UMASK = os.umask(0)
os.umask(UMASK)

STATS = Counter()


@pytest.fixture(scope="module", autouse=True)
def _report_stats():
    yield
    if os.environ.get("VORREL_MODEL_STATS"):
        backend = _vorrel.get_backend_info()["backend"]
        print(f"\n[{backend}] " + ", ".join(f"{name}: {count}" for name, count in sorted(STATS.items())))


def weighted(*choices):
    """One of the strategies, each drawn with its weight; shrinks towards the first."""
    return st.sampled_from([strategy for weight, strategy in choices for _ in range(weight)]).flatmap(lambda s: s)


def descriptor_flags(path):
    (fd,) = fds_of(path)
    with open(f"/proc/self/fdinfo/{fd}") as info:
        fields = dict(line.split(":\t", 1) for line in info.read().splitlines() if ":\t" in line)
    return int(fields["flags"], 8)


def read_disk(path):
    with open(path, "rb") as f:
        return f.read()


def run_on_new_loop(kind, make_coro, timeout=60):
    """Runs the coroutine on a fresh loop of `kind`; fails if the loop's exception handler was
    called (an unretrieved failure, a delivery error)."""
    loop = new_loop(kind)
    handler_calls = []
    loop.set_exception_handler(lambda _loop, context: handler_calls.append(context))
    try:
        result = loop.run_until_complete(asyncio.wait_for(make_coro(), timeout))
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
    assert not handler_calls, f"loop exception handler called: {handler_calls}"
    return result


# --- the open-mode rules -----------------------------------------------------------------------


@dataclass(frozen=True)
class ModeRules:
    """What a mode string asks of open(), or the error that refuses it."""

    error: str = None
    access: int = os.O_RDONLY
    create: bool = False
    exclusive: bool = False
    truncate: bool = False
    kernel_append: bool = False
    append: bool = False  # writes go at the end of the file

    @property
    def readable(self):
        return self.access != os.O_WRONLY

    @property
    def writable(self):
        return self.access != os.O_RDONLY


MISSING = ModeRules(error="Invalid mode: missing mode character")
X_AND_W = ModeRules(error="Invalid mode: cannot combine x and w")
READ = ModeRules()
TRUNCATE = ModeRules(access=os.O_WRONLY, create=True, truncate=True)
TRUNCATE_THEN_APPEND = ModeRules(access=os.O_WRONLY, create=True, truncate=True, kernel_append=True, append=True)
APPEND = ModeRules(access=os.O_WRONLY, create=True, kernel_append=True, append=True)
EXCLUSIVE = ModeRules(access=os.O_WRONLY, create=True, exclusive=True)
READ_WRITE = ModeRules(access=os.O_RDWR)
READ_WRITE_APPEND = ModeRules(access=os.O_RDWR, kernel_append=True, append=True)

# Every combination of the characters that count, written in the order "rwxa+": order, repeats
# and any other character make no difference, and the mode ends at its first NUL.
MODE_OUTCOMES = {
    "": MISSING, "+": MISSING,
    "r": READ, "r+": READ_WRITE,
    "w": TRUNCATE, "rw": TRUNCATE, "w+": READ_WRITE, "rw+": READ_WRITE,
    "x": EXCLUSIVE, "rx": EXCLUSIVE, "x+": READ_WRITE, "rx+": READ_WRITE,
    "a": APPEND, "ra": APPEND, "a+": READ_WRITE_APPEND, "ra+": READ_WRITE_APPEND,
    "wa": TRUNCATE_THEN_APPEND, "rwa": TRUNCATE_THEN_APPEND, "wa+": READ_WRITE_APPEND, "rwa+": READ_WRITE_APPEND,
    "xa": APPEND, "rxa": APPEND, "xa+": READ_WRITE_APPEND, "rxa+": READ_WRITE_APPEND,
    "wx": X_AND_W, "rwx": X_AND_W, "wx+": X_AND_W, "rwx+": X_AND_W,
    "wxa": X_AND_W, "rwxa": X_AND_W, "wxa+": X_AND_W, "rwxa+": X_AND_W,
}


def mode_rules(mode):
    text = mode.split("\0", 1)[0]
    return MODE_OUTCOMES["".join(c for c in "rwxa+" if c in text)]


def open_error(rules, path, exists):
    """(class, args) of the error opening `path` raises, or None when it opens."""
    if rules.error:
        return ValueError, (rules.error,)
    if not exists and not rules.create:
        return FileNotFoundError, (errno.ENOENT, f"[Errno {errno.ENOENT}] Failed to open file: '{path}'")
    if exists and rules.exclusive:
        return FileExistsError, (errno.EEXIST, f"[Errno {errno.EEXIST}] Failed to open file: '{path}'")
    return None


# --- the file model ----------------------------------------------------------------------------


def outcome_of(fut):
    """The result of a done future, or (class, args) of its exception."""
    exc = fut.exception()
    return (type(exc), exc.args) if exc is not None else fut.result()


def reservable(size, available):
    """How many bytes a read of `size` reserves when `available` bytes lie past the position."""
    if available <= 0:
        return 0
    return available if size < 0 else min(size, available)


def seek_outcome(target):
    return (ValueError, (f"negative seek position {target}",)) if target < 0 else target


class Batch:
    """Operations issued one after the other without awaiting, then awaited together. Every
    earlier batch has been awaited, so the file starts as `base`; while the batch runs, its
    writes land in any order, and each byte holds its old value or that of one of its writes."""

    def __init__(self, content):
        self.base = bytes(content)
        self.writes = []  # (offset, data) of writes that reach the file, in issue order
        self.appends = False  # whether the writes are appends, which land in issue order
        self.top = len(content)  # the largest size the file can have reached so far

    def allowed(self, i):
        values = {self.base[i] if i < len(self.base) else 0}
        for offset, data in self.writes:
            if offset is not None and offset <= i < offset + len(data):
                values.add(data[i - offset])
        return values

    def in_issue_order(self):
        content = bytearray(self.base)
        for offset, data in self.writes:
            content[len(content) : offset] = bytes(max(0, offset - len(content)))
            content[offset : offset + len(data)] = data
        return bytes(content)

    def check_bytes(self, got, start, what):
        end = start + len(got)
        old = (self.base + bytes(max(0, end - len(self.base))))[start:end]
        sequential = self.in_issue_order()
        sequential = (sequential + bytes(max(0, end - len(sequential))))[start:end]
        if got in (old, sequential):
            return
        for k in range(len(got)):
            if got[k] != old[k] and got[k] != sequential[k]:
                assert got[k] in self.allowed(start + k), f"{what}: byte {start + k} is {got[k]}"

    def check_disk(self, disk):
        assert len(disk) == self.top
        if self.appends:  # each at the end of the file as it stood, in the order they were issued
            STATS["batches of appends"] += len(self.writes) > 1
            assert disk == self.in_issue_order(), "appends lost, overlapping or out of order"
        else:
            self.check_bytes(disk, 0, "file")

    def check_flushed(self, disk, covered):
        """`disk` as read when a flush resolved: every write issued before the flush (`covered`)
        is there, each byte holding its value or that of another write of the batch."""
        for offset, data in covered:
            assert len(disk) >= offset + len(data), f"flush resolved before the write at {offset} was in the file"
            if disk[offset : offset + len(data)] == data:
                continue
            for k, byte in enumerate(disk[offset : offset + len(data)]):
                i = offset + k
                written = {d[i - o] for o, d in self.writes if o <= i < o + len(d)}
                assert byte in written, f"flush resolved before the write at {offset} was in the file"


class Session:
    """One open file and its model: position, append end and whether it is closed."""

    def __init__(self, f, rules, size, loop):
        self.f, self.rules, self.loop = f, rules, loop
        self.pos = size if rules.append else 0
        self.append_end = self.pos
        self.closed = False
        self.started = []  # futures of the running batch

    def start(self, method, *args):
        fut = method(*args)
        self.started.append(fut)
        return fut

    def issue(self, op, batch):
        """Starts one operation without awaiting it. Returns the future (None for _close_impl),
        whether it must be done before the call returns (None: no claim), and what it must
        resolve to: ("value", v), ("fail", class, args) or ("read", start, count)."""
        f, rules, kind = self.f, self.rules, op[0]

        if kind == "read":
            size = op[1]
            fut = self.start(f.read, size)
            if self.closed:
                return fut, True, ("fail", ValueError, (CLOSED,))
            # The read measures the file as it issues: between the size before the batch and
            # the size the writes issued before it can have reached.
            low = reservable(size, len(batch.base) - self.pos)
            high = reservable(size, batch.top - self.pos)
            count = low
            if low != high:
                STATS["reads measuring a growing file"] += 1
                count = f.seek(0, 1).result() - self.pos
                assert low <= count <= high, (op, low, high, count)
            start = self.pos
            self.pos += count
            if count == 0:
                return fut, True, ("value", b"")
            if not rules.readable:
                return fut, False, ("fail", OSError, (errno.EBADF, IO_FAILED))
            return fut, False, ("read", start, count)

        if kind == "write":
            data = op[1]
            fut = self.start(f.write, data)
            if self.closed:
                return fut, True, ("fail", ValueError, (CLOSED,))
            if not data:
                return fut, True, ("value", 0)
            if rules.append:
                # after every append issued before it on this file, and at the end of the file
                # (which only grows past the appends when another writer adds to it)
                offset = max(self.append_end, batch.top)
            else:
                offset = self.pos
            self.pos = offset + len(data)
            if rules.append:
                self.append_end = self.pos
            if not rules.writable:
                return fut, False, ("fail", OSError, (errno.EBADF, IO_FAILED))
            batch.writes.append((offset, data))
            batch.appends = rules.append
            batch.top = max(batch.top, self.pos)
            return fut, False, ("value", len(data))

        if kind == "seek":
            offset, whence = op[1], op[2]
            fut = self.start(f.seek, offset, whence)
            assert fut.done(), op
            if whence not in (0, 1, 2):
                return fut, True, ("fail", ValueError, ("Invalid whence value",))
            if whence == 2 and self.closed:
                return fut, True, ("fail", OSError, (errno.EBADF, "fstat failed"))
            low, high = {0: (0, 0), 1: (self.pos, self.pos), 2: (len(batch.base), batch.top)}[whence]
            target = low + offset
            if high != low:  # from an end that in-flight writes are moving: take the one seen
                STATS["seeks from a moving end"] += 1
                got = outcome_of(fut)
                if isinstance(got, int):
                    target = got
                else:
                    assert got[0] is ValueError and got[1][0].startswith("negative seek position "), (op, got)
                    target = int(got[1][0].rsplit(" ", 1)[-1])
                assert low + offset <= target <= high + offset and got == seek_outcome(target), (op, low, high, got)
            expected = seek_outcome(target)
            if target >= 0:
                self.pos = target
            return fut, True, ("value", expected) if target >= 0 else ("fail", *expected)

        if kind == "flush":
            fut = self.start(f.flush)
            if self.closed:
                return fut, True, ("fail", OSError, ("flush on closed file",))
            return fut, None, ("value", None)

        assert kind == "close"
        self.closed = True
        if op[1] == "close":
            return self.start(f.close), True, ("value", None)
        assert f._close_impl() is None
        return None, None, None

    async def run_batch(self, ops, content, path):
        batch = Batch(content)
        issued = []
        flushed = []  # (writes issued before a flush, the file as it was when the flush resolved)
        self.started = []

        def when_flushed(fut, covered):
            if not fut.cancelled() and fut.exception() is None:
                flushed.append((covered, read_disk(path)))

        try:
            for op in ops:
                fut, at_once, expected = self.issue(op, batch)
                issued.append((op, fut, expected))
                if fut is not None:
                    assert fut.get_loop() is self.loop, op
                    if at_once is not None:
                        assert fut.done() is at_once, op
                if op[0] == "flush" and batch.writes:
                    covered = list(batch.writes)
                    if fut.done():  # look at once: the writes may still be queued
                        when_flushed(fut, covered)
                    else:
                        fut.add_done_callback(lambda done, covered=covered: when_flushed(done, covered))
        finally:  # on a failure too: nothing may be left in flight when the loop closes
            await asyncio.gather(*self.started, return_exceptions=True)
        STATS["operations"] += len(ops)
        STATS["operations in concurrent batches"] += len(ops) if len(ops) > 1 else 0
        for covered, disk in flushed:
            STATS["flushes after unawaited writes"] += 1
            batch.check_flushed(disk, covered)

        for op, fut, expected in issued:
            if fut is None:
                continue
            got = outcome_of(fut)
            if expected[0] == "read":
                _, start, count = expected
                assert isinstance(got, bytes) and len(got) == count, (op, start, count, got)
                batch.check_bytes(got, start, f"read {op} at {start}")
            elif expected[0] == "fail":
                assert got == expected[1:], (op, got, expected)
            else:
                assert got == expected[1] and type(got) is type(expected[1]), (op, got, expected)

        disk = read_disk(path)
        batch.check_disk(disk)
        content[:] = disk
        assert await self.f.seek(0, 1) == self.pos


# --- random programs ---------------------------------------------------------------------------


def pattern(length, seed):
    return random.Random(seed).randbytes(length)


SEQUENCE_MODES = ["r", "rb", "r+", "rb+", "w", "wb", "w+", "rw", "x", "x+", "a", "ab", "a+", "xa", "ra", "wa", "wa+"]
MODE_CHARACTERS = list("rwax+bt") + ["z", "U", " ", "\0", "é"]

mode_strings = st.text(alphabet=st.sampled_from(MODE_CHARACTERS), max_size=6)

read_sizes = weighted(
    (6, st.integers(0, 48)),
    (2, st.just(-1)),
    (1, st.integers(-(2**63), -2)),
    (1, st.sampled_from([4096, 65536, 65537, 200_000])),
)
write_data = st.builds(
    pattern,
    weighted((8, st.integers(0, 48)), (1, st.sampled_from([4095, 65536, 65537, 100_003]))),
    st.integers(0, 2**32 - 1),
)
offsets = weighted((3, st.integers(-20, 150)), (1, st.integers(-200, 200)))
operations = weighted(
    (9, st.tuples(st.just("read"), read_sizes)),
    (9, st.tuples(st.just("write"), write_data)),
    (8, st.tuples(st.just("seek"), offsets, st.sampled_from([0, 1, 2, 0, 1, 2, 0, 1, 2, 3, -1]))),
    (2, st.just(("flush",))),
    (1, st.tuples(st.just("close"), st.sampled_from(["close", "_close_impl"]))),
)
steps = weighted(
    (6, st.lists(operations, min_size=1, max_size=1)),  # awaited at once
    (4, st.lists(operations, min_size=2, max_size=16)),  # issued together, then awaited
    (1, st.tuples(st.just("another writer appends"), write_data)),
)
sessions = st.tuples(
    weighted((5, st.sampled_from(SEQUENCE_MODES)), (1, mode_strings)),
    st.lists(steps, max_size=8),
    st.sampled_from(["close", "_close_impl", "drop"]),
)
programs = st.tuples(
    weighted((3, st.binary(max_size=120)), (1, st.none())),  # the file's bytes, or no file
    st.fixed_dictionaries(
        {
            "io_worker_count": st.sampled_from([0, 1, 3]),
            "buffer_size": st.sampled_from([65536, 7]),
            "io_uring_queue_depth": st.sampled_from([256, 1]),
        }
    ),
    st.lists(sessions, min_size=1, max_size=4),
)


async def run_program(path, initial, program_sessions):
    loop = asyncio.get_running_loop()
    content = None if initial is None else bytearray(initial)  # None: the file does not exist
    for mode, steps, end in program_sessions:
        STATS["sessions"] += 1
        rules = mode_rules(mode)
        expected_error = open_error(rules, path, content is not None)
        try:
            f = AsyncFile(path, mode)
        except Exception as exc:  # noqa: BLE001 - compared by class and args
            assert (type(exc), exc.args) == expected_error, repr(mode)
            STATS["refused opens"] += 1
            assert fds_of(path) == []
            continue
        assert expected_error is None, repr(mode)
        if content is None or rules.truncate:
            content = bytearray()
        assert read_disk(path) == content
        session = Session(f, rules, len(content), loop)
        del f
        for step in steps:
            if isinstance(step, tuple):  # between two batches, through another descriptor
                with open(path, "ab") as other:
                    other.write(step[1])
                content += step[1]
                continue
            STATS["batches"] += 1
            await session.run_batch(step, content, path)
        if end == "close":
            fut = session.f.close()
            assert fut.done() and await fut is None
        elif end == "_close_impl":
            assert session.f._close_impl() is None
        session.f = None  # "drop": the last reference goes, which closes the file
        assert fds_of(path) == []
    if content is None:
        assert not os.path.exists(path)
    else:
        assert read_disk(path) == content


@pytest.mark.parametrize("kind", LOOP_KINDS)
@budget(200)
@given(program=programs)
def test_random_programs_follow_the_file_model(kind, program):
    """Reads return the model's bytes (or, racing in-flight writes of their own batch, old or new
    bytes), writes land where the model puts them, seeks and closed-file errors follow the model,
    and the file's bytes on disk equal the model's after every batch."""
    initial, config, program_sessions = program
    STATS["programs"] += 1
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.bin")
        if initial is not None:
            with open(path, "wb") as f:
                f.write(initial)
        _vorrel.configure(config)
        try:
            run_on_new_loop(kind, lambda: run_program(path, initial, program_sessions))
        finally:
            _vorrel.reset_config()


# --- appends from two handles ------------------------------------------------------------------

APPEND_MODES = ["a", "ab", "a+", "ab+", "xa", "ra", "xa+"]

two_handle_batches = st.lists(
    weighted(
        (8, st.tuples(st.sampled_from([0, 1]), write_data)),
        (2, st.tuples(st.sampled_from([0, 1]), st.just("flush"))),
    ),
    min_size=1,
    max_size=16,
)


def interleaves(tail, sequences, at_least, partial_end):
    """Whether `tail` is the chunks of the two sequences, each in its own order, interleaved, with
    at least `at_least` chunks of each; with `partial_end`, the next chunk of either may have
    reached the file in part (a write still running when the file was read)."""

    @functools.lru_cache(maxsize=None)
    def rest(pos, taken):
        if pos == len(tail):
            return all(t >= need for t, need in zip(taken, at_least))
        for who in (0, 1):
            if taken[who] == len(sequences[who]):
                continue
            chunk = sequences[who][taken[who]]
            after = tuple(t + (k == who) for k, t in enumerate(taken))
            if tail.startswith(chunk, pos) and rest(pos + len(chunk), after):
                return True
            if partial_end and chunk.startswith(tail[pos:]) and all(t >= n for t, n in zip(taken, at_least)):
                return True
        return False

    return rest(0, (0, 0))


async def append_from_two_handles(path, initial, modes, batches):
    handles = [AsyncFile(path, mode) for mode in modes]
    content = bytes(initial)
    try:
        for batch in batches:
            STATS["two-handle batches"] += 1
            sequences = ([], [])
            futures, expected, flushed = [], [], []
            for who, what in batch:
                if what == "flush":
                    at_least = tuple(len(sequences[k]) if k == who else 0 for k in (0, 1))
                    fut = handles[who].flush()

                    def look(done, at_least=at_least):
                        flushed.append((at_least, read_disk(path)))

                    if fut.done():  # look at once: the writes may still be queued
                        look(fut)
                    else:
                        fut.add_done_callback(look)
                    futures.append(fut)
                    expected.append(None)
                else:
                    futures.append(handles[who].write(what))
                    expected.append(len(what))
                    if what:
                        sequences[who].append(what)
            assert await asyncio.gather(*futures) == expected
            disk = read_disk(path)
            everything = tuple(len(s) for s in sequences)
            assert disk.startswith(content)
            assert interleaves(disk[len(content) :], sequences, everything, False), "appends lost or out of order"
            for at_least, seen in flushed:
                STATS["flushes of one of two appending handles"] += 1
                assert seen.startswith(content)
                assert interleaves(seen[len(content) :], sequences, at_least, True), "flush before its writes"
            content = disk
    finally:
        for handle in handles:
            await handle.close()


@pytest.mark.parametrize("kind", LOOP_KINDS)
@budget(100)
@given(
    initial=st.binary(max_size=40),
    modes=st.tuples(st.sampled_from(APPEND_MODES), st.sampled_from(APPEND_MODES)),
    batches=st.lists(two_handle_batches, min_size=1, max_size=5),
    workers=st.sampled_from([0, 1, 3]),
)
def test_random_appends_from_two_handles_lose_nothing_and_keep_each_handles_order(
    kind, initial, modes, batches, workers
):
    """Two handles of one file in appending modes issue writes and flushes without awaiting: the
    file ends as the two handles' writes interleaved, each handle's in its issue order, nothing
    lost or overwritten; when a flush resolves, its handle's earlier writes are in the file."""
    STATS["two-handle programs"] += 1
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "appended.bin")
        with open(path, "wb") as f:
            f.write(initial)
        _vorrel.configure({"io_worker_count": workers})
        try:
            run_on_new_loop(kind, lambda: append_from_two_handles(path, initial, modes, batches))
        finally:
            _vorrel.reset_config()


# Found by the random programs when they also varied io_uring_queue_depth: on a small ring,
# completions beyond the completion queue's size were kept back by the kernel without waking
# anyone, and their operations stayed unresolved. Many more operations than a depth-1 ring holds
# are issued together, some with the ring stopped under them; every one must come back with its
# own bytes. In a child process, so that operations stuck by a regression reach no other test.
SMALL_RING_PROGRAM = """
    import asyncio, os, sys, tempfile
    import _vorrel

    _vorrel.configure({"io_uring_queue_depth": 1})
    CHUNKS = [bytes([i]) * 4096 for i in range(200)]

    async def together(ops):
        return await asyncio.wait_for(asyncio.gather(*ops), 20)

    async def main(path):
        f = _vorrel.AsyncFile(path, "r+")
        assert await together([f.write(c) for c in CHUNKS]) == [4096] * len(CHUNKS)
        await f.seek(0)
        assert await together([f.read(4096) for _ in CHUNKS]) == CHUNKS
        await f.seek(0)
        reads = [f.read(4096) for _ in CHUNKS]
        _vorrel.cleanup()  # stops the ring with most of these waiting for room in it
        assert await together(reads) == CHUNKS
        await f.close()

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "f")
        open(path, "wb").close()
        for _ in range(20):
            asyncio.run(main(path))
    print("all resolved")
"""


def test_operations_beyond_a_small_rings_room_all_resolve(backend):
    proc = run_python(SMALL_RING_PROGRAM, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("all resolved"), proc.stdout


# --- random mode strings -----------------------------------------------------------------------

EXISTING = b"0123456789"


@budget(200)
@given(mode=mode_strings, exists=st.booleans())
def test_random_mode_strings_follow_the_mode_rules(mode, exists):
    """Refused modes touch nothing; accepted ones give the access mode and kernel append flag of
    the rules, create, truncate or keep the file as the rules say, and start at the end of the
    file exactly when writes append."""
    STATS["mode strings"] += 1
    rules = mode_rules(mode)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "f")
        if exists:
            with open(path, "wb") as f:
                f.write(EXISTING)
        expected_error = open_error(rules, path, exists)
        try:
            f = AsyncFile(path, mode)
        except Exception as exc:  # noqa: BLE001 - compared by class and args
            assert (type(exc), exc.args) == expected_error
            assert fds_of(path) == []
            assert (read_disk(path) == EXISTING) if exists else not os.path.exists(path)
            return
        assert expected_error is None

        flags = descriptor_flags(path)
        assert flags & os.O_ACCMODE == rules.access
        assert bool(flags & os.O_APPEND) is rules.kernel_append
        assert flags & os.O_CLOEXEC
        content = EXISTING if exists and not rules.truncate else b""
        assert read_disk(path) == content
        if not exists:
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o644 & ~UMASK

        async def start_and_close():
            start = await f.seek(0, 1)
            await f.close()
            return start

        assert run_on_new_loop("asyncio", start_and_close) == (len(content) if rules.append else 0)
        assert fds_of(path) == []


# --- random configuration calls ----------------------------------------------------------------

class Refused(Exception):
    pass


def convert(key, value):
    """The stored value for `value` under `key`, as int() would give it (floats refused) in the
    field's range, or True/False for the flags."""
    if key not in CONFIG_RULES:
        if value is True or value is False:
            return value
        raise Refused
    if isinstance(value, float):
        raise Refused
    try:
        number = int(value)
    except (TypeError, ValueError):
        raise Refused from None
    if not 0 <= number <= CONFIG_RULES[key][0]:
        raise Refused
    return number


def model_configure(stored, options):
    """(error class, message) and the record stored afterwards. Keys are taken in the fixed
    order of the record, whatever the dict's order; the whole record is validated at the end."""
    working = dict(stored)
    for key in DEFAULTS:
        if key in options:
            try:
                working[key] = convert(key, options[key])
            except Refused:
                return (RuntimeError, "bad_cast"), stored
            if key == "io_worker_count" and working[key] > 128:
                return (ValueError, WORKER_COUNT_MSG), stored
    if not config_valid(working):
        return (ValueError, INVALID_MSG), stored
    return None, working


BOUNDARIES = {
    "handle_pool_max_per_key": [0, 1, 64, 65, 2048, 2049],
    "handle_pool_max_total": [0, 1, 63, 64, 2048, 4096],
    "io_worker_count": [0, 1, 128, 129, 2**32 - 1, 2**32],
    "io_worker_limit": [0, 7, 8, 256, 65536, 65537, 2**32],
    "buffer_pool_max": [0, 1, 512, 2**64 - 1, 2**64],
    "buffer_size": [0, 1, 65536, 2**64 - 1, 2**64],
    "close_timeout_ms": [0, 1, 30000, 30001, 2**32 + 1000],
    "io_uring_queue_depth": [0, 1, 4096, 4097, 2**32 + 256],
}
odd_values = st.sampled_from([-1, -(2**63), 1.0, 8.0, 0.5, None, "x", "", " 12 ", "0x10", "1.5", "1_000", [1], b"7", 1, 0, "True"])


def config_values(key):
    if key not in BOUNDARIES:
        return weighted((4, st.booleans()), (1, odd_values))
    numbers = weighted((3, st.sampled_from(BOUNDARIES[key])), (2, st.integers(1, 4096)))
    return weighted((8, numbers), (1, numbers.map(str)), (1, numbers.map(Index)), (1, st.booleans()), (1, odd_values))


config_items = weighted(
    (8, st.sampled_from(list(DEFAULTS)).flatmap(lambda key: st.tuples(st.just(key), config_values(key)))),
    (1, st.tuples(st.sampled_from(["IO_WORKER_COUNT", "buffer_size ", "bogus", 7]), odd_values)),
)
config_calls = weighted(
    (6, st.tuples(st.just("configure"), st.lists(config_items, max_size=4).map(dict))),
    (1, st.just(("reset_config",))),
    (1, st.tuples(st.just("set_worker_count"), st.integers(0, 200))),
)


@budget(200)
@given(calls=st.lists(config_calls, min_size=1, max_size=12))
def test_random_configuration_calls_follow_the_validation_rules(calls):
    """Each call is accepted or refused with the error and message the rules give for the first
    failure in key order, and a refused call changes nothing: get_config() always shows the
    model's record, in key order and with int and bool values."""
    _vorrel.reset_config()
    limits = _vorrel.get_handle_pool_limits()
    stored = dict(DEFAULTS)
    try:
        for call in calls:
            STATS["configuration calls"] += 1
            if call[0] == "configure":
                error, stored = model_configure(stored, call[1])
                STATS["configure calls " + ("accepted" if error is None else f"refused ({error[1]})")] += 1
                if error is None:
                    assert _vorrel.configure(call[1]) is None, call
                else:
                    with pytest.raises(error[0]) as info:
                        _vorrel.configure(call[1])
                    assert type(info.value) is error[0], call
                    message = str(info.value)
                    assert (error[1] in message) if error[1] == "bad_cast" else message == error[1], (call, message)
            elif call[0] == "reset_config":
                assert _vorrel.reset_config() is None
                stored = dict(DEFAULTS)
            else:
                if call[1] > 128:
                    with pytest.raises(RuntimeError, match=r"^worker count must be 0 \(auto\) or 1-128$"):
                        _vorrel.set_worker_count(call[1])
                else:
                    assert _vorrel.set_worker_count(call[1]) is None
                    stored["io_worker_count"] = call[1]
            config = _vorrel.get_config()
            assert list(config.items()) == list(stored.items()), call
            assert all(type(config[key]) is type(DEFAULTS[key]) for key in DEFAULTS)
            assert _vorrel.get_handle_pool_limits() == limits
    finally:
        _vorrel.reset_config()
