"""vorrel under trio: a stand-in for the asyncio loop, one per trio.run, through which the engine
and the Python layer run unchanged.

The engine needs a loop to make futures, to run callbacks soon (from its thread or another) and
to watch a descriptor; TrioLoop does each with trio's own primitives: its callbacks run in a
system task, each watched descriptor has a system task waiting with wait_readable, and results
handed over from other threads come through the run's TrioToken. Its futures are asyncio's, with
an __await__ that parks the trio task awaiting them (wait_task_rescheduled) until they are done.

Cancellation follows trio's rules with asyncio's outcome: a cancelled wait cancels the future as
asyncio's task cancellation would, and raises trio.Cancelled at the checkpoint; a future that
refuses (an operation that cannot be recalled) is waited for, and Cancelled raised once it ended.

The few coroutines the Python layer runs as asyncio tasks (a save, the stats of a walk) run on
this loop as asyncio tasks, with this loop as asyncio's running loop while they step: inside them
everything is asyncio's. Imported only once trio runs, by vorrel._fs_calls.
"""

from __future__ import annotations

import asyncio
import collections
import contextvars
import threading
from typing import Any, Callable, Deque, Dict, Generator, NoReturn, Optional, Tuple

import outcome
import trio

import _vorrel
from vorrel import _fs_calls

_get_running_loop = asyncio._get_running_loop
_set_running_loop = asyncio._set_running_loop
_reschedule = trio.lowlevel.reschedule
_current_task = trio.lowlevel.current_task
_wait_task_rescheduled = trio.lowlevel.wait_task_rescheduled
_SUCCEEDED = trio.lowlevel.Abort.SUCCEEDED
_FAILED = trio.lowlevel.Abort.FAILED


class _Parked:
    """A trio task waiting for a future: the future's done callback, which reschedules it (run
    at once by TrioLoop.call_soon: it only queues the task), and the abort trio calls when the
    wait is cancelled."""

    __slots__ = ("task", "future", "recall", "raise_cancel")

    def __init__(self, future: "asyncio.Future[Any]", recall: bool) -> None:
        self.task: Optional[trio.lowlevel.Task] = _current_task()
        self.future = future
        self.recall = recall  # cancel the future when the wait is cancelled
        self.raise_cancel: Optional[Callable[[], NoReturn]] = None

    def __call__(self, future: "asyncio.Future[Any]") -> None:
        task = self.task
        if task is None:
            return  # the wait was given up
        self.task = None
        if self.raise_cancel is not None and self.recall:
            _reschedule(task, outcome.capture(self.raise_cancel))
        else:
            _reschedule(task)

    def abort(self, raise_cancel: Callable[[], NoReturn]) -> trio.lowlevel.Abort:
        task, self.task = self.task, None  # a callback cancel() runs now must not reschedule
        future = self.future
        if self.recall and (future.done() or (future.cancel() and future.done())):
            # Cancelled, or done and not delivered yet: dropped, as asyncio's task drops it.
            return _SUCCEEDED
        # The future goes on (it refused, a task cleans up first, or the wait does not recall):
        # the waiter is told once it is done, by Cancelled for a recalling wait, or by the
        # raise_cancel kept for outlast().
        self.task = task
        self.raise_cancel = raise_cancel
        return _FAILED


def _park(future: "asyncio.Future[Any]", recall: bool) -> Generator[Any, Any, _Parked]:
    """Waits, in a trio task, until `future` is done. Returns the _Parked, whose raise_cancel
    is set when a non-recalling wait was cancelled meanwhile."""
    parked = _Parked(future, recall)
    future.add_done_callback(parked)
    try:
        yield from _wait_task_rescheduled(parked.abort).__await__()
    except BaseException:
        future.remove_done_callback(parked)
        raise
    return parked


def _await(self: "asyncio.Future[Any]") -> Generator[Any, Any, Any]:
    if not self.done():
        if self.get_loop().stepping:  # type: ignore[attr-defined]  # the loop is a TrioLoop
            # Awaited by one of the loop's asyncio tasks: asyncio's protocol.
            self._asyncio_future_blocking = True
            yield self
        else:
            yield from _park(self, True)
        if not self.done():
            raise RuntimeError("await wasn't used with future")
    return self.result()


class TrioFuture(asyncio.Future[Any]):
    """The loop's futures: asyncio's, awaitable from trio tasks."""

    __slots__ = ()

    def __await__(self) -> Generator[Any, None, Any]:
        return _await(self)

    __iter__ = __await__


class TrioUnrecallable(TrioFuture):
    """_fs_calls.Unrecallable's counterpart: cancelling the awaiting task does not cancel it."""

    __slots__ = ()

    def cancel(self, msg: Any = None) -> bool:
        return False


