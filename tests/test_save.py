"""vorrel.save: the file holds its old contents or its new ones, never part of them, whatever
happens to the save (an error, a cancellation, a kill), and leaves no temporary file behind."""

import asyncio
import errno
import json
import os
import stat
import subprocess
import sys
import textwrap

import pytest

import vorrel
from conftest import DISK_SIZE

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too

OLD = b"old contents\n" * 100
NEW = b"the new contents\n" * 1000


def entries(directory):
    return sorted(os.listdir(directory))


@pytest.mark.parametrize("durable", [True, False])
@pytest.mark.parametrize("existing", [None, 0o600, 0o755], ids=["new file", "0o600", "0o755"])
@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_save_replaces_the_contents_and_keeps_the_mode(run, tmp_path, existing, durable, as_bytes):
    """The file gets the data and keeps its permission bits (a new file gets those open()
    gives it); nothing else is left in the directory."""
    path = tmp_path / "file"
    reference = tmp_path / "reference"
    with open(reference, "wb") as f:
        f.write(b"")
    if existing is not None:
        path.write_bytes(OLD)
        os.chmod(path, existing)
    target = os.fsencode(path) if as_bytes else str(path)
    assert run(vorrel.save(target, bytearray(NEW), durable=durable)) == len(NEW)
    assert path.read_bytes() == NEW
    expected_mode = existing if existing is not None else stat.S_IMODE(reference.stat().st_mode)
    assert stat.S_IMODE(path.stat().st_mode) == expected_mode
    assert entries(tmp_path) == ["file", "reference"]


def test_save_through_a_symbolic_link_writes_the_file_it_names(run, tmp_path):
    (tmp_path / "real").write_bytes(OLD)
    (tmp_path / "link").symlink_to("real")
    run(vorrel.save(tmp_path / "link", NEW))
    assert (tmp_path / "link").is_symlink()
    assert (tmp_path / "real").read_bytes() == NEW
    assert entries(tmp_path) == ["link", "real"]


@pytest.mark.parametrize(
    "name, error",
    [("missing/file", FileNotFoundError), ("file/below", NotADirectoryError), ("dir", IsADirectoryError)],
)
def test_save_fails_as_writing_the_file_would(run, tmp_path, name, error):
    """Errors name the path given, as open(path, "wb") names it; nothing is left behind."""
    (tmp_path / "file").write_bytes(OLD)
    (tmp_path / "dir").mkdir()
    path = str(tmp_path / name)
    with pytest.raises(error) as raised:
        run(vorrel.save(path, NEW))
    assert raised.value.filename == path
    assert (tmp_path / "file").read_bytes() == OLD
    assert entries(tmp_path) == ["dir", "file"]


def test_save_on_a_full_disk_keeps_the_old_contents(run, small_disk):
    path = small_disk / "file"
    path.write_bytes(OLD)
    with pytest.raises(OSError) as raised:
        run(vorrel.save(path, b"x" * (2 * DISK_SIZE)))
    assert (raised.value.errno, raised.value.filename) == (errno.ENOSPC, str(path))
    assert path.read_bytes() == OLD
    assert entries(small_disk) == ["file"]


@pytest.mark.asyncio_only
def test_a_cancelled_save_ends_first(run, tmp_path):
    """A save cancelled once started finishes before CancelledError is raised: the file holds
    the new contents, and nothing else is left."""
    path = tmp_path / "file"

    async def main():
        outcomes = set()
        for delay in range(12):
            path.write_bytes(OLD)
            saving = asyncio.ensure_future(vorrel.save(path, NEW))
            for _ in range(delay):
                await asyncio.sleep(0)
            saving.cancel()
            try:
                await saving
                outcomes.add("done")
            except asyncio.CancelledError:
                outcomes.add("cancelled")
            # Cancelled before its first step, the save never started.
            assert path.read_bytes() == (NEW if delay else OLD)
            assert entries(tmp_path) == ["file"]
        return outcomes

    assert "cancelled" in run(main())


