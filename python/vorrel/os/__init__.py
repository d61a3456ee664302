"""Asynchronous counterparts of the os module's filesystem functions.

Each function takes the arguments of the os function of the same name and returns (or raises)
exactly what it does. Calls go through the event loop's io_uring ring where the kernel supports
the request (vorrel.ring_operations() names those kinds) and run on worker threads otherwise.

Cancelling the awaiting task: functions that only look (stat, lstat, readlink, listdir, scandir,
access, statvfs, getcwd) stop waiting at once. Functions that change the filesystem (rename,
renames, replace, remove, unlink, mkdir, makedirs, rmdir, removedirs, link, symlink, truncate,
sendfile) cannot be recalled once started, so the task waits for the call to end before
CancelledError reaches it: a cancelled rename has renamed the file, unless renaming failed.
"""

import os as _os

from vorrel import _fs_calls
from vorrel._fs_calls import change as _change
from vorrel._fs_calls import on_thread as _on_thread
from vorrel._fs_calls import query as _query
from vorrel.os import _ring

from vorrel.os import path  # noqa: E402  (vorrel.os.path, like os.path)

__all__ = [
    "access",
    "getcwd",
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
]

del _fs_calls


async def stat(path, *, dir_fd=None, follow_symlinks=True):
    fut = _ring.stat(path, dir_fd, follow_symlinks)
    if fut is None:
        fut = _on_thread(_os.stat, path, dir_fd=dir_fd, follow_symlinks=follow_symlinks)
        return await _query(fut)
    return await fut


async def lstat(path, *, dir_fd=None):
    fut = _ring.stat(path, dir_fd, False)
    if fut is None:
        return await _query(_on_thread(_os.lstat, path, dir_fd=dir_fd))  # its errors name lstat
    return await fut


async def rename(src, dst, *, src_dir_fd=None, dst_dir_fd=None):
    fut = _ring.rename(src, dst, src_dir_fd, dst_dir_fd)
    if fut is None:
        fut = _on_thread(_os.rename, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)
        return await _change(fut)
    await fut


async def replace(src, dst, *, src_dir_fd=None, dst_dir_fd=None):
    # On POSIX, rename already replaces an existing destination.
    fut = _ring.rename(src, dst, src_dir_fd, dst_dir_fd)
    if fut is None:
        fut = _on_thread(_os.replace, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd)
        return await _change(fut)
    await fut


async def renames(old, new):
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


async def remove(path, *, dir_fd=None):
    fut = _ring.unlink(path, dir_fd, False)
    if fut is None:
        return await _change(_on_thread(_os.remove, path, dir_fd=dir_fd))
    await fut


async def unlink(path, *, dir_fd=None):
    fut = _ring.unlink(path, dir_fd, False)
    if fut is None:
        return await _change(_on_thread(_os.unlink, path, dir_fd=dir_fd))
    await fut


async def rmdir(path, *, dir_fd=None):
    fut = _ring.unlink(path, dir_fd, True)
    if fut is None:
        return await _change(_on_thread(_os.rmdir, path, dir_fd=dir_fd))
    await fut


async def mkdir(path, mode=0o777, *, dir_fd=None):
    fut = _ring.mkdir(path, mode, dir_fd)
    if fut is None:
        return await _change(_on_thread(_os.mkdir, path, mode, dir_fd=dir_fd))
    await fut


async def makedirs(name, mode=0o777, exist_ok=False):
    """Like os.makedirs, one directory level per call (so each level may go through the ring)."""
    head, tail = _os.path.split(name)
    if not tail:
        head, tail = _os.path.split(head)
    if head and tail and not await path.exists(head):
        try:
            await makedirs(head, exist_ok=exist_ok)
        except FileExistsError:
            pass  # made meanwhile by someone else
        cdir = _os.curdir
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


async def removedirs(name):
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


async def link(src, dst, *, src_dir_fd=None, dst_dir_fd=None, follow_symlinks=True):
    fut = _ring.link(src, dst, src_dir_fd, dst_dir_fd, follow_symlinks)
    if fut is None:
        fut = _on_thread(
            _os.link, src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd, follow_symlinks=follow_symlinks
        )
        return await _change(fut)
    await fut


async def symlink(src, dst, target_is_directory=False, *, dir_fd=None):
    fut = _ring.symlink(src, dst, dir_fd)
    if fut is None:
        fut = _on_thread(_os.symlink, src, dst, target_is_directory, dir_fd=dir_fd)
        return await _change(fut)
    await fut


async def readlink(path, *, dir_fd=None):
    return await _query(_on_thread(_os.readlink, path, dir_fd=dir_fd))


async def listdir(path="."):
    return await _query(_on_thread(_os.listdir, path))


class _ScandirEntries:
    """The entries os.scandir yields, read on a worker thread: iterable and usable in a with
    statement like os.scandir's iterator, without reading the directory on the loop's thread."""

    def __init__(self, entries):
        self._entries = iter(entries)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._entries)

    def close(self):
        self._entries = iter(())

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


def _scan(path):
    with _os.scandir(path) as entries:
        return list(entries)


async def scandir(path="."):
    return _ScandirEntries(await _query(_on_thread(_scan, path)))


async def access(path, mode, *, dir_fd=None, effective_ids=False, follow_symlinks=True):
    fut = _on_thread(_os.access, path, mode, dir_fd=dir_fd, effective_ids=effective_ids, follow_symlinks=follow_symlinks)
    return await _query(fut)


async def statvfs(path):
    return await _query(_on_thread(_os.statvfs, path))


async def truncate(path, length):
    return await _change(_on_thread(_os.truncate, path, length))


async def sendfile(out_fd, in_fd, offset, count):
    return await _change(_on_thread(_os.sendfile, out_fd, in_fd, offset, count))


async def getcwd():
    return await _query(_on_thread(_os.getcwd))
