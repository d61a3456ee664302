"""vorrel.os's calls on attributes and trees (chmod, chown, lchown, utime, path.lexists, walk) and
the entries of vorrel.os.scandir, against the os calls they stand for, on both loops, through the
ring where it takes a request and with every kind forced onto worker threads."""

import asyncio
import os
import shutil
import tempfile

import pytest

import vorrel
import vorrel.os
import vorrel.os.path
from conftest import run_python, unprivileged_id

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too

# Every time in a fresh tree, so that trees made at different moments compare equal.
BASE_NS = 1_000_000_000 * 10**9


def _error(exc):
    return (type(exc), exc.args, getattr(exc, "errno", None), getattr(exc, "strerror", None),
            getattr(exc, "filename", None), getattr(exc, "filename2", None))


def _outcome(call):
    try:
        return ("result", call())
    except Exception as exc:  # noqa: BLE001 - compared with the reference's
        return ("error", _error(exc))


# The tree each attribute case starts from.
def _attribute_tree(root):
    os.mkdir(root)
    with open(os.path.join(root, "f"), "wb") as f:
        f.write(b"f")
    os.mkdir(os.path.join(root, "d"))
    os.symlink("f", os.path.join(root, "l"))
    os.symlink("missing", os.path.join(root, "dl"))
    for name in ("f", "d", "l", "dl", ""):
        os.utime(os.path.join(root, name), ns=(BASE_NS, BASE_NS), follow_symlinks=False)


