"""vorrel under trio: every entry point gives what it gives under asyncio, a cancelled call leaves
what a cancelled asyncio call leaves and raises trio.Cancelled, runs end without leaving a ring or
a thread behind, and runs in several threads at once each have their own. (anyio on its trio
backend: tests/test_anyio.py.)"""

import asyncio
import errno
import os
import stat
import threading

import pytest

import _vorrel
import vorrel
import vorrel.shutil
import vorrel.tempfile
from conftest import fds_of, outside_any_loop, run_python
from test_lifecycle import Census, RING_DEPTH, nothing_new, settled

trio = pytest.importorskip("trio")

CONTENT = b"".join(b"line %d\n" % i for i in range(2000))


def run_trio(func, *args, timeout=30):
    async def bounded():
        with trio.fail_after(timeout):
            return await func(*args)

    return trio.run(bounded)


def run_asyncio(func, *args, timeout=30):
    return asyncio.run(asyncio.wait_for(func(*args), timeout))


def _make_tree(root):
    os.mkdir(root)
    with open(os.path.join(root, "data"), "wb") as f:
        f.write(CONTENT)
    os.mkdir(os.path.join(root, "dir"))
    with open(os.path.join(root, "dir", "inner"), "wb") as f:
        f.write(b"inner\n")
    os.symlink("data", os.path.join(root, "link"))


def _snapshot(root):
    """The tree's names, kinds and contents (what a call leaves behind)."""
    found = []
    for top, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            path = os.path.join(top, name)
            st = os.lstat(path)
            body = open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None
            found.append((os.path.relpath(path, root), stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), body))
    return sorted(found)


async def _lines(tree):
    async with vorrel.open(tree / "data") as f:
        return [line async for line in f][-3:]


async def _binary(tree):
    async with vorrel.open(tree / "new", "w+b") as f:
        await f.write(CONTENT)
        await f.seek(10)
        return await f.read(7), await f.readline(), await f.tell(), await f.truncate(100)


async def _readinto(tree):
    buffer = bytearray(50)
    async with vorrel.open(tree / "data", "rb", buffering=0) as f:
        count = await f.readinto(buffer)
    return count, bytes(buffer), await vorrel.read_file_into(tree / "data", bytearray(30))


async def _os(tree):
    await vorrel.os.mkdir(tree / "made")
    await vorrel.os.makedirs(tree / "deep" / "er")
    await vorrel.os.rename(tree / "made", tree / "dir" / "moved")
    await vorrel.os.chmod(tree / "data", 0o600)
    await vorrel.os.truncate(tree / "dir" / "inner", 2)
    await vorrel.os.remove(tree / "link")
    entries = sorted(entry.name for entry in await vorrel.os.scandir(tree / "dir"))
    walked = [(os.path.relpath(top, tree), sorted(dirs), sorted(files)) async for top, dirs, files in vorrel.os.walk(tree)]
    st = await vorrel.os.stat(tree / "data")
    return (st.st_size, await vorrel.os.listdir(tree / "deep"), entries, walked,
            await vorrel.os.path.exists(tree / "link"), await vorrel.os.path.getsize(tree / "data"))


async def _stat_errors(tree):
    got = []
    for path in (tree / "missing", tree / "data" / "below"):
        try:
            await vorrel.os.stat(path)
        except OSError as exc:
            got.append((type(exc), exc.errno, os.path.relpath(exc.filename, tree)))
    return got


async def _whole_files(tree):
    await vorrel.write_text(tree / "text", "é\n")
    await vorrel.write_bytes(tree / "bytes", CONTENT[:100])
    await vorrel.copyfile(tree / "data", tree / "copy")
    return await vorrel.read_text(tree / "text", encoding="utf-8"), await vorrel.read_bytes(tree / "copy") == CONTENT


async def _save(tree):
    return await vorrel.save(tree / "data", b"saved"), await vorrel.save(tree / "fresh", b"new", durable=False)


