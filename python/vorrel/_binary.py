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
import errno
import io
import os
import sys
from concurrent.futures import Executor
from operator import index
from typing import TYPE_CHECKING, Iterable

from _vorrel import AsyncFile
from vorrel._arguments import c_int, c_ssize, size_or_none
from vorrel._flag import FLAGS, Flag
from vorrel import _fs_calls
from vorrel._fs_calls import change, on_thread, outlast, run_in, shielded
from vorrel._serial import Serial
from vorrel.os import _ring

__all__ = ["BinaryFile"]

if TYPE_CHECKING:
    # The buffers the built-in files take: any object of the buffer protocol.
    from _typeshed import ReadableBuffer
    from _typeshed import WriteableBuffer as WritableBuffer

_UNSUPPORTED_WHENCE = "whence value {} unsupported"
_DETACHED = "raw stream has been detached"


def _not_readable(what: str, size: object) -> io.UnsupportedOperation:
    """The refusal of read or read1 on a file that does not read. From CPython 3.12 the built-in
    converts the size to a C int first, and its errors come before the refusal."""
    if sys.version_info >= (3, 12):
        c_int(size)  # type: ignore[arg-type]
    return io.UnsupportedOperation(what)


def _bytes_view(data: ReadableBuffer) -> memoryview:
    try:
        return memoryview(data)
    except TypeError:
        raise TypeError(f"a bytes-like object is required, not '{type(data).__name__}'") from None


def _writable_view(buffer: WritableBuffer, what: str) -> memoryview:
    """`buffer` as bytes that can be filled in place, refused as the built-in refuses it."""
    try:
        view = memoryview(buffer)
    except TypeError:
        view = None
    if view is None or view.readonly or not view.c_contiguous:
        if view is not None:
            view.release()
        raise TypeError(f"{what}() argument must be read-write bytes-like object, not {type(buffer).__name__}")
    with view:
        return view.cast("B")


def _invalid_argument() -> OSError:
    return OSError(errno.EINVAL, os.strerror(errno.EINVAL))


