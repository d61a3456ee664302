"""vorrel.read_many, write_many and stat_many: each file's outcome is what pathlib's read_bytes and
write_bytes, or os.stat, give or raise, whichever way the batch makes it (on the loop's thread from
the kernel's caches, or on the workers), and a cancelled batch starts nothing more and leaves no
descriptor behind."""

import asyncio
import os
import pathlib
import shutil
import stat
import tempfile
import threading
import time

import pytest

import _vorrel
import vorrel
from conftest import run_python, unprivileged_id
from vorrel import _batches

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too

LARGE = 5 * 1024 * 1024 + 3  # above what a worker reads itself: read on a thread
MEDIUM = 200 * 1024 + 1


@pytest.fixture(params=["caches", "workers"])
def route(request):
    """Batches as the process makes them (cached names and data on the loop's thread), then with
    nothing answered from the caches: every file on the native workers."""
    if request.param == "workers":
        _vorrel._set_stats_from_cache(False)
    yield request.param
    _vorrel._set_stats_from_cache(True)


@pytest.fixture
def tree(tmp_path):
    """Files of every kind the tables name, under tmp_path."""
    (tmp_path / "small").write_bytes(b"small file\n")
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "page").write_bytes(bytes(range(256)) * 16)
    (tmp_path / "medium").write_bytes(os.urandom(MEDIUM))
    (tmp_path / "large").write_bytes(os.urandom(LARGE))
    (tmp_path / "dir").mkdir()
    (tmp_path / "dir" / "inner").write_bytes(b"inner")
    (tmp_path / "dirlink").symlink_to("dir")
    (tmp_path / "link").symlink_to("small")
    (tmp_path / "dangling").symlink_to("nowhere")
    (tmp_path / "loop").symlink_to("loop")
    (tmp_path / "unreadable").write_bytes(b"secret")
    (tmp_path / "unreadable").chmod(0)
    (tmp_path / "dir_unsearchable").mkdir()
    (tmp_path / "dir_unsearchable" / "inside").write_bytes(b"x")
    (tmp_path / "dir_unsearchable").chmod(0)
    yield tmp_path
    (tmp_path / "dir_unsearchable").chmod(0o700)


# Names under the tree, or absolute paths (the devices and /proc).
READ_CASES = [
    "small", "empty", "page", "medium", "large", "link", "dir", "dirlink/inner", "dangling", "loop", "missing",
    "small/below",
    "unreadable", "dir_unsearchable/inside", "/proc/self/status", "/proc/self/maps", "/dev/null", "",
]
STAT_CASES = [
    "small", "empty", "dir", "link", "dangling", "loop", "missing", "small/below", "dir_unsearchable/inside",
    "dirlink", "dirlink/inner", "dir/", "small/", "dir/.", "dir/..", "missing/inner",
    "/proc/self", "/dev/null", "",
]
PATH_TYPES = {"str": str, "bytes": os.fsencode, "pathlib": pathlib.Path,
              "relative": lambda path: os.path.relpath(path) if path else path}


def _path(tree, name, kind):
    full = name if name.startswith("/") or not name else str(tree / name)
    return PATH_TYPES[kind](full)


def _outcome(func, *args, **kwargs):
    try:
        return func(*args, **kwargs)
    except OSError as exc:
        return exc


def _same(got, expected):
    """Equal results, or the same exception class, errno, message and file names."""
    if isinstance(expected, OSError):
        assert type(got) is type(expected)
        assert (got.errno, got.strerror, got.filename, got.filename2) == (
            expected.errno, expected.strerror, expected.filename, expected.filename2)
    elif isinstance(expected, os.stat_result):
        assert type(got) is os.stat_result
        assert tuple(got) == tuple(expected)
        for field in ("st_atime_ns", "st_mtime_ns", "st_ctime_ns", "st_blksize", "st_blocks", "st_rdev"):
            assert getattr(got, field) == getattr(expected, field), field
    else:
        assert type(got) is type(expected) and got == expected


