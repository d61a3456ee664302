"""Binary files of vorrel.open: the asynchronous counterpart of BufferedReader, BufferedWriter
and BufferedRandom.

The descriptor belongs to an io.FileIO (vorrel._open tells how it is opened), which gives the
file its name, mode, close-on-exec and closefd behaviour; the I/O itself goes through an
AsyncFile over that descriptor. Regular files use positional reads and writes at a position kept here;
files that cannot seek (pipes, FIFOs, terminals) go through the engine's stream reads and
writes, which read what has arrived and write everything, in the order they were issued.

A read buffer lets readline() and iteration take many lines from one read of the engine, and a
write buffer gathers small writes into one; flush() hands buffered bytes to the operating
system, fsync() and datasync() make them durable.
"""

from __future__ import annotations

import asyncio
import io
import os
from operator import index
from typing import TYPE_CHECKING, AnyStr, Awaitable, Callable, Iterable, TypeVar, Union

from _vorrel import AsyncFile
from vorrel._fs_calls import change, on_thread
from vorrel.os import _ring

__all__ = ["BinaryFile"]

T = TypeVar("T")

if TYPE_CHECKING:
    from array import array
    from mmap import mmap

# The buffers the built-in files take (typeshed names them the same).
ReadableBuffer = Union[bytes, bytearray, memoryview, "array[int]", "mmap"]
WritableBuffer = Union[bytearray, memoryview, "array[int]", "mmap"]

_UNSUPPORTED_WHENCE = "whence value {} unsupported"


def _size_argument(size: int | None) -> int:
    """-1 for None, the integer otherwise, with the built-in's error for other types."""
    if size is None:
        return -1
    try:
        return index(size)
    except TypeError:
        raise TypeError(f"argument should be integer or None, not '{type(size).__name__}'") from None


async def _read_lines(readline: Callable[[], Awaitable[AnyStr]], hint: int) -> list[AnyStr]:
    """readlines() of both file types: lines until end of file, or until they hold more than
    `hint` bytes or characters (when it is positive)."""
    lines: list[AnyStr] = []
    total = 0
    while True:
        line = await readline()
        if not line:
            return lines
        lines.append(line)
        total += len(line)
        if 0 < hint < total:
            return lines


async def _engine(future: "asyncio.Future[T]") -> T:
    """The engine's result. The engine fails it as the built-in file fails (the file is adopted
    with system errors), so nothing is left to translate."""
    return await future


def _invalid_argument() -> OSError:
    import errno

    return OSError(errno.EINVAL, os.strerror(errno.EINVAL))


