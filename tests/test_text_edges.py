"""Text files at their edges, against the built-in open() for the same calls: cookies that carry
characters to skip, seeks before the first read, writes after reads, and reads from several
tasks or cut short by a cancellation, and arguments the built-in refuses."""

import asyncio
import os

import pytest

import vorrel
from test_open_model import async_outcome_of, outcome_of

# These tests also run under trio where the test command asks (see LOOP_KINDS in conftest.py).
pytestmark = pytest.mark.trio_too


def run_builtin(path, mode, steps, kwargs):
    results = []
    with open(path, mode, **kwargs) as f:
        for name, *args in steps:
            results.append(getattr(f, name)(*args))
    return results


async def run_vorrel(path, mode, steps, kwargs):
    results = []
    async with vorrel.open(path, mode, **kwargs) as f:
        for name, *args in steps:
            results.append(await getattr(f, name)(*args))
    return results


async def check_like_builtin(tmp_path, content, mode, steps, **kwargs):
    """Runs `steps` (method name, arguments) on a built-in file and on a vorrel file, each over
    its own copy of `content`: the results and the bytes left must be the same."""
    paths = [tmp_path / "builtin", tmp_path / "vorrel"]
    for path in paths:
        path.write_bytes(content)
    expected = run_builtin(paths[0], mode, steps, kwargs)
    got = await run_vorrel(paths[1], mode, steps, kwargs)
    assert got == expected, steps
    assert paths[1].read_bytes() == paths[0].read_bytes(), steps


def cookies(path, **kwargs):
    """The built-in's tell() after every character of the file."""
    with open(path, **kwargs) as f:
        told = [f.tell()]
        while f.read(1):
            told.append(f.tell())
    return told


# A lone "\r" is held back by the decoder until the next character tells whether "\n" follows;
# multibyte characters put fewer characters than bytes in a chunk.
SKIPPING_TEXTS = [
    ("ab\rcd\ref", "utf-8", None),
    ("a\r\rb\r", "utf-8", None),
    ("日本語テキスト\rabc\rdef", "utf-8", None),
    ("日本語\r\n\rxy\r", "utf-8", None),
    ("ab\rcd\r\nef", "utf-8", ""),
    ("żółw\rab", "utf-16", None),
]


@pytest.mark.parametrize("text, encoding, newline", SKIPPING_TEXTS)
def test_tell_after_seek_to_a_cookie_is_the_builtins(run, tmp_path, text, encoding, newline):
    # Whatever was read before the seek, tell() after it and after a short read gives the
    # built-in's cookie, so that seek(tell()) skips nothing.
    source = tmp_path / "source"
    source.write_bytes(text.encode(encoding))
    kwargs = {"encoding": encoding, "newline": newline}
    told = cookies(source, **kwargs)

    async def main():
        for before in (0, 3, len(text)):
            for cookie in told:
                for after in (0, 1, 2):
                    steps = [("read", before), ("seek", cookie), ("read", after), ("tell",)]
                    with open(source, **kwargs) as f:
                        for name, *args in steps:
                            getattr(f, name)(*args)
                        steps += [("seek", f.tell()), ("read",)]
                    await check_like_builtin(tmp_path, source.read_bytes(), "r", steps, **kwargs)

    run(main())


BOM_ENCODINGS = ["utf-16", "utf-32", "utf-8-sig"]


@pytest.mark.parametrize("encoding", BOM_ENCODINGS)
@pytest.mark.parametrize(
    "mode, first",
    [
        ("r", []),
        ("r+", [("seek", 0, 2)]),
        ("r+", [("write", "")]),
        ("r+", [("seek", 0, 2), ("write", "Z"), ("flush",)]),
        ("a+", []),
        ("a+", [("write", "Z"), ("flush",)]),
    ],
)
def test_seek_to_a_cookie_before_any_read(run, tmp_path, encoding, mode, first):
    # The decoder takes the cookie's state though nothing was read yet: no byte-order mark is
    # looked for in the middle of the file, and a U+FEFF there is a character.
    source = tmp_path / "source"
    with open(source, "w", encoding=encoding) as f:
        f.write("ab\ufeffcd\ufeff\r\nxy")
    told = cookies(source, encoding=encoding)

    async def main():
        for cookie in told:
            steps = first + [("seek", cookie), ("read",), ("seek", cookie), ("readline",), ("tell",)]
            await check_like_builtin(tmp_path, source.read_bytes(), mode, steps, encoding=encoding)

    run(main())


