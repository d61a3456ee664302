"""Temporary files and directories for asyncio: the tempfile module's names, arguments and rules,
with vorrel's files.

TemporaryFile and NamedTemporaryFile give a BinaryFile or a TextFile (by the mode, as
vorrel.open does) over a file created the standard library's way: its names, its
O_EXCL|O_NOFOLLOW|O_CLOEXEC creation, O_TMPFILE for an unnamed file where the kernel and the
filesystem allow it. `async with vorrel.tempfile.TemporaryFile() as f:` closes (and removes) the
file when the block ends; `f = await vorrel.tempfile.TemporaryFile()` gives the file itself.
SpooledTemporaryFile keeps its data in memory until it grows past max_size, then moves it to
an unnamed file served by the engine. TemporaryDirectory gives its name in `async with`, and
itself when awaited. mkstemp, mkdtemp, gettempdir and gettempdirb are coroutines with their
counterparts' results.

Creating and removing run on a worker thread or through the ring and cannot be recalled: a
task cancelled while a file or directory is created or removed waits for that to end, then
removes what was created for it, so that nothing is left behind.

TemporaryFile, NamedTemporaryFile, SpooledTemporaryFile and TemporaryDirectory also take aiofiles'
`loop` and `executor`: a file is served by the loop that awaits it, so `loop` is accepted and not
used otherwise; `executor` creates the file or directory (and removes a directory) instead of
vorrel's worker threads, and is given to the file.
"""

from __future__ import annotations

import asyncio
import functools
import io
import os as _os
import sys
import tempfile as _tempfile
from concurrent.futures import Executor
from tempfile import gettempprefix, gettempprefixb
from typing import (
    TYPE_CHECKING, Any, AnyStr, Awaitable, Callable, Dict, Generator, Generic, Iterable, List, Optional, Tuple, TypeVar,
    Union, cast, overload,
)

from vorrel import os as _vos
from vorrel._binary import BinaryFile
from vorrel._flag import FLAGS, Flag
from vorrel._fs_calls import change, on_thread, outlast, query, run_in, running_loop, shielded
from vorrel._open import OpenBinaryMode, OpenTextMode, TextSettings, _check_arguments, _open_file
from vorrel._serial import Serial
from vorrel._text import TextFile

if TYPE_CHECKING:
    from _typeshed import BytesPath, GenericPath, ReadableBuffer, StrPath, WriteableBuffer

__all__ = [
    "NamedTemporaryFile",
    "SpooledTemporaryFile",
    "TemporaryDirectory",
    "TemporaryFile",
    "gettempdir",
    "gettempdirb",
    "gettempprefix",
    "gettempprefixb",
    "mkdtemp",
    "mkstemp",
]

FileT = TypeVar("FileT", covariant=True)
_T = TypeVar("_T")

# What a worker thread hands back: the file io.FileIO took, the buffer size and text settings
# vorrel.open derives, and the name to remove (None for a file without one).
_Made = Tuple[io.FileIO, int, Optional[TextSettings], Union[str, bytes, None]]

# The tempfile module's own steps: its names and checks, and its creation flags.
_sanitize_params = cast(Callable[[Any, Any, Any], Tuple[Any, Any, Any, Any]], getattr(_tempfile, "_sanitize_params"))
_mkstemp_inner = cast(Callable[[Any, Any, Any, int, Any], Tuple[int, Any]], getattr(_tempfile, "_mkstemp_inner"))
_bin_openflags = cast(int, getattr(_tempfile, "_bin_openflags"))

_o_tmpfile_works = hasattr(_os, "O_TMPFILE")
# (in the stubs from Python 3.11 only, though 3.10 has it)
_io_text_encoding = cast(Callable[[Optional[str], int], str], getattr(io, "text_encoding"))


def _text_encoding(mode: str, encoding: Optional[str], stacklevel: int) -> Optional[str]:
    # The default encoding as the tempfile module picks it, with its EncodingWarning pointing
    # at the caller's line (stacklevel counts from our caller).
    if "b" not in mode:
        return _io_text_encoding(encoding, stacklevel + 1)
    return encoding


