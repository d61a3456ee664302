"""Lifetime of the native resources: rings and completion threads (one per loop), worker threads
(started for a file at its first operation, kept a while for other files after it closes), cleanup(), the dispatcher's batching, loops closed with work
in flight, closing files with operations in flight, and long runs that must not accumulate
threads, rings or memory."""

import asyncio
import gc
import os
import re
import select
import sys
import threading
import time
import weakref

import pytest

import _vorrel
import vorrel
from conftest import new_loop, repeats, run_python

CHUNK = 4096


# --- observing the process ---------------------------------------------------------------------


def io_threads():
    """Threads of this process, leaving out the kernel's own io_uring helpers (iou-wrk-*,
    iou-sqp-*), which the kernel starts and ends by itself."""
    count = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read()
        except OSError:
            continue  # ended meanwhile
        if not name.startswith("iou-"):
            count += 1
    return count


# Threads that are neither the interpreter's nor the module's (ThreadSanitizer's own, the test
# runner's I/O threads under xdist), counted at import, before any test starts a thread of the
# module's.
OTHER_THREADS = io_threads() - threading.active_count()


# Rings are told apart by size: the baseline fixture makes this module's rings 32 entries deep,
# while libuv (under uvloop) makes rings of its own with other sizes.
RING_DEPTH = 32


def rings():
    """Open io_uring rings of RING_DEPTH entries in this process."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") != "anon_inode:[io_uring]":
                continue
            with open(f"/proc/self/fdinfo/{fd}") as f:
                info = f.read()
        except OSError:
            continue  # the listing's own descriptor, or one closed meanwhile
        if re.search(rf"^SqMask:\s*{RING_DEPTH - 1:#x}$", info, re.M):
            count += 1
    return count


def settled(measure, expected, limit=10.0):
    """measure() once it equals `expected` (or satisfies it, when it is a function), or its last
    value after `limit` seconds. Threads end a little after the module lets them go: a joined
    thread can stay listed in /proc for a moment, and an idle worker thread waits a while for
    another file before it ends."""
    ok = expected if callable(expected) else (lambda value: value == expected)
    deadline = time.monotonic() + limit
    value = measure()
    while not ok(value) and time.monotonic() < deadline:
        time.sleep(0.005)
        value = measure()
    return value


def nothing_new(delta):
    """No thread and no ring more than at the start (idle worker threads left by earlier tests
    may end meanwhile)."""
    return delta[0] <= 0 and delta[1] == 0


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc/self/status")


class Census:
    """(threads, rings) of the process relative to a starting point."""

    def __init__(self, limit):
        gc.collect()  # files of earlier tests kept by reference cycles
        _vorrel.cleanup()  # rings of earlier tests live until cleanup()
        self.threads0 = settled(io_threads, threading.active_count() + OTHER_THREADS, limit=limit)
        self.rings0 = rings()

    def __call__(self):
        return io_threads() - self.threads0, rings() - self.rings0

    def quiet(self):
        """Starts afresh once the idle worker threads left by earlier tests have ended, for
        tests that count the threads a file starts."""
        self.__init__(limit=10.0)


@pytest.fixture
def baseline():
    _vorrel.configure({"io_uring_queue_depth": RING_DEPTH})
    yield Census(limit=0.5)
    _vorrel.cleanup()


@pytest.fixture
def uring_only(backend):
    if backend != "io_uring":
        pytest.skip("io_uring backend only")


@pytest.fixture
def thread_pool_only(backend):
    if backend != "thread_pool":
        pytest.skip("thread-pool backend only")


@pytest.fixture
def content(data_file):
    """A file of 64 distinct 4 KiB chunks; returns (path, bytes)."""
    data = b"".join(bytes([i]) * CHUNK for i in range(64))
    return data_file(data), data


def run_on(loop, start):
    """Runs `await start()` on a loop that is not running (the operation must start inside it)."""

    async def main():
        return await start()

    return loop.run_until_complete(main())


def chunks(data):
    return [data[i : i + CHUNK] for i in range(0, len(data), CHUNK)]


class StuckPipe:
    """A FIFO to write into: a write larger than the pipe buffer cannot finish until `drain()`
    reads it. The io_uring backend leaves such a write in flight; the thread-pool backend fails
    it at once (pwrite on a pipe)."""

    SIZE = 1 << 20

    def __init__(self, path):
        self.path = path
        os.mkfifo(path)
        self._stop = threading.Event()
        self._reader = None

    def drain(self):
        """Reads the pipe on a helper thread until `stop()`."""
        fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)

        def pump():
            try:
                while not self._stop.is_set():
                    select.select([fd], [], [], 0.01)
                    try:
                        os.read(fd, 1 << 16)
                    except BlockingIOError:
                        pass
            finally:
                os.close(fd)

        self._reader = threading.Thread(target=pump, daemon=True)
        self._reader.start()

    def stop(self):
        self._stop.set()
        if self._reader is not None:
            self._reader.join()


@pytest.fixture
def stuck_pipe(tmp_path):
    pipe = StuckPipe(str(tmp_path / "pipe"))
    yield pipe
    pipe.stop()


# --- threads and rings: when they start, how many, when they end ------------------------------

CLOSE_WAYS = {
    "await_close": lambda f: f.close(),
    "close_impl": lambda f: f._close_impl(),
    "drop": lambda f: None,
}


@pytest.mark.parametrize("way", CLOSE_WAYS)
def test_opening_and_closing_without_io_starts_no_thread_and_no_ring(run, baseline, content, way):
    path, _ = content

    async def main():
        files = [_vorrel.AsyncFile(path, "r+b") for _ in range(4)]
        assert nothing_new(baseline())
        for f in files:
            result = CLOSE_WAYS[way](f)
            if asyncio.isfuture(result):
                assert await result is None
        del files, f
        gc.collect()
        assert nothing_new(baseline())

    run(main())


def test_closing_outside_any_loop_starts_nothing(baseline, content):
    f = _vorrel.AsyncFile(content[0])
    assert f.close() is None
    del f
    assert nothing_new(baseline())


FIRST_OPS = {
    "read": lambda f: f.read(4),
    "write": lambda f: f.write(b"abcd"),
    "seek": lambda f: f.seek(2),
    "flush": lambda f: f.flush(),
}


@pytest.mark.parametrize("count", [3, 0])
def test_thread_pool_workers_start_at_the_first_operation_and_serve_other_files_after_close(
    run, thread_pool_only, baseline, content, count
):
    _vorrel.configure({"io_worker_count": count})
    per_file = count or min(16, 2 * os.cpu_count())
    path, _ = content
    baseline.quiet()

    async def main():
        files = {op: _vorrel.AsyncFile(path, "r+b") for op in FIRST_OPS}
        late = _vorrel.AsyncFile(path, "r+b")
        assert baseline() == (0, 0)
        for i, (op, f) in enumerate(files.items(), 1):
            await FIRST_OPS[op](f)
            assert baseline() == (i * per_file, 0), f"first {op}"
            await FIRST_OPS[op](f)
            assert baseline() == (i * per_file, 0), f"a second {op} started more workers"
        for f in files.values():
            await f.close()
        # the closed files' threads wait to serve other files: the late file borrows them
        await late.read(1)
        assert baseline()[0] <= len(FIRST_OPS) * per_file
        await late.close()
        # and once no file needs them, they end
        assert settled(baseline, (0, 0)) == (0, 0)

    run(main())


WORKER_LIMIT = """
import asyncio, os
import _vorrel
_vorrel.configure({"io_worker_count": 4, "io_worker_limit": 16})
PATH = %r
expected = open(PATH, "rb").read()


