"""The Python surface of _vorrel: import, docstrings, the AsyncFile class, and how the arguments of
module functions and AsyncFile methods are converted or refused before any operation runs."""

import array
import collections
import collections.abc
import os
import pathlib
import types
import weakref

import pytest

import _vorrel
from conftest import Index, run_python

MISMATCH = "incompatible function arguments"  # the binding layer's own TypeError


def lines(*items):
    return "\n".join(items) + "\n"


CONFIGURE_DOC = lines(
    "Configure vorrel with a dictionary of options.",
    "",
    "Options:",
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)",
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)",
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)",
    "    io_worker_limit (int): IO worker threads of the process, 8-65536 (default 256)",
    "    buffer_pool_max (int): Max cached buffers (default 512)",
    "    buffer_size (int): Buffer size in bytes (default 65536)",
    "    close_timeout_ms (int): Close timeout in ms (default 4000)",
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)",
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)",
    "    enable_debug_log (bool): Enable debug logging (default False)",
    "",
    "Example:",
    "    >>> vorrel.configure({",
    '    ...     "io_worker_count": 8,',
    '    ...     "buffer_size": 131072,',
    '    ...     "close_timeout_ms": 2000,',
    "    ... })",
)

BACKEND_INFO_DOC = lines(
    "Get current backend information.",
    "",
    "Returns:",
    "    Dictionary with keys:",
    '        - platform: str ("windows", "linux", "macos", "posix")',
    '        - backend: str ("iocp", "io_uring", "thread_pool")',
    "        - is_truly_async: bool",
    "        - description: str",
    "",
    "Example:",
    "    >>> info = vorrel.get_backend_info()",
    "    >>> print(info)",
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}",
)

DOCSTRINGS = {
    "cleanup": "Perform native cleanup (safe to call from Python atexit)",
    "set_handle_pool_limits": "Set handle pool max_per_key and max_total",
    "get_handle_pool_limits": "Get current handle pool limits as (max_per_key, max_total)",
    "set_worker_count": "Set global IO worker count (cross-platform)",
    "configure": CONFIGURE_DOC,
    "get_config": "Get current configuration as a dictionary",
    "reset_config": "Reset configuration to defaults",
    "get_backend_info": BACKEND_INFO_DOC,
}

METHODS = ["__init__", "read", "write", "seek", "flush", "close", "_close_impl"]


@pytest.fixture
def pool_limits():
    """Restores the handle-pool limits, which nothing else resets, after the test."""
    saved = _vorrel.get_handle_pool_limits()
    yield
    _vorrel.set_handle_pool_limits(*saved)


@pytest.fixture
def content_file(data_file):
    return data_file(b"0123456789abcdef")


# --- import and docstrings -------------------------------------------------------------------