def _make_named(mode: str, buffering: int, encoding: Optional[str], errors: Optional[str], newline: Optional[str],
                suffix: Any, prefix: Any, dir: Any) -> _Made:
    prefix, suffix, dir, output_type = _sanitize_params(prefix, suffix, dir)
    fd, name = _mkstemp_inner(dir, prefix, suffix, _bin_openflags, output_type)
    taken = False

    def opener(path: object, flags: int) -> int:
        nonlocal taken
        taken = True
        return fd

    try:
        raw, buffering, text = _open_file(name, mode, buffering, encoding, errors, newline, True, opener)
    except BaseException:
        if not taken:  # io.FileIO closes a descriptor it took
            _os.close(fd)
        _os.unlink(name)
        raise
    return raw, buffering, text, name


def _make_unnamed(mode: str, buffering: int, encoding: Optional[str], errors: Optional[str], newline: Optional[str],
                  suffix: Any, prefix: Any, dir: Any) -> _Made:
    global _o_tmpfile_works
    prefix, suffix, dir, output_type = _sanitize_params(prefix, suffix, dir)
    flags = _bin_openflags
    fd = -1
    if _o_tmpfile_works:
        def tmpfile_opener(path: object, _: int) -> int:
            nonlocal fd
            fd = _os.open(dir, (flags | _os.O_TMPFILE) & ~_os.O_CREAT, 0o600)
            return fd

        try:
            raw, buffering, text = _open_file(dir, mode, buffering, encoding, errors, newline, True, tmpfile_opener)
            raw.name = fd  # as the tempfile module names it
            return raw, buffering, text, None
        except IsADirectoryError:
            # A kernel older than 3.11 reads O_TMPFILE as O_DIRECTORY: not tried again.
            _o_tmpfile_works = False
        except OSError:
            pass  # the filesystem has no O_TMPFILE: a named file, removed at once

    def opener(path: object, _: int) -> int:
        nonlocal fd
        fd, name = _mkstemp_inner(dir, prefix, suffix, flags, output_type)
        try:
            _os.unlink(name)
        except BaseException:
            _os.close(fd)
            raise
        return fd

    raw, buffering, text = _open_file(dir, mode, buffering, encoding, errors, newline, True, opener)
    raw.name = fd
    return raw, buffering, text, None


def _on_thread(executor: Optional[Executor], func: Callable[..., _T], *args: Any, **kwargs: Any) -> asyncio.Future[_T]:
    # On vorrel's worker threads, or in aiofiles' `executor` when one is given.
    if executor is None:
        return on_thread(func, *args, **kwargs)
    return run_in(executor, functools.partial(func, *args, **kwargs))


async def _remove(name: Union[str, bytes]) -> None:
    try:
        await _vos.unlink(name)
    except FileNotFoundError:
        pass


async def _made(call: asyncio.Future[_T], discard: Callable[[_T], Awaitable[None]]) -> _T:
    """The result of a worker thread's call that creates something: when the awaiting task is
    cancelled meanwhile, the call still ends, what it created is discarded, then CancelledError
    is raised."""
    cancelled = await outlast(call)
    if cancelled is not None:
        if not call.cancelled() and call.exception() is None:
            with shielded():
                await discard(call.result())
        raise cancelled
    return call.result()


async def _discard_made(made: _Made) -> None:
    made[0].close()
    if made[3] is not None:
        await _remove(made[3])


class _Removal:
    """The name of a named temporary file, and when it goes."""

    __slots__ = ("name", "delete", "on_close", "done")

    def __init__(self, name: Union[str, bytes], delete: bool, on_close: bool) -> None:
        self.name = name
        self.delete = delete
        self.on_close = on_close
        self.done = False

    async def run(self) -> None:
        if self.delete and not self.done:
            self.done = True
            await _remove(self.name)

    def last_resort(self, unlink: Callable[[Union[str, bytes]], None] = _os.unlink) -> None:
        # A file dropped without being closed: removed when collected, as the tempfile module
        # removes it (with unlink kept, as the os module may be gone at exit).
        if self.delete and not self.done:
            self.done = True
            try:
                unlink(self.name)
            except OSError:
                pass


