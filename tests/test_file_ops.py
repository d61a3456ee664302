"""AsyncFile end to end: read, write, seek, flush and close, the errors each reports, operations
in flight on one file and on many, cancellation, and which loop a file's futures belong to."""

import array
import asyncio
import errno
import os
import random
import tempfile
import threading
import weakref

import pytest

import _vorrel
from conftest import fds_of, new_loop

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too

AsyncFile = _vorrel.AsyncFile

CLOSED = "I/O operation on closed file."
NO_LOOP = "No running event loop"
IO_FAILED = "I/O operation failed"
MAX_SINGLE_TRANSFER = 0x7FFFF000  # the most Linux moves in one read or write call


def pattern(size, seed=0):
    """Bytes that differ at every offset that matters, so a misplaced range shows."""
    return random.Random(seed).randbytes(size)


async def position(f):
    return await f.seek(0, 1)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


async def outcome(fut):
    """The value of an awaited future, or (exception class, args) when it failed."""
    try:
        return await fut
    except Exception as exc:  # noqa: BLE001 - every failure is compared by class and args
        return type(exc), exc.args


# --- read --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "start, size, lo, hi, at_once",
    [
        (0, -1, 0, 100, False),
        (0, -(2**63), 0, 100, False),  # any negative size reads to the end
        (10, 20, 10, 30, False),
        (96, 10, 96, 100, False),  # only 4 bytes left
        (0, 0, 0, 0, True),
        (100, 10, 100, 100, True),  # at the end
        (100, -1, 100, 100, True),
        (150, 5, 150, 150, True),  # beyond the end: the position stays where seek put it
    ],
)
@pytest.mark.asyncio_only
def test_read_range_and_position(run, data_file, start, size, lo, hi, at_once):
    """A read takes what is there from the position; reads that need no I/O are answered before
    the call returns, the others only on the loop, through the future."""
    content = pattern(100)
    path = data_file(content)

    async def main():
        f = AsyncFile(path)
        await f.seek(start)
        fut = f.read(size)
        assert isinstance(fut, asyncio.Future) and fut.get_loop() is asyncio.get_running_loop()
        assert fut.done() is at_once
        assert await fut == content[lo:hi]
        assert await position(f) == max(hi, start)

    run(main())


def test_read_measures_the_file_each_time(run, data_file):
    """Bytes appended by another writer after a read reached the end are seen by the next read."""
    path = data_file(b"first")

    async def main():
        f = AsyncFile(path)
        assert await f.read() == b"first"
        assert await f.read() == b""
        with open(path, "ab") as other:
            other.write(b" second")
        assert await f.read(3) == b" se"
        assert await f.read() == b"cond"

    run(main())


# --- write -------------------------------------------------------------------------------------


def test_write_lands_at_the_position_and_leaves_a_hole_beyond_the_end(run, data_file):
    path = data_file(b"0123456789")

    async def main():
        f = AsyncFile(path, "r+")
        assert await f.write(b"ab") == 2
        assert await position(f) == 2
        await f.seek(12)
        assert await f.write(b"XY") == 2
        assert await position(f) == 14
        await f.seek(8)
        assert await f.read() == b"89\0\0XY"

    run(main())
    assert read_file(path) == b"ab23456789\0\0XY"


@pytest.mark.parametrize("mode", ["r", "r+", "w", "a", "a+", "wa"])
def test_empty_write_resolves_at_once_to_zero(run, data_file, mode):
    """Nothing is reserved: the position does not move, even in append modes or read-only."""
    path = data_file(b"0123456789")

    async def main():
        f = AsyncFile(path, mode)
        await f.seek(3)
        for empty in (b"", bytearray(), memoryview(b"abc")[3:]):
            fut = f.write(empty)
            assert fut.done() and fut.result() == 0
        assert await position(f) == 3

    run(main())
    assert read_file(path) == (b"" if "w" in mode else b"0123456789")


