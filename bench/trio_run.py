"""vorrel under trio against trio's own file API, on two workloads of run.py:

- lines: `async for line in f` over a text file of 80-character lines (one operation = one
  line); vorrel.open against trio.open_file, whose every line is a trip to a worker thread;
- read_bytes_qd1: 1,000 files of 4 KiB read whole, one at a time; vorrel.read_bytes against
  trio.Path.read_bytes.

The files are made in a new directory under /tmp (removed afterwards) and read once before
anything is timed, so the page cache is warm; every result is checked. Each workload runs
`--rounds` times in a fresh trio.run per round; the best round counts. Run it after
`VORREL_EXTRAS=test bash scripts/setup.sh` (trio comes with the test extra):

    .venv/bin/python bench/trio_run.py
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time
from typing import Awaitable, Callable, Dict, List, Tuple

import trio

import vorrel

LINE = 80
TINY = 4096
TINY_COUNT = 1000


def _make_files(root: str, lines_size: int) -> Tuple[str, List[str]]:
    lines_path = os.path.join(root, "lines.txt")
    with open(lines_path, "w") as f:
        for i in range(lines_size // LINE):
            f.write(f"{i:>{LINE - 1}}\n")
    tiny = []
    for i in range(TINY_COUNT):
        path = os.path.join(root, f"tiny_{i}")
        with open(path, "wb") as f:
            f.write(i.to_bytes(4, "little") * (TINY // 4))
        tiny.append(path)
    for path in [lines_path, *tiny]:
        with open(path, "rb") as f:
            f.read()
    return lines_path, tiny


async def _lines_vorrel(path: str) -> int:
    count = 0
    async with vorrel.open(path) as f:
        async for line in f:
            count += len(line) == LINE
    return count


async def _lines_trio(path: str) -> int:
    count = 0
    async with await trio.open_file(path) as f:
        async for line in f:
            count += len(line) == LINE
    return count


async def _read_bytes_vorrel(paths: List[str]) -> int:
    good = 0
    for i, path in enumerate(paths):
        data = await vorrel.read_bytes(path)
        good += data[:4] == i.to_bytes(4, "little") and len(data) == TINY
    return good


async def _read_bytes_trio(paths: List[str]) -> int:
    good = 0
    for i, path in enumerate(paths):
        data = await trio.Path(path).read_bytes()
        good += data[:4] == i.to_bytes(4, "little") and len(data) == TINY
    return good


def _best_rate(work: Callable[[], Awaitable[int]], expected: int, rounds: int) -> float:
    best = 0.0
    for _ in range(rounds):
        async def timed() -> Tuple[int, float]:
            started = time.perf_counter()
            done = await work()
            return done, time.perf_counter() - started

        done, seconds = trio.run(timed)
        if done != expected:
            raise SystemExit(f"wrong results: {done} of {expected} checked")
        best = max(best, expected / seconds)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--lines-mib", type=int, default=8, help="size of the lines file (default 8 MiB)")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="vorrel-trio-bench-")
    try:
        lines_path, tiny = _make_files(root, args.lines_mib << 20)
        line_count = (args.lines_mib << 20) // LINE
        plans: Dict[str, Tuple[int, Callable[[], Awaitable[int]], Callable[[], Awaitable[int]]]] = {
            "lines": (line_count, lambda: _lines_vorrel(lines_path), lambda: _lines_trio(lines_path)),
            "read_bytes_qd1": (TINY_COUNT, lambda: _read_bytes_vorrel(tiny), lambda: _read_bytes_trio(tiny)),
        }
        backend = vorrel.get_backend_info()["backend"]
        print(f"vorrel ({backend}) under trio {trio.__version__}, Python {sys.version.split()[0]}, "
              f"best of {args.rounds} rounds")
        print(f"{'workload':<16}{'vorrel ops/s':>14}{'trio ops/s':>14}{'ratio':>9}")
        for name, (expected, ours, theirs) in plans.items():
            vorrel_rate = _best_rate(ours, expected, args.rounds)
            trio_rate = _best_rate(theirs, expected, args.rounds)
            print(f"{name:<16}{vorrel_rate:>14,.0f}{trio_rate:>14,.0f}{vorrel_rate / trio_rate:>8.1f}x")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