class TrioTask(asyncio.Task[Any]):
    """The loop's asyncio tasks, awaitable from trio tasks."""

    def __await__(self) -> Generator[Any, None, Any]:
        return _await(self)

    __iter__ = __await__


def _closed_error() -> RuntimeError:
    # Raised where the callback is no longer referenced: the error's traceback (which the caller
    # may report, and an unraisable-error hook keep) must not keep it and what it owns alive.
    return RuntimeError("Event loop is closed")


class TrioLoop:
    """What the engine and the Python layer need of an asyncio loop, for one trio.run."""

    _vorrel_future_classes = {None: TrioFuture, _fs_calls.Unrecallable: TrioUnrecallable}
    _current_handle = None  # for asyncio's default exception handler

    def __init__(self) -> None:
        self._token = trio.lowlevel.current_trio_token()
        self._ready: Deque[Tuple[Callable[..., Any], Tuple[Any, ...], Optional[contextvars.Context]]] = (
            collections.deque())
        self._runner: Any = None  # the callbacks' task, while it waits for callbacks
        self._readers: Dict[int, trio.CancelScope] = {}
        self._closed = False
        # As asyncio's loops: the thread running it, None once closed (the engine reads it).
        self._thread_id: Optional[int] = threading.get_ident()
        # True while the loop runs callbacks, its asyncio tasks' steps among them.
        self.stepping = False
        trio.lowlevel.spawn_system_task(self._run_callbacks, name="vorrel callbacks")

    # What asyncio's futures and tasks ask of their loop.

    def create_future(self) -> TrioFuture:
        return TrioFuture(loop=self)  # type: ignore[arg-type]

    def create_task(self, coro: Any, *, name: Optional[str] = None, context: Any = None) -> TrioTask:
        if context is None:
            return TrioTask(coro, loop=self, name=name)  # type: ignore[arg-type]
        return TrioTask(coro, loop=self, name=name, context=context)  # type: ignore[arg-type]

    def get_debug(self) -> bool:
        return False

    def is_closed(self) -> bool:
        return self._closed

    def is_running(self) -> bool:
        return not self._closed

    def call_soon(self, callback: Callable[..., Any], *args: Any, context: Optional[contextvars.Context] = None) -> None:
        kind: type = callback.__class__
        if kind is _Parked:
            callback(*args)  # only queues a trio task: nothing to defer
            return None
        if self._closed:
            del callback, args, context
            raise _closed_error()
        self._ready.append((callback, args, context))
        runner = self._runner
        if runner is not None:
            self._runner = None
            _reschedule(runner)
        return None

    def call_soon_threadsafe(
        self, callback: Callable[..., Any], *args: Any, context: Optional[contextvars.Context] = None
    ) -> None:
        if not self._closed:
            try:
                self._token.run_sync_soon(self._queue, callback, args, context)
                return None
            except trio.RunFinishedError:
                pass
        del callback, args, context
        raise _closed_error()

    def _queue(self, callback: Callable[..., Any], args: Tuple[Any, ...], context: Optional[contextvars.Context]) -> None:
        if not self._closed:
            self.call_soon(callback, *args, context=context)

    def call_exception_handler(self, context: Dict[str, Any]) -> None:
        asyncio.BaseEventLoop.default_exception_handler(self, context)  # type: ignore[arg-type]

    def run_in_executor(self, executor: Any, func: Callable[..., Any], *args: Any) -> "asyncio.Future[Any]":
        if executor is None:
            return _fs_calls.on_thread(func, *args)
        return asyncio.wrap_future(executor.submit(func, *args), loop=self)  # type: ignore[arg-type]

    def run_from_thread(self, async_fn: Callable[[], Any]) -> Any:
        """Awaits async_fn() in a task of this run, from another thread (vorrel.shutil's callables)."""
        return trio.from_thread.run(async_fn, trio_token=self._token)

    # Descriptors: a system task each.

    def add_reader(self, fd: int, callback: Callable[..., Any], *args: Any) -> None:
        if self._closed:
            del callback, args
            raise _closed_error()
        self.remove_reader(fd)
        scope = trio.CancelScope()
        self._readers[fd] = scope
        trio.lowlevel.spawn_system_task(self._watch, fd, scope, callback, args, name="vorrel reader")

    def remove_reader(self, fd: int) -> bool:
        scope = self._readers.pop(fd, None)
        if scope is None:
            return False
        scope.cancel()
        # Forgotten by trio now, as asyncio's loops forget it: the caller may close it next.
        trio.lowlevel.notify_closing(fd)
        return True

    async def _watch(self, fd: int, scope: trio.CancelScope, callback: Callable[..., Any], args: Tuple[Any, ...]) -> None:
        try:
            with scope:
                while True:
                    try:
                        await trio.lowlevel.wait_readable(fd)
                    except trio.ClosedResourceError:
                        return  # removed (see remove_reader)
                    try:
                        callback(*args)
                    except (SystemExit, KeyboardInterrupt):
                        raise
                    except BaseException as exc:  # noqa: BLE001 - reported as asyncio reports it
                        self.call_exception_handler({"message": "Exception in a reader callback", "exception": exc})
        finally:
            if self._readers.get(fd) is scope:
                del self._readers[fd]
            # The callback may own the descriptor: it goes now that trio has forgotten it, not
            # when this frame goes (the traceback of the run's cancellation may keep it a while).
            del callback, args

    # The callbacks' task.

    def _idle_abort(self, raise_cancel: Callable[[], NoReturn]) -> trio.lowlevel.Abort:
        self._runner = None
        return _SUCCEEDED

    async def _run_callbacks(self) -> None:
        ready = self._ready
        try:
            while True:
                if ready:
                    self._run_ready()
                    if ready:  # queued by the callbacks: after the run's other tasks had a turn
                        await trio.lowlevel.cancel_shielded_checkpoint()
                        continue
                self._runner = _current_task()
                await _wait_task_rescheduled(self._idle_abort)
        finally:
            self._close()

    def _run_ready(self) -> None:
        ready = self._ready
        previous = _get_running_loop()
        _set_running_loop(self)  # type: ignore[arg-type]
        self.stepping = True
        try:
            for _ in range(len(ready)):
                callback, args, context = ready.popleft()
                try:
                    if context is None:
                        callback(*args)
                    else:
                        context.run(callback, *args)
                except (SystemExit, KeyboardInterrupt):
                    raise
                except BaseException as exc:  # noqa: BLE001 - reported as asyncio reports it
                    self.call_exception_handler({"message": f"Exception in callback {callback!r}", "exception": exc})
        finally:
            self.stepping = False
            _set_running_loop(previous)

    def _close(self) -> None:
        """The run ends: nothing runs any more, and the engine lets this loop's resources go."""
        if self._closed:
            return
        self._closed = True
        self._thread_id = None
        for scope in list(self._readers.values()):
            scope.cancel()
        dropped = self._ready
        self._ready = collections.deque()
        try:
            dropped.clear()  # their owners learn it as from a closed asyncio loop
            del dropped
            _vorrel._retire_closed_loops()
        except Exception as exc:  # noqa: BLE001 - the run is ending: reported, not raised
            self.call_exception_handler({"message": "Exception while the engine let the loop go", "exception": exc})