@pytest.mark.parametrize("size", [1, 65536, 65537, 3 << 20])
def test_write_copies_the_data_before_returning(run, tmp_path, size):
    """Changing the caller's buffer right after write() returned does not change what is
    written, and the buffer is no longer exported (it can be resized at once)."""
    path = str(tmp_path / "out")
    original = pattern(size)

    async def main():
        f = AsyncFile(path, "w")
        buf = bytearray(original)
        fut = f.write(buf)
        buf[:] = b"\xff" * size
        buf += b"more"  # raises BufferError if the view were still held
        del buf
        assert await fut == size

    run(main())
    assert read_file(path) == original


@pytest.mark.parametrize(
    "data",
    [
        array.array("i", range(-50, 50)),
        array.array("d", [0.5, -1.25, 1e300]),
        memoryview(bytearray(pattern(24))).cast("B", (4, 6)),  # 2-D, C-contiguous
        memoryview(bytearray(pattern(64))).cast("Q"),
    ],
    ids=["array-int", "array-double", "memoryview-2d", "memoryview-uint64"],
)
def test_write_counts_bytes_not_items(run, tmp_path, data):
    """Buffers whose items are wider than a byte, or with several dimensions, are written whole
    and the result is their size in bytes."""
    path = str(tmp_path / "out")
    expected = memoryview(data).tobytes()

    async def main():
        f = AsyncFile(path, "w")
        assert await f.write(data) == len(expected)

    run(main())
    assert read_file(path) == expected


@pytest.mark.parametrize(
    "data, error",
    [("text", TypeError), (memoryview(b"abcdef")[::2], BufferError), (12, TypeError)],
    ids=["str", "strided-memoryview", "int"],
)
def test_refused_write_reserves_nothing(run, data_file, data, error):
    path = data_file(b"0123456789")

    async def main():
        f = AsyncFile(path, "r+")
        await f.seek(3)
        with pytest.raises(error):
            f.write(data)
        assert await position(f) == 3
        assert await f.write(b"X") == 1

    run(main())
    assert read_file(path) == b"012X456789"


def test_write_past_the_largest_position_is_refused(run, data_file):
    path = data_file(b"0123")

    async def main():
        f = AsyncFile(path, "r+")
        await f.seek(2**63 - 2)
        fut = f.write(b"abc")
        assert fut.done()
        with pytest.raises(OSError) as info:
            await fut
        assert info.value.errno == errno.EFBIG
        assert await position(f) == 2**63 - 2

    run(main())
    assert read_file(path) == b"0123"


# --- operations in flight on one file ----------------------------------------------------------


def _sizes(seed):
    """A large first request and then small ones, so that later requests tend to finish first."""
    rng = random.Random(seed)
    return [1 << 22] + [rng.choice([1, 7, 512, 4096, 65536, 65537, 200_000]) for _ in range(40)]


@pytest.mark.asyncio_only
def test_reads_issued_without_awaiting_get_consecutive_ranges(run, data_file):
    sizes = _sizes(1)
    content = pattern(sum(sizes) - 1000)  # the last read comes up short
    path = data_file(content)

    async def main():
        f = AsyncFile(path)
        futs = [f.read(n) for n in sizes]
        assert await position(f) == len(content)
        parts = await asyncio.gather(*futs)
        offset = 0
        for n, part in zip(sizes, parts):
            assert part == content[offset : offset + n]
            offset += len(part)
        assert offset == len(content)

    run(main())


@pytest.mark.asyncio_only
def test_writes_issued_without_awaiting_get_consecutive_ranges(run, tmp_path):
    """Writes take their ranges in the order they are issued; a seek in between only moves
    where the writes issued after it go."""
    path = str(tmp_path / "out")
    chunks = [pattern(n, seed=i) for i, n in enumerate(_sizes(2))]
    first, second = chunks[:20], chunks[20:]
    gap_at = sum(map(len, first)) + 1000

    async def main():
        f = AsyncFile(path, "w")
        futs = [f.write(c) for c in first]
        assert await f.seek(gap_at) == gap_at
        futs += [f.write(c) for c in second]
        assert await asyncio.gather(*futs) == [len(c) for c in chunks]
        assert await position(f) == gap_at + sum(map(len, second))

    run(main())
    assert read_file(path) == b"".join(first) + b"\0" * 1000 + b"".join(second)


