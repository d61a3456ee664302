"""vorrel.open binary files moving a buffer's worth or more at once: a big write goes to the
kernel from the caller's own buffer, held until the write ends; a big read lands in the bytes
object it returns."""

import array
import asyncio
import fcntl
import mmap
import os
import termios
import tracemalloc

import pytest

import vorrel

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too

CHUNK = 4096  # the buffer size of the files under test
MIB = 1 << 20


def pattern(size, seed=0):
    """`size` bytes that differ from those at any nearby offset (a misplaced byte shows)."""
    period = bytes((i * 7 + seed) % 251 for i in range(251))
    return (period * (size // 251 + 1))[:size]


# Buffers of `size` bytes as a caller may hand them to write(): (the buffer, the bytes it holds,
# what the caller does to it once write() has returned: resize it, release it or close it).
def _bytes(size):
    data = pattern(size)
    return data, data, lambda: None


def _bytearray(size):
    data = bytearray(pattern(size))
    return data, bytes(data), lambda: data.extend(b"more")


def _memoryview_slice(size):
    base = bytearray(pattern(size + 10, 1))
    view = memoryview(base)[7 : 7 + size]

    def release():
        view.release()
        base.extend(b"more")

    return view, bytes(view), release


def _non_contiguous(size):
    view = memoryview(pattern(2 * size, 2))[::2]
    return view, view.tobytes(), view.release


def _array(size):
    data = array.array("i", range(size // 4))
    return data, data.tobytes(), lambda: data.append(1)


def _mmap(size):
    data = mmap.mmap(-1, size)
    data[:] = pattern(size, 3)
    return data, data[:], data.close


BUFFERS = {
    "bytes": _bytes,
    "bytearray": _bytearray,
    "memoryview slice": _memoryview_slice,
    "non-contiguous memoryview": _non_contiguous,
    "array": _array,
    "mmap": _mmap,
}
WRITE_SIZES = [CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK + 5, MIB + 3]
# A non-contiguous buffer goes in one piece only past the buffer (a buffered one is refused).
WRITES = [
    pytest.param(kind, size, id=f"{name}-{size}")
    for name, kind in BUFFERS.items()
    for size in WRITE_SIZES
    if kind is not _non_contiguous or size >= CHUNK
]


@pytest.mark.parametrize("mode", ["wb", "ab"])
@pytest.mark.parametrize("buffered", [b"", b"buffered"], ids=["empty buffer", "bytes buffered"])
@pytest.mark.parametrize("kind, size", WRITES)
def test_big_writes_put_the_callers_bytes_on_disk(run, tmp_path, kind, size, buffered, mode):
    """Whatever the buffer, bytes buffered before go first and the write's bytes follow, the
    count is its size, and the caller may resize, release or close its buffer once write()
    has returned."""
    path = tmp_path / "out"

    async def main():
        data, expected, release = kind(size)
        async with vorrel.open(path, mode, buffering=CHUNK) as f:
            await f.write(buffered)
            count = await f.write(data)
            release()
            await f.write(b"after")
            position = await f.tell()
        return expected, count, position

    expected, count, position = run(main())
    assert count == len(expected)
    assert position == len(buffered) + len(expected) + 5
    assert path.read_bytes() == buffered + expected + b"after"


def _pipe_fill(fd):
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), "little")


async def _until(condition):
    """Lets the loop run until `condition()` holds (the run fixture's timeout bounds it)."""
    while not condition():
        await asyncio.sleep(0.001)


async def _drain(fd, size):
    """Up to `size` bytes of the non-blocking pipe end `fd`, as they arrive (fewer at its end)."""
    loop = asyncio.get_running_loop()
    got = bytearray()
    while len(got) < size:
        try:
            part = os.read(fd, size - len(got))
        except BlockingIOError:
            readable = loop.create_future()
            loop.add_reader(fd, readable.set_result, None)
            try:
                await readable
            finally:
                loop.remove_reader(fd)
            continue
        if not part:
            break
        got += part
    return bytes(got)


@pytest.fixture
def pipe():
    """(read end, non-blocking; write end) of a pipe; the test closes the write end (through
    the file that takes it)."""
    read_fd, write_fd = os.pipe()
    os.set_blocking(read_fd, False)
    yield read_fd, write_fd
    os.close(read_fd)
    try:
        os.close(write_fd)
    except OSError:
        pass  # closed by its file


async def _big_write_filling(pipe, data):
    """A file over the pipe's write end, and the task of a big write of `data` once it has filled
    the pipe (or finished)."""
    read_fd, write_fd = pipe
    capacity = fcntl.fcntl(write_fd, fcntl.F_GETPIPE_SZ)
    f = await vorrel.open(write_fd, "wb", buffering=CHUNK)
    writing = asyncio.ensure_future(f.write(data))
    await _until(lambda: _pipe_fill(read_fd) >= capacity or writing.done())
    return f, writing


@pytest.mark.asyncio_only
def test_a_big_write_sends_the_callers_buffer_without_a_copy(run, pipe):
    """While a big write waits for a pipe's reader, the buffer stays the caller's: it cannot be
    resized (as while the built-in's write runs on another thread), and bytes changed meanwhile
    reach the pipe as they are when the kernel takes them: nothing was copied."""
    read_fd, _ = pipe
    size = MIB

    async def main():
        data = bytearray(pattern(size))
        f, writing = await _big_write_filling(pipe, data)
        assert not writing.done()
        with pytest.raises(BufferError):
            data.extend(b"more")
        data[-CHUNK:] = b"\xee" * CHUNK
        received = await _drain(read_fd, size)
        assert await writing == size
        data.extend(b"more")  # free again
        await f.close()
        return received

    assert run(main()) == pattern(size)[:-CHUNK] + b"\xee" * CHUNK


@pytest.mark.asyncio_only
def test_a_big_write_cancelled_in_flight_finishes_first(run, pipe):
    """A big write cancelled while the kernel takes its bytes is finished before CancelledError
    is raised: every byte reaches the file once, then the caller's buffer is its own again."""
    read_fd, _ = pipe
    size = MIB

    async def main():
        data = bytearray(pattern(size))
        f, writing = await _big_write_filling(pipe, data)
        writing.cancel()
        received = await _drain(read_fd, size)
        with pytest.raises(asyncio.CancelledError):
            await writing
        data.extend(b"more")
        await f.write(b"after")
        await f.close()
        return received + await _drain(read_fd, 100)

    assert run(main()) == pattern(size) + b"after"


# Reads around the buffer's size: (bytes read first, the read), on files of several sizes.
READ_SIZES = [CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK - 1, 2 * CHUNK + 1, 4 * CHUNK, MIB + 3, -1]


@pytest.mark.parametrize("file_size", [3 * CHUNK + 10, MIB + 2 * CHUNK + 7])
@pytest.mark.parametrize("first", [0, 1, 100, CHUNK - 1, CHUNK])
def test_big_reads_return_the_files_bytes_as_the_builtin(run, tmp_path, first, file_size):
    """After a first read leaving anything from nothing to almost a buffer's worth buffered,
    reads of every size around the buffer's return what the built-in's return, up to end of
    file, and leave buffered what its leave (read1 returns it) and the position where its
    leave it."""
    path = tmp_path / "data"
    path.write_bytes(pattern(file_size))

    def builtin():
        results = []
        for size in READ_SIZES:
            with open(path, "rb", buffering=CHUNK) as f:
                results.append((f.read(first), f.read(size), f.read1(), f.read(10), f.tell()))
        return results

    async def ours():
        results = []
        for size in READ_SIZES:
            async with vorrel.open(path, "rb", buffering=CHUNK) as f:
                results.append(
                    (await f.read(first), await f.read(size), await f.read1(), await f.read(10), await f.tell())
                )
        return results

    assert run(ours()) == builtin()


@pytest.mark.parametrize("first", [0, 100], ids=["nothing buffered", "bytes buffered"])
@pytest.mark.parametrize("size", [4 * MIB, 4 * MIB + 1, -1])
def test_a_big_read_makes_one_bytes_object(run, tmp_path, first, size):
    """A big read's bytes are read into the bytes object returned, after those the buffer held:
    the read allocates no second copy of them."""
    path = tmp_path / "data"
    content = pattern(4 * MIB + 2 * CHUNK)
    path.write_bytes(content)

    async def main():
        async with vorrel.open(path, "rb", buffering=CHUNK) as f:
            await f.read(first)
            tracemalloc.start()
            try:
                data = await f.read(size)
                peak = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
        return data, peak

    data, peak = run(main())
    assert data == (content[first : first + size] if size >= 0 else content[first:])
    assert peak < len(data) + MIB


# Buffers a caller may hand to readinto(): (name, a buffer of `size` bytes, its bytes as read).
INTO_BUFFERS = {
    "bytearray": (lambda size: bytearray(size), bytes),
    "memoryview slice": (lambda size: memoryview(bytearray(size + 10))[3 : 3 + size], bytes),
    "array": (lambda size: array.array("i", bytes(size)), lambda a: a.tobytes()),
    "mmap": (lambda size: mmap.mmap(-1, size), lambda m: m[:]),
}


@pytest.mark.parametrize("first", [0, 100], ids=["nothing buffered", "bytes buffered"])
@pytest.mark.parametrize("size", [CHUNK - 4, CHUNK, 3 * CHUNK + 4, MIB + 4 * CHUNK])
@pytest.mark.parametrize("kind", INTO_BUFFERS)
def test_readinto_fills_the_buffer_as_the_builtin(run, tmp_path, kind, size, first):
    """readinto() fills a buffer of any kind with what the built-in's fills it with, up to end
    of file, and moves the position as far; read_at_into() and read_file_into() fill it with the
    bytes at their offset, the position left where it was."""
    make, contents = INTO_BUFFERS[kind]
    content = pattern(MIB + CHUNK)
    path = tmp_path / "data"
    path.write_bytes(content)

    def builtin():
        target = make(size)
        with open(path, "rb", buffering=CHUNK) as f:
            f.read(first)
            n = f.readinto(target)
            return n, contents(target), f.read(10)

    async def ours():
        target, at_offset, whole = make(size), make(size), make(size)
        async with vorrel.open(path, "rb", buffering=CHUNK) as f:
            await f.read(first)
            n = await f.readinto(target)
            after = await f.read(10)
            assert await f.read_at_into(at_offset, 7) == min(size, len(content) - 7)
        assert await vorrel.read_file_into(path, whole) == min(size, len(content))
        assert contents(at_offset)[: len(content) - 7] == content[7 : 7 + size]
        assert contents(whole)[: len(content)] == content[:size]
        return n, contents(target), after

    assert run(ours()) == builtin()


@pytest.mark.parametrize(
    "target", [b"x" * CHUNK * 2, memoryview(bytearray(4 * CHUNK))[::2], "text"], ids=["bytes", "strided", "str"]
)
def test_readinto_refuses_what_it_cannot_fill_as_the_builtin(run, tmp_path, target):
    """A buffer that cannot be filled in place is refused before anything is read, with the
    built-in's TypeError."""
    path = tmp_path / "data"
    path.write_bytes(pattern(4 * CHUNK))
    with open(path, "rb") as f, pytest.raises(TypeError) as builtin:
        f.readinto(target)

    async def main():
        async with vorrel.open(path, "rb") as f:
            with pytest.raises(TypeError) as ours:
                await f.readinto(target)
            with pytest.raises(TypeError):
                await f.read_at_into(target, 0)
            return str(ours.value), await f.tell()

    assert run(main()) == (str(builtin.value), 0)


def test_a_big_readinto_reads_in_place(run, tmp_path):
    """A big readinto() makes no copy of the bytes it reads."""
    path = tmp_path / "data"
    path.write_bytes(pattern(8 * MIB))

    async def main():
        target = bytearray(8 * MIB)
        async with vorrel.open(path, "rb") as f:
            tracemalloc.start()
            try:
                n = await f.readinto(target)
                peak = tracemalloc.get_traced_memory()[1]
            finally:
                tracemalloc.stop()
        return n, target == pattern(8 * MIB), peak

    n, same, peak = run(main())
    assert (n, same) == (8 * MIB, True)
    assert peak < MIB


@pytest.mark.parametrize("call", ["readinto", "read_at_into"])
@pytest.mark.asyncio_only
def test_a_read_into_a_buffer_cancelled_in_flight_ends_first(run, tmp_path, call):
    """Once a cancelled read into a caller's buffer raises CancelledError, the kernel writes into
    the buffer no more: it can be resized, and it holds none of the file's bytes or all of
    those the read was to bring. The position does not move."""
    size = 32 * MIB
    path = tmp_path / "data"
    path.write_bytes(pattern(size))

    async def main():
        target = bytearray(size)
        async with vorrel.open(path, "rb") as f:
            reading = asyncio.ensure_future(f.readinto(target) if call == "readinto" else f.read_at_into(target, 0))
            await asyncio.sleep(0)
            reading.cancel()
            try:
                n = await reading
            except asyncio.CancelledError:
                n = None
            target.extend(b"more")  # the buffer is the caller's again
            del target[size:]
            assert n in (None, size)
            assert bytes(target) in (bytes(size), pattern(size)) if n is None else bytes(target) == pattern(size)
            return await f.tell() if n is None else None

    assert run(main()) in (0, None)
