"""vorrel.open against the built-in open(), where the test of small programs does not reach:
every encoding kind (with and without a byte-order mark, fixed and variable width, two-byte
Japanese) and newline mode, data that crosses the text layer's 8192-byte chunks and the binary
buffer, cookies told by another file before this one has read anything, and pipes read with
timeouts.

Regular files run the programs of test_open_model (same results, positions and bytes on disk).
Pipes have no built-in twin that a timeout could interrupt; there the built-in's reading of the
whole stream is the model: whatever the calls returned, joined in order, is that stream, each
line ends where the built-in's does and each read has its full size, however many calls timed
out. Which calls time out depends on timing, what is checked does not.
"""

import asyncio
import io
import os
import random
import threading

import pytest
from hypothesis import given
from hypothesis import strategies as st

import vorrel
from conftest import budget
from test_open_model import run_program

# Characters every encoding of a group can write: one to four UTF-8 bytes, a UTF-16 surrogate
# pair, U+FEFF (a byte-order mark inside the text), line endings of every kind (a lone "\r"
# among others), Japanese of one and two Shift JIS bytes.
LINE_ENDINGS = ["\n", "\r", "\r\n", "a\rb"]
ALPHABETS = {
    "unicode": ["a", "bc", "é", "€", "日本", "😀", "\ufeff", "é\r€", *LINE_ENDINGS],
    "latin-1": ["a", "bc", "é", "ÿ", "ÿ\ré", *LINE_ENDINGS],
    "shift_jis": ["a", "bc", "日本", "ｱ", "ー", "日\rｱ", *LINE_ENDINGS],
}
ENCODINGS = {
    "utf-8": "unicode",
    "utf-8-sig": "unicode",
    "utf-16": "unicode",
    "utf-32": "unicode",
    "latin-1": "latin-1",
    "shift_jis": "shift_jis",
}
NEWLINES = [None, "", "\n", "\r", "\r\n"]

# Most pieces are short; some repeat enough to fill a text chunk or several binary buffers.
REPEATS = st.sampled_from([1, 1, 2, 3, 700, 3000, 5000])


def text_in(alphabet, min_pieces=0):
    pieces = st.tuples(st.sampled_from(alphabet), REPEATS)
    return st.lists(pieces, min_size=min_pieces, max_size=6).map(lambda parts: "".join(piece * n for piece, n in parts))


byte_pieces = st.tuples(st.binary(max_size=6).map(lambda data: data.replace(b"x", b"\n")), REPEATS)
big_bytes = st.lists(byte_pieces, min_size=1, max_size=4).map(lambda parts: b"".join(piece * n for piece, n in parts))

# Around the binary buffer (4096 here, or what `buffering` sets), the text chunk and beyond.
READ_SIZES = [None, -1, 0, 1, 1, 2, 3, 7, 100, 4095, 4097, 8191, 8193, 9000, 20000]
# Reads and seeks come more often than the rest: faults show after a read, and after a seek
# before anything else.
TEXT_READS = ["read", "read", "read", "readline", "readline", "readlines", "next"]
BINARY_READS = ["read", "read", "read1", "readline", "readlines", "readinto", "next"]
OTHERS = ["write", "write", "seek_told", "seek_told", "seek", "tell", "flush", "truncate", "rare"]
# Arguments at the edges, and calls on a closed file.
RARE = [
    ("read", -2), ("read1", -2), ("readline", 0),
    ("seek", 2**63 - 1, 0), ("seek", -1, 0), ("seek", 2**62, 1),
    ("close",),
]


@st.composite
def step(draw, data, reads):
    op = draw(st.sampled_from(reads + OTHERS))
    if op in reads:
        return (op, draw(st.sampled_from(READ_SIZES)))
    if op == "write":
        return (op, draw(data))
    if op == "seek_told":
        # An index into the positions told so far: the first cookies of the initial text often.
        return (op, draw(st.one_of(st.integers(1, 3), st.integers(0, 1000))))
    if op == "seek":
        return (op, draw(st.sampled_from([0, 1, 5, 4096, 8192, 9000])), draw(st.sampled_from([0, 1, 2])))
    if op == "truncate":
        return (op, draw(st.sampled_from([None, None, 0, 3, 5000, 9000])))
    if op == "rare":
        return draw(st.sampled_from(RARE))
    return (op,)


