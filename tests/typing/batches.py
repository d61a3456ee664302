"""Typical code of the batches, type-checked by mypy and pyright (tests/test_typing.py): the
outcomes are the single call's result or its OSError, and iterating gives back each path with
the type it was given as. Never run."""

import os
import pathlib
from typing import List, Tuple, Union

from typing_extensions import assert_type

import vorrel


async def batches(names: List[str], raw: List[bytes], where: List[pathlib.Path], data: bytes) -> None:
    assert_type(await vorrel.read_many(names), List[Union[bytes, OSError]])
    assert_type(await vorrel.read_many(raw), List[Union[bytes, OSError]])
    assert_type(await vorrel.stat_many(where, follow_symlinks=False), List[Union[os.stat_result, OSError]])
    assert_type(await vorrel.write_many([(name, data) for name in names]), List[Union[int, OSError]])
    assert_type(await vorrel.write_many((p, bytearray(data)) for p in where), List[Union[int, OSError]])

    batch = vorrel.read_many(where)
    assert isinstance(batch, vorrel.Batch)
    assert_type(batch, vorrel.Batch[pathlib.Path, bytes])
    async for path, outcome in batch:
        assert_type(path, pathlib.Path)
        assert_type(outcome, Union[bytes, OSError])
        if isinstance(outcome, OSError):
            assert_type(outcome, OSError)
        else:
            assert_type(len(outcome), int)
    async for pair in vorrel.stat_many(raw):
        assert_type(pair, Tuple[bytes, Union[os.stat_result, OSError]])
    async for name, written in vorrel.write_many([(n, data) for n in names]):
        assert_type(name, str)
        assert_type(written, Union[int, OSError])
