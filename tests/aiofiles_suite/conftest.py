"""Runs aiofiles' own test files (unmodified, see README.md) against the stand-in package that maps
aiofiles to vorrel.

While a test file of this directory is imported, `aiofiles` and its submodules are the stand-in's
(the real aiofiles, which the benchmarks use, is put back afterwards: the test files keep what
they imported). Their coroutine tests are marked for pytest-asyncio here, as aiofiles' own
configuration (asyncio_mode "auto") would mark them, and each runs on asyncio and on uvloop; the
rest of the suite runs its coroutines through its `run` fixture, and pytest-asyncio's strict mode
leaves its tests alone.
"""

import asyncio
import contextlib
import importlib
import inspect
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).parent
STAND_IN = str(HERE / "stand_in")

# vorrel.tempfile is another branch's: its file joins once that is merged.
collect_ignore = ["test_tempfile.py"]

# Tests that read aiofiles' private attributes, left out by name.
DESELECTED = {
    "test_simple_close_ctx_mgr_iter": "reads file._file, the wrapped built-in file of aiofiles",
    "test_simple_close_ctx_mgr": "reads file._file, the wrapped built-in file of aiofiles",
    "test_simple_close": "reads file._file, the wrapped built-in file of aiofiles",
    "test_filetask_async_context_aexit": "reads file_ctx._obj, the file of aiofiles' context manager",
    "test_spooled_temporary_file": "reads f._file._file, the in-memory buffer of aiofiles' wrapper",
}


@contextlib.contextmanager
def _aiofiles_is_the_stand_in():
    def aiofiles_modules():
        return [name for name in sys.modules if name == "aiofiles" or name.startswith("aiofiles.")]

    real = {name: sys.modules.pop(name) for name in aiofiles_modules()}
    sys.path.insert(0, STAND_IN)
    try:
        importlib.import_module("aiofiles")
        yield
    finally:
        sys.path.remove(STAND_IN)
        for name in aiofiles_modules():
            del sys.modules[name]
        sys.modules.update(real)


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    if isinstance(collector, pytest.Module):
        with _aiofiles_is_the_stand_in():
            yield
    else:
        yield


@pytest.hookimpl(tryfirst=True)
def pytest_pycollect_makeitem(collector, name, obj):
    if inspect.iscoroutinefunction(obj) and collector.funcnamefilter(name):
        pytest.mark.asyncio(obj)


@pytest.hookimpl(optionalhook=True)
def pytest_asyncio_loop_factories(config, item):
    import uvloop

    return {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}


def pytest_collection_modifyitems(config, items):
    kept, deselected = [], []
    for item in items:
        here = item.path.is_relative_to(HERE)
        (deselected if here and item.originalname in DESELECTED else kept).append(item)
    if deselected:
        config.hook.pytest_deselected(items=deselected)
        items[:] = kept