@pytest.mark.parametrize("encoding, char", [("utf-8", "x"), ("utf-8", "é"), ("utf-16-le", "x"), ("latin-1", "x")])
@pytest.mark.parametrize("size", [1, 100, 8192, 9000, 20000])
@pytest.mark.parametrize("then", [[("write", "Z"), ("tell",)], [("truncate",), ("tell",)], [("readline",), ("write", "Z")]])
def test_write_and_truncate_after_a_read(run, tmp_path, encoding, char, size, then):
    # The bytes read ahead of the characters returned are those of the built-in, which decide
    # where a following write lands and where truncate() cuts.
    content = ((char * 99 + "\n") * 400).encode(encoding)
    steps = [("read", size)] + then + [("flush",)]
    run(check_like_builtin(tmp_path, content, "r+", steps, encoding=encoding))


class GatedReads:
    """Stands between a text file and its binary file: every read brings at most `step` bytes
    (as a pipe does), and the read numbered `stop_at` waits until it is cancelled."""

    def __init__(self, f, step, stop_at):
        self.read1 = f.buffer.read1
        self.step = step
        self.stop_at = stop_at
        self.count = 0
        self.reached = asyncio.Event()
        f.buffer.read1 = self

    async def __call__(self, size):
        self.count += 1
        if self.count == self.stop_at:
            self.reached.set()
            await asyncio.get_running_loop().create_future()
        return await self.read1(min(size, self.step))


# A long line whose end is several reads away, and lines with every kind of ending.
LONG_TEXT = "x" * 30000 + "é\r\n" + "".join(f"line {i}\r\nnext {i}\rlast {i}\n" for i in range(500))


@pytest.mark.parametrize("newline", [None, "", "\r\n"])
@pytest.mark.parametrize(
    "first, call",
    [
        # Inside the long line, and after it, where whole lines come before the cancellation.
        (("read", 3), ("readline",)),
        (("read", 3), ("readline", 20000)),
        (("read", 3), ("read", 25000)),
        (("read", 3), ("readlines",)),
        (("readline",), ("readlines",)),
        (("readline",), ("readlines", 20000)),
        (("readline",), ("read", 25000)),
    ],
)
@pytest.mark.parametrize("stop_at", [1, 2, 3])
@pytest.mark.asyncio_only
def test_cancelled_read_leaves_its_text_to_the_next(run, tmp_path, newline, first, call, stop_at):
    # The text of the reads done before the cancellation is not lost: the file reads on from
    # where the cancelled call started, and tell() still says where that is.
    path = tmp_path / "text"
    path.write_bytes(LONG_TEXT.encode("utf-8"))
    kwargs = {"encoding": "utf-8", "newline": newline}
    steps = [first, ("tell",), ("readline",), ("read", 3), ("tell",), ("read",)]
    expected = run_builtin(path, "r", steps, kwargs)

    async def main():
        async with vorrel.open(path, **kwargs) as f:
            results = [await getattr(f, first[0])(*first[1:])]
            gate = GatedReads(f, 5000, stop_at)
            task = asyncio.ensure_future(getattr(f, call[0])(*call[1:]))
            await asyncio.wait_for(gate.reached.wait(), 10)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            gate.stop_at = 0
            return results + [await getattr(f, name)(*args) for name, *args in steps[1:]]

    assert run(main()) == expected


async def next_line(f):
    try:
        return await f.__anext__()
    except StopAsyncIteration:
        return ""


# (call, what arrives before it times out, what arrives after, what three more calls give).
PIPE_TIMEOUTS = {
    "readline": (lambda f: f.readline(), b"hello wor", b"ld\nsecond\n", ["hello world\n", "second\n", ""]),
    "iteration": (next_line, b"hello wor", b"ld\nsecond\n", ["hello world\n", "second\n", ""]),
    "read": (lambda f: f.read(100), b"hello wor", b"ld\nsecond\n", ["hello world\nsecond\n", "", ""]),
    # Whole lines had arrived before the timeout, and part of the next.
    "readlines": (lambda f: f.readlines(), b"one\ntwo\nthr", b"ee\n", [["one\n", "two\n", "three\n"], [], []]),
}


