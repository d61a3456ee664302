"""Batches: many whole-file reads, whole-file writes or stats as one operation.

read_many, write_many and stat_many give a Batch: awaited, it gives every file's outcome in the
order of the paths; iterated with `async for`, it gives (path, outcome) pairs as files complete.
An outcome is what the synchronous call returns (pathlib.Path.read_bytes, write_bytes, os.stat)
or the OSError it raises, with the same class, errno and file name: a file's failure is its own,
delivered in its place, and the batch goes on. Other errors (a path that is not one) are raised
by the batch, which then stops.

The files are shared among the engine's native workers in parts of a few dozen, each part made
with plain system calls and handed to the loop as one result, on both backends. A FIFO, a device
or a large file is opened by its worker without waiting and read or written to its end on a
thread: the bytes a FIFO gives are never lost.

Cancelling the awaiting task: reads and stats stop at once (files not started are never started;
what completes late is dropped, its descriptors closed). Writes cannot be recalled: files not
started are never started, the ones being written are finished, and only then is CancelledError
raised; the files written before keep their new contents.
"""

from __future__ import annotations

import asyncio
import collections
import os
import select
import threading
from stat import S_ISREG
from typing import (
    TYPE_CHECKING,
    Any,
    AsyncIterator,
    Deque,
    Dict,
    Generator,
    Generic,
    Iterable,
    List,
    Optional,
    Sequence,
    Set,
    Tuple,
    TypeVar,
    Union,
    cast,
)

import _vorrel
from vorrel._fs_calls import next_turn, on_thread, outlast_all, running_loop
from vorrel._whole_files import _read_file, _write_file

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, StrOrBytesPath

P = TypeVar("P", bound="StrOrBytesPath")
T = TypeVar("T")

_READ, _WRITE, _STAT = 0, 1, 2

# Files per worker task: enough that a task's hand-off costs little per file, few enough that
# the workers share a batch and its results come in steadily.
_PART = 64
# Files settled on the loop's thread (their names and data cached) between two turns of the loop.
_AT_ONCE = 256
# Parts queued at a time: the shared workers serve other requests too, which must not wait
# behind a whole large batch.
_WINDOW = 8
# A stat the caches answer takes the loop's thread three system calls (the cached lookup, the
# statx, the close), a worker's plain stat one: of a larger batch's stats, the loop's thread makes
# one part in this many, beside the workers making the others.
_STATS_HERE_EVERY = 4

# How often a thread waiting on a FIFO for a batch looks whether the batch was cancelled.
_STOP_CHECK_MS = 100


class Batch(Generic[P, T]):
    """Many files' operations as one. Await it for the outcomes in the order of the paths, or
    iterate it with `async for` for (path, outcome) pairs as files complete; an outcome is the
    result (T) or the OSError of that file. Each Batch runs once."""

    __slots__ = ("_kind", "_paths", "_data", "_follow", "_used")

    def __init__(self, kind: int, paths: Sequence[P], data: Optional[Sequence[Any]], follow: bool) -> None:
        self._kind = kind
        self._paths = paths
        self._data = data
        self._follow = follow
        self._used = False

    def _start(self) -> _Run:
        if self._used:
            raise RuntimeError("a batch runs once")
        self._used = True
        return _Run(self._kind, self._paths, self._data, self._follow)

    def __await__(self) -> Generator[Any, None, List[Union[T, OSError]]]:
        return self._all().__await__()

    async def _all(self) -> List[Union[T, OSError]]:
        results: List[Any] = [None] * len(self._paths)
        async for start, outcomes, _ in self._start().outcomes():
            # The files left to threads come later, each on its own, over their placeholders.
            results[start:start + len(outcomes)] = outcomes
        return results

    def __aiter__(self) -> AsyncIterator[Tuple[P, Union[T, OSError]]]:
        return self._each()

    async def _each(self) -> AsyncIterator[Tuple[P, Union[T, OSError]]]:
        paths = self._paths
        async for start, outcomes, left in self._start().outcomes():
            if left:
                skipped = set(left)
                for offset, outcome in enumerate(outcomes):
                    if offset not in skipped:
                        yield paths[start + offset], outcome
            else:
                for offset, outcome in enumerate(outcomes):
                    yield paths[start + offset], outcome


