"""Model test of vorrel.open: random programs of reads, readlines, writes, seeks, tells,
truncates and flushes run on a vorrel.open file and on a built-in open() file side by side, in
every mode, binary and text. Every call must give the same result (or the same exception class
and message), and after every flush and close both files must hold the same bytes.

Derandomized like the other model tests; VORREL_MODEL_SCALE=k runs k times as many fresh examples.
"""

import io
import os

import pytest
from hypothesis import given
from hypothesis import strategies as st

import vorrel
from conftest import budget

BINARY_MODES = ["rb", "r+b", "wb", "w+b", "ab", "a+b", "xb", "x+b"]
TEXT_MODES = [mode.replace("b", "") for mode in BINARY_MODES]


sizes = st.one_of(st.none(), st.integers(-1, 40))
byte_data = st.binary(max_size=40).map(lambda data: data.replace(b"x", b"\n"))
# Line endings of every kind, a two-byte and a three-byte UTF-8 character.
text_data = st.lists(st.sampled_from(["a", "bc", "\n", "\r", "\r\n", "é", "€", "xyz"]), max_size=12).map("".join)


def steps(data):
    return st.lists(
        st.one_of(
            st.tuples(st.sampled_from(["read", "read1", "readline", "readlines", "readinto"]), sizes),
            st.tuples(st.just("write"), data),
            st.tuples(st.just("writelines"), st.lists(data, max_size=3)),
            st.tuples(st.just("seek"), st.integers(-5, 60), st.sampled_from([0, 1, 2])),
            st.tuples(st.just("seek_told")),
            st.tuples(st.sampled_from(["tell", "flush", "check_disk"])),
            st.tuples(st.just("truncate"), st.one_of(st.none(), st.integers(0, 60))),
        ),
        max_size=25,
    )


def raised(exc):
    if isinstance(exc, UnicodeError):
        # Positions in a codec's message count from the start of the chunk being decoded.
        return ("raised", type(exc), getattr(exc, "encoding", None), getattr(exc, "reason", str(exc)))
    return ("raised", type(exc), str(exc))


def outcome_of(call):
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - compared by class and message
        return raised(exc)


async def async_outcome_of(coro_factory):
    try:
        return ("ok", await coro_factory())
    except Exception as exc:  # noqa: BLE001
        return raised(exc)


class Pair:
    """The same program on both files; `told` keeps positions the built-in file reported (and
    cookies of the initial text, told by another file)."""

    def __init__(self, builtin_file, vorrel_file, builtin_path, vorrel_path, text, cookies=(), options=None):
        self.builtin, self.vorrel = builtin_file, vorrel_file
        self.paths = (builtin_path, vorrel_path)
        self.text = text
        self.options = options or {}
        self.append = "a" in getattr(builtin_file, "mode", "")
        self.told = [0, *cookies]
        self.written = False
        self.stopped = False
        self.iterating = False

    # CPython 3.11's BufferedRandom.read1 (and so every text read) reads past bytes still in
    # its write buffer and writes them after what it read; vorrel.open flushes them first, as
    # later CPython versions do. Programs flush before such a read so that both sides agree.
    READS_AFTER_BUFFERED_WRITES = {"read1", "readinto"}
    TEXT_READS = {"read", "readline", "readlines", "next"}

    def text_from(self, cookie):
        """What a fresh built-in reader of the built-in's file reads from `cookie` on."""
        with open(self.paths[0], "r", **self.options) as f:
            return outcome_of(lambda: (f.seek(cookie), f.read())[1])

    def disk(self):
        with open(self.paths[0], "rb") as a, open(self.paths[1], "rb") as b:
            return a.read(), b.read()

    async def step(self, op, *args):
        if self.stopped:
            # Where a failed decode leaves each file depends on its chunk sizes, and a failed text
            # seek (to a cookie the file no longer holds, or in a file it cannot read to reach
            # the cookie's character) leaves the built-in half moved, its next write putting a
            # byte-order mark there: the program ends there, and the bytes on disk are compared
            # at close.
            return
        b, v = self.builtin, self.vorrel
        if self.written and (op in self.READS_AFTER_BUFFERED_WRITES or self.text and op in self.TEXT_READS):
            await self.step("flush")
        # Until a call that surely flushes: a read of nothing, or one refused for its size, leaves
        # the built-in's write buffer as it was.
        self.written = op in ("write", "writelines") or self.written and op not in ("flush", "seek", "truncate")
        if self.text and op in ("read1", "readinto"):
            return  # binary only
        if op == "readinto":
            size = max(args[0] or 0, 0)
            target_b, target_v = bytearray(size), bytearray(size)
            expected = outcome_of(lambda: b.readinto(target_b))
            got = await async_outcome_of(lambda: v.readinto(target_v))
            assert (got, target_v) == (expected, target_b), op
            return
        if op == "readlines":
            args = (args[0] if args[0] is None else args[0] * 3,)
        if op == "seek_told":
            op, args = "seek", (self.told[args[0] % len(self.told)] if args else self.told[-1],)
        elif op == "seek" and self.text and (args[0], args[1]) != (0, 0):
            # Text files only seek to what tell() gave, or to the end with offset 0.
            args = (args[0] if args[1] == 0 and args[0] in self.told else 0, 2 if args[1] == 2 else 0)
        if op == "check_disk":
            on_disk = self.disk()
            return on_disk  # bytes not yet flushed may differ
        if op == "next":
            expected = outcome_of(lambda: next(b, None))
            got = await async_outcome_of(lambda: anext(v, None))
        else:
            expected = outcome_of(lambda: getattr(b, op)(*args))
            got = await async_outcome_of(lambda: getattr(v, op)(*args))
        if op == "seek":
            self.iterating = False
        elif self.text and op in ("readlines", "next"):
            # The built-in's iteration (readlines() iterates too) leaves tell() disabled unless
            # it reached the end, and after a flush wrong (from where the iteration started),
            # until a seek; vorrel's tell() works. The position is compared by later steps.
            if expected[0] != "ok":
                self.iterating = True
            elif op == "next":
                self.iterating = expected[1] is not None
            else:
                self.iterating = args[0] is not None and 0 < args[0] < sum(map(len, expected[1]))
        if self.iterating and op == "tell":
            return
        if op == "tell" and self.text and got != expected and got[0] == expected[0] == "ok":
            # Two cookies may name one place (the built-in hands back a cookie it was given,
            # where vorrel tells the plain position): the text read from each must agree.
            assert self.text_from(got[1]) == self.text_from(expected[1]), (op, got, expected)
            got = expected
        assert got == expected, (op, args)
        self.stopped = expected[0] == "raised" and (issubclass(expected[1], UnicodeError) or self.text and op == "seek")
        if op == "tell" and expected[0] == "ok":
            self.told.append(expected[1])
        if op in ("flush", "truncate"):
            ours, theirs = self.disk()
            assert ours == theirs, f"bytes on disk differ after {op}"
        if self.append and op in ("write", "writelines"):
            # In append mode the built-in reads and reports positions from where it believes a
            # buffered write landed, not from the end of the file where O_APPEND put it; after
            # a flush both are at the end. vorrel is at the end once the write reaches the file.
            await self.step("flush")


