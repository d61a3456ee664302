"""Shared fixtures: every async test runs on the stock asyncio loop and on uvloop (and, in the
modules marked `trio_too`, under trio when VORREL_LOOP_KINDS names it), and fails when the loop's
exception handler fires or a delivery error is printed while it runs."""

import asyncio
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, Phase, settings

# The engine's fixed waits, shortened for the suite before the module is imported (child
# interpreters inherit them): how long a stopping ring lets operations in flight finish before it
# cancels them, which every exit scenario pays, and how long an idle worker thread waits for
# another file, which tests counting threads wait out. What they govern stays the same.
os.environ.setdefault("VORREL_RING_STOP_GRACE_MS", "100")
os.environ.setdefault("VORREL_IDLE_THREAD_LIFETIME_MS", "100")

import _vorrel  # noqa: E402 - after the waits are set
import vorrel.os  # noqa: E402

# The kinds of loop the `run` fixture runs each test on: VORREL_LOOP_KINDS (names separated by
# commas) or asyncio and uvloop. trio applies to the modules marked `trio_too` only, where the
# tests marked `asyncio_only` (their bodies use asyncio's own API) are skipped under it; the test
# command adds it in one of its runs.
LOOP_KINDS = [kind.strip() for kind in os.environ.get("VORREL_LOOP_KINDS", "asyncio,uvloop").split(",") if kind.strip()]


def new_loop(kind):
    if kind == "trio":
        pytest.skip("a test of asyncio loops")
    if kind == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def repeats(rounds):
    """How many of a test's repeated rounds (or generated examples) to run: all of them, or with
    VORREL_REPEAT_SHARE=f (0 < f <= 1) that share, at least one. The test command's runs against
    another build or interpreter repeat the first run's rounds, so they run a share."""
    share = float(os.environ.get("VORREL_REPEAT_SHARE", "1"))
    if not 0 < share <= 1:
        raise ValueError(f"VORREL_REPEAT_SHARE must be above 0 and at most 1, not {share}")
    return max(round(rounds * share), 1)


def budget(examples):
    """Derandomized by default; VORREL_MODEL_SCALE=k runs k times as many fresh random examples
    (a failure then prints its reproduce_failure blob); a share of them under VORREL_REPEAT_SHARE."""
    scale = int(os.environ.get("VORREL_MODEL_SCALE", "0"))
    return settings(
        max_examples=examples * scale if scale else repeats(examples),
        deadline=None,
        derandomize=not scale,
        database=None,
        print_blob=True,
        report_multiple_bugs=False,
        phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.shrink],
        suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow, HealthCheck.data_too_large],
    )


@pytest.fixture(params=LOOP_KINDS)
def loop_kind(request):
    return request.param


class LoopRunner:
    """Runs coroutines on a fresh loop of one kind and records the loop's exception handler calls."""

    def __init__(self, kind):
        self.kind = kind
        self.loop = new_loop(kind)
        self.handler_calls = []
        self.loop.set_exception_handler(lambda loop, context: self.handler_calls.append(context))

    def __call__(self, coro, timeout=60):
        return self.loop.run_until_complete(asyncio.wait_for(coro, timeout))

    def close(self):
        if not self.loop.is_closed():
            self.loop.run_until_complete(self.loop.shutdown_asyncgens())
            self.loop.close()


class TrioRunner:
    """Runs coroutines in trio.run, each in a new run. An exception the stand-in loop's handler
    gets is printed by asyncio's handler, which fails the test."""

    kind = "trio"
    handler_calls = ()

    def __call__(self, coro, timeout=60):
        trio = pytest.importorskip("trio")

        async def main():
            with trio.fail_after(timeout):
                return await coro

        return trio.run(main)

    def close(self):
        pass


@pytest.fixture
def run(loop_kind):
    """`run(coro)` runs the coroutine to completion on a new loop (asyncio or uvloop), or in a
    new trio run."""
    runner = TrioRunner() if loop_kind == "trio" else LoopRunner(loop_kind)
    yield runner
    runner.close()
    assert not runner.handler_calls, f"loop exception handler called: {runner.handler_calls}"


@pytest.fixture(autouse=True)
def _no_printed_errors(capfd, request):
    """Fails the test when a traceback was printed (a failed delivery, an unretrieved error).
    Tests that expect printed errors read them with capfd.readouterr() themselves."""
    yield
    err = capfd.readouterr().err
    if request.node.get_closest_marker("allow_stderr") is None:
        assert "Traceback" not in err and "Error" not in err, f"unexpected output on stderr:\n{err}"


@pytest.fixture(autouse=True)
def _fresh_config():
    _vorrel.reset_config()
    yield
    _vorrel.reset_config()


@pytest.fixture(scope="session")
def backend():
    """The backend this process uses: 'io_uring' or 'thread_pool'."""
    return _vorrel.get_backend_info()["backend"]