@pytest.mark.asyncio_only
def test_interleaved_reads_and_writes_get_consecutive_ranges(run, data_file):
    """On a read-write file, reads and writes issued one after the other share the position:
    each read sees the original bytes of its own range, each write lands in its own range."""
    block = 65536 + 3
    content = pattern(8 * block)
    path = data_file(content)
    news = [pattern(block, seed=100 + i) for i in range(4)]

    async def main():
        f = AsyncFile(path, "r+")
        futs = []
        for new in news:
            futs.append(f.read(block))
            futs.append(f.write(new))
        results = await asyncio.gather(*futs)
        for i in range(4):
            assert results[2 * i] == content[2 * i * block : (2 * i + 1) * block]
            assert results[2 * i + 1] == block

    run(main())
    expected = b"".join(content[2 * i * block : (2 * i + 1) * block] + news[i] for i in range(4))
    assert read_file(path) == expected


@pytest.mark.parametrize("chunk_size", [8, 100_000])
@pytest.mark.parametrize("mode", ["a+", "wa", "a", "xa"])
@pytest.mark.asyncio_only
def test_appends_issued_without_awaiting_all_land(run, data_file, mode, chunk_size):
    """No append overwrites another. Without the kernel's append flag (a+, wa) every append lands
    after all appends issued before it; with it (a, xa) the kernel orders them as they run."""
    path = data_file(b"HEAD\n")
    chunks = [f"{i:07d}\n".encode() * (chunk_size // 8) for i in range(50)]
    head = b"" if "w" in mode else b"HEAD\n"

    async def main():
        f = AsyncFile(path, mode)
        futs = [f.write(c) for c in chunks]
        assert await asyncio.gather(*futs) == [len(c) for c in chunks]
        assert await position(f) == len(head) + sum(map(len, chunks))

    run(main())
    data = read_file(path)
    assert data.startswith(head)
    body = data[len(head) :]
    landed = [body[i : i + chunk_size] for i in range(0, len(body), chunk_size)]
    if mode in ("a+", "wa"):
        assert landed == chunks
    else:
        assert sorted(landed) == chunks


# --- seek --------------------------------------------------------------------------------------


def test_seek_steps_resolve_at_once(run, data_file):
    content = pattern(50)
    path = data_file(content)
    steps = [
        ((0, 2), 50),
        ((-10, 1), 40),
        ((5,), 5),
        ((7, 1), 12),
        ((-50, 2), 0),
        ((100, 0), 100),
        ((0, 1), 100),
        ((2**63 - 51, 2), 2**63 - 1),  # the largest position is accepted
        ((-(2**63) + 13, 1), 12),
    ]

    async def main():
        f = AsyncFile(path)
        for args, expected in steps:
            fut = f.seek(*args)
            assert fut.done() and fut.result() == expected, args
        assert await f.read(3) == content[12:15]

    run(main())


@pytest.mark.parametrize(
    "offset, whence, message",
    [
        (0, 3, "Invalid whence value"),
        (0, -1, "Invalid whence value"),
        (-1, 0, "negative seek position -1"),
        (-11, 1, "negative seek position -1"),
        (-51, 2, "negative seek position -1"),
        (-(2**63), 0, "negative seek position -9223372036854775808"),
        (-(2**63), 1, "negative seek position -9223372036854775798"),
        (2**63 - 1, 1, "seek position out of range"),
        (2**63 - 1, 2, "seek position out of range"),
    ],
)
def test_refused_seek_leaves_the_position(run, data_file, offset, whence, message):
    content = pattern(50)
    path = data_file(content)

    async def main():
        f = AsyncFile(path)
        await f.seek(10)
        fut = f.seek(offset, whence)
        assert fut.done()
        with pytest.raises(ValueError) as info:
            await fut
        assert type(info.value) is ValueError and info.value.args == (message,)
        assert await f.read(2) == content[10:12]

    run(main())


# --- flush -------------------------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["r", "w", "r+", "a+"])
@pytest.mark.asyncio_only
def test_flush_resolves_to_none(run, data_file, mode):
    path = data_file(b"0123456789")

    async def main():
        f = AsyncFile(path, mode)
        writes = [] if mode == "r" else [f.write(pattern(70_000, seed=i)) for i in range(4)]
        assert await f.flush() is None
        await asyncio.gather(*writes)
        assert await f.flush() is None

    run(main())


# --- sync --------------------------------------------------------------------------------------

SYNC_ROUNDS = 300  # a lost completion showed up about once in a hundred syncs, often far sooner
SYNC_TIMEOUT = 10  # seconds for one sync: far beyond any real fsync, short of the test's own


@pytest.mark.parametrize("data_only", [False, True], ids=["fsync", "fdatasync"])
@pytest.mark.asyncio_only
def test_every_sync_of_a_pipe_fails(run, data_only):
    """The kernel refuses to sync a pipe at once; each refusal reaches its future, however soon
    after the submit it comes."""
    read_fd, write_fd = os.pipe()

    async def main():
        f = AsyncFile._adopt(write_fd, False, False)
        try:
            for _ in range(SYNC_ROUNDS):
                with pytest.raises(ValueError) as info:
                    await asyncio.wait_for(f._sync(data_only), SYNC_TIMEOUT)
                assert info.value.args == (errno.EINVAL, IO_FAILED)
        finally:
            await f.close()

    try:
        run(main())
    finally:
        os.close(read_fd)
        os.close(write_fd)


@pytest.mark.parametrize("data_only", [False, True], ids=["fsync", "fdatasync"])
@pytest.mark.parametrize("writes", [0, 3], ids=["idle", "writes-in-flight"])
@pytest.mark.asyncio_only
def test_every_sync_of_a_file_resolves(run, tmp_path, data_only, writes):
    """Syncs of a regular file, alone or issued behind writes still in flight, each resolve to
    None, and only after the writes before them: the file then holds them all."""
    path = tmp_path / "synced"
    chunk = pattern(4096)

    async def main():
        f = AsyncFile(str(path), "w")
        try:
            for _ in range(SYNC_ROUNDS):
                issued = [f.write(chunk) for _ in range(writes)]
                assert await asyncio.wait_for(f._sync(data_only), SYNC_TIMEOUT) is None
                assert all(w.done() for w in issued)
                assert await asyncio.gather(*issued) == [len(chunk)] * writes
        finally:
            await f.close()

    run(main())
    assert read_file(path) == chunk * (writes * SYNC_ROUNDS)


# --- closed files ------------------------------------------------------------------------------


async def _close_awaited(f):
    assert await f.seek(0) == 0  # bound first
    fut = f.close()
    assert fut.done() and fut.result() is None and fut.get_loop() is asyncio.get_running_loop()


async def _close_impl(f):
    assert await f.read(1) == b"0"
    assert f._close_impl() is None


async def _close_unbound_in_loop(f):
    fut = f.close()
    assert fut.done() and fut.result() is None and fut.get_loop() is asyncio.get_running_loop()


CLOSERS = {
    "close": _close_awaited,
    "close_impl": _close_impl,
    "close-unbound": _close_unbound_in_loop,
    "close-outside-loop": None,  # closed from synchronous code before any operation
}


@pytest.mark.parametrize("closer", CLOSERS)
@pytest.mark.asyncio_only
def test_operations_on_a_closed_file(run, data_file, closer):
    """Closed-file errors come back in futures that are already failed; seek keeps working from
    the stored position, except from the end, which needs the descriptor."""
    path = data_file(b"0123456789")
    f = AsyncFile(path, "r+")
    if CLOSERS[closer] is None:
        assert f.close() is None
    assert len(fds_of(path)) == (0 if CLOSERS[closer] is None else 1)

    async def main():
        if CLOSERS[closer] is not None:
            await CLOSERS[closer](f)
        assert fds_of(path) == []
        calls = {
            "read": (f.read, (), (ValueError, (CLOSED,))),
            "read(0)": (f.read, (0,), (ValueError, (CLOSED,))),
            "write": (f.write, (b"x",), (ValueError, (CLOSED,))),
            "write(empty)": (f.write, (b"",), (ValueError, (CLOSED,))),
            "flush": (f.flush, (), (OSError, ("flush on closed file",))),
            "seek-end": (f.seek, (0, 2), (OSError, (errno.EBADF, "fstat failed"))),
            "seek-start": (f.seek, (7,), 7),
            "seek-current": (f.seek, (3, 1), 10),
        }
        for name, (method, args, expected) in calls.items():
            fut = method(*args)
            assert fut.done(), name
            assert await outcome(fut) == expected, name
        with pytest.raises(OSError) as info:
            await f.flush()
        assert info.value.errno is None
        again = f.close()
        assert again.done() and again.result() is None

    run(main())
    assert read_file(path) == b"0123456789"


def test_close_outside_a_loop_returns_none_each_time(data_file):
    path = data_file(b"abc")
    f = AsyncFile(path)
    assert len(fds_of(path)) == 1
    assert f.close() is None
    assert fds_of(path) == []
    assert f.close() is None
    assert f._close_impl() is None


@pytest.mark.parametrize("how", ["close", "close_impl", "drop"])
@pytest.mark.asyncio_only
def test_closing_with_work_still_queued(run, data_file, how):
    """Closing returns with the descriptor closed; every operation issued before it still
    completes and resolves with its data."""
    block = 65536 + 7
    content = pattern(64 * block)
    path = data_file(content)
    news = [pattern(block, seed=i) for i in range(32)]

    async def main():
        f = AsyncFile(path, "r+")
        futs = []
        for new in news:
            futs.append(f.read(block))
            futs.append(f.write(new))
        if how == "close":
            closing = f.close()
            assert closing.done() and closing.result() is None
        elif how == "close_impl":
            f._close_impl()
        else:
            del f
        assert fds_of(path) == []
        results = await asyncio.gather(*futs)
        for i, new in enumerate(news):
            assert results[2 * i] == content[2 * i * block : (2 * i + 1) * block]
            assert results[2 * i + 1] == block

    run(main())
    assert read_file(path) == b"".join(content[2 * i * block : (2 * i + 1) * block] + news[i] for i in range(32))


@pytest.mark.asyncio_only
def test_close_with_a_short_timeout_still_resolves_every_future(run, data_file):
    """With close_timeout_ms at 1 the descriptor may be closed before the operations finish; the
    operations already started still complete and deliver their results."""
    block = 1 << 20
    content = pattern(16 * block)
    path = data_file(content)
    _vorrel.configure({"close_timeout_ms": 1})

    async def main():
        f = AsyncFile(path)
        futs = [f.read(block) for _ in range(16)]
        f.close()
        del f
        assert b"".join(await asyncio.gather(*futs)) == content

    run(main())


@pytest.mark.parametrize("used", [False, True], ids=["unused", "bound"])
def test_dropping_the_last_reference_closes_the_file(run, data_file, used):
    path = data_file(b"0123456789")
    f = AsyncFile(path)
    assert len(fds_of(path)) == 1

    async def main():
        if used:
            assert await f.read(4) == b"0123"

    run(main())
    del f
    assert fds_of(path) == []


# --- loops -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f.read(),
        lambda f: f.read(0),
        lambda f: f.write(b"x"),
        lambda f: f.write(b""),
        lambda f: f.seek(0),
        lambda f: f.seek(0, 9),
        lambda f: f.flush(),
    ],
    ids=["read", "read(0)", "write", "write(empty)", "seek", "seek-bad-whence", "flush"],
)
def test_operations_outside_a_running_loop_raise(run, data_file, call):
    """No future is made and nothing is reserved; the file stays usable once a loop runs."""
    path = data_file(b"0123456789")
    f = AsyncFile(path, "r+")
    with pytest.raises(ValueError) as info:
        call(f)
    assert type(info.value) is ValueError and info.value.args == (NO_LOOP,)

    async def main():
        assert await position(f) == 0
        assert await f.read(3) == b"012"

    run(main())
    assert read_file(path) == b"0123456789"


