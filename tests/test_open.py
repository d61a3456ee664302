"""vorrel.open: the built-in open()'s arguments and errors, both ways of opening and closing,
lines and iteration, files that are not regular, positional I/O and durability."""

import ast
import asyncio
import concurrent.futures
import errno
import fcntl
import os
import pathlib
import stat
import subprocess
import textwrap
import threading
import warnings

import pytest

import vorrel
from conftest import fds_of, run_python

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too


async def outcome(make):
    """(class, str, errno, filename) of what `make()` raises, or ("ok", result)."""
    try:
        result = make()
        if asyncio.iscoroutine(result) or hasattr(result, "__await__"):
            result = await result
        return ("ok", result)
    except Exception as exc:  # noqa: BLE001 - compared field by field
        return (type(exc), str(exc), getattr(exc, "errno", None), getattr(exc, "filename", None))


async def open_and_close(*args, **kwargs):
    f = await vorrel.open(*args, **kwargs)
    await f.close()
    return type(f).__name__


def builtin_open_and_close(*args, **kwargs):
    f = open(*args, **kwargs)
    f.close()
    return {"BufferedReader": "BinaryFile", "BufferedWriter": "BinaryFile", "BufferedRandom": "BinaryFile",
            "FileIO": "BinaryFile", "TextIOWrapper": "TextFile"}[type(f).__name__]


@pytest.fixture(params=["ring_where_supported", "threads"])
def route(request):
    """Opens and truncates as the process is set up, then with both forced onto worker threads
    (as on a kernel without the opcodes)."""
    if request.param == "threads":
        vorrel.os._ring.force_threads({"openat", "ftruncate"})
    yield request.param
    vorrel.os._ring.force_threads(frozenset())


ARGUMENT_CASES = [
    # Modes, valid and not.
    ("existing", "r", {}),
    ("existing", "rb", {}),
    ("existing", "rt", {}),
    ("existing", "r+b", {}),
    ("existing", "U", {}),
    ("existing", "rw", {}),
    ("existing", "rr", {}),
    ("existing", "bt", {}),
    ("existing", "", {}),
    ("existing", "z", {}),
    ("existing", "r++", {}),
    ("existing", 3, {}),
    ("existing", "rb", {"encoding": "utf-8"}),
    ("existing", "rb", {"errors": "strict"}),
    ("existing", "rb", {"newline": "\n"}),
    ("existing", "r", {"buffering": 0}),
    ("existing", "r", {"buffering": "1"}),
    ("existing", "r", {"encoding": "no-such-codec"}),
    ("existing", "r", {"encoding": "rot13"}),
    ("existing", "r", {"newline": "x"}),
    ("existing", "r", {"errors": 3}),
    ("existing", "rb", {"closefd": False}),
    # Names and descriptors.
    ("missing", "r", {}),
    ("missing", "rb", {}),
    ("missing_dir", "w", {}),
    ("existing", "x", {}),
    ("missing", "a+b", {}),
    ("existing", "w+", {}),
    ("directory", "r", {}),
    ("directory", "rb", {}),
    ("directory", "r+", {}),
    ("directory", "w", {}),
    ("directory", "a", {}),
    ("directory", "x", {}),
    ("missing_bytes", "rb", {}),
    ("directory_bytes", "r", {}),
    ("missing_path", "r", {}),
    ("under_a_file", "r", {}),
    ("under_a_file", "w", {}),
    ("too_long", "r", {}),
    ("loop", "r", {}),
    ("dangling", "x", {}),
    ("nul", "r", {}),
    ("list", "r", {}),
    ("bad_fd", "r", {}),
    ("negative_fd", "r", {}),
]


@pytest.fixture
def names(tmp_path):
    existing = tmp_path / "existing.txt"
    existing.write_text("x\n")
    (tmp_path / "loop").symlink_to("loop")
    (tmp_path / "dangling").symlink_to("nowhere")
    return {
        "existing": str(existing),
        "missing": str(tmp_path / "missing"),
        "missing_dir": str(tmp_path / "no" / "such"),
        "missing_bytes": os.fsencode(tmp_path / "missing"),
        "missing_path": tmp_path / "missing",
        "directory": str(tmp_path),
        "directory_bytes": os.fsencode(tmp_path),
        "under_a_file": str(existing / "x"),
        "too_long": str(tmp_path / ("x" * 300)),
        "loop": str(tmp_path / "loop"),
        "dangling": str(tmp_path / "dangling"),
        "nul": "a\0b",
        "list": [1],
        "bad_fd": 10_000,
        "negative_fd": -1,
    }


