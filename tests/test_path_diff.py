"""vorrel.Path against pathlib.Path through the same random programs: two identical trees, each
step made on one through pathlib and on the other through vorrel.Path (creating, writing,
renaming, changing permissions, linking, removing, with the failures these meet: a name missing
or already there, not a directory, a directory, a permission refused), then both trees compared
whole; and the looking steps (stat, glob, walk, iterdir, reads) asked of the same tree through
both, results and errors compared (class, errno, strerror, filename, filename2). Run as root
and, where root can switch, as an unprivileged user, whom the permissions then refuse."""

import os
import pathlib
import random
import shutil
import sys
import tempfile

import pytest

import vorrel
from conftest import repeats, run_python, unprivileged_id
from test_path import normalized, pathlib_outcome, snapshot, vorrel_outcome

# The names steps act on: few, so that steps meet each other's results.
NAMES = ["a", "b", "d", "d/a", "d/e", "d/e/b", "a/b", "f"]
LINK_TARGETS = ["a", "d", "f", "../a", "missing", "d/e", "b"]
MODES = [0o000, 0o500, 0o555, 0o600, 0o700, 0o644, 0o755]
PATTERNS = ["*", "**", "**/*", "d/*", "*/a", "**/b", "[ab]*", "*/", "d/**", "?"]


def change_step(rng):
    """A step that changes the tree: (description, call of the tree's root path)."""
    name, other = rng.choice(NAMES), rng.choice(NAMES)
    kind = rng.choice([
        "write_bytes", "write_text", "mkdir", "touch", "rename", "replace", "chmod", "symlink_to", "hardlink_to",
        "unlink", "rmdir",
    ])
    as_str = rng.random() < 0.3  # a target given as str rather than a path

    def target(root):
        return str(root / other) if as_str else root / other

    if kind == "write_bytes":
        data = rng.randbytes(rng.choice([0, 1, 100, 5000]))
        return f"{name}.write_bytes({len(data)} bytes)", lambda r: (r / name).write_bytes(data)
    if kind == "write_text":
        text = rng.choice(["", "text\n", "é\r\n€"])
        return f"{name}.write_text({text!r})", lambda r: (r / name).write_text(text, encoding="utf-8")
    if kind == "mkdir":
        parents, exist_ok = rng.random() < 0.5, rng.random() < 0.5
        return (f"{name}.mkdir(parents={parents}, exist_ok={exist_ok})",
                lambda r: (r / name).mkdir(parents=parents, exist_ok=exist_ok))
    if kind == "touch":
        exist_ok = rng.random() < 0.7
        return f"{name}.touch(exist_ok={exist_ok})", lambda r: (r / name).touch(exist_ok=exist_ok)
    if kind in ("rename", "replace"):
        return f"{name}.{kind}({other})", lambda r: getattr(r / name, kind)(target(r))
    if kind == "chmod":
        mode = rng.choice(MODES)
        return f"{name}.chmod({mode:o})", lambda r: (r / name).chmod(mode)
    if kind == "symlink_to":
        link_target = rng.choice(LINK_TARGETS)
        return f"{name}.symlink_to({link_target})", lambda r: (r / name).symlink_to(link_target)
    if kind == "hardlink_to":
        return f"{name}.hardlink_to({other})", lambda r: (r / name).hardlink_to(target(r))
    if kind == "unlink":
        missing_ok = rng.random() < 0.5
        return f"{name}.unlink(missing_ok={missing_ok})", lambda r: (r / name).unlink(missing_ok=missing_ok)
    return f"{name}.rmdir()", lambda r: (r / name).rmdir()


