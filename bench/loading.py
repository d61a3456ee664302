"""Loading and saving at device speed, side by side with the reference tools:

- direct_1g: O_DIRECT reads of a cold 1 GiB file in 1 MiB blocks, 8 in flight (evicted from the
  page cache before each run): vorrel.open(..., direct=True) + read_at_into() into 8 mmaps, against
  fio's io_uring engine on the same file and pattern;
- readinto_256m: a cached 256 MiB file into a NumPy array: vorrel.read_file_into() and
  BinaryFile.readinto() into a preallocated array, against numpy.fromfile() and the built-in
  readinto() into the same array;
- save_durable: vorrel.save(path, 4 KiB, durable=True), one after another, against the same
  sequence written with aiofiles (write path.tmp, fsync it, replace path, fsync the directory).

Each is measured `--rounds` times on asyncio and uvloop; the best round counts. Writes
bench/results/loading.md (and prints it).

    .venv/bin/python bench/loading.py [--rounds 3] [--dir /tmp]
"""

import argparse
import asyncio
import json
import mmap
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20
DIRECT_SIZE = 1024 * MIB
NUMPY_SIZE = 256 * MIB
SAVES = 200

# (workload, what, the reference it is measured against, the ratio the project aims for)
TARGETS = [
    ("direct_1g", "vorrel", "fio", 0.9),
    ("readinto_256m", "vorrel readinto", "numpy.fromfile", 0.9),
    ("save_durable", "vorrel", "aiofiles", 3.0),
]


def _evict(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def _make(path, size):
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))


def _timed(run):
    """(wall seconds, CPU seconds of this process) of run()."""
    wall, cpu = time.perf_counter(), time.process_time()
    run()
    return time.perf_counter() - wall, time.process_time() - cpu


def _loop_runner(loop_kind):
    if loop_kind == "uvloop":
        import uvloop

        return lambda coro: uvloop.run(coro)
    return asyncio.run


# --- direct_1g ----------------------------------------------------------------------------------

async def _vorrel_direct(path):
    import vorrel

    size = os.path.getsize(path)
    async with vorrel.open(path, "rb", direct=True) as f:
        next_offset = 0

        async def reader(buffer):
            nonlocal next_offset
            total = 0
            while next_offset < size:
                offset, next_offset = next_offset, next_offset + MIB
                total += await f.read_at_into(buffer, offset)
            return total

        total = sum(await asyncio.gather(*(reader(mmap.mmap(-1, MIB)) for _ in range(8))))
    assert total == size, (total, size)


def _fio_direct(path):
    """fio's own figure (bytes per second) for the same reads; None without fio."""
    if shutil.which("fio") is None:
        return None
    out = subprocess.run(
        ["fio", "--name=direct", f"--filename={path}", "--rw=read", "--bs=1m", "--iodepth=8",
         "--ioengine=io_uring", "--direct=1", f"--size={DIRECT_SIZE}", "--output-format=json"],
        capture_output=True, text=True, check=True,
    ).stdout
    job = json.loads(out[out.index("{"):])["jobs"][0]["read"]
    return job["bw_bytes"], job["runtime"] / 1000


def measure_direct(root, rounds, loops):
    path = os.path.join(root, "direct-1g.bin")
    _make(path, DIRECT_SIZE)
    results = {}
    for _ in range(rounds):
        for loop_kind in loops:
            _evict(path)
            wall, cpu = _timed(lambda: _loop_runner(loop_kind)(_vorrel_direct(path)))
            _keep_best(results, ("vorrel", loop_kind), DIRECT_SIZE / wall, cpu / (DIRECT_SIZE / MIB))
        _evict(path)
        fio = _fio_direct(path)
        if fio is not None:
            _keep_best(results, ("fio", "-"), fio[0], None)
    return results, "GB/s", 1e9


# --- readinto_256m ------------------------------------------------------------------------------

