"""Requests for the event loop's io_uring ring or, where the ring does not take them (the kind is
not supported or forced onto threads, the thread-pool backend, a full ring), for native worker
threads that make the same system calls. Each function returns the request's future, or None
when the arguments need the os function's own checks: the caller then runs the os function on
a thread of its own, which answers exactly as os does. A request's future fails with the error
os raises for the same call (its OSError subclass, errno, message and file names)."""

from __future__ import annotations

import asyncio
import errno as _errno
import os as _os
from typing import AbstractSet, Any, Optional

import _vorrel
from vorrel._fs_calls import Unrecallable as _Unrecallable

# The request kinds, by the name of the ring operation each one is.
KINDS = frozenset({
    "statx", "renameat", "unlinkat", "mkdirat", "linkat", "symlinkat", "openat", "ftruncate", "read", "write", "close",
})

# What the kernel supports, asked once; and the kinds sent to worker threads whatever it supports,
# from the VORREL_FS_THREADS environment variable ("all", or names separated by commas) or from
# force_threads().
_SUPPORTED = frozenset(_vorrel._ring_operations())
_forced: frozenset[str] = frozenset()
_enabled: frozenset[str] = frozenset()
# Whether stats go through the ring: read on every call by vorrel.os.stat, which makes its usual
# request itself.
stat_through_ring = False

# Request numbers of the native module.
_STAT, _RENAME, _UNLINK, _MKDIR, _LINK, _SYMLINK, _READ_FILE, _WRITE_FILE, _OPEN, _TRUNCATE, _READ_DIR = range(11)
# Requests that only look or open: their futures may be cancelled (an opened descriptor that
# arrives for a cancelled future is closed natively).
_QUERIES = (_STAT, _READ_FILE, _OPEN, _READ_DIR)
_READ_CHAIN = frozenset({"openat", "read", "close"})
_WRITE_CHAIN = frozenset({"openat", "write", "close"})
_AT_FDCWD = -100
_AT_SYMLINK_NOFOLLOW = 0x100
_AT_REMOVEDIR = 0x200
_AT_SYMLINK_FOLLOW = 0x400

# Files read by a request land in a buffer of this size; a larger file is read on a thread.
READ_BUFFER = 64 * 1024
# Larger writes are copied once less by the os function on a thread than by a request.
WRITE_LIMIT = 1024 * 1024


def force_threads(kinds: AbstractSet[str]) -> None:
    """Runs the given kinds of request on worker threads from now on (an empty set: none)."""
    global _forced, _enabled, stat_through_ring
    unknown = set(kinds) - KINDS
    if unknown:
        raise ValueError(f"unknown request kinds: {sorted(unknown)}")
    _forced = frozenset(kinds)
    _enabled = _SUPPORTED - _forced
    stat_through_ring = "statx" in _enabled


def ring_operations() -> frozenset[str]:
    """The kinds of filesystem request that go through io_uring in this process, as a frozenset
    of names of ring operations: "statx" (stat, lstat and vorrel.os.path), "renameat" (rename,
    replace), "unlinkat" (remove, unlink, rmdir), "mkdirat" (mkdir, makedirs), "linkat",
    "symlinkat", "openat" (vorrel.open), "ftruncate" (truncate() of vorrel.open files), and
    "read", "write", "close" (read_bytes and read_text need openat, read and close; write_bytes
    and write_text openat, write and close). Every other request, and every request on the
    thread-pool backend, runs on worker threads."""
    return _enabled


def _forced_from_environment() -> frozenset[str]:
    value = _os.environ.get("VORREL_FS_THREADS", "").strip()
    if value == "all":
        return KINDS
    return frozenset(name.strip() for name in value.split(",") if name.strip())


force_threads(_forced_from_environment())


# What os takes as a C int; other values are left to os, which refuses them as it does.
_INT_MAX = (1 << 31) - 1


def _dir_fd(dir_fd: Any) -> Optional[int]:
    if dir_fd is None:
        return _AT_FDCWD
    return dir_fd if type(dir_fd) is int and 0 <= dir_fd <= _INT_MAX else None


def _submit(kind: int, ring: bool, path: Any, path2: Any = None, dir_fd: Any = None, dir_fd2: Any = None,
            flags: int = 0, mode: int = 0, data: Any = None) -> Optional[asyncio.Future[Any]]:
    # The native module encodes the paths as os does, and declines those os must judge itself
    # (a descriptor, a wrong type, an embedded NUL). Requests that change the filesystem get a
    # future the caller's cancellation cannot cancel (see _fs_calls.Unrecallable).
    if path is None:
        return None
    future_class = None if kind in _QUERIES else _Unrecallable
    if dir_fd is None and dir_fd2 is None:
        return _vorrel._fs_request(kind, path, path2, _AT_FDCWD, _AT_FDCWD, flags, mode, data, future_class, ring)
    fd, fd2 = _dir_fd(dir_fd), _dir_fd(dir_fd2)
    if fd is None or fd2 is None:
        return None
    return _vorrel._fs_request(kind, path, path2, fd, fd2, flags, mode, data, future_class, ring)


