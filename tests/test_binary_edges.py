"""vorrel.open binary files at their edges: writes the kernel takes only in part, several tasks
on one file, cancelled and timed-out calls, and the built-in file's argument and limit errors."""

import asyncio
import gc
import io
import json
import os
import sys
import warnings

import pytest

import vorrel
from conftest import run_python

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too

# A child interpreter whose files may not grow past 1 MiB (SIGXFSZ ignored, so that writes past
# the limit fail with EFBIG), running the same program on the built-in file and on vorrel.open.
SIZE_LIMIT_PROGRAM = """
import asyncio, json, os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
import vorrel

LIMIT = 1 << 20
PROGRAMS = {
    "direct write past the limit": ("wb", [("write", LIMIT + 951424), ("tell",), ("size",), ("fsync",)]),
    "buffered tail at flush and close": ("wb", [
        ("write", LIMIT - 100), ("write", 1000), ("size",), ("flush",), ("tell",), ("size",),
        ("write", 10), ("write", 10000), ("tell",), ("flush",), ("size",),
    ]),
    "tail written by close": ("wb", [("write", LIMIT - 100), ("write", 1000), ("size",)]),
    "read after a buffered write": ("r+b", [("seek", LIMIT - 10), ("write", 100), ("tell",), ("read",), ("tell",)]),
}

def outcome(call):
    try:
        result = call()
        return ["ok", result if not isinstance(result, bytes) else len(result)]
    except Exception as exc:
        return [type(exc).__name__, str(exc)]

async def async_outcome(call):
    try:
        result = await call()
        return ["ok", result if not isinstance(result, bytes) else len(result)]
    except Exception as exc:
        return [type(exc).__name__, str(exc)]

def step_of(f, path, op, *args):
    if op == "write":
        return lambda: f.write(b"z" * args[0])
    if op == "size":
        return lambda: os.path.getsize(path)
    if op == "fsync":
        return lambda: f.fsync() if hasattr(f, "fsync") else (f.flush(), os.fsync(f.fileno()))[0]
    return lambda: getattr(f, op)(*args)

async def main():
    results = {}
    for name, (mode, steps) in PROGRAMS.items():
        for side in ("builtin", "vorrel"):
            path = os.path.join(sys.argv[1], side)
            with open(path, "wb") as f:
                f.write(b"-" * 10)
            f = open(path, mode) if side == "builtin" else await vorrel.open(path, mode)
            got = []
            for step in steps:
                call = step_of(f, path, *step)
                if side == "builtin" or step[0] == "size":
                    got.append(outcome(call))
                else:
                    got.append(await async_outcome(call))
            got.append(outcome(f.close) if side == "builtin" else await async_outcome(f.close))
            got.append([f.closed, os.path.getsize(path)])
            results.setdefault(name, {})[side] = got
    print(json.dumps(results))

if sys.argv[2] == "uvloop":
    import uvloop
    uvloop.run(main())
else:
    asyncio.run(main())
"""


def test_writes_past_a_file_size_limit_fail_as_the_builtins(loop_kind, tmp_path):
    """Short writes are continued, and the kernel's error is raised: nothing is reported written
    that did not reach the file, and the tail that did not fit stays buffered (close raises)."""
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    code = f"import sys; sys.argv[1:] = [{str(tmp_path)!r}, {loop_kind!r}]\n" + SIZE_LIMIT_PROGRAM
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    for name, sides in results.items():
        assert sides["vorrel"] == sides["builtin"], name
    # The built-in's own outcome, as the issue reported it: an error, never a full count.
    assert results["direct write past the limit"]["builtin"][0] == ["OSError", "[Errno 27] File too large"]


class HeldEngine:
    """A file's engine whose results reach the loop late, as a busy disk's do: each operation is
    issued at once, and its result is delivered a loop turn later, or, while `held`, once the
    test calls release(). A delivery cancelled meanwhile is dropped, as the engine drops it."""

    def __init__(self, engine):
        self._engine = engine
        self.held = False
        self.waiting = []  # (real future, delivery) of the held results

    def __getattr__(self, name):
        method = getattr(self._engine, name)
        if name not in ("read_at", "write_at", "write", "read", "_read_some", "_write_held", "_read_at_after"):
            return method
        return lambda *args: self._deliver_late(method(*args))

    def _deliver_late(self, real):
        delivery = asyncio.get_running_loop().create_future()
        if self.held:
            self.waiting.append((real, delivery))
        else:
            real.add_done_callback(lambda _: asyncio.get_running_loop().call_soon(_copy, real, delivery))
        return delivery

    def release(self):
        self.held = False
        for real, delivery in self.waiting:
            real.add_done_callback(lambda _, real=real, delivery=delivery: _copy(real, delivery))
        self.waiting.clear()