def look_step(rng):
    """A step that only looks: (description, call of the tree's root path)."""
    name = rng.choice(NAMES + [""])
    kind = rng.choice([
        "stat", "lstat", "exists", "is_dir", "is_file", "is_symlink", "readlink", "resolve", "iterdir", "glob",
        "rglob", "read_bytes", "read_text", "owner",
    ] + (["walk"] if sys.version_info >= (3, 12) else []))  # pathlib's walk to compare with
    if kind in ("glob", "rglob"):
        pattern = rng.choice(PATTERNS)
        return f"{name}.{kind}({pattern!r})", lambda r: getattr(r / name, kind)(pattern)
    if kind == "walk":
        top_down = rng.random() < 0.5
        # Links are not followed: the programs make loops of them.
        return f"{name}.walk(top_down={top_down})", lambda r: (r / name).walk(top_down, collect_error)
    return f"{name}.{kind}()", lambda r: getattr(r / name, kind)()


WALK_ERRORS = []


def collect_error(error):
    WALK_ERRORS.append(error)


async def run_program(seed, steps, roots):
    """Runs the program of that seed on the twin trees; raises AssertionError at the first step
    whose outcomes differ, naming the steps so far."""
    theirs, ours = roots
    rng = random.Random(seed)
    done = []
    for _ in range(steps):
        changes = rng.random() < 0.6
        description, call = change_step(rng) if changes else look_step(rng)
        done.append(description)
        if changes:
            expected = pathlib_outcome(lambda: call(pathlib.Path(theirs)), theirs)
            got = await vorrel_outcome(lambda: call(vorrel.Path(ours)), ours)
        else:
            # Asked of the same tree, so that listings come in the same directory order.
            WALK_ERRORS.clear()
            expected = pathlib_outcome(lambda: call(pathlib.Path(ours)), ours), \
                [normalized(e, ours, False) for e in WALK_ERRORS]
            WALK_ERRORS.clear()
            got = await vorrel_outcome(lambda: call(vorrel.Path(ours)), ours), \
                [normalized(e, ours, True) for e in WALK_ERRORS]
        assert got == expected, f"seed {seed}, steps: {done}"
        if changes:
            assert snapshot(ours) == snapshot(theirs), f"seed {seed}, steps: {done}"


def twin_trees(parent):
    roots = []
    for name in ("theirs", "ours"):
        root = os.path.join(parent, name)
        os.mkdir(root)
        with open(os.path.join(root, "f"), "wb") as f:
            f.write(b"contents")
        os.mkdir(os.path.join(root, "d"))
        roots.append(root)
    return roots


SEEDS = range(repeats(12))


@pytest.mark.parametrize("seed", SEEDS)
def test_random_programs(run, tmp_path, seed):
    run(run_program(seed, 60, twin_trees(str(tmp_path))))


UNPRIVILEGED_CHILD = """
import asyncio, os, sys
sys.path.insert(0, {tests!r})
{loop_setup}
from test_path_diff import run_program, twin_trees
os.setgid({uid})
os.setuid({uid})
loop = new_loop()
for seed in {seeds!r}:
    parent = os.path.join({parent!r}, str(seed))
    os.mkdir(parent)
    loop.run_until_complete(run_program(seed, 60, twin_trees(parent)))
print("ok")
"""


@pytest.mark.xdist_group("unprivileged_user")  # see test_thread_creation_refused
def test_random_programs_unprivileged(loop_kind):
    """As a user the permissions the programs set apply to: refused steps compared too."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    parent = tempfile.mkdtemp(prefix="vorrel-path-", dir="/tmp")
    try:
        os.chmod(parent, 0o755)
        os.chown(parent, unprivileged_id(), unprivileged_id())
        loop_setup = ("import uvloop\nnew_loop = uvloop.new_event_loop" if loop_kind == "uvloop"
                      else "new_loop = asyncio.new_event_loop")
        code = UNPRIVILEGED_CHILD.format(tests=os.path.dirname(__file__), loop_setup=loop_setup, uid=unprivileged_id(),
                                         seeds=[100 + seed for seed in SEEDS], parent=parent)
        out = run_python(code, timeout=120)
        assert out.returncode == 0 and out.stdout == "ok\n", out.stderr
    finally:
        shutil.rmtree(parent, ignore_errors=True)
