"""vorrel.open: the built-in open()'s signature and rules, for asyncio.

The arguments are checked when open() is called, by the built-in's own rules, so invalid ones
raise what the built-in open() raises; the check also tells the flags the built-in would open
the file with (close-on-exec among them). The open itself never makes the loop wait for the
file system: a name is opened with those flags through the loop's io_uring ring where the ring
takes open requests, and by the engine's shared worker threads otherwise; an opener's call and
a descriptor's checks run on a worker thread. io.FileIO then takes the descriptor as the built-in open() does, so a
directory, closefd, the append position and every error (class, errno, strerror, filename)
are the built-in's.
"""

from __future__ import annotations

import asyncio
import errno
import io
import os
import stat
from concurrent.futures import Executor
from typing import Any, Callable, Generator, Generic, Literal, NoReturn, Optional, Tuple, TypeVar, Union, cast, overload

from vorrel._binary import BinaryFile
from vorrel import _fs_calls
from vorrel._fs_calls import on_thread, run_in, running_loop
from vorrel._text import TextFile
from vorrel.os import _ring

# What the built-in open() accepts as a file, and its mode strings by the file they give (the
# same lists as the standard library's stubs).
StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
FileDescriptorOrPath = Union[int, StrOrBytesPath]
Opener = Callable[[str, int], int]
# The built-in open()'s arguments, in its order.
Arguments = Tuple[
    "FileDescriptorOrPath", str, int, Optional[str], Optional[str], Optional[str], bool, Optional[Opener]]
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
    """Raised by the probing opener: the built-in accepted every argument. Its argument is the
    flags the built-in would open the file with."""


def _refuse_to_open(path: str, flags: int) -> NoReturn:
    raise _ArgumentsChecked(flags)


def _check_arguments(file: FileDescriptorOrPath, mode: str, buffering: int, encoding: Optional[str],
                     errors: Optional[str], newline: Optional[str], closefd: bool) -> int:
    """Runs the built-in open()'s argument checks without opening anything; returns the flags
    of open(2) the built-in would use.

    The built-in checks everything about the mode and the name before it calls the opener;
    the opener given here stops it there. A descriptor is checked as a name would be (the
    checks that concern descriptors themselves happen when the file is opened).
    """
    probe_file: FileDescriptorOrPath
    if isinstance(file, int):
        probe_file, probe_closefd = "", True
    else:
        probe_file, probe_closefd = file, closefd
    try:
        io.open(probe_file, mode, buffering, encoding, errors, newline, probe_closefd, _refuse_to_open)
    except _ArgumentsChecked as checked:
        return checked.args[0]  # type: ignore[no-any-return]
    raise AssertionError("the probing opener was not called")  # pragma: no cover


def _raw_mode(mode: str) -> str:
    """The FileIO mode the built-in open() derives from a valid mode."""
    for letter in "xrwa":
        if letter in mode:
            return letter + ("+" if "+" in mode else "")
    return "r"  # "U" alone, which reads (CPython 3.10; refused by later versions)


# What a file needs after its open: the text layer's encoding, errors, newline and line buffering.
TextSettings = Tuple[str, str, Optional[str], bool]


def _open_file(file: FileDescriptorOrPath, mode: str, buffering: int, encoding: Optional[str],
               errors: Optional[str], newline: Optional[str], closefd: bool,
               opener: Optional[Opener]) -> Tuple[io.FileIO, int, Optional[TextSettings]]:
    """The built-in open()'s steps up to the buffered file: on a worker thread, or on the loop
    with an opener that returns a descriptor the ring has opened."""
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
            # Measured by FileIO when it took the descriptor, as the built-in uses it.
            blksize = cast(int, raw._blksize)  # type: ignore[attr-defined]
            if blksize > 1:
                buffering = blksize
        if buffering == 0:
            if text:
                raise ValueError("can't have unbuffered text I/O")
            buffering = 1  # every write goes straight out
        text_settings: Optional[TextSettings] = None
        if text:
            # The built-in's text checks and defaults (encoding lookup, errors, newline),
            # made by a TextIOWrapper over nothing.
            probe = io.TextIOWrapper(io.BytesIO(), encoding, errors, newline, line_buffering)
            # (errors is never None once the wrapper has it)
            text_settings = (probe.encoding, probe.errors, newline, line_buffering)  # type: ignore[assignment]
        return raw, buffering, text_settings
    except BaseException:
        raw.close()
        raise


def _close_opened(future: asyncio.Future[Tuple[io.FileIO, int, Optional[TextSettings]]]) -> None:
    if not future.cancelled() and future.exception() is None:
        future.result()[0].close()


async def _await_fifo_writer(raw: io.FileIO) -> None:
    """The ring opens a FIFO for reading at once, without waiting for a writer as open(2) does
    (the kernel first tries every open without blocking), and a read would then find the end of
    the file. The open is complete once a writer has come: when the FIFO has data or its writer
    has come and gone (a writer that opens and stays silent keeps the open waiting)."""
    if raw.seekable() or not stat.S_ISFIFO(os.fstat(raw.fileno()).st_mode):
        return
    loop = running_loop()
    fd = raw.fileno()
    writer_came: asyncio.Future[None] = loop.create_future()
    loop.add_reader(fd, lambda: writer_came.done() or writer_came.set_result(None))  # type: ignore[func-returns-value]
    try:
        await writer_came
    except _fs_calls.CANCELLED:
        loop.remove_reader(fd)
        raw.close()
        raise
    loop.remove_reader(fd)


