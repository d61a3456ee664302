"""The calls code written for aiofiles makes on its files: awaitable answers, peek, readall, detach,
aclose, open's loop and executor, and wrap() of an open file object."""

import asyncio
import concurrent.futures
import contextlib
import io
import os
import threading

import pytest

import vorrel

CONTENT = b"".join(b"line %d\n" % i for i in range(3000))  # several buffers' worth


@pytest.fixture
def path(tmp_path):
    target = tmp_path / "data"
    target.write_bytes(CONTENT)
    return str(target)


@pytest.mark.parametrize("mode", ["rb", "wb", "r+b", "ab", "a+b", "rb+", "r", "w", "r+", "a+"])
def test_answers_are_truth_values_and_awaitable(run, path, mode):
    with open(path, mode) as builtin:
        expected = [builtin.readable(), builtin.writable(), builtin.seekable(), builtin.isatty()]

    async def answers():
        async with vorrel.open(path, mode) as f:
            plain = [f.readable(), f.writable(), f.seekable(), f.isatty()]
            awaited = [await f.readable(), await f.writable(), await f.seekable(), await f.isatty()]
        return plain, awaited

    plain, awaited = run(answers())
    assert [bool(answer) for answer in plain] == plain == expected
    assert [repr(answer) for answer in plain] == [repr(answer) for answer in expected]
    assert awaited == expected and all(type(answer) is bool for answer in awaited)


@pytest.mark.parametrize("mode", ["rb", "r+b", "a+b"])
@pytest.mark.parametrize("steps", [[], ["read 1"], ["read 5000"], ["read 100", "peek", "read 1"],
                                   ["write 3"], ["read 10", "write 3"], ["read -1"]])
def test_peek_is_the_builtins(run, path, mode, steps):
    """peek() returns what the built-in's returns, after the same calls, and moves nothing."""

    def builtin_calls():
        results = []
        with open(path, mode) as f:
            f.seek(0)
            for step in steps + ["peek", "read 7", "peek"]:
                name, _, size = step.partition(" ")
                if name == "write" and not f.writable():
                    continue
                results.append(f.write(b"x" * int(size)) if name == "write" else getattr(f, name)(*map(int, size.split())))
            results.append(f.tell())
        return results

    async def vorrel_calls():
        results = []
        async with vorrel.open(path, mode) as f:
            await f.seek(0)
            for step in steps + ["peek", "read 7", "peek"]:
                name, _, size = step.partition(" ")
                if name == "write" and not f.writable():
                    continue
                if name == "write":
                    results.append(await f.write(b"x" * int(size)))
                else:
                    results.append(await getattr(f, name)(*map(int, size.split())))
            results.append(await f.tell())
        return results

    expected = builtin_calls()
    with open(path, "wb") as f:
        f.write(CONTENT)
    assert run(vorrel_calls()) == expected


def test_peek_of_a_pipe_keeps_what_arrived_for_the_next_read(run):
    read_end, write_end = os.pipe()
    os.write(write_end, b"first")
    os.close(write_end)

    async def peeked():
        async with vorrel.open(read_end, "rb") as f:
            return await f.peek(), await f.read(), await f.peek()

    assert run(peeked()) == (b"first", b"first", b"")


@pytest.mark.parametrize("method", ["peek", "readall"])
def test_peek_and_readall_refusals(run, path, method):
    async def refusals():
        async with vorrel.open(path, "wb") as f:
            with pytest.raises(io.UnsupportedOperation):
                await getattr(f, method)()
        f = await vorrel.open(path, "rb")
        await f.close()
        with pytest.raises(ValueError):
            await getattr(f, method)()

    run(refusals())


@pytest.mark.parametrize("buffering", [-1, 0])
def test_readall_reads_to_the_end(run, path, buffering):
    async def readall():
        async with vorrel.open(path, "rb", buffering=buffering) as f:
            head = await f.read(10)
            return head + await f.readall(), await f.readall()

    assert run(readall()) == (CONTENT, b"")


