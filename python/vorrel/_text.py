"""Text files of vorrel.open: the asynchronous counterpart of io.TextIOWrapper.

Decoding, newline translation and the tell()/seek() cookies follow the io module's text
layer, so results are those of the built-in open() for the same calls, and a cookie from one
is understood by the other. A cookie is the byte position of a point where the decoder holds
nothing back, plus what it takes to get from there to the character (decoder flags, bytes to
feed, characters to skip).

Differences from the built-in file: tell() is allowed during `async for` (the built-in refuses
it during `for`); write_through is not offered, and line buffering only applies to terminals
(buffering=1 or a tty), as in the built-in.
"""

from __future__ import annotations

import codecs
import io
import os
from operator import index
from typing import Any, Iterable

from vorrel._arguments import c_int, c_ssize, size_or_none
from vorrel._binary import BinaryFile
from vorrel._flag import Flag
from vorrel._fs_calls import shielded
from vorrel._serial import Serial

__all__ = ["TextFile"]

_CHUNK_SIZE = 8192  # bytes per read, as the built-in's text layer
_DETACHED = "underlying buffer has been detached"


# The built-in's cookie layout: a 64-bit position, then 32-bit decoder flags, bytes to feed and
# characters to skip, then the end-of-input flag.
def _pack_cookie(position: int, dec_flags: int = 0, bytes_to_feed: int = 0, need_eof: bool = False,
                 chars_to_skip: int = 0) -> int:
    return position | (dec_flags << 64) | (bytes_to_feed << 96) | (chars_to_skip << 128) | (int(need_eof) << 160)


def _unpack_cookie(cookie: int) -> tuple[int, int, int, bool, int]:
    if cookie >= 1 << 168:
        raise OverflowError("int too big to convert")  # wider than the built-in's cookie
    rest, position = divmod(cookie, 1 << 64)
    if position >= 1 << 63:
        position -= 1 << 64  # the built-in's position is a signed offset: the seek then fails
    rest, dec_flags = divmod(rest, 1 << 32)
    rest, bytes_to_feed = divmod(rest, 1 << 32)
    need_eof, chars_to_skip = divmod(rest, 1 << 32)
    return position, dec_flags, bytes_to_feed, bool(need_eof), chars_to_skip


class _Carried:
    """Decoded text of earlier chunks that a running read has not returned yet: each chunk's
    text (the first from index `used` on) and, for tell(), the bytes they were decoded from,
    from the point where the decoder held nothing and had `flags`."""

    __slots__ = ("texts", "used", "length", "flags", "inputs")

    def __init__(self, text: str, used: int, snapshot: tuple[int, bytes] | None, chunk: bytes) -> None:
        self.texts = [text]
        self.used = used
        self.length = len(text) - used
        self.flags = 0
        self.inputs: list[bytes] | None = None  # no snapshot: a stream, which has no tell()
        if snapshot is not None:
            self.flags, first_input = snapshot
            self.inputs = [first_input, chunk]

    def add(self, text: str, chunk: bytes) -> None:
        self.texts.append(text)
        self.length += len(text)
        if self.inputs is not None:
            self.inputs.append(chunk)


