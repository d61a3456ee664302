"""vorrel.os, vorrel.os.path and the whole-file helpers against the synchronous calls they stand
for: one table of cases, each run on a fresh tree once through vorrel and once through os, on
both loops, through the ring where it takes the request and with every kind forced onto worker
threads. Results, errors (class, errno, strerror, filenames) and the tree left behind must agree."""

import asyncio
import errno
import fcntl
import os
import pathlib
import shutil
import stat as stat_module
import termios
import threading
import time
import warnings

import pytest

import _vorrel
import vorrel
import vorrel._whole_files
import vorrel.os
import vorrel.os.path
from conftest import run_python

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too

# Markers in the case table, resolved against the tree's root at run time.


class P:
    """A path under the tree's root, as str (or bytes, or pathlib.Path)."""

    def __init__(self, name, kind=str):
        self.name, self.kind = name, kind

    def resolve(self, root):
        path = os.path.join(root, self.name)
        if self.kind is bytes:
            return os.fsencode(path)
        return self.kind(path)


ROOT_FD = object()  # a descriptor of the tree's root, for dir_fd
SHM = object()  # a path on another file system (tmpfs), for cross-device renames


def _tree(root):
    """Builds the tree every case starts from."""
    os.mkdir(root)
    pathlib.Path(root, "f").write_bytes(b"file contents\r\nline two\n")
    os.mkdir(os.path.join(root, "d"))
    pathlib.Path(root, "d", "g").write_bytes(b"g")
    os.mkdir(os.path.join(root, "e"))
    os.symlink("f", os.path.join(root, "l"))
    os.symlink("missing", os.path.join(root, "dl"))
    os.mkdir(os.path.join(root, "locked"), 0o500)
    os.mkdir(os.path.join(root, "hidden"))
    pathlib.Path(root, "hidden", "h").write_bytes(b"h")
    os.chmod(os.path.join(root, "hidden"), 0)


def _snapshot(root):
    """What a case may have changed: every name under root with its type, size and contents."""
    os.chmod(os.path.join(root, "hidden"), 0o700)
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            key = os.path.relpath(path, root)
            if stat_module.S_ISLNK(st.st_mode):
                found[key] = ("link", os.readlink(path))
            elif stat_module.S_ISDIR(st.st_mode):
                found[key] = ("dir", stat_module.S_IMODE(st.st_mode))
            else:
                found[key] = ("file", st.st_nlink, pathlib.Path(path).read_bytes())
    os.chmod(os.path.join(root, "hidden"), 0)
    return found


def _comparable(value):
    """A result in a form that compares every field (stat_result equality sees only ten)."""
    if isinstance(value, os.stat_result):
        names = [name for name in dir(value) if name.startswith("st_")]
        return {name: getattr(value, name) for name in names}
    if isinstance(value, os.statvfs_result):
        # Free counts move with every write anywhere on the file system.
        return (value.f_bsize, value.f_frsize, value.f_blocks, value.f_files, value.f_flag, value.f_namemax)
    if isinstance(value, list) and value and isinstance(value[0], (os.DirEntry, vorrel.os.DirEntry)):
        return sorted((e.name, e.path, e.inode(), e.is_dir(), e.is_file(), e.is_symlink()) for e in value)
    return value


def _error(exc):
    return (type(exc), exc.args, getattr(exc, "errno", None), getattr(exc, "strerror", None),
            getattr(exc, "filename", None), getattr(exc, "filename2", None))


# The synchronous reference of each vorrel function.
def _scandir_list(path="."):
    with os.scandir(path) as entries:
        return list(entries)


async def _vorrel_scandir_list(path="."):
    with await vorrel.os.scandir(path) as entries:
        return list(entries)


REFERENCE = {
    **{name: getattr(os, name) for name in vorrel.os.__all__ if name not in ("path", "scandir")},
    **{"path." + name: getattr(os.path, name) for name in vorrel.os.path.__all__},
    "scandir": _scandir_list,
    "read_bytes": lambda p: pathlib.Path(p).read_bytes(),
    "read_text": lambda p, **kw: pathlib.Path(p).open(**kw).read(),
    "write_bytes": lambda p, data: pathlib.Path(p).write_bytes(data),
    "write_text": lambda p, data, **kw: pathlib.Path(p).open("w", **kw).write(data),
    "copyfile": shutil.copyfile,
}


def _vorrel_function(name):
    if name == "scandir":
        return _vorrel_scandir_list
    if name.startswith("path."):
        return getattr(vorrel.os.path, name[5:])
    if name in ("read_bytes", "read_text", "write_bytes", "write_text", "copyfile"):
        return getattr(vorrel, name)
    return getattr(vorrel.os, name)


