"""The files the benchmark works on, the workloads, and the two ways of driving them: through an
async adapter (see peers.py) or as a plain synchronous loop (os.pread/os.pwrite for the file
workloads; open/read/close, os.stat, and open/write/close with os.rename and os.unlink for the
filesystem workloads; the built-in open() for the file-object workloads).

Every 4 KiB block of every file starts with an 8-byte header naming the file and the block, so
each read is checked for its length and for coming from the right place. Writes carry a header
too and are read back and checked after the timed part.
"""

import asyncio
import os
import random
import struct
import time
from dataclasses import dataclass, field

BLOCK = 4096
MIB = 1 << 20
DATA_FILE = "data.bin"  # read by workloads 1 to 3
DATA_SIZE = 512 * MIB
WRITE_FILE = "write.bin"  # overwritten by workload 4
WRITE_SIZE = 64 * MIB
SMALL_DIR = "small"  # workloads 5 and 6
SMALL_FILES = 1000
SMALL_SIZE = 64 * 1024
TINY_DIR = "tiny"  # read whole by the read_bytes workloads
TINY_FILES = 1000
TINY_SIZE = 4096
STAT_DIR = "stat"  # stat workload: empty files
STAT_FILES = 10000
SAVE_DIR = "save"  # the save cycles make and remove their files here
SAVE_FILES = 1000
# Workloads that need only the small files of the filesystem workloads, not the large data files.
FS_KINDS = ("read_bytes", "stat", "save", "open_read", "read_many", "stat_many")
# Of those, the batches: the whole plan in one call (vorrel.read_many, stat_many; the peers gather
# one call per file).
BATCH_KINDS = ("read_many", "stat_many")
BATCH_FILES = 1000
# Batches timed one after another in a run: one batch takes a few milliseconds, too short for a
# steady figure.
BATCH_ROUNDS = 10
# The file-object workloads: lines of a text file, whole reads of the tiny files, a read(1 MiB)
# loop, and write(chunk) loops making a new file.
LINES_FILE = "lines.txt"
LINES_SIZE = 64 * MIB
LINE = 80  # characters per line, the newline included
WRITE_LOOP_FILE = "written.bin"
WRITE_LOOP_SIZE = 128 * MIB  # 512 MiB in a full run
FILE_OBJECT_KINDS = ("lines", "whole", "read_loop", "write_loop")
# The walk workload: a tree of WALK_DIRS directories of WALK_FILES empty files each, walked whole.
WALK_DIR = "walk"
WALK_DIRS = 1000
WALK_FILES = 100

HEADER = struct.Struct("<Q")