@pytest.mark.asyncio_only
def test_futures_belong_to_the_loop_the_file_first_bound_to(run, data_file):
    """Once bound, the file keeps making futures of its first loop: called with no loop running,
    it still hands out futures that loop resolves."""
    content = pattern(64)
    path = data_file(content)
    first = run.loop
    f = AsyncFile(path, "r+")

    async def bind():
        assert await f.seek(2) == 2

    run(bind())
    outside = f.read(4)  # no loop runs here: still a future of the first loop
    flushed = f.flush()
    closed = f.close()
    assert outside.get_loop() is first and flushed.get_loop() is first
    assert closed.get_loop() is first and closed.done()

    async def collect():
        return await outside, await flushed

    assert run(collect()) == (content[2:6], None)


# Every operation that moves bytes or the position, asked for on a loop the file is not bound to.
ON_ANOTHER_LOOP = {
    "read": lambda f: f.read(4),
    "read_some": lambda f: f._read_some(4),
    "read_at": lambda f: f.read_at(4, 0),
    "write": lambda f: f.write(b"WXYZ"),
    "write_at": lambda f: f.write_at(b"WXYZ", 0),
    "seek": lambda f: f.seek(5),
    "flush": lambda f: f.flush(),
    "sync": lambda f: f._sync(False),
}
STREAM_OPS = ["read", "read_some", "write"]


