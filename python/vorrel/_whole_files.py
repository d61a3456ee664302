"""Whole-file helpers: read or write a file in one call, copy a file inside the kernel.

read_bytes and read_text return what pathlib.Path.read_bytes and read_text return; write_bytes
and write_text write what pathlib's do; copyfile does what shutil.copyfile does. Errors are those
of the synchronous calls.

read_file_into reads a file into the caller's buffer in place.

Cancelling the awaiting task: read_bytes and read_text stop waiting at once; read_file_into once
its read has ended (the kernel writes into the buffer until then). write_bytes,
write_text and copyfile finish first (the file is then complete, or the call failed), then
CancelledError is raised: a cancelled write never leaves a truncated file behind unreported.
"""

from __future__ import annotations

import io
import os
import shutil
from stat import S_ISREG
from typing import TYPE_CHECKING, Any, Optional, Tuple, TypeVar

from vorrel._fs_calls import change, on_thread, query
from vorrel._open import open as _open
from vorrel.os import _ring

if TYPE_CHECKING:
    import asyncio

    from _typeshed import ReadableBuffer, StrOrBytesPath, WriteableBuffer

_Destination = TypeVar("_Destination", bound="StrOrBytesPath")


_MEASURE_FLAGS = os.O_PATH | os.O_CLOEXEC


def _read_file(path: StrOrBytesPath) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def _write_file(path: StrOrBytesPath, data: ReadableBuffer) -> int:
    with open(path, "wb") as f:
        return f.write(data)


async def _measure(path: StrOrBytesPath) -> Optional[Tuple[int, int]]:
    """(st_mode, st_size) of the file path names, following symbolic links; None when it
    cannot be measured (the read's own open then says why), or when os must judge the path."""
    # An O_PATH open neither opens the file itself (a FIFO does not wait for a writer, a device
    # is not touched) nor, with the names cached, leaves the loop's thread: cheaper than a stat
    # request, which the kernel always hands to a worker.
    fut: Optional[asyncio.Future[Any]] = _ring.open_file(path, _MEASURE_FLAGS)
    if fut is not None:
        try:
            fd = await fut
        except OSError:
            return None
        try:
            st = os.fstat(fd)
        finally:
            os.close(fd)
        return st.st_mode, st.st_size
    try:
        answer = _ring.stat(path, None, True)
        if answer is None:
            return None
        st = answer if isinstance(answer, os.stat_result) else await answer
    except OSError:
        return None
    return st.st_mode, st.st_size


async def read_bytes(path: StrOrBytesPath) -> bytes:
    """The file's contents as bytes."""
    # Only a regular file is read by a request, which stops after its buffer: reading any other
    # kind (a FIFO, a terminal) consumes what it returns, so that is read to its end on a worker
    # thread, with one open, as open().read() does.
    measured = await _measure(path)
    size = _ring.READ_BUFFER
    if measured is not None:
        mode, size = measured
        if not S_ISREG(mode) or size > _ring.READ_BUFFER:
            return await query(on_thread(_read_file, path))
        size = size or _ring.READ_BUFFER  # a size of 0 may mean unknown (/proc)
    fut = _ring.read_file(path, size)
    if fut is not None:
        # Awaited directly: a cancelled caller cancels the request's future, and the late answer
        # finds it done and is dropped.
        try:
            return await fut
        except OSError as exc:
            if exc.errno != _ring.TOO_LARGE:
                raise
            # Grown since it was measured: read again, whole, on a worker thread.
    return await query(on_thread(_read_file, path))


async def read_text(path: StrOrBytesPath, encoding: Optional[str] = None, errors: Optional[str] = None,
                    newline: Optional[str] = None) -> str:
    """The file's contents decoded as open(path, encoding=..., errors=..., newline=...) reads them."""
    # As with open(), the file is opened first, so a missing file is reported before a bad encoding.
    data = await read_bytes(path)
    return io.TextIOWrapper(io.BytesIO(data), encoding=encoding, errors=errors, newline=newline).read()


async def read_file_into(path: StrOrBytesPath, buffer: WriteableBuffer) -> int:
    """Reads the file from its start into `buffer` (any writable, contiguous buffer: a
    bytearray, a memoryview, an mmap, a numpy array), as many bytes as it holds, fewer only at
    end of file; returns the count. The kernel fills `buffer` in place, with no copy."""
    async with _open(path, "rb") as f:
        return await f.read_at_into(buffer, 0)


async def write_bytes(path: StrOrBytesPath, data: ReadableBuffer) -> int:
    """Writes data (any bytes-like object) as the file's whole contents; returns the byte count."""
    view = memoryview(data)
    fut = _ring.write_file(path, view)
    if fut is not None:
        try:
            return await fut  # unrecallable: a cancelled caller is told once the file is written
        except OSError as exc:
            if exc.errno != _ring.TOO_LARGE:
                raise
            # Written short: written again, whole, on a worker thread.
    return await change(on_thread(_write_file, path, view))


async def write_text(path: StrOrBytesPath, data: str, encoding: Optional[str] = None,
                     errors: Optional[str] = None, newline: Optional[str] = None) -> int:
    """Writes the text as open(path, "w", encoding=..., errors=..., newline=...) writes it;
    returns the number of characters."""
    if not isinstance(data, str):
        raise TypeError("data must be str, not %s" % data.__class__.__name__)
    buffer = io.BytesIO()
    try:
        encoder = io.TextIOWrapper(buffer, encoding=encoding, errors=errors, newline=newline, write_through=True)
        encoder.write(data)
    except Exception:
        # open(path, "w") has made the file empty before its encoder fails: so does this call,
        # and an error opening the file is the one raised.
        await write_bytes(path, b"")
        raise
    # The bytes, not a view: a view kept alive (by a failed write's traceback) would make the
    # buffer's closing fail, and be reported, when the encoder and the buffer are collected.
    await write_bytes(path, buffer.getvalue())
    return len(data)


async def copyfile(src: StrOrBytesPath, dst: _Destination, *, follow_symlinks: bool = True) -> _Destination:
    """Copies the contents of src to dst inside the kernel (no bytes pass through Python) and
    returns dst, as shutil.copyfile does."""
    return await change(on_thread(shutil.copyfile, src, dst, follow_symlinks=follow_symlinks))
