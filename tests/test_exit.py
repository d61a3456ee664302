"""Interpreter exit with file operations still in flight, in a child interpreter: it ends with
status 0, does not hang and reports no Python error but, at most, asyncio's 'Event loop is closed'
for a result that reached an already closed loop. Nobody calls cleanup(); each scenario runs with
the package imported (which registers cleanup() as an exit hook) and with the bare native module."""

import os
import pathlib
import sys
import textwrap

import pytest

from conftest import closed_loop_report, repeats, run_python

# Module-level names in the child: the files, their futures and the loop stay referenced until
# the interpreter tears the module down.
PRELUDE = """
import asyncio, os, sys, threading
import {mod}
{mod}.configure({{"io_worker_count": 1}})  # a single worker: reads queue up behind it
PATH = {path!r}
PIPE = {pipe!r}
files, pending = [], []


def new_loop():
    if {loop_kind!r} == "uvloop":
        import uvloop
        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def start_reads():
    for _ in range(4):
        f = {mod}.AsyncFile(PATH)
        files.append(f)
        pending.extend(f.read(4096) for _ in range(64))


def start_stuck_write():
    # Larger than the pipe buffer, and nobody reads the pipe: io_uring leaves the write in
    # flight. (The thread-pool backend fails a pipe write at once, and asyncio would report
    # the failure that nobody retrieves, so it is not started there.)
    if {mod}.get_backend_info()["backend"] == "io_uring":
        f = {mod}.AsyncFile(PIPE, "r+b")
        files.append(f)
        pending.append(f.write(b"x" * (1 << 20)))
"""

SCENARIOS = {
    "loop_closed": """
        async def main():
            start_reads()
            start_stuck_write()
        loop = new_loop()
        loop.run_until_complete(main())
        loop.close()
        print("ok", flush=True)
    """,
    "loop_left_open": """
        async def main():
            start_reads()
            start_stuck_write()
        loop = new_loop()
        loop.run_until_complete(main())
        print("ok", flush=True)
    """,
    "exit_raised_in_the_loop": """
        async def main():
            start_reads()
            start_stuck_write()
            print("ok", flush=True)
            sys.exit(0)
        loop = new_loop()
        try:
            loop.run_until_complete(main())
        finally:
            loop.close()
    """,
}


# A loop thread (a daemon) keeps writing and closing files, so it is mostly inside the module,
# waiting with the interpreter lock released. The exit hook registered first runs last: it lets
# the loop thread enter such a wait, then holds the interpreter lock through a long operator
# (not a call, so no switch to another thread follows it) while the wait ends; finalisation then
# begins with the loop thread waiting to take the lock back. Without the hook the same happens
# only now and then, depending on timing.
DAEMON_HOOK = """
import atexit, threading

entering = threading.Event()


def hold_the_lock_at_exit():
    entering.clear()
    if entering.wait(2):
        big_power = 7 ** 2_000_000


atexit.register(hold_the_lock_at_exit)
"""

DAEMON = """
{mod}.configure({{"close_timeout_ms": 100}})
uring = {mod}.get_backend_info()["backend"] == "io_uring"
big = b"x" * (64 << 20)
started = threading.Event()


async def main():
    while True:
        # never completes (pipe, io_uring) or takes a while (thread pool)
        f = {mod}.AsyncFile(PIPE if uring else PATH, "r+b")
        f.write(big)
        started.set()
        entering.set()
        f._close_impl()  # waits for the write with the interpreter lock released
        await asyncio.sleep(0)


threading.Thread(target=lambda: new_loop().run_until_complete(main()), daemon=True).start()
started.wait(30)
print("ok", flush=True)
"""


def python_errors(err):
    """The Python errors reported on stderr, leaving out asyncio's 'Event loop is closed' error.
    (Objects still alive at exit, such as the files of a daemon thread, are listed by the binding
    library's leak report; those lines are not Python errors.)"""
    return [
        line
        for line in err.splitlines()
        if line[:1].strip()
        and ("error" in line.lower() or "exception" in line.lower())
        and line != "Traceback (most recent call last):"
        and not closed_loop_report(line)
    ]


def child_program(mod, loop_kind, scenario, tmp_path):
    path = tmp_path / "data.bin"
    if not path.exists():
        path.write_bytes(os.urandom(1 << 20))
        os.mkfifo(tmp_path / "pipe")
    fields = dict(mod=mod, path=str(path), pipe=str(tmp_path / "pipe"), loop_kind=loop_kind)
    if scenario == "daemon":
        return DAEMON_HOOK + PRELUDE.format(**fields) + DAEMON.format(**fields)
    return PRELUDE.format(**fields) + textwrap.dedent(SCENARIOS[scenario]).replace("{mod}", mod)


