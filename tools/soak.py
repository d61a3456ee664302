"""Soak test: many loops, threads and files with mixed operations for a bounded time.

    python tools/soak.py [--seconds 120] [--threads 4]
    python tools/no_io_uring.py tools/soak.py --seconds 120     # thread-pool backend

Each worker thread runs event loops one after another (alternating asyncio and uvloop when it
is installed); each loop opens a handful of files and issues reads, writes, seeks, flushes and
closes, many of them without awaiting, and checks every byte against its own copy. At the end
it checks that threads, descriptors and memory came back to their baseline, and prints the
figures. Exits non-zero on any mismatch or leak.
"""

import argparse
import asyncio
import gc
import os
import random
import sys
import tempfile
import threading
import time

import vorrel

try:
    import uvloop
except ImportError:  # optional
    uvloop = None

BLOCK = 4096


def threads_now():
    return len(os.listdir("/proc/self/task"))


def fds_now():
    return len(os.listdir("/proc/self/fd"))


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.ops = 0
        self.loops = 0
        self.files = 0
        self.peak_threads = 0
        self.peak_fds = 0
        self.errors = []

    def add(self, ops=0, loops=0, files=0):
        with self.lock:
            self.ops += ops
            self.loops += loops
            self.files += files
            self.peak_threads = max(self.peak_threads, threads_now())
            self.peak_fds = max(self.peak_fds, fds_now())


async def exercise_file(path, rng, stats):
    """Random writes (many in flight), then reads (many in flight), checked against a model."""
    model = bytearray()
    # "w+" opens an existing file read-write without truncating it.
    os.close(os.open(path, os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o644))
    f = vorrel.AsyncFile(path, "w+")
    ops = 0
    for _ in range(rng.randint(1, 4)):
        start = rng.randrange(0, 64) * BLOCK
        count = rng.randint(1, 32)
        await f.seek(start)
        payloads = [rng.randbytes(rng.choice((1, 100, BLOCK, 3 * BLOCK))) for _ in range(count)]
        results = await asyncio.gather(*(f.write(p) for p in payloads))
        ops += count + 1
        at = start
        for p, n in zip(payloads, results):
            assert n == len(p), (n, len(p))
            if len(model) < at:
                model.extend(bytes(at - len(model)))
            model[at : at + len(p)] = p
            at += len(p)
    if rng.random() < 0.3:
        await f.flush()
        ops += 1
    await f.seek(0)
    size = rng.choice((BLOCK, 7000, 65536, 100_000))
    chunks = await asyncio.gather(*(f.read(size) for _ in range(len(model) // size + 2)))
    ops += len(chunks) + 1
    data = b"".join(chunks)
    if data != bytes(model):
        raise AssertionError(f"{path}: read back {len(data)} bytes, expected {len(model)}")
    await f.close()
    stats.add(ops=ops + 1, files=1)


async def one_loop(directory, rng, stats):
    names = [os.path.join(directory, f"f{rng.randrange(32)}") for _ in range(rng.randint(1, 6))]
    names = list(dict.fromkeys(names))  # one task per file: each checks its own model
    await asyncio.gather(*(exercise_file(n, rng, stats) for n in names))
    # Now and then leave operations in flight and drop the file: close must still be clean.
    if rng.random() < 0.2:
        g = vorrel.AsyncFile(names[0], "rb")
        for _ in range(8):
            g.read(BLOCK)
        del g
        stats.add(ops=8, files=1)


def worker(index, deadline, directory, stats, seed):
    rng = random.Random(seed * 1000 + index)
    own = os.path.join(directory, f"t{index}")
    os.mkdir(own)
    use_uvloop = False
    while time.monotonic() < deadline:
        try:
            loop = uvloop.new_event_loop() if (use_uvloop and uvloop) else asyncio.new_event_loop()
            try:
                loop.run_until_complete(asyncio.wait_for(one_loop(own, rng, stats), 60))
            finally:
                loop.close()
            stats.add(loops=1)
        except BaseException as exc:  # recorded and reported at the end
            stats.errors.append(f"thread {index}: {exc!r}")
            return
        use_uvloop = not use_uvloop


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    backend = vorrel.get_backend_info()["backend"]
    with tempfile.TemporaryDirectory(prefix="vorrel-soak-") as directory:
        # Warm up once so the baseline includes the interpreter's and the allocator's steady state.
        warm = Stats()
        worker(999, time.monotonic() + 3, directory, warm, args.seed)
        vorrel.cleanup()
        time.sleep(2.5)  # idle worker threads expire after two seconds
        gc.collect()
        base_threads, base_fds, base_rss = threads_now(), fds_now(), rss_kib()

        stats = Stats()
        deadline = time.monotonic() + args.seconds
        threads = [
            threading.Thread(target=worker, args=(i, deadline, directory, stats, args.seed))
            for i in range(args.threads)
        ]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started

        vorrel.cleanup()
        time.sleep(2.5)
        gc.collect()
        end_threads, end_fds, end_rss = threads_now(), fds_now(), rss_kib()

    growth_mib = (end_rss - base_rss) / 1024
    print(f"backend            {backend}")
    print(f"duration           {elapsed:.0f} s with {args.threads} threads")
    print(f"operations         {stats.ops} ({stats.ops / elapsed:.0f}/s)")
    print(f"event loops        {stats.loops}")
    print(f"files opened       {stats.files}")
    print(f"threads            baseline {base_threads}, peak {stats.peak_threads}, end {end_threads}")
    print(f"descriptors        baseline {base_fds}, peak {stats.peak_fds}, end {end_fds}")
    print(f"RSS                baseline {base_rss / 1024:.1f} MiB, end {end_rss / 1024:.1f} MiB "
          f"(growth {growth_mib:+.1f} MiB)")
    failures = list(stats.errors)
    if end_threads > base_threads:
        failures.append(f"threads did not return to baseline ({base_threads} -> {end_threads})")
    if end_fds > base_fds:
        failures.append(f"descriptors did not return to baseline ({base_fds} -> {end_fds})")
    if growth_mib > 32:
        failures.append(f"RSS grew by {growth_mib:.1f} MiB")
    for failure in failures:
        print("FAIL", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
