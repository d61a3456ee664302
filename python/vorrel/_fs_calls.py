"""How one filesystem call runs: through the loop's ring when the native module takes it, on a
worker thread otherwise, and what cancelling the awaiting task does to it."""

import asyncio
import concurrent.futures
import contextlib
import os
import queue
import sys
import threading
from typing import Any, Callable, Coroutine, Iterable, List, Optional, Tuple, Type, TypeVar

import _vorrel

# What every entry point raises where no loop runs, neither asyncio's nor trio's: each one reaches
# running_loop() before anything else needs the loop, through on_thread() when the native module
# found no loop to submit to.
NO_LOOP = (
    "vorrel needs a running event loop; none is running in this thread (run the program under "
    "asyncio or trio, or under anyio with either backend)"
)

# What a cancelled wait raises: asyncio's CancelledError, and trio's Cancelled once trio runs
# (vorrel._trio adds it). Read where a cancellation is caught, so only when one is.
CANCELLED: Tuple[Type[BaseException], ...] = (asyncio.CancelledError,)

_get_running_loop = asyncio._get_running_loop
_NOT_SHIELDED = contextlib.nullcontext()

T = TypeVar("T")
_Call = Tuple["concurrent.futures.Future[Any]", Callable[..., Any], Tuple[Any, ...], "dict[str, Any]"]

# Threads for the calls that do not go through the ring. A pool of its own, so that filesystem
# calls never queue behind whatever a program runs in the loop's default executor.
_POOL_THREADS = min(32, (os.cpu_count() or 1) + 4)


class _Workers:
    """Daemon threads running calls in turn, at most `limit` of them. Unlike a
    concurrent.futures executor, the interpreter neither joins them at exit nor refuses calls
    once it is shutting down: a call blocked for a caller that has gone (open(2) of a FIFO that
    nobody opens) must not hold the process open, and a daemon thread's loop may still ask for
    calls while the interpreter exits."""

    def __init__(self, limit: int) -> None:
        self._limit = limit
        self._calls: "queue.SimpleQueue[_Call]" = queue.SimpleQueue()
        self._idle = threading.Semaphore(0)
        self._lock = threading.Lock()
        self._threads = 0

    def submit(
        self, func: Callable[..., T], args: Tuple[Any, ...], kwargs: "dict[str, Any]"
    ) -> "concurrent.futures.Future[T]":
        call: concurrent.futures.Future[T] = concurrent.futures.Future()
        self._calls.put((call, func, args, kwargs))
        if self._idle.acquire(blocking=False):
            return call  # an idle thread takes it
        with self._lock:
            if self._threads >= self._limit:
                return call  # the busy threads take it in turn
            self._threads += 1
        try:
            threading.Thread(target=self._serve, name=f"vorrel-fs_{self._threads}", daemon=True).start()
        except BaseException:
            with self._lock:
                self._threads -= 1
                alone = self._threads == 0
            if alone:
                call.cancel()  # a thread started later skips it: its caller gets the error
                raise
        return call

    def _serve(self) -> None:
        while True:
            call, func, args, kwargs = self._calls.get()
            if call.set_running_or_notify_cancel():
                try:
                    result = func(*args, **kwargs)
                except BaseException as exc:
                    call.set_exception(exc)
                else:
                    call.set_result(result)
            del call, func, args, kwargs  # nothing of it stays alive while this thread waits
            self._idle.release()


_pool: Optional[_Workers] = None
_pool_pid: Optional[int] = None
_pool_lock = threading.Lock()


def _workers() -> _Workers:
    global _pool, _pool_pid
    pid = os.getpid()
    if _pool_pid != pid:  # a forked child cannot use its parent's threads
        with _pool_lock:
            if _pool_pid != pid:
                _pool = _Workers(_POOL_THREADS)
                _pool_pid = pid
    return _pool  # type: ignore[return-value]  # set above for this process


def _trio_loop() -> Any:
    """trio's stand-in for the asyncio loop when trio runs this thread, else None."""
    if "trio" not in sys.modules:
        return None
    from vorrel import _trio

    return _trio.running_loop_or_none()


# The loop standing in for asyncio's where none runs: vorrel._trio puts its own finder here (and
# in the engine, which asks the same where asyncio has no running loop) once imported.
_other_loop: Callable[[], Any] = _trio_loop
_vorrel._set_other_loop(_trio_loop)


def running_loop() -> asyncio.AbstractEventLoop:
    """The running asyncio loop (under trio, its stand-in), or RuntimeError(NO_LOOP)."""
    loop = _get_running_loop()
    if loop is None:
        loop = _other_loop()
        if loop is None:
            raise RuntimeError(NO_LOOP)
    return loop


def _trio() -> Any:
    # Only called where a trio task awaits (asyncio has no running loop, and the future at hand
    # came from trio's stand-in): vorrel._trio is imported already.
    from vorrel import _trio

    return _trio