def _attributes(root):
    """Each name's mode, owner and times (a time set to now shows as "now")."""
    found = {}
    for name in sorted(os.listdir(root)):
        st = os.lstat(os.path.join(root, name))
        times = tuple(t if t == BASE_NS or t < BASE_NS * 3 // 2 else "now" for t in (st.st_atime_ns, st.st_mtime_ns))
        found[name] = (st.st_mode, st.st_uid, st.st_gid, times)
    return found


class P:
    """A path under the tree's root."""

    def __init__(self, name, kind=str):
        self.name, self.kind = name, kind

    def resolve(self, root):
        path = os.path.join(root, self.name)
        return os.fsencode(path) if self.kind is bytes else path


ROOT_FD = object()  # a descriptor of the tree's root, for dir_fd
FILE_FD = object()  # a descriptor of the file f, as the path
UID, GID = os.getuid(), os.getgid()
NON_ROOT = "needs_non_root"

ATTRIBUTE_CASES = [
    ("chmod", [P("f"), 0o600], {}),
    ("chmod", [P("f", bytes), 0o4755], {}),
    ("chmod", [P("d"), 0o500], {}),
    ("chmod", [P("l"), 0o640], {}),
    ("chmod", [P("l"), 0o640], {"follow_symlinks": False}),
    ("chmod", ["f", 0o604], {"dir_fd": ROOT_FD}),
    ("chmod", [FILE_FD, 0o606], {}),
    ("chmod", [P("missing"), 0o600], {}),
    ("chmod", [P("dl"), 0o600], {}),
    ("chmod", [P("f/x"), 0o600], {}),
    ("chmod", [P("nul\0"), 0o600], {}),
    ("chmod", [P("f"), "0o600"], {}),
    ("chmod", [P("f"), 0o600], {"dir_fd": "x"}),
    ("chown", [P("f"), UID, GID], {}),
    ("chown", [P("f"), -1, -1], {}),
    ("chown", [P("l"), UID, GID], {"follow_symlinks": False}),
    ("chown", ["f", UID, GID], {"dir_fd": ROOT_FD}),
    ("chown", [FILE_FD, -1, GID], {}),
    ("chown", [P("missing"), UID, GID], {}),
    ("chown", [P("f"), 0, 0], {NON_ROOT: True}),
    ("chown", [P("f"), "0", 0], {}),
    ("lchown", [P("l"), UID, GID], {}),
    ("lchown", [P("dl"), -1, GID], {}),
    ("lchown", [P("missing"), UID, GID], {}),
    ("lchown", [P("f"), 0, 0], {NON_ROOT: True}),
    ("utime", [P("f")], {}),
    ("utime", [P("f"), None], {}),
    ("utime", [P("f"), (1, 2)], {}),
    ("utime", [P("f"), (1.5, 2.000000001)], {}),
    ("utime", [P("f"), (-1.25, 10**9 + 0.7)], {}),
    ("utime", [P("d")], {"ns": (3, 4 * 10**9 + 5)}),
    ("utime", [P("l")], {"ns": (3, 4)}),
    ("utime", [P("l")], {"ns": (3, 4), "follow_symlinks": False}),
    ("utime", [P("dl")], {"ns": (3, 4), "follow_symlinks": False}),
    ("utime", ["f"], {"ns": (5, 6), "dir_fd": ROOT_FD}),
    ("utime", [FILE_FD, (7, 8)], {}),
    ("utime", [P("missing"), (1, 2)], {}),
    ("utime", [P("dl")], {}),
    ("utime", [P("f"), (1, 2)], {"ns": (1, 2)}),
    ("utime", [P("f")], {"ns": None}),
    ("utime", [P("f"), (1,)], {}),
    ("utime", [P("f"), [1, 2]], {}),
    ("utime", [P("f")], {"ns": (1.0, 2)}),
    ("path.lexists", [P("l")], {}),
    ("path.lexists", [P("dl")], {}),
    ("path.lexists", [P("d", bytes)], {}),
    ("path.lexists", [P("missing")], {}),
    ("path.lexists", [P("f/x")], {}),
    ("path.lexists", [P("nul\0")], {}),
]


def _case_id(case):
    name, args, kwargs = case
    shown = [a.name.replace("\0", "NUL") if isinstance(a, P) else "fd" if a is FILE_FD else str(a)[:12] for a in args]
    return f"{name}({','.join(shown + [k for k in kwargs if k != NON_ROOT])})"


@pytest.mark.parametrize("case", ATTRIBUTE_CASES, ids=_case_id)
def test_attribute_calls_match_os(case, run, route, tmp_path):
    """Results, errors (class, args, errno, strerror, filenames) and the attributes left on every
    name agree with the os call's, each on a fresh tree."""
    name, args, kwargs = case
    kwargs = dict(kwargs)
    if kwargs.pop(NON_ROOT, False) and os.geteuid() == 0:
        pytest.skip("permission checks do not apply to root")
    reference = getattr(os.path, name[5:]) if name.startswith("path.") else getattr(os, name)
    function = getattr(vorrel.os.path, name[5:]) if name.startswith("path.") else getattr(vorrel.os, name)

    root = str(tmp_path / "tree")

    def on_tree(call):
        _attribute_tree(root)
        dir_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        file_fd = os.open(os.path.join(root, "f"), os.O_RDONLY)
        try:
            resolved = [a.resolve(root) if isinstance(a, P) else file_fd if a is FILE_FD else a for a in args]
            options = {key: dir_fd if value is ROOT_FD else value for key, value in kwargs.items()}
            outcome = _outcome(lambda: call(*resolved, **options))
            return outcome, _attributes(root)
        finally:
            os.close(dir_fd)
            os.close(file_fd)
            os.chmod(os.path.join(root, "d"), 0o700)
            shutil.rmtree(root)

    got = on_tree(lambda *a, **k: run(function(*a, **k)))
    expected = on_tree(reference)
    assert got == expected


@pytest.mark.parametrize("name", ["chmod", "utime"])
@pytest.mark.asyncio_only
def test_cancelled_attribute_change_has_been_done(run, tmp_path, name):
    """A task cancelled while it changes an attribute gets CancelledError only once the change
    is made."""
    path = tmp_path / "f"
    path.write_bytes(b"")
    os.chmod(path, 0o600)
    os.utime(path, ns=(BASE_NS, BASE_NS))

    async def main():
        call = vorrel.os.chmod(path, 0o640) if name == "chmod" else vorrel.os.utime(path, ns=(1, 2))
        task = asyncio.ensure_future(call)
        await asyncio.sleep(0)  # the call has started
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main())
    st = os.stat(path)
    assert (st.st_mode & 0o777, st.st_mtime_ns) == ((0o640, BASE_NS) if name == "chmod" else (0o600, 2))