# What the sanitized runs leave to the plain ones (paths under tests/, a folder with its files):
# the Python layer compared with the standard library and with aiofiles (its text, modes, models,
# paths, temporary files, shutil, saves, anyio) and checks of the sources, which ask nothing of the
# engine that the engine's own tests do not ask of it harder.
PYTHON_LAYER_ONLY = (
    "test_open_diff.py", "test_open_model.py", "test_text_edges.py", "test_open_modes.py",
    "test_layers.py", "test_typing.py", "test_path.py", "test_path_diff.py", "test_tempfile.py",
    "test_shutil.py", "test_save.py", "test_anyio.py", "test_aiofiles_calls.py", "aiofiles_suite/",
)
TESTS = os.path.dirname(os.path.abspath(__file__))


def pytest_collection_modifyitems(config, items):
    """VORREL_SKIP_STATIC=1: the static type checks are skipped in the test command's runs after
    the first, which check the same sources against another backend, build or interpreter.
    VORREL_SANITIZED: the sanitized runs skip the Python layer's own tests. Under trio only the
    tests of the modules marked `trio_too` that use `run` go, and those marked `asyncio_only` are
    skipped."""
    kept = []
    asyncio_only = pytest.mark.skip(reason="its body uses asyncio's own API")
    for item in items:
        if getattr(item, "callspec", None) is None or item.callspec.params.get("loop_kind") != "trio":
            kept.append(item)
        elif item.get_closest_marker("trio_too") is not None and "run" in item.fixturenames:
            if item.get_closest_marker("asyncio_only") is not None:
                item.add_marker(asyncio_only)
            kept.append(item)
    if len(kept) < len(items):
        kept_ids = {id(item) for item in kept}
        config.hook.pytest_deselected(items=[item for item in items if id(item) not in kept_ids])
        items[:] = kept
    skipped: tuple = ()
    reason = ""
    if os.environ.get("VORREL_SKIP_STATIC") == "1":
        skipped, reason = ("test_typing.py",), "static type checks: the first run checked the same sources"
    if os.environ.get("VORREL_SANITIZED"):
        skipped, reason = PYTHON_LAYER_ONLY, "the Python layer's own tests: the plain runs cover them"
    if skipped:
        marker = pytest.mark.skip(reason=reason)
        for item in items:
            where = os.path.relpath(item.path, TESTS)
            if where in skipped or any(where.startswith(s) for s in skipped if s.endswith("/")):
                item.add_marker(marker)


# The user and group ids of tests that give up root (xdist_group "unprivileged_user"): one per test
# session, no process's, so that sessions running at the same time (the test command's later runs
# go side by side) never share one. RLIMIT_NPROC, which a test sets, counts every process of its
# user. Taken from the range above 1,000,000,000 by the session's process id, which no other
# running session has; the next step of the range if a process of that user is left over.
UNPRIVILEGED_BASE = 1_000_000_000
PID_RANGE = 1 << 22  # the largest pid_max


def _uids_in_use():
    uids = set()
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/status") as status:
                for line in status:
                    if line.startswith("Uid:"):
                        uids.update(int(field) for field in line.split()[1:])
                        break
        except (OSError, ValueError):
            pass  # not a process, or gone meanwhile
    return uids


def _session_uid():
    in_use = _uids_in_use()
    uid = UNPRIVILEGED_BASE + os.getpid()
    while uid in in_use:
        uid += PID_RANGE
    return uid


def unprivileged_id():
    """This session's unprivileged user and group id (set once by the session's main process and
    inherited by its workers and child interpreters)."""
    return int(os.environ["VORREL_TEST_UID"])


def pytest_configure(config):
    if "VORREL_TEST_UID" not in os.environ:
        os.environ["VORREL_TEST_UID"] = str(_session_uid())
    config.addinivalue_line("markers", "allow_stderr: the test may leave output on stderr")
    config.addinivalue_line("markers", "trio_too: the module's tests also run under trio (see LOOP_KINDS)")
    config.addinivalue_line("markers", "asyncio_only: skipped under trio: the body uses asyncio's own API")
    # pytest takes over the unraisable-error hook, so a failed delivery is never printed: it fails
    # the test instead. A test that causes one on purpose installs its own hook and checks it.
    config.addinivalue_line("filterwarnings", "error::pytest.PytestUnraisableExceptionWarning")
    # Except the one report per loop of answers that reached it after it closed: a test that
    # closes its loop while a worker still runs a cancelled request may leave one, depending on
    # which finishes first, and the next test in that process would receive it.
    config.addinivalue_line(
        "filterwarnings",
        r"ignore:Exception ignored in. [^\n]*call_soon_threadsafe:pytest.PytestUnraisableExceptionWarning",
    )


