"""Opening files: what every mode string does to a missing and to an existing file, the flags the
kernel sees, refused modes, permissions of created files, and the errors of a failed open."""

import errno
import fcntl
import os
import stat

import pytest

import _vorrel
from conftest import outcome, run_python, unprivileged_id

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too

AsyncFile = _vorrel.AsyncFile

CONTENT = b"0123456789"
IO_FAILED = "I/O operation failed"
EBADF_FAILURE = (OSError, (errno.EBADF, IO_FAILED))

# How a file behaves once opened, measured by `_observe`: the position right after opening, a
# first read(4), a write of b"XY" after seek(2) with the position it leaves, a read(4) from 0,
# and the file's final content.
READ_ONLY = dict(start=0, first_read=b"0123", write=EBADF_FAILURE, after_write=4, read_back=b"0123", content=CONTENT)
READ_WRITE = dict(start=0, first_read=b"0123", write=2, after_write=4, read_back=b"01XY", content=b"01XY456789")
READ_APPEND = dict(start=10, first_read=b"", write=2, after_write=12, read_back=b"0123", content=CONTENT + b"XY")
WRITE_ONLY_EMPTY = dict(start=0, first_read=b"", write=2, after_write=4, read_back=EBADF_FAILURE, content=b"\0\0XY")
WRITE_APPEND = dict(start=10, first_read=b"", write=2, after_write=12, read_back=EBADF_FAILURE, content=CONTENT + b"XY")
TRUNCATE_APPEND = dict(start=0, first_read=b"", write=2, after_write=2, read_back=EBADF_FAILURE, content=b"XY")

# mode: (missing file, existing file, behaviour)
MODE_TABLE = {
    # read-only: neither creates nor truncates; writes fail in the kernel
    "r": (FileNotFoundError, "kept", READ_ONLY),
    "rb": (FileNotFoundError, "kept", READ_ONLY),
    "rt": (FileNotFoundError, "kept", READ_ONLY),
    "rz": (FileNotFoundError, "kept", READ_ONLY),  # unknown characters are ignored
    "rr": (FileNotFoundError, "kept", READ_ONLY),
    # write-only with truncation; "rw" is write-only too, with no read access
    "w": ("created", "truncated", WRITE_ONLY_EMPTY),
    "wb": ("created", "truncated", WRITE_ONLY_EMPTY),
    "rw": ("created", "truncated", WRITE_ONLY_EMPTY),
    "wr": ("created", "truncated", WRITE_ONLY_EMPTY),
    # exclusive create: refuses an existing file (behaviour measured on the created one)
    "x": ("created", FileExistsError, WRITE_ONLY_EMPTY),
    "xb": ("created", FileExistsError, WRITE_ONLY_EMPTY),
    # appending, with the kernel's append flag; "xa" is not exclusive
    "a": ("created", "kept", WRITE_APPEND),
    "ab": ("created", "kept", WRITE_APPEND),
    "xa": ("created", "kept", WRITE_APPEND),
    "ax": ("created", "kept", WRITE_APPEND),
    "ra": ("created", "kept", WRITE_APPEND),
    # truncates, then appends
    "wa": ("created", "truncated", TRUNCATE_APPEND),
    "aw": ("created", "truncated", TRUNCATE_APPEND),
    # '+' means read-write and nothing else: no creation, no truncation, not exclusive
    "r+": (FileNotFoundError, "kept", READ_WRITE),
    "+r": (FileNotFoundError, "kept", READ_WRITE),
    "rb+": (FileNotFoundError, "kept", READ_WRITE),
    "w+": (FileNotFoundError, "kept", READ_WRITE),
    "x+": (FileNotFoundError, "kept", READ_WRITE),
    "rw+": (FileNotFoundError, "kept", READ_WRITE),
    # read-write appending, with the kernel's append flag
    "a+": (FileNotFoundError, "kept", READ_APPEND),
    "ab+": (FileNotFoundError, "kept", READ_APPEND),
    "wa+": (FileNotFoundError, "kept", READ_APPEND),
    "ra+": (FileNotFoundError, "kept", READ_APPEND),
    "xa+": (FileNotFoundError, "kept", READ_APPEND),
}