def steps(data, reads):
    return st.lists(step(data, reads), min_size=4, max_size=24)


def small_writes_when_appending(mode, program):
    # In append mode the built-in misreports the position after a write larger than its buffer
    # (see run_program): writes stay small there.
    if "a" not in mode:
        return program
    return [(op, args[0][:40]) if op == "write" else (op, *args) for op, *args in program]


def cookies_of(initial, encoding, newline, sizes):
    """What a built-in file reading `initial` tells after each of its first characters, then
    between reads of `sizes` characters (a line for 0). After a lone "\r" or inside what the
    decoder gives at once, a cookie has characters to skip."""
    told = []
    with io.TextIOWrapper(io.BytesIO(initial), encoding, newline=newline) as f:
        for size in [1] * 24 + sizes:
            if not (f.read(size) if size else f.readline()):
                break
            told.append(f.tell())
    # Those with characters to skip first: seek_told often picks from the start of the list.
    return sorted(told, key=lambda cookie: cookie < 1 << 128)


def with_tells(program, every_step):
    """The program with a tell() after every step: positions are compared all along."""
    return [step for op in program for step in (op, ("tell",))] if every_step else program


@st.composite
def text_cases(draw):
    encoding = draw(st.sampled_from(sorted(ENCODINGS)))
    alphabet = ALPHABETS[ENCODINGS[encoding]]
    text = text_in(alphabet)
    initial = None
    if draw(st.sampled_from([False, True, True, True])):
        initial = draw(text_in(alphabet, 1)).encode(encoding)
    newline = draw(st.sampled_from(NEWLINES))
    cookies = []
    if initial is not None:
        sizes = draw(st.lists(st.sampled_from([0, 0, 0, 1, 2, 3, 4000, 8191, 9000]), max_size=8))
        cookies = cookies_of(initial, encoding, newline, sizes)
    program = with_tells(draw(steps(text, TEXT_READS)), draw(st.booleans()))
    return encoding, initial, newline, cookies, program


@budget(800)
@given(
    mode=st.sampled_from(["r", "r+", "r+", "w+", "a+", "w"]),
    case=text_cases(),
    buffering=st.sampled_from([-1, 1, 8, 10000]),
)
def test_text_files_match_builtin_open(run, tmp_path, mode, case, buffering):
    encoding, initial, newline, cookies, program = case
    program = small_writes_when_appending(mode, program)
    options = {"encoding": encoding, "newline": newline}
    run(run_program(tmp_path, mode, initial, program, buffering, options, cookies))


@budget(400)
@given(
    mode=st.sampled_from(["rb", "r+b", "r+b", "w+b", "a+b"]),
    initial=st.one_of(st.none(), big_bytes),
    program=steps(big_bytes, BINARY_READS),
    buffering=st.sampled_from([-1, 8, 10000]),
    tell_always=st.booleans(),
)
def test_binary_files_match_builtin_open(run, tmp_path, mode, initial, program, buffering, tell_always):
    program = with_tells(small_writes_when_appending(mode, program), tell_always)
    run(run_program(tmp_path, mode, initial, program, buffering, {}))


# Programs that once gave another result than the built-in's, kept as they were found. Cookies
# are what a built-in reader of the same text told.
SKIP_ONE = 2 | 1 << 64 | 1 << 96 | 1 << 128  # byte 2, a "\r" pending, one byte to feed, one character to skip
TEXT_CASES = {
    "tell after seek to a cookie with a character to skip": (
        "r", "utf-8", "a\rb\rc\n", [SKIP_ONE], [("read", 1), ("seek_told", 1), ("read", 1), ("tell",)]),
    "seek before any read, utf-16": ("r", "utf-16", "abc", [4], [("seek_told", 1), ("read", None)]),
    "seek before any read keeps U+FEFF, utf-8-sig": (
        "r", "utf-8-sig", "ab\ufeffc", [5], [("seek_told", 1), ("read", None)]),
    "seek back after a write, utf-16": (
        "r+", "utf-16", "abc", [], [("seek", 0, 2), ("tell",), ("write", "d"), ("seek_told", -1), ("read", None)]),
    "write after a read of 9000": ("r+", "latin-1", "a" * 20000, [], [("read", 9000), ("write", "Z")]),
    "truncate after a read of 9000": ("r+", "latin-1", "a" * 20000, [], [("read", 9000), ("truncate", None)]),
    "tell at the end after a lone CR": ("r", "latin-1", "\r", [], [("read", 2), ("tell",)]),
    "tell of a write-only file after a seek to decoder flags": (
        "w", "latin-1", None, [2 | 1 << 64], [("write", "abc"), ("seek_told", 1), ("tell",)]),
    "truncate after tell and read past a seek with a character to skip": (
        "r+", "latin-1", "a\rb" * 3000, [SKIP_ONE], [("seek_told", 1), ("tell",), ("read", 2), ("truncate", None)]),
    "readline(None) on a closed file": ("r", "latin-1", "a", [], [("close",), ("readline", None)]),
}