def _root_skips(names):
    """Without the cases permissions decide where they do not bind (root)."""
    if os.geteuid() != 0:
        return names
    return [name for name in names if "unreadable" not in name and "unsearchable" not in name]


def _read_bytes(path):
    """pathlib.Path(path).read_bytes(), for bytes paths too."""
    with open(path, "rb") as f:
        return f.read()


def _write_bytes(path, data):
    """pathlib.Path(path).write_bytes(data), for bytes paths too."""
    view = memoryview(data)
    with open(path, "wb") as f:
        return f.write(view)


@pytest.mark.parametrize("path_type", sorted(PATH_TYPES))
def test_read_many_matches_pathlib(run, route, tree, path_type):
    names = _root_skips(READ_CASES)
    paths = [_path(tree, name, path_type) for name in names]
    expected = [_outcome(_read_bytes, path) for path in paths]
    got = run(vorrel.read_many(paths))
    assert len(got) == len(expected)
    for name, one, want in zip(names, got, expected):
        try:
            if name.startswith("/proc"):  # changes between two reads: only its shape
                assert type(one) is bytes and one.startswith(want[:5])
            else:
                _same(one, want)
        except AssertionError as exc:
            raise AssertionError(f"{name!r}: {one!r:.100} != {want!r:.100}") from exc


@pytest.mark.parametrize("follow_symlinks", [True, False])
@pytest.mark.parametrize("path_type", sorted(PATH_TYPES))
def test_stat_many_matches_os_stat(run, route, tree, path_type, follow_symlinks):
    names = _root_skips(STAT_CASES)
    paths = [_path(tree, name, path_type) for name in names]
    expected = [_outcome(os.stat, path, follow_symlinks=follow_symlinks) for path in paths]
    got = run(vorrel.stat_many(paths, follow_symlinks=follow_symlinks))
    for name, one, want in zip(names, got, expected):
        if name == "/proc/self":  # another process's entry would differ; this one's times may
            assert type(one) is os.stat_result and stat.S_ISDIR(one.st_mode) == stat.S_ISDIR(want.st_mode)
            continue
        if name == "dirlink" and not follow_symlinks:  # following it (dirlink/inner) touched its atime
            want = os.stat(_path(tree, name, path_type), follow_symlinks=False)
        try:
            _same(one, want)
        except AssertionError as exc:
            raise AssertionError(f"{name!r}: {one!r:.200} != {want!r:.200}") from exc


def test_a_large_stat_batch_matches_os_stat(run, tree):
    """A larger batch's parts are made by the workers beside the loop's thread: every outcome in
    its place."""
    names = [name for name in _root_skips(STAT_CASES) if name != "/proc/self"]
    count = _batches._PART * _batches._STATS_HERE_EVERY * 2 + 7
    paths = [_path(tree, names[i % len(names)], "str") for i in range(count)]
    expected = [_outcome(os.stat, path) for path in paths]
    for path, one, want in zip(paths, run(vorrel.stat_many(paths)), expected):
        try:
            _same(one, want)
        except AssertionError as exc:
            raise AssertionError(f"{path!r}: {one!r:.200} != {want!r:.200}") from exc


