"""Stats answered from the kernel's caches on the loop's thread: vorrel.os.stat, lstat and the
vorrel.os.path functions that stat give what os gives (results field by field; errors by class,
errno, strerror and file name) whether the caches answer, the ring does, or a worker; names the
caches do not hold, and filesystems whose attribute reads may wait, go the ring's or a worker's
way."""

import asyncio
import errno
import os
import pathlib
import shutil
import tempfile
import time

import pytest

import _vorrel
import vorrel.os
import vorrel.os.path
from conftest import run_python, unprivileged_id

_AT_FDCWD = -100
_AT_SYMLINK_NOFOLLOW = 0x100


@pytest.fixture(params=["cache", "ring", "threads"])
def route(request):
    """The kernel's caches where they answer (as the process starts), then with them left out:
    the ring where it takes stats, then worker threads."""
    if request.param == "threads":
        vorrel.os._ring.force_threads(vorrel.os._ring.KINDS)
    previous = _vorrel._set_stats_from_cache(request.param == "cache")
    yield request.param
    _vorrel._set_stats_from_cache(previous)
    vorrel.os._ring.force_threads(frozenset())


@pytest.fixture
def tree(tmp_path):
    """A file, a directory, links to each, a dangling link and a loop of two links."""
    root = tmp_path / "tree"
    root.mkdir()
    (root / "f").write_bytes(b"contents")
    (root / "é").write_bytes(b"non-ASCII name")
    pathlib.Path(os.fsdecode(os.path.join(os.fsencode(root), b"\xff"))).write_bytes(b"undecodable name")
    (root / "d").mkdir()
    (root / "d" / "g").write_bytes(b"g")
    os.symlink("f", root / "lf")
    os.symlink("d", root / "ld")
    os.symlink("missing", root / "dangling")
    os.symlink("loop2", root / "loop1")
    os.symlink("loop1", root / "loop2")
    # Following a link whose access time is not after its change time updates it, which the
    # cached walk leaves to the slow one: the links' access times are set ahead.
    ahead = time.time_ns() + 3600 * 10**9
    for link in ("lf", "ld", "dangling", "loop1", "loop2"):
        os.utime(root / link, ns=(ahead, ahead - 7200 * 10**9), follow_symlinks=False)
    return root


def _error(exc):
    return ("error", type(exc), exc.args, getattr(exc, "errno", None), getattr(exc, "strerror", None),
            getattr(exc, "filename", None), getattr(exc, "filename2", None))


def _result(value):
    if isinstance(value, os.stat_result):
        return ("result", {name: getattr(value, name) for name in dir(value) if name.startswith("st_")})
    return ("result", value)


def _outcome(call):
    try:
        return _result(call())
    except Exception as exc:  # noqa: BLE001 - compared with os's
        return _error(exc)


# (case id, name under the tree, its type, whether it is given relative to a dir_fd of the tree)
CASES = [
    ("file", "f", str, False),
    ("dir", "d", str, False),
    ("file_in_dir", "d/g", str, False),
    ("link_to_file", "lf", str, False),
    ("link_to_dir", "ld", str, False),
    ("link_to_dir_slash", "ld/", str, False),
    ("dangling_link", "dangling", str, False),
    ("link_loop", "loop1", str, False),
    ("through_a_file", "f/x", str, False),
    ("file_slash", "f/", str, False),
    ("missing", "missing", str, False),
    ("missing_dir", "missing/x", str, False),
    ("non_ascii", "é", str, False),
    ("undecodable", os.fsdecode(b"\xff"), str, False),
    ("undecodable_bytes", os.fsdecode(b"\xff"), bytes, False),
    ("bytes", "lf", bytes, False),
    ("pathlike", "lf", pathlib.Path, False),
    ("dir_fd_file", "f", str, True),
    ("dir_fd_link", "lf", str, True),
    ("dir_fd_missing", "missing", str, True),
    ("dir_fd_bytes", "ld", bytes, True),
]
# Positive names the caches answer once they are warm, on a filesystem they serve.
ANSWERED = {"file", "dir", "file_in_dir", "link_to_file", "link_to_dir", "link_to_dir_slash", "non_ascii",
            "undecodable", "undecodable_bytes", "bytes", "pathlike", "dir_fd_file", "dir_fd_link", "dir_fd_bytes"}


