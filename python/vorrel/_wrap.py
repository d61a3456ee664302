"""vorrel.wrap: an open file object made asynchronous, as aiofiles.threadpool.wrap does.

A binary file with a descriptor (io.FileIO, or a buffered file over one that can seek) is handed
to the engine: its buffered writes are flushed first, its descriptor is put at its position
(read-ahead included), and a BinaryFile takes the descriptor over. Everything else (text
wrappers, whose newline setting cannot be read back, io.BytesIO, buffered files over pipes, whose
read-ahead only they hold) keeps its own object, whose calls run on worker threads.
"""

from __future__ import annotations

import asyncio
import io
from concurrent.futures import Executor
from typing import IO, Any, AnyStr, BinaryIO, Callable, Generic, Iterable, TextIO, TypeVar, Union, cast, overload

from vorrel._binary import BinaryFile
from vorrel._flag import FLAGS, Flag
from vorrel._fs_calls import change, on_thread, outlast, run_in, shielded
from vorrel._serial import Serial

__all__ = ["ThreadBinaryFile", "ThreadFile", "ThreadTextFile", "wrap"]

_T = TypeVar("_T")
_BUFFERED = (io.BufferedReader, io.BufferedWriter, io.BufferedRandom)


def _position(file: IO[Any]) -> int | None:
    """Where a seekable object is, or None (it cannot seek, or cannot tell now)."""
    try:
        return file.tell() if file.seekable() else None
    except (OSError, ValueError):
        return None


class ThreadFile(Generic[AnyStr]):
    """An open file object whose calls run on worker threads (or in the executor given to wrap()),
    one at a time, in the order they were made: aiofiles' way, for objects the engine cannot
    serve. A call that has started cannot be recalled: a cancelled caller waits for it to end
    before CancelledError reaches it, and the bytes (or text) a cancelled read took go back when
    the object can seek, for the next read."""

    def __init__(self, file: IO[AnyStr], executor: Executor | None = None) -> None:
        self._file: IO[AnyStr] = file
        self._executor = executor
        self._serial = Serial()

    def _start(self, func: Callable[..., _T], *args: Any) -> asyncio.Future[_T]:
        executor = self._executor
        return on_thread(func, *args) if executor is None else run_in(executor, func, *args)

    async def _call(self, func: Callable[..., _T], *args: Any) -> _T:
        return await self._serial.run(self._run(func, args))

    async def _run(self, func: Callable[..., _T], args: tuple[Any, ...]) -> _T:
        return await change(self._start(func, *args))

    async def _read(self, func: Callable[..., _T], *args: Any) -> _T:
        return await self._serial.run(self._run_read(func, args))

    async def _run_read(self, func: Callable[..., _T], args: tuple[Any, ...]) -> _T:
        file = self._file

        def read() -> tuple[int | None, _T]:
            start = _position(file)
            return start, func(*args)

        running = self._start(read)
        cancelled = await outlast(running)
        if cancelled is not None:
            if not running.cancelled() and running.exception() is None:
                start = running.result()[0]
                if start is not None:
                    # Nothing lost: the next read finds what this one took.
                    await outlast(self._start(file.seek, start))
            raise cancelled
        return running.result()[1]

    # Plain attributes and queries, as in aiofiles (the four answers can also be awaited).

    @property
    def name(self) -> Any:
        return self._file.name

    @property
    def mode(self) -> str:
        return self._file.mode

    @property
    def closed(self) -> bool:
        return self._file.closed

    def fileno(self) -> int:
        return self._file.fileno()

    def readable(self) -> Flag:
        return FLAGS[self._file.readable()]

    def writable(self) -> Flag:
        return FLAGS[self._file.writable()]

    def seekable(self) -> Flag:
        return FLAGS[self._file.seekable()]

    def isatty(self) -> Flag:
        return FLAGS[self._file.isatty()]

    def __repr__(self) -> str:
        return f"<vorrel.{type(self).__name__} wrapping {self._file!r}>"

    # Calls on worker threads.

    async def read(self, size: int | None = -1) -> AnyStr:
        return await self._read(self._file.read, size)

    async def readline(self, size: int | None = -1) -> AnyStr:
        return await self._read(self._file.readline, size)

    async def readlines(self, hint: int | None = -1) -> list[AnyStr]:
        return await self._read(self._file.readlines, hint)

    async def write(self, data: AnyStr) -> int:
        return await self._call(self._file.write, data)

    async def writelines(self, lines: Iterable[AnyStr]) -> None:
        await self._call(self._file.writelines, lines)

    async def seek(self, offset: int, whence: int = 0) -> int:
        return await self._call(self._file.seek, offset, whence)

    async def tell(self) -> int:
        return await self._call(self._file.tell)

    async def truncate(self, size: int | None = None) -> int:
        return await self._call(self._file.truncate, size)

    async def flush(self) -> None:
        await self._call(self._file.flush)

    async def close(self) -> None:
        with shielded():  # a cancelled task's file still closes
            await self._call(self._file.close)

    async def aclose(self) -> None:
        """close(), by the name contextlib.aclosing() and anyio's resources call."""
        await self.close()

    def __aiter__(self) -> ThreadFile[AnyStr]:
        return self

    async def __anext__(self) -> AnyStr:
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def __aenter__(self) -> ThreadFile[AnyStr]:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()