class _NamedBinaryFile(BinaryFile):
    """A named temporary file in a binary mode: closing (or, with delete_on_close false,
    leaving its `async with` block) removes it when `delete` is true."""

    _removal: _Removal

    @property
    def delete(self) -> bool:
        return self._removal.delete

    async def close(self) -> None:
        with shielded():  # a cancelled task's file is still closed and removed
            try:
                await super().close()
            finally:
                if self._removal.on_close:
                    await self._removal.run()

    async def __aexit__(self, *exc_info: object) -> None:
        with shielded():
            try:
                await super().close()
            finally:
                await self._removal.run()

    def __del__(self) -> None:
        removal = getattr(self, "_removal", None)
        if removal is not None:
            removal.last_resort()
        finalize: Optional[Callable[[], None]] = getattr(super(), "__del__", None)
        if finalize is not None:
            finalize()


class _NamedTextFile(TextFile):
    """A named temporary file in a text mode: its binary file removes it."""

    _buffer: _NamedBinaryFile

    @property
    def delete(self) -> bool:
        return self._buffer.delete

    async def __aexit__(self, *exc_info: object) -> None:
        with shielded():
            try:
                await self.close()
            finally:
                await self._buffer._removal.run()


async def _create(make: Callable[..., _Made], mode: str, buffering: int, encoding: Optional[str],
                  errors: Optional[str], newline: Optional[str], suffix: Any, prefix: Any, dir: Any,
                  delete: bool = True, delete_on_close: bool = True,
                  executor: Optional[Executor] = None) -> Union[BinaryFile, TextFile]:
    made = await _made(
        _on_thread(executor, make, mode, buffering, encoding, errors, newline, suffix, prefix, dir), _discard_made)
    raw, buffering, text_settings, name = made
    try:
        if name is None:
            binary = BinaryFile(raw, buffering, executor=executor)
        else:
            binary = _NamedBinaryFile(raw, buffering, executor=executor)
            binary._removal = _Removal(name, delete, delete_on_close)
        if text_settings is None:
            return binary
        encoding, errors, newline, line_buffering = text_settings
        if name is None:
            return TextFile(binary, mode, encoding, errors, newline, line_buffering)
        return _NamedTextFile(binary, mode, encoding, errors, newline, line_buffering)
    except BaseException:
        with shielded():
            await _discard_made(made)
        raise


class Creating(Generic[FileT]):
    """What TemporaryFile and NamedTemporaryFile return: await it for the file, or use it with
    `async with`, which closes the file (removing a named one) when the block ends."""

    __slots__ = ("_make", "_file")

    def __init__(self, make: Callable[[], Awaitable[Any]]) -> None:
        self._make = make
        self._file: Any = None

    async def _get(self) -> Any:
        if self._file is None:
            self._file = await self._make()
        return self._file

    def __await__(self) -> Generator[Any, None, FileT]:
        return self._get().__await__()

    async def __aenter__(self) -> FileT:
        return await self._get()  # type: ignore[no-any-return]

    async def __aexit__(self, *exc_info: object) -> None:
        await self._file.__aexit__(*exc_info)


def _creating(make: Callable[..., _Made], mode: str, buffering: int, encoding: Optional[str], newline: Optional[str],
              suffix: Any, prefix: Any, dir: Any, errors: Optional[str], delete: bool = True,
              delete_on_close: bool = True, executor: Optional[Executor] = None) -> Creating[Any]:
    encoding = _text_encoding(mode, encoding, 3)
    # The arguments are checked at the call, by the built-in open()'s rules, before anything exists.
    _check_arguments("", mode, buffering, encoding, errors, newline, True)
    return Creating(lambda: _create(make, mode, buffering, encoding, errors, newline, suffix, prefix, dir,
                                    delete, delete_on_close, executor))


