"""vorrel under anyio: its entry points and cancel scopes on anyio's asyncio backend, with and
without uvloop, and on its trio backend."""

import fcntl
import os
import termios
import threading

import pytest

import vorrel

anyio = pytest.importorskip("anyio")

CONTENT = b"".join(b"line %d\n" % i for i in range(2000))


@pytest.fixture(params=["asyncio", "uvloop", "trio"])
def run_anyio(request):
    """`run_anyio(func, *args)` runs the coroutine function under anyio's asyncio backend (with
    uvloop or not) or its trio backend, failing after 30 seconds."""
    if request.param == "trio":
        pytest.importorskip("trio")

    def run(func, *args):
        async def bounded():
            with anyio.fail_after(30):
                return await func(*args)

        if request.param == "trio":
            return anyio.run(bounded, backend="trio")
        return anyio.run(bounded, backend="asyncio", backend_options={"use_uvloop": request.param == "uvloop"})

    return run


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "data").write_bytes(CONTENT)
    (tmp_path / "dir").mkdir()
    return tmp_path


async def _binary(tree):
    async with vorrel.open(tree / "new", "w+b") as f:
        await f.write(CONTENT)
        await f.seek(0)
        return await f.read(7), await f.readline(), await f.tell()


async def _text(tree):
    async with vorrel.open(tree / "data") as f:
        return [line async for line in f][-1]


async def _os(tree):
    await vorrel.os.mkdir(tree / "made")
    await vorrel.os.rename(tree / "made", tree / "dir" / "moved")
    size = (await vorrel.os.stat(tree / "data")).st_size
    names = sorted(await vorrel.os.listdir(tree / "dir"))
    return size, names, await vorrel.os.path.isfile(tree / "data"), [top for top, _, _ in [w async for w in vorrel.os.walk(tree / "dir")]]


async def _whole_files(tree):
    await vorrel.write_text(tree / "text", "é\n")
    await vorrel.copyfile(tree / "data", tree / "copy")
    return await vorrel.read_text(tree / "text", encoding="utf-8"), await vorrel.read_bytes(tree / "copy") == CONTENT


async def _wrapped(tree):
    with open(tree / "data", "rb") as f:
        f.readline()
        async with vorrel.wrap(f) as wrapped:
            return await wrapped.readline()


async def _path(tree):
    path = vorrel.Path(tree) / "data"
    return await path.exists(), (await path.stat()).st_size, sorted([p.name async for p in path.parent.glob("d*")])


async def _engine(tree):
    f = vorrel.AsyncFile(str(tree / "data"))
    try:
        return await f.read(7)
    finally:
        await f.close()


# (what runs, what it gives)
ENTRY_POINTS = [
    (_binary, lambda tree: (CONTENT[:7], CONTENT[7 : CONTENT.index(b"\n", 7) + 1], CONTENT.index(b"\n", 7) + 1)),
    (_text, lambda tree: "line 1999\n"),
    (_os, lambda tree: (len(CONTENT), ["moved"], True, [str(tree / "dir"), str(tree / "dir" / "moved")])),
    (_whole_files, lambda tree: ("é\n", True)),
    (_wrapped, lambda tree: b"line 1\n"),
    (_path, lambda tree: (True, len(CONTENT), ["data", "dir"])),
    (_engine, lambda tree: CONTENT[:7]),
]


@pytest.mark.parametrize("entry, expected", ENTRY_POINTS, ids=[entry.__name__.strip("_") for entry, _ in ENTRY_POINTS])
def test_entry_points_under_anyio(run_anyio, tree, entry, expected):
    assert run_anyio(entry, tree) == expected(tree)


def _pipe_filled(fd):
    available = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, available)
    return int.from_bytes(available, "little") >= fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)


def test_move_on_after_around_a_read_loses_nothing(run_anyio):
    """A read of a pipe given up by a cancel scope: what arrives afterwards goes to the next read."""
    read_end, write_end = os.pipe()

    async def main():
        async with vorrel.open(read_end, "rb") as f:
            with anyio.move_on_after(0.05) as scope:
                await f.read(5)
            os.write(write_end, b"hello")
            os.close(write_end)
            return scope.cancelled_caught, await f.read(5), await f.read()

    assert run_anyio(main) == (True, b"hello", b"")


def test_move_on_after_around_file_reads_keeps_the_position(run_anyio, tree):
    """Reads of a regular file given up at any point: what they returned and what the file reads
    next make the file, with nothing skipped or repeated."""

    async def main():
        got = []
        async with vorrel.open(tree / "data", "rb") as f:
            for _ in range(200):
                with anyio.move_on_after(0):
                    got.append(await f.read(1000))
                with anyio.move_on_after(0):
                    got.append(await f.readline())
            got.append(await f.read())
        return b"".join(got)

    assert run_anyio(main) == CONTENT


def test_cancel_scope_while_a_write_is_in_flight_loses_nothing(run_anyio):
    """A write to a full pipe whose scope is cancelled: the kernel's part is finished, the rest
    stays buffered and goes out on close, each byte once and in order."""
    read_end, write_end = os.pipe()
    payload = bytes(range(256)) * 4096  # 1 MiB, many times the pipe's buffer
    received = bytearray()

    def drain():
        while chunk := os.read(read_end, 65536):
            received.extend(chunk)

    async def main():
        drainer = threading.Thread(target=drain)
        f = await vorrel.open(write_end, "wb")
        async with anyio.create_task_group() as group:
            scope = anyio.CancelScope()

            async def write():
                with scope:
                    await f.write(payload)

            group.start_soon(write)
            while not _pipe_filled(read_end):
                await anyio.sleep(0.001)
            scope.cancel()
            for _ in range(10):
                await anyio.sleep(0)  # loop turns: the cancellation reaches the writing task
            drainer.start()
        await f.close()
        await anyio.to_thread.run_sync(drainer.join, 30)
        return scope.cancelled_caught

    try:
        assert run_anyio(main) is True
    finally:
        os.close(read_end)
    assert bytes(received) == payload


# Calls that change the filesystem, started in a cancelled scope: (the call, its effect).
CHANGES = {
    "chmod": (lambda tree: vorrel.os.chmod(tree / "data", 0o600), lambda tree: (tree / "data").stat().st_mode & 0o777 == 0o600),
    "rename": (lambda tree: vorrel.os.rename(tree / "data", tree / "new"), lambda tree: (tree / "new").exists()),
    "write_bytes": (lambda tree: vorrel.write_bytes(tree / "new", b"x"), lambda tree: (tree / "new").read_bytes() == b"x"),
    "truncate": (lambda tree: vorrel.os.truncate(tree / "data", 1), lambda tree: (tree / "data").stat().st_size == 1),
}


@pytest.mark.parametrize("call, effect", CHANGES.values(), ids=CHANGES.keys())
def test_a_cancelled_scope_waits_for_a_change_and_catches_its_cancellation(run_anyio, tree, call, effect):
    """A change cannot be recalled once started: the scope's cancellation reaches the task once it
    is done (unless it was done first), and stays the scope's: the task around the scope goes on."""

    async def main():
        with anyio.CancelScope() as scope:
            started = call(tree)
            scope.cancel()
            await started
        return "went on"

    assert run_anyio(main) == "went on"
    assert effect(tree)
