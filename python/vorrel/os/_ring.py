"""Requests for the event loop's io_uring ring. Each function returns the future of a submitted
request, or None when the request is not for the ring (its kind is not supported, the arguments
need the os function's own handling, the ring is full): the caller then runs the os function on
a worker thread. Failures come back as OSError(errno) and are raised here as os raises them."""

import os as _os

# The request kinds, by the name of the system call each one is.
KINDS = frozenset({"statx", "renameat", "unlinkat", "mkdirat", "linkat", "symlinkat", "openat", "read", "write", "close"})

# Kinds sent to worker threads whatever the kernel supports: the VORREL_FS_THREADS environment
# variable ("all", or names separated by commas), or force_threads().
_forced = frozenset()


def force_threads(kinds):
    """Runs the given kinds of request on worker threads from now on (an empty set: none)."""
    global _forced
    unknown = set(kinds) - KINDS
    if unknown:
        raise ValueError(f"unknown request kinds: {sorted(unknown)}")
    _forced = frozenset(kinds)


def _forced_from_environment():
    value = _os.environ.get("VORREL_FS_THREADS", "").strip()
    if value == "all":
        return KINDS
    return frozenset(name.strip() for name in value.split(",") if name.strip())


force_threads(_forced_from_environment())


def stat(path, dir_fd, follow_symlinks):
    return None


def rename(src, dst, src_dir_fd, dst_dir_fd):
    return None


def unlink(path, dir_fd, is_dir):
    return None


def mkdir(path, mode, dir_fd):
    return None


def link(src, dst, src_dir_fd, dst_dir_fd, follow_symlinks):
    return None


def symlink(src, dst, dir_fd):
    return None


def stat_result(raw):
    raise NotImplementedError


async def outcome(fut, filename, filename2=None, change=False):
    raise NotImplementedError


def ring_operations():
    """The kinds of filesystem request that go through io_uring in this process, as a frozenset
    of names; every other kind, and everything on the thread-pool backend, runs on worker threads."""
    return frozenset()