@overload
def TemporaryFile(
    mode: OpenTextMode,
    buffering: int = -1,
    encoding: Optional[str] = None,
    newline: Optional[str] = None,
    suffix: Optional[AnyStr] = None,
    prefix: Optional[AnyStr] = None,
    dir: Optional[GenericPath[AnyStr]] = None,
    *,
    errors: Optional[str] = None,
    loop: Optional[asyncio.AbstractEventLoop] = None,
    executor: Optional[Executor] = None,
) -> Creating[TextFile]: ...
@overload
def TemporaryFile(
    mode: OpenBinaryMode = "w+b",
    buffering: int = -1,
    encoding: None = None,
    newline: None = None,
    suffix: Optional[AnyStr] = None,
    prefix: Optional[AnyStr] = None,
    dir: Optional[GenericPath[AnyStr]] = None,
    *,
    errors: None = None,
    loop: Optional[asyncio.AbstractEventLoop] = None,
    executor: Optional[Executor] = None,
) -> Creating[BinaryFile]: ...
@overload
def TemporaryFile(
    mode: str = "w+b",
    buffering: int = -1,
    encoding: Optional[str] = None,
    newline: Optional[str] = None,
    suffix: Optional[AnyStr] = None,
    prefix: Optional[AnyStr] = None,
    dir: Optional[GenericPath[AnyStr]] = None,
    *,
    errors: Optional[str] = None,
    loop: Optional[asyncio.AbstractEventLoop] = None,
    executor: Optional[Executor] = None,
) -> Creating[Union[BinaryFile, TextFile]]: ...
def TemporaryFile(
    mode: str = "w+b",
    buffering: int = -1,
    encoding: Optional[str] = None,
    newline: Optional[str] = None,
    suffix: Any = None,
    prefix: Any = None,
    dir: Any = None,
    *,
    errors: Optional[str] = None,
    loop: Optional[asyncio.AbstractEventLoop] = None,
    executor: Optional[Executor] = None,
) -> Creating[Any]:
    """A file without a name (O_TMPFILE where the kernel and filesystem allow it, else a named
    file removed at once); its `name` is the descriptor, as with tempfile.TemporaryFile."""
    return _creating(_make_unnamed, mode, buffering, encoding, newline, suffix, prefix, dir, errors,
                     executor=executor)


if sys.version_info >= (3, 12):
    @overload
    def NamedTemporaryFile(
        mode: OpenTextMode,
        buffering: int = -1,
        encoding: Optional[str] = None,
        newline: Optional[str] = None,
        suffix: Optional[AnyStr] = None,
        prefix: Optional[AnyStr] = None,
        dir: Optional[GenericPath[AnyStr]] = None,
        delete: bool = True,
        *,
        errors: Optional[str] = None,
        delete_on_close: bool = True,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        executor: Optional[Executor] = None,
    ) -> Creating[TextFile]: ...
    @overload
    def NamedTemporaryFile(
        mode: OpenBinaryMode = "w+b",
        buffering: int = -1,
        encoding: None = None,
        newline: None = None,
        suffix: Optional[AnyStr] = None,
        prefix: Optional[AnyStr] = None,
        dir: Optional[GenericPath[AnyStr]] = None,
        delete: bool = True,
        *,
        errors: None = None,
        delete_on_close: bool = True,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        executor: Optional[Executor] = None,
    ) -> Creating[BinaryFile]: ...
    @overload
    def NamedTemporaryFile(
        mode: str = "w+b",
        buffering: int = -1,
        encoding: Optional[str] = None,
        newline: Optional[str] = None,
        suffix: Optional[AnyStr] = None,
        prefix: Optional[AnyStr] = None,
        dir: Optional[GenericPath[AnyStr]] = None,
        delete: bool = True,
        *,
        errors: Optional[str] = None,
        delete_on_close: bool = True,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        executor: Optional[Executor] = None,
    ) -> Creating[Union[BinaryFile, TextFile]]: ...
    def NamedTemporaryFile(
        mode: str = "w+b",
        buffering: int = -1,
        encoding: Optional[str] = None,
        newline: Optional[str] = None,
        suffix: Any = None,
        prefix: Any = None,
        dir: Any = None,
        delete: bool = True,
        *,
        errors: Optional[str] = None,
        delete_on_close: bool = True,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        executor: Optional[Executor] = None,
    ) -> Creating[Any]:
        """A file with a name (its `name`), created as tempfile.NamedTemporaryFile creates it.
        With `delete`, it is removed when closed, or with delete_on_close false when its
        `async with` block ends."""
        return _creating(_make_named, mode, buffering, encoding, newline, suffix, prefix, dir, errors,
                         delete, delete_on_close, executor)
