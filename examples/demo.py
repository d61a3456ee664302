"""A short tour of vorrel: write a file with many writes in flight, read it back, and report
which backend served it and how fast."""

import asyncio
import os
import tempfile
import time

import vorrel

BLOCK = 4096
BLOCKS = 4096  # 16 MiB


async def main():
    info = vorrel.get_backend_info()
    print(f"backend: {info['backend']} ({info['description']})")
    with tempfile.TemporaryDirectory() as tmp:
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
        print(f"wrote {sum(written)} bytes in {BLOCKS} writes: {mib / write_s:.0f} MiB/s")
        print(f"read {sum(map(len, reads))} bytes in {BLOCKS} reads: {mib / read_s:.0f} MiB/s, "
              f"{BLOCKS / read_s:.0f} reads/s, data {'verified' if ok else 'CORRUPT'}")
        if not ok:
            raise SystemExit(1)


if __name__ == "__main__":
    asyncio.run(main())
