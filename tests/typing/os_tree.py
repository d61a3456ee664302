"""Typical code of vorrel.os's attribute and tree calls, of the entries of vorrel.os.scandir and
of vorrel.shutil, type-checked by mypy and pyright (tests/test_typing.py): each call takes what
its os or shutil counterpart takes and has its result's type. Never run."""

import pathlib

from typing_extensions import assert_type

import vorrel
import vorrel.os
import vorrel.os.path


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