async def run_program(tmp_path, mode, initial, program, buffering, text_options, cookies=()):
    text = "b" not in mode
    if "a" in mode:
        # After a seek, a write larger than the buffer goes to the end of the file; the built-in
        # then reports the old position plus the length, vorrel the end (see BinaryFile.tell).
        # Writes here stay below the default buffer.
        buffering = -1
    paths = [str(tmp_path / "builtin"), str(tmp_path / "vorrel")]
    for path in paths:
        if os.path.exists(path):
            os.unlink(path)
        if initial is not None:
            with open(path, "wb") as f:
                f.write(initial)
    options = dict(text_options) if text else {}
    opened_b = outcome_of(lambda: open(paths[0], mode, buffering, **options))
    opened_v = await async_outcome_of(lambda: vorrel.open(paths[1], mode, buffering, **options))
    if opened_b[0] != "ok":
        assert opened_v == opened_b[:2] + (opened_b[2].replace(paths[0], paths[1]),)
        return
    assert opened_v[0] == "ok", opened_v
    pair = Pair(opened_b[1], opened_v[1], *paths, text, cookies, options)
    try:
        for op in program:
            await pair.step(*op)
    finally:
        expected = outcome_of(pair.builtin.close)
        got = await async_outcome_of(pair.vorrel.close)
    assert got == expected
    ours, theirs = pair.disk()
    assert ours == theirs, "bytes on disk differ after close"


initial_contents = st.one_of(st.none(), st.binary(max_size=60).map(lambda data: data.replace(b"x", b"\n")))


@budget(300)
@given(
    mode=st.sampled_from(BINARY_MODES),
    initial=initial_contents,
    program=steps(byte_data),
    buffering=st.sampled_from([-1, 8]),
)
def test_binary_programs_match_builtin_open(run, tmp_path, mode, initial, program, buffering):
    run(run_program(tmp_path, mode, initial, program, buffering, {}))


text_initial = st.one_of(st.none(), text_data.map(lambda text: text.encode("utf-8")))


@budget(300)
@given(
    mode=st.sampled_from(TEXT_MODES),
    initial=text_initial,
    program=steps(text_data),
    newline=st.sampled_from([None, "", "\n", "\r\n", "\r"]),
    buffering=st.sampled_from([-1, 8]),
)
def test_text_programs_match_builtin_open(run, tmp_path, mode, initial, program, newline, buffering):
    run(run_program(tmp_path, mode, initial, program, buffering, {"encoding": "utf-8", "newline": newline}))