def threads():
    return len(os.listdir("/proc/self/task"))


async def main():
    before = threads()
    files = [_vorrel.AsyncFile(PATH) for _ in range(60)]
    # every file binds and starts its workers, and keeps them while it is open
    got = await asyncio.gather(*(f.read(4096) for f in files))
    more = await asyncio.gather(*(f.read(4096) for f in files))
    print(threads() - before, got == [expected[:4096]] * 60, more == [expected[4096:8192]] * 60)
    for f in files:
        await f.close()


asyncio.run(main())
"""


def test_worker_threads_of_the_process_stay_within_the_limit(thread_pool_only, content):
    """Sixty open files of four workers each under a limit of sixteen: the first files get their
    own workers, the others share a few, and every read gets its data."""
    path, _ = content
    proc = run_python(WORKER_LIMIT % path, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    added, first_right, second_right = proc.stdout.split()
    # ThreadSanitizer's runtime may start its own background thread meanwhile.
    runtime_threads = 1 if os.environ.get("VORREL_SANITIZED") == "thread" else 0
    assert int(added) <= 16 + runtime_threads
    assert (first_right, second_right) == ("True", "True")


# The shared workers there may be at most: twice the processors, at least 4 and at most 16.
SHARED_WORKERS = min(16, max(4, 2 * (os.cpu_count() or 1)))


def test_files_of_the_python_layer_opened_at_once_share_a_few_workers(run, thread_pool_only, baseline, tmp_path):
    """Two hundred vorrel.open files opened, read whole and closed at once: each reads its own
    bytes, and the process never has more threads than the shared workers add (such a file sets
    no threads aside of its own, as an AsyncFile does)."""
    paths = []
    for i in range(200):
        paths.append(tmp_path / f"{i}.bin")
        paths[-1].write_bytes(i.to_bytes(2, "little") * (CHUNK // 2))
    peak = 0

    def sample(*_):
        nonlocal peak
        peak = max(peak, baseline()[0])

    async def one(path):
        async with vorrel.open(path, "rb") as f:
            sample()
            return await f.read()

    async def main():
        tasks = [asyncio.ensure_future(one(path)) for path in paths]
        for task in tasks:
            task.add_done_callback(sample)
        return await asyncio.gather(*tasks)

    assert run(main()) == [i.to_bytes(2, "little") * (CHUNK // 2) for i in range(200)]
    runtime_threads = 1 if os.environ.get("VORREL_SANITIZED") == "thread" else 0
    assert peak <= SHARED_WORKERS + runtime_threads


def test_worker_count_is_fixed_when_the_file_is_opened(run, thread_pool_only, baseline, content):
    _vorrel.configure({"io_worker_count": 2})
    f = _vorrel.AsyncFile(content[0])
    _vorrel.configure({"io_worker_count": 5})
    baseline.quiet()

    async def main():
        await f.read(1)
        assert baseline()[0] == 2
        await f.close()

    run(main())


@pytest.mark.parametrize("first_op", FIRST_OPS)
def test_io_uring_first_operation_makes_the_loops_ring_and_thread(run, uring_only, baseline, content, first_op):
    path, _ = content

    async def main():
        f = _vorrel.AsyncFile(path, "r+b")
        assert baseline() == (0, 0)
        await FIRST_OPS[first_op](f)
        assert baseline() == (1, 1)
        await f.close()
        # the ring belongs to the loop, not to the file
        assert baseline() == (1, 1)

    run(main())


def test_io_uring_one_ring_and_one_thread_per_loop_however_many_files(run, uring_only, baseline, content):
    path, data = content

    async def main():
        files = [_vorrel.AsyncFile(path) for _ in range(16)]
        results = await asyncio.gather(*(f.read() for f in files))
        assert results == [data] * 16
        assert baseline() == (1, 1)
        # more files, operations of all of them in flight at once
        more = [_vorrel.AsyncFile(path) for _ in range(16)]
        reads = [f.read(CHUNK) for f in files + more for _ in range(4)]
        await asyncio.gather(*reads)
        assert baseline() == (1, 1)
        for f in files + more:
            await f.close()

    run(main())


def test_io_uring_two_loops_have_independent_rings(loop_kind, uring_only, baseline, content):
    path, data = content
    first, second = new_loop(loop_kind), new_loop(loop_kind)
    try:
        a, b = _vorrel.AsyncFile(path), _vorrel.AsyncFile(path)
        assert run_on(first, lambda: a.read(CHUNK)) == data[:CHUNK]
        assert baseline() == (1, 1)
        assert run_on(second, lambda: b.read(CHUNK)) == data[:CHUNK]
        assert baseline() == (2, 2)
        # alternate between the loops: each file keeps going through its own loop
        expected = chunks(data)
        for i in range(1, 4):
            assert run_on(first, lambda: a.read(CHUNK)) == expected[i]
            assert run_on(second, lambda: b.read(CHUNK)) == expected[i]
        a._close_impl()
        first.close()
        # the second loop's ring does not depend on the first loop
        c = _vorrel.AsyncFile(path)
        got = run_on(second, lambda: asyncio.gather(b.read(CHUNK), c.read(CHUNK)))
        assert got == [expected[4], expected[0]]
        b._close_impl()
        c._close_impl()
    finally:
        first.close()
        second.close()


def child_loop(kind):
    """(import line, loop class) of a child program that runs a loop of that kind."""
    if kind == "uvloop":
        pytest.importorskip("uvloop")
        return "import uvloop", "uvloop.Loop"
    return "", "asyncio.SelectorEventLoop"


# A loop doing fsyncs, which the kernel always hands to its own workers: how often the threads
# the first fsync started (the loop's completion thread) woke while 200 more completed.
COMPLETION_THREAD_WAKEUPS = """
import asyncio, os
import _vorrel
{loop_module}


