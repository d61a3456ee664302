"""vorrel.Path against pathlib.Path: pure operations give vorrel.Path where pathlib gives its own
class and are otherwise pathlib's; every filesystem method, run on a tree once through pathlib and
once through vorrel.Path (both loops; both backends under the test command), has pathlib's result
or error (class, errno, strerror, filenames) and leaves the same tree behind."""

import asyncio
import collections.abc
import errno
import gc
import os
import pathlib
import pickle
import socket
import stat as stat_module
import sys

import pytest

import vorrel

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too

# The names of the tree every case starts from (see build_tree), and some that are not there
# or cannot be reached.
NAMES = [
    "f", "d", "d/sub", "empty", "E.TXT", "link", "dirlink", "dangling", "loop", "fifo", "sock",
    "missing", "f/under_file", "dangling/x", "loop/x", "", ".", "d/..", "nul\0byte",
]


def build_tree(root):
    root = pathlib.Path(root)
    (root / "d" / "sub").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "f").write_bytes(b"file contents\n")
    (root / "E.TXT").write_text("upper")
    (root / "d" / "g.txt").write_text("g")
    (root / "d" / ".hidden").write_text("")
    (root / "d" / "sub" / "h.json").write_text("{}")
    (root / "d" / "sub" / "i.txt").write_text("i")
    os.symlink("f", root / "link")
    os.symlink("d", root / "dirlink")
    os.symlink("missing", root / "dangling")
    os.symlink("loop", root / "loop")
    os.mkfifo(root / "fifo")
    with socket.socket(socket.AF_UNIX) as sock:
        cwd = os.getcwd()
        os.chdir(root)  # a socket's name has a short length limit
        try:
            sock.bind("sock")
        finally:
            os.chdir(cwd)


def snapshot(root):
    """What the tree holds: every name with its kind, permissions, links and contents."""
    found = {}
    for top, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(top, name)
            try:
                st = os.lstat(path)
            except OSError as exc:  # where an unprivileged user may not look
                found[os.path.relpath(path, root)] = exc.errno
                continue
            try:
                if stat_module.S_ISLNK(st.st_mode):
                    content = os.readlink(path).replace(str(root), "<root>")
                elif stat_module.S_ISREG(st.st_mode):
                    with open(path, "rb") as f:
                        content = f.read()
                else:
                    content = None
            except OSError as exc:
                content = exc.errno
            found[os.path.relpath(path, root)] = (stat_module.S_IFMT(st.st_mode), stat_module.S_IMODE(st.st_mode),
                                                  st.st_nlink, content)
    return found


def normalized(value, root, ours):
    """The value with the tree's root written as <root>; a path's class is checked (vorrel.Path
    for ours) and left out, and a stat by the fields two twin trees share."""
    if isinstance(value, pathlib.PurePath):
        if ours:
            assert type(value) is vorrel.Path, value
        return ("path", str(value).replace(root, "<root>"))
    if isinstance(value, os.stat_result):
        return ("stat", value.st_mode, value.st_nlink, value.st_uid, value.st_gid,
                value.st_size if stat_module.S_ISREG(value.st_mode) else None)
    if isinstance(value, (list, tuple)):
        return type(value)(normalized(item, root, ours) for item in value)
    if isinstance(value, str):
        return value.replace(root, "<root>")
    if isinstance(value, BaseException):
        if isinstance(value, OSError):
            return (type(value), value.errno, value.strerror, normalized(value.filename, root, ours),
                    normalized(value.filename2, root, ours))
        return (type(value), normalized(str(value), root, ours))
    return value


def pathlib_outcome(call, root):
    """pathlib's result of call() (an iterator's items), or its error."""
    try:
        value = call()
        if isinstance(value, collections.abc.Iterator):
            value = list(value)
        return "result", normalized(value, root, False)
    except Exception as exc:  # noqa: BLE001 - compared
        return "error", normalized(exc, root, False)


async def vorrel_outcome(call, root):
    """The same for vorrel.Path: awaited, or an asynchronous iterator's items."""
    try:
        value = call()
        if isinstance(value, collections.abc.AsyncIterator):
            value = [item async for item in value]
        else:
            value = await value
        return "result", normalized(value, root, True)
    except Exception as exc:  # noqa: BLE001 - compared
        return "error", normalized(exc, root, True)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    root.mkdir()
    build_tree(root)
    return str(root)


