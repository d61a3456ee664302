"""vorrel.tempfile against the tempfile module: the same files (names, modes, types, contents),
the same errors, and nothing left behind however a block ends: normally, by an exception, by a
cancellation at any point (creating, using, cleaning up), or after a write the disk refused."""

import asyncio
import concurrent.futures
import contextlib
import errno
import io
import itertools
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

import vorrel
from conftest import outside_any_loop
from vorrel import tempfile as vtempfile

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too

DELETE_ON_CLOSE = sys.version_info >= (3, 12)


def free_blocks(path):
    return os.statvfs(path).f_bfree


def shape(f):
    """What a file looks like from outside: its kind, mode, and name's kind and place."""
    binary = "b" in f.mode or isinstance(f, (vorrel.BinaryFile, io.BufferedIOBase))
    name = f.name
    where = None if isinstance(name, int) else (type(name), os.path.dirname(name), os.path.basename(name)[:2],
                                                os.path.basename(name)[-2:])
    return binary, f.mode, type(name) is int, where, getattr(f, "encoding", None)


MODES = ["w+b", "wb", "r+b", "a+b", "w+", "r+", "a+", "w"]
KINDS = ["TemporaryFile", "NamedTemporaryFile"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("names", ["str", "bytes"])
def test_files_are_the_tempfile_modules(run, tmp_path, kind, mode, names):
    """Same type of file, mode, name (a descriptor, or a path in dir with prefix and suffix) and
    data as the tempfile module's file made with the same arguments."""
    text = "b" not in mode
    data = "line\nnext\r\n" if text else b"line\nnext\r\n"
    convert = os.fsencode if names == "bytes" else str
    arguments = dict(mode=mode, prefix=convert("pq"), suffix=convert("xy"), dir=convert(tmp_path))

    with getattr(tempfile, kind)(**arguments) as f:
        expected = shape(f)
        f.write(data)
        if "r" in mode or "+" in mode:
            f.seek(0)
            expected_data = f.read()

    async def main():
        async with getattr(vtempfile, kind)(**arguments) as f:
            assert isinstance(f, vorrel.TextFile if text else vorrel.BinaryFile)
            assert shape(f) == expected
            assert len(os.listdir(tmp_path)) == (kind == "NamedTemporaryFile")
            await f.write(data)
            if "r" in mode or "+" in mode:
                await f.seek(0)
                assert await f.read() == expected_data

    run(main())
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("arguments", [
    dict(mode="rw+"),
    dict(mode="w+b", encoding="utf-8"),
    dict(mode="w+b", errors="strict"),
    dict(mode="w+", buffering=0),
    dict(mode="w+", encoding="no-such-codec"),
    dict(mode="w+", newline="x"),
    dict(prefix=b"p", suffix="s"),
    dict(dir="missing"),
], ids=str)
def test_errors_are_the_tempfile_modules(run, tmp_path, kind, arguments):
    """Invalid arguments and a missing directory raise what the tempfile module raises, and
    leave nothing behind."""
    if "dir" in arguments:
        arguments = dict(dir=str(tmp_path / arguments["dir"]))
    else:
        arguments = dict(arguments, dir=str(tmp_path))
    with pytest.raises(Exception) as expected:
        getattr(tempfile, kind)(**arguments).close()

    async def main():
        with pytest.raises(expected.type) as raised:
            async with getattr(vtempfile, kind)(**arguments):
                pass
        return raised.value

    raised = run(main())
    if isinstance(raised, OSError):
        assert raised.errno == expected.value.errno
        assert os.path.dirname(raised.filename) == os.path.dirname(expected.value.filename)
    else:
        assert str(raised) == str(expected.value)
    assert os.listdir(tmp_path) == []


def test_unnamed_file_where_the_filesystem_refuses_o_tmpfile(run, tmp_path, monkeypatch):
    """The tempfile module's other way: a named file, removed as soon as it is open."""
    monkeypatch.setattr(vtempfile, "_o_tmpfile_works", False)

    async def main():
        async with vtempfile.TemporaryFile("w+", dir=tmp_path) as f:
            assert isinstance(f.name, int) and os.listdir(tmp_path) == []
            await f.write("data")
            await f.seek(0)
            assert await f.read() == "data"

    run(main())


# How a named file is closed and left, the names left behind after each step, by the tempfile
# module's rules: (delete, delete_on_close) -> (after close, after leaving the block)
NAMED_LIFETIMES = [
    (True, True, False, False),
    (False, True, True, True),
    *([(True, False, True, False), (False, False, True, True)] if DELETE_ON_CLOSE else []),
]


@pytest.mark.parametrize("delete, delete_on_close, after_close, after_block", NAMED_LIFETIMES)
@pytest.mark.parametrize("mode", ["w+b", "w+"])
def test_named_file_removal(run, tmp_path, mode, delete, delete_on_close, after_close, after_block):
    """delete and (3.12+) delete_on_close remove the name when the tempfile module does: on
    close, or when the block ends; never with delete false."""
    extra = dict(delete_on_close=delete_on_close) if DELETE_ON_CLOSE else {}

    async def main():
        async with vtempfile.NamedTemporaryFile(mode, dir=tmp_path, delete=delete, **extra) as f:
            assert os.path.exists(f.name)
            await f.close()
            assert os.path.exists(f.name) == after_close
        assert os.path.exists(f.name) == after_block
        # Awaited rather than entered: close() does what the block's end does with delete_on_close.
        g = await vtempfile.NamedTemporaryFile(mode, dir=tmp_path, delete=delete)
        await g.close()
        assert os.path.exists(g.name) == (not delete)
        return f.name, g.name

    for name in run(main()):
        if not delete:
            os.unlink(name)
    assert os.listdir(tmp_path) == []


def test_named_file_dropped_unclosed_is_removed(run, tmp_path):
    """Collected without being closed, the file is removed, as the tempfile module's is."""
    async def main():
        f = await vtempfile.NamedTemporaryFile(dir=tmp_path)
        f.raw.close()  # its descriptor, which would warn when collected
        del f

    run(main())
    assert os.listdir(tmp_path) == []


@contextlib.asynccontextmanager
async def _use_spooled(dir, **arguments):
    async with vtempfile.SpooledTemporaryFile(max_size=4, dir=dir, **arguments) as f:
        await f.write(b"12345" if "b" in f.mode else "12345")
        assert isinstance(f.name, int)  # rolled over into a file
        yield f


@contextlib.asynccontextmanager
async def _use_directory(dir):
    async with vtempfile.TemporaryDirectory(dir=dir) as name:
        with open(os.path.join(name, "inside"), "wb") as inside:
            inside.write(b"x")
        yield None


@contextlib.asynccontextmanager
async def _use_file(kind, dir, **arguments):
    async with getattr(vtempfile, kind)(dir=dir, **arguments) as f:
        await f.write("data" * 1000 if "b" not in f.mode else b"data" * 1000)
        yield f


USES = {
    "TemporaryFile": lambda dir: _use_file("TemporaryFile", dir),
    "NamedTemporaryFile": lambda dir: _use_file("NamedTemporaryFile", dir),
    "NamedTemporaryFile-text": lambda dir: _use_file("NamedTemporaryFile", dir, mode="w+"),
    "SpooledTemporaryFile": lambda dir: _use_spooled(dir),
    "SpooledTemporaryFile-text": lambda dir: _use_spooled(dir, mode="w+"),
    "TemporaryDirectory": _use_directory,
    **({
        "NamedTemporaryFile-kept-open": lambda dir: _use_file("NamedTemporaryFile", dir, delete_on_close=False),
        "NamedTemporaryFile-text-kept-open": lambda dir: _use_file(
            "NamedTemporaryFile", dir, mode="w+", delete_on_close=False),
    } if DELETE_ON_CLOSE else {}),
}


class Boom(Exception):
    pass


async def _through(uses):
    async with uses:
        pass


async def _raising(uses):
    async with uses:
        raise Boom


@pytest.mark.parametrize("use", list(USES))
@pytest.mark.parametrize("ending", ["normal", "exception"])
def test_nothing_left_after_the_block(run, tmp_path, use, ending):
    async def main():
        if ending == "normal":
            await _through(USES[use](tmp_path))
        else:
            with pytest.raises(Boom):
                await _raising(USES[use](tmp_path))

    run(main())
    assert os.listdir(tmp_path) == []


MAKERS = {
    "mkstemp": lambda dir: vtempfile.mkstemp(dir=dir),
    "mkdtemp": lambda dir: vtempfile.mkdtemp(dir=dir),
    "TemporaryDirectory": lambda dir: vtempfile.TemporaryDirectory(dir=dir),
    "NamedTemporaryFile": lambda dir: vtempfile.NamedTemporaryFile(dir=dir, delete=False),
    "TemporaryFile": lambda dir: vtempfile.TemporaryFile(dir=dir),
}


class CancelledAt:
    """Awaits a coroutine in a task of its own, cancelling that task as the coroutine suspends
    for the n-th time (whatever it waits for there, and however long that takes)."""

    def __init__(self, coro, n):
        self._coro = coro
        self._n = n

    def __await__(self):
        steps = self._coro.__await__()
        try:
            waited_for = steps.send(None)
            for count in itertools.count(1):
                if count == self._n:
                    asyncio.current_task().cancel()
                try:
                    sent = yield waited_for
                except BaseException as exc:  # noqa: BLE001 - handed on to the coroutine
                    waited_for = steps.throw(exc)
                else:
                    waited_for = steps.send(sent)
        except StopIteration as stop:
            return stop.value

    async def run(self):
        return await self


@pytest.mark.parametrize("use", list(USES) + [f"await {name}" for name in MAKERS])
@pytest.mark.asyncio_only
def test_nothing_left_after_a_cancellation_at_any_point(run, tmp_path, use):
    """The task is cancelled at its first point of waiting, then at its second, and so on: while
    the file or directory is created, used or removed. Whatever was created for it is gone
    afterwards, its descriptor closed (also what mkstemp, mkdtemp and delete=False create, as
    the caller never got it)."""

    async def body():
        if use.startswith("await "):
            return await MAKERS[use[6:]](tmp_path)  # the caller owns it from here
        await _through(USES[use](tmp_path))

    def descriptors_inside():
        """Descriptors open on files in tmp_path, named or not ("tmp_path/#inode (deleted)")."""
        inside = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                if os.readlink(f"/proc/self/fd/{fd}").startswith(f"{os.path.realpath(tmp_path)}/"):
                    inside.append(fd)
            except OSError:
                pass  # the listing's own descriptor, closed meanwhile
        return inside

    async def main():
        for point in itertools.count(1):
            try:
                made = await asyncio.ensure_future(CancelledAt(body(), point).run())
            except asyncio.CancelledError:
                assert os.listdir(tmp_path) == [], point
                assert descriptors_inside() == [], point
            else:
                return point, made  # it never waited that often: every point was tried

    points, made = run(main())
    assert points > 1
    if made is not None:  # what the last, uncancelled call made
        for entry in os.listdir(tmp_path):
            path = os.path.join(tmp_path, entry)
            (os.rmdir if os.path.isdir(path) else os.unlink)(path)
        if isinstance(made, tuple):
            os.close(made[0])
        elif not isinstance(made, (str, vtempfile.TemporaryDirectory)):
            run(made.close())
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("use", [u for u in USES if u != "TemporaryDirectory"])
def test_nothing_left_after_a_write_the_disk_refused(run, small_disk, use):
    """A write that finds the disk full fails with ENOSPC, and the block's end still removes
    the file and frees its space."""
    before = free_blocks(small_disk)

    async def main():
        with pytest.raises(OSError) as raised:
            async with USES[use](small_disk) as f:
                for _ in range(100):
                    await f.write(b"x" * 65536 if "b" in f.mode else "x" * 65536)
                await f.flush()
        assert raised.value.errno == errno.ENOSPC

    run(main())
    assert os.listdir(small_disk) == []
    assert free_blocks(small_disk) == before


SPOOLED_STEPS = [
    ("write", "abc"),
    ("tell",),
    ("write", "defgh\r\nij"),
    ("seek", 0),
    ("read", 4),
    ("readline",),
    ("readlines",),
    ("truncate", 3),
    ("seek", 0, 2),
    ("write", "k\n"),
    ("seek", 0),
    ("read",),
    ("truncate", 40),
    ("tell",),
]


@pytest.mark.parametrize("max_size", [0, 5, 12, 30])
@pytest.mark.parametrize("mode", ["w+b", "w+"])
def test_spooled_file_is_the_tempfile_modules(run, tmp_path, max_size, mode):
    """Step by step, the same results and the same moment of rolling over to a file as
    tempfile.SpooledTemporaryFile."""

    def argument(value):
        return value.encode() if isinstance(value, str) and "b" in mode else value

    expected = []
    with tempfile.SpooledTemporaryFile(max_size, mode, dir=tmp_path) as f:
        for name, *args in SPOOLED_STEPS:
            result = getattr(f, name)(*map(argument, args))
            expected.append((result if name != "tell" else None, f._rolled, f.name is None, f.mode, f.closed))
        expected_newlines = getattr(f, "newlines", None)

    async def main():
        steps = []
        async with vtempfile.SpooledTemporaryFile(max_size, mode, dir=tmp_path) as f:
            for name, *args in SPOOLED_STEPS:
                result = await getattr(f, name)(*map(argument, args))
                steps.append((result if name != "tell" else None, f._rolled, f.name is None, f.mode, f.closed))
            assert getattr(f, "newlines", None) == expected_newlines
        assert f.closed
        return steps

    assert run(main()) == expected
    assert os.listdir(tmp_path) == []


@pytest.mark.asyncio_only
def test_spooled_calls_made_during_a_rollover_wait_for_it(run, tmp_path):
    async def main():
        async with vtempfile.SpooledTemporaryFile(max_size=4, dir=tmp_path) as f:
            await asyncio.gather(f.write(b"12345"), f.write(b"678"), f.seek(2), f.write(b"x"))
            assert isinstance(f.name, int)
            await f.seek(0)
            return await f.read()

    assert run(main()) == b"12x45678"


@pytest.mark.parametrize("call", ["fileno", "rollover"])
def test_spooled_fileno_and_rollover_move_the_data_to_a_file(run, call):
    async def main():
        f = await vtempfile.SpooledTemporaryFile(mode="w+")
        await f.write("abc")
        assert f.name is None
        assert f.seekable() and await f.writable() and not await f.isatty()  # awaited as in aiofiles
        await getattr(f, call)()
        assert os.fstat(await f.fileno()).st_size == 3 and await f.tell() == 3
        assert f.seekable() and await f.writable() and not await f.isatty()
        await f.seek(0)
        assert await f.read() == "abc"
        async with contextlib.aclosing(f):
            pass
        assert f.closed

    run(main())


def test_directory_is_the_tempfile_modules(run, tmp_path):
    """The name as mkdtemp makes it (str or bytes), cleanup() and ignore_cleanup_errors, and
    (3.12+) delete=False, which leaves the directory when the block ends."""
    async def main():
        directory = await vtempfile.TemporaryDirectory("sx", "px", tmp_path)
        assert os.path.isdir(directory.name) and directory.name.startswith(str(tmp_path / "px"))
        assert directory.name.endswith("sx")
        await directory.cleanup()
        assert not os.path.exists(directory.name)
        await directory.cleanup()
        directory = await vtempfile.TemporaryDirectory(dir=tmp_path)
        await directory.close()  # aiofiles' name for it
        assert not os.path.exists(directory.name)
        async with vtempfile.TemporaryDirectory(dir=os.fsencode(tmp_path)) as name:
            assert isinstance(name, bytes) and os.path.isdir(name)
        async with vtempfile.TemporaryDirectory(dir=tmp_path, ignore_cleanup_errors=True) as name:
            os.rmdir(name)
        if DELETE_ON_CLOSE:
            async with vtempfile.TemporaryDirectory(dir=tmp_path, delete=False) as name:
                pass
            assert os.path.isdir(name)
            os.rmdir(name)

    run(main())
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("names", ["str", "bytes"])
def test_mkstemp_mkdtemp_and_gettempdir_are_the_tempfile_modules(run, tmp_path, names):
    convert = os.fsencode if names == "bytes" else str

    async def main():
        fd, name = await vtempfile.mkstemp(convert("s"), convert("p"), convert(tmp_path), text=True)
        expected_fd, expected_name = tempfile.mkstemp(convert("s"), convert("p"), convert(tmp_path), text=True)
        for descriptor, path in ((fd, name), (expected_fd, expected_name)):
            assert os.get_inheritable(descriptor) is False
            os.close(descriptor)
            os.unlink(path)
        assert type(name) is type(expected_name) and os.path.dirname(name) == os.path.dirname(expected_name)
        directory = await vtempfile.mkdtemp(convert("s"), convert("p"), convert(tmp_path))
        assert type(directory) is type(name) and os.path.dirname(directory) == os.path.dirname(name)
        assert os.stat(directory).st_mode & 0o777 == 0o700
        os.rmdir(directory)
        with pytest.raises(FileNotFoundError) as raised:
            await vtempfile.mkstemp(dir=convert(tmp_path / "missing"))
        assert os.path.dirname(raised.value.filename) == convert(tmp_path / "missing")
        assert await vtempfile.gettempdir() == tempfile.gettempdir()
        assert await vtempfile.gettempdirb() == tempfile.gettempdirb()

    run(main())
    assert os.listdir(tmp_path) == []


def test_default_encoding_warning_points_at_the_caller(tmp_path):
    """Under -X warn_default_encoding, a text file made without an encoding warns as the
    tempfile module does, at the line that asked for it."""
    code = textwrap.dedent(f"""
        import asyncio, warnings
        import vorrel.tempfile as vtempfile
        warnings.simplefilter("always")
        async def main():
            async with vtempfile.TemporaryFile("w+", dir={str(tmp_path)!r}): pass  # line 6
            async with vtempfile.NamedTemporaryFile("w+", dir={str(tmp_path)!r}): pass  # line 7
            async with vtempfile.SpooledTemporaryFile(mode="w+"): pass  # line 8
        asyncio.run(main())
    """)
    proc = subprocess.run([sys.executable, "-X", "warn_default_encoding", "-c", code], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    warned = [line.split(":")[1] for line in proc.stderr.splitlines() if "EncodingWarning" in line]
    assert warned == ["6", "7", "8"], proc.stderr


class CountingExecutor(concurrent.futures.ThreadPoolExecutor):
    def __init__(self):
        super().__init__(1)
        self.calls = 0

    def submit(self, *args, **kwargs):
        self.calls += 1
        return super().submit(*args, **kwargs)


@pytest.mark.asyncio_only
def test_aiofiles_loop_and_executor(run, tmp_path):
    """aiofiles' loop and executor are taken: the executor creates the files and directories
    (and removes a directory)."""
    async def main(executor):
        loop = asyncio.get_running_loop()
        async with vtempfile.TemporaryFile(loop=loop, executor=executor) as f:
            await f.write(b"x")
        async with vtempfile.NamedTemporaryFile("w+", dir=tmp_path, loop=loop, executor=executor) as f:
            await f.write("x")
        async with vtempfile.SpooledTemporaryFile(1, loop=loop, executor=executor) as s:
            await s.write(b"xy")
            assert isinstance(s.name, int)
        async with vtempfile.TemporaryDirectory(dir=tmp_path, loop=loop, executor=executor) as name:
            assert os.path.isdir(name)

    with CountingExecutor() as executor:
        run(main(executor))
    assert executor.calls >= 5
    assert os.listdir(tmp_path) == []


NO_LOOP_CALLS = {
    "TemporaryFile": lambda dir: vtempfile.TemporaryFile(dir=dir),
    "NamedTemporaryFile": lambda dir: vtempfile.NamedTemporaryFile(dir=dir),
    "SpooledTemporaryFile": lambda dir: vtempfile.SpooledTemporaryFile(dir=dir),
    "TemporaryDirectory": lambda dir: vtempfile.TemporaryDirectory(dir=dir),
    "await TemporaryFile": lambda dir: _awaited(vtempfile.TemporaryFile(dir=dir)),
    "await SpooledTemporaryFile": lambda dir: _awaited(vtempfile.SpooledTemporaryFile(dir=dir)),
    "await TemporaryDirectory": lambda dir: _awaited(vtempfile.TemporaryDirectory(dir=dir)),
    "mkstemp": lambda dir: _awaited(vtempfile.mkstemp(dir=dir)),
    "mkdtemp": lambda dir: _awaited(vtempfile.mkdtemp(dir=dir)),
    "gettempdir": lambda dir: _awaited(vtempfile.gettempdir()),
    "gettempdirb": lambda dir: _awaited(vtempfile.gettempdirb()),
}


@contextlib.asynccontextmanager
async def _awaited(awaitable):
    yield await awaitable


async def _entered(made):
    async with made:
        pass


@pytest.mark.parametrize("call", NO_LOOP_CALLS.values(), ids=NO_LOOP_CALLS.keys())
def test_every_entry_point_fails_at_once_without_a_loop(tmp_path, call):
    raised = outside_any_loop(_entered(call(tmp_path)))
    assert type(raised) is RuntimeError and str(raised).startswith("vorrel needs a running event loop; ")
    assert os.listdir(tmp_path) == []
