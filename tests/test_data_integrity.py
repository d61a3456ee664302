"""Nothing written is lost and nothing read is wrong: files without a usable size (/proc files,
devices, pipes, FIFOs) read as the built-in open() reads them, appends of several descriptors
and of many unawaited writes land whole and in issue order, a flush covers the writes issued
before it, a failed allocation leaves the position where it was, and descriptors are not
inherited by programs this process executes."""

import asyncio
import errno
import json
import os
import subprocess
import sys
import threading

import pytest

import _vorrel
from conftest import fds_of, outcome, repeats, run_python

AsyncFile = _vorrel.AsyncFile


def builtin_read(path, size=-1):
    with open(path, "rb", buffering=0) as plain:
        return plain.read() if size < 0 else plain.read(size)


# --- files whose size says nothing about their content --------------------------------------

STABLE_PROC_FILES = ["/proc/version", "/proc/self/cmdline", "/proc/self/environ", "/proc/self/maps"]


@pytest.mark.parametrize("path", STABLE_PROC_FILES)
def test_proc_files_read_whole(run, path):
    """st_size is 0 for /proc files: reads go to the end of file as the built-in open() does,
    in one call or in pieces, and the position follows what was read."""
    expected = builtin_read(path)
    assert expected

    async def main():
        whole = await AsyncFile(path, "rb").read()
        f = AsyncFile(path, "rb")
        head = await f.read(5)
        after_head = await f.seek(0, 1)
        rest = await f.read(-1)
        at_end = await f.read(-1)
        return whole, head, after_head, rest, at_end, await f.seek(0, 1)

    whole, head, after_head, rest, at_end, end = run(main())
    if path.endswith("maps"):  # this process's own mappings move while it reads them
        assert whole.startswith(expected[:20]) and len(whole) > 100
        return
    assert whole == expected
    assert (head, after_head) == (expected[:5], 5)
    assert rest == expected[5:]
    assert (at_end, end) == (b"", len(expected))


def test_proc_status_names_this_process(run):
    async def main():
        return await AsyncFile("/proc/self/status", "r").read()

    data = run(main())
    assert data.startswith(b"Name:") and f"\nPid:\t{os.getpid()}\n".encode() in data


@pytest.mark.parametrize(
    "path, size, check",
    [
        ("/dev/zero", 4096, lambda data: data == bytes(4096)),
        ("/dev/zero", 200_000, lambda data: data == bytes(200_000)),
        ("/dev/urandom", 4096, lambda data: len(data) == 4096 and data != bytes(4096)),
        ("/dev/null", 4096, lambda data: data == b""),
        ("/dev/null", -1, lambda data: data == b""),
    ],
)
def test_character_devices_read_what_they_give(run, path, size, check):
    async def main():
        return await AsyncFile(path, "rb").read(size)

    assert check(run(main()))


def make_pipe(kind, tmp_path):
    """(path that opens the read side, the writer's descriptor, a descriptor to close once the
    path is open or None): a FIFO whose writer end is open already (O_RDWR never blocks, so
    opening the FIFO never waits), or an anonymous pipe reached through /proc/self/fd."""
    if kind == "fifo":
        path = str(tmp_path / "fifo")
        os.mkfifo(path)
        return path, os.open(path, os.O_RDWR), None
    r, w = os.pipe()
    return f"/proc/self/fd/{r}", w, r


def open_reader(kind, tmp_path):
    path, writer, spare = make_pipe(kind, tmp_path)
    f = AsyncFile(path, "rb")
    if spare is not None:
        os.close(spare)
    return f, writer


PIPE_PAYLOADS = {
    "small": b"waiting in the pipe\n",
    "larger than the pipe": bytes(range(256)) * 2048,  # 512 KiB: written while being read
}


@pytest.mark.parametrize("kind", ["fifo", "pipe"])
@pytest.mark.parametrize("payload", PIPE_PAYLOADS, ids=list(PIPE_PAYLOADS))
@pytest.mark.parametrize("size", [-1, 7])
def test_pipes_and_fifos_read_their_data(run, tmp_path, kind, payload, size):
    """Data waiting in a pipe or FIFO is read, never dropped: up to `size` bytes, or to end of
    file (the writer's close) for a negative size, however much that is."""
    data = PIPE_PAYLOADS[payload]
    f, writer = open_reader(kind, tmp_path)
    feeder = threading.Thread(target=lambda: (os.write(writer, data), os.close(writer)))
    feeder.start()

    async def main():
        first = await f.read(size)
        rest = await f.read(-1)
        await f.close()
        return first, rest

    first, rest = run(main())
    feeder.join()
    expected_first = data if size < 0 else data[:size]
    assert first == expected_first
    assert first + rest == data


