"""Typical vorrel.tempfile code, type-checked by mypy and pyright (tests/test_typing.py): the mode
picks the file type as with vorrel.open, and names are str or bytes as with the tempfile module.
Never run."""

import asyncio
import concurrent.futures
import pathlib
import sys
from typing import List, Optional, Tuple, Union

from typing_extensions import assert_type

import vorrel
import vorrel.tempfile


async def files(where: pathlib.Path, mode: str) -> None:
    async with vorrel.tempfile.TemporaryFile() as f:
        assert_type(f, vorrel.BinaryFile)
        assert_type(await f.write(b"x"), int)
    async with vorrel.tempfile.TemporaryFile("w+", encoding="utf-8", dir=where, errors="strict") as t:
        assert_type(t, vorrel.TextFile)
    async with vorrel.tempfile.NamedTemporaryFile(suffix=".json", prefix="x", delete=False) as n:
        assert_type(n, vorrel.BinaryFile)
        assert_type(n.name, Union[str, bytes, int])
    g = await vorrel.tempfile.NamedTemporaryFile("r+", newline="")
    assert_type(g, vorrel.TextFile)
    await g.close()
    h = await vorrel.tempfile.TemporaryFile(mode)
    assert_type(h, Union[vorrel.BinaryFile, vorrel.TextFile])
    await h.close()
    with concurrent.futures.ThreadPoolExecutor() as executor:
        # aiofiles' arguments
        async with vorrel.tempfile.NamedTemporaryFile("w", loop=asyncio.get_running_loop(), executor=executor) as w:
            assert_type(w, vorrel.TextFile)
        s = await vorrel.tempfile.SpooledTemporaryFile(executor=executor)
        assert_type(s, vorrel.tempfile.SpooledTemporaryFile[bytes])
        await s.aclose()
        async with vorrel.tempfile.TemporaryDirectory(executor=executor) as where_to:
            assert_type(where_to, str)
    if sys.version_info >= (3, 12):
        async with vorrel.tempfile.NamedTemporaryFile(dir=b"/tmp", delete_on_close=False) as k:
            assert_type(k, vorrel.BinaryFile)


async def spooled() -> None:
    async with vorrel.tempfile.SpooledTemporaryFile(1024) as f:
        assert_type(f, vorrel.tempfile.SpooledTemporaryFile[bytes])
        assert_type(await f.write(b"data"), int)
        assert_type(await f.read(), bytes)
        assert_type(await f.readline(), bytes)
        assert_type(await f.readlines(), List[bytes])
        assert_type(await f.seek(0), int)
        assert_type(await f.tell(), int)
        assert_type(await f.truncate(), Optional[int])
        assert_type(await f.fileno(), int)
        assert_type(f.name, Union[str, int, None])
        assert_type(f.closed, bool)
        assert_type(f.seekable(), vorrel.Flag)
        assert_type(await f.writable(), bool)
        async for line in f:
            assert_type(line, bytes)
        await f.rollover()
    t = await vorrel.tempfile.SpooledTemporaryFile(mode="w+", encoding="utf-8")
    assert_type(t, vorrel.tempfile.SpooledTemporaryFile[str])
    assert_type(await t.read(), str)
    assert_type(t.newlines, Union[str, Tuple[str, ...], None])
    await t.writelines(["a", "b"])
    await t.flush()
    await t.close()


async def directories(where: pathlib.Path) -> None:
    async with vorrel.tempfile.TemporaryDirectory() as name:
        assert_type(name, str)
    async with vorrel.tempfile.TemporaryDirectory(prefix=b"x") as raw:
        assert_type(raw, bytes)
    d = await vorrel.tempfile.TemporaryDirectory(dir=where)
    assert_type(d.name, str)
    await d.cleanup()
    await d.close()
    assert_type(await vorrel.tempfile.mkstemp(), Tuple[int, str])
    assert_type(await vorrel.tempfile.mkstemp(b".x", dir=b"/tmp", text=True), Tuple[int, bytes])
    assert_type(await vorrel.tempfile.mkdtemp(dir=where), str)
    assert_type(await vorrel.tempfile.mkdtemp(prefix=b"p"), bytes)
    assert_type(await vorrel.tempfile.gettempdir(), str)
    assert_type(await vorrel.tempfile.gettempdirb(), bytes)
    assert_type(vorrel.tempfile.gettempprefix(), str)
    assert_type(vorrel.tempfile.gettempprefixb(), bytes)