def test_detach_hands_back_the_raw_file_at_the_position(run, path):
    async def detached():
        f = await vorrel.open(path, "r+b")
        await f.read(10)
        await f.write(b"ABC")  # still buffered
        raw = f.detach()
        with pytest.raises(ValueError, match="raw stream has been detached"):
            await f.read()
        with pytest.raises(ValueError, match="raw stream has been detached"):
            await f.close()
        return raw

    raw = run(detached())
    with raw:
        assert type(raw) is io.FileIO and raw.tell() == 13
        assert raw.read(5) == CONTENT[13:18]
    with open(path, "rb") as f:
        assert f.read() == CONTENT[:10] + b"ABC" + CONTENT[13:]


@pytest.mark.parametrize("mode, expected_class", [
    ("r", io.BufferedReader), ("w", io.BufferedWriter), ("a", io.BufferedWriter), ("r+", io.BufferedRandom),
])
def test_text_detach_hands_back_a_buffered_file_with_the_pending_text_written(run, path, mode, expected_class):
    async def detached():
        f = await vorrel.open(path, mode)
        if f.writable():
            await f.write("pending")
        buffered = f.detach()
        with pytest.raises(ValueError, match="underlying buffer has been detached"):
            await f.read()
        with pytest.raises(ValueError, match="underlying buffer has been detached"):
            await f.close()
        return buffered

    buffered = run(detached())
    with buffered:
        assert type(buffered) is expected_class
        if mode == "r":
            assert buffered.read(6) == CONTENT[:6]
    with open(path, "rb") as f:
        written = f.read()
    if mode != "r":
        assert b"pending" in written


def test_detach_while_another_call_is_under_way_refuses(run):
    read_end, write_end = os.pipe()

    async def detach_during_a_read():
        async with vorrel.open(read_end, "rb") as f:
            reading = asyncio.ensure_future(f.read(1))
            await asyncio.sleep(0)
            with pytest.raises(RuntimeError, match="under way"):
                f.detach()
            os.write(write_end, b"x")
            return await reading

    try:
        assert run(detach_during_a_read()) == b"x"
    finally:
        os.close(write_end)


@pytest.mark.parametrize("mode", ["rb", "r", "wb", "w"])
def test_aclose_serves_contextlib_aclosing(run, path, mode):
    async def closed():
        async with contextlib.aclosing(await vorrel.open(path, mode)) as f:
            assert not f.closed
        await f.aclose()  # twice does nothing, as close()
        return f.closed

    assert run(closed())


class _RecordingExecutor(concurrent.futures.ThreadPoolExecutor):
    """Records the names of the functions it runs."""

    def __init__(self):
        super().__init__(1)
        self.ran = []

    def submit(self, fn, /, *args, **kwargs):
        self.ran.append(getattr(fn, "__name__", repr(fn)))
        return super().submit(fn, *args, **kwargs)


@pytest.mark.parametrize("mode", ["r+b", "r+"])
def test_open_takes_aiofiles_loop_and_executor(run, route, path, mode):
    """The executor runs what vorrel's threads would: the open with an opener, and an open or a
    truncate the ring does not take."""

    async def opened(executor):
        loop = asyncio.get_running_loop()
        async with vorrel.open(path, mode, opener=os.open, loop=loop, executor=executor) as f:
            assert not f.closed
        async with vorrel.open(path, mode, executor=executor) as f:
            await f.truncate(5)

    with _RecordingExecutor() as executor:
        run(opened(executor))
    ring = vorrel.ring_operations()
    expected = ["_open_file"] + ["_open_file"] * ("openat" not in ring) + ["ftruncate"] * ("ftruncate" not in ring)
    assert executor.ran == expected
    assert os.path.getsize(path) == 5


@pytest.fixture(params=["ring_where_supported", "threads"])
def route(request):
    """As the process is set up, then with opens and truncates forced onto threads."""
    if request.param == "threads":
        vorrel.os._ring.force_threads({"openat", "ftruncate"})
    yield request.param
    vorrel.os._ring.force_threads(frozenset())


