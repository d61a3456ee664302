"""Stress test of the two ways a program leaves vorrel with work in flight, each in a fresh child
interpreter with a time limit, on both backends:

- exit: daemon threads run event loops (asyncio and uvloop when installed) that keep reads and
  writes in flight, some of them on pipes nobody empties, and the main thread simply returns;
- cleanup: the same threads keep doing I/O while the main thread calls vorrel.cleanup() over and
  over, then stops the threads and exits;
- daemon: daemon threads each run a loop over four files, gathering 64 reads and 16 writes at a
  time without pause, and the main thread returns after a second: the interpreter ends those
  threads while they resolve futures (operations the exit cancels may fail with ECANCELED).
- loops: threads run short event loops one after another (asyncio, uvloop and trio where
  installed, runs nested in worker threads), each opening, writing and reading files: a loop's
  context is often let go by another thread while that loop still runs.

    python tools/stress_exit.py [count]          # count runs of each scenario per backend (200)
    python tools/stress_exit.py 20 --backend io_uring --scenario cleanup
    python tools/stress_exit.py 200 --scenario daemon
    python tools/stress_exit.py 200 --scenario loops --backend io_uring
    python tools/stress_exit.py 200 --scenario loops --only-loop trio

A run passes when the child exits with status 0 within the limit, having printed "ok", and
reports nothing on stderr but, once per loop, asyncio's 'Event loop is closed' for results that
reached a loop closed under them. Prints one line of figures per backend and scenario; exits 1 on any failure.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))

CHILD_COMMON = r"""
import asyncio, os, random, sys, threading
import vorrel

try:
    import uvloop
except ImportError:
    uvloop = None

DIR = sys.argv[1]
DATA = os.path.join(DIR, "data.bin")
URING = vorrel.get_backend_info()["backend"] == "io_uring"
vorrel.configure({"close_timeout_ms": 100})  # files dropped with a pipe write in flight
stop = threading.Event()
busy = threading.Barrier(THREADS + 1)


def new_loop(i):
    return uvloop.new_event_loop() if uvloop and i % 2 else asyncio.new_event_loop()


unretrieved = threading.local()


def retrieve(fut):
    # Results that nobody awaits (the loop stops first, or their file is closed): no report.
    waiting = unretrieved.__dict__.setdefault("futures", set())
    waiting.add(fut)

    def done(f):
        waiting.discard(f)
        f.cancelled() or f.exception()

    fut.add_done_callback(done)


def retrieve_settled_late():
    # Those resolved in the loop's last iteration, whose callbacks the stopped loop never runs.
    for fut in getattr(unretrieved, "futures", ()):
        if fut.done() and not fut.cancelled():
            fut.exception()


async def keep_busy(i):
    out = os.path.join(DIR, f"out{i}.bin")
    pipe = os.path.join(DIR, f"pipe{i}")
    signalled = False
    while not stop.is_set():
        files = [vorrel.AsyncFile(DATA) for _ in range(3)] + [vorrel.AsyncFile(out, "w+b")]
        if URING and PIPES:
            # io_uring keeps these in flight for good: nobody reads the pipe.
            files.append(vorrel.AsyncFile(pipe, "r+b"))
            retrieve(files[-1].write(b"p" * (1 << 17)))
        pending = [f.read(4096) for f in files[:3] for _ in range(16)]
        pending += [files[3].write(os.urandom(4096)) for _ in range(16)]
        pending.append(files[3].flush())
        for fut in pending:
            retrieve(fut)
        await asyncio.gather(*pending[: random.randrange(1, len(pending))], return_exceptions=True)
        if not signalled:
            signalled = True
            busy.wait()
        for f in files[: random.randrange(len(files))]:
            f._close_impl()


def thread_main(i):
    loop = new_loop(i)
    try:
        loop.run_until_complete(keep_busy(i))
    except BaseException:
        busy.abort()  # the main thread stops waiting and reports the failure
        raise
    finally:
        retrieve_settled_late()
        loop.close()


for i in range(THREADS):
    os.mkfifo(os.path.join(DIR, f"pipe{i}"))
    open(os.path.join(DIR, f"out{i}.bin"), "wb").close()
threads = [threading.Thread(target=thread_main, args=(i,), daemon=True) for i in range(THREADS)]
for t in threads:
    t.start()
busy.wait(30)
"""

SCENARIOS = {
    # The interpreter exits while the daemon threads are inside their loops.
    "exit": CHILD_COMMON + 'print("ok", flush=True)\n',
    "cleanup": CHILD_COMMON
    + """
for _ in range(CLEANUPS):
    vorrel.cleanup()
stop.set()
for t in threads:
    t.join(30)