class ThreadBinaryFile(ThreadFile[bytes]):
    """A binary file object served by worker threads (see ThreadFile)."""

    @property
    def _buffered(self) -> io.BufferedReader:
        # What the object is asked for: the calls of the built-in's binary files (another object
        # raises what it raises for a call it lacks, as with aiofiles).
        return cast(io.BufferedReader, self._file)

    async def read1(self, size: int = -1) -> bytes:
        return await self._read(self._buffered.read1, size)

    async def readall(self) -> bytes:
        return await self._read(self._file.read)

    async def readinto(self, buffer: bytearray | memoryview) -> int:
        return await self._call(self._buffered.readinto, buffer)

    async def peek(self, size: int = 0) -> bytes:
        return await self._call(self._buffered.peek, size)

    def detach(self) -> io.RawIOBase:
        """The object's own detach(), as aiofiles calls it (a plain method)."""
        return self._buffered.detach()

    async def __aenter__(self) -> ThreadBinaryFile:
        return self

    def __aiter__(self) -> ThreadBinaryFile:
        return self


class ThreadTextFile(ThreadFile[str]):
    """A text file object served by worker threads (see ThreadFile)."""

    @property
    def _text(self) -> io.TextIOWrapper:
        return cast(io.TextIOWrapper, self._file)

    @property
    def encoding(self) -> str:
        return self._text.encoding

    @property
    def errors(self) -> str | None:
        return self._text.errors

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        return self._text.newlines

    @property
    def line_buffering(self) -> bool:
        return self._text.line_buffering

    def detach(self) -> io.BufferedIOBase:
        """The object's own detach(), as aiofiles calls it (a plain method)."""
        return cast(io.BufferedIOBase, self._text.detach())

    async def __aenter__(self) -> ThreadTextFile:
        return self

    def __aiter__(self) -> ThreadTextFile:
        return self


def _engine_file(file: object, executor: Executor | None) -> BinaryFile | None:
    """A BinaryFile that takes over the descriptor of `file`, or None when the engine cannot serve
    it (no descriptor, closed, a buffered file over a pipe)."""
    if isinstance(file, io.FileIO):
        if file.closed:
            return None
        return BinaryFile(file, 1, executor=executor)  # unbuffered, as the object is
    if type(file) not in _BUFFERED:
        return None
    buffered: io.BufferedReader = file  # type: ignore[assignment]
    raw = buffered.raw
    if not isinstance(raw, io.FileIO) or raw.closed or not raw.seekable():
        return None
    buffered.flush()
    raw.seek(buffered.tell())  # the position the object's caller sees, read-ahead and all
    blksize = getattr(raw, "_blksize", 0)
    size = blksize if blksize > 1 else io.DEFAULT_BUFFER_SIZE
    return BinaryFile(raw, size, executor=executor, holds=buffered)


@overload
def wrap(
    file: io.TextIOBase | TextIO, *, loop: asyncio.AbstractEventLoop | None = None, executor: Executor | None = None
) -> ThreadTextFile: ...


@overload
def wrap(
    file: io.BufferedIOBase | io.RawIOBase | BinaryIO,
    *,
    loop: asyncio.AbstractEventLoop | None = None,
    executor: Executor | None = None,
) -> BinaryFile | ThreadBinaryFile: ...


def wrap(
    file: io.TextIOBase | TextIO | io.BufferedIOBase | io.RawIOBase | BinaryIO,
    *,
    loop: asyncio.AbstractEventLoop | None = None,
    executor: Executor | None = None,
) -> Union[BinaryFile, ThreadBinaryFile, ThreadTextFile]:
    """An open file object made asynchronous, as aiofiles.threadpool.wrap(): `file` is taken
    over, and closing the result closes it.

    A binary file with a descriptor the engine can serve (io.FileIO; io.BufferedReader,
    BufferedWriter or BufferedRandom over a file that can seek) gives a BinaryFile, as
    vorrel.open does: the object's buffered writes are written first (on the calling thread) and
    the BinaryFile goes on from the object's position; use the result, not the object, from then
    on. Other objects (text files, io.BytesIO, buffered pipes) keep serving their own calls, on
    worker threads (or `executor`): a ThreadTextFile or ThreadBinaryFile. Anything else raises
    TypeError, as aiofiles does. `loop` is accepted as aiofiles accepts it."""
    if isinstance(file, io.TextIOBase):
        return ThreadTextFile(file, executor)  # type: ignore[arg-type]
    if isinstance(file, (io.BufferedIOBase, io.RawIOBase)):
        served = _engine_file(file, executor)
        if served is not None:
            return served
        return ThreadBinaryFile(file, executor)  # type: ignore[arg-type]
    raise TypeError(f"Unsupported io type: {file}.")