def threads():
    found = set()
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{{tid}}/comm") as f:
            if not f.read().startswith("iou-"):  # the kernel's own workers
                found.add(tid)
    return found


def wakeups(tids):
    total = 0
    for tid in tids:
        with open(f"/proc/self/task/{{tid}}/status") as f:
            total += int(next(line for line in f if line.startswith("voluntary_ctxt_switches")).split()[1])
    return total


class Loop({loop_class}):
    def add_reader(self, fd, callback, *args):
        if not {watches}:
            raise NotImplementedError
        return super().add_reader(fd, callback, *args)


async def main():
    f = _vorrel.AsyncFile({path!r}, "wb")
    before = threads()
    await f.write(b"x")
    await f.flush()
    for _ in range(3):
        await asyncio.sleep(0.01)  # the loop starts watching the ring
    started = threads() - before
    first = wakeups(started)
    for _ in range(200):
        await f.write(b"x")
        await f.flush()
    print(wakeups(started) - first)
    await f.close()


loop = Loop()
loop.run_until_complete(main())
loop.close()
"""


@pytest.mark.parametrize("watches", [True, False], ids=["loop_reaps", "cannot_watch"])
def test_a_loop_that_watches_descriptors_reaps_its_ring_itself(loop_kind, uring_only, tmp_path, watches):
    """Where the loop can watch the ring's eventfd, completions the kernel's workers make are
    reaped by the loop when it wakes: the completion thread sleeps through them. A loop that
    cannot watch descriptors has them reaped by the completion thread, woken for each. (On a
    filesystem whose writes the kernel hands to its workers, the writes after the first go to the
    engine's own: the 200 fsyncs are what the ring carries.)"""
    loop_module, loop_class = child_loop(loop_kind)
    code = COMPLETION_THREAD_WAKEUPS.format(
        path=str(tmp_path / "out.bin"), loop_module=loop_module, loop_class=loop_class, watches=watches
    )
    proc = run_python(code, timeout=60)
    assert proc.returncode == 0, proc.stderr
    woken = int(proc.stdout)
    # A few stray wake-ups at most (a busy reaper hands its completions over); never one each.
    # Without the loop, about one per fsync (a busy machine lets a few meet).
    assert woken < 20 if watches else woken >= 150, woken


# --- cleanup() ----------------------------------------------------------------------------------


def test_cleanup_in_a_fresh_process_returns_none_every_time():
    proc = run_python(
        """
        import _vorrel
        assert _vorrel.cleanup() is None
        assert _vorrel.cleanup() is None
        print("ok")
        """
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "ok\n", "")


# Threads left after cleanup() while a file that did I/O is open: the loop's completion thread
# ends, the file's own workers stay.
THREADS_AFTER_CLEANUP = {"io_uring": 0, "thread_pool": 2}


def test_cleanup_is_idempotent_and_the_open_file_goes_on(run, backend, baseline, content):
    _vorrel.configure({"io_worker_count": 2})
    path, data = content
    baseline.quiet()

    async def main():
        f = _vorrel.AsyncFile(path)
        assert await f.read(CHUNK) == data[:CHUNK]
        assert _vorrel.cleanup() is None
        assert _vorrel.cleanup() is None
        expected = THREADS_AFTER_CLEANUP[backend]
        assert settled(lambda: baseline()[0], expected) == expected
        assert await f.read(CHUNK) == data[CHUNK : 2 * CHUNK]
        await f.close()

    run(main())


@pytest.mark.parametrize("which", ["new_file", "file_bound_before"])
def test_cleanup_ends_the_loops_ring_and_later_io_on_that_loop_gets_a_new_one(
    run, uring_only, baseline, content, which
):
    path, data = content

    async def main():
        f = _vorrel.AsyncFile(path)
        assert await f.read(CHUNK) == data[:CHUNK]
        assert baseline() == (1, 1)
        _vorrel.cleanup()
        # the completion thread has ended; the stopped ring lives while the open file holds it
        assert settled(lambda: baseline()[0], 0) == 0
        target = _vorrel.AsyncFile(path) if which == "new_file" else f
        results = await asyncio.gather(*(target.read(CHUNK) for _ in range(8)))
        start = 0 if which == "new_file" else CHUNK
        assert b"".join(results) == data[start : start + 8 * CHUNK]
        assert baseline()[0] == 1
        await target.close()
        await f.close()
        assert baseline() == (1, 1)  # only the new ring is left

    run(main())


def test_cleanup_with_operations_in_flight_settles_every_future(run, uring_only, baseline, content, stuck_pipe):
    """A stopping completion thread hands over what completes and has the rest cancelled;
    nothing is left pending and nothing hangs."""
    path, data = content

    async def main():
        f = _vorrel.AsyncFile(path)
        pipe = _vorrel.AsyncFile(stuck_pipe.path, "r+b")
        stuck = pipe.write(b"x" * StuckPipe.SIZE)
        reads = [f.read(CHUNK) for _ in range(64)]
        _vorrel.cleanup()
        outcomes = await asyncio.gather(stuck, *reads, return_exceptions=True)
        for got, expected in zip(outcomes[1:], chunks(data)):
            assert got == expected or isinstance(got, OSError), got
        assert isinstance(outcomes[0], (int, OSError)), outcomes[0]
        stuck_pipe.drain()
        pipe._close_impl()
        await f.close()

    run(main())


def test_cleanup_changes_no_setting(run, content):
    _vorrel.configure({"io_worker_count": 3, "buffer_size": 8192, "close_timeout_ms": 250, "buffer_pool_max": 7})
    old_limits = _vorrel.get_handle_pool_limits()
    try:
        _vorrel.set_handle_pool_limits(5, 50)
        before = (_vorrel.get_config(), _vorrel.get_handle_pool_limits(), _vorrel.get_backend_info())

        async def main():
            f = _vorrel.AsyncFile(content[0])
            await f.read(CHUNK)
            _vorrel.cleanup()
            await f.close()

        run(main())
        _vorrel.cleanup()
        assert (_vorrel.get_config(), _vorrel.get_handle_pool_limits(), _vorrel.get_backend_info()) == before
    finally:
        _vorrel.set_handle_pool_limits(*old_limits)


# --- the dispatcher: one drain per batch ---------------------------------------------------------

NATIVE_FUNCTION = type(_vorrel.cleanup)


def counting_loop(kind, watches_descriptors=True):
    """A loop of the given kind that counts the drains handed to it: the native functions given
    to call_soon or call_soon_threadsafe, and the runs of a native reader callback (how results
    reach a loop that can watch descriptors). With `watches_descriptors` false, its add_reader
    refuses, as a loop that cannot watch descriptors does."""
    base = pytest.importorskip("uvloop").Loop if kind == "uvloop" else asyncio.SelectorEventLoop

    class Counting(base):
        drains = 0

        def call_soon(self, callback, *args, **kwargs):
            if isinstance(callback, NATIVE_FUNCTION):
                type(self).drains += 1
            return super().call_soon(callback, *args, **kwargs)

        def call_soon_threadsafe(self, callback, *args, **kwargs):
            if isinstance(callback, NATIVE_FUNCTION):
                type(self).drains += 1
            return super().call_soon_threadsafe(callback, *args, **kwargs)

        def add_reader(self, fd, callback, *args):
            if not watches_descriptors:
                raise NotImplementedError
            if isinstance(callback, NATIVE_FUNCTION):
                native = callback

                def callback(*args):
                    type(self).drains += 1
                    return native(*args)

            return super().add_reader(fd, callback, *args)

    loop = Counting()
    handler_calls = []
    loop.set_exception_handler(lambda loop, context: handler_calls.append(context))
    return loop, handler_calls


@pytest.fixture(params=["eventfd", "call_soon_threadsafe"])
def counted(loop_kind, request):
    """A counting loop, woken through a watched eventfd or, when it cannot watch descriptors,
    through call_soon_threadsafe."""
    loop, handler_calls = counting_loop(loop_kind, watches_descriptors=request.param == "eventfd")
    yield loop
    loop.close()
    assert not handler_calls, handler_calls


def test_results_completed_while_the_loop_is_busy_arrive_in_one_drain_in_order(counted, content):
    # One worker: the thread-pool backend then completes the reads in submission order.
    _vorrel.configure({"io_worker_count": 1})
    path, data = content

    async def main():
        f = _vorrel.AsyncFile(path)
        await f.seek(0)  # binds the file to the loop
        drains_before = type(counted).drains
        futures = [f.read(CHUNK) for _ in range(64)]
        resolved = []
        for i, fut in enumerate(futures):
            fut.add_done_callback(lambda _, i=i: resolved.append(i))
        # Keep the loop busy until every read has been handed over: the close waits for them.
        f._close_impl()
        time.sleep(0.01)
        assert not any(fut.done() for fut in futures)
        assert await asyncio.gather(*futures) == chunks(data)
        await asyncio.sleep(0)
        assert type(counted).drains - drains_before == 1
        assert resolved == list(range(64))

    counted.run_until_complete(asyncio.wait_for(main(), 60))


def test_result_posted_while_a_drain_runs_is_delivered_by_another_drain(counted, content):
    path, data = content
    later = {}

    class Hooked(asyncio.Future):
        """Its resolution (inside a drain) starts another read and lets it complete before the
        drain goes on."""

        hook = None

        def set_result(self, result):
            super().set_result(result)
            if self.hook:
                hook, self.hook = self.hook, None
                hook()

    def start_second_read():
        g = _vorrel.AsyncFile(path)
        later["future"] = g.read(CHUNK)
        g._close_impl()  # returns once the read has been handed over
        time.sleep(0.01)

    # Set before any file binds to the loop: a bound file keeps the loop's create_future.
    counted.create_future = lambda: Hooked(loop=counted)

    async def main():
        f = _vorrel.AsyncFile(path)
        first = f.read(CHUNK)
        first.hook = start_second_read
        assert await first == data[:CHUNK]
        assert await asyncio.wait_for(later["future"], 30) == data[:CHUNK]
        assert type(counted).drains == 2
        await f.close()

    counted.run_until_complete(asyncio.wait_for(main(), 60))


def eventfds():
    """Open eventfd descriptors of this process."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
        except OSError:
            continue  # the listing's own descriptor, or one closed meanwhile
    return count


def test_a_loop_stops_watching_the_wakeup_descriptor_when_its_last_file_goes(loop_kind, backend, baseline, content):
    """A loop that lives on after its files are gone (a server's loop) does not keep the
    descriptor it was woken through, nor the callback that drains into it: files bound to it
    again, many times over, leave nothing behind."""
    path, data = content
    loop = new_loop(loop_kind)
    other = new_loop(loop_kind)
    try:
        before = eventfds()
        for _ in range(20):
            f = _vorrel.AsyncFile(path)
            assert run_on(loop, lambda: f.read(CHUNK)) == data[:CHUNK]
            run_on(loop, f.close)
            del f
            # Binding a file of another loop moves the module's last-loop cache off `loop`,
            # which was the last user of its dispatcher.
            g = _vorrel.AsyncFile(path)
            run_on(other, g.close)  # closing binds nothing: bind with a read
            g = _vorrel.AsyncFile(path)
            assert run_on(other, lambda: g.read(CHUNK)) == data[:CHUNK]
            run_on(other, g.close)
            del g
            loop.run_until_complete(asyncio.sleep(0))  # the loop drops the reader on its thread
        # `other` keeps its own descriptor (the cache still points at it); `loop` none; each
        # loop's ring (io_uring) has two of its own.
        ring_eventfds = 2 * rings() if backend == "io_uring" else 0
        most = 1 + ring_eventfds
        assert settled(eventfds, lambda count: count - before <= most) - before <= most
    finally:
        loop.close()
        other.close()


LOOP_REGISTERED_WHILE_A_FILE_GOES = """
import asyncio
import _vorrel
{loop_module}

PATH = {path!r}
held = []


class Loop({loop_class}):
    @property
    def call_soon_threadsafe(self):
        # Read once as the loop is registered, the first time a file does I/O on it: the last
        # reference to a file of another loop goes away meanwhile (as a garbage collection
        # running then can do), so that file gives its loop back.
        held.clear()
        return super().call_soon_threadsafe


async def first_io():
    f = _vorrel.AsyncFile(PATH)
    await f.read(1)
    await f.close()
    return f


held.append(asyncio.new_event_loop().run_until_complete(first_io()))
print(Loop().run_until_complete(first_io()) is not None, held, flush=True)
"""


def test_a_file_of_another_loop_destroyed_while_a_loop_is_registered(loop_kind, content):
    """Registering a loop reads the loop's attributes, which can destroy a file of another loop
    (a property, or a garbage collection run then); that file gives its own loop back to the
    same registry. (It once deadlocked on the registry's lock.)"""
    loop_module, loop_class = child_loop(loop_kind)
    code = LOOP_REGISTERED_WHILE_A_FILE_GOES.format(path=content[0], loop_module=loop_module, loop_class=loop_class)
    proc = run_python(code, timeout=30)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True []\n", "")


# --- loops closed with work in flight -------------------------------------------------------------


@pytest.mark.parametrize("moment", ["drain_scheduled", "still_running"])
def test_loop_closed_with_operations_in_flight_releases_them(loop_kind, content, stuck_pipe, monkeypatch, moment):
    """The loop is closed while its results are queued for a drain it will never run, or while the
    operations are still running. Nothing crashes, at most one report of the loop's 'Event loop is
    closed' reaches the unraisable-error hook, and the futures and their files are released."""
    path, data = content
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    loop = new_loop(loop_kind)
    f = _vorrel.AsyncFile(path)
    pipe = _vorrel.AsyncFile(stuck_pipe.path, "r+b")

    run_on(loop, lambda: asyncio.gather(f.seek(0), pipe.seek(0)))  # binds both files to the loop
    # Issued while the loop is not running: nothing can deliver them until it runs again.
    futures = [f.read(CHUNK) for _ in range(32)] + [pipe.write(b"x" * StuckPipe.SIZE)]
    refs = [weakref.ref(fut) for fut in futures]
    if moment == "drain_scheduled":
        f._close_impl()  # returns once every read has been handed over
        loop.close()
    else:
        loop.close()
        f._close_impl()
    stuck_pipe.drain()
    pipe._close_impl()  # waits until the write, now unblocked, has been handed over
    # a result for a closed loop is dropped: its future is never resolved
    assert not any(fut.done() for fut in futures)
    del futures, f, pipe

    def alive():
        gc.collect()
        return sum(r() is not None for r in refs)

    # the close's wait ends when the last completion starts; its hand-over follows at once
    assert settled(alive, 0) == 0

    assert [(r.exc_type, str(r.exc_value), r.object) for r in reports] in (
        [],
        [(RuntimeError, "Event loop is closed", loop.call_soon_threadsafe)],
    )

    # the process goes on: another loop reads normally
    again = new_loop(loop_kind)
    try:
        g = _vorrel.AsyncFile(path)
        assert run_on(again, lambda: g.read(CHUNK)) == data[:CHUNK]
        g._close_impl()
    finally:
        again.close()


def test_results_reaching_a_closed_loop_are_reported_once_per_loop(loop_kind, content, monkeypatch):
    """Files bound to a loop that is then closed keep issuing reads (nothing runs them): every
    result that comes back is dropped, and each loop reports this once, through the interpreter's
    unraisable-error hook, not once per result or batch."""
    path, _ = content
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    for round in range(2):
        loop = new_loop(loop_kind)
        files = [_vorrel.AsyncFile(path) for _ in range(4)]
        run_on(loop, lambda: asyncio.gather(*(f.seek(0) for f in files)))  # binds them
        loop.close()
        for _ in range(8):
            # one batch after another: the previous results were all refused and released
            refs = [weakref.ref(f.read(CHUNK)) for f in files]
            assert settled(lambda: sum(r() is not None for r in refs), 0) == 0
        for f in files:
            f._close_impl()
        assert len(reports) == round + 1
    assert [type(r.exc_value) for r in reports] == [RuntimeError] * 2
    assert all(str(r.exc_value) == "Event loop is closed" for r in reports)


# --- many loops one after another ----------------------------------------------------------------


# What a loop that did I/O with three files leaves behind once its files are closed: its ring and
# completion thread (io_uring); at most the three files' worker threads, idle until another file
# borrows them or until they end (thread pool, two workers a file).
LEFT_BY_A_LOOP = {
    "io_uring": lambda delta: delta == (1, 1),
    "thread_pool": lambda delta: delta[0] <= 3 * 2 and delta[1] == 0,
}


def test_loops_run_one_after_another_do_not_pile_up_rings_or_threads(loop_kind, backend, baseline, content):
    """Like a program calling asyncio.run() again and again: the ring of a closed loop that no
    open file uses is retired when the next loop makes its ring."""
    path, data = content

    async def work():
        files = [_vorrel.AsyncFile(path) for _ in range(3)]
        got = await asyncio.gather(*(f.read(CHUNK) for f in files))
        assert got == [data[:CHUNK]] * 3
        for f in files:
            await f.close()

    _vorrel.configure({"io_worker_count": 2})
    left = LEFT_BY_A_LOOP[backend]
    for _ in range(30):
        loop = new_loop(loop_kind)
        try:
            loop.run_until_complete(work())
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            loop.close()
        assert left(settled(baseline, left)), baseline()
    _vorrel.cleanup()
    assert nothing_new(settled(baseline, nothing_new))


# --- long runs -------------------------------------------------------------------------------------


def test_long_run_of_file_cycles_does_not_grow_memory_or_threads(run, baseline, data_file):
    _vorrel.configure({"io_worker_count": 2})
    path = data_file(b"")
    small = os.urandom(CHUNK)
    large = os.urandom(200_000)  # above buffer_size: a one-off buffer each time

    async def cycle():
        f = _vorrel.AsyncFile(path, "r+b")
        assert await f.write(small) == len(small)
        assert await f.write(large) == len(large)
        await f.seek(0)
        assert await f.read(len(small)) == small
        assert await f.read() == large
        await f.flush()
        await f.close()

    async def cycles(n):
        for _ in range(n):
            await cycle()

    run(cycles(200))  # warm-up: pools, dispatchers, allocator arenas
    gc.collect()
    rss_before = rss_bytes()
    run(cycles(repeats(1500)))
    gc.collect()
    growth = rss_bytes() - rss_before
    # The sanitizers keep freed memory in quarantine or shadow it, so RSS says nothing there.
    if not os.environ.get("VORREL_SANITIZED"):
        assert growth < 20 * 1024 * 1024, f"RSS grew by {growth / 1048576:.1f} MiB"
    _vorrel.cleanup()
    assert nothing_new(settled(baseline, nothing_new)), baseline()


# --- closing with operations in flight ----------------------------------------------------------


@pytest.mark.parametrize("close_timeout_ms", [None, 1])
@pytest.mark.parametrize("way", CLOSE_WAYS)
def test_close_with_reads_in_flight_lets_them_finish(run, content, way, close_timeout_ms):
    if close_timeout_ms is not None:
        _vorrel.configure({"close_timeout_ms": close_timeout_ms})
    _vorrel.configure({"io_worker_count": 2})
    path, data = content

    async def main():
        f = _vorrel.AsyncFile(path)
        reads = [f.read(CHUNK) for _ in range(64)]
        result = CLOSE_WAYS[way](f)
        if asyncio.isfuture(result):
            assert await result is None
        del f
        assert await asyncio.gather(*reads) == chunks(data)

    run(main())


@pytest.mark.parametrize("close_timeout_ms", [1, 100])
def test_close_gives_up_on_an_operation_that_cannot_finish(run, uring_only, stuck_pipe, close_timeout_ms):
    """The close waits at most close_timeout_ms for a write stuck on a full pipe. The write,
    unblocked after the file was closed and dropped, still resolves its future."""
    _vorrel.configure({"close_timeout_ms": close_timeout_ms})

    async def main():
        f = _vorrel.AsyncFile(stuck_pipe.path, "r+b")
        stuck = f.write(b"x" * StuckPipe.SIZE)
        await asyncio.sleep(0.05)
        assert not stuck.done()
        assert await f.close() is None
        del f
        gc.collect()
        stuck_pipe.drain()
        written = await asyncio.wait_for(stuck, 30)
        assert 0 < written <= StuckPipe.SIZE

    run(main())


def test_file_released_while_a_loop_is_looked_up_does_not_deadlock(data_file):
    """Looking up a new loop's methods runs interpreter code (a property, a collection of garbage)
    that may drop the last reference to a file bound to another loop: that release must not wait
    for the lookup that runs it."""
    path = data_file(b"abc")
    proc = run_python(
        f"""
        import asyncio
        import _vorrel

        victims = []

        class Loop(asyncio.SelectorEventLoop):
            @property
            def call_soon_threadsafe(self):
                victims.clear()  # the last reference to a file bound to the first loop
                return super().call_soon_threadsafe

        async def bind():
            f = _vorrel.AsyncFile({path!r})
            await f.read(1)
            return f

        first = asyncio.new_event_loop()
        victims.append(first.run_until_complete(bind()))
        second = Loop()
        second.run_until_complete(bind())
        print("done")
        """,
        timeout=60,
    )
    assert proc.stdout.strip() == "done", proc.stderr


def test_results_reach_a_running_loop_that_dropped_the_engines_reader(data_file):
    """A reader the loop dropped while it still runs (removed by another hand, by a number that
    names the engine's descriptor now): what waited on that descriptor still arrives, and so does
    what comes after."""
    path = data_file(b"abc")

    async def main():
        loop = asyncio.get_running_loop()
        f = _vorrel.AsyncFile(path, "r+b")
        assert await f.read() == b"abc"  # bound: the engine's descriptors are watched
        ours = [fd for fd in loop._selector.get_map() if fd != loop._ssock.fileno()]
        synced = f.flush()  # an fsync, which another thread finishes
        select.select(ours, [], [], 10)  # its result waits on a descriptor the loop has not read
        for fd in ours:
            loop.remove_reader(fd)
        await asyncio.wait_for(synced, 10)
        assert await asyncio.wait_for(f.read_at(3, 0), 10) == b"abc"
        await asyncio.wait_for(f.close(), 10)

    loop = asyncio.SelectorEventLoop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


def test_a_context_let_go_by_another_thread_while_its_loop_runs_is_destroyed_once(uring_only, data_file):
    """The registry's hold on the loop looked up last is let go by whichever thread looks up the
    next loop. Destroying that context runs interpreter code (asking the loop to stop watching
    the ring), which lets the loop's own thread run: its readers, due at that moment, must find
    the dispatcher gone rather than take a reference on the context and destroy it again."""
    path = data_file(b"abc")
    proc = run_python(
        f"""
        import asyncio, gc, os, struct, threading
        import _vorrel

        watched = []  # the descriptors the engine has the first loop watch
        armed, reader_ran, window_seen, first_ready, second_done = (threading.Event() for _ in range(5))

        class Loop(asyncio.SelectorEventLoop):
            def add_reader(self, fd, callback, *args):
                watched.append(fd)

                def reader(*a):
                    try:
                        callback(*a)
                    finally:
                        if armed.is_set():
                            reader_ran.set()

                return super().add_reader(fd, reader, *args)

            def call_soon_threadsafe(self, callback, *args, **kwargs):
                if armed.is_set() and threading.current_thread() is second and not window_seen.is_set():
                    # This loop's context is being destroyed on the second thread: its readers
                    # are made due, and this loop's thread runs them before the destruction goes on.
                    window_seen.set()
                    for fd in watched:
                        os.write(fd, struct.pack("Q", 1))
                    reader_ran.wait(10)
                return super().call_soon_threadsafe(callback, *args, **kwargs)

        async def read_once():
            f = _vorrel.AsyncFile({path!r})
            assert await f.read() == b"abc"
            await f.close()

        async def first_main():
            await read_once()
            gc.collect()  # the registry's is now the context's one reference
            first_ready.set()
            await asyncio.get_running_loop().run_in_executor(None, second_done.wait, 30)

        def first_thread():
            loop = Loop()
            try:
                loop.run_until_complete(first_main())
            finally:
                loop.close()

        def second_thread():
            first_ready.wait(30)
            armed.set()
            asyncio.run(read_once())  # looks up its own loop: the first loop's context goes
            second_done.set()

        threads = [threading.Thread(target=first_thread), threading.Thread(target=second_thread)]
        second = threads[1]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        print("window" if window_seen.is_set() and reader_ran.is_set() else "no window", flush=True)
        """,
        timeout=60,
    )
    assert proc.returncode == 0 and proc.stdout.strip() == "window", (proc.returncode, proc.stdout, proc.stderr)