# wrap(): what each kind of object becomes, and that it goes on where the object was.
WRAPPED = [
    # (how the object is made and used first, the class wrap gives)
    ("rb", lambda f: f.readline(), "BinaryFile"),
    ("rb", lambda f: f.read(5000), "BinaryFile"),
    ("r+b", lambda f: (f.read(5), f.write(b"WRITTEN")), "BinaryFile"),
    ("ab", lambda f: f.write(b"appended\n"), "BinaryFile"),
    ("rb0", lambda f: f.read(3), "BinaryFile"),
    ("r", lambda f: f.readline(), "ThreadTextFile"),
    ("bytesio", lambda f: f.read(7), "ThreadBinaryFile"),
]


def _object(path, how):
    if how == "bytesio":
        return io.BytesIO(CONTENT)
    if how == "rb0":
        return open(path, "rb", buffering=0)
    return open(path, how)


@pytest.mark.parametrize("how, first, expected_class", WRAPPED)
def test_wrap_goes_on_from_the_objects_position(run, path, how, first, expected_class):
    twin_path = path + ".twin"
    with open(twin_path, "wb") as twin:
        twin.write(CONTENT)
    builtin = _object(twin_path, how)
    first(builtin)
    expected = (builtin.read() if builtin.readable() else None, builtin.tell())
    builtin.close()

    async def wrapped():
        f = _object(path, how)
        first(f)
        async with vorrel.wrap(f) as wrapped_file:
            assert type(wrapped_file).__name__ == expected_class
            assert await wrapped_file.readable() == f.readable()
            result = (await wrapped_file.read() if wrapped_file.readable() else None, await wrapped_file.tell())
        assert f.closed
        return result

    assert run(wrapped()) == expected
    if how != "bytesio":
        with open(path, "rb") as f, open(twin_path, "rb") as twin:
            assert f.read() == twin.read()


def test_wrap_keeps_the_object_alive(run, path):
    """The buffered object given to wrap() is dropped by its caller: its finalizer must not close
    the descriptor under the wrapped file."""

    async def read_all():
        f = vorrel.wrap(open(path, "rb"))
        import gc

        gc.collect()
        return await f.read()

    assert run(read_all()) == CONTENT


@pytest.mark.parametrize("entity", [int, [1, 2, 3], lambda x: x, io.FileIO, "name"])
def test_wrap_refuses_what_is_not_a_file_object(entity):
    with pytest.raises(TypeError, match="Unsupported io type"):
        vorrel.wrap(entity)


class _SlowBytes(io.BytesIO):
    """A BytesIO whose reads wait until they are let go."""

    def __init__(self, data):
        super().__init__(data)
        self.started = threading.Event()
        self.go = threading.Event()

    def read(self, size=-1):
        self.started.set()
        self.go.wait(30)
        return super().read(size)


def test_a_cancelled_read_on_threads_loses_nothing(run):
    slow = _SlowBytes(b"0123456789")

    async def cancel_a_read():
        f = vorrel.wrap(slow)
        reading = asyncio.ensure_future(f.read(4))
        await asyncio.get_running_loop().run_in_executor(None, slow.started.wait, 30)
        reading.cancel()
        await asyncio.sleep(0)
        slow.go.set()
        with pytest.raises(asyncio.CancelledError):
            await reading
        return await f.read()

    assert run(cancel_a_read()) == b"0123456789"


class _TellingBytes(io.BytesIO):
    """A BytesIO whose reads say which thread ran them."""

    def read(self, size=-1):
        return threading.current_thread().name.encode() + b":" + super().read(size)


def test_wrap_with_an_executor_runs_the_objects_calls_there(run):
    async def read_there(executor):
        async with vorrel.wrap(_TellingBytes(b"abc"), executor=executor) as f:
            return await f.read()

    with concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="given") as executor:
        assert run(read_there(executor)) == b"given_0:abc"