def read_many(paths: Iterable[P]) -> Batch[P, bytes]:
    """Reads each file whole, as pathlib.Path(path).read_bytes() does."""
    return Batch(_READ, list(paths), None, True)


def write_many(items: Iterable[Tuple[P, ReadableBuffer]]) -> Batch[P, int]:
    """Writes each pair's data as its file's whole contents, as pathlib.Path(path).write_bytes(data)
    does (the outcome is the count written)."""
    pairs = list(items)
    return Batch(_WRITE, [path for path, _ in pairs], [data for _, data in pairs], True)


def stat_many(paths: Iterable[P], *, follow_symlinks: bool = True) -> Batch[P, os.stat_result]:
    """os.stat(path, follow_symlinks=follow_symlinks) of each path."""
    if type(follow_symlinks) is not bool:
        follow_symlinks = bool(follow_symlinks)
    return Batch(_STAT, list(paths), None, follow_symlinks)


class _Run:
    """One run of a batch: its parts in flight, and the files left to threads."""

    def __init__(self, kind: int, paths: Sequence[Any], data: Optional[Sequence[Any]], follow: bool) -> None:
        self.kind = kind
        self.paths = paths
        self.data = data
        self.follow = follow
        self.loop = running_loop()
        self.stop = _vorrel._BatchStop()
        self.stopped = threading.Event()  # for the threads of FIFOs and devices
        self.next = 0
        self.parts = 0
        # Each future in flight: the index of its part's first file, or (for a single file
        # left to a thread) -1 - its index.
        self.in_flight: Dict[asyncio.Future[Any], int] = {}
        self.done: Deque[asyncio.Future[Any]] = collections.deque()
        self.ready: Deque[Tuple[int, List[Any], List[int]]] = collections.deque()
        self.wake: Optional[asyncio.Future[None]] = None
        # The threads' calls that own a descriptor: never cancelled, they see `stopped` and close it.
        self.holding: Set[asyncio.Future[Any]] = set()

    def _finished(self, fut: asyncio.Future[Any]) -> None:
        self.done.append(fut)
        wake = self.wake
        if wake is not None and not wake.done():
            wake.set_result(None)

    def _track(self, fut: asyncio.Future[Any], tag: int) -> None:
        self.in_flight[fut] = tag
        fut.add_done_callback(self._finished)

    def _queue_parts(self) -> None:
        # Parts settled on the loop's thread count towards _AT_ONCE files per turn of the loop.
        paths, data = self.paths, self.data
        here = 0
        while self.parts < _WINDOW and self.next < len(paths) and here < _AT_ONCE:
            start = self.next
            end = min(start + _PART, len(paths))
            self.next = end
            part = paths[start:end]
            part_data = data[start:end] if data is not None else None
            # The workers' parts are queued before the loop's thread makes its own.
            here = (self.kind != _STAT or len(paths) <= _PART
                    or start // _PART % _STATS_HERE_EVERY == _STATS_HERE_EVERY - 1)
            fut = _vorrel._batch(self.kind, part, part_data, self.follow, self.stop, here)
            if isinstance(fut, tuple):
                self._take(start, fut)
                here += end - start
                continue
            if fut is None:
                fut = on_thread(_make_part, self.kind, part, part_data, self.follow)
            self.parts += 1
            self._track(fut, start)

    def _take(self, start: int, part: Tuple[List[Any], List[int]]) -> None:
        outcomes, left = part
        for offset in left:
            self._leave_to_thread(start + offset, outcomes[offset])
        self.ready.append((start, outcomes, left))

    def _leave_to_thread(self, index: int, entry: Any) -> None:
        path = self.paths[index]
        if self.kind == _STAT:
            fut = on_thread(_outcome, os.stat, path, follow_symlinks=self.follow)
        elif self.kind == _READ:
            if entry is None:
                fut = on_thread(_outcome, _read_file, path)
            else:
                fut = on_thread(_read_descriptor, entry[0], self.stopped)
        else:
            assert self.data is not None
            if entry is None:
                fut = on_thread(_outcome, _write_file, path, self.data[index])
            else:
                fut = on_thread(_write_descriptor, entry[0], self.data[index], self.stopped)
        if entry is not None:
            self.holding.add(fut)
        self._track(fut, -1 - index)

    async def outcomes(self) -> AsyncIterator[Tuple[int, List[Any], List[int]]]:
        """(start, outcomes, left) as parts complete: the outcomes of the files from index start
        on, but for the offsets in left, whose files come later, each as (index, [outcome], [])."""
        try:
            self._queue_parts()
            while True:
                while self.ready:
                    yield self.ready.popleft()
                if self.next < len(self.paths) and self.parts < _WINDOW:
                    await next_turn()  # the loop's other work between parts made here
                    self._queue_parts()
                    continue
                if not self.in_flight:
                    break
                if not self.done:
                    self.wake = self.loop.create_future()
                    await self.wake
                    self.wake = None
                fut = self.done.popleft()
                tag = self.in_flight.pop(fut)
                if tag < 0:
                    yield -1 - tag, [fut.result()], []
                    continue
                self.parts -= 1
                self._take(tag, fut.result())
                self._queue_parts()
        except BaseException:
            await self._abandon()
            raise

    async def _abandon(self) -> None:
        # Nothing more starts; what is in flight is dropped as it completes (a part's
        # descriptors are closed natively once its future no longer waits).
        self.stop.stop()
        self.stopped.set()
        self.next = len(self.paths)
        if self.kind != _WRITE:
            for fut in self.in_flight:
                if fut not in self.holding and not fut.cancel():
                    _close_handed(fut)  # done, not taken yet: its descriptors are ours to close
            return
        # Writes: the ones started end first. A part's future is the loop's own and nobody
        # else's, so waiting on it again after another cancellation is safe.
        parts: List[asyncio.Future[Any]] = [fut for fut, tag in self.in_flight.items() if tag >= 0]
        for fut, tag in self.in_flight.items():
            if tag < 0 and fut not in self.holding:
                fut.cancel()  # not started on its thread yet: never started
        await outlast_all(parts)
        for fut in self.in_flight:
            if not fut.cancelled():
                fut.exception()  # superseded by the cancellation: not reported as unretrieved
            _close_handed(fut)


def _close_handed(fut: asyncio.Future[Any]) -> None:
    if fut.cancelled() or fut.exception() is not None:
        return
    result: Any = fut.result()
    if type(result) is not tuple:
        return  # a thread's outcome: its call closed what it held
    outcomes, left = cast(Tuple[List[Any], List[int]], result)
    for offset in left:
        if type(outcomes[offset]) is tuple:
            os.close(outcomes[offset][0])


def _outcome(func: Any, *args: Any, **kwargs: Any) -> Any:
    try:
        return func(*args, **kwargs)
    except OSError as exc:
        return exc


def _make_part(kind: int, paths: Sequence[Any], data: Optional[Sequence[Any]], follow: bool
               ) -> Tuple[List[Any], List[int]]:
    # Where no native worker serves the loop: the same outcomes, on this thread.
    if kind == _READ:
        return [_outcome(_read_file, path) for path in paths], []
    if kind == _WRITE:
        assert data is not None
        return [_outcome(_write_file, path, item) for path, item in zip(paths, data)], []
    return [_outcome(os.stat, path, follow_symlinks=follow) for path in paths], []


def _read_descriptor(fd: int, stopped: threading.Event) -> Any:
    """Reads a file a worker opened to its end, as open(path, "rb").read() would, and closes it.
    A FIFO is read only once a writer has come (the worker's open did not wait for one), and
    gives up once the batch is cancelled."""
    try:
        if stopped.is_set():
            return None
        if S_ISREG(os.fstat(fd).st_mode):
            with open(fd, "rb", closefd=False) as f:
                return f.read()
        chunks: List[bytes] = []
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        while True:
            while not poller.poll(_STOP_CHECK_MS):
                if stopped.is_set():
                    return None
            data = os.read(fd, 1 << 16)
            if not data:
                return b"".join(chunks)
            chunks.append(data)
    except OSError as exc:
        return exc
    finally:
        os.close(fd)


def _write_descriptor(fd: int, data: Any, stopped: threading.Event) -> Any:
    """Writes all of data to a file a worker opened (a FIFO with a reader, a device), as
    open(path, "wb").write(data) would, and closes it; only closes it once the batch is
    cancelled."""
    try:
        if stopped.is_set():
            return None
        with open(fd, "wb", closefd=False) as f:
            return f.write(data)
    except OSError as exc:
        return exc
    finally:
        os.close(fd)