def _digest(outcome):
    return outcome.st_size if isinstance(outcome, os.stat_result) else outcome if isinstance(outcome, (bytes, int)) else (
        type(outcome), outcome.errno)


async def _batches(tree):
    names = [tree / "data", tree / "missing", tree / "dir" / "inner"]
    read = sorted([(path.name, _digest(outcome)) async for path, outcome in vorrel.read_many(names)])
    written = await vorrel.write_many([(tree / "w1", b"1"), (tree / "w2", b"22")])
    stats = [_digest(outcome) for outcome in await vorrel.stat_many(names)]
    return read, written, stats


async def _path(tree):
    path = vorrel.Path(tree) / "data"
    await (vorrel.Path(tree) / "p").write_text("path\n")
    return (await path.exists(), (await path.stat()).st_size, sorted([p.name async for p in path.parent.glob("d*")]),
            await (vorrel.Path(tree) / "p").read_text())


async def _tempfile(tree):
    async with vorrel.tempfile.NamedTemporaryFile("w+", dir=tree) as f:
        await f.write("temporary")
        await f.seek(0)
        text = await f.read()
    async with vorrel.tempfile.TemporaryDirectory(dir=tree) as name:
        inside = os.path.isdir(name)
    async with vorrel.tempfile.SpooledTemporaryFile(4, dir=tree) as s:
        await s.write(b"rolled over")
        await s.seek(0)
        spooled = await s.read()
    fd, name = await vorrel.tempfile.mkstemp(dir=tree)
    os.close(fd)
    os.unlink(name)
    return text, inside, spooled


async def _shutil(tree):
    async def ignore(directory, names):
        await asyncio.sleep(0) if _in_asyncio() else await trio.sleep(0)
        return []

    await vorrel.shutil.copytree(tree / "dir", tree / "copied", ignore=ignore)
    await vorrel.shutil.move(tree / "copied", tree / "moved")
    await vorrel.shutil.rmtree(tree / "dir")
    return sorted(os.listdir(tree / "moved"))


def _in_asyncio():
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


async def _wrapped(tree):
    with open(tree / "data", "rb") as f:
        f.readline()
        async with vorrel.wrap(f) as wrapped:
            first = await wrapped.readline()
    async with vorrel.wrap(open(tree / "dir" / "inner", "r")) as text:
        return first, await text.read()


async def _engine(tree):
    f = vorrel.AsyncFile(str(tree / "data"))
    try:
        reading = f.read(7)
        assert isinstance(reading, asyncio.Future)
        return await reading, await f.read_at(5, 100)
    finally:
        await f.close()


ENTRY_POINTS = [_lines, _binary, _readinto, _os, _stat_errors, _whole_files, _save, _batches, _path, _tempfile,
                _shutil, _wrapped, _engine]


@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=[entry.__name__.strip("_") for entry in ENTRY_POINTS])
def test_entry_points_give_what_they_give_under_asyncio(tmp_path, entry):
    """Each entry point, under trio, returns and leaves behind what it does under asyncio."""
    outcomes = []
    for name, run in (("asyncio", run_asyncio), ("trio", run_trio)):
        root = tmp_path / name
        _make_tree(str(root))
        outcomes.append((run(entry, vorrel.Path(root)), _snapshot(str(root))))
    assert outcomes[1] == outcomes[0]


# --- cancellation --------------------------------------------------------------------------------


def test_cancelled_reads_of_a_file_keep_its_position(tmp_path):
    """Reads given up at any point: what they returned and what the file reads next make the file."""
    (tmp_path / "data").write_bytes(CONTENT)

    async def main():
        got = []
        async with vorrel.open(tmp_path / "data", "rb") as f:
            for i in range(200):
                with trio.move_on_after(0 if i % 2 else 1e-5):
                    got.append(await f.read(1000))
                with trio.CancelScope() as scope:
                    if i % 3 == 0:
                        scope.cancel()
                    got.append(await f.readline())
            got.append(await f.read())
        return b"".join(got)

    assert run_trio(main) == CONTENT


