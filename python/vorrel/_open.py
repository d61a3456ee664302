"""vorrel.open: the built-in open()'s signature and rules, for asyncio.

The arguments are checked when open() is called, by the built-in's own rules, so invalid ones
raise what the built-in open() raises. The file itself is opened on a worker thread (the loop
never waits for the file system) by io.FileIO, as the built-in open() does: the same
exceptions (class, errno, strerror, filename), close-on-exec descriptors, closefd and opener.
"""

from __future__ import annotations

import asyncio
import io
import os
from typing import Any, Callable, Generator, Generic, Literal, TypeVar, Union, overload

from vorrel._binary import BinaryFile
from vorrel._text import TextFile

# What the built-in open() accepts as a file, and its mode strings by the file they give (the
# same lists as the standard library's stubs).
StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
FileDescriptorOrPath = Union[int, StrOrBytesPath]
Opener = Callable[[str, int], int]
OpenTextModeUpdating = Literal[
    "r+", "+r", "rt+", "r+t", "+rt", "tr+", "t+r", "+tr", "w+", "+w", "wt+", "w+t", "+wt", "tw+", "t+w", "+tw",
    "a+", "+a", "at+", "a+t", "+at", "ta+", "t+a", "+ta", "x+", "+x", "xt+", "x+t", "+xt", "tx+", "t+x", "+tx",
]
OpenTextModeWriting = Literal["w", "wt", "tw", "a", "at", "ta", "x", "xt", "tx"]
OpenTextModeReading = Literal["r", "rt", "tr", "U", "rU", "Ur", "rtU", "rUt", "Urt", "trU", "tUr", "Utr"]
OpenTextMode = Union[OpenTextModeUpdating, OpenTextModeWriting, OpenTextModeReading]
OpenBinaryMode = Literal[
    "rb+", "r+b", "+rb", "br+", "b+r", "+br", "wb+", "w+b", "+wb", "bw+", "b+w", "+bw",
    "ab+", "a+b", "+ab", "ba+", "b+a", "+ba", "xb+", "x+b", "+xb", "bx+", "b+x", "+bx",
    "rb", "br", "rbU", "rUb", "Urb", "brU", "bUr", "Ubr", "wb", "bw", "ab", "ba", "xb", "bx",
]

FileT = TypeVar("FileT", covariant=True)

__all__ = ["Opening", "open"]

_DEFAULT_BUFFER_SIZE = io.DEFAULT_BUFFER_SIZE


class _ArgumentsChecked(Exception):
    """Raised by the probing opener: the built-in accepted every argument."""


def _refuse_to_open(path, flags):
    raise _ArgumentsChecked


def _check_arguments(file, mode, buffering, encoding, errors, newline, closefd):
    """Runs the built-in open()'s argument checks without opening anything.

    The built-in checks everything about the mode and the name before it calls the opener;
    the opener given here stops it there. A descriptor is checked as a name would be (the
    checks that concern descriptors themselves happen when the file is opened).
    """
    if isinstance(file, int):
        probe_file, probe_closefd = "", True
    else:
        probe_file, probe_closefd = file, closefd
    try:
        io.open(probe_file, mode, buffering, encoding, errors, newline, probe_closefd, _refuse_to_open)
    except _ArgumentsChecked:
        return
    raise AssertionError("the probing opener was not called")  # pragma: no cover


def _raw_mode(mode: str) -> str:
    """The FileIO mode the built-in open() derives from a valid mode."""
    for letter in "xrwa":
        if letter in mode:
            return letter + ("+" if "+" in mode else "")
    raise AssertionError(mode)  # pragma: no cover


def _open_file(file, mode, buffering, encoding, errors, newline, closefd, opener):
    """On a worker thread: the built-in open()'s steps up to the buffered file."""
    if not isinstance(file, int):
        file = os.fspath(file)  # the name the file keeps is a str or bytes, as with the built-in
    raw = io.FileIO(file, _raw_mode(mode), closefd, opener=opener)
    try:
        text = "b" not in mode
        line_buffering = False
        if buffering == 1 or (buffering < 0 and raw.isatty()):
            buffering = -1
            line_buffering = True
        if buffering < 0:
            buffering = _DEFAULT_BUFFER_SIZE
            try:
                blksize = os.fstat(raw.fileno()).st_blksize
            except OSError:
                blksize = 0
            if blksize > 1:
                buffering = blksize
        if buffering == 0:
            if text:
                raise ValueError("can't have unbuffered text I/O")
            buffering = 1  # every write goes straight out
        text_settings = None
        if text:
            # The built-in's text checks and defaults (encoding lookup, errors, newline),
            # made by a TextIOWrapper over nothing.
            probe = io.TextIOWrapper(io.BytesIO(), encoding, errors, newline, line_buffering)
            text_settings = (probe.encoding, probe.errors, newline, line_buffering)
        return raw, buffering, text_settings
    except BaseException:
        raw.close()
        raise


def _close_opened(future: asyncio.Future) -> None:
    if not future.cancelled() and future.exception() is None:
        future.result()[0].close()


class Opening(Generic[FileT]):
    """What vorrel.open() returns: await it for the file, or use it with `async with`."""

    __slots__ = ("_arguments", "_file")

    def __init__(self, arguments: tuple) -> None:
        self._arguments = arguments
        self._file: Any = None

    async def _open(self) -> Any:
        loop = asyncio.get_running_loop()
        opening = loop.run_in_executor(None, _open_file, *self._arguments)
        try:
            raw, buffering, text_settings = await asyncio.shield(opening)
        except asyncio.CancelledError:
            # The thread may still open the file: close it once it has.
            opening.add_done_callback(_close_opened)
            raise
        binary = BinaryFile(raw, buffering)
        if text_settings is None:
            return binary
        encoding, errors, newline, line_buffering = text_settings
        mode = self._arguments[1]
        return TextFile(binary, mode, encoding, errors, newline, line_buffering)

    def __await__(self) -> Generator[Any, None, FileT]:
        return self._open().__await__()

    async def __aenter__(self) -> FileT:
        self._file = await self._open()
        return self._file

    async def __aexit__(self, *exc_info: object) -> None:
        await self._file.close()


@overload
def open(
    file: FileDescriptorOrPath,
    mode: OpenTextMode = "r",
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
    opener: Opener | None = None,
) -> Opening[TextFile]: ...


@overload
def open(
    file: FileDescriptorOrPath,
    mode: OpenBinaryMode,
    buffering: int = -1,
    encoding: None = None,
    errors: None = None,
    newline: None = None,
    closefd: bool = True,
    opener: Opener | None = None,
) -> Opening[BinaryFile]: ...


@overload
def open(
    file: FileDescriptorOrPath,
    mode: str,
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
    opener: Opener | None = None,
) -> Opening[BinaryFile | TextFile]: ...


def open(
    file: FileDescriptorOrPath,
    mode: str = "r",
    buffering: int = -1,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
    closefd: bool = True,
    opener: Opener | None = None,
) -> Opening[Any]:
    """Opens a file for asyncio: the built-in open()'s arguments, rules and errors.

    `async with vorrel.open(path) as f:` closes the file when the block ends (also on an
    exception or a cancellation); `f = await vorrel.open(path)` gives the file to close with
    `await f.close()`. Binary modes give a BinaryFile, text modes a TextFile; their methods
    are coroutines with the built-in file's results (see their documentation for what differs).
    """
    _check_arguments(file, mode, buffering, encoding, errors, newline, closefd)
    return Opening((file, mode, buffering, encoding, errors, newline, closefd, opener))
