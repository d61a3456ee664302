"""Typical code of vorrel.Path, type-checked by mypy and pyright (tests/test_typing.py): pure
operations give vorrel.Path as pathlib's give their own class, filesystem methods are coroutines
with pathlib's result types. Never run."""

import os
import pathlib
import sys
from typing import List, Optional, Sequence, Tuple

from typing_extensions import assert_type

import vorrel
from vorrel import BinaryFile, TextFile


class Named(vorrel.Path):
    pass


def pure(where: pathlib.Path) -> None:
    path = vorrel.Path("a", where, "b.txt")
    assert_type(path / "c", vorrel.Path)
    assert_type("c" / path, vorrel.Path)
    assert_type(path.parent, vorrel.Path)
    assert_type(path.parents, Sequence[vorrel.Path])
    assert_type(path.with_suffix(".json"), vorrel.Path)
    assert_type(path.relative_to("a"), vorrel.Path)
    assert_type(path.joinpath("d", where), vorrel.Path)
    assert_type(path.name, str)
    assert_type(path.match("*.txt"), bool)
    assert_type(os.fspath(path), str)
    accepted: pathlib.PurePath = path
    opened: "os.PathLike[str]" = path
    del accepted, opened
    assert_type(Named("x") / "y", Named)


async def looking(path: vorrel.Path, named: Named) -> None:
    assert_type(await path.stat(), os.stat_result)
    assert_type(await path.stat(follow_symlinks=False), os.stat_result)
    assert_type(await path.lstat(), os.stat_result)
    assert_type(await path.exists(), bool)
    assert_type(await path.exists(follow_symlinks=False), bool)
    assert_type(await path.is_dir(), bool)
    assert_type(await path.is_file(follow_symlinks=False), bool)
    assert_type(await path.is_symlink(), bool)
    assert_type(await path.is_fifo(), bool)
    assert_type(await path.is_socket(), bool)
    assert_type(await path.is_block_device(), bool)
    assert_type(await path.is_char_device(), bool)
    assert_type(await path.is_mount(), bool)
    if sys.version_info >= (3, 12):
        assert_type(await path.is_junction(), bool)
    assert_type(await path.samefile("other"), bool)
    assert_type(await path.owner(), str)
    assert_type(await path.group(follow_symlinks=False), str)
    assert_type(await path.readlink(), vorrel.Path)
    assert_type(await path.absolute(), vorrel.Path)
    assert_type(await path.resolve(strict=True), vorrel.Path)
    assert_type(await path.expanduser(), vorrel.Path)
    assert_type(await vorrel.Path.cwd(), vorrel.Path)
    assert_type(await vorrel.Path.home(), vorrel.Path)
    assert_type(await named.resolve(), Named)
    assert_type(await Named.cwd(), Named)


async def directories(path: vorrel.Path, named: Named) -> None:
    async for child in path.iterdir():
        assert_type(child, vorrel.Path)
    async for found in path.glob("*.json"):
        assert_type(found, vorrel.Path)
    async for found in path.rglob("*.json"):
        assert_type(found, vorrel.Path)
    if sys.version_info >= (3, 12):
        async for found in path.glob("*.JSON", case_sensitive=False):
            assert_type(found, vorrel.Path)
    async for own in named.glob("*"):
        assert_type(own, Named)

    def report(error: OSError) -> None:
        print(error)

    async for top, dirnames, filenames in path.walk(top_down=False, on_error=report, follow_symlinks=True):
        assert_type(top, vorrel.Path)
        assert_type(dirnames, List[str])
        assert_type(filenames, List[str])
    async for step in named.walk():
        assert_type(step, Tuple[Named, List[str], List[str]])


async def files(path: vorrel.Path, encoding: Optional[str]) -> None:
    async with path.open() as text:
        assert_type(text, TextFile)
    async with path.open("rb") as binary:
        assert_type(binary, BinaryFile)
    f = await path.open("w", encoding=encoding)
    assert_type(f, TextFile)
    await f.close()
    assert_type(await path.read_bytes(), bytes)
    assert_type(await path.read_text(encoding="utf-8", errors="strict"), str)
    assert_type(await path.write_bytes(bytearray(b"data")), int)
    assert_type(await path.write_text("text", newline=""), int)


async def changing(path: vorrel.Path, named: Named, where: pathlib.Path) -> None:
    assert_type(await path.touch(exist_ok=False), None)
    assert_type(await path.mkdir(0o700, parents=True, exist_ok=True), None)
    assert_type(await path.chmod(0o600), None)
    assert_type(await path.lchmod(0o600), None)
    assert_type(await path.unlink(missing_ok=True), None)
    assert_type(await path.rmdir(), None)
    assert_type(await path.rename("b"), vorrel.Path)
    assert_type(await path.replace(where), vorrel.Path)
    assert_type(await named.rename("b"), Named)
    assert_type(await path.symlink_to(where, target_is_directory=True), None)
    assert_type(await path.hardlink_to("target"), None)
