"""Asynchronous counterparts of the os module's filesystem functions.

Each function takes the arguments of the os function of the same name and returns (or raises)
exactly what it does. Calls go through the event loop's io_uring ring where the kernel supports
the request (vorrel.ring_operations() names those kinds) and run on worker threads otherwise.
A stat or lstat of a name the kernel has cached, on a local filesystem whose attributes never
wait, is answered on the loop's thread without either.

Cancelling the awaiting task: functions that only look (stat, lstat, readlink, listdir, scandir,
access, statvfs, getcwd) stop waiting at once. Functions that change the filesystem (rename,
renames, replace, remove, unlink, mkdir, makedirs, rmdir, removedirs, link, symlink, truncate,
sendfile, chmod, chown, lchown, utime) cannot be recalled once started, so the task waits for the call to end before
CancelledError reaches it: a cancelled rename has renamed the file, unless renaming failed.
"""

from __future__ import annotations

import os as _os
from typing import TYPE_CHECKING, Any, AnyStr, Generic, Iterable, Iterator, List, Optional, Tuple, overload

from vorrel import _fs_calls
from vorrel._fs_calls import change as _change
from vorrel._fs_calls import on_thread as _on_thread
from vorrel._fs_calls import query as _query
from vorrel.os import _ring
from vorrel.os._ring import _AT_FDCWD, _AT_SYMLINK_NOFOLLOW
from _vorrel import _stat_request

from vorrel.os import path  # noqa: E402  (vorrel.os.path, like os.path)

if TYPE_CHECKING:
    import asyncio

    from _typeshed import BytesPath, FileDescriptorOrPath, GenericPath, StrOrBytesPath, StrPath

__all__ = [
    "access",
    "chmod",
    "chown",
    "getcwd",
    "lchown",
    "link",
    "listdir",
    "lstat",
    "makedirs",
    "mkdir",
    "path",
    "readlink",
    "remove",
    "removedirs",
    "rename",
    "renames",
    "replace",
    "rmdir",
    "scandir",
    "sendfile",
    "stat",
    "statvfs",
    "symlink",
    "truncate",
    "unlink",
    "utime",
]

del _fs_calls


async def stat(
    path: FileDescriptorOrPath, *, dir_fd: Optional[int] = None, follow_symlinks: bool = True
) -> _os.stat_result:
    fut: Optional[asyncio.Future[_os.stat_result] | _os.stat_result]
    if dir_fd is None and type(follow_symlinks) is bool:
        # The usual call, made here: nothing of what _ring.stat checks is left to check (the
        # native request declines a path os must judge, None included).
        flags = 0 if follow_symlinks else _AT_SYMLINK_NOFOLLOW
        fut = _stat_request(path, _AT_FDCWD, flags, _ring.stat_through_ring)
    else:
        fut = _ring.stat(path, dir_fd, follow_symlinks)
    if isinstance(fut, _os.stat_result):  # answered from the kernel's caches
        return fut
    if fut is None:
        return await _query(_on_thread(_os.stat, path, dir_fd=dir_fd, follow_symlinks=follow_symlinks))
    return await fut


async def lstat(path: StrOrBytesPath, *, dir_fd: Optional[int] = None) -> _os.stat_result:
    fut: Optional[asyncio.Future[_os.stat_result] | _os.stat_result]
    if dir_fd is None:  # the usual call, as in stat
        fut = _stat_request(path, _AT_FDCWD, _AT_SYMLINK_NOFOLLOW, _ring.stat_through_ring)
    else:
        fut = _ring.stat(path, dir_fd, False)
    if isinstance(fut, _os.stat_result):
        return fut
    if fut is None:
        return await _query(_on_thread(_os.lstat, path, dir_fd=dir_fd))  # its errors name lstat
    return await fut


async def rename(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: Optional[int] = None,
                 dst_dir_fd: Optional[int] = None) -> None:
    fut = _ring.rename(src, dst, src_dir_fd, dst_dir_fd)
    if fut is None:
        fut = _on_thread(_os.rename, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)
        return await _change(fut)
    await fut