@pytest.mark.parametrize(
    "target, op",
    [("file", name) for name in ON_ANOTHER_LOOP] + [("pipe", name) for name in STREAM_OPS],
)
@pytest.mark.asyncio_only
def test_operation_asked_for_on_another_loop_is_refused_before_any_io(run, loop_kind, tmp_path, target, op):
    """A file bound to one loop and used while another runs does nothing: awaiting the future
    there raises asyncio's 'attached to a different loop' RuntimeError, as for any future of the
    first loop, and no byte moves and the position stays. The first loop cancels the future."""
    content = pattern(64)
    if target == "file":
        path = tmp_path / "data.bin"
        path.write_bytes(content)
        f = AsyncFile(str(path), "r+b")
    else:
        r, w = os.pipe()
        os.set_blocking(r, False)
        os.write(w, content[:16])
        f = AsyncFile._adopt(r if op != "write" else w, False, True)
        other_end = w if op != "write" else r

    async def bind():
        if target == "file":
            assert await f.seek(2) == 2
        elif op != "write":
            assert await f._read_some(2) == content[:2]
        else:
            assert await f.write(b"") == 0

    run(bind())
    refused = []

    async def elsewhere():
        fut = ON_ANOTHER_LOOP[op](f)
        refused.append(fut)
        assert fut.get_loop() is run.loop
        with pytest.raises(RuntimeError, match="attached to a different loop"):
            await fut

    other = new_loop(loop_kind)
    try:
        other.run_until_complete(asyncio.wait_for(elsewhere(), 10))
    finally:
        other.close()

    async def afterwards():
        await asyncio.sleep(0)
        assert refused[0].cancelled()
        if target == "file":
            assert await position(f) == 2
        else:
            # Nothing taken from the pipe, nothing added to it.
            assert os.read(r, 64) == (content[:16] if op == "write" else content[2:16])
        await f.close()

    try:
        run(afterwards())
    finally:
        if target == "pipe":
            os.close(other_end)
    if target == "file":
        assert read_file(path) == content