def measure_readinto(root, rounds, loops):
    import numpy

    import vorrel

    path = os.path.join(root, "numpy-256m.bin")
    _make(path, NUMPY_SIZE)
    with open(path, "rb") as f:
        f.read()  # cached
    target = numpy.zeros(NUMPY_SIZE // 8, dtype=numpy.float64)
    target.fill(1.0)  # its pages are there before anything is timed

    async def read_file_into():
        assert await vorrel.read_file_into(path, target) == NUMPY_SIZE

    async def readinto():
        async with vorrel.open(path, "rb") as f:
            assert await f.readinto(target) == NUMPY_SIZE

    def builtin():
        with open(path, "rb") as f:
            assert f.readinto(target) == NUMPY_SIZE

    results = {}
    for _ in range(rounds):
        for loop_kind in loops:
            for name, coro in (("vorrel read_file_into", read_file_into), ("vorrel readinto", readinto)):
                wall, cpu = _timed(lambda: _loop_runner(loop_kind)(coro()))
                _keep_best(results, (name, loop_kind), NUMPY_SIZE / wall, cpu / (NUMPY_SIZE / MIB))
        wall, cpu = _timed(lambda: numpy.fromfile(path, dtype=numpy.float64))
        _keep_best(results, ("numpy.fromfile", "-"), NUMPY_SIZE / wall, cpu / (NUMPY_SIZE / MIB))
        wall, cpu = _timed(builtin)
        _keep_best(results, ("built-in readinto", "-"), NUMPY_SIZE / wall, cpu / (NUMPY_SIZE / MIB))
    return results, "GB/s", 1e9


# --- save_durable -------------------------------------------------------------------------------

DATA = os.urandom(4096)


async def _vorrel_saves(directory):
    import vorrel

    for i in range(SAVES):
        await vorrel.save(os.path.join(directory, f"{i % 10}.dat"), DATA)


async def _aiofiles_saves(directory):
    import aiofiles
    import aiofiles.os

    loop = asyncio.get_running_loop()
    for i in range(SAVES):
        path = os.path.join(directory, f"{i % 10}.dat")
        async with aiofiles.open(path + ".tmp", "wb") as f:
            await f.write(DATA)
            await f.flush()
            await loop.run_in_executor(None, os.fsync, f.fileno())
        await aiofiles.os.replace(path + ".tmp", path)
        fd = await loop.run_in_executor(None, os.open, directory, os.O_RDONLY | os.O_DIRECTORY)
        try:
            await loop.run_in_executor(None, os.fsync, fd)
        finally:
            os.close(fd)


def measure_save(root, rounds, loops):
    directory = os.path.join(root, "saves")
    os.makedirs(directory, exist_ok=True)
    results = {}
    for _ in range(rounds):
        for loop_kind in loops:
            for name, saves in (("vorrel", _vorrel_saves), ("aiofiles", _aiofiles_saves)):
                wall, cpu = _timed(lambda: _loop_runner(loop_kind)(saves(directory)))
                _keep_best(results, (name, loop_kind), SAVES / wall, cpu / SAVES)
    return results, "saves/s", 1


# --- report -------------------------------------------------------------------------------------

def _keep_best(results, key, rate, cpu_per_unit):
    if key not in results or rate > results[key][0]:
        results[key] = (rate, cpu_per_unit)


WORKLOADS = {
    "direct_1g": ("O_DIRECT reads of a cold 1 GiB file, 1 MiB blocks, 8 in flight", measure_direct, "MiB"),
    "readinto_256m": ("a cached 256 MiB file into a NumPy array", measure_readinto, "MiB"),
    "save_durable": ("atomic durable save of a 4 KiB file, one after another", measure_save, "save"),
}


def report(measured):
    lines = ["# Loading and saving", ""]
    checks = []
    for key, (results, unit, scale) in measured.items():
        title, _, per = WORKLOADS[key]
        lines += [f"## {key}: {title}", "", f"| library | loop | {unit} | CPU ms per {per} |", "|---|---|---|---|"]
        for (name, loop_kind), (rate, cpu) in sorted(results.items(), key=lambda item: -item[1][0]):
            cpu_text = "–" if cpu is None else f"{cpu * 1e3:.3f}"
            lines.append(f"| {name} | {loop_kind} | {rate / scale:,.2f} | {cpu_text} |")
        lines.append("")
        for target_key, ours, reference, aim in TARGETS:
            if target_key != key:
                continue
            best_ours = max((r for (n, _), (r, _) in results.items() if n == ours), default=None)
            best_ref = max((r for (n, _), (r, _) in results.items() if n == reference), default=None)
            if best_ours is None or best_ref is None:
                checks.append(f"| {key} | {ours} ≥ {aim}× {reference} | not measured | – |")
                continue
            ratio = best_ours / best_ref
            checks.append(f"| {key} | {ours} ≥ {aim}× {reference} | {ratio:.2f}× | {'met' if ratio >= aim else 'NOT met'} |")
    lines += ["## Targets", "", "| workload | target | measured | |", "|---|---|---|---|", *checks, ""]
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--dir", help="where the files are made (default: a new directory under /tmp, removed after)")
    p.add_argument("--workloads", nargs="+", choices=list(WORKLOADS), default=list(WORKLOADS))
    p.add_argument("--out", default=os.path.join(HERE, "results", "loading.md"))
    args = p.parse_args(argv)
    loops = ["asyncio"]
    try:
        import uvloop  # noqa: F401

        loops.append("uvloop")
    except ImportError:
        pass
    root = args.dir or tempfile.mkdtemp(prefix="vorrel-loading-", dir="/tmp")
    os.makedirs(root, exist_ok=True)
    try:
        measured = {}
        for key in args.workloads:
            print(f"{key} ...", file=sys.stderr, flush=True)
            measured[key] = WORKLOADS[key][1](root, args.rounds, loops)
    finally:
        if args.dir is None:
            shutil.rmtree(root, ignore_errors=True)
    text = report(measured)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