async def _opened_on_thread(
    arguments: Arguments, executor: Optional[Executor]
) -> Tuple[io.FileIO, int, Optional[TextSettings]]:
    if executor is None:
        opening = on_thread(_open_file, *arguments)
    else:
        opening = run_in(executor, _open_file, *arguments)
    try:
        return await asyncio.shield(opening)
    except _fs_calls.CANCELLED:
        # The thread may still open the file: close it once it has.
        opening.add_done_callback(_close_opened)
        raise


class Opening(Generic[FileT]):
    """What vorrel.open() returns: await it for the file, or use it with `async with`."""

    __slots__ = ("_arguments", "_flags", "_executor", "_file")

    def __init__(self, arguments: Arguments, flags: int, executor: Optional[Executor] = None) -> None:
        self._arguments = arguments
        self._flags = flags
        self._executor = executor
        self._file: Any = None

    async def _open(self) -> Union[BinaryFile, TextFile]:
        file, mode, buffering, encoding, errors, newline, closefd, opener = self._arguments
        fd = None
        # Given an executor, an open the ring does not take is the executor's, not the native
        # workers'.
        if opener is None and not isinstance(file, int) and (
                self._executor is None or "openat" in _ring.ring_operations()):
            native_opening = _ring.open_file(file, self._flags)
            if native_opening is not None:
                # Fails as the built-in's open fails; when the awaiting task is cancelled, the
                # native side closes the descriptor that arrives later.
                try:
                    fd = await native_opening
                except OSError as exc:
                    if exc.errno != errno.ENXIO:
                        raise
                    # A FIFO without a reader (or a device that is not there): the open(2) on a
                    # thread waits for the reader, or raises what the built-in raises.
        if fd is not None:
            raw, buffering, text_settings = _open_file(
                file, mode, buffering, encoding, errors, newline, closefd, lambda name, flags: fd)
            if self._flags & os.O_ACCMODE == os.O_RDONLY:
                await _await_fifo_writer(raw)
        else:
            arguments = self._arguments
            if self._flags & os.O_DIRECT:
                arguments = arguments[:-1] + (_direct_opener(opener),)
            raw, buffering, text_settings = await _opened_on_thread(arguments, self._executor)
        binary = BinaryFile(raw, buffering, executor=self._executor)
        if text_settings is None:
            return binary
        encoding, errors, newline, line_buffering = text_settings
        return TextFile(binary, mode, encoding, errors, newline, line_buffering)

    def __await__(self) -> Generator[Any, None, FileT]:
        return self._open().__await__()  # type: ignore[return-value]  # the mode picked FileT

    async def __aenter__(self) -> FileT:
        self._file = await self._open()
        return self._file  # type: ignore[no-any-return]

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
    *,
    direct: bool = False,
    loop: asyncio.AbstractEventLoop | None = None,
    executor: Executor | None = None,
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
    *,
    direct: bool = False,
    loop: asyncio.AbstractEventLoop | None = None,
    executor: Executor | None = None,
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
    *,
    direct: bool = False,
    loop: asyncio.AbstractEventLoop | None = None,
    executor: Executor | None = None,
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
    *,
    direct: bool = False,
    loop: asyncio.AbstractEventLoop | None = None,
    executor: Executor | None = None,
) -> Opening[Any]:
    """Opens a file for asyncio: the built-in open()'s arguments, rules and errors.

    `async with vorrel.open(path) as f:` closes the file when the block ends (also on an
    exception or a cancellation); `f = await vorrel.open(path)` gives the file to close with
    `await f.close()`. Binary modes give a BinaryFile, text modes a TextFile; their methods
    are coroutines with the built-in file's results (see their documentation for what differs).

    `direct=True` (binary reading modes) opens the file with O_DIRECT: reads bypass the page
    cache and go from the device into memory, aligned as the device needs by vorrel (a buffer
    given to readinto() or read_at_into() is filled in place when it is aligned: an mmap is).

    `loop` and `executor` are aiofiles' arguments. The file is served by the loop that awaits
    it, so `loop` is accepted and not used otherwise; `executor` runs what would run on vorrel's
    worker threads (an opener's call, an open the ring does not take, truncate() where the ring
    has no ftruncate), while the I/O itself stays with the engine.
    """
    flags = _check_arguments(file, mode, buffering, encoding, errors, newline, closefd)
    if direct:
        if flags & os.O_ACCMODE != os.O_RDONLY or "b" not in mode:
            raise ValueError("direct=True needs a binary mode that only reads, such as 'rb'")
        if isinstance(file, int):
            raise ValueError("direct=True opens a file by its name; open a descriptor with os.O_DIRECT instead")
        flags |= os.O_DIRECT
    return Opening((file, mode, buffering, encoding, errors, newline, closefd, opener), flags, executor)


def _direct_opener(opener: Optional[Opener]) -> Opener:
    """The opener that opens with O_DIRECT (through `opener`, when one is given)."""
    if opener is None:
        return lambda name, flags: os.open(name, flags | os.O_DIRECT, 0o666)
    given = opener
    return lambda name, flags: given(name, flags | os.O_DIRECT)