class BinaryFile:
    """A file opened by vorrel.open in a binary mode ("rb", "wb", "r+b", "ab", "xb", ...).

    Every I/O method is a coroutine with the result and the effect of the built-in file's
    method of the same name. Calls made by several tasks run one after another in the order
    they were made, as the built-in file's calls do under its lock; read_at() and write_at()
    bypass the buffers and may have many in flight at once.

    A cancelled call leaves the file consistent: a read consumes nothing it does not return
    (bytes that reached a stream for it go to the next read, and a stream read left in flight
    is taken by the next read), and a write handed to the kernel is finished first, its bytes
    counted as written, the rest kept buffered.
    """

    def __init__(
        self,
        raw: io.FileIO,
        buffer_size: int,
        *,
        engine: AsyncFile | None = None,
        executor: Executor | None = None,
        holds: object = None,
    ) -> None:
        """A file over `raw`'s descriptor, whose I/O goes through `engine` (by default an
        AsyncFile over the same descriptor, which fails as the os module does). What does not go
        through the engine runs on vorrel's worker threads, or in `executor` when one is given.
        `holds` is kept alive with the file (a wrapped buffered file, whose finalizer would
        otherwise close the descriptor)."""
        self._raw = raw
        self._holds = holds
        self._fd = raw.fileno()
        self._seekable = raw.seekable()
        self._readable = raw.readable()
        self._writable = raw.writable()
        self._executor = executor
        self._append = "a" in raw.mode
        self._engine = engine or AsyncFile._adopt(self._fd, self._append, False, system_errors=True)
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
        self._detached = False
        # A stream read whose caller was cancelled, still in flight: the next read's first bytes.
        self._pending: asyncio.Future[bytes] | None = None
        # Calls from several tasks run one after another, in call order.
        self._serial = Serial()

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

    # The four answers are Flags: plain truth values that can also be awaited, as in aiofiles.

    def readable(self) -> Flag:
        if self._readable:
            self._check_open("I/O operation on closed file")
        return FLAGS[self._readable]

    def writable(self) -> Flag:
        if self._writable:
            self._check_open("I/O operation on closed file")
        return FLAGS[self._writable]

    def seekable(self) -> Flag:
        self._check_open("I/O operation on closed file")
        return FLAGS[self._seekable]

    def isatty(self) -> Flag:
        self._check_open("I/O operation on closed file")
        return FLAGS[self._raw.isatty()]

    def __repr__(self) -> str:
        return f"<vorrel.BinaryFile name={self._raw.name!r} mode={self.mode!r}>"

    # Checks with the built-in's messages.

    def _check_open(self, message: str) -> None:
        if self._closed:
            raise self._closed_error(message)

    def _closed_error(self, message: str) -> ValueError:
        return ValueError(_DETACHED if self._detached else message)

    def _check_readable(self, what: str, unsupported: str = "read") -> None:
        self._check_open(f"{what} of closed file")
        if not self._readable:
            raise io.UnsupportedOperation(unsupported)

    def _check_writable(self, what: str) -> None:
        if not self._writable:
            raise io.UnsupportedOperation(what)

    # Engine access.

    async def _arrival(self, size: int) -> bytes:
        """What has arrived on a stream, up to `size` bytes (b"" at end of file). The engine
        read of a caller that is cancelled stays in flight as the file's pending read, and the
        next read takes its bytes first: nothing that arrives is dropped."""
        reading = self._pending
        if reading is None:
            reading = self._engine._read_some(size)
        if not reading.done():
            self._pending = reading
            try:
                await asyncio.shield(reading)
            except _fs_calls.CANCELLED:
                if reading.cancelled():
                    self._pending = None
                raise
            except Exception:  # noqa: BLE001 - raised below, by awaiting the future
                pass
        self._pending = None
        return await reading

    async def _fill(self, size: int) -> bool:
        """Adds the file's next bytes (up to `size`; from a stream, what has arrived) to the
        read buffer; False at end of file. Nothing changes until the read is done, so a
        cancelled fill consumes nothing."""
        if self._seekable:
            chunk = await self._engine.read_at(size, self._pos + len(self._rbuf) - self._roff)
        else:
            chunk = await self._arrival(size)
        if not chunk:
            return False
        self._rbuf = self._rbuf[self._roff :] + chunk if self._roff < len(self._rbuf) else chunk
        self._roff = 0
        return True

    async def _read_to_end(self, at: int, head: bytes = b"") -> bytes:
        """`head`, then the bytes of a regular file from `at` to its end."""
        remaining = os.fstat(self._fd).st_size - at
        if remaining > 0:
            return await self._read_after(head, remaining, at)
        # Sizes that say nothing (/proc files of size 0): read until a read brings nothing.
        parts: list[bytes] = [head] if head else []
        while True:
            data = await self._engine.read_at(max(self._chunk, 65536), at)
            if not data:
                return b"".join(parts)
            parts.append(data)
            at += len(data)

    async def _read_stream(self, size: int) -> bytes:
        """`size` bytes of a stream (all of them until end of file when negative), fewer only
        at end of file, gathered arrival by arrival. A call that ends early (cancelled, or an
        error) leaves what arrived in the read buffer for the next read."""
        have = self._buffered()
        parts: list[bytes] = []
        try:
            while size < 0 or have < size:
                wanted = 65536 if size < 0 else min(size - have, 65536)
                chunk = await self._arrival(max(self._chunk, wanted))
                if not chunk:
                    break
                parts.append(chunk)
                have += len(chunk)
        except BaseException:
            if parts:
                self._rbuf = b"".join([self._rbuf[self._roff :], *parts])
                self._roff = 0
            raise
        data = b"".join([self._rbuf[self._roff :], *parts])
        self._drop_read_buffer()
        if 0 <= size < len(data):
            data, self._rbuf = data[:size], data[size:]
        self._pos += len(data)
        return data

    def _read_after(self, head: bytes, size: int, at: int) -> asyncio.Future[bytes]:
        """`head` followed by up to `size` bytes at `at`: the engine reads into the bytes
        object it returns, so a big read is never copied again here."""
        if head:
            return self._engine._read_at_after(head, size, at)
        return self._engine.read_at(size, at)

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
        """Hands the write buffer to the operating system. A short write is continued; what
        reached the file leaves the buffer, and after an error the rest stays buffered for the
        next flush (or close) to try again, as with the built-in file."""
        while self._wbuf:
            # The engine has copied the bytes by the time the call returns.
            written, cancelled = await self._write_part(self._wbuf, self._pos - len(self._wbuf), False)
            del self._wbuf[:written]
            if self._append and self._seekable:
                # O_APPEND put the bytes at the end, where the position then is.
                self._pos = os.fstat(self._fd).st_size + len(self._wbuf)
            if cancelled is not None:
                raise cancelled

    async def _write_through(self, data: memoryview) -> None:
        """Writes `data` at the position, past the buffer; the kernel reads it where it is,
        without a copy. When a short write ends in an error, the position is past what was
        written and the error is raised."""
        done = 0
        while done < len(data):
            # Released on the way out, an error's too: a traceback kept by the caller (a task
            # holds its exception) does not keep the caller's buffer from being resized.
            with data[done:] as part:
                written, cancelled = await self._write_part(part, self._pos, True)
            done += written
            self._pos = os.fstat(self._fd).st_size if self._append and self._seekable else self._pos + written
            if cancelled is not None:
                # Nothing is lost: what the kernel did not take waits for the next flush.
                self._wbuf += data[done:]
                self._pos += len(data) - done
                raise cancelled

    async def _write_part(
        self, data: ReadableBuffer, at: int, held: bool
    ) -> tuple[int, BaseException | None]:
        """One engine write of `data` at `at`: (the count it wrote, the CancelledError the caller
        was given meanwhile, or None); the kernel's error when it wrote nothing. A `held` write sends
        `data` from where it is, which the engine holds until the write ends; otherwise the
        engine copies it. A write handed to the kernel cannot be taken back, so a cancelled
        caller waits for its end first: its count is then applied before CancelledError is
        raised, and the error, if any, superseded."""
        # O_APPEND puts every write at the end; a stream writes in its own order.
        at = at if self._seekable and not self._append else -1
        if held:
            writing = self._engine._write_held(data, at)
        elif at < 0:
            writing = self._engine.write(data)
        else:
            writing = self._engine.write_at(data, at)
        if not writing.done():
            try:
                cancelled = await outlast(writing)
                if cancelled is not None:
                    return (0 if writing.exception() is not None else writing.result()), cancelled
            except Exception:  # noqa: BLE001 - raised below, by awaiting the future
                pass
        written = await writing
        if not written:
            # Nothing taken and no error to tell why: trying again could only loop.
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return written, None

    # Reading. Each call takes the file's turn (see Serial); the inline first steps serve what
    # the read buffer holds, when no other call is under way.

    async def read(self, size: int | None = -1) -> bytes:
        """Up to `size` bytes (all of them to end of file when -1 or None)."""
        if not self._readable:
            raise _not_readable("read", size)
        size = size_or_none(size)
        if size < -1:
            raise ValueError("read length must be non-negative or -1")
        serial = self._serial
        if not serial.busy and 0 < size <= len(self._rbuf) - self._roff:
            return self._take(self._roff + size)
        return await serial.run(self._read(size))

    async def _read(self, size: int) -> bytes:
        self._check_open("read of closed file")
        if self._wbuf:
            await self._flush_writes()
        available = self._buffered()
        if 0 <= size <= available:
            return self._take(self._roff + size)
        if not self._seekable:
            return await self._read_stream(size)
        at = self._pos + available
        want = size - available
        if 0 <= want < self._chunk:
            await self._fill(self._chunk)
            return self._take(self._roff + min(size, self._buffered()))
        # Past a buffer's worth, one read of all of it (of the rest of the file for size < 0),
        # into the bytes returned, after what the buffer held. The engine continues short
        # positional reads up to end of file.
        head = self._rbuf[self._roff :]
        after = b""
        if size < 0:
            data = await self._read_to_end(at, head)
        else:
            data = await self._read_after(head, want, at)
            # The built-in reads whole buffers past its buffer and the rest through it, which
            # keeps what follows buffered (read1 returns it): the same bytes are buffered here.
            part = want % self._chunk
            if part and len(data) == size:
                after = await self._engine.read_at(self._chunk - part, at + want)
        # Nothing is consumed before the reads are done: a cancelled read leaves all in place.
        self._rbuf = after
        self._roff = 0
        self._pos += len(data)
        return data

    async def read1(self, size: int = -1) -> bytes:
        """Up to `size` bytes with at most one read of the file."""
        if not self._readable:
            raise _not_readable("read1", size)
        size = c_ssize(size)
        return await self._serial.run(self._read1(size))

    async def _read1(self, size: int) -> bytes:
        self._check_open("read of closed file")
        if self._wbuf:
            await self._flush_writes()
        if self._buffered():
            end = len(self._rbuf) if size < 0 else min(len(self._rbuf), self._roff + size)
            return self._take(end)
        if size == 0:
            return b""
        if not self._seekable:
            await self._fill(self._chunk if size < 0 else size)
            return self._take(len(self._rbuf) if size < 0 else min(len(self._rbuf), self._roff + size))
        data: bytes = await self._engine.read_at(self._chunk if size < 0 else size, self._pos)
        self._drop_read_buffer()
        self._pos += len(data)
        return data

    async def readall(self) -> bytes:
        """The bytes up to the end of the file, as FileIO.readall() (aiofiles' files of
        buffering=0 have it): read() with no size."""
        return await self.read()

    async def peek(self, size: int = 0) -> bytes:
        """The bytes at the position that the read buffer holds, without consuming them, as the
        built-in's peek(): when it holds none, one read of the file fills it first; b"" only at
        the end of the file. `size` is not a limit (the built-in ignores it too)."""
        if not self._readable:
            raise io.UnsupportedOperation("peek")
        c_ssize(size)
        return await self._serial.run(self._peek())

    async def _peek(self) -> bytes:
        self._check_open("peek of closed file")
        if self._writable:
            await self._flush()  # as the built-in's read-write file: writes out, reads afresh
        if not self._buffered():
            await self._fill(self._chunk)
        return self._rbuf[self._roff :]

    async def readinto(self, buffer: WritableBuffer) -> int:
        """Fills `buffer` as read(len(buffer)) would and returns the count. Past a buffer's
        worth, the kernel reads into `buffer` itself, with no copy."""
        if not self._readable:
            raise io.UnsupportedOperation("read")
        with _writable_view(buffer, "readinto") as target:
            self._check_open("readinto of closed file")
            if self._seekable and len(target) - self._buffered() >= self._chunk:
                return await self._serial.run(self._readinto(target))
            data = await self.read(len(target))
            target[: len(data)] = data
        return len(data)

    async def _readinto(self, target: memoryview) -> int:
        self._check_open("read of closed file")
        if self._wbuf:
            await self._flush_writes()
        head = self._buffered()
        target[:head] = self._rbuf[self._roff :]
        with target[head:] as rest:
            n = await self._filled(self._engine._read_at_into(rest, self._pos + head))
        # Nothing is consumed before the read is done: a cancelled call leaves all in place.
        self._drop_read_buffer()
        self._pos += head + n
        return head + n

    async def readinto1(self, buffer: WritableBuffer) -> int:
        if not self._readable:
            raise io.UnsupportedOperation("read1")
        with _writable_view(buffer, "readinto1") as target:
            self._check_open("readinto of closed file")
            data = await self.read1(len(target))
            target[: len(data)] = data
        return len(data)

    async def readline(self, size: int | None = -1) -> bytes:
        """One line, its b"\\n" included (at most `size` bytes when size >= 0)."""
        size = size_or_none(size)
        serial = self._serial
        if size < 0 and not serial.busy:
            newline = self._rbuf.find(b"\n", self._roff)
            if newline >= 0:
                return self._take(newline + 1)
        if not self._readable:
            if size == 0:
                return b""  # asks nothing of the file, even a closed one (as the built-in)
            raise io.UnsupportedOperation("read")
        return await serial.run(self._readline(size))

    async def _readline(self, size: int) -> bytes:
        self._check_open("readline of closed file")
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
            searched = self._buffered()  # where the search goes on once the buffer is refilled
            if not await self._fill(self._chunk):
                return self._take(len(self._rbuf))

    async def readlines(self, hint: int | None = -1) -> list[bytes]:
        hint = size_or_none(hint)
        self._check_open("I/O operation on closed file.")
        if not self._readable:
            raise io.UnsupportedOperation("read")
        return await self._serial.run(self._readlines(hint))

    async def _readlines(self, hint: int) -> list[bytes]:
        """Lines until end of file, or until they hold more than `hint` bytes (when it is
        positive). A call that ends early gives the lines it had back to the read buffer."""
        lines: list[bytes] = []
        total = 0
        try:
            while True:
                line = await self._readline(-1)
                if not line:
                    return lines
                lines.append(line)
                total += len(line)
                if 0 < hint < total:
                    return lines
        except BaseException:
            if lines:
                gathered = b"".join(lines)
                self._rbuf = gathered + self._rbuf[self._roff :]
                self._roff = 0
                self._pos -= len(gathered)
            raise

    def __aiter__(self) -> BinaryFile:
        return self

    async def __anext__(self) -> bytes:
        if not self._serial.busy:
            # readline()'s first step, inline: one coroutine per line instead of two.
            newline = self._rbuf.find(b"\n", self._roff)
            if newline >= 0:
                return self._take(newline + 1)
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    # Writing.

    async def write(self, data: ReadableBuffer) -> int:
        """Buffers `data` (any bytes-like object); returns its length. As with the built-in
        file, bytes of a write that fails did not reach the file (the position says how many
        did) and are not buffered. A buffer's worth or more is not copied: the kernel reads it
        from `data` while the write runs, so bytes another task changes before write() returns
        are written as they are then (as when a thread changes them during the built-in's)."""
        if not self._writable:
            raise io.UnsupportedOperation("write")
        with _bytes_view(data) as view:
            if self._closed:
                raise self._closed_error("write to closed file")
            length = view.nbytes
            if not self._serial.busy and len(self._wbuf) + length < self._chunk:
                if self._rbuf:
                    self._drop_read_buffer()  # the position stays where reading left it
                self._wbuf += view
                self._pos += length
                return length
            return await self._serial.run(self._write(view))

    async def _write(self, view: memoryview) -> int:
        if self._closed:
            raise self._closed_error("write to closed file")
        length = view.nbytes
        if self._rbuf:
            self._drop_read_buffer()
        if length >= self._chunk:
            with view.cast("B") if view.c_contiguous else memoryview(view.tobytes()) as flat:
                # As the built-in: what is buffered goes first, then the write itself, past the buffer.
                if self._wbuf:
                    try:
                        await self._flush_writes()
                    except _fs_calls.CANCELLED:
                        self._wbuf += flat  # nothing lost: it goes with the next flush
                        self._pos += length
                        raise
                await self._write_through(flat)
            return length
        self._wbuf += view
        self._pos += length
        if len(self._wbuf) >= self._chunk:
            try:
                await self._flush_writes()
            except OSError:
                # Only bytes of earlier writes stay buffered.
                untaken = min(length, len(self._wbuf))
                del self._wbuf[len(self._wbuf) - untaken :]
                self._pos -= untaken
                raise
        return length

    async def writelines(self, lines: Iterable[ReadableBuffer]) -> None:
        self._check_open("I/O operation on closed file.")
        await self._serial.run(self._writelines(lines))

    async def _writelines(self, lines: Iterable[ReadableBuffer]) -> None:
        for line in lines:
            if not self._writable:
                raise io.UnsupportedOperation("write")
            with _bytes_view(line) as view:
                await self._write(view)

    async def flush(self) -> None:
        """Hands buffered bytes to the operating system (as the built-in flush() does)."""
        await self._serial.run(self._flush())

    async def _flush(self) -> None:
        self._check_open("flush of closed file" if self._writable else "I/O operation on closed file.")
        if self._wbuf:
            await self._flush_writes()
        if self._readable and self._writable and self._seekable:
            self._drop_read_buffer()  # as the built-in's read-write file, which rewinds to the position

    async def fsync(self) -> None:
        """Makes every write issued before this call durable (fsync)."""
        await self._serial.run(self._sync(False))

    async def datasync(self) -> None:
        """Like fsync(), without metadata that reading the data does not need (fdatasync)."""
        await self._serial.run(self._sync(True))

    async def _sync(self, data_only: bool) -> None:
        self._check_open("I/O operation on closed file")
        if self._wbuf:
            await self._flush_writes()
        # The engine starts the sync once every write issued before it (write_at too) is done.
        await self._engine._sync(data_only)

    # Positioning.

    async def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        """Moves the position, with the checks and errors of the built-in file: a target that
        the file system cannot hold (lseek's EINVAL) is refused."""
        whence = c_int(whence)
        if whence not in (os.SEEK_SET, os.SEEK_CUR, os.SEEK_END, os.SEEK_DATA, os.SEEK_HOLE):
            raise ValueError(_UNSUPPORTED_WHENCE.format(whence))
        return await self._serial.run(self._seek(offset, whence))

    async def _seek(self, offset: int, whence: int) -> int:
        self._check_open("seek of closed file")
        if not self._seekable:
            raise io.UnsupportedOperation("File or stream is not seekable.")
        offset = index(offset)
        if not -(1 << 63) <= offset < 1 << 63:
            raise ValueError("cannot fit 'int' into an offset-sized integer")
        if self._rbuf and whence in (os.SEEK_SET, os.SEEK_CUR):
            # A target inside the read buffer keeps the buffer (and asks nothing of the file).
            target = offset if whence == os.SEEK_SET else self._pos + offset
            buffer_start = self._pos - self._roff
            if buffer_start <= target <= buffer_start + len(self._rbuf):
                self._roff = target - buffer_start
                self._pos = target
                return target
        if self._wbuf:
            await self._flush_writes()
        if whence in (os.SEEK_SET, os.SEEK_CUR):
            target = offset if whence == os.SEEK_SET else self._pos + offset
            if not 0 <= target < 1 << 63:
                raise _invalid_argument()
            # The kernel judges the target (the file system's largest file, a device's size).
            target = os.lseek(self._fd, target, os.SEEK_SET)
        else:
            target = os.lseek(self._fd, offset, whence)
        self._drop_read_buffer()
        self._pos = target
        return target

    async def tell(self) -> int:
        """The position. In append mode, after a write has reached the file, the end of the
        file (where the descriptor is): the built-in reports the position before the write
        plus its length when the write bypassed its buffer."""
        serial = self._serial
        if serial.busy:
            await serial.wait()
            serial.release()  # nothing to await here: the position after the calls made before
        self._check_open("I/O operation on closed file")
        if not self._seekable:
            raise OSError(errno.ESPIPE, os.strerror(errno.ESPIPE))
        return self._pos

    async def truncate(self, size: int | None = None) -> int:
        """Cuts or extends the file to `size` bytes (the position by default); the position
        does not move."""
        return await self._serial.run(self._truncate(size))

    async def _truncate(self, size: int | None) -> int:
        self._check_open("truncate of closed file")
        self._check_writable("truncate")
        if self._wbuf:
            await self._flush_writes()
        if not self._seekable:
            if size is None:
                raise OSError(errno.ESPIPE, os.strerror(errno.ESPIPE))  # lseek's, for the position
            index(size)
            raise _invalid_argument()  # ftruncate's
        size = self._pos if size is None else index(size)
        if size < 0:
            raise _invalid_argument()
        # After the writes still in flight (write_at's), as it would follow them if each had
        # been awaited.
        await self._engine._writes_done()
        # Through the ring where it takes ftruncate, on a worker thread otherwise. Once
        # started it runs to its end: a cancelled caller waits for it (the file has its new
        # size, or the call failed) before CancelledError is raised.
        truncating = _ring.truncate(self._fd, size)
        if truncating is None:
            executor = self._executor
            if executor is None:
                await change(on_thread(os.ftruncate, self._fd, size))
            else:
                await change(run_in(executor, os.ftruncate, self._fd, size))
        else:
            await change(truncating)
        self._drop_read_buffer()
        return size

    # Positional I/O: no buffer, no position, many in flight.

    def read_at(self, size: int, offset: int) -> asyncio.Future[bytes]:
        """Up to `size` bytes at `offset`; one engine operation, the position does not move.
        Bytes still in the write buffer are not seen: flush() first."""
        self._check_readable("read")
        return self._engine.read_at(size, offset)

    async def read_at_into(self, buffer: WritableBuffer, offset: int) -> int:
        """Reads into `buffer` at `offset` (as many bytes as it holds, fewer only at end of
        file) and returns the count; the kernel fills `buffer` in place, with no copy, and the
        position does not move. Bytes still in the write buffer are not seen: flush() first."""
        self._check_readable("read")
        with _writable_view(buffer, "read_at_into") as target:
            return await self._filled(self._engine._read_at_into(target, offset))

    @staticmethod
    async def _filled(reading: asyncio.Future[int]) -> int:
        """The count of a read into a caller's buffer. The kernel writes into the buffer until
        the read ends, so a cancelled caller first waits for that: once CancelledError is
        raised, nothing writes into the buffer any more."""
        return reading.result() if reading.done() else await change(reading)

    def write_at(self, data: ReadableBuffer, offset: int) -> asyncio.Future[int]:
        """Writes `data` at `offset`; one engine operation, the position does not move.
        In append mode the kernel puts the bytes at the end of the file."""
        self._check_open("write to closed file")
        self._check_writable("write")
        return self._engine.write_at(data, offset)

    # Closing.

    async def close(self) -> None:
        """Flushes, then closes (also when the flush fails, whose error is then raised).
        Closing twice does nothing; closing a detached file raises ValueError, as the built-in."""
        if self._closed:
            if self._detached:
                raise ValueError(_DETACHED)
            return
        with shielded():  # a cancelled task's file still closes, its buffered bytes written
            await self._serial.run(self._close())

    async def aclose(self) -> None:
        """close(), by the name contextlib.aclosing() and anyio's resources call."""
        await self.close()

    async def _close(self) -> None:
        if self._closed:
            return
        try:
            if self._wbuf:
                await self._flush_writes()
        finally:
            self._closed = True
            self._drop_read_buffer()
            self._wbuf = bytearray()
            if self._pending is not None:
                # Nobody reads its bytes any more: the engine drops what arrives late.
                if not self._pending.cancel() and not self._pending.cancelled():
                    self._pending.exception()  # arrived already, error or not
                self._pending = None
            try:
                await self._engine.close()
            finally:
                self._raw.close()

    def detach(self) -> io.FileIO:
        """Hands back the io.FileIO beneath, its descriptor at this file's position, as the
        built-in's detach() does; this file is then unusable. A plain method, as in aiofiles:
        bytes still buffered (less than a buffer's worth) are written first, on the loop's thread;
        bytes read ahead from a pipe are dropped, as the built-in drops them."""
        return self._detach_raw(b"")

    def _detach_raw(self, tail: bytes) -> io.FileIO:
        """detach(), writing `tail` after what is buffered (a text file's pending text)."""
        self._check_open("I/O operation on closed file.")
        if self._serial.busy:
            # The built-in waits for its lock; a plain method cannot wait for another task.
            raise RuntimeError("detach() while another call on the file is under way")
        self._wbuf += tail
        self._pos += len(tail)
        while self._wbuf:
            # What reached the file leaves the buffer; after an error the file stays usable.
            if self._seekable and not self._append:
                written = os.pwrite(self._fd, self._wbuf, self._pos - len(self._wbuf))
            else:
                written = os.write(self._fd, self._wbuf)
            if not written:
                raise OSError(errno.EIO, os.strerror(errno.EIO))
            del self._wbuf[:written]
            if self._append and self._seekable:
                self._pos = os.fstat(self._fd).st_size + len(self._wbuf)
        if self._seekable:
            os.lseek(self._fd, self._pos, os.SEEK_SET)  # positional I/O never moved it
        self._closed = self._detached = True
        self._drop_read_buffer()
        if self._pending is not None:
            if not self._pending.cancel() and not self._pending.cancelled():
                self._pending.exception()
            self._pending = None
        self._engine._close_impl()  # the engine leaves the descriptor open: it is the raw file's
        return self._raw

    async def __aenter__(self) -> BinaryFile:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()
