"""vorrel.open binary files at their edges: writes the kernel takes only in part, several tasks
on one file, cancelled and timed-out calls, and the built-in file's argument and limit errors."""

import asyncio
import io
import json
import os
import sys

import pytest

import vorrel
from conftest import run_python

# A child interpreter whose files may not grow past 1 MiB (SIGXFSZ ignored, so that writes past
# the limit fail with EFBIG), running the same program on the built-in file and on vorrel.open.
SIZE_LIMIT_PROGRAM = """
import asyncio, json, os, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
import vorrel

LIMIT = 1 << 20
PROGRAMS = {
    "direct write past the limit": ("wb", [("write", LIMIT + 951424), ("tell",), ("size",), ("fsync",)]),
    "buffered tail at flush and close": ("wb", [
        ("write", LIMIT - 100), ("write", 1000), ("size",), ("flush",), ("tell",), ("size",),
        ("write", 10), ("write", 10000), ("tell",), ("flush",), ("size",),
    ]),
    "tail written by close": ("wb", [("write", LIMIT - 100), ("write", 1000), ("size",)]),
    "read after a buffered write": ("r+b", [("seek", LIMIT - 10), ("write", 100), ("tell",), ("read",), ("tell",)]),
}

def outcome(call):
    try:
        result = call()
        return ["ok", result if not isinstance(result, bytes) else len(result)]
    except Exception as exc:
        return [type(exc).__name__, str(exc)]

async def async_outcome(call):
    try:
        result = await call()
        return ["ok", result if not isinstance(result, bytes) else len(result)]
    except Exception as exc:
        return [type(exc).__name__, str(exc)]

def step_of(f, path, op, *args):
    if op == "write":
        return lambda: f.write(b"z" * args[0])
    if op == "size":
        return lambda: os.path.getsize(path)
    if op == "fsync":
        return lambda: f.fsync() if hasattr(f, "fsync") else (f.flush(), os.fsync(f.fileno()))[0]
    return lambda: getattr(f, op)(*args)

async def main():
    results = {}
    for name, (mode, steps) in PROGRAMS.items():
        for side in ("builtin", "vorrel"):
            path = os.path.join(sys.argv[1], side)
            with open(path, "wb") as f:
                f.write(b"-" * 10)
            f = open(path, mode) if side == "builtin" else await vorrel.open(path, mode)
            got = []
            for step in steps:
                call = step_of(f, path, *step)
                if side == "builtin" or step[0] == "size":
                    got.append(outcome(call))
                else:
                    got.append(await async_outcome(call))
            got.append(outcome(f.close) if side == "builtin" else await async_outcome(f.close))
            got.append([f.closed, os.path.getsize(path)])
            results.setdefault(name, {})[side] = got
    print(json.dumps(results))

if sys.argv[2] == "uvloop":
    import uvloop
    uvloop.run(main())
else:
    asyncio.run(main())
"""


def test_writes_past_a_file_size_limit_fail_as_the_builtins(loop_kind, tmp_path):
    """Short writes are continued, and the kernel's error is raised: nothing is reported written
    that did not reach the file, and the tail that did not fit stays buffered (close raises)."""
    if loop_kind == "uvloop":
        pytest.importorskip("uvloop")
    code = f"import sys; sys.argv[1:] = [{str(tmp_path)!r}, {loop_kind!r}]\n" + SIZE_LIMIT_PROGRAM
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    for name, sides in results.items():
        assert sides["vorrel"] == sides["builtin"], name
    # The built-in's own outcome, as the issue reported it: an error, never a full count.
    assert results["direct write past the limit"]["builtin"][0] == ["OSError", "[Errno 27] File too large"]