def run_python(code, timeout=60, **kwargs):
    """Runs `code` in a child interpreter (which inherits this process's seccomp filter) and
    returns the completed process. The child is killed after `timeout` seconds."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


def outside_any_loop(coro):
    """Drives the coroutine where no loop runs (neither asyncio's nor trio's): what it raises."""
    try:
        coro.send(None)
    except BaseException as exc:  # noqa: BLE001 - returned for the test to check
        return exc
    coro.close()
    raise AssertionError("it waited for a loop that does not run")


def closed_loop_report(line):
    """A line of the one report per loop of results that reached it after it was closed: the
    interpreter's unraisable-error header naming the loop's call_soon_threadsafe, or the error."""
    return line == "RuntimeError: Event loop is closed" or (
        line.startswith("Exception ignored in: ") and "call_soon_threadsafe" in line
    )


@pytest.fixture
def data_file(tmp_path):
    """Makes a file of the given bytes and returns its path as str."""

    def make(content=b"", name="data.bin"):
        path = tmp_path / name
        path.write_bytes(content)
        return str(path)

    return make


async def outcome(fut):
    """The future's result, or the (class, args) of the exception it fails with."""
    try:
        return await fut
    except Exception as exc:  # noqa: BLE001 - compared by class and args
        return type(exc), exc.args


# The configuration as the module starts, and the messages of refused configurations.
DEFAULTS = {
    "handle_pool_max_per_key": 64,
    "handle_pool_max_total": 2048,
    "io_worker_count": 0,
    "io_worker_limit": 256,
    "buffer_pool_max": 512,
    "buffer_size": 65536,
    "close_timeout_ms": 4000,
    "io_uring_queue_depth": 256,
    "io_uring_sqpoll": False,
    "enable_debug_log": False,
}
WORKER_COUNT_MSG = "io_worker_count must be 0-128"
INVALID_MSG = "Invalid configuration"

# The rules of the numeric settings, stated once: the width of the field (a larger value does not
# convert at all) and the range the value is accepted in. Besides these, the handle-pool total
# may not be below the per-key limit.
CONFIG_RULES = {
    # key: (width, lowest accepted, highest accepted)
    "handle_pool_max_per_key": (2**64 - 1, 1, 2**64 - 1),
    "handle_pool_max_total": (2**64 - 1, 1, 2**64 - 1),
    "io_worker_count": (2**32 - 1, 0, 128),
    "io_worker_limit": (2**32 - 1, 8, 65536),
    "buffer_pool_max": (2**64 - 1, 1, 2**64 - 1),
    "buffer_size": (2**64 - 1, 1, 2**64 - 1),
    "close_timeout_ms": (2**32 - 1, 1, 30000),
    "io_uring_queue_depth": (2**32 - 1, 1, 4096),
}


def config_valid(config):
    """Whether a whole configuration record keeps the rules."""
    return all(low <= config[key] <= high for key, (_, low, high) in CONFIG_RULES.items()) and (
        config["handle_pool_max_total"] >= config["handle_pool_max_per_key"]
    )


class Index:
    """An int-like object that is not an int (it only implements __index__)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


@pytest.fixture
def fifo(tmp_path):
    """A FIFO; whatever a test leaves waiting on it (a reader or a writer in open) is let go."""
    path = tmp_path / "fifo"
    os.mkfifo(path)
    yield path
    for flags in (os.O_RDONLY | os.O_NONBLOCK, os.O_WRONLY | os.O_NONBLOCK):
        try:
            os.close(os.open(path, flags))
        except OSError:
            pass  # no reader for a writer to meet: nobody waits


@pytest.fixture(params=["ring_where_supported", "threads"])
def route(request):
    """The filesystem tests' two routes: runs each case as the process is set up, then with every kind forced onto threads (and
    no stat answered from the kernel's caches)."""
    if request.param == "threads":
        vorrel.os._ring.force_threads(vorrel.os._ring.KINDS)
        _vorrel._set_stats_from_cache(False)
    yield request.param
    vorrel.os._ring.force_threads(frozenset())
    _vorrel._set_stats_from_cache(True)


DISK_SIZE = 1 << 20


@pytest.fixture
def small_disk(tmp_path):
    """A fresh tmpfs of DISK_SIZE bytes, unmounted afterwards."""
    mount = tmp_path / "small"
    mount.mkdir()
    proc = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={DISK_SIZE}", "tmpfs", str(mount)], capture_output=True, text=True
    )
    if proc.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {proc.stderr.strip() or proc.returncode}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], capture_output=True)


def fds_of(path):
    """Descriptors of this process open on `path`."""
    target = os.path.realpath(path)
    found = []
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == target:
                found.append(int(name))
        except OSError:
            pass  # closed while listing (the listing's own descriptor)
    return found