# mode: (access mode, kernel append flag), as /proc reports the open descriptor
KERNEL_FLAGS = {
    "r": (os.O_RDONLY, False),
    "w": (os.O_WRONLY, False),
    "rw": (os.O_WRONLY, False),
    "x": (os.O_WRONLY, False),
    "a": (os.O_WRONLY, True),
    "xa": (os.O_WRONLY, True),
    "ra": (os.O_WRONLY, True),
    "wa": (os.O_WRONLY, True),
    "r+": (os.O_RDWR, False),
    "w+": (os.O_RDWR, False),
    "x+": (os.O_RDWR, False),
    "a+": (os.O_RDWR, True),
    "wa+": (os.O_RDWR, True),
    "xa+": (os.O_RDWR, True),
}


async def _observe(f, path):
    seen = {"start": await f.seek(0, 1), "first_read": await outcome(f.read(4))}
    await f.seek(2)
    seen["write"] = await outcome(f.write(b"XY"))
    seen["after_write"] = await f.seek(0, 1)
    await f.seek(0)
    seen["read_back"] = await outcome(f.read(4))
    await f.close()
    with open(path, "rb") as plain:
        seen["content"] = plain.read()
    return seen


def _open(path, mode):
    try:
        return AsyncFile(path, mode)
    except OSError as exc:
        return type(exc)


def _descriptor_flags(path):
    target = os.path.realpath(path)
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == target:
                with open(f"/proc/self/fdinfo/{name}") as info:
                    fields = dict(line.split(":\t", 1) for line in info.read().splitlines() if ":\t" in line)
                return int(fields["flags"], 8)
        except FileNotFoundError:
            pass
    raise AssertionError(f"no descriptor open on {path}")


def _thread_count():
    return len(os.listdir("/proc/self/task"))


# --- the mode table ----------------------------------------------------------------------------


@pytest.mark.parametrize("mode", MODE_TABLE)
def test_mode(run, tmp_path, mode):
    on_missing, on_existing, behaviour = MODE_TABLE[mode]
    missing = str(tmp_path / "missing")
    existing = str(tmp_path / "existing")
    with open(existing, "wb") as plain:
        plain.write(CONTENT)

    from_missing = _open(missing, mode)
    if on_missing == "created":
        assert isinstance(from_missing, AsyncFile)
        assert os.path.getsize(missing) == 0
    else:
        assert from_missing is on_missing
        assert not os.path.exists(missing)

    from_existing = _open(existing, mode)
    with open(existing, "rb") as plain:
        after_open = plain.read()
    if isinstance(on_existing, type):
        assert from_existing is on_existing
        assert after_open == CONTENT
        observed_file, observed_path = from_missing, missing
    else:
        assert after_open == (CONTENT if on_existing == "kept" else b"")
        observed_file, observed_path = from_existing, existing
        if isinstance(from_missing, AsyncFile):
            from_missing.close()

    assert run(_observe(observed_file, observed_path)) == behaviour


@pytest.mark.parametrize("mode", KERNEL_FLAGS)
def test_open_flags_seen_by_the_kernel(tmp_path, mode):
    """Access mode and append flag as the table gives them (every appending mode has the kernel's
    append flag); the descriptor is closed on exec, like the built-in open()'s."""
    path = tmp_path / "f"
    if mode != "x":  # the one mode of this table that refuses an existing file
        path.write_bytes(CONTENT)
    access, kernel_append = KERNEL_FLAGS[mode]
    f = AsyncFile(str(path), mode)
    flags = _descriptor_flags(str(path))
    f.close()
    assert flags & os.O_ACCMODE == access
    assert bool(flags & os.O_APPEND) is kernel_append
    assert flags & os.O_CLOEXEC


@pytest.mark.parametrize(
    "mode, message",
    [
        ("", "Invalid mode: missing mode character"),
        ("b", "Invalid mode: missing mode character"),
        ("+", "Invalid mode: missing mode character"),
        ("t", "Invalid mode: missing mode character"),
        ("bt+", "Invalid mode: missing mode character"),
        ("z", "Invalid mode: missing mode character"),
        ("xw", "Invalid mode: cannot combine x and w"),
        ("wx", "Invalid mode: cannot combine x and w"),
        ("xw+", "Invalid mode: cannot combine x and w"),
        ("+wbx", "Invalid mode: cannot combine x and w"),
        ("rxwa", "Invalid mode: cannot combine x and w"),
    ],
)
@pytest.mark.parametrize("exists", [False, True], ids=["missing", "existing"])
def test_refused_mode_touches_nothing(tmp_path, mode, message, exists):
    """The mode is refused before the path is looked at: a missing file gives the mode error
    and is not created, an existing one is not truncated."""
    path = tmp_path / "f"
    if exists:
        path.write_bytes(CONTENT)
    with pytest.raises(ValueError) as info:
        AsyncFile(str(path), mode)
    assert type(info.value) is ValueError and info.value.args == (message,)
    assert (path.read_bytes() == CONTENT) if exists else not path.exists()


