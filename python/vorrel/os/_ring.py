"""Requests for the event loop's io_uring ring. Each function returns the future of a submitted
request, or None when the request is not for the ring (its kind is not supported or forced onto
threads, the arguments need the os function's own checks, the ring is busy): the caller then
runs the os function on a worker thread, which answers exactly as os does. A request's failure
comes back as OSError(errno) and outcome() raises it as os would."""

import errno as _errno
import os as _os
import struct as _struct

import _vorrel
from vorrel._fs_calls import change as _change
from vorrel._fs_calls import query_ring as _query

# The request kinds, by the name of the ring operation each one is.
KINDS = frozenset({
    "statx", "renameat", "unlinkat", "mkdirat", "linkat", "symlinkat", "openat", "ftruncate", "read", "write", "close",
})

# What the kernel supports, asked once; and the kinds sent to worker threads whatever it supports,
# from the VORREL_FS_THREADS environment variable ("all", or names separated by commas) or from
# force_threads().
_SUPPORTED = frozenset(_vorrel._ring_operations())
_forced = frozenset()
_enabled = frozenset()

# Request numbers of the native module.
_STAT, _RENAME, _UNLINK, _MKDIR, _LINK, _SYMLINK, _READ_FILE, _WRITE_FILE, _OPEN, _TRUNCATE = range(10)
_AT_FDCWD = -100
_AT_SYMLINK_NOFOLLOW = 0x100
_AT_REMOVEDIR = 0x200
_AT_SYMLINK_FOLLOW = 0x400

# Files read through the ring land in a buffer of this size; a larger file is read on a thread.
READ_BUFFER = 64 * 1024
# Larger writes are copied once less on a worker thread than through the ring.
WRITE_LIMIT = 1024 * 1024


def force_threads(kinds):
    """Runs the given kinds of request on worker threads from now on (an empty set: none)."""
    global _forced, _enabled
    unknown = set(kinds) - KINDS
    if unknown:
        raise ValueError(f"unknown request kinds: {sorted(unknown)}")
    _forced = frozenset(kinds)
    _enabled = _SUPPORTED - _forced


def ring_operations():
    """The kinds of filesystem request that go through io_uring in this process, as a frozenset
    of names of ring operations: "statx" (stat, lstat and vorrel.os.path), "renameat" (rename,
    replace), "unlinkat" (remove, unlink, rmdir), "mkdirat" (mkdir, makedirs), "linkat",
    "symlinkat", "openat" (vorrel.open), "ftruncate" (truncate() of vorrel.open files), and
    "read", "write", "close" (read_bytes and read_text need openat, read and close; write_bytes
    and write_text openat, write and close). Every other request, and every request on the
    thread-pool backend, runs on worker threads."""
    return _enabled


def _forced_from_environment():
    value = _os.environ.get("VORREL_FS_THREADS", "").strip()
    if value == "all":
        return KINDS
    return frozenset(name.strip() for name in value.split(",") if name.strip())


force_threads(_forced_from_environment())


def _encoded(path):
    """The path as the kernel takes it, or None when os must handle it (a descriptor, a wrong
    type, an embedded NUL: os raises or answers itself)."""
    if isinstance(path, str):
        encoded = _os.fsencode(path)
    elif isinstance(path, bytes):
        encoded = path
    elif isinstance(path, _os.PathLike):
        try:
            encoded = _os.fsencode(_os.fspath(path))
        except TypeError:
            return None
    else:
        return None
    if b"\0" in encoded:
        return None
    return encoded


def _dir_fd(dir_fd):
    if dir_fd is None:
        return _AT_FDCWD
    return dir_fd if type(dir_fd) is int and dir_fd >= 0 else None


def _submit(kind, path, path2=None, dir_fd=None, dir_fd2=None, flags=0, mode=0, data=None):
    encoded = _encoded(path)
    encoded2 = None if path2 is None else _encoded(path2)
    fd, fd2 = _dir_fd(dir_fd), _dir_fd(dir_fd2)
    if encoded is None or (path2 is not None and encoded2 is None) or fd is None or fd2 is None:
        return None
    return _vorrel._fs_request(kind, encoded, encoded2, fd, fd2, flags, mode, data)


def stat(path, dir_fd, follow_symlinks):
    if "statx" not in _enabled or type(follow_symlinks) is not bool:
        return None
    return _submit(_STAT, path, dir_fd=dir_fd, flags=0 if follow_symlinks else _AT_SYMLINK_NOFOLLOW)