def test_a_cancelled_read_of_a_pipe_loses_nothing():
    """Cancelled while nothing has arrived: what arrives goes to the next read, and the file,
    closed in the cancelled scope, still closes."""
    read_end, write_end = os.pipe()

    async def main():
        f = await vorrel.open(read_end, "rb")
        with trio.move_on_after(0.05) as scope:
            await f.read(5)
        os.write(write_end, b"hello")
        os.close(write_end)
        got = await f.read(5), await f.read()
        with trio.CancelScope() as closing:
            closing.cancel()
            await f.close()
        return scope.cancelled_caught, got, f.closed

    assert run_trio(main) == (True, (b"hello", b""), True)


CHANGES = {
    "rename": (lambda tree: vorrel.os.rename(tree / "data", tree / "new"), lambda tree: (tree / "new").exists()),
    "mkdir": (lambda tree: vorrel.os.mkdir(tree / "new"), lambda tree: (tree / "new").is_dir()),
    "chmod": (lambda tree: vorrel.os.chmod(tree / "data", 0o600), lambda tree: (tree / "data").stat().st_mode & 0o777 == 0o600),
    "truncate": (lambda tree: vorrel.os.truncate(tree / "data", 1), lambda tree: (tree / "data").stat().st_size == 1),
    "write_bytes": (lambda tree: vorrel.write_bytes(tree / "new", b"x"), lambda tree: (tree / "new").read_bytes() == b"x"),
    "save": (lambda tree: vorrel.save(tree / "data", b"x"), lambda tree: (tree / "data").read_bytes() == b"x"),
    "copytree": (lambda tree: vorrel.shutil.copytree(tree / "dir", tree / "new"), lambda tree: (tree / "new" / "inner").exists()),
}


async def _drain(iterator):
    return [item async for item in iterator]


@pytest.mark.parametrize("call, effect", CHANGES.values(), ids=CHANGES.keys())
def test_a_change_started_in_a_cancelled_scope_is_done_then_cancelled(tmp_path, route, call, effect):
    """A change cannot be recalled once started: trio.Cancelled reaches the task once it is done
    (unless it was done at once, without a checkpoint), and the scope catches it."""
    tree = tmp_path / "tree"
    _make_tree(str(tree))

    async def main():
        with trio.CancelScope() as scope:
            started = call(tree)
            scope.cancel()
            await started
            await trio.lowlevel.checkpoint()  # cancelled here at the latest
            return "went on"
        return scope.cancelled_caught

    assert run_trio(main) is True
    assert effect(tree)


def test_a_save_cancelled_midway_leaves_old_or_new_contents_and_no_temporary_file(tmp_path):
    path = tmp_path / "file"
    path.write_bytes(b"old")

    async def main():
        outcomes = set()
        for delay in (0, 1e-5, 1e-4, 1e-3):
            with trio.move_on_after(delay) as scope:
                await vorrel.save(path, CONTENT)
            outcomes.add((scope.cancelled_caught, path.read_bytes() == CONTENT))
            path.write_bytes(b"old")
        return outcomes

    for cancelled, new in run_trio(main):
        assert new or path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["file"]


def test_a_cancelled_write_many_finishes_what_it_started(tmp_path):
    """Each file holds all of its data or was never created."""
    paths = [tmp_path / f"f{i}" for i in range(300)]

    async def main():
        with trio.move_on_after(0.001):
            await _drain(vorrel.write_many((path, CONTENT) for path in paths))

    run_trio(main)
    for path in paths:
        assert not path.exists() or path.read_bytes() == CONTENT