@pytest.fixture
def twin_trees(tmp_path):
    """Two identical trees: one for pathlib, one for vorrel.Path."""
    roots = []
    for name in ("theirs", "ours"):
        root = tmp_path / name
        root.mkdir()
        build_tree(root)
        roots.append(str(root))
    return roots


# Pure operations, each on a vorrel.Path and a pathlib.Path of the same name.
PURE = {
    "truediv": lambda p: p / "x" / pathlib.PurePath("y"),
    "rtruediv": lambda p: "x" / p,
    "parent": lambda p: p.parent,
    "parents": lambda p: list(p.parents),
    "parts": lambda p: p.parts,
    "name": lambda p: (p.name, p.suffix, p.suffixes, p.stem, p.anchor, p.root, p.drive),
    "with_name": lambda p: p.with_name("other.json"),
    "with_suffix": lambda p: p.with_suffix(".gz"),
    "with_stem": lambda p: p.with_stem("stem"),
    "joinpath": lambda p: p.joinpath("x", pathlib.PurePath("y"), "/abs"),
    "relative_to": lambda p: p.relative_to("/a"),
    "is_relative_to": lambda p: (p.is_relative_to("/a"), p.is_relative_to("/b")),
    "match": lambda p: (p.match("*.txt"), p.match("a/*/*.txt"), p.match("/a/**")),
    "as_posix": lambda p: (p.as_posix(), str(p), os.fspath(p), bytes(p)),
    "as_uri": lambda p: p.as_uri(),
    "is_absolute": lambda p: p.is_absolute(),
    "compare": lambda p: (p == pathlib.PurePosixPath(p), p < pathlib.Path("/b"), p > pathlib.PurePath("/"),
                          hash(p) == hash(pathlib.Path(p)), p in {pathlib.Path(p)}),
    "pickle": lambda p: pickle.loads(pickle.dumps(p)),
    "copy": lambda p: type(p)(p),
    "repr": lambda p: repr(p).replace(type(p).__name__, "Class"),
}
if sys.version_info >= (3, 12):
    PURE["relative_to_walk_up"] = lambda p: p.relative_to("/a/c", walk_up=True)
    PURE["with_segments"] = lambda p: p.with_segments("x", "y")
if sys.version_info >= (3, 13):
    PURE["full_match"] = lambda p: (p.full_match("/a/**"), p.full_match("*.txt"))
    PURE["from_uri"] = lambda p: type(p).from_uri("file:///a/b")


@pytest.mark.parametrize("operation", list(PURE))
@pytest.mark.parametrize("name", ["/a/b/c.tar.txt", "/a/", "rel/.x"])
def test_pure_operations(operation, name):
    expected = pathlib_outcome(lambda: PURE[operation](pathlib.Path(name)), "/")
    got = pathlib_outcome(lambda: PURE[operation](vorrel.Path(name)), "/")
    assert got == expected

    def classes(value):
        if isinstance(value, pathlib.PurePath):
            return type(value).__name__
        if isinstance(value, (list, tuple)):
            return [classes(item) for item in value]
        return None

    try:
        theirs, ours = PURE[operation](pathlib.Path(name)), PURE[operation](vorrel.Path(name))
    except ValueError:
        return
    # Where pathlib gives a PosixPath, vorrel.Path gives a vorrel.Path.
    assert repr(classes(ours)) == repr(classes(theirs)).replace("PosixPath", "Path")


def test_pure_paths_mix():
    assert type(pathlib.PurePath("a") / vorrel.Path("b")) is pathlib.PurePosixPath
    assert type(vorrel.Path("a") / pathlib.Path("b")) is vorrel.Path
    assert vorrel.Path("a", pathlib.Path("b"), "c") == pathlib.Path("a/b/c")
    assert not isinstance(vorrel.Path("a"), pathlib.Path)  # its methods are coroutines
    assert vorrel.Path() == pathlib.Path(".")


