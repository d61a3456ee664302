"""Asynchronous counterparts of os.path's functions that look at the filesystem. Each returns what
the os.path function of the same name returns, from vorrel.os.stat and vorrel.os.lstat (so from
the kernel's caches or through the ring where the kernel allows) or, for ismount and
sameopenfile, a worker thread."""

from __future__ import annotations

import os as _os
import stat as _stat
from typing import TYPE_CHECKING, AnyStr

import vorrel.os as _vos
from vorrel._fs_calls import on_thread as _on_thread
from vorrel._fs_calls import query as _query

if TYPE_CHECKING:
    from _typeshed import FileDescriptorOrPath, StrOrBytesPath

__all__ = [
    "abspath",
    "exists",
    "getatime",
    "getctime",
    "getmtime",
    "getsize",
    "isdir",
    "isfile",
    "islink",
    "ismount",
    "lexists",
    "samefile",
    "sameopenfile",
]


async def exists(path: FileDescriptorOrPath) -> bool:
    try:
        await _vos.stat(path)
    except (OSError, ValueError):
        return False
    return True


async def isfile(path: FileDescriptorOrPath) -> bool:
    try:
        st = await _vos.stat(path)
    except (OSError, ValueError):
        return False
    return _stat.S_ISREG(st.st_mode)


async def isdir(s: FileDescriptorOrPath) -> bool:
    try:
        st = await _vos.stat(s)
    except (OSError, ValueError):
        return False
    return _stat.S_ISDIR(st.st_mode)


async def islink(path: StrOrBytesPath) -> bool:
    try:
        st = await _vos.lstat(path)
    except (OSError, ValueError, AttributeError):
        return False
    return _stat.S_ISLNK(st.st_mode)


async def lexists(path: StrOrBytesPath) -> bool:
    try:
        await _vos.lstat(path)
    except (OSError, ValueError):
        return False
    return True


async def ismount(path: StrOrBytesPath) -> bool:
    return await _query(_on_thread(_os.path.ismount, path))


async def getsize(filename: FileDescriptorOrPath) -> int:
    return (await _vos.stat(filename)).st_size


async def getatime(filename: FileDescriptorOrPath) -> float:
    return (await _vos.stat(filename)).st_atime


async def getmtime(filename: FileDescriptorOrPath) -> float:
    return (await _vos.stat(filename)).st_mtime


async def getctime(filename: FileDescriptorOrPath) -> float:
    return (await _vos.stat(filename)).st_ctime


async def samefile(f1: FileDescriptorOrPath, f2: FileDescriptorOrPath) -> bool:
    s1 = await _vos.stat(f1)
    s2 = await _vos.stat(f2)
    return _os.path.samestat(s1, s2)


async def sameopenfile(fp1: int, fp2: int) -> bool:
    return await _query(_on_thread(_os.path.sameopenfile, fp1, fp2))


async def abspath(path: _os.PathLike[AnyStr] | AnyStr) -> AnyStr:
    # Only the current directory is asked of the system, and getcwd does not wait for storage.
    return _os.path.abspath(path)