class TracedFuture(asyncio.Future):
    pass


class TracingLoop(asyncio.SelectorEventLoop):
    def create_future(self):
        return TracedFuture(loop=self)


@pytest.mark.parametrize("loop_class", [asyncio.SelectorEventLoop, TracingLoop])
def test_futures_come_from_the_loops_create_future(data_file, loop_class):
    """Every future is what the loop's create_future makes: asyncio's own future on a plain
    loop, the loop's future class where a subclass overrides create_future."""
    path = data_file(pattern(16))
    expected = TracedFuture if loop_class is TracingLoop else asyncio.Future

    async def main():
        f = AsyncFile(path, "r+")
        futs = [f.seek(1), f.read(2), f.write(b"x"), f.flush(), f.close()]
        assert [type(fut) for fut in futs] == [expected] * len(futs)
        assert all(fut.get_loop() is asyncio.get_running_loop() for fut in futs)
        return await asyncio.gather(*futs)

    loop = loop_class()
    try:
        assert loop.run_until_complete(main()) == [1, pattern(16)[1:3], 1, None, None]
    finally:
        loop.close()


def test_two_threads_each_run_their_own_loop_with_their_own_files(tmp_path, loop_kind):
    """Each thread's files bind to that thread's loop, and their results never cross over."""
    threads_count, files_per_thread, writes_per_file = 3, 4, 40
    barrier = threading.Barrier(threads_count, timeout=30)
    failures = []

    def worker(t):
        loop = new_loop(loop_kind)
        handler_calls = []
        loop.set_exception_handler(lambda _loop, context: handler_calls.append(context))

        async def main():
            paths = [str(tmp_path / f"t{t}-f{i}") for i in range(files_per_thread)]
            chunks = {
                p: [pattern(997 * (j % 5 + 1), seed=10000 * t + 100 * i + j) for j in range(writes_per_file)]
                for i, p in enumerate(paths)
            }
            files = {p: AsyncFile(p, "w") for p in paths}
            barrier.wait()
            futs = [files[p].write(chunks[p][j]) for j in range(writes_per_file) for p in paths]
            assert all(fut.get_loop() is loop for fut in futs)
            await asyncio.gather(*futs)
            readers = {p: AsyncFile(p) for p in paths}
            reads = {p: readers[p].read() for p in paths}
            for p in paths:
                assert await reads[p] == b"".join(chunks[p])
                await files[p].close()
                await readers[p].close()

        try:
            loop.run_until_complete(asyncio.wait_for(main(), 60))
            assert not handler_calls, handler_calls
        except BaseException as exc:  # noqa: BLE001 - reported by the main thread
            failures.append((t, exc))
            barrier.abort()
        finally:
            loop.close()

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(90)
    assert not any(thread.is_alive() for thread in threads)
    assert not failures, failures