def with_warnings(run, make):
    """What `run(outcome(make))` gives, and the (class, text) of each warning issued meanwhile."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = run(outcome(make))
    return result, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("name, mode, kwargs", ARGUMENT_CASES)
def test_arguments_and_errors_are_the_builtins(run, route, names, name, mode, kwargs):
    """The same result or error, and the same warnings (CPython 3.10's for the mode "U")."""
    file = names[name]
    expected = with_warnings(run, lambda: builtin_open_and_close(file, mode, **kwargs))
    got = with_warnings(run, lambda: open_and_close(file, mode, **kwargs))
    assert got == expected


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_names_as_str_bytes_and_pathlike(run, route, tmp_path, kind):
    path = tmp_path / "named"

    async def main():
        async with vorrel.open(kind(path) if kind is not bytes else os.fsencode(path), "wb") as f:
            await f.write(b"abc")
            name = f.name
        async with vorrel.open(kind(path) if kind is not bytes else os.fsencode(path)) as f:
            return name, await f.read()

    name, text = run(main())
    assert text == "abc"
    with open(os.fsencode(path) if kind is bytes else kind(path)) as f:
        assert type(name) is type(f.name)


def test_missing_file_error_has_the_builtins_fields(run, route, tmp_path):
    missing = tmp_path / "x"
    with pytest.raises(FileNotFoundError) as expected:
        open(missing)
    with pytest.raises(FileNotFoundError) as got:
        run(_await(vorrel.open(missing)))
    assert (got.value.errno, got.value.strerror, got.value.filename, str(got.value)) == (
        expected.value.errno, expected.value.strerror, expected.value.filename, str(expected.value))


async def _await(awaitable):
    return await awaitable


@pytest.mark.parametrize("mode", ["rb", "w", "a+", "x"])
def test_descriptors_are_close_on_exec(run, route, tmp_path, mode):
    path = tmp_path / "f"
    if mode != "x":
        path.write_bytes(b"")

    async def main():
        async with vorrel.open(path, mode) as f:
            return fcntl.fcntl(f.fileno(), fcntl.F_GETFD) & fcntl.FD_CLOEXEC

    assert run(main())


def test_descriptor_with_closefd_and_opener(run, tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"hello")
    opened = []

    def opener(name, flags):
        opened.append(flags)
        return os.open(name, flags)

    async def main():
        fd = os.open(path, os.O_RDONLY)
        async with vorrel.open(fd, "rb", closefd=False) as f:
            assert (f.name, await f.read()) == (fd, b"hello")
        os.fstat(fd)  # still open
        async with vorrel.open(fd, "rb") as f:
            await f.read()
        with pytest.raises(OSError):
            os.fstat(fd)
        async with vorrel.open(path, "rb", opener=opener) as f:
            return await f.read()

    assert run(main()) == b"hello"
    assert opened and opened[0] & os.O_CLOEXEC


class Boom(Exception):
    pass


@pytest.mark.asyncio_only
def test_async_with_closes_on_exception_and_cancellation(run, tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"data")

    async def raising():
        async with vorrel.open(path, "rb") as f:
            raising.file = f
            raise Boom

    async def cancelled(started):
        async with vorrel.open(path, "rb") as f:
            cancelled.file = f
            started.set()
            await asyncio.Event().wait()

    async def main():
        with pytest.raises(Boom):
            await raising()
        started = asyncio.Event()
        task = asyncio.ensure_future(cancelled(started))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert raising.file.closed and cancelled.file.closed
    assert fds_of(path) == []


@pytest.mark.asyncio_only
def test_cancelled_open_leaves_no_descriptor(run, tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"")
    gate = threading.Event()
    opened = threading.Event()

    def slow_opener(name, flags):
        gate.wait(10)
        fd = os.open(name, flags)
        opened.set()
        return fd

    async def main():
        task = asyncio.ensure_future(_await(vorrel.open(path, "rb", opener=slow_opener)))
        await asyncio.sleep(0)
        task.cancel()
        gate.set()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The worker thread finishes the open; the file is closed once it has.
        if not await asyncio.get_running_loop().run_in_executor(None, opened.wait, 10):
            return  # cancelled before the open started: nothing was opened
        for _ in range(1000):
            if not fds_of(path):
                return
            await asyncio.sleep(0.01)

    run(main())
    assert fds_of(path) == []


OPEN_MODES = ["rb", "r+b", "wb", "w+b", "ab", "a+b", "xb", "x+b", "w+", "a"]


@pytest.mark.parametrize("exists", [False, True], ids=["missing", "existing"])
@pytest.mark.parametrize("mode", OPEN_MODES)
def test_open_effects_are_the_builtins(run, route, tmp_path, mode, exists):
    """What opening does: the outcome, the position it starts at, the flags the descriptor
    carries, the bytes left on disk and the permissions of a created file."""
    path = tmp_path / "f"

    def prepare():
        path.unlink(missing_ok=True)
        if exists:
            path.write_bytes(b"0123456789")
            os.chmod(path, 0o640)

    def observed(f):
        flags = fcntl.fcntl(f.fileno(), fcntl.F_GETFL) & (os.O_ACCMODE | os.O_APPEND)
        return flags, os.stat(path).st_mode, path.read_bytes()

    def builtin():
        with open(path, mode) as f:
            return f.tell(), *observed(f)

    async def ours():
        async with vorrel.open(path, mode) as f:
            return await f.tell(), *observed(f)

    prepare()
    expected = run(outcome(builtin)), os.path.exists(path)
    prepare()
    assert (run(outcome(ours)), os.path.exists(path)) == expected


def _writer(fifo, data):
    """A thread that opens the FIFO for writing (waiting for a reader), writes and closes."""
    def write():
        with open(fifo, "wb") as f:
            f.write(data)

    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    return thread


async def _joined(thread):
    await asyncio.get_running_loop().run_in_executor(None, thread.join, 10)
    assert not thread.is_alive()


@pytest.mark.asyncio_only
def test_fifo_opened_for_reading_waits_for_a_writer(run, route, fifo):
    """As the built-in's open(2), the open returns once a writer has come, so the reader sees
    what it writes rather than an empty FIFO."""

    async def read_all():
        async with vorrel.open(fifo, "rb") as f:
            return await f.read()

    async def main():
        reading = asyncio.ensure_future(read_all())
        for _ in range(5):
            await asyncio.sleep(0)  # the reader's open is under way before any writer exists
        writer = _writer(fifo, b"written after the open\n" * 100)
        data = await asyncio.wait_for(reading, 10)
        await _joined(writer)
        return data

    assert run(main()) == b"written after the open\n" * 100


def _a_thread_waits_for_the_fifos_other_end():
    """A thread of this process (one of ours, or a kernel worker of the ring) waits in a FIFO's
    open for its other end."""
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/wchan") as f:
                if f.read() == "wait_for_partner":
                    return True
        except OSError:
            continue  # ended meanwhile
    return False


async def _until(condition, limit=30.0):
    deadline = asyncio.get_running_loop().time() + limit
    while not condition():
        assert asyncio.get_running_loop().time() < deadline, "timed out"
        await asyncio.sleep(0.001)


@pytest.mark.asyncio_only
def test_cancelled_open_in_flight_closes_the_descriptor(run, route, fifo):
    """The task is cancelled while the open waits in the kernel (a FIFO opens for writing once a
    reader comes): the descriptor that arrives afterwards is closed."""

    def read_to_end():
        with open(fifo, "rb") as f:
            f.read()  # returns once the writer's descriptor is closed

    async def main():
        task = asyncio.ensure_future(_await(vorrel.open(fifo, "wb")))
        await _until(_a_thread_waits_for_the_fifos_other_end)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        reader = threading.Thread(target=read_to_end, daemon=True)
        reader.start()
        await _joined(reader)

    run(main())
    assert fds_of(fifo) == []


@pytest.mark.parametrize("mode", ["rb", "wb"])
@pytest.mark.asyncio_only
def test_fifos_waiting_for_their_other_end_hold_up_no_other_file(run, route, tmp_path, mode):
    """More FIFOs than there are worker threads of every kind wait in their opens for the other
    end: another file still opens and reads meanwhile, and each FIFO's open completes once its
    other end has come."""
    fifos = []
    for i in range(vorrel._fs_calls._POOL_THREADS + 16):
        fifos.append(tmp_path / f"fifo{i}")
        os.mkfifo(fifos[-1])
    regular = tmp_path / "regular"
    regular.write_bytes(b"regular file\n" * 100)
    other_end = os.O_WRONLY if mode == "rb" else os.O_RDONLY

    async def open_fifo(path):
        async with vorrel.open(path, mode):
            return path

    async def read_regular():
        async with vorrel.open(regular, "rb") as f:
            return await f.read()

    async def main():
        waiting = [asyncio.ensure_future(open_fifo(path)) for path in fifos]
        ends = []
        try:
            for _ in range(5):
                await asyncio.sleep(0)  # every open is under way
            assert not any(task.done() for task in waiting)
            read = await asyncio.wait_for(read_regular(), 10)
        finally:
            # The other ends stay open until every open has met one.
            for path in fifos:
                try:
                    ends.append(os.open(path, other_end | os.O_NONBLOCK))
                except OSError:
                    continue  # no reader yet (a failed run): nobody to release
                if mode == "rb":
                    os.write(ends[-1], b"x")  # a writer that stays silent keeps a reader's open waiting
            try:
                opened = await asyncio.wait_for(asyncio.gather(*waiting), 10)
            finally:
                for fd in ends:
                    os.close(fd)
        return read, opened

    assert run(main()) == (b"regular file\n" * 100, fifos)


class NoDefaultExecutor(concurrent.futures.ThreadPoolExecutor):
    def submit(self, *args, **kwargs):
        raise AssertionError("the loop's default executor was used")


@pytest.mark.asyncio_only
def test_open_and_truncate_leave_the_default_executor_alone(run, route, backend, tmp_path, monkeypatch):
    """Files open and truncate through the ring where it takes the requests, on the filesystem
    workers otherwise; never on the loop's default executor, which belongs to the program."""
    path = tmp_path / "f"
    on_ring = route == "ring_where_supported" and {"openat", "ftruncate"} <= vorrel.ring_operations()
    if on_ring:
        def no_thread(*args, **kwargs):
            raise AssertionError("a worker thread was asked")

        monkeypatch.setattr(vorrel._open, "on_thread", no_thread)
        monkeypatch.setattr(vorrel._binary, "on_thread", no_thread)

    async def main():
        asyncio.get_running_loop().set_default_executor(NoDefaultExecutor())
        async with vorrel.open(path, "w+") as f:
            await f.write("0123456789")
            await f.truncate(4)
            await f.seek(0)
            return await f.read()

    assert run(main()) == "0123"
    if backend == "io_uring" and route == "ring_where_supported":
        assert on_ring  # this kernel (6.9 or later) takes both requests


# truncate(size) after writing "0123456789" and seeking to 4: the size, or what is raised.
TRUNCATE_SIZES = [None, 0, 2, 4, 8, 10, 100, -1, 1 << 62, 1 << 63, "3", 2.0]


@pytest.mark.parametrize("mode", ["w+b", "r+b", "ab", "w+", "rb", "r"])
@pytest.mark.parametrize("size", TRUNCATE_SIZES)
def test_truncate_is_the_builtins(run, route, tmp_path, mode, size):
    """The result or the error, the position after it, what reads next and the bytes on disk."""
    for side in ("builtin", "vorrel"):
        (tmp_path / side).write_bytes(b"0123456789")
    data = b"0123456789" if "b" in mode else "0123456789"
    writes = "+" in mode or "a" in mode

    def builtin():
        with open(tmp_path / "builtin", mode) as f:
            if writes:
                f.write(data)
            f.seek(4)
            try:
                result = ("ok", f.truncate(size))
            except Exception as exc:  # noqa: BLE001 - compared field by field
                result = (type(exc), str(exc), getattr(exc, "errno", None))
            return result, f.tell(), f.read() if f.readable() else None, (tmp_path / "builtin").read_bytes()

    async def ours():
        async with vorrel.open(tmp_path / "vorrel", mode) as f:
            if writes:
                await f.write(data)
            await f.seek(4)
            try:
                result = ("ok", await f.truncate(size))
            except Exception as exc:  # noqa: BLE001 - compared field by field
                result = (type(exc), str(exc), getattr(exc, "errno", None))
            return result, await f.tell(), await f.read() if f.readable() else None, (tmp_path / "vorrel").read_bytes()

    assert run(ours()) == builtin()


LINES = [b"short\n", b"x" * 20_000 + b"\n", b"\n", b"no newline at the end"]


@pytest.mark.parametrize("buffering", [-1, 5])
def test_lines_and_iteration_binary(run, tmp_path, buffering):
    path = tmp_path / "lines"
    path.write_bytes(b"".join(LINES))

    async def main():
        async with vorrel.open(path, "rb", buffering) as f:
            iterated = [line async for line in f]
        async with vorrel.open(path, "rb", buffering) as f:
            listed = await f.readlines()
            await f.seek(0)
            first = await f.readline(3)
            rest = await f.readline()
        return iterated, listed, first, rest

    iterated, listed, first, rest = run(main())
    assert iterated == listed == LINES
    assert (first, rest) == (b"sho", b"rt\n")


@pytest.mark.parametrize("newline", [None, "", "\n", "\r\n"])
def test_text_lines_match_builtin(run, tmp_path, newline):
    path = tmp_path / "text"
    content = "one\r\ntwo\rthree\nfour é€\n" * 3000  # crosses many read chunks
    path.write_bytes(content.encode("utf-8"))

    async def main():
        async with vorrel.open(path, encoding="utf-8", newline=newline) as f:
            return [line async for line in f], f.newlines

    with open(path, encoding="utf-8", newline=newline) as f:
        expected = (list(f), f.newlines)
    assert run(main()) == expected


def test_text_defaults_are_the_builtins(run, tmp_path):
    path = tmp_path / "t"
    path.write_text("a\n")

    async def main():
        async with vorrel.open(path) as f:
            return f.encoding, f.errors, f.mode, f.line_buffering

    with open(path) as f:
        expected = (f.encoding, f.errors, f.mode, f.line_buffering)
    assert run(main()) == expected


@pytest.mark.asyncio_only
def test_stream_files_read_to_end_and_write(run):
    """Pipes stream: reads return what has arrived and end at end of file, never at a size."""
    read_fd, write_fd = os.pipe()

    async def main():
        reader = await vorrel.open(read_fd, "rb")
        writer = await vorrel.open(write_fd, "wb", buffering=0)
        assert not reader.seekable()
        await writer.write(b"first line\n")
        assert await reader.readline() == b"first line\n"
        async def write_rest():
            await writer.write(b"a" * 100_000)  # more than the pipe holds: the reader drains it
            await writer.write(b"\nlast")
            await writer.close()

        _, rest = await asyncio.gather(write_rest(), reader.read())
        await reader.close()
        return rest

    assert run(main()) == b"a" * 100_000 + b"\nlast"


def test_fifo_and_proc_files(run, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as f:
            f.write(b"through the fifo\n" * 1000)

    async def main():
        feeder = threading.Thread(target=feed)
        feeder.start()
        async with vorrel.open(fifo, "rb") as f:
            data = await f.read()
        feeder.join()
        async with vorrel.open("/proc/self/status") as f:
            status = await f.read()
        return data, status

    data, status = run(main())
    assert os.stat("/proc/self/status").st_size == 0
    assert data == b"through the fifo\n" * 1000
    assert status.startswith("Name:")


@pytest.mark.skipif(not os.path.exists("/sys/kernel/mm/transparent_hugepage/enabled"), reason="no such /sys file")
def test_sys_file_reads_like_builtin(run):
    path = "/sys/kernel/mm/transparent_hugepage/enabled"

    async def main():
        async with vorrel.open(path) as f:
            return await f.read()

    with open(path) as f:
        assert run(main()) == f.read()


@pytest.mark.asyncio_only
def test_positional_io_in_flight_at_once(run, tmp_path):
    path = tmp_path / "p"
    path.write_bytes(b"")

    async def main():
        async with vorrel.open(path, "r+b") as f:
            blocks = [bytes([i]) * 4096 for i in range(64)]
            written = await asyncio.gather(*(f.write_at(block, i * 4096) for i, block in enumerate(blocks)))
            assert written == [4096] * 64
            await f.fsync()
            read = await asyncio.gather(*(f.read_at(4096, i * 4096) for i in range(64)))
            assert await f.tell() == 0  # the position never moved
            assert await f.read_at(10, 64 * 4096) == b""
            return read == blocks

    assert run(main())
    assert path.stat().st_size == 64 * 4096


@pytest.mark.parametrize("sync", ["fsync", "datasync"])
def test_sync_covers_writes_issued_before_it(run, tmp_path, sync):
    path = tmp_path / "durable"

    async def main():
        async with vorrel.open(path, "wb") as f:
            pending = [f.write_at(b"x" * 65536, i * 65536) for i in range(8)]
            await f.write(b"buffered")
            await getattr(f, sync)()
            assert all(future.done() for future in pending)
            return os.fstat(f.fileno()).st_size

    # The buffered write went to position 0 of the stream, over the first block.
    assert run(main()) == 8 * 65536
    assert path.read_bytes()[:8] == b"buffered"


def test_truncate_follows_writes_issued_before_it(run, tmp_path):
    path = tmp_path / "cut"

    async def main():
        async with vorrel.open(path, "wb") as f:
            pending = [f.write_at(b"x" * 65536, i * 65536) for i in range(8)]
            await f.truncate(1000)
            assert all(future.done() for future in pending)
            await f.truncate()  # at the position: nothing in flight
        return path.read_bytes()

    assert run(main()) == b""


@pytest.mark.parametrize("sync_flag", [0, os.O_DSYNC], ids=["buffered", "dsync"])
def test_overlapping_writes_in_flight_land_in_issue_order(run, tmp_path, sync_flag):
    # Writes over some of the same bytes, all in flight at once: the file ends as if they had
    # been made one after the other, whichever of them the kernel or a worker finished first.
    # Runs of them go on where the one before ends (writes the engine may send together), and
    # wrap around over the bytes written first.
    path = tmp_path / "overlapping"
    writes, at = [], 0
    for i in range(1, 17):
        writes.append((bytes([i]) * (2048 * (1 + i % 3)), at))
        at = (at + len(writes[-1][0])) % 10240
    expected = bytearray()
    for data, offset in writes:
        expected[len(expected):] = bytes(max(0, offset + len(data) - len(expected)))
        expected[offset:offset + len(data)] = data

    def opener(name, flags):
        return os.open(name, flags | sync_flag, 0o644)

    async def main():
        async with vorrel.open(path, "wb", opener=opener) as f:
            for _ in range(50):
                pending = [f.write_at(data, offset) for data, offset in writes]
                assert [await future for future in pending] == [len(data) for data, _ in writes]
                assert await vorrel.read_bytes(path) == expected
                await f.write_at(bytes(len(expected)), 0)

    run(main())


def test_flush_hands_bytes_to_the_os(run, tmp_path):
    path = tmp_path / "flushed"

    async def main():
        async with vorrel.open(path, "w") as f:
            await f.write("hello")
            before = path.read_bytes()
            await f.flush()
            return before, path.read_bytes()

    assert run(main()) == (b"", b"hello")


def test_closed_file_errors(run, tmp_path):
    path = tmp_path / "c"
    path.write_bytes(b"abc")

    async def main():
        f = await vorrel.open(path, "rb")
        await f.close()
        await f.close()  # twice is fine
        return [await outcome(lambda: f.read()), await outcome(lambda: f.seek(0)), await outcome(f.fileno)]

    b = open(path, "rb")
    b.close()
    expected = [run(outcome(lambda: b.read())), run(outcome(lambda: b.seek(0))), run(outcome(b.fileno))]
    assert run(main()) == expected


ENGINE_ARGUMENT_ERRORS = [
    ("read_at", (-1, 0), "negative size"),
    ("read_at", (1, -1), "negative offset"),
    ("write_at", (b"x", -1), "negative offset"),
]


@pytest.mark.parametrize("method, args, message", ENGINE_ARGUMENT_ERRORS)
def test_engine_positional_argument_errors(run, data_file, method, args, message):
    async def main():
        f = vorrel.AsyncFile(data_file(b"abc"), "r+")
        try:
            with pytest.raises(ValueError, match=message):
                getattr(f, method)(*args)
        finally:
            await f.close()

    run(main())


def test_engine_positional_io_does_not_move_the_position(run, data_file):
    async def main():
        f = vorrel.AsyncFile(data_file(b"0123456789"), "r+")
        assert await f.read_at(3, 4) == b"456"
        assert await f.write_at(b"ab", 8) == 2
        assert await f.read(4) == b"0123"
        assert await f.read_at(5, 8) == b"ab"
        await f.close()
        closed = await outcome(lambda: f.read_at(1, 0))
        return closed

    assert run(main()) == (ValueError, "I/O operation on closed file.", None, None)


def test_engine_positional_read_of_cached_data_is_resolved_by_the_call(run, data_file, backend):
    """On the ring a read served from the page cache completes while it is submitted, and read_at
    hands it over before returning, so awaiting it needs no trip through the loop; but never ahead
    of a result already queued for the loop, whose future is resolved first."""

    async def main():
        f = vorrel.AsyncFile(data_file(b"0123456789"))
        try:
            assert await f.read_at(1, 0) == b"0"  # binds the file; its page is cached
            # Not every time: the completion thread may be reaping just then and take it.
            at_once = []
            for _ in range(10):
                alone = f.read_at(3, 4)
                at_once.append(alone.done())
                assert await alone == b"456"
            queued = f.read(2)
            behind = f.read_at(2, 8)
            behind_at_once = behind.done()
            return any(at_once), behind_at_once, [await queued, await behind]
        finally:
            await f.close()

    some_at_once, behind_at_once, results = run(main())
    assert results == [b"01", b"89"]
    assert not behind_at_once
    assert some_at_once is (backend == "io_uring")


@pytest.mark.asyncio_only
def test_a_task_reading_cached_data_in_a_loop_lets_other_tasks_run(run, data_file):
    """Reads resolved by the call itself never yield to the loop; now and then one must, or a task
    reading a cached file block by block would hold the loop until it is done."""

    async def main():
        f = vorrel.AsyncFile(data_file(b"0123456789"))
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        ticking = asyncio.create_task(ticker())
        try:
            for _ in range(1000):
                assert await f.read_at(4, 2) == b"2345"
            return ticks
        finally:
            ticking.cancel()
            await f.close()

    assert run(main()) > 0


@pytest.mark.asyncio_only
def test_many_tasks_each_reading_cached_data_are_all_resolved_by_their_calls(run, data_file, backend):
    """The allowance of reads resolved by their own call counts one task's run: hundreds of tasks
    each submitting one cached read in the same turn of the loop are not sent through it."""
    tasks = 200

    async def main():
        f = vorrel.AsyncFile(data_file(b"0123456789"))
        try:
            assert await f.read_at(1, 0) == b"0"  # binds the file; its page is cached

            async def one():
                read = f.read_at(3, 4)
                done = read.done()
                assert await read == b"456"
                return done

            # Not every time: the completion thread may be reaping just then and queue a result.
            best = 0
            for _ in range(5):
                best = max(best, sum(await asyncio.gather(*(one() for _ in range(tasks)))))
            return best
        finally:
            await f.close()

    best = run(main())
    if backend == "io_uring":
        assert best > 64, best


def test_positional_io_on_a_stream_is_refused_like_pread(run):
    read_fd, write_fd = os.pipe()

    async def main():
        async with vorrel.open(read_fd, "rb") as reader, vorrel.open(write_fd, "wb") as writer:
            for attempt in (reader.read_at(1, 0), writer.write_at(b"x", 0)):
                with pytest.raises(OSError) as refused:
                    await attempt
                assert refused.value.errno == errno.ESPIPE

    run(main())


def test_unbuffered_binary_writes_go_straight_out(run, tmp_path):
    path = tmp_path / "u"

    async def main():
        async with vorrel.open(path, "wb", buffering=0) as f:
            await f.write(b"a")
            return path.read_bytes()

    assert run(main()) == b"a"


def test_stdin_like_character_device(run):
    async def main():
        async with vorrel.open("/dev/zero", "rb") as f:
            head = await f.read(10)
            line = await f.read1(5)
        async with vorrel.open("/dev/null", "w") as f:
            await f.write("gone")
        return head, line

    assert run(main()) == (b"\0" * 10, b"\0" * 5)
    assert stat.S_ISCHR(os.stat("/dev/zero").st_mode)


@pytest.mark.asyncio_only
def test_aiofiles_program_runs_unchanged(run, tmp_path):
    """A program written for aiofiles.open, run with aiofiles.open and with vorrel.open."""
    aiofiles = pytest.importorskip("aiofiles")

    async def program(open_file, directory):
        path = os.path.join(directory, "notes.txt")
        async with open_file(path, "w") as f:
            await f.write("first\nsecond\n")
            await f.writelines(["third\n", "fourth"])
        async with open_file(path, "a") as f:
            await f.write("\nappended\n")
        async with open_file(path) as f:
            lines = [line async for line in f]
        f = await open_file(path, "r")
        first = await f.readline()
        position = await f.tell()
        rest = await f.readlines()
        await f.seek(position)
        again = await f.read()
        await f.close()
        async with open_file(path, "rb") as f:
            await f.seek(6)
            raw = await f.read(6)
            end = await f.seek(0, 2)
            everything = b""
            await f.seek(0)
            while chunk := await f.read(4):
                everything += chunk
        async with open_file(path, "r+b") as f:
            await f.write(b"FIRST")
            await f.truncate(20)
        with open(path, "rb") as f:
            on_disk = f.read()
        return lines, first, position, rest, again, raw, end, everything, on_disk

    (tmp_path / "a").mkdir()
    (tmp_path / "v").mkdir()
    expected = run(program(aiofiles.open, str(tmp_path / "a")))
    assert run(program(vorrel.open, str(tmp_path / "v"))) == expected


def test_engine_errors_read_as_the_builtins(run):
    """A full device: the error of the flush (and of close) is the built-in's, word for word."""

    async def main():
        f = await vorrel.open("/dev/full", "wb")
        await f.write(b"x")
        return await outcome(f.flush), await outcome(f.close), f.closed

    b = open("/dev/full", "wb")
    b.write(b"x")
    expected = run(outcome(b.flush)), run(outcome(b.close)), b.closed
    assert run(main()) == expected


# --- errors of system calls ----------------------------------------------------------------------


def _error_fields(exc):
    return (type(exc), exc.args, getattr(exc, "errno", None), getattr(exc, "strerror", None),
            getattr(exc, "filename", None), getattr(exc, "filename2", None), str(exc))


async def _failure(awaitable):
    try:
        await awaitable
    except Exception as exc:  # noqa: BLE001 - compared field by field
        return _error_fields(exc)
    return "no error"


def _sync_failure(call):
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - compared field by field
        return _error_fields(exc)
    return "no error"


@pytest.fixture
def targets(tmp_path):
    """Files to fail on: the ends of a pipe (descriptors), a regular file and two devices."""
    read_fd, write_fd = os.pipe()
    path = tmp_path / "regular"
    path.write_bytes(b"contents")
    yield {"pipe_r": read_fd, "pipe_w": write_fd, "file": path, "/dev/null": "/dev/null", "/dev/full": "/dev/full"}
    os.close(read_fd)
    os.close(write_fd)


_LARGEST = 2**63 - 1

# (target, mode, the call on a vorrel.open file, the os call on a descriptor of the same file)
SYSTEM_CALL_ERRORS = {
    "fsync_of_a_pipe": ("pipe_w", "wb", lambda f: f.fsync(), os.fsync),
    "datasync_of_dev_null": ("/dev/null", "wb", lambda f: f.datasync(), os.fdatasync),
    "read_at_the_largest_offset": ("file", "rb", lambda f: f.read_at(10, _LARGEST), lambda fd: os.pread(fd, 10, _LARGEST)),
    "write_at_the_largest_offset": ("file", "r+b", lambda f: f.write_at(b"x", _LARGEST),
                                    lambda fd: os.pwrite(fd, b"x", _LARGEST)),
    "write_at_on_a_full_device": ("/dev/full", "wb", lambda f: f.write_at(b"x", 0), lambda fd: os.pwrite(fd, b"x", 0)),
    "read_at_of_a_pipe": ("pipe_r", "rb", lambda f: f.read_at(1, 0), lambda fd: os.pread(fd, 1, 0)),
}
_OS_FLAGS = {"rb": os.O_RDONLY, "wb": os.O_WRONLY, "r+b": os.O_RDWR}


@pytest.mark.parametrize("case", sorted(SYSTEM_CALL_ERRORS))
def test_system_call_errors_are_the_os_modules(run, targets, case):
    """A failed system call raises what os raises for it (the class its errno picks, the
    system's message), also EINVAL, which the engine's own files raise as ValueError."""
    target, mode, call, sync_call = SYSTEM_CALL_ERRORS[case]
    file = targets[target]
    is_fd = isinstance(file, int)

    async def main():
        f = await vorrel.open(file, mode, closefd=not is_fd)
        try:
            return await _failure(call(f))
        finally:
            await f.close()

    fd = file if is_fd else os.open(file, _OS_FLAGS[mode])
    try:
        expected = _sync_failure(lambda: sync_call(fd))
    finally:
        if not is_fd:
            os.close(fd)
    assert expected != "no error"
    assert run(main()) == expected


def test_engine_files_keep_their_own_errors(run, data_file):
    """AsyncFile(path, mode) files keep the engine's classes and message for the same failure."""

    async def main():
        f = vorrel.AsyncFile(data_file(b"abc"), "rb")
        try:
            return await _failure(f.read_at(10, _LARGEST))
        finally:
            await f.close()

    assert run(main())[:2] == (ValueError, (errno.EINVAL, "I/O operation failed"))


def test_unaligned_direct_write_fails_as_the_builtins(run, tmp_path):
    def direct(path, flags):
        return os.open(path, flags | os.O_DIRECT, 0o666)

    async def main():
        f = await vorrel.open(tmp_path / "ours", "wb", buffering=0, opener=direct)
        try:
            return await _failure(f.write(b"x"))
        finally:
            await f.close()

    with open(tmp_path / "builtin", "wb", buffering=0, opener=direct) as b:
        expected = _sync_failure(lambda: b.write(b"x"))
    assert run(main()) == expected


@pytest.fixture(params=["full_tmpfs", "file_size_limit"])
def no_room(request, tmp_path):
    """A directory where a write at offset 8192 finds no room: a full 64 KiB tmpfs (ENOSPC), or
    None for a child interpreter whose file size limit is 4096 bytes (EFBIG)."""
    if request.param == "file_size_limit":
        yield None
        return
    mount = tmp_path / "full"
    mount.mkdir()
    proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)], capture_output=True,
                          text=True)
    if proc.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {proc.stderr.strip() or proc.returncode}")
    try:
        fd = os.open(mount / "filler", os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 4096):
                pass
        except OSError as exc:
            assert exc.errno == errno.ENOSPC
        finally:
            os.close(fd)
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], capture_output=True)