def _copy(real, delivery):
    if delivery.cancelled():
        if not real.cancelled():
            real.exception()
        return
    if real.cancelled():
        delivery.cancel()
    elif real.exception() is not None:
        delivery.set_exception(real.exception())
    else:
        delivery.set_result(real.result())


def held_file(path, mode, buffering):
    """A vorrel.open binary file over a HeldEngine (made on the loop, opened synchronously)."""
    from _vorrel import AsyncFile

    raw = io.FileIO(path, mode.replace("b", ""))
    engine = HeldEngine(AsyncFile._adopt(raw.fileno(), "a" in mode, False))
    return vorrel.BinaryFile(raw, buffering, engine=engine)


async def until(condition):
    """Lets the loop run until `condition()` holds (the run fixture's timeout bounds it)."""
    while not condition():
        await asyncio.sleep(0.001)


# Several tasks on one file.


@pytest.mark.parametrize("buffering", [-1, 100])
@pytest.mark.asyncio_only
def test_tasks_writing_one_file_lose_no_line(run, tmp_path, buffering):
    """Every line of every task reaches the file whole, each task's in its order (the same
    program gives a complete file with aiofiles)."""
    path = tmp_path / "lines"

    async def writer(f, name):
        for i in range(2000):
            await f.write(b"%s %04d\n" % (name, i))

    async def main():
        async with vorrel.open(path, "wb", buffering=buffering) as f:
            await asyncio.gather(writer(f, b"a"), writer(f, b"b"))

    run(main())
    lines = path.read_bytes().split(b"\n")
    assert lines.pop() == b""
    for name in (b"a", b"b"):
        assert [line for line in lines if line.startswith(name)] == [b"%s %04d" % (name, i) for i in range(2000)]
    assert len(lines) == 4000


@pytest.mark.asyncio_only
def test_tasks_reading_one_file_share_its_lines(run, tmp_path):
    """Tasks iterating one file take each line once, as calls made one after another would."""
    path = tmp_path / "lines"
    expected = [b"line %05d\n" % i for i in range(5000)]
    path.write_bytes(b"".join(expected))

    async def reader(f, taken):
        async for line in f:
            taken.append(line)
            await asyncio.sleep(0)

    async def main():
        taken = [[], [], []]
        f = held_file(path, "rb", 512)
        await asyncio.gather(*(reader(f, part) for part in taken))
        await f.close()
        return taken

    taken = run(main())
    assert sorted(line for part in taken for line in part) == expected
    for part in taken:
        assert part == sorted(part)


@pytest.mark.asyncio_only
def test_a_call_cancelled_while_waiting_for_its_turn_holds_up_nobody(run, tmp_path):
    """Nor does it leave a body that never ran to be reported as never awaited."""
    path = tmp_path / "data"
    path.write_bytes(DATA)

    async def main():
        f = held_file(path, "rb", 512)
        f._engine.held = True
        first = asyncio.ensure_future(f.read(10))
        await until(lambda: f._engine.waiting)
        cancelled = asyncio.ensure_future(f.read(10))
        last = asyncio.ensure_future(f.read(10))
        await asyncio.sleep(0)
        cancelled.cancel()
        f._engine.release()
        got = await first + await last
        await f.close()
        return got, cancelled.cancelled()

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert run(main()) == (DATA[:20], True)
        gc.collect()
    assert [str(w.message) for w in caught if "never awaited" in str(w.message)] == []


@pytest.mark.asyncio_only
def test_a_turn_given_to_a_cancelled_call_goes_to_the_next(run):
    from vorrel._serial import Serial

    async def main():
        serial = Serial()
        serial.busy = True
        given, last = asyncio.ensure_future(serial.wait()), asyncio.ensure_future(serial.wait())
        await asyncio.sleep(0)
        serial.release()  # to `given`, which has not run yet
        given.cancel()
        await asyncio.wait_for(last, 5)
        holder_busy = serial.busy
        serial.release()
        return given.cancelled(), holder_busy, serial.busy

    assert run(main()) == (True, True, False)