@pytest.mark.parametrize("kind", ["fifo", "pipe"])
@pytest.mark.parametrize("mode", ["wb", "ab", "r+"])
def test_writes_to_pipes_and_fifos_arrive(run, tmp_path, kind, mode):
    """A pipe has no position: writes go into it in issue order (the thread pool used to fail
    them with ESPIPE)."""
    if kind == "fifo":
        path = str(tmp_path / "fifo")
        os.mkfifo(path)
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    else:
        reader, w = os.pipe()
        path = f"/proc/self/fd/{w}"
    f = AsyncFile(path, mode)
    if kind == "pipe":
        os.close(w)
    chunks = [b"%03d;" % i for i in range(50)]

    async def main():
        counts = await asyncio.gather(*(f.write(chunk) for chunk in chunks))
        await f.close()
        return counts

    assert run(main()) == [4] * 50
    got = os.read(reader, 1 << 16)
    os.close(reader)
    assert got == b"".join(chunks)


@pytest.mark.parametrize("kind", ["fifo", "pipe"])
def test_close_ends_a_read_that_waits_for_a_silent_writer(run, tmp_path, kind):
    """Closing a file whose read waits on an empty pipe returns, and the read fails with
    ECANCELED rather than stay pending forever."""
    _vorrel.configure({"close_timeout_ms": 100})
    f, writer = open_reader(kind, tmp_path)

    async def main():
        read = f.read(10)
        await asyncio.sleep(0)
        assert not read.done()
        await f.close()
        return await outcome(read)

    got = run(main())
    os.close(writer)
    assert got[0] is OSError and got[1][0] == errno.ECANCELED


# --- reads the page cache holds only in part ---------------------------------------------------

MIB = 1 << 20
# (offset, size) on a 4 MiB file whose first half is cached and whose second half was dropped
# from the cache: wholly cached, across the boundary, wholly uncached, larger than what is copied
# without a worker, and past the end of the file.
PARTLY_CACHED_READS = [
    (4096, 65536),
    (2 * MIB - 6000, 12000),
    (3 * MIB + 17, 300000),
    (MIB, 2 * MIB + 5),
    (4 * MIB - 1000, 65536),
]


@pytest.mark.parametrize("offset, size", PARTLY_CACHED_READS)
def test_reads_partly_in_the_page_cache_join_in_order(run, data_file, offset, size):
    """What one read gets from the cache and what the rest of it waits for come back as one
    result, in file order, whether it is read at an offset or from the position."""
    content = os.urandom(4 * MIB)
    path = data_file(content)
    expected = content[offset : offset + size]

    async def main():
        f = AsyncFile(path, "rb")
        try:
            fd = os.open(path, os.O_RDONLY)
            try:
                os.fsync(fd)  # dirty pages cannot be dropped
                os.posix_fadvise(fd, 2 * MIB, 0, os.POSIX_FADV_DONTNEED)
                by_offset = await f.read_at(size, offset)
                os.posix_fadvise(fd, 2 * MIB, 0, os.POSIX_FADV_DONTNEED)
                await f.seek(offset)
                from_position = await f.read(size)
            finally:
                os.close(fd)
            return by_offset, from_position, await f.seek(0, 1)
        finally:
            await f.close()

    by_offset, from_position, position = run(main())
    assert by_offset == expected
    assert from_position == expected
    assert position == offset + len(expected)


# --- appends -----------------------------------------------------------------------------------

APPEND_PAIRS = [("a", "a"), ("a+", "a+"), ("ab", "a+"), ("a+", "wa")]


@pytest.mark.parametrize("first_mode, second_mode", APPEND_PAIRS)
def test_appends_of_two_descriptors_never_overwrite_each_other(run, data_file, first_mode, second_mode):
    """Two handles append 200 records each, issued alternately and not awaited: all 400 land
    whole (the kernel places each append at the end, as for the built-in open())."""
    path = data_file(b"")
    first, second = AsyncFile(path, first_mode), AsyncFile(path, second_mode)

    async def main():
        writes = []
        for i in range(200):
            writes.append(first.write(b"first %05d\n" % i))
            writes.append(second.write(b"second %05d\n" % i))
        await asyncio.gather(*writes)
        await first.close()
        await second.close()

    run(main())
    lines = open(path, "rb").read().splitlines()
    assert sorted(lines) == sorted([b"first %05d" % i for i in range(200)] + [b"second %05d" % i for i in range(200)])


@pytest.mark.parametrize("mode", ["a", "a+", "wa", "xa"])
@pytest.mark.parametrize("workers", [0, 16])
def test_appends_land_in_issue_order(run, data_file, mode, workers):
    """2,000 appends issued without awaiting land in the order they were issued, whatever the
    number of worker threads."""
    _vorrel.configure({"io_worker_count": workers})
    path = data_file(b"start\n")
    f = AsyncFile(path, mode)
    lines = [b"%05d %s\n" % (i, b"." * (i % 37)) for i in range(2000)]

    async def main():
        counts = await asyncio.gather(*(f.write(line) for line in lines))
        position = await f.seek(0, 1)
        await f.close()
        return counts, position

    counts, position = run(main())
    assert counts == [len(line) for line in lines]
    expected = (b"" if mode == "wa" else b"start\n") + b"".join(lines)
    assert open(path, "rb").read() == expected
    assert position == len(expected)


