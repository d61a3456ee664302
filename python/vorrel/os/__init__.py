"""Asynchronous counterparts of the os module's filesystem functions.

Each function takes the arguments of the os function of the same name and returns (or raises)
exactly what it does. Calls go through the event loop's io_uring ring where the kernel supports
the request (vorrel.ring_operations() names those kinds) and run on worker threads otherwise.
A stat or lstat of a name the kernel has cached, on a local filesystem whose attributes never
wait, is answered on the loop's thread without either.

Cancelling the awaiting task: functions that only look (stat, lstat, readlink, listdir, scandir,
walk, access, statvfs, getcwd) stop waiting at once. Functions that change the filesystem
(rename, renames, replace, remove, unlink, mkdir, makedirs, rmdir, removedirs, link, symlink,
truncate, sendfile, chmod, chown, lchown, utime) cannot be recalled once started, so the task
waits for the call to end before CancelledError reaches it: a cancelled rename has renamed the
file, unless renaming failed.
"""

from __future__ import annotations

import asyncio
import inspect
import os as _os
import stat as _stat
import sys
import time as _time
from typing import (
    TYPE_CHECKING, Any, AnyStr, AsyncIterator, Callable, Generic, Iterable, Iterator, List, Optional, Tuple, cast,
    overload,
)

from vorrel import _fs_calls
from vorrel._fs_calls import change as _change
from vorrel._fs_calls import gather as _gather
from vorrel._fs_calls import on_thread as _on_thread
from vorrel._fs_calls import query as _query
from vorrel.os import _ring
from vorrel.os._ring import _AT_FDCWD, _AT_SYMLINK_NOFOLLOW
from _vorrel import _stat_request, _walk_entries

from vorrel.os import path  # noqa: E402  (vorrel.os.path, like os.path)

if TYPE_CHECKING:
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
    "walk",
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


class DirEntry(Generic[AnyStr]):
    """An entry of vorrel.os.scandir, as os.DirEntry: name, path, inode(), is_dir(), is_file(),
    is_symlink() and os.fspath() answer at once, and never wait for storage on the loop's thread:
    what is_dir and is_file need a stat for (a symbolic link followed, a file system that gives no
    types) was asked on the worker thread that read the directory. stat() is a coroutine, served
    as vorrel.os.stat serves it; its result is kept, apart for each follow_symlinks, as os keeps it."""

    __slots__ = ("_entry", "name", "path", "_is_dir", "_is_file", "_dir_fd", "_stat", "_lstat")

    def __init__(self, entry: _os.DirEntry[AnyStr], dir_fd: Optional[int]) -> None:
        # Made on the worker thread that read the directory: following a link, or finding the
        # type where the directory's listing has none, stats there (and os keeps an lstat made
        # for the type, which then answers is_symlink and the follow_symlinks=False calls).
        self._entry: _os.DirEntry[AnyStr] = entry
        self.name: AnyStr = entry.name
        self.path: AnyStr = entry.path
        self._dir_fd = dir_fd
        self._stat: Optional[_os.stat_result] = None
        self._lstat: Optional[_os.stat_result] = None
        self._is_dir: Optional[bool]
        self._is_file: Optional[bool]
        try:
            self._is_dir = entry.is_dir()
            self._is_file = entry.is_file()
        except OSError:
            self._is_dir = self._is_file = None  # not kept by os either: asked again when asked

    def inode(self) -> int:
        return self._entry.inode()

    def is_dir(self, *, follow_symlinks: bool = True) -> bool:
        if follow_symlinks is True and self._is_dir is not None:
            return self._is_dir
        return self._entry.is_dir(follow_symlinks=follow_symlinks)

    def is_file(self, *, follow_symlinks: bool = True) -> bool:
        if follow_symlinks is True and self._is_file is not None:
            return self._is_file
        return self._entry.is_file(follow_symlinks=follow_symlinks)

    def is_symlink(self) -> bool:
        return self._entry.is_symlink()

    if sys.version_info >= (3, 12):

        def is_junction(self) -> bool:
            return False  # POSIX has none

    async def stat(self, *, follow_symlinks: bool = True) -> _os.stat_result:
        if not follow_symlinks:
            if self._lstat is None:
                self._lstat = await self._fetch(False)
            return self._lstat
        if self._stat is None:
            # As os: an entry that is no link has the same stat either way.
            self._stat = await self._fetch(True) if self.is_symlink() else await self.stat(follow_symlinks=False)
        return self._stat

    async def _fetch(self, follow_symlinks: bool) -> _os.stat_result:
        if self._dir_fd is None:
            return await stat(self.path, follow_symlinks=follow_symlinks)
        return await stat(self.name, dir_fd=self._dir_fd, follow_symlinks=follow_symlinks)

    def __fspath__(self) -> AnyStr:
        return self.path

    def __repr__(self) -> str:
        return f"<DirEntry {self.name!r}>"