def test_opening_needs_no_loop_and_starts_no_thread(tmp_path):
    """Threads start at a file's first operation, never at opening."""
    before = _thread_count()
    files = [AsyncFile(str(tmp_path / f"f{i}"), mode) for i, mode in enumerate(["w", "a", "x", "wa"] * 4)]
    files += [AsyncFile(str(tmp_path / "f0"), mode) for mode in ["r", "r+", "a+"]]
    assert _thread_count() <= before
    for f in files:
        assert f.close() is None


# --- permissions -------------------------------------------------------------------------------


@pytest.fixture
def umask():
    """Sets the process umask for the test and restores it afterwards."""
    saved = os.umask(0o022)
    yield os.umask
    os.umask(saved)


@pytest.mark.parametrize(
    "mode, mask, permissions",
    [
        ("w", 0o022, 0o644),
        ("w", 0o077, 0o600),
        ("w", 0o000, 0o644),  # 0644 is the most a created file gets
        ("x", 0o027, 0o640),
        ("a", 0o002, 0o644),
        ("xa", 0o066, 0o600),
        ("wa", 0o222, 0o444),
    ],
)
def test_created_file_permissions(tmp_path, umask, mode, mask, permissions):
    path = tmp_path / "new"
    umask(mask)
    AsyncFile(str(path), mode).close()
    assert stat.S_IMODE(path.stat().st_mode) == permissions


def test_open_keeps_the_permissions_of_an_existing_file(tmp_path, umask):
    path = tmp_path / "f"
    path.write_bytes(CONTENT)
    path.chmod(0o751)
    umask(0o077)
    AsyncFile(str(path), "w").close()
    assert stat.S_IMODE(path.stat().st_mode) == 0o751


# --- open errors -------------------------------------------------------------------------------


def _message(err, path):
    return f"[Errno {err}] Failed to open file: '{path}'"


def _assert_open_error(exc, cls, err, path):
    assert type(exc) is cls
    assert exc.args == (err, _message(err, path))
    assert exc.errno == err and exc.strerror == _message(err, path) and exc.filename is None


def _missing(tmp_path):
    return str(tmp_path / "missing"), "r"


def _missing_parent(tmp_path):
    return str(tmp_path / "no-dir" / "f"), "w"


def _parent_is_a_file(tmp_path):
    (tmp_path / "plain").write_bytes(CONTENT)
    return str(tmp_path / "plain" / "child"), "r"


def _parent_is_a_file_create(tmp_path):
    (tmp_path / "plain").write_bytes(CONTENT)
    return str(tmp_path / "plain" / "child"), "w"


def _exclusive_existing(tmp_path):
    (tmp_path / "f").write_bytes(CONTENT)
    return str(tmp_path / "f"), "x"


def _directory_for_writing(tmp_path):
    return str(tmp_path), "w"


def _directory_read_write(tmp_path):
    return str(tmp_path), "r+"


def _symlink_loop(tmp_path):
    os.symlink("loop-b", tmp_path / "loop-a")
    os.symlink("loop-a", tmp_path / "loop-b")
    return str(tmp_path / "loop-a"), "r"


def _name_too_long(tmp_path):
    return str(tmp_path / ("n" * 300)), "w"


@pytest.mark.parametrize(
    "setup, cls, err",
    [
        (_missing, FileNotFoundError, errno.ENOENT),
        (_missing_parent, FileNotFoundError, errno.ENOENT),
        (_parent_is_a_file, FileNotFoundError, errno.ENOTDIR),  # not NotADirectoryError
        (_parent_is_a_file_create, FileNotFoundError, errno.ENOTDIR),
        (_exclusive_existing, FileExistsError, errno.EEXIST),
        (_directory_for_writing, IsADirectoryError, errno.EISDIR),  # OSError(21, ...) picks it
        (_directory_read_write, IsADirectoryError, errno.EISDIR),
        (_symlink_loop, OSError, errno.ELOOP),
        (_name_too_long, OSError, errno.ENAMETOOLONG),
    ],
    ids=lambda v: v.__name__.strip("_") if callable(v) and not isinstance(v, type) else None,
)
def test_open_error(tmp_path, setup, cls, err):
    path, mode = setup(tmp_path)
    with pytest.raises(OSError) as info:
        AsyncFile(path, mode)
    _assert_open_error(info.value, cls, err, path)