async def replace(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: Optional[int] = None,
                  dst_dir_fd: Optional[int] = None) -> None:
    # On POSIX, rename already replaces an existing destination.
    fut = _ring.rename(src, dst, src_dir_fd, dst_dir_fd)
    if fut is None:
        fut = _on_thread(_os.replace, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)
        return await _change(fut)
    await fut


async def renames(old: StrOrBytesPath, new: StrOrBytesPath) -> None:
    """Like os.renames: makes the directories new needs, renames, then prunes the emptied
    directories of old. Cancelled, it finishes the step it is in, then stops."""
    head, tail = _os.path.split(new)
    if head and tail and not await path.exists(head):
        await makedirs(head)
    await rename(old, new)
    head, tail = _os.path.split(old)
    if head and tail:
        try:
            await removedirs(head)
        except OSError:
            pass


async def remove(path: StrOrBytesPath, *, dir_fd: Optional[int] = None) -> None:
    fut = _ring.unlink(path, dir_fd, False)
    if fut is None:
        return await _change(_on_thread(_os.remove, path, dir_fd=dir_fd))
    await fut


async def unlink(path: StrOrBytesPath, *, dir_fd: Optional[int] = None) -> None:
    fut = _ring.unlink(path, dir_fd, False)
    if fut is None:
        return await _change(_on_thread(_os.unlink, path, dir_fd=dir_fd))
    await fut


async def rmdir(path: StrOrBytesPath, *, dir_fd: Optional[int] = None) -> None:
    fut = _ring.unlink(path, dir_fd, True)
    if fut is None:
        return await _change(_on_thread(_os.rmdir, path, dir_fd=dir_fd))
    await fut


async def mkdir(path: StrOrBytesPath, mode: int = 0o777, *, dir_fd: Optional[int] = None) -> None:
    fut = _ring.mkdir(path, mode, dir_fd)
    if fut is None:
        return await _change(_on_thread(_os.mkdir, path, mode, dir_fd=dir_fd))
    await fut


async def makedirs(name: StrOrBytesPath, mode: int = 0o777, exist_ok: bool = False) -> None:
    """Like os.makedirs, one directory level per call (so each level may go through the ring)."""
    head, tail = _os.path.split(name)
    if not tail:
        head, tail = _os.path.split(head)
    if head and tail and not await path.exists(head):
        try:
            await makedirs(head, exist_ok=exist_ok)
        except FileExistsError:
            pass  # made meanwhile by someone else
        cdir: str | bytes = _os.curdir
        if isinstance(tail, bytes):
            cdir = bytes(_os.curdir, "ASCII")
        if tail == cdir:  # xxx/newdir/. exists if xxx/newdir exists
            return
    try:
        await mkdir(name, mode)
    except OSError:
        # Cannot rely on checking for EEXIST: the OS may report another error first.
        if not exist_ok or not await path.isdir(name):
            raise


async def removedirs(name: StrOrBytesPath) -> None:
    """Like os.removedirs: removes name, then each parent until one cannot be removed."""
    await rmdir(name)
    head, tail = _os.path.split(name)
    if not tail:
        head, tail = _os.path.split(head)
    while head and tail:
        try:
            await rmdir(head)
        except OSError:
            break
        head, tail = _os.path.split(head)


async def link(src: StrOrBytesPath, dst: StrOrBytesPath, *, src_dir_fd: Optional[int] = None,
               dst_dir_fd: Optional[int] = None, follow_symlinks: bool = True) -> None:
    fut = _ring.link(src, dst, src_dir_fd, dst_dir_fd, follow_symlinks)
    if fut is None:
        fut = _on_thread(
            _os.link, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd, follow_symlinks=follow_symlinks
        )
        return await _change(fut)
    await fut


async def symlink(src: StrOrBytesPath, dst: StrOrBytesPath, target_is_directory: bool = False, *,
                  dir_fd: Optional[int] = None) -> None:
    fut = _ring.symlink(src, dst, dir_fd)
    if fut is None:
        fut = _on_thread(_os.symlink, src, dst, target_is_directory, dir_fd=dir_fd)
        return await _change(fut)
    await fut