# Methods that only look, run on every name of the tree. Reads leave the FIFO alone: the
# built-in's read waits there for a writer.
LOOKS = {
    "stat": lambda p: p.stat(),
    "stat_nofollow": lambda p: p.stat(follow_symlinks=False),
    "lstat": lambda p: p.lstat(),
    "exists": lambda p: p.exists(),
    "is_dir": lambda p: p.is_dir(),
    "is_file": lambda p: p.is_file(),
    "is_symlink": lambda p: p.is_symlink(),
    "is_fifo": lambda p: p.is_fifo(),
    "is_socket": lambda p: p.is_socket(),
    "is_block_device": lambda p: p.is_block_device(),
    "is_char_device": lambda p: p.is_char_device(),
    "is_mount": lambda p: p.is_mount(),
    "readlink": lambda p: p.readlink(),
    "resolve": lambda p: p.resolve(),
    "resolve_strict": lambda p: p.resolve(strict=True),
    "absolute": lambda p: p.absolute(),
    "samefile": lambda p: p.samefile(p.parent / "f"),
    "samefile_str": lambda p: p.samefile(str(p.parent / "link")),
    "owner": lambda p: p.owner(),
    "group": lambda p: p.group(),
    "expanduser": lambda p: p.expanduser(),
    "iterdir": lambda p: p.iterdir(),
    "read_bytes": lambda p: p.read_bytes(),
    "read_text": lambda p: p.read_text(),
    "read_text_ascii": lambda p: p.read_text(encoding="ascii", errors="replace"),
}
if sys.version_info >= (3, 12):
    LOOKS["exists_nofollow"] = lambda p: p.exists(follow_symlinks=False)
    LOOKS["is_junction"] = lambda p: p.is_junction()
if sys.version_info >= (3, 13):
    LOOKS["is_dir_nofollow"] = lambda p: p.is_dir(follow_symlinks=False)
    LOOKS["is_file_nofollow"] = lambda p: p.is_file(follow_symlinks=False)
    LOOKS["owner_nofollow"] = lambda p: p.owner(follow_symlinks=False)
READS = {"read_bytes", "read_text", "read_text_ascii"}


@pytest.mark.parametrize("method", list(LOOKS))
def test_looking_matches_pathlib(run, tree, method):
    call = LOOKS[method]
    for name in NAMES:
        if method in READS and name == "fifo":
            continue
        expected = pathlib_outcome(lambda: call(pathlib.Path(tree, name)), tree)
        got = run(vorrel_outcome(lambda: call(vorrel.Path(tree, name)), tree))
        assert got == expected, name