# The child saves NEW over OLD again and again, each time in a process forked from it that SIGKILLs
# itself at its `kill_at`-th step boundary (before or after each step of the save; never, for
# kill_at 0, which counts the boundaries), and prints, for each kill, a line of JSON: how the
# process ended, what the file holds, its mode, and what else the directory holds.
KILLED_SAVE = """
    import asyncio, errno, json, os, signal, stat, sys
    import vorrel, vorrel._save as save, vorrel._binary as binary

    path, unnamed = sys.argv[1], sys.argv[2] == "unnamed"
    old, new = {old!r}, {new!r}
    kill_at = count = 0

    def boundary():
        global count
        count += 1
        if count == kill_at:
            os.kill(os.getpid(), signal.SIGKILL)

    def stepped(call):
        async def step(*args, **kwargs):
            boundary()
            result = await call(*args, **kwargs)
            boundary()
            return result
        return step

    opened = save._opened
    async def opened_here(path, flags):
        if not unnamed and flags & os.O_TMPFILE == os.O_TMPFILE:
            raise OSError(errno.EOPNOTSUPP, "no unnamed files here")
        return await opened(path, flags)

    for name in ("_destination", "_named_file", "_link_unnamed"):
        setattr(save, name, stepped(getattr(save, name)))
    save._opened = stepped(opened_here)
    class Steps: pass
    steps = Steps()
    for name in ("lstat", "stat", "chmod", "link", "replace", "unlink"):
        setattr(steps, name, stepped(getattr(vorrel.os, name)))
    save._vos = steps
    for name in ("write", "fsync", "close"):
        setattr(binary.BinaryFile, name, stepped(getattr(binary.BinaryFile, name)))
    on_thread = save.on_thread
    def on_thread_here(*args, **kwargs):
        boundary()
        fut = on_thread(*args, **kwargs)
        fut.add_done_callback(lambda fut: boundary())
        return fut
    save.on_thread = on_thread_here

    def named(data):
        return "old" if data == old else "new" if data == new else "other"

    directory, name = os.path.split(path)
    boundaries = None
    while boundaries is None or kill_at < boundaries:
        kill_at = 0 if boundaries is None else kill_at + 1
        with open(path, "wb") as f:
            f.write(old)
        os.chmod(path, 0o640)
        child = os.fork()
        if child == 0:  # no loop or ring of this process yet: the child starts its own
            asyncio.run(vorrel.save(path, new))
            os._exit(count)
        status = os.waitpid(child, 0)[1]
        if boundaries is None:
            boundaries = os.WEXITSTATUS(status)
            continue
        with open(path, "rb") as f:
            contents = named(f.read())
        left = {{}}
        for other in set(os.listdir(directory)) - {{name}}:
            with open(os.path.join(directory, other), "rb") as f:
                left[other] = named(f.read())
            os.unlink(os.path.join(directory, other))
        killed = os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
        mode = stat.S_IMODE(os.stat(path).st_mode)
        print(json.dumps([kill_at, killed, contents, mode, sorted(left.values())]), flush=True)
"""


@pytest.mark.parametrize("route", ["unnamed", "named"])
def test_a_save_killed_at_any_step_leaves_old_or_new_contents(tmp_path, route):
    """Killed at every step of the save, the file holds its old contents or its new ones. With
    unnamed files (O_TMPFILE), only a kill between linking the complete file under its
    temporary name and renaming it leaves that name behind, holding all of the new contents;
    a named temporary file may be left by a kill at any step before the rename."""
    code = textwrap.dedent(KILLED_SAVE.format(old=OLD, new=NEW))
    proc = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "file"), route], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    kills = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(kills) > 10
    seen, leftovers = set(), []
    for kill_at, killed, contents, mode, left in kills:
        assert killed, kill_at
        assert contents in ("old", "new"), kill_at
        assert mode == 0o640, kill_at
        seen.add(contents)
        if left:
            if route == "unnamed":
                assert (contents, left) == ("old", ["new"]), kill_at
            leftovers.append(kill_at)
    assert seen == {"old", "new"}
    if route == "unnamed":
        # One window: the boundaries between the end of the link and the start of the rename.
        assert leftovers and leftovers == list(range(leftovers[0], leftovers[0] + len(leftovers))), leftovers
