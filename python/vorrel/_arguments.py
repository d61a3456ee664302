"""Integer arguments of the file methods, converted as the built-in files' C code converts them:
the same results, and the same errors for other types and for integers out of range."""

from __future__ import annotations

import sys
from operator import index

__all__ = ["c_int", "c_ssize", "size_or_none"]

_SSIZE_MIN, _SSIZE_MAX = -sys.maxsize - 1, sys.maxsize
_INT_MIN, _INT_MAX = -(1 << 31), (1 << 31) - 1


def size_or_none(size: int | None) -> int:
    """A size that may be None (all): -1 for None. read() and readlines() of every file take
    theirs so, and readline() of the binary files."""
    if size is None:
        return -1
    try:
        size = index(size)
    except TypeError:
        raise TypeError(f"argument should be integer or None, not '{type(size).__name__}'") from None
    if _SSIZE_MIN <= size <= _SSIZE_MAX:
        return size
    raise OverflowError("cannot fit 'int' into an index-sized integer")


def c_ssize(size: int) -> int:
    """A size that must be an integer: read1() of the binary files, readline() of the text
    files."""
    size = index(size)
    if _SSIZE_MIN <= size <= _SSIZE_MAX:
        return size
    raise OverflowError("Python int too large to convert to C ssize_t")


def c_int(value: int) -> int:
    """A C int (seek()'s whence)."""
    value = index(value)
    if _INT_MIN <= value <= _INT_MAX:
        return value
    raise OverflowError("Python int too large to convert to C int")