class TextFile:
    """A file opened by vorrel.open in a text mode ("r", "w", "a+", "x", ...): str in and out.

    encoding, errors and newline have the built-in's defaults and meaning (universal newlines
    when newline is None). Methods are coroutines with the built-in TextIOWrapper's results.
    Calls from several tasks run one after another, in the order they were made; a cancelled
    read leaves the text it had decoded to the next read.
    """

    def __init__(
        self, buffer: BinaryFile, mode: str, encoding: str, errors: str, newline: str | None, line_buffering: bool = False
    ) -> None:
        # `buffer` is new (vorrel.open makes the two together), and only its public methods are
        # used, as the built-in's text layer uses its buffer's.
        self._buffer = buffer
        self._detached = False
        self._mode = mode
        self._encoding = encoding
        self._errors = errors
        self._line_buffering = line_buffering
        self._read_universal = newline is None or newline == ""
        self._read_translate = newline is None
        self._read_newline = newline
        self._write_translate = newline != ""
        self._write_newline = newline or os.linesep
        self._newline_argument = newline
        self._decoder: Any = None
        self._encoder: Any = None
        self._pending: list[bytes] = []  # encoded writes not yet given to the binary file
        self._pending_bytes = 0
        self._decoded = ""  # decoded text not yet returned ...
        self._used = 0  # ... from this index on
        # (decoder flags, the input fed since then) at the start of the decoded text: where
        # tell() starts its walk.
        self._snapshot: tuple[int, bytes] | None = None
        # Text of earlier chunks a read that needs several has not returned yet: kept here, not
        # in the call, so that a cancelled read leaves it to the next one.
        self._carried: _Carried | None = None
        self._bytes_per_char = 0.0
        # What the binary file can do never changes: asked once.
        self._seekable = bool(buffer.seekable())
        self._readable = bool(buffer.readable())
        self._writable = bool(buffer.writable())
        # Calls from several tasks run one at a time, in call order. The binary file has a
        # turn of its own, which the calls made here take in their turn.
        self._serial = Serial()
        # Appending or writing after existing text: no byte-order mark in the middle. A new
        # binary file is where its descriptor is.
        if self._seekable and self._writable and buffer.raw.tell() != 0:
            try:
                self._get_encoder().setstate(0)
            except LookupError:
                pass

    # Attributes.

    @property
    def buffer(self) -> BinaryFile:
        return self._buffer

    @property
    def name(self) -> str | bytes | int:
        return self._buffer.name

    @property
    def mode(self) -> str:
        return self._mode

    @property
    def encoding(self) -> str:
        return self._encoding

    @property
    def errors(self) -> str:
        return self._errors

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        return self._decoder.newlines if self._decoder is not None and self._read_universal else None

    @property
    def line_buffering(self) -> bool:
        return self._line_buffering

    @property
    def closed(self) -> bool:
        return self._buffer.closed

    def fileno(self) -> int:
        return self._buffer.fileno()

    # Plain truth values that can also be awaited, as in aiofiles (see BinaryFile).

    def readable(self) -> Flag:
        self._check_attached()
        return self._buffer.readable()

    def writable(self) -> Flag:
        self._check_attached()
        return self._buffer.writable()

    def seekable(self) -> Flag:
        self._check_attached()
        return self._buffer.seekable()

    def isatty(self) -> Flag:
        self._check_attached()
        return self._buffer.isatty()

    def __repr__(self) -> str:
        return f"<vorrel.TextFile name={self.name!r} mode={self._mode!r} encoding={self._encoding!r}>"

    # Checks.

    def _check_closed(self) -> None:
        if self._buffer.closed:
            raise self._closed_error()

    def _closed_error(self) -> ValueError:
        return ValueError(_DETACHED if self._detached else "I/O operation on closed file.")

    def _check_attached(self) -> None:
        if self._detached:
            raise ValueError(_DETACHED)

    def _check_readable(self) -> None:
        self._check_closed()
        if not self._readable:
            raise io.UnsupportedOperation("not readable")

    def _check_writable(self) -> None:
        self._check_closed()
        if not self._writable:
            raise io.UnsupportedOperation("not writable")

    # Codec state.

    def _get_decoder(self) -> codecs.IncrementalDecoder | io.IncrementalNewlineDecoder:
        decoder = codecs.getincrementaldecoder(self._encoding)(self._errors)
        if self._read_universal:
            decoder = io.IncrementalNewlineDecoder(decoder, self._read_translate)  # type: ignore[assignment]
        self._decoder = decoder
        return decoder

    def _get_encoder(self) -> codecs.IncrementalEncoder:
        self._encoder = encoder = codecs.getincrementalencoder(self._encoding)(self._errors)
        return encoder

    def _take_decoded(self, count: int | None = None) -> str:
        start = self._used
        end = len(self._decoded) if count is None else start + count
        chars = self._decoded[start:end]
        self._used += len(chars)
        return chars

    def _set_decoded(self, chars: str) -> None:
        self._decoded = chars
        self._used = 0

    def _reset_read_state(self) -> None:
        self._set_decoded("")
        self._snapshot = None
        self._carried = None

    def _finish(self, end: int) -> str:
        """What the running read returns: the carried text and the decoded text up to `end`."""
        text = self._decoded[self._used : end]
        self._used = end
        carried = self._carried
        if carried is not None:
            self._carried = None
            texts = carried.texts
            texts[0] = texts[0][carried.used :]
            texts.append(text)
            text = "".join(texts)
        return text

    def _fold_carried(self) -> None:
        """A read stopped early (cancelled, failed): the text it carried goes back in front of
        the decoded text, with a snapshot that covers both, for the next read and tell()."""
        carried = self._carried
        if carried is not None:
            self._carried = None
            carried.texts.append(self._decoded)
            self._decoded = "".join(carried.texts)
            self._used = carried.used
            self._snapshot = None if carried.inputs is None else (carried.flags, b"".join(carried.inputs))

    async def _read_chunk(self, size_hint: int = 0) -> bool:
        """Decodes the next chunk of the file into the decoded text; False at end of file.

        A read of `size_hint` characters reads the bytes they should take in one go, as the
        built-in does: what is read ahead decides where a following write lands."""
        pending, dec_flags = self._decoder.getstate()
        # `pending` bytes ago the decoder held nothing and had these flags: tell() starts there.
        size = _CHUNK_SIZE
        if size_hint > 0:
            size = max(size, int(max(self._bytes_per_char, 1.0) * size_hint))
        chunk = await self._buffer.read1(size)
        eof = not chunk
        chars = self._decoder.decode(chunk, eof)
        # Text not returned yet is carried beside the new chunk (after the await: a read
        # cancelled there changed nothing).
        carried = self._carried
        if carried is not None:
            carried.add(self._decoded, chunk)
        elif self._used < len(self._decoded):
            self._carried = _Carried(self._decoded, self._used, self._snapshot if self._seekable else None, chunk)
        self._set_decoded(chars)
        self._bytes_per_char = len(chunk) / len(chars) if chars else 0.0
        self._snapshot = (dec_flags, pending + chunk)
        # Text the end of the input released (a final "\r") is not the end yet: the next
        # read finds it, and leaves tell() a plain position, as with the built-in.
        return not eof or bool(chars)

    async def _write_pending(self) -> None:
        if self._pending:
            data = b"".join(self._pending)
            self._pending.clear()
            self._pending_bytes = 0
            await self._buffer.write(data)

    # Reading. Each call takes the file's turn; the inline first steps serve what is decoded
    # already, when no other call is under way.

    async def read(self, size: int | None = -1) -> str:
        size = size_or_none(size)
        serial = self._serial
        if not serial.busy and 0 < size <= len(self._decoded) - self._used and not self._buffer.closed:
            return self._take_decoded(size)
        return await serial.run(self._read(size))

    async def _read(self, size: int) -> str:
        self._check_readable()
        if self._pending:
            await self._write_pending()
        decoder = self._decoder or self._get_decoder()
        if size < 0:
            rest = await self._buffer.read()
            text = self._take_decoded() + decoder.decode(rest, final=True)
            self._reset_read_state()
            return text
        if size <= len(self._decoded) - self._used:
            return self._take_decoded(size)
        try:
            while True:
                before = self._carried.length if self._carried is not None else 0  # carried text
                wanted = size - before - (len(self._decoded) - self._used)
                if wanted <= 0:
                    return self._finish(self._used + size - before)
                if not await self._read_chunk(wanted):
                    return self._finish(len(self._decoded))
        except BaseException:
            self._fold_carried()
            raise

    async def readline(self, size: int = -1) -> str:
        size = c_ssize(size)  # checked before the file is, as the built-in does
        serial = self._serial
        if self._read_translate and size == -1 and not serial.busy and not self._buffer.closed:
            # Most lines end inside text decoded already: take them without copying the rest.
            found = self._decoded.find("\n", self._used)
            if found >= 0:
                line = self._decoded[self._used : found + 1]
                self._used = found + 1
                return line
        return await serial.run(self._readline(size))

    async def _begin_line_reads(self) -> None:
        """readline()'s and readlines()' first steps, in the built-in's order: the closed check,
        the pending writes, then the readable check."""
        self._check_closed()
        if self._pending:
            await self._write_pending()
        if not self._readable:
            raise io.UnsupportedOperation("not readable")
        if self._decoder is None:
            self._get_decoder()

    async def _readline(self, size: int) -> str:
        await self._begin_line_reads()
        try:
            return await self._read_line(size)
        except BaseException:
            self._fold_carried()
            raise

    async def _read_line(self, size: int) -> str:
        # The line starts at self._used; it may go on over several chunks, whose text is
        # carried until the line is complete.
        split_crlf = self._read_newline == "\r\n" and not self._read_universal
        searched = self._used
        cr_before = False  # the text before the chunk searched ends with "\r"
        while True:
            decoded = self._decoded
            if searched == len(decoded):
                # Nothing left to search: decode more first (as the built-in, even for size 0).
                if searched > self._used:
                    cr_before = decoded.endswith("\r")
                while await self._read_chunk():
                    if self._decoded:
                        break
                decoded = self._decoded
                if not decoded:
                    line = self._finish(0)
                    self._reset_read_state()
                    return line
                searched = 0
            if split_crlf and searched == 0 and cr_before and decoded[0] == "\n":
                end = 1  # a "\r\n" split between two chunks
            else:
                end = self._line_end(decoded, searched)
            # Where `size` characters of the line end in this chunk's text.
            before = self._carried.length if self._carried is not None else 0
            limit = self._used + size - before if size >= 0 else -1
            if end >= 0:
                return self._finish(limit if 0 <= limit < end else end)
            if 0 <= limit <= len(decoded):
                return self._finish(limit)
            searched = len(decoded)

    def _line_end(self, line: str, start: int) -> int:
        """Index after the first line ending in line[start:], or -1."""
        if self._read_translate:
            found = line.find("\n", start)
            return found + 1 if found >= 0 else -1
        if self._read_universal:
            lf = line.find("\n", start)
            cr = line.find("\r", start)
            # The decoder never splits "\r\n" between two chunks.
            if cr < 0:
                return lf + 1 if lf >= 0 else -1
            if lf < 0 or lf > cr + 1:
                return cr + 1
            return lf + 1 if lf < cr else cr + 2
        found = line.find(self._read_newline, start)  # type: ignore[arg-type]  # set when not universal
        return found + len(self._read_newline) if found >= 0 else -1  # type: ignore[arg-type]

    async def readlines(self, hint: int | None = -1) -> list[str]:
        hint = size_or_none(hint)
        return await self._serial.run(self._readlines(hint))

    async def _readlines(self, hint: int) -> list[str]:
        await self._begin_line_reads()
        # The lines are cut from the text once all of it is decoded: until then it stays on
        # the file (carried), and a cancelled call leaves it to the next.
        try:
            end = await self._lines_end(hint)
        except BaseException:
            self._fold_carried()
            raise
        text = self._finish(len(self._decoded) if end < 0 else end)
        if end < 0:
            self._reset_read_state()
        lines: list[str] = []
        start = 0
        while start < len(text):
            stop = self._line_end(text, start)
            if stop < 0:
                stop = len(text)
            lines.append(text[start:stop])
            start = stop
        return lines

    async def _lines_end(self, hint: int) -> int:
        """Decodes until the lines from self._used on hold more than `hint` characters (when
        it is positive): the index after the last of them in the decoded text, or -1 at the
        end of the file. The chunks read are those successive readline() calls read."""
        split_crlf = self._read_newline == "\r\n" and not self._read_universal
        line_start = searched = self._used
        before = 0  # characters of the line at line_start in the chunks before
        total = 0  # characters of the lines found
        cr_before = False
        while True:
            decoded = self._decoded
            if split_crlf and searched == 0 and cr_before and decoded[0] == "\n":
                end = 1  # a "\r\n" split between two chunks
            else:
                end = self._line_end(decoded, searched)
            while end >= 0:
                total += before + end - line_start
                before = 0
                line_start = searched = end
                if 0 < hint < total:
                    return end
                end = self._line_end(decoded, searched)
            before += len(decoded) - line_start
            cr_before = len(decoded) > line_start and decoded.endswith("\r")
            while await self._read_chunk():
                if self._decoded:
                    break
            if not self._decoded:
                return -1
            line_start = searched = 0

    def __aiter__(self) -> TextFile:
        return self

    async def __anext__(self) -> str:
        if self._read_translate and not self._serial.busy and not self._buffer.closed:
            # readline()'s first step, inline: one coroutine per line instead of two.
            found = self._decoded.find("\n", self._used)
            if found >= 0:
                line = self._decoded[self._used : found + 1]
                self._used = found + 1
                return line
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    # Writing.

    async def write(self, text: str) -> int:
        serial = self._serial
        if serial.busy:
            return await serial.run(self._write(text))
        # No call under way: most writes only add to the pending bytes (_encode, inline), which
        # needs no turn.
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        self._check_writable()
        length = len(text)
        encoded = text
        if self._write_translate and self._write_newline != "\n" and "\n" in text:
            encoded = text.replace("\n", self._write_newline)
        data = (self._encoder or self._get_encoder()).encode(encoded)
        self._pending.append(data)
        self._pending_bytes += len(data)
        if self._decoded or self._snapshot is not None:
            self._reset_read_state()
        if self._decoder is not None:
            self._decoder.reset()
        if self._pending_bytes >= _CHUNK_SIZE or self._line_buffering:
            await serial.run(self._write_out(text))
        return length

    async def _write(self, text: str) -> int:
        length = self._encode(text)
        await self._write_out(text)
        return length

    def _encode(self, text: str) -> int:
        """Adds the bytes of `text` to the pending writes; returns its length in characters."""
        if not isinstance(text, str):  # checked first, as the built-in checks its argument
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        self._check_writable()
        length = len(text)
        if self._write_translate and self._write_newline != "\n" and "\n" in text:
            text = text.replace("\n", self._write_newline)
        encoder = self._encoder or self._get_encoder()
        data = encoder.encode(text)
        self._pending.append(data)
        self._pending_bytes += len(data)
        # As the built-in: text decoded ahead is dropped, and the write lands where the binary
        # position is (after the chunk read ahead, when reading came first).
        self._reset_read_state()
        if self._decoder is not None:
            self._decoder.reset()
        return length

    async def _write_out(self, text: str) -> None:
        """Gives the pending writes to the binary file once they fill a chunk, and flushes it
        after a line ending when line buffered."""
        has_newline = self._line_buffering and ("\n" in text or "\r" in text)
        if self._pending_bytes >= _CHUNK_SIZE or has_newline:
            await self._write_pending()
            if has_newline:
                await self._buffer.flush()

    async def writelines(self, lines: Iterable[str]) -> None:
        await self._serial.run(self._writelines(lines))

    async def _writelines(self, lines: Iterable[str]) -> None:
        self._check_closed()
        for line in lines:
            self._encode(line)
            await self._write_out(line)

    async def flush(self) -> None:
        await self._serial.run(self._flush())

    async def _flush(self) -> None:
        self._check_closed()
        await self._write_pending()
        await self._buffer.flush()

    async def fsync(self) -> None:
        await self._serial.run(self._sync(False))

    async def datasync(self) -> None:
        await self._serial.run(self._sync(True))

    async def _sync(self, data_only: bool) -> None:
        await self._flush()
        await (self._buffer.datasync() if data_only else self._buffer.fsync())

    # Positioning.

    async def tell(self) -> int:
        return await self._serial.run(self._tell())

    async def _tell(self) -> int:
        self._check_closed()
        if not self._seekable:
            raise io.UnsupportedOperation("underlying stream is not seekable")
        await self._flush()
        return self._cookie(await self._buffer.tell())

    def _cookie(self, position: int) -> int:
        """The cookie of the next character to read, the binary file being at `position`."""
        decoder = self._decoder
        if decoder is None or self._snapshot is None:
            return position
        dec_flags, next_input = self._snapshot
        position -= len(next_input)
        chars_to_skip = self._used
        if chars_to_skip == 0:
            return _pack_cookie(position, dec_flags)
        saved_state = decoder.getstate()
        try:
            return self._walk_decoder(decoder, position, dec_flags, next_input, chars_to_skip)
        finally:
            decoder.setstate(saved_state)

    def _walk_decoder(self, decoder: Any, position: int, dec_flags: int, next_input: bytes, chars_to_skip: int) -> int:
        """The cookie of the character `chars_to_skip` after the snapshot point: the nearest
        point before it where the decoder holds nothing, and how to get from there."""
        # Guess a start point near the character from the bytes per character of the chunk,
        # so that most codecs need one decode call, then step back until the decoder holds
        # nothing at the start point. The guess never goes past the bytes there are: a lone
        # "\r" or a multibyte character puts more characters than the ratio says in them.
        skip_bytes = min(int(self._bytes_per_char * chars_to_skip), len(next_input))
        skip_back = 1
        while skip_bytes > 0:
            decoder.setstate((b"", dec_flags))
            decoded = len(decoder.decode(next_input[:skip_bytes]))
            if decoded <= chars_to_skip:
                held, flags = decoder.getstate()
                if not held:
                    dec_flags = flags
                    chars_to_skip -= decoded
                    break
                skip_bytes -= len(held)
                skip_back = 1
            else:
                skip_bytes -= skip_back
                skip_back *= 2
        else:
            skip_bytes = 0
            decoder.setstate((b"", dec_flags))

        start_position = position + skip_bytes
        start_flags = dec_flags
        if chars_to_skip == 0:
            return _pack_cookie(start_position, start_flags)

        # Feed one byte at a time, moving the start point along every point where the decoder
        # holds nothing, until the character is reached.
        bytes_fed = 0
        need_eof = False
        chars_decoded = 0
        for i in range(skip_bytes, len(next_input)):
            bytes_fed += 1
            chars_decoded += len(decoder.decode(next_input[i : i + 1]))
            held, flags = decoder.getstate()
            if not held and chars_decoded <= chars_to_skip:
                start_position += bytes_fed
                chars_to_skip -= chars_decoded
                start_flags, bytes_fed, chars_decoded = flags, 0, 0
            if chars_decoded >= chars_to_skip:
                break
        else:
            chars_decoded += len(decoder.decode(b"", final=True))
            need_eof = True
            if chars_decoded < chars_to_skip:
                raise OSError("can't reconstruct logical file position")
        return _pack_cookie(start_position, start_flags, bytes_fed, need_eof, chars_to_skip)

    def _reset_encoder(self, position: int) -> None:
        try:
            encoder = self._encoder or self._get_encoder()
        except LookupError:
            return
        if position != 0:
            encoder.setstate(0)  # not at the start: no byte-order mark
        else:
            encoder.reset()

    async def seek(self, cookie: int, whence: int = 0) -> int:
        whence = c_int(whence)  # checked before the file is, as the built-in does
        return await self._serial.run(self._seek(cookie, whence))

    async def _seek(self, cookie: int, whence: int) -> int:
        if self._buffer.closed:
            raise self._closed_error()
        cookie = index(cookie)
        if not self._seekable:
            raise io.UnsupportedOperation("underlying stream is not seekable")
        if whence == os.SEEK_CUR:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero cur-relative seeks")
            cookie = await self._tell()
            whence = os.SEEK_SET
        elif whence == os.SEEK_END:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero end-relative seeks")
            await self._flush()
            position = await self._buffer.seek(0, os.SEEK_END)
            self._reset_read_state()
            if self._decoder is not None:
                self._decoder.reset()
            self._reset_encoder(position)
            return position
        if whence != os.SEEK_SET:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if cookie < 0:
            raise ValueError(f"negative seek position {cookie}")
        await self._flush()

        # Go back to the point where the decoder held nothing, then replay the reads.
        position, dec_flags, bytes_to_feed, need_eof, chars_to_skip = _unpack_cookie(cookie)
        await self._buffer.seek(position)
        # The encoder follows the position at once: a write after a seek cancelled during the
        # replay must not put a byte-order mark in the middle of the file.
        self._reset_encoder(cookie)
        self._reset_read_state()
        if self._readable:
            # The decoder gets the cookie's state even before the first read: a fresh one
            # would look for a byte-order mark at the cookie.
            decoder = self._decoder or self._get_decoder()
            if position == 0 and dec_flags == 0:
                decoder.reset()
            else:
                decoder.setstate((b"", dec_flags))
                self._snapshot = (dec_flags, b"")
        if chars_to_skip:
            fed = await self._buffer.read(bytes_to_feed)
            self._set_decoded(self._decoder.decode(fed, need_eof))
            self._bytes_per_char = len(fed) / len(self._decoded) if self._decoded else 0.0
            self._snapshot = (dec_flags, fed)
            if len(self._decoded) < chars_to_skip:
                raise OSError("can't restore logical file position")
            self._used = chars_to_skip
        return cookie

    async def truncate(self, size: int | None = None) -> int:
        return await self._serial.run(self._truncate(size))

    async def _truncate(self, size: int | None) -> int:
        self._check_closed()
        await self._flush()
        return await self._buffer.truncate(size)  # by default at the binary position, as the built-in

    # Closing.

    async def close(self) -> None:
        if self._buffer.closed:
            self._check_attached()  # closing a detached file raises, as the built-in
            return
        with shielded():  # a cancelled task's file still closes, its pending text written
            await self._serial.run(self._close())

    async def aclose(self) -> None:
        """close(), by the name contextlib.aclosing() and anyio's resources call."""
        await self.close()

    def detach(self) -> io.BufferedIOBase:
        """Hands back the standard library's binary file beneath, as aiofiles does (where the
        object beneath is the built-in's): an io.BufferedReader, BufferedWriter or BufferedRandom
        over the descriptor, at the binary position. This file and its `buffer` are then
        unusable. A plain method: pending text is written first, on the loop's thread."""
        self._check_closed()
        if self._serial.busy:
            raise RuntimeError("detach() while another call on the file is under way")
        pending = b"".join(self._pending)
        # Handed over first: if writing fails, the binary file keeps them buffered, once.
        self._pending.clear()
        self._pending_bytes = 0
        buffer = self._buffer
        raw = buffer._detach_raw(pending)
        self._detached = True
        size = buffer._chunk
        if self._readable and self._writable and self._seekable:
            return io.BufferedRandom(raw, size)
        if self._writable:
            return io.BufferedWriter(raw, size)
        return io.BufferedReader(raw, size)

    async def _close(self) -> None:
        if self._buffer.closed:
            return
        try:
            await self._write_pending()
        finally:
            await self._buffer.close()

    async def __aenter__(self) -> TextFile:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    # Positional I/O on text files is not offered: characters have no fixed byte offsets.
