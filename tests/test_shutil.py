"""vorrel.shutil against shutil: one table of cases, each run on a fresh tree once through vorrel
and once through shutil, on both loops. Results, errors (class, args, errno, strerror, filenames;
shutil.Error's list), what the callbacks were given, and the tree left behind (with its
modes, times and links, and what lies outside it) must agree."""

import asyncio
import os
import pathlib
import shutil
import stat as stat_module
import threading

import pytest

import vorrel
import vorrel.shutil
from conftest import outside_any_loop

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too

BASE_NS = 1_000_000_000 * 10**9  # every time in a fresh tree


def _make_area(area):
    """src: files, a subtree, links to a file, to a directory, to nothing and out of the tree;
    special: a FIFO, which copies refuse; existing: a directory already there; file: a file."""
    os.makedirs(os.path.join(area, "src", "sub", "deep"))
    os.makedirs(os.path.join(area, "special"))
    os.makedirs(os.path.join(area, "existing"))
    os.makedirs(os.path.join(area, "outside"))
    for name, mode in (("src/f", 0o640), ("src/sub/g", 0o600), ("src/sub/deep/h", 0o755), ("file", 0o644),
                       ("existing/x", 0o644), ("outside/o", 0o644)):
        path = os.path.join(area, name)
        pathlib.Path(path).write_bytes(name.encode())
        os.chmod(path, mode)
    os.chmod(os.path.join(area, "src", "sub"), 0o750)
    for target, name in (("f", "src/link_f"), ("sub", "src/link_sub"), ("missing", "src/dangling"),
                         ("../outside", "src/escape")):
        os.symlink(target, os.path.join(area, name))
    os.mkfifo(os.path.join(area, "special", "p"))
    for top, dirs, files in os.walk(area):
        for name in dirs + files + [""]:
            os.utime(os.path.join(top, name), ns=(BASE_NS, BASE_NS), follow_symlinks=False)