def test_open_error_on_an_immutable_file_is_permission_error(tmp_path):
    path = tmp_path / "immutable"
    path.write_bytes(CONTENT)
    fs_ioc_getflags, fs_ioc_setflags, fs_immutable_fl = 0x80086601, 0x40086602, 0x10
    with open(path, "rb") as plain:
        try:
            flags = bytearray(8)
            fcntl.ioctl(plain.fileno(), fs_ioc_getflags, flags)
            value = int.from_bytes(flags[:4], "little")
            fcntl.ioctl(plain.fileno(), fs_ioc_setflags, (value | fs_immutable_fl).to_bytes(8, "little"))
        except OSError as exc:
            pytest.skip(f"cannot make a file immutable here: {exc}")
        try:
            with pytest.raises(OSError) as info:
                AsyncFile(str(path), "a")
        finally:
            fcntl.ioctl(plain.fileno(), fs_ioc_setflags, value.to_bytes(8, "little"))
    _assert_open_error(info.value, PermissionError, errno.EPERM, str(path))


@pytest.mark.xdist_group("unprivileged_user")  # see test_thread_creation_refused
def test_open_error_without_access_is_permission_error(tmp_path):
    """Root passes permission checks, so a root run checks this in a child that gives up root."""
    path = tmp_path / "private"
    path.write_bytes(CONTENT)
    path.chmod(0)
    if os.geteuid() != 0:
        with pytest.raises(OSError) as info:
            AsyncFile(str(path))
        _assert_open_error(info.value, PermissionError, errno.EACCES, str(path))
        return
    proc = run_python(
        f"""
        import os
        import _vorrel  # imported while still root: the interpreter's own files may be private
        os.setgid({unprivileged_id()})
        os.setuid({unprivileged_id()})
        try:
            _vorrel.AsyncFile({str(path)!r})
        except Exception as exc:
            print(type(exc).__name__, repr(exc.args))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"PermissionError {(errno.EACCES, _message(errno.EACCES, path))!r}\n"


def _long_missing_path(tmp_path, length, filler="a", shift=0):
    """A missing path whose open error message is exactly `length` bytes: `shift` short bytes
    first, then components of `filler` characters (padded with ASCII to the exact length)."""
    path = str(tmp_path / "missing" / ("s" * (shift + 1)))
    need = length - len(_message(errno.ENOENT, path).encode())
    width = len(filler.encode())
    while need > 0:
        size = min(need - 1, 200)
        path += "/" + filler * (size // width) + "p" * (size % width)
        need -= size + 1
    return path


@pytest.mark.parametrize(
    "length, filler, shift",
    [
        (1022, "a", 0),
        (1023, "a", 0),
        (1024, "a", 0),
        (3000, "a", 0),
        (3000, "é", 0),  # two-byte characters, with the cut between or inside one
        (3000, "é", 1),
        (3000, "€", 0),  # three-byte characters, cut after each of their bytes
        (3000, "€", 1),
        (3000, "€", 2),
    ],
)
def test_open_error_message_is_cut_to_1023_bytes(tmp_path, length, filler, shift):
    """The message keeps at most 1023 bytes and never ends in part of a character."""
    path = _long_missing_path(tmp_path, length, filler, shift)
    full = _message(errno.ENOENT, path).encode()
    assert len(full) == length
    with pytest.raises(FileNotFoundError) as info:
        AsyncFile(path)
    cut = full[:1023].decode("utf-8", "ignore")
    assert info.value.args == (errno.ENOENT, cut)
    assert len(cut.encode()) > 1023 - len(filler.encode()) if length > 1023 else cut == full.decode()


# --- directories -------------------------------------------------------------------------------


def test_directory_opens_read_only_and_reads_fail_at_completion(run, tmp_path):
    (tmp_path / "entry").write_bytes(CONTENT)
    size = os.stat(tmp_path).st_size
    if size <= 0:
        pytest.skip("this file system reports directories as empty: no read reaches the kernel")

    async def main():
        d = AsyncFile(str(tmp_path))
        empty = d.read(0)
        assert empty.done() and empty.result() == b""
        for count in (10, -1):
            fut = d.read(count)
            assert not fut.done()
            with pytest.raises(OSError) as info:
                await fut
            assert type(info.value) is IsADirectoryError
            assert info.value.args == (errno.EISDIR, IO_FAILED) and info.value.errno == errno.EISDIR
        assert await d.seek(0, 2) == size
        await d.close()

    run(main())
