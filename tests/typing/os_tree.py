"""Typical code of vorrel.os's attribute and tree calls, of the entries of vorrel.os.scandir and
of vorrel.shutil, type-checked by mypy and pyright (tests/test_typing.py): each call takes what
its os or shutil counterpart takes and has its result's type. Never run."""

import os
import pathlib
import shutil
from typing import Any, AsyncIterator, Callable, List, Tuple, Union

from typing_extensions import assert_type

import vorrel
import vorrel.os
import vorrel.os.path
import vorrel.shutil


async def attributes(path: str, raw: bytes, where: pathlib.Path, fd: int) -> None:
    assert_type(await vorrel.os.chmod(path, 0o600), None)
    assert_type(await vorrel.os.chmod(fd, 0o600), None)
    assert_type(await vorrel.os.chmod(raw, 0o600, dir_fd=fd, follow_symlinks=False), None)
    assert_type(await vorrel.os.chown(where, 0, 0), None)
    assert_type(await vorrel.os.chown(fd, -1, 0, follow_symlinks=True), None)
    assert_type(await vorrel.os.lchown(raw, 0, -1), None)
    assert_type(await vorrel.os.utime(path), None)
    assert_type(await vorrel.os.utime(where, (1.5, 2.5)), None)
    assert_type(await vorrel.os.utime(fd, (1, 2)), None)
    assert_type(await vorrel.os.utime(raw, ns=(1, 2), dir_fd=fd, follow_symlinks=False), None)
    assert_type(await vorrel.os.path.lexists(path), bool)
    assert_type(await vorrel.os.path.lexists(where), bool)


async def entries(path: str, raw: bytes, fd: int) -> None:
    for entry in await vorrel.os.scandir(path):
        assert_type(entry, vorrel.os.DirEntry[str])
        assert_type(entry.name, str)
        assert_type(entry.inode(), int)
        assert_type(entry.is_dir(follow_symlinks=False), bool)
        assert_type(entry.is_symlink(), bool)
        assert_type(await entry.stat(), os.stat_result)
        assert_type(await entry.stat(follow_symlinks=False), os.stat_result)
        assert_type(os.fspath(entry), str)
    with await vorrel.os.scandir(raw) as raw_entries:
        for raw_entry in raw_entries:
            assert_type(raw_entry.path, bytes)
    for fd_entry in await vorrel.os.scandir(fd):
        assert_type(fd_entry, vorrel.os.DirEntry[str])


def report(error: OSError) -> None:
    print(error.errno)


async def walks(path: str, raw: bytes, where: pathlib.Path) -> None:
    async for top, dirs, files in vorrel.os.walk(path):
        assert_type(top, str)
        assert_type(dirs, List[str])
        assert_type(files, List[str])
    async for raw_top, raw_dirs, _ in vorrel.os.walk(raw, topdown=False, onerror=report, followlinks=True):
        assert_type(raw_top, bytes)
        assert_type(raw_dirs, List[bytes])
    steps = vorrel.os.walk(where, onerror=print)
    assert_type(steps, AsyncIterator[Tuple[str, List[str], List[str]]])


def copy_names(src: str, dst: str) -> None:
    print(src, dst)


async def copy_later(src: str, dst: str) -> None:
    print(src, dst)


async def skip_later(src: str, names: List[str]) -> List[str]:
    return names[:1]


def on_error(func: Callable[..., Any], path: str, exc_info: Tuple[Any, Any, Any]) -> None:
    print(func, path, exc_info)


async def trees(path: str, raw: bytes, where: pathlib.Path, fd: int) -> None:
    assert_type(await vorrel.shutil.copyfile(path, where), pathlib.Path)
    assert_type(await vorrel.shutil.copy(path, where), Union[pathlib.Path, str])
    assert_type(await vorrel.shutil.copy2(raw, raw, follow_symlinks=False), bytes)
    assert_type(await vorrel.shutil.copymode(path, raw), None)
    assert_type(await vorrel.shutil.copystat(where, path, follow_symlinks=False), None)
    assert_type(await vorrel.shutil.copytree(path, where), pathlib.Path)
    assert_type(await vorrel.shutil.copytree(where, path, symlinks=True, dirs_exist_ok=True), str)
    assert_type(await vorrel.shutil.copytree(path, path, ignore=vorrel.shutil.ignore_patterns("*.pyc")), str)
    assert_type(await vorrel.shutil.copytree(path, path, ignore=skip_later, copy_function=copy_later), str)
    copied = await vorrel.shutil.copytree(path, path, copy_function=vorrel.shutil.copy, ignore_dangling_symlinks=True)
    assert_type(copied, str)
    assert_type(await vorrel.shutil.move(path, where), Union[pathlib.Path, str])
    assert_type(await vorrel.shutil.move(path, "b", copy_function=copy_names), str)
    assert_type(await vorrel.shutil.rmtree(path), None)
    assert_type(await vorrel.shutil.rmtree(raw, ignore_errors=True), None)
    assert_type(await vorrel.shutil.rmtree(where, onerror=on_error), None)
    try:
        await vorrel.shutil.rmtree(path)
    except vorrel.shutil.Error as error:
        assert_type(error, shutil.Error)