else:
    @overload
    def NamedTemporaryFile(
        mode: OpenTextMode,
        buffering: int = -1,
        encoding: Optional[str] = None,
        newline: Optional[str] = None,
        suffix: Optional[AnyStr] = None,
        prefix: Optional[AnyStr] = None,
        dir: Optional[GenericPath[AnyStr]] = None,
        delete: bool = True,
        *,
        errors: Optional[str] = None,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        executor: Optional[Executor] = None,
    ) -> Creating[TextFile]: ...
    @overload
    def NamedTemporaryFile(
        mode: OpenBinaryMode = "w+b",
        buffering: int = -1,
        encoding: None = None,
        newline: None = None,
        suffix: Optional[AnyStr] = None,
        prefix: Optional[AnyStr] = None,
        dir: Optional[GenericPath[AnyStr]] = None,
        delete: bool = True,
        *,
        errors: None = None,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        executor: Optional[Executor] = None,
    ) -> Creating[BinaryFile]: ...
    @overload
    def NamedTemporaryFile(
        mode: str = "w+b",
        buffering: int = -1,
        encoding: Optional[str] = None,
        newline: Optional[str] = None,
        suffix: Optional[AnyStr] = None,
        prefix: Optional[AnyStr] = None,
        dir: Optional[GenericPath[AnyStr]] = None,
        delete: bool = True,
        *,
        errors: Optional[str] = None,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        executor: Optional[Executor] = None,
    ) -> Creating[Union[BinaryFile, TextFile]]: ...
    def NamedTemporaryFile(
        mode: str = "w+b",
        buffering: int = -1,
        encoding: Optional[str] = None,
        newline: Optional[str] = None,
        suffix: Any = None,
        prefix: Any = None,
        dir: Any = None,
        delete: bool = True,
        *,
        errors: Optional[str] = None,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        executor: Optional[Executor] = None,
    ) -> Creating[Any]:
        """A file with a name (its `name`), created as tempfile.NamedTemporaryFile creates it;
        removed when closed if `delete`."""
        return _creating(_make_named, mode, buffering, encoding, newline, suffix, prefix, dir, errors, delete,
                         executor=executor)


async def _nothing() -> None:
    pass