print("ok" if not any(t.is_alive() for t in threads) else "threads still running", flush=True)
""",
}

# The loops resolve futures all the time, mostly with interpreter code between native frames.
# The exit hook stops the rings, cancelling what is in flight: ECANCELED is the one error expected.
DAEMON = r"""
import asyncio, errno, os, random, sys, threading, time
import vorrel

try:
    import uvloop
except ImportError:
    uvloop = None

DIR = sys.argv[1]
SIZE = 1 << 20
running = threading.Barrier(THREADS + 1)


async def churn(i):
    paths = []
    for j in range(4):
        path = os.path.join(DIR, f"file{i}-{j}.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(SIZE))
        paths.append(path)
    files = [vorrel.AsyncFile(path, "r+b") for path in paths]
    signalled = False
    while True:
        reads = [f.read_at(4096, random.randrange(SIZE // 4096) * 4096) for f in files for _ in range(8)]
        reads += [f.read(4096) for f in files for _ in range(8)]
        writes = [f.write_at(os.urandom(4096), random.randrange(SIZE // 4096) * 4096) for f in files for _ in range(4)]
        for result in await asyncio.gather(*reads, *writes, return_exceptions=True):
            if isinstance(result, BaseException) and getattr(result, "errno", None) != errno.ECANCELED:
                raise result
        for f in files:
            await f.seek(0)
        if not signalled:
            signalled = True
            running.wait()


def thread_main(i):
    loop = uvloop.new_event_loop() if uvloop and i % 2 else asyncio.new_event_loop()
    try:
        loop.run_until_complete(churn(i))
    except BaseException:
        running.abort()
        raise


for i in range(THREADS):
    threading.Thread(target=thread_main, args=(i,), daemon=True).start()
running.wait(30)
time.sleep(1)
print("ok", flush=True)
"""

SCENARIOS["daemon"] = DAEMON

# Every loop is short-lived, and the engine's hold on the loop looked up last moves from thread to
# thread: contexts are made and let go on threads other than their loops'.
LOOPS = r"""
import asyncio, faulthandler, os, sys, threading
import vorrel

try:
    import uvloop
except ImportError:
    uvloop = None
try:
    import trio
except ImportError:
    trio = None

DIR = sys.argv[1]
ROUNDS = 10


def run_asyncio(func, *args):
    return asyncio.run(asyncio.wait_for(func(*args), 30))


def run_uvloop(func, *args):
    loop = uvloop.new_event_loop()
    try:
        return loop.run_until_complete(asyncio.wait_for(func(*args), 30))
    finally:
        loop.close()


TOKENS = []  # the trio runs', for the report of a run that does not end


def run_trio(func, *args):
    async def bounded():
        TOKENS.append(trio.lowlevel.current_trio_token())
        with trio.fail_after(30):
            return await func(*args)

    return trio.run(bounded)


def report_stuck_runs():
    # A run still going long after its deadline: every thread's stack, and each trio run's tasks
    # with what they await (printed from inside the run, which still takes calls).
    faulthandler.dump_traceback(all_threads=True)

    def tasks():
        stack = [trio.lowlevel.current_root_task()]
        while stack:
            task = stack.pop()
            frames = [f"{f.f_code.co_name}:{n}" for f, n in task.iter_await_frames()]
            print(f"trio task {task.name}: {' <- '.join(reversed(frames))}", file=sys.stderr, flush=True)
            stack.extend(t for nursery in task.child_nurseries for t in nursery.child_tasks)

    for token in TOKENS:
        try:
            trio.from_thread.run_sync(tasks, trio_token=token)
        except Exception:  # noqa: BLE001 - that run has ended
            pass


if trio is not None:
    watchdog = threading.Timer(45, report_stuck_runs)
    watchdog.daemon = True
    watchdog.start()


RUNNERS = [run_asyncio] + ([run_uvloop] if uvloop else []) + ([run_trio] if trio else [])
if ONLY_LOOP:
    RUNNERS = [runner for runner in RUNNERS if runner.__name__ == "run_" + ONLY_LOOP]


async def work(name):
    path = os.path.join(DIR, name)
    async with vorrel.open(path, "w+b") as f:
        for i in range(50):
            await f.write(b"%s %d\n" % (name.encode(), i))
        await f.seek(0)
        lines = [line async for line in f]
    assert lines == [b"%s %d\n" % (name.encode(), i) for i in range(50)], name
    assert await vorrel.read_bytes(path) == b"".join(lines), name


async def nested(name, under_trio):
    # Runs inside a worker thread of this one.
    await work(name)
    if under_trio:
        await trio.to_thread.run_sync(run_trio, work, name + "-inner")
        await trio.to_thread.run_sync(run_asyncio, work, name + "-asyncio")
    else:
        await asyncio.to_thread(run_asyncio, work, name + "-inner")
    await work(name + "-after")


errors = []


def thread_main(i, round_):
    try:
        runner = RUNNERS[(i + round_) % len(RUNNERS)]
        runner(nested, f"r{round_}t{i}", runner is run_trio)
    except BaseException as exc:  # reported by the main thread
        errors.append(exc)


for round_ in range(ROUNDS):
    threads = [threading.Thread(target=thread_main, args=(i, round_)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    if errors or any(t.is_alive() for t in threads):
        print("failed:", errors[:3], flush=True)
        sys.exit(1)
print("ok", flush=True)
"""

SCENARIOS["loops"] = LOOPS

ALLOWED = ("Traceback (most recent call last):", "RuntimeError: Event loop is closed")


def closed_loop_report(line):
    return line in ALLOWED or (line.startswith("Exception ignored in: ") and "call_soon_threadsafe" in line)


def unexpected_errors(stderr):
    return [
        line
        for line in stderr.splitlines()
        if line[:1].strip()
        and any(w in line.lower() for w in ("error", "exception", "fatal"))
        and not closed_loop_report(line)
    ]


def program_for(scenario, threads=None, cleanups=20, only_loop=None):
    # Pipe writes that never complete make each cleanup() wait its grace period: exit only.
    pipes = scenario == "exit"
    if threads is None:
        threads = 4 if scenario in ("daemon", "loops") else 3
    return f"THREADS = {threads}\nCLEANUPS = {cleanups}\nPIPES = {pipes}\nONLY_LOOP = {only_loop!r}\n" + SCENARIOS[scenario]


def run_once(program, backend, limit):
    """Runs one child: "thread_pool" forbids io_uring in it, any other backend name leaves the
    child as this process is. Returns ("ok" | "hang" | "crash" | "failure", seconds, details)."""
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "data.bin"), "wb") as f:
            f.write(os.urandom(1 << 20))
        script = os.path.join(tmp, "child.py")
        with open(script, "w") as f:
            f.write(program)
        command = [sys.executable, script, tmp]
        if backend == "thread_pool":
            command = [sys.executable, os.path.join(TOOLS, "no_io_uring.py"), script, tmp]
        started = time.monotonic()
        try:
            proc = subprocess.run(command, capture_output=True, text=True, timeout=limit)
        except subprocess.TimeoutExpired as exc:
            # What the child wrote before it was killed: a scenario may report what it waits for.
            partial = exc.stderr or b""
            return "hang", limit, partial.decode(errors="replace") if isinstance(partial, bytes) else partial
        took = time.monotonic() - started
        if proc.returncode < 0:
            return "crash", took, proc.stderr
        if proc.returncode != 0 or proc.stdout != "ok\n" or unexpected_errors(proc.stderr):
            return "failure", took, proc.stderr or proc.stdout
        return "ok", took, ""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("count", type=int, nargs="?", default=200, help="runs per scenario and backend")
    parser.add_argument("--backend", choices=["io_uring", "thread_pool", "both"], default="both")
    parser.add_argument("--scenario", choices=[*SCENARIOS, "all"], default="all")
    parser.add_argument("--threads", type=int, help="loop threads per child (3, daemon and loops: 4)")
    parser.add_argument("--only-loop", choices=["asyncio", "uvloop", "trio"], help="loops: runs only this kind")
    parser.add_argument("--cleanups", type=int, default=20, help="cleanup() calls per cleanup run")
    parser.add_argument("--limit", type=float, default=60, help="seconds a child may take")
    args = parser.parse_args()

    backends = ["io_uring", "thread_pool"] if args.backend == "both" else [args.backend]
    scenarios = list(SCENARIOS) if args.scenario == "all" else [args.scenario]
    failed = False
    for backend in backends:
        for scenario in scenarios:
            program = program_for(scenario, args.threads, args.cleanups, args.only_loop)
            counts = {"ok": 0, "hang": 0, "crash": 0, "failure": 0}
            slowest = 0.0
            for i in range(args.count):
                outcome, took, detail = run_once(program, backend, args.limit)
                counts[outcome] += 1
                slowest = max(slowest, took)
                if outcome != "ok":
                    failed = True
                    print(f"{backend} {scenario} run {i + 1}: {outcome}\n{detail[-3000:]}", file=sys.stderr)
            print(
                f"{backend:11} {scenario:8} runs {args.count:4}  ok {counts['ok']:4}  hangs {counts['hang']}"
                f"  crashes {counts['crash']}  failures {counts['failure']}  slowest {slowest:.1f} s",
                flush=True,
            )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
