"""Fault injection: a full disk, no file descriptors left, threads that cannot be started, a kernel
that refuses io_uring submissions, event loops stopped or closed under operations, mass
cancellation, Ctrl-C, interpreter exit, and os.fork().

What every scenario checks: nothing is lost (each future resolves with the right data or fails with
a clear OSError or ValueError, none stays pending where a caller could be waiting, and the data on
disk agrees with what the futures reported) and nothing hangs. Risky scenarios run in a child
interpreter with a timeout and a faulthandler watchdog that dumps the child's threads and ends it
when it hangs."""

import ast
import asyncio
import errno
import gc
import os
import pathlib
import subprocess
import sys
import textwrap
import weakref

import pytest

import _vorrel
from conftest import DISK_SIZE, closed_loop_report, new_loop, outcome, repeats, run_python, unprivileged_id

AsyncFile = _vorrel.AsyncFile

IO_FAILED = "I/O operation failed"
RING_REFUSED = "Failed to set up io_uring"
THREAD_REFUSED = ("BlockingIOError", (errno.EAGAIN, "Failed to start an I/O thread"))
TOOLS = str(pathlib.Path(__file__).resolve().parent.parent / "tools")


def pattern(size):
    """Bytes where every 4-byte group differs from its neighbours, so misplaced data shows."""
    return b"".join(i.to_bytes(4, "little") for i in range(size // 4 + 1))[:size]


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


# --- child interpreters --------------------------------------------------------------------------

# Helpers every child program starts with. `outcomes` turns futures into plain values that the
# parent can read back: the result, or (exception class name, exception args).
CHILD_PRELUDE = """
import asyncio, errno, faulthandler, os, signal, sys, threading
import _vorrel
AsyncFile = _vorrel.AsyncFile

# A hung child prints where every thread is and ends instead of waiting for the parent's timeout.
faulthandler.dump_traceback_later(WATCHDOG, exit=True)
# Ctrl-C raises KeyboardInterrupt even where the suite was started with SIGINT ignored (a
# background job), which the interpreter would otherwise keep ignoring.
signal.signal(signal.SIGINT, signal.default_int_handler)


def new_loop():
    if LOOP_KIND == "uvloop":
        import uvloop
        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def shape(value):
    if isinstance(value, BaseException):
        return (type(value).__name__, value.args)
    return value


async def outcomes(*futures, timeout=20):
    results = await asyncio.wait_for(asyncio.gather(*futures, return_exceptions=True), timeout)
    return [shape(r) for r in results]


def run_ops(loop, *calls, timeout=20):
    # Starts each call's operation inside the running loop and returns their outcomes.
    async def start_and_wait():
        return await outcomes(*[call() for call in calls], timeout=timeout)
    return loop.run_until_complete(start_and_wait())


def report(name, value):
    # Written straight to the descriptor, a short line at once: the lines of a forked child and its
    # parent never interleave.
    sys.stdout.flush()
    line = ("RESULT " + repr((name, value)) + chr(10)).encode()
    while line:
        line = line[os.write(1, line) :]
"""


def run_child(*parts, loop_kind="asyncio", timeout=90, watchdog=45, **params):
    """Runs the program `parts` (each dedented on its own) after the prelude in a child interpreter,
    with `params` as module-level names. Returns the completed process and the values the child
    reported, by name."""
    header = f"LOOP_KIND = {loop_kind!r}\nWATCHDOG = {watchdog!r}\n"
    header += "".join(f"{name} = {value!r}\n" for name, value in params.items())
    body = "\n".join(textwrap.dedent(part) for part in parts)
    proc = run_python(header + CHILD_PRELUDE + body, timeout=timeout)
    reported = dict(
        ast.literal_eval(line[len("RESULT ") :]) for line in proc.stdout.splitlines() if line.startswith("RESULT ")
    )
    return proc, reported


def python_errors(err, allowed=()):
    """Error lines on stderr other than the allowed ones. asyncio's 'Event loop is closed' (a result
    that reached a closed loop) and the traceback header lines are always allowed."""
    allowed = ("Traceback (most recent call last):", *allowed)
    return [
        line
        for line in err.splitlines()
        if line[:1].strip()
        and ("error" in line.lower() or "exception" in line.lower() or "fatal" in line.lower())
        and not any(line.startswith(a) for a in allowed)
        and not closed_loop_report(line)
    ]


def skip_uvloop_if_missing(loop_kind):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")


# --- 1. a full disk ------------------------------------------------------------------------------

CHUNK = 100_000  # not a multiple of the page size: one write always straddles the end of the space
CHUNKS = [bytes([0x41 + i]) * CHUNK for i in range(24)]  # 2.4 MB for 1 MiB of space


async def _fill(f, all_in_flight):
    if all_in_flight:
        return list(await asyncio.gather(*[outcome(f.write(c)) for c in CHUNKS]))
    return [await outcome(f.write(c)) for c in CHUNKS]


@pytest.mark.parametrize("all_in_flight", [False, True], ids=["awaited_one_by_one", "all_in_flight"])
def test_full_disk_fails_writes_with_enospc_and_keeps_what_was_written(run, small_disk, all_in_flight):
    """Writes that find no space fail with OSError(ENOSPC, "I/O operation failed"); every write
    reported done is on disk with its data; flush still works; and once space is freed the same
    file takes writes again."""
    path = str(small_disk / "out.bin")
    open(path, "wb").close()
    enospc = (OSError, (errno.ENOSPC, IO_FAILED))

    async def main():
        f = AsyncFile(path, "r+b")
        results = await _fill(f, all_in_flight)
        flushed = await outcome(f.flush())
        disk = read_file(path)
        for i, result in enumerate(results):
            if isinstance(result, int):
                assert disk[i * CHUNK : i * CHUNK + result] == CHUNKS[i][:result], i
        # Space comes back: the file works again.
        os.truncate(path, 0)
        await f.seek(0)
        again = await f.write(b"again")
        await f.seek(0)
        read_back = await f.read()
        await f.close()
        return results, flushed, again, read_back

    results, flushed, again, read_back = run(main())
    for result in results:
        assert result == enospc or (isinstance(result, int) and 0 < result <= CHUNK), results
    assert enospc in results and CHUNK in results, results
    if not all_in_flight:
        # Written in order: complete writes up to the end of the space, then only failures.
        first_short = next(i for i, r in enumerate(results) if r != CHUNK)
        assert all(r == enospc for r in results[first_short + 1 :]), results
    assert flushed is None
    assert (again, read_back) == (5, b"again")


def test_write_that_partly_fits_reports_what_reached_the_disk(run, small_disk):
    """Written one by one, one write straddles the end of the space. Like write(2), it reports the
    bytes it wrote (a short count; it once failed with ENOSPC although its first bytes were on
    disk), and a write reported as failed has written nothing."""
    path = str(small_disk / "out.bin")
    open(path, "wb").close()

    async def main():
        f = AsyncFile(path, "r+b")
        results = await _fill(f, all_in_flight=False)
        await f.close()
        return results

    results = run(main())
    straddling = next(i for i, r in enumerate(results) if r != CHUNK)
    count = results[straddling]
    assert isinstance(count, int) and 0 < count < CHUNK, results
    assert results[straddling + 1 :] == [(OSError, (errno.ENOSPC, IO_FAILED))] * (len(CHUNKS) - straddling - 1)
    # What the counts say is exactly what is in the file.
    assert read_file(path) == b"".join(CHUNKS[:straddling]) + CHUNKS[straddling][:count]


# Writes issued back to back at consecutive offsets while the one before them is still in the
# kernel (an O_DSYNC write waits for the journal) go to the kernel as one vectored write; buffered
# writes the kernel hands to its own workers (ext4's) go to the engine's workers after the first.
# The file size limit stops them partway: each write still reports what a write of its own
# reports, those written in full their count, the one across the limit the part it wrote, the
# others EFBIG.
COALESCED_PAST_THE_LIMIT = """
import resource
import vorrel

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # EFBIG rather than the signal
resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, resource.RLIM_INFINITY))
chunks = [bytes([0x41 + i]) * SIZE for i in range(COUNT)]


def expected(i):
    start = i * SIZE
    if start + SIZE <= LIMIT:
        return SIZE
    if start < LIMIT:
        return LIMIT - start
    return ("OSError", (errno.EFBIG, os.strerror(errno.EFBIG)))


async def main():
    opener = lambda path, flags: os.open(path, flags | EXTRA_FLAGS)
    async with await vorrel.open(PATH, "r+b", buffering=0, opener=opener) as f:
        got = await outcomes(*[f.write_at(chunk, i * SIZE) for i, chunk in enumerate(chunks)])
    report("results", [(r, expected(i)) for i, r in enumerate(got) if r != expected(i)])
    with open(PATH, "rb") as disk:
        report("disk", disk.read() == b"".join(chunks)[:LIMIT])


new_loop().run_until_complete(main())
"""


@pytest.mark.parametrize("extra_flags", [os.O_DSYNC, 0], ids=["o_dsync", "buffered"])
def test_writes_stopped_partway_report_each_write_as_alone(tmp_path, loop_kind, extra_flags):
    skip_uvloop_if_missing(loop_kind)
    path = tmp_path / "out.bin"
    path.write_bytes(b"")
    size, count = 4096, 16
    proc, got = run_child(
        COALESCED_PAST_THE_LIMIT, loop_kind=loop_kind, PATH=str(path), SIZE=size, COUNT=count, LIMIT=5 * size + 1000,
        EXTRA_FLAGS=extra_flags,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert got == {"results": [], "disk": True}


def test_a_write_too_big_to_be_held_splits_the_run(run, tmp_path):
    """A large write goes to the kernel on its own even where it continues the held writes; a
    small write after it starts a run of its own rather than join the held ones, whose vectored
    write would otherwise put its bytes where the large write's go."""
    import vorrel

    path = tmp_path / "out.bin"
    path.write_bytes(b"")
    sizes = [4096, 4096, 3 << 20, 4096, 4096]
    chunks = [pattern(n)[::-1] if i % 2 else pattern(n) for i, n in enumerate(sizes)]
    offsets = [sum(sizes[:i]) for i in range(len(sizes))]

    async def main():
        # O_DSYNC keeps each write in the kernel a while, so that the next ones are held.
        opener = lambda p, flags: os.open(p, flags | os.O_DSYNC)  # noqa: E731
        async with await vorrel.open(path, "r+b", buffering=0, opener=opener) as f:
            return await asyncio.gather(*[f.write_at(c, at) for c, at in zip(chunks, offsets)])

    # Whether the first write is still in the kernel when the others are issued varies: a few
    # rounds.
    for _ in range(repeats(20)):
        path.write_bytes(b"")
        assert run(main()) == sizes
        assert read_file(path) == b"".join(chunks)


# --- 2. no file descriptor left ------------------------------------------------------------------

# UndefinedBehaviorSanitizer checks object types through a pipe: with no descriptor left it reports
# valid objects as having an invalid vptr.
unsanitized_only = pytest.mark.skipif(
    os.environ.get("VORREL_SANITIZED") == "address",
    reason="the sanitizer runtime needs free descriptors of its own to check object types",
)

FILL_DESCRIPTORS = """
import resource

def fill_descriptors(opener):
    # Lowers the soft limit a little above what is open, then opens with `opener` until EMFILE.
    # Returns what was opened (and the error that ended it).
    open_now = len(os.listdir("/proc/self/fd"))
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (open_now + 64, hard))
    opened = []
    while True:
        try:
            opened.append(opener())
        except OSError as exc:
            return opened, exc

def free_descriptors():
    # How many descriptors can still be opened (all closed again).
    got = []
    try:
        while len(got) < 100:
            got.append(os.dup(0))
    except OSError:
        pass
    for fd in got:
        os.close(fd)
    return len(got)
"""


@unsanitized_only
@pytest.mark.parametrize("first_file", [True, False], ids=["first_file_of_the_process", "later_file"])
def test_open_without_a_free_descriptor_raises_emfile(tmp_path, first_file):
    """AsyncFile() raises OSError EMFILE naming the path when no descriptor is left, starts nothing,
    and works again once a descriptor is free. (When this happens to the first file of the process,
    the io_uring probe fails too and the process stays on the thread pool: by design the probe runs
    once.)"""
    path = tmp_path / "data.bin"
    content = pattern(8192)
    path.write_bytes(content)
    proc, got = run_child(
        FILL_DESCRIPTORS,
        """
        loop = new_loop()
        if not FIRST_FILE:
            warm = AsyncFile(PATH)
            run_ops(loop, lambda: warm.read(1))
        plain, refusal = fill_descriptors(lambda: os.open(PATH, os.O_RDONLY))
        try:
            AsyncFile(PATH)
        except OSError as exc:
            report("refused", (type(exc).__name__, exc.errno, PATH in str(exc)))
        report("free_after_refusal", free_descriptors())
        for fd in plain[:16]:
            os.close(fd)
        f = AsyncFile(PATH)
        report("read", run_ops(loop, lambda: f.read(), lambda: f.seek(0), lambda: f.read(4)))
        loop.run_until_complete(f.close())
        loop.close()
        """,
        PATH=str(path),
        FIRST_FILE=first_file,
    )
    assert proc.returncode == 0, proc.stderr
    assert got["refused"] == ("OSError", errno.EMFILE, True)
    assert got["free_after_refusal"] == 0  # the refused open left nothing open
    assert got["read"] == [content, 0, content[:4]]
    assert python_errors(proc.stderr) == [], proc.stderr


@unsanitized_only
@pytest.mark.parametrize("left", [0, 1, 2], ids=["none_left", "one_left", "two_left"])
def test_first_operation_on_a_loop_with_almost_no_descriptor_left(tmp_path, backend, left):
    """Files are opened until only `left` descriptors remain, then the loop's first operations run.
    io_uring cannot make the loop's ring: every operation's future fails with
    OSError(EMFILE, "Failed to set up io_uring"), the failed set-up keeps no descriptor but the
    loop's wake-up eventfd (when there was one left for it), and once some are freed the same
    files work. The thread pool needs no descriptor for its first operation."""
    path = tmp_path / "data.bin"
    content = pattern(8192)
    path.write_bytes(content)
    out = tmp_path / "out.bin"
    out.write_bytes(b"")
    proc, got = run_child(
        FILL_DESCRIPTORS,
        """
        loop = new_loop()
        writer = AsyncFile(OUT, "r+b")
        files, refusal = fill_descriptors(lambda: AsyncFile(PATH))
        report("refusal", refusal.errno)
        for f in files[len(files) - LEFT:]:
            f._close_impl()
        del files[len(files) - LEFT:]
        reader = files[0]
        report("first", run_ops(loop, lambda: reader.read(4), lambda: writer.write(b"first"), lambda: writer.flush()))
        report("free_after_first", free_descriptors())
        for f in files[-8:]:
            f._close_impl()
        report("later", run_ops(loop, lambda: reader.read(4), lambda: writer.write(b"later"), lambda: writer.flush()))
        loop.run_until_complete(writer.close())
        loop.close()
        """,
        PATH=str(path),
        OUT=str(out),
        LEFT=left,
    )
    assert proc.returncode == 0, proc.stderr
    assert got["refusal"] == errno.EMFILE
    if backend == "io_uring":
        assert got["first"] == [("OSError", (errno.EMFILE, RING_REFUSED))] * 3
        assert got["free_after_first"] == max(left - 1, 0)
        assert got["later"] == [content[:4], 5, None]
        assert read_file(out) == b"later"
    else:
        assert got["first"] == [content[:4], 5, None]
        assert got["later"] == [content[4:8], 5, None]
        assert read_file(out) == b"firstlater"
    assert python_errors(proc.stderr) == [], proc.stderr


# --- 3. threads that cannot be started -------------------------------------------------------------

# Root is exempt from RLIMIT_NPROC: the child opens its files as root, then becomes the session's
# unprivileged user and limits its threads to those it has plus ALLOWED. (The limit counts every
# thread of the user, so other processes of that user at the same time would leave this one fewer
# threads.)
LIMIT_THREADS = """
import resource
_vorrel.configure({"io_worker_count": 4})
loop = new_loop()
f = AsyncFile(PATH, "r+b")
disk = os.open(PATH, os.O_RDONLY)  # for looking at the file unprivileged
os.setgid(UID)
os.setuid(UID)
_, hard = resource.getrlimit(resource.RLIMIT_NPROC)
resource.setrlimit(resource.RLIMIT_NPROC, (len(os.listdir("/proc/self/task")) + ALLOWED, hard))
if ALLOWED == 0:
    try:
        threading.Thread(target=lambda: None).start()
        report("limit_enforced", False)
        sys.exit(0)
    except RuntimeError:
        report("limit_enforced", True)


async def round_of_io(salt):
    reads = [f.read(SIZE // 8) for _ in range(8)]
    writes = [f.write(bytes([salt + i]) * 1000) for i in range(8)]
    return await outcomes(*reads, *writes, f.flush())

def written_ranges():
    # What each write's range holds on disk: (length, distinct byte values).
    data = os.pread(disk, 1 << 20, 0)
    return [(len(r), sorted(set(r))) for r in (data[SIZE + 1000 * i : SIZE + 1000 * (i + 1)] for i in range(8))]

report("limited", loop.run_until_complete(round_of_io(1)))
report("disk_after_limited", written_ranges())
resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
run_ops(loop, lambda: f.seek(0))
report("unlimited", loop.run_until_complete(round_of_io(101)))
loop.run_until_complete(f.close())
loop.close()
"""


# The limit counts the threads of every process of the user: one group, one at a time.
@pytest.mark.xdist_group("unprivileged_user")
@pytest.mark.parametrize("allowed", [0, 1], ids=["no_thread", "one_thread"])
def test_thread_creation_refused(tmp_path, backend, allowed, loop_kind):
    """With no thread to be had, the loop's completion thread (io_uring) or the file's workers
    (thread pool) cannot start: the operations fail at once with BlockingIOError(EAGAIN, "Failed
    to start an I/O thread") and are retried by the next operation, which works once threads can
    be made again. With one thread, the thread pool serves the file with a single worker, and io_uring gets its
    completion thread but the kernel cannot add its own workers: writes and fsyncs it would hand to
    them fail with an OSError (ECANCELED) or complete. Either way what is on disk agrees."""
    skip_uvloop_if_missing(loop_kind)
    if os.geteuid() != 0:
        pytest.skip("needs root to open the files and then switch to an unprivileged user")
    path = tmp_path / "data.bin"
    content = pattern(1 << 16)
    path.write_bytes(content)
    os.chmod(path, 0o666)
    proc, got = run_child(
        LIMIT_THREADS, loop_kind=loop_kind, PATH=str(path), SIZE=len(content), ALLOWED=allowed, UID=unprivileged_id()
    )
    assert proc.returncode == 0, proc.stderr
    if got.get("limit_enforced") is False:
        pytest.skip("RLIMIT_NPROC is not enforced for the unprivileged user here")
    chunk = len(content) // 8
    reads = [content[i * chunk : (i + 1) * chunk] for i in range(8)]
    written_at = lambda i: len(content) + 1000 * i  # noqa: E731 - the writes follow the reads

    limited, unlimited = got["limited"], got["unlimited"]
    if allowed == 0:
        assert limited == [THREAD_REFUSED] * 17
    else:
        assert limited[:8] == reads
        for result in limited[8:]:
            assert result in (1000, None) or (result[0] == "OSError" and result[1][1] == IO_FAILED), limited
        if backend == "thread_pool":
            assert limited[8:] == [1000] * 8 + [None]
    assert unlimited == reads + [1000] * 8 + [None]

    # After the first round each write's range holds its data if it was reported written, and
    # nothing (a hole, or past the end) if it failed.
    for i, (result, on_disk) in enumerate(zip(limited[8:16], got["disk_after_limited"])):
        if result == 1000:
            assert on_disk == (1000, [1 + i]), (i, limited, got["disk_after_limited"])
        else:
            assert on_disk in ((1000, [0]), (0, [])), (i, limited, got["disk_after_limited"])
    disk = read_file(path)
    assert disk[: len(content)] == content
    for i in range(8):
        assert disk[written_at(i) : written_at(i + 1)] == bytes([101 + i]) * 1000
    assert len(disk) == written_at(8)
    assert python_errors(proc.stderr) == [], proc.stderr


# --- 4. the kernel refuses io_uring submissions ----------------------------------------------------


@pytest.mark.parametrize("when", ["before_the_first_ring", "after_the_ring_runs"])
def test_kernel_refusing_io_uring_submissions(tmp_path, backend, when):
    """A seccomp filter makes io_uring_enter fail with EPERM while io_uring_setup still works (the
    process picked io_uring). Installed before the loop's first operation, the ring's set-up cannot
    submit its wake-up poll, so every operation fails with PermissionError(EPERM, "Failed to set up
    io_uring") -- the io_uring backend does not fall back to the thread pool at that point. Installed once the
    ring runs, each submission fails with PermissionError(1, "I/O operation failed"). Nothing
    hangs, the file is untouched, and the process exits cleanly, with the ring shut down at exit.
    (uvloop is not run: libuv uses io_uring itself and aborts when io_uring_enter is refused.)"""
    if backend != "io_uring":
        pytest.skip("the process does not use io_uring (the thread pool never calls io_uring_enter)")
    path = tmp_path / "data.bin"
    content = pattern(4096)
    path.write_bytes(content)
    proc, got = run_child(
        """
        sys.path.insert(0, TOOLS)
        import no_io_uring
        loop = new_loop()
        f = AsyncFile(PATH, "r+b")
        if AFTER:
            report("before", run_ops(loop, lambda: f.read(4)))
        no_io_uring.install(deny_setup=False, deny_enter=True)
        operations = (lambda: f.read(8), lambda: f.write(b"zz"), lambda: f.flush(), lambda: f.read(8))
        report("refused", run_ops(loop, *operations))
        g = AsyncFile(PATH)
        report("new_file", run_ops(loop, lambda: g.read(4)))
        loop.run_until_complete(f.close())
        loop.run_until_complete(g.close())
        loop.close()
        print("ok", flush=True)
        """,
        TOOLS=TOOLS,
        PATH=str(path),
        AFTER=when == "after_the_ring_runs",
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.endswith("ok\n")
    if when == "after_the_ring_runs":
        assert got["before"] == [content[:4]]
        denied = ("PermissionError", (errno.EPERM, IO_FAILED))
        assert got["refused"] == [denied] * 4
        assert got["new_file"] == [denied]
    else:
        ring_denied = ("PermissionError", (errno.EPERM, RING_REFUSED))
        assert got["refused"] == [ring_denied] * 4
        assert got["new_file"] == [ring_denied]
    assert read_file(path) == content
    assert python_errors(proc.stderr) == [], proc.stderr


# --- 4b. Python code run by the module while it binds a file ---------------------------------------

# A loop class whose attribute `ATTR` runs Python code when the module looks it up as a file binds
# to the loop: it drops the last reference to a file bound to another loop (which releases that
# file and its share of the other loop), or starts an operation on the very file being bound.
REENTRANT_LOOKUP = """
if LOOP_KIND == "uvloop":
    import uvloop
    Base = uvloop.Loop
else:
    Base = asyncio.SelectorEventLoop
victims, inner = [], []


class Loop(Base):
    pass


def lookup(self):
    if victims and asyncio._get_running_loop() is self:  # a lookup made while a file binds
        victim = victims.pop()
        if ACTION == "use_the_file_being_bound":
            inner.append(victim.read(4))
        del victim
    return getattr(Base, ATTR).__get__(self)


setattr(Loop, ATTR, property(lookup))

other = new_loop()
elsewhere = AsyncFile(PATH)
report("elsewhere", run_ops(other, lambda: elsewhere.read(4)))
other.close()
f = AsyncFile(PATH)
victims.append(elsewhere if ACTION == "drop_a_file_of_another_loop" else f)
del elsewhere
loop = Loop()
report("bound", run_ops(loop, lambda: f.read(4), lambda: inner[0] if inner else f.read(4)))
loop.run_until_complete(f.close())
loop.close()
"""


@pytest.mark.parametrize("action", ["drop_a_file_of_another_loop", "use_the_file_being_bound"])
@pytest.mark.parametrize("attr", ["call_soon_threadsafe", "call_soon", "create_future"])
def test_python_code_run_by_loop_lookups_while_binding(tmp_path, loop_kind, attr, action):
    """The module runs no Python code while it holds a lock of its own: a loop attribute that drops
    files or uses the file being bound neither deadlocks nor crashes, and the operations work."""
    skip_uvloop_if_missing(loop_kind)
    path = tmp_path / "data.bin"
    content = pattern(4096)
    path.write_bytes(content)
    proc, got = run_child(
        REENTRANT_LOOKUP, loop_kind=loop_kind, PATH=str(path), ATTR=attr, ACTION=action, timeout=60, watchdog=30
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert got["elsewhere"] == [content[:4]]
    assert sorted(got["bound"]) == [content[:4], content[4:8]]
    assert python_errors(proc.stderr) == [], proc.stderr


# --- 4c. opening a file that blocks -------------------------------------------------------------

# Opening a FIFO blocks until its other end is opened; here another Python thread opens it, once it
# sees the main thread blocked in openat (a thread that cannot get the interpreter lock never does).
OPEN_BLOCKING = """
path = os.path.join(DIR, "fifo")
os.mkfifo(path)
main_thread = threading.get_native_id()
openat = {"x86_64": 257, "aarch64": 56}[os.uname().machine]
other_end_opened = threading.Event()


def open_other_end():
    while True:
        with open(f"/proc/self/task/{main_thread}/syscall") as status:
            if status.read().split()[0] == str(openat):
                break
    with open(path, "wb" if MODE == "rb" else "rb"):
        other_end_opened.set()


t = threading.Thread(target=open_other_end, daemon=True)
t.start()
f = AsyncFile(path, MODE)
t.join(20)
report("opened", other_end_opened.is_set())
f._close_impl()
"""


@pytest.mark.parametrize("mode", ["rb", "a"])
def test_opening_a_file_that_blocks_lets_other_threads_run(tmp_path, mode):
    """AsyncFile() on a FIFO blocks in open(2) until another thread opens the other end: the
    interpreter lock is released meanwhile, so that thread runs and both opens complete."""
    proc, got = run_child(OPEN_BLOCKING, DIR=str(tmp_path), MODE=mode, timeout=60, watchdog=30)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert got["opened"] is True


# --- 5. loops stopped or closed, cancellation, Ctrl-C, exit ----------------------------------------


@pytest.mark.parametrize("moment", ["resumed_at_once", "resumed_after_every_completion"])
def test_loop_stopped_from_a_callback_delivers_everything_when_it_runs_again(loop_kind, data_file, moment):
    """A callback starts reads and writes and stops the loop at once. Nothing is lost: when the
    loop runs again, every future resolves with its data, also when all the operations completed
    while the loop was stopped (their results wait in the drain scheduled on the loop)."""
    skip_uvloop_if_missing(loop_kind)
    content = pattern(64 * 1024)
    src = data_file(content, "src.bin")
    dst = data_file(b"", "dst.bin")
    loop = new_loop(loop_kind)
    try:
        reader, writer = AsyncFile(src), AsyncFile(dst, "r+b")
        futures = []

        def start_and_stop():
            futures.extend(reader.read(1024) for _ in range(64))
            futures.extend(writer.write(content[i * 1024 : (i + 1) * 1024]) for i in range(64))
            loop.stop()

        loop.call_soon(start_and_stop)
        loop.run_forever()
        if moment == "resumed_after_every_completion":
            reader._close_impl()  # each waits until its operations have completed
            writer._close_impl()
        results = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), 30))
        assert results[:64] == [content[i * 1024 : (i + 1) * 1024] for i in range(64)]
        assert results[64:] == [1024] * 64
        loop.run_until_complete(reader.close())
        loop.run_until_complete(writer.close())
    finally:
        loop.close()
    assert read_file(dst) == content


@pytest.mark.parametrize("how", ["closed", "stopped_from_a_callback_then_closed"])
def test_loop_closed_with_operations_in_flight_and_the_program_goes_on(data_file, loop_kind, how):
    """The loop is closed while reads and writes are in flight, never to run again. Their futures
    are dropped, but the writes still happen: once the writing file is closed (which waits for its
    operations) all of them are on disk. The program goes on with a new loop and new files, and
    exits cleanly."""
    skip_uvloop_if_missing(loop_kind)
    content = pattern(256 * 1024)
    src = data_file(content, "src.bin")
    dst = data_file(b"", "dst.bin")
    proc, got = run_child(
        """
        loop = new_loop()
        reader, writer = AsyncFile(SRC), AsyncFile(DST, "r+b")
        CONTENT = open(SRC, "rb").read()

        def start():
            reads = [reader.read(4096) for _ in range(64)]
            writes = [writer.write(CONTENT[i * 4096 : (i + 1) * 4096]) for i in range(64)]
            return reads + writes

        if HOW == "closed":
            async def main():
                return start()
            futures = loop.run_until_complete(main())
        else:
            holder = []
            loop.call_soon(lambda: (holder.extend(start()), loop.stop()))
            loop.run_forever()
            futures = holder
        loop.close()
        writer._close_impl()
        reader._close_impl()
        del futures

        again = new_loop()
        f = AsyncFile(DST)
        report("on_disk_right", run_ops(again, lambda: f.read()) == [CONTENT[: 64 * 4096]])
        again.run_until_complete(f.close())
        again.close()
        print("ok", flush=True)
        """,
        loop_kind=loop_kind,
        SRC=src,
        DST=dst,
        HOW=how,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.endswith("ok\n")
    assert got["on_disk_right"] is True
    assert python_errors(proc.stderr) == [], proc.stderr


async def _printed(capfd, needle, count, limit=2000):
    """Collects stderr while the loop runs until `needle` was printed `count` times (or gives up)."""
    err = ""
    for _ in range(limit):
        err += capfd.readouterr().err
        if err.count(needle) >= count:
            break
        await asyncio.sleep(0.005)
    return err


@pytest.mark.parametrize("how", ["each_future_cancelled", "awaiting_tasks_cancelled"])
def test_mass_cancellation_leaves_other_results_and_writes_intact(run, data_file, how):
    """A thousand of two thousand operations are cancelled while in flight, by cancelling the
    futures or the tasks awaiting them. Every other future gets its own data; the late results
    of the cancelled ones are dropped without a word; and cancelled writes still reach the file
    (cancelling a future does not undo its write)."""
    content = pattern(1000 * 512)
    src = data_file(content, "src.bin")
    dst = data_file(b"", "dst.bin")
    piece = lambda i: content[i * 512 : (i + 1) * 512]  # noqa: E731

    async def main():
        reader, writer = AsyncFile(src), AsyncFile(dst, "r+b")
        reads = [reader.read(512) for _ in range(1000)]
        writes = [writer.write(piece(i)) for i in range(1000)]
        doomed = reads[1::2] + writes[1::2]
        if how == "each_future_cancelled":
            for fut in doomed:
                fut.cancel()
            del fut
        else:
            async def wait_all(futures):
                return await asyncio.gather(*futures)

            tasks = [asyncio.ensure_future(wait_all(doomed[i : i + 50])) for i in range(0, 1000, 50)]
            await asyncio.sleep(0)  # the tasks start awaiting
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        kept = await asyncio.wait_for(asyncio.gather(*reads[0::2], *writes[0::2]), 30)
        assert kept[:500] == [piece(i) for i in range(0, 1000, 2)]
        assert kept[500:] == [512] * 500
        reader._close_impl()
        writer._close_impl()
        cancelled = sum(fut.cancelled() for fut in doomed)
        refs = [weakref.ref(fut) for fut in doomed]
        del reads, writes, doomed, kept
        if how != "each_future_cancelled":
            del tasks, task
        # every late result was handed over and dropped, with its future
        for _ in range(2000):
            gc.collect()  # cancelled tasks' tracebacks may refer to them
            if all(r() is None for r in refs):
                break
            await asyncio.sleep(0.005)
        return cancelled, sum(r() is not None for r in refs)

    cancelled, still_held = run(main())  # the fixtures fail the test if anything was printed
    if how == "each_future_cancelled":
        assert cancelled == 1000
    assert still_held == 0
    assert read_file(dst) == content


CTRL_C_WHILE_READING = """
import time
started = threading.Event()


async def main():
    files = [AsyncFile(PATH) for _ in range(8)]

    async def keep_reading(f):
        while True:
            await f.seek(0)
            await asyncio.gather(*[f.read(4096) for _ in range(64)])
            started.set()

    def interrupt():
        started.wait(20)
        time.sleep(0.2)  # well inside the reads
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt, daemon=True).start()
    await asyncio.gather(*[keep_reading(f) for f in files])


with asyncio.Runner(loop_factory=new_loop) as runner:
    runner.run(main())
"""


@pytest.mark.skipif(sys.version_info < (3, 11), reason="asyncio.Runner is new in Python 3.11")
def test_ctrl_c_while_awaiting_many_reads_ends_the_program(tmp_path, loop_kind):
    """SIGINT arrives while eight tasks await reads, under asyncio.Runner (what asyncio.run uses):
    the program ends with the KeyboardInterrupt traceback, not a hang or a crash. The late results
    of the reads it cancelled are dropped without a word."""
    skip_uvloop_if_missing(loop_kind)
    path = tmp_path / "data.bin"
    path.write_bytes(os.urandom(1 << 20))
    proc, _ = run_child(CTRL_C_WHILE_READING, loop_kind=loop_kind, PATH=str(path), timeout=60, watchdog=30)
    assert proc.returncode in (1, -2), proc.stderr[-3000:]
    assert "KeyboardInterrupt" in proc.stderr.splitlines(), proc.stderr[-3000:]
    # Reads still running when the loop was closed may report to it after the traceback.
    allowed = (
        "KeyboardInterrupt",
        "asyncio.exceptions.CancelledError",
        "During handling of the above exception, another exception occurred:",
    )
    assert python_errors(proc.stderr, allowed) == [], proc.stderr[-3000:]


# The loop's call_soon raises the signal at the moment the result of a read is handed to the task
# awaiting it (the future's set_result schedules the task's wake-up), as a real Ctrl-C does when
# it lands there: the interpreter runs the signal handler at the next bytecode, inside call_soon.
SIGNAL_DURING_HANDOVER = """
if LOOP_KIND == "uvloop":
    import uvloop
    Base = uvloop.Loop
else:
    Base = asyncio.SelectorEventLoop
signal.signal(signal.SIGUSR1, lambda *_: sys.exit(3))
SIGNAL = signal.SIGINT if EXCEPTION == "KeyboardInterrupt" else signal.SIGUSR1


class Loop(Base):
    armed = False

    def call_soon(self, callback, *args, **kwargs):
        if self.armed and isinstance(getattr(callback, "__self__", None), asyncio.Future):
            self.armed = False
            signal.raise_signal(SIGNAL)
        return super().call_soon(callback, *args, **kwargs)


loop = Loop()


CONTENT = open(PATH, "rb").read()
futures = []


async def main():
    f = AsyncFile(PATH)
    await f.read(1)
    await f.seek(0)
    futures.extend(f.read(512) for _ in range(16))
    loop.armed = True
    return await futures[0]


try:
    loop.run_until_complete(asyncio.wait_for(main(), 10))
    print("not interrupted", flush=True)
except (KeyboardInterrupt, SystemExit) as exc:
    print("interrupted by", type(exc).__name__, flush=True)
    # The results of the interrupted batch are not lost: the loop delivers them when it runs again.
    rest = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*futures), 10))
    print("every result delivered:", rest == [CONTENT[i * 512 : (i + 1) * 512] for i in range(16)], flush=True)
    raise
"""


@pytest.mark.parametrize("exception", ["KeyboardInterrupt", "SystemExit"])
def test_signal_landing_while_a_result_is_handed_over_propagates(tmp_path, loop_kind, exception):
    """KeyboardInterrupt (Ctrl-C) or SystemExit (a signal handler calling sys.exit) raised while the
    loop hands a read's result to the task awaiting it leaves run_until_complete like any exception
    raised in a callback (it was once printed and swallowed, leaving the task asleep forever, or
    ended the process from inside the loop), and the other results of that batch still arrive when
    the loop runs again. Without asyncio.Runner (which only cancels the main task on the first
    Ctrl-C) a Ctrl-C during heavy I/O lands there about once in ten."""
    skip_uvloop_if_missing(loop_kind)
    path = tmp_path / "data.bin"
    path.write_bytes(pattern(8192))
    proc, _ = run_child(
        SIGNAL_DURING_HANDOVER, loop_kind=loop_kind, PATH=str(path), EXCEPTION=exception, timeout=60, watchdog=15
    )
    assert proc.stdout == f"interrupted by {exception}\nevery result delivered: True\n", proc.stderr[-3000:]
    if exception == "KeyboardInterrupt":
        assert proc.returncode in (1, -2), proc.stderr[-3000:]
        assert proc.stderr.rstrip().splitlines()[-1] == "KeyboardInterrupt", proc.stderr[-3000:]
    else:
        assert proc.returncode == 3, proc.stderr[-3000:]


@pytest.mark.parametrize("loop_closed", [True, False], ids=["loop_closed", "loop_left_open"])
def test_interpreter_exit_with_writes_in_flight_leaves_each_write_whole_or_absent(tmp_path, loop_kind, loop_closed):
    """The program exits with 1024 writes of 64 KiB never awaited and without calling cleanup().
    It exits with status 0, and each write is on disk whole or not at all: no torn or foreign data.
    (The thread pool finishes them all; io_uring cancels at exit what the kernel has not started.)"""
    skip_uvloop_if_missing(loop_kind)
    path = tmp_path / "out.bin"
    path.write_bytes(b"")
    chunk, per_file = 1 << 16, 256
    proc, _ = run_child(
        """
        files, pending = [], []

        async def main():
            for j in range(4):
                f = AsyncFile(PATH, "r+b")
                files.append(f)
                await f.seek(j * PER_FILE * CHUNK)
                pending.extend(f.write(bytes([1 + (j * PER_FILE + i) % 255]) * CHUNK) for i in range(PER_FILE))

        loop = new_loop()
        loop.run_until_complete(main())
        if LOOP_CLOSED:
            loop.close()
        print("ok", flush=True)
        """,
        loop_kind=loop_kind,
        PATH=str(path),
        CHUNK=chunk,
        PER_FILE=per_file,
        LOOP_CLOSED=loop_closed,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "ok\n"
    assert python_errors(proc.stderr) == [], proc.stderr
    disk = read_file(path)
    for k in range(4 * per_file):
        piece = disk[k * chunk : (k + 1) * chunk]
        assert piece in (bytes([1 + k % 255]) * chunk, bytes(len(piece))), f"write {k} is torn"


# --- 6. os.fork() ------------------------------------------------------------------------------------

FORK_PROGRAM = """
import time
CONTENT = open(PATH, "rb").read()
piece = lambda i: CONTENT[i * 4096 : (i + 1) * 4096]
loop = new_loop()
f = AsyncFile(PATH)
out = AsyncFile(OUT, "r+b")
run_ops(loop, lambda: f.read(1))
if _vorrel.get_backend_info()["backend"] == "thread_pool":
    idle = AsyncFile(PATH)  # a closed file leaves idle workers in the shared reservoir
    run_ops(loop, lambda: idle.read(1))
    idle._close_impl()


async def start():
    await f.seek(0)
    return [f.read(4096) for _ in range(64)] + [out.write(piece(i)) for i in range(64)]

in_flight = loop.run_until_complete(start())

# The watchdog thread would not exist in the child, whose exit would then wait for it forever:
# disarm it over the fork, and re-arm it in the parent only (the parent kills a hung child).
faulthandler.cancel_dump_traceback_later()
pid = os.fork()
if pid != 0:
    faulthandler.dump_traceback_later(WATCHDOG, exit=True)
if pid == 0:
    if CHILD == "exits_at_once":
        os._exit(0)
    if CHILD == "uses_an_inherited_file":
        refusals = []
        for call in (lambda: f.read(10), lambda: out.write(b"child"), lambda: f.seek(0), lambda: out.flush()):
            try:
                call()
                refusals.append("no error")
            except Exception as exc:
                refusals.append(shape(exc))
        report("child_inherited", refusals)
        report("child_close_inherited", (f.close(), out.close()))
    if CHILD == "opens_new_files_on_a_new_loop":
        child_loop = new_loop()

        async def child_io():
            g = AsyncFile(CHILD_OUT, "r+b")
            h = AsyncFile(PATH)
            results = await outcomes(g.write(b"child" * 1000), h.read(4096), g.flush())
            await g.seek(0)
            results += await outcomes(g.read())
            await g.close()
            await h.close()
            return results

        child_results = child_loop.run_until_complete(child_io())
        report("child_new_files_right", child_results == [5000, CONTENT[:4096], None, b"child" * 1000])
        child_loop.close()
    sys.exit(0)  # exit hooks and interpreter teardown run, with the inherited files still open

in_flight_results = loop.run_until_complete(outcomes(*in_flight))
report("parent_in_flight_right", in_flight_results == [piece(i) for i in range(64)] + [4096] * 64)


async def after_fork():
    await f.seek(0)
    g = AsyncFile(PATH)
    results = await outcomes(f.read(4096), g.read(8192), out.write(b"!"), out.flush())
    await g.close()
    return results

after = loop.run_until_complete(after_fork())
report("parent_after_fork_right", after == [CONTENT[:4096], CONTENT[:8192], 1, None])
deadline = time.monotonic() + 30
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done or time.monotonic() > deadline:
        break
    time.sleep(0.01)
if not done:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
report("child_status", os.waitstatus_to_exitcode(status) if done else "hung")
loop.run_until_complete(f.close())
loop.run_until_complete(out.close())
loop.close()
"""


@pytest.mark.parametrize(
    "child",
    [
        "exits_at_once",
        "exits_normally",
        "uses_an_inherited_file",
        "opens_new_files_on_a_new_loop",
    ],
)
@pytest.mark.skipif(
    os.environ.get("VORREL_SANITIZED") in ("address", "thread"),
    reason="a sanitizer runtime's internal lock may be held by another thread at the fork: the child "
    "hangs (ThreadSanitizer does not support fork with threads at all)",
)
def test_fork_with_operations_in_flight(tmp_path, loop_kind, child):
    """os.fork() while the parent has a ring or workers busy with reads and writes. What the child
    may do: exit at once (os._exit) or normally (exit hooks and teardown run, also with inherited
    files still open); open new files and use them on a new loop of its own. What it may not do:
    use a file opened before the fork -- read, write, seek and flush raise
    RuntimeError("AsyncFile was opened before os.fork(); open it again in this process") at the
    call, and close() only closes the child's copy of the descriptor. The parent is not disturbed:
    every operation in flight at the fork resolves with its data, its files keep working, and the
    child's writes go only to the child's files."""
    skip_uvloop_if_missing(loop_kind)
    content = pattern(64 * 4096)
    path = tmp_path / "data.bin"
    path.write_bytes(content)
    out = tmp_path / "out.bin"
    out.write_bytes(b"")
    child_out = tmp_path / "child.bin"
    child_out.write_bytes(b"")
    proc, got = run_child(
        FORK_PROGRAM,
        loop_kind=loop_kind,
        PATH=str(path),
        OUT=str(out),
        CHILD_OUT=str(child_out),
        CHILD=child,
        timeout=90,
        watchdog=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert got["parent_in_flight_right"] is True
    assert got["parent_after_fork_right"] is True
    assert got["child_status"] == 0
    assert read_file(out) == content + b"!"
    if child == "uses_an_inherited_file":
        refused = ("RuntimeError", ("AsyncFile was opened before os.fork(); open it again in this process",))
        assert got["child_inherited"] == [refused] * 4
        assert got["child_close_inherited"] == (None, None)
    if child == "opens_new_files_on_a_new_loop":
        assert got["child_new_files_right"] is True
        assert read_file(child_out) == b"child" * 1000
    else:
        assert read_file(child_out) == b""
    assert python_errors(proc.stderr) == [], proc.stderr


# A future whose set_result raises: the error reaches sys.unraisablehook, whether the future was
# settled at once (a write of nothing) or by the drain that hands over a read's result, and the
# program goes on (SystemExit included: it once ended the process from inside the call).
REFUSING_FUTURE = """
EXC = {"RuntimeError": RuntimeError, "SystemExit": SystemExit}[EXC_NAME]


class Refusing(asyncio.Future):
    def set_result(self, result):
        raise EXC("refused")


hooked = []
sys.unraisablehook = lambda unraisable: hooked.append(type(unraisable.exc_value).__name__)
loop = asyncio.new_event_loop()
refusing = False  # only the operation's future refuses: asyncio's own futures take their results
loop.create_future = lambda: Refusing(loop=loop) if refusing else asyncio.Future(loop=loop)


async def main():
    global refusing
    f = AsyncFile(PATH, "r+b")
    refusing = True
    future = f.write(b"") if OPERATION == "write_nothing" else f.read(4)
    refusing = False
    while not hooked:
        await asyncio.sleep(0.001)
    report("done", future.done())
    f._close_impl()


loop.run_until_complete(main())
report("hooked", hooked)
"""


@pytest.mark.parametrize(
    "operation, exception",
    [("write_nothing", "RuntimeError"), ("write_nothing", "SystemExit"), ("read", "RuntimeError")],
)
def test_a_future_refusing_its_result_is_reported_to_the_unraisable_hook(tmp_path, operation, exception):
    path = tmp_path / "data.bin"
    path.write_bytes(b"data")
    proc, reported = run_child(REFUSING_FUTURE, PATH=str(path), OPERATION=operation, EXC_NAME=exception)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert reported == {"done": False, "hooked": [exception]}
