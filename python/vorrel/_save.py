"""Atomic saves: a file's new contents replace its old ones in one step.

The data goes into a new file beside the old one, which is renamed over it once complete (and,
when durable, once it is on disk). Anyone opening the path, and the file after a crash or a
kill at any point, sees the old contents or the new ones, never part of the new.

Where the filesystem makes unnamed files (O_TMPFILE: ext4, XFS, Btrfs, tmpfs...), the new file
has no name until it is complete: a process killed while writing it leaves nothing behind. It is
then linked under a temporary name and renamed over the path, two calls made back to back; only
a kill between them leaves that name, holding the complete new contents. Elsewhere the temporary
file is named from its creation, and removed when the save fails.
"""

from __future__ import annotations

import errno
import os
import secrets
from stat import S_IMODE, S_ISLNK
from typing import TYPE_CHECKING, Any, Optional, Tuple

from vorrel import os as _vos
from vorrel._fs_calls import change, on_thread, running_loop
from vorrel._open import open as _open
from vorrel.os import _ring

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, StrOrBytesPath

# The paths and names of one save: all str or all bytes, as os.fspath gave the caller's path.
_Path = Any

_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
_UNNAMED_FLAGS = os.O_WRONLY | os.O_TMPFILE | os.O_CLOEXEC
_NAMED_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
# O_TMPFILE refused: a filesystem without unnamed files (or a kernel before 3.11).
_NO_UNNAMED = (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL)


async def save(path: StrOrBytesPath, data: ReadableBuffer, *, durable: bool = True) -> int:
    """Replaces the contents of the file at `path` with `data` atomically, and returns the
    number of bytes written. The file keeps its permission bits (a new one gets those open()
    would give it); a symbolic link at `path` keeps pointing at the file it names, which gets
    the new contents. With `durable` (the default) the new contents and the rename are on disk
    when the call returns (the file and its directory are fsync-ed).

    Once started, a save runs to its end: a cancelled caller waits for it, then CancelledError
    is raised (the file then holds the new contents, or the old ones if the save failed)."""
    view = memoryview(data)
    return await change(running_loop().create_task(_save(os.fspath(path), view, durable)))


async def _save(path: _Path, view: memoryview, durable: bool) -> int:
    try:
        directory, name, mode = await _destination(path)
        directory_fd = await _opened(directory, _DIRECTORY_FLAGS)
        try:
            return await _save_in(directory_fd, directory, name, mode, view, durable)
        finally:
            os.close(directory_fd)
    except OSError as exc:
        if exc.errno is None or (exc.filename == path and exc.filename2 is None):
            raise
        # Named as a failed open(path, "wb") or write would be, not by the step that failed.
        raise type(exc)(exc.errno, exc.strerror, path) from exc


async def _destination(path: _Path) -> Tuple[_Path, _Path, Optional[int]]:
    """The directory and name of the file that gets the new contents (the one a symbolic link
    names, as open() would write it), and its permission bits (None: a new file)."""
    try:
        st = await _vos.lstat(path)
    except FileNotFoundError:
        st = None
    if st is not None and S_ISLNK(st.st_mode):
        path = await on_thread(os.path.realpath, path)
        try:
            st = await _vos.stat(path)
        except FileNotFoundError:
            st = None
    directory, name = os.path.split(path)
    if not name:
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if not directory:
        directory = os.curdir if isinstance(path, str) else os.fsencode(os.curdir)
    return directory, name, None if st is None else S_IMODE(st.st_mode)


async def _save_in(directory_fd: int, directory: _Path, name: _Path, mode: Optional[int], view: memoryview,
                   durable: bool) -> int:
    temporary: _Path = None  # the name the new file has in the directory, until it is renamed
    try:
        fd = await _opened(directory, _UNNAMED_FLAGS)
    except OSError as exc:
        if exc.errno not in _NO_UNNAMED:
            raise
        temporary, fd = await _named_file(directory_fd, name)
    unnamed = temporary is None
    try:
        if mode is not None:
            await _vos.chmod(fd, mode)
        async with _open(fd, "wb", closefd=False) as f:
            written = await f.write(view)
            if durable:
                await f.fsync()
        if unnamed:
            temporary = await _link_unnamed(fd, directory_fd, name)
        await _vos.replace(temporary, name, src_dir_fd=directory_fd, dst_dir_fd=directory_fd)
        temporary = None
        if durable:
            await change(on_thread(os.fsync, directory_fd))
        return written
    finally:
        os.close(fd)
        if temporary is not None:
            try:
                await _vos.unlink(temporary, dir_fd=directory_fd)
            except OSError:
                pass  # the save's own error is the one to raise


async def _opened(path: _Path, flags: int) -> int:
    """A descriptor of `path` opened with `flags` (and mode 0o666 less the umask)."""
    fut = _ring.open_file(path, flags)
    if fut is None:
        return await on_thread(os.open, path, flags, 0o666)
    return int(await fut)


def _temporary_name(name: _Path) -> _Path:
    """A hidden name beside `name` that no other save picks, within NAME_MAX."""
    token = secrets.token_hex(8)
    if isinstance(name, str):
        return f".{name[:200]}.{token}.tmp"
    return b".%s.%s.tmp" % (name[:200], token.encode())


async def _named_file(directory_fd: int, name: _Path) -> Tuple[_Path, int]:
    while True:
        temporary = _temporary_name(name)
        try:
            fd = await on_thread(os.open, temporary, _NAMED_FLAGS, 0o666, dir_fd=directory_fd)
        except FileExistsError:
            continue
        return temporary, fd


async def _link_unnamed(fd: int, directory_fd: int, name: _Path) -> _Path:
    """Gives the unnamed file `fd` a temporary name beside `name` (linkat through /proc, which
    needs no privilege, where AT_EMPTY_PATH would)."""
    source = f"/proc/self/fd/{fd}"
    while True:
        temporary = _temporary_name(name)
        try:
            await _vos.link(source, temporary, src_dir_fd=directory_fd, dst_dir_fd=directory_fd,
                            follow_symlinks=True)
        except FileExistsError:
            continue
        return temporary
