"""Asynchronous counterparts of shutil's file and tree functions: copyfile, copymode, copystat,
copy, copy2, copytree, rmtree and move.

Each takes the arguments of the shutil function of the same name and returns or raises exactly
what it does, because that function itself runs, whole, on one of vorrel's worker threads: its
results, its errors (shutil.Error with its list of (src, dst, reason), the OSError subclasses),
its order of work, and rmtree's guard against symbolic link attacks (it walks the tree by
directory descriptors, never following a link out of it) are shutil's own on every Python
version.

The callables they take (copytree's ignore and copy_function, move's copy_function, rmtree's
onerror and onexc) are called where shutil calls them, on that worker thread, as shutil calls
them; one that returns an awaitable (a coroutine function) has it awaited on the event loop's
thread, the tree's work waiting for it. vorrel.shutil.copy and copy2 given as copy_function are
shutil's own.

Cancelling the awaiting task: these calls change the filesystem and cannot be recalled once
started, so the task waits for the call to end (a tree wholly copied, moved or removed, or the
call failed) before CancelledError reaches it.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
import shutil as _shutil
import sys
from typing import TYPE_CHECKING, Any, Awaitable, Callable, Iterable, List, Optional, TypeVar, Union, overload

from vorrel._fs_calls import change as _change
from vorrel._fs_calls import on_thread as _on_thread
from vorrel._fs_calls import running_loop as _running_loop
from vorrel._whole_files import copyfile

if TYPE_CHECKING:
    from _typeshed import BytesPath, ExcInfo, StrOrBytesPath, StrPath

__all__ = [
    "Error",
    "SameFileError",
    "SpecialFileError",
    "copy",
    "copy2",
    "copyfile",
    "copymode",
    "copystat",
    "copytree",
    "ignore_patterns",
    "move",
    "rmtree",
]

# The errors are shutil's own classes, so that either name catches them.
Error = _shutil.Error
SameFileError = _shutil.SameFileError
SpecialFileError = _shutil.SpecialFileError
ignore_patterns = _shutil.ignore_patterns

_StrPathT = TypeVar("_StrPathT", bound="StrPath")
_BytesPathT = TypeVar("_BytesPathT", bound="BytesPath")
_T = TypeVar("_T")

_IgnoreFn = Union[
    Callable[[str, List[str]], Iterable[str]],
    Callable[[str, List[str]], Awaitable[Iterable[str]]],
]
_CopyFn = Callable[[str, str], object]
_OnErrorFn = Callable[[Callable[..., Any], str, "ExcInfo"], object]
_OnExcFn = Callable[[Callable[..., Any], str, BaseException], object]

# A worker waiting for a callable's awaitable on the loop checks this often whether the loop has
# been closed meanwhile (nobody would run it then).
_LOOP_CHECK_SECONDS = 1.0


def _awaited_on(loop: asyncio.AbstractEventLoop, func: Optional[Callable[..., Any]]) -> Any:
    """func as shutil calls it on the worker thread, with an awaitable it returns awaited on the
    loop's thread meanwhile; None stays None."""
    if func is None:
        return None

    def call(*args: Any) -> Any:
        result = func(*args)
        if not inspect.isawaitable(result):
            return result

        async def wait() -> Any:
            return await result

        awaited_by_trio = getattr(loop, "run_from_thread", None)
        if awaited_by_trio is not None:  # trio's loop: the awaitable is trio's, for a trio task
            return awaited_by_trio(wait)
        done = asyncio.run_coroutine_threadsafe(wait(), loop)
        while True:
            try:
                return done.result(_LOOP_CHECK_SECONDS)
            except concurrent.futures.TimeoutError:
                if loop.is_closed():
                    done.cancel()
                    raise RuntimeError("the event loop was closed while the call waited for it") from None

    return call


def _copier(loop: asyncio.AbstractEventLoop, copy_function: Any) -> Any:
    # shutil's own copy and copy2 as they are: shutil gives them the directory entry it has read.
    own = {copy2: _shutil.copy2, copy: _shutil.copy}.get(copy_function, copy_function)
    return own if own is _shutil.copy2 or own is _shutil.copy else _awaited_on(loop, own)