class _ScandirEntries(Generic[AnyStr]):
    """The entries os.scandir yields, read on a worker thread: iterable and usable in a with
    statement like os.scandir's iterator, without reading the directory on the loop's thread."""

    def __init__(self, entries: Iterable[DirEntry[AnyStr]]) -> None:
        self._entries: Iterator[DirEntry[AnyStr]] = iter(entries)

    def __iter__(self) -> _ScandirEntries[AnyStr]:
        return self

    def __next__(self) -> DirEntry[AnyStr]:
        return next(self._entries)

    def close(self) -> None:
        self._entries = iter(())

    def __enter__(self) -> _ScandirEntries[AnyStr]:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _scan(path: Any) -> List[DirEntry[Any]]:
    dir_fd = path if isinstance(path, int) else None
    with _os.scandir(path) as entries:
        return [DirEntry(entry, dir_fd) for entry in entries]


@overload
async def scandir(path: None = None) -> _ScandirEntries[str]: ...
@overload
async def scandir(path: int) -> _ScandirEntries[str]: ...
@overload
async def scandir(path: GenericPath[AnyStr]) -> _ScandirEntries[AnyStr]: ...
async def scandir(path: Any = ".") -> _ScandirEntries[Any]:
    return _ScandirEntries(await _query(_on_thread(_scan, path)))


_DT_UNKNOWN = 0
_Found = Tuple[List[Any], List[Any], List[Any], List[Tuple[Any, Any, int, int, int]]]


def _scan_for_walk(top: Any, topdown: bool, followlinks: bool, links_apart: bool) -> OSError | _Found:
    """What os.walk finds in one directory, read on a worker thread: the OSError that ends its
    walk, or its dirs, nondirs and (bottom-up) the paths to walk into, as os.walk lists them.
    With links_apart, the symbolic links (whose type needs a stat that follows them) are left
    out of those lists, for the caller to stat together through the ring: each comes as (name,
    path, and the length of each list when it was found)."""
    dirs: List[Any] = []
    nondirs: List[Any] = []
    walk_dirs: List[Any] = []
    links: List[Tuple[Any, Any, int, int, int]] = []
    try:
        scandir_it = _os.scandir(top)
    except OSError as error:
        return error
    with scandir_it:
        while True:
            try:
                try:
                    entry = next(scandir_it)
                except StopIteration:
                    break
            except OSError as error:
                return error
            if links_apart:
                try:
                    is_symlink = entry.is_symlink()
                except OSError:
                    is_symlink = False
                if is_symlink:
                    links.append((entry.name, entry.path, len(dirs), len(nondirs), len(walk_dirs)))
                    continue
            try:
                is_dir = entry.is_dir()
            except OSError:
                is_dir = False
            if is_dir:
                dirs.append(entry.name)
            else:
                nondirs.append(entry.name)
            if not topdown and is_dir:
                if followlinks:
                    walk_into = True
                else:
                    try:
                        is_symlink = entry.is_symlink()
                    except OSError:
                        is_symlink = False
                    walk_into = not is_symlink
                if walk_into:
                    walk_dirs.append(entry.path)
    return dirs, nondirs, walk_dirs, links


async def _types(path: Any, d_type: int) -> Tuple[bool, bool]:
    """(is_dir, is_symlink) of a directory's entry whose type needs a stat, as os.walk finds
    them with os.DirEntry (an error makes either false)."""
    if d_type == _DT_UNKNOWN:
        try:
            st = await lstat(path)
        except OSError:
            return False, False
        if not _stat.S_ISLNK(st.st_mode):
            return _stat.S_ISDIR(st.st_mode), False
    try:
        st = await stat(path)
    except OSError:
        return False, True
    return _stat.S_ISDIR(st.st_mode), True