def _path(tree, name, kind, relative):
    path = name if relative else os.path.join(str(tree), name)
    return os.fsencode(path) if kind is bytes else kind(path)


def _calls(module, path_module, path, dir_fd):
    """The stat-based calls of `module` (vorrel.os or os) on path: each gives a coroutine or a value."""
    kw = {} if dir_fd is None else {"dir_fd": dir_fd}
    calls = {
        "stat": lambda: module.stat(path, **kw),
        "stat_nofollow": lambda: module.stat(path, follow_symlinks=False, **kw),
        "lstat": lambda: module.lstat(path, **kw),
    }
    if dir_fd is None:
        for name in ("exists", "isfile", "isdir", "islink", "getsize", "getmtime"):
            calls[name] = (lambda f: lambda: f(path))(getattr(path_module, name))
    return calls


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_stats_match_os(case, run, route, tree):
    case_id, name, kind, relative = case
    fd = os.open(tree, os.O_RDONLY | os.O_DIRECTORY)
    try:
        path = _path(tree, name, kind, relative)
        dir_fd = fd if relative else None
        # Warm: the lookups (and the links' first access times) as the test's own os calls leave them.
        for _ in range(2):
            _outcome(lambda: os.stat(path, dir_fd=dir_fd))
            _outcome(lambda: os.lstat(path, dir_fd=dir_fd))
        ours = _calls(vorrel.os, vorrel.os.path, path, dir_fd)
        theirs = _calls(os, os.path, path, dir_fd)
        for call_name, call in ours.items():
            got = _outcome(lambda: run(call()))
            assert got == _outcome(theirs[call_name]), call_name
    finally:
        os.close(fd)


async def _answer(path, dir_fd=_AT_FDCWD, flags=0):
    """("here", outcome) when the request is answered during the call, ("later", outcome) when it
    returns a future; the outcome compares with _outcome's."""
    try:
        answer = _vorrel._stat_request(path, dir_fd, flags, vorrel.os._ring.stat_through_ring)
    except OSError as exc:
        return "here", _error(exc)
    if isinstance(answer, os.stat_result):
        return "here", _result(answer)
    assert isinstance(answer, asyncio.Future)
    try:
        return "later", _result(await answer)
    except OSError as exc:
        return "later", _error(exc)


def _served_here(tree):
    fd = os.open(tree, os.O_RDONLY | os.O_DIRECTORY)
    try:
        return _vorrel._descriptor_served(fd)
    finally:
        os.close(fd)


@pytest.mark.parametrize("case", [c for c in CASES if c[0] in ANSWERED], ids=lambda c: c[0])
@pytest.mark.parametrize("follow", [True, False], ids=["follow", "nofollow"])
def test_cached_names_are_answered_on_the_loops_thread(case, follow, run, tree):
    """With the lookups cached and the filesystem one whose attributes never wait, the request is
    answered during the call, with what os answers."""
    if not _served_here(tree):
        pytest.skip("the tests' files are not on a filesystem answered from cache, or the kernel cannot tell")
    case_id, name, kind, relative = case
    fd = os.open(tree, os.O_RDONLY | os.O_DIRECTORY)
    try:
        path = _path(tree, name, kind, relative)
        dir_fd = fd if relative else None
        reference = os.stat if follow else os.lstat
        for _ in range(2):
            expected = _outcome(lambda: reference(path, dir_fd=dir_fd))
        flags = 0 if follow else _AT_SYMLINK_NOFOLLOW
        assert run(_answer(path, fd if relative else _AT_FDCWD, flags)) == ("here", expected)
    finally:
        os.close(fd)


def test_a_name_never_looked_up_goes_the_slow_way(run, tree):
    """A name the dentry cache has never seen is not answered from it: the ring or a worker looks
    it up and answers as os does."""
    fresh = os.path.join(str(tree), "never-looked-up-" + os.urandom(8).hex())
    how, got = run(_answer(fresh))
    assert how == "later"
    assert got == _outcome(lambda: os.stat(fresh))


class CountingPath:
    def __init__(self, path):
        self.path, self.asked = path, 0

    def __fspath__(self):
        self.asked += 1
        return self.path


@pytest.mark.parametrize("name", ["f", None], ids=["cached", "never_looked_up"])
def test_a_path_like_object_is_asked_once(run, route, tree, name):
    """Whether the caches answer or not, os.fspath is taken once, as os.stat takes it."""
    path = CountingPath(os.path.join(str(tree), name or "never-looked-up-" + os.urandom(8).hex()))
    got = _outcome(lambda: run(vorrel.os.stat(path)))
    assert path.asked == 1
    assert got == _outcome(lambda: os.stat(path.path))


