"""vorrel.Path: pathlib.Path for asyncio.

A pure path (a PurePosixPath) whose filesystem methods are coroutines, and whose iterdir, glob,
rglob and walk are asynchronous iterators. Pure operations (`/`, name, parent, with_suffix,
relative_to, match...) are pathlib's own and give vorrel.Path; a vorrel.Path equals, and hashes
as, the pathlib path of the same name. Each filesystem method returns and raises what the
pathlib.Path method of the same name does on the running Python, through vorrel.os, vorrel.open
and the whole-file helpers (the ring where the kernel takes the request); what they have no call
for runs on the engine's worker threads. Keyword arguments pathlib added in later versions
(follow_symlinks of exists, is_dir, is_file, owner and group; newline of read_text) and walk
are there on every version; glob and rglob take the running pathlib's.

Cancelling the awaiting task: methods that only look stop waiting at once; methods that change
the filesystem finish the call they are in first, as vorrel.os's do.
"""

from __future__ import annotations

import os
import pathlib
import sys
from errno import EBADF, ELOOP, ENOENT, ENOTDIR
from itertools import islice
from stat import S_ISBLK, S_ISCHR, S_ISDIR, S_ISFIFO, S_ISLNK, S_ISREG, S_ISSOCK
from typing import (
    TYPE_CHECKING, Any, AsyncIterator, Callable, Iterator, List, Optional, Tuple, Union, overload,
)

import vorrel.os as _vos
from vorrel._fs_calls import change as _change
from vorrel._fs_calls import on_thread as _on_thread
from vorrel._fs_calls import query as _query
from vorrel._open import Opening, open as _open
from vorrel._whole_files import read_bytes as _read_bytes
from vorrel._whole_files import read_text as _read_text
from vorrel._whole_files import write_bytes as _write_bytes
from vorrel._whole_files import write_text as _write_text

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, StrOrBytesPath, StrPath
    from typing_extensions import Self

    from vorrel._binary import BinaryFile
    from vorrel._open import OpenBinaryMode, OpenTextMode
    from vorrel._text import TextFile

__all__ = ["Path"]

# The errors pathlib's exists() and is_*() take for "no": the name or a directory on its way is
# missing, or a link loops. Any other error (EACCES, EIO) is raised.
_IGNORED_ERRNOS = (ENOENT, ENOTDIR, EBADF, ELOOP)

# How many paths a glob gives per trip to a worker thread.
_GLOB_BATCH = 256


def _glob_batch(paths: Iterator[pathlib.Path]) -> Tuple[List[str], Optional[Exception], bool]:
    """The next paths of the stdlib's glob (as strings), the error it raised after them if any,
    and whether it has ended."""
    batch: List[str] = []
    try:
        for path in islice(paths, _GLOB_BATCH):
            batch.append(str(path))
    except Exception as exc:  # given after the paths found before it, as pathlib gives it
        return batch, exc, True
    return batch, None, len(batch) < _GLOB_BATCH


def _scandir_names(path: str) -> List[str]:
    with os.scandir(path) as entries:
        return [entry.name for entry in entries]


def _walk_scan(top: str) -> Tuple[List[str], List[str]]:
    """A directory's subdirectory and other names, as pathlib's walk sorts them when it does not
    follow links: a link to a directory is not a directory."""
    dirnames: List[str] = []
    filenames: List[str] = []
    with os.scandir(top) as entries:
        for entry in entries:
            try:
                is_dir = entry.is_dir(follow_symlinks=False)
            except OSError:
                is_dir = False
            (dirnames if is_dir else filenames).append(entry.name)
    return dirnames, filenames


def _touch(path: Path, mode: int, exist_ok: bool) -> None:
    # pathlib's steps, in one trip to a worker thread (vorrel.os.utime and an open would take
    # two, and a cancellation between them would leave the touch undone): bump the times of what
    # is there, else create it.
    if exist_ok:
        try:
            os.utime(path, None)
        except OSError:
            pass
        else:
            return
    flags = os.O_CREAT | os.O_WRONLY
    if not exist_ok:
        flags |= os.O_EXCL
    os.close(os.open(path, flags, mode))


