"""Typical code of vorrel.os, vorrel.os.path and the whole-file helpers, type-checked by mypy and
pyright (tests/test_typing.py): each call takes what its os, os.path, pathlib or shutil
counterpart takes and has its result's type. Never run."""

import os
import pathlib
from typing import List

from typing_extensions import assert_type

import vorrel
import vorrel.os
import vorrel.os.path


async def operations(path: str, raw: bytes, where: pathlib.Path, fd: int) -> None:
    assert_type(await vorrel.os.stat(path), os.stat_result)
    assert_type(await vorrel.os.stat(where, follow_symlinks=False), os.stat_result)
    assert_type(await vorrel.os.stat(fd), os.stat_result)
    assert_type(await vorrel.os.lstat(raw, dir_fd=fd), os.stat_result)
    assert_type(await vorrel.os.rename(path, "b"), None)
    assert_type(await vorrel.os.replace(where, where / "b", src_dir_fd=None), None)
    assert_type(await vorrel.os.renames(path, "c/d"), None)
    assert_type(await vorrel.os.remove(path), None)
    assert_type(await vorrel.os.unlink(raw, dir_fd=fd), None)
    assert_type(await vorrel.os.mkdir(where, 0o700), None)
    assert_type(await vorrel.os.makedirs(path, exist_ok=True), None)
    assert_type(await vorrel.os.rmdir(path), None)
    assert_type(await vorrel.os.removedirs(where), None)
    assert_type(await vorrel.os.link(path, "e", follow_symlinks=False), None)
    assert_type(await vorrel.os.symlink(path, "f", target_is_directory=False), None)
    assert_type(await vorrel.os.readlink(path), str)
    assert_type(await vorrel.os.readlink(raw), bytes)
    assert_type(await vorrel.os.readlink(where), str)
    assert_type(await vorrel.os.listdir(), List[str])
    assert_type(await vorrel.os.listdir(where), List[str])
    assert_type(await vorrel.os.listdir(raw), List[bytes])
    assert_type(await vorrel.os.listdir(fd), List[str])
    with await vorrel.os.scandir(path) as entries:
        for entry in entries:
            assert_type(entry, "vorrel.os.DirEntry[str]")
    for raw_entry in await vorrel.os.scandir(raw):
        assert_type(raw_entry, "vorrel.os.DirEntry[bytes]")
    for entry in await vorrel.os.scandir():
        assert_type(entry.name, str)
    assert_type(await vorrel.os.access(path, os.R_OK, effective_ids=False), bool)
    assert_type(await vorrel.os.statvfs(path), os.statvfs_result)
    assert_type(await vorrel.os.truncate(where, 0), None)
    assert_type(await vorrel.os.sendfile(fd, fd, None, 10), int)
    assert_type(await vorrel.os.getcwd(), str)


async def paths(path: str, raw: bytes, where: pathlib.Path, fd: int) -> None:
    assert_type(await vorrel.os.path.exists(path), bool)
    assert_type(await vorrel.os.path.exists(fd), bool)
    assert_type(await vorrel.os.path.isfile(where), bool)
    assert_type(await vorrel.os.path.isdir(raw), bool)
    assert_type(await vorrel.os.path.islink(path), bool)
    assert_type(await vorrel.os.path.ismount(path), bool)
    assert_type(await vorrel.os.path.getsize(path), int)
    assert_type(await vorrel.os.path.getatime(path), float)
    assert_type(await vorrel.os.path.getmtime(where), float)
    assert_type(await vorrel.os.path.getctime(raw), float)
    assert_type(await vorrel.os.path.samefile(path, where), bool)
    assert_type(await vorrel.os.path.sameopenfile(fd, fd), bool)
    assert_type(await vorrel.os.path.abspath(path), str)
    assert_type(await vorrel.os.path.abspath(raw), bytes)
    assert_type(await vorrel.os.path.abspath(where), str)


async def whole_files(path: str, where: pathlib.Path) -> None:
    assert_type(await vorrel.read_bytes(path), bytes)
    assert_type(await vorrel.read_file_into(where, bytearray(4096)), int)
    assert_type(await vorrel.save(where, b"data"), int)
    assert_type(await vorrel.save(path, memoryview(b"data"), durable=False), int)
    assert_type(await vorrel.read_text(where, encoding="utf-8", errors="strict", newline=None), str)
    assert_type(await vorrel.write_bytes(where, b"data"), int)
    assert_type(await vorrel.write_bytes(path, memoryview(bytearray(4))), int)
    assert_type(await vorrel.write_text(path, "text", encoding="utf-8"), int)
    assert_type(await vorrel.copyfile(path, "copy"), str)
    assert_type(await vorrel.copyfile(path, where), pathlib.Path)