class SpooledTemporaryFile(Generic[AnyStr]):
    """tempfile.SpooledTemporaryFile with coroutine methods: the data stays in memory until a
    write takes it past max_size (or fileno(), or truncate() past max_size, or rollover()),
    then moves to a TemporaryFile served by the engine. Await it or use it with `async with`
    (which closes it)."""

    _file: Any

    @overload
    def __init__(
        self: SpooledTemporaryFile[bytes],
        max_size: int = 0,
        mode: OpenBinaryMode = "w+b",
        buffering: int = -1,
        encoding: Optional[str] = None,
        newline: Optional[str] = None,
        suffix: Optional[str] = None,
        prefix: Optional[str] = None,
        dir: Optional[str] = None,
        *,
        errors: Optional[str] = None,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        executor: Optional[Executor] = None,
    ) -> None: ...
    @overload
    def __init__(
        self: SpooledTemporaryFile[str],
        max_size: int,
        mode: OpenTextMode,
        buffering: int = -1,
        encoding: Optional[str] = None,
        newline: Optional[str] = None,
        suffix: Optional[str] = None,
        prefix: Optional[str] = None,
        dir: Optional[str] = None,
        *,
        errors: Optional[str] = None,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        executor: Optional[Executor] = None,
    ) -> None: ...
    @overload
    def __init__(
        self: SpooledTemporaryFile[str],
        max_size: int = 0,
        *,
        mode: OpenTextMode,
        buffering: int = -1,
        encoding: Optional[str] = None,
        newline: Optional[str] = None,
        suffix: Optional[str] = None,
        prefix: Optional[str] = None,
        dir: Optional[str] = None,
        errors: Optional[str] = None,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        executor: Optional[Executor] = None,
    ) -> None: ...
    def __init__(
        self,
        max_size: int = 0,
        mode: str = "w+b",
        buffering: int = -1,
        encoding: Optional[str] = None,
        newline: Optional[str] = None,
        suffix: Optional[str] = None,
        prefix: Optional[str] = None,
        dir: Optional[str] = None,
        *,
        errors: Optional[str] = None,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        executor: Optional[Executor] = None,
    ) -> None:
        if "b" in mode:
            self._file = io.BytesIO()
        else:
            encoding = _text_encoding(mode, encoding, 2)
            self._file = io.TextIOWrapper(io.BytesIO(), encoding=encoding, errors=errors, newline=newline)
        self._max_size = max_size
        self._rolled = False
        self._TemporaryFileArgs: Dict[str, Any] = {
            "mode": mode, "buffering": buffering, "suffix": suffix, "prefix": prefix,
            "encoding": encoding, "newline": newline, "dir": dir, "errors": errors,
        }
        self._executor = executor
        # Held while the data moves to a file: calls made meanwhile wait for it.
        self._serial = Serial()

    async def _ready(self) -> Any:
        """The file a call is to use: after a rollover in progress, if any."""
        if self._serial.busy:
            await self._serial.run(_nothing())
        return self._file

    async def _call(self, name: str, *args: Any) -> Any:
        result = getattr(await self._ready(), name)(*args)
        return await result if self._rolled else result

    async def _check(self) -> None:
        if not self._rolled and self._max_size and self._file.tell() > self._max_size:
            await self.rollover()

    async def rollover(self) -> None:
        """Moves the data to a TemporaryFile (once; later calls do nothing). Cancelled, the
        data stays in memory and the new file is closed."""
        await self._ready()
        if not self._rolled:
            await self._serial.run(self._rollover())

    async def _rollover(self) -> None:
        if self._rolled:
            return
        memory: Union[io.BytesIO, io.TextIOWrapper] = self._file
        new: Union[BinaryFile, TextFile] = await _creating(
            _make_unnamed, **self._TemporaryFileArgs, executor=self._executor)
        try:
            position = memory.tell()
            if isinstance(memory, io.TextIOWrapper):
                memory.flush()
                data = cast(io.BytesIO, memory.buffer).getvalue()
            else:
                data = memory.getvalue()
            await (new.buffer if isinstance(new, TextFile) else new).write(data)
            await new.seek(position, 0)
        except BaseException:
            await new.close()
            raise
        self._file = new
        self._rolled = True
        del self._TemporaryFileArgs

    def __await__(self) -> Generator[Any, None, SpooledTemporaryFile[AnyStr]]:
        return self._itself().__await__()

    async def _itself(self) -> SpooledTemporaryFile[AnyStr]:
        running_loop()  # (its rollover needs one: refused at once elsewhere)
        return self

    async def __aenter__(self) -> SpooledTemporaryFile[AnyStr]:
        running_loop()
        if self._file.closed:
            raise ValueError("Cannot enter context with closed file")
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    def __aiter__(self) -> SpooledTemporaryFile[AnyStr]:
        return self

    async def __anext__(self) -> AnyStr:
        line: AnyStr = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def close(self) -> None:
        with shielded():
            await self._call("close")

    async def aclose(self) -> None:
        """close(), by the name contextlib.aclosing() and anyio's resources call."""
        await self.close()

    @property
    def closed(self) -> bool:
        return cast(bool, self._file.closed)

    @property
    def encoding(self) -> str:
        return cast(str, self._file.encoding)

    @property
    def errors(self) -> Optional[str]:
        return cast(Optional[str], self._file.errors)

    @property
    def mode(self) -> str:
        try:
            return cast(str, self._file.mode)
        except AttributeError:
            return cast(str, self._TemporaryFileArgs["mode"])

    @property
    def name(self) -> Union[str, int, None]:
        try:
            return cast(Union[str, int], self._file.name)
        except AttributeError:
            return None

    @property
    def newlines(self) -> Union[str, Tuple[str, ...], None]:
        return cast(Union[str, Tuple[str, ...], None], self._file.newlines)

    async def fileno(self) -> int:
        await self.rollover()
        return cast(int, self._file.fileno())

    async def flush(self) -> None:
        await self._call("flush")

    # Answers as the files give them: bools that can also be awaited, as aiofiles' coroutines are.

    def isatty(self) -> Flag:
        return FLAGS[bool(self._file.isatty())]

    def readable(self) -> Flag:
        return FLAGS[bool(self._file.readable())]

    def seekable(self) -> Flag:
        return FLAGS[bool(self._file.seekable())]

    def writable(self) -> Flag:
        return FLAGS[bool(self._file.writable())]

    async def read(self, size: Optional[int] = -1) -> AnyStr:
        return cast(AnyStr, await self._call("read", size))

    async def read1(self, size: int = -1) -> AnyStr:
        return cast(AnyStr, await self._call("read1", size))

    async def readinto(self, buffer: WriteableBuffer) -> int:
        return cast(int, await self._call("readinto", buffer))

    async def readinto1(self, buffer: WriteableBuffer) -> int:
        return cast(int, await self._call("readinto1", buffer))

    async def readline(self, size: Optional[int] = -1) -> AnyStr:
        return cast(AnyStr, await self._call("readline", size))

    async def readlines(self, hint: Optional[int] = -1) -> List[AnyStr]:
        return cast(List[AnyStr], await self._call("readlines", hint))

    async def seek(self, offset: int, whence: int = 0) -> int:
        return cast(int, await self._call("seek", offset, whence))

    async def tell(self) -> int:
        return cast(int, await self._call("tell"))

    async def truncate(self, size: Optional[int] = None) -> Optional[int]:
        await self._ready()
        if size is not None and size > self._max_size:
            await self.rollover()
        result = cast(Optional[int], await self._call("truncate", size))
        if sys.version_info < (3, 11):
            return None  # as the tempfile module's answers before 3.11
        return result

    async def write(self, s: Union[AnyStr, ReadableBuffer]) -> int:
        file = await self._ready()
        if self._rolled:
            return cast(int, await file.write(s))
        written = cast(int, file.write(s))
        await self._check()
        return written

    async def writelines(self, lines: Iterable[Union[AnyStr, ReadableBuffer]]) -> None:
        file = await self._ready()
        if self._rolled:
            return cast(None, await file.writelines(lines))
        file.writelines(lines)
        await self._check()