def header(tag, offset):
    return HEADER.pack((tag << 32) | (offset // BLOCK))


def small_path(root, index):
    return os.path.join(root, SMALL_DIR, f"{index:04d}.bin")


def _fill(path, size, tag):
    """Writes `size` bytes whose blocks carry headers for `tag`, unless the file is already there."""
    try:
        if os.path.getsize(path) == size:
            with open(path, "rb") as f:
                if f.read(HEADER.size) == header(tag, 0):
                    return
    except OSError:
        pass
    chunk_blocks = 256  # 1 MiB per write
    body = bytes(BLOCK - HEADER.size)
    with open(path + ".tmp", "wb") as f:
        for first in range(0, size // BLOCK, chunk_blocks):
            last = min(first + chunk_blocks, size // BLOCK)
            f.write(b"".join(header(tag, b * BLOCK) + body for b in range(first, last)))
    os.replace(path + ".tmp", path)


def tiny_path(root, index):
    return os.path.join(root, TINY_DIR, f"{index:04d}.bin")


def stat_path(root, index):
    return os.path.join(root, STAT_DIR, f"{index:05d}")


def _fill_lines(path, size):
    """A text file of `size` bytes in lines of LINE characters, each naming its number."""
    if not (os.path.exists(path) and os.path.getsize(path) == size):
        with open(path + ".tmp", "w") as f:
            for number in range(size // LINE):
                f.write(f"{number:>{LINE - 1}}\n")
        os.replace(path + ".tmp", path)
    with open(path, "rb", buffering=0) as f:  # warm
        while f.read(8 * MIB):
            pass


def _prepare_fs_files(root):
    os.makedirs(os.path.join(root, TINY_DIR), exist_ok=True)
    os.makedirs(os.path.join(root, STAT_DIR), exist_ok=True)
    os.makedirs(os.path.join(root, SAVE_DIR), exist_ok=True)
    for i in range(TINY_FILES):
        _fill(tiny_path(root, i), TINY_SIZE, i + 1)
    for i in range(STAT_FILES):
        path = stat_path(root, i)
        if not os.path.exists(path):
            open(path, "wb").close()
    for i in range(TINY_FILES):  # warm
        with open(tiny_path(root, i), "rb") as f:
            f.read()
    for i in range(STAT_FILES):
        os.stat(stat_path(root, i))


def _prepare_walk_tree(root):
    top = os.path.join(root, WALK_DIR)
    done = os.path.join(root, WALK_DIR + ".made")  # the tree is whole: made once, then reused
    if not os.path.exists(done):
        for d in range(WALK_DIRS):
            directory = os.path.join(top, f"d{d:04d}")
            os.makedirs(directory, exist_ok=True)
            for f in range(WALK_FILES):
                open(os.path.join(directory, f"f{f:03d}"), "wb").close()
        open(done, "wb").close()
    for _ in os.walk(top):  # warm
        pass


def prepare_files(root, keys=None):
    """Creates (or reuses) the files the workloads `keys` (default: all) need under `root`, then
    reads them all once so the page cache is warm."""
    keys = [w.key for w in WORKLOADS] if keys is None else keys
    kinds = {BY_KEY[key].kind for key in keys}
    if kinds & {*FS_KINDS, "whole"}:
        _prepare_fs_files(root)
    if "lines" in kinds:
        _fill_lines(os.path.join(root, LINES_FILE), LINES_SIZE)
    if "walk" in kinds:
        _prepare_walk_tree(root)
    if kinds <= {*FS_KINDS, "whole", "lines", "write_loop", "walk"}:
        return
    os.makedirs(os.path.join(root, SMALL_DIR), exist_ok=True)
    _fill(os.path.join(root, DATA_FILE), DATA_SIZE, 0)
    _fill(os.path.join(root, WRITE_FILE), WRITE_SIZE, 0)
    for i in range(SMALL_FILES):
        _fill(small_path(root, i), SMALL_SIZE, i + 1)
    paths = [os.path.join(root, DATA_FILE), os.path.join(root, WRITE_FILE)]
    paths += [small_path(root, i) for i in range(SMALL_FILES)]
    for path in paths:
        with open(path, "rb", buffering=0) as f:
            while f.read(8 * MIB):
                pass


@dataclass
class Stream:
    """A sequence of operations on one file, one at a time; streams of a plan run concurrently."""

    file: int  # index into Plan.files
    offsets: list


@dataclass
class Plan:
    """One workload, made concrete: which files, which offsets, how many at once."""

    kind: str  # "read", "write", "open_read_close", or one of FS_KINDS or FILE_OBJECT_KINDS
    size: int  # bytes per operation
    files: list  # paths
    tags: list  # header tag of each file
    streams: list
    write_tag: int = 0  # header tag of the data written (kind "write")
    in_flight: int = 1  # FS_KINDS: calls awaited at once, each on the next file
    ops: int = field(init=False)

    def __post_init__(self):
        self.ops = sum(len(s.offsets) for s in self.streams)

    def head(self, fraction):
        """A shorter plan over the same files: a first part of every stream (for warming up)."""
        streams = [Stream(s.file, s.offsets[: max(1, int(len(s.offsets) * fraction))]) for s in self.streams]
        if self.kind in ("open_read_close", "whole") or self.kind in FS_KINDS:
            streams = streams[: max(1, int(len(streams) * fraction))]
        return Plan(self.kind, self.size, self.files, self.tags, streams, self.write_tag, self.in_flight)


@dataclass
class Workload:
    key: str
    title: str
    make: object  # (root, rng, quick) -> Plan
    kind: str = "file"  # the plan's kind for the filesystem and file-object workloads

def _random_blocks(rng, count, file_size, size=BLOCK):
    return [rng.randrange(file_size // size) * size for _ in range(count)]


def _rand_read_qd1(root, rng, quick):
    n = 3000 if quick else 12000
    return Plan("read", BLOCK, [os.path.join(root, DATA_FILE)], [0], [Stream(0, _random_blocks(rng, n, DATA_SIZE))])


def _rand_read_qd64(root, rng, quick):
    per_stream = 125 if quick else 500  # 8,000 or 32,000 reads
    streams = [Stream(0, _random_blocks(rng, per_stream, DATA_SIZE)) for _ in range(64)]
    return Plan("read", BLOCK, [os.path.join(root, DATA_FILE)], [0], streams)


def _seq_read_1m(root, rng, quick):
    passes = 1 if quick else 2
    offsets = [i * MIB for i in range(DATA_SIZE // MIB)] * passes
    return Plan("read", MIB, [os.path.join(root, DATA_FILE)], [0], [Stream(0, offsets)])


def _write_qd16(root, rng, quick):
    n = 4800 if quick else 19200
    blocks = WRITE_SIZE // BLOCK
    # Sixteen writers filling the file front to back, block k going to writer k % 16.
    streams = [Stream(0, [(b % blocks) * BLOCK for b in range(w, n, 16)]) for w in range(16)]
    tag = rng.randrange(1, 1 << 31)  # new contents every run, so stale data cannot pass the check
    return Plan("write", BLOCK, [os.path.join(root, WRITE_FILE)], [tag], streams, write_tag=tag)


def _each_file_once(kind, size, count, path, rng, **options):
    """A plan that takes each of `count` files once, in a shuffled order; file i is tagged i + 1."""
    order = list(range(count))
    rng.shuffle(order)
    files = [path(i) for i in order]
    return Plan(kind, size, files, [i + 1 for i in order], [Stream(k, [0]) for k in range(count)], **options)


def _rand_write_qd16(root, rng, quick):
    n = 4800 if quick else 19200
    # Sixteen writers, each to blocks anywhere in the file: no two writes in flight are neighbours.
    offsets = _random_blocks(rng, n, WRITE_SIZE)
    streams = [Stream(0, offsets[w::16]) for w in range(16)]
    tag = rng.randrange(1, 1 << 31)
    return Plan("write", BLOCK, [os.path.join(root, WRITE_FILE)], [tag], streams, write_tag=tag)


def _open_read_close(root, rng, quick):
    return _each_file_once("open_read_close", BLOCK, SMALL_FILES, lambda i: small_path(root, i), rng)


def _many_files(root, rng, quick):
    per_stream = 1 if quick else 3  # 8,000 or 24,000 reads
    files = [small_path(root, i) for i in range(SMALL_FILES)]
    tags = [i + 1 for i in range(SMALL_FILES)]
    streams = [Stream(f, _random_blocks(rng, per_stream, SMALL_SIZE)) for f in range(SMALL_FILES) for _ in range(8)]
    return Plan("read", BLOCK, files, tags, streams)


def _read_bytes(in_flight):
    def make(root, rng, quick):
        return _each_file_once("read_bytes", TINY_SIZE, TINY_FILES, lambda i: tiny_path(root, i), rng,
                               in_flight=in_flight)

    return make


def _stat(in_flight):
    def make(root, rng, quick):
        count = 2000 if quick else STAT_FILES
        order = list(range(STAT_FILES))
        rng.shuffle(order)
        files = [stat_path(root, i) for i in order[:count]]
        return Plan("stat", 0, files, [0] * count, [Stream(k, [0]) for k in range(count)], in_flight=in_flight)

    return make


def _batches(kind, size, path):
    def make(root, rng, quick):
        plan = _each_file_once(kind, size, BATCH_FILES, lambda i: path(root, i), rng)
        plan.streams *= 3 if quick else BATCH_ROUNDS  # the same batch again, each time whole
        plan.ops = len(plan.streams)
        return plan

    return make


def _open_read(in_flight):
    def make(root, rng, quick):
        return _each_file_once("open_read", TINY_SIZE, TINY_FILES, lambda i: tiny_path(root, i), rng,
                               in_flight=in_flight)

    return make


def _save_cycle(root, rng, quick):
    files = [os.path.join(root, SAVE_DIR, f"{i:04d}.dat") for i in range(SAVE_FILES)]
    tag = rng.randrange(1, 1 << 31)
    return Plan("save", TINY_SIZE, files, [tag] * SAVE_FILES, [Stream(k, [0]) for k in range(SAVE_FILES)])


def _lines(root, rng, quick):
    return Plan("lines", LINE, [os.path.join(root, LINES_FILE)], [0], [Stream(0, [0] * (LINES_SIZE // LINE))])


def _whole_small_files(root, rng, quick):
    return _each_file_once("whole", TINY_SIZE, TINY_FILES, lambda i: tiny_path(root, i), rng)


def _read_loop(root, rng, quick):
    reads = DATA_SIZE // MIB
    return Plan("read_loop", MIB, [os.path.join(root, DATA_FILE)], [0], [Stream(0, [i * MIB for i in range(reads)])])


def _write_loop(chunk):
    def make(root, rng, quick):
        tag = rng.randrange(1, 1 << 31)  # new contents every run, so stale data cannot pass the check
        offsets = list(range(0, WRITE_LOOP_SIZE if quick else 4 * WRITE_LOOP_SIZE, chunk))
        return Plan("write_loop", chunk, [os.path.join(root, WRITE_LOOP_FILE)], [tag], [Stream(0, offsets)],
                    write_tag=tag)
    return make


def _walk(root, rng, quick):
    # One operation per name the walk reports (every directory and file, the top's own name aside).
    entries = WALK_DIRS * (WALK_FILES + 1)
    return Plan("walk", 0, [os.path.join(root, WALK_DIR)], [0], [Stream(0, [0] * entries)])


WORKLOADS = [
    Workload("rand4k_qd1", "4 KiB random reads, one at a time", _rand_read_qd1),
    Workload("rand4k_qd64", "4 KiB random reads, 64 in flight", _rand_read_qd64),
    Workload("seq1m", "1 MiB sequential reads over a 512 MiB file", _seq_read_1m),
    Workload("write4k_qd16", "4 KiB writes, 16 in flight", _write_qd16),
    Workload("randwrite4k_qd16", "4 KiB writes at random offsets, 16 in flight", _rand_write_qd16),
    Workload("open_read_close", "open + 4 KiB read + close, 1,000 small files", _open_read_close),
    Workload("many_files", "1,000 files open, 8 reads in flight on each", _many_files),
    Workload("read_bytes_qd1", "read a 4 KiB file whole, 1,000 files, one at a time", _read_bytes(1), "read_bytes"),
    Workload("read_bytes_qd64", "read a 4 KiB file whole, 1,000 files, 64 in flight", _read_bytes(64), "read_bytes"),
    Workload("stat_qd1", "stat of existing files, 10,000 files, one at a time", _stat(1), "stat"),
    Workload("stat_qd64", "stat of existing files, 10,000 files, 64 in flight", _stat(64), "stat"),
    Workload("read_many_1k", "read 1,000 cached 4 KiB files whole as one batch, 10 batches in turn (peers: gathered)",
             _batches("read_many", TINY_SIZE, tiny_path), "read_many"),
    Workload("stat_many_1k", "stat of 1,000 cached files as one batch, 10 batches in turn (peers: gathered)",
             _batches("stat_many", 0, stat_path), "stat_many"),
    Workload("open_read_qd200", "open + read() + close of a 4 KiB file, 1,000 files, 200 at once",
             _open_read(200), "open_read"),
    Workload("save_cycle", "write file.tmp, rename to file, unlink it: 1,000 files, one at a time", _save_cycle,
             "save"),
    # File objects as programs use them (vorrel.open and the peers' open functions).
    Workload("lines", "async for line in f, 64 MiB text file of 80-character lines", _lines, "lines"),
    Workload("whole_small", "open + read() + close, 1,000 files of 4 KiB (async with)", _whole_small_files, "whole"),
    Workload("read_loop", "read(1 MiB) until end of file, 512 MiB file", _read_loop, "read_loop"),
    Workload("walk_100k", "walk a tree of 1,000 directories of 100 files (os.walk's results)", _walk, "walk"),
    *(Workload(f"write_loop_{name}", f"open(\"wb\") + write({name}) until 512 MiB (128 MiB quick) + close", _write_loop(size),
               "write_loop") for name, size in (("64k", 64 * 1024), ("1m", MIB), ("4m", 4 * MIB))),
]
BY_KEY = {w.key: w for w in WORKLOADS}


def _payload(tag, offset, size, body=bytes(BLOCK - HEADER.size)):
    return header(tag, offset) + body[: size - HEADER.size]


class DataError(Exception):
    """A read returned the wrong bytes, or a write did not land where it should have."""


def verify_writes(plan):
    """Reads back every block the plan wrote; raises DataError on the first one that is wrong."""
    fd = os.open(plan.files[0], os.O_RDONLY)
    try:
        for stream in plan.streams:
            for offset in stream.offsets:
                got = os.pread(fd, HEADER.size, offset)
                if got != header(plan.write_tag, offset):
                    raise DataError(f"block at offset {offset} holds {got!r} after the write workload")
    finally:
        os.close(fd)


def _check(bad, where):
    if bad:
        raise DataError(f"{bad} of the operations {where} returned wrong data or a short count")


# -- driving a plan through an async adapter --------------------------------------------------


async def run_async(plan, adapter):
    """Runs `plan` through `adapter`; returns (wall seconds, CPU seconds) of the timed part.

    Handles are opened before the clock starts, except in "open_read_close" where opening and
    closing is the work. A warm-up over the first tenth of every stream runs on the same handles.
    """
    if plan.kind == "open_read_close":
        await _open_read_close_async(plan.head(0.05), adapter)
        return await _open_read_close_async(plan, adapter)
    if plan.kind == "walk":
        await _walk_async(plan, adapter)  # warm-up: a whole walk
        return await _walk_async(plan, adapter)
    if plan.kind in BATCH_KINDS:
        await _batch_async(plan.head(0.05), adapter)
        return await _batch_async(plan, adapter)
    if plan.kind in FS_KINDS:
        await _fs_calls_async(plan.head(0.05), adapter)
        return await _fs_calls_async(plan, adapter)
    if plan.kind in FILE_OBJECT_KINDS:
        if plan.kind == "whole":
            await _whole_async(plan.head(0.05), adapter)
        return await FILE_OBJECT_RUNS[plan.kind](plan, adapter)

    write = plan.kind == "write"
    if adapter.handle_per_stream:
        handles = [await adapter.open(plan.files[s.file], write) for s in plan.streams]
        opened = handles
    else:
        opened = [await adapter.open(path, write) for path in plan.files]
        handles = [opened[s.file] for s in plan.streams]
    try:
        await _streams_async(plan.head(0.1), handles, adapter)
        return await _streams_async(plan, handles, adapter)
    finally:
        for handle in opened:
            await adapter.close(handle)


async def _streams_async(plan, handles, adapter):
    size, bad = plan.size, 0

    async def reader(handle, tag, offsets):
        nonlocal bad
        pread = adapter.pread
        for offset in offsets:
            data = await pread(handle, offset, size)
            if len(data) != size or data[:8] != header(tag, offset):
                bad += 1

    async def writer(handle, tag, offsets):
        nonlocal bad
        pwrite = adapter.pwrite
        for offset in offsets:
            if await pwrite(handle, offset, _payload(tag, offset, size)) != size:
                bad += 1

    if plan.kind == "write":
        jobs = [writer(h, plan.write_tag, s.offsets) for h, s in zip(handles, plan.streams)]
    else:
        jobs = [reader(h, plan.tags[s.file], s.offsets) for h, s in zip(handles, plan.streams)]
    wall, cpu = time.perf_counter(), time.process_time()
    if len(jobs) == 1:
        await jobs[0]
    else:
        await asyncio.gather(*jobs)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _check(bad, plan.kind)
    if plan.kind == "write":
        verify_writes(plan)
    return wall, cpu


async def _open_read_close_async(plan, adapter):
    size, bad = plan.size, 0
    wall, cpu = time.perf_counter(), time.process_time()
    for stream in plan.streams:
        handle = await adapter.open(plan.files[stream.file], False)
        data = await adapter.pread(handle, 0, size)
        await adapter.close(handle)
        if len(data) != size or data[:8] != header(plan.tags[stream.file], 0):
            bad += 1
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _check(bad, "open_read_close")
    return wall, cpu


async def _walk_async(plan, adapter):
    """adapter.walk(top) returns what it found: a list of (dirpath, dirnames, filenames)."""
    wall, cpu = time.perf_counter(), time.process_time()
    steps = await adapter.walk(plan.files[0])
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _check_walk(plan, steps)
    return wall, cpu


def _check_walk(plan, steps):
    names = sum(len(dirs) + len(files) for _, dirs, files in steps)
    _check(abs(names - plan.ops) + abs(len(steps) - WALK_DIRS - 1), "walk")


def _wrong(plan, index, got):
    """Whether a call gave back something else than the file's bytes (read_bytes) or its size
    (stat: the files are empty)."""
    if plan.kind in ("read_bytes", "open_read", "read_many"):
        return len(got) != plan.size or got[:8] != header(plan.tags[index], 0)
    if plan.kind in ("stat", "stat_many"):
        return got.st_size != 0
    return False


def _save_data(plan, index):
    return _payload(plan.tags[index], 0, plan.size)


async def _fs_calls_async(plan, adapter):
    """One call per stream's file, plan.in_flight at once: adapter.read_bytes(path),
    adapter.open_read(path) (open the file, read() it, close it), adapter.stat(path) or
    adapter.save(path, data) (write path + ".tmp", rename it to path, unlink path)."""
    bad = 0
    indexes = iter([s.file for s in plan.streams])
    call = getattr(adapter, plan.kind)  # read_bytes, open_read, stat or save

    async def worker():
        nonlocal bad
        for index in indexes:
            if plan.kind == "save":
                got = await call(plan.files[index], _save_data(plan, index))
            else:
                got = await call(plan.files[index])
            if _wrong(plan, index, got):
                bad += 1

    wall, cpu = time.perf_counter(), time.process_time()
    if plan.in_flight == 1:
        await worker()
    else:
        await asyncio.gather(*(worker() for _ in range(plan.in_flight)))
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _check(bad, plan.kind)
    _check_saved(plan)
    return wall, cpu


async def _batch_async(plan, adapter):
    """The streams' files in batches of BATCH_FILES, one batch after another, each in one call:
    adapter.read_many(paths) or adapter.stat_many(paths)."""
    indexes = [s.file for s in plan.streams]
    paths = [plan.files[index] for index in indexes]
    call = getattr(adapter, plan.kind)
    bad = 0
    wall, cpu = time.perf_counter(), time.process_time()
    for start in range(0, len(paths), BATCH_FILES):
        got = await call(paths[start : start + BATCH_FILES])
        # Checked and dropped batch by batch, as the synchronous loop checks and drops each file.
        bad += sum(_wrong(plan, index, one) for index, one in zip(indexes[start:], got))
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _check(bad, plan.kind)
    return wall, cpu


def _check_saved(plan):
    if plan.kind == "save":
        left = [path for path in plan.files if os.path.exists(path) or os.path.exists(path + ".tmp")]
        _check(len(left), "save (files left behind)")


async def _lines_async(plan, adapter):
    wall, cpu = time.perf_counter(), time.process_time()
    f = await adapter.open_file(plan.files[0], "r")
    count = length = 0
    try:
        async for line in f:
            count += 1
            length += len(line)
    finally:
        await adapter.close_file(f)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _check_lines(plan, count, length)
    return wall, cpu


def _check_lines(plan, count, length):
    if count != plan.ops or length != plan.ops * LINE:
        raise DataError(f"{count} lines of {length} characters, not {plan.ops} of {plan.ops * LINE}")


async def _whole_async(plan, adapter):
    size, bad = plan.size, 0
    open_file, close_file = adapter.open_file, adapter.close_file
    wall, cpu = time.perf_counter(), time.process_time()
    for stream in plan.streams:
        f = await open_file(plan.files[stream.file], "rb")
        try:
            data = await f.read()
        finally:
            await close_file(f)
        if len(data) != size or data[:8] != header(plan.tags[stream.file], 0):
            bad += 1
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _check(bad, "whole")
    return wall, cpu


async def _read_loop_async(plan, adapter):
    size, bad, reads = plan.size, 0, 0
    f = await adapter.open_file(plan.files[0], "rb")
    try:
        wall, cpu = time.perf_counter(), time.process_time()
        while data := await f.read(size):
            if data[:8] != header(0, reads * size):
                bad += 1
            reads += 1
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    finally:
        await adapter.close_file(f)
    _check(bad + abs(reads - plan.ops), "read_loop")
    return wall, cpu


def _write_chunk(plan):
    """What each write of a write_loop plan sends: blocks with headers of the plan's tag."""
    return b"".join(_payload(plan.write_tag, offset, BLOCK) for offset in range(0, plan.size, BLOCK))


def _check_write_loop(plan, chunk):
    """The written file holds the chunk once per write, and nothing else."""
    bad = 0
    with open(plan.files[0], "rb", buffering=0) as f:
        for _ in plan.streams[0].offsets:
            bad += f.read(plan.size) != chunk
        bad += f.read(1) != b""
    _check(bad, "write_loop")


async def _write_loop_async(plan, adapter):
    chunk = _write_chunk(plan)
    writes = len(plan.streams[0].offsets)
    # A first file, not timed, starts the threads and rings the writes use. It is removed before
    # the clock starts: the timed open makes a new file rather than free the pages of an old one.
    f = await adapter.open_file(plan.files[0], "wb")
    try:
        await f.write(chunk)
    finally:
        await adapter.close_file(f)
    os.unlink(plan.files[0])
    wall, cpu = time.perf_counter(), time.process_time()
    f = await adapter.open_file(plan.files[0], "wb")
    try:
        for _ in range(writes):
            await f.write(chunk)
    finally:
        await adapter.close_file(f)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _check_write_loop(plan, chunk)
    return wall, cpu


FILE_OBJECT_RUNS = {"lines": _lines_async, "whole": _whole_async, "read_loop": _read_loop_async,
                    "write_loop": _write_loop_async}


# -- the synchronous limit ----------------------------------------------------------------------


def run_sync(plan):
    """Runs `plan` as a plain os.pread/os.pwrite loop, one operation after another (there is
    nothing to overlap without threads). Same warm-up, timing and checks as run_async."""
    if plan.kind == "open_read_close":
        _open_read_close_sync(plan.head(0.05))
        return _open_read_close_sync(plan)
    if plan.kind == "walk":
        _walk_sync(plan)
        return _walk_sync(plan)
    if plan.kind in FS_KINDS:
        _fs_calls_sync(plan.head(0.05))
        return _fs_calls_sync(plan)
    if plan.kind in FILE_OBJECT_KINDS:
        return _file_objects_sync(plan)
    flags = os.O_RDWR if plan.kind == "write" else os.O_RDONLY
    fds = [os.open(path, flags) for path in plan.files]
    try:
        _streams_sync(plan.head(0.1), fds)
        return _streams_sync(plan, fds)
    finally:
        for fd in fds:
            os.close(fd)


def _streams_sync(plan, fds):
    size, bad = plan.size, 0
    pread, pwrite = os.pread, os.pwrite
    wall, cpu = time.perf_counter(), time.process_time()
    if plan.kind == "write":
        tag = plan.write_tag
        for stream in plan.streams:
            fd = fds[stream.file]
            for offset in stream.offsets:
                if pwrite(fd, _payload(tag, offset, size), offset) != size:
                    bad += 1
    else:
        for stream in plan.streams:
            fd, tag = fds[stream.file], plan.tags[stream.file]
            for offset in stream.offsets:
                data = pread(fd, size, offset)
                if len(data) != size or data[:8] != header(tag, offset):
                    bad += 1
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _check(bad, plan.kind)
    if plan.kind == "write":
        verify_writes(plan)
    return wall, cpu


def _open_read_close_sync(plan):
    size, bad = plan.size, 0
    wall, cpu = time.perf_counter(), time.process_time()
    for stream in plan.streams:
        fd = os.open(plan.files[stream.file], os.O_RDONLY)
        data = os.pread(fd, size, 0)
        os.close(fd)
        if len(data) != size or data[:8] != header(plan.tags[stream.file], 0):
            bad += 1
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _check(bad, "open_read_close")
    return wall, cpu


def _walk_sync(plan):
    wall, cpu = time.perf_counter(), time.process_time()
    steps = list(os.walk(plan.files[0]))
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _check_walk(plan, steps)
    return wall, cpu


def sync_read_bytes(path):
    with open(path, "rb", buffering=0) as f:
        return f.read()


def sync_open_read(path):
    with open(path, "rb") as f:
        return f.read()


def sync_save(path, data):
    with open(path + ".tmp", "wb", buffering=0) as f:
        f.write(data)
    os.rename(path + ".tmp", path)
    os.unlink(path)


def _fs_calls_sync(plan):
    bad = 0
    call = {"read_bytes": sync_read_bytes, "open_read": sync_open_read, "stat": os.stat, "save": sync_save,
            "read_many": sync_open_read, "stat_many": os.stat}[plan.kind]
    wall, cpu = time.perf_counter(), time.process_time()
    for stream in plan.streams:
        index = stream.file
        got = call(plan.files[index], _save_data(plan, index)) if plan.kind == "save" else call(plan.files[index])
        if _wrong(plan, index, got):
            bad += 1
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    _check(bad, plan.kind)
    _check_saved(plan)
    return wall, cpu


def _file_objects_sync(plan):
    """The file-object workloads with the built-in open(), for the synchronous limit."""
    bad = 0
    if plan.kind == "write_loop":
        chunk = _write_chunk(plan)
        if os.path.exists(plan.files[0]):
            os.unlink(plan.files[0])
    wall, cpu = time.perf_counter(), time.process_time()
    if plan.kind == "write_loop":
        with open(plan.files[0], "wb") as f:
            for _ in plan.streams[0].offsets:
                f.write(chunk)
    elif plan.kind == "lines":
        count = length = 0
        with open(plan.files[0]) as f:
            for line in f:
                count += 1
                length += len(line)
    elif plan.kind == "whole":
        for stream in plan.streams:
            with open(plan.files[stream.file], "rb") as f:
                data = f.read()
            if len(data) != plan.size or data[:8] != header(plan.tags[stream.file], 0):
                bad += 1
    else:
        reads = 0
        with open(plan.files[0], "rb") as f:
            while data := f.read(plan.size):
                bad += data[:8] != header(0, reads * plan.size)
                reads += 1
        bad += abs(reads - plan.ops)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    if plan.kind == "lines":
        _check_lines(plan, count, length)
    elif plan.kind == "write_loop":
        _check_write_loop(plan, chunk)
    _check(bad, plan.kind)
    return wall, cpu


def make_plan(key, root, seed, quick):
    """The plan of workload `key` for one round: the same seed gives every library the same offsets."""
    return BY_KEY[key].make(root, random.Random(f"{seed}:{key}"), quick)