def test_home_and_cwd(run, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for home in (str(tmp_path / "home"), None):
        if home is None:
            monkeypatch.delenv("HOME", raising=False)  # from the user database
        else:
            monkeypatch.setenv("HOME", home)
        for name in ("~", "~/a/b", "~root/x", "~nobody-here-at-all/x", "a/~"):
            expected = pathlib_outcome(lambda: pathlib.Path(name).expanduser(), str(tmp_path))
            got = run(vorrel_outcome(lambda: vorrel.Path(name).expanduser(), str(tmp_path)))
            assert got == expected, name
        assert run(vorrel_outcome(vorrel.Path.home, "")) == pathlib_outcome(pathlib.Path.home, "")
    assert run(vorrel_outcome(vorrel.Path.cwd, "")) == pathlib_outcome(pathlib.Path.cwd, "")
    for name in ("", ".", "a/../b", "/x"):
        p = vorrel.Path(name)
        assert run(vorrel_outcome(p.absolute, "")) == pathlib_outcome(pathlib.Path(name).absolute, "")
    absolute = vorrel.Path("/x")
    assert run(absolute.absolute()) is absolute  # as pathlib's, the path itself


# Methods that change the tree: each runs on one twin tree through pathlib and on the other
# through vorrel.Path; the root is the first argument, as the path class's instance.
CHANGES = {
    "mkdir": lambda r: (r / "new").mkdir(),
    "mkdir_mode": lambda r: (r / "new").mkdir(0o700),
    "mkdir_exists": lambda r: (r / "d").mkdir(),
    "mkdir_exist_ok": lambda r: (r / "d").mkdir(exist_ok=True),
    "mkdir_exist_ok_file": lambda r: (r / "f").mkdir(exist_ok=True),
    "mkdir_exist_ok_link": lambda r: (r / "dirlink").mkdir(exist_ok=True),
    "mkdir_no_parent": lambda r: (r / "a" / "b").mkdir(),
    "mkdir_parents": lambda r: (r / "a" / "b" / "c").mkdir(parents=True),
    "mkdir_parents_exist_ok": lambda r: (r / "d" / "sub").mkdir(parents=True, exist_ok=True),
    "mkdir_parents_under_file": lambda r: (r / "f" / "a" / "b").mkdir(parents=True),
    "mkdir_parents_dangling": lambda r: (r / "dangling" / "b").mkdir(parents=True),
    "rmdir": lambda r: (r / "empty").rmdir(),
    "rmdir_not_empty": lambda r: (r / "d").rmdir(),
    "rmdir_file": lambda r: (r / "f").rmdir(),
    "rmdir_missing": lambda r: (r / "missing").rmdir(),
    "unlink": lambda r: (r / "f").unlink(),
    "unlink_link": lambda r: (r / "dirlink").unlink(),
    "unlink_dir": lambda r: (r / "d").unlink(),
    "unlink_missing": lambda r: (r / "missing").unlink(),
    "unlink_missing_ok": lambda r: (r / "missing").unlink(missing_ok=True),
    "unlink_under_file_ok": lambda r: (r / "f" / "x").unlink(missing_ok=True),
    "rename": lambda r: (r / "f").rename(r / "g"),
    "rename_str": lambda r: (r / "d").rename(str(r / "e")),
    "rename_relative": lambda r: (r / "f").rename("relative-target-that-cannot-be/x"),
    "rename_onto_dir": lambda r: (r / "f").rename(r / "d"),
    "rename_dir_onto_file": lambda r: (r / "d").rename(r / "f"),
    "rename_into_itself": lambda r: (r / "d").rename(r / "d" / "sub" / "x"),
    "rename_onto_full_dir": lambda r: (r / "empty").rename(r / "d"),
    "rename_missing": lambda r: (r / "missing").rename(r / "x"),
    "replace": lambda r: (r / "f").replace(r / "d" / "g.txt"),
    "replace_dir": lambda r: (r / "d" / "sub").replace(r / "empty"),
    "replace_missing": lambda r: (r / "missing").replace(r / "f"),
    "touch": lambda r: (r / "new").touch(),
    "touch_mode": lambda r: (r / "new").touch(0o600),
    "touch_exists": lambda r: (r / "f").touch(),
    "touch_exclusive": lambda r: (r / "f").touch(exist_ok=False),
    "touch_exclusive_new": lambda r: (r / "new").touch(0o640, exist_ok=False),
    "touch_dangling": lambda r: (r / "dangling").touch(),
    "touch_no_dir": lambda r: (r / "missing" / "x").touch(),
    "touch_dir_exclusive": lambda r: (r / "d").touch(exist_ok=False),
    "chmod": lambda r: (r / "f").chmod(0o600),
    "chmod_dir": lambda r: (r / "d").chmod(0o500),
    "chmod_through_link": lambda r: (r / "link").chmod(0o640),
    "chmod_nofollow": lambda r: (r / "link").chmod(0o640, follow_symlinks=False),
    "lchmod": lambda r: (r / "link").lchmod(0o640),
    "chmod_missing": lambda r: (r / "missing").chmod(0o600),
    "symlink_to": lambda r: (r / "new").symlink_to("f"),
    "symlink_to_dir": lambda r: (r / "new").symlink_to(r / "d", target_is_directory=True),
    "symlink_to_exists": lambda r: (r / "f").symlink_to("d"),
    "symlink_to_no_dir": lambda r: (r / "missing" / "x").symlink_to("f"),
    "hardlink_to": lambda r: (r / "new").hardlink_to(r / "f"),
    "hardlink_to_str": lambda r: (r / "new").hardlink_to(str(r / "link")),
    "hardlink_to_dir": lambda r: (r / "new").hardlink_to(r / "d"),
    "hardlink_to_missing": lambda r: (r / "new").hardlink_to(r / "missing"),
    "hardlink_to_exists": lambda r: (r / "f").hardlink_to(r / "E.TXT"),
    "write_bytes": lambda r: (r / "f").write_bytes(b"new contents"),
    "write_bytes_view": lambda r: (r / "new").write_bytes(memoryview(b"abcdef")[::2]),
    "write_bytes_big": lambda r: (r / "new").write_bytes(bytes(range(256)) * 5000),
    "write_bytes_through_link": lambda r: (r / "link").write_bytes(b"x"),
    "write_bytes_dangling": lambda r: (r / "dangling").write_bytes(b"x"),
    "write_bytes_dir": lambda r: (r / "d").write_bytes(b"x"),
    "write_bytes_str": lambda r: (r / "f").write_bytes("text"),
    "write_text": lambda r: (r / "new").write_text("line\nline\n"),
    "write_text_newline": lambda r: (r / "f").write_text("a\nb\n", newline="\r\n"),
    "write_text_encoding": lambda r: (r / "f").write_text("é€", encoding="utf-16"),
    "write_text_unencodable": lambda r: (r / "f").write_text("é", encoding="ascii"),
    "write_text_bytes": lambda r: (r / "f").write_text(b"bytes"),
    "write_text_no_dir": lambda r: (r / "missing" / "x").write_text("x"),
}


@pytest.mark.parametrize("method", list(CHANGES))
def test_changes_match_pathlib(run, twin_trees, method):
    theirs, ours = twin_trees
    expected = pathlib_outcome(lambda: CHANGES[method](pathlib.Path(theirs)), theirs)
    got = run(vorrel_outcome(lambda: CHANGES[method](vorrel.Path(ours)), ours))
    assert got == expected
    assert snapshot(ours) == snapshot(theirs)


async def write_then_read(path):
    async with path.open("w", encoding="utf-8") as f:
        await f.write("é\n")
    f = await path.open("rb")
    try:
        return await f.read()
    finally:
        await f.close()


def test_open(run, tmp_path):
    path = vorrel.Path(tmp_path, "file")
    assert run(write_then_read(path)) == "é\n".encode()
    for mode, error in (("r", IsADirectoryError), ("w", IsADirectoryError)):
        expected = pathlib_outcome(lambda: pathlib.Path(tmp_path).open(mode), str(tmp_path))
        assert expected[1][0] is error
        assert run(vorrel_outcome(lambda: vorrel.Path(tmp_path).open(mode), str(tmp_path))) == expected
    with pytest.raises(ValueError, match="exactly one of"):
        vorrel.Path(tmp_path).open("rw")  # refused at the call, as vorrel.open refuses it


# Patterns with pathlib's rules of each version: wildcards, ranges, "**" (anywhere it may be),
# ".." and ".", a trailing slash, hidden names, links, and patterns pathlib refuses.
PATTERNS = [
    "*", "*.txt", "*.TXT", "d/*", "*/*.txt", "**", "**/*", "**/*.txt", "d/**", "d/**/", "**/sub/*",
    "*/", "[a-e]*", "[!d]*", "?", "d/.*", "d/../f", "./d/*", "dirlink/**", "*/**/*.json", "missing/*",
    "f/*", "link", "d/sub/h.json", "", "/abs", ".",
]


@pytest.mark.parametrize("method", ["glob", "rglob"])
def test_glob_matches_pathlib(run, tree, method):
    options = [{}]
    if sys.version_info >= (3, 12):
        options.append({"case_sensitive": False})
    if sys.version_info >= (3, 13):
        options.append({"recurse_symlinks": True})
    for top in ("", "d", "missing", "f"):
        for pattern in PATTERNS:
            for kwargs in options:
                expected = pathlib_outcome(lambda: getattr(pathlib.Path(tree, top), method)(pattern, **kwargs), tree)
                got = run(vorrel_outcome(lambda: getattr(vorrel.Path(tree, top), method)(pattern, **kwargs), tree))
                assert got == expected, (top, pattern, kwargs)


def test_glob_many_entries_in_directory_order(run, tmp_path):
    """More than one batch's worth: all of them, in pathlib's order."""
    for i in range(700):
        (tmp_path / f"n{i * 7919 % 1000}").touch()
    expected = [str(p) for p in pathlib.Path(tmp_path).glob("n*")]

    async def found():
        return [str(p) async for p in vorrel.Path(tmp_path).glob("n*")]

    assert run(found()) == expected
    assert run(vorrel_outcome(lambda: vorrel.Path(tmp_path).iterdir(), "")) == pathlib_outcome(
        lambda: pathlib.Path(tmp_path).iterdir(), "")


@pytest.mark.asyncio_only
def test_glob_stopped_early(run, tmp_path):
    """Leaving the loop early, or being cancelled in it, leaves nothing behind on the loop."""
    for i in range(600):
        (tmp_path / f"n{i}").touch()

    async def first():
        async for found in vorrel.Path(tmp_path).rglob("*"):
            return found

    async def cancelled():
        task = asyncio.ensure_future(first_of_many())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    async def first_of_many():
        return [p async for p in vorrel.Path(tmp_path).glob("*")]

    assert run(first()).parent == pathlib.Path(tmp_path)
    run(cancelled())


def walk_reference(top, top_down, follow_symlinks, on_error):
    """pathlib's walk where the running pathlib has one."""
    return pathlib.Path(top).walk(top_down=top_down, on_error=on_error, follow_symlinks=follow_symlinks)


@pytest.mark.parametrize("top_down", [True, False])
@pytest.mark.parametrize("follow_symlinks", [False, True])
def test_walk(run, tree, top_down, follow_symlinks):
    os.unlink(os.path.join(tree, "loop"))  # followed, a loop of links is walked without end
    errors = []

    def record(error):
        errors.append(normalized(error, tree, False))

    async def walked(top, prune=False):
        steps = []
        async for step in vorrel.Path(top).walk(top_down, record, follow_symlinks):
            steps.append(normalized(step, tree, True))
            if prune:
                step[1][:] = [name for name in step[1] if name != "sub"]
        return steps

    if sys.version_info >= (3, 12):
        for top in (tree, os.path.join(tree, "missing"), os.path.join(tree, "f")):
            ours = run(walked(top)), errors[:]
            errors.clear()
            theirs = [normalized(step, tree, False) for step in walk_reference(top, top_down, follow_symlinks, record)]
            assert ours == (theirs, errors)
            errors.clear()
    steps = run(walked(tree, prune=top_down))
    tops = [step[0][1] for step in steps]
    expected_tops = {"<root>", "<root>/d", "<root>/empty"} | ({"<root>/dirlink"} if follow_symlinks else set())
    if not top_down:  # pruned top-down only
        expected_tops |= {"<root>/d/sub"} | ({"<root>/dirlink/sub"} if follow_symlinks else set())
    assert set(tops) == expected_tops
    assert tops[0 if top_down else -1] == "<root>"
    root_step = steps[0 if top_down else -1]
    assert ("dirlink" in root_step[1]) is follow_symlinks
    assert sorted(root_step[2]) == sorted(
        ["f", "E.TXT", "link", "dangling", "fifo", "sock"] + ([] if follow_symlinks else ["dirlink"]))
    run(walked(os.path.join(tree, "missing")))
    assert errors == [(FileNotFoundError, errno.ENOENT, os.strerror(errno.ENOENT), "<root>/missing", None)]


@pytest.mark.asyncio_only
def test_cancelled_changes_finish(run, tmp_path):
    """A change, once started, is made before CancelledError reaches the cancelled task."""
    root = vorrel.Path(tmp_path)

    async def cancel(call):
        task = asyncio.ensure_future(call())
        await asyncio.sleep(0)  # started
        task.cancel()  # too late if the change was quick: then the task has ended normally
        try:
            await task
        except asyncio.CancelledError:
            pass

    run(cancel(lambda: (root / "made").mkdir()))
    run(cancel(lambda: (root / "touched").touch()))
    run(cancel(lambda: (root / "written").write_bytes(b"data")))
    assert sorted(os.listdir(tmp_path)) == ["made", "touched", "written"]
    assert (tmp_path / "written").read_bytes() == b"data"


@pytest.mark.parametrize("write_text", [vorrel.write_text, lambda path, text: vorrel.Path(path).write_text(text)])
def test_failed_write_text_reports_nothing_more(run, tmp_path, write_text):
    """The error of a text write that failed is all there is: when it goes, nothing the write
    made is reported as it is collected."""
    reported = []

    async def failing():
        try:
            await write_text(str(tmp_path / "missing" / "x"), "text")
        except FileNotFoundError as exc:
            return exc

    error = run(failing())
    hook, sys.unraisablehook = sys.unraisablehook, reported.append
    try:
        del error  # with its traceback, the frames of the write
        gc.collect()
    finally:
        sys.unraisablehook = hook
    assert [str(report.exc_value) for report in reported] == []