@pytest.fixture(params=["vorrel", "_vorrel"])
def mod(request):
    return request.param


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_interpreter_exits_cleanly_with_operations_in_flight(loop_kind, mod, scenario, tmp_path):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    proc = run_python(child_program(mod, loop_kind, scenario, tmp_path), timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"
    assert python_errors(proc.stderr) == [], proc.stderr


def test_interpreter_exits_cleanly_while_a_daemon_thread_waits_in_the_module(loop_kind, tmp_path):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    # Where the daemon thread is when the interpreter exits varies from run to run.
    for _ in range(repeats(3)):
        proc = run_python(child_program("_vorrel", loop_kind, "daemon", tmp_path), timeout=60)
        assert (proc.returncode, proc.stdout, python_errors(proc.stderr)) == (0, "ok\n", []), proc.stderr[-2000:]


TOOLS = str(pathlib.Path(__file__).resolve().parent.parent / "tools")


@pytest.mark.parametrize("scenario", ["exit", "cleanup", "daemon"])
def test_daemon_threads_running_loops_with_io_at_exit_and_under_cleanup(scenario):
    """The stress script's scenarios, a few runs each: daemon threads run loops (asyncio and
    uvloop) that keep I/O in flight while the interpreter exits, or while the main thread calls
    cleanup() again and again, or resolve futures without pause as the interpreter ends them.
    Every run ends promptly with status 0 and no error reported."""
    sys.path.insert(0, TOOLS)
    try:
        import stress_exit
    finally:
        sys.path.remove(TOOLS)
    for _ in range(repeats(3)):
        outcome, _, details = stress_exit.run_once(stress_exit.program_for(scenario), "inherited", limit=60)
        assert outcome == "ok", details[-3000:]


# The loop's call_soon, which resolving a future calls, lets the interpreter exit under it: the
# thread asks for the interpreter lock back once finalisation has begun (while the finalizer of an
# object that only a module in sys.modules holds waits), which ends it, with the module's frames
# (resolving the read's future) below.
ENDED_WHILE_RESOLVING = """
import asyncio, sys, threading, time, types
import _vorrel

PATH = {path!r}
entered = threading.Event()
watched = []


class Finale:
    def __del__(self, sleep=time.sleep):
        sleep(1.5)  # the loop thread wakes up meanwhile


sys.modules["finale"] = types.ModuleType("finale")
sys.modules["finale"].finale = Finale()


class Loop({loop_class}):
    def call_soon(self, callback, *args, context=None):
        if watched and args and args[0] is watched[0]:
            entered.set()
            time.sleep(0.5)
        return super().call_soon(callback, *args, context=context)


async def main():
    f = _vorrel.AsyncFile(PATH)
    while True:
        fut = f.{read}
        watched[:] = [fut]
        await fut
        watched.clear()


threading.Thread(target=lambda: Loop().run_until_complete(main()), daemon=True).start()
entered.wait(30)
print("ok", flush=True)
"""


@pytest.mark.parametrize("read", ["read(4096)", "read_at(4096, 0)"])
def test_interpreter_ends_a_daemon_thread_while_it_resolves_a_future(loop_kind, read, tmp_path):
    """A daemon thread resolving a future for the module when the interpreter exits is ended by
    the interpreter as it asks for the interpreter lock back: the process still exits with
    status 0, without an abort or a crash."""
    loop_class = "asyncio.SelectorEventLoop"
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
        loop_class = "__import__('uvloop').Loop"
    path = tmp_path / "data.bin"
    path.write_bytes(os.urandom(1 << 16))
    proc = run_python(ENDED_WHILE_RESOLVING.format(path=str(path), loop_class=loop_class, read=read), timeout=60)
    assert (proc.returncode, proc.stdout, python_errors(proc.stderr)) == (0, "ok\n", []), proc.stderr[-2000:]


FIFO_OPEN_TIMED_OUT = """
import asyncio, os
import vorrel


async def main():
    try:
        await asyncio.wait_for(vorrel.open({fifo!r}, "rb"{opener}), 0.2)
    except asyncio.TimeoutError:
        print("timed out", flush=True)


asyncio.run(main())
"""


@pytest.mark.parametrize("opener", ["", ", opener=os.open"], ids=["open", "opener"])
def test_interpreter_exits_after_a_timed_out_open_of_a_fifo_nobody_opens(opener, tmp_path):
    """The thread still blocked in open(2) for a caller that has gone does not keep the
    interpreter from exiting."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    proc = run_python(FIFO_OPEN_TIMED_OUT.format(fifo=str(fifo), opener=opener), timeout=30)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "timed out\n", "")


# Daemon threads keep asking for calls on threads while the interpreter exits, also after it has
# shut down its executors (the exit hook registered first runs last, and lets them run a while).
DAEMON_THREAD_CALLS = """
import atexit, time
atexit.register(time.sleep, 0.3)

import asyncio, threading
import vorrel, vorrel.os

started = threading.Barrier(3)


def new_loop():
    if {loop_kind!r} == "uvloop":
        import uvloop
        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


async def main():
    signalled = False
    while True:
        await vorrel.os.listdir({path!r})
        if not signalled:
            signalled = True
            started.wait()


for _ in range(2):
    threading.Thread(target=lambda: new_loop().run_until_complete(main()), daemon=True).start()
started.wait(30)
print("ok", flush=True)
"""


def test_daemon_threads_asking_for_calls_on_threads_at_exit_report_nothing(loop_kind, tmp_path):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    proc = run_python(DAEMON_THREAD_CALLS.format(loop_kind=loop_kind, path=str(tmp_path)), timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "ok\n", "")