@pytest.mark.parametrize("case", TEXT_CASES.values(), ids=list(TEXT_CASES))
def test_text_cases_match_builtin_open(run, tmp_path, case):
    mode, encoding, text, cookies, program = case
    initial = None if text is None else text.encode(encoding)
    run(run_program(tmp_path, mode, initial, program, -1, {"encoding": encoding, "newline": None}, cookies))


BINARY_CASES = {
    "read1 after a read larger than the buffer": ("rb", b"a" * 9000, [("read", 4097), ("read1", -1), ("tell",)]),
    "read1 after a flush of a read-write file": ("r+b", b"a" * 20000, [("read", 1), ("flush",), ("read1", 9000)]),
    "read(-2)": ("rb", b"abc", [("read", -2)]),
    "seek past the largest offset": ("rb", b"abc", [("seek", 2**63 - 1, 0)]),
    **{
        f"{call[0]}{call[1:]} on a closed file": ("rb", b"abc", [("close",), call])
        for call in [("readline", 0), ("read", -2), ("read1", None), ("flush",), ("write", b"")]
    },
}


@pytest.mark.parametrize("case", BINARY_CASES.values(), ids=list(BINARY_CASES))
def test_binary_cases_match_builtin_open(run, tmp_path, case):
    mode, initial, program = case
    run(run_program(tmp_path, mode, initial, program, -1, {}))


# --- pipes -----------------------------------------------------------------------------------

class Writer:
    """Writes the stream into the pipe in bursts, in order, now or from a loop callback; what
    a full pipe does not take waits for the next burst. finish() sends the rest from a thread
    and closes the pipe."""

    def __init__(self, fd, data):
        self.fd, self.data, self.sent = fd, data, 0
        os.set_blocking(fd, False)
        self.thread = None

    def burst(self, size):
        try:
            self.sent += os.write(self.fd, self.data[self.sent : self.sent + size])
        except BlockingIOError:
            pass

    def _send_rest(self):
        os.set_blocking(self.fd, True)
        try:
            while self.sent < len(self.data):
                self.sent += os.write(self.fd, self.data[self.sent :])
        except BrokenPipeError:
            pass  # the reader failed and closed: its assertion tells
        finally:
            os.close(self.fd)

    def finish(self):
        self.thread = threading.Thread(target=self._send_rest)
        self.thread.start()


async def open_pipe(kind, tmp_path, mode, options, writer_data):
    """The read side in vorrel.open, and a Writer that has sent a first burst (a FIFO's open
    completes once data has come)."""
    if kind == "fifo":
        path = str(tmp_path / "fifo")
        os.mkfifo(path)
        writer = Writer(os.open(path, os.O_RDWR), writer_data)
        writer.burst(1)
        return await vorrel.open(path, mode, **options), writer
    r, w = os.pipe()
    writer = Writer(w, writer_data)
    writer.burst(1)
    return await vorrel.open(r, mode, **options), writer


def line_end(stream, start, newline):
    """Where the built-in's readline() from `start` in the whole stream stops."""
    if newline == "":
        found = min((i for i in (stream.find("\r", start), stream.find("\n", start)) if i >= 0), default=-1)
        length = 2 if stream[found : found + 2] == "\r\n" else 1
    else:
        terminator = (newline or "\n") if isinstance(stream, str) else b"\n"
        found, length = stream.find(terminator, start), len(terminator)
    return len(stream) if found < 0 else found + length


def whole(op, size, result, start, stream, newline):
    """Whether a call's result, found at `start` in the stream, is what the built-in gives
    before the end of the stream: a line ends where the built-in's does (or has `size`
    characters before it), a read has `size` characters, read1 at least one byte and at most
    `size`."""
    end = start + len(result)
    if op in ("readline", "next"):
        stop = line_end(stream, start, newline)
        return end == stop or end < stop and len(result) == size
    if op == "read":
        return len(result) == size
    return bool(result) and (size < 0 or len(result) <= size)