# Calls that change the tree, each compared on a tree of its own.
CHANGING = {
    "rename", "replace", "renames", "remove", "unlink", "rmdir", "mkdir", "makedirs", "removedirs",
    "link", "symlink", "truncate", "write_bytes", "write_text", "copyfile",
}
NEEDS_NON_ROOT = "needs_non_root"
CASES = [
    # stat and lstat
    ("stat", [P("f")], {}),
    ("stat", [P("f", bytes)], {}),
    ("stat", [P("f", pathlib.Path)], {}),
    ("stat", [P("d")], {}),
    ("stat", [P("l")], {}),
    ("stat", [P("l")], {"follow_symlinks": False}),
    ("stat", ["f"], {"dir_fd": ROOT_FD}),
    ("stat", ["l"], {"dir_fd": ROOT_FD, "follow_symlinks": False}),
    ("stat", [P("missing")], {}),
    ("stat", [P("dl")], {}),
    ("stat", [P("f/x")], {}),
    ("stat", [P("nul\0l")], {}),
    ("stat", [""], {}),
    ("stat", [P("hidden/h")], {NEEDS_NON_ROOT: True}),
    ("lstat", [P("l")], {}),
    ("lstat", [P("dl")], {}),
    ("lstat", [P("missing")], {}),
    # rename and replace
    ("rename", [P("f"), P("f2")], {}),
    ("rename", [P("f"), P("d/g")], {}),
    ("rename", [P("d"), P("e")], {}),
    ("rename", [P("d"), P("f")], {}),
    ("rename", [P("e"), P("d")], {}),
    ("rename", [P("missing"), P("f2")], {}),
    ("rename", [P("f"), P("missing/x")], {}),
    ("rename", [P("f"), P("f/x")], {}),
    ("rename", [P("d"), P("d/sub")], {}),
    ("rename", ["f", "f3"], {"src_dir_fd": ROOT_FD, "dst_dir_fd": ROOT_FD}),
    ("rename", [P("f"), SHM], {}),
    ("rename", [P("f"), P("locked/f")], {NEEDS_NON_ROOT: True}),
    ("replace", [P("f"), P("d/g")], {}),
    ("replace", [P("missing"), P("d/g")], {}),
    ("renames", [P("d/g"), P("n1/n2/g")], {}),
    ("renames", [P("missing"), P("n1/g")], {}),
    # remove, unlink, rmdir
    ("remove", [P("f")], {}),
    ("remove", [P("l")], {}),
    ("remove", [P("d")], {}),
    ("remove", [P("missing")], {}),
    ("unlink", [P("f")], {}),
    ("unlink", ["f"], {"dir_fd": ROOT_FD}),
    ("unlink", [P("f/x")], {}),
    ("unlink", [P("hidden/h")], {NEEDS_NON_ROOT: True}),
    ("rmdir", [P("e")], {}),
    ("rmdir", [P("d")], {}),
    ("rmdir", [P("f")], {}),
    ("rmdir", [P("missing")], {}),
    ("rmdir", ["e"], {"dir_fd": ROOT_FD}),
    # directories
    ("mkdir", [P("n")], {}),
    ("mkdir", [P("n"), 0o700], {}),
    ("mkdir", ["n"], {"dir_fd": ROOT_FD}),
    ("mkdir", [P("d")], {}),
    ("mkdir", [P("missing/n")], {}),
    ("mkdir", [P("f/n")], {}),
    ("mkdir", [P("locked/n")], {NEEDS_NON_ROOT: True}),
    ("makedirs", [P("n1/n2/n3")], {}),
    ("makedirs", [P("n1/n2/n3", bytes)], {}),
    ("makedirs", [P("d")], {}),
    ("makedirs", [P("d")], {"exist_ok": True}),
    ("makedirs", [P("f")], {"exist_ok": True}),
    ("makedirs", [P("f/n")], {"exist_ok": True}),
    ("makedirs", [P("n1/n2"), 0o700], {}),
    ("removedirs", [P("e")], {}),
    ("removedirs", [P("d")], {}),
    ("removedirs", [P("missing")], {}),
    # links
    ("link", [P("f"), P("f2")], {}),
    ("link", [P("f"), P("d/g")], {}),
    ("link", [P("missing"), P("f2")], {}),
    ("link", [P("d"), P("d2")], {}),  # EPERM, for root too
    ("link", ["l", "l2"], {"src_dir_fd": ROOT_FD, "dst_dir_fd": ROOT_FD, "follow_symlinks": False}),
    ("link", [P("l"), P("l2")], {"follow_symlinks": True}),
    ("link", ["l", "l2"], {"src_dir_fd": ROOT_FD, "dst_dir_fd": ROOT_FD, "follow_symlinks": True}),
    ("symlink", ["f", P("s")], {}),
    ("symlink", ["f", P("d")], {}),
    ("symlink", ["f", P("missing/s")], {}),
    ("symlink", ["d", "s"], {"dir_fd": ROOT_FD}),
    ("readlink", [P("l")], {}),
    ("readlink", [P("l", bytes)], {}),
    ("readlink", [P("f")], {}),
    ("readlink", [P("missing")], {}),
    # listings and queries
    ("listdir", [P("")], {}),
    ("listdir", [P("d", bytes)], {}),
    ("listdir", [P("missing")], {}),
    ("listdir", [P("f")], {}),
    ("scandir", [P("")], {}),
    ("scandir", [P("missing")], {}),
    ("scandir", [P("f")], {}),
    ("access", [P("f"), os.R_OK], {}),
    ("access", [P("f"), os.X_OK], {}),
    ("access", [P("missing"), os.F_OK], {}),
    ("access", [P("hidden/h"), os.R_OK], {NEEDS_NON_ROOT: True}),
    ("statvfs", [P("")], {}),
    ("statvfs", [P("missing")], {}),
    ("truncate", [P("f"), 4], {}),
    ("truncate", [P("f"), 100], {}),
    ("truncate", [P("d"), 0], {}),
    ("truncate", [P("missing"), 0], {}),
    ("truncate", [P("f"), -1], {}),
    ("getcwd", [], {}),
    # vorrel.os.path
    ("path.exists", [P("f")], {}),
    ("path.exists", [P("dl")], {}),
    ("path.exists", [P("missing")], {}),
    ("path.exists", [P("nul\0l")], {}),
    ("path.isfile", [P("f")], {}),
    ("path.isfile", [P("d")], {}),
    ("path.isdir", [P("d")], {}),
    ("path.isdir", [P("l")], {}),
    ("path.islink", [P("l")], {}),
    ("path.islink", [P("f")], {}),
    ("path.islink", [P("missing")], {}),
    ("path.ismount", ["/"], {}),
    ("path.ismount", [P("d")], {}),
    ("path.getsize", [P("f")], {}),
    ("path.getsize", [P("missing")], {}),
    ("path.getatime", [P("f")], {}),
    ("path.getmtime", [P("d")], {}),
    ("path.getctime", [P("l")], {}),
    ("path.getmtime", [P("missing")], {}),
    ("path.samefile", [P("f"), P("l")], {}),
    ("path.samefile", [P("f"), P("d")], {}),
    ("path.samefile", [P("f"), P("missing")], {}),
    ("path.abspath", ["a/../b"], {}),
    # whole files
    ("read_bytes", [P("f")], {}),
    ("read_bytes", [P("f", pathlib.Path)], {}),
    ("read_bytes", [P("missing")], {}),
    ("read_bytes", [P("missing", pathlib.Path)], {}),
    ("read_bytes", [P("d")], {}),
    ("read_bytes", [P("hidden/h")], {NEEDS_NON_ROOT: True}),
    ("read_text", [P("f")], {}),
    ("read_text", [P("f")], {"newline": ""}),
    ("read_text", [P("f")], {"encoding": "utf-16", "errors": "replace"}),
    ("read_text", [P("f")], {"encoding": "no-such-codec"}),
    ("read_text", [P("missing")], {"encoding": "no-such-codec"}),
    ("write_bytes", [P("f"), b"new"], {}),
    ("write_bytes", [P("n"), bytearray(b"x" * 70000)], {}),
    ("write_bytes", [P("d"), b"x"], {}),
    ("write_bytes", [P("missing/n"), b"x"], {}),
    ("write_bytes", [P("missing/n", pathlib.Path), b"x"], {}),
    ("write_bytes", [P("locked/n"), b"x"], {NEEDS_NON_ROOT: True}),
    ("write_text", [P("n"), "a\nb\u00e9"], {}),
    ("write_text", [P("n"), "a\nb"], {"newline": "\r\n", "encoding": "utf-16"}),
    ("write_text", [P("n"), "\u00e9"], {"encoding": "ascii"}),
    ("write_text", [P("n"), "\u00e9"], {"encoding": "ascii", "errors": "replace"}),
    ("copyfile", [P("f"), P("n")], {}),
    ("copyfile", [P("f"), P("d/g")], {}),
    ("copyfile", [P("f"), P("l")], {}),
    ("copyfile", [P("missing"), P("n")], {}),
    ("copyfile", [P("f"), P("d")], {}),
    ("copyfile", [P("d"), P("n")], {}),
    ("copyfile", [P("f"), SHM], {}),
]