async def _place_pending(top: Any, dirs: List[Any], nondirs: List[Any],
                         pending: List[Tuple[Any, int, int, int]]) -> List[Any]:
    """Puts the names whose type needed a stat where os.walk lists them, all stat-ed together
    (through the ring, where the kernel has statx); returns the links among the directories."""
    kinds = await _gather(_types(_join(top, name), d_type) for name, d_type, _, _ in pending)
    placed_dirs = placed_nondirs = 0
    links: List[Any] = []
    for (name, _, in_dirs, in_nondirs), (is_dir, is_symlink) in zip(pending, kinds):
        if is_dir:
            dirs.insert(in_dirs + placed_dirs, name)
            placed_dirs += 1
            if is_symlink:
                links.append(name)
        else:
            nondirs.insert(in_nondirs + placed_nondirs, name)
            placed_nondirs += 1
    return links


_Listed = Tuple[List[Any], List[Any], List[Any]]


async def _list_for_walk(top: Any, topdown: bool, followlinks: bool,
                         records: Optional[bytes]) -> OSError | _Listed:
    """What os.walk lists of one directory: the OSError that ends its walk, or its dirs, nondirs
    and (bottom-up) the paths to walk into. Read by a native worker (or given, read ahead), the
    names sorted natively; where that cannot be, os.scandir on a worker thread."""
    if records is None:
        fut = _ring.read_dir(top)
        if fut is None:
            found = await _query(_on_thread(_scan_for_walk, top, topdown, followlinks, _ring.stat_through_ring))
            if isinstance(found, OSError):
                return found
            if found[3]:
                await _place_links(found, followlinks)
            return found[0], found[1], found[2]
        try:
            records = await fut
        except OSError as error:
            return error
    dirs, nondirs, pending = _walk_entries(records, isinstance(top, bytes))
    links = await _place_pending(top, dirs, nondirs, pending) if pending else []
    if topdown:
        return dirs, nondirs, []
    if links and not followlinks:
        skipped = set(links)
        return dirs, nondirs, [_join(top, name) for name in dirs if name not in skipped]
    return dirs, nondirs, [_join(top, name) for name in dirs]


async def _is_dir(path: Any) -> bool:
    try:
        st = await stat(path)
    except OSError:
        return False  # as DirEntry.is_dir() in os.walk
    return _stat.S_ISDIR(st.st_mode)


async def _place_links(found: _Found, followlinks: bool) -> None:
    """Puts the symbolic links of one directory where os.walk lists them, their targets stat-ed
    together (through the ring, where the kernel has statx)."""
    dirs, nondirs, walk_dirs, links = found
    kinds = await _gather(_is_dir(link[1]) for link in links)
    placed_dirs = placed_nondirs = placed_walks = 0
    for (name, entry_path, in_dirs, in_nondirs, in_walks), is_dir in zip(links, kinds):
        if is_dir:
            dirs.insert(in_dirs + placed_dirs, name)
            placed_dirs += 1
            if followlinks:  # a link is walked into only then, bottom-up as top-down
                walk_dirs.insert(in_walks + placed_walks, entry_path)
                placed_walks += 1
        else:
            nondirs.insert(in_nondirs + placed_nondirs, name)
            placed_nondirs += 1


_CHECKS_WHEN_LISTED = sys.version_info >= (3, 12)
# What the walk's stack holds: a directory to walk, one to walk unless it is a link (os.walk
# before 3.12 checks when it comes to it), a bottom-up step to yield.
_WALK, _WALK_UNLESS_LINK, _YIELD = range(3)


# Directories read ahead of the walk at most, and how long a directory's contents must have
# gone unchanged (by its mtime) before a listing read ahead may stand for one read later: longer
# than the coarsest timestamps of a filesystem, so that any change after the read moves it.
_READ_AHEAD = 8
_SETTLED_NS = 2 * 10**9


def _settled(directory: Any) -> Optional[Tuple[int, int, int, int]]:
    """The directory's identity and change times, where the kernel's caches answer at once (a
    local filesystem whose cached attributes are current) and its mtime is settled; else None."""
    try:
        st = _stat_request(directory, _AT_FDCWD, 0, _ring.stat_through_ring)
    except (OSError, ValueError):
        return None
    if not isinstance(st, _os.stat_result):
        if st is not None:
            st.cancel()  # a stat that would wait: not worth it here
        return None
    if _time.time_ns() - st.st_mtime_ns < _SETTLED_NS:
        return None
    return st.st_dev, st.st_ino, st.st_mtime_ns, st.st_ctime_ns