def rename(src, dst, src_dir_fd, dst_dir_fd):
    if "renameat" not in _enabled:
        return None
    return _submit(_RENAME, src, dst, src_dir_fd, dst_dir_fd)


def unlink(path, dir_fd, is_dir):
    if "unlinkat" not in _enabled:
        return None
    return _submit(_UNLINK, path, dir_fd=dir_fd, flags=_AT_REMOVEDIR if is_dir else 0)


def mkdir(path, mode, dir_fd):
    if "mkdirat" not in _enabled or type(mode) is not int or not 0 <= mode <= 0xFFFFFFFF:
        return None
    return _submit(_MKDIR, path, dir_fd=dir_fd, mode=mode)


def link(src, dst, src_dir_fd, dst_dir_fd, follow_symlinks):
    if "linkat" not in _enabled or type(follow_symlinks) is not bool:
        return None
    # Without directory descriptors os.link calls link(2), which does not follow a symbolic
    # link in src on Linux whatever follow_symlinks says; with them, linkat(2) with the flag.
    follow = follow_symlinks and (src_dir_fd is not None or dst_dir_fd is not None)
    return _submit(_LINK, src, dst, src_dir_fd, dst_dir_fd, _AT_SYMLINK_FOLLOW if follow else 0)


def symlink(src, dst, dir_fd):
    if "symlinkat" not in _enabled:
        return None
    return _submit(_SYMLINK, src, dst, None, dir_fd)


def read_file(path):
    if not {"openat", "read", "close"} <= _enabled:
        return None
    return _submit(_READ_FILE, path, data=READ_BUFFER)


def write_file(path, view):
    if not {"openat", "write", "close"} <= _enabled or not view.contiguous or view.nbytes > WRITE_LIMIT:
        return None
    return _submit(_WRITE_FILE, path, data=view)


def open_file(path, flags):
    """Opens path into the process's descriptors with the flags and the mode (0o666, less the
    umask) of the built-in open(); the future's result is the descriptor."""
    if "openat" not in _enabled:
        return None
    return _submit(_OPEN, path, flags=flags, mode=0o666)


def truncate(fd, length):
    if "ftruncate" not in _enabled or not -(1 << 63) <= length < 1 << 63:
        return None  # a length off_t cannot hold: os.ftruncate raises OverflowError
    return _vorrel._fs_request(_TRUNCATE, b"", None, fd, _AT_FDCWD, 0, 0, length)


# struct statx up to the device numbers.
_STATX = _struct.Struct("=IIQIIIHHQQQQqIiqIiqIiqIiIIII")


def stat_result(raw):
    """The os.stat_result of a struct statx, field by field as os.stat fills it."""
    (_mask, blksize, _attributes, nlink, uid, gid, mode, _pad, ino, size, blocks, _attributes_mask,
     a_sec, a_nsec, _r1, _b_sec, _b_nsec, _r2, c_sec, c_nsec, _r3, m_sec, m_nsec, _r4,
     rdev_major, rdev_minor, dev_major, dev_minor) = _STATX.unpack_from(raw)
    return _os.stat_result(
        (mode, ino, _os.makedev(dev_major, dev_minor), nlink, uid, gid, size, a_sec, m_sec, c_sec),
        {
            "st_atime": a_sec + a_nsec * 1e-9,
            "st_mtime": m_sec + m_nsec * 1e-9,
            "st_ctime": c_sec + c_nsec * 1e-9,
            "st_atime_ns": a_sec * 1000000000 + a_nsec,
            "st_mtime_ns": m_sec * 1000000000 + m_nsec,
            "st_ctime_ns": c_sec * 1000000000 + c_nsec,
            "st_blksize": blksize,
            "st_blocks": blocks,
            "st_rdev": _os.makedev(rdev_major, rdev_minor),
        },
    )


# A request fails with an exception whose first argument is the errno (an OSError subclass, or
# ValueError for EINVAL).
FAILED = (OSError, ValueError)
TOO_LARGE = _errno.EOVERFLOW


def errno_of(exc):
    return exc.args[0]


def os_error(exc, filename, filename2=None):
    """The error os raises for the request's failure."""
    code = errno_of(exc)
    return OSError(code, _os.strerror(code), filename, None, filename2)


async def outcome(fut, filename, filename2=None, change=False):
    """The request's result, or its failure raised with the filenames os gives (the paths as
    os.fspath returns them)."""
    try:
        return await (_change(fut) if change else _query(fut))
    except FAILED as exc:
        raise os_error(exc, _os.fspath(filename), None if filename2 is None else _os.fspath(filename2)) from None