# --- many files --------------------------------------------------------------------------------


@pytest.mark.asyncio_only
def test_many_files_with_many_operations_in_flight(run, tmp_path):
    """Reads and writes on 48 files, all issued before the first is awaited, each verified byte
    for byte."""
    files, ops, block = 24, 24, 8192 + 1

    async def main():
        readers, expected_reads, writers, written = [], [], [], {}
        chunks = []
        for i in range(files):
            content = pattern(ops * block, seed=i)
            path = tmp_path / f"in{i}"
            path.write_bytes(content)
            readers.append(AsyncFile(str(path)))
            expected_reads.append(content)
            out = str(tmp_path / f"out{i}")
            writers.append(AsyncFile(out, "w"))
            chunks.append([pattern(block, seed=1000 * i + j) for j in range(ops)])
            written[out] = chunks[-1]
        futs = []
        for j in range(ops):
            for i in range(files):
                futs.append(readers[i].read(block))
                futs.append(writers[i].write(chunks[i][j]))
        results = await asyncio.gather(*futs)
        k = 0
        for j in range(ops):
            for i in range(files):
                assert results[k] == expected_reads[i][j * block : (j + 1) * block], (i, j)
                assert results[k + 1] == block
                k += 2
        for f in readers + writers:
            await f.close()
        return written

    written = run(main())
    for out, chunks in written.items():
        assert read_file(out) == b"".join(chunks)


# --- failures at completion --------------------------------------------------------------------


@pytest.mark.parametrize(
    "mode, op",
    [("a", lambda f: f.read(4)), ("r", lambda f: f.write(b"abcd"))],
    ids=["read-write-only", "write-read-only"],
)
def test_io_failure_reaches_the_future_at_completion(run, data_file, mode, op):
    """The kernel's error comes back through the loop as class(errno, "I/O operation failed");
    the position stays advanced and the file keeps working."""
    path = data_file(b"0123456789")

    async def main():
        f = AsyncFile(path, mode)
        await f.seek(2)
        fut = op(f)
        assert not fut.done()
        with pytest.raises(OSError) as info:
            await fut
        exc = info.value
        assert type(exc) is OSError and exc.args == (errno.EBADF, IO_FAILED) and exc.errno == errno.EBADF
        assert await position(f) == 6
        assert await f.seek(0, 2) == 10

    run(main())
    assert read_file(path) == b"0123456789"