def test_fresh_import_is_silent_and_sets_the_module_docstring():
    proc = run_python(
        """
        import _vorrel
        assert _vorrel.__doc__ == "Cross-platform async file I/O module", _vorrel.__doc__
        import vorrel
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "" and proc.stderr == ""


@pytest.mark.parametrize("name", DOCSTRINGS)
def test_function_docstring_follows_its_signature(name):
    signature, separator, text = getattr(_vorrel, name).__doc__.partition("\n\n")
    assert signature.startswith(name + "(") and "\n" not in signature
    assert separator and text == DOCSTRINGS[name]


@pytest.mark.parametrize("name", METHODS)
def test_asyncfile_methods_carry_only_their_signature(name):
    doc = getattr(_vorrel.AsyncFile, name).__doc__
    assert doc.startswith(name + "(self") and "\n" not in doc


def test_asyncfile_class_has_no_docstring_dict_or_weakrefs(content_file):
    assert _vorrel.AsyncFile.__doc__ is None
    f = _vorrel.AsyncFile(content_file)
    with pytest.raises(AttributeError):
        f.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(f)


def test_asyncfile_can_be_subclassed(run, content_file):
    class Tagged(_vorrel.AsyncFile):
        def __init__(self, path, tag):
            super().__init__(path)
            self.tag = tag

    async def main():
        f = Tagged(content_file, "t")
        assert f.tag == "t" and isinstance(f, _vorrel.AsyncFile)
        assert await f.read(4) == b"0123"

    run(main())


# --- AsyncFile construction ------------------------------------------------------------------


def test_mode_defaults_to_read_only(run, tmp_path, content_file):
    missing = tmp_path / "missing"
    with pytest.raises(FileNotFoundError):
        _vorrel.AsyncFile(str(missing))
    assert not missing.exists()

    async def main():
        assert await _vorrel.AsyncFile(content_file).read() == b"0123456789abcdef"

    run(main())


@pytest.mark.parametrize(
    "make",
    [
        lambda p: _vorrel.AsyncFile(path=p, mode="wb"),
        lambda p: _vorrel.AsyncFile(mode="wb", path=p),
        lambda p: _vorrel.AsyncFile(p, mode="wb"),
    ],
    ids=["path-then-mode", "mode-then-path", "mode-only"],
)
def test_path_and_mode_by_keyword(make, content_file):
    make(content_file)._close_impl()
    assert pathlib.Path(content_file).read_bytes() == b""  # "wb" truncated it


@pytest.mark.parametrize(
    "make",
    [
        lambda p: _vorrel.AsyncFile(os.fsencode(p), "wb"),
        lambda p: _vorrel.AsyncFile(pathlib.Path(p), "wb"),
        lambda p: _vorrel.AsyncFile(None, "wb"),
        lambda p: _vorrel.AsyncFile(3, "wb"),
        lambda p: _vorrel.AsyncFile(p + "\udcff", "wb"),  # a lone surrogate has no UTF-8 form
        lambda p: _vorrel.AsyncFile(p, None),
        lambda p: _vorrel.AsyncFile(p, b"wb"),
        lambda p: _vorrel.AsyncFile(p, "wb", 0),
        lambda p: _vorrel.AsyncFile(p, mode="wb", flags=0),
        lambda p: _vorrel.AsyncFile(mode="wb"),
    ],
    ids=["bytes", "pathlike", "None", "int", "surrogate", "mode-None", "mode-bytes", "extra-arg", "unknown-kw", "no-path"],
)
def test_constructor_refuses_mismatched_arguments(tmp_path, make):
    with pytest.raises(TypeError, match=MISMATCH):
        make(str(tmp_path / "new"))
    assert os.listdir(tmp_path) == []


def test_path_with_embedded_nul_is_refused(tmp_path):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        _vorrel.AsyncFile(str(tmp_path / "name") + "\0suffix", "wb")
    assert os.listdir(tmp_path) == []


def test_mode_text_after_an_embedded_nul_is_not_used(content_file):
    with pytest.raises(ValueError):
        _vorrel.AsyncFile(content_file, "\0w")
    assert pathlib.Path(content_file).read_bytes() == b"0123456789abcdef"


# --- AsyncFile method arguments --------------------------------------------------------------


@pytest.mark.parametrize(
    "size, expected",
    [
        ((), b"0123456789abcdef"),  # default -1: everything
        ((True,), b"0"),
        ((False,), b""),
        ((Index(3),), b"012"),
        ((-(2**63),), b"0123456789abcdef"),  # any negative size reads to the end
        ((2**63 - 1,), b"0123456789abcdef"),  # far beyond the file: what is there
    ],
    ids=["default", "True", "False", "__index__", "min-int64", "max-int64"],
)
def test_read_size_conversions(run, content_file, size, expected):
    async def main():
        f = _vorrel.AsyncFile(content_file)
        assert await f.read(*size) == expected

    run(main())


def test_read_size_by_keyword(run, content_file):
    async def main():
        assert await _vorrel.AsyncFile(content_file).read(size=5) == b"01234"

    run(main())


@pytest.mark.parametrize("size", [2**63, -(2**63) - 1, 1.5, 1.0, "1", None, b"1"], ids=repr)
def test_read_refuses_size(content_file, size):
    f = _vorrel.AsyncFile(content_file)
    with pytest.raises(TypeError, match=MISMATCH):
        f.read(size)


@pytest.mark.parametrize(
    "args, kwargs, position",
    [
        ((10,), {}, 10),  # whence defaults to 0
        ((), {"offset": 4, "whence": 0}, 4),
        ((), {"whence": 2, "offset": -6}, 10),
        ((True, True), {}, 1),  # from position 0, whence 1
        ((Index(7), Index(0)), {}, 7),
        ((2**63 - 1,), {}, 2**63 - 1),
    ],
    ids=["default-whence", "keywords", "keywords-reversed", "bools", "__index__", "max-int64"],
)
def test_seek_argument_conversions(run, content_file, args, kwargs, position):
    async def main():
        f = _vorrel.AsyncFile(content_file)
        assert await f.seek(*args, **kwargs) == position

    run(main())


@pytest.mark.parametrize("whence", [2**31 - 1, -(2**31), 3])
def test_seek_whence_in_32_bits_reaches_the_file(run, content_file, whence):
    """Converted whence values other than 0, 1, 2 are the file's to refuse, through the future."""

    async def main():
        f = _vorrel.AsyncFile(content_file)
        await f.seek(5)
        with pytest.raises(ValueError, match="^Invalid whence value$"):
            await f.seek(0, whence)
        assert await f.read(1) == b"5"

    run(main())


@pytest.mark.parametrize(
    "args",
    [(10, 2**31), (10, -(2**31) - 1), (2**63,), (-(2**63) - 1,), (1.0,), ("1",), (None,), (0, None), (0, 0.0), ()],
    ids=repr,
)
def test_seek_refuses_arguments(content_file, args):
    f = _vorrel.AsyncFile(content_file)
    with pytest.raises(TypeError, match=MISMATCH):
        f.seek(*args)


@pytest.mark.parametrize(
    "data",
    [b"abc", bytearray(b"abc"), memoryview(b"xabcx")[1:4], array.array("B", b"abc")],
    ids=["bytes", "bytearray", "memoryview", "array"],
)
def test_write_takes_any_contiguous_buffer(run, tmp_path, data):
    path = str(tmp_path / "out")

    async def main():
        f = _vorrel.AsyncFile(path, "wb")
        assert await f.write(data) == 3
        await f.close()

    run(main())
    assert pathlib.Path(path).read_bytes() == b"abc"


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda f: f.write(data=b"x"), TypeError, MISMATCH),  # positional only
        (lambda f: f.write(), TypeError, MISMATCH),
        (lambda f: f.write(b"x", b"y"), TypeError, MISMATCH),
        (lambda f: f.write("text"), TypeError, "bytes-like object is required"),
        (lambda f: f.write(None), TypeError, "bytes-like object is required"),
        (lambda f: f.write(memoryview(b"abcd")[::2]), BufferError, "contiguous"),
    ],
    ids=["keyword", "missing", "extra", "str", "None", "strided-memoryview"],
)
def test_refused_write_starts_no_operation(run, tmp_path, call, error, match):
    path = str(tmp_path / "out")

    async def main():
        f = _vorrel.AsyncFile(path, "wb")
        with pytest.raises(error, match=match):
            call(f)
        assert await f.write(b"ok") == 2  # still at position 0: nothing was reserved
        await f.close()

    run(main())
    assert pathlib.Path(path).read_bytes() == b"ok"


