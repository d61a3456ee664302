"""Code written for aiofiles, type-checked by mypy and pyright (tests/test_typing.py): the calls
aiofiles' files have, open's loop and executor, and wrap(). Never run."""

import asyncio
import contextlib
import io
import sys
from concurrent.futures import ThreadPoolExecutor
from typing import List, Union

from typing_extensions import assert_type

import vorrel


async def binary(path: str, executor: ThreadPoolExecutor) -> None:
    async with vorrel.open(path, "rb+", loop=asyncio.get_running_loop(), executor=executor) as f:
        assert_type(f.seekable(), vorrel.Flag)
        assert_type(await f.seekable(), bool)
        assert_type(await f.writable(), bool)
        assert_type(await f.readable(), bool)
        assert_type(await f.isatty(), bool)
        if f.seekable():
            assert_type(await f.peek(), bytes)
        assert_type(await f.readall(), bytes)
        assert_type(f.detach(), io.FileIO)
    async with contextlib.aclosing(await vorrel.open(path, "rb")) as closing:
        assert_type(closing, vorrel.BinaryFile)
    await closing.aclose()


async def text(path: str) -> None:
    f = await vorrel.open(path, executor=None)
    assert_type(await f.seekable(), bool)
    assert_type(f.detach(), io.BufferedIOBase)
    await f.aclose()


async def wrapped(path: str) -> None:
    out = vorrel.wrap(sys.stdout)
    assert_type(out, vorrel.ThreadTextFile)
    assert_type(await out.write("text"), int)
    assert_type(await out.readline(), str)
    assert_type(out.encoding, str)
    assert_type(await out.seekable(), bool)
    async for line in vorrel.wrap(io.StringIO("a\nb")):
        assert_type(line, str)
    data = vorrel.wrap(open(path, "rb"))
    assert_type(data, Union[vorrel.BinaryFile, vorrel.ThreadBinaryFile])
    assert_type(await data.read(), bytes)
    assert_type(await data.readlines(), List[bytes])
    assert_type(await data.seek(0), int)
    assert_type(await data.tell(), int)
    assert_type(await data.write(b"x"), int)
    assert_type(await data.readall(), bytes)
    await data.aclose()
    buffered = vorrel.wrap(io.BytesIO(b"x"), executor=ThreadPoolExecutor())
    async with buffered as opened:
        assert_type(opened, Union[vorrel.BinaryFile, vorrel.ThreadBinaryFile])
        assert_type(await opened.read1(), bytes)
    assert_type(await vorrel.ThreadBinaryFile(io.BytesIO(b"x")).peek(), bytes)