@pytest.mark.parametrize("call, before, after, expected", PIPE_TIMEOUTS.values(), ids=PIPE_TIMEOUTS.keys())
@pytest.mark.asyncio_only
def test_timed_out_read_on_a_pipe_loses_nothing(run, call, before, after, expected):
    # What arrived before the timeout is read by the next call, with what arrives after it.
    async def main():
        r, w = os.pipe()
        async with vorrel.open(r, "r") as f:
            try:
                os.write(w, before)
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(call(f), 0.2)
                os.write(w, after)
            finally:
                os.close(w)
            return [await asyncio.wait_for(call(f), 10) for _ in range(3)]

    assert run(main()) == expected


class Arrivals:
    """Counts a text file's reads of its binary file: `taken` is set when one has returned,
    `waiting` when one has started and not returned."""

    def __init__(self, f):
        self.read1 = f.buffer.read1
        self.taken = asyncio.Event()
        self.waiting = asyncio.Event()
        f.buffer.read1 = self

    async def __call__(self, size):
        self.waiting.set()
        try:
            return await self.read1(size)
        finally:
            self.waiting.clear()
            self.taken.set()


@pytest.mark.parametrize("call", ["readline", "readlines", "read"])
@pytest.mark.asyncio_only
def test_cancelled_read_on_a_pipe_keeps_every_piece_that_arrived(run, call):
    # A line that arrives in pieces, each read before the next comes: the pieces a cancelled
    # call had are read by the next call.
    async def main():
        r, w = os.pipe()
        async with vorrel.open(r, "r") as f:
            arrivals = Arrivals(f)
            try:
                task = asyncio.ensure_future(f.read(100) if call == "read" else getattr(f, call)())
                for piece in (b"hel", b"lo \xc3", b"\xa9wor"):
                    arrivals.taken.clear()
                    os.write(w, piece)
                    await asyncio.wait_for(arrivals.taken.wait(), 10)
                await asyncio.wait_for(arrivals.waiting.wait(), 10)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
                os.write(w, b"ld\nsecond\n")
            finally:
                os.close(w)
            return await asyncio.wait_for(f.read(), 10)

    assert run(main()) == "hello éworld\nsecond\n"


@pytest.mark.asyncio_only
def test_write_after_a_cancelled_seek_puts_no_byte_order_mark_midway(run, tmp_path):
    # The seek is cancelled while it replays the bytes before the cookie's character.
    path = tmp_path / "text"
    with open(path, "w", encoding="utf-16", newline="") as f:
        f.write("a\rb\rc\r\nd")
    cookie = next(told for told in cookies(path, encoding="utf-16") if told >> 128)  # characters to skip

    async def main():
        async with vorrel.open(path, "r+", encoding="utf-16") as f:
            read, reached = f.buffer.read, asyncio.Event()

            async def stopped_read(size):
                reached.set()
                await asyncio.get_running_loop().create_future()

            f.buffer.read = stopped_read
            seeking = asyncio.ensure_future(f.seek(cookie))
            await asyncio.wait_for(reached.wait(), 10)
            seeking.cancel()
            with pytest.raises(asyncio.CancelledError):
                await seeking
            f.buffer.read = read
            await f.write("Z")

    run(main())
    assert path.read_bytes().count(b"\xff\xfe") == 1
    assert "Z" in path.read_text(encoding="utf-16")


# Lines of every length up to several reads, so that calls wait on the file in their course.
MANY_LINES = "".join(f"{i}:" + "é" * (i * 37 % 9000) + "\n" for i in range(300))

CONCURRENT_PROGRAMS = {
    "readlines": [("readline",)] * 120,
    "iteration": [("__anext__",)] * 120,
    "reads": [("read", 1000), ("read", 30000), ("read", 7)] * 20,
    "mixed": [("readline",), ("tell",), ("read", 20000), ("readline", 50), ("tell",), ("seek", 0), ("readline",)] * 15,
    "read and write": [("readline",), ("seek", 0, 2), ("write", "written\n"), ("tell",), ("seek", 0), ("readline", 9)] * 10,
}


def slow_binary_calls(f):
    """Makes the binary file's reads and writes wait for the next turn of the loop before they
    start, as on a busy disk: a text call waits on the file in its course."""
    for name in ("read1", "write"):
        call = getattr(f.buffer, name)

        async def slow(*args, call=call):
            await asyncio.sleep(0)
            return await call(*args)

        setattr(f.buffer, name, slow)