def pipe_program(rng, text):
    ops = []
    for _ in range(rng.randrange(5, 30)):
        roll = rng.random()
        if roll < 0.25:
            ops.append(("burst", rng.choice([1, 2, 3, 50, 700, 5000])))
        elif roll < 0.4:
            ops.append(("burst_later", rng.choice([1, 3, 700, 5000]), rng.choice([0.001, 0.005])))
        else:
            op = rng.choice(["readline", "readline", "next", "read"] + ([] if text else ["read1"]))
            sizes = {"read": [1, 3, 100, 4097, 9000], "next": [-1]}.get(op, [-1, -1, 1, 3, 100, 4097])
            size = rng.choice(sizes)
            ops.append((op, size, rng.choice([0.0005, 0.002, 0.01])))
    return ops


PIPE_CASES = [
    ("rb", {}),
    ("r", {"encoding": "utf-8", "newline": None}),
    ("r", {"encoding": "utf-8-sig", "newline": ""}),
    ("r", {"encoding": "utf-16", "newline": "\r\n"}),
    ("r", {"encoding": "utf-32", "newline": "\r"}),
    ("r", {"encoding": "latin-1", "newline": "\n"}),
    ("r", {"encoding": "shift_jis", "newline": None}),
]


@pytest.mark.parametrize("kind", ["pipe", "fifo"])
@pytest.mark.parametrize(
    "mode, options", PIPE_CASES, ids=[f"{m}-{o.get('encoding')}-{o.get('newline')!r}" for m, o in PIPE_CASES]
)
def test_pipe_reads_with_timeouts_get_the_whole_stream(run, tmp_path, kind, mode, options):
    """Seeded programs of bursts written now or a moment later, and reads that time out when
    the data they wait for is late: a timed-out call gives its bytes to the next one."""
    text = "b" not in mode
    # Seeded by the case; VORREL_MODEL_SCALE=k runs k times as many programs, freshly random.
    scale = int(os.environ.get("VORREL_MODEL_SCALE", "0"))
    seed = os.urandom(8).hex() if scale else f"{kind} {mode} {sorted(options.items())}"
    rng = random.Random(seed)
    alphabet = ALPHABETS[ENCODINGS[options["encoding"]]] if text else ["ab", "c", "\n", "\r\n", "日本"]
    for round_number in range(4 * max(scale, 1)):
        parts = [rng.choice(alphabet) * rng.choice([1, 1, 2, 40, 900]) for _ in range(rng.randrange(20, 120))]
        data = "".join(parts).encode(options.get("encoding") or "utf-8")
        stream = io.TextIOWrapper(io.BytesIO(data), **options).read() if text else data
        program = pipe_program(rng, text)
        run(check_pipe_program(tmp_path / str(round_number), kind, mode, options, data, stream, program))


async def check_pipe_program(tmp_path, kind, mode, options, data, stream, program):
    tmp_path.mkdir()
    f, writer = await open_pipe(kind, tmp_path, mode, options, data)
    loop = asyncio.get_running_loop()
    results = []  # (op, size, result) of each call that finished in time
    later = []
    try:
        for op, *args in program:
            if op == "burst":
                writer.burst(args[0])
            elif op == "burst_later":
                later.append(loop.call_later(args[1], writer.burst, args[0]))
            else:
                size, timeout = args
                call = anext(f) if op == "next" else getattr(f, op)(size)
                try:
                    result = await asyncio.wait_for(call, timeout)
                except asyncio.TimeoutError:
                    continue
                results.append((op, size, result))
        for handle in later:
            handle.cancel()
        writer.finish()
        rest = await asyncio.wait_for(f.read(), 10)
    finally:
        for handle in later:
            handle.cancel()
        await f.close()
        if writer.thread is None:
            os.close(writer.fd)
        else:
            writer.thread.join(10)
    got = [result for _, _, result in results] + [rest]
    assert got[0][:0].join(got) == stream, (program, got)
    # The stream ended after the last of them: each call had what it waited for.
    start = 0
    for op, size, result in results:
        assert whole(op, size, result, start, stream, options.get("newline")), (program, op, size, result, start)
        start += len(result)