async def _run(func: Callable[..., _T], *args: Any, **kwargs: Any) -> _T:
    return await _change(_on_thread(func, *args, **kwargs))


async def copymode(src: StrOrBytesPath, dst: StrOrBytesPath, *, follow_symlinks: bool = True) -> None:
    return await _run(_shutil.copymode, src, dst, follow_symlinks=follow_symlinks)


async def copystat(src: StrOrBytesPath, dst: StrOrBytesPath, *, follow_symlinks: bool = True) -> None:
    return await _run(_shutil.copystat, src, dst, follow_symlinks=follow_symlinks)


@overload
async def copy(src: StrPath, dst: _StrPathT, *, follow_symlinks: bool = True) -> _StrPathT | str: ...
@overload
async def copy(src: BytesPath, dst: _BytesPathT, *, follow_symlinks: bool = True) -> _BytesPathT | bytes: ...
async def copy(src: Any, dst: Any, *, follow_symlinks: bool = True) -> Any:
    return await _run(_shutil.copy, src, dst, follow_symlinks=follow_symlinks)


@overload
async def copy2(src: StrPath, dst: _StrPathT, *, follow_symlinks: bool = True) -> _StrPathT | str: ...
@overload
async def copy2(src: BytesPath, dst: _BytesPathT, *, follow_symlinks: bool = True) -> _BytesPathT | bytes: ...
async def copy2(src: Any, dst: Any, *, follow_symlinks: bool = True) -> Any:
    return await _run(_shutil.copy2, src, dst, follow_symlinks=follow_symlinks)


async def copytree(
    src: StrPath,
    dst: _StrPathT,
    symlinks: bool = False,
    ignore: Optional[_IgnoreFn] = None,
    copy_function: _CopyFn = copy2,
    ignore_dangling_symlinks: bool = False,
    dirs_exist_ok: bool = False,
) -> _StrPathT:
    loop = _running_loop()
    return await _run(
        _shutil.copytree, src, dst, symlinks, _awaited_on(loop, ignore),
        _copier(loop, copy_function), ignore_dangling_symlinks, dirs_exist_ok,
    )


async def move(src: StrPath, dst: _StrPathT, copy_function: _CopyFn = copy2) -> _StrPathT | str:
    loop = _running_loop()
    return await _run(_shutil.move, src, dst, _copier(loop, copy_function))


async def _rmtree(path: StrOrBytesPath, ignore_errors: bool, onerror: Optional[_OnErrorFn], **options: Any) -> None:
    loop = _running_loop()
    if options.get("onexc") is not None:
        options["onexc"] = _awaited_on(loop, options["onexc"])
    return await _run(_shutil.rmtree, path, ignore_errors, _awaited_on(loop, onerror), **options)


# rmtree takes what shutil.rmtree takes on the running version: dir_fd since 3.11, onexc since 3.12.
if sys.version_info >= (3, 12):

    async def rmtree(path: StrOrBytesPath, ignore_errors: bool = False, onerror: Optional[_OnErrorFn] = None, *,
                     onexc: Optional[_OnExcFn] = None, dir_fd: Optional[int] = None) -> None:
        return await _rmtree(path, ignore_errors, onerror, onexc=onexc, dir_fd=dir_fd)

elif sys.version_info >= (3, 11):

    async def rmtree(path: StrOrBytesPath, ignore_errors: bool = False, onerror: Optional[_OnErrorFn] = None, *,
                     dir_fd: Optional[int] = None) -> None:
        return await _rmtree(path, ignore_errors, onerror, dir_fd=dir_fd)

else:

    async def rmtree(path: StrOrBytesPath, ignore_errors: bool = False,
                     onerror: Optional[_OnErrorFn] = None) -> None:
        return await _rmtree(path, ignore_errors, onerror)


# As shutil.rmtree's: whether it resists symbolic link attacks (it does wherever the platform has
# the descriptor-based calls it needs).
setattr(rmtree, "avoids_symlink_attacks", _shutil.rmtree.avoids_symlink_attacks)