@pytest.mark.parametrize("program", CONCURRENT_PROGRAMS.values(), ids=CONCURRENT_PROGRAMS)
@pytest.mark.asyncio_only
def test_calls_from_several_tasks_run_in_call_order(run, tmp_path, program):
    # Each call is a task of its own, all started at once: they run one after another in the
    # order they were made, with the results of the same calls made one by one.
    content = MANY_LINES.encode("utf-8")
    paths = [tmp_path / "builtin", tmp_path / "vorrel"]
    for path in paths:
        path.write_bytes(content)
    with open(paths[0], "r+", encoding="utf-8") as f:
        expected = [next(f) if name == "__anext__" else getattr(f, name)(*args) for name, *args in program]

    async def main():
        async with vorrel.open(paths[1], "r+", encoding="utf-8") as f:
            slow_binary_calls(f)
            return await asyncio.gather(*(getattr(f, name)(*args) for name, *args in program))

    assert run(main()) == expected
    assert paths[1].read_bytes() == paths[0].read_bytes()


@pytest.mark.parametrize("buffering, newline", [(-1, None), (1, None), (-1, "\r\n"), (100, None)])
@pytest.mark.asyncio_only
def test_tasks_writing_lines_to_one_file_lose_none(run, tmp_path, buffering, newline):
    # Each task's lines are all in the file, whole and in the order the task wrote them.
    path = tmp_path / "lines"

    async def writer(f, name):
        for i in range(2000):
            await f.write(f"{name} line {i} " + "x" * (i % 50) + "\n")

    async def main():
        async with vorrel.open(path, "w", buffering=buffering, newline=newline) as f:
            slow_binary_calls(f)
            await asyncio.gather(writer(f, "a"), writer(f, "b"))

    run(main())
    lines = path.read_text().splitlines()
    for name in "ab":
        assert [line for line in lines if line.startswith(name)] == [
            f"{name} line {i} " + "x" * (i % 50) for i in range(2000)
        ]
    assert len(lines) == 4000


@pytest.mark.asyncio_only
def test_calls_waiting_behind_a_cancelled_read_get_its_text(run, tmp_path):
    # The calls made after a read that is cancelled midway run in their order, from where the
    # cancelled read started.
    path = tmp_path / "text"
    path.write_bytes(LONG_TEXT.encode("utf-8"))
    with open(path, encoding="utf-8") as f:
        expected = [f.readline(), f.read(5), f.tell(), f.readline()]

    async def main():
        async with vorrel.open(path, encoding="utf-8") as f:
            gate = GatedReads(f, 5000, 3)
            cancelled = asyncio.ensure_future(f.readline())
            later = asyncio.gather(f.readline(), f.read(5), f.tell(), f.readline())
            await asyncio.wait_for(gate.reached.wait(), 10)
            cancelled.cancel()
            gate.stop_at = 0
            return await later

    assert run(main()) == expected



# Arguments the built-in refuses as its C code converts them (some before it looks at the file),
# and sizes past its integers, which it refuses rather than take as "all".
ARGUMENT_EDGES = [
    ("read", "3"), ("read", 2.0), ("read", 2**70), ("read", -(2**70)),
    ("readline", "3"), ("readline", 2**70), ("readline", -(2**70)),
    ("readlines", "3"), ("readlines", 2**70), ("readlines", -(2**70)),
    ("seek", 0, 2**40), ("seek", 0, "1"), ("seek", 2**168), ("seek", 2**168 - 1),
    ("write", b"x"), ("write", "x"),
]


@pytest.mark.parametrize("closed", [False, True], ids=["open", "closed"])
@pytest.mark.parametrize("mode", ["r", "r+", "rb", "r+b"])
@pytest.mark.parametrize("call", ARGUMENT_EDGES, ids=repr)
def test_argument_errors_are_the_builtins(run, tmp_path, call, mode, closed):
    path = tmp_path / "f"
    path.write_bytes(b"ab\ncd\n")
    name, *args = call
    with open(path, mode) as f:
        if closed:
            f.close()
        expected = outcome_of(lambda: getattr(f, name)(*args))

    async def main():
        async with vorrel.open(path, mode) as f:
            if closed:
                await f.close()
            return await async_outcome_of(lambda: getattr(f, name)(*args))

    assert run(main()) == expected