@pytest.mark.parametrize("name", ["flush", "close", "_close_impl"])
def test_argumentless_methods_refuse_arguments(content_file, name):
    f = _vorrel.AsyncFile(content_file)
    with pytest.raises(TypeError, match=MISMATCH):
        getattr(f, name)(0)


def test_close_impl_returns_none_synchronously(content_file):
    assert _vorrel.AsyncFile(content_file)._close_impl() is None


# --- module function arguments ---------------------------------------------------------------


@pytest.mark.parametrize("count", [-1, 2**32, "8", 8.0, None], ids=repr)
def test_set_worker_count_refuses_before_checking_the_range(count):
    """A negative count is a type mismatch, not the worker-count RuntimeError."""
    with pytest.raises(TypeError, match=MISMATCH):
        _vorrel.set_worker_count(count)
    assert _vorrel.get_config()["io_worker_count"] == 0


@pytest.mark.parametrize(
    "args, kwargs, stored",
    [((True,), {}, 1), ((Index(7),), {}, 7), ((), {"count": 3}, 3)],
    ids=["True", "__index__", "keyword"],
)
def test_set_worker_count_conversions(args, kwargs, stored):
    _vorrel.set_worker_count(*args, **kwargs)
    assert _vorrel.get_config()["io_worker_count"] == stored


@pytest.mark.parametrize(
    "args",
    [(-1, 5), (5, -1), (2**64, 5), (5, 2**64), ("5", 5), (5.0, 5), (None, 5), (5,)],
    ids=repr,
)
def test_set_handle_pool_limits_refuses_mismatched_arguments(pool_limits, args):
    _vorrel.set_handle_pool_limits(11, 12)
    with pytest.raises(TypeError, match=MISMATCH):
        _vorrel.set_handle_pool_limits(*args)
    assert _vorrel.get_handle_pool_limits() == (11, 12)


def test_set_handle_pool_limits_by_keyword(pool_limits):
    _vorrel.set_handle_pool_limits(max_total=30, max_per_key=20)
    assert _vorrel.get_handle_pool_limits() == (20, 30)


class MappingOnly(collections.abc.Mapping):
    def __init__(self, **items):
        self.items_ = items

    def __getitem__(self, key):
        return self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


@pytest.mark.parametrize(
    "options",
    [
        [("io_worker_count", 8)],
        types.MappingProxyType({"io_worker_count": 8}),
        MappingOnly(io_worker_count=8),
        None,
        "io_worker_count",
    ],
    ids=["pairs", "mappingproxy", "Mapping", "None", "str"],
)
def test_configure_takes_only_dicts(options):
    with pytest.raises(TypeError, match=MISMATCH):
        _vorrel.configure(options)
    assert _vorrel.get_config()["io_worker_count"] == 0


@pytest.mark.parametrize(
    "options",
    [type("EmptyOptions", (dict,), {})(), collections.OrderedDict(), collections.defaultdict(int)],
    ids=["dict-subclass", "OrderedDict", "defaultdict"],
)
def test_configure_accepts_empty_dict_subclasses(options):
    before = _vorrel.get_config()
    assert _vorrel.configure(options) is None
    assert _vorrel.get_config() == before
    assert len(options) == 0  # the lookups did not add keys (a defaultdict would on []-access)


def test_configure_options_by_keyword():
    _vorrel.configure(options={"buffer_size": 4096})
    assert _vorrel.get_config()["buffer_size"] == 4096


@pytest.mark.parametrize(
    "name", ["cleanup", "get_handle_pool_limits", "get_config", "reset_config", "get_backend_info", "configure"]
)
def test_functions_refuse_wrong_argument_counts(name):
    args = ({}, {}) if name == "configure" else (0,)
    with pytest.raises(TypeError, match=MISMATCH):
        getattr(_vorrel, name)(*args)