def test_stream_reads_at_end_of_file_return_nothing_more(run):
    read_fd, write_fd = os.pipe()
    os.write(write_fd, b"abc\n")
    os.close(write_fd)

    async def main():
        async with vorrel.open(read_fd, "rb") as f:
            return [await f.readline(), await f.read1(1), await f.read1(), await f.read(1), await f.read()]

    assert run(main()) == [b"abc\n", b"", b"", b"", b""]


@pytest.mark.asyncio_only
def test_calls_on_one_stream_run_in_call_order(run):
    """Reads waiting on a pipe are served in the order they were called."""
    read_fd, write_fd = os.pipe()

    async def main():
        reader = await vorrel.open(read_fd, "rb")
        writer = await vorrel.open(write_fd, "wb", buffering=0)
        calls = [reader.readline(), reader.read(3), reader.readline(), reader.read1(10), reader.read()]
        tasks = [asyncio.ensure_future(call) for call in calls]
        await asyncio.sleep(0.05)
        for part in (b"fir", b"st\nabc", b"third\nfourth", b"\nfifth"):
            await writer.write(part)
            await asyncio.sleep(0.01)
        await writer.close()
        results = await asyncio.gather(*tasks)
        await reader.close()
        return results

    first, abc, third, fourth, rest = run(main())
    assert (first, abc, third) == (b"first\n", b"abc", b"third\n")
    assert fourth + rest == b"fourth\nfifth"


# Cancelled and timed-out calls.


@pytest.fixture(params=["pipe", "fifo"])
def stream(request, tmp_path):
    """(reader opener, writer) of a pipe or a FIFO; the writer's end is closed by the test
    (writer.close()) or at teardown."""
    if request.param == "pipe":
        read_fd, write_fd = os.pipe()
        open_reader = lambda: vorrel.open(read_fd, "rb")  # noqa: E731
    else:
        path = tmp_path / "fifo"
        os.mkfifo(path)
        # A reader that never reads lets the writer open (and write) before the test's reader.
        read_fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        write_fd = os.open(path, os.O_WRONLY)
        open_reader = lambda: vorrel.open(path, "rb")  # noqa: E731
    writer = open(write_fd, "wb", buffering=0)
    yield open_reader, writer
    writer.close()
    if request.param == "fifo":
        os.close(read_fd)


async def _lines(f):
    return [line async for line in f]


async def _readlines(f):
    return [await f.readline(), await f.readline(), await f.readline()]


# (call that times out with "hello wor" arrived, the calls after "ld\nsecond\n" and end of file
# have followed, what they give).
TIMED_OUT_READS = {
    "readline": (lambda f: f.readline(), _readlines, [b"hello world\n", b"second\n", b""]),
    "read to end": (lambda f: f.read(), lambda f: f.read(), b"hello world\nsecond\n"),
    "read n": (lambda f: f.read(15), lambda f: f.read(15), b"hello world\nsec"),
    "iteration": (lambda f: f.__anext__(), _lines, [b"hello world\n", b"second\n"]),
}


@pytest.mark.parametrize("call, then, expected", TIMED_OUT_READS.values(), ids=TIMED_OUT_READS.keys())
@pytest.mark.asyncio_only
def test_a_timed_out_stream_read_loses_nothing(run, stream, call, then, expected):
    """Bytes a timed-out read received belong to the next read, as with asyncio's streams."""
    open_reader, writer = stream

    async def main():
        writer.write(b"hello wor")
        f = await open_reader()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(call(f), 0.2)
        writer.write(b"ld\nsecond\n")
        writer.close()
        try:
            return await then(f)
        finally:
            await f.close()

    assert run(main()) == expected


@pytest.mark.asyncio_only
def test_a_timed_out_readlines_keeps_the_lines_it_had(run, stream):
    """Whole lines a timed-out readlines() had gathered are not lost with it."""
    open_reader, writer = stream

    async def main():
        writer.write(b"a\nb\nc")
        f = await open_reader()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(f.readlines(), 0.2)
        writer.write(b"d\n")
        writer.close()
        try:
            return await f.read()
        finally:
            await f.close()

    assert run(main()) == b"a\nb\ncd\n"


@pytest.mark.asyncio_only
def test_a_read_in_flight_when_cancelled_is_taken_by_the_next(run, stream):
    """A read cancelled before anything arrived stays in flight: what arrives then goes to the
    next read instead of being dropped."""
    open_reader, writer = stream

    async def main():
        writer.write(b"x")
        f = await open_reader()
        assert await f.read1(1) == b"x"
        for call in (lambda: f.read1(100), lambda: f.readline(), lambda: f.read(5), lambda: f.read()):
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(call(), 0.05)
        writer.write(b"abc")
        got = await f.read1(100)
        writer.close()
        rest = await f.read()
        await f.close()
        return got, rest

    assert run(main()) == (b"abc", b"")