def test_cache_can_be_turned_off(run, tree):
    path = str(tree / "f")
    os.stat(path)
    previous = _vorrel._set_stats_from_cache(False)
    try:
        assert run(_answer(path)) == ("later", _outcome(lambda: os.stat(path)))
    finally:
        _vorrel._set_stats_from_cache(previous)


def test_other_filesystems_are_not_answered_on_the_loops_thread(run):
    """procfs stands for a filesystem off the list: its names resolve from the cache, yet the stat
    goes the ring's or a worker's way."""
    proc = os.open("/proc", os.O_RDONLY | os.O_DIRECTORY)
    try:
        verdict = _vorrel._descriptor_served(proc)
    finally:
        os.close(proc)
    if verdict is None:
        pytest.skip("this kernel cannot tell a descriptor's filesystem without asking it")
    assert verdict is False
    path = "/proc/self/status"
    for _ in range(2):
        os.lstat(path)
    how, got = run(_answer(path, flags=_AT_SYMLINK_NOFOLLOW))
    assert how == "later" and got[0] == "result"
    # Nor is a name such a filesystem reports missing: a network filesystem's cached answer may
    # be stale where stat would ask its server.
    missing = "/proc/self/no such name"
    for _ in range(2):
        with pytest.raises(FileNotFoundError):
            os.lstat(missing)
    how, got = run(_answer(missing, flags=_AT_SYMLINK_NOFOLLOW))
    assert how == "later" and got == _error(FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), missing))


# Superblock magic numbers (statfs's f_type): the local filesystems whose cached inodes carry their
# attributes, and filesystems that may ask a server, a daemon or another layer.
MAGICS = [
    ("ext4", 0xEF53, True), ("xfs", 0x58465342, True), ("btrfs", 0x9123683E, True), ("tmpfs", 0x01021994, True),
    ("ramfs", 0x858458F6, True), ("f2fs", 0xF2F52010, True),
    ("nfs", 0x6969, False), ("fuse", 0x65735546, False), ("cifs", 0xFF534D42, False), ("smb2", 0xFE534D42, False),
    ("9p", 0x01021997, False), ("ceph", 0x00C36400, False), ("overlay", 0x794C7630, False),
    ("afs", 0x6B414653, False), ("gfs2", 0x01161970, False), ("ocfs2", 0x7461636F, False),
    ("proc", 0x9FA0, False), ("sysfs", 0x62656572, False), ("autofs", 0x0187, False), ("unknown", 0x12345678, False),
]


@pytest.mark.parametrize("magic, served", [m[1:] for m in MAGICS], ids=[m[0] for m in MAGICS])
def test_filesystem_verdicts(magic, served):
    assert _vorrel._attributes_never_wait(magic) is served


# Run as an unprivileged user (root is exempt from the permission checks).
EACCES_CHILD = """
import asyncio, os, sys, _vorrel, vorrel.os
{loop_setup}
ROOT = {root!r}
os.setgid({uid})
os.setuid({uid})
def outcome(call):
    try:
        return ("result", call())
    except OSError as exc:
        return ("error", type(exc).__name__, exc.args, exc.errno, exc.strerror, exc.filename)
async def ours(path):
    try:
        answer = _vorrel._stat_request(path, -100, 0, vorrel.os._ring.stat_through_ring)
        how = "here"
    except OSError as exc:
        return "here", outcome(lambda: (_ for _ in ()).throw(exc))
    if not isinstance(answer, os.stat_result):
        how = "later"
        try:
            answer = await answer
        except OSError as exc:
            return how, outcome(lambda: (_ for _ in ()).throw(exc))
    return how, ("result", answer)
path = os.path.join(ROOT, "hidden", "h")
expected = [outcome(lambda: os.stat(path)) for _ in range(2)][-1]
loop = new_loop()
how, got = loop.run_until_complete(ours(path))
print(how, got == expected, got[:3])
print(loop.run_until_complete(vorrel.os.path.exists(path)), os.path.exists(path))
"""