class _ReadAhead:
    """Directories next on the walk's stack, read before the walk comes to them, so that the
    reads overlap; os.walk reads each only then. A listing read ahead is used only where it is
    the one a read then would give: the directory's stat is the same when the walk comes to it
    as before the read (same inode, mtime and ctime), and its mtime was settled, so that a change
    since would have moved it. Otherwise the directory is read again."""

    def __init__(self) -> None:
        self._reads: dict[Any, Tuple[Tuple[int, int, int, int], asyncio.Future[bytes]]] = {}
        self._declined: set[Any] = set()

    def top_up(self, stack: List[Tuple[int, Any]]) -> None:
        for what, item in reversed(stack[-_READ_AHEAD:]):
            if len(self._reads) >= _READ_AHEAD:
                return
            if what == _YIELD or item in self._reads or item in self._declined:
                continue
            before = _settled(item)
            fut = _ring.read_dir(item) if before is not None else None
            if before is None or fut is None:
                self._declined.add(item)
                continue
            self._reads[item] = before, fut

    async def take(self, directory: Any) -> Optional[bytes]:
        """The directory's listing read ahead, where it stands; else None (read it now)."""
        self._declined.discard(directory)
        read = self._reads.pop(directory, None)
        if read is None:
            return None
        before, fut = read
        try:
            records = await fut
        except OSError:
            return None  # the error a read now gives is the one to report
        return records if _settled(directory) == before else None

    def drop(self, directory: Any) -> None:
        self._declined.discard(directory)
        read = self._reads.pop(directory, None)
        if read is not None:
            read[1].cancel()

    def close(self) -> None:
        for _, fut in self._reads.values():
            fut.cancel()
        self._reads.clear()


def _join(top: Any, name: Any) -> Any:
    return _os.path.join(cast(str, top), cast(str, name))  # or both bytes


def walk(top: GenericPath[AnyStr], topdown: bool = True, onerror: Optional[Callable[[OSError], object]] = None,
         followlinks: bool = False) -> AsyncIterator[Tuple[AnyStr, List[AnyStr], List[AnyStr]]]:
    """Like os.walk, as an async iterator: the same directories, names, order and errors, and
    changes to dirnames top-down are honoured; onerror may also be a coroutine function. Each
    directory is read whole by a native worker, its names sorted without a Python object per
    entry beyond its name; the names whose type needs a stat (symbolic links, and every name
    where the filesystem gives no types) are stat-ed together, through the ring where the
    kernel has statx. The next directories are read ahead, and such a listing is used only
    where the directory provably has not changed since (see _ReadAhead)."""
    if _CHECKS_WHEN_LISTED:
        return _walk(top, topdown, onerror, followlinks, True)
    # Before 3.12 os.walk audits and takes the path at the call, not at the first step.
    sys.audit("os.walk", top, topdown, onerror, followlinks)
    return _walk(_os.fspath(top), topdown, onerror, followlinks, False)


async def _walk(top: Any, topdown: bool, onerror: Optional[Callable[[OSError], object]], followlinks: bool,
                first_step: bool) -> AsyncIterator[Tuple[Any, List[Any], List[Any]]]:
    if first_step:
        sys.audit("os.walk", top, topdown, onerror, followlinks)
    islink = path.islink
    stack: List[Tuple[int, Any]] = [(_WALK, _os.fspath(top) if first_step else top)]
    ahead = _ReadAhead()
    try:
        while stack:
            what, item = stack.pop()
            if what == _YIELD:  # bottom-up: a directory whose subdirectories have been walked
                yield item
                continue
            if what == _WALK_UNLESS_LINK and not followlinks and await islink(item):
                ahead.drop(item)
                continue
            found = await _list_for_walk(item, topdown, followlinks, await ahead.take(item))
            if isinstance(found, OSError):
                if onerror is not None and inspect.isawaitable(reported := onerror(found)):
                    await reported
                continue
            dirs, nondirs, walk_dirs = found
            if topdown:
                yield item, dirs, nondirs
                if _CHECKS_WHEN_LISTED:
                    for dirname in reversed(dirs):
                        new_path = _join(item, dirname)
                        if followlinks or not await islink(new_path):
                            stack.append((_WALK, new_path))
                else:
                    stack.extend((_WALK_UNLESS_LINK, _join(item, dirname)) for dirname in reversed(dirs))
            else:
                stack.append((_YIELD, (item, dirs, nondirs)))
                stack.extend((_WALK, new_path) for new_path in reversed(walk_dirs))
            ahead.top_up(stack)
    finally:
        ahead.close()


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