_WRITE_AT_WITHOUT_ROOM = """
    import asyncio, os, resource, signal
    import vorrel

    if LIMITED:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    def fields(exc):
        return (type(exc).__name__, exc.args, exc.errno, exc.strerror, exc.filename, str(exc))

    async def ours():
        f = await vorrel.open(os.path.join(DIRECTORY, "ours"), "wb")
        try:
            await f.write_at(b"x" * 4096, 8192)
        except OSError as exc:
            return fields(exc)
        finally:
            await f.close()

    fd = os.open(os.path.join(DIRECTORY, "builtin"), os.O_WRONLY | os.O_CREAT)
    try:
        os.pwrite(fd, b"x" * 4096, 8192)
    except OSError as exc:
        expected = fields(exc)
    if LOOP == "uvloop":
        import uvloop
        loop = uvloop.new_event_loop()
    else:
        loop = asyncio.new_event_loop()
    print(repr((loop.run_until_complete(ours()), expected)))
"""


def test_write_at_without_room_fails_as_pwrite(loop_kind, tmp_path, no_room):
    """write_at's future (the engine's, returned as it is) fails with the system's error
    ("No space left on device", "File too large"), not the engine's wording."""
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    settings = f"DIRECTORY = {str(no_room or tmp_path)!r}\nLIMITED = {no_room is None}\nLOOP = {loop_kind!r}\n"
    out = run_python(settings + textwrap.dedent(_WRITE_AT_WITHOUT_ROOM), timeout=60)
    assert out.returncode == 0, out.stderr
    got, expected = ast.literal_eval(out.stdout.strip())
    assert expected[2] == (errno.EFBIG if no_room is None else errno.ENOSPC)
    assert got == expected