@pytest.mark.parametrize(
    "end, op",
    [("write", lambda f: f.read(4)), ("write", lambda f: f._read_some(4)), ("read", lambda f: f.write(b"abcd"))],
    ids=["read-write-end", "read_some-write-end", "write-read-end"],
)
@pytest.mark.asyncio_only
def test_pipe_end_not_open_for_the_transfer_fails_at_once(run, end, op):
    """Reading a pipe's write end, or writing its read end, fails with the kernel's EBADF on both
    backends, rather than wait for the pipe to become ready for it (which it never does)."""
    r, w = os.pipe()
    try:
        f = AsyncFile._adopt(w if end == "write" else r, False, False)

        async def main():
            with pytest.raises(OSError) as info:
                await asyncio.wait_for(op(f), 10)
            assert (type(info.value), info.value.args) == (OSError, (errno.EBADF, IO_FAILED))
            await f.close()

        run(main())
    finally:
        os.close(r)
        os.close(w)


# --- cancellation ------------------------------------------------------------------------------


async def _released(refs):
    """Waits while the loop runs until every referenced future was let go (its late result was
    handed over and dropped)."""
    for _ in range(2000):
        if all(r() is None for r in refs):
            return True
        await asyncio.sleep(0.005)
    return False


def test_cancelled_futures_do_not_stop_other_results(run, data_file):
    """A cancelled read still runs and keeps its range; its late result is dropped without a
    word (the future is done already), and every other result is delivered."""
    content = pattern(20 * 5000)
    path = data_file(content)
    failing = data_file(b"0123456789", name="write-only")

    async def main():
        f = AsyncFile(path)
        g = AsyncFile(failing, "a")
        await g.seek(0)
        futs = [f.read(5000) for _ in range(20)]
        doomed_error = g.read(4)  # fails with EBADF after being cancelled
        for i in (0, 7, 19):
            futs[i].cancel()
        doomed_error.cancel()
        refs = [weakref.ref(futs[i]) for i in (0, 7, 19)] + [weakref.ref(doomed_error)]
        del doomed_error
        for i, fut in enumerate(futs):
            if i in (0, 7, 19):
                with pytest.raises(asyncio.CancelledError):
                    await fut
            else:
                assert await fut == content[i * 5000 : (i + 1) * 5000]
        assert await f.read() == b""
        del fut, futs
        assert await _released(refs)
        await f.close()
        await g.close()

    run(main())  # the fixtures fail the test if anything was printed or reached the handler


# --- transfers larger than one system call -----------------------------------------------------


@pytest.mark.skipif(bool(os.environ.get("VORREL_SANITIZED")), reason="2 GiB transfer is too slow under the sanitizers")
def test_read_larger_than_one_system_call_is_continued(tmp_path):
    """A read of 2**31 + 4096 bytes is completed in several transfers: every byte arrives,
    including those past the first transfer's limit. (One loop kind is enough: this is about the
    backend; it needs about 2.2 GB of memory.)"""
    size = 2**31 + 4096
    marks = {0: b"HEAD", MAX_SINGLE_TRANSFER - 2: b"EDGE", size - 4: b"TAIL", size: b"NEXT"}
    # The sparse file is on a tmpfs where there is one: a disk's filesystem first fills the page
    # cache with 2 GiB of zeros for its holes, seconds of the kernel's time that test nothing here.
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else tmp_path) as where:
        path = os.path.join(where, "sparse")
        with open(path, "wb") as f:
            for at, mark in marks.items():
                f.seek(at)
                f.write(mark)

        async def main():
            f = AsyncFile(path)
            data = await f.read(size)
            assert len(data) == size
            for at, mark in marks.items():
                if at < size:
                    assert data[at : at + 4] == mark, at
            assert data[4:4096] == bytes(4092) and data[-8:-4] == bytes(4)
            del data
            assert await position(f) == size
            assert await f.read() == b"NEXT"

        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(asyncio.wait_for(main(), 110))
        finally:
            loop.close()
