"""The answers of readable(), writable(), seekable() and isatty(): plain truth values, as on the
built-in file, that can also be awaited, as aiofiles' coroutines of the same names are."""

from __future__ import annotations

from typing import Any, Generator

__all__ = ["FALSE", "FLAGS", "TRUE", "Flag"]


class Flag(int):
    """True or false as a bool is (an int, 1 or 0, printed True or False); `await flag` gives the
    bool. Code written for the built-in file (`if f.seekable():`) and for aiofiles
    (`if await f.seekable():`) both work."""

    __slots__ = ()

    def __await__(self) -> Generator[Any, None, bool]:
        yield from ()
        return self != 0

    def __repr__(self) -> str:
        return "True" if self else "False"

    __str__ = __repr__


TRUE = Flag(1)
FALSE = Flag(0)
# By a bool: FLAGS[answer].
FLAGS = (FALSE, TRUE)
