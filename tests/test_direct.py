"""Files opened with O_DIRECT: reads of any offset and size, into bytes or a caller's buffer,
give the file's bytes, though the kernel takes only aligned transfers into aligned memory."""

import array
import asyncio
import mmap
import os

import pytest

import vorrel

MIB = 1 << 20
SIZE = 3 * MIB + 1234  # not a whole number of blocks: the last read is short


def pattern(size):
    period = bytes((i * 7 + 3) % 251 for i in range(251))
    return (period * (size // 251 + 1))[:size]


CONTENT = pattern(SIZE)


@pytest.fixture
def direct_file(tmp_path):
    """A descriptor opened with O_DIRECT for reading a file of CONTENT."""
    path = tmp_path / "data"
    path.write_bytes(CONTENT)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    except OSError as exc:
        pytest.skip(f"no direct I/O on this filesystem: {exc}")
    return fd


# (size, offset): aligned or not, within the file, across its end, past it.
READS = [(4096, 0), (100, 5), (MIB, 4096), (MIB + 3, 77), (10_000, SIZE - 500), (5000, SIZE + 10), (1, SIZE - 1)]


@pytest.mark.parametrize("size, offset", READS)
def test_direct_reads_give_the_files_bytes(run, direct_file, size, offset):
    """read_at, read_at_into (a page-aligned mmap and an unaligned bytearray slice), and reads
    after bytes already in hand, at any offset and size."""

    async def main():
        async with vorrel.open(direct_file, "rb") as f:
            results = [await f.read_at(size, offset)]
            for target in (mmap.mmap(-1, size), memoryview(bytearray(size + 1))[1:]):
                n = await f.read_at_into(target, offset)
                results.append(bytes(target[:n]))
            results.append(await f._engine._read_at_after(b"head", size, offset))
            return results

    expected = CONTENT[offset : offset + size]
    assert run(main()) == [expected, expected, expected, b"head" + expected]


def test_a_direct_file_reads_as_a_buffered_one(run, direct_file):
    """The file object's reads (buffered, to the end, readinto, lines) and many positional reads
    in flight at once, as the built-in reads the same file."""
    offsets = [(i * 7919) % SIZE for i in range(100)]

    async def main():
        async with vorrel.open(direct_file, "rb") as f:
            first = [await f.read(10), await f.read(5000), await f.readline()]
            rest = await f.read()
            await f.seek(3)
            target = array.array("b", bytes(2 * MIB))
            n = await f.readinto(target)
            many = await asyncio.gather(*(f.read_at(4097, at) for at in offsets))
            return first, rest, n, target.tobytes(), many, await f.tell()

    first, rest, n, into, many, position = run(main())
    line_end = CONTENT.index(b"\n", 5010) + 1 if b"\n" in CONTENT[5010:] else SIZE
    assert first == [CONTENT[:10], CONTENT[10:5010], CONTENT[5010:line_end]]
    assert rest == CONTENT[line_end:]
    assert (n, into) == (2 * MIB, CONTENT[3 : 3 + 2 * MIB])
    assert many == [CONTENT[at : at + 4097] for at in offsets]
    assert position == 3 + 2 * MIB


@pytest.mark.parametrize("opener", [None, lambda name, flags: os.open(name, flags)], ids=["ring or workers", "opener"])
def test_open_direct_reads_with_o_direct(run, tmp_path, opener):
    """vorrel.open(..., direct=True) opens with O_DIRECT, through a given opener too, and its
    reads give the file's bytes."""
    import fcntl

    path = tmp_path / "data"
    path.write_bytes(CONTENT)

    async def main():
        async with vorrel.open(path, "rb", direct=True, opener=opener) as f:
            flags = fcntl.fcntl(f.fileno(), fcntl.F_GETFL)
            target = mmap.mmap(-1, MIB)
            return flags & os.O_DIRECT, await f.read(100), await f.readinto(target), target[:], await f.read()

    direct, head, n, into, rest = run(main())
    assert direct and head == CONTENT[:100] and n == MIB
    assert (into, rest) == (CONTENT[100 : 100 + MIB], CONTENT[100 + MIB :])


@pytest.mark.parametrize("mode", ["wb", "r+b", "ab", "r"])
def test_open_direct_only_reads_binary_files(tmp_path, mode):
    with pytest.raises(ValueError, match="direct=True needs a binary mode that only reads"):
        vorrel.open(tmp_path / "data", mode, direct=True)