def stat(path: Any, dir_fd: Any, follow_symlinks: Any) -> Optional[asyncio.Future[_os.stat_result] | _os.stat_result]:
    """The request's future, or the os.stat_result itself when the kernel's caches answer (an
    error they give is raised here)."""
    if type(follow_symlinks) is not bool or path is None:
        return None
    fd = _dir_fd(dir_fd)
    if fd is None:
        return None
    return _vorrel._stat_request(path, fd, 0 if follow_symlinks else _AT_SYMLINK_NOFOLLOW, stat_through_ring)


def rename(src: Any, dst: Any, src_dir_fd: Any, dst_dir_fd: Any) -> Optional[asyncio.Future[None]]:
    if dst is None:
        return None  # not a missing second path: os refuses it
    return _submit(_RENAME, "renameat" in _enabled, src, dst, src_dir_fd, dst_dir_fd)


def unlink(path: Any, dir_fd: Any, is_dir: bool) -> Optional[asyncio.Future[None]]:
    return _submit(_UNLINK, "unlinkat" in _enabled, path, dir_fd=dir_fd, flags=_AT_REMOVEDIR if is_dir else 0)


def mkdir(path: Any, mode: Any, dir_fd: Any) -> Optional[asyncio.Future[None]]:
    if type(mode) is not int or not 0 <= mode <= _INT_MAX:
        return None
    return _submit(_MKDIR, "mkdirat" in _enabled, path, dir_fd=dir_fd, mode=mode)


def link(src: Any, dst: Any, src_dir_fd: Any, dst_dir_fd: Any, follow_symlinks: Any) -> Optional[asyncio.Future[None]]:
    if type(follow_symlinks) is not bool or dst is None:
        return None
    # Without directory descriptors os.link calls link(2), which does not follow a symbolic
    # link in src on Linux whatever follow_symlinks says; with them, linkat(2) with the flag.
    follow = follow_symlinks and (src_dir_fd is not None or dst_dir_fd is not None)
    return _submit(_LINK, "linkat" in _enabled, src, dst, src_dir_fd, dst_dir_fd, _AT_SYMLINK_FOLLOW if follow else 0)


def symlink(src: Any, dst: Any, dir_fd: Any) -> Optional[asyncio.Future[None]]:
    if dst is None:
        return None
    return _submit(_SYMLINK, "symlinkat" in _enabled, src, dst, None, dir_fd)


def read_file(path: Any, size: int = READ_BUFFER) -> Optional[asyncio.Future[bytes]]:
    """Reads the file at path whole with one open, into a buffer of `size` bytes (at most
    READ_BUFFER): fails with TOO_LARGE when the file holds more. Only for regular files: the
    read of another kind (a FIFO, a terminal) would consume what it cannot return."""
    return _submit(_READ_FILE, _READ_CHAIN <= _enabled, path, data=size)


def write_file(path: Any, view: memoryview) -> Optional[asyncio.Future[int]]:
    if not view.contiguous or view.nbytes > WRITE_LIMIT:
        return None
    return _submit(_WRITE_FILE, _WRITE_CHAIN <= _enabled, path, data=view)


def open_file(path: Any, flags: int) -> Optional[asyncio.Future[int]]:
    """Opens path into the process's descriptors with the flags and the mode (0o666, less the
    umask) of the built-in open(); the future's result is the descriptor. The open never waits
    for the other end of a FIFO: one opened for reading has no writer yet, and one opened for
    writing without a reader fails with ENXIO (the caller then opens on a thread)."""
    return _submit(_OPEN, "openat" in _enabled, path, flags=flags, mode=0o666)


def read_dir(path: Any) -> Optional[asyncio.Future[bytes]]:
    """Reads the directory's entries whole, as getdents64 gives them (_vorrel._walk_entries
    sorts them), on a native worker: the ring has no such request. Its errors are those of
    os.scandir(path)."""
    return _submit(_READ_DIR, False, path)


def truncate(fd: int, length: int) -> Optional[asyncio.Future[None]]:
    if "ftruncate" not in _enabled or not -(1 << 63) <= length < 1 << 63:
        return None  # a length off_t cannot hold: os.ftruncate raises OverflowError
    return _vorrel._fs_request(_TRUNCATE, b"", None, fd, _AT_FDCWD, 0, 0, length, _Unrecallable, True)


# A whole-file request fails with this errno when the file did not fit it: the caller reads or
# writes the file another way.
TOO_LARGE = _errno.EOVERFLOW
