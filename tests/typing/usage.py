"""Typical vorrel.open code, type-checked by mypy and pyright (tests/test_typing.py): the mode
picks the file type, and every awaited call has its result's type. Never run."""

import asyncio
import io
import pathlib
from typing import List, Optional, Tuple, Union

from typing_extensions import assert_type

import vorrel


async def binary(path: pathlib.Path) -> None:
    async with vorrel.open(path, "rb") as f:
        assert_type(f, vorrel.BinaryFile)
        assert_type(await f.read(), bytes)
        assert_type(await f.read(10), bytes)
        assert_type(await f.readline(), bytes)
        assert_type(await f.readlines(), List[bytes])
        assert_type(await f.seek(0, 2), int)
        assert_type(await f.tell(), int)
        assert_type(await f.read_at(4096, 0), bytes)
        assert_type(await f.read_at_into(bytearray(4096), 0), int)
        assert_type(await f.read1(), bytes)
        assert_type(await f.readinto(bytearray(10)), int)
        assert_type(await f.readinto1(memoryview(bytearray(10))), int)
        async for line in f:
            assert_type(line, bytes)
        assert_type(f.name, Union[str, bytes, int])
        assert_type(f.closed, bool)
        assert_type(f.mode, str)
        assert_type(f.raw, io.FileIO)
        assert_type(f.fileno(), int)
        assert_type(f.readable() and f.writable() and f.seekable() and f.isatty(), vorrel.Flag)
    f = await vorrel.open(str(path), "wb")
    assert_type(await f.write(b"data"), int)
    assert_type(await f.write_at(bytearray(b"x"), 10), int)
    assert_type(await f.truncate(), int)
    assert_type(await f.write_at(b"x", 0), int)
    assert_type(await f.writelines([b"a", bytearray(b"b"), memoryview(b"c")]), None)
    assert_type(await f.flush(), None)
    assert_type(await f.datasync(), None)
    await f.fsync()
    await f.close()


async def text(path: str) -> None:
    async with vorrel.open(path) as f:
        assert_type(f, vorrel.TextFile)
        assert_type(await f.read(), str)
        assert_type(await f.readline(), str)
        assert_type(await f.readlines(), List[str])
        assert_type(await f.seek(0), int)
        assert_type(f.buffer, vorrel.BinaryFile)
        assert_type(f.encoding, str)
        assert_type(f.errors, str)
        assert_type(f.newlines, Union[str, Tuple[str, ...], None])
        assert_type(f.line_buffering, bool)
        async for line in f:
            assert_type(line, str)
    async with vorrel.open(path, "a+", encoding="utf-8", newline="") as g:
        assert_type(await g.write("line\n"), int)
        assert_type(await g.tell(), int)
        assert_type(await g.truncate(0), int)
        assert_type(await g.writelines(["a", "b"]), None)
        assert_type(await g.flush(), None)
        assert_type(await g.fsync(), None)
        await g.datasync()


async def plain_import(path: str) -> None:
    # vorrel.os after "import vorrel" alone.
    assert_type(await vorrel.os.path.exists(path), bool)
    assert_type((await vorrel.os.stat(path)).st_size, int)


async def dynamic(path: bytes, mode: str) -> None:
    f = await vorrel.open(path, mode)
    assert_type(f, Union[vorrel.BinaryFile, vorrel.TextFile])
    await f.close()


def opener(name: str, flags: int) -> int:
    return 3


async def arguments(fd: int, encoding: Optional[str]) -> None:
    async with vorrel.open(fd, "r+b", buffering=0, closefd=False) as f:
        assert_type(f, vorrel.BinaryFile)
    async with vorrel.open("x", "w", -1, encoding, "strict", "\n", True, opener) as g:
        assert_type(g, vorrel.TextFile)


asyncio.run(text("x"))


async def direct(path: pathlib.Path) -> None:
    async with vorrel.open(path, "rb", direct=True) as f:
        assert_type(f, vorrel.BinaryFile)