_LOOP: trio.lowlevel.RunVar[TrioLoop] = trio.lowlevel.RunVar("vorrel_loop")


def running_loop_or_none() -> Optional[TrioLoop]:
    """The running trio run's TrioLoop (made on first use), or None outside trio's thread."""
    try:
        loop = _LOOP.get()
    except LookupError:
        loop = TrioLoop()
        _LOOP.set(loop)
    except RuntimeError:
        return None
    if loop._closed:
        return None  # the run is ending
    return loop


# The helpers _fs_calls uses where a trio task awaits directly (asyncio has no running loop).

async def outlast(future: "asyncio.Future[Any]") -> Optional[BaseException]:
    """_fs_calls.outlast() for a trio task: waits for `future` through any cancellation, and
    returns the Cancelled the task was given meanwhile, or None."""
    if future.done():
        return None
    parked = await _Waiting(future)
    if parked.raise_cancel is not None:
        try:
            parked.raise_cancel()
        except BaseException as exc:  # trio's Cancelled (or KeyboardInterrupt)
            return exc
    return None


class _Waiting:
    """An awaitable waiting for a future without cancelling it."""

    __slots__ = ("future",)

    def __init__(self, future: "asyncio.Future[Any]") -> None:
        self.future = future

    def __await__(self) -> Generator[Any, Any, _Parked]:
        return (yield from _park(self.future, False))


def shielded() -> Any:
    """A scope a cancellation does not interrupt, for a trio task (_fs_calls.shielded())."""
    return trio.CancelScope(shield=True)


async def checkpoint() -> None:
    await trio.lowlevel.checkpoint()


_fs_calls.CANCELLED = (asyncio.CancelledError, trio.Cancelled)
_fs_calls._other_loop = running_loop_or_none
_vorrel._set_other_loop(running_loop_or_none)
