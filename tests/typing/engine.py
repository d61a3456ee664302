"""Typical code of the engine and the module's functions, type-checked by mypy and pyright
(tests/test_typing.py): every future has its result's type. Never run."""

import asyncio
from typing import Dict, Tuple, Union

from typing_extensions import assert_type

import _vorrel
import vorrel


async def engine(path: str) -> None:
    f = vorrel.AsyncFile(path, "w")
    assert_type(f, _vorrel.AsyncFile)
    assert_type(f.write(b"x"), "asyncio.Future[int]")
    assert_type(await asyncio.gather(*(f.write(b"x" * 4096) for _ in range(64))), "list[int]")
    assert_type(await f.write(bytearray(b"x")), int)
    assert_type(await f.write(memoryview(b"x")), int)
    assert_type(await f.write_at(b"x", 10), int)
    assert_type(await f.seek(0, 2), int)
    assert_type(await f.flush(), None)
    assert_type(await f.close(), None)
    g = vorrel.AsyncFile(path)
    assert_type(await g.read(), bytes)
    assert_type(await g.read(10), bytes)
    assert_type(await g.read_at(4096, 0), bytes)
    await g.close()


def module_functions() -> None:
    assert_type(vorrel.configure({"io_worker_count": 8, "io_uring_sqpoll": False}), None)
    assert_type(vorrel.get_config(), Dict[str, Union[int, bool]])
    assert_type(vorrel.get_backend_info(), Dict[str, Union[str, bool]])
    assert_type(vorrel.get_handle_pool_limits(), Tuple[int, int])
    assert_type(vorrel.set_handle_pool_limits(64, 2048), None)
    assert_type(vorrel.set_worker_count(4), None)
    assert_type(vorrel.reset_config(), None)
    assert_type(vorrel.cleanup(), None)
    assert_type(vorrel.ring_operations(), "frozenset[str]")
    assert_type(vorrel.__version__, str)