def _snapshot(top):
    """Every name under top: its type, mode, times (a time set now shows as "now") and contents
    or link target."""
    if not os.path.lexists(top):
        return None
    found = {}
    paths = [top] + [os.path.join(d, n) for d, dirs, files in os.walk(top) for n in dirs + files]
    for path in paths:
        st = os.lstat(path)
        times = tuple(t if t < BASE_NS * 3 // 2 else "now" for t in (st.st_atime_ns, st.st_mtime_ns))
        if stat_module.S_ISLNK(st.st_mode):
            what = os.readlink(path)
        elif stat_module.S_ISREG(st.st_mode):
            what = pathlib.Path(path).read_bytes()
        else:
            what = None
        found[os.path.relpath(path, top)] = (st.st_mode, times, what)
    return found


def _error(exc):
    return (type(exc), exc.args, getattr(exc, "errno", None), getattr(exc, "strerror", None),
            getattr(exc, "filename", None), getattr(exc, "filename2", None))


class P:
    """A path in the case's area, as str, bytes or pathlib.Path."""

    def __init__(self, name, kind=str):
        self.name, self.kind = name, kind

    def resolve(self, area):
        path = os.path.join(area, self.name)
        return os.fsencode(path) if self.kind is bytes else self.kind(path)


SHM = object()  # a path on another file system (tmpfs), for moves across devices
AREA_FD = object()  # a descriptor of the area, for dir_fd


class Callback:
    """A callable a case passes (ignore, copy_function, onerror, onexc): it records what it was
    given; for vorrel it may be a coroutine function (as_coroutine), for shutil it never is."""

    def __init__(self, role, as_coroutine=False):
        self.role, self.as_coroutine = role, as_coroutine

    def __repr__(self):
        return f"{self.role}{'(async)' if self.as_coroutine else ''}"

    def make(self, calls, for_vorrel):
        role = self.role

        def act(*args):
            if role == "ignore":
                src, names = args
                calls.append((role, os.fspath(src), sorted(names)))
                return [name for name in names if name.startswith(("g", "link"))]
            if role == "copy_function":
                src, dst = args
                calls.append((role, os.fspath(src), os.fspath(dst)))
                return shutil.copy(src, dst)
            func, path, exc = args
            if role == "onerror":
                exc = exc[1]
            calls.append((role, func, path, type(exc), exc.args))
            return None

        if not (self.as_coroutine and for_vorrel):
            return act

        async def act_later(*args):
            await _next_turn()
            assert threading.current_thread() is threading.main_thread()  # on the loop's thread
            return act(*args)

        return act_later


async def _next_turn():
    """A turn of the running loop: asyncio's, or trio's under trio."""
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        import trio

        await trio.lowlevel.checkpoint()
    else:
        await asyncio.sleep(0)


class Own:
    """A function of vorrel.shutil given to another (for shutil: its function of that name)."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name

    def make(self, calls, for_vorrel):
        return getattr(vorrel.shutil if for_vorrel else shutil, self.name)


IGNORE, IGNORE_ASYNC = Callback("ignore"), Callback("ignore", True)
COPIER, COPIER_ASYNC = Callback("copy_function"), Callback("copy_function", True)
ONERROR, ONERROR_ASYNC = Callback("onerror"), Callback("onerror", True)
ONEXC, ONEXC_ASYNC = Callback("onexc"), Callback("onexc", True)

CASES = [
    # single files
    ("copyfile", [P("src/f"), P("n")], {}),
    ("copyfile", [P("src/f"), P("existing")], {}),
    ("copy", [P("src/f"), P("n")], {}),
    ("copy", [P("src/f"), P("existing")], {}),
    ("copy", [P("src/link_f"), P("n")], {"follow_symlinks": False}),
    ("copy", [P("src/f", bytes), P("n", bytes)], {}),
    ("copy2", [P("src/f"), P("n")], {}),
    ("copy2", [P("src/f", pathlib.Path), P("existing", pathlib.Path)], {}),
    ("copy2", [P("src/link_f"), P("n")], {"follow_symlinks": False}),
    ("copy2", [P("src/f"), P("src/f")], {}),
    ("copy2", [P("src/f"), P("src/link_f")], {}),
    ("copy2", [P("missing"), P("n")], {}),
    ("copy2", [P("src/f"), P("missing/n")], {}),
    ("copy2", [P("special/p"), P("n")], {}),
    ("copymode", [P("src/f"), P("file")], {}),
    ("copymode", [P("missing"), P("file")], {}),
    ("copystat", [P("src/f"), P("file")], {}),
    ("copystat", [P("src/sub"), P("existing")], {}),
    ("copystat", [P("src/f"), P("missing")], {}),
    # copytree
    ("copytree", [P("src"), P("dst")], {}),
    ("copytree", [P("src", pathlib.Path), P("dst", pathlib.Path)], {}),
    ("copytree", [P("src"), P("dst")], {"symlinks": True}),
    ("copytree", [P("src"), P("dst")], {"ignore_dangling_symlinks": True}),
    ("copytree", [P("src"), P("existing")], {}),
    ("copytree", [P("src"), P("existing")], {"dirs_exist_ok": True}),
    ("copytree", [P("src"), P("file")], {"dirs_exist_ok": True}),
    ("copytree", [P("missing"), P("dst")], {}),
    ("copytree", [P("file"), P("dst")], {}),
    ("copytree", [P("special"), P("dst")], {}),
    ("copytree", [P("src"), P("dst")], {"ignore": IGNORE}),
    ("copytree", [P("src"), P("dst")], {"ignore": IGNORE_ASYNC}),
    ("copytree", [P("src"), P("dst")], {"ignore": shutil.ignore_patterns("g*", "link*")}),
    ("copytree", [P("src"), P("dst")], {"copy_function": COPIER, "symlinks": True}),
    ("copytree", [P("src"), P("dst")], {"copy_function": COPIER_ASYNC, "ignore": IGNORE_ASYNC}),
    ("copytree", [P("src"), P("dst")], {"copy_function": shutil.copy}),
    ("copytree", [P("src"), P("dst")], {"copy_function": Own("copy")}),
    ("copytree", [P("src"), P("dst")], {"copy_function": Own("copyfile")}),
    # rmtree
    ("rmtree", [P("src")], {}),
    ("rmtree", [P("src", bytes)], {}),
    ("rmtree", [P("src", pathlib.Path)], {}),
    ("rmtree", [P("missing")], {}),
    ("rmtree", [P("missing")], {"ignore_errors": True}),
    ("rmtree", [P("missing")], {"onerror": ONERROR}),
    ("rmtree", [P("missing")], {"onerror": ONERROR_ASYNC}),
    ("rmtree", [P("file")], {}),
    ("rmtree", [P("file")], {"onerror": ONERROR}),
    ("rmtree", [P("src/link_sub")], {}),
    ("rmtree", [P("src/link_sub")], {"onerror": ONERROR_ASYNC}),
    ("rmtree", ["src"], {"dir_fd": AREA_FD}),
    ("rmtree", [P("missing")], {"onexc": ONEXC}),
    ("rmtree", [P("file")], {"onexc": ONEXC_ASYNC, "onerror": ONERROR}),
    # move
    ("move", [P("src/f"), P("n")], {}),
    ("move", [P("src/f", pathlib.Path), P("n", pathlib.Path)], {}),
    ("move", [P("src/f"), P("existing")], {}),
    ("move", [P("src/f"), P("file")], {}),
    ("move", [P("src"), P("existing")], {}),
    ("move", [P("existing/x"), P("existing")], {}),
    ("move", [P("src"), P("src/sub")], {}),
    ("move", [P("src"), P("file")], {}),
    ("move", [P("missing"), P("n")], {}),
    ("move", [P("src/f"), SHM], {}),
    ("move", [P("src/f"), SHM], {"copy_function": shutil.copy}),
    ("move", [P("src"), SHM], {}),
    ("move", [P("src"), SHM], {"copy_function": COPIER_ASYNC}),
    ("move", [P("src/link_sub"), SHM], {}),
    ("move", [P("src/sub"), SHM], {"copy_function": Own("copy2")}),
]


def _case_id(case):
    name, args, kwargs = case
    shown = [a.name + {bytes: "(b)", pathlib.Path: "(p)"}.get(a.kind, "") if isinstance(a, P) else
             "shm" if a is SHM else str(a) for a in args]
    shown += [f"{k}={v!r}" if isinstance(v, (Callback, Own)) else k for k, v in kwargs.items()]
    return f"{name}({','.join(shown)})"


@pytest.fixture
def shm_target():
    if not os.path.isdir("/dev/shm"):
        yield None
        return
    path = f"/dev/shm/vorrel-shutil-test-{os.getpid()}"
    yield path
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


@pytest.mark.parametrize("case", CASES, ids=_case_id)
def test_matches_shutil(case, run, tmp_path, shm_target):
    name, args, kwargs = case
    if SHM in args and (shm_target is None or os.stat("/dev/shm").st_dev == os.stat(tmp_path).st_dev):
        pytest.skip("no second file system for a move across devices")
    area = str(tmp_path / "area")

    def on_area(call, for_vorrel):
        _make_area(area)
        fd = os.open(area, os.O_RDONLY | os.O_DIRECTORY)
        calls = []
        try:
            resolved = [a.resolve(area) if isinstance(a, P) else shm_target if a is SHM else a for a in args]
            options = {key: fd if value is AREA_FD else
                       value.make(calls, for_vorrel) if isinstance(value, (Callback, Own)) else value
                       for key, value in kwargs.items()}
            try:
                outcome = ("result", call(*resolved, **options))
            except Exception as exc:  # noqa: BLE001 - compared with shutil's
                outcome = ("error", _error(exc))
            return outcome, calls, _snapshot(area), _snapshot(shm_target) if shm_target else None
        finally:
            os.close(fd)
            shutil.rmtree(area)
            if shm_target and os.path.lexists(shm_target):
                shutil.rmtree(shm_target) if os.path.isdir(shm_target) and not os.path.islink(shm_target) \
                    else os.unlink(shm_target)

    function = getattr(vorrel.shutil, name)
    got = on_area(lambda *a, **k: run(function(*a, **k)), True)
    expected = on_area(getattr(shutil, name), False)
    assert got == expected


@pytest.mark.asyncio_only
def test_cancelled_copytree_has_been_done(run, tmp_path):
    """A task cancelled while it copies a tree gets CancelledError once the whole tree is copied."""
    src = tmp_path / "src"
    for d in range(20):
        (src / f"d{d}").mkdir(parents=True)
        for f in range(20):
            (src / f"d{d}" / f"f{f}").write_bytes(b"x" * f)
    started, cancelled = threading.Event(), threading.Event()

    def copier(a, b):
        # The copy stays in progress until the task has been cancelled.
        started.set()
        cancelled.wait(30)
        return shutil.copy2(a, b)

    async def main():
        task = asyncio.ensure_future(vorrel.shutil.copytree(src, tmp_path / "dst", copy_function=copier))
        assert await asyncio.get_running_loop().run_in_executor(None, started.wait, 30)
        task.cancel()
        cancelled.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    assert sorted(p.relative_to(tmp_path / "dst") for p in (tmp_path / "dst").rglob("*")) == \
        sorted(p.relative_to(src) for p in src.rglob("*"))


NO_LOOP_CALLS = {
    "copyfile": lambda area: vorrel.shutil.copyfile(area / "src" / "f", area / "n"),
    "copy": lambda area: vorrel.shutil.copy(area / "src" / "f", area / "n"),
    "copy2": lambda area: vorrel.shutil.copy2(area / "src" / "f", area / "n"),
    "copymode": lambda area: vorrel.shutil.copymode(area / "src" / "f", area / "file"),
    "copystat": lambda area: vorrel.shutil.copystat(area / "src" / "f", area / "file"),
    "copytree": lambda area: vorrel.shutil.copytree(area / "src", area / "dst"),
    "rmtree": lambda area: vorrel.shutil.rmtree(area / "src"),
    "move": lambda area: vorrel.shutil.move(area / "src", area / "dst"),
}


@pytest.mark.parametrize("call", NO_LOOP_CALLS.values(), ids=NO_LOOP_CALLS.keys())
def test_every_call_fails_at_once_without_a_loop(tmp_path, call):
    """Where no loop runs, each call raises vorrel's error for that, having done nothing."""
    area = tmp_path / "area"
    _make_area(str(area))
    _snapshot(str(area))  # reading the files once moves their access times
    before = _snapshot(str(area))
    raised = outside_any_loop(call(area))
    assert type(raised) is RuntimeError and str(raised).startswith("vorrel needs a running event loop; ")
    assert _snapshot(str(area)) == before