def shielded() -> Any:
    """A scope that a cancellation does not interrupt, for what must end after one (a close, the
    cleanup of a cancelled call): trio delivers a cancellation at every wait in its scope, asyncio
    only once, so only a trio task needs one."""
    if _get_running_loop() is not None:
        return _NOT_SHIELDED
    return _trio().shielded()


async def next_turn() -> None:
    """Lets the loop's other work run (asyncio.sleep(0), or trio's checkpoint)."""
    if _get_running_loop() is not None:
        await asyncio.sleep(0)
    else:
        await _trio().checkpoint()


async def gather(coros: Iterable[Coroutine[Any, Any, T]]) -> List[T]:
    """asyncio.gather(*coros); in a trio task, the coroutines one after another."""
    if _get_running_loop() is not None:
        return await asyncio.gather(*coros)
    pending = list(coros)
    results: List[T] = []
    try:
        for coro in pending:
            results.append(await coro)
    except BaseException:
        for coro in pending[len(results) + 1 :]:
            coro.close()  # never started
        raise
    return results


def on_thread(func: Callable[..., T], *args: Any, **kwargs: Any) -> "asyncio.Future[T]":
    """A future of the running loop, resolved with func(*args, **kwargs) run on a worker thread.
    Cancelling the future before the call starts keeps it from running."""
    loop = running_loop()
    fut: asyncio.Future[T] = loop.create_future()

    def deliver(call: "concurrent.futures.Future[T]") -> None:
        try:
            loop.call_soon_threadsafe(_settle, fut, call)
        except RuntimeError:
            pass  # the loop is closed: nobody waits for the answer any more

    call = _workers().submit(func, args, kwargs)
    call.add_done_callback(deliver)
    fut.add_done_callback(lambda fut: call.cancel() if fut.cancelled() else None)
    return fut


def run_in(executor: concurrent.futures.Executor, func: Callable[..., T], *args: Any) -> "asyncio.Future[T]":
    """on_thread()'s future, from the given executor (aiofiles' argument) instead."""
    return running_loop().run_in_executor(executor, func, *args)


def _settle(fut: "asyncio.Future[T]", call: "concurrent.futures.Future[T]") -> None:
    if fut.cancelled() or call.cancelled():
        return
    error = call.exception()
    if error is not None:
        fut.set_exception(error)
    else:
        fut.set_result(call.result())


async def query(fut: "asyncio.Future[T]") -> T:
    """Awaits a worker thread's operation that changes nothing: a cancelled caller simply stops
    waiting (a call not started yet never runs), and a late result is dropped without a report."""
    return await fut


class Unrecallable(asyncio.Future[Any]):
    """The future of a native request that changes the filesystem. Cancelling the awaiting task
    does not cancel it: the task is told once the request has ended, as change() arranges for
    the os functions' threads, without the extra future and loop turn that asyncio.shield costs."""

    __slots__ = ()

    def cancel(self, msg: Any = None) -> bool:
        # Refused: the task then raises CancelledError in its coroutine once this future is
        # done, with the request complete or failed.
        return False


async def outlast(fut: "asyncio.Future[Any]") -> Optional[BaseException]:
    """Awaits an operation that cannot be recalled once started, through any cancellation of
    the awaiting task: returns the CancelledError the task was given meanwhile, or None. The
    operation has then ended, and the caller raises that very error once it has taken the
    outcome into account: it carries the canceller's message, by which anyio's cancel scopes
    tell their own cancellation from another's. The operation's own error, or its own
    cancellation, is raised when the task was not cancelled. In a trio task, trio's Cancelled
    is returned the same way."""
    if _get_running_loop() is None:
        cancelled_in_trio: Optional[BaseException] = await _trio().outlast(fut)
        if cancelled_in_trio is None and fut.cancelled():
            fut.result()  # its own cancellation
        return cancelled_in_trio
    try:
        await asyncio.shield(fut)
        return None
    except asyncio.CancelledError as exc:
        if fut.cancelled():
            raise
        cancelled = exc
    while not fut.done():
        try:
            await asyncio.wait((fut,))
        except asyncio.CancelledError:
            pass  # cancelled again: the operation still has to end first
    return cancelled


async def outlast_all(futs: List["asyncio.Future[Any]"]) -> None:
    """Waits until every future is done, through any cancellation of the awaiting task."""
    if _get_running_loop() is None:
        with _trio().shielded():
            for fut in futs:
                await _trio().outlast(fut)
        return
    while futs:
        try:
            await asyncio.wait(futs)
        except asyncio.CancelledError:
            pass
        futs = [fut for fut in futs if not fut.done()]


async def change(fut: "asyncio.Future[T]") -> T:
    """Awaits an operation that changes the filesystem. It cannot be recalled once started, so a
    cancelled caller first waits for it to end: when CancelledError is raised, the operation has
    either been done completely or failed, never left halfway with nobody told."""
    cancelled = await outlast(fut)
    if cancelled is not None:
        if not fut.cancelled():
            fut.exception()  # its error, if any, is superseded by the cancellation
        raise cancelled
    return fut.result()