class TemporaryDirectory(Generic[AnyStr]):
    """tempfile.TemporaryDirectory for coroutines: `async with TemporaryDirectory() as name:`
    gives the directory's name and removes the directory with its contents when the block
    ends; `d = await TemporaryDirectory()` gives this object, with `name` and cleanup()."""

    name: AnyStr

    if sys.version_info >= (3, 12):
        @overload
        def __init__(self: TemporaryDirectory[str], suffix: Optional[str] = None, prefix: Optional[str] = None,
                     dir: Optional[StrPath] = None, ignore_cleanup_errors: bool = False, *,
                     delete: bool = True, loop: Optional[asyncio.AbstractEventLoop] = None,
                     executor: Optional[Executor] = None) -> None: ...
        @overload
        def __init__(self: TemporaryDirectory[bytes], suffix: Optional[bytes] = None, prefix: Optional[bytes] = None,
                     dir: Optional[BytesPath] = None, ignore_cleanup_errors: bool = False, *,
                     delete: bool = True, loop: Optional[asyncio.AbstractEventLoop] = None,
                     executor: Optional[Executor] = None) -> None: ...
        def __init__(self, suffix: Any = None, prefix: Any = None, dir: Any = None,
                     ignore_cleanup_errors: bool = False, *, delete: bool = True,
                     loop: Optional[asyncio.AbstractEventLoop] = None, executor: Optional[Executor] = None) -> None:
            self._arguments: Dict[str, Any] = {
                "suffix": suffix, "prefix": prefix, "dir": dir, "ignore_cleanup_errors": ignore_cleanup_errors,
                "delete": delete}
            self._delete = delete
            self._directory: Optional[_tempfile.TemporaryDirectory[Any]] = None
            self._executor = executor
    else:
        @overload
        def __init__(self: TemporaryDirectory[str], suffix: Optional[str] = None, prefix: Optional[str] = None,
                     dir: Optional[StrPath] = None, ignore_cleanup_errors: bool = False, *,
                     loop: Optional[asyncio.AbstractEventLoop] = None, executor: Optional[Executor] = None) -> None: ...
        @overload
        def __init__(self: TemporaryDirectory[bytes], suffix: Optional[bytes] = None, prefix: Optional[bytes] = None,
                     dir: Optional[BytesPath] = None, ignore_cleanup_errors: bool = False, *,
                     loop: Optional[asyncio.AbstractEventLoop] = None, executor: Optional[Executor] = None) -> None: ...
        def __init__(self, suffix: Any = None, prefix: Any = None, dir: Any = None,
                     ignore_cleanup_errors: bool = False, *, loop: Optional[asyncio.AbstractEventLoop] = None,
                     executor: Optional[Executor] = None) -> None:
            self._arguments: Dict[str, Any] = {
                "suffix": suffix, "prefix": prefix, "dir": dir, "ignore_cleanup_errors": ignore_cleanup_errors}
            self._delete = True
            self._directory: Optional[_tempfile.TemporaryDirectory[Any]] = None
            self._executor = executor

    async def _create(self) -> TemporaryDirectory[AnyStr]:
        if self._directory is None:
            # The tempfile module's own object, made on a worker thread: its name, its removal
            # (permissions reset, errors ignored on request) and its clean-up when collected.
            made: _tempfile.TemporaryDirectory[Any] = await _made(
                _on_thread(self._executor, _tempfile.TemporaryDirectory, **self._arguments), self._remove)
            self._directory = made
            self.name = made.name
        return self

    def __await__(self) -> Generator[Any, None, TemporaryDirectory[AnyStr]]:
        return self._create().__await__()

    async def __aenter__(self) -> AnyStr:
        await self._create()
        return self.name

    async def __aexit__(self, *exc_info: object) -> None:
        if self._delete:
            await self.cleanup()

    async def cleanup(self) -> None:
        """Removes the directory and everything in it, as the tempfile module's cleanup() does.
        A cancelled task waits for the removal to end."""
        if self._directory is not None:
            await self._remove(self._directory)

    async def _remove(self, directory: _tempfile.TemporaryDirectory[Any]) -> None:
        await change(_on_thread(self._executor, directory.cleanup))

    async def close(self) -> None:
        """cleanup(), by the name aiofiles gives it."""
        await self.cleanup()

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {getattr(self, 'name', None)!r}>"


