"""One call at a time on a file: calls from several tasks run one after another, in the order
they were made, as the built-in file's calls do under its lock (and so aiofiles' calls)."""

from __future__ import annotations

import asyncio
from collections import deque
from collections.abc import Coroutine
from typing import Any, TypeVar

from vorrel import _fs_calls

_T = TypeVar("_T")

__all__ = ["Serial"]


class Serial:
    """The turn of one file's calls.

    A call takes the turn through run(), which runs the call's body once the turn is its own:

        return await self._serial.run(self._body(*args))

    A call that finds the file free takes the turn with a plain assignment; only a call that
    finds it taken waits, on a future of its own, and a finishing call hands the turn straight
    to the first waiter, so later calls cannot overtake it.

    A call whose body never awaits needs no turn when `busy` is false: nothing else runs until
    it returns.
    """

    __slots__ = ("busy", "_waiters")

    def __init__(self) -> None:
        self.busy = False
        self._waiters: deque[asyncio.Future[None]] = deque()

    async def run(self, body: Coroutine[Any, Any, _T]) -> _T:
        """Awaits `body` (a call's coroutine, not yet started) in the file's turn. Taking the
        coroutine rather than a function and its arguments spares a call on every turn."""
        if self.busy:
            try:
                await self.wait()
            except BaseException:
                body.close()  # never started: no warning that it was never awaited
                raise
        else:
            self.busy = True
        try:
            return await body
        finally:
            if self._waiters:
                self.release()
            else:
                self.busy = False  # release() without its call, when nobody waits

    async def wait(self) -> None:
        """Waits until the turn is this call's (it then holds it). A waiter cancelled before its
        turn leaves the queue; one cancelled just as the turn reached it passes the turn on."""
        waiter: asyncio.Future[None] = _fs_calls.running_loop().create_future()
        self._waiters.append(waiter)
        try:
            await waiter
        except _fs_calls.CANCELLED:
            if waiter.done() and not waiter.cancelled():
                self.release()
            else:
                try:
                    self._waiters.remove(waiter)
                except ValueError:
                    pass
            raise

    def release(self) -> None:
        """Ends the current call's turn: the next waiter has it, or the file is free."""
        waiters = self._waiters
        while waiters:
            waiter = waiters.popleft()
            if not waiter.done():
                waiter.set_result(None)
                return
        self.busy = False