# --- flush -------------------------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["wb", "r+", "ab"])
def test_flush_covers_the_writes_issued_before_it(run, data_file, backend, mode):
    """After 64 writes of 1 MiB not awaited (a share of them in the runs that repeat the suite),
    flush() resolves only once all of them are in the file. On the thread pool the fsync runs on a
    worker, not on the loop's thread inside the call: the future is not done when flush()
    returns."""
    path = data_file(b"")
    f = AsyncFile(path, mode)
    blocks = [bytes([i]) * (1 << 20) for i in range(repeats(64))]

    async def main():
        writes = [f.write(block) for block in blocks]
        flush = f.flush()
        done_at_once = flush.done()
        assert await flush is None
        on_disk = open(path, "rb").read()
        later = f.write(b"after")
        await asyncio.gather(*writes, later)
        await f.close()
        return done_at_once, on_disk

    done_at_once, on_disk = run(main())
    assert on_disk == b"".join(blocks)
    if backend == "thread_pool":
        assert not done_at_once


def test_flushes_between_writes_each_cover_their_own_writes(run, data_file):
    """Writes and flushes interleaved without awaiting: when each flush resolves (at once, or
    later), every write issued before it is in the file."""
    path = data_file(b"")
    f = AsyncFile(path, "wb")
    seen = []

    def check(fut, expected_size):
        seen.append((fut.result(), os.path.getsize(path) >= expected_size))

    async def main():
        futs = []
        for i in range(20):
            futs += [f.write(bytes([i]) * 100_000) for _ in range(3)]
            flush = f.flush()
            if flush.done():
                check(flush, (i + 1) * 300_000)
            else:
                flush.add_done_callback(lambda fut, size=(i + 1) * 300_000: check(fut, size))
            futs.append(flush)
        await asyncio.gather(*futs)
        await f.close()

    run(main())
    assert seen == [(None, True)] * 20


# --- allocation failures -----------------------------------------------------------------------

MEMORY_PROGRAM = """
    import asyncio, json, os, resource, sys, tempfile
    import _vorrel

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    async def main(path):
        f = _vorrel.AsyncFile(path, "r+")
        big = bytes(300 << 20)  # made before the limit: only the file's copy of it fails
        await f.write(b"0123456789")  # binds, starts the workers or the ring
        results = {}
        limit = address_space() + (150 << 20)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
        try:
            for name, call in [("read", lambda: f.read(-1)), ("write", lambda: f.write(big))]:
                try:
                    call()
                    results[name] = "no error"
                except MemoryError:
                    results[name] = "MemoryError"
                results[name + " position"] = await f.seek(0, 1)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        results["next write"] = await f.write(b"!")
        await f.close()
        with open(path, "rb") as plain:
            results["head"] = plain.read(12).decode()
        zero = _vorrel.AsyncFile("/dev/zero", "rb")
        await zero.read(3)
        try:
            zero.read(1 << 46)
            results["device"] = "no error"
        except MemoryError:
            results["device"] = "MemoryError"
        results["device position"] = await zero.seek(0, 1)
        await zero.close()
        return results

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big")
        with open(path, "wb") as f:
            f.truncate(512 << 20)
        print(json.dumps(asyncio.run(main(path))))
"""


@pytest.mark.skipif(bool(os.environ.get("VORREL_SANITIZED")), reason="sanitizer runtimes reserve the address space")
def test_a_failed_allocation_leaves_the_position_unchanged():
    """A read(-1) of 512 MiB and a 300 MiB write that cannot get their buffer raise MemoryError
    and leave the position where it was, so the next write lands where it should."""
    proc = run_python(MEMORY_PROGRAM, timeout=120)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert got == {
        "read": "MemoryError",
        "read position": 10,
        "write": "MemoryError",
        "write position": 10,
        "next write": 1,
        "head": "0123456789!\0",
        "device": "MemoryError",
        "device position": 3,
    }


# --- descriptors and exec ----------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["rb", "wb", "ab", "r+", "a+"])
def test_descriptors_are_not_inherited_by_executed_programs(data_file, mode):
    """A program started with close_fds=False sees none of the files open in this process."""
    path = data_file(b"content")
    f = AsyncFile(path, mode)
    (fd,) = fds_of(path)
    probe = f"import os\ntry:\n    os.fstat({fd})\n    print('inherited')\nexcept OSError:\n    print('closed')"
    proc = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, close_fds=False, timeout=60)
    f.close()
    assert proc.stdout.strip() == "closed", proc.stderr