def _case_id(case):
    name, args, kwargs = case
    shown = []
    for arg in args:
        if isinstance(arg, P):
            suffix = {bytes: "(b)", pathlib.Path: "(p)"}.get(arg.kind, "")
            shown.append(arg.name.replace("\0", "NUL") + suffix)
        elif arg is SHM:
            shown.append("shm")
        else:
            shown.append(str(arg)[:8])
    shown += [f"{key}" for key in kwargs if key != NEEDS_NON_ROOT]
    return f"{name}({','.join(shown)})"


ALL_KINDS = vorrel.os._ring.KINDS


@pytest.fixture
def shm_dir():
    if not os.path.isdir("/dev/shm"):
        yield None
        return
    path = f"/dev/shm/vorrel-test-{os.getpid()}"
    shutil.rmtree(path, ignore_errors=True)
    os.mkdir(path)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.mark.parametrize("case", CASES, ids=_case_id)
def test_matches_sync_call(case, run, route, tmp_path, shm_dir):
    name, args, kwargs = case
    kwargs = dict(kwargs)
    if kwargs.pop(NEEDS_NON_ROOT, False) and os.geteuid() == 0:
        pytest.skip("permission checks do not apply to root")
    if SHM in args and (shm_dir is None or os.stat(shm_dir).st_dev == os.stat(tmp_path).st_dev):
        pytest.skip("no second file system for a cross-device case")
    root = str(tmp_path / "tree")
    shm_target = os.path.join(shm_dir, "x") if shm_dir else None

    def on_tree(*functions):
        """Makes the tree, calls each function with the case's arguments, and returns the
        outcome of each and the tree left at the end (read after the calls: reading a file
        moves its access time). Calls that only look share one tree, since
        inode numbers and times differ between trees; calls that change it get a tree each."""
        _tree(root)
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            resolved = [a.resolve(root) if isinstance(a, P) else shm_target if a is SHM else a for a in args]
            options = {key: fd if value is ROOT_FD else value for key, value in kwargs.items()}
            outcomes = []
            for function in functions:
                try:
                    result = function(*resolved, **options)
                    if asyncio.iscoroutine(result):
                        result = run(result)
                    outcome = ("result", _comparable(result))
                except Exception as exc:  # noqa: BLE001 - compared with the reference's
                    outcome = ("error", _error(exc))
                outcomes.append(outcome)
            return outcomes, _snapshot(root)
        finally:
            os.close(fd)
            os.chmod(os.path.join(root, "hidden"), 0o700)
            shutil.rmtree(root)
            if shm_target:
                shutil.rmtree(shm_target, ignore_errors=True)
                if os.path.lexists(shm_target):
                    os.unlink(shm_target)

    if name in CHANGING:
        assert on_tree(_vorrel_function(name)) == on_tree(REFERENCE[name])
    else:
        [got, expected], _ = on_tree(_vorrel_function(name), REFERENCE[name])
        assert got == expected