def test_closing_with_a_read_pending_reports_nothing(loop_kind):
    """The read a timed-out call left in flight ends with the file, reported to nobody."""
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    done = run_python(
        f"""
        import asyncio, os, vorrel

        async def main():
            read_fd, write_fd = os.pipe()
            f = await vorrel.open(read_fd, "rb")
            try:
                await asyncio.wait_for(f.readline(), 0.1)
            except asyncio.TimeoutError:
                pass
            await f.close()
            os.close(write_fd)

        if {loop_kind!r} == "uvloop":
            import uvloop
            uvloop.run(main())
        else:
            asyncio.run(main())
        """,
        timeout=60,
    )
    assert (done.returncode, done.stderr) == (0, "")


DATA = bytes(range(256)) * 8 + b"\n"

# Reads of a regular file cancelled while the engine reads: (bytes read before, with 512 bytes
# buffered at a time, the read).
CANCELLED_FILE_READS = {
    "read past the buffer": (500, lambda f: f.read(1500)),
    "read to end": (500, lambda f: f.read()),
    "read within a refill": (500, lambda f: f.read(100)),
    "read1": (512, lambda f: f.read1(1500)),
    "readline": (500, lambda f: f.readline()),
    "iteration": (500, lambda f: f.__anext__()),
}


@pytest.mark.parametrize("first, call", CANCELLED_FILE_READS.values(), ids=CANCELLED_FILE_READS.keys())
@pytest.mark.asyncio_only
def test_a_cancelled_file_read_consumes_nothing(run, tmp_path, first, call):
    """A read cancelled while the engine reads leaves the position where it was."""
    path = tmp_path / "data"
    path.write_bytes(DATA)

    async def main():
        f = held_file(path, "rb", 512)
        first_part = await f.read(first)
        f._engine.held = True
        reading = asyncio.ensure_future(call(f))
        await until(lambda: f._engine.waiting or reading.done())
        reading.cancel()
        with pytest.raises(asyncio.CancelledError):
            await reading
        f._engine.release()
        position = await f.tell()
        rest = await f.read()
        await f.close()
        return first_part, position, rest

    assert run(main()) == (DATA[:first], first, DATA[first:])


@pytest.mark.parametrize("mode", ["wb", "ab", "r+b"])
@pytest.mark.parametrize("first_write", [10, 1000], ids=["buffered", "past the buffer"])
@pytest.mark.asyncio_only
def test_a_cancelled_write_or_flush_writes_once(run, tmp_path, mode, first_write):
    """A write handed to the kernel is finished before CancelledError is raised: its bytes are
    in the file once, and what follows lands after them."""
    path = tmp_path / "out"
    path.write_bytes(b"")

    async def main():
        f = held_file(path, mode, 512)
        f._engine.held = True
        writing = asyncio.ensure_future(f.write(b"A" * first_write))
        if first_write < 512:
            await writing
            writing = asyncio.ensure_future(f.flush())
        await until(lambda: f._engine.waiting or writing.done())
        writing.cancel()
        f._engine.release()
        with pytest.raises(asyncio.CancelledError):
            await writing
        await f.write(b"B" * 10)
        position = await f.tell()
        await f.close()
        return position

    assert run(main()) == first_write + 10
    assert path.read_bytes() == b"A" * first_write + b"B" * 10


@pytest.mark.parametrize("mode", ["wb", "ab", "r+b"])
@pytest.mark.parametrize("data", [b"B" * 1000, memoryview(b"BX" * 1000)[::2]], ids=["bytes", "non-contiguous"])
@pytest.mark.asyncio_only
def test_a_big_write_cancelled_while_the_buffer_goes_first_loses_nothing(run, tmp_path, mode, data):
    """A write past the buffer sends the bytes buffered before it first; cancelled meanwhile,
    it keeps its own bytes buffered, and they follow the earlier ones into the file once."""
    path = tmp_path / "out"
    path.write_bytes(b"")

    async def main():
        f = held_file(path, mode, 512)
        await f.write(b"A" * 10)
        f._engine.held = True
        writing = asyncio.ensure_future(f.write(data))
        await until(lambda: f._engine.waiting or writing.done())
        writing.cancel()
        f._engine.release()
        with pytest.raises(asyncio.CancelledError):
            await writing
        await f.write(b"C" * 10)
        position = await f.tell()
        await f.close()
        return position

    assert run(main()) == 1020
    assert path.read_bytes() == b"A" * 10 + b"B" * 1000 + b"C" * 10


