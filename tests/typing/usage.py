"""Typical vorrel.open code, type-checked by mypy and pyright (tests/test_typing.py): the mode
picks the file type, and every awaited call has its result's type."""

import asyncio
import pathlib
from typing import List, Union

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
        async for line in f:
            assert_type(line, bytes)
        assert_type(f.name, Union[str, bytes, int])
        assert_type(f.closed, bool)
    f = await vorrel.open(str(path), "wb")
    assert_type(await f.write(b"data"), int)
    assert_type(await f.write_at(bytearray(b"x"), 10), int)
    assert_type(await f.truncate(), int)
    await f.flush()
    await f.fsync()
    await f.close()


async def text(path: str) -> None:
    async with vorrel.open(path) as f:
        assert_type(f, vorrel.TextFile)
        assert_type(await f.read(), str)
        assert_type(await f.readline(), str)
        async for line in f:
            assert_type(line, str)
    async with vorrel.open(path, "a+", encoding="utf-8", newline="") as g:
        assert_type(await g.write("line\n"), int)
        assert_type(await g.tell(), int)
        await g.datasync()


async def dynamic(path: bytes, mode: str) -> None:
    f = await vorrel.open(path, mode)
    assert_type(f, Union[vorrel.BinaryFile, vorrel.TextFile])
    await f.close()


asyncio.run(text("x"))
