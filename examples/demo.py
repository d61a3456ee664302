"""A short tour of vorrel: a text and a binary file through `vorrel.open`, then the engine
`vorrel.AsyncFile` writing a file with many writes in flight and reading it back; it reports which
backend served them and how fast."""

import asyncio
import os
import tempfile
import time

import vorrel

BLOCK = 4096
BLOCKS = 4096  # 16 MiB


async def with_open(tmp):
    """vorrel.open: the built-in open() for coroutines."""
    notes = os.path.join(tmp, "notes.txt")
    async with vorrel.open(notes, "w") as f:
        await f.write("first line\n")
        await f.writelines(["second\n", "third\n"])
    async with vorrel.open(notes) as f:
        lines = [line async for line in f]
    print(f"vorrel.open, text: wrote and read back {lines}")

    data = os.path.join(tmp, "data.bin")
    async with vorrel.open(data, "w+b") as f:
        await f.write(bytes(range(256)) * 16)
        await f.seek(0)
        head = await f.read(4)
        blocks = await asyncio.gather(*(f.read_at(512, i * 512) for i in range(8)))  # 8 in flight
        await f.fsync()
    ok = head == bytes(range(4)) and b"".join(blocks) == bytes(range(256)) * 16
    print(f"vorrel.open, binary: read {len(head)} bytes, then {len(blocks)} blocks of 512 in flight "
          f"at once, data {'verified' if ok else 'CORRUPT'}")
    try:
        await vorrel.open(os.path.join(tmp, "missing.txt"))
    except FileNotFoundError as exc:
        print(f"vorrel.open, a missing file: {type(exc).__name__}: {exc}")
    return ok


async def with_engine(tmp):
    """vorrel.AsyncFile: the engine underneath, whose calls each return a future."""
    path = os.path.join(tmp, "demo.bin")
    payload = [os.urandom(BLOCK) for _ in range(64)]

    f = vorrel.AsyncFile(path, "w")
    started = time.perf_counter()
    # Issue all writes without awaiting: each reserves its own range at submission.
    written = await asyncio.gather(*(f.write(payload[i % 64]) for i in range(BLOCKS)))
    await f.flush()
    await f.close()
    write_s = time.perf_counter() - started

    f = vorrel.AsyncFile(path, "rb")
    started = time.perf_counter()
    reads = await asyncio.gather(*(f.read(BLOCK) for _ in range(BLOCKS)))
    read_s = time.perf_counter() - started
    await f.close()

    ok = all(block == payload[i % 64] for i, block in enumerate(reads))
    mib = BLOCKS * BLOCK / 2**20
    print(f"AsyncFile: wrote {sum(written)} bytes in {BLOCKS} writes: {mib / write_s:.0f} MiB/s")
    print(f"AsyncFile: read {sum(map(len, reads))} bytes in {BLOCKS} reads: {mib / read_s:.0f} MiB/s, "
          f"{BLOCKS / read_s:.0f} reads/s, data {'verified' if ok else 'CORRUPT'}")
    return ok


async def main():
    info = vorrel.get_backend_info()
    print(f"vorrel {vorrel.__version__}, backend: {info['backend']} ({info['description']})")
    with tempfile.TemporaryDirectory() as tmp:
        ok = await with_open(tmp)
        ok = await with_engine(tmp) and ok
    if not ok:
        raise SystemExit(1)


if __name__ == "__main__":
    asyncio.run(main())