def _user_name(uid: int) -> str:
    import pwd

    return pwd.getpwuid(uid).pw_name


def _group_name(gid: int) -> str:
    import grp

    return grp.getgrgid(gid).gr_name


class Path(pathlib.PurePosixPath):
    """pathlib.Path for asyncio: `await path.read_text()`, `async for p in path.glob("*.json")`."""

    __slots__ = ()

    if sys.version_info >= (3, 12):

        def _make(self, *segments: StrPath) -> Self:
            return self.with_segments(*segments)

    else:

        def _make(self, *segments: StrPath) -> Self:
            return type(self)(*segments)

    if sys.version_info >= (3, 13):

        @classmethod
        def from_uri(cls, uri: str) -> Self:
            return cls(pathlib.Path.from_uri(uri))

    # Looking.

    async def stat(self, *, follow_symlinks: bool = True) -> os.stat_result:
        return await _vos.stat(self, follow_symlinks=follow_symlinks)

    async def lstat(self) -> os.stat_result:
        return await _vos.stat(self, follow_symlinks=False)

    async def _mode(self, follow_symlinks: bool = True) -> int:
        """st_mode, or 0 where pathlib's tests say False without raising."""
        try:
            return (await _vos.stat(self, follow_symlinks=follow_symlinks)).st_mode
        except OSError as exc:
            if exc.errno not in _IGNORED_ERRNOS:
                raise
            return 0
        except ValueError:  # a name os cannot encode
            return 0

    async def exists(self, *, follow_symlinks: bool = True) -> bool:
        try:
            await _vos.stat(self, follow_symlinks=follow_symlinks)
        except OSError as exc:
            if exc.errno not in _IGNORED_ERRNOS:
                raise
            return False
        except ValueError:
            return False
        return True

    async def is_dir(self, *, follow_symlinks: bool = True) -> bool:
        return S_ISDIR(await self._mode(follow_symlinks))

    async def is_file(self, *, follow_symlinks: bool = True) -> bool:
        return S_ISREG(await self._mode(follow_symlinks))

    async def is_symlink(self) -> bool:
        return S_ISLNK(await self._mode(False))

    async def is_block_device(self) -> bool:
        return S_ISBLK(await self._mode())

    async def is_char_device(self) -> bool:
        return S_ISCHR(await self._mode())

    async def is_fifo(self) -> bool:
        return S_ISFIFO(await self._mode())

    async def is_socket(self) -> bool:
        return S_ISSOCK(await self._mode())

    async def is_mount(self) -> bool:
        # pathlib's own test (its own up to 3.11, os.path.ismount's from 3.12) on a worker thread.
        return await _query(_on_thread(pathlib.Path(self).is_mount))

    if sys.version_info >= (3, 12):

        async def is_junction(self) -> bool:
            os.fspath(self)
            return False  # junctions are Windows's

    async def samefile(self, other_path: StrPath) -> bool:
        st = await _vos.stat(self)
        if sys.version_info >= (3, 12) and not isinstance(other_path, os.PathLike):
            other_path = self._make(other_path)  # refuses what pathlib refuses
        other = await _vos.stat(other_path)
        return st.st_ino == other.st_ino and st.st_dev == other.st_dev

    async def owner(self, *, follow_symlinks: bool = True) -> str:
        uid = (await _vos.stat(self, follow_symlinks=follow_symlinks)).st_uid
        return await _query(_on_thread(_user_name, uid))  # the user database may be remote

    async def group(self, *, follow_symlinks: bool = True) -> str:
        gid = (await _vos.stat(self, follow_symlinks=follow_symlinks)).st_gid
        return await _query(_on_thread(_group_name, gid))

    async def readlink(self) -> Self:
        return self._make(await _vos.readlink(self))

    async def absolute(self) -> Self:
        if self.is_absolute():
            return self
        return self._make(await _vos.getcwd(), self)

    async def resolve(self, strict: bool = False) -> Self:
        # pathlib's own resolution (its rules and errors differ between versions), on a thread.
        resolved = await _query(_on_thread(lambda: str(pathlib.Path(self).resolve(strict))))
        return self._make(resolved)

    async def expanduser(self) -> Self:
        if self.drive or self.root or not self.parts or self.parts[0][:1] != "~":
            return self
        # The home directory may come from the user database.
        expanded = await _query(_on_thread(lambda: str(pathlib.Path(self).expanduser())))
        return self._make(expanded)

    @classmethod
    async def cwd(cls) -> Self:
        return cls(await _vos.getcwd())

    @classmethod
    async def home(cls) -> Self:
        return await cls("~").expanduser()

    # Directories.

    if sys.version_info >= (3, 13):

        async def iterdir(self) -> AsyncIterator[Self]:
            # Listed with scandir, as this pathlib lists (its errors name scandir).
            for name in await _query(_on_thread(_scandir_names, str(self))):
                yield self / name

    else:

        async def iterdir(self) -> AsyncIterator[Self]:
            for name in await _vos.listdir(self):
                yield self / name

    if sys.version_info >= (3, 13):

        def glob(self, pattern: str, *, case_sensitive: Optional[bool] = None,
                 recurse_symlinks: bool = False) -> AsyncIterator[Self]:
            return self._found(pathlib.Path(self).glob(
                pattern, case_sensitive=case_sensitive, recurse_symlinks=recurse_symlinks))

        def rglob(self, pattern: str, *, case_sensitive: Optional[bool] = None,
                  recurse_symlinks: bool = False) -> AsyncIterator[Self]:
            return self._found(pathlib.Path(self).rglob(
                pattern, case_sensitive=case_sensitive, recurse_symlinks=recurse_symlinks))

    elif sys.version_info >= (3, 12):

        def glob(self, pattern: str, *, case_sensitive: Optional[bool] = None) -> AsyncIterator[Self]:
            return self._found(pathlib.Path(self).glob(pattern, case_sensitive=case_sensitive))

        def rglob(self, pattern: str, *, case_sensitive: Optional[bool] = None) -> AsyncIterator[Self]:
            return self._found(pathlib.Path(self).rglob(pattern, case_sensitive=case_sensitive))

    else:

        def glob(self, pattern: str) -> AsyncIterator[Self]:
            return self._found(pathlib.Path(self).glob(pattern))

        def rglob(self, pattern: str) -> AsyncIterator[Self]:
            return self._found(pathlib.Path(self).rglob(pattern))

    async def _found(self, paths: Iterator[pathlib.Path]) -> AsyncIterator[Self]:
        # The running version's pathlib matches (its rules changed from version to version, and
        # it alone gives its results and their order exactly), on a worker thread a batch at a
        # time. Its pattern errors come where pathlib's do: from the call on 3.13, from the
        # first step before. A batch that has started ends on its thread even if nobody waits.
        ended = False
        while not ended:
            batch, error, ended = await _query(_on_thread(_glob_batch, paths))
            for found in batch:
                yield self._make(found)
            if error is not None:
                raise error

    async def walk(self, top_down: bool = True, on_error: Optional[Callable[[OSError], object]] = None,
                   follow_symlinks: bool = False) -> AsyncIterator[Tuple[Self, List[str], List[str]]]:
        # pathlib's walk (3.12 on), on every version. Following links, it is os.walk's, whose
        # links are stat-ed together through the ring. Otherwise a link is listed as a file, which
        # os.walk has no way to say: one worker-thread trip per directory then reads it and sorts
        # its names by the types the directory gives, with no stat. A directory that cannot be
        # read (opened or listed) goes to on_error and is skipped.
        if follow_symlinks:
            async for top, dirnames, filenames in _vos.walk(os.fspath(self), top_down, on_error, True):
                yield self._make(top), dirnames, filenames
            return
        paths: List[Union[Self, Tuple[Self, List[str], List[str]]]] = [self]
        while paths:
            path = paths.pop()
            if isinstance(path, tuple):
                yield path
                continue
            try:
                dirnames, filenames = await _query(_on_thread(_walk_scan, os.fspath(path)))
            except OSError as error:
                if on_error is not None:
                    on_error(error)
                continue
            if top_down:
                yield path, dirnames, filenames
            else:
                paths.append((path, dirnames, filenames))
            paths += [path / name for name in reversed(dirnames)]

    # Files.

    @overload
    def open(self, mode: OpenTextMode = "r", buffering: int = -1, encoding: Optional[str] = None,
             errors: Optional[str] = None, newline: Optional[str] = None) -> Opening[TextFile]: ...
    @overload
    def open(self, mode: OpenBinaryMode, buffering: int = -1, encoding: None = None, errors: None = None,
             newline: None = None) -> Opening[BinaryFile]: ...
    @overload
    def open(self, mode: str, buffering: int = -1, encoding: Optional[str] = None, errors: Optional[str] = None,
             newline: Optional[str] = None) -> Opening[Union[BinaryFile, TextFile]]: ...
    def open(self, mode: str = "r", buffering: int = -1, encoding: Optional[str] = None,
             errors: Optional[str] = None, newline: Optional[str] = None) -> Opening[Any]:
        """vorrel.open of this path: `async with path.open() as f:` or `f = await path.open()`."""
        return _open(self, mode, buffering, encoding, errors, newline)

    async def read_bytes(self) -> bytes:
        return await _read_bytes(self)

    async def read_text(self, encoding: Optional[str] = None, errors: Optional[str] = None,
                        newline: Optional[str] = None) -> str:
        return await _read_text(self, encoding, errors, newline)

    async def write_bytes(self, data: ReadableBuffer) -> int:
        return await _write_bytes(self, data)

    async def write_text(self, data: str, encoding: Optional[str] = None, errors: Optional[str] = None,
                         newline: Optional[str] = None) -> int:
        return await _write_text(self, data, encoding, errors, newline)

    # Changing.

    async def touch(self, mode: int = 0o666, exist_ok: bool = True) -> None:
        await _change(_on_thread(_touch, self, mode, exist_ok))

    async def mkdir(self, mode: int = 0o777, parents: bool = False, exist_ok: bool = False) -> None:
        try:
            await _vos.mkdir(self, mode)
        except FileNotFoundError:
            if not parents or self.parent == self:
                raise
            await self.parent.mkdir(parents=True, exist_ok=True)
            await self.mkdir(mode, parents=False, exist_ok=exist_ok)
        except OSError:
            # Not only EEXIST: the system may report another error (EACCES, EROFS) first.
            if not exist_ok or not await self.is_dir():
                raise

    async def chmod(self, mode: int, *, follow_symlinks: bool = True) -> None:
        await _vos.chmod(self, mode, follow_symlinks=follow_symlinks)

    async def lchmod(self, mode: int) -> None:
        await self.chmod(mode, follow_symlinks=False)

    async def unlink(self, missing_ok: bool = False) -> None:
        try:
            await _vos.unlink(self)
        except FileNotFoundError:
            if not missing_ok:
                raise

    async def rmdir(self) -> None:
        await _vos.rmdir(self)

    async def rename(self, target: StrPath) -> Self:
        await _vos.rename(self, target)
        return self._make(target)

    async def replace(self, target: StrPath) -> Self:
        await _vos.replace(self, target)
        return self._make(target)

    async def symlink_to(self, target: StrOrBytesPath, target_is_directory: bool = False) -> None:
        await _vos.symlink(target, self, target_is_directory)

    async def hardlink_to(self, target: StrOrBytesPath) -> None:
        await _vos.link(target, self)