def _stat_fields(st):
    return {name: getattr(st, name) for name in dir(st) if name.startswith("st_")}


@pytest.fixture
def mixed_dir(tmp_path):
    """A directory holding each kind of entry scandir tells apart."""
    root = tmp_path / "mixed"
    root.mkdir()
    (root / "f").write_bytes(b"f")
    (root / "d").mkdir()
    os.symlink("f", root / "lf")
    os.symlink("d", root / "ld")
    os.symlink("missing", root / "dl")
    os.symlink("loop", root / "loop")
    os.mkfifo(root / "p")
    # Access times ahead of the others: following a link (reading it) then leaves its own alone.
    now = BASE_NS * 2
    for name in os.listdir(root):
        os.utime(root / name, ns=(now + 3600 * 10**9, now), follow_symlinks=False)
    return root


def _entry_view(entry, stat_of):
    """Everything an entry answers, its stats and their errors included."""
    view = [entry.name, entry.path, os.fspath(entry), repr(entry), entry.inode(), entry.is_symlink()]
    for follow in (True, False):
        view.append(_outcome(lambda: entry.is_dir(follow_symlinks=follow)))
        view.append(_outcome(lambda: entry.is_file(follow_symlinks=follow)))
        view.append(_outcome(lambda: _stat_fields(stat_of(entry, follow))))
    return view