def test_cancelled_stats_and_reads_leave_no_descriptor(tmp_path, route):
    paths = [tmp_path / f"f{i}" for i in range(200)]
    for path in paths:
        path.write_bytes(b"x" * 100)

    async def main():
        for delay in (0, 1e-5, 1e-4):
            with trio.move_on_after(delay):
                await _drain(vorrel.read_many(paths))
            with trio.move_on_after(delay):
                await _drain(vorrel.stat_many(paths))
            with trio.move_on_after(delay):
                for path in paths[:20]:
                    await vorrel.read_bytes(path)
                    await vorrel.os.stat(path)

    run_trio(main)  # what the process keeps for good (the workers' own descriptors) made first
    before = len(os.listdir("/proc/self/fd"))
    run_trio(main)
    # The run lets its ring go, and with it other runs' rings the engine kept. A cancelled
    # batch's part that a worker finishes after the run ended keeps its run's ring until the next
    # run ends (or a ring is made): that retirement, made here meanwhile, lets it go too.

    def open_descriptors():
        _vorrel._retire_closed_loops()
        return len(os.listdir("/proc/self/fd"))

    assert settled(open_descriptors, lambda count: count <= before) <= before


def test_an_open_of_a_fifo_cancelled_before_its_writer_came_closes_what_it_opened(fifo, route):
    async def main():
        with trio.move_on_after(0.05) as scope:
            await vorrel.open(fifo, "rb")
        # A worker's open may still wait for a writer: one comes, and what it opened is closed.
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as exc:
            assert exc.errno == errno.ENXIO  # no reader left
            writer = None
        try:
            expected = [] if writer is None else [writer]
            while fds_of(fifo) != expected:
                await trio.sleep(0.005)
        finally:
            if writer is not None:
                os.close(writer)
        return scope.cancelled_caught

    assert run_trio(main) is True


def test_a_cancelled_temporary_file_leaves_nothing(tmp_path):
    async def main():
        for delay in (0, 1e-5, 1e-4, 1e-3):
            with trio.move_on_after(delay):
                async with vorrel.tempfile.NamedTemporaryFile(dir=tmp_path) as f:
                    await f.write(CONTENT)
                    await trio.sleep(1)

    run_trio(main)
    assert os.listdir(tmp_path) == []


def test_a_task_reading_cached_data_in_a_loop_is_still_cancelled(tmp_path):
    """Reads answered at once from the page cache still reach trio's checkpoints now and then."""
    (tmp_path / "data").write_bytes(CONTENT)

    async def main():
        async with vorrel.open(tmp_path / "data", "rb") as f:
            with trio.move_on_after(0.05) as scope:
                while True:
                    await f.read_at(100, 0)
        return scope.cancelled_caught

    assert run_trio(main) is True


# --- runs ----------------------------------------------------------------------------------------


@pytest.fixture
def baseline():
    _vorrel.configure({"io_uring_queue_depth": RING_DEPTH})
    census = Census(limit=0.5)
    census.quiet()
    yield census
    _vorrel.cleanup()


def test_a_run_leaves_no_ring_and_no_thread_behind(tmp_path, baseline):
    """The engine lets a trio run's ring and threads go when the run ends, without cleanup()."""
    (tmp_path / "data").write_bytes(CONTENT)

    async def main():
        async with vorrel.open(tmp_path / "data", "rb") as f:
            assert await f.read() == CONTENT
        assert await vorrel.read_bytes(tmp_path / "data") == CONTENT
        assert await vorrel.os.path.exists(tmp_path / "data")

    run_asyncio(main)  # the threads that stay for the process (the Python layer's workers)
    _vorrel.cleanup()
    baseline.quiet()
    for _ in range(3):
        run_trio(main)
    assert nothing_new(settled(baseline, nothing_new))