class BinaryFile:
    """A file opened by vorrel.open in a binary mode ("rb", "wb", "r+b", "ab", "xb", ...).

    Every I/O method is a coroutine with the result and the effect of the built-in file's
    method of the same name. Calls on one file are meant to be awaited one after the other
    (as with the built-in file); read_at() and write_at() may have many in flight at once.
    """

    def __init__(self, raw: io.FileIO, buffer_size: int, *, _engine: AsyncFile | None = None) -> None:
        self._raw = raw
        self._fd = raw.fileno()
        self._seekable = raw.seekable()
        self._readable = raw.readable()
        self._writable = raw.writable()
        self._append = "a" in raw.mode
        self._file = _engine or AsyncFile._adopt(self._fd, self._append, False, system_errors=True)
        self._chunk = max(1, buffer_size)
        # raw.tell() is where the descriptor is: 0, the end in append mode, anywhere for a
        # descriptor given by the caller.
        self._pos = raw.tell() if self._seekable else 0
        # Unread bytes: _rbuf[_roff:] lies at file offset _pos.
        self._rbuf = b""
        self._roff = 0
        # Unwritten bytes: _wbuf goes to file offset _pos - len(_wbuf).
        self._wbuf = bytearray()
        self._closed = False

    # Plain attributes and queries, as on the built-in file.

    @property
    def name(self) -> str | bytes | int:
        return self._raw.name  # type: ignore[no-any-return]

    @property
    def mode(self) -> str:
        return self._raw.mode

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def raw(self) -> io.FileIO:
        return self._raw

    def fileno(self) -> int:
        self._check_open("I/O operation on closed file")
        return self._fd

    def readable(self) -> bool:
        self._check_open("I/O operation on closed file")
        return self._readable

    def writable(self) -> bool:
        self._check_open("I/O operation on closed file")
        return self._writable

    def seekable(self) -> bool:
        self._check_open("I/O operation on closed file")
        return self._seekable

    def isatty(self) -> bool:
        self._check_open("I/O operation on closed file")
        return self._raw.isatty()

    def __repr__(self) -> str:
        return f"<vorrel.BinaryFile name={self._raw.name!r} mode={self.mode!r}>"

    # Checks with the built-in's messages.

    def _check_open(self, message: str) -> None:
        if self._closed:
            raise ValueError(message)

    def _check_readable(self, what: str, unsupported: str = "read") -> None:
        self._check_open(f"{what} of closed file")
        if not self._readable:
            raise io.UnsupportedOperation(unsupported)

    def _check_writable(self, what: str) -> None:
        if not self._writable:
            raise io.UnsupportedOperation(what)

    # Engine access.

    async def _read_raw(self, size: int, at: int) -> bytes:
        """One engine read of up to `size` bytes at `at` (from a stream: whatever has
        arrived, at least one byte before end of file)."""
        if self._seekable:
            return await _engine(self._file.read_at(size, at))
        return await _engine(self._file._read_some(size))

    async def _read_upto(self, size: int, at: int) -> bytes:
        """`size` bytes from `at`, fewer only at end of file."""
        if self._seekable:
            # The engine continues short positional reads up to end of file.
            return await _engine(self._file.read_at(size, at))
        return await _engine(self._file.read(size))

    async def _read_to_end(self, at: int) -> bytes:
        if not self._seekable:
            return await _engine(self._file.read(-1))  # a stream: until its writers are gone
        remaining = os.fstat(self._fd).st_size - at
        if remaining > 0:
            return await _engine(self._file.read_at(remaining, at))
        # Sizes that say nothing (/proc files of size 0): read until a read brings nothing.
        parts: list[bytes] = []
        while True:
            data = await self._read_raw(max(self._chunk, 65536), at)
            if not data:
                return b"".join(parts)
            parts.append(data)
            at += len(data)

    def _take(self, end: int) -> bytes:
        """Consumes the buffered bytes up to index `end` of the read buffer."""
        data = self._rbuf[self._roff : end]
        self._roff = end
        self._pos += len(data)
        return data

    def _buffered(self) -> int:
        return len(self._rbuf) - self._roff

    def _drop_read_buffer(self) -> None:
        self._rbuf = b""
        self._roff = 0

    async def _flush_writes(self) -> None:
        if not self._wbuf:
            return
        data = bytes(self._wbuf)
        # On failure the bytes stay buffered, and the next flush (or close) tries again, as
        # with the built-in file.
        await self._write_out(data, self._pos - len(data))
        del self._wbuf[: len(data)]

    async def _write_out(self, data: bytes, at: int) -> None:
        if self._append and self._seekable:
            # O_APPEND puts every write at the end, which is then where the position is.
            await _engine(self._file.write(data))
            self._pos = os.fstat(self._fd).st_size
        elif self._seekable:
            await _engine(self._file.write_at(data, at))
        else:
            await _engine(self._file.write(data))

    # Reading.

    async def read(self, size: int | None = -1) -> bytes:
        """Up to `size` bytes (all of them to end of file when negative or None)."""
        self._check_readable("read")
        size = _size_argument(size)
        if self._wbuf:
            await self._flush_writes()
        available = self._buffered()
        if 0 <= size <= available:
            return self._take(self._roff + size)
        head = self._take(len(self._rbuf))
        self._drop_read_buffer()
        want = size - len(head)
        if size < 0 or want >= self._chunk:
            if size < 0:
                rest = await self._read_to_end(self._pos)
            else:
                rest = await self._read_upto(want, self._pos)
            self._pos += len(rest)
        else:
            # A small read fills the buffer; a stream is read only until `want` bytes are there.
            self._rbuf = await self._read_raw(self._chunk, self._pos)
            while not self._seekable and 0 < len(self._rbuf) < want:
                more = await self._read_raw(self._chunk, 0)
                if not more:
                    break
                self._rbuf += more
            rest = self._take(min(len(self._rbuf), want))
        return head + rest if head else rest

    async def read1(self, size: int | None = -1) -> bytes:
        """Up to `size` bytes with at most one read of the file."""
        self._check_readable("read", "read1")
        size = index(size)
        if self._wbuf:
            await self._flush_writes()
        if self._buffered():
            end = len(self._rbuf) if size < 0 else min(len(self._rbuf), self._roff + size)
            return self._take(end)
        if size == 0:
            return b""
        self._drop_read_buffer()
        data = await self._read_raw(self._chunk if size < 0 else size, self._pos)
        self._pos += len(data)
        return data

    async def readinto(self, buffer: WritableBuffer) -> int:
        self._check_readable("readinto")
        with memoryview(buffer) as view, view.cast("B") as target:
            data = await self.read(len(target))
            target[: len(data)] = data
        return len(data)

    async def readinto1(self, buffer: WritableBuffer) -> int:
        self._check_readable("readinto")
        with memoryview(buffer) as view, view.cast("B") as target:
            data = await self.read1(len(target))
            target[: len(data)] = data
        return len(data)

    async def readline(self, size: int | None = -1) -> bytes:
        """One line, its b"\\n" included (at most `size` bytes when size >= 0)."""
        size = _size_argument(size)
        if size == 0:
            return b""  # asks nothing of the file, even a closed one (as the built-in)
        self._check_readable("readline")
        if self._wbuf:
            await self._flush_writes()
        searched = self._roff
        while True:
            newline = self._rbuf.find(b"\n", searched)
            if newline >= 0:
                end = newline + 1
                if 0 <= size < end - self._roff:
                    end = self._roff + size
                return self._take(end)
            if 0 <= size <= self._buffered():
                return self._take(self._roff + size)
            searched = len(self._rbuf)
            chunk = await self._read_raw(self._chunk, self._pos + self._buffered())
            if not chunk:
                return self._take(len(self._rbuf))
            searched -= self._roff
            self._rbuf = self._rbuf[self._roff :] + chunk if self._roff < len(self._rbuf) else chunk
            self._roff = 0

    async def readlines(self, hint: int | None = -1) -> list[bytes]:
        self._check_open("I/O operation on closed file.")
        return await _read_lines(self.readline, _size_argument(hint))

    def __aiter__(self) -> BinaryFile:
        return self

    async def __anext__(self) -> bytes:
        newline = self._rbuf.find(b"\n", self._roff)
        if newline >= 0 and not self._closed:
            # readline()'s first step, inline: one coroutine per line instead of two.
            return self._take(newline + 1)
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    # Writing.

    async def write(self, data: ReadableBuffer) -> int:
        """Buffers `data` (any bytes-like object); returns its length."""
        self._check_open("write to closed file")
        self._check_writable("write")
        with memoryview(data) as view:
            length = view.nbytes
            if self._rbuf:
                self._drop_read_buffer()  # the position stays where reading left it
            if not self._wbuf and length >= self._chunk:
                await self._write_out(view.tobytes(), self._pos)
                if not self._append:
                    self._pos += length
                return length
            self._wbuf += view
        self._pos += length
        if len(self._wbuf) >= self._chunk:
            await self._flush_writes()
        return length

    async def writelines(self, lines: Iterable[ReadableBuffer]) -> None:
        self._check_open("I/O operation on closed file.")
        for line in lines:
            await self.write(line)

    async def flush(self) -> None:
        """Hands buffered bytes to the operating system (as the built-in flush() does)."""
        self._check_open("flush of closed file")
        if self._wbuf:
            await self._flush_writes()

    async def fsync(self) -> None:
        """Makes every write issued before this call durable (fsync)."""
        await self._sync(False)

    async def datasync(self) -> None:
        """Like fsync(), without metadata that reading the data does not need (fdatasync)."""
        await self._sync(True)

    async def _sync(self, data_only: bool) -> None:
        self._check_open("I/O operation on closed file")
        if self._wbuf:
            await self._flush_writes()
        # The engine starts the sync once every write issued before it (write_at too) is done.
        await _engine(self._file._sync(data_only))

    # Positioning.

    async def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        self._check_open("seek of closed file")
        offset = index(offset)
        whence = index(whence)
        if whence not in (os.SEEK_SET, os.SEEK_CUR, os.SEEK_END, os.SEEK_DATA, os.SEEK_HOLE):
            raise ValueError(_UNSUPPORTED_WHENCE.format(whence))
        if not (-(1 << 63) <= offset < (1 << 63)):
            raise ValueError("cannot fit 'int' into an offset-sized integer")
        if not self._seekable:
            raise OSError(29, os.strerror(29))  # ESPIPE, as lseek reports it
        if self._wbuf:
            await self._flush_writes()
        if whence == os.SEEK_SET:
            target = offset
        elif whence == os.SEEK_CUR:
            target = self._pos + offset
        elif whence == os.SEEK_END:
            target = os.fstat(self._fd).st_size + offset
        else:
            target = os.lseek(self._fd, offset, whence)  # holes and data need the file system
        if target < 0:
            raise _invalid_argument()
        # A target inside the read buffer keeps the buffer.
        buffer_start = self._pos - self._roff
        if self._rbuf and buffer_start <= target <= buffer_start + len(self._rbuf):
            self._roff = target - buffer_start
        else:
            self._drop_read_buffer()
        self._pos = target
        return target

    async def tell(self) -> int:
        """The position. In append mode, after a write has reached the file, the end of the
        file (where the descriptor is): the built-in reports the position before the write
        plus its length when the write bypassed its buffer."""
        self._check_open("I/O operation on closed file")
        if not self._seekable:
            raise OSError(29, os.strerror(29))
        return self._pos

    async def truncate(self, size: int | None = None) -> int:
        """Cuts or extends the file to `size` bytes (the position by default); the position
        does not move."""
        self._check_open("truncate of closed file")
        self._check_writable("truncate")
        if self._wbuf:
            await self._flush_writes()
        size = self._pos if size is None else index(size)
        if not self._seekable:
            raise OSError(29, os.strerror(29))
        # Through the ring where it takes ftruncate, on a worker thread otherwise. Once started
        # it runs to its end: a cancelled caller waits for it (the file has its new size, or
        # the call failed) before CancelledError is raised.
        truncating = _ring.truncate(self._fd, size)
        if truncating is None:
            await change(on_thread(os.ftruncate, self._fd, size))
        else:
            try:
                await change(truncating)
            except _ring.FAILED as exc:
                code = _ring.errno_of(exc)
                raise OSError(code, os.strerror(code)) from None
        self._drop_read_buffer()
        return size

    # Positional I/O: no buffer, no position, many in flight.

    def read_at(self, size: int, offset: int) -> asyncio.Future[bytes]:
        """Up to `size` bytes at `offset`; one engine operation, the position does not move.
        Bytes still in the write buffer are not seen: flush() first."""
        self._check_readable("read")
        return self._file.read_at(size, offset)

    def write_at(self, data: ReadableBuffer, offset: int) -> asyncio.Future[int]:
        """Writes `data` at `offset`; one engine operation, the position does not move.
        In append mode the kernel puts the bytes at the end of the file."""
        self._check_open("write to closed file")
        self._check_writable("write")
        return self._file.write_at(data, offset)

    # Closing.

    async def close(self) -> None:
        """Flushes, then closes (also when the flush fails). Closing twice does nothing."""
        if self._closed:
            return
        try:
            if self._wbuf:
                await self._flush_writes()
        finally:
            self._closed = True
            self._drop_read_buffer()
            try:
                await self._file.close()
            finally:
                self._raw.close()

    async def __aenter__(self) -> BinaryFile:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()