async def readlink(path: GenericPath[AnyStr], *, dir_fd: Optional[int] = None) -> AnyStr:
    return await _query(_on_thread(_os.readlink, path, dir_fd=dir_fd))


@overload
async def listdir(path: Optional[StrPath] = ".") -> List[str]: ...
@overload
async def listdir(path: BytesPath) -> List[bytes]: ...
@overload
async def listdir(path: int) -> List[str]: ...
async def listdir(path: Optional[StrOrBytesPath | int] = ".") -> List[str] | List[bytes]:
    return await _query(_on_thread(_os.listdir, path))


class _ScandirEntries(Generic[AnyStr]):
    """The entries os.scandir yields, read on a worker thread: iterable and usable in a with
    statement like os.scandir's iterator, without reading the directory on the loop's thread."""

    def __init__(self, entries: Iterable[_os.DirEntry[AnyStr]]) -> None:
        self._entries: Iterator[_os.DirEntry[AnyStr]] = iter(entries)

    def __iter__(self) -> _ScandirEntries[AnyStr]:
        return self

    def __next__(self) -> _os.DirEntry[AnyStr]:
        return next(self._entries)

    def close(self) -> None:
        self._entries = iter(())

    def __enter__(self) -> _ScandirEntries[AnyStr]:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _scan(path: Any) -> List[_os.DirEntry[Any]]:
    with _os.scandir(path) as entries:
        return list(entries)


@overload
async def scandir(path: None = None) -> _ScandirEntries[str]: ...
@overload
async def scandir(path: int) -> _ScandirEntries[str]: ...
@overload
async def scandir(path: GenericPath[AnyStr]) -> _ScandirEntries[AnyStr]: ...
async def scandir(path: Any = ".") -> _ScandirEntries[Any]:
    return _ScandirEntries(await _query(_on_thread(_scan, path)))


async def access(path: FileDescriptorOrPath, mode: int, *, dir_fd: Optional[int] = None, effective_ids: bool = False,
                 follow_symlinks: bool = True) -> bool:
    fut = _on_thread(_os.access, path, mode, dir_fd=dir_fd, effective_ids=effective_ids, follow_symlinks=follow_symlinks)
    return await _query(fut)


async def statvfs(path: FileDescriptorOrPath) -> _os.statvfs_result:
    return await _query(_on_thread(_os.statvfs, path))


async def truncate(path: FileDescriptorOrPath, length: int) -> None:
    return await _change(_on_thread(_os.truncate, path, length))


async def sendfile(out_fd: int, in_fd: int, offset: Optional[int], count: int) -> int:
    return await _change(_on_thread(_os.sendfile, out_fd, in_fd, offset, count))


async def chmod(path: FileDescriptorOrPath, mode: int, *, dir_fd: Optional[int] = None,
                follow_symlinks: bool = True) -> None:
    return await _change(_on_thread(_os.chmod, path, mode, dir_fd=dir_fd, follow_symlinks=follow_symlinks))


async def chown(path: FileDescriptorOrPath, uid: int, gid: int, *, dir_fd: Optional[int] = None,
                follow_symlinks: bool = True) -> None:
    return await _change(_on_thread(_os.chown, path, uid, gid, dir_fd=dir_fd, follow_symlinks=follow_symlinks))


async def lchown(path: StrOrBytesPath, uid: int, gid: int) -> None:
    return await _change(_on_thread(_os.lchown, path, uid, gid))


# os.utime tells an omitted ns from any value given, None included.
_NO_NS: Any = object()


async def utime(path: FileDescriptorOrPath, times: Optional[Tuple[int, int] | Tuple[float, float]] = None, *,
                ns: Tuple[int, int] = _NO_NS, dir_fd: Optional[int] = None, follow_symlinks: bool = True) -> None:
    if ns is _NO_NS:
        fut = _on_thread(_os.utime, path, times, dir_fd=dir_fd, follow_symlinks=follow_symlinks)
    else:
        fut = _on_thread(_os.utime, path, times, ns=ns, dir_fd=dir_fd, follow_symlinks=follow_symlinks)
    return await _change(fut)


async def getcwd() -> str:
    return await _query(_on_thread(_os.getcwd))