WRITE_CASES = {
    "new": ("new", b"fresh"),
    "truncates": ("small", b"x"),
    "empty": ("page", b""),
    "large": ("large", bytes(range(256)) * (LARGE // 256)),
    "bytearray": ("b", bytearray(b"from a bytearray")),
    "memoryview": ("m", memoryview(b"0123456789")[2:7]),
    "directory": ("dir", b"x"),
    "missing_parent": ("missing/file", b"x"),
    "below_a_file": ("small/below", b"x"),
    "device": ("/dev/null", b"into the void"),
}


def test_write_many_matches_pathlib(run, route, tree, tmp_path_factory):
    # The same writes into a copy of the tree through pathlib give the expected files and errors.
    names = sorted(WRITE_CASES)
    mirror = tmp_path_factory.mktemp("mirror")
    for name in ("small", "page", "large"):
        (mirror / name).write_bytes((tree / name).read_bytes())
    (mirror / "dir").mkdir()
    expected = [_outcome(_write_bytes, _path(mirror, WRITE_CASES[n][0], "str"), WRITE_CASES[n][1]) for n in names]
    items = [(_path(tree, WRITE_CASES[n][0], "str"), WRITE_CASES[n][1]) for n in names]
    got = run(vorrel.write_many(items))
    for name, one, want in zip(names, got, expected):
        if isinstance(want, OSError):
            want.filename = want.filename.replace(str(mirror), str(tree))
        _same(one, want)
        target = WRITE_CASES[name][0]
        if not isinstance(want, OSError) and not target.startswith("/"):
            assert (tree / target).read_bytes() == (mirror / target).read_bytes() == bytes(WRITE_CASES[name][1])


@pytest.mark.parametrize("function", ["read_many", "stat_many", "write_many"])
def test_outcomes_as_they_complete(run, route, tree, function):
    """Iterated, the batch gives each path once with its own outcome, whatever the order."""
    names = ["small", "missing", "page", "dir", "large", "/dev/null"]
    paths = [_path(tree, name, "str") for name in names]
    arguments = [(p, b"data") for p in paths] if function == "write_many" else paths
    single = {"read_many": _read_bytes, "stat_many": os.stat,
              "write_many": lambda p: _write_bytes(p, b"data")}[function]

    async def main():
        return [pair async for pair in getattr(vorrel, function)(arguments)]

    got = run(main())
    assert sorted(path for path, _ in got) == sorted(paths)
    for path, outcome in got:
        want = _outcome(single, path)
        if isinstance(want, os.stat_result):
            assert type(outcome) is os.stat_result and outcome.st_ino == want.st_ino
        else:
            _same(outcome, want)


def test_many_files_beyond_every_window(run, route, tmp_path):
    """More files than a batch keeps in flight at once, and than a ring holds."""
    count = 5000
    for i in range(count):
        (tmp_path / f"{i}").write_bytes(b"%d" % i)
    paths = [tmp_path / f"{i}" for i in range(count)]
    assert run(vorrel.read_many(paths)) == [b"%d" % i for i in range(count)]
    assert [st.st_size for st in run(vorrel.stat_many(paths))] == [len(b"%d" % i) for i in range(count)]
    assert run(vorrel.write_many((p, b"w%d" % i) for i, p in enumerate(paths))) == [
        len(b"w%d" % i) for i in range(count)]
    assert all(p.read_bytes() == b"w%d" % i for i, p in enumerate(paths))


@pytest.mark.parametrize("bad", [None, 3.5, "with\0nul"], ids=["none", "float", "nul"])
@pytest.mark.parametrize("function", ["read_many", "stat_many", "write_many"])
def test_a_path_os_refuses_is_raised(run, tmp_path, function, bad):
    """Not a file's failure: the batch raises what os raises for it."""
    (tmp_path / "f").write_bytes(b"x")
    paths = [tmp_path / "f", bad]
    arguments = [(p, b"x") for p in paths] if function == "write_many" else paths
    with pytest.raises(Exception) as expected:
        pathlib.Path(bad) if bad is None or type(bad) is float else os.stat(bad)
    with pytest.raises(type(expected.value)):
        run(getattr(vorrel, function)(arguments))


def test_a_batch_runs_once(run, tmp_path):
    batch = vorrel.read_many([tmp_path])
    run(batch)
    with pytest.raises(RuntimeError):
        run(batch)


# --- FIFOs: the bytes a FIFO gives are never lost --------------------------------------------------


class _Peer(threading.Thread):
    """The other end of a FIFO: a writer of `data` or, without data, a reader of everything."""

    def __init__(self, path, data=None):
        super().__init__(daemon=True)
        self.path, self.write, self.got, self.error = path, data, None, None

    def run(self):
        try:
            if self.write is None:
                with open(self.path, "rb") as f:
                    self.got = f.read()
            else:
                with open(self.path, "wb", buffering=0) as f:
                    f.write(self.write)
        except OSError as exc:
            self.error = exc

    async def joined(self):
        await asyncio.get_running_loop().run_in_executor(None, self.join, 10)
        assert not self.is_alive()


FIFO_DATA = {"small": b"fifo bytes", "more_than_a_pipe_holds": bytes(range(256)) * 1200}


@pytest.mark.parametrize("size", sorted(FIFO_DATA))
@pytest.mark.parametrize("first", ["writer_first", "batch_first"])
@pytest.mark.asyncio_only
def test_fifo_in_a_read_batch_loses_no_byte(run, route, tmp_path, size, first):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "file").write_bytes(b"regular")
    data = FIFO_DATA[size]
    writer = _Peer(fifo, data)

    async def main():
        if first == "writer_first":
            writer.start()
        batch = asyncio.ensure_future(vorrel.read_many([tmp_path / "file", fifo, tmp_path / "file"]))
        if first == "batch_first":
            for _ in range(5):
                await asyncio.sleep(0)  # the batch has opened the FIFO, no writer yet
            writer.start()
        got = await batch
        await writer.joined()
        return got

    assert run(main()) == [b"regular", data, b"regular"]
    assert writer.error is None


@pytest.mark.parametrize("size", sorted(FIFO_DATA))
@pytest.mark.parametrize("first", ["reader_first", "batch_first"])
@pytest.mark.asyncio_only
def test_fifo_in_a_write_batch_gets_everything_once(run, route, tmp_path, size, first):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    data = FIFO_DATA[size]
    reader = _Peer(fifo)

    async def main():
        if first == "reader_first":
            reader.start()
        batch = asyncio.ensure_future(vorrel.write_many([(tmp_path / "file", b"x"), (fifo, data)]))
        if first == "batch_first":
            for _ in range(5):
                await asyncio.sleep(0)
            reader.start()
        got = await batch
        await reader.joined()
        return got

    assert run(main()) == [1, len(data)]
    assert reader.error is None and reader.got == data


# --- cancellation ----------------------------------------------------------------------------------


def _descriptors():
    return len(os.listdir("/proc/self/fd"))


async def _until(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    return condition()


@pytest.mark.parametrize("function", ["read_many", "stat_many"])
@pytest.mark.asyncio_only
def test_cancelled_query_batch_leaks_no_descriptor(run, route, tmp_path, function):
    """Cancelled while parts run on workers and a FIFO without a writer waits on a thread: every
    descriptor the batch opened is closed, and the loop hears of nothing late."""
    os.mkfifo(tmp_path / "fifo")
    for i in range(2000):
        (tmp_path / f"{i}").write_bytes(b"x" * 100)
    paths = [tmp_path / "fifo"] + [tmp_path / f"{i}" for i in range(2000)]

    async def main():
        await vorrel.read_many([tmp_path / "0"])  # the loop's own descriptors made first
        before = _descriptors()
        task = asyncio.ensure_future(getattr(vorrel, function)(paths))
        for _ in range(3):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await _until(lambda: _descriptors() == before), (before, _descriptors())

    run(main())


@pytest.mark.asyncio_only
def test_cancelled_write_batch_ends_what_it_started_and_starts_nothing(run, route, tmp_path):
    """CancelledError comes once every write started has ended: each file is then whole or
    absent, and none appears afterwards."""
    count = 3000
    data = b"d" * 1000
    target = tmp_path / "out"
    target.mkdir()

    async def main():
        task = asyncio.ensure_future(vorrel.write_many((target / f"{i}", data) for i in range(count)))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        made = sorted(os.listdir(target))
        assert all((target / name).read_bytes() == data for name in made)
        await vorrel.write_many([(tmp_path / "later", b"")])
        await asyncio.sleep(0.05)
        assert sorted(os.listdir(target)) == made
        return len(made)

    made = run(main())
    assert made <= _batches._WINDOW * _batches._PART < count


# Run as an unprivileged user (root is exempt from the permission checks).
EACCES_CHILD = """
import asyncio, os, pathlib, _vorrel, vorrel
{loop_setup}
ROOT = {root!r}
os.setgid({uid})
os.setuid({uid})
def outcome(call, *args):
    try:
        return ("result", call(*args))
    except OSError as exc:
        return ("error", type(exc).__name__, exc.errno, exc.strerror, exc.filename)
def mine(got):
    if isinstance(got, OSError):
        return ("error", type(got).__name__, got.errno, got.strerror, got.filename)
    return ("result", got)
paths = [os.path.join(ROOT, name) for name in ("unreadable", "hidden/h", "open")]
def write(path):
    with open(path, "wb") as f:
        return f.write(b"new")
cases = [
    ("read_many", lambda: vorrel.read_many(paths), lambda p: pathlib.Path(p).read_bytes()),
    ("stat_many", lambda: vorrel.stat_many(paths), lambda p: tuple(os.stat(p))),
    ("write_many", lambda: vorrel.write_many((p, b"new") for p in paths), write),
]
loop = new_loop()
for cache in (True, False):
    _vorrel._set_stats_from_cache(cache)
    for name, batch, single in cases:
        got = [mine(tuple(one) if isinstance(one, os.stat_result) else one)
               for one in loop.run_until_complete(batch())]
        expected = [outcome(single, p) for p in paths]
        print(name, cache, got == expected, [one[:2] for one in got])
"""


@pytest.mark.xdist_group("unprivileged_user")  # see test_thread_creation_refused
def test_permission_denied_matches_pathlib(loop_kind):
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    root = tempfile.mkdtemp(prefix="vorrel-batch-eacces-", dir="/tmp")
    try:
        os.chmod(root, 0o755)
        pathlib.Path(root, "unreadable").write_bytes(b"secret")
        os.chmod(os.path.join(root, "unreadable"), 0o000)
        os.mkdir(os.path.join(root, "hidden"))
        pathlib.Path(root, "hidden", "h").write_bytes(b"h")
        os.chmod(os.path.join(root, "hidden"), 0o700)
        pathlib.Path(root, "open").write_bytes(b"readable")
        os.chmod(os.path.join(root, "open"), 0o644)  # readable, not writable by the user
        loop_setup = ("import uvloop\nnew_loop = uvloop.new_event_loop" if loop_kind == "uvloop"
                      else "new_loop = asyncio.new_event_loop")
        out = run_python(EACCES_CHILD.format(loop_setup=loop_setup, root=root, uid=unprivileged_id()), timeout=60)
        assert out.returncode == 0, out.stderr
        lines = out.stdout.splitlines()
        assert len(lines) == 6 and all(line.split(" ", 3)[2] == "True" for line in lines), out.stdout
        assert out.stdout.count("PermissionError") >= 12, out.stdout
    finally:
        os.chmod(os.path.join(root, "hidden"), 0o700)
        shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("evicted", ["whole", "second_half"])
def test_file_not_in_the_page_cache_is_read_whole(run, route, tmp_path, evicted):
    """What the page cache does not hold is read by a worker, from where the loop's thread got to."""
    path = tmp_path / "cold"
    data = os.urandom(3 * 1024 * 1024 + 5)
    path.write_bytes(data)
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)  # clean pages can be dropped
        start = 0 if evicted == "whole" else len(data) // 2
        os.posix_fadvise(fd, start, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    got = run(vorrel.read_many([path, tmp_path / "missing", path]))
    assert got[0] == got[2] == data and type(got[1]) is FileNotFoundError