# Arguments, limits and closed files, against the built-in file.

# Calls on an open file, in order (a failed seek leaves the position as it was).
OPEN_FILE_CALLS = [
    "read(-2)", "read(-2**63)", "read(-2**64)", "read(2**63)", "read('x')", "read(None)", "seek(0)",
    "read1(-2)", "seek(0)", "read1(None)", "read1(2**64)", "read1('x')", "readline(-2)", "seek(0)",
    "readline(-100)", "readline(2**63)", "readline(-2**64)", "readline('x')", "readline(None)", "seek(0)",
    "readlines(-2)", "readlines(2**64)", "readlines('x')",
    "seek(2**63-1)", "tell()", "seek(2**62)", "seek(2**50)", "seek(2**63-1, 1)", "seek(2**63-20, 2)",
    "seek(2**63)", "seek(-2**63)", "seek(-2**63-1)", "seek(-1)", "seek(-100, 2)", "seek(2**40, 2)",
    "seek(2**43)", "seek(-1, 1)", "seek(2**44-1)", "seek(2**44)", "seek(2**43, 1)", "tell()", "seek(1.0)",
    "seek(0, 1.0)", "seek(0, 7)", "seek(0, -1)", "seek(0, 2**64)", "seek(3)", "read(2)", "seek(-1, 1)",
    "read(1)", "truncate(-1)", "truncate('x')", "write('x')", "tell()",
]
CLOSED_FILE_CALLS = [
    "readline(0)", "readline(-2)", "readline(None)", "readline('x')", "read(-2)", "read(-1)", "read(None)",
    "read('x')", "read1(-2)", "read1(0)", "readinto(bytearray(1))", "readinto1(bytearray(1))",
    "seek(2**64)", "seek(0, 9)", "seek(1.0)", "tell()", "write(b'')", "truncate(-1)", "truncate('x')",
    "readlines(0)", "readlines('x')", "writelines([])", "flush()", "fileno()", "readable()", "writable()",
    "seekable()", "isatty()",
]
STREAM_CALLS = ["seek(0)", "seek(0, 1)", "seek(0, 9)", "seek(1.0)", "tell()", "truncate()", "truncate(0)"]


def _builtin_outcome(f, call):
    try:
        return ("ok", eval("f." + call))
    except Exception as exc:  # noqa: BLE001 - compared by class and message
        return (type(exc), str(exc))


async def _vorrel_outcome(f, call):
    try:
        result = eval("f." + call)
        if asyncio.iscoroutine(result):
            result = await result
        return ("ok", result)
    except Exception as exc:  # noqa: BLE001
        return (type(exc), str(exc))


async def _compare(builtin, ours, calls):
    return [(call, _builtin_outcome(builtin, call), await _vorrel_outcome(ours, call)) for call in calls]


@pytest.mark.parametrize("mode", ["rb", "r+b", "wb", "w+b", "ab", "a+b"])
@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
def test_arguments_limits_and_closed_files_are_the_builtins(run, tmp_path, mode, closed):
    """Sizes out of range, seeks past what the file system allows (lseek's EINVAL), and calls
    on a closed file raise what the built-in raises, in the same order of checks."""
    paths = [tmp_path / "builtin", tmp_path / "vorrel"]
    for path in paths:
        path.write_bytes(b"hello\nworld\n")

    async def main():
        builtin = open(paths[0], mode)
        ours = await vorrel.open(paths[1], mode)
        if closed:
            builtin.close()
            await ours.close()
        try:
            return await _compare(builtin, ours, CLOSED_FILE_CALLS if closed else OPEN_FILE_CALLS)
        finally:
            builtin.close()
            await ours.close()

    for call, expected, got in run(main()):
        assert got == expected, call


@pytest.mark.parametrize("end", ["rb", "wb"])
def test_positioning_a_stream_is_refused_as_by_the_builtin(run, end):
    read_fd, write_fd = os.pipe()
    fd, other = (read_fd, write_fd) if end == "rb" else (write_fd, read_fd)

    async def main():
        builtin = open(os.dup(fd), end)
        ours = await vorrel.open(fd, end)
        try:
            return await _compare(builtin, ours, STREAM_CALLS)
        finally:
            builtin.close()
            await ours.close()
            os.close(other)

    for call, expected, got in run(main()):
        assert got == expected, call