@pytest.fixture
def two_files(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.write_bytes(b"0123456789" * 1000)
    b.write_bytes(b"")
    fds = [os.open(a, os.O_RDONLY), os.open(b, os.O_RDWR), os.open(a, os.O_RDONLY)]
    yield fds
    for fd in fds:
        os.close(fd)


def test_sendfile_and_sameopenfile_match_os(run, route, two_files):
    """The calls that take descriptors: sendfile moves what os.sendfile moves, sameopenfile and
    a descriptor that is not open answer as os.path's do."""
    src, dst, src_again = two_files
    assert run(vorrel.os.sendfile(dst, src, 10, 5000)) == 5000
    assert os.pread(dst, 10000, 0) == (b"0123456789" * 1000)[10:5010]
    assert run(vorrel.os.path.sameopenfile(src, src_again)) is True
    assert run(vorrel.os.path.sameopenfile(src, dst)) is False
    closed = 999_999  # never open: a number closed by the test could be reused by the loop
    with pytest.raises(OSError) as got:
        run(vorrel.os.sendfile(dst, closed, 0, 10))
    with pytest.raises(OSError) as expected:
        os.sendfile(dst, closed, 0, 10)
    assert _error(got.value) == _error(expected.value)


def test_ring_serves_the_kinds_it_names(backend):
    """On io_uring every kind this kernel has goes through the ring; without it none does."""
    if backend == "thread_pool":
        assert vorrel.ring_operations() == frozenset()
    else:
        assert vorrel.ring_operations() == frozenset(_vorrel._ring_operations()) and "statx" in vorrel.ring_operations()
    assert vorrel.ring_operations() <= ALL_KINDS


@pytest.mark.parametrize("kind", sorted(ALL_KINDS))
def test_forcing_a_kind_moves_only_that_kind(kind):
    before = vorrel.ring_operations()
    vorrel.os._ring.force_threads({kind})
    try:
        assert vorrel.ring_operations() == before - {kind}
    finally:
        vorrel.os._ring.force_threads(frozenset())


def test_unknown_kinds_are_refused():
    with pytest.raises(ValueError):
        vorrel.os._ring.force_threads({"no_such_kind"})


def test_environment_forces_kinds_at_import():
    out = run_python("""
        import vorrel
        print(sorted(vorrel.ring_operations() & {"statx", "renameat"}))
    """, env={**os.environ, "VORREL_FS_THREADS": "statx, renameat"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


# Calls made by requests, for checking that no Python thread is involved.
REQUEST_CALLS = [
    lambda root: vorrel.os.stat(root / "f"),
    lambda root: vorrel.os.path.isdir(root),
    lambda root: vorrel.os.rename(root / "f", root / "g"),
    lambda root: vorrel.os.unlink(root / "f"),
    lambda root: vorrel.os.makedirs(root / "a" / "b"),
    lambda root: vorrel.os.link(root / "f", root / "g"),
    lambda root: vorrel.os.symlink("f", root / "g"),
    lambda root: vorrel.read_text(root / "f"),
    lambda root: vorrel.write_bytes(root / "g", b"data"),
]


@pytest.mark.parametrize("index", range(len(REQUEST_CALLS)))
def test_request_kinds_need_no_python_thread(run, route, tmp_path, monkeypatch, index):
    """These calls go through the ring where it takes their kinds, and to native workers where
    it does not (the thread-pool backend, kinds forced onto threads): never to a Python thread."""
    call = REQUEST_CALLS[index]
    (tmp_path / "f").write_bytes(b"contents")

    def no_thread(*args, **kwargs):
        raise AssertionError("a worker thread was asked")

    for module in (vorrel.os, vorrel.os.path, vorrel._whole_files):
        monkeypatch.setattr(module, "on_thread" if module is vorrel._whole_files else "_on_thread", no_thread)
    run(call(tmp_path))


@pytest.mark.asyncio_only
def test_many_requests_in_flight_all_answer(run, route, tmp_path):
    """More requests at once than the ring has room for: the overflow goes to threads, and every
    call gets its own answer."""
    for i in range(300):
        (tmp_path / str(i)).write_bytes(str(i).encode() * (i + 1))

    async def main():
        reads = [vorrel.read_bytes(tmp_path / str(i)) for i in range(300)]
        stats = [vorrel.os.stat(tmp_path / str(i)) for i in range(300)]
        missing = [vorrel.os.path.exists(tmp_path / f"missing{i}") for i in range(300)]
        return await asyncio.gather(*reads, *stats, *missing)

    results = run(main())
    assert results[:300] == [str(i).encode() * (i + 1) for i in range(300)]
    # The reads move access times while the stats run: everything else must agree.
    def fields(st):
        return {k: v for k, v in _comparable(st).items() if not k.startswith("st_atime")}

    assert [fields(st) for st in results[300:600]] == [fields(os.stat(tmp_path / str(i))) for i in range(300)]
    assert results[600:] == [False] * 300


@pytest.mark.parametrize("size", [65535, 65536, 65537, 1 << 20])
def test_read_and_write_around_the_ring_buffer(run, route, tmp_path, size):
    """Files just under, at and over the ring's read buffer, and writes over its limit, come
    back whole (larger ones take the thread path)."""
    data = os.urandom(size)
    path = tmp_path / "f"
    assert run(vorrel.write_bytes(path, data)) == size
    assert path.read_bytes() == data
    assert run(vorrel.read_bytes(path)) == data


def test_files_of_the_proc_file_system_are_read_whole(run, route):
    """Files whose size stat does not know (reported as 0) are read to their end."""
    got = run(vorrel.read_bytes("/proc/self/status"))
    assert got.startswith(b"Name:") and got.endswith(b"\n")


@pytest.mark.parametrize(
    "name, size",
    [("rename", 0), ("write_bytes", 1 << 19), ("write_bytes", 1 << 22)],
    ids=["rename", "write_bytes_ring_sized", "write_bytes_large"],
)
@pytest.mark.asyncio_only
def test_cancelled_change_has_been_done(run, route, tmp_path, name, size):
    """A task cancelled (twice) while it renames or writes gets CancelledError only once the call
    has ended, and the change is then complete: the file is renamed, or holds all the new data.
    (A call the kernel finished while it was submitted has ended its task before the cancel.)"""
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.write_bytes(b"old")
    data = b"n" * size

    async def main():
        call = vorrel.os.rename(src, dst) if name == "rename" else vorrel.write_bytes(src, data)
        task = asyncio.ensure_future(call)
        await asyncio.sleep(0)  # the call has started
        cancelled = task.cancel()
        task.cancel()
        if not cancelled:
            assert task.done() and task.exception() is None
            return
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    if name == "rename":
        assert not src.exists() and dst.read_bytes() == b"old"
    else:
        assert src.read_bytes() == data


@pytest.mark.asyncio_only
def test_cancelled_query_drops_its_result_quietly(run, route, tmp_path):
    """Cancelling a task that stats or reads leaves no report behind when the answer arrives,
    and the loop goes on."""
    (tmp_path / "f").write_bytes(b"x")

    async def main():
        tasks = [asyncio.ensure_future(vorrel.os.stat(tmp_path / "f")) for _ in range(20)]
        tasks += [asyncio.ensure_future(vorrel.read_bytes(tmp_path / "f")) for _ in range(20)]
        await asyncio.sleep(0)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return await vorrel.read_bytes(tmp_path / "f")

    assert run(main()) == b"x"
    # Stopping the rings waits for every request still in them; their answers reach the loop,
    # whose next turn drops them.
    vorrel.cleanup()
    assert run(vorrel.read_bytes(tmp_path / "f")) == b"x"


def test_requests_after_cleanup(run, tmp_path):
    """cleanup() stops the rings: the next request gets a new one."""
    (tmp_path / "f").write_bytes(b"data")
    assert run(vorrel.read_bytes(tmp_path / "f")) == b"data"
    vorrel.cleanup()
    assert run(vorrel.read_bytes(tmp_path / "f")) == b"data"
    assert run(vorrel.os.path.getsize(tmp_path / "f")) == 4


@pytest.mark.skipif(
    os.environ.get("VORREL_SANITIZED") == "thread",
    reason="ThreadSanitizer does not support fork with threads: a thread the child starts may reuse "
    "the stack of one of the parent's, which it then reports as a duplicate thread",
)
def test_requests_in_a_forked_child(tmp_path):
    """A child forked after requests ran makes its own ring (or worker threads) and gets the
    same answers."""
    (tmp_path / "f").write_bytes(b"data")
    out = run_python(f"""
        import asyncio, os, vorrel, vorrel.os
        path = {str(tmp_path / "f")!r}
        asyncio.run(vorrel.os.stat(path))
        pid = os.fork()
        if pid == 0:
            try:
                data = asyncio.run(vorrel.read_bytes(path))
                same = asyncio.run(vorrel.os.stat(path)) == os.stat(path)
                os._exit(0 if data == b"data" and same else 1)
            except BaseException:
                os._exit(2)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"


# --- whole files that are not regular files --------------------------------------------------------


def _wait_until_drained(fd, deadline):
    """Waits until the pipe behind fd holds no unread byte (its reader took them)."""
    pending = bytearray(4)
    while True:
        fcntl.ioctl(fd, termios.FIONREAD, pending)
        if not int.from_bytes(pending, "little") or time.monotonic() > deadline:
            return
        time.sleep(0.001)


class _FifoPeer(threading.Thread):
    """The other end of the FIFO, in a thread as another program would be: a writer of `bursts`
    (each written once the reader has taken the one before) or, without bursts, a reader of
    everything. Records what it read and the error it met."""

    def __init__(self, path, bursts=None):
        super().__init__(daemon=True)
        self.path, self.bursts = path, bursts
        self.data, self.error = None, None

    def run(self):
        try:
            if self.bursts is None:
                with open(self.path, "rb") as f:
                    self.data = f.read()
                return
            with open(self.path, "wb", buffering=0) as f:
                deadline = time.monotonic() + 10
                for i, burst in enumerate(self.bursts):
                    if i:
                        _wait_until_drained(f.fileno(), deadline)
                    f.write(burst)  # unbuffered, blocking: all of it, or an error
        except OSError as exc:
            self.error = exc

    async def joined(self):
        await asyncio.get_running_loop().run_in_executor(None, self.join, 10)
        assert not self.is_alive()


FIFO_WRITES = {
    "two_bursts": [b"a" * 100, b"b" * 100],
    "more_than_the_ring_buffer": [bytes(range(256)) * 1024],
}


@pytest.mark.parametrize("function", ["read_bytes", "read_text"])
@pytest.mark.parametrize("writes", sorted(FIFO_WRITES))
@pytest.mark.parametrize("first", ["writer_first", "reader_first"])
@pytest.mark.asyncio_only
def test_fifo_is_read_whole_in_one_open(run, route, fifo, function, writes, first):
    """As pathlib's, the read opens the FIFO once (waiting for a writer) and reads until the
    writer is done: nothing it wrote is lost, its writes never fail, and the call returns."""
    bursts = FIFO_WRITES[writes]
    expected = b"".join(bursts)
    if function == "read_text":
        expected = expected.decode("latin-1")
    writer = _FifoPeer(fifo, bursts)

    async def main():
        if first == "writer_first":
            writer.start()
        reading = asyncio.ensure_future(getattr(vorrel, function)(fifo, **(
            {"encoding": "latin-1", "newline": ""} if function == "read_text" else {})))
        if first == "reader_first":
            for _ in range(5):
                await asyncio.sleep(0)  # the read is under way before any writer exists
            writer.start()
        data = await asyncio.wait_for(reading, 10)
        await writer.joined()
        return data

    assert run(main()) == expected
    assert writer.error is None


@pytest.mark.parametrize("size", [100, 300 * 1024], ids=["small", "more_than_the_pipe_holds"])
@pytest.mark.parametrize("first", ["reader_first", "writer_first"])
@pytest.mark.asyncio_only
def test_fifo_is_written_once(run, route, fifo, size, first):
    """As pathlib's, the write opens the FIFO once (waiting for a reader) and writes everything
    once: never part of it again through a second open."""
    data = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
    reader = _FifoPeer(fifo)

    async def main():
        if first == "reader_first":
            reader.start()
        writing = asyncio.ensure_future(vorrel.write_bytes(fifo, data))
        if first == "writer_first":
            for _ in range(5):
                await asyncio.sleep(0)
            reader.start()
        written = await asyncio.wait_for(writing, 10)
        await reader.joined()
        return written

    assert run(main()) == len(data)
    assert reader.error is None and reader.data == data


@pytest.mark.parametrize("path", ["/dev/null", "/dev/zero"])
def test_character_devices_read_and_write_as_pathlib(run, route, path):
    got = run(vorrel.write_bytes(path, b"x" * 100))
    assert got == pathlib.Path(path).write_bytes(b"x" * 100)
    if path == "/dev/null":
        assert run(vorrel.read_bytes(path)) == pathlib.Path(path).read_bytes()


# --- arguments os refuses --------------------------------------------------------------------------


class FsPath:
    """An os.PathLike whose __fspath__ returns `value`, whatever it is."""

    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value

    def __repr__(self):
        return f"FsPath({self.value!r})"


_FD_TOO_LARGE = 2**40
_INT_TOO_LARGE = 2**70

# Calls with arguments os refuses, or takes in ways easy to get wrong, in the current directory
# (which holds the file f, the directory d and the link l to f). vorrel must raise what os raises
# (class and message) and change the tree as os does.
BAD_ARGUMENTS = [
    # A missing second path is not an empty one.
    ("rename", ("f", None), {}),
    ("rename", (None, "g"), {}),
    ("replace", ("f", None), {}),
    ("renames", ("f", None), {}),
    ("link", ("f", None), {}),
    ("symlink", ("f", None), {}),
    ("symlink", (None, "s"), {}),
    ("copyfile", ("f", None), {}),
    # Paths of other types, str and bytes mixed, paths os.fspath refuses.
    ("stat", (None,), {}),
    ("stat", (1.5,), {}),
    ("stat", (_INT_TOO_LARGE,), {}),
    ("stat", (-1,), {}),
    ("stat", (FsPath(3),), {}),
    ("stat", (FsPath(None),), {}),
    ("stat", (FsPath(b"f"),), {}),
    ("stat", ("\ud800",), {}),
    ("stat", (b"f\0",), {}),
    ("lstat", ([],), {}),
    ("rename", ("f", b"g"), {}),
    ("rename", (FsPath(b"f"), "g"), {}),
    ("rename", ("f", FsPath(1)), {}),
    ("link", ("f", b"g"), {}),
    ("symlink", (b"f", "s"), {}),
    ("remove", (None,), {}),
    ("unlink", (1.5,), {}),
    ("rmdir", (FsPath(None),), {}),
    ("mkdir", (None,), {}),
    ("makedirs", (None,), {}),
    ("removedirs", (None,), {}),
    ("readlink", (None,), {}),
    ("listdir", (1.5,), {}),
    ("scandir", (1.5,), {}),
    ("statvfs", (None,), {}),
    ("access", (None, os.F_OK), {}),
    ("truncate", (None, 0), {}),
    ("path.exists", (_INT_TOO_LARGE,), {}),
    ("path.isfile", (None,), {}),
    ("path.isdir", (FsPath(1.5),), {}),
    ("path.islink", (None,), {}),
    ("path.getsize", (None,), {}),
    ("path.samefile", ("f", None), {}),
    ("path.abspath", (None,), {}),
    # Modes: os takes a C int.
    ("mkdir", ("n", 2**32 - 1), {}),
    ("mkdir", ("n", 2**31), {}),
    ("mkdir", ("n", -1), {}),
    ("mkdir", ("n", -(2**31) - 1), {}),
    ("mkdir", ("n", 1.5), {}),
    ("mkdir", ("n", "7"), {}),
    ("mkdir", ("n", True), {}),
    ("makedirs", ("n/m", 2**32 - 1), {}),
    ("access", ("f", 1.5), {}),
    ("access", ("f", _FD_TOO_LARGE), {}),
    # Directory descriptors: os takes a C int, and refuses other types.
    ("stat", ("f",), {"dir_fd": _FD_TOO_LARGE}),
    ("stat", ("f",), {"dir_fd": 2**31}),
    ("stat", ("f",), {"dir_fd": -(2**40)}),
    ("stat", ("f",), {"dir_fd": 1.5}),
    ("stat", ("f",), {"dir_fd": "3"}),
    ("stat", ("f",), {"dir_fd": True}),
    ("mkdir", ("n",), {"dir_fd": _FD_TOO_LARGE}),
    ("unlink", ("f",), {"dir_fd": _FD_TOO_LARGE}),
    ("rmdir", ("d",), {"dir_fd": _FD_TOO_LARGE}),
    ("rename", ("f", "g"), {"src_dir_fd": _FD_TOO_LARGE}),
    ("rename", ("f", "g"), {"dst_dir_fd": _FD_TOO_LARGE}),
    ("link", ("f", "g"), {"dst_dir_fd": _FD_TOO_LARGE}),
    ("symlink", ("f", "s"), {"dir_fd": _FD_TOO_LARGE}),
    ("readlink", ("l",), {"dir_fd": _FD_TOO_LARGE}),
    # Flags os reads as truth values.
    ("stat", ("l",), {"follow_symlinks": None}),
    ("stat", ("l",), {"follow_symlinks": 0}),
    ("link", ("l", "g"), {"follow_symlinks": "yes"}),
    # Lengths, counts and data.
    ("truncate", ("f", 2**64), {}),
    ("truncate", ("f", 1.5), {}),
    ("sendfile", (1.5, 0, 0, 1), {}),
    ("write_bytes", ("n", None), {}),
    ("write_bytes", ("n", "text"), {}),
    ("read_text", ("f",), {"encoding": 1}),
]


def _bad_argument_id(case):
    name, args, kwargs = case
    return f"{name}({','.join(repr(a)[:12] for a in args)}{''.join(',' + k for k in kwargs)})"


# Where vorrel's wording cannot be os's: pathlib's functions refuse a path before open() sees it.
_CLASS_ONLY = {"read_bytes", "read_text", "write_bytes", "write_text"}


@pytest.mark.parametrize("case", BAD_ARGUMENTS, ids=_bad_argument_id)
def test_refused_arguments_match_os(case, run, route, tmp_path, monkeypatch):
    name, args, kwargs = case

    def on_tree(function, root):
        os.mkdir(root)
        monkeypatch.chdir(root)
        pathlib.Path("f").write_bytes(b"f")
        os.mkdir("d")
        os.symlink("f", "l")
        # The same warnings as well (CPython 3.13's for a bool used as a descriptor).
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = function(*args, **kwargs)
                if asyncio.iscoroutine(result):
                    result = run(result)
                outcome = ("result", type(result).__name__)
            except Exception as exc:  # noqa: BLE001 - compared with the reference's
                outcome = ("error", type(exc), str(exc))
        return outcome, _snapshot_plain(root), [(w.category, str(w.message)) for w in caught]

    got = on_tree(_vorrel_function(name), tmp_path / "vorrel")
    expected = on_tree(REFERENCE[name], tmp_path / "os")
    if name in _CLASS_ONLY:
        got, expected = (got[0][:2], *got[1:]), (expected[0][:2], *expected[1:])
    assert got == expected


def _snapshot_plain(root):
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for entry in dirnames + filenames:
            path = os.path.join(dirpath, entry)
            st = os.lstat(path)
            found[os.path.relpath(path, root)] = (stat_module.S_IFMT(st.st_mode), stat_module.S_IMODE(st.st_mode),
                                                  st.st_size if stat_module.S_ISREG(st.st_mode) else None)
    return found