@pytest.mark.parametrize("kind", ["str", "bytes", "fd"])
def test_scandir_entries_match_os(run, route, mixed_dir, kind):
    """Each entry of vorrel.os.scandir answers what os.scandir's does, its stat() (a coroutine)
    and stat(follow_symlinks=False) included, with os's errors."""
    fd = os.open(mixed_dir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        target = {"str": str(mixed_dir), "bytes": os.fsencode(mixed_dir), "fd": fd}[kind]

        async def scan():
            with await vorrel.os.scandir(target) as entries:
                return list(entries)

        got = sorted(_entry_view(e, lambda e, follow: run(e.stat(follow_symlinks=follow))) for e in run(scan()))
        with os.scandir(target) as entries:
            expected = sorted(_entry_view(e, lambda e, follow: e.stat(follow_symlinks=follow)) for e in entries)
    finally:
        os.close(fd)
    assert got == expected


def test_scandir_entry_keeps_its_stats_as_os_does(run, route, mixed_dir):
    """An entry's stat, once taken, is kept (apart for each follow_symlinks) while the file
    changes, as os.DirEntry keeps it; a failed one is asked again."""

    async def main():
        entries = {e.name: e for e in await vorrel.os.scandir(mixed_dir)}
        before = await entries["lf"].stat(), await entries["lf"].stat(follow_symlinks=False)
        with pytest.raises(FileNotFoundError):
            await entries["dl"].stat()
        (mixed_dir / "f").write_bytes(b"longer")
        (mixed_dir / "missing").write_bytes(b"")
        after = await entries["lf"].stat(), await entries["lf"].stat(follow_symlinks=False)
        return before, after, (await entries["dl"].stat()).st_size

    before, after, size = run(main())
    assert before == after and before[0].st_size == 1 and size == 0


def _walk_tree(root, ancestor_loop):
    """Directories, files, links to a directory, to a file, to nothing, to themselves and, with
    ancestor_loop, to an ancestor (a loop when links are followed, which the visitor cuts: at the
    depth where the kernel stops following links, it may do so a level early or late), a FIFO;
    "skip" is pruned and "gone" removed by the visitor below."""
    for name in ("a/sub/deep", "b", "skip/inner", "gone/inner"):
        os.makedirs(os.path.join(root, name))
    for name in ("f", "a/a1", "a/a2", "a/sub/s1", "b/b1", "skip/x", "gone/g"):
        with open(os.path.join(root, name), "wb"):
            pass
    for target, name in (("b", "lb"), ("f", "lf"), ("missing", "dl"), ("loop", "loop"), ("../../b", "a/sub/lb")):
        os.symlink(target, os.path.join(root, name))
    if ancestor_loop:
        os.symlink("..", os.path.join(root, "a", "up"))
    os.mkfifo(os.path.join(root, "p"))
    os.mkdir(os.path.join(os.fsencode(root), b"b", b"\xff-not-utf-8"))  # named as os decodes it


def _settle(root):
    """Sets every directory's times long past, as in a tree nobody has changed for a while: the
    walk then reads directories ahead of time where the kernel's caches vouch for them."""
    for top, _, _ in os.walk(root):
        os.utime(top, ns=(BASE_NS, BASE_NS))


def _visitor(record, topdown, reorder):
    """What the walk's user does with each step: records it, and top-down prunes "skip",
    removes "gone" before it is walked (its listing then fails: onerror), goes round the loop
    through "up" three times at most and, with reorder, walks the directories in reverse name
    order."""

    def visit(step):
        top, dirs, files = step
        record.append((top, list(dirs), list(files)))
        if topdown:
            skip, gone, up = ("skip", "gone", "up") if isinstance(top, str) else (b"skip", b"gone", b"up")
            if skip in dirs:
                dirs.remove(skip)
            if gone in dirs:
                shutil.rmtree(os.path.join(top, gone))
            if top.split(os.sep if isinstance(top, str) else os.sep.encode()).count(up) >= 3:
                dirs.clear()
            if reorder:
                dirs.sort(reverse=True)

    return visit


WALK_OPTIONS = [
    (topdown, followlinks, reorder)
    for topdown in (True, False) for followlinks in (False, True) for reorder in (False, True)
    if topdown or not reorder
]


def _untyped(walk_entries):
    """_walk_entries as a filesystem that gives no types makes it: every name needs a stat."""

    def entries(data, as_bytes):
        dirs, nondirs, pending = walk_entries(data, as_bytes)
        names = [name for name, _, _, _ in pending]
        for name in dirs + nondirs:  # the kernel's order is lost; any order is one it might give
            names.append(name)
        return [], [], [(name, 0, 0, 0) for name in names]

    return entries


@pytest.fixture(params=["native", "untyped", "threads"])
def listing(request, monkeypatch):
    """How walk lists directories: by a native worker (from the types the kernel gives, or
    with a stat of each name, as where none are given), or by os.scandir on a worker thread."""
    if request.param == "untyped":
        monkeypatch.setattr(vorrel.os, "_walk_entries", _untyped(vorrel.os._walk_entries))
    elif request.param == "threads":
        monkeypatch.setattr(vorrel.os._ring, "read_dir", lambda path: None)
    return request.param


@pytest.mark.parametrize("topdown, followlinks, reorder", WALK_OPTIONS)
@pytest.mark.parametrize("top", ["tree", "tree(b)", "tree(p)", "missing", "f"])
def test_walk_matches_os_walk(run, route, listing, tmp_path, top, topdown, followlinks, reorder):
    """vorrel.os.walk yields what os.walk yields, step for step (dirpath, dirnames, filenames),
    honours the same changes to dirnames and calls onerror with the same errors, links to
    directories, dangling links, link loops and (top-down) a loop through an ancestor included."""
    root = tmp_path / "tree"
    start = {"tree": str(root), "tree(b)": os.fsencode(root), "tree(p)": root,
             "missing": str(root / "missing"), "f": str(root / "f")}[top]

    def walk_with(walk_all):
        _walk_tree(str(root), ancestor_loop=topdown)
        _settle(root)
        steps, errors = [], []
        try:
            walk_all(_visitor(steps, topdown, reorder), lambda exc: errors.append(_error(exc)))
        finally:
            shutil.rmtree(root)
        return steps, errors

    def with_os(visit, onerror):
        for step in os.walk(start, topdown, onerror, followlinks):
            visit(step)

    def with_vorrel(visit, onerror):
        async def main():
            async for step in vorrel.os.walk(start, topdown, onerror, followlinks):
                visit(step)

        run(main())

    got = walk_with(with_vorrel)
    expected = walk_with(with_os)
    if listing == "untyped":  # names in another order: the same names, in os.walk's lists
        got, expected = _sorted_steps(got), _sorted_steps(expected)
    assert got == expected
    assert expected[0] or expected[1]  # the walk saw something


def _sorted_steps(outcome):
    steps, errors = outcome
    return sorted((top, sorted(dirs), sorted(files)) for top, dirs, files in steps), sorted(errors)


# Run as an unprivileged user (root reads any directory).
UNREADABLE_CHILD = """
import asyncio, os, vorrel.os
{loop_setup}
os.setgid({uid})
os.setuid({uid})
def error(exc):
    return type(exc), exc.args, exc.errno, exc.strerror, exc.filename
async def ours(topdown):
    errors = []
    steps = [step async for step in vorrel.os.walk({root!r}, topdown, lambda exc: errors.append(error(exc)))]
    return steps, errors
for topdown in (True, False):
    errors = []
    expected = list(os.walk({root!r}, topdown, lambda exc: errors.append(error(exc)))), errors
    got = new_loop().run_until_complete(ours(topdown))
    print(got == expected, len(errors))
"""


@pytest.mark.xdist_group("unprivileged_user")  # see test_thread_creation_refused
def test_walk_reports_unreadable_directories_as_os_walk(loop_kind):
    """A directory the user may not read is reported to onerror with os.walk's PermissionError,
    and the walk goes on, top-down and bottom-up."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    root = tempfile.mkdtemp(prefix="vorrel-walk-", dir="/tmp")
    try:
        os.chmod(root, 0o755)
        for name in ("a/locked", "a/open", "searchable"):
            os.makedirs(os.path.join(root, name))
        with open(os.path.join(root, "a", "open", "f"), "wb"):
            pass
        os.chmod(os.path.join(root, "a", "locked"), 0)
        os.chmod(os.path.join(root, "searchable"), 0o311)  # may be passed through, not listed
        loop_setup = ("import uvloop\nnew_loop = uvloop.new_event_loop" if loop_kind == "uvloop"
                      else "new_loop = asyncio.new_event_loop")
        out = run_python(UNREADABLE_CHILD.format(loop_setup=loop_setup, root=root, uid=unprivileged_id()), timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.split() == ["True", "2", "True", "2"]
    finally:
        shutil.rmtree(root)


def test_walk_checks_its_path_when_os_walk_does(run):
    """os.walk takes its path at the call before 3.12 and at the first step since: so does this."""
    try:
        os.walk(3)
        at_call = False
    except TypeError:
        at_call = True
    if at_call:
        with pytest.raises(TypeError):
            vorrel.os.walk(3)  # type: ignore[call-overload]
    else:
        steps = vorrel.os.walk(3)

        async def first():
            return await steps.__anext__()

        with pytest.raises(TypeError):
            run(first())


@pytest.mark.parametrize("as_coroutine", [False, True], ids=["function", "coroutine_function"])
@pytest.mark.asyncio_only
def test_walk_stops_at_onerror_raising(run, tmp_path, as_coroutine):
    """An exception raised by onerror ends the walk there, as in os.walk; a coroutine function
    given as onerror is awaited."""
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    seen = []

    def onerror(exc):
        raise RuntimeError(exc.errno)

    async def onerror_later(exc):
        await asyncio.sleep(0)
        onerror(exc)

    async def main():
        async for top, dirs, _ in vorrel.os.walk(tmp_path, onerror=onerror_later if as_coroutine else onerror):
            seen.append(os.path.basename(top))
            if "a" in dirs:
                dirs.sort()  # "a" first: gone, it ends the walk before "b"
                os.rmdir(tmp_path / "a")

    with pytest.raises(RuntimeError, match="2"):
        run(main())
    assert seen == [tmp_path.name]


def test_walk_lists_a_large_directory_whole(run, tmp_path):
    """A directory whose listing outgrows the first buffer many times over is listed whole, in
    the kernel's order, as os.walk lists it."""
    big = tmp_path / "big"
    big.mkdir()
    for i in range(3000):
        (big / f"{i:05d}{'n' * 200}").mkdir() if i % 7 == 0 else (big / f"{i:05d}{'n' * 200}").touch()

    async def main():
        return [step async for step in vorrel.os.walk(big)]

    assert run(main()) == list(os.walk(big))


@pytest.mark.asyncio_only
def test_cancelled_walk_leaves_nothing_behind(run, tmp_path):
    """Cancelling a walk while directories are being read (some ahead of it) stops it quietly;
    the loop goes on."""
    for i in range(50):
        (tmp_path / f"d{i}").mkdir()
    _settle(tmp_path)

    async def main():
        async def walk_all():
            async for _ in vorrel.os.walk(tmp_path):
                await asyncio.sleep(0)

        tasks = [asyncio.ensure_future(walk_all()) for _ in range(10)]
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        for task in tasks:
            task.cancel()
        outcomes = await asyncio.gather(*tasks, return_exceptions=True)
        assert all(isinstance(o, asyncio.CancelledError) or o is None for o in outcomes)
        return [step async for step in vorrel.os.walk(tmp_path)]

    assert run(main()) == list(os.walk(tmp_path))


@pytest.mark.parametrize("topdown", [True, False], ids=["topdown", "bottom_up"])
def test_walk_sees_changes_made_while_it_runs(run, route, tmp_path, topdown):
    """Directories the walk has yet to come to, changed by its user meanwhile (a name added, one
    removed, one renamed, a directory replaced by another with the same times), are listed as
    they are when the walk gets there, as os.walk lists them, whatever was read ahead."""
    root = tmp_path / "tree"

    def make():
        for i in range(20):
            (root / f"d{i:02d}" / "sub").mkdir(parents=True)
            (root / f"d{i:02d}" / "f").write_bytes(b"")
        _settle(root)

    def change(visited):
        for name, act in (("d05", lambda d: (d / "new").write_bytes(b"")), ("d06", lambda d: (d / "f").unlink()),
                          ("d08", lambda d: (d / "f").rename(d / "g")), ("d07", replace)):
            if str(root / name) not in visited:
                act(root / name)

    def replace(directory):
        shutil.rmtree(directory)
        (directory / "other").mkdir(parents=True)
        os.utime(directory, ns=(BASE_NS, BASE_NS))

    def walk_with(drive):
        make()
        steps, visited = [], set()

        def visit(step):
            top, dirs, files = step
            steps.append((top, sorted(dirs), sorted(files)))
            visited.add(top)
            dirs.sort()
            if len(steps) == 2:
                change(visited)

        try:
            drive(visit)
        finally:
            shutil.rmtree(root)
        return steps

    def with_os(visit):
        for step in os.walk(str(root), topdown):
            visit(step)

    def with_vorrel(visit):
        async def main():
            async for step in vorrel.os.walk(str(root), topdown):
                visit(step)

        run(main())

    got = walk_with(with_vorrel)
    expected = walk_with(with_os)
    assert got == expected