async def _close_and_remove(made: Tuple[int, Union[str, bytes]]) -> None:
    _os.close(made[0])
    await _remove(made[1])


async def _rmdir(name: Union[str, bytes]) -> None:
    try:
        await _vos.rmdir(name)
    except FileNotFoundError:
        pass


@overload
async def mkstemp(suffix: Optional[str] = None, prefix: Optional[str] = None, dir: Optional[StrPath] = None,
                  text: bool = False) -> Tuple[int, str]: ...
@overload
async def mkstemp(suffix: Optional[bytes] = None, prefix: Optional[bytes] = None, dir: Optional[BytesPath] = None,
                  text: bool = False) -> Tuple[int, bytes]: ...
async def mkstemp(suffix: Any = None, prefix: Any = None, dir: Any = None, text: bool = False) -> Tuple[int, Any]:
    """tempfile.mkstemp: (descriptor, absolute name) of a new file the caller removes."""
    return await _made(on_thread(_tempfile.mkstemp, suffix, prefix, dir, text), _close_and_remove)


@overload
async def mkdtemp(suffix: Optional[str] = None, prefix: Optional[str] = None, dir: Optional[StrPath] = None) -> str: ...
@overload
async def mkdtemp(suffix: Optional[bytes] = None, prefix: Optional[bytes] = None,
                  dir: Optional[BytesPath] = None) -> bytes: ...
async def mkdtemp(suffix: Any = None, prefix: Any = None, dir: Any = None) -> Any:
    """tempfile.mkdtemp: the absolute name of a new directory the caller removes."""
    return await _made(on_thread(_tempfile.mkdtemp, suffix, prefix, dir), _rmdir)


async def gettempdir() -> str:
    """tempfile.gettempdir(): its first call looks for a usable directory (off the loop's thread)."""
    if _tempfile.tempdir is None:
        return await query(on_thread(_tempfile.gettempdir))
    running_loop()  # refused without a loop, as where the search runs
    return _tempfile.gettempdir()


async def gettempdirb() -> bytes:
    """tempfile.gettempdirb()."""
    if _tempfile.tempdir is None:
        return await query(on_thread(_tempfile.gettempdirb))
    running_loop()
    return _tempfile.gettempdirb()