def test_runs_in_several_threads_at_once_each_have_their_own(tmp_path):
    """Parallel runs in threads, a run in a worker thread of another run, and asyncio in a
    worker thread of a run."""
    errors = []

    async def work(name):
        path = tmp_path / name
        async with vorrel.open(path, "w+b") as f:
            for i in range(50):
                await f.write(b"%s %d\n" % (name.encode(), i))
            await f.seek(0)
            lines = [line async for line in f]
        assert lines == [b"%s %d\n" % (name.encode(), i) for i in range(50)]
        assert await vorrel.read_bytes(path) == b"".join(lines)

    async def nested(name):
        await work(name)
        await trio.to_thread.run_sync(run_trio, work, name + "-inner")
        await trio.to_thread.run_sync(run_asyncio, work, name + "-asyncio")
        await work(name + "-after")

    def thread(name):
        try:
            run_trio(nested, name)
        except BaseException as exc:  # noqa: BLE001 - reported by the test
            errors.append(exc)

    threads = [threading.Thread(target=thread, args=(f"t{i}",)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    assert len(os.listdir(tmp_path)) == 16


def test_a_trio_run_after_asyncio_and_back_in_one_thread(tmp_path):
    (tmp_path / "data").write_bytes(CONTENT)

    async def read():
        return await vorrel.read_bytes(tmp_path / "data")

    assert [run(read) for run in (run_trio, run_asyncio, run_trio, run_asyncio)] == [CONTENT] * 4


def test_trio_is_not_imported_unless_it_runs():
    proc = run_python(
        """
        import asyncio, sys
        import vorrel
        async def main():
            await vorrel.read_bytes(sys.executable)
            async with vorrel.open(sys.executable, "rb") as f:
                await f.read(10)
        asyncio.run(main())
        print("trio" in sys.modules, "vorrel._trio" in sys.modules)
        """
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "False False\n", "")


# --- no loop at all ------------------------------------------------------------------------------


NO_LOOP = "vorrel needs a running event loop; "
CALLS = {
    "open": lambda tree: vorrel.open(tree / "data"),
    "open with opener": lambda tree: vorrel.open(tree / "data", opener=os.open),
    "stat": lambda tree: vorrel.os.stat(tree / "data"),
    "stat missing": lambda tree: vorrel.os.stat(tree / "missing"),
    "mkdir": lambda tree: vorrel.os.mkdir(tree / "new"),
    "rename": lambda tree: vorrel.os.rename(tree / "data", tree / "new"),
    "listdir": lambda tree: vorrel.os.listdir(tree),
    "walk": lambda tree: vorrel.os.walk(tree),
    "read_bytes": lambda tree: vorrel.read_bytes(tree / "data"),
    "write_bytes": lambda tree: vorrel.write_bytes(tree / "new", b"x"),
    "save": lambda tree: vorrel.save(tree / "new", b"x"),
    "read_many": lambda tree: vorrel.read_many([tree / "data"]),
    "Path.glob": lambda tree: vorrel.Path(tree).glob("*"),
    "NamedTemporaryFile": lambda tree: vorrel.tempfile.NamedTemporaryFile(dir=tree),
    "copytree": lambda tree: vorrel.shutil.copytree(tree / "dir", tree / "new"),
}


async def _use(made):
    if hasattr(made, "__aenter__"):
        async with made:
            pass
    elif hasattr(made, "__anext__"):
        await made.__anext__()
    else:
        await made


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_without_any_loop_every_entry_point_fails_at_once(tmp_path, call):
    tree = tmp_path / "tree"
    _make_tree(str(tree))
    before = _snapshot(str(tree))
    raised = outside_any_loop(_use(call(tree)))
    assert type(raised) is RuntimeError and str(raised).startswith(NO_LOOP), raised
    assert _snapshot(str(tree)) == before


def test_without_any_loop_the_engines_file_keeps_its_own_error(tmp_path):
    (tmp_path / "data").write_bytes(CONTENT)
    f = vorrel.AsyncFile(str(tmp_path / "data"))
    with pytest.raises(ValueError, match="No running event loop"):
        f.read(1)
    f._close_impl()