@pytest.mark.xdist_group("unprivileged_user")  # see test_thread_creation_refused
def test_permission_denied_matches_os(loop_kind, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    root = tempfile.mkdtemp(prefix="vorrel-eacces-", dir="/tmp")
    try:
        os.chmod(root, 0o755)
        os.mkdir(os.path.join(root, "hidden"))
        pathlib.Path(root, "hidden", "h").write_bytes(b"h")
        os.chmod(os.path.join(root, "hidden"), 0o700)
        loop_setup = ("import uvloop\nnew_loop = uvloop.new_event_loop" if loop_kind == "uvloop"
                      else "new_loop = asyncio.new_event_loop")
        out = run_python(EACCES_CHILD.format(loop_setup=loop_setup, root=root, uid=unprivileged_id()), timeout=60)
        assert out.returncode == 0, out.stderr
        first, second = out.stdout.splitlines()
        how, same, shown = first.split(" ", 2)
        assert same == "True", out.stdout
        assert "PermissionError" in shown and str(errno.EACCES) in shown
        assert how in ("here", "later")
        assert second == "False False"
    finally:
        os.chmod(os.path.join(root, "hidden"), 0o700)
        shutil.rmtree(root, ignore_errors=True)


# In a mount namespace of its own (gone with the child): a fresh tmpfs, which the caches answer,
# and an overlay, whose files' attributes come from a layer below and so never are.
MOUNTS_CHILD = """
import asyncio, ctypes, os, sys, _vorrel, vorrel.os
{loop_setup}
ROOT = {root!r}
libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x20000, 0x4000, 1 << 18
if libc.unshare(CLONE_NEWNS) != 0 or libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
    print("skip no mount namespace:", os.strerror(ctypes.get_errno()))
    sys.exit(0)
def mount(fstype, target, options):
    os.makedirs(target, exist_ok=True)
    if libc.mount(fstype.encode(), target.encode(), fstype.encode(), 0, options.encode()) != 0:
        print("skip cannot mount", fstype + ":", os.strerror(ctypes.get_errno()))
        sys.exit(0)
for name in ("lower", "upper", "work"):
    os.makedirs(os.path.join(ROOT, name))
mount("tmpfs", os.path.join(ROOT, "tmpfs"), "")
layers = "lowerdir={{0}}/lower,upperdir={{0}}/upper,workdir={{0}}/work".format(ROOT)
mount("overlay", os.path.join(ROOT, "overlay"), layers)
async def answer(path):
    try:
        got = _vorrel._stat_request(path, -100, 0, vorrel.os._ring.stat_through_ring)
    except OSError as exc:
        return "here", exc
    if isinstance(got, os.stat_result):
        return "here", got
    try:
        return "later", await got
    except OSError as exc:
        return "later", exc
loop = new_loop()
for fs in ("tmpfs", "overlay"):
    path = os.path.join(ROOT, fs, "f")
    with open(path, "wb") as f:
        f.write(b"x")
    expected = [os.stat(path) for _ in range(2)][-1]
    how, got = loop.run_until_complete(answer(path))
    same = all(getattr(got, n) == getattr(expected, n) for n in dir(got) if n.startswith("st_"))
    # A name the filesystem reports missing, looked up before so that the caches know it.
    missing = os.path.join(ROOT, fs, "missing")
    for _ in range(2):
        try:
            os.stat(missing)
        except FileNotFoundError:
            pass
    missing_how, error = loop.run_until_complete(answer(missing))
    print(fs, how, same, missing_how, type(error).__name__)
"""


def test_only_allowed_filesystems_are_answered_on_the_loops_thread(loop_kind, tmp_path):
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    loop_setup = ("import uvloop\nnew_loop = uvloop.new_event_loop" if loop_kind == "uvloop"
                  else "new_loop = asyncio.new_event_loop")
    out = run_python(MOUNTS_CHILD.format(loop_setup=loop_setup, root=str(tmp_path)), timeout=60)
    assert out.returncode == 0, out.stderr
    if out.stdout.startswith("skip"):
        pytest.skip(out.stdout.strip())
    lines = out.stdout.splitlines()
    tmpfs_line, overlay_line = lines
    assert overlay_line == "overlay later True later FileNotFoundError"
    # tmpfs keeps no entry for a missing name, so the caches never know one: asked the slow way.
    if _served_here(tmp_path) is not None:  # the kernel can tell filesystems apart
        assert tmpfs_line == "tmpfs here True later FileNotFoundError"
    else:
        assert tmpfs_line == "tmpfs later True later FileNotFoundError"
